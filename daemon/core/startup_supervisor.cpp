// The supervisor: it only waits for its child and forks the next one.
#include "startup_steps.h"

#include <errno.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "trelk_log.h"

namespace {

uint64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

void log_child_end(pid_t pid, int status) {
    if (WIFSIGNALED(status)) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s child %d ended by signal %d", "main",
                            static_cast<int>(pid), WTERMSIG(status));
    } else if (WIFEXITED(status)) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s child %d exited with %d", "main",
                            static_cast<int>(pid), WEXITSTATUS(status));
    }
}

}  // namespace

extern "C" void trelk_sleep_ms(uint32_t ms) {
    struct timespec ts = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// A child that cannot start (no pty, a fork that fails) would otherwise be
// restarted at full speed for ever: children come at most once a second.
constexpr uint64_t kMinChildIntervalMs = 1000;

extern "C" void trelk_supervise(void) {
    uint64_t forked_at = monotonic_ms();
    pid_t child = fork();
    if (child == 0) {
        return;
    }
    for (;;) {
        int status = 0;
        pid_t ended = wait(&status);
        if (ended < 0 && errno == EINTR) {
            continue;
        }
        // ECHILD: the fork failed or the child is gone without a status.
        if (ended != child && !(ended < 0 && errno == ECHILD)) {
            continue;
        }
        if (ended > 0) {
            log_child_end(ended, status);
        }
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s trelk_main exit,restarting\n", "main");
        if (get_reboot() == TRELK_RESTART_FRESH) {
            set_reboot(TRELK_RESTART_CRASH);
        }
        uint64_t lived = monotonic_ms() - forked_at;
        if (lived < kMinChildIntervalMs) {
            trelk_sleep_ms(static_cast<uint32_t>(kMinChildIntervalMs - lived));
        }
        forked_at = monotonic_ms();
        child = fork();
        if (child == 0) {
            return;
        }
        if (child < 0) {
            __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: fork: %s", "main", strerror(errno));
        }
    }
}

