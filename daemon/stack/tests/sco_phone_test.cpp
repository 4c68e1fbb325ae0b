// Synchronous links end to end against the simulator's controller and its
// scripted phone, in one process on the driven clock: the device manager
// with its ACL manager, the hands-free application's stand-in on its queue
// and the SCO data hook, the phone asking for, accepting, changing and
// ending SCO/eSCO links and carrying SCO data both ways.
#include <gtest/gtest.h>
#include <string.h>

#include "bringup.h"
#include "dm_acl.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "dm_sync.h"
#include "hci_fakes.h"
#include "hf_audio_standin.h"
#include "scripted_phone.h"
#include "sim_phone_wire.h"
#include "tasks.h"

namespace {

const uint8_t kPhoneAddr[6] = {0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A};
const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};
constexpr uint16_t kSync = 0x0101;  // the simulated controller's synchronous handle
constexpr uint32_t kContext = 7;

void acl_user_sink(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(sched_current_task(), &event_class, &payload)) dm_free_up_prim(payload);
}

void register_stack(Scheduler *s) {
    sched_register_task(&DM_ACL_QUEUE, dm_acl_deinit, nullptr, dm_acl_handler, s, 0);
    sched_register_task(&L2CAP_DM_QUEUE, nullptr, nullptr, acl_user_sink, s, 0);
    hf_standin_register_task(s);
}

// Upstream synchronous-link primitives the registrant (CM_QUEUE) got.
std::vector<uint16_t> sync_prims() {
    std::vector<uint16_t> t;
    for (const auto &m : fake_up)
        if (m.queue == CM_QUEUE && m.event_class == DM_PRIM && (m.type() & 0xFF00) == 0x7C00) t.push_back(m.type());
    return t;
}

// The newest primitive of the type the registrant got.
template <typename T>
T last_prim(uint16_t type) {
    T r{};
    for (auto it = fake_up.rbegin(); it != fake_up.rend(); ++it) {
        if (it->queue == CM_QUEUE && it->type() == type) {
            memcpy(&r, it->bytes.data(), sizeof r);
            break;
        }
    }
    return r;
}

struct Audio {
    uint8_t on;
    uint16_t handle;
    uint8_t link_type;
    bool operator==(const Audio &o) const { return on == o.on && handle == o.handle && link_type == o.link_type; }
};

std::vector<Audio> audio() {
    std::vector<Audio> out;
    for (const auto &a : hf_standin_audio) out.push_back({a.audio_on, a.handle, a.link_type});
    return out;
}

const Audio kEscoOn = {1, kSync, 2};
const Audio kScoOn = {1, kSync, 0};
const Audio kOff = {0, 0, 0};

class PhoneSync : public ::testing::Test {
protected:
    void SetUp() override {
        bringup_reset();
        h_ = std::make_unique<StackHarness>(true, register_stack);
        wire_ = std::make_unique<SimPhoneWire>(*h_, kPhoneAddr);
        h_->l2cap_register();
        bt_patch_state = 2;
        h_->advance_us(100000);
        pump();
        ASSERT_TRUE(dm_state.dm_ready);
        dm_sync_register(CM_QUEUE, kContext);
        h_->run();
        play(sim::phone_script("incoming"));
        fake_up.clear();
    }
    void TearDown() override {
        // The phone leaves; nothing of its links stays behind.
        play({{sim::Step::send, "disconnection", {{"reason", 0x13}}, {}}});
        EXPECT_EQ(dm_sync_record_count(), 0u);
        EXPECT_EQ(dm_acl_record_count(), 0u);
        wire_.reset();
        h_.reset();
    }
    void pump() { EXPECT_TRUE(wire_->pump()) << "the controller never went quiet"; }
    void play(const sim::Script &script) {
        wire_->phone->play(script);
        pump();
        expect_played();
    }
    void expect_played() {
        EXPECT_TRUE(wire_->phone->finished()) << wire_->phone->summary();
        EXPECT_TRUE(wire_->phone->problems().empty()) << wire_->phone->summary();
    }
    // The registrant asks for a link; the phone plays what it expects meanwhile.
    void connect_while(const sim::Script &script, uint16_t packet_types) {
        wire_->phone->play(script);
        dm_sync_connect(CM_QUEUE, kContext, &kPhone, 8000, 8000, 12, 0x60, 1, packet_types);
        h_->run();
        pump();
        h_->advance_us(5100000);  // a mode the phone chose is kept a while
        pump();
        expect_played();
    }
    void host_sco(unsigned count, uint8_t fill) {
        for (unsigned i = 0; i < count; i++) hf_standin_send_sco(kSync, sco_packet_bytes, fill);
        pump();
    }
    std::unique_ptr<StackHarness> h_;
    std::unique_ptr<SimPhoneWire> wire_;
};

TEST_F(PhoneSync, incoming_esco_is_accepted_with_the_voice_parameters_and_sco_flows_both_ways) {
    sim::Script script = sim::phone_script("esco_incoming");
    script.erase(script.begin(), script.begin() + 3);  // the ACL link is up already
    script.pop_back();                                  // the link stays for what follows
    wire_->phone->play(script);
    pump();
    EXPECT_EQ(audio(), std::vector<Audio>{kEscoOn});
    EXPECT_TRUE(sync_prims().empty());  // no registrant asked or told
    host_sco(3, 0x5A);
    expect_played();
    EXPECT_EQ(wire_->phone->sync().host_sco.size(), 3u);
    ASSERT_EQ(hf_standin_sco.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        const auto &p = hf_standin_sco[i];
        ASSERT_EQ(p.size(), 3u + 48u);
        EXPECT_EQ((p[0] | p[1] << 8) & 0x0FFF, kSync);
        EXPECT_EQ(p[2], 48);
        EXPECT_EQ(p[3], (uint8_t)(48 * i));  // the phone counts through its data
    }

    // One synchronous link at a time: a second request is refused with 0x0D
    // and the link that is up keeps its audio.
    play({{sim::Step::send, "sync_connection_request", {{"link_type", 2}}, {}},
          {sim::Step::expect, "reject_sync_connection", {{"reason", 0x0D}}, {}}});
    EXPECT_EQ(audio(), std::vector<Audio>{kEscoOn});
    EXPECT_EQ(dm_sync_record_count(), 1u);
    play({{sim::Step::send, "sco_data", {{"count", 1}}, {}}});
    EXPECT_EQ(hf_standin_sco.size(), 4u);

    play({{sim::Step::send, "sync_disconnection", {{"reason", 0x13}}, {}}});
    EXPECT_EQ(audio(), (std::vector<Audio>{kEscoOn, kOff}));
    EXPECT_EQ(dm_sync_record_count(), 0u);
    EXPECT_TRUE(sync_prims().empty());
}

TEST_F(PhoneSync, incoming_sco_is_accepted_with_the_sco_parameters) {
    play({{sim::Step::send, "sync_connection_request", {{"link_type", 0}}, {}},
          {sim::Step::expect, "accept_sync_connection",
           {{"tx_bandwidth", 8000}, {"rx_bandwidth", 8000}, {"latency", 5}, {"voice", 0x0060}, {"effort", 0},
            {"packet_types", 0x03C7}}, {}},
          {sim::Step::send, "sco_data", {{"count", 2}}, {'v'}}});
    EXPECT_EQ(audio(), std::vector<Audio>{kScoOn});
    ASSERT_EQ(hf_standin_sco.size(), 2u);
    EXPECT_EQ(hf_standin_sco[1][3], 'v');
    play({{sim::Step::send, "sync_disconnection", {{"reason", 0x13}}, {}}});
    EXPECT_EQ(audio(), (std::vector<Audio>{kScoOn, kOff}));
}

TEST_F(PhoneSync, outgoing_link_on_a_sniffing_acl_link_leaves_sniff_before_the_setup) {
    play({{sim::Step::send, "mode_change", {{"mode", 2}}, {}}});
    ASSERT_EQ(wire_->phone->link_mode(), 2);
    connect_while({{sim::Step::expect, "exit_sniff_mode", {}, {}},
                   {sim::Step::expect, "setup_sync_connection",
                    {{"tx_bandwidth", 8000}, {"rx_bandwidth", 8000}, {"latency", 12}, {"voice", 0x60},
                     {"effort", 1}, {"packet_types", 0x0388}}, {}}},
                  0x0388);
    ASSERT_EQ(sync_prims(), std::vector<uint16_t>{0x7C04});
    auto cfm = last_prim<DM_SYNC_CONNECT_CFM_T>(DM_SYNC_CONNECT_CFM);
    EXPECT_EQ(cfm.status, 0);
    EXPECT_EQ(cfm.handle, kSync);
    EXPECT_EQ(cfm.link_type, 2);
    EXPECT_EQ(cfm.tx_interval, 12);
    EXPECT_EQ(cfm.tx_len, 60);
    EXPECT_EQ(audio(), std::vector<Audio>{kEscoOn});
}

// Renegotiations of an outgoing eSCO link: the link, its record and its
// audio stay whatever the answer; only a disconnect ends them.
TEST_F(PhoneSync, esco_renegotiation_answers_the_owner_and_only_a_disconnect_ends_the_audio) {
    connect_while({{sim::Step::expect, "setup_sync_connection", {}, {}}}, 0x0388);
    ASSERT_EQ(audio(), std::vector<Audio>{kEscoOn});
    struct Row {
        const char *name;
        std::map<std::string, uint32_t> answer;  // how the phone answers the new parameters
        uint8_t status;
    } rows[] = {
        {"accepted", {}, 0x00},
        {"refused by the controller", {{"refuse_command", 0x12}}, 0x12},
        {"refused by the peer", {{"refuse", 0x1F}}, 0x1F},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        fake_up.clear();
        std::map<std::string, uint32_t> args = r.answer;
        args.insert({{"renegotiation", 1}, {"latency", 20}, {"effort", 2}, {"packet_types", 0x0380},
                     {"tx_bandwidth", 8000}, {"voice", 0x60}});
        wire_->phone->play({{sim::Step::expect, "setup_sync_connection", args, {}}});
        dm_sync_renegotiate(kSync, 20, 2, 0x0380);
        h_->run();
        pump();
        expect_played();
        ASSERT_EQ(sync_prims(), std::vector<uint16_t>{0x7C0F});
        EXPECT_EQ(last_prim<DM_SYNC_STATUS_T>(DM_SYNC_RENEGOTIATE_CFM).status, r.status);
        EXPECT_EQ(audio(), std::vector<Audio>{kEscoOn});
        EXPECT_EQ(dm_sync_record_count(), 1u);
        size_t before = hf_standin_sco.size();
        play({{sim::Step::send, "sco_data", {{"count", 1}}, {}}});
        EXPECT_EQ(hf_standin_sco.size(), before + 1);  // the link still carries voice
    }
    fake_up.clear();
    play({{sim::Step::send, "sync_changed", {{"interval", 6}}, {}}});  // the phone's own change
    EXPECT_EQ(sync_prims(), std::vector<uint16_t>{0x7C0E});

    fake_up.clear();
    wire_->phone->play({{sim::Step::expect, "sync_disconnect", {{"reason", 0x13}}, {}}});
    dm_sync_disconnect(kSync, 0x13);
    h_->run();
    pump();
    expect_played();
    ASSERT_EQ(sync_prims(), std::vector<uint16_t>{0x7C0A});
    EXPECT_EQ(last_prim<DM_SYNC_DISCONNECT_CFM_T>(DM_SYNC_DISCONNECT_CFM).status, 0);
    EXPECT_EQ(audio(), (std::vector<Audio>{kEscoOn, kOff}));
    EXPECT_EQ(dm_sync_record_count(), 0u);
}

TEST_F(PhoneSync, outgoing_sco_link_uses_the_sco_values_and_renegotiates_its_packet_types) {
    connect_while({{sim::Step::expect, "setup_sync_connection",
                    {{"tx_bandwidth", 8000}, {"rx_bandwidth", 8000}, {"latency", 5}, {"effort", 0},
                     {"packet_types", 0x03C7}}, {}}},
                  0x03C7);
    EXPECT_EQ(audio(), std::vector<Audio>{kScoOn});
    ASSERT_EQ(sync_prims(), std::vector<uint16_t>{0x7C04});
    EXPECT_EQ(last_prim<DM_SYNC_CONNECT_CFM_T>(DM_SYNC_CONNECT_CFM).link_type, 0);  // SCO
    fake_up.clear();
    wire_->phone->play({{sim::Step::expect, "change_packet_type", {{"packet_type", 0x0080}}, {}}});
    dm_sync_renegotiate(kSync, 5, 0, 0x0004);  // HV3 only
    h_->run();
    pump();
    expect_played();
    ASSERT_EQ(sync_prims(), std::vector<uint16_t>{0x7C0F});
    EXPECT_EQ(last_prim<DM_SYNC_STATUS_T>(DM_SYNC_RENEGOTIATE_CFM).status, 0);
    play({{sim::Step::send, "sync_disconnection", {{"reason", 0x13}}, {}}});
    EXPECT_EQ(sync_prims(), (std::vector<uint16_t>{0x7C0F, 0x7C09}));
    EXPECT_EQ(audio(), (std::vector<Audio>{kScoOn, kOff}));
}

// Links that fail as they come up end their record and their audio, and
// the next request is served (nothing is left holding the one link).
TEST_F(PhoneSync, a_link_that_fails_as_it_comes_up_ends_cleanly_and_the_next_one_is_accepted) {
    struct Row {
        const char *name;
        std::map<std::string, uint32_t> answer;
        std::vector<sim::Step> then;
    } rows[] = {
        {"eSCO reported with interval 0", {{"report_interval", 0}},
         {{sim::Step::expect, "sync_disconnect", {{"reason", 0x3B}}, {}}}},
        {"accept refused by the controller", {{"refuse_command", 0x0C}}, {}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        hf_standin_audio.clear();
        sim::Script s = {{sim::Step::send, "sync_connection_request", {{"link_type", 2}}, {}},
                         {sim::Step::expect, "accept_sync_connection", r.answer, {}}};
        s.insert(s.end(), r.then.begin(), r.then.end());
        play(s);
        EXPECT_EQ(audio(), std::vector<Audio>{kOff});
        EXPECT_EQ(dm_sync_record_count(), 0u);
        EXPECT_EQ(dm_acl_record_count(), 1u);  // the ACL link is untouched
    }
    hf_standin_audio.clear();
    play({{sim::Step::send, "sync_connection_request", {{"link_type", 2}}, {}},
          {sim::Step::expect, "accept_sync_connection", {}, {}},
          {sim::Step::send, "sync_disconnection", {}, {}}});
    EXPECT_EQ(audio(), (std::vector<Audio>{kEscoOn, kOff}));
}

// Synchronous events that match nothing, or come out of turn, change
// nothing: no primitive, no audio indication, no record, the ACL link stays.
TEST_F(PhoneSync, synchronous_events_for_unknown_links_or_out_of_turn_change_nothing) {
    struct Row {
        const char *name;
        sim::Step step;
    } rows[] = {
        {"complete for another address", {sim::Step::send, "sync_complete", {{"addr_xor", 1}}, {}}},
        {"complete without a request", {sim::Step::send, "sync_complete", {}, {}}},
        {"changed of an unknown handle", {sim::Step::send, "sync_changed", {{"handle", 0x0105}}, {}}},
        {"packet type changed of an unknown handle", {sim::Step::send, "packet_type_changed", {{"handle", 0x0105}}, {}}},
        {"disconnection of an unknown handle", {sim::Step::send, "sync_disconnection", {{"handle", 0x0105}}, {}}},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        wire_->phone->play({r.step});
        pump();
        EXPECT_TRUE(sync_prims().empty());
        EXPECT_TRUE(hf_standin_audio.empty());
        EXPECT_TRUE(hf_standin_sco.empty());
        EXPECT_EQ(dm_sync_record_count(), 0u);
        EXPECT_EQ(dm_acl_record_count(), 1u);
    }
    h_->sco({(uint8_t)kSync, (uint8_t)(kSync >> 8), 2, 1, 2});  // SCO data of no link: nobody listens
    EXPECT_TRUE(hf_standin_sco.empty());
    // A duplicate completion of a link that is up is only logged.
    play({{sim::Step::send, "sync_connection_request", {{"link_type", 2}}, {}},
          {sim::Step::expect, "accept_sync_connection", {}, {}},
          {sim::Step::send, "sync_complete", {}, {}},
          {sim::Step::send, "sync_changed", {}, {}}});
    EXPECT_EQ(audio(), std::vector<Audio>{kEscoOn});
    EXPECT_TRUE(sync_prims().empty());
    EXPECT_EQ(dm_sync_record_count(), 1u);
    // A request from an address without an ACL link is refused with 0x0D.
    play({{sim::Step::send, "sync_connection_request", {{"addr_xor", 1}}, {}}});
    bool refused = false;
    for (const auto &c : wire_->responder->commands())
        refused |= c.opcode == 0x040A && c.params.size() == 7 && c.params[0] == (kPhoneAddr[0] ^ 1) &&
                   c.params[6] == 0x0D;
    EXPECT_TRUE(refused);
    EXPECT_EQ(audio(), std::vector<Audio>{kEscoOn});
}

}  // namespace
