// The pairing application on the real scheduler with a driven clock: the
// security controller's queue records, the head unit reads its lines on a pty.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "command_fixture_test.h"
#include "config_items.h"
#include "driven_sched.h"
#include "config_pins.h"
#include "hfp_api.h"
#include "sc_app.h"
#include "sc_app_priv.h"
#include "sc_prim.h"
#include "service_api.h"
#include "startup.h"
#include "tasks.h"

namespace {


// Drives the pairing application through its message queue and checks what it asks of its
// neighbours. PairingApp::up posts an indication to SC_APP_QUEUE and runs the scheduler; the
// application's replies land on SC_QUEUE, where sc_recorder stores them in g_asked, and the stub
// functions further down store their calls there too. Tests then read the records through
// sc_types, last and answered_pin. The recorded payloads belong to g_asked.sc until clear() frees
// them, so a pointer from last must not be used after that.
struct Recorded {
    uint16_t type;
    void *payload;
    // The cast is unchecked, so callers pick T from the recorded type, as last does through its
    // argument.
    template <typename T>
    const T *as() const {
        return static_cast<const T *>(payload);
    }
};

// What the neighbours were asked.
struct Asked {
    std::vector<Recorded> sc;
    std::vector<std::pair<std::string, uint8_t>> pair_list;  // name, OBD flag
    std::vector<BdAddr> pair_list_addrs;
    std::vector<std::string> obd_addrs;
    std::vector<std::string> hfp;  // "cancel 6", "delay 60"
    // Nonzero means that slot 7 is armed. A test sets it, get_hfp_tid reports it and
    // hfp_cancel_tid(7) puts it back to 0.
    TimerId hfp_slot7 = 0;
    // The ini's PIN settings (read from the file by the configuration tests).
    std::string default_pin = "5917";
    std::string obd_pin = "6039";
};
Asked g_asked;

// Stands in for the security controller's task. It keeps each payload instead of freeing it, which
// makes clear() responsible for the memory; a message without a payload is fetched and forgotten.
void sc_recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(SC_QUEUE, &event_class, &payload)) {
        if (payload != nullptr) g_asked.sc.push_back({static_cast<Primitive *>(payload)->type, payload});
    }
}

void register_tasks(Scheduler *s) {
    sched_register_task(&SC_QUEUE, nullptr, nullptr, sc_recorder, s, 0);
    sched_register_task(&SC_APP_QUEUE, ScAppDeinit, ScAppInit, ScAppHandler, s, 0);
}

// The text form puts nap first, then uap, then lap: 0x1234, 0x56 and 0x789ABC give "123456789ABC",
// and kAdapter reads "050604010203" in the expected lines below.
const BdAddr kPhone{0x789ABC, 0x56, 0x1234};
const BdAddr kAdapter{0x010203, 0x04, 0x0506};
const char kPhoneText[] = "123456789ABC";

class PairingApp : public ::testing::Test {
public:
    void SetUp() override {
        // The counter gives each SetUp its own directory even within one process, which matters
        // because the legacy PIN test calls SetUp again for every row. The process id keeps
        // parallel runs apart.
        static int serial = 0;
        root_ = std::filesystem::temp_directory_path() /
                ("trelk_scapp_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
        std::filesystem::create_directories(root_ / "data/kvt");
        setenv("HEADUNIT_ROOT", root_.c_str(), 1);
        reset_neighbours();
        g_asked = Asked{};
    }
    void TearDown() override {
        // The scheduler stops before the records are freed, so no task can add one afterwards. The
        // legacy PIN test gets here before any start(), so stopping must also work on a scheduler
        // that never ran.
        sched_.stop();
        clear();
        unsetenv("HEADUNIT_ROOT");
        std::filesystem::remove_all(root_);
    }
    void start() { sched_.start(register_tasks); }
    void run() { sched_.run(); }
    void advance_ms(uint64_t ms) { sched_.advance_ms(ms); }
    void clear() {
        for (Recorded &r : g_asked.sc) {
            // Buffers hanging off the primitive go first; once the primitive itself is freed, the
            // pointers to them are gone.
            ScFreePrimitiveBuffers(r.payload);
            pfree(r.payload);
        }
        g_asked.sc.clear();
    }
    std::vector<uint16_t> sc_types() const {
        std::vector<uint16_t> out;
        for (const Recorded &r : g_asked.sc) out.push_back(r.type);
        return out;
    }
    // Searches from the newest record back, so a test that triggers the same reply twice sees the
    // second one. Gives nullptr when no record has the type.
    template <typename T>
    const T *last(uint16_t type) const {
        for (auto it = g_asked.sc.rbegin(); it != g_asked.sc.rend(); ++it) {
            if (it->type == type) return it->as<T>();
        }
        return nullptr;
    }
    // An upstream message to the pairing task.
    template <typename T>
    void up(uint16_t type, const BdAddr &addr, const char *name = "", uint32_t value = 0) {
        // T selects both the size allocated and the fill overload, and type has to agree with it.
        // The run at the end lets the application finish handling the message, so its replies are
        // already recorded when this returns.
        auto *p = static_cast<T *>(sched_zalloc(sizeof(T)));
        p->type = type;
        fill(p, addr, name, value);
        sched_post(SC_APP_QUEUE, SC_PRIM, p);
        run();
    }
    static void fill(SC_PASSKEY_IND_T *p, const BdAddr &a, const char *name, uint32_t) {
        p->bd_addr = a;
        snprintf(p->name, sizeof p->name, "%s", name);
    }
    static void fill(SC_SSP_IND_T *p, const BdAddr &a, const char *name, uint32_t value) {
        p->bd_addr = a;
        snprintf(p->name, sizeof p->name, "%s", name);
        p->value = value;
    }
    static void fill(SC_AUTHORISE_IND_T *p, const BdAddr &a, const char *name, uint32_t) {
        p->bd_addr = a;
        snprintf(p->name, sizeof p->name, "%s", name);
    }
    static void fill(SC_REBOND_IND_T *p, const BdAddr &a, const char *name, uint32_t) {
        p->bd_addr = a;
        snprintf(p->name, sizeof p->name, "%s", name);
    }
    // Serves SC_BOND_CFM and SC_BOND_IND alike, since the tests send both with this struct. The
    // value argument becomes the result, with 0 for success, and the name is ignored.
    static void fill(SC_BOND_CFM_T *p, const BdAddr &a, const char *, uint32_t result) {
        p->bd_addr = a;
        p->result = static_cast<uint16_t>(result);
    }
    std::string answered_pin() const {
        const auto *res = last<SC_PASSKEY_RES_T>(SC_PASSKEY_RES);
        if (res == nullptr) return "<none>";
        EXPECT_EQ(res->accept, 1);
        // Built from pin_length rather than up to a terminator, so a PIN that fills the whole
        // buffer, such as the 16 characters used below, is compared in full.
        return std::string(reinterpret_cast<const char *>(res->pin), res->pin_length);
    }

    DrivenSched sched_;
    std::filesystem::path root_;
};

}  // namespace

// Neighbours of the pairing application.
extern "C" {
uint8_t get_default_security_mode(void) { return 4; }
void trelk_read_default_pin(char out[CONFIG_PIN_MAX + 1]) {
    // Zeroing all CONFIG_PIN_MAX + 1 bytes terminates the copied PIN, provided that the test's
    // string is no longer than CONFIG_PIN_MAX.
    memset(out, 0, CONFIG_PIN_MAX + 1);
    memcpy(out, g_asked.default_pin.data(), g_asked.default_pin.size());
}
void trelk_read_obd_pin(char out[CONFIG_PIN_MAX + 1]) {
    memset(out, 0, CONFIG_PIN_MAX + 1);
    memcpy(out, g_asked.obd_pin.data(), g_asked.obd_pin.size());
}
void pbap_addPairList(const PairEntry *entry, uint8_t obdFlag) {
    g_asked.pair_list.emplace_back(entry->name, obdFlag);
    g_asked.pair_list_addrs.push_back(entry->addr);
}
int write_last_obd_addr_to_config(const char *addr_text) {
    g_asked.obd_addrs.emplace_back(addr_text);
    return 1;
}
void hfp_cancel_tid(uint32_t slot) {
    g_asked.hfp.push_back("cancel " + std::to_string(slot));
    // Clearing the slot mirrors a real cancel: the next get_hfp_tid(7) says that nothing is armed,
    // and the application then leaves out the new delay.
    if (slot == 7) g_asked.hfp_slot7 = 0;
}
TimerId get_hfp_tid(uint32_t slot) { return slot == 7 ? g_asked.hfp_slot7 : 0; }
void hfp_query_connect_delay(uint32_t seconds) { g_asked.hfp.push_back("delay " + std::to_string(seconds)); }
}

TEST_F(PairingApp, init_makes_it_the_pairing_handler_and_reads_local_oob_data_in_mode_4) {
    start();
    EXPECT_EQ(sc_types(), (std::vector<uint16_t>{SC_SET_PAIRING_QUESTIONS_REQ, SC_SET_SECURITY_MODE_REQ,
                                                 SC_ACTIVATE_REQ}));
    EXPECT_EQ(last<SC_SET_PAIRING_QUESTIONS_REQ_T>(SC_SET_PAIRING_QUESTIONS_REQ)->bondable_flags, 3u);
    EXPECT_EQ(last<SC_SET_SECURITY_MODE_REQ_T>(SC_SET_SECURITY_MODE_REQ)->mode, 4);
    EXPECT_EQ(last<SC_QUEUE_REQ_T>(SC_ACTIVATE_REQ)->queue, SC_APP_QUEUE);
    clear();

    // The out-of-band data is requested in response to this confirm and not during init, which is
    // why the three init requests are checked and cleared first.
    auto *cfm = static_cast<SC_SET_SECURITY_MODE_CFM_T *>(sched_zalloc(sizeof(SC_SET_SECURITY_MODE_CFM_T)));
    cfm->type = SC_SET_SECURITY_MODE_CFM;
    sched_post(SC_APP_QUEUE, SC_PRIM, cfm);
    run();
    EXPECT_EQ(sc_types(), (std::vector<uint16_t>{SC_READ_LOCAL_OOB_DATA_REQ}));

    // The data it keeps outlives the message (ASan sees a double free otherwise).
    auto *oob = static_cast<SC_READ_LOCAL_OOB_DATA_CFM_T *>(sched_zalloc(sizeof(SC_READ_LOCAL_OOB_DATA_CFM_T)));
    oob->type = SC_READ_LOCAL_OOB_DATA_CFM;
    oob->hash = static_cast<uint8_t *>(sched_zalloc(16));
    oob->rand = static_cast<uint8_t *>(sched_zalloc(16));
    oob->hash[0] = 0xA5;
    sched_post(SC_APP_QUEUE, SC_PRIM, oob);
    run();
    ASSERT_NE(g_sc_app->oob_hash, nullptr);
    EXPECT_EQ(g_sc_app->oob_hash[0], 0xA5);
}

// One application instance serves all rows, so the records are cleared before each question.
// holds_off tells whether the question must also push back the hands-free reconnection.
TEST_F(PairingApp, every_question_is_accepted_with_the_reconnection_held_off) {
    struct Case {
        const char *what;
        std::function<void(PairingApp *)> ask;
        uint16_t answer;
        bool holds_off;
    } cases[] = {
        {"compare", [](PairingApp *t) { t->up<SC_SSP_IND_T>(SC_SSP_COMPARE_IND, kPhone, "Pixel", 123456); },
         SC_SSP_COMPARE_RES, true},
        {"just works", [](PairingApp *t) { t->up<SC_SSP_IND_T>(SC_SSP_JUSTWORKS_IND, kPhone, "Pixel"); },
         SC_SSP_JUSTWORKS_RES, true},
        {"pairing", [](PairingApp *t) { t->up<SC_SSP_IND_T>(SC_SSP_PAIRING_IND, kPhone, "Pixel"); },
         SC_SSP_PAIRING_RES, false},
        {"notification", [](PairingApp *t) { t->up<SC_SSP_IND_T>(SC_SSP_NOTIFICATION_IND, kPhone, "Pixel", 42); },
         SC_SSP_NOTIFICATION_RES, false},
        {"authorise", [](PairingApp *t) { t->up<SC_AUTHORISE_IND_T>(SC_AUTHORISE_IND, kPhone, "Pixel"); },
         SC_AUTHORISE_RES, true},
        {"rebond", [](PairingApp *t) { t->up<SC_REBOND_IND_T>(SC_REBOND_IND, kPhone, "Pixel"); }, SC_REBOND_RES,
         false},
        {"passkey", [](PairingApp *t) { t->up<SC_SSP_IND_T>(SC_SSP_PASSKEY_IND, kPhone, "Pixel"); },
         SC_PASSKEY_RES, true},
    };
    start();
    for (const Case &c : cases) {
        clear();
        g_asked.hfp.clear();
        // Any nonzero id will do. It is set again for each row because a row that holds off the
        // reconnection cancels slot 7 and leaves 0 behind.
        g_asked.hfp_slot7 = 77;
        c.ask(this);
        ASSERT_EQ(sc_types(), std::vector<uint16_t>{c.answer}) << c.what;
        const Recorded &r = g_asked.sc.back();
        // The reply type decides which struct the payload may be read as: authorise and rebond
        // replies carry address and accept, the passkey reply a PIN, the rest the simple-pairing
        // fields.
        if (c.answer == SC_AUTHORISE_RES || c.answer == SC_REBOND_RES) {
            EXPECT_EQ(r.as<SC_ACCEPT_ADDR_T>()->accept, 1) << c.what;
            EXPECT_TRUE(cmnBdAddrEq(&r.as<SC_ACCEPT_ADDR_T>()->bd_addr, &kPhone)) << c.what;
        } else if (c.answer == SC_PASSKEY_RES) {
            EXPECT_EQ(answered_pin(), "5917") << "the simple-pairing passkey text";
            EXPECT_EQ(r.as<SC_PASSKEY_RES_T>()->add_device, 1);
        } else {
            const auto *res = r.as<SC_SSP_RES_T>();
            EXPECT_EQ(res->accept, 1) << c.what;
            EXPECT_EQ(res->trusted, 0) << c.what;
            EXPECT_EQ(res->add_device, 1) << c.what;
            EXPECT_TRUE(cmnBdAddrEq(&res->bd_addr, &kPhone)) << c.what;
        }
        std::vector<std::string> held = {"cancel 6", "cancel 7", "delay 60"};
        EXPECT_EQ(g_asked.hfp, c.holds_off ? held : std::vector<std::string>{}) << c.what;
    }
    // Slot 7 not armed: only slot 6 is cancelled.
    g_asked.hfp.clear();
    // The passkey row above cancelled slot 7, so get_hfp_tid(7) now returns 0 and neither "cancel
    // 7" nor "delay 60" follows.
    up<SC_SSP_IND_T>(SC_SSP_JUSTWORKS_IND, kPhone, "Pixel");
    EXPECT_EQ(g_asked.hfp, std::vector<std::string>{"cancel 6"});
}

// The name decides between the two PINs. In the "adapter" row "0000" is configured, yet the name
// "OBDII scanner" brings the answer "6039" and one write of the address; "Pixel" with the same
// configuration gets "0000" and no write.
TEST_F(PairingApp, legacy_pin_is_the_configured_one_and_adapters_get_theirs) {
    struct Case {
        const char *what;
        const char *default_pin;
        const char *obd_pin;
        bool has_pin;
        const char *configured;
        const char *name;
        const char *pin;
        size_t obd_writes;
    } cases[] = {
        {"configured PIN", "5917", "6039", true, "0000", "Pixel", "0000", 0},
        {"no PIN set: the default", "5917", "6039", false, "", "Pixel", "5917", 0},
        {"no PIN set: the setting", "2468", "6039", false, "", "Pixel", "2468", 0},
        {"adapter", "5917", "6039", true, "0000", "OBDII scanner", "6039", 1},
        {"adapter with the setting", "5917", "9999", true, "0000", "OBDII", "9999", 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Each row needs a fresh application. SetUp resets g_asked and the neighbours, so the
        // row's settings have to be filled in after it and before start().
        TearDown();
        SetUp();
        g_nb.has_pin = c.has_pin;
        g_nb.pin = c.configured;
        g_asked.default_pin = c.default_pin;
        g_asked.obd_pin = c.obd_pin;
        start();
        up<SC_PASSKEY_IND_T>(SC_PASSKEY_IND, kPhone, c.name);
        EXPECT_EQ(answered_pin(), c.pin);
        EXPECT_EQ(g_asked.obd_addrs.size(), c.obd_writes);
        if (c.obd_writes != 0) EXPECT_EQ(g_asked.obd_addrs[0], kPhoneText);
        EXPECT_EQ(g_seen.p_lines, std::vector<std::string>{std::string("P0") + kPhoneText});
    }
}

TEST_F(PairingApp, pin_given_for_an_adapter_goes_to_that_device_only_and_is_reset_after_its_bond) {
    g_nb.pin = "0000";
    start();
    const char kLong[] = "1234567890ABCDEF";  // 16 characters: the whole buffer
    // Giving a PIN marks kAdapter as an adapter, although its name "scanner" would not. The mark
    // and the PIN are tied to the address, so kPhone asking in between still gets "0000".
    pairBt(&kAdapter, kLong);
    run();
    up<SC_PASSKEY_IND_T>(SC_PASSKEY_IND, kPhone, "Pixel");
    EXPECT_EQ(answered_pin(), "0000") << "another device asking meanwhile";
    up<SC_PASSKEY_IND_T>(SC_PASSKEY_IND, kAdapter, "scanner");
    EXPECT_EQ(answered_pin(), kLong);
    // A successful bond ends the mark. The name "scanner" then gets the configured PIN again, and
    // "OBDII" gets the adapter setting instead of the 16 characters.
    up<SC_BOND_CFM_T>(SC_BOND_CFM, kAdapter, "", 0);
    ASSERT_EQ(g_asked.pair_list.size(), 1u);
    EXPECT_EQ(g_asked.pair_list[0].second, 1) << "bonded as an adapter";
    up<SC_PASSKEY_IND_T>(SC_PASSKEY_IND, kAdapter, "scanner");
    EXPECT_EQ(answered_pin(), "0000") << "the adapter flag ended with its bond";
    up<SC_PASSKEY_IND_T>(SC_PASSKEY_IND, kAdapter, "OBDII");
    EXPECT_EQ(answered_pin(), "6039") << "the given PIN was replaced by the setting";
}

TEST_F(PairingApp, bond_results_reach_the_head_unit_and_the_pair_list) {
    PtyChannel pty;
    start();
    up<SC_SSP_IND_T>(SC_SSP_COMPARE_IND, kPhone, "Pixel 7 with a name longer than forty characters", 999999);
    up<SC_BOND_CFM_T>(SC_BOND_CFM, kPhone, "", 0);
    EXPECT_TRUE(pty.unit.expect("PD1", 2000));
    // A good bond gives P1 and then P3, a failed one P2 and then P3, each with the address. The
    // pty carries PD1 or PD0 for the same result.
    EXPECT_EQ(g_seen.p_lines, (std::vector<std::string>{std::string("P1") + kPhoneText,
                                                        std::string("P3") + kPhoneText}));
    ASSERT_EQ(g_asked.pair_list.size(), 1u);
    // The listed name comes from the question, as the bond confirm carries none, and is cut to 40
    // of its 48 characters.
    EXPECT_EQ(g_asked.pair_list[0].first, "Pixel 7 with a name longer than forty ch");
    EXPECT_EQ(g_asked.pair_list[0].second, 0);
    EXPECT_TRUE(cmnBdAddrEq(&g_asked.pair_list_addrs[0], &kPhone));
    EXPECT_EQ(g_pair_state_char, '1');

    g_seen.clear();
    up<SC_BOND_CFM_T>(SC_BOND_IND, kAdapter, "", 5);
    EXPECT_TRUE(pty.unit.expect("PD0", 2000));
    EXPECT_EQ(g_seen.p_lines, (std::vector<std::string>{"P2050604010203", "P3050604010203"}));
    EXPECT_EQ(g_asked.pair_list.size(), 1u) << "a failed bond is not listed";
    EXPECT_EQ(g_pair_state_char, '1');

    // A bond after a shown passkey lists the device that typed it, not the
    // one that asked the question before.
    up<SC_SSP_IND_T>(SC_SSP_NOTIFICATION_IND, kAdapter, "Typing Phone", 4711);
    up<SC_BOND_CFM_T>(SC_BOND_IND, kAdapter, "", 0);
    ASSERT_EQ(g_asked.pair_list.size(), 2u);
    EXPECT_EQ(g_asked.pair_list[1].first, "Typing Phone");
    EXPECT_TRUE(cmnBdAddrEq(&g_asked.pair_list_addrs[1], &kAdapter));
}

TEST_F(PairingApp, passkey_shown_on_the_head_unit_and_secrets_stay_out_of_the_log) {
    PtyChannel pty;
    // Capture begins before start(), so lines logged during init are searched as well.
    LogCapture log;
    g_nb.pin = "8642";
    start();
    up<SC_SSP_IND_T>(SC_SSP_NOTIFICATION_IND, kPhone, "Pixel", 4711);
    // The number is padded to six digits: 4711 is shown as "004711".
    EXPECT_TRUE(pty.unit.expect(std::string("PK") + kPhoneText + "004711", 2000));
    up<SC_SSP_IND_T>(SC_SSP_COMPARE_IND, kPhone, "Pixel", 735261);
    up<SC_PASSKEY_IND_T>(SC_PASSKEY_IND, kPhone, "Pixel");
    pairBt(&kAdapter, "13579");
    run();
    EXPECT_EQ(answered_pin(), "8642");
    std::string text = log.text();
    for (const char *secret : {"004711", "735261", "8642", "13579"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
    }
}

// On the driven clock the first call at 0 ms would bond at 1500 ms. The second call at 1000 ms
// moves that to 2500 ms, so at 2400 ms there are two cancels and no bond, and 100 ms later a
// single bond request for kAdapter.
TEST_F(PairingApp, pair_bt_cancels_at_once_and_bonds_after_a_second_and_a_half) {
    start();
    clear();
    const BdAddr before = g_sc_app_state.current_pair_addr;
    pairBt(&kPhone, nullptr);
    // Posted, not done on the caller's thread.
    EXPECT_TRUE(cmnBdAddrEq(&g_sc_app_state.current_pair_addr, &before));
    run();
    ASSERT_EQ(sc_types(), std::vector<uint16_t>{SC_CANCEL_BOND_REQ});
    EXPECT_TRUE(cmnBdAddrEq(&last<SC_QUEUE_ADDR_REQ_T>(SC_CANCEL_BOND_REQ)->bd_addr, &kPhone));
    advance_ms(1000);
    pairBt(&kAdapter, nullptr);  // replaces the first delayed bond
    run();
    advance_ms(1400);
    EXPECT_EQ(sc_types(), (std::vector<uint16_t>{SC_CANCEL_BOND_REQ, SC_CANCEL_BOND_REQ}));
    advance_ms(100);
    ASSERT_EQ(sc_types(), (std::vector<uint16_t>{SC_CANCEL_BOND_REQ, SC_CANCEL_BOND_REQ, SC_BOND_REQ}));
    EXPECT_TRUE(cmnBdAddrEq(&last<SC_QUEUE_ADDR_REQ_T>(SC_BOND_REQ)->bd_addr, &kAdapter));
    EXPECT_EQ(last<SC_QUEUE_ADDR_REQ_T>(SC_BOND_REQ)->queue, SC_APP_QUEUE);
    advance_ms(3000);
    EXPECT_EQ(sc_types().size(), 3u) << "one bond request only";

    EXPECT_EQ(unpairBt(&kPhone), 1);
    run();
    EXPECT_TRUE(cmnBdAddrEq(&last<SC_QUEUE_ADDR_REQ_T>(SC_DEBOND_REQ)->bd_addr, &kPhone));
}

// Without an application instance unpairBt returns -1, Delay_toPair returns timer id 0 and pairBt
// is dropped. The count after start() shows that the early pairBt was not kept for later.
TEST_F(PairingApp, entry_points_do_nothing_before_init) {
    EXPECT_EQ(unpairBt(&kPhone), -1);
    pairBt(&kPhone, "1234");
    EXPECT_EQ(Delay_toPair(1500), 0u);
    start();
    EXPECT_EQ(sc_types().size(), 3u) << "only the init requests";
}
