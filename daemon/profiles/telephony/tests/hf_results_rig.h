#pragma once
// The AT-result and three-way calling halves of the hands-free application
// on the real scheduler with a driven clock, between recording stand-ins of
// the rest of the application (reporting, timer slots, requests, the AT
// sender), the phone-book service and the head-unit events. Every call the
// stand-ins receive is kept in order as one line of text.

#include <stdint.h>

#include <string>
#include <vector>

#include "driven_sched.h"
#include "hf_app.h"

struct HfResultsRig {
    // "status:4:5551234", "audio:6", "cancel:1", "post:at:AT+CLCC\r",
    // "post:chld:1", "post:codec:0:2", "at:AT+ZRTBATT=5\r", "at-ok",
    // "pb-ok", "IE5551234", "IM...", "IL...", "IN...", "answer", ...
    std::vector<std::string> calls;
    DrivenSched sched;
    HfpAppInstance inst{};
    uint32_t link_mode = 0;
};
extern HfResultsRig hf_results;

// A fresh instance (connected hands-free link, no call) and state.
void hf_results_start();
void hf_results_stop();
void hf_results_advance_ms(uint64_t ms);
// One line of the phone as the manager passes it up (a heap copy).
void hf_results_line(const std::string &text, uint8_t selector = 0);
// One current-call entry; number is the entry's number as the single-call
// step takes it. Returns what the three-way half answered.
uint8_t hf_results_clcc(uint8_t index, uint8_t status, const std::string &number);
// The calls since the last take, and clears them.
std::vector<std::string> hf_results_take();
