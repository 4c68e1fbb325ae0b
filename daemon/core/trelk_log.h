#pragma once
// The one log tag of the daemon's core: every line is filtered by it.

#include <android/log.h>

#define TRELK_TAG "trelk"
