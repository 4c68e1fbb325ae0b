#pragma once

#include "PatternDetect.h"
