#pragma once

// Result codes and log tag shared across libAdjust.
// Calls return 0 on success or one of the negative codes below.

#define ADJUST_LOG_TAG "Adjust"

enum AdjustResult : int {
    ADJUST_OK = 0,
    ADJUST_ERR_NO_SETTINGS = -1,    // "CalibInfos" or "Cameras" missing
    ADJUST_ERR_NO_PATTERN = -2,     // pattern not registered, or camera without "Internal"
    ADJUST_ERR_NO_LENS = -3,        // camera names no lens
    ADJUST_ERR_NO_SENSOR = -4,      // sensor not in the sensor table
    ADJUST_ERR_BAD_VALUE = -5,      // zero or absurd size, pitch or focal length
    ADJUST_ERR_BAD_FILE = -6,       // table file missing, unreadable or without its table
    ADJUST_ERR_DEGENERATE = -7,     // points that cannot fix a camera: not finite, coincident,
                                    // on one line or spanning too little of the picture
    ADJUST_ERR_NOT_CONVERGED = -8,  // a camera fit did not converge or ended unsound
    ADJUST_ERR_MORE_STEPS = -9,     // a further wizard or picking step follows
    ADJUST_ERR_UNSUPPORTED = -11,   // the pattern does not support this flow
    ADJUST_ERR_BELOW_GROUND = -64,  // centre tuning would put the camera below the ground
};

// Too few major / minor pattern points found for a camera.
constexpr int AdjustMajorPointsMissing(int camera) { return camera - 64; }
constexpr int AdjustMinorPointsMissing(int camera) { return camera - 96; }

constexpr int ADJUST_MAX_CAMERAS = 32;
