#pragma once
// The client's waits and its wall clock, in one place so that tests can
// shorten the waits and drive the clock. The defaults are the link's own.

#include <stdint.h>

#include <atomic>

struct IpcTiming {
    std::atomic<int> send_wait_ms{100};
    std::atomic<int> receive_wait_ms{1100};
    std::atomic<int> handshake_pause_ms{50};
    std::atomic<int> reconnect_pause_ms{1000};
    std::atomic<int> read_idle_ms{40};
    std::atomic<int> queue_pause_ms{5};
    std::atomic<int> index_poll_ms{100};
    std::atomic<int> media_retry_ms{5000};
    std::atomic<int> media_idle_ms{100};
    std::atomic<int> media_event_tick_ms{10};
    // Wall clock in ms; empty means the system's.
    std::atomic<int64_t (*)()> clock{nullptr};
};

IpcTiming& ipc_timing();
