// HCI receive dispatch, ACL reassembly and the refusal of second phones.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "bringup.h"
#include "dm_core.h"
#include "dm_sub.h"
#include "hci.h"
#include "hci_event.h"
#include "hci_fakes.h"
#include "sco_hook.h"
#include "spp_api.h"

namespace {

// SetUp connects kPhone on handle 1; kOther is the second device that the refusal tests bring in.
const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};
const BdAddr kOther = {0x111111, 0x22, 0x3333};

// The 11 parameter bytes are status 0, the handle, the address, link type 1 (ACL) and encryption
// off.
std::vector<uint8_t> connection_complete(uint16_t handle, const BdAddr &a) {
    return {0x03, 11, 0, (uint8_t)handle, (uint8_t)(handle >> 8), (uint8_t)a.lap, (uint8_t)(a.lap >> 8),
            (uint8_t)(a.lap >> 16), a.uap, (uint8_t)a.nap, (uint8_t)(a.nap >> 8), 1, 0};
}

// The boundary flag sits above the 12-bit handle: handle 1 gives 01 20 for a start (2) and 01 10
// for a continuation (1). The length is low byte first, so 1021 becomes FD 03.
std::vector<uint8_t> acl_packet(uint16_t handle, uint8_t boundary, std::vector<uint8_t> data) {
    std::vector<uint8_t> p;
    p.reserve(4 + data.size());
    p.push_back((uint8_t)handle);
    p.push_back((uint8_t)((handle >> 8) | (boundary << 4)));
    p.push_back((uint8_t)data.size());
    p.push_back((uint8_t)(data.size() >> 8));
    for (uint8_t b : data) p.push_back(b);
    return p;
}

// Frames L2CAP would get: collected from the HCI-upstream task.
std::vector<std::vector<uint8_t>> frames;

class HciLayer : public ::testing::Test {
protected:
    // The link is set up through the normal event path, then its messages and commands are
    // discarded, so each test counts only what it causes itself.
    void SetUp() override {
        bringup_reset();
        h_ = std::make_unique<StackHarness>();
        frames.clear();
        h_->connect_incoming(0x0001, kPhone);
        fake_up.clear();
        fake_link_sent.clear();
    }
    void TearDown() override { h_.reset(); }
    std::unique_ptr<StackHarness> h_;
};

}  // namespace

// Takes the place of L2CAP's entry point and, like it, owns what it is given: the chain is
// flattened into one vector, then both the chain and the record are freed.
extern "C" void l2cap_receive_acl(void *record) {
    auto *f = static_cast<HCI_ACL_FRAME_T *>(record);
    std::vector<uint8_t> bytes(mblk_length(f->frame));
    mblk_copy_out(f->frame, 0, bytes.data(), (uint16_t)bytes.size());
    frames.push_back(bytes);
    mblk_free_chain(f->frame);
    pfree(f);
}

namespace {

// A frame starts with a two-byte length and a two-byte channel, and is complete once 4 + length
// bytes have arrived. In the three-fragment case the length is 5 and 1 + 2 + 2 bytes fill it, so X
// and Y are surplus.
TEST_F(HciLayer, reassembles_l2cap_frames_from_acl_fragments) {
    struct Case {
        const char *name;
        std::vector<std::vector<uint8_t>> packets;
        std::vector<std::vector<uint8_t>> frames;
    } cases[] = {
        {"one packet", {acl_packet(1, 2, {2, 0, 0x40, 0, 'h', 'i'})}, {{2, 0, 0x40, 0, 'h', 'i'}}},
        {"three fragments, tail ignored",
         {acl_packet(1, 2, {5, 0, 0x40, 0, 'a'}), acl_packet(1, 1, {'b', 'c'}), acl_packet(1, 1, {'d', 'e', 'X', 'Y'})},
         {{5, 0, 0x40, 0, 'a', 'b', 'c', 'd', 'e'}}},
        {"new start drops the partial frame",
         {acl_packet(1, 2, {5, 0, 0x40, 0, 'a'}), acl_packet(1, 2, {1, 0, 0x41, 0, 'z'})}, {{1, 0, 0x41, 0, 'z'}}},
        {"continuation without start", {acl_packet(1, 1, {'a', 'b'})}, {}},
        {"runt start", {acl_packet(1, 2, {5, 0, 0x40})}, {}},
        {"unknown handle", {acl_packet(9, 2, {1, 0, 0x40, 0, 'a'})}, {}},
        {"length beyond any local mtu", {acl_packet(1, 2, {0xFF, 0xFF, 0x40, 0, 'a'}), acl_packet(1, 1, {'b'})}, {}},
        {"acl length beyond the packet", {{0x01, 0x20, 0x40, 0x00, 1, 0, 0x40, 0, 'q'}}, {{1, 0, 0x40, 0, 'q'}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        frames.clear();
        for (const auto &p : c.packets) h_->acl(p);
        EXPECT_EQ(frames, c.frames);
        // A start packet with an empty payload discards any partial frame and completes at once.
        // The frame it delivers is removed by the clear at the top of the next case.
        h_->acl(acl_packet(1, 2, {0, 0, 0x40, 0}));  // leaves no partial frame behind
    }
}

// An L2CAP frame of payload bytes in ACL packets of at most 1021 data bytes.
std::vector<std::vector<uint8_t>> fragmented_frame(uint16_t payload) {
    std::vector<uint8_t> frame = {(uint8_t)payload, (uint8_t)(payload >> 8), 0x40, 0x00};
    for (uint16_t i = 0; i < payload; i++) frame.push_back((uint8_t)i);
    std::vector<std::vector<uint8_t>> packets;
    // Only the first packet is marked as a start. A payload of 1672 makes a 1676-byte frame, sent
    // as 1021 and 655 bytes.
    for (size_t at = 0; at < frame.size(); at += 1021) {
        size_t n = std::min<size_t>(1021, frame.size() - at);
        packets.push_back(acl_packet(1, at == 0 ? 2 : 1, std::vector<uint8_t>(frame.begin() + at, frame.begin() + at + n)));
    }
    return packets;
}

TEST_F(HciLayer, frames_up_to_the_largest_local_mtu_are_reassembled) {
    // 1021 just spills over, leaving 4 bytes for a second packet, and 1691 is the largest payload
    // accepted. One byte more, below, must deliver nothing, so both sides of the limit are pinned.
    for (uint16_t payload : {1021, 1672, 1691}) {
        SCOPED_TRACE(payload);
        frames.clear();
        for (const auto &p : fragmented_frame(payload)) h_->acl(p);
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].size(), 4u + payload);
    }
    frames.clear();
    for (const auto &p : fragmented_frame(1692)) h_->acl(p);
    EXPECT_TRUE(frames.empty());
}

TEST_F(HciLayer, second_phone_is_disconnected_while_hands_free_is_up_but_dm_still_sees_it) {
    fake_hfp_connected = 1;
    fake_current_addr = kPhone;
    h_->event(connection_complete(0x0002, kOther));
    ASSERT_EQ(h_->sent_opcodes(), std::vector<uint16_t>{0x0406});
    // Disconnect, opcode 0x0406 low byte first, with three parameter bytes: handle 2 and reason
    // 0x13. The handle shows that the new link is dropped and not the phone's.
    EXPECT_EQ(fake_link_sent[0].bytes, (std::vector<uint8_t>{0x06, 0x04, 3, 0x02, 0x00, 0x13}));
    // The serial-port device is let in.
    fake_link_sent.clear();
    spp_connected_addr = kOther;
    h_->event(connection_complete(0x0003, kOther));
    EXPECT_TRUE(fake_link_sent.empty());
    // The harness constructor does not reset this address, so leaving it set would let kOther in
    // during later tests.
    spp_connected_addr = {};
    fake_hfp_connected = 0;
}

TEST_F(HciLayer, every_new_link_is_disconnected_while_bluetooth_is_closed) {
    // Hands-free stays down here, so the refusal can only come from the reboot state.
    fake_reboot = 3;
    h_->event(connection_complete(0x0005, kOther));
    EXPECT_EQ(h_->sent_opcodes(), std::vector<uint16_t>{0x0406});
    fake_reboot = 0;
}

TEST_F(HciLayer, vendor_lengths_are_checked_against_the_packet) {
    std::vector<uint8_t> bad = {0x00, 0x00, 0x40, 0x00, 1, 2};  // 64 words in 6 bytes
    HCI_RX_RECORD_T r8{bad.data(), (uint32_t)bad.size()};
    hci_rx_dispatch(&r8, 8);
    // On channel 13 the length is in the first two bytes: this claims 16 bytes and only 2 follow.
    // The good packet further down claims 2 and has exactly 2.
    std::vector<uint8_t> bad13 = {0x10, 0x00, 1, 2};
    HCI_RX_RECORD_T r13{bad13.data(), (uint32_t)bad13.size()};
    hci_rx_dispatch(&r13, 13);
    HCI_RX_RECORD_T r9{bad.data(), (uint32_t)bad.size()};
    hci_rx_dispatch(&r9, 9);
    h_->run();
    EXPECT_TRUE(fake_up.empty());
    std::vector<uint8_t> good = {0x02, 0x00, 0xAA, 0xBB};
    HCI_RX_RECORD_T g{good.data(), (uint32_t)good.size()};
    hci_rx_dispatch(&g, 13);
    h_->run();
    ASSERT_EQ(fake_up.size(), 1u);
    EXPECT_EQ(fake_up[0].event_class, HCI_PASSTHROUGH_CLASS);
}

std::vector<std::vector<uint8_t>> sco_seen;
// Owns the packet and must free it. It reads as far as the length byte says, so it relies on the
// dispatcher having checked that length first.
void sco_receiver(uint8_t *packet) {
    sco_seen.emplace_back(packet, packet + 3 + packet[2]);
    pfree(packet);
}

TEST_F(HciLayer, sco_reaches_the_hook_only_when_its_length_fits_the_packet) {
    hci_set_event_tap(0, sco_receiver);
    sco_seen.clear();
    // One packet that fits, one that claims 60 bytes but carries 1, and one too short to have a
    // length byte. There is no run() before the check, because the hook is called from within
    // hci_rx_dispatch.
    std::vector<std::vector<uint8_t>> packets = {{0x06, 0x00, 2, 0xAA, 0xBB}, {0x06, 0x00, 60, 0xAA}, {0x06, 0x00}};
    for (auto &p : packets) {
        HCI_RX_RECORD_T r{p.data(), (uint32_t)p.size()};
        hci_rx_dispatch(&r, 3);
    }
    hci_clear_event_tap(0);
    EXPECT_EQ(sco_seen, (std::vector<std::vector<uint8_t>>{{0x06, 0x00, 2, 0xAA, 0xBB}}));
}

TEST_F(HciLayer, relay_sends_pass_through_on_channel_13_and_forwards_vendor_data) {
    auto *p = static_cast<HCI_VENDOR_PRIM_T *>(sched_zalloc(sizeof(HCI_VENDOR_PRIM_T)));
    p->data = static_cast<uint8_t *>(sched_zalloc(8));
    // Four bytes are expected on the link although eight are allocated, so the size sent must not
    // come from the allocation.
    p->data[2] = 2;
    sched_post(HCI_RELAY_QUEUE, HCI_PASSTHROUGH_CLASS, p);
    h_->run();
    ASSERT_EQ(fake_link_sent.size(), 1u);
    EXPECT_EQ(fake_link_sent[0].channel, 13u);
    EXPECT_EQ(fake_link_sent[0].bytes.size(), 4u);
    // Vendor data takes the other direction: the relay passes it up to the registered user, where
    // it appears in fake_up and not on the link.
    auto *v = static_cast<HCI_VENDOR_PRIM_T *>(sched_zalloc(sizeof(HCI_VENDOR_PRIM_T)));
    v->data = static_cast<uint8_t *>(sched_zalloc(4));
    sched_post(HCI_RELAY_QUEUE, HCI_VENDOR_CLASS, v);
    h_->run();
    ASSERT_EQ(fake_up.size(), 1u);
    EXPECT_EQ(fake_up[0].event_class, HCI_VENDOR_CLASS);
}

}  // namespace
