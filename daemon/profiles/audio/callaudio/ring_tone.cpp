// The ring tone: the ring file looped by the media player, faded in from
// silence to full volume in 100 steps of 20 ms.
#include "call_audio.h"

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>

#include <media/mediaplayer.h>
#include <platform/root_path.h>

#include "scheduler.h"
#include "trelk_log.h"

namespace {

constexpr const char *kRingPath = "/system/etc/kvt/ring.mp3";
// The largest int64_t, given as the length of the data so that the file's size need not be looked
// up.
constexpr int64_t kToEndOfFile = 0x7FFFFFFFFFFFFFFLL;
constexpr uint32_t kFadeStepUs = 20000;
constexpr int kFadeSteps = 100;

// Recursive because ring_start calls set_vol_process while it holds the lock.
std::recursive_mutex g_ring_lock;
android::sp<android::MediaPlayer> g_ring_player;
// Kept open between rings, as the player is; -1 means not open.
int g_ring_fd = -1;
// Counted in whole steps: adding 0.01 a hundred times in float stops short
// of 1.0 and takes a step more.
int g_ring_step = 0;
float ring_volume = 0.0f;
TimerId g_fade_timer = 0;
// A fade step already due when the ring stops must not raise it again.
bool g_ring_active = false;

void fade_step(uint16_t, void *) { set_vol_process(); }

void cancel_fade() {
    // Zero stands for no step pending. The two out parameters exist for the call's sake and are
    // dropped.
    if (g_fade_timer == 0) return;
    uint16_t value = 0;
    void *pointer = nullptr;
    sched_timer_cancel(g_fade_timer, &value, &pointer);
    g_fade_timer = 0;
}

}  // namespace

extern "C" void set_vol_process(void) {
    std::lock_guard<std::recursive_mutex> guard(g_ring_lock);
    // When the timer runs this, its id is already spent, so it is cleared before the early return;
    // otherwise cancel_fade would cancel a timer that has fired.
    g_fade_timer = 0;
    if (g_ring_player == nullptr || !g_ring_active) return;
    if (g_ring_step < kFadeSteps) ++g_ring_step;
    // Step 1 gives 0.01, step 50 gives 0.5 and step 100 exactly 1.0. The first step runs inside
    // ring_start, so full volume comes after 99 timers, about 1.98 s.
    ring_volume = static_cast<float>(g_ring_step) / kFadeSteps;
    g_ring_player->setVolume(ring_volume, ring_volume);
    if (g_ring_step >= kFadeSteps) {
        __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s ring_vol set 1.0", "set_vol_process");
        return;
    }
    g_fade_timer = sched_timer_add(kFadeStepUs, fade_step, 0, nullptr);
}

extern "C" void ring_start(void) {
    std::lock_guard<std::recursive_mutex> guard(g_ring_lock);
    std::string path = root_path(kRingPath);
    if (g_ring_fd < 0) {
        g_ring_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (g_ring_fd < 0) {
            __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: not find %s, so return", "ring_start",
                                path.c_str());
            return;
        }
    }
    if (g_ring_player == nullptr) {
        g_ring_player = new android::MediaPlayer(android::AttributionSourceState{});
        if (g_ring_player == nullptr) {
            __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: new MediaPlayer err, so return",
                                "ring_start");
            return;
        }
    }
    // A second start during a fade would otherwise leave two chains of timers raising the volume.
    cancel_fade();
    // The kept player must be idle again before it takes a data source, and the stream type must
    // be set before prepare.
    g_ring_player->reset();
    g_ring_player->setAudioStreamType(AUDIO_STREAM_VOICE_CALL);
    g_ring_player->setVolume(0.0f, 0.0f);
    g_ring_player->setDataSource(g_ring_fd, 0, kToEndOfFile);
    g_ring_player->setLooping(1);
    // This form of prepare blocks until the player is ready, so start can follow directly.
    g_ring_player->prepare();
    g_ring_player->start();
    g_ring_step = 0;
    ring_volume = 0.0f;
    // Must be true before the call below, which returns at once without it and would never arm the
    // fade.
    g_ring_active = true;
    set_vol_process();
    __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s fd [%d] ringpath [%s] type[%d]", "ring_start", g_ring_fd,
                        path.c_str(), static_cast<int>(AUDIO_STREAM_VOICE_CALL));
}

extern "C" void ring_stop(void) {
    std::lock_guard<std::recursive_mutex> guard(g_ring_lock);
    cancel_fade();
    g_ring_step = 0;
    ring_volume = 0.0f;
    g_ring_active = false;
    if (g_ring_player != nullptr) {
        g_ring_player->setVolume(0.0f, 0.0f);
        g_ring_player->stop();
    }
    __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s ", "ring_stop");
}

extern "C" void ring_release(void) {
    // Stops first, which also cancels the pending step, then drops the player before closing the
    // descriptor it was given.
    ring_stop();
    std::lock_guard<std::recursive_mutex> guard(g_ring_lock);
    g_ring_player.clear();
    if (g_ring_fd >= 0) close(g_ring_fd);
    g_ring_fd = -1;
}
