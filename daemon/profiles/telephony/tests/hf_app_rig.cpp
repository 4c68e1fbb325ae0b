// The hands-free application's rig: its task and a recorder on the manager's
// queue under the driven scheduler, and the application's neighbours as
// recording stand-ins.
#include "hf_app_rig.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "av_api.h"
#include "call_audio_api.h"
#include "config_items.h"
#include "config_pair_list.h"
#include "config_settings.h"
#include "config_text_codec.h"
#include "dm_lib.h"
#include "hci.h"
#include "hf_prim.h"
#include "hu_commands.h"
#include "hu_events.h"
#include "phonebook_at.h"
#include "plc.h"
#include "sc_app.h"
#include "sco_hook.h"
#include "service_api.h"
#include "spp_api.h"
#include "startup.h"
#include "tasks.h"

// One rig serves the whole test process. The application's real task runs on the driven scheduler;
// what it posts to the manager lands in hf, its head-unit events in events and its other outside
// calls in calls. The replacement functions below answer from the rig's plain fields, so a test
// steers the application by setting a field before it posts a primitive or advances the clock.
HfAppRig hf_app_rig;

namespace {

// Guards the three record lists and the list of capture threads, because the application can be
// called from a command thread as well as from the scheduler's. It is not recursive: code holding
// it must not call event() or call().
std::mutex g_record_mutex;
// Threads started by apm_stop that may still be waiting for the application's lock;
// hf_app_rig_stop joins them.
std::vector<std::thread> g_waiting_captures;

void record(std::vector<std::string> &list, const std::string &what) {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    list.push_back(what);
}
void event(const std::string &what) { record(hf_app_rig.events, what); }
void call(const std::string &what) { record(hf_app_rig.calls, what); }

// Takes the manager's place as receiver, so it also takes over the manager's duty to free what
// arrives. A primitive becomes "req:" with its type in four hex digits; a call handling request
// adds its request number, and an AT command is recorded by its text instead.
void manager_recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(HF_QUEUE, &event_class, &payload)) {
        if (payload == nullptr) continue;
        auto *prim = static_cast<Primitive *>(payload);
        char line[16];
        snprintf(line, sizeof line, "req:%04X", prim->type);
        if (prim->type == HF_CALL_HANDLING_REQ) {
            snprintf(line, sizeof line, "req:%04X:%u", prim->type,
                     static_cast<unsigned>(static_cast<HF_CALL_HANDLING_REQ_T *>(payload)->request));
            record(hf_app_rig.hf, line);
        } else if (prim->type == HF_AT_CMD_REQ) {
            auto *req = static_cast<HF_AT_CMD_REQ_T *>(payload);
            // The text is taken by its length, so it needs no closing zero.
            record(hf_app_rig.hf, std::string("at:") + std::string(req->text, req->length));
            // The text is a separate allocation and goes first, while the primitive that points to
            // it still exists.
            pfree(req->text);
        } else {
            record(hf_app_rig.hf, line);
        }
        pfree(payload);
    }
}

// The manager's queue gets the recorder, with no init or deinit of its own; the application's
// queue gets its real init, handler and deinit.
void register_rig(Scheduler *s) {
    sched_register_task(&HF_QUEUE, nullptr, nullptr, manager_recorder, s, 0);
    sched_register_task(&HFP_APP_QUEUE, QuevHfpDeinit, QuevHfpInit, QuevHfpHandler, s, 0);
}

// Counts the pauses the application asks for instead of waiting, so they cost the tests no real
// time.
void no_sleep(uint32_t) { hf_app_rig.sleeps++; }

}  // namespace

void hf_app_rig_clear() {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    hf_app_rig.hf.clear();
    hf_app_rig.events.clear();
    hf_app_rig.calls.clear();
}

// The rig's fields and the application's globals outlive a test, so they are set back here before
// the scheduler starts the tasks. Otherwise a pending dial, a connection flag or a stored address
// could carry over into the next test.
void hf_app_rig_start() {
    // The last argument 0 keeps a log path already set in the environment.
    setenv("HEADUNIT_LOG", "/dev/null", 0);
    HfAppRig &r = hf_app_rig;
    r.reboot = 0;
    r.current = BdAddr{};
    r.stored_last = BdAddr{};
    r.stored_autoanswer = 0;
    r.auto_connect = 1;
    r.searching = 0;
    r.a2dp_state = 0;
    r.bt_active = 1;
    r.paired = true;
    r.remote_cod = 0;
    r.whitelisted = 0;
    r.sleeps = 0;
    hfp_set_sleep(no_sleep);
    g_phonetype = 0;
    auto_connect_interval = 3;
    LostFlag = 0;
    ack_flag = 0;
    autoaddr = BdAddr{};
    last_hangup_time = 0;
    wxflag = 0;
    connectlast_pending = 0;
    talking_without_number = 0;
    ring_started = 0;
    hfp_voice_dial_active = 0;
    g_voice_dial_requested = 0;
    test_mode_flag = 0;
    g_hfp_sco_handle = HF_SCO_HANDLE_NONE;
    r.sched.start(register_rig);
    // Comes last, so that nothing recorded during the start shows up in a test's first comparison.
    hf_app_rig_clear();
}

// Timers and queued AT commands go first, so they cannot act during the teardown. The capture
// threads are joined before the scheduler stops, because they call into the application.
void hf_app_rig_stop() {
    for (uint32_t slot = 0; slot < HFP_TID_COUNT; slot++) hfp_cancel_tid(slot);
    at_sender_cancel();
    {
        std::lock_guard<std::mutex> lock(g_record_mutex);
        // The record mutex is held during the joins, so a capture thread must never record
        // anything itself, or both would wait forever.
        for (std::thread &t : g_waiting_captures) t.join();
        g_waiting_captures.clear();
    }
    hf_app_rig.sched.stop();
    hfp_set_sleep(nullptr);
    hf_app_rig_clear();
}

void hf_app_rig_run() { hf_app_rig.sched.run(); }
void hf_app_rig_advance_ms(uint64_t ms) { hf_app_rig.sched.advance_ms(ms); }

// Runs the scheduler after posting, so a test can check the effects on its next line. The
// primitive belongs to the application from the post on; callers do not touch it again.
void hf_app_rig_post(void *prim) {
    sched_post(HFP_APP_QUEUE, HF_PRIM, prim);
    hf_app_rig_run();
}

// Returns hfp_connect's own answer, which need not be success: during a disconnection it is 255.
uint8_t hf_app_rig_hfp_connect() {
    uint8_t result = hfp_connect(kRigPhone.lap, hfp_uap_nap(kRigPhone), 1);
    hf_app_rig_run();
    return result;
}

void hf_app_rig_service_connect(uint8_t selector, uint8_t result) {
    auto *ind = static_cast<HF_SERVICE_CONNECT_IND_T *>(
        HfUpstreamAlloc(HF_SERVICE_CONNECT_IND, sizeof(HF_SERVICE_CONNECT_IND_T)));
    ind->result = result;
    ind->bd_addr = kRigPhone;
    ind->selector = selector;
    hf_app_rig_post(ind);
}

void hf_app_rig_service_connected() {
    hf_app_rig_hfp_connect();
    hf_app_rig_service_connect();
}

void hf_app_rig_connect() {
    hf_app_rig_service_connected();
    // The six start-up commands, each answered.
    for (int i = 0; i < 6; i++) hf_app_rig_ok();
    // Passes the 200 ms after which the connected report goes out, so the clearing below removes
    // it too.
    hf_app_rig_advance_ms(300);
    hf_app_rig_clear();
}

void hf_app_rig_ciev(const char *name, uint8_t value) {
    auto *ind = static_cast<HF_CIEV_IND_T *>(HfUpstreamAlloc(HF_CIEV_IND, sizeof(HF_CIEV_IND_T)));
    snprintf(ind->name, sizeof ind->name, "%s", name);
    ind->value = value;
    hf_app_rig_post(ind);
}

// number_text is the rest of the phone's entry with quotes and number type, such as "0777",129 for
// number 0777. With a null pointer no number is attached.
void hf_app_rig_clcc(uint8_t index, uint8_t status, const char *number_text) {
    auto *ind = static_cast<HF_CLCC_IND_T *>(HfUpstreamAlloc(HF_CLCC_IND, sizeof(HF_CLCC_IND_T)));
    ind->index = index;
    ind->status = status;
    if (number_text != nullptr) {
        size_t n = strlen(number_text);
        // One zeroed byte more than the text gives the copy its end, and number_size counts it:
        // "0777",129 has 10 characters and size 11.
        ind->number = static_cast<char *>(sched_zalloc(static_cast<uint32_t>(n + 1)));
        memcpy(ind->number, number_text, n);
        ind->number_size = static_cast<uint32_t>(n + 1);
    }
    hf_app_rig_post(ind);
}

void hf_app_rig_audio(bool on, uint16_t handle) {
    auto *ind = static_cast<HF_AUDIO_EXT_IND_T *>(HfUpstreamAlloc(HF_AUDIO_EXT_IND, sizeof(HF_AUDIO_EXT_IND_T)));
    ind->audio_on = on ? 1 : 0;
    ind->handle = handle;
    ind->selector = HF_SELECTOR_HF;
    hf_app_rig_post(ind);
}

void hf_app_rig_ring(uint8_t selector) {
    auto *ind = static_cast<HF_SELECTOR_IND_T *>(HfUpstreamAlloc(HF_RING_IND, sizeof(HF_SELECTOR_IND_T)));
    ind->selector = selector;
    hf_app_rig_post(ind);
}

void hf_app_rig_ok() {
    auto *ind = static_cast<HF_AT_CMD_IND_T *>(HfUpstreamAlloc(HF_AT_CMD_IND, sizeof(HF_AT_CMD_IND_T)));
    // Of the 8 zeroed bytes the answer fills 6. The length leaves out the two zeros that remain.
    ind->text = static_cast<char *>(sched_zalloc(8));
    memcpy(ind->text, "\r\nOK\r\n", 6);
    ind->length = 6;
    hf_app_rig_post(ind);
}

// Copies matching entries under the record mutex. from is an index into the unfiltered list, so a
// mark taken from list.size() counts requests as well as AT commands. An empty prefix matches each
// entry.
std::vector<std::string> hf_app_rig_select(const std::vector<std::string> &list, const std::string &prefix,
                                           size_t from) {
    std::lock_guard<std::mutex> lock(g_record_mutex);
    std::vector<std::string> out;
    for (size_t i = from; i < list.size(); i++) {
        if (list[i].compare(0, prefix.size(), prefix) == 0) out.push_back(list[i]);
    }
    return out;
}

// ---- head-unit events ----

std::atomic<uint8_t> g_battery_level{0};
std::atomic<uint8_t> g_signal_level{0};
std::atomic<uint8_t> g_voice_dial_requested{0};
std::atomic<TimerId> g_voice_dial_guard{0};
std::atomic<uint8_t> g_bt_closed{0};

// The number is dropped here; tests read it from the "IR" event.
void send_outgoing_call(const char *) { event("IC"); }
void send_outgoing_number(const char *number) { event(std::string("IR[") + number + "]"); }
void send_talking(const char *) { event("IG"); }
void send_hangup(const char *) { event("IF"); }
void send_incoming_call(const char *number) { event(std::string("ID[") + number + "]"); }
void send_audio_remote(void) { event("T0"); }
void send_audio_local(void) { event("T1"); }
// "VR0" follows only a "VR1", as the head unit's builder does.
std::atomic<bool> g_ring_on{false};
void send_ring_on(void) {
    g_ring_on = true;
    event("VR1");
}
void send_ring_off(void) {
    // The exchange reads and clears the flag in one step, so several ring-offs after one ring-on
    // leave a single "VR0".
    if (g_ring_on.exchange(false)) event("VR0");
}
void send_hf_connecting(const char *) { event("IV"); }
void send_hf_connected(void) { event("IB"); }
void send_hf_disconnected(void) { event("IA"); }
void send_hf_state(void) { event("MG"); }
void send_pair_addr(const char *addr) { event(std::string("JH[") + addr + "]"); }
void send_pair_name(const char *name) { event(std::string("SA[") + name + "]"); }
void send_signal_battery(void) {
    event("PS[" + std::to_string(g_signal_level.load()) + "][" + std::to_string(g_battery_level.load()) + "]");
}
void send_uuid_start(void) { event("US"); }
void send_uuid(const char *uuid) { event(std::string("UU[") + uuid + "]"); }
void send_uuid_end(void) { event("UE"); }
void send_other_incoming(const char *, const char *other) { event(std::string("IE[") + other + "]"); }
void send_waiting(const char *talk, const char *) { event(std::string("IM[") + talk + "]"); }
void send_other_call_number(const char *) { event("IL"); }
void send_other_call_ended(const char *) { event("IN"); }
void hu_cancel_voice_dial(void) {
    call("cancel_voice_dial");
    g_voice_dial_requested = 0;
    // Goes through the application's real AT sender, so with a connected phone it shows up among
    // the AT commands in hf.
    at_send_cmd("AT+BVRA=0\r");
}

extern "C" {

// ---- configuration, addresses, service state ----

uint8_t get_reboot(void) { return hf_app_rig.reboot; }
void set_reboot(uint8_t value) { hf_app_rig.reboot = value; }
void set_current_addr(uint32_t lap, uint32_t uap_nap) {
    // The low byte is the UAP and the upper 16 bits are the NAP: 0x9ABC0078 gives 0x78 and 0x9ABC,
    // the rig phone's values.
    hf_app_rig.current = BdAddr{lap, static_cast<uint8_t>(uap_nap), static_cast<uint16_t>(uap_nap >> 16)};
}
void get_current_addr(BdAddr *out) { *out = hf_app_rig.current; }
void clear_current_addr(void) { hf_app_rig.current = BdAddr{}; }
// Copies no more than the caller's size. For items other than these two the output stays as it
// was, although the result is still OK.
uint8_t trelk_read_configure(ConfigItem item, void *out, uint32_t size) {
    if (item == e_lastdev_addr) memcpy(out, &hf_app_rig.stored_last, size < sizeof(BdAddr) ? size : sizeof(BdAddr));
    if (item == e_autoanswer) memcpy(out, &hf_app_rig.stored_autoanswer, size < 4 ? size : 4);
    return CONFIG_ITEM_OK;
}
// Copies a whole address or four bytes without looking at the length, so the source must hold that
// much. The record names the item by its number.
uint8_t trelk_write_configure(ConfigItem item, const void *in, int32_t length) {
    if (item == e_lastdev_addr) memcpy(&hf_app_rig.stored_last, in, sizeof(BdAddr));
    if (item == e_autoanswer) memcpy(&hf_app_rig.stored_autoanswer, in, 4);
    call("config" + std::to_string(static_cast<int>(item)));
    (void)length;
    return CONFIG_ITEM_OK;
}
int get_name_by_addr(const BdAddr *, char *name) {
    strcpy(name, "Phone");
    return 1;
}
int move_addr_to_first(uint32_t, uint32_t) { return 1; }
int is_obd_name(const char *name) { return strstr(name, "OBDII") != nullptr; }
void pbap_addPairList(const PairEntry *entry, uint8_t) { call(std::string("pair_list ") + entry->name); }
int curAddrIsPair(const BdAddr *) { return hf_app_rig.paired ? 1 : 0; }
int32_t get_remote_device_cod_fromfile(uint32_t, uint32_t) { return static_cast<int32_t>(hf_app_rig.remote_cod); }
int request_remote_name(uint32_t, uint32_t) { return 0; }
int is_switch_whitelist(const char *) { return hf_app_rig.whitelisted; }
uint32_t trelk_read_link_mode(void) { return 0; }
int bluetooth_isActive(void) { return hf_app_rig.bt_active; }
uint8_t get_search_state(void) { return hf_app_rig.searching; }
int searchStop(void) {
    call("searchStop");
    // Makes get_search_state report the search as ended when the application asks again.
    hf_app_rig.searching = 0;
    return 1;
}
void get_search_name(const BdAddr *, char *) {}
uint8_t pbap_getAutoConnect(void) { return hf_app_rig.auto_connect; }
void pbap_disconnect(void) { call("pbap_disconnect"); }
void phonebook_at_reset(void) {}
// Sends the real query because it is one of the six start-up commands; without it
// hf_app_rig_connect would give one answer too many.
void PhoneBook_Query_Setting(void) { at_send_cmd("AT+CSCS?\r"); }
void phonebook_OK_handle(void) {}
void phonebook_ATError_handle(void) {}
void phonebook_AtCscs_handle(const char *, uint32_t) {}
void phonebook_count_entry(const char *, uint32_t) {}
void phonebook_motorola_check(const char *, uint32_t) {}
__attribute__((noreturn)) void trelk_exit_process(const char *function) {
    // The death tests match this line in stderr: it names the function that gave up, with the
    // reboot value and stored address at that moment.
    fprintf(stderr, "%s ExitProcess reboot(%d) last(%06X)\n", function, hf_app_rig.reboot,
            static_cast<unsigned>(hf_app_rig.stored_last.lap));
    fflush(stderr);
    // Ends the process at once without running exit handlers or static destructors, which could
    // hang on tasks and threads still alive.
    _exit(0);
}
void pairBt(const BdAddr *, const char *) { call("pairBt"); }
int unpairBt(const BdAddr *) {
    call("unpairBt");
    return 1;
}
void handleScSecLevelPrim(const void *) {}

// ---- lower stack ----

void dm_sync_register(uint16_t, uint32_t) {}
void dm_sync_connect(uint16_t, uint32_t, const BdAddr *, uint32_t, uint32_t, uint16_t, uint16_t, uint8_t, uint16_t) {
    call("sync_connect");
}
void dm_sync_disconnect(uint16_t, uint8_t) { call("sync_disconnect"); }
void dm_hci_write_pagescan_activity(uint16_t, uint16_t, DM_INTERVAL_WINDOW_T **) {}
void hciDisconnectAllConnection(void) { call("disconnect_all"); }
uint8_t hci_set_event_tap(uint16_t, HciScoTapFn) {
    call("sco_tap");
    return 1;
}
void hci_clear_event_tap(uint16_t) { call("sco_untap"); }
// The packet is handed over with the call, so it is freed here.
void inComingScoSound(uint8_t *packet) { pfree(packet); }
void plc_init(void) {}

// ---- call audio, music, serial port ----

APM_HK_T *apm_hooks_init(uint32_t) {
    // Static and zeroed: the pointer stays valid after the return, and repeated calls give the
    // same hooks.
    static APM_HK_T hooks{};
    return &hooks;
}
int32_t apm_start(APM_HK_T *) {
    call("apm_start");
    return 0;
}
// The capture thread's first step takes the application's lock: a stop
// that waits for a thread doing so is recorded "stop_under_lock" when the
// thread does not get the lock.
int32_t apm_stop(void) {
    call("apm_stop");
    // Shared with the thread because this function can return first: after a timeout the thread is
    // still waiting and sets the promise later.
    auto got = std::make_shared<std::promise<void>>();
    std::future<void> got_it = got->get_future();
    std::thread capture([got] {
        (void)hfp_IsTalking();
        got->set_value();
    });
    // Two seconds of real time, not of the driven clock. The thread is not joined here, since a
    // handler holding the lock would then wait for a thread that waits for it.
    if (got_it.wait_for(std::chrono::seconds(2)) != std::future_status::ready) call("stop_under_lock");
    // Ends once the handler lets go of the lock.
    std::lock_guard<std::mutex> lock(g_record_mutex);
    // The mutex is taken after the call() above, which locks the same one.
    g_waiting_captures.push_back(std::move(capture));
    return 0;
}
void ring_start(void) { call("ring_start"); }
void ring_stop(void) {}
uint8_t get_a2dp_state(void) { return hf_app_rig.a2dp_state; }
uint8_t get_streaming_state(void) { return 0; }
void a2dp_Connect_Last(void) { call("a2dp_Connect_Last"); }
uint8_t a2dp_Disconnect(void) { return 0; }
uint8_t connect_spp_uuid(const BdAddr *, const uint8_t *) { return 0; }
uint8_t disconnect_lastspp(void) { return 0; }
uint8_t spp_IsConnected(void) { return 0; }
void startDeactivateandroidauto(void) {}
}
