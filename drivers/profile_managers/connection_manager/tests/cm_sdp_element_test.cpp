// SDP data-element readers: every type and size index, nested sequences,
// and elements whose lengths run past the buffer refused.
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "cm_sdp_element.h"

namespace {

using Bytes = std::vector<uint8_t>;

// One row for cmnSdpNextElement: `size` counts the payload bytes and `header` the bytes ahead of
// them. The descriptor byte holds the type in its top five bits and a size index in the low three.
// So 0x36 is type 6 with index 5 + 1, a 2-byte length field, and its header is 1 + 2 = 3 bytes. In
// refused rows the last three fields are placeholders that the test does not compare.
struct ElementCase {
    const char *what;
    Bytes bytes;
    bool ok;
    uint8_t type;
    uint32_t size;
    uint32_t header;
};

// The parenthesised Bytes(17, 0x1C) makes 17 copies: the first is the UUID descriptor and the
// other 16 serve as its value, so 16 copies are one byte short. In the last row the length
// 0xFFFFFFFF plus the 5 header bytes wraps to 4 in 32 bits, which is less than the 7 bytes
// present. A bounds check that added the two without care would accept it.
const ElementCase kElements[] = {
    {"nil", {0x00}, true, SDP_TYPE_NIL, 0, 1},
    {"uint8", {0x08, 0x7F}, true, SDP_TYPE_UINT, 1, 1},
    {"uint16", {0x09, 0x01, 0x00}, true, SDP_TYPE_UINT, 2, 1},
    {"uint32", {0x0A, 1, 2, 3, 4}, true, SDP_TYPE_UINT, 4, 1},
    {"uint64", {0x0B, 1, 2, 3, 4, 5, 6, 7, 8}, true, SDP_TYPE_UINT, 8, 1},
    {"uuid128", Bytes(17, 0x1C), true, SDP_TYPE_UUID, 16, 1},
    {"text with 1-byte length", {0x25, 2, 'h', 'i'}, true, SDP_TYPE_TEXT, 2, 2},
    {"sequence with 2-byte length", {0x36, 0x00, 0x02, 0x08, 0x01}, true, SDP_TYPE_SEQUENCE, 2, 3},
    {"url with 4-byte length", {0x47, 0, 0, 0, 1, 'x'}, true, SDP_TYPE_URL, 1, 5},
    {"empty buffer", {}, false, 0, 0, 0},
    {"uint16 cut short", {0x09, 0x01}, false, 0, 0, 0},
    {"uuid128 cut short", Bytes(16, 0x1C), false, 0, 0, 0},
    {"length field cut short", {0x36, 0x00}, false, 0, 0, 0},
    {"4-byte length field cut short", {0x37, 0, 0, 0}, false, 0, 0, 0},
    {"text longer than the buffer", {0x25, 3, 'a', 'b'}, false, 0, 0, 0},
    {"huge 4-byte length", {0x37, 0xFF, 0xFF, 0xFF, 0xFF, 0x08, 0x01}, false, 0, 0, 0},
};

TEST(SdpElement, next_element_reads_each_size_index_and_refuses_what_runs_past) {
    for (const auto &c : kElements) {
        SCOPED_TRACE(c.what);
        // 0xEE matches no type in the table, so a reader that returned true without writing the
        // type would be noticed.
        uint8_t type = 0xEE;
        uint32_t size = 0;
        uint32_t header = 0;
        // Copied to a buffer of its own so ASan sees any read past it.
        std::vector<uint8_t> exact(c.bytes);
        // An empty vector is passed as a null pointer with length 0, so the reader has to test the
        // length before it touches the data.
        bool ok = cmnSdpNextElement((uint32_t)exact.size(), exact.empty() ? nullptr : exact.data(), 0,
                                    &type, &size, &header);
        // A wrong verdict ends the whole test here, because the outputs mean nothing once the
        // verdict is wrong.
        ASSERT_EQ(ok, c.ok);
        if (ok) {
            EXPECT_EQ(type, c.type);
            EXPECT_EQ(size, c.size);
            EXPECT_EQ(header, c.header);
        }
    }
}

TEST(SdpElement, size_bytes_by_index) {
    // Indexes 0 to 4 give the width of the value itself, while 5 to 7 give the width of the length
    // field that follows the descriptor. That is why 1, 2, 4 appear a second time after 16.
    const uint8_t want[8] = {1, 2, 4, 8, 16, 1, 2, 4};
    for (uint8_t i = 0; i < 8; i++) {
        EXPECT_EQ(cmnSdpElementSizeBytes((uint8_t)(0x18 | i)), want[i]) << int(i);
    }
}

// One row for cmnSdpReadElementValue, which folds an element into 32 bits. Integers come back as
// their big-endian number, so 0x12 0x34 gives 0x1234, while text and alternatives come back as
// their payload length. Integers of 8 and 16 bytes are refused because they do not fit.
struct ValueCase {
    const char *what;
    Bytes bytes;
    bool ok;
    uint32_t value;
};

const ValueCase kValues[] = {
    {"nil", {0x00}, true, 0},
    {"uint8", {0x08, 0x05}, true, 5},
    {"int16", {0x11, 0x12, 0x34}, true, 0x1234},
    {"uint32", {0x0A, 0xDE, 0xAD, 0xBE, 0xEF}, true, 0xDEADBEEF},
    {"uint64 refused", {0x0B, 0, 0, 0, 0, 0, 0, 0, 1}, false, 0},
    {"int128 refused", Bytes(17, 0x14), false, 0},
    {"boolean", {0x28, 0x00}, true, 1},
    {"boolean of 2 bytes refused", {0x29, 0x00, 0x01}, false, 0},
    {"text length", {0x25, 0x03, 'a', 'b', 'c'}, true, 3},
    {"alternative length", {0x3D, 0x02, 0x08, 0x01}, true, 2},
    {"text without a length field refused", {0x20, 'a'}, false, 0},
    {"unknown type refused", {0x48, 0x00}, false, 0},
};

TEST(SdpElement, element_values_by_type) {
    for (const auto &c : kValues) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> exact(c.bytes);
        // Starting from all ones tells a nil element's value of 0 apart from an output that was
        // left untouched.
        uint32_t value = 0xFFFFFFFF;
        ASSERT_EQ(cmnSdpReadElementValue((uint32_t)exact.size(), exact.data(), 0, &value), c.ok);
        if (c.ok) {
            EXPECT_EQ(value, c.value);
        }
    }
    const uint8_t uuid32[] = {0x1A, 0, 0, 0x11, 0x1E};
    uint32_t value = 0;
    EXPECT_TRUE(cmnSdpReadElementValue(sizeof uuid32, uuid32, 0, &value));
    // All 8 value bytes are present, so the refusal comes from the width of the UUID and not from
    // a short buffer.
    const uint8_t uuid64[] = {0x1B, 0, 0, 0, 0, 0, 0, 0x11, 0x1E};
    EXPECT_FALSE(cmnSdpReadElementValue(sizeof uuid64, uuid64, 0, &value));
}

// An attribute list as an SDP attribute answer carries it: service class
// hands-free (0x111E) then generic audio, RFCOMM channel 3, a name, and the
// additional protocol lists with RFCOMM channel 9, in nested sequences.
const Bytes kRecord = {
    0x35, 0x38,
    0x09, 0x00, 0x01, 0x35, 0x06, 0x19, 0x11, 0x1E, 0x19, 0x12, 0x03,
    0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00,
                                  0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x03,
    0x09, 0x01, 0x00, 0x25, 0x04, 'H', 'F', 'A', 'G',
    0x09, 0x00, 0x0D, 0x35, 0x10, 0x35, 0x0E, 0x35, 0x03, 0x19, 0x01, 0x00,
                                              0x35, 0x07, 0x1A, 0x00, 0x00, 0x00, 0x03,
    0x08, 0x09,
};

TEST(SdpElement, walks_an_attribute_list_to_the_wanted_value) {
    uint8_t type;
    uint32_t size;
    uint32_t offset;
    // The offset returned is that of the value's own descriptor, not of its payload: attribute
    // 0x0100 has its ID element at byte 30 and its text descriptor, 0x25, at byte 33.
    ASSERT_TRUE(cmnSdpWalkSequence((uint32_t)kRecord.size(), kRecord.data(), 0x0100, &type, &size, &offset));
    EXPECT_EQ(type, SDP_TYPE_TEXT);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(kRecord[offset], 0x25);
    EXPECT_FALSE(cmnSdpWalkSequence((uint32_t)kRecord.size(), kRecord.data(), 0x0009, &type, &size, &offset));

    // The result is the byte offset of the matching UUID element: the first class sits at byte 7
    // and takes three bytes, so the second starts at 10. UUID 0x0003 occurs in the record but
    // outside the service class list, hence -1.
    EXPECT_EQ(cmnSdpFindServiceClassUuid16((uint32_t)kRecord.size(), kRecord.data(), 0x1203), 10);
    EXPECT_EQ(cmnSdpFindServiceClassUuid16((uint32_t)kRecord.size(), kRecord.data(), 0x0003), -1);
    EXPECT_EQ(cmnSdpGetRfcommChannel((uint32_t)kRecord.size(), kRecord.data()), 3);
    // This list writes the RFCOMM UUID as a 32-bit element (0x1A), so the lookup must compare
    // values and not element widths.
    EXPECT_EQ(cmnSdpGetAdditionalRfcommChannel((uint32_t)kRecord.size(), kRecord.data()), 9);

    uint32_t at = 0;
    // This search covers the whole record and stops at the first hit, the 16-bit RFCOMM UUID whose
    // descriptor is byte 25.
    ASSERT_TRUE(cmnSdpFindUuid16((uint32_t)kRecord.size(), kRecord.data(), 0x0003, &at));
    EXPECT_EQ(at, 25u);

    char name[8];
    EXPECT_TRUE(cmnSdpGetServiceName(name, sizeof name, (uint32_t)kRecord.size(), kRecord.data()));
    EXPECT_STREQ(name, "HFAG");
    // Three bytes hold two characters and the terminator. A name that does not fit is cut and
    // still counts as found.
    char small[3];
    EXPECT_TRUE(cmnSdpGetServiceName(small, sizeof small, (uint32_t)kRecord.size(), kRecord.data()));
    EXPECT_STREQ(small, "HF");
}

TEST(SdpElement, every_truncation_of_a_record_is_read_inside_its_bytes) {
    // Each prefix in a buffer of its own size: ASan catches any read past it.
    for (size_t n = 0; n < kRecord.size(); n++) {
        SCOPED_TRACE(n);
        std::vector<uint8_t> cut(kRecord.begin(), kRecord.begin() + (long)n);
        const uint8_t *p = cut.empty() ? nullptr : cut.data();
        uint8_t type;
        uint32_t size;
        uint32_t offset;
        if (cmnSdpWalkSequence((uint32_t)n, p, 0x0100, &type, &size, &offset)) {
            // The 2 stands for the text descriptor and its one length byte. With the name at
            // offset 33 and size 4 the sum is 39, so a prefix shorter than 39 bytes must not
            // report it.
            EXPECT_LE(offset + 2 + size, n);
        }
        uint8_t channel = cmnSdpGetRfcommChannel((uint32_t)n, p);
        // 0xFF is the answer when no channel can be read. A cut record may give that or the real
        // channel, but no other number.
        EXPECT_TRUE(channel == 3 || channel == 0xFF);
        // Channel 9 is the very last byte of the record, so every proper prefix has lost it.
        EXPECT_EQ(cmnSdpGetAdditionalRfcommChannel((uint32_t)n, p), 0xFF);
        char name[8];
        // The results of this call and the UUID search below go unchecked; they are made for the
        // reads they cause.
        cmnSdpGetServiceName(name, sizeof name, (uint32_t)n, p);
        uint32_t at;
        cmnSdpFindUuid16((uint32_t)n, p, 0x1203, &at);
    }
}

TEST(SdpElement, a_name_running_past_the_buffer_gives_nothing) {
    // The text claims 9 bytes and 2 follow. The old content in `name` shows that a failed read
    // still empties the caller's buffer.
    const uint8_t bytes[] = {0x09, 0x01, 0x00, 0x25, 0x09, 'a', 'b'};
    char name[16] = "old";
    EXPECT_FALSE(cmnSdpGetServiceName(name, sizeof name, sizeof bytes, bytes));
    EXPECT_STREQ(name, "");
}

TEST(SdpElement, service_class_128_matches_only_its_own_value) {
    const uint8_t hf128[16] = {0x00, 0x00, 0x11, 0x1E, 0x00, 0x00, 0x10, 0x00,
                               0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
    uint8_t a2dp128[16];
    memcpy(a2dp128, hf128, 16);
    // Changing one byte turns 0x111E into 0x110B while the other 15 bytes stay equal, so comparing
    // just the tail would give a false match.
    a2dp128[3] = 0x0B;
    const uint32_t len = (uint32_t)kRecord.size();
    EXPECT_TRUE(cmnSdpMatchServiceClass128(len, kRecord.data(), hf128));
    // Same base UUID tail, another short value: not this service.
    EXPECT_FALSE(cmnSdpMatchServiceClass128(len, kRecord.data(), a2dp128));

    // This list has no outer sequence header, and the matcher must accept it that way. The inner
    // length 0x11 is the 0x1C descriptor plus 16 UUID bytes.
    Bytes full = {0x09, 0x00, 0x01, 0x35, 0x11, 0x1C};
    full.insert(full.end(), a2dp128, a2dp128 + 16);
    EXPECT_TRUE(cmnSdpMatchServiceClass128((uint32_t)full.size(), full.data(), a2dp128));
    EXPECT_FALSE(cmnSdpMatchServiceClass128((uint32_t)full.size(), full.data(), hf128));
}

TEST(SdpElement, text_sequence_and_uint_elements) {
    const uint8_t text[] = {0x26, 0x00, 0x03, 'a', 'b', 'c'};
    const uint8_t *data = nullptr;
    uint16_t text_len = 0;
    uint16_t element_size = 0;
    // The element size covers the header too: one descriptor, two length bytes and three
    // characters make 6. A caller can step to the next element by adding it.
    ASSERT_TRUE(cmnSdrGetTextElement(text, sizeof text, &data, &text_len, &element_size));
    EXPECT_EQ(text_len, 3);
    EXPECT_EQ(element_size, 6);
    EXPECT_EQ(memcmp(data, "abc", 3), 0);
    EXPECT_FALSE(cmnSdrGetTextElement(text, sizeof text - 1, &data, &text_len, &element_size));
    EXPECT_FALSE(cmnSdrGetTextElement(text, 2, &data, &text_len, &element_size));
    const uint8_t text32[] = {0x27, 0, 0, 0, 1, 'a'};
    // The element is complete, but a text with a 4-byte length field is refused; the length output
    // has 16 bits.
    EXPECT_FALSE(cmnSdrGetTextElement(text32, sizeof text32, &data, &text_len, &element_size));

    uint32_t seq_len = 0;
    uint8_t header = 0;
    const uint8_t seq[] = {0x37, 0, 0, 0, 2, 0x08, 0x01};
    ASSERT_TRUE(cmnSdrGetSequenceHeader(seq, sizeof seq, &seq_len, &header));
    EXPECT_EQ(seq_len, 2u);
    EXPECT_EQ(header, 5);
    // The header reader also checks that the payload fits, so a whole header with one payload byte
    // missing is refused.
    EXPECT_FALSE(cmnSdrGetSequenceHeader(seq, sizeof seq - 1, &seq_len, &header));
    EXPECT_FALSE(cmnSdrGetSequenceHeader(seq, 3, &seq_len, &header));

    const uint8_t nested[] = {0x35, 0x05, 0x35, 0x03, 0x09, 0x01, 0x02};
    uint32_t value = 0;
    uint8_t size = 0;
    // The last argument decides how much nesting is accepted: with 1 the integer behind two
    // sequence headers is reached, with 0 it is not. The size is that of the integer element
    // alone, 1 + 2 = 3, without the sequence headers.
    ASSERT_TRUE(cmnSdrGetUintElement(nested, sizeof nested, &value, &size, 1));
    EXPECT_EQ(value, 0x0102u);
    EXPECT_EQ(size, 3);
    EXPECT_FALSE(cmnSdrGetUintElement(nested, sizeof nested, &value, &size, 0));
    std::vector<uint8_t> cut(nested, nested + sizeof nested - 1);
    EXPECT_FALSE(cmnSdrGetUintElement(cut.data(), (uint32_t)cut.size(), &value, &size, 1));
    const uint8_t u32[] = {0x1A, 0x00, 0x00, 0x11, 0x1E};
    ASSERT_TRUE(cmnSdrGetUintElement(u32, sizeof u32, &value, &size, 0));
    EXPECT_EQ(value, 0x111Eu);
    EXPECT_EQ(size, 5);
    std::vector<uint8_t> short_u32(u32, u32 + sizeof u32 - 1);
    EXPECT_FALSE(cmnSdrGetUintElement(short_u32.data(), (uint32_t)short_u32.size(), &value, &size, 0));
}

}  // namespace
