/*
 * Waits up to ten one-second turns for the stack flag, then loops until that flag drops. Each turn
 * sleeps a second and asks for the AVRCP play status; the health check runs on turns 5, 10, 15 and
 * so on, and cind_sender on turns 10, 20, 30. The health check adds up unanswered address probes
 * and checks skipped during a connection attempt, and ends the process when either counter reaches
 * its limit. Both counters rely on being cleared from elsewhere when there is activity.
 */
#include "watchdog.h"

#include <errno.h>
#include <time.h>

#include "trelk_log.h"

#include "av_api.h"
#include "hfp_api.h"
#include "scheduler.h"
#include "service_api.h"
#include "startup.h"

namespace {

constexpr uint32_t kReadyTurns = 10;
constexpr uint32_t kMaxProbeFailures = 5;
constexpr uint32_t kMaxSkips = 19;

void real_sleep(uint32_t seconds) {
    // nanosleep writes the unslept remainder back into ts, so a sleep cut short by a signal
    // resumes with only the rest.
    struct timespec ts = {static_cast<time_t>(seconds), 0};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

WatchdogSleepFn g_sleep = real_sleep;

bool stack_ready() { return __atomic_load_n(&g_bBtInitFlag, __ATOMIC_ACQUIRE) != 0; }

}  // namespace

std::atomic<uint32_t> g_localaddr_fail_count{0};
std::atomic<uint32_t> g_watchdog_counter{0};

extern "C" void watchdog_set_sleep(WatchdogSleepFn sleep_fn) {
    g_sleep = sleep_fn != nullptr ? sleep_fn : real_sleep;
}

extern "C" void watchdog_wait_ready(void) {
    for (uint32_t left = kReadyTurns; left > 0 && !stack_ready(); --left) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s ##################Cur BT Init Failed, delay check(%d)",
                            "watch_dog_thread", static_cast<int>(left));
        g_sleep(1);
    }
    // The flag is read once more because it may have been set during the tenth sleep.
    if (!stack_ready()) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: because cur BT Init failed timeout, so exit",
                            "watch_dog_thread");
        trelk_exit_process("watch_dog_thread");
    }
}

extern "C" void watchdog_health_check(void) {
    uint32_t failures = g_localaddr_fail_count;
    uint32_t skips = g_watchdog_counter;
    // Limits are tested before a new probe: unanswered probes on turns 5 to 25 bring the count to
    // 5, and turn 30 exits. Skips on turns 5 to 95 reach 19, and turn 100 exits.
    if (failures >= kMaxProbeFailures || skips >= kMaxSkips) {
        g_localaddr_fail_count = 0;
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: Cur Bt Is abort(%d: %d), so reset",
                            "watch_dog_thread", static_cast<int>(failures), static_cast<int>(skips));
        trelk_exit_process("watch_dog_thread");
    }

    uint8_t sco = getHfpAudio_state();
    uint8_t a2dp = get_a2dp_state();
    uint8_t streaming = get_streaming_state();
    uint32_t connect = hfp_GetConnectState();
    // Active audio, or a connect state other than 0 and 1, means no probe this time; the probe
    // failure count stays as it was.
    if (sco == 1 || (a2dp != 0 && streaming != 0) || (connect != 0 && connect != 1)) {
        // Only a connection that stays "connecting" is counted against the controller.
        if (connect == 2) {
            ++g_watchdog_counter;
        }
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG,
                            "%s ################skipflag %d because cur Sco(%d) || playing(%d)(%d) || "
                            "connectstatus(%d), so break check......",
                            "watch_dog_thread", static_cast<int>(g_watchdog_counter.load()), sco, a2dp, streaming,
                            static_cast<int>(connect));
        return;
    }

    if (failures != 0) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s ##################Cur BT Read localaddr error(%d)(%d)",
                            "watch_dog_thread", static_cast<int>(failures), static_cast<int>(skips));
    }
    // Counted before the request goes out, so that an answer arriving quickly clears this probe
    // too instead of being overtaken by the increment.
    ++g_localaddr_fail_count;
    pbap_readLocalBdAddr();
}

extern "C" bool watchdog_turn(uint32_t turn) {
    if (!stack_ready()) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s ##################Leave", "watch_dog_thread");
        return false;
    }
    g_sleep(1);
    avrcp_GetPlayStatus();
    if (turn % 5 == 0) {
        watchdog_health_check();
    }
    if (turn % 10 == 0) {
        cind_sender();
    }
    return true;
}

extern "C" void *watch_dog_thread(void *) {
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s ##################Entry", "watch_dog_thread");
    watchdog_wait_ready();
    for (uint32_t turn = 1; watchdog_turn(turn); ++turn) {
    }
    return nullptr;
}
