// The A2DP application's AVRCP side over the real AVRCP manager, with the
// connection manager's answers played by the test: the AVCTP packets the
// music keys put on the L2CAP channel, and the phone's answers (one of them
// in two AVCTP packets) coming back as head-unit events.
#include <gtest/gtest.h>

#include <string>

#include "a2dp_rig.h"
#include "av_api.h"
#include "avrcp_app_api.h"
#include "avrcp_rig.h"

namespace {

constexpr uint16_t kCid = 0x0050;
constexpr uint16_t kMtu = 672;

// An AV/C response frame from the phone (label 1) of a metadata PDU.
Bytes metadata_response(uint8_t code, uint8_t pdu, const Bytes &parameters) {
    Bytes f = {0x12, 0x11, 0x0E, code, 0x48, 0x00, 0x00, 0x19, 0x58, pdu, 0x00,
               static_cast<uint8_t>(parameters.size() >> 8), static_cast<uint8_t>(parameters.size())};
    f.insert(f.end(), parameters.begin(), parameters.end());
    return f;
}

Bytes attribute(uint32_t id, const std::string &value) {
    Bytes b = {0, 0, 0, static_cast<uint8_t>(id), 0x00, 0x6A, static_cast<uint8_t>(value.size() >> 8),
               static_cast<uint8_t>(value.size())};
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

class AvrcpStack : public ::testing::Test {
protected:
    void SetUp() override {
        a2dp_rig.avrcp_manager = true;
        s = a2dp_rig_start();
        a2dp_rig.current_addr = kA2dpRigPeer;
        // The controller record is in: the application activates.
        avrcp_rig_record_cfm(CM_SDS_REGISTER_CFM, 0x10001, 0);
        a2dp_rig_run(s);
    }
    void TearDown() override {
        a2dp_rig_stop(s);
        a2dp_rig.avrcp_manager = false;
    }
    // Answers what reached the connection manager since the last call, as a
    // controller that grants everything would, until nothing moves.
    void answer_cm() {
        for (bool moved = true; moved;) {
            moved = false;
            a2dp_rig_run(s);
            for (; seen < a2dp_rig.cm.size(); seen++) {
                const AvRigMessage &m = a2dp_rig.cm[seen];
                moved = true;
                if (m.type == CM_L2CA_CANCEL_CONNECT_ACCEPT_REQ) avrcp_rig_cancel_accept_cfm(0);
                if (m.type == CM_L2CA_CONNECT_REQ) avrcp_rig_channel_cfm(CM_L2CA_CONNECT_CFM, kCid, 0, kA2dpRigPeer, kMtu);
                if (m.type == CM_L2CA_DATA_REQ) avrcp_rig_data_cfm(kCid);
            }
        }
    }
    void forget() {
        a2dp_rig_forget();
        seen = 0;
    }
    // A2DP up, then the AVCTP channel 2 s later with its registrations.
    void channel_up() {
        a2dp_rig_connect_ind(s);
        a2dp_rig_advance(s, 2000000);
        answer_cm();
        a2dp_rig_advance(s, 300000);
        answer_cm();
        ASSERT_EQ(avrcpOpen, 1);
    }
    Scheduler *s = nullptr;
    size_t seen = 0;
};

TEST_F(AvrcpStack, play_goes_out_as_press_and_release_avctp_packets_on_the_channel) {
    channel_up();
    forget();
    EXPECT_EQ(a2dp_Play(), 1);
    answer_cm();
    EXPECT_EQ(a2dp_rig_l2cap_sent(), (std::vector<Bytes>{{0x00, 0x11, 0x0E, 0x00, 0x48, 0x7C, 0x44, 0x00},
                                                         {0x00, 0x11, 0x0E, 0x00, 0x48, 0x7C, 0xC4, 0x00}}));
}

TEST_F(AvrcpStack, the_phones_track_change_and_attributes_in_two_avctp_packets_become_the_music_information) {
    channel_up();
    forget();
    avrcp_rig_data_ind(kCid, metadata_response(AVRCP_RSP_INTERIM, 0x31, {0x02, 0, 0, 0, 0, 0, 0, 0, 1}));
    answer_cm();
    const Bytes ask = {0x10, 0x11, 0x0E, 0x01, 0x48, 0x00, 0x00, 0x19, 0x58, 0x20, 0x00,
                       0x00, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(a2dp_rig_l2cap_sent(), std::vector<Bytes>{ask});
    Bytes params = {3};
    for (const Bytes &a : {attribute(1, std::string(200, 'T')), attribute(2, std::string(300, 'A')),
                           attribute(3, std::string(300, 'L'))})
        params.insert(params.end(), a.begin(), a.end());
    const Bytes frame = metadata_response(AVRCP_RSP_STABLE, 0x20, params);
    ASSERT_GT(frame.size(), kMtu);
    // AVCTP start packet: header with packet type 1 and the packet count, then
    // the frame from its profile id; the end packet carries the rest.
    Bytes start = {static_cast<uint8_t>(frame[0] | 0x04), 2};
    start.insert(start.end(), frame.begin() + 1, frame.begin() + (kMtu - 1));
    Bytes end = {static_cast<uint8_t>(frame[0] | 0x0C)};
    end.insert(end.end(), frame.begin() + (kMtu - 1), frame.end());
    avrcp_rig_data_ind(kCid, start);
    avrcp_rig_data_ind(kCid, end);
    answer_cm();
    ASSERT_EQ(a2dp_rig.music_info.size(), 1u);
    const MusicInfo &mi = a2dp_rig.music_info[0];
    EXPECT_EQ(std::string(mi.title, sizeof mi.title), std::string(128, 'T'));
    EXPECT_EQ(std::string(mi.artist, sizeof mi.artist), std::string(128, 'A'));
    EXPECT_EQ(std::string(mi.album, sizeof mi.album), std::string(128, 'L'));
}

}  // namespace
