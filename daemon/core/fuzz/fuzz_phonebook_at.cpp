// libFuzzer target over the phone-book side of the phone's AT answers: the
// character-set negotiation (its "+CSCS" answers, OK and ERROR in every
// command state, the answer time-out and the UCS2 detour) and the end of a
// contact download, on the real scheduler with a driven clock. Lines are
// recognised by the hands-free application's own keyword walk and handed on
// as it hands them. Input: byte 0 picks the phone code (low two bits: 0,
// the UCS2-first phone, a UTF-8 phone, the Motorola code) and whether the
// hands-free link is up (bit 2); the rest is lines separated by LF, where
// a line of one byte 0x01 starts the negotiation, 0x02 lets 1.5 s pass,
// 0x03 asks for character set n (the next byte), 0x04 ends a download.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "driven_sched.h"
#include "hf_app_results.h"
#include "hfp_api.h"
#include "hu_events.h"
#include "phonebook_at.h"
#include "vcard_decoder.h"

uint32_t g_phonetype = 0;
std::atomic<uint32_t> g_EpbDownType{DOWN_IDLE};

namespace {

uint8_t link_up = 1;
size_t commands_sent = 0;
uint16_t idle_queue = 0xFFFF;
void idle_handler(void **) {}
void idle_task(Scheduler *s) { sched_register_task(&idle_queue, nullptr, nullptr, idle_handler, s, 0); }

constexpr uint32_t kPhones[4] = {0, 501, 803, 8};

// As the hands-free application passes the phone's lines on.
void answer(const std::string &line) {
    const char *value = nullptr;
    uint32_t consumed = 0;
    const uint32_t length = static_cast<uint32_t>(line.size());
    switch (HfGetAtToken(line.c_str(), &value, &consumed)) {
    case HF_AT_OK: phonebook_OK_handle(); break;
    case HF_AT_ERROR: phonebook_ATError_handle(); break;
    case HF_AT_CPBR: phonebook_count_entry(line.c_str(), length); break;
    case HF_AT_CSCS: phonebook_AtCscs_handle(line.c_str(), length); break;
    case HF_AT_CGMI:
        phonebook_motorola_check(value, static_cast<uint32_t>(strlen(value)));
        break;
    default: break;
    }
}

}  // namespace

extern "C" {
uint8_t hfp_IsConnected(void) { return link_up; }
void at_send_cmd(const char *text) {
    // A command line the phone reads: one line, ended by CR.
    const size_t n = strlen(text);
    if (n == 0 || text[n - 1] != '\r' || memchr(text, '\n', n) != nullptr) __builtin_trap();
    commands_sent++;
}
}
void send_phone_book_done(void) {}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    DrivenSched sched;
    sched.start(idle_task);
    g_phonetype = kPhones[data[0] & 3];
    link_up = (data[0] & 4) ? 0 : 1;
    g_EpbDownType = DOWN_IDLE;
    phonebook_at_reset();
    const char *text = reinterpret_cast<const char *>(data + 1);
    const size_t n = size - 1;
    for (size_t at = 0; at < n;) {
        const void *lf = memchr(text + at, '\n', n - at);
        const size_t end = lf != nullptr ? static_cast<size_t>(static_cast<const char *>(lf) - text) : n;
        std::string line(text + at, end - at);
        line.resize(strnlen(line.c_str(), line.size()));  // the manager's lines end at NUL
        at = end + 1;
        if (line == "\x01") {
            PhoneBook_Query_Setting();
        } else if (line == "\x02") {
            sched.advance_ms(1500);
        } else if (line.size() == 2 && line[0] == '\x03') {
            PhoneBook_CscsSetting(static_cast<uint8_t>(line[1]));
        } else if (line == "\x04") {
            g_EpbDownType = DOWN_PHONE_CONTACTS;
            send_pbdataToArm(nullptr, TRELK_PHONEBOOK_OVER);
        } else {
            answer(line);
        }
        sched.run();
    }
    phonebook_at_reset();
    sched.stop();
    return 0;
}
