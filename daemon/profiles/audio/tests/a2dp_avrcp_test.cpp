// The AVRCP side of the A2DP application between the rig's recorder on the
// AVRCP manager's queue and the head-unit events: the connect timing after
// A2DP comes up, the registrations and the kept key once the channel is up,
// the phone's answers turned into events, and answers that are dropped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>

#include "a2dp_avrcp.h"
#include "a2dp_rig.h"
#include "av_api.h"
#include "avrcp_app_api.h"
#include "avrcp_metadata.h"
#include "hfp_api.h"

namespace {

// Copying the bytes out by the request's own length gives a value that can be compared with the
// expected arrays and that no longer depends on the recorded message.
Bytes frame_of(const AvRigMessage *m) {
    const auto *r = m->as<AVRCP_FRAME_REQ_T>();
    return Bytes(r->frame, r->frame + r->length);
}

// The frames stay in the order the recorder returns them, so comparing the whole vector checks
// count and order as well as content; an empty result means nothing of this type was sent.
std::vector<Bytes> frames(uint16_t type) {
    std::vector<Bytes> out;
    for (const AvRigMessage *m : a2dp_rig_avrcp_sent(type)) out.push_back(frame_of(m));
    return out;
}

bool called(const std::string &what) {
    return std::find(a2dp_rig.calls.begin(), a2dp_rig.calls.end(), what) != a2dp_rig.calls.end();
}

// Commands as the phone receives them: label 1, profile 0x110E, panel.
const Bytes kRegisterTrack = {0x10, 0x11, 0x0E, 0x03, 0x48, 0x00, 0x00, 0x19, 0x58, 0x31,
                              0x00, 0x00, 0x05, 0x02, 0x00, 0x00, 0x00, 0x00};
// It differs from the track registration in the event id alone, 0x01 instead of 0x02. The declared
// length 5 is that id plus a four-byte interval, which is zero here.
const Bytes kRegisterPlayStatus = {0x10, 0x11, 0x0E, 0x03, 0x48, 0x00, 0x00, 0x19, 0x58, 0x31,
                                   0x00, 0x00, 0x05, 0x01, 0x00, 0x00, 0x00, 0x00};
// The nine parameter bytes are an eight-byte zero identifier, which selects the playing track, and
// an attribute count of zero, which asks for all attributes.
const Bytes kGetElementAttributes = {0x10, 0x11, 0x0E, 0x01, 0x48, 0x00, 0x00, 0x19, 0x58, 0x20, 0x00,
                                     0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kGetPlayStatus = {0x10, 0x11, 0x0E, 0x01, 0x48, 0x00, 0x00, 0x19, 0x58, 0x30, 0x00, 0x00, 0x00};

// The top bit of the operation tells release from press: play is 0x44 pressed and 0xC4 released,
// which is why tests build the second frame of a key with operation | 0x80. The final zero says
// that no operand data follows.
Bytes pass_through(uint8_t operation) { return {0x00, 0x11, 0x0E, 0x00, 0x48, 0x7C, operation, 0x00}; }

// One element attribute entry: id, UTF-8, length, value.
Bytes attribute(uint32_t id, const std::string &value) {
    // Id and length go out high byte first, and 0x006A is the character set number of UTF-8. A
    // 600-byte value has the length bytes 0x02 0x58 and makes an entry of 8 + 600 = 608 bytes.
    Bytes b = {static_cast<uint8_t>(id >> 24), static_cast<uint8_t>(id >> 16), static_cast<uint8_t>(id >> 8),
               static_cast<uint8_t>(id), 0x00, 0x6A, static_cast<uint8_t>(value.size() >> 8),
               static_cast<uint8_t>(value.size())};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

class AvrcpController : public ::testing::Test {
protected:
    // The instance pointer is taken once, after the start. The connect delay test restarts the rig
    // for each case and reads a2dp_instance afresh instead of using this copy.
    void SetUp() override {
        s = a2dp_rig_start();
        inst = a2dp_instance;
        a2dp_rig.current_addr = kA2dpRigPeer;
    }
    void TearDown() override {
        a2dp_rig_stop(s);
    }
    std::string log() const { return log_file.text(); }
    // Plays the manager's answer to a connect. Success carries connection 0, the id the tests'
    // disconnects use, while a nonzero result carries AVRCP_NO_CONNECTION. The scheduler runs
    // before the return, so callers can check the effects at once.
    void connect_cfm(uint8_t result) {
        auto *cfm = a2dp_rig_avrcp_prim<AVRCP_CONNECT_CFM_T>(AVRCP_CONNECT_CFM);
        cfm->result = result;
        cfm->peer = kA2dpRigPeer;
        cfm->mtu = 672;
        cfm->connection = result == 0 ? 0 : AVRCP_NO_CONNECTION;
        a2dp_rig_avrcp_up(cfm);
        a2dp_rig_run(s);
    }
    // A2DP up and the AVCTP channel with it; what was sent so far is forgotten.
    void channel_up() {
        // The confirm is fed in without waiting for the 2 s connect timer. The 300 ms then let the
        // play status registration, due at 200 ms, and a kept key, due at 300 ms, go out before
        // the recorder is cleared, so a test sees only the traffic it causes itself.
        a2dp_rig_connect_ind(s);
        connect_cfm(0);
        a2dp_rig_advance(s, 300000);
        a2dp_rig_forget();
        a2dp_rig.calls.clear();
    }
    void frame_up(uint16_t type, const Bytes &frame) {
        a2dp_rig_avrcp_up(AvrcpFrameIndBuild(type, frame.data(), static_cast<uint32_t>(frame.size()), 0));
        a2dp_rig_run(s);
    }
    // The phone's metadata answer with label 1.
    void answer(uint8_t code, uint8_t pdu, const Bytes &parameters, uint8_t packet_type = 0,
                int declared = -1) {
        // A negative value means the length is taken from the parameters; any other value goes
        // into the header as given, so that the declared length can differ from the bytes carried.
        const uint16_t length = declared < 0 ? static_cast<uint16_t>(parameters.size()) : static_cast<uint16_t>(declared);
        // 0x12 is label 1 with the response bit set. The packet type sits at byte 10, the length
        // at bytes 11 and 12, and the parameters begin at byte 13.
        Bytes f = {0x12, 0x11, 0x0E, code, 0x48, 0x00, 0x00, 0x19, 0x58, pdu, packet_type,
                   static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length)};
        f.insert(f.end(), parameters.begin(), parameters.end());
        frame_up(AVRCP_METADATA_CFM, f);
    }
    Scheduler *s = nullptr;
    A2DP_INSTANCE_T *inst = nullptr;
    A2dpRigLog log_file{"a2dp_avrcp_test"};
};

TEST_F(AvrcpController, registers_the_controller_record_and_activates_once_it_is_in) {
    a2dp_rig_forget();
    startActivate();
    a2dp_rig_run(s);
    auto records = a2dp_rig_avrcp_sent(AVRCP_REGISTER_SDP_RECORD_REQ);
    ASSERT_EQ(records.size(), 1u);
    const auto *req = records[0]->as<AVRCP_REGISTER_SDP_RECORD_REQ_T>();
    EXPECT_EQ(req->queue, A2DP_APP_QUEUE);
    EXPECT_EQ(req->service_class, AVRCP_SERVICE_CONTROLLER);
    EXPECT_EQ(req->version, 0x0103);
    EXPECT_EQ(req->features, 2);
    EXPECT_STREQ(req->service_name, "AVRCP demo (CT)");
    EXPECT_STREQ(req->provider_name, "ZRT");
    struct Case {
        const char *name;
        uint8_t result;
        size_t activations;
    } cases[] = {{"refused", 0x1A, 0}, {"registered", 0, 1}};
    // The refusal comes first, on the same running application, so this also shows that a refused
    // record does not keep a later successful confirm from activating. The recorder is cleared
    // each time, so the count belongs to one case.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        a2dp_rig_forget();
        auto *cfm = a2dp_rig_avrcp_prim<AVRCP_REGISTER_SDP_RECORD_CFM_T>(AVRCP_REGISTER_SDP_RECORD_CFM);
        cfm->result = c.result;
        cfm->service_class = AVRCP_SERVICE_CONTROLLER;
        a2dp_rig_avrcp_up(cfm);
        a2dp_rig_run(s);
        EXPECT_EQ(a2dp_rig_avrcp_sent(AVRCP_ACTIVATE_REQ).size(), c.activations);
    }
}

TEST_F(AvrcpController, connects_2s_after_a2dp_comes_up_then_after_the_phone_types_own_delay) {
    // Types 0 and 102 connect at the common 2 s; the other types listed each have a longer delay.
    struct Case {
        uint32_t phonetype;
        uint64_t connect_ms;
    } cases[] = {{0, 2000}, {102, 2000}, {3, 3500}, {201, 4400}, {101, 4800}, {1101, 6000}};
    for (const Case &c : cases) {
        SCOPED_TRACE("phone type " + std::to_string(c.phonetype));
        a2dp_rig_stop(s);
        s = a2dp_rig_start();
        a2dp_rig.current_addr = kA2dpRigPeer;
        // The type is set after the restart and before A2DP comes up, so it is in place when the
        // connect is armed.
        g_phonetype = c.phonetype;
        a2dp_rig_connect_ind(s);
        // Stopping 10 ms short of the deadline and then stepping over it pins the delay from both
        // sides. For type 3 that is 3,490,000 us with no request, then 10,000 us more and exactly
        // one.
        a2dp_rig_advance(s, c.connect_ms * 1000 - 10000);
        EXPECT_TRUE(a2dp_rig_avrcp_sent(AVRCP_CONNECT_REQ).empty()) << "not before";
        a2dp_rig_advance(s, 10000);
        auto sent = a2dp_rig_avrcp_sent(AVRCP_CONNECT_REQ);
        ASSERT_EQ(sent.size(), 1u);
        const auto *req = sent[0]->as<AVRCP_CONNECT_REQ_T>();
        EXPECT_EQ(req->queue, A2DP_APP_QUEUE);
        EXPECT_TRUE(cmnBdAddrEq(&req->peer, &kA2dpRigPeer));
        EXPECT_EQ(a2dp_instance->avrcp_slots[0].state, static_cast<uint32_t>(AVRCP_SLOT_CONNECTING));
    }
}

TEST_F(AvrcpController, three_armed_connects_without_a_channel_then_none_until_one_comes_up) {
    a2dp_rig_connect_ind(s);  // arms the first
    for (int attempt = 1; attempt <= 4; attempt++) {
        SCOPED_TRACE("attempt " + std::to_string(attempt));
        if (attempt > 1) avrcp_connect_startdelay(2000);
        a2dp_rig_advance(s, 2000000);
        // The first three attempts each send a request. The fourth is armed in the same way but
        // sends none, because the failed confirms in between do not reset the count.
        EXPECT_EQ(a2dp_rig_avrcp_sent(AVRCP_CONNECT_REQ).size(), attempt <= 3 ? 1u : 0u);
        connect_cfm(AVRCP_RESULT_CONNECT_FAILED);
        a2dp_rig_forget();
    }
    // Only the result matters here: a successful confirm sets the count back to zero even though
    // the last attempt sent no request.
    connect_cfm(0);
    EXPECT_EQ(avrcp_connect_count, 0);
    // The channel is taken down again so that the next armed connect starts without one, as the
    // earlier attempts did.
    auto *gone = a2dp_rig_avrcp_prim<AVRCP_DISCONNECT_IND_T>(AVRCP_DISCONNECT_IND);
    gone->connection = 0;
    a2dp_rig_avrcp_up(gone);
    a2dp_rig_run(s);
    a2dp_rig_forget();
    avrcp_connect_startdelay(2000);
    a2dp_rig_advance(s, 2000000);
    EXPECT_EQ(a2dp_rig_avrcp_sent(AVRCP_CONNECT_REQ).size(), 1u) << "a channel in between starts the count over";
}

TEST_F(AvrcpController, a_track_query_while_the_connect_is_armed_sends_one_connect_request) {
    a2dp_rig_connect_ind(s);  // arms the connect 2 s later
    GetElementAttributescommand();  // no channel: its own connect 1 s later
    // Three seconds cover both due times, 1 s for the query and 2 s for A2DP. No confirm is
    // played, so the single request shows that the two timers do not each send one.
    a2dp_rig_advance(s, 3000000);
    EXPECT_EQ(a2dp_rig_avrcp_sent(AVRCP_CONNECT_REQ).size(), 1u);
}

TEST_F(AvrcpController, channel_up_registers_track_at_once_play_status_at_200ms_and_the_kept_key_at_300ms) {
    a2dp_rig_connect_ind(s);
    EXPECT_EQ(a2dp_Play(), 0) << "AVRCP down: the key is kept";
    EXPECT_EQ(avrcp_first_play, 1u);
    a2dp_rig_forget();
    connect_cfm(0);
    EXPECT_EQ(avrcpOpen, 1);
    EXPECT_TRUE(called("ML"));
    EXPECT_EQ(inst->avrcp_slots[0].state, static_cast<uint32_t>(AVRCP_SLOT_CONNECTED));
    EXPECT_EQ(frames(AVRCP_METADATA_COMMAND_REQ), std::vector<Bytes>{kRegisterTrack});
    // The steps add up from the confirm: 190 ms has only the track registration, 200 ms adds play
    // status, 290 ms still has no key, and 300 ms brings the press and release of play. Each check
    // just before a deadline would catch a timer that fires early.
    a2dp_rig_advance(s, 190000);
    EXPECT_EQ(frames(AVRCP_METADATA_COMMAND_REQ).size(), 1u);
    a2dp_rig_advance(s, 10000);
    EXPECT_EQ(frames(AVRCP_METADATA_COMMAND_REQ), (std::vector<Bytes>{kRegisterTrack, kRegisterPlayStatus}));
    a2dp_rig_advance(s, 90000);
    EXPECT_TRUE(frames(AVRCP_COMMAND_REQ).empty());
    a2dp_rig_advance(s, 10000);
    EXPECT_EQ(frames(AVRCP_COMMAND_REQ), (std::vector<Bytes>{pass_through(0x44), pass_through(0xC4)}));
    EXPECT_EQ(avrcp_first_play, 0u);
}

TEST_F(AvrcpController, music_keys_with_the_channel_go_out_at_once_and_without_it_connect_first) {
    struct Case {
        const char *name;
        uint8_t (*key)(void);
        uint8_t operation;
        // The value avrcp_first_play holds while the key waits for a channel, a different one for
        // each key; zero means no key is kept.
        uint32_t kept;
    } cases[] = {
        {"play", a2dp_Play, 0x44, 1}, {"pause", a2dp_Pause, 0x46, 2},
        {"next", a2dp_Next, 0x4B, 3}, {"previous", a2dp_Last, 0x4C, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        a2dp_rig_stop(s);
        s = a2dp_rig_start();
        a2dp_rig.current_addr = kA2dpRigPeer;
        channel_up();
        EXPECT_EQ(c.key(), 1);
        a2dp_rig_run(s);
        EXPECT_EQ(frames(AVRCP_COMMAND_REQ),
                  (std::vector<Bytes>{pass_through(c.operation),
                                      pass_through(static_cast<uint8_t>(c.operation | 0x80))}));
        // The second half of each case runs without the channel. The key then returns 0 and is
        // kept, a connect follows after 990 + 10 ms, and the same press and release pair appears
        // only once the channel has been confirmed and 300 ms have passed.
        auto *gone = a2dp_rig_avrcp_prim<AVRCP_DISCONNECT_IND_T>(AVRCP_DISCONNECT_IND);
        gone->connection = 0;
        a2dp_rig_avrcp_up(gone);
        a2dp_rig_run(s);
        a2dp_rig_forget();
        EXPECT_EQ(c.key(), 0);
        EXPECT_EQ(avrcp_first_play, c.kept);
        a2dp_rig_advance(s, 990000);
        EXPECT_TRUE(a2dp_rig_avrcp_sent(AVRCP_CONNECT_REQ).empty());
        a2dp_rig_advance(s, 10000);
        EXPECT_TRUE(frames(AVRCP_COMMAND_REQ).empty()) << "no key without the channel";
        EXPECT_FALSE(a2dp_rig_avrcp_sent(AVRCP_CONNECT_REQ).empty()) << "a second later";
        connect_cfm(0);
        a2dp_rig_advance(s, 300000);
        EXPECT_EQ(frames(AVRCP_COMMAND_REQ),
                  (std::vector<Bytes>{pass_through(c.operation),
                                      pass_through(static_cast<uint8_t>(c.operation | 0x80))}));
    }
}

TEST_F(AvrcpController, interim_play_status_reports_playing_or_paused_and_seeking_reports_nothing) {
    struct Case {
        uint8_t status;
        // For statuses 0, 1 and 2 the starting value is the opposite of the expected one, so a
        // missed update shows. For the seeking statuses 3 and 4 it equals the expected one, once 1
        // and once 0, to show that seeking leaves either value alone.
        uint32_t before;
        std::vector<std::string> calls;
        uint32_t after;
    } cases[] = {
        {1, 0, {"MB", "MU"}, 1},
        {2, 1, {"MA paused", "MU"}, 0},
        {0, 1, {"MA paused", "MU"}, 0},
        {3, 1, {}, 1},
        {4, 0, {}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("status " + std::to_string(c.status));
        a2dp_rig_stop(s);
        s = a2dp_rig_start();
        a2dp_rig.current_addr = kA2dpRigPeer;
        channel_up();
        // Set after channel_up, so nothing in the connection setup can overwrite the starting
        // value.
        streaming_state = c.before;
        answer(AVRCP_RSP_INTERIM, 0x31, {0x01, c.status});
        std::vector<std::string> events;
        // Calls other than these three are left out, since the case is about the playing and
        // paused reports and their order.
        for (const std::string &call : a2dp_rig.calls)
            if (call == "MB" || call == "MA paused" || call == "MU") events.push_back(call);
        EXPECT_EQ(events, c.calls);
        EXPECT_EQ(streaming_state, c.after);
        EXPECT_EQ(avrcp_playstatus_registered, 1);
    }
}

TEST_F(AvrcpController, track_change_asks_the_attributes_and_their_answer_is_the_music_information) {
    channel_up();
    answer(AVRCP_RSP_INTERIM, 0x31, {0x02, 0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(avrcp_track_registered, 1);
    EXPECT_EQ(frames(AVRCP_METADATA_COMMAND_REQ), std::vector<Bytes>{kGetElementAttributes});
    // The title tests two rules at once. It is longer than the 128-byte field, and its bytes 10 to
    // 13 are a carriage return, a line feed, 0xFF and a zero, each of which must become one space
    // so that the text after them keeps its position.
    std::string title(200, 'T');
    title[10] = '\r';
    title[11] = '\n';
    title[12] = '\xFF';
    title[13] = '\0';
    // The leading byte is the number of entries. Ids 4, 5 and 7 carry decimal text that must
    // arrive as numbers, so "07" becomes 7; id 6 is left out, which shows that the ids need not be
    // consecutive.
    Bytes params = {6};
    for (const Bytes &a : {attribute(1, title), attribute(2, "Band"), attribute(3, "LP"), attribute(4, "07"),
                           attribute(5, "12"), attribute(7, "245000")})
        params.insert(params.end(), a.begin(), a.end());
    answer(AVRCP_RSP_STABLE, 0x20, params);
    ASSERT_EQ(a2dp_rig.music_info.size(), 1u);
    const MusicInfo &mi = a2dp_rig.music_info[0];
    std::string expected_title(128, 'T');
    expected_title.replace(10, 4, "    ");
    // The cut title fills the field to its last byte and leaves no room for a terminator, so it is
    // compared by size. The shorter artist and album can be compared as C strings.
    EXPECT_EQ(std::string(mi.title, sizeof mi.title), expected_title) << "cut to 128 bytes, line breaks cleaned";
    EXPECT_STREQ(mi.artist, "Band");
    EXPECT_STREQ(mi.album, "LP");
    EXPECT_EQ(mi.track_number, 7u);
    EXPECT_EQ(mi.total_tracks, 12u);
    EXPECT_EQ(mi.playing_time_ms, 245000u);
    EXPECT_NE(log().find("name            : TTTTTTTTTT    TTT"), std::string::npos);
}

TEST_F(AvrcpController, changed_notifications_register_again_and_play_status_is_polled_while_playing) {
    channel_up();
    // The interim answers mark both events as registered; a change for an event that is not
    // registered would be dropped. The track one also triggers an attribute request, which is why
    // the recorder is cleared afterwards.
    for (const Bytes &registration : {Bytes{0x01, 0x01}, Bytes{0x02, 0, 0, 0, 0, 0, 0, 0, 0}}) {
        answer(AVRCP_RSP_INTERIM, 0x31, registration);
    }
    a2dp_rig_forget();
    // A changed answer uses up its registration, so each one must lead to a new register command,
    // in the order the changes came in.
    answer(AVRCP_RSP_CHANGED, 0x31, {0x01, 0x02});
    answer(AVRCP_RSP_CHANGED, 0x31, {0x02, 0, 0, 0, 0, 0, 0, 0, 1});
    EXPECT_EQ(frames(AVRCP_METADATA_COMMAND_REQ), (std::vector<Bytes>{kRegisterPlayStatus, kRegisterTrack}));
    a2dp_rig_forget();
    streaming_state = 0;
    avrcp_GetPlayStatus();
    EXPECT_TRUE(frames(AVRCP_METADATA_COMMAND_REQ).empty()) << "not while paused";
    streaming_state = 1;
    avrcp_GetPlayStatus();
    a2dp_rig_run(s);
    EXPECT_EQ(frames(AVRCP_METADATA_COMMAND_REQ), std::vector<Bytes>{kGetPlayStatus});
    // Two four-byte numbers, high byte first, and a status: 0x0003BD08 is 245000 ms of length,
    // 0x00007530 is 30000 ms of position, and 1 is playing. They reach the event as
    // MP245000,30000,1.
    answer(AVRCP_RSP_STABLE, 0x30, {0x00, 0x03, 0xBD, 0x08, 0x00, 0x00, 0x75, 0x30, 0x01});
    EXPECT_TRUE(called("MP245000,30000,1"));
}

TEST_F(AvrcpController, answers_to_nothing_and_hostile_answers_are_dropped_with_a_log_line) {
    channel_up();
    struct Case {
        const char *name;
        std::function<void()> ask;  // the request the answer follows, if any
        uint8_t code;
        uint8_t pdu;
        Bytes parameters;
        int declared;
        const char *line;
    } cases[] = {
        {"play status nobody asked", [] {}, AVRCP_RSP_STABLE, 0x30, {0, 0, 0, 1, 0, 0, 0, 1, 1}, -1,
         "answer 0x30 to no request: dropped"},
        {"attributes nobody asked", [] {}, AVRCP_RSP_STABLE, 0x20, attribute(1, "X"), -1,
         "answer 0x20 to no request: dropped"},
        {"change nobody registered", [] {}, AVRCP_RSP_CHANGED, 0x31, {0x05, 0, 0, 0, 0}, -1,
         "notification of event 5 nobody registered: dropped"},
        {"attribute longer than the answer", [] { GetElementAttributescommand(); }, AVRCP_RSP_STABLE, 0x20,
         {1, 0, 0, 0, 1, 0, 0x6A, 0xFF, 0xF0, 'A'}, -1, "metadata answer 0x20 of 18 bytes malformed: dropped"},
        {"count beyond the answer", [] { GetElementAttributescommand(); }, AVRCP_RSP_STABLE, 0x20, {200}, -1,
         "metadata answer 0x20 of 9 bytes malformed: dropped"},
        {"play-status change after the channel forgot its registrations", [] { avrcp_metadata_channel_reset(); },
         AVRCP_RSP_CHANGED, 0x31, {0x01, 0x02}, -1, "notification of event 1 nobody registered: dropped"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        c.ask();
        // The request from ask has to leave before the recorder is cleared; otherwise it would
        // count as something sent because of the answer.
        a2dp_rig_run(s);
        a2dp_rig_forget();
        a2dp_rig.calls.clear();
        // The search starts at the log's size before the answer, so a line written by an earlier
        // case cannot satisfy this one. The logged sizes count eight header bytes with the
        // parameters: 8 + 10 = 18 for the overlong attribute and 8 + 1 = 9 for the lone count.
        const size_t before = log().size();
        answer(c.code, c.pdu, c.parameters, 0, c.declared);
        EXPECT_TRUE(a2dp_rig.music_info.empty());
        EXPECT_TRUE(a2dp_rig.calls.empty());
        EXPECT_TRUE(a2dp_rig.avrcp.empty()) << "nothing sent for it";
        EXPECT_NE(log().find(c.line, before), std::string::npos) << log().substr(before);
    }
}

TEST_F(AvrcpController, a_long_answer_is_asked_for_part_by_part_and_one_that_never_ends_is_aborted) {
    channel_up();
    GetElementAttributescommand();
    a2dp_rig_run(s);
    a2dp_rig_forget();
    // PDU 0x40 asks for the next part and 0x41 aborts; the one parameter of both, 0x20, names the
    // answer concerned.
    const Bytes ask_rest = {0x10, 0x11, 0x0E, 0x00, 0x48, 0x00, 0x00, 0x19, 0x58, 0x40, 0x00, 0x00, 0x01, 0x20};
    const Bytes abort = {0x10, 0x11, 0x0E, 0x00, 0x48, 0x00, 0x00, 0x19, 0x58, 0x41, 0x00, 0x00, 0x01, 0x20};
    // One count byte and a 608-byte entry make 609 bytes, sent as 502 and 107. The first part
    // holds the entry's header and 493 characters, so the title is complete only when the second
    // is joined to it.
    Bytes params = {1};
    const Bytes title = attribute(1, std::string(600, 'T'));
    params.insert(params.end(), title.begin(), title.end());
    answer(AVRCP_RSP_STABLE, 0x20, Bytes(params.begin(), params.begin() + 502), AVRCP_PACKET_START);
    EXPECT_EQ(frames(AVRCP_METADATA_COMMAND_REQ), std::vector<Bytes>{ask_rest});
    EXPECT_TRUE(a2dp_rig.music_info.empty());
    answer(AVRCP_RSP_STABLE, 0x20, Bytes(params.begin() + 502, params.end()), AVRCP_PACKET_END);
    ASSERT_EQ(a2dp_rig.music_info.size(), 1u);
    EXPECT_EQ(std::string(a2dp_rig.music_info[0].title, 128), std::string(128, 'T'));

    a2dp_rig_forget();
    const Bytes part(502, 'x');
    answer(AVRCP_RSP_STABLE, 0x20, part, AVRCP_PACKET_START);
    // The number of parts that are still answered with a request for more. The start part and the
    // loop deliver asked + 1 parts, and the last of them gets the abort; the log line's 132 parts
    // make asked 131.
    const size_t asked = AVRCP_METADATA_MAX_BYTES / AVRCP_FRAGMENT_PARAMETER_BYTES + 1;
    for (size_t i = 1; i < asked + 1; i++) answer(AVRCP_RSP_STABLE, 0x20, part, AVRCP_PACKET_CONTINUE);
    std::vector<Bytes> expected(asked, ask_rest);
    expected.push_back(abort);
    EXPECT_EQ(frames(AVRCP_METADATA_COMMAND_REQ), expected);
    EXPECT_NE(log().find("answer 0x20 still not complete after 132 parts: dropped"), std::string::npos);

    // Parts small enough to stay in the reassembly: after the abort a late
    // end part completes nothing, and the next answer's parts count afresh.
    GetElementAttributescommand();
    a2dp_rig_run(s);
    a2dp_rig_forget();
    // The entry declares a value of asked + 1 bytes but brings none of them. The loop's continue
    // parts deliver asked bytes and the late end part exactly the missing one, so if the abort had
    // left the collected parts in place, that end part would complete a valid title.
    const Bytes small_head = {1, 0x00, 0x00, 0x00, 0x01, 0x00, 0x6A, 0x00, static_cast<uint8_t>(asked + 1)};
    answer(AVRCP_RSP_STABLE, 0x20, small_head, AVRCP_PACKET_START);
    for (size_t i = 1; i < asked + 1; i++) answer(AVRCP_RSP_STABLE, 0x20, {'t'}, AVRCP_PACKET_CONTINUE);
    EXPECT_EQ(frames(AVRCP_METADATA_COMMAND_REQ), expected);
    answer(AVRCP_RSP_STABLE, 0x20, {'t'}, AVRCP_PACKET_END);
    // Clearing the recorder leaves music_info alone, so the one entry is still the 600-byte title
    // from the beginning of the test.
    EXPECT_EQ(a2dp_rig.music_info.size(), 1u) << "the aborted answer's parts were dropped";
    a2dp_rig_forget();
    answer(AVRCP_RSP_STABLE, 0x20, Bytes(params.begin(), params.begin() + 502), AVRCP_PACKET_START);
    // A part count carried over from the aborted answer would bring another abort here instead of
    // a request for the rest.
    EXPECT_EQ(frames(AVRCP_METADATA_COMMAND_REQ), std::vector<Bytes>{ask_rest});
    answer(AVRCP_RSP_STABLE, 0x20, Bytes(params.begin() + 502, params.end()), AVRCP_PACKET_END);
    EXPECT_EQ(a2dp_rig.music_info.size(), 2u);
}

// A phone that starts the next track's answer before it ended the last
// one: the unfinished answer is dropped and the new one is the title.
TEST_F(AvrcpController, a_start_part_during_an_unfinished_answer_begins_the_next_title) {
    channel_up();
    GetElementAttributescommand();
    a2dp_rig_run(s);
    // Builds a 609-byte answer with a single title of one repeated letter, so the letter tells
    // which answer a reported title came from.
    const auto long_title = [](char c) {
        Bytes params = {1};
        const Bytes title = attribute(1, std::string(600, c));
        params.insert(params.end(), title.begin(), title.end());
        return params;
    };
    const Bytes old_title = long_title('A'), next_title = long_title('B');
    answer(AVRCP_RSP_STABLE, 0x20, Bytes(old_title.begin(), old_title.begin() + 502), AVRCP_PACKET_START);
    // This start part must replace the one before it. If it were appended, the first 128 title
    // bytes would come from the old part and read as A.
    answer(AVRCP_RSP_STABLE, 0x20, Bytes(next_title.begin(), next_title.begin() + 502), AVRCP_PACKET_START);
    answer(AVRCP_RSP_STABLE, 0x20, Bytes(next_title.begin() + 502, next_title.end()), AVRCP_PACKET_END);
    ASSERT_EQ(a2dp_rig.music_info.size(), 1u);
    EXPECT_EQ(std::string(a2dp_rig.music_info[0].title, 128), std::string(128, 'B'));
}

TEST_F(AvrcpController, phone_as_controller_gets_the_stable_unit_info_and_its_keys_accepted) {
    channel_up();
    // The answers keep the command's label and add the response bit, so 0x30 becomes 0x32 and 0x40
    // becomes 0x42; the code 0x0C marks them as stable.
    frame_up(AVRCP_UNIT_INFO_CMD_IND, {0x30, 0x11, 0x0E, 0x01, 0xF8, 0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    frame_up(AVRCP_SUBUNIT_INFO_CMD_IND, {0x40, 0x11, 0x0E, 0x01, 0xF8, 0x31, 0x07, 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(frames(AVRCP_RESPONSE_REQ),
              (std::vector<Bytes>{{0x32, 0x11, 0x0E, 0x0C, 0xFF, 0x30, 0x07, 0x48, 0xFF, 0xFF, 0xFF},
                                  {0x42, 0x11, 0x0E, 0x0C, 0xFF, 0x31, 0x07, 0x48, 0xFF, 0xFF, 0xFF}}));
    a2dp_rig_forget();
    // Play release and pause press are accepted with code 0x09 and the rest of the frame echoed.
    // Operation 0x41, a command of type 0x01 and a frame that ends before its operation get no
    // answer. The foreign profile 0x110F gets just the three-byte header, where 0x93 is label 9
    // with the response and invalid-profile bits.
    struct Key {
        Bytes frame;
        Bytes answer;  // empty: none
    } keys[] = {
        {{0x50, 0x11, 0x0E, 0x00, 0x48, 0x7C, 0xC4, 0x00}, {0x52, 0x11, 0x0E, 0x09, 0x48, 0x7C, 0xC4, 0x00}},
        {{0x60, 0x11, 0x0E, 0x00, 0x48, 0x7C, 0x46, 0x00}, {0x62, 0x11, 0x0E, 0x09, 0x48, 0x7C, 0x46, 0x00}},
        {{0x70, 0x11, 0x0E, 0x00, 0x48, 0x7C, 0x41, 0x00}, {}},
        {{0x80, 0x11, 0x0E, 0x01, 0x48, 0x7C, 0x44, 0x00}, {}},
        {{0x90, 0x11, 0x0F, 0x00, 0x48, 0x7C, 0x44, 0x00}, {0x93, 0x11, 0x0F}},
        {{0xA0, 0x11, 0x0E, 0x00, 0x48, 0x7C}, {}},
    };
    for (const Key &k : keys) {
        a2dp_rig_forget();
        frame_up(AVRCP_PASS_THROUGH_CMD_IND, k.frame);
        EXPECT_EQ(frames(AVRCP_RESPONSE_REQ), k.answer.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{k.answer});
    }
}

TEST_F(AvrcpController, phones_stop_press_stops_the_chain_and_only_a_play_press_starts_it_again) {
    a2dp_rig_phone_streams(s);
    connect_cfm(0);
    ASSERT_EQ(inst->chain[0]->state, FILTER_STARTED);
    // The rows depend on their order, because the chain is not restarted between them: each key
    // acts on the state the previous one left. The release rows expect that state unchanged, so a
    // release that acted like its press would show.
    struct Key {
        const char *name;
        uint8_t operation;
        uint8_t state;
    } keys[] = {
        {"stop press", 0x45, FILTER_OPENED},
        {"play release", 0xC4, FILTER_OPENED},
        {"play press", 0x44, FILTER_STARTED},
        {"stop release", 0xC5, FILTER_STARTED},
    };
    for (const Key &k : keys) {
        SCOPED_TRACE(k.name);
        frame_up(AVRCP_PASS_THROUGH_CMD_IND, {0x50, 0x11, 0x0E, 0x00, 0x48, 0x7C, k.operation, 0x00});
        EXPECT_EQ(inst->chain[0]->state, k.state);
    }
}

TEST_F(AvrcpController, target_notification_answers_changed_or_rejects_an_unknown_event) {
    // Known events are answered with code 0x0D and the event id ahead of its value. Event 9 gets
    // code 0x0A with the single error byte 0x01 instead.
    struct Case {
        uint8_t event;
        Bytes answer;
    } cases[] = {
        {1, {0x52, 0x11, 0x0E, 0x0D, 0x48, 0x00, 0x00, 0x19, 0x58, 0x31, 0x00, 0x00, 0x02, 0x01, 0x01}},
        {2, {0x52, 0x11, 0x0E, 0x0D, 0x48, 0x00, 0x00, 0x19, 0x58, 0x31, 0x00, 0x00, 0x05, 0x02, 0xFF, 0xFF, 0xFF,
             0xFF}},
        {6, {0x52, 0x11, 0x0E, 0x0D, 0x48, 0x00, 0x00, 0x19, 0x58, 0x31, 0x00, 0x00, 0x02, 0x06, 0x04}},
        {9, {0x52, 0x11, 0x0E, 0x0A, 0x48, 0x00, 0x00, 0x19, 0x58, 0x31, 0x00, 0x00, 0x01, 0x01}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("event " + std::to_string(c.event));
        a2dp_rig_forget();
        // The message is allocated from the scheduler and not freed here, since it goes to the
        // queue with the post. Its third byte is 5, and the expected answers all begin with 0x52,
        // which is label 5 with the response bit.
        auto *m = static_cast<uint8_t *>(sched_alloc(3));
        m[0] = '1';
        m[1] = c.event;
        m[2] = 5;
        sched_post(A2DP_APP_QUEUE, AVRCP_TARGET_NOTIFICATION_CLASS, m);
        a2dp_rig_run(s);
        EXPECT_EQ(frames(AVRCP_METADATA_RESPONSE_REQ), std::vector<Bytes>{c.answer});
    }
}

}  // namespace
