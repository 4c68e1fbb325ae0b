#pragma once
// A vendor camera handler library of our own for the tests: it fills the
// slot table from a scenario the test sets, records every call, and
// delivers frames from a thread of its own.

#include "PelixCameraHandler.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace fake_vendor {

enum Slot : uint32_t {
    kRegisterSendData = 1u << 0,
    kOpen = 1u << 1,
    kClose = 1u << 2,
    kUpdateConfig = 1u << 3,
    kGetCapability = 1u << 4,
    kReleaseCapability = 1u << 6,
    kRegisterListener = 1u << 7,
};

struct Scenario {
    uint32_t missingSlots = 0;  // Slot bits left null in the table
    int entryResult = 0;
    int registerResult = 0;
    int openResult = 0;
    int closeResult = 0;
    std::map<int, int> configResults;  // key -> result, 0 when absent
    int capabilityResult = 0;
    // Capabilities slot 4 hands out; null: the two built-in cameras.
    PELIXCameraCapabilities* caps = nullptr;
    uint32_t capCount = 0;
};

// Takes effect at the bridge's next load of the table.
void SetScenario(const Scenario& scenario);
// Calls the library saw, one line each ("open 7 1280x720 fps 30 format 17").
std::vector<std::string> TakeCalls();
// The listener the bridge registered (null before).
PELIXListener* Listener();

// Starts the vendor's frame thread for an opened camera: count NV21 frames
// of width x height, the first byte of each its index; each frame's result
// is kept.
void StartFrames(const std::string& id, int count, int width, int height);
// Waits for the frame thread and returns the frame function's results.
std::vector<int> JoinFrames();

}  // namespace fake_vendor
