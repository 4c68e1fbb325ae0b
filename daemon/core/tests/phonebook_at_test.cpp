// The AT character-set negotiation against scripted phones, on the real
// scheduler with a driven clock.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driven_sched.h"
#include "hfp_api.h"
#include "hu_events.h"
#include "phonebook_at.h"
#include "vcard_decoder.h"
#include "vcard_events_test.h"

uint32_t g_phonetype = 0;
std::atomic<uint8_t> g_photo_flag{0};

namespace {

uint8_t g_hf_connected = 1;
std::vector<std::string> g_at_sent;

// A step of the dialogue: what the phone answers or how far the clock moves,
// and the AT lines the head unit has sent by then.
enum Kind { START, CSCS, OK, ERROR, WAIT_MS };
struct Step {
    Kind kind;
    const char *text;  // the "+CSCS" answer, or null
    uint32_t ms;
    std::vector<std::string> sent;  // all lines sent so far
    int cmd_type = -1;              // the command state by then, -1 not checked
};
// One scripted phone: its type, the steps to play, and the decode type and command state expected
// after the last step.
struct Dialogue {
    const char *name;
    uint32_t phone_type;
    std::vector<Step> steps;
    uint32_t decode_type;
    uint32_t cmd_type;
};

const std::string kUtf8 = "AT+CSCS=\"UTF-8\"\r";
const std::string kUcs2 = "AT+CSCS=\"UCS2\"\r";
const std::string kGsm = "AT+CSCS=\"GSM\"\r";
// The same request with the name written as UCS-2 in hex, four digits to a character: 0055 is U,
// 0054 T, 0046 F, 002D the hyphen and 0038 the 8. A phone already switched to UCS2 gets the name
// in this form.
const std::string kUtf8InUcs2 = "AT+CSCS=\"005500540046002D0038\"\r";

const std::vector<Dialogue> &dialogues() {
    // The phone type can outweigh the answer: type 803 offers IRA and still gets UTF-8, while type
    // 0 gets the set it named. For type 501 UCS2 goes out at the start, before any answer, and the
    // UTF-8 request follows exactly 1000 ms after the phone's +CSCS line. Dialogues that stop
    // before the final OK or ERROR keep decode type 0.
    static const std::vector<Dialogue> k = {
        {"utf8 answer", 0, {{START, nullptr, 0, {}}, {CSCS, "+CSCS: \"UTF-8\"", 0, {kUtf8}}, {OK, nullptr, 0, {kUtf8}}}, 5,
         CMD_IDLE},
        {"utf8 phone", 803, {{START, nullptr, 0, {}}, {CSCS, "+CSCS: \"IRA\"", 0, {kUtf8}}, {OK, nullptr, 0, {kUtf8}}}, 5,
         CMD_IDLE},
        {"utf8 phone 4", 4, {{START, nullptr, 0, {}}, {CSCS, "+CSCS: \"GSM\"", 0, {kUtf8}}}, 0, CMD_PHONEBOOK_CSCS_UTF8},
        {"gsm refused", 0, {{START, nullptr, 0, {}}, {CSCS, "+CSCS: \"GSM\"", 0, {kGsm}}, {ERROR, nullptr, 0, {kGsm}}}, 4,
         CMD_IDLE},
        {"ucs2 first",
         501,
         {{START, nullptr, 0, {kUcs2}},
          {OK, nullptr, 0, {kUcs2}},
          {CSCS, "+CSCS: \"0055004300530032\"", 0, {kUcs2}},
          {WAIT_MS, nullptr, 999, {kUcs2}, CMD_PHONEBOOK_CSCS_UCS2},
          {WAIT_MS, nullptr, 1, {kUcs2, kUtf8InUcs2}, CMD_PHONEBOOK_CSCS_UTF8},
          {OK, nullptr, 0, {kUcs2, kUtf8InUcs2}}},
         5,
         CMD_IDLE},
        {"ucs2 first query refused", 501, {{START, nullptr, 0, {kUcs2}}, {ERROR, nullptr, 0, {kUcs2}}}, 0,
         CMD_PHONEBOOK_CSCS_SET_QUERY},
        {"no answer in 10 s",
         0,
         {{START, nullptr, 0, {}},
          {CSCS, "+CSCS: \"UCS2\"", 0, {kUcs2}},
          {WAIT_MS, nullptr, 9999, {kUcs2}, CMD_PHONEBOOK_CSCS_UCS2},
          {WAIT_MS, nullptr, 1, {kUcs2}, CMD_IDLE}},
         0,
         CMD_IDLE},
        {"answer outside a query", 0, {{CSCS, "+CSCS: \"UTF-8\"", 0, {}}}, 0, CMD_IDLE},
    };
    return k;
}

uint16_t g_idle_queue = 0xFFFF;
void idle_handler(void **) {}
// Timed events fire between tasks: one idle task is enough.
void idle_task(Scheduler *s) { sched_register_task(&g_idle_queue, nullptr, nullptr, idle_handler, s, 0); }

class PhonebookAt : public ::testing::Test {
protected:
    void SetUp() override {
        sched_.start(idle_task);
        g_at_sent.clear();
        g_vcard_events.clear();
        g_hf_connected = 1;
        g_phonetype = 0;
        // The negotiation keeps its state outside the fixture. It is reset here after the
        // scheduler has started and in TearDown() before it stops, so both resets find a running
        // scheduler.
        phonebook_at_reset();
    }
    void TearDown() override {
        phonebook_at_reset();
        sched_.stop();
    }
    DrivenSched sched_;
};

}  // namespace

extern "C" {
uint8_t hfp_IsConnected(void) { return g_hf_connected; }
// Keeps the text as it is handed over, closing carriage return included, which is why the expected
// lines end in one.
void at_send_cmd(const char *text) { g_at_sent.push_back(text); }
}

TEST_F(PhonebookAt, each_phone_gets_its_character_set_commands_and_decode_type) {
    for (const Dialogue &d : dialogues()) {
        // Each dialogue needs the state of a new start, so the fixture is taken down and set up by
        // hand. The phone type is set afterwards because SetUp() clears it.
        TearDown();
        SetUp();
        g_phonetype = d.phone_type;
        for (size_t i = 0; i < d.steps.size(); ++i) {
            const Step &s = d.steps[i];
            switch (s.kind) {
            case START: PhoneBook_Query_Setting(); break;
            case CSCS: phonebook_AtCscs_handle(s.text, static_cast<uint32_t>(strlen(s.text))); break;
            case OK: phonebook_OK_handle(); break;
            case ERROR: phonebook_ATError_handle(); break;
            case WAIT_MS: sched_.advance_ms(s.ms); break;
            }
            sched_.run();
            // Compares everything sent so far, not just the last line, so a command that is
            // repeated or comes a step too early fails at the step where it happens.
            EXPECT_EQ(g_at_sent, s.sent) << d.name << " step " << i;
            if (s.cmd_type >= 0) EXPECT_EQ(phonebook_cmd_type(), static_cast<uint32_t>(s.cmd_type)) << d.name << " step " << i;
        }
        EXPECT_EQ(phonebook_decode_type(), d.decode_type) << d.name;
        EXPECT_EQ(phonebook_cmd_type(), d.cmd_type) << d.name;
    }
}

TEST_F(PhonebookAt, commands_are_refused_when_too_long_or_without_the_link) {
    // 130 characters are refused with 255 and nothing is sent. 126 are accepted, and the return
    // value counts them without the carriage return added on the way out. A missing link gives
    // 254, whatever the length.
    EXPECT_EQ(AT_sendATCmd(std::string(130, 'A').c_str()), 255);
    EXPECT_EQ(AT_sendATCmd(std::string(126, 'A').c_str()), 126);
    g_hf_connected = 0;
    EXPECT_EQ(AT_sendATCmd("AT+CSCS?"), 254);
    EXPECT_EQ(g_at_sent, std::vector<std::string>{std::string(126, 'A') + "\r"});
}

TEST_F(PhonebookAt, the_end_of_contacts_reports_one_done_only_while_a_download_runs) {
    send_pbdataToArm(nullptr, TRELK_PHONEBOOK_OVER);
    EXPECT_TRUE(g_vcard_events.take().empty());
    g_EpbDownType = DOWN_PHONE_CONTACTS;
    // Only the exact end code counts. These two other values arrive while a download runs and must
    // neither report nor end it.
    send_pbdataToArm(nullptr, TRELK_PHONEBOOK_OVER + 1);
    send_pbdataToArm(nullptr, 3);
    EXPECT_TRUE(g_vcard_events.take().empty());
    send_pbdataToArm(nullptr, TRELK_PHONEBOOK_OVER);
    // The call before this one reported PC and set the download type to 0, so this one finds no
    // download running and adds nothing.
    send_pbdataToArm(nullptr, TRELK_PHONEBOOK_OVER);
    EXPECT_EQ(g_vcard_events.take(), std::vector<std::string>{"PC"});
    EXPECT_EQ(g_EpbDownType.load(), 0u);
}
