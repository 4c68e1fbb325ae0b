#pragma once
// Start-line detection for command 93: bird's-eye frames asked of the render
// thread, a lane round on each until the six lane lines are long enough or a
// limit is reached, the stripes evened out, drawn and written to files.

#include <stdint.h>

// Runs the detection on the calling thread, outside the library mutex: 1
// when the left edges of lane lines 1 and 2 were found, else 0. A request
// while a detection runs is refused with 0.
int32_t AvmStartlineDetect();
// True while a detection runs.
bool AvmStartlineRunning();

void StartlineDetect();
// Evens out the stripe widths of the block's lane-line results.
void fixLaneLine();

// Sleep of the detection's polling; tests drive it, null restores the wall
// clock's.
void AvmSetStartlineSleep(void (*sleepMs)(uint32_t ms));
