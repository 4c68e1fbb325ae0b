// The security controller end to end in one process on the driven clock:
// the device manager against the simulator's controller and its scripted
// phone, the controller's requests handed to the device manager by a thin
// stand-in for the connection manager, device search answering name reads,
// and a user that accepts every question as the pairing application does.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>

#include "bringup.h"
#include "cm_prim.h"
#include "cm_sc_prim.h"
#include "dm_acl.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "dm_sm.h"
#include "hci_fakes.h"
#include "sc_db.h"
#include "sc_task.h"
#include "scripted_phone.h"
#include "sd_prim.h"
#include "sim_phone_wire.h"
#include "tasks.h"
#include "test_root.h"

// The hands-free side records what it is asked; the daemon core's state is
// not part of this test (the harness keeps the current address).
struct HfpConnect {
    // uap_nap holds the UAP in its low byte and the NAP in its upper half, so 0x78 and 0x9ABC make
    // 0x9ABC0078. set_current_addr() below takes the same packing apart.
    uint32_t lap, uap_nap;
    uint8_t flag;
};
std::vector<HfpConnect> hfp_connects;
// Defined here with C linkage to take the place of the real hands-free entry point; it reports 1
// for each call and leaves the judgement to the test.
extern "C" uint8_t hfp_connect(uint32_t lap, uint32_t uap_nap, uint8_t flag) {
    hfp_connects.push_back({lap, uap_nap, flag});
    return 1;
}
// The same 4 that SetUp later expects from dm_sm_mode().
extern "C" uint8_t get_default_security_mode(void) { return 4; }
extern "C" void set_current_addr(uint32_t lap, uint32_t uap_nap) {
    fake_current_addr = BdAddr{lap, static_cast<uint8_t>(uap_nap), static_cast<uint16_t>(uap_nap >> 16)};
}

namespace {

// The same device as kPhone in wire order, lowest byte first: LAP 0x123456 as 56 34 12, then UAP
// 78, then NAP 0x9ABC as BC 9A. The two must be changed together.
const uint8_t kPhoneAddr[6] = {0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A};
const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};
// The address the phone's "stranger" steps speak of.
const BdAddr kStranger = {0x1234A9, 0x78, 0x9ABC};
// The legacy scripts spell out these four characters in their expected pin_code_reply, so a new
// PIN has to be changed there as well.
const char kPin[] = "5917";
// Has no leading zero, so the text std::to_string makes of it in user_stand_in() keeps all six
// digits.
constexpr uint32_t kPasskey = 456789;
using sim::Script;
using sim::Step;

struct Seen {
    std::vector<uint16_t> user;  // what reached the user, in order
    std::vector<uint16_t> bond_results;
    std::vector<uint16_t> cm_requests;
};
Seen seen;

Script operator+(Script a, const Script &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// For messages whose struct has a type field. The memory is zeroed, so callers fill in just the
// fields that matter, and ownership goes along when the message is posted.
template <typename T>
T *make(uint16_t type) {
    auto *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    return p;
}

// The connection manager's part: device-manager events go on to the
// security controller, its requests on to the device manager.
void to_dm(void *request) {
    const uint16_t t = static_cast<Primitive *>(request)->type;
    // Noted before the switch, so a type without a case of its own, such as CM_ACL_DETACH_EXT_REQ,
    // can still be counted by a test.
    seen.cm_requests.push_back(t);
    switch (t) {
    // This request and the address request below are answered on the spot with fixed values; the
    // device manager is not asked.
    case CM_READ_LOCAL_VERSION_REQ: {
        auto *c = make<CM_READ_LOCAL_VERSION_CFM_T>(CM_READ_LOCAL_VERSION_CFM);
        c->hci_version = 4;
        sched_post(SC_QUEUE, CM_PRIM, c);
        break;
    }
    case CM_READ_LOCAL_BD_ADDR_REQ: {
        auto *c = make<CM_ADDR_CFM_T>(CM_READ_LOCAL_BD_ADDR_CFM);
        c->bd_addr = BdAddr{0x445566, 0x33, 0x1122};
        sched_post(SC_QUEUE, CM_PRIM, c);
        break;
    }
    case CM_SM_SET_DEFAULT_SECURITY_REQ:
        dm_sm_set_default_security(static_cast<CM_SM_U16_REQ_T *>(request)->value, nullptr);
        break;
    case CM_SM_SET_SEC_MODE_REQ: {
        auto *r = static_cast<CM_SM_SET_SEC_MODE_REQ_T *>(request);
        dm_sm_set_sec_mode(r->mode, r->mode3_enc, nullptr);
        break;
    }
    case CM_SM_CONFIGURE_REQ: {
        auto *r = static_cast<CM_SM_CONFIGURE_REQ_T *>(request);
        dm_sm_configure(r->pairing_level, r->config, nullptr);
        break;
    }
    case CM_SM_LINK_KEY_REQUEST_RES: {
        auto *r = static_cast<CM_SM_LINK_KEY_REQUEST_RES_T *>(request);
        dm_sm_link_key_request_rsp(&r->bd_addr, r->key, nullptr);
        break;
    }
    case CM_SM_SSP_LINK_KEY_REPLY_REQ: {
        auto *r = static_cast<CM_SM_LINK_KEY_REPLY_T *>(request);
        dm_sm_link_key_reply(&r->bd_addr, r->key_type, r->key, nullptr);
        // Without this, the clean-up after the switch would still find the key in the request and
        // could release memory that is in use elsewhere.
        r->key = nullptr;  // the device manager keeps it
        break;
    }
    case CM_SM_PIN_REQUEST_RES: {
        auto *r = static_cast<CM_SM_PIN_REQUEST_RES_T *>(request);
        // A length of 0 is passed on with a null pointer, so the PIN array of the request is not
        // looked at in that case.
        dm_sm_pin_request_rsp(&r->bd_addr, r->pin_length, r->pin_length ? r->pin : nullptr, nullptr);
        break;
    }
    case CM_SM_IO_CAPABILITY_REQUEST_RES: {
        auto *r = static_cast<CM_SM_IO_CAPABILITY_RES_T *>(request);
        dm_sm_io_capability_request_rsp(&r->bd_addr, r->io_capability, r->oob_present, r->auth_requirements,
                                        r->oob_hash, r->oob_rand, nullptr);
        break;
    }
    case CM_SM_IO_CAPABILITY_REQUEST_NEG_RES: {
        auto *r = static_cast<CM_SM_ADDR_U8_REQ_T *>(request);
        dm_sm_io_capability_request_neg_rsp(&r->bd_addr, r->value, nullptr);
        break;
    }
    case CM_SM_USER_CONFIRMATION_REQUEST_RES:
        dm_hci_user_confirmation_request_reply(&static_cast<CM_SM_ADDR_REQ_T *>(request)->bd_addr, nullptr);
        break;
    case CM_SM_USER_CONFIRMATION_REQUEST_NEG_RES:
        dm_hci_user_confirmation_request_negative_reply(&static_cast<CM_SM_ADDR_REQ_T *>(request)->bd_addr,
                                                        nullptr);
        break;
    case CM_SM_USER_PASSKEY_REQUEST_RES: {
        auto *r = static_cast<CM_SM_USER_PASSKEY_RES_T *>(request);
        dm_hci_user_passkey_request_reply(&r->bd_addr, r->passkey, nullptr);
        break;
    }
    case CM_SM_USER_PASSKEY_REQUEST_NEG_RES:
        dm_hci_user_passkey_request_negative_reply(&static_cast<CM_SM_ADDR_REQ_T *>(request)->bd_addr, nullptr);
        break;
    default:
        break;  // recorded only
    }
    // What the request points to goes first, because those pointers are lost with the request
    // itself. Cases above must therefore clear a pointer whose buffer they gave away.
    CmSmFreeRequestBuffers(request);
    pfree(request);
}

// Requests that came before the device manager was up, as the connection
// manager's start-up holds them.
std::vector<void *> held;

void release_held() {
    std::vector<void *> requests;
    // The swap empties the global list before anything is handed on, so no request can be
    // delivered twice and a later test starts with an empty list.
    requests.swap(held);
    for (void *r : requests) to_dm(r);
}

void cm_stand_in(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    // Each branch settles who owns the payload: posting passes it to the security controller, the
    // held list keeps it until release_held(), to_dm() frees it when done, and the last branch
    // frees it here.
    while (sched_fetch(CM_QUEUE, &event_class, &payload)) {
        if (event_class == DM_PRIM) {
            sched_post(SC_QUEUE, DM_PRIM, payload);
        } else if (event_class == CM_PRIM && !dm_state.dm_ready) {
            held.push_back(payload);
        } else if (event_class == CM_PRIM) {
            to_dm(payload);
        } else {
            pfree(payload);
        }
    }
}

// Device search knows the phone's name.
void sd_stand_in(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(SD_QUEUE, &event_class, &payload)) {
        auto *p = static_cast<Primitive *>(payload);
        if (event_class == SD_PRIM && p->type == SD_READ_REMOTE_NAME_REQ) {
            auto *c = make<SD_READ_REMOTE_NAME_CFM_T>(SD_READ_REMOTE_NAME_CFM);
            c->bd_addr = static_cast<SD_READ_REMOTE_NAME_REQ_T *>(payload)->bd_addr;
            c->class_of_device = 0x5A020C;
            const char name[] = "Scripted Phone";
            // sizeof counts the terminator, so it is 15 for these 14 characters. The block is 4 +
            // 14 = 18 bytes, and its first word is 16, the tag word plus the name without a
            // terminator.
            c->info_length = 4 + sizeof name - 1;
            c->info = static_cast<uint8_t *>(sched_zalloc(c->info_length));
            c->info[0] = sizeof name + 1;
            c->info[2] = SD_TAG_NAME;
            memcpy(c->info + 4, name, sizeof name - 1);
            sched_post(SC_QUEUE, SD_PRIM, c);
        }
        // The answer holds its own copy of the address by now, so the request can go. Messages of
        // other kinds on this queue are dropped unanswered.
        if (event_class == SC_PRIM) ScFreePrimitiveBuffers(payload);
        pfree(payload);
    }
}

// The user accepts every question, adding the device.
void user_stand_in(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(SC_APP_QUEUE, &event_class, &payload)) {
        const uint16_t t = static_cast<Primitive *>(payload)->type;
        seen.user.push_back(t);
        // A view for the simple pairing cases only; it is formed before the type is known and must
        // not be read for the other types.
        const auto *ssp = static_cast<SC_SSP_IND_T *>(payload);
        void *answer = nullptr;
        switch (t) {
        // Answers the legacy PIN question; the passkey of simple pairing goes through the same
        // builder in the next case, as decimal text and not as a number.
        case SC_PASSKEY_IND:
            answer = ScPasskeyResBuild(1, &static_cast<SC_PASSKEY_IND_T *>(payload)->bd_addr, 0, 1, strlen(kPin),
                                       reinterpret_cast<const uint8_t *>(kPin));
            break;
        case SC_SSP_PASSKEY_IND: {
            const std::string digits = std::to_string(kPasskey);
            answer = ScPasskeyResBuild(1, &ssp->bd_addr, 0, 1, static_cast<uint32_t>(digits.size()),
                                       reinterpret_cast<const uint8_t *>(digits.data()));
            break;
        }
        case SC_SSP_COMPARE_IND: answer = ScSspCompareResBuild(1, &ssp->bd_addr, 0, 1); break;
        case SC_SSP_JUSTWORKS_IND: answer = ScSspJustworksResBuild(1, &ssp->bd_addr, 0, 1); break;
        case SC_SSP_NOTIFICATION_IND: answer = ScSspNotificationResBuild(1, &ssp->bd_addr, 0, 1); break;
        case SC_BOND_CFM:
        // The confirmation and the indication are both read through the confirmation's struct, and
        // either way the result lands in one list. A pairing reported twice would show as two
        // entries.
        case SC_BOND_IND: seen.bond_results.push_back(static_cast<SC_BOND_CFM_T *>(payload)->result); break;
        default: break;
        }
        // Stays null for messages that ask nothing, such as the bond results. The payload is freed
        // only after this point because the builders read the address through a pointer into it.
        if (answer != nullptr) sched_post(SC_QUEUE, SC_PRIM, answer);
        ScFreePrimitiveBuffers(payload);
        pfree(payload);
    }
}

// Drains its queue and releases each event through the device manager's own function. It asks the
// scheduler which task is running, so it is not tied to one queue.
void acl_user_sink(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(sched_current_task(), &event_class, &payload)) dm_free_up_prim(payload);
}

void register_above(Scheduler *s) {
    sched_register_task(&CM_QUEUE, nullptr, nullptr, cm_stand_in, s, 0);
    sched_register_task(&DM_ACL_QUEUE, dm_acl_deinit, nullptr, dm_acl_handler, s, 0);
    sched_register_task(&L2CAP_DM_QUEUE, nullptr, nullptr, acl_user_sink, s, 0);
    sched_register_task(&SC_QUEUE, scDeinit, scInit, scHandler, s, 0);
    sched_register_task(&SD_QUEUE, nullptr, nullptr, sd_stand_in, s, 0);
    sched_register_task(&SC_APP_QUEUE, nullptr, nullptr, user_stand_in, s, 0);
}

// The phone pages the head unit and starts simple pairing (its IO
// capability answer first); what follows the capabilities is the model's.
Script phone_pairs(uint8_t local_io, uint8_t remote_io, uint8_t question, uint8_t key_type) {
    // Starts from the simulator's incoming-call script and appends to it. The caller gives the
    // question that fits the two capabilities; a wrong choice makes the phone wait for a reply
    // that does not come.
    Script s = sim::phone_script("incoming");
    Script pairing = {
        {Step::send, "io_capability_response", {{"io", remote_io}, {"auth", 3}}, {}},
        {Step::send, "io_capability_request", {}, {}},
        {Step::expect, "io_capability_reply", {{"io", local_io}}, {}},
    };
    s.insert(s.end(), pairing.begin(), pairing.end());
    switch (question) {
    case MSG_TYPE_PASSKEY:
        s.push_back({Step::send, "user_passkey_request", {}, {}});
        // The value is the number user_stand_in() types, so this step proves that the text answer
        // was turned back into 456789 on its way to the controller.
        s.push_back({Step::expect, "user_passkey_reply", {{"value", kPasskey}}, {}});
        break;
    case MSG_TYPE_NOTIFICATION:
        // No reply is expected after this step: the head unit only shows the number, and the phone
        // goes straight on to completion.
        s.push_back({Step::send, "user_passkey_notification", {{"value", 13579}}, {}});
        break;
    default:  // compare, or just works the device manager confirms itself
        s.push_back({Step::send, "user_confirmation_request", {{"value", 246810}}, {}});
        s.push_back({Step::expect, "user_confirmation_reply", {}, {}});
        break;
    }
    // Completion comes before the key, and the key type sent last is what the tests look for in
    // the database.
    s.push_back({Step::send, "simple_pairing_complete", {{"status", 0}}, {}});
    s.push_back({Step::send, "link_key_notification", {{"type", key_type}}, {}});
    return s;
}

// Runs the real security controller and device manager for each test, with a fresh root, harness
// and simulated phone. Tests play a script, let everything settle and then compare the phone's
// view, the messages in seen and the stored record. Time stands still unless a test advances it.
class ScPhone : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.make("sc_phone", false));
        bringup_reset();
        seen = Seen{};
        hfp_connects.clear();
        h_ = std::make_unique<StackHarness>(true, register_above, true);
        // Built on the harness and holding on to it, which fixes the order of destruction in
        // TearDown.
        wire_ = std::make_unique<SimPhoneWire>(*h_, kPhoneAddr);
        h_->l2cap_register();
        bt_patch_state = 2;
        // Start-up gets 100 ms of driven time; the check of dm_ready below fails if that was not
        // enough.
        h_->advance_us(100000);
        settle();
        ASSERT_TRUE(dm_state.dm_ready);
        // Must follow the dm_ready check, since to_dm() calls straight into the device manager.
        // The second settle() lets the security controller work through the answers and reach
        // idle.
        release_held();
        settle();
        ASSERT_EQ(scData->state, SC_ST_IDLE);
        ASSERT_EQ(dm_sm_mode(), 4);
        dm_set_acl_ind_mode(5, nullptr);
        settle();
        // Names SC_APP_QUEUE as the user, which is what brings the questions to user_stand_in().
        sched_post(SC_QUEUE, SC_PRIM, ScActivateReqBuild(SC_APP_QUEUE));
        settle();
    }
    void TearDown() override {
        // The wire refers to the harness, so it goes first; the root directory is left last, when
        // nothing uses it any more.
        wire_.reset();
        h_.reset();
        EXPECT_TRUE(root_.leave(HasFailure()));
    }
    // Stack and controller answer each other, the clock standing.
    void settle() {
        // A reply produced by the pump is handled by the stack in the next round, so an exchange
        // moves on step by step. There is no early exit: 40 rounds bound the length of a
        // conversation, and a longer one would need more.
        for (int round = 0; round < 40; round++) {
            h_->run();
            ASSERT_TRUE(wire_->pump()) << "the controller never went quiet";
        }
    }
    void play(const Script &s) {
        wire_->phone->play(s);
        settle();
    }
    void expect_played() {
        // A script still waiting at an expected message counts as unfinished, so a reply the stack
        // failed to send is caught here and not by play().
        EXPECT_TRUE(wire_->phone->finished()) << wire_->phone->summary();
        EXPECT_TRUE(wire_->phone->problems().empty()) << wire_->phone->summary();
    }
    // Goes through the controller's queue like a user's request and settles, so the new capability
    // is in force before the phone starts to pair.
    void set_io(uint8_t io) {
        auto *r = make<SC_U8_REQ_T>(SC_SET_IO_CAPABILITY_REQ);
        r->value = io;
        sched_post(SC_QUEUE, SC_PRIM, r);
        settle();
    }
    void phone_leaves() {
        play({{Step::send, "disconnection", {{"reason", 0x13}}, {}}});
        // Confirms that the link is gone, so the next script can page again from a clean start.
        EXPECT_EQ(dm_acl_record_count(), 0u);
    }
    int stored_type(const BdAddr &a = kPhone) {
        ScDbRecord r;
        return scDbRead(&a, &r) && r.valid == 1 ? r.key_type : -1;
    }
    // Nothing of a pairing is left: no key, no question, no timer.
    void expect_nothing_left() {
        // Both addresses are looked up because a key sent under the stranger's address must not be
        // stored under either one.
        EXPECT_EQ(stored_type(), -1);
        EXPECT_EQ(stored_type(kStranger), -1);
        EXPECT_EQ(scData->state, SC_ST_IDLE);
        EXPECT_EQ(scData->msg_type, MSG_TYPE_NONE);
        EXPECT_EQ(scData->app_state, APP_IDLE);
        EXPECT_EQ(scData->ui_timer, 0u);
        EXPECT_EQ(scData->guard_timer, 0u);
        EXPECT_EQ(scWaitingCount(scData), 0u);
    }

    TestRoot root_;
    std::unique_ptr<StackHarness> h_;
    std::unique_ptr<SimPhoneWire> wire_;
};

TEST_F(ScPhone, simple_pairing_for_each_pair_of_io_capabilities_ends_in_a_stored_bond) {
    constexpr uint8_t J = MSG_TYPE_JUSTWORKS, C = MSG_TYPE_COMPARE, P = MSG_TYPE_PASSKEY, N = MSG_TYPE_NOTIFICATION;
    // Indexed [local][remote] and not symmetric: local 2 with remote 0 gives P, where this side
    // types the number, while local 0 with remote 2 gives N, where this side shows it.
    const uint8_t model[4][4] = {{J, J, N, J}, {J, C, N, J}, {P, P, P, J}, {J, J, J, J}};
    // Indexed by the MSG_TYPE value, so the order relies on just works, compare, passkey and
    // notification being 2 to 5. The two leading zeros only fill the slots below.
    const uint16_t question_ind[] = {0, 0, SC_SSP_JUSTWORKS_IND, SC_SSP_COMPARE_IND, SC_SSP_PASSKEY_IND,
                                     SC_SSP_NOTIFICATION_IND};
    for (uint8_t local = 0; local < 4; local++) {
        for (uint8_t remote = 0; remote < 4; remote++) {
            SCOPED_TRACE(testing::Message() << "local " << int(local) << " remote " << int(remote));
            const uint8_t q = model[local][remote];
            // Just works is given key type 4 and the three other questions 5; the record must
            // later hold exactly the type the phone sent.
            const uint8_t key_type = q == J ? 4 : 5;
            // Removes the bond of the previous pass, so a record found afterwards can only come
            // from this one.
            scDbRemove(&kPhone);
            set_io(local);
            seen = Seen{};
            play(phone_pairs(local, remote, q, key_type));
            expect_played();
            // Stops the test here if nothing arrived, because front() and back() need a non-empty
            // list.
            ASSERT_FALSE(seen.user.empty());
            EXPECT_EQ(seen.user.front(), question_ind[q]);
            // Compares the whole list: exactly one result, and it is 0. A second report would fail
            // as surely as an error.
            EXPECT_EQ(seen.bond_results, std::vector<uint16_t>{0});
            EXPECT_EQ(seen.user.back(), SC_BOND_CFM);
            EXPECT_EQ(stored_type(), key_type);
            ScDbRecord r;
            ASSERT_TRUE(scDbRead(&kPhone, &r));
            EXPECT_STREQ(r.name, "Scripted Phone");
            EXPECT_EQ(r.cod, 0x5A020Cu);
            EXPECT_EQ(scData->state, SC_ST_IDLE);
            EXPECT_EQ(scData->ui_timer, 0u);
            // The phone bonds for its own sake: the link stays while its
            // user types a passkey the head unit shows.
            EXPECT_EQ(std::count(seen.cm_requests.begin(), seen.cm_requests.end(), CM_ACL_DETACH_EXT_REQ), 0);
            phone_leaves();
        }
    }
}

TEST_F(ScPhone, legacy_pin_pairing_uses_the_pin_and_a_wrong_one_stores_nothing) {
    // Used for both halves of the test. The head unit sends the same PIN each time, and only what
    // the phone does next decides between bond and failure.
    const Script pin_asked = sim::phone_script("incoming") + Script{
        {Step::send, "pin_code_request", {}, {}},
        {Step::expect, "pin_code_reply", {}, {'5', '9', '1', '7'}},
    };
    play(pin_asked + Script{{Step::send, "link_key_notification", {{"type", 0}}, {}}});
    expect_played();
    EXPECT_EQ(seen.user.front(), SC_PASSKEY_IND);
    EXPECT_EQ(seen.bond_results, std::vector<uint16_t>{0});
    EXPECT_EQ(stored_type(), 0);
    phone_leaves();

    // The phone's user typed another PIN: its side fails and drops the link.
    scDbRemove(&kPhone);
    seen = Seen{};
    // No key follows the PIN; the lost link alone has to end the pairing, and the user is told
    // once with result 2.
    play(pin_asked + Script{{Step::send, "disconnection", {{"reason", 0x05}}, {}}});
    expect_played();
    EXPECT_EQ(seen.bond_results, std::vector<uint16_t>{2});
    EXPECT_EQ(stored_type(), -1);
    EXPECT_EQ(scData->state, SC_ST_IDLE);
    EXPECT_EQ(scData->guard_timer, 0u);
}

// The phone lost its key: the page ends with "key missing", the bond is
// dropped, hands-free is asked to connect 3 s later, and the phone that
// comes back pairs anew.
TEST_F(ScPhone, a_phone_that_lost_its_key_is_unbonded_called_back_3_s_later_and_pairs_anew) {
    play(phone_pairs(1, 1, MSG_TYPE_COMPARE, 5));
    expect_played();
    ASSERT_EQ(stored_type(), 5);
    phone_leaves();

    // The script is laid down first and waits, so the phone is ready to refuse with status 0x06
    // when the call below makes the head unit page it.
    play({{Step::expect, "create_connection", {{"status", 0x06}}, {}}});
    dm_acl_open(&kPhone, nullptr);
    settle();
    expect_played();
    EXPECT_EQ(stored_type(), -1);
    // Two steps pin the delay from both sides: nothing at 2.9 s, one call at 3.0 s. The clock does
    // not move in settle(), so the sum is exact.
    h_->advance_us(2900000);
    settle();
    EXPECT_TRUE(hfp_connects.empty());
    h_->advance_us(100000);
    settle();
    ASSERT_EQ(hfp_connects.size(), 1u);
    EXPECT_EQ(hfp_connects[0].lap, kPhone.lap);
    EXPECT_EQ(hfp_connects[0].uap_nap, kPhone.uap | uint32_t(kPhone.nap) << 16);
    EXPECT_EQ(hfp_connects[0].flag, 1);

    seen = Seen{};
    Script again = phone_pairs(1, 1, MSG_TYPE_COMPARE, 5);
    const Script asks_key = {
        {Step::send, "link_key_request", {}, {}},
        {Step::expect, "link_key_negative_reply", {}, {}},
    };
    // The position counts from the start of the incoming script, so a change to its first three
    // steps moves the key question. The negative reply expected there shows that the old bond is
    // really gone.
    again.insert(again.begin() + 3, asks_key.begin(), asks_key.end());
    play(again);
    expect_played();
    EXPECT_EQ(seen.user.front(), SC_SSP_COMPARE_IND);
    EXPECT_EQ(seen.bond_results, std::vector<uint16_t>{0});
    EXPECT_EQ(stored_type(), 5);
}

// A phone that abandons pairing, repeats it quickly or speaks of another
// address leaves no key, no question and no timer behind.
TEST_F(ScPhone, a_misbehaving_phone_leaves_no_key_question_or_timer) {
    // Ends after the capabilities are exchanged, at which point the user has not been asked
    // anything yet.
    const Script asked = sim::phone_script("incoming") + Script{
        {Step::send, "io_capability_response", {{"io", 1}, {"auth", 3}}, {}},
        {Step::send, "io_capability_request", {}, {}},
        {Step::expect, "io_capability_reply", {{"io", 1}}, {}},
    };
    const Script confirmed = {
        {Step::send, "user_confirmation_request", {{"value", 24680}}, {}},
        {Step::expect, "user_confirmation_reply", {}, {}},
    };
    // Sends only, expecting no replies. The key carries type 5, so one taken over by mistake would
    // be found by the stranger's lookup in expect_nothing_left().
    const Script stranger = {
        {Step::send, "io_capability_request", {{"stranger", 1}}, {}},
        {Step::send, "user_confirmation_request", {{"stranger", 1}}, {}},
        {Step::send, "pin_code_request", {{"stranger", 1}}, {}},
        {Step::send, "link_key_notification", {{"stranger", 1}, {"type", 5}}, {}},
        {Step::send, "simple_pairing_complete", {{"stranger", 1}, {"status", 0}}, {}},
    };
    const Script drops = {{Step::send, "disconnection", {{"reason", 0x13}}, {}}};
    const Script fails = {
        {Step::send, "simple_pairing_complete", {{"status", 0x05}}, {}},
        {Step::send, "disconnection", {{"reason", 0x05}}, {}},
    };
    // The last member is the number of questions the user should see. It is 0 when the phone
    // leaves before confirming and 2 when it asks twice, since each repeat is shown again.
    const struct {
        const char *what;
        Script script;
        size_t questions;
    } cases[] = {
        {"walks away after confirming", asked + confirmed + drops, 1},
        {"walks away before the question", asked + drops, 0},
        // A request repeated after the head unit answered is a new question.
        {"asks twice at once, then fails", asked + confirmed + Script{confirmed[0]} + fails, 2},
        {"speaks of another address, then walks away", asked + stranger + confirmed + drops, 1},
        {"repeats the PIN request, then walks away",
         sim::phone_script("incoming") + Script{
             {Step::send, "pin_code_request", {}, {}},
             {Step::send, "pin_code_request", {}, {}},
             {Step::expect, "pin_code_reply", {}, {'5', '9', '1', '7'}},
         } + drops,
         2},
    };
    // The cases share one stack without a new SetUp, so anything a case leaves behind could also
    // disturb the ones after it.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        seen = Seen{};
        play(c.script);
        expect_played();
        EXPECT_EQ(dm_acl_record_count(), 0u);
        size_t questions = 0;
        for (uint16_t t : seen.user)
            questions += t == SC_SSP_COMPARE_IND || t == SC_PASSKEY_IND || t == SC_SSP_JUSTWORKS_IND;
        EXPECT_EQ(questions, c.questions);
        // Accepts an empty list as well as failures; what it rules out is a success reported for a
        // pairing that did not finish.
        for (uint16_t r : seen.bond_results) EXPECT_NE(r, 0);
        expect_nothing_left();
        // Nothing falls due later either.
        h_->advance_us(30000000);
        settle();
        expect_nothing_left();
        // The call back after 3 s belongs to a bond lost by the phone. The 30 s just passed would
        // have brought one to light if an abandoned pairing had set it off.
        EXPECT_TRUE(hfp_connects.empty());
    }
}

}  // namespace
