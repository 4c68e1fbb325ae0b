// Extended inquiry response built from service records, decoded by tshark.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <vector>

#include "cm_dm_eir.h"
#include "cm_eir_capture.h"
#include "dm_lib.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A service record: handle attribute, then the service class list.
Bytes record(uint32_t handle, const Bytes &class_list) {
    // SDP data elements, big-endian: 09 starts a 16-bit value, here attribute 0000, and 0A a
    // 32-bit one, so handle 0x10001 becomes 0A 00 01 00 01. Attribute 0001 then holds a sequence,
    // 35, whose one length byte limits class_list to 255 bytes.
    Bytes r = {0x09, 0x00, 0x00, 0x0A, uint8_t(handle >> 24), uint8_t(handle >> 16), uint8_t(handle >> 8),
               uint8_t(handle), 0x09, 0x00, 0x01, 0x35, uint8_t(class_list.size())};
    r.insert(r.end(), class_list.begin(), class_list.end());
    r.insert(r.end(), {0x09, 0x01, 0x00, 0x25, 0x02, 'H', 'F'});  // a later attribute
    return r;
}

// 0x19 marks a 16-bit UUID, here 0x111E. Records carry it high byte first, the response block low
// byte first, so it shows up there as 1E 11.
const Bytes kHandsfree = {0x19, 0x11, 0x1E};
const Bytes kAudioSink32 = {0x1A, 0x00, 0x00, 0x11, 0x0B};  // a 32-bit form of 0x110B
const Bytes kCustom128 = {0x1C, 0x8C, 0xE2, 0x55, 0xC0, 0x20, 0x0A, 0x11, 0xE0,
                          0xAC, 0x64, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

class Eir : public ::testing::Test {
protected:
    void SetUp() override { eir_ = static_cast<CmEirState *>(sched_zalloc(sizeof(CmEirState))); }
    void TearDown() override {
        // The state owns these four buffers, so they are freed before the struct that holds the
        // pointers.
        pfree(eir_->local_name);
        pfree(eir_->uuid_list);
        pfree(eir_->extra_data);
        pfree(eir_->pending_uuids);
        pfree(eir_);
    }
    // Registration takes two calls: the first collects the UUIDs of a record, the second files
    // them under the handle. The result is 1 when the block has to be rebuilt and 0 when it would
    // stay the same.
    uint8_t add(uint32_t handle, const Bytes &class_list) {
        Bytes r = record(handle, class_list);
        cm_eir_take_record_uuids(eir_, r.data(), uint16_t(r.size()));
        return cm_eir_record_registered(eir_, handle);
    }
    Bytes block() {
        uint8_t out[CM_EIR_BYTES];
        uint16_t n = cm_eir_build(eir_, out);
        return Bytes(out, out + n);
    }
    std::string decode() {
        uint8_t out[CM_EIR_BYTES];
        uint16_t n = cm_eir_build(eir_, out);
        DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE_T *req = nullptr;
        // With three records and the name, n is 6 + 18 + 9 = 33 bytes, within the 28 to 121 band,
        // so the FEC argument is 1.
        dm_hci_write_extended_inquiry_response(cm_eir_fec_required(n), n, out, &req);
        // The process id keeps test runs at the same time from writing to one capture file.
        std::string path = "/tmp/cm_eir_" + std::to_string(getpid()) + ".cap";
        std::string fields = cm_eir_decode(req, path);
        dm_free_down_prim(req);
        unlink(path.c_str());
        return fields;
    }
    CmEirState *eir_ = nullptr;
};

TEST_F(Eir, records_uuids_and_the_name_decode_in_tshark) {
    cm_eir_set_name(eir_, "Car Kit");
    EXPECT_EQ(add(0x10001, kHandsfree), 1);
    EXPECT_EQ(add(0x10002, kAudioSink32), 1);
    EXPECT_EQ(add(0x10003, kCustom128), 1);
    EXPECT_EQ(add(0x10004, kHandsfree), 0) << "a UUID already listed needs no rebuild";
    // The 32-bit UUID is listed as 0x110b among the 16-bit ones, and the repeated 0x111e appears
    // once. Types 0x03, 0x07 and 0x09 are the complete 16-bit list, the complete 128-bit list and
    // the complete name.
    EXPECT_EQ(decode(), "0x111e,0x110b|8ce255c0200a11e0ac640800200c9a66|Car Kit|0x03,0x07,0x09|1");
}

TEST_F(Eir, extra_data_goes_first_or_last_and_a_removed_record_leaves_the_block) {
    cm_eir_set_name(eir_, "N");
    add(7, kHandsfree);
    const uint8_t extra[] = {0x0A, 0x00, 0x55};
    cm_eir_set_extra(eir_, CM_EIR_EXTRA_FIRST, sizeof extra, extra);
    // A length byte counts the type and the data but not itself: three extra bytes behind type
    // 0xFF give 4.
    EXPECT_EQ(block(), (Bytes{4, 0xFF, 0x0A, 0x00, 0x55, 3, 0x03, 0x1E, 0x11, 2, 0x09, 'N'}));
    cm_eir_set_extra(eir_, CM_EIR_EXTRA_AFTER, sizeof extra, extra);
    EXPECT_EQ(block(), (Bytes{3, 0x03, 0x1E, 0x11, 2, 0x09, 'N', 4, 0xFF, 0x0A, 0x00, 0x55}));
    EXPECT_EQ(cm_eir_record_removed(eir_, 7), 1);
    EXPECT_EQ(cm_eir_record_removed(eir_, 7), 0);
    // With its last UUID gone the 0x03 field disappears with its header, rather than staying as an
    // empty list.
    EXPECT_EQ(block(), (Bytes{2, 0x09, 'N', 4, 0xFF, 0x0A, 0x00, 0x55}));
}

TEST_F(Eir, a_name_that_does_not_fit_is_shortened_to_the_room_left) {
    std::string name(300, 'x');
    cm_eir_set_name(eir_, name.c_str());
    add(1, kHandsfree);
    Bytes b = block();
    ASSERT_EQ(b.size(), CM_EIR_BYTES);
    // The UUID field fills bytes 0 to 3, so the name's length byte is at 4 and holds 235: one type
    // byte and 234 characters, ending exactly at byte 239. Type 0x08 marks a shortened name, 0x09
    // a complete one.
    EXPECT_EQ(b[4], 240 - 4 - 1);
    EXPECT_EQ(b[5], 0x08);
}

TEST_F(Eir, fec_follows_the_length_bands) {
    // The lengths stand on both sides of each band edge, such as 17 and 18 or 183 and 184, so an
    // edge moved by one fails.
    struct Case {
        uint16_t length;
        uint8_t fec;
    } cases[] = {{0, 0}, {1, 1}, {17, 1}, {18, 0}, {27, 0}, {28, 1}, {121, 1},
                 {122, 0}, {183, 0}, {184, 1}, {224, 1}, {225, 0}, {240, 0}};
    for (const Case &c : cases) EXPECT_EQ(cm_eir_fec_required(c.length), c.fec) << c.length;
}

}  // namespace
