#pragma once
// A user of L2CAP on a test PSM: it accepts every channel, configures it
// with MTU 672 and no flush timeout, answers the peer's configuration
// positively, writes every frame it receives back on the same channel and
// answers disconnections. For end-to-end runs against the scripted phone.
#include <stdint.h>

#include "scheduler.h"

#define L2CAP_ECHO_PSM 0x1001u

typedef struct L2capEchoStats {
    uint32_t channels_opened;
    uint32_t frames_received;
    uint64_t bytes_received;
    uint32_t writes_confirmed;
    uint64_t bytes_confirmed;
    uint32_t disconnects;
    uint16_t last_cid;
    uint8_t echo;  // write received frames back (default on)
} L2capEchoStats;

extern L2capEchoStats l2cap_echo_stats;

// Registers the task on a queue of its own (with the scheduler's other tasks).
void l2cap_echo_register_task(Scheduler *s);
// Registers the test PSM with L2CAP once the stack runs.
void l2cap_echo_start(void);
