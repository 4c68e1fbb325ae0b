#pragma once
// The command switch: the host's one entry for view selection, vehicle
// signals, screen layouts, adjustments, the settings file and the triggers
// of calibration and line detection.

#include <stdint.h>

constexpr int32_t kAvmVersion = 276;

// Whether the command runs with the library mutex held (all but 2 and 93).
bool AvmCommandTakesMutex(int32_t cmd);
// Whether the command is carried out before Init (13, 17, 19, 89).
bool AvmCommandBeforeInit(int32_t cmd);

// Runs one command; the caller holds the mutex when the command takes it
// and has checked that the library is initialised unless the command runs
// before Init. Unknown commands do nothing and return 1.
int32_t AvmSetCmd(int32_t cmd, int32_t value);
