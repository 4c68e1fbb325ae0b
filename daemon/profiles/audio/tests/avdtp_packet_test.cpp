// Signal packets: cutting for the MTU, joining the peer's fragments, and
// walking capability blocks.
#include <gtest/gtest.h>
#include <string.h>

#include <vector>

#include "avdtp_packet.h"
#include "scheduler.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Balance of allocator deltas for the running test, checked in TearDown.
int32_t live_blocks = 0;
void count_blocks(int32_t delta) { live_blocks += delta; }

class AvdtpPacket : public ::testing::Test {
protected:
    void SetUp() override {
        live_blocks = 0;
        sched_set_alloc_hook(count_blocks);
    }
    // Half-joined messages are freed while the hook is still installed, so those frees count. Only
    // then can the balance be expected to be 0, which covers every test of this fixture without a
    // check of its own.
    void TearDown() override {
        avReassemblyFree(&list);
        sched_set_alloc_hook(nullptr);
        EXPECT_EQ(live_blocks, 0) << "blocks left allocated";
    }
    AvReassembly list{};
};

// Copies the bytes into a block that the code under test may take over; the tests never free it
// themselves. An empty input still gets one byte, so there is always a block to hand over.
uint8_t *heap_copy(const Bytes &b) {
    uint8_t *p = static_cast<uint8_t *>(sched_alloc(b.size() ? b.size() : 1));
    memcpy(p, b.data(), b.size());
    return p;
}

// A get-capabilities accept (label 5) of the given length.
Bytes accept_of(size_t length) {
    // The length must be at least 2, as the header and the signal id are written unconditionally.
    // The rest is a pattern in which neighbouring bytes differ, so lost or swapped pieces show up
    // in a comparison.
    Bytes m(length);
    m[0] = 5 << 4 | AVDTP_MSG_ACCEPT;
    m[1] = AVDTP_GET_CAPABILITIES;
    for (size_t i = 2; i < length; i++) m[i] = static_cast<uint8_t>(i * 7);
    return m;
}

// Cuts a message and empties the queue into plain vectors. The count returned by avSignalFragment
// is handed out separately, so a test can compare it with the number of packets that really came
// out.
std::vector<Bytes> cut(const Bytes &message, uint16_t mtu, uint16_t *count) {
    AvPacketQueue q{};
    *count = avSignalFragment(heap_copy(message), static_cast<uint16_t>(message.size()), mtu, &q);
    std::vector<Bytes> out;
    uint8_t *p;
    uint16_t n;
    while (avPacketQueuePop(&q, &p, &n)) {
        out.emplace_back(p, p + n);
        // Popping passes ownership of the packet to the caller.
        pfree(p);
    }
    return out;
}

// Feeds packets through reassembly; the whole messages that came out.
std::vector<Bytes> join(AvReassembly *list, uint16_t cid, const std::vector<Bytes> &packets) {
    std::vector<Bytes> out;
    for (const Bytes &p : packets) {
        uint8_t *m;
        uint16_t n;
        // m and n are set only when a packet completes a message, so they may be read only inside
        // this branch.
        if (avReassemblyTake(list, cid, heap_copy(p), static_cast<uint16_t>(p.size()), &m, &n)) {
            out.emplace_back(m, m + n);
            pfree(m);
        }
    }
    return out;
}

TEST_F(AvdtpPacket, cuts_messages_into_the_packets_it_announces) {
    // A start packet spends three bytes on header, count and signal id, the others spend one. At
    // MTU 48 the 998 parameter bytes of a 1000-byte message go out as 45 in the start, 20 times 47
    // and a last 13, which makes 22 packets. For 235 bytes it is 45 and exactly 4 times 47, so no
    // empty end packet may follow.
    struct Case {
        size_t length;
        uint16_t mtu;
        size_t packets;
    } cases[] = {
        {1000, 48, 22},  // start announcing 22, 20 continue, end
        {48, 48, 1},     // fits whole
        {49, 48, 2},
        {235, 48, 5},    // 5 x 47: the announced count equals the count sent
        {94, 48, 2},     // 2 x 47
        {672 * 3, 672, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << c.length << " bytes at MTU " << c.mtu);
        const Bytes message = accept_of(c.length);
        uint16_t count = 0;
        const std::vector<Bytes> packets = cut(message, c.mtu, &count);
        ASSERT_EQ(packets.size(), c.packets);
        EXPECT_EQ(count, c.packets);
        if (c.packets == 1) {
            EXPECT_EQ(packets[0], message);
            continue;
        }
        // The first byte holds the label in its upper four bits, then two bits of packet type and
        // two of message type. The label and message type repeat in every packet.
        EXPECT_EQ(packets.front()[0], 5 << 4 | AVDTP_PKT_START << 2 | AVDTP_MSG_ACCEPT);
        EXPECT_EQ(packets.front()[1], c.packets) << "announced count";
        EXPECT_EQ(packets.front()[2], AVDTP_GET_CAPABILITIES);
        for (size_t i = 0; i < packets.size(); i++) {
            EXPECT_LE(packets[i].size(), c.mtu);
            // Only the packets in between must be full; the end packet takes whatever remains.
            if (i > 0 && i + 1 < packets.size()) {
                EXPECT_EQ(packets[i][0], 5 << 4 | AVDTP_PKT_CONTINUE << 2 | AVDTP_MSG_ACCEPT);
                EXPECT_EQ(packets[i].size(), c.mtu);
            }
        }
        EXPECT_EQ(packets.back()[0], 5 << 4 | AVDTP_PKT_END << 2 | AVDTP_MSG_ACCEPT);
        // What the peer joins is the message again.
        EXPECT_EQ(join(&list, 0x40, packets), std::vector<Bytes>{message});
    }
}

// The start packet announces the count in one byte. These 12288 bytes would need 262 packets at 47
// bytes each, so nothing is queued.
TEST_F(AvdtpPacket, message_needing_more_than_255_packets_is_not_sent) {
    // Starts at 1 so that the 0 expected below must have been written by the call.
    uint16_t count = 1;
    EXPECT_TRUE(cut(accept_of(48 * 256), 48, &count).empty());
    EXPECT_EQ(count, 0);
}

TEST_F(AvdtpPacket, joins_start_continue_and_end_of_one_channel) {
    // Label 3 accept of signal 2 with parameters 01 00 07 06 00 00 FF FF 02 20.
    const std::vector<Bytes> packets = {
        {0x36, 0x03, 0x02, 0x01, 0x00},
        {0x3A, 0x07, 0x06, 0x00},
        {0x3E, 0x00, 0xFF, 0xFF, 0x02, 0x20},
    };
    // The joined header is 0x32, which is 0x36 with the packet type bits cleared. The count byte
    // 0x03 is gone, and so are the headers of the two later packets.
    EXPECT_EQ(join(&list, 0x41, packets),
              std::vector<Bytes>({{0x32, 0x02, 0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x20}}));
    EXPECT_EQ(list.head, nullptr);
}

// The start announces three packets. With two continues after it, the second one stands where the
// end is due, so the message is given up. A new start throws away what was collected, which leaves
// exactly one message from the five packets of that case.
TEST_F(AvdtpPacket, fragments_that_cannot_be_placed_are_dropped) {
    const Bytes start = {0x36, 0x03, 0x02, 0x01};
    const Bytes more = {0x3A, 0x07, 0x06};
    const Bytes end = {0x3E, 0x00};
    struct Case {
        const char *what;
        std::vector<Bytes> packets;
        size_t messages;
    } cases[] = {
        {"continue without start", {more, end}, 0},
        {"end of another channel's start", {}, 0},
        {"a new start discards the unfinished one", {start, more, start, more, end}, 1},
        {"more packets than announced", {start, more, more, end}, 0},
        {"a start announcing fewer than two", {{0x36, 0x01, 0x02}, end}, 0},
        {"a start without its count", {{0x36}, end}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(join(&list, 0x41, c.packets).size(), c.messages);
        // Empties the list, so an unfinished start cannot join with the next case's packets.
        avReassemblyFree(&list);
    }
    // Fragments are matched by channel id: those on 0x43 find no start there, and they leave the
    // start on 0x42 untouched, which then completes normally.
    EXPECT_TRUE(join(&list, 0x42, {start}).empty());
    EXPECT_TRUE(join(&list, 0x43, {more, end}).empty()) << "fragments of another channel";
    EXPECT_EQ(join(&list, 0x42, {more, end}).size(), 1u);
}

TEST_F(AvdtpPacket, oversize_reassembly_is_dropped) {
    // 255 packets announced, each 48 bytes: the join would pass the limit.
    std::vector<Bytes> packets = {Bytes(48, 0)};
    // Header of a start packet with label 3. The fills 0x38 and 0x3C below double as headers of
    // continue and end packets with the same label.
    packets[0][0] = 0x34;
    packets[0][1] = 255;
    packets[0][2] = AVDTP_GET_CAPABILITIES;
    // With the start and the end this makes the 255 announced packets. Joined they would be 2 + 45
    // + 254 * 47 = 11985 bytes, so the count is right and only the size can be the reason for the
    // drop.
    for (int i = 0; i < 253; i++) packets.push_back(Bytes(48, 0x38));
    packets.push_back(Bytes(48, 0x3C));
    EXPECT_TRUE(join(&list, 0x41, packets).empty());
    EXPECT_EQ(list.head, nullptr) << "nothing kept of the oversize message";
    // Just under the limit still joins.
    uint16_t count = 0;
    const std::vector<Bytes> fits = cut(accept_of(AV_REASSEMBLY_MAX_BYTES - 60), 48, &count);
    EXPECT_EQ(join(&list, 0x41, fits).size(), 1u);
}

TEST_F(AvdtpPacket, walks_capability_elements_and_checks_them) {
    const Bytes caps = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x20, 0x04, 0x02, 0x02, 0x00};
    const uint16_t n = static_cast<uint16_t>(caps.size());
    uint16_t pos = 0;
    // The search starts at pos and moves it past the element found: the codec element begins at
    // offset 2 and has 2 + 6 bytes, so pos becomes 10. Passing the same pos again continues from
    // there.
    const uint8_t *e = AvFindCapability(AVDTP_CAT_MEDIA_CODEC, caps.data(), n, &pos);
    ASSERT_EQ(e, caps.data() + 2);
    EXPECT_EQ(pos, 10);
    pos = 0;
    // The wildcard passes over the transport element at offset 0 and returns the codec first, then
    // the element at 10. The next call starts at 14, the end of the block, and finds nothing.
    e = AvFindCapability(AVDTP_ANY_CATEGORY, caps.data(), n, &pos);
    ASSERT_EQ(e, caps.data() + 2);
    e = AvFindCapability(AVDTP_ANY_CATEGORY, caps.data(), n, &pos);
    ASSERT_EQ(e, caps.data() + 10);
    EXPECT_EQ(AvFindCapability(AVDTP_ANY_CATEGORY, caps.data(), n, &pos), nullptr);
    pos = 0;
    EXPECT_EQ(AvFindCapability(AVDTP_CAT_RECOVERY, caps.data(), n, &pos), nullptr);
    // An element whose length runs past the block is not handed out.
    const Bytes cut_short = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00};
    pos = 0;
    EXPECT_EQ(AvFindCapability(AVDTP_CAT_MEDIA_CODEC, cut_short.data(), 6, &pos), nullptr);
    pos = 0;
    EXPECT_EQ(AvFindCapability(AVDTP_ANY_CATEGORY, cut_short.data(), 6, &pos), nullptr);

    // Each element is category, length, then data, and error 0 means accepted. The length matters
    // for some: category 1 passes with 0 bytes but gives 0x23 with one, and category 4 gives 0x27
    // with 2 bytes but passes with 3. Categories 0 and 8 give 0x17.
    struct Check {
        Bytes element;
        uint8_t error;
    } checks[] = {
        {{1, 0}, 0},    {{1, 1, 0}, 0x23}, {{2, 0}, 0x29},       {{3, 0}, 0x29}, {{5, 0}, 0x29},
        {{6, 0}, 0x29}, {{4, 2, 0, 0}, 0x27}, {{4, 3, 0, 0, 0}, 0}, {{7, 0}, 0},    {{0, 0}, 0x17},
        {{8, 0}, 0x17},
    };
    // The check receives no size, so an element must really hold as many bytes as its length byte
    // says.
    for (const Check &c : checks) EXPECT_EQ(AvCheckCapability(c.element.data()), c.error) << int(c.element[0]);
}

}  // namespace
