#pragma once
// Scripted scheduler for the transport tests: a driven clock (or the real
// one), background vectors serviced on demand, panics thrown as exceptions.

#include <stdint.h>

#include <string>
#include <vector>

#include "h5_link.h"

struct FakePanic {
    uint32_t code;
};

// Resets timers, vectors and the clock (to 0 on the driven clock).
void fake_sched_reset();
// Real clock: timers fire by CLOCK_MONOTONIC; else only by fake_sched_advance.
void fake_sched_use_real_clock(bool real);
// Services pending vectors and due timers until nothing is left.
void fake_sched_run();
// Moves the driven clock forward in steps, running what falls due.
void fake_sched_advance(uint32_t us);
size_t fake_sched_timer_count();
uint64_t fake_sched_now();

// What the link handed up, one entry per hci_rx_dispatch call.
struct RxPacket {
    uint32_t channel;
    std::vector<uint8_t> payload;
};
extern std::vector<RxPacket> fake_hci_rx;
// Runs after recording (e.g. a test's HCI layer); may be null.
extern void (*fake_hci_rx_hook)(HCI_RX_RECORD_T *record, uint32_t channel);
extern int fake_bringup_starts;
extern uint8_t fake_btdebug;
extern int fake_read_bd_addr_calls;

// Wire bytes that the h5 tests' UartDrv_Tx stand-in received.
extern std::vector<uint8_t> fake_wire;
extern bool fake_uart_refuse;
