// Command packing and event unpacking.
#include <gtest/gtest.h>
#include <string.h>

#include "dm_lib.h"
#include "hci.h"
#include "hci_event.h"
#include "hci_fakes.h"

namespace {

const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};

// The result is the 3-byte header plus as many bytes as its length field says, or empty when
// packing is refused. The record still belongs to the caller.
std::vector<uint8_t> pack(void *record) {
    uint8_t packet[HCI_COMMAND_PACKET_MAX] = {};
    if (!hci_pack_command(record, packet)) return {};
    return std::vector<uint8_t>(packet, packet + 3 + packet[2]);
}

// HCI parameter lengths, one row per opcode family.
TEST(HciPack, parameter_lengths_follow_the_command_formats) {
    struct Row {
        uint16_t opcode;
        uint8_t length;
    } rows[] = {
        {0x0401, 5},  {0x0405, 13}, {0x0406, 3},  {0x0409, 7},  {0x040B, 22}, {0x040D, 23},
        {0x0419, 10}, {0x041C, 3},  {0x0428, 17}, {0x0429, 21}, {0x042B, 9},  {0x042E, 10},
        {0x0430, 38}, {0x0434, 7},  {0x0801, 6},  {0x0803, 10}, {0x0807, 20}, {0x080B, 7},
        {0x080D, 4},  {0x0810, 21}, {0x0811, 8},  {0x0C01, 8},  {0x0C12, 7},  {0x0C13, 248},
        {0x0C24, 3},  {0x0C28, 4},  {0x0C2D, 3},  {0x0C33, 7},  {0x0C3F, 10}, {0x0C52, 241},
        {0x0C5F, 3},  {0x0C60, 7},  {0x1004, 1},  {0x1407, 3},  {0x1803, 0},  {0x1001, 0},
    };
    for (const Row &r : rows) {
        // The opcode goes into the first two bytes, where the packer looks for it, and all else is
        // 0. Commands with block parameters thus keep their full length even without blocks: 248
        // for 0x0C13.
        uint8_t record[256] = {};
        memcpy(record, &r.opcode, 2);
        EXPECT_EQ(hci_fill_param_length(record), r.length) << std::hex << r.opcode;
        EXPECT_EQ(pack(record).size(), 3u + r.length) << std::hex << r.opcode;
    }
}

// The filter type takes 1 byte and a condition type 1 more. A class or address condition adds 6,
// and filter 2 adds 1 for auto accept. Filter 2 with condition 2 therefore gives 1 + 1 + 6 + 1 =
// 9.
TEST(HciPack, set_event_filter_length_follows_filter_and_condition) {
    struct Case {
        uint8_t filter, condition, length;
    } cases[] = {{0, 0, 1}, {1, 0, 2}, {1, 1, 8}, {2, 0, 3}, {2, 2, 9}};
    for (const Case &c : cases) {
        DM_HCI_SET_EVENT_FILTER_T *f = nullptr;
        dm_hci_set_event_filter(c.filter, c.condition, nullptr, &f);
        EXPECT_EQ(pack(f).size(), 3u + c.length) << (int)c.filter << "/" << (int)c.condition;
        pfree(f);
    }
}

TEST(HciPack, fields_go_out_little_endian_with_handle_in_place_of_the_address) {
    DM_HCI_SNIFF_MODE_T *s = nullptr;
    dm_hci_sniff_mode(&kPhone, 0x0320, 0x0190, 4, 1, &s);
    // The builder is given an address, but the command carries a handle. It has to be filled in
    // before packing and appears as 47 00.
    s->handle = 0x0047;
    EXPECT_EQ(pack(s), (std::vector<uint8_t>{0x03, 0x08, 10, 0x47, 0x00, 0x20, 0x03, 0x90, 0x01, 4, 0, 1, 0}));
    pfree(s);
    DM_HCI_INQUIRY_T *q = nullptr;
    dm_hci_inquiry(0x9E8B33, 8, 0, &q);
    // The LAP takes three bytes on the wire, low byte first, although it is held in a wider
    // integer.
    EXPECT_EQ(pack(q), (std::vector<uint8_t>{0x01, 0x04, 5, 0x33, 0x8B, 0x9E, 8, 0}));
    pfree(q);
    DM_HCI_DELETE_STORED_LINK_KEY_T *d = nullptr;
    dm_hci_delete_stored_link_key(&kPhone, 0, &d);
    EXPECT_EQ(pack(d), (std::vector<uint8_t>{0x12, 0x0C, 7, 0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A, 0}));
    pfree(d);
}

TEST(HciPack, block_parameters_are_copied_and_their_blocks_freed) {
    DM_HCI_WRITE_LOCAL_NAME_T *n = nullptr;
    dm_hci_write_local_name("CarKit_trelk", &n);
    std::vector<uint8_t> p = pack(n);
    // The name field has a fixed size of 248 bytes, however short the name is.
    ASSERT_EQ(p.size(), 3u + 248u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(p.data() + 3)), "CarKit_trelk");
    // Packing releases the blocks and clears their pointers, so the free that follows cannot
    // release them a second time.
    EXPECT_EQ(n->name_part[0], nullptr);
    dm_free_down_prim(n);
    const uint32_t laps[3] = {0x9E8B33, 0x9E8B00, 0x9E8B01};
    DM_HCI_WRITE_CURRENT_IAC_LAP_T *iac = nullptr;
    dm_hci_write_current_iac_lap(3, laps, &iac);
    // The length of 10 is one count byte plus three LAPs of 3 bytes each.
    EXPECT_EQ(pack(iac), (std::vector<uint8_t>{0x3A, 0x0C, 10, 3, 0x33, 0x8B, 0x9E, 0x00, 0x8B, 0x9E, 0x01, 0x8B, 0x9E}));
    EXPECT_EQ(iac->iac_lap[0], nullptr);
    dm_free_down_prim(iac);
}

TEST(HciPack, list_longer_than_one_packet_is_cut_to_whole_entries) {
    uint32_t laps[90];
    for (uint32_t i = 0; i < 90; i++) laps[i] = 0x9E8B00 + i;
    DM_HCI_WRITE_CURRENT_IAC_LAP_T *iac = nullptr;
    dm_hci_write_current_iac_lap(90, laps, &iac);
    std::vector<uint8_t> p = pack(iac);
    ASSERT_GE(p.size(), 4u);
    // After the count byte 253 bytes remain, and 253 / 3 gives 84 whole entries with one byte left
    // over. The count sent must be 84 and not the 90 asked for, and the length becomes 1 + 252 =
    // 253.
    EXPECT_EQ(p[3], 84);  // what 254 parameter bytes hold
    EXPECT_EQ(p[2], 1 + 3 * p[3]);
    // The last entry starts after the 3 header bytes, the count byte and 83 entries. Its low byte
    // equals its index, as the list was built by counting up from 0x9E8B00.
    EXPECT_EQ(p[3 + 1 + 3 * 83], 83);  // the last entry sent is the 84th
    dm_free_down_prim(iac);
}

TEST(HciPack, refuses_opcodes_outside_its_lists) {
    for (uint16_t op : {0x0C09, 0x0C5B, 0x1801, 0x1802, 0x0407, 0xFC20}) {
        uint8_t record[64] = {};
        memcpy(record, &op, 2);
        uint8_t packet[HCI_COMMAND_PACKET_MAX];
        EXPECT_FALSE(hci_pack_command(record, packet)) << std::hex << op;
    }
}

// Passes on the real number of bytes, which may be smaller than the length byte inside the event
// claims.
void *unpack(const std::vector<uint8_t> &bytes) { return hci_event_unpack(bytes.data(), (uint32_t)bytes.size()); }

TEST(HciUnpack, inquiry_result_with_four_responses_fills_two_blocks) {
    // One response takes 14 bytes: 6 of address, 3 single bytes, 3 of device class and 2 of clock
    // offset. The event length adds 1 for the count.
    std::vector<uint8_t> ev = {0x02, 1 + 4 * 14, 4};
    for (uint8_t i = 0; i < 4; i++) {
        std::vector<uint8_t> r = {i, 0x34, 0x12, 0x78, 0xBC, 0x9A, 1, 0, 0, 0x0C, 0x02, 0x5A, 0x11, 0x22};
        ev.insert(ev.end(), r.begin(), r.end());
    }
    auto *r = static_cast<HCI_EV_INQUIRY_RESULT_T *>(unpack(ev));
    EXPECT_EQ(r->num_responses, 4);
    ASSERT_NE(r->result[0], nullptr);
    ASSERT_NE(r->result[1], nullptr);
    for (int i = 2; i < 6; i++) EXPECT_EQ(r->result[i], nullptr);
    // The first entry of the second block is the fourth response, so a block holds three. Its
    // index 3 shows up as the lowest byte of the lap.
    const HCI_INQUIRY_ENTRY_T &e = r->result[1][0];
    EXPECT_EQ(e.bd_addr.lap, 0x123403u);
    EXPECT_EQ(e.dev_class, 0x5A020Cu);
    EXPECT_EQ(e.clock_offset, 0x2211);
    hci_event_free(r);
}

TEST(HciUnpack, reads_stop_at_the_received_bytes_whatever_the_counts_say) {
    // The length and count bytes in these events promise more than arrives, and only whole entries
    // may be counted. For completed packets, 100 are claimed but 5 bytes follow: one 4-byte pair
    // is kept and the odd byte is dropped.
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        std::function<void(void *)> check;
    } cases[] = {
        {"inquiry count beyond data", {0x02, 255, 200, 1, 2, 3},
         [](void *r) { EXPECT_EQ(static_cast<HCI_EV_INQUIRY_RESULT_T *>(r)->num_responses, 0); }},
        {"completed packets", {0x13, 255, 100, 0x01, 0x00, 0x02, 0x00, 0x05},
         [](void *r) {
             auto *c = static_cast<HCI_EV_NUM_COMPLETED_PACKETS_T *>(r);
             EXPECT_EQ(c->num_handles, 1);
             EXPECT_EQ(c->pairs[0][1], 2);
             EXPECT_EQ(c->pairs[1], nullptr);
         }},
        {"return link keys", {0x15, 200, 9, 1, 2, 3, 4, 5, 6, 7},
         [](void *r) { EXPECT_EQ(static_cast<HCI_EV_RETURN_LINK_KEYS_T *>(r)->num_keys, 0); }},
        {"remote name", {0x07, 255, 0, 1, 2, 3, 4, 5, 6, 'a', 'b'},
         [](void *r) {
             auto *n = static_cast<HCI_EV_REMOTE_NAME_COMPLETE_T *>(r);
             ASSERT_NE(n->name_part[0], nullptr);
             EXPECT_STREQ(reinterpret_cast<char *>(n->name_part[0]), "ab");
             EXPECT_EQ(n->name_part[1], nullptr);
         }},
        {"eir without data", {0x2F, 255, 1, 1, 2, 3, 4, 5, 6, 1, 0, 0, 0, 0, 0, 0, 0xC0, 0},
         [](void *r) { EXPECT_EQ(static_cast<HCI_EV_EXTENDED_INQUIRY_RESULT_T *>(r)->eir_data_part[0], nullptr); }},
        {"eir structure longer than data", {0x2F, 255, 1, 1, 2, 3, 4, 5, 6, 1, 0, 0, 0, 0, 0, 0, 0xC0, 200, 9, 'x'},
         [](void *r) {
             auto *e = static_cast<HCI_EV_EXTENDED_INQUIRY_RESULT_T *>(r);
             ASSERT_NE(e->eir_data_part[0], nullptr);
             // The structure claims 200 bytes but two follow. What arrived is kept behind the
             // length byte, and the rest of the block reads as 0.
             EXPECT_EQ(e->eir_data_part[0][2], 'x');
             EXPECT_EQ(e->eir_data_part[0][3], 0);
         }},
        {"command complete cut short", {0x0E, 12, 1, 0x01, 0x10, 0},
         [](void *r) {
             auto *c = static_cast<HCI_EV_COMMAND_COMPLETE_T *>(r);
             EXPECT_EQ(c->opcode, 0x1001);
             // The status is success, so a result record is made even though none of the version
             // bytes arrived.
             ASSERT_NE(c->ret, nullptr);
             EXPECT_EQ(static_cast<uint8_t *>(c->ret)[8], 0);  // LMP version read as 0
         }},
        {"unknown event", {0x3E, 3, 1, 2, 3},
         [](void *r) { EXPECT_EQ(static_cast<HCI_EV_HEADER_T *>(r)->length, 3); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        void *r = unpack(c.bytes);
        c.check(r);
        hci_event_free(r);
    }
}

TEST(HciUnpack, eir_keeps_only_the_significant_part) {
    std::vector<uint8_t> ev = {0x2F, 255, 1, 1, 2, 3, 4, 5, 6, 1, 0, 0, 0, 0, 0, 0, 0xC0};
    // The first structure takes 6 bytes: the length 5 and the five bytes it counts. The zero after
    // it ends the data, so one block is enough for an event that carries 240 bytes.
    std::vector<uint8_t> data(240, 0);
    const uint8_t name[] = {5, 0x09, 'P', 'h', 'o', 'n'};
    memcpy(data.data(), name, sizeof name);
    data[40] = 0xAA;  // after the terminating zero length: not kept
    ev.insert(ev.end(), data.begin(), data.end());
    auto *e = static_cast<HCI_EV_EXTENDED_INQUIRY_RESULT_T *>(unpack(ev));
    // 0xC0 is read as a signed byte, which gives 192 - 256 = -64.
    EXPECT_EQ(e->rssi, -64);
    ASSERT_NE(e->eir_data_part[0], nullptr);
    EXPECT_EQ(memcmp(e->eir_data_part[0], name, sizeof name), 0);
    EXPECT_EQ(e->eir_data_part[1], nullptr);
    hci_event_free(e);
}

TEST(HciUnpack, command_complete_decodes_only_successful_known_answers) {
    // Answer to opcode 0x1001, Read Local Version Information. The 12 parameter bytes are the
    // credit count, the opcode, the status and 8 bytes of version data.
    auto *ok = static_cast<HCI_EV_COMMAND_COMPLETE_T *>(unpack({0x0E, 12, 1, 0x01, 0x10, 0, 6, 0x0B, 0x00, 10, 0x5D, 0x00, 0x61, 0x87}));
    ASSERT_NE(ok->ret, nullptr);
    const uint8_t *r = static_cast<uint8_t *>(ok->ret);
    uint16_t sub;
    // Copied out bytewise, since the result is viewed as plain bytes here. Offset 12 holds the
    // subversion, sent as 61 87.
    memcpy(&sub, r + 12, 2);
    EXPECT_EQ(r[8], 10);
    EXPECT_EQ(sub, 0x8761);
    hci_event_free(ok);
    auto *failed = static_cast<HCI_EV_COMMAND_COMPLETE_T *>(unpack({0x0E, 4, 1, 0x01, 0x10, 0x0C}));
    // A failed command carries its status but gets no result record, so users must check ret
    // before reading it.
    EXPECT_EQ(failed->ret, nullptr);
    EXPECT_EQ(failed->status, 0x0C);
    hci_event_free(failed);
    // The status is 0, but 0x0428 has no result that the unpacker decodes, so ret stays null here
    // as well.
    auto *none = static_cast<HCI_EV_COMMAND_COMPLETE_T *>(unpack({0x0E, 4, 1, 0x28, 0x04, 0}));
    EXPECT_EQ(none->ret, nullptr);
    hci_event_free(none);
}

TEST(HciUnpack, acl_exists_status_without_hands_free_restarts_the_daemon) {
    fake_hfp_connected = 0;
    // Command Status 0x0B, connection already exists, for Create Connection. FakeExit is thrown
    // where the daemon would leave the process, which lets the test carry on.
    EXPECT_THROW(unpack({0x0F, 4, 0x0B, 1, 0x05, 0x04}), FakeExit);
    fake_hfp_connected = 1;
    void *r = unpack({0x0F, 4, 0x0B, 1, 0x05, 0x04});
    EXPECT_EQ(static_cast<HCI_EV_COMMAND_STATUS_T *>(r)->opcode, 0x0405);
    hci_event_free(r);
    // The flag is a global, so it is reset to keep later tests from starting with a hands-free
    // connection.
    fake_hfp_connected = 0;
}

}  // namespace
