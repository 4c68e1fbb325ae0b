// Synchronous links of the device manager against a recording link, with a
// recording stand-in for the hands-free application's queue.
#include <gtest/gtest.h>
#include <string.h>

#include "bringup.h"
#include "dm_acl.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "dm_sync.h"
#include "hci.h"
#include "hci_fakes.h"
#include "hfp_api.h"

namespace {

const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};
constexpr uint16_t kAcl = 0x0042;
// Both bytes are nonzero, so events for this link have to carry the high byte too, unlike those
// for kAcl.
constexpr uint16_t kSync = 0x0101;
constexpr uint32_t kContext = 7;

// Writes the address low byte first: three bytes of lap, one of uap and two of nap. The caller
// supplies a length byte that already counts these six.
std::vector<uint8_t> with_addr(std::vector<uint8_t> head, const BdAddr &a, const std::vector<uint8_t> &tail = {}) {
    const uint8_t b[6] = {(uint8_t)a.lap, (uint8_t)(a.lap >> 8), (uint8_t)(a.lap >> 16), a.uap, (uint8_t)a.nap,
                          (uint8_t)(a.nap >> 8)};
    head.insert(head.end(), b, b + 6);
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}


// A Connection Request whose last byte selects the kind of link: 0 for SCO, 2 for eSCO.
std::vector<uint8_t> sync_request(uint8_t link_type) {
    return with_addr({0x04, 10}, kPhone, {0x04, 0x02, 0x5A, link_type});
}

// Synchronous Connection Complete: status, handle, address, type, interval,
// window, rx and tx length, air mode.
std::vector<uint8_t> sync_complete(uint8_t status, uint8_t link_type, uint8_t interval) {
    // The length of 17 is 1 status, 2 handle, 6 address, 3 for type, interval and window, 4 for
    // the two packet lengths and 1 air mode. The handle is kSync even when the status reports a
    // failure.
    return with_addr({0x2C, 17, status, (uint8_t)kSync, (uint8_t)(kSync >> 8)}, kPhone,
                     {link_type, interval, 2, 60, 0, 60, 0, 2});
}

struct HfSeen {
    uint8_t audio_on;
    uint16_t handle;
    uint8_t link_type;
};

// Picks out the messages for the hands-free application by event class, in order of arrival. Each
// is copied into a struct, as the recorded bytes need not be aligned for one.
std::vector<HfSeen> hf_seen() {
    std::vector<HfSeen> out;
    for (const auto &m : fake_up) {
        if (m.event_class != HF_PRIM) continue;
        HF_AUDIO_EXT_IND_T ind;
        memcpy(&ind, m.bytes.data(), sizeof ind);
        out.push_back({ind.audio_on, ind.handle, ind.link_type});
    }
    return out;
}

// Keeps just the 0x7Cxx types sent to this queue, so other device manager traffic does not disturb
// the comparisons.
std::vector<uint16_t> dm_prims_to(uint16_t queue) {
    std::vector<uint16_t> out;
    for (const auto &m : fake_up)
        if (m.event_class == DM_PRIM && m.queue == queue && (m.type() & 0xFF00) == 0x7C00) out.push_back(m.type());
    return out;
}

class DmSync : public ::testing::Test {
protected:
    void SetUp() override {
        bringup_reset();
        h_ = std::make_unique<StackHarness>();
        h_->l2cap_register();
        dm_state.dm_hci_cmd_credits = 20;
        dm_buffer_size(0, 339, 8);
        h_->run();
        // The queue number is a global, so it is saved here and put back in TearDown. Otherwise
        // later tests would inherit the changed value.
        saved_hf_ = HFP_APP_QUEUE;
        HFP_APP_QUEUE = L2CAP_DM_QUEUE;  // the hands-free application's stand-in records
        h_->connect_incoming(kAcl, kPhone);
        // Set again after the ACL link is up, so that each test starts with 20 credits whatever
        // the connection did to the count.
        dm_state.dm_hci_cmd_credits = 20;
        dm_sync_register(CM_QUEUE, kContext);
        h_->run();
        // Drops the traffic of the set-up, so the tests see what they caused themselves.
        fake_up.clear();
        fake_link_sent.clear();
    }
    void TearDown() override {
        // Ends the ACL link that SetUp made, while the harness still exists to process the event.
        h_->event({0x05, 4, 0, (uint8_t)kAcl, 0, 0x13});
        h_.reset();
        HFP_APP_QUEUE = saved_hf_;
        EXPECT_EQ(dm_sync_record_count(), 0u);
        EXPECT_EQ(dm_sync_registration_count(), 0u);
        EXPECT_EQ(dm_acl_record_count(), 0u);
    }
    std::unique_ptr<StackHarness> h_;
    uint16_t saved_hf_ = SCHED_INVALID_QUEUE;
};

TEST_F(DmSync, incoming_esco_is_accepted_with_fixed_voice_parameters_and_audio_goes_on) {
    h_->event(sync_request(2));
    // 0x0429 accepts the link. Its 21 bytes are the address, 8000 (0x1F40) for each direction,
    // latency 10, voice setting 0x0060, retransmission effort 0xFF and packet types 0x038F.
    ASSERT_NE(last_sent(0x0429), nullptr);
    EXPECT_EQ(last_sent(0x0429)->bytes,
              with_addr({0x29, 0x04, 21}, kPhone,
                        {0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 10, 0, 0x60, 0, 0xFF, 0x8F, 0x03}));
    h_->event(sync_complete(0, 2, 12));
    ASSERT_EQ(hf_seen().size(), 1u);
    EXPECT_EQ(hf_seen()[0].audio_on, 1);
    EXPECT_EQ(hf_seen()[0].handle, kSync);
    EXPECT_EQ(hf_seen()[0].link_type, 2);
    EXPECT_TRUE(dm_prims_to(CM_QUEUE).empty());  // no registrant asked or told

    h_->event(sync_request(2));  // one synchronous link at a time
    // 0x040A is the reject command, and reason 0x0D stands for limited resources.
    ASSERT_NE(last_sent(0x040A), nullptr);
    EXPECT_EQ(last_sent(0x040A)->bytes.back(), 0x0D);

    // This ends the synchronous handle while the ACL link stays up. It has to switch the audio off
    // and remove the record.
    h_->event({0x05, 4, 0, (uint8_t)kSync, (uint8_t)(kSync >> 8), 0x13});
    ASSERT_EQ(hf_seen().size(), 2u);
    EXPECT_EQ(hf_seen()[1].audio_on, 0);
    EXPECT_EQ(dm_sync_record_count(), 0u);
}

TEST_F(DmSync, incoming_sco_uses_the_sco_parameters) {
    h_->event(sync_request(0));
    ASSERT_NE(last_sent(0x0429), nullptr);
    // Differs from the eSCO answer in latency 5, retransmission effort 0 and packet types 0x03C7.
    EXPECT_EQ(last_sent(0x0429)->bytes,
              with_addr({0x29, 0x04, 21}, kPhone,
                        {0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 5, 0, 0x60, 0, 0, 0xC7, 0x03}));
    h_->event(sync_complete(0x0D, 0, 0));  // refused: the record goes, audio off
    ASSERT_EQ(hf_seen().size(), 1u);
    EXPECT_EQ(hf_seen()[0].audio_on, 0);
}

TEST_F(DmSync, esco_with_interval_0_is_a_failed_link_not_a_panic) {
    h_->event(sync_request(2));
    // The status says success, yet an eSCO link needs a nonzero interval. The link is disconnected
    // with reason 0x3B, audio off is reported, and the record goes without waiting for the
    // disconnection to complete.
    h_->event(sync_complete(0, 2, 0));
    ASSERT_NE(last_sent(0x0406), nullptr);
    EXPECT_EQ(last_sent(0x0406)->bytes, (std::vector<uint8_t>{0x06, 0x04, 3, (uint8_t)kSync, (uint8_t)(kSync >> 8), 0x3B}));
    ASSERT_EQ(hf_seen().size(), 1u);
    EXPECT_EQ(hf_seen()[0].audio_on, 0);
    EXPECT_EQ(dm_sync_record_count(), 0u);
}

TEST_F(DmSync, outgoing_link_on_a_sniffing_acl_leaves_sniff_first_and_failed_renegotiation_keeps_audio) {
    // Mode Change puts the ACL link into sniff with interval 0x0320. The synchronous set-up has to
    // wait until the link is active again.
    h_->event({0x14, 6, 0, (uint8_t)kAcl, 0, ACL_MODE_SNIFF, 0x20, 0x03});
    fake_link_sent.clear();
    dm_sync_connect(CM_QUEUE, kContext, &kPhone, 8000, 8000, 12, 0x60, 1, 0x0388);
    // After 5.1 s the exit from sniff has been requested, but the set-up command 0x0428 is still
    // held back. The Mode Change to active below lets it go.
    h_->advance_us(5100000);  // a mode the phone chose is held a while
    EXPECT_EQ(last_sent(0x0428), nullptr);
    EXPECT_NE(last_sent(0x0804), nullptr);  // exit sniff
    h_->event({0x14, 6, 0, (uint8_t)kAcl, 0, ACL_MODE_ACTIVE, 0, 0});
    ASSERT_NE(last_sent(0x0428), nullptr);
    // The 17 bytes are the ACL handle, the two 8000 rates, latency 12, voice setting 0x0060,
    // effort 1 and packet types 0x0388.
    EXPECT_EQ(last_sent(0x0428)->bytes,
              (std::vector<uint8_t>{0x28, 0x04, 17, (uint8_t)kAcl, 0, 0x40, 0x1F, 0, 0, 0x40, 0x1F, 0, 0, 12, 0,
                                    0x60, 0, 1, 0x88, 0x03}));
    // Command Status 0 means just that the set-up has started. The Synchronous Connection Complete
    // after it brings the result.
    h_->event({0x0F, 4, 0, 5, 0x28, 0x04});
    h_->event(sync_complete(0, 2, 12));
    EXPECT_EQ(dm_prims_to(CM_QUEUE), std::vector<uint16_t>{0x7C04});

    fake_up.clear();
    dm_sync_renegotiate(kSync, 20, 2, 0x0380);
    h_->run();
    ASSERT_NE(last_sent(0x0428), nullptr);
    // Byte 3 is the low byte of the handle. The sent list was not cleared, but the first set-up
    // has 0x42 there and this one 0x01, so the check also proves that a new command went out.
    EXPECT_EQ(last_sent(0x0428)->bytes[3], (uint8_t)kSync);  // on its own handle
    h_->event({0x0F, 4, 0x12, 5, 0x28, 0x04});  // refused
    // The refusal reaches the owner as 0x7C0F, while the record and the running audio stay
    // untouched.
    EXPECT_EQ(dm_prims_to(CM_QUEUE), std::vector<uint16_t>{0x7C0F});
    EXPECT_TRUE(hf_seen().empty());  // audio stays on
    EXPECT_EQ(dm_sync_record_count(), 1u);
    h_->event({0x05, 4, 0, (uint8_t)kSync, (uint8_t)(kSync >> 8), 0x13});
    ASSERT_EQ(hf_seen().size(), 1u);
    EXPECT_EQ(hf_seen()[0].audio_on, 0);
}

TEST_F(DmSync, failed_outgoing_setup_answers_the_status_and_turns_audio_off) {
    dm_sync_connect(CM_QUEUE, kContext, &kPhone, 8000, 8000, 12, 0x60, 1, 0x0388);
    h_->run();
    ASSERT_NE(last_sent(0x0428), nullptr);
    h_->event(sync_complete(0x1A, 2, 0));
    ASSERT_EQ(dm_prims_to(CM_QUEUE), std::vector<uint16_t>{0x7C04});
    // Byte 8 of the confirm is the status. Using front() also requires the owner's answer to come
    // before the message to the hands-free application.
    EXPECT_EQ(fake_up.front().bytes[8], 0x1A);
    ASSERT_EQ(hf_seen().size(), 1u);
    EXPECT_EQ(hf_seen()[0].audio_on, 0);
    // Without a registration: 0x1F.
    fake_up.clear();
    // Neither this queue nor context 99 was registered, so the request is answered with 0x1F. The
    // hands-free messages use the same queue here, but the filter in dm_prims_to leaves them out.
    dm_sync_connect(L2CAP_DM_QUEUE, 99, &kPhone, 8000, 8000, 12, 0x60, 1, 0x0388);
    h_->run();
    ASSERT_EQ(dm_prims_to(L2CAP_DM_QUEUE), std::vector<uint16_t>{0x7C04});
    EXPECT_EQ(fake_up.back().bytes[8], 0x1F);
}

// A controller that starts anew ends every synchronous link: owners hear of
// it (reason 0x16), and a link that was up turns its audio off.
TEST_F(DmSync, controller_restart_reports_owned_links_and_turns_off_the_audio_of_a_link_that_was_up) {
    // An incoming link has no owner, so its expected list is empty and its handle value is not
    // checked. A set-up still waiting has no handle yet and reports 0xFFFF, and since its audio
    // never came on there is none to turn off.
    struct Row {
        const char *name;
        bool outgoing, completed;
        std::vector<uint16_t> to_owner;
        uint16_t handle;
        size_t audio_off;
    } rows[] = {
        {"incoming link up", false, true, {}, 0, 1},
        {"outgoing set-up waiting", true, false, {0x7C09}, 0xFFFF, 0},
        {"outgoing link up", true, true, {0x7C09}, kSync, 1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        if (r.outgoing) {
            dm_sync_connect(CM_QUEUE, kContext, &kPhone, 8000, 8000, 12, 0x60, 1, 0x0388);
            h_->run();
        } else {
            h_->event(sync_request(2));
        }
        if (r.completed) h_->event(sync_complete(0, 2, 12));
        fake_up.clear();
        dm_controller_restart();  // a new bring-up: the controller forgot every link
        h_->run();
        EXPECT_EQ(dm_sync_record_count(), 0u);
        EXPECT_EQ(dm_prims_to(CM_QUEUE), r.to_owner);
        if (!r.to_owner.empty()) {
            DM_SYNC_DISCONNECT_IND_T ind;
            for (const auto &m : fake_up)
                if (m.type() == 0x7C09) memcpy(&ind, m.bytes.data(), sizeof ind);
            EXPECT_EQ(ind.handle, r.handle);
            EXPECT_EQ(ind.reason, 0x16);
        }
        std::vector<HfSeen> hf = hf_seen();
        ASSERT_EQ(hf.size(), r.audio_off);
        if (!hf.empty()) EXPECT_EQ(hf[0].audio_on, 0);
        // Set up again, with the phone's ACL link back.
        dm_state.dm_hci_cmd_credits = 20;
        dm_buffer_size(0, 339, 8);
        // Set by hand, because no bring-up sequence runs in this test.
        dm_state.dm_ready = true;
        h_->run();
        // The next row needs the ACL link for its synchronous link, and after the last row
        // TearDown disconnects it.
        h_->connect_incoming(kAcl, kPhone);
        dm_state.dm_hci_cmd_credits = 20;
    }
}

}  // namespace
