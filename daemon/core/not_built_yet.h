#pragma once
// Daemon layers whose real code does not exist yet: what the built layers
// call of them. Each section goes away with the layer that replaces it.

#include <stdint.h>

#include "scheduler.h"
#include "service_api.h"

typedef struct BdAddr BdAddr;
