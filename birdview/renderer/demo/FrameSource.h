#pragma once
// Synthetic cameras: each camera's picture is one colour of its own with
// its frame counter in the top band (16 blocks, most significant bit
// first, white for 1), written into the camera's surface as a camera
// pipeline would queue it.

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "gui/Surface.h"

struct SyntheticColour {
    uint8_t r, g, b;  // what the picture shows
    uint8_t y, u, v;  // how it is stored (full-range BT.601)
};
constexpr int kSyntheticColours = 8;
const SyntheticColour& SyntheticCameraColour(int camera);

// Writes one frame into surface (YV12 or NV21, as the surface's buffers
// are); false when no buffer was free or the format has no YUV layout.
bool WriteSyntheticFrame(android::Surface* surface, int camera, uint32_t counter);

// Writes a frame to every camera surface each period until stopped.
class SyntheticCameraSource {
public:
    ~SyntheticCameraSource() { Stop(); }
    void Start(std::vector<android::sp<android::Surface>> surfaces, unsigned periodMs);
    void Stop();
    uint32_t FramesWritten() const { return m_written; }

private:
    std::vector<android::sp<android::Surface>> m_surfaces;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    std::atomic<uint32_t> m_written{0};
};
