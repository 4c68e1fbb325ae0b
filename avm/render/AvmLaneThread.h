#pragma once
// The library's one worker thread: lane rounds on the bird's-eye frames that
// view 60 reads back, started on its first frame and ended only with the
// process.

// Creates the thread; 0 and ldwThreadStarted = 1, or the creation's error.
// A thread already running is kept.
int startLDW();
void* th_fn(void* arg);

// Frames the thread has taken since the library was loaded.
int AvmLaneFrameCount();
// Writes every frame taken to "/sdcard/result_%d.bmp"; off by default.
void AvmSetLaneFrameFiles(bool on);
// The thread's own lane-line results, copied under the lane lock.
struct LaneLines;
void AvmLaneThreadResults(LaneLines& out);
