// libFuzzer target over the application's handling of the phone's AT text:
// the lines reach handleHfAtCmdInd as the manager passes them up, in a call
// state the input picks; the driven clock then runs the second-call timers.
// Input: byte 0 picks the state (bit 0 in a call, bit 1 a second call, bit 2
// the phone code 16, bit 3 a second-call query outstanding, bit 4 call
// audio); the rest is lines separated by LF.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "hf_app_threeway.h"
#include "hf_results_rig.h"

namespace {

// Nothing from the phone's bytes may break an event line apart.
void check_events() {
    for (const std::string &c : hf_results.calls) {
        if (c.rfind("status:", 0) != 0 && c.rfind("IE", 0) != 0 && c.rfind("IM", 0) != 0 &&
            c.rfind("IL", 0) != 0 && c.rfind("IN", 0) != 0)
            continue;
        for (unsigned char b : c)
            if (b < 0x20 || b == 0xFF) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 2) return 0;
    hf_results_start();
    HfpAppInstance *inst = &hf_results.inst;
    const uint8_t state = data[0];
    if (state & 1) {
        inst->b_talking = HFP_TALK_TALKING;
        strcpy(inst->current_number, "5550001");
    }
    if (state & 2) {
        inst->b_call_another = HFP_OTHER_CALL_ACTIVE;
        strcpy(inst->other_number, "5550002");
    }
    if (state & 4) g_phonetype = 16;
    if (state & 8) clcc_process = 1;
    if (state & 16) inst->connections[0].sco_handle = 6;
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t n = size - 1;
    for (size_t at = 0; at < n;) {
        const void *lf = memchr(text + at, '\n', n - at);
        const size_t end = lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - text) : n;
        std::string line(text + at, end - at);
        line.resize(strnlen(line.c_str(), line.size()));  // the manager's lines end at NUL
        hf_results_line(line, static_cast<uint8_t>(state >> 5));
        at = end + 1;
    }
    hf_results_advance_ms(3000);
    check_events();
    hf_results_stop();
    return 0;
}
