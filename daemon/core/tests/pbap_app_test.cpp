// The phone-book application task on the real scheduler with a driven clock:
// the connection manager and device search record, the head unit's events
// are recording stand-ins, the configuration is a real file.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "cm_prim.h"
#include "config_fixture_test.h"
#include "driven_sched.h"
#include "hu_events.h"
#include "sd_prim.h"
#include "service_api.h"
#include "tasks.h"
#include "watchdog.h"

namespace {


// A message taken off a queue, kept whole so that a test can read its fields later. The entry owns
// the payload until drop_sent() frees it.
struct Sent {
    uint16_t queue;
    uint16_t type;
    void *payload;
};
std::vector<Sent> g_sent;
std::vector<std::string> g_events;
BdAddr g_local{};
uint8_t g_a2dp_link = 0;
uint8_t g_streaming = 0;
TimerId g_hfp_slot7 = 0;

// A handler has no argument that names its queue, so the queue is a template parameter. It is a
// pointer, because the number is read when the handler runs and not when the template is built.
template <uint16_t *Queue>
void recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(*Queue, &event_class, &payload)) {
        if (payload != nullptr) g_sent.push_back({*Queue, static_cast<Primitive *>(payload)->type, payload});
    }
}

void register_tasks(Scheduler *s) {
    sched_register_task(&CM_QUEUE, nullptr, nullptr, recorder<&CM_QUEUE>, s, 0);
    sched_register_task(&SD_QUEUE, nullptr, nullptr, recorder<&SD_QUEUE>, s, 0);
    sched_register_task(&PBAP_APP_QUEUE, QuevPbapDeinit, QuevPbapInit, QuevPbapHandler, s, 0);
}

// The search task's information block holding one name: 16-bit length of
// tag and text, 16-bit tag 9.
std::vector<uint8_t> eir_name(const std::string &name) {
    // "Phone" gives 07 00 09 00 and then its five letters: the length 7 counts the two tag bytes
    // and the text. Only the low length byte is filled, so a name may have at most 253 bytes.
    std::vector<uint8_t> b{static_cast<uint8_t>(name.size() + 2), 0, 0x09, 0};
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

class PbapApp : public ConfigRoot {
protected:
    void SetUp() override {
        ConfigRoot::SetUp();
        g_sent.clear();
        g_events.clear();
        g_local = BdAddr{};
        g_hfp_slot7 = 0;
        g_localaddr_fail_count = 0;
    }
    void TearDown() override {
        // The scheduler stops before the recorded messages are freed and before the configuration
        // directory goes, so that no task runs while either is taken away.
        sched_.stop();
        drop_sent();
        ConfigRoot::TearDown();
    }
    void start() { sched_.start(register_tasks); }
    static void drop_sent() {
        for (Sent &m : g_sent) {
            // Messages to the search task can own buffers of their own; these have to go before
            // the message that points to them.
            if (m.queue == SD_QUEUE) sd_free_prim_buffers(m.payload);
            pfree(m.payload);
        }
        g_sent.clear();
    }
    void run() { sched_.run(); }
    void advance_ms(uint64_t ms) { sched_.advance_ms(ms); }
    std::vector<uint16_t> types(uint16_t queue) const {
        std::vector<uint16_t> out;
        for (const Sent &m : g_sent) {
            if (m.queue == queue) out.push_back(m.type);
        }
        return out;
    }
    // Searches from the newest message back, so after a repeated search it gives the second
    // request. The pointer is good until drop_sent() frees the message; null means that no search
    // was asked for.
    const SD_SEARCH_REQ_T *last_search() const {
        for (auto it = g_sent.rbegin(); it != g_sent.rend(); ++it) {
            if (it->queue == SD_QUEUE && it->type == SD_SEARCH_REQ) return static_cast<SD_SEARCH_REQ_T *>(it->payload);
        }
        return nullptr;
    }
    void found(const BdAddr &addr, const std::string &name, uint32_t cod = 0x5A020C) {
        auto *ind = static_cast<SD_SEARCH_IND_T *>(sched_zalloc(sizeof(SD_SEARCH_IND_T)));
        ind->type = SD_SEARCH_IND;
        ind->bd_addr = addr;
        ind->class_of_device = cod;
        // Without a name the block stays null with length 0, as the zeroed allocation left it.
        // That is the case in which the task has to show the address instead.
        if (!name.empty()) {
            std::vector<uint8_t> b = eir_name(name);
            ind->info = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(b.size())));
            memcpy(ind->info, b.data(), b.size());
            ind->info_length = static_cast<uint32_t>(b.size());
        }
        // The task owns the message from here on. Running the scheduler right away means the
        // result has been handled when the helper returns, so a test can look at g_events on its
        // next line.
        sched_post(PBAP_APP_QUEUE, SD_PRIM, ind);
        run();
    }
    void search_closed() {
        auto *ind = static_cast<SD_STATUS_IND_T *>(sched_zalloc(sizeof(SD_STATUS_IND_T)));
        ind->type = SD_CLOSE_SEARCH_IND;
        sched_post(PBAP_APP_QUEUE, SD_PRIM, ind);
        run();
    }
    DrivenSched sched_;
};

// The devices differ only in the first address field: device(1) has 0xA00001 and device(10) has
// 0xA0000A.
BdAddr device(int n) { return BdAddr{static_cast<uint32_t>(0xA00000 + n), 0x11, 0x2200}; }

}  // namespace

// Neighbours of the task.
const char *g_ind_table[IND_ROWS] = {};
std::atomic<uint32_t> g_localaddr_fail_count{0};
std::atomic<uint32_t> g_watchdog_counter{0};
void send_local_addr(void) { g_events.push_back("IZ"); }
void send_search_result(int index, const char *name, const char *addr, int) {
    g_events.push_back("QA" + std::to_string(index) + addr + name);
}
void send_search_done(void) { g_events.push_back("QC"); }
void send_bt_status(void) { g_events.push_back("IS"); }
void resend_pair_name(void) {}
void resend_pair_addr(void) {}
void send_local_name(void) { g_events.push_back("MM"); }
void send_pin_code(void) { g_events.push_back("MN"); }
void send_auto_settings(void) {}
void send_hf_disconnected(void) {}
void send_av_disconnected(void) {}
void send_version_date(void) {}
extern "C" {
BdAddr *get_local_addr(void) { return &g_local; }
void setCurConnectedHfpRemoteName(const char *) {}
TimerId get_hfp_tid(uint32_t slot) { return slot == 7 ? g_hfp_slot7 : 0; }
void hfp_cancel_tid(uint32_t) {}
void disconnect_lastaddr_handle(void) {}
// Bluetooth on and off, the start-up indications.
uint32_t auto_connect_interval = 0;
uint8_t a2dp_Disconnect(void) {
    g_events.push_back("a2dp off");
    return g_a2dp_link;
}
uint8_t get_streaming_state(void) { return g_streaming; }
uint8_t hfp_disconnect(void) {
    g_events.push_back("hfp off");
    return 1;
}
uint8_t hfp_connect_auto(void) {
    g_events.push_back("reconnect");
    return 1;
}
uint8_t get_reboot(void) { return 0; }
int entry_test(void) { return 0; }
// The pair list has its own tests.
uint32_t pbap_getPairListCount(void) { return g_PbapInst != nullptr ? g_PbapInst->pair_count : 0; }
}

TEST_F(PbapApp, starts_with_the_stored_name_and_answers_the_watchdog_probe) {
    // The default name and the file have to be in place before start(), since the task's init step
    // reads them and sends its first requests from there.
    g_ind_table[IND_DEFAULT_DEVICENAME] = "CarKit_trelk";
    load_ini("[CONFIGURE]\nlocalname=ERR(broken)\n");
    start();
    ASSERT_EQ(types(CM_QUEUE), (std::vector<uint16_t>{CM_SET_LOCAL_NAME_REQ, CM_READ_LOCAL_BD_ADDR_REQ}));
    EXPECT_STREQ(static_cast<CM_SET_LOCAL_NAME_REQ_T *>(g_sent[0].payload)->name, "CarKit_trelk");
    EXPECT_EQ(read1("localname"), "CarKit_trelk") << "the broken name is replaced in the file";

    // The watchdog counts a probe, the stack's answer clears it.
    g_localaddr_fail_count = 3;
    pbap_readLocalBdAddr();
    run();
    EXPECT_EQ(types(CM_QUEUE).back(), CM_READ_LOCAL_BD_ADDR_REQ);
    auto *cfm = static_cast<CM_ADDR_CFM_T *>(sched_zalloc(sizeof(CM_ADDR_CFM_T)));
    cfm->type = CM_READ_LOCAL_BD_ADDR_CFM;
    // Differs from the address that SetUp() stored, so the confirm counts as news and brings the
    // one IZ event.
    cfm->bd_addr = BdAddr{0x445566, 0x33, 0x1122};
    sched_post(PBAP_APP_QUEUE, CM_PRIM, cfm);
    run();
    EXPECT_EQ(g_localaddr_fail_count.load(), 0u);
    EXPECT_EQ(g_events, std::vector<std::string>{"IZ"}) << "a new local address is reported";
    EXPECT_EQ(g_local.lap, 0x445566u);
}

TEST_F(PbapApp, search_results_are_named_kept_once_and_stop_at_nine) {
    start();
    ASSERT_EQ(searchStart(), 1);
    run();
    ASSERT_NE(last_search(), nullptr);
    EXPECT_EQ(last_search()->duration_ms, 30000u);
    // The second call also returns 1, so the return value can't tell a new search from a running
    // one; the number of messages on the search queue does.
    EXPECT_EQ(searchStart(), 1);
    run();
    EXPECT_EQ(types(SD_QUEUE).size(), 1u) << "no second search while one runs";

    const std::string forty(40, 'n');
    // Four results, three events: forty characters pass uncut, forty-five are cut, an empty name
    // is replaced by the address, and the last is dropped because its address is known already,
    // although its name is new.
    found(device(1), forty);
    found(device(2), forty + "xxxxx");
    found(device(3), "");
    found(device(1), "again");
    char t3[13];
    BdAddr d3 = device(3);
    addr_to_str(t3, &d3);
    ASSERT_EQ(g_events.size(), 3u);
    // The name starts at position 15: two letters "QA", one index digit and twelve address
    // characters. This holds because the index never passes 9.
    EXPECT_EQ(g_events[0].substr(15), forty);
    EXPECT_EQ(g_events[1].substr(15), forty) << "cut to forty";
    EXPECT_EQ(g_events[2], std::string("QA3") + t3 + t3) << "the address as name";
    // Devices 4 to 9 fill the list from three to nine entries. Device 10 adds no event and causes
    // the cancel request instead.
    for (int n = 4; n <= 10; ++n) found(device(n), "Phone");
    EXPECT_EQ(g_events.size(), 9u);
    EXPECT_EQ(types(SD_QUEUE).back(), SD_CANCEL_SEARCH_REQ) << "the tenth stops the search";
    // The index counts from one, as in the QA events, so 9 is the last entry; 0, 10 and -1 lie
    // outside and give a zero address.
    BdAddr nine = get_search_addr(9);
    BdAddr d9 = device(9);
    EXPECT_TRUE(cmnBdAddrEq(&nine, &d9));
    for (int32_t bad : {0, 10, -1}) {
        BdAddr a = get_search_addr(bad);
        EXPECT_TRUE(cmnBdAddrIsZero(&a)) << bad;
    }
    search_closed();
    EXPECT_EQ(g_events.back(), "QC");
    EXPECT_EQ(get_search_state(), 0);
}

TEST_F(PbapApp, an_empty_first_search_is_followed_by_a_shorter_second_one) {
    start();
    searchStart();
    run();
    search_closed();
    // The second search comes 1000 ms after the first one closed. Checking at 900 and again 100
    // later pins the delay from both sides.
    advance_ms(900);
    EXPECT_EQ(types(SD_QUEUE).size(), 1u);
    advance_ms(100);
    ASSERT_EQ(types(SD_QUEUE).size(), 2u);
    EXPECT_EQ(last_search()->duration_ms, 10000u);
    search_closed();
    // Two searches were closed but only one QC is out, so the head unit sees the pair as a single
    // search.
    EXPECT_EQ(g_events, std::vector<std::string>{"QC"});
}

TEST_F(PbapApp, closing_bluetooth_waits_on_timed_events_not_on_the_scheduler_thread) {
    start();
    // Start-up has already sent requests to the connection manager. They are dropped so that its
    // list can be expected empty during the wait.
    drop_sent();
    g_events.clear();
    // Both values stay at 1 through the whole wait, so the later step can only come from the time
    // running out, not from the stream ending.
    g_a2dp_link = 1;
    g_streaming = 1;
    const uint64_t before = DrivenSched::now_us();
    EXPECT_EQ(bluetooth_deactive(), 1);
    // The driven clock has not moved during the call, so the wait was not spent inside it.
    EXPECT_EQ(DrivenSched::now_us(), before);
    EXPECT_EQ(bluetooth_isActive(), 0);
    EXPECT_EQ(bluetooth_deactive(), -1) << "already closing";
    advance_ms(2900);
    // At 2900 ms only the audio link has been told to go. The hands-free link and the scan
    // settings follow together at 3000 ms.
    EXPECT_EQ(g_events, std::vector<std::string>{"a2dp off"});
    EXPECT_TRUE(types(CM_QUEUE).empty());
    advance_ms(100);
    EXPECT_EQ(g_events, (std::vector<std::string>{"a2dp off", "hfp off"}));
    ASSERT_EQ(types(CM_QUEUE), std::vector<uint16_t>{CM_WRITE_SCAN_ENABLE_REQ});
    auto *scan = static_cast<CM_WRITE_SCAN_ENABLE_REQ_T *>(g_sent.back().payload);
    // With inquiry scan off other devices can't find the unit, and with page scan off they can't
    // connect to it; closing needs both.
    EXPECT_EQ(scan->inquiry_scan_off, 1);
    EXPECT_EQ(scan->page_scan_off, 1);
    // SetUp() doesn't touch these two, so the test puts them back for the ones that follow.
    g_a2dp_link = 0;
    g_streaming = 0;

    g_events.clear();
    EXPECT_EQ(bluetooth_active(), 1);
    EXPECT_EQ(bluetooth_active(), -1);
    EXPECT_EQ(g_events, (std::vector<std::string>{"reconnect", "reconnect"}));
}

TEST_F(PbapApp, the_stack_ready_step_sends_the_start_up_indications_once) {
    start();
    g_events.clear();
    // Cleared by hand so that the first call finds the step still to be done. It sets the flag to
    // 1, and the second call then adds no events.
    __atomic_store_n(&g_bBtInitFlag, 0, __ATOMIC_RELEASE);
    send_init_state();
    send_init_state();
    EXPECT_EQ(g_events, (std::vector<std::string>{"IS", "MM", "IZ", "MN", "QC"}));
    EXPECT_EQ(g_bBtInitFlag, 1);
}
