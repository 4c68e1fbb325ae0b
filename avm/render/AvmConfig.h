#pragma once
// The settings file filesPath + "common/config.bin": the user's view
// adjustments, 27 native 32-bit values (108 bytes).

#include <stdint.h>

constexpr int kAvmConfigValues = 27;

// Start-up: every field from the file when it was read whole and is a
// number, else its default (lr2Offset and lr2Angle from the preset row).
void AvmReadConfig();

// Command 60: writes the fields in file order. 1 written, 0 not, -9 before
// the block exists.
int32_t AvmSaveConfig();
