#pragma once
// The real scheduler for the transport tests: a driven clock (or the real
// one), the link's vectors and timers run by sched_step, and one recording
// task standing in for the device manager's queue.

#include <stdint.h>

#include <string>
#include <vector>

#include "h5_link.h"

// A new scheduler with the recording task; the driven clock back at 0.
void link_sched_reset();
// Real clock: timers fall due by CLOCK_MONOTONIC; else only by link_sched_advance.
void link_sched_use_real_clock(bool real);
// Steps the scheduler until nothing is pending.
void link_sched_run();
// Moves the driven clock forward in 1 ms steps, running what falls due.
void link_sched_advance(uint32_t us);
// Types of the requests posted to the device manager's queue, in order.
extern std::vector<uint16_t> link_sched_dm_requests;

// What the link handed up, one entry per hci_rx_dispatch call.
struct RxPacket {
    uint32_t channel;
    std::vector<uint8_t> payload;
};
extern std::vector<RxPacket> fake_hci_rx;
// Runs after recording (e.g. a test's HCI layer); may be null.
extern void (*fake_hci_rx_hook)(HCI_RX_RECORD_T *record, uint32_t channel);
extern int fake_bringup_starts;

// Wire bytes that the h5 tests' UartDrv_Tx stand-in received.
extern std::vector<uint8_t> fake_wire;
extern bool fake_uart_refuse;
