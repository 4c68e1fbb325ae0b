// Metadata payloads: what the builders write, the decoding of received
// frames, the splitting of long messages and the reassembly of a peer's
// fragments, however long each fragment really is.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "avrcp_metadata.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Running balance of scheduler blocks, fed by the alloc hook. A test that ends with 0 here has
// given back each block taken while the hook was set, including those handed to a builder or held
// by the reassembly.
int32_t g_blocks = 0;
void count_blocks(int32_t delta) { g_blocks += delta; }

class AvrcpMetadata : public ::testing::Test {
  protected:
    void SetUp() override {
        // The reassembly state is shared by the whole process, so it is emptied before the counter
        // is zeroed. In the other order, freeing a leftover message could push the balance below
        // zero.
        AvrcpMetadataReassemblyReset();
        g_blocks = 0;
        sched_set_alloc_hook(count_blocks);
    }
    void TearDown() override {
        AvrcpMetadataReassemblyReset();
        sched_set_alloc_hook(nullptr);
    }
};

// Takes over h: the bytes are copied out first, since the free ends the life of h->data. A caller
// must not touch h afterwards.
Bytes take(AVRCP_DATA_T *h) {
    Bytes b(h->data, h->data + h->length);
    AvrcpDataFree(h);
    return b;
}

// A vendor-dependent payload (opcode on) with the SIG company id.
Bytes vendor(uint8_t pdu, uint8_t packet_type, uint16_t declared, const Bytes &parameters) {
    // The declared length is passed separately from the parameters so that a test can make the two
    // disagree. It goes out high byte first: 1200 becomes 0x04 0xB0. The parameters start at index
    // 8, the offset the fragment tests rely on.
    Bytes b = {0x00, 0x00, 0x19, 0x58, pdu, packet_type, uint8_t(declared >> 8), uint8_t(declared)};
    b.insert(b.end(), parameters.begin(), parameters.end());
    return b;
}

// The frame indication record the manager would deliver for operands.
struct Ind {
    explicit Ind(const Bytes &operands, uint8_t code = AVRCP_RSP_STABLE) {
        // Five header bytes go before the operands: 0x02 is label 0 with the response bit, then
        // the profile id, the code, and 0x48 for subunit type 9, id 0. The first byte stays 0x02
        // for commands too, so the command tests choose the direction by the second argument of
        // AvrcpMetadataParse.
        Bytes frame = {0x02, 0x11, 0x0E, code, 0x48};
        frame.insert(frame.end(), operands.begin(), operands.end());
        rec = AvrcpFrameIndBuild(AVRCP_METADATA_CFM, frame.data(), uint32_t(frame.size()), 0);
    }
    // The buffers the record owns have to go before the record that points to them. Each Ind frees
    // its rec once, so keep it a local and never copy it.
    ~Ind() {
        AvrcpFreePrimitiveBuffers(rec);
        pfree(rec);
    }
    AVRCP_FRAME_IND_T *rec;
};

Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }

// One element attribute entry: id, charset 106, length, value.
Bytes attribute(uint32_t id, const std::string &value) {
    // attribute(2, "Solo") gives 00 00 00 02, 00 6A, 00 04 and the four letters: 12 bytes, eight
    // of them header. The length counts bytes and has no terminator after the value.
    Bytes b = be32(id);
    const Bytes rest = {0x00, 0x6A, uint8_t(value.size() >> 8), uint8_t(value.size())};
    b.insert(b.end(), rest.begin(), rest.end());
    b.insert(b.end(), value.begin(), value.end());
    return b;
}

// Within the braces {2} is a single byte of value 2, while Bytes(8, 0) is eight zero bytes. Mixing
// up the two forms changes the payload length.
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST_F(AvrcpMetadata, builders_write_header_and_parameters) {
    // The ids come from the scheduler's pool because the element attributes builder takes the
    // array over. The test never frees it, yet expects the block balance to be 0 at the end.
    uint32_t *ids = static_cast<uint32_t *>(sched_alloc(2 * sizeof(uint32_t)));
    ids[0] = 1;
    ids[1] = 7;
    const uint8_t id[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // All payloads are built while this table is initialised, and the loop below frees them.
    // Declared lengths follow from the parts: element attributes are 8 identifier bytes, 1 count
    // and two 4-byte ids, so 17; track changed is the event and a 4-byte value, so 5. Group
    // navigation has its own layout, where 0xFE is 0x7E with the top bit set by the released
    // argument 1.
    const struct {
        const char *name;
        AVRCP_DATA_T *built;
        Bytes want;
    } cases[] = {
        {"play status", AvrcpGetPlayStatusDataBuild(), vendor(0x30, 0, 0, {})},
        {"element attributes", AvrcpGetElementAttributesDataBuild(id, 2, ids),
         vendor(0x20, 0, 17, cat({Bytes(8, 0), {2}, be32(1), be32(7)}))},
        {"register", AvrcpRegisterNotificationDataBuild(5, 1000), vendor(0x31, 0, 5, cat({{5}, be32(1000)}))},
        {"bare answer", AvrcpNotificationRspDataBuild(9), vendor(0x31, 0, 1, {9})},
        {"playback status", AvrcpPlaybackStatusRspDataBuild(2), vendor(0x31, 0, 2, {1, 2})},
        {"track changed", AvrcpTrackChangedRspDataBuild(0x01020304), vendor(0x31, 0, 5, {2, 1, 2, 3, 4})},
        {"reached end", AvrcpTrackReachedEndRspDataBuild(), vendor(0x31, 0, 1, {3})},
        {"reached start", AvrcpTrackReachedStartRspDataBuild(), vendor(0x31, 0, 1, {4})},
        {"position", AvrcpPlaybackPositionRspDataBuild(0xA0B0C0D0), vendor(0x31, 0, 5, {5, 0xA0, 0xB0, 0xC0, 0xD0})},
        {"battery", AvrcpBatteryStatusRspDataBuild(3), vendor(0x31, 0, 2, {6, 3})},
        {"system", AvrcpSystemStatusRspDataBuild(1), vendor(0x31, 0, 2, {7, 1})},
        {"setting changed", AvrcpSettingChangedRspDataBuild(0, nullptr, nullptr), vendor(0x31, 0, 2, {8, 0})},
        {"group navigation", AvrcpGroupNavigationDataBuild(0x0001, 1), {0x7C, 0xFE, 0x05, 0x00, 0x19, 0x58, 0x00, 0x01}},
    };
    for (const auto &c : cases) EXPECT_EQ(take(c.built), c.want) << c.name;
    EXPECT_EQ(g_blocks, 0);
}

// A long response goes out in packets of at most 502 parameter bytes, each
// declaring its own byte count; the peer's reassembly gives back the whole.
TEST_F(AvrcpMetadata, long_response_splits_into_packets_and_reassembles) {
    Bytes parameters(1200);
    // The pattern repeats every 256 bytes and 502 is no multiple of that, so a packet that is
    // swapped, repeated or shifted shows up in the final comparison.
    for (size_t i = 0; i < parameters.size(); ++i) parameters[i] = uint8_t(i * 7);
    const Bytes whole = vendor(0x20, 0, 1200, parameters);
    const struct {
        uint8_t type;
        uint32_t bytes;
    } want[] = {{1, 502}, {2, 502}, {3, 196}};
    // The count is asked for the message with its 8 header bytes, 1208 in all. Only the 1200
    // parameter bytes are split: 502 + 502 + 196.
    ASSERT_EQ(AvrcpMetadataFragmentCount(uint32_t(whole.size())), 3u);
    Bytes joined;
    AVRCP_REASSEMBLED_T got = {};
    for (uint32_t i = 0; i < 3; ++i) {
        const Bytes p = take(AvrcpMetadataFragmentBuild(whole.data(), uint32_t(whole.size()), i));
        ASSERT_EQ(p.size(), 8 + want[i].bytes);
        EXPECT_EQ(p[5], want[i].type);
        EXPECT_EQ(p[6] << 8 | p[7], int(want[i].bytes));
        // Each fragment carries a header of its own, so the parameters begin at byte 8. The
        // declared count and the number of bytes really present are passed separately; here they
        // agree.
        got = AvrcpMetadataReassemble(p.data() + 8, p[5], uint16_t(p[6] << 8 | p[7]), uint32_t(p.size() - 8));
        // Start and continue packets return nothing; only the end packet hands out the joined
        // message.
        EXPECT_EQ(got.data == nullptr, i < 2);
    }
    ASSERT_NE(got.data, nullptr);
    EXPECT_EQ(Bytes(got.data, got.data + got.length), parameters);
    // The joined buffer belongs to the caller. The cast is needed because the result exposes it as
    // const.
    pfree(const_cast<uint8_t *>(got.data));
    // 502 parameter bytes are the largest message that still fits one packet. The next check asks
    // for index 3 of a three-packet message, which is past the last one and gives null.
    EXPECT_EQ(AvrcpMetadataFragmentCount(8 + 502), 1u);
    EXPECT_EQ(AvrcpMetadataFragmentBuild(whole.data(), uint32_t(whole.size()), 3), nullptr);
    EXPECT_EQ(g_blocks, 0);
}

// Peers fragment in packets shorter than 502 bytes and may declare the
// whole message's length in each: every packet is read for what it holds,
// never past it (ASan watches the exact-size copies).
TEST_F(AvrcpMetadata, short_fragments_are_read_for_what_they_hold) {
    // The delivered length is the sum of real bytes since the last start. With 1200 declared in
    // each packet, 100 + 20 still gives 120; in the last row the first 40 + 30 are dropped and 40
    // + 5 gives 45. A single packet likewise discards an open message and delivers its own 5
    // bytes.
    const struct {
        const char *name;
        std::vector<std::pair<uint8_t, uint32_t>> packets;  // type, real bytes
        uint16_t declared;                                  // 0: each packet's own count
        uint32_t delivered;                                 // 0: nothing
    } cases[] = {
        {"own counts", {{1, 300}, {2, 200}, {3, 50}}, 0, 550},
        {"whole length in each", {{1, 100}, {3, 20}}, 1200, 120},
        {"short start", {{1, 10}, {3, 10}}, 600, 20},
        {"end without start", {{3, 40}}, 0, 0},
        {"start then single", {{1, 40}, {0, 5}}, 0, 5},
        {"start during a message begins the next", {{1, 40}, {2, 30}, {1, 40}, {3, 5}}, 0, 45},
    };
    for (const auto &c : cases) {
        AvrcpMetadataReassemblyReset();
        Bytes sent;
        AVRCP_REASSEMBLED_T got = {};
        for (const auto &[type, n] : c.packets) {
            // The expected message starts over at the same points as the reassembly should: at a
            // single or a start packet.
            if (type == AVRCP_PACKET_SINGLE || type == AVRCP_PACKET_START) sent.clear();
            // A heap block of exactly n bytes, so ASan sees any over-read.
            auto *exact = static_cast<uint8_t *>(malloc(n));
            // Each byte is its own position in the message, modulo 256, so numbering runs on
            // across packets. In \"short start\" the second packet begins with 10, not 0.
            for (uint32_t i = 0; i < n; ++i) sent.push_back(exact[i] = uint8_t(sent.size()));
            got = AvrcpMetadataReassemble(exact, type, c.declared ? c.declared : uint16_t(n), n);
            // Only an owned result is compared and freed here. After the loop just got.length may
            // be read, since the input block and any owned buffer are gone by then.
            if (got.owned) {
                EXPECT_EQ(Bytes(got.data, got.data + got.length), sent) << c.name;
                pfree(const_cast<uint8_t *>(got.data));
            }
            free(exact);
        }
        EXPECT_EQ(got.length, c.delivered) << c.name;
    }
    EXPECT_EQ(g_blocks, 0);
}

TEST_F(AvrcpMetadata, a_message_past_the_cap_is_dropped) {
    Bytes chunk(502, 0x41);
    // The start and 140 continues make 141 × 502 = 70782 bytes, and the end packet would bring
    // 71284. The nulls inside the loop prove little, as an unfinished message returns null anyway;
    // the null on the end packet shows the drop.
    AvrcpMetadataReassemble(chunk.data(), AVRCP_PACKET_START, 502, 502);
    AVRCP_REASSEMBLED_T got = {};
    for (uint32_t i = 0; i < 140; ++i) {
        got = AvrcpMetadataReassemble(chunk.data(), AVRCP_PACKET_CONTINUE, 502, 502);
        ASSERT_EQ(got.data, nullptr);
    }
    got = AvrcpMetadataReassemble(chunk.data(), AVRCP_PACKET_END, 502, 502);
    EXPECT_EQ(got.data, nullptr);
    // Checked before TearDown resets the reassembly, so dropping the message must itself have
    // freed what was collected.
    EXPECT_EQ(g_blocks, 0);
}

TEST_F(AvrcpMetadata, element_attributes_response_decodes_texts_without_line_breaks) {
    const Bytes params = cat({{3}, attribute(1, "Night\r\nDrive"), attribute(2, "Solo"), attribute(7, "a\nb")});
    Ind ind(vendor(0x20, 0, uint16_t(params.size()), params));
    uint8_t pdu = 0;
    auto *d = static_cast<AVRCP_ELEMENT_ATTRIBUTES_T *>(AvrcpMetadataParse(ind.rec, 0, &pdu));
    EXPECT_EQ(pdu, 0x20);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->n, 3);
    EXPECT_EQ(d->attribute_ids[0], 1u);
    EXPECT_EQ(d->charsets[1], 0x6A);
    // CR and LF are each replaced by one space, so the text keeps its 12 bytes: 5 + 2 + 5.
    EXPECT_EQ(d->lengths[0], 12);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d->values[0]), d->lengths[0]), "Night  Drive");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d->values[1]), d->lengths[1]), "Solo");
    // Only the display texts are cleaned; other attributes stay as sent.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d->values[2]), d->lengths[2]), "a\nb");
    // The decoded record is a void pointer whose layout depends on the PDU and the direction, so
    // the free needs the same pdu and command flag as the parse.
    AvrcpMetadataFree(pdu, 0, d);

    // The explicit length 5 keeps the bytes after the embedded NUL. Both the NUL and the lone
    // 0xFF, which is not valid UTF-8, come back as spaces.
    const Bytes dirty = cat({{1}, attribute(3, std::string("x\0y\xFFz", 5))});
    Ind album(vendor(0x20, 0, uint16_t(dirty.size()), dirty));
    d = static_cast<AVRCP_ELEMENT_ATTRIBUTES_T *>(AvrcpMetadataParse(album.rec, 0, &pdu));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(d->values[0]), d->lengths[0]), "x y z");
    AvrcpMetadataFree(pdu, 0, d);
}

TEST_F(AvrcpMetadata, responses_decode_per_pdu_and_refuse_what_does_not_fit) {
    uint8_t pdu = 0;
    {
        Ind ind(vendor(0x30, 0, 9, cat({be32(215000), be32(61000), {1}})));
        auto *d = static_cast<AVRCP_PLAY_STATUS_T *>(AvrcpMetadataParse(ind.rec, 0, &pdu));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->song_length_ms, 215000u);
        EXPECT_EQ(d->song_position_ms, 61000u);
        EXPECT_EQ(d->play_status, 1);
        AvrcpMetadataFree(pdu, 0, d);
    }
    {
        // Track changed: the first four identifier bytes are the value.
        Ind ind(vendor(0x31, 0, 9, {2, 0xDE, 0xAD, 0xBE, 0xEF, 1, 2, 3, 4}), AVRCP_RSP_CHANGED);
        auto *d = static_cast<AVRCP_NOTIFICATION_T *>(AvrcpMetadataParse(ind.rec, 0, &pdu));
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->event, 2);
        EXPECT_EQ(d->value, 0xDEADBEEFu);
        AvrcpMetadataFree(pdu, 0, d);
    }
    {
        Ind ind(vendor(0x10, 0, 8, {2, 2, 0x00, 0x19, 0x58, 0x12, 0x34, 0x56}));
        auto *d = static_cast<AVRCP_CAPABILITIES_T *>(AvrcpMetadataParse(ind.rec, 0, &pdu));
        ASSERT_NE(d, nullptr);
        // The parameters are capability id 2, a count of 2 and then three bytes per company id,
        // each read high byte first into one number.
        ASSERT_EQ(d->count, 2);
        EXPECT_EQ(d->capabilities[0], 0x001958u);
        EXPECT_EQ(d->capabilities[1], 0x123456u);
        AvrcpMetadataFree(pdu, 0, d);
    }
    // Each row must give a null record, but the PDU is still reported, even for a foreign company
    // id or a rejection. The start fragment is the exception: it reports 0, which tells the caller
    // that more packets are to come. The short rows lie about size: 9 bytes declared with 4 sent,
    // a 50-byte text with 5 sent, 200 entries with one byte left.
    const struct {
        const char *name;
        Bytes operands;
        uint8_t code;
        uint8_t pdu;
    } nothing[] = {
        {"other company", {0x00, 0x00, 0x10, 0x20, 0x30, 0, 0, 0}, AVRCP_RSP_STABLE, 0x30},
        {"rejected", vendor(0x30, 0, 1, {0}), AVRCP_RSP_REJECTED, 0x30},
        {"play status cut short", vendor(0x30, 0, 9, cat({be32(1)})), AVRCP_RSP_STABLE, 0x30},
        {"attribute longer than sent", vendor(0x20, 0, 14, cat({{1}, be32(1), {0x00, 0x6A, 0x00, 50}, {'T', 'i', 't', 'l', 'e'}})),
         AVRCP_RSP_STABLE, 0x20},
        {"count past the end", vendor(0x11, 0, 2, {200, 1}), AVRCP_RSP_STABLE, 0x11},
        {"start of a fragmented answer", vendor(0x20, 1, 3, {1, 2, 3}), AVRCP_RSP_STABLE, 0},
    };
    for (const auto &c : nothing) {
        Ind ind(c.operands, c.code);
        EXPECT_EQ(AvrcpMetadataParse(ind.rec, 0, &pdu), nullptr) << c.name;
        EXPECT_EQ(pdu, c.pdu) << c.name;
    }
    AvrcpMetadataReassemblyReset();
}

TEST_F(AvrcpMetadata, commands_decode_what_the_peer_asks) {
    uint8_t pdu = 0;
    // With 1 as the second argument the payload is read as a command: an event and a 4-byte
    // interval here, and 8 identifier bytes, a count and the ids for the second one (8 + 1 + 4 =
    // 13). The same 1 must go to the free.
    Ind reg(vendor(0x31, 0, 5, cat({{1}, be32(0)})), AVRCP_CTYPE_NOTIFY);
    auto *r = static_cast<AVRCP_REGISTER_NOTIFICATION_T *>(AvrcpMetadataParse(reg.rec, 1, &pdu));
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->event, 1);
    AvrcpMetadataFree(pdu, 1, r);
    Ind get(vendor(0x20, 0, 13, cat({Bytes(8, 0), {1}, be32(1)})), AVRCP_CTYPE_STATUS);
    auto *g = static_cast<AVRCP_ELEMENT_ATTRIBUTES_CMD_T *>(AvrcpMetadataParse(get.rec, 1, &pdu));
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->n, 1);
    EXPECT_EQ(g->attribute_ids[0], 1u);
    AvrcpMetadataFree(pdu, 1, g);
}

TEST_F(AvrcpMetadata, group_navigation_operand_reads_back) {
    const Bytes op = take(AvrcpGroupNavigationDataBuild(0x0000, 0));
    // Both outputs start at 9 so that the expected zeros can only come from the parser. The last
    // check cuts the 8-byte operand to 7, which has to be refused.
    uint8_t released = 9;
    uint16_t operation = 9;
    ASSERT_TRUE(AvrcpGroupNavigationParse(op.data(), uint32_t(op.size()), &released, &operation));
    EXPECT_EQ(released, 0);
    EXPECT_EQ(operation, 0);
    EXPECT_FALSE(AvrcpGroupNavigationParse(op.data(), 7, &released, &operation));
}

}  // namespace
