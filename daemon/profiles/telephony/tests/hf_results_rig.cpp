#include "hf_results_rig.h"

#include <stdio.h>
#include <string.h>

#include "config_settings.h"
#include "hf_app_results.h"
#include "hf_app_threeway.h"
#include "hu_events.h"
#include "phonebook_at.h"
#include "spp_api.h"
#include "startup.h"
#include "tasks.h"

HfResultsRig hf_results;

namespace {

void call(const std::string &line) { hf_results.calls.push_back(line); }
// The scheduler fires timers between its tasks: one task that receives
// nothing is enough.
void idle_handler(void **) {}
void register_idle(Scheduler *s) { sched_register_task(&HFP_APP_QUEUE, nullptr, nullptr, idle_handler, s, 0); }
void run() { hf_results.sched.run(); }

// The scheduler calls back with an id and a pointer, while a slot function takes no arguments. The
// function's address therefore travels as the timer's pointer and is cast back here.
void slot_fired(uint16_t, void *fn) { reinterpret_cast<HfpSlotFn>(fn)(); }

// These globals outlive a test, so each start puts them back. The timer ids are merely zeroed,
// which cancels nothing. hfp_connected_sent starts at 1, to agree with the connected instance that
// hf_results_start sets up.
void reset_state() {
    g_cOtherCallFlag = g_cOtherCallWaitOrHangup = g_cOtherCallAccOffOnFlag = 0;
    SendOtherCallNumber = FirstSendOtherCallNumber = g_ctransferwait = clcc_process = 0;
    othercall_timer = othercall_clcc_timer = transferwait_timer = 0;
    g_phonetype = 0;
    hfp_connected_sent = 1;
    uuid_list_owed = 0;
    talking_without_number = 0;
    hfp_projection_channel = 0;
}

}  // namespace

// ---- the rest of the application, recorded ----

HfpAppInstance *g_instData_hfp = nullptr;
uint8_t hfp_connected_sent = 0;
uint8_t uuid_list_owed = 0;
uint8_t talking_without_number = 0;
uint8_t hfp_projection_channel = 0;
uint32_t g_phonetype = 0;

// A null number is written as an empty one, so status 4 without a number gives "status:4:".
extern "C" void send_hfp_call_status(uint32_t status, const char *number) {
    call("status:" + std::to_string(status) + ":" + (number != nullptr ? number : ""));
}
extern "C" void send_hfp_audio_status(uint32_t status) { call("audio:" + std::to_string(status)); }
extern "C" void send_hfp_connected(void) {
    // Besides being recorded, the report sets its flag, so code that reads the flag later sees the
    // connection as already reported.
    hfp_connected_sent = 1;
    call("connected");
}
extern "C" void send_hfp_service_list(void) { call("uuid-list"); }
extern "C" void hfp_cancel_tid(uint32_t slot) { call("cancel:" + std::to_string(slot)); }
extern "C" TimerId hfp_after(uint32_t delay_us, HfpSlotFn fn) {
    return sched_timer_add(delay_us, slot_fired, 0, reinterpret_cast<void *>(fn));
}
// Takes over the request and frees it, as a real receiver would. Whatever a test wants to see must
// be turned into text before that; a type without a branch of its own is recorded as its decimal
// number.
extern "C" void hfp_post(void *request) {
    const uint16_t type = static_cast<Primitive *>(request)->type;
    if (type == HF_AT_CMD_REQ) {
        auto *r = static_cast<HF_AT_CMD_REQ_T *>(request);
        call("post:at:" + std::string(r->text, r->length));
    } else if (type == HF_CALL_HANDLING_REQ) {
        call("post:chld:" + std::to_string(static_cast<HF_CALL_HANDLING_REQ_T *>(request)->request));
    } else if (type == HF_AUDIO_CODEC_REQ) {
        auto *r = static_cast<HF_AUDIO_CODEC_REQ_T *>(request);
        call("post:codec:" + std::to_string(r->connection) + ":" + std::to_string(r->codec));
    } else {
        call("post:" + std::to_string(type));
    }
    HfFreePrimitiveBuffers(request);
    pfree(request);
}
extern "C" uint8_t hfp_AnswerCall(void) {
    call("answer");
    return 1;
}
extern "C" void at_send_cmd(const char *text) { call(std::string("at:") + text); }
extern "C" void at_sender_ok(void) { call("at-ok"); }
extern "C" void at_sender_error(void) { call("at-error"); }

extern "C" void phonebook_OK_handle(void) { call("pb-ok"); }
extern "C" void phonebook_ATError_handle(void) { call("pb-error"); }
extern "C" void phonebook_AtCscs_handle(const char *, uint32_t) { call("pb-cscs"); }
extern "C" void phonebook_count_entry(const char *, uint32_t) { call("pb-cpbr"); }
extern "C" void phonebook_motorola_check(const char *text, uint32_t len) {
    // The text is cut at its first zero byte or at len, whichever comes first, and copied, so that
    // strstr has a terminator to stop at. The match is case-sensitive and sets the phone type
    // without recording a call.
    if (strstr(std::string(text, strnlen(text, len)).c_str(), "motorola") != nullptr) g_phonetype = 8;
}

// Only the second number is recorded here, whereas send_waiting below records the first; a test
// sees one number per line in both cases.
void send_other_incoming(const char *, const char *other) { call(std::string("IE") + other); }
void send_waiting(const char *talk, const char *) { call(std::string("IM") + talk); }
void send_other_call_number(const char *number) { call(std::string("IL") + number); }
void send_other_call_ended(const char *number) { call(std::string("IN") + number); }

extern "C" uint32_t trelk_read_link_mode(void) { return hf_results.link_mode; }
extern "C" void get_current_addr(BdAddr *out) { *out = BdAddr{}; }
extern "C" uint8_t connect_spp_uuid(const BdAddr *, const uint8_t uuid[16]) {
    char text[40];
    // Each round writes two digits and a zero that the next round overwrites, and the last zero
    // ends the text. Sixteen bytes give 32 digits, which fit the 40-byte buffer; a byte of 0x0A
    // becomes "0A".
    for (int i = 0; i < 16; ++i) snprintf(text + 2 * i, 3, "%02X", uuid[i]);
    call(std::string("spp:") + text);
    return 1;
}

// ---- the rig ----

void hf_results_start() {
    hf_results.calls.clear();
    hf_results.link_mode = 0;
    // Assigning a fresh instance clears whatever the last test left, so only the fields that
    // differ from the defaults are set below. Connection 0 is the one marked connected.
    hf_results.inst = HfpAppInstance{};
    HfpAppInstance &inst = hf_results.inst;
    inst.currentConnection = HFP_CONN_HF;
    inst.b_connect = HFP_CONNECTED;
    inst.battery_level = 5;
    inst.audio_codec = 1;
    inst.connections[0].connected = 1;
    inst.connections[0].sco_handle = 0xFFFF;
    inst.connections[1].sco_handle = 0xFFFF;
    g_instData_hfp = &inst;
    reset_state();
    hf_results.sched.start(register_idle);
}

void hf_results_stop() {
    // The scheduler stops before the pointer is cleared, so code that runs up to then still finds
    // its instance.
    hf_results.sched.stop();
    g_instData_hfp = nullptr;
}

void hf_results_advance_ms(uint64_t ms) { hf_results.sched.advance_ms(ms); }

void hf_results_line(const std::string &text, uint8_t selector) {
    HF_AT_CMD_IND_T ind{};
    ind.type = HF_AT_CMD_IND;
    ind.length = static_cast<uint16_t>(text.size());
    // The block is zeroed and one byte longer than the text, so the copy ends in a terminator that
    // length does not count: "OK" has length 2 in a block of 3.
    ind.text = static_cast<char *>(sched_zalloc(static_cast<uint32_t>(text.size() + 1)));
    memcpy(ind.text, text.data(), text.size());
    ind.selector = selector;
    handleHfAtCmdInd(g_instData_hfp, &ind);
    // The rig frees the text itself once the handler has returned, so the handler must neither
    // free it nor keep the pointer.
    pfree(ind.text);
    run();
}

uint8_t hf_results_clcc(uint8_t index, uint8_t status, const std::string &number) {
    HF_CLCC_IND_T ind{};
    ind.type = HF_CLCC_IND;
    ind.index = index;
    ind.status = status;
    char buffer[HFP_NUMBER_BYTES] = {};
    // A number longer than the buffer is cut to HFP_NUMBER_BYTES - 1 characters. It reaches the
    // handler through this buffer; the number field of the entry stays null.
    snprintf(buffer, sizeof buffer, "%s", number.c_str());
    const uint8_t answer = hfp_otherCall_clcc(g_instData_hfp, &ind, buffer);
    run();
    return answer;
}

std::vector<std::string> hf_results_take() {
    std::vector<std::string> out;
    // The swap hands over the collected lines and leaves the log empty in one step, so no line is
    // returned twice.
    out.swap(hf_results.calls);
    return out;
}
