// Fatal path of the daemon: the supervisor restarts the child.

#include <android/log.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <atomic>

#include "scheduler.h"
#include "scheduler_internal.h"

namespace {

constexpr std::array<const char *, 20> kPanicTexts = {
    "mystery",
    "heap exhaustion",
    "invalid pfree() pointer",
    "null task handler",
    "no scheduler messages",
    "too many tasks",
    "too many messages",
    "unexpected value",
    "no tasks",
    "no timed events",
    "unknown task",
    "unknown queue",
    "overread",
    "overwrite",
    "queue access violation",
    "too many timed events",
    "watchdog timeout",
    "invalid prightsize pointer",
    "unknown tx prim for proxy",
    "primitive is oversize",
};

std::atomic<volatile uint8_t *> g_restart_state{nullptr};

}  // namespace

extern "C" void sched_set_restart_state_ptr(volatile uint8_t *restart_state) {
    g_restart_state.store(restart_state);
}

extern "C" void sched_panic(uint32_t code) {
    if (code < kPanicTexts.size()) {
        __android_log_print(ANDROID_LOG_ERROR, kSchedTag, "%s error: PANIC: %s (%d)\n", "sched_panic",
                            kPanicTexts[code], static_cast<int>(code));
    }
    volatile uint8_t *restart_state = g_restart_state.load();
    if (restart_state != nullptr) {
        *restart_state = 1;
    }
    __android_log_print(ANDROID_LOG_INFO, kSchedTag, "%s ExitProcess", "sched_panic");
    // Other threads keep running: static destructors run by exit() would pull
    // their state away under them and could crash or hang the child.
    _exit(0);
}
