#pragma once
// Watchdog thread of the daemon child: waits for the stack to become ready,
// then checks once a second that the controller still answers.

#include <stdint.h>

#include <atomic>

// Local-address probes without answer; the phone-book application clears it.
extern std::atomic<uint32_t> g_localaddr_fail_count;
// Health checks skipped while a connection is being made; link and audio
// activity clears it.
extern std::atomic<uint32_t> g_watchdog_counter;

#ifdef __cplusplus
extern "C" {
#endif

void *watch_dog_thread(void *arg);

// Steps of the thread. watchdog_wait_ready exits the process after ten turns
// without a ready stack; watchdog_turn makes turn i (from 1) and returns false
// once the stack is no longer ready.
void watchdog_wait_ready(void);
bool watchdog_turn(uint32_t turn);
void watchdog_health_check(void);

// Test seam for the 1 s sleeps; null restores sleeping.
typedef void (*WatchdogSleepFn)(uint32_t seconds);
void watchdog_set_sleep(WatchdogSleepFn sleep_fn);

#ifdef __cplusplus
}
#endif
