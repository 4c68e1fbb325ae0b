#pragma once
// A stand-in RFCOMM user until the connection manager arrives: it
// registers server channel 1, accepts every multiplexer and DLC, answers
// negotiation with what the peer asked, and writes every line it receives
// back on the same DLC, returning one credit per frame under credit flow.
// As initiator it opens a multiplexer to a device, negotiates credit flow
// for a remote channel, opens the DLC, sends its modem status and one line.
#include <stdint.h>

#include "cmn.h"
#include "scheduler.h"

typedef struct RfcEchoStats {
    uint32_t muxes_open;
    uint32_t dlcs_open;
    uint32_t frames_received;
    uint32_t credits_received;
    uint32_t releases;
    uint32_t writes_confirmed;
    uint32_t modem_status_received;
    uint8_t server_channel;
    uint8_t start_result;      // of the last outgoing multiplexer, 0xFF before one
    uint8_t establish_result;  // of the last outgoing DLC, 0xFF before one
} RfcEchoStats;

extern RfcEchoStats rfc_echo_stats;

void rfc_echo_register_task(Scheduler *s);
// RFCOMM's tasks, then the echo user's.
void rfc_echo_register_with_rfcomm(Scheduler *s);
// Registers with RFCOMM once the stack runs.
void rfc_echo_start(void);
// Opens a multiplexer to the device and a DLC to its remote channel with
// frames of up to frame_size bytes; once open, sends MSC and the line.
void rfc_echo_open(const BdAddr *device, uint8_t remote_channel, uint16_t frame_size, const char *line);
// Mux and server channel of the last DLC opened (either way), 0 before one.
uint8_t rfc_echo_mux(void);
// Stops echoing what arrives (it still returns the credits); for a bench.
void rfc_echo_quiet(void);
