#pragma once
// Everything of the configuration layer.

#include "config_file.h"
#include "config_items.h"
#include "config_pair_list.h"
#include "config_pins.h"
#include "config_settings.h"
#include "config_text_codec.h"
