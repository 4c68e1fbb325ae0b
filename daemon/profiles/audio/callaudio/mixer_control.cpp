// The codec's mixer controls through the card's mixer, opened once and kept;
// a failed lookup or write closes it so that the next call opens it again.
#include "call_audio.h"

#include <string.h>

#include <cerrno>
#include <mutex>

#include <tinyalsa/asoundlib.h>

#include "trelk_log.h"

namespace {

// Held by the three entry points for their whole run; the helpers below take it for granted. The
// control pointer belongs to the open mixer, so the lock must outlast the last use of it.
std::mutex g_mixer_lock;
struct mixer *g_mixer = nullptr;

void log_failure(const char *function, const char *exception, const char *what, int err) {
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: Exception : %s", function, exception);
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "[%s] %s err(%s)", function, what, strerror(err));
}

void close_mixer() {
    mixer_close(g_mixer);
    g_mixer = nullptr;
}

// The control, with the mixer opened when needed; null (logged) when none.
struct mixer_ctl *control(const char *function, uint32_t card, uint32_t control_id) {
    // The card counts only while nothing is open: a kept mixer answers later calls without looking
    // at it.
    if (g_mixer == nullptr) {
        // Cleared so that a stale errno is not reported; an open that fails without setting it is
        // logged as ENODEV.
        errno = 0;
        g_mixer = mixer_open(card);
        if (g_mixer == nullptr) {
            log_failure(function, "mixer_open(card)", "Open mixer", errno != 0 ? errno : ENODEV);
            return nullptr;
        }
    }
    struct mixer_ctl *ctl = mixer_get_ctl(g_mixer, control_id);
    if (ctl == nullptr) {
        log_failure(function, "mixer_get_ctl(mic_mixer,id)", "Get mixer controls", EINVAL);
        close_mixer();
    }
    return ctl;
}

}  // namespace

extern "C" int mixerSetValue(uint32_t card, uint32_t control_id, int32_t value) {
    std::lock_guard<std::mutex> guard(g_mixer_lock);
    struct mixer_ctl *ctl = control("mixerSetValue", card, control_id);
    if (ctl == nullptr) return -1;
    // One value goes to all channels: 5 on a stereo control gives {5, 5}. A failure at index 1
    // leaves index 0 already written.
    unsigned int n = mixer_ctl_get_num_values(ctl);
    for (unsigned int i = 0; i < n; ++i) {
        int err = mixer_ctl_set_value(ctl, i, value);
        if (err < 0) {
            log_failure("mixerSetValue", "mixer_ctl_set_value(ctl,i,value)", "Mixer controler set value", -err);
            close_mixer();
            return -1;
        }
    }
    return 0;
}

extern "C" int mixerGetValue(uint32_t card, uint32_t control_id) {
    std::lock_guard<std::mutex> guard(g_mixer_lock);
    struct mixer_ctl *ctl = control("mixerGetValue", card, control_id);
    if (ctl == nullptr) return -1;
    // A control with no values reads as -1 and leaves the mixer open. Otherwise the first channel
    // alone answers.
    if (mixer_ctl_get_num_values(ctl) == 0) return -1;
    return mixer_ctl_get_value(ctl, 0);
}

extern "C" void mixer_release(void) {
    std::lock_guard<std::mutex> guard(g_mixer_lock);
    close_mixer();
}
