/*
 * Paints numbered test pictures and queues them to camera surfaces at a steady rate. Start
 * launches a thread that calls WriteSyntheticFrame for each surface in turn, so the pictures of
 * one pass carry the same counter. Stop ends and joins that thread, which shares the surface list;
 * the list changes only while the thread is not running.
 */
#include "FrameSource.h"

#include <chrono>
#include <cstring>

namespace {
const SyntheticColour kColours[kSyntheticColours] = {
    {255, 0, 0, 76, 85, 255},     {0, 255, 0, 150, 44, 21},   {0, 0, 255, 29, 255, 107},
    {255, 255, 0, 226, 1, 149},   {0, 255, 255, 179, 171, 1}, {255, 0, 255, 105, 212, 235},
    {255, 255, 255, 255, 128, 128}, {128, 128, 128, 128, 128, 128},
};
constexpr int kCounterBits = 16;
}  // namespace

// Camera 8 gets camera 0's colour again; the unsigned cast keeps a negative number in range.
const SyntheticColour& SyntheticCameraColour(int camera) { return kColours[unsigned(camera) % kSyntheticColours]; }

bool WriteSyntheticFrame(android::Surface* surface, int camera, uint32_t counter)
{
    ANativeWindow_Buffer out{};
    if (!surface || surface->lock(&out, nullptr) != android::OK) return false;
    const SyntheticColour& c = SyntheticCameraColour(camera);
    const int w = out.width, h = out.height;
    auto* y = static_cast<uint8_t*>(out.bits);
    const size_t luma = size_t(w) * h;
    std::memset(y, c.y, luma);
    // At 640 x 480 the band is 60 rows of 40-pixel blocks; counter 5 lights blocks 13 and 15, and
    // 65536 shows as 0 again.
    const int band = h / 8, block = w / kCounterBits;
    for (int row = 0; row < band; ++row)
        for (int bit = 0; bit < kCounterBits; ++bit)
            std::memset(y + size_t(row) * w + size_t(bit) * block,
                        (counter >> (kCounterBits - 1 - bit)) & 1 ? 235 : 16, size_t(block));
    uint8_t* chroma = y + luma;
    bool ok = true;
    if (out.format == HAL_PIXEL_FORMAT_YV12) {
        std::memset(chroma, c.v, luma / 4);
        std::memset(chroma + luma / 4, c.u, luma / 4);
        for (int row = 0; row < band / 2; ++row) {  // the band is grey
            std::memset(chroma + size_t(row) * (w / 2), 128, size_t(w / 2));
            std::memset(chroma + luma / 4 + size_t(row) * (w / 2), 128, size_t(w / 2));
        }
    } else if (out.format == HAL_PIXEL_FORMAT_YCrCb_420_SP) {
        for (size_t i = 0; i < luma / 2; i += 2) {
            // A chroma row is w bytes long and covers two luma rows, hence band / 2.
            bool inBand = i / size_t(w) < size_t(band / 2);
            chroma[i] = inBand ? 128 : c.v;
            chroma[i + 1] = inBand ? 128 : c.u;
        }
    } else {
        ok = false;
    }
    // Posted for an unknown format too, since the locked buffer must be handed back.
    surface->unlockAndPost();
    return ok;
}

void SyntheticCameraSource::Start(std::vector<android::sp<android::Surface>> surfaces, unsigned periodMs)
{
    // Assigning to a thread that is still joinable would terminate the program.
    Stop();
    m_surfaces = std::move(surfaces);
    m_running = true;
    m_thread = std::thread([this, periodMs] {
        uint32_t counter = 0;
        auto next = std::chrono::steady_clock::now();
        while (m_running) {
            for (size_t i = 0; i < m_surfaces.size(); ++i)
                if (WriteSyntheticFrame(m_surfaces[i].get(), int(i), counter)) ++m_written;
            ++counter;
            // Counting on from the previous deadline keeps the writing time from adding up to
            // drift.
            next += std::chrono::milliseconds(periodMs);
            std::this_thread::sleep_until(next);
        }
    });
}

void SyntheticCameraSource::Stop()
{
    m_running = false;
    // Joined before the surfaces are cleared, because the thread reads them.
    if (m_thread.joinable()) m_thread.join();
    m_surfaces.clear();
}
