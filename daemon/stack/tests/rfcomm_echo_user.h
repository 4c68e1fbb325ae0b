#pragma once
// A stand-in RFCOMM user on CM_QUEUE until the connection manager arrives: it
// registers server channel 1, accepts every multiplexer and DLC, answers
// negotiation with what the peer asked, and writes every line it receives
// back on the same DLC, returning one credit per frame under credit flow.
#include <stdint.h>

#include "scheduler.h"

typedef struct RfcEchoStats {
    uint32_t muxes_open;
    uint32_t dlcs_open;
    uint32_t frames_received;
    uint32_t credits_received;
    uint32_t releases;
    uint8_t server_channel;
} RfcEchoStats;

extern RfcEchoStats rfc_echo_stats;

void rfc_echo_register_task(Scheduler *s);
// Registers with RFCOMM once the stack runs.
void rfc_echo_start(void);
