// The AVRCP manager on the whole stack (the connection manager over L2CAP,
// the SDP client, the device manager and HCI) against the scripted phone's
// remote-control target on the driven clock. The test plays the controller
// application: its requests go to AVRCP_QUEUE, the manager's answers reach
// a recorder on A2DP_APP_QUEUE. The capture decodes in tshark.
#include <gtest/gtest.h>
#include <stdio.h>

#include <map>
#include <string>
#include <vector>

#include "avrcp_manager.h"
#include "avrcp_metadata.h"
#include "cm_hf_user_phone.h"
#include "phone_steps.h"
#include "sim_run_command.h"
#include "tasks.h"

using sim::Script;
using sim::Step;

namespace {

const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};
constexpr uint16_t kPhoneCid = 0x0041;

// One recorded primitive. The payload stays owned by g_up until release_up, so pointers handed out
// by last remain good for the whole test, even when the vector grows.
struct Up {
    uint16_t type;
    void *payload;
};
std::vector<Up> g_up;

void app_recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    // One handler serves both the application queue and HF_QUEUE, so it drains the queue of
    // whichever task is running instead of a fixed one.
    while (sched_fetch(sched_current_task(), &event_class, &payload)) {
        if (event_class == AVRCP_PRIM && payload != nullptr) {
            g_up.push_back({static_cast<Primitive *>(payload)->type, payload});
            continue;
        }
        // Connection manager messages can own further buffers, which go before the record itself.
        // Nothing but AVRCP primitives is kept.
        if (event_class == CM_PRIM) CmFreeUpstreamPrimitive(event_class, payload);
        pfree(payload);
    }
}

// The real manager runs on AVRCP_QUEUE, while recorders stand in for the two application tasks.
// HF_QUEUE has one as well so that what the stack sends there is fetched and freed.
void register_avrcp(Scheduler *s) {
    sched_register_task(&AVRCP_QUEUE, AvrcpDeinit, AvrcpInit, AvrcpHandler, s, 0);
    sched_register_task(&A2DP_APP_QUEUE, nullptr, nullptr, app_recorder, s, 0);
    sched_register_task(&HF_QUEUE, nullptr, nullptr, app_recorder, s, 0);
}

void release_up() {
    for (Up &u : g_up) {
        AvrcpFreePrimitiveBuffers(u.payload);
        pfree(u.payload);
    }
    g_up.clear();
}

Script cat(Script a, const Script &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The head unit pages the phone, opens its AVCTP channel and reads its
// records (the target's among them).
Script phone_opens() {
    // The script is an ordered list: expect steps wait for what the head unit sends, send steps
    // are the phone's part. PSM 23 is AVCTP. Both directions of the L2CAP channel are configured
    // before the AVRCP steps use it, and the SDP answers come last.
    Script s = sim::phone_script("outgoing");
    s = cat(s, {
                   {Step::expect, "l2cap_connect_req", {{"psm", 23}}, {}},
                   {Step::send, "l2cap_connect_rsp", {{"result", 0}, {"dcid", kPhoneCid}}, {}},
                   {Step::expect, "l2cap_config_req", {}, {}},
                   {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
                   {Step::send, "l2cap_config_req", {{"mtu", 672}}, {}},
                   {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
                   {Step::send, "avrcp_channel", {}, {}},
               });
    return cat(s, sim::ag_sdp_serve(8, sim::AgSetup{}));
}

class AvrcpPhone : public ::testing::Test {
  protected:
    void SetUp() override {
        // The counts in taken start at zero with each fixture, so g_up has to start empty too, or
        // run_until would accept a primitive of an earlier test.
        g_up.clear();
        // The process id keeps test processes running side by side from writing to the same
        // capture.
        capture = ::testing::TempDir() + "avrcp_phone." + std::to_string(getpid()) + ".cap";
        ASSERT_TRUE(stack.up(register_avrcp));
        ASSERT_TRUE(stack.wire->capture(capture));
        post(AvrcpRegisterSdpRecordReqBuild(A2DP_APP_QUEUE, AVRCP_SERVICE_CONTROLLER, 0x0103, 2, "AVRCP demo (CT)",
                                            "ZRT"));
        // Each request waits for its confirmation before the next is posted, so a test body starts
        // with the record registered and the manager active.
        ASSERT_TRUE(run_until(AVRCP_REGISTER_SDP_RECORD_CFM));
        post(AvrcpActivateReqBuild(A2DP_APP_QUEUE));
        ASSERT_TRUE(run_until(AVRCP_ACTIVATE_CFM));
    }
    void TearDown() override {
        release_up();
        // A failed test leaves its capture behind for inspection.
        if (!HasFailure()) remove(capture.c_str());
    }
    void post(void *request) { sched_post(AVRCP_QUEUE, AVRCP_PRIM, request); }
    size_t count(uint16_t type) const {
        size_t n = 0;
        for (const Up &u : g_up) n += u.type == type;
        return n;
    }
    // Runs the driven clock until a primitive of that type arrived that
    // no earlier call took.
    bool run_until(uint16_t type, int tenths = 50) {
        // Each step advances the clock by 10 ms and there are ten steps per tenth, so the default
        // of 50 allows 5 seconds of driven time. A primitive that has already arrived is taken
        // without moving the clock.
        for (int i = 0; i < tenths * 10 && count(type) <= taken[type]; i++) {
            stack.h->advance_us(10000);
            if (!stack.wire->pump()) return false;
        }
        if (count(type) <= taken[type]) return false;
        // Counted only on success, so a call that timed out consumes nothing.
        taken[type]++;
        return true;
    }
    // How many primitives of each type run_until has taken, in order of arrival. It never exceeds
    // count(type).
    std::map<uint16_t, size_t> taken;
    // The primitive of that type the last run_until took.
    template <typename T>
    const T *last(uint16_t type) {
        // Finds the taken[type]-th primitive of the type, not the newest. If three have arrived
        // and two were taken, this is the second. Before the first successful run_until it returns
        // null.
        size_t n = 0;
        for (const Up &u : g_up)
            if (u.type == type && ++n == taken[type]) return static_cast<const T *>(u.payload);
        return nullptr;
    }
    void metadata(uint8_t label, uint8_t ctype, const std::vector<uint8_t> &payload) {
        post(AvrcpDataReqBuild(A2DP_APP_QUEUE, label, AVRCP_PROFILE_ID, ctype, AVRCP_SUBUNIT_PANEL, 0,
                               static_cast<uint32_t>(payload.size()), payload.data(), 0));
    }
    // A metadata command payload of the given PDU and parameters.
    static std::vector<uint8_t> pdu(uint8_t id, const std::vector<uint8_t> &params) {
        std::vector<uint8_t> p = {0x00, 0x00, 0x19, 0x58, id, 0x00, static_cast<uint8_t>(params.size() >> 8),
                                  static_cast<uint8_t>(params.size())};
        p.insert(p.end(), params.begin(), params.end());
        return p;
    }
    // The last metadata answer decoded as the controller application does.
    void *decoded(uint8_t *id) {
        // Parsing feeds the shared reassembly, so each received frame of a long answer should be
        // decoded exactly once and in order.
        return AvrcpMetadataParse(last<AVRCP_FRAME_IND_T>(AVRCP_METADATA_CFM), 0, id);
    }
    HfUserPhone stack;
    std::string capture;
};

TEST_F(AvrcpPhone, target_answers_info_keys_notifications_and_a_long_title_in_parts) {
    const std::string title(1100, 'T');
    // One count byte, then 8 header bytes and the text per attribute: 1 + 1108 + 14 + 13 = 1136
    // parameter bytes, too many for one packet.
    const std::vector<uint8_t> attributes = sim::avrcp_element_attributes({title, "Artist", "Album"});
    Script s = phone_opens();
    s = cat(s, {
                   {Step::expect, "avrcp_expect", {{"opcode", 0x30}}, {}},
                   {Step::send, "avrcp_answer", {}, sim::avrcp_unit_info_answer()},
                   {Step::expect, "avrcp_expect", {{"opcode", 0x31}}, {}},
                   {Step::send, "avrcp_answer", {}, sim::avrcp_subunit_info_answer()},
                   {Step::expect, "avrcp_expect", {{"opcode", 0x7C}, {"operation", 0x44}, {"released", 0}}, {}},
                   {Step::send, "avrcp_answer", {{"code", 9}}, {}},
                   {Step::expect, "avrcp_expect", {{"opcode", 0x7C}, {"operation", 0x44}, {"released", 1}}, {}},
                   {Step::send, "avrcp_answer", {{"code", 9}}, {}},
                   {Step::expect, "avrcp_expect", {{"pdu", 0x31}, {"event", 1}}, {}},
                   {Step::send, "avrcp_metadata", {{"pdu", 0x31}, {"code", 15}, {"event", 1}}, {1, 1}},
                   {Step::expect, "avrcp_expect", {{"pdu", 0x20}}, {}},
                   // 1136 parameter bytes: a start, a continue and an end
                   // packet, each sent on the controller's request; the
                   // AVCTP packets are cut to 300 bytes.
                   {Step::send, "avrcp_metadata", {{"pdu", 0x20}, {"mtu", 300}}, attributes},
                   {Step::expect, "avrcp_expect", {{"pdu", 0x40}, {"target", 0x20}}, {}},
                   {Step::send, "avrcp_continue", {{"mtu", 300}}, {}},
                   {Step::expect, "avrcp_expect", {{"pdu", 0x40}, {"target", 0x20}}, {}},
                   {Step::send, "avrcp_continue", {{"mtu", 300}}, {}},
                   {Step::send, "avrcp_metadata", {{"pdu", 0x31}, {"code", 13}, {"event", 1}}, {1, 2}},
                   {Step::expect, "avrcp_expect", {{"pdu", 0x30}}, {}},
                   {Step::send, "avrcp_metadata", {{"pdu", 0x30}}, sim::avrcp_play_status(240000, 1000, 2)},
                   {Step::expect, "avrcp_expect", {{"pdu", 0x20}}, {}},
                   {Step::send, "avrcp_metadata", {{"pdu", 0x20}}, attributes},
                   {Step::expect, "avrcp_expect", {{"pdu", 0x41}, {"target", 0x20}}, {}},
                   {Step::send, "avrcp_metadata", {{"pdu", 0x41}, {"code", 9}}, {}},
                   // The phone's own play key; the head unit accepts it.
                   {Step::send, "avrcp_command", {}, {0x7C, 0x44, 0x00}},
                   {Step::expect, "avrcp_expect", {{"response", 1}, {"opcode", 0x7C}, {"code", 9}}, {0x7C, 0x44, 0x00}},
               });
    // The whole conversation is loaded before the first request. The requests below have to follow
    // the order of its expect steps, so a new request needs its step at the matching place.
    stack.play(s);
    post(AvrcpConnectReqBuild(A2DP_APP_QUEUE, &kPhone));
    ASSERT_TRUE(run_until(AVRCP_CONNECT_CFM)) << stack.wire->phone->summary();
    auto *cfm = last<AVRCP_CONNECT_CFM_T>(AVRCP_CONNECT_CFM);
    ASSERT_EQ(cfm->result, 0);
    // The features come in a primitive of their own, drawn from the records the phone serves over
    // SDP. A service class of 0 marks a side for which no record was found.
    ASSERT_TRUE(run_until(AVRCP_REMOTE_FEATURES_IND)) << stack.wire->phone->summary();
    auto *features = last<AVRCP_REMOTE_FEATURES_IND_T>(AVRCP_REMOTE_FEATURES_IND);
    EXPECT_EQ(features->target.service_class, 0x110C);
    EXPECT_EQ(features->target.version, 0x0104);
    EXPECT_EQ(features->target.avctp_version, 0x0103);
    EXPECT_EQ(features->target.features, 0x0001);
    EXPECT_EQ(features->controller.service_class, 0) << "the phone offers no controller record";

    // The temporary vector lives until the end of the full expression, which is enough because the
    // builder copies the operands into its frame. The same holds for the subunit query below.
    post(AvrcpCommandReqBuild(A2DP_APP_QUEUE, 0, AVRCP_PROFILE_ID, AVRCP_CTYPE_STATUS, AVRCP_SUBUNIT_UNIT, 7, 6,
                              std::vector<uint8_t>{0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}.data(), 0));
    ASSERT_TRUE(run_until(AVRCP_UNIT_INFO_CFM)) << stack.wire->phone->summary();
    auto *unit = last<AVRCP_FRAME_IND_T>(AVRCP_UNIT_INFO_CFM);
    EXPECT_EQ(unit->code, AVRCP_RSP_STABLE);
    EXPECT_EQ(unit->subunit_type, AVRCP_SUBUNIT_UNIT);
    EXPECT_EQ(std::vector<uint8_t>(unit->operands, unit->operands + unit->operand_length), sim::avrcp_unit_info_answer());

    post(AvrcpCommandReqBuild(A2DP_APP_QUEUE, 0, AVRCP_PROFILE_ID, AVRCP_CTYPE_STATUS, AVRCP_SUBUNIT_UNIT, 7, 6,
                              std::vector<uint8_t>{0x31, 0x07, 0xFF, 0xFF, 0xFF, 0xFF}.data(), 0));
    ASSERT_TRUE(run_until(AVRCP_SUBUNIT_INFO_CFM)) << stack.wire->phone->summary();
    auto *subunit = last<AVRCP_FRAME_IND_T>(AVRCP_SUBUNIT_INFO_CFM);
    EXPECT_EQ(std::vector<uint8_t>(subunit->operands, subunit->operands + subunit->operand_length),
              sim::avrcp_subunit_info_answer());

    // Not wrapped in post, as this call queues its commands itself. A click becomes two of them,
    // press and release, hence the two confirmations awaited next; last then gives the one for the
    // release.
    AvrcpPassThroughReqBuild(A2DP_APP_QUEUE, 0, 1, AVRCP_OPID_PLAY, AVRCP_BUTTON_CLICK);
    ASSERT_TRUE(run_until(AVRCP_PASS_THROUGH_CFM));
    ASSERT_TRUE(run_until(AVRCP_PASS_THROUGH_CFM)) << "press and release";
    EXPECT_EQ(last<AVRCP_FRAME_IND_T>(AVRCP_PASS_THROUGH_CFM)->code, AVRCP_RSP_ACCEPTED);

    // The parameters are event 1 and a 4-byte interval of 0. The first answer is only interim; the
    // changed answer to this same registration arrives after the long title.
    metadata(1, AVRCP_CTYPE_NOTIFY, pdu(0x31, {1, 0, 0, 0, 0}));
    ASSERT_TRUE(run_until(AVRCP_METADATA_CFM));
    EXPECT_EQ(last<AVRCP_FRAME_IND_T>(AVRCP_METADATA_CFM)->code, AVRCP_RSP_INTERIM);

    AvrcpMetadataReassemblyReset();
    // Eight identifier bytes and an attribute count of 0, which in AVRCP asks for all attributes.
    metadata(2, AVRCP_CTYPE_STATUS, pdu(0x20, {0, 0, 0, 0, 0, 0, 0, 0, 0}));
    for (int part = 0; part < 3; part++) {
        ASSERT_TRUE(run_until(AVRCP_METADATA_CFM)) << part << " " << stack.wire->phone->summary();
        uint8_t id = 0xFF;
        void *d = decoded(&id);
        // The first two parts decode to PDU 0, and the phone sends the next part only when asked:
        // PDU 0x40 names the answer to go on with, 0x20. The third part completes the message, so
        // no further request follows it.
        if (part < 2) {
            EXPECT_EQ(id, 0) << "incomplete after part " << part;
            if (d != nullptr) AvrcpMetadataFree(id, 0, d);
            metadata(2, AVRCP_CTYPE_CONTROL, pdu(0x40, {0x20}));
            continue;
        }
        ASSERT_EQ(id, 0x20);
        ASSERT_NE(d, nullptr);
        auto *e = static_cast<AVRCP_ELEMENT_ATTRIBUTES_T *>(d);
        ASSERT_EQ(e->n, 3);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(e->values[0]), e->lengths[0]), title);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(e->values[2]), e->lengths[2]), "Album");
        AvrcpMetadataFree(id, 0, d);
    }

    // No request is posted for this one: the script sends the changed notification right after the
    // last title part. It has to be taken here, or the play status check below would decode it
    // instead.
    ASSERT_TRUE(run_until(AVRCP_METADATA_CFM));
    EXPECT_EQ(last<AVRCP_FRAME_IND_T>(AVRCP_METADATA_CFM)->code, AVRCP_RSP_CHANGED) << "paused";

    metadata(3, AVRCP_CTYPE_STATUS, pdu(0x30, {}));
    ASSERT_TRUE(run_until(AVRCP_METADATA_CFM));
    uint8_t id = 0;
    void *d = decoded(&id);
    ASSERT_EQ(id, 0x30);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(static_cast<AVRCP_PLAY_STATUS_T *>(d)->song_length_ms, 240000u);
    EXPECT_EQ(static_cast<AVRCP_PLAY_STATUS_T *>(d)->play_status, 2);
    AvrcpMetadataFree(id, 0, d);

    // A long answer given up after its first part.
    AvrcpMetadataReassemblyReset();
    metadata(4, AVRCP_CTYPE_STATUS, pdu(0x20, {0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Takes the first part without decoding it. Skipping this wait would let the next run_until
    // return that part in place of the answer to the abort.
    ASSERT_TRUE(run_until(AVRCP_METADATA_CFM));
    metadata(4, AVRCP_CTYPE_CONTROL, pdu(0x41, {0x20}));
    ASSERT_TRUE(run_until(AVRCP_METADATA_CFM));
    EXPECT_EQ(last<AVRCP_FRAME_IND_T>(AVRCP_METADATA_CFM)->code, AVRCP_RSP_ACCEPTED);
    AvrcpMetadataReassemblyReset();

    ASSERT_TRUE(run_until(AVRCP_PASS_THROUGH_CMD_IND));
    auto *key = last<AVRCP_FRAME_IND_T>(AVRCP_PASS_THROUGH_CMD_IND);
    // The answer repeats the label, subunit and operands of the key command, since the label is
    // what pairs it with the command. The script checks for 7C 44 00 with code 9. The builder
    // copies the operands, so the recorded key stays owned by g_up.
    post(AvrcpResBuild(A2DP_APP_QUEUE, key->label, AVRCP_PROFILE_ID, AVRCP_RSP_ACCEPTED, key->subunit_type,
                       key->subunit_id, key->operand_length, key->operands, 0));
    // The last answer has no confirmation to wait for here, so the clock runs on until the script
    // has seen it. The phone's list of problems is only complete after that.
    ASSERT_TRUE(stack.run_until_played(20)) << stack.wire->phone->summary();
    EXPECT_TRUE(stack.wire->phone->problems().empty()) << stack.wire->phone->summary();

    const std::string avctp = tshark_matching(capture, "btavctp");
    // Lower bounds only, so extra packets do not fail the test. The last filter must match
    // nothing: no malformed frame and no expert error in the capture.
    EXPECT_GE(line_count(avctp), 20u) << avctp;
    EXPECT_GE(line_count(tshark_matching(capture, "btavrcp")), 10u) << avctp;
    EXPECT_EQ(tshark_matching(capture, "_ws.malformed || _ws.expert.severity == error"), "");
}

}  // namespace
