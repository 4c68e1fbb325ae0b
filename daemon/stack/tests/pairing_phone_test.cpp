// Pairing end to end in one process on the driven clock: the device
// manager against the simulator's controller and its scripted phone, with a
// stand-in for the security controller above it that answers the pairing
// questions and keeps keys in "sc_db.db".
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "bringup.h"
#include "dm_acl.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "dm_sm.h"
#include "hci_fakes.h"
#include "sc_stand_in.h"
#include "scripted_phone.h"
#include "sim_phone_wire.h"
#include "test_root.h"

namespace {

const uint8_t kPhoneAddr[6] = {0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A};
const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};
using sim::Script;
using sim::Step;

// The phone pages the head unit, which asks for authentication.
Script paged_and_asked() {
    Script s = sim::phone_script("incoming");
    s.push_back({Step::expect, "authentication_requested", {}, {}});
    return s;
}

Script operator+(Script a, const Script &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The phone pages the head unit, which asks for authentication; they pair
// up to the question the user answers.
Script up_to_confirmation() {
    Script s = sim::phone_script("ssp_pairing");
    auto question = std::find_if(s.begin(), s.end(), [](const Step &x) { return x.what == "user_confirmation_request"; });
    s.erase(question + 1, s.end());
    return s;
}

class Pairing : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.make("pairing_phone"));
        bringup_reset();
        sc_ = ScStandIn{};
        seen_up_ = 0;
        h_ = std::make_unique<StackHarness>();
        wire_ = std::make_unique<SimPhoneWire>(*h_, kPhoneAddr);
        h_->l2cap_register();
        bt_patch_state = 2;
        h_->advance_us(100000);
        settle();
        ASSERT_TRUE(dm_state.dm_ready);
    }
    void TearDown() override {
        wire_.reset();
        h_.reset();
        EXPECT_EQ(dm_acl_record_count(), 0u);
        EXPECT_EQ(dm_sm_pending_count(), 0u);
        EXPECT_TRUE(root_.leave(HasFailure()));
    }
    // Controller and stand-in answer each other until both are quiet.
    void settle() {
        for (int round = 0; round < 100; round++) {
            h_->run();
            ASSERT_TRUE(wire_->pump()) << "the controller never went quiet";
            size_t before = seen_up_;
            for (; seen_up_ < fake_up.size(); seen_up_++)
                if (fake_up[seen_up_].queue == CM_QUEUE) sc_.take(fake_up[seen_up_].bytes.data());
            if (before == seen_up_) return;
        }
    }
    void play(const Script &s) {
        wire_->phone->play(s);
        settle();
    }
    void expect_played() {
        EXPECT_TRUE(wire_->phone->finished()) << wire_->phone->summary();
        EXPECT_TRUE(wire_->phone->problems().empty()) << wire_->phone->summary();
    }
    void ssp_mode() {
        dm_sm_set_sec_mode(4, 0, nullptr);
        settle();
        ASSERT_EQ(dm_sm_mode(), 4);
        sc_.seen.clear();
    }
    void encrypt() {
        dm_sm_encrypt(&kPhone, 1, nullptr);
        settle();
    }
    void phone_leaves() {
        play({{Step::send, "disconnection", {{"reason", 0x13}}, {}}});
        EXPECT_EQ(dm_acl_record_count(), 0u);
    }
    AclLink *link() { return dm_acl_find(&kPhone, ACL_FIND_CONNECTED); }
    std::string log_text() const {
        std::ifstream f(root_.path() + "/trelk.log");
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    void expect_no_secret_in_log() { EXPECT_EQ(secret_in_text(log_text()), ""); }

    TestRoot root_;
    std::unique_ptr<StackHarness> h_;
    std::unique_ptr<SimPhoneWire> wire_;
    ScStandIn sc_;
    size_t seen_up_ = 0;
};

TEST_F(Pairing, simple_pairing_stores_the_authenticated_key_and_reports_each_step_in_order) {
    ssp_mode();
    play(with_pairing_secrets(sim::phone_script("ssp_pairing")));
    sc_.seen.clear();
    encrypt();
    expect_played();
    EXPECT_EQ(sc_.seen, (std::vector<uint16_t>{0x2C26, 0x2C22, 0x2C21, 0x2C24, 0x2C23, 0x2C18, 0x2C1B}));
    EXPECT_EQ(sc_.field(0x2C24, 4), 123456 & 0xFF);   // the numeric value, to be shown
    EXPECT_EQ(sc_.field(0x2C23, 0), 0);               // finished with a new key
    EXPECT_EQ(sc_.field(0x2C18, 0), 5);
    EXPECT_EQ(sc_.field(0x2C1B, 0), 1);               // encrypt confirm: success, encrypted
    EXPECT_EQ(sc_.field(0x2C1B, 1), 1);
    uint8_t stored[16];
    EXPECT_EQ(sc_stored_key(kPhone, stored), 5);
    EXPECT_EQ(std::vector<uint8_t>(stored, stored + 16), kPairingKey);
    ASSERT_NE(link(), nullptr);
    EXPECT_EQ(link()->key_type, 5);
    EXPECT_TRUE(link()->flags & ACL_FLAG_ENCRYPTED);
    EXPECT_EQ(dm_sm_pending_count(), 0u);
    phone_leaves();

    // Next time the stored key is offered and no pairing question is asked.
    play(with_pairing_secrets(paged_and_asked() + Script{
                                          {Step::send, "link_key_request", {}, {}},
                                          {Step::expect, "link_key_reply", {}, {}},
                                          {Step::send, "authentication_complete", {}, {}},
                                          {Step::expect, "set_connection_encryption", {{"on", 1}}, {}},
                                          {Step::send, "encryption_change", {{"on", 1}}, {}},
                                      }));
    sc_.seen.clear();
    encrypt();
    expect_played();
    EXPECT_EQ(sc_.seen, (std::vector<uint16_t>{0x2C26, 0x2C1B}));
    EXPECT_EQ(sc_.field(0x2C1B, 0), 1);
    phone_leaves();
    expect_no_secret_in_log();
}

// The phone starts the pairing (dedicated bonding with protection): the
// head unit answers as responder, keeps the key and reports the phone's
// encryption.
TEST_F(Pairing, pairing_started_by_the_phone_is_answered_and_its_key_kept) {
    ssp_mode();
    play(with_pairing_secrets(sim::phone_script("incoming") +
                              Script{
                                  {Step::send, "io_capability_response", {{"io", 1}, {"auth", 3}}, {}},
                                  {Step::send, "io_capability_request", {}, {}},
                                  {Step::expect, "io_capability_reply", {{"io", 1}, {"auth", 3}}, {}},
                                  {Step::send, "user_confirmation_request", {}, {}},
                                  {Step::expect, "user_confirmation_reply", {}, {}},
                                  {Step::send, "simple_pairing_complete", {}, {}},
                                  {Step::send, "link_key_notification", {{"type", 5}}, {}},
                                  {Step::send, "encryption_change", {{"on", 1}}, {}},
                              }));
    expect_played();
    EXPECT_EQ(sc_.seen, (std::vector<uint16_t>{0x2C21, 0x2C22, 0x2C24, 0x2C23, 0x2C18, 0x2C1C}));
    EXPECT_EQ(sc_.field(0x2C1C, 0), 1);
    EXPECT_EQ(sc_stored_key(kPhone), 5);
    EXPECT_EQ(dm_sm_pending_count(), 0u);
    phone_leaves();
}

TEST_F(Pairing, legacy_pin_pairing_stores_the_combination_key) {
    play(with_pairing_secrets(sim::phone_script("pin_pairing")));
    dm_sm_authenticate(&kPhone, nullptr);
    settle();
    expect_played();
    EXPECT_EQ(sc_.seen, (std::vector<uint16_t>{0x2C16, 0x2C17, 0x2C18, 0x2C1A}));
    EXPECT_EQ(sc_.field(0x2C17, 0), 0x0C);  // class of device of the incoming phone
    EXPECT_EQ(sc_.field(0x2C1A, 0), 1);
    EXPECT_EQ(sc_stored_key(kPhone), 0);
    EXPECT_EQ(link()->key_type, 0);
    phone_leaves();
    expect_no_secret_in_log();
}

TEST_F(Pairing, debug_key_pairing_is_refused_and_nothing_is_kept) {
    ssp_mode();
    play(sim::phone_script("debug_key_pairing"));
    sc_.seen.clear();
    encrypt();
    expect_played();
    EXPECT_EQ(sc_.seen, (std::vector<uint16_t>{0x2C26, 0x2C22, 0x2C21, 0x2C24, 0x2C23, 0x2C1B}));
    EXPECT_EQ(sc_.field(0x2C23, 0), 0x05);
    EXPECT_EQ(sc_.field(0x2C1B, 0), 0);  // the link went before encryption
    EXPECT_EQ(sc_stored_key(kPhone), -1);
    EXPECT_EQ(dm_acl_record_count(), 0u);
}

// The phone or the user stops answering half-way: the controller's own
// time-out or the link's loss ends the pairing; the device manager keeps no
// timer of its own for it and leaves nothing behind.
TEST_F(Pairing, pairing_that_stops_half_way_ends_in_failure_answers_and_leaves_nothing) {
    const Script kControllerTimesOut = {
        {Step::send, "simple_pairing_complete", {{"status", 0x22}}, {}},
        {Step::send, "authentication_complete", {{"status", 0x22}}, {}},
    };
    struct Case {
        const char *name;
        ScStandIn::Answer user;
        Script tail;  // after the confirmation question
        Script end;   // what ends it once the phone has been silent for 40 s
        int finished;  // status of the simple pairing finished report
    } cases[] = {
        {"phone silent after the user's answer", ScStandIn::accept,
         {{Step::expect, "user_confirmation_reply", {}, {}}}, kControllerTimesOut, 0x22},
        {"user never answers", ScStandIn::silent, {}, kControllerTimesOut, 0x22},
        {"phone gone", ScStandIn::accept, {{Step::expect, "user_confirmation_reply", {}, {}}},
         {{Step::send, "disconnection", {{"reason", 0x08}}, {}}}, 0x05},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ssp_mode();
        sc_.confirmation = c.user;
        play(up_to_confirmation() + c.tail);
        encrypt();
        expect_played();
        h_->advance_us(40000000);
        settle();
        EXPECT_EQ(sc_.field(0x2C1B, 0), -1) << "gave up on its own";
        play(c.end);
        expect_played();
        EXPECT_EQ(sc_.field(0x2C23, 0), c.finished);
        EXPECT_EQ(sc_.field(0x2C1B, 0), 0);
        EXPECT_EQ(sc_stored_key(kPhone), -1);
        EXPECT_EQ(dm_sm_pending_count(), 0u);
        if (link() != nullptr) phone_leaves();
        EXPECT_EQ(dm_acl_timer_count(), 0u);
    }
}

const BdAddr kStranger = {0x1234A9, 0x78, 0x9ABC};  // the phone's address, first byte inverted

// Events about a device without a link, in the middle of the phone's
// pairing: each question is refused for that address, the rest ignored,
// and the phone's pairing goes on as if they had not come.
TEST_F(Pairing, events_for_unknown_addresses_are_refused_and_the_pairing_goes_on) {
    ssp_mode();
    const Script kStrangers = {
        {Step::send, "io_capability_request", {{"stranger", 1}}, {}},
        {Step::send, "user_confirmation_request", {{"stranger", 1}}, {}},
        {Step::send, "pin_code_request", {{"stranger", 1}}, {}},
        {Step::send, "link_key_request", {{"stranger", 1}}, {}},
        {Step::send, "link_key_notification", {{"stranger", 1}, {"type", 5}}, {}},
        {Step::send, "simple_pairing_complete", {{"stranger", 1}, {"status", 0x05}}, {}},
        {Step::send, "authentication_complete", {{"stranger", 1}}, {}},
        {Step::send, "encryption_change", {{"stranger", 1}}, {}},
    };
    Script s = with_pairing_secrets(sim::phone_script("ssp_pairing"));
    auto confirm = std::find_if(s.begin(), s.end(), [](const Step &x) { return x.what == "user_confirmation_request"; });
    s.insert(confirm, kStrangers.begin(), kStrangers.end());
    play(s);
    sc_.seen.clear();
    encrypt();
    expect_played();
    EXPECT_EQ(sc_.seen, (std::vector<uint16_t>{0x2C26, 0x2C22, 0x2C21, 0x2C24, 0x2C23, 0x2C18, 0x2C1B}));
    EXPECT_EQ(sc_.field(0x2C1B, 0), 1);
    const std::vector<uint8_t> stranger = addr_bytes(kStranger);
    for (uint16_t refusal : {0x0434, 0x042D, 0x040E, 0x040C}) {
        SCOPED_TRACE(refusal);
        bool found = false;
        for (const LinkSend &c : fake_link_sent)
            found |= c.opcode() == refusal && c.bytes.size() >= 9 &&
                     std::equal(stranger.begin(), stranger.end(), c.bytes.begin() + 3);
        EXPECT_TRUE(found);
    }
    EXPECT_EQ(sc_stored_key(kStranger), -1);
    EXPECT_EQ(sc_stored_key(kPhone), 5);
    phone_leaves();
}

// Security events that come when nothing asked for them, or in the wrong
// order, get the refusal or nothing; a connected link that then ends
// leaves nothing behind.
TEST_F(Pairing, out_of_order_security_events_are_refused_or_ignored) {
    struct Case {
        const char *name;
        Script events;
        uint16_t refusal;               // host command it must answer with, 0 none
        std::vector<uint16_t> reports;  // security primitives it sends up
    } cases[] = {
        {"confirmation before the capability exchange", {{Step::send, "user_confirmation_request", {}, {}}}, 0x042D,
         {}},
        {"confirmation after the pairing failed",
         {{Step::send, "io_capability_response", {}, {}},
          {Step::send, "simple_pairing_complete", {{"status", 0x05}}, {}},
          {Step::send, "user_confirmation_request", {}, {}}},
         0x042D, {0x2C21, 0x2C23}},
        {"authentication complete that nobody asked for", {{Step::send, "authentication_complete", {}, {}}}, 0, {}},
        {"failed authentication that nobody asked for",
         {{Step::send, "authentication_complete", {{"status", 0x05}}, {}}}, 0, {}},
        {"pairing complete before any exchange", {{Step::send, "simple_pairing_complete", {}, {}}}, 0, {}},
        {"capability response, then the link ends", {{Step::send, "io_capability_response", {}, {}}}, 0,
         {0x2C21, 0x2C23}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        SetUp();
        ssp_mode();
        play(sim::phone_script("incoming"));
        ASSERT_NE(link(), nullptr);
        size_t refusals = c.refusal ? count_sent(c.refusal) : 0;
        size_t sent = fake_link_sent.size();
        play(c.events);
        expect_played();
        if (c.refusal) {
            EXPECT_EQ(count_sent(c.refusal), refusals + 1);
        } else {
            EXPECT_EQ(fake_link_sent.size(), sent) << "the host answered";
        }
        phone_leaves();
        EXPECT_EQ(sc_.seen, c.reports);
        EXPECT_EQ(sc_stored_key(kPhone), -1);
    }
}

// Pairing again after a refusal, and a second request while the first is
// paired, each get their own answer; one key is kept.
TEST_F(Pairing, repeated_pairing_attempts_each_end_in_their_own_answer) {
    ssp_mode();
    sc_.confirmation = ScStandIn::refuse;
    play(up_to_confirmation() + Script{
                                                     {Step::expect, "user_confirmation_negative_reply", {}, {}},
                                                     {Step::send, "simple_pairing_complete", {{"status", 0x05}}, {}},
                                                     {Step::send, "authentication_complete", {{"status", 0x05}}, {}},
                                                 });
    encrypt();
    expect_played();
    EXPECT_EQ(sc_.field(0x2C23, 0), 0x05);
    EXPECT_EQ(sc_.field(0x2C1B, 0), 0);
    EXPECT_EQ(dm_sm_pending_count(), 0u);

    sc_.confirmation = ScStandIn::accept;
    sc_.seen.clear();
    Script again = with_pairing_secrets(sim::phone_script("ssp_pairing"));
    again.erase(again.begin(), again.begin() + 3);  // the link is still up
    wire_->phone->play(again);
    const size_t asked = count_sent(0x0411);
    dm_sm_encrypt(&kPhone, 1, nullptr);
    dm_sm_encrypt(&kPhone, 1, nullptr);  // queued behind the first
    settle();
    expect_played();
    EXPECT_EQ(count_sent(0x0411), asked + 1) << "the second request paired again";
    EXPECT_EQ(std::count(sc_.seen.begin(), sc_.seen.end(), 0x2C1B), 2);
    EXPECT_EQ(sc_.field(0x2C1B, 0), 1);
    EXPECT_EQ(sc_stored_key(kPhone), 5);
    EXPECT_EQ(dm_sm_pending_count(), 0u);
    phone_leaves();
}

}  // namespace
