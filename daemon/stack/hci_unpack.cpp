// Received HCI event packets into event records. Every read is bounded by
// the bytes actually received, whatever the lengths and counts inside say.
#include <android/log.h>
#include <string.h>

#include <stddef.h>

#include "hci.h"
#include "hci_event.h"
#include "hci_fields.h"
#include "hfp_api.h"
#include "startup.h"

namespace {

// Converts a received HCI event into a zero-filled record that starts with event code and length.
// Regular events are driven by a format table, while those with lists or long data have their own
// converters, which cut counts to the bytes present and to the record's capacity. Long data hangs
// off the record in separately allocated blocks. The caller owns the result and must release it
// with hci_event_free, which reads the event code, and for Command Complete the opcode, to find
// those blocks.
constexpr const char *kTag = "trelk";

// Formats whose records are also read by name: each struct is checked
// against its format here, so a layout change stops the build.
constexpr char kConnRequestFormat[] = "Atb";
constexpr char kRemoteFeaturesFormat[] = "bw8y";
constexpr char kLinkKeyNotificationFormat[] = "A16yb";
constexpr char kClockOffsetFormat[] = "bww";
constexpr char kRemoteExtFeaturesFormat[] = "bwbb8y";
constexpr char kEnhancedFlushFormat[] = "w";
// Return records start their fields at offset 4, not 2 as event records do.
constexpr char kLocalFeaturesReturn[] = "b8y";
constexpr char kBufferSizeReturn[] = "bwbww";
// Each P is a pointer slot in the record. The slots give the record its size, so there must be as
// many as the block pointers copied in later: DM_NAME_BLOCKS here and DM_IAC_BLOCKS in the next
// format.
constexpr char kLocalNameReturn[] = "bPPPPPPPP";
constexpr char kIacLapReturn[] = "bbPPPPPP";

using hci_fields::field_offset;
// The arguments after the format are the offset of the first field and the zero-based index of the
// field wanted.
static_assert(offsetof(HCI_EV_CONN_REQUEST_T, bd_addr) == field_offset(kConnRequestFormat, 2, 0));
static_assert(offsetof(HCI_EV_CONN_REQUEST_T, link_type) == field_offset(kConnRequestFormat, 2, 2));
// Other event formats that begin with "bw" put status and handle at the same offsets, so this
// struct suits them as well.
static_assert(offsetof(HCI_EV_STATUS_HANDLE_T, status) == field_offset(kRemoteFeaturesFormat, 2, 0));
static_assert(offsetof(HCI_EV_STATUS_HANDLE_T, handle) == field_offset(kRemoteFeaturesFormat, 2, 1));
static_assert(offsetof(HCI_EV_LINK_KEY_NOTIFICATION_T, bd_addr) == field_offset(kLinkKeyNotificationFormat, 2, 0));
static_assert(offsetof(HCI_EV_CLOCK_OFFSET_T, handle) == field_offset(kClockOffsetFormat, 2, 1));
static_assert(offsetof(HCI_EV_CLOCK_OFFSET_T, clock_offset) == field_offset(kClockOffsetFormat, 2, 2));
static_assert(offsetof(HCI_EV_REMOTE_EXT_FEATURES_T, status) == field_offset(kRemoteExtFeaturesFormat, 2, 0));
static_assert(offsetof(HCI_EV_REMOTE_EXT_FEATURES_T, page) == field_offset(kRemoteExtFeaturesFormat, 2, 2));
static_assert(offsetof(HCI_EV_REMOTE_EXT_FEATURES_T, max_page) == field_offset(kRemoteExtFeaturesFormat, 2, 3));
static_assert(offsetof(HCI_EV_HANDLE_T, handle) == field_offset(kEnhancedFlushFormat, 2, 0));
static_assert(offsetof(HCI_RET_LOCAL_FEATURES_T, features) == field_offset(kLocalFeaturesReturn, 4, 1));
static_assert(offsetof(HCI_RET_BUFFER_SIZE_T, acl_length) == field_offset(kBufferSizeReturn, 4, 1));
static_assert(offsetof(HCI_RET_BUFFER_SIZE_T, acl_packets) == field_offset(kBufferSizeReturn, 4, 3));
// Status at 4, and a count at 5 if there is one, leave the first aligned pointer at offset 8. The
// converter and hci_event_free both use that 8 directly.
static_assert(offsetof(HCI_RET_BLOCKS_T, blocks) == field_offset(kLocalNameReturn, 4, 1));
static_assert(offsetof(HCI_RET_BLOCKS_T, count) == field_offset(kIacLapReturn, 4, 1));
static_assert(offsetof(HCI_RET_BLOCKS_T, blocks) == field_offset(kIacLapReturn, 4, 2));

struct EventRow {
    uint8_t code;
    const char *format;  // null: irregular converter
};

// Regular events: fields from byte 2 of the record.
constexpr EventRow kEvents[] = {
    {0x01, "b"},          {0x03, "bwAbb"},       {0x04, kConnRequestFormat},        {0x05, "bwb"},
    {0x06, "bw"},         {0x08, "bwb"},         {0x09, "bw"},         {0x0A, "bwb"},
    {0x0B, kRemoteFeaturesFormat},       {0x0C, "bwbww"},       {0x0D, "bwbbllll"},   {0x0F, "bbw"},
    {0x10, "b"},          {0x11, "w"},           {0x12, "bAb"},        {0x14, "bwbw"},
    {0x16, "A"},          {0x17, "A"},           {0x18, kLinkKeyNotificationFormat},      {0x1A, "b"},
    {0x1B, "wb"},         {0x1C, kClockOffsetFormat},         {0x1D, "bww"},        {0x1E, "w"},
    {0x1F, "Ab"},         {0x20, "Ab"},          {0x21, "bwbbbllll"},  {0x23, kRemoteExtFeaturesFormat},
    {0x2C, "bwAbbbwwb"},  {0x2D, "bwbbww"},      {0x2E, "bwwwww"},     {0x30, "bw"},
    {0x31, "A"},          {0x32, "Abbb"},        {0x33, "Al"},         {0x34, "A"},
    {0x35, "A"},          {0x36, "bA"},          {0x38, "ww"},         {0x39, kEnhancedFlushFormat},
    {0x3B, "Al"},         {0x3C, "Ab"},          {0x3D, "A8y"},
};

struct ReturnRow {
    uint16_t opcode;
    // With 0 the format can still be looked up through hci_cc_return_format, but the Command
    // Complete record gets no return record.
    uint8_t decoded;     // the unpacker fills a record for this opcode
    const char *format;  // from byte 4: status first
};

// Command Complete return records, shaped as the device manager's confirms:
// 'a' keeps room for the address the device manager takes from its request.
constexpr ReturnRow kReturns[] = {
    {0x0402, 0, "b"}, {0x0403, 0, "b"}, {0x0404, 0, "b"},
    {0x0408, 1, "bA"}, {0x040B, 1, "bA"}, {0x041A, 1, "bA"}, {0x0420, 1, "b2zbl"},
    {0x0809, 1, "ab2zb"}, {0x080C, 0, "b2zaw"}, {0x080D, 1, "b2za"}, {0x080E, 1, "bw"},
    {0x080F, 0, "b"}, {0x0811, 0, "b2za"},
    {0x0C01, 0, "b"}, {0x0C03, 0, "b"}, {0x0C05, 0, "b"}, {0x0C08, 0, "b2za"},
    {0x0C09, 0, "bb"}, {0x0C0A, 0, "b"}, {0x0C0B, 0, "b"}, {0x0C0D, 0, "bww"},
    {0x0C11, 1, "bb"}, {0x0C12, 1, "bw"}, {0x0C13, 0, "b"}, {0x0C14, 1, kLocalNameReturn},
    {0x0C15, 0, "bw"}, {0x0C16, 0, "b"}, {0x0C17, 0, "bw"}, {0x0C18, 0, "b"},
    {0x0C19, 1, "bb"}, {0x0C1A, 0, "b"}, {0x0C1B, 0, "bww"}, {0x0C1C, 0, "b"},
    {0x0C1D, 0, "bww"}, {0x0C1E, 0, "b"}, {0x0C1F, 0, "bb"}, {0x0C21, 0, "bb"},
    {0x0C23, 1, "bt"}, {0x0C24, 0, "b"}, {0x0C25, 0, "bw"}, {0x0C26, 0, "b"},
    {0x0C27, 0, "ab2zw"}, {0x0C28, 1, "b2za"}, {0x0C29, 0, "bw"}, {0x0C2A, 0, "b"},
    {0x0C2B, 0, "bb"}, {0x0C2C, 0, "b"}, {0x0C2D, 1, "b2zab"}, {0x0C2E, 0, "bb"},
    {0x0C2F, 0, "b"}, {0x0C31, 0, "b"}, {0x0C36, 1, "b2zaw"}, {0x0C37, 1, "b2za"},
    {0x0C38, 1, "bb"}, {0x0C39, 1, kIacLapReturn}, {0x0C3A, 0, "b"}, {0x0C3B, 0, "bb"},
    {0x0C3C, 1, "b"}, {0x0C3D, 0, "bb"}, {0x0C3E, 1, "b"}, {0x0C3F, 0, "b"},
    {0x0C40, 1, "b"}, {0x0C42, 1, "bb"}, {0x0C43, 0, "b"}, {0x0C44, 1, "bb"},
    {0x0C45, 0, "b"}, {0x0C46, 1, "bb"}, {0x0C47, 0, "b"}, {0x0C48, 1, "bb"},
    {0x0C49, 0, "b"}, {0x0C51, 0, "bbPPPPPPPP"}, {0x0C52, 0, "b"}, {0x0C57, 1, "b16y16y"},
    {0x0C58, 0, "bb"}, {0x0C59, 0, "b"},
    {0x1001, 1, "bbwbww"}, {0x1003, 1, kLocalFeaturesReturn}, {0x1004, 1, "bbb8y"}, {0x1005, 1, kBufferSizeReturn},
    {0x1007, 0, "bb"}, {0x1009, 1, "bA"},
    {0x1401, 1, "b2zaw"}, {0x1402, 0, "b2za"}, {0x1403, 1, "b2zab"}, {0x1405, 1, "b2zab"},
    {0x1406, 1, "b2zab10y"}, {0x1407, 1, "b2zalw"},
    {0x1803, 0, "b"},
};

// A linear scan, so the order of the rows does not matter. An unlisted opcode gives null.
const ReturnRow *find_return(uint16_t opcode) {
    for (const ReturnRow &r : kReturns) {
        if (r.opcode == opcode) {
            return &r;
        }
    }
    return nullptr;
}

// Accepted codes must have either a row in kEvents or a case in hci_event_unpack, because the
// default case there uses the format without a null test. The seven accepted codes without a row,
// such as 0x02 and 0x0E, are the ones with their own converters.
bool has_converter(uint8_t code) {
    return (code >= 0x01 && code <= 0x18) || (code >= 0x1A && code <= 0x23) ||
           (code >= 0x2C && code <= 0x36) || code == 0x38 || code == 0x39 ||
           (code >= 0x3B && code <= 0x3D);
}

// Zeroed memory is relied on throughout: fields the packet did not reach read as 0, and unused
// block slots stay null.
uint8_t *alloc_record(uint32_t size) { return static_cast<uint8_t *>(sched_zalloc(size)); }

// Splits n bytes into zero-padded blocks of block_bytes (at most nblocks).
void fill_blocks(uint8_t **blocks, uint32_t nblocks, uint32_t block_bytes, const uint8_t *src,
                 uint32_t n) {
    // Stops when the source runs out, leaving later slots as they were. With n = 248 and 100-byte
    // blocks, the third block takes 48 bytes and the rest of it stays zero.
    for (uint32_t i = 0; i < nblocks && i * block_bytes < n; i++) {
        uint32_t take = n - i * block_bytes < block_bytes ? n - i * block_bytes : block_bytes;
        blocks[i] = alloc_record(block_bytes);
        memcpy(blocks[i], src + i * block_bytes, take);
    }
}

void *unpack_inquiry(uint8_t code, const uint8_t *p, uint32_t avail) {
    auto *r = reinterpret_cast<HCI_EV_INQUIRY_RESULT_T *>(alloc_record(sizeof(HCI_EV_INQUIRY_RESULT_T)));
    uint32_t count = avail > 0 ? p[0] : 0;
    // One count byte precedes entries of 14 bytes. If 30 bytes arrived and the count says 5, 29 /
    // 14 leaves 2 entries; a partial entry at the end is dropped.
    uint32_t fit = avail > 0 ? (avail - 1) / 14 : 0;
    uint32_t max = DM_INQUIRY_BLOCKS * HCI_INQUIRY_PER_BLOCK;
    if (count > fit) {
        count = fit;
    }
    if (count > max) {
        count = max;
    }
    // The reduced count is stored, so a reader that trusts it stays within allocated blocks.
    r->num_responses = (uint8_t)count;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t b = i / HCI_INQUIRY_PER_BLOCK;
        // A block is allocated when its first entry arrives, so the slots in use are filled from
        // the front without gaps.
        if (r->result[b] == nullptr) {
            r->result[b] = reinterpret_cast<HCI_INQUIRY_ENTRY_T *>(alloc_record(HCI_INQUIRY_BLOCK_BYTES));
        }
        HCI_INQUIRY_ENTRY_T *e = &r->result[b][i % HCI_INQUIRY_PER_BLOCK];
        const uint8_t *src = p + 1 + 14 * i;
        // Both layouts are 14 bytes long: 6 + 1 + 1 + 1 + 3 + 2 here, against 13 plus a signal
        // strength byte in the other.
        if (code == HCI_EV_INQUIRY_RESULT) {
            hci_fields_unpack("Abbbtw", src, 14, reinterpret_cast<uint8_t *>(e), 0);
        } else {
            // Address, repetition mode, reserved, class, clock offset, RSSI.
            hci_fields_unpack("Abbtw", src, 13, reinterpret_cast<uint8_t *>(e), 0);
            uint8_t rssi = src[13];
            // The explicit writes give both event kinds the same entry layout. Here mode[0] holds
            // the reserved byte and mode[1] the raw signal strength byte, so a reader has to know
            // the event code to interpret them.
            e->mode[1] = rssi;
            e->mode[0] = src[7];
            e->dev_class = (uint32_t)src[8] | (uint32_t)src[9] << 8 | (uint32_t)src[10] << 16;
            e->clock_offset = (uint16_t)(src[11] | src[12] << 8);
        }
    }
    return r;
}

void *unpack_remote_name(const uint8_t *p, uint32_t avail) {
    auto *r = reinterpret_cast<HCI_EV_REMOTE_NAME_COMPLETE_T *>(
        alloc_record(sizeof(HCI_EV_REMOTE_NAME_COMPLETE_T)));
    hci_fields_unpack("bA", p, avail, reinterpret_cast<uint8_t *>(r), 2);
    // Status and address take 7 bytes. With nothing after them the block slots stay null, as in a
    // failed name request that carries no name.
    if (avail > 7) {
        // A full event has 255 parameter bytes, which leaves exactly 248 for the name.
        uint32_t n = avail - 7 < 248 ? avail - 7 : 248;
        fill_blocks(r->name_part, DM_NAME_BLOCKS, HCI_NAME_BLOCK_BYTES, p + 7, n);
    }
    return r;
}

void *unpack_completed(const uint8_t *p, uint32_t avail) {
    auto *r = reinterpret_cast<HCI_EV_NUM_COMPLETED_PACKETS_T *>(
        alloc_record(sizeof(HCI_EV_NUM_COMPLETED_PACKETS_T)));
    uint32_t count = avail > 0 ? p[0] : 0;
    // Entries are 4 bytes each: with 9 bytes received and a count of 3, 8 / 4 leaves 2 entries.
    uint32_t fit = avail > 0 ? (avail - 1) / 4 : 0;
    uint32_t max = DM_COMPLETED_PACKET_BLOCKS * HCI_COMPLETED_PER_BLOCK;
    count = count < fit ? count : fit;
    count = count < max ? count : max;
    r->num_handles = (uint8_t)count;
    for (uint32_t i = 0; i < count; i++) {
        uint32_t b = i / HCI_COMPLETED_PER_BLOCK;
        if (r->pairs[b] == nullptr) {
            // Two 16-bit values per entry, hence 4 bytes each.
            r->pairs[b] = reinterpret_cast<uint16_t *>(alloc_record(HCI_COMPLETED_PER_BLOCK * 4));
        }
        const uint8_t *src = p + 1 + 4 * i;
        uint16_t *pair = &r->pairs[b][2 * (i % HCI_COMPLETED_PER_BLOCK)];
        // Handle first, then the number of completed packets, both sent low byte first.
        pair[0] = (uint16_t)(src[0] | src[1] << 8);
        pair[1] = (uint16_t)(src[2] | src[3] << 8);
    }
    return r;
}

void *unpack_return_keys(const uint8_t *p, uint32_t avail) {
    auto *r = reinterpret_cast<HCI_EV_RETURN_LINK_KEYS_T *>(alloc_record(sizeof(HCI_EV_RETURN_LINK_KEYS_T)));
    uint32_t count = avail > 0 ? p[0] : 0;
    // At most 255 parameter bytes can arrive, so no more than 254 / 22 = 11 keys fit in one event.
    uint32_t fit = avail > 0 ? (avail - 1) / 22 : 0;
    count = count < fit ? count : fit;
    count = count < HCI_RETURN_KEYS_MAX ? count : HCI_RETURN_KEYS_MAX;
    r->num_keys = (uint8_t)count;
    for (uint32_t i = 0; i < count; i++) {
        // Each key has an allocation of its own, and hci_event_free releases them one by one.
        r->keys[i] = reinterpret_cast<HCI_LINK_KEY_ENTRY_T *>(alloc_record(sizeof(HCI_LINK_KEY_ENTRY_T)));
        hci_fields_unpack("A16y", p + 1 + 22 * i, 22, reinterpret_cast<uint8_t *>(r->keys[i]), 0);
    }
    return r;
}

void *unpack_eir(const uint8_t *p, uint32_t avail) {
    auto *r = reinterpret_cast<HCI_EV_EXTENDED_INQUIRY_RESULT_T *>(
        alloc_record(sizeof(HCI_EV_EXTENDED_INQUIRY_RESULT_T)));
    hci_fields_unpack("bAbbtwb", p, avail, reinterpret_cast<uint8_t *>(r), 2);
    // The fixed fields take 1 + 6 + 1 + 1 + 3 + 2 + 1 = 15 bytes; without more there is no
    // response data to split.
    if (avail <= 15) {
        return r;
    }
    const uint8_t *data = p + 15;
    uint32_t n = avail - 15 < DM_EIR_MAX ? avail - 15 : DM_EIR_MAX;
    // Significant part: length-type structures up to a zero length or the end.
    uint32_t used = 0;
    while (used < n && data[used] != 0) {
        // The length byte does not count itself, hence the extra 1. For 02 01 06 03 09 41 42 00,
        // used goes 0, 3, 7 and stops at the zero, so 7 bytes are kept.
        uint32_t next = used + 1 + data[used];
        // A structure that claims to run past the end is cut at n, which also ends the loop.
        used = next < n ? next : n;
    }
    fill_blocks(r->eir_data_part, DM_EIR_BLOCKS, HCI_EIR_BLOCK_BYTES, data, used);
    return r;
}

void *unpack_command_complete(const uint8_t *p, uint32_t avail) {
    auto *r = reinterpret_cast<HCI_EV_COMMAND_COMPLETE_T *>(alloc_record(sizeof(HCI_EV_COMMAND_COMPLETE_T)));
    hci_fields_unpack("bw", p, avail, reinterpret_cast<uint8_t *>(r), 2);
    // The first return byte is the status. If the packet ends before it, 0 is stored, so a zero
    // status alone does not prove that return data came.
    r->status = avail > 3 ? p[3] : 0;
    const ReturnRow *row = find_return(r->opcode);
    // In these cases ret stays null: an opcode not listed or not decoded, a failed command, or no
    // return bytes. Readers must test ret even when the status is 0.
    if (row == nullptr || row->decoded == 0 || r->status != 0 || avail <= 3) {
        return r;
    }
    const uint8_t *ret = p + 3;
    uint32_t ret_len = avail - 3;
    uint32_t size = hci_fields_record_end(row->format, 4);
    // The record is at least 8 bytes even for a format that ends sooner: a single status byte at
    // offset 4 would end at 5.
    uint8_t *rec = alloc_record(size < 8 ? 8 : size);
    hci_fields_unpack(row->format, ret, ret_len, rec, 4);
    if (r->opcode == 0x0C14) {
        // The status byte is skipped, and the name is limited to 248 bytes.
        uint32_t n = ret_len > 1 ? ret_len - 1 : 0;
        n = n < 248 ? n : 248;
        uint8_t *blocks[DM_NAME_BLOCKS] = {};
        fill_blocks(blocks, DM_NAME_BLOCKS, HCI_NAME_BLOCK_BYTES, ret + 1, n);
        // The pointers themselves are copied, not the text, so from here the return record owns
        // the blocks.
        memcpy(rec + 8, blocks, sizeof blocks);
    } else if (r->opcode == 0x0C39) {
        uint32_t count = ret_len > 1 ? ret[1] : 0;
        // Status and count come first: with 8 return bytes, 6 / 3 gives room for 2 codes of 3
        // bytes.
        uint32_t fit = ret_len > 2 ? (ret_len - 2) / 3 : 0;
        uint32_t max = DM_IAC_BLOCKS * DM_IAC_PER_BLOCK;
        count = count < fit ? count : fit;
        count = count < max ? count : max;
        // Replaces the count taken straight from the packet, which may promise more codes than
        // arrived.
        rec[5] = (uint8_t)count;
        uint32_t *blocks[DM_IAC_BLOCKS] = {};
        for (uint32_t i = 0; i < count; i++) {
            uint32_t b = i / DM_IAC_PER_BLOCK;
            if (blocks[b] == nullptr) {
                blocks[b] = reinterpret_cast<uint32_t *>(alloc_record(DM_IAC_BLOCK_BYTES));
            }
            const uint8_t *s = ret + 2 + 3 * i;
            // Three packet bytes, lowest first, widen to one 32-bit value with a zero top byte.
            blocks[b][i % DM_IAC_PER_BLOCK] = (uint32_t)s[0] | (uint32_t)s[1] << 8 | (uint32_t)s[2] << 16;
        }
        memcpy(rec + 8, blocks, sizeof blocks);
    }
    r->ret = rec;
    return r;
}

}  // namespace

// Null is also returned for events with their own converter, so it does not mean that the event is
// unsupported.
extern "C" const char *hci_event_format(uint8_t event_code) {
    for (const EventRow &r : kEvents) {
        if (r.code == event_code) {
            return r.format;
        }
    }
    return nullptr;
}

// decoded may be null if the caller wants only the format; an unknown opcode sets it to 0.
extern "C" const char *hci_cc_return_format(uint16_t opcode, uint8_t *decoded) {
    const ReturnRow *row = find_return(opcode);
    if (decoded != nullptr) {
        *decoded = row != nullptr ? row->decoded : 0;
    }
    return row != nullptr ? row->format : nullptr;
}

extern "C" void *hci_event_unpack(const uint8_t *packet, uint32_t length) {
    // An empty packet is given code 0xFF, which has no converter, so the caller still gets a
    // record with just a header.
    uint8_t code = length > 0 ? packet[0] : 0xFF;
    uint8_t plen = length > 1 ? packet[1] : 0;
    const uint8_t *params = packet + 2;
    uint32_t avail = length > 2 ? length - 2 : 0;
    // The smaller of the declared and received sizes counts: 10 bytes in total with a declared
    // length of 20 leave 8 to read.
    if (plen < avail) {
        avail = plen;
    }
    void *record = nullptr;
    if (!has_converter(code)) {
        record = alloc_record(sizeof(HCI_EV_HEADER_T));
    } else {
        switch (code) {
        case HCI_EV_INQUIRY_RESULT:
        case HCI_EV_INQUIRY_RESULT_RSSI: record = unpack_inquiry(code, params, avail); break;
        case HCI_EV_REMOTE_NAME_COMPLETE: record = unpack_remote_name(params, avail); break;
        case HCI_EV_COMMAND_COMPLETE: record = unpack_command_complete(params, avail); break;
        case HCI_EV_NUM_COMPLETED_PACKETS: record = unpack_completed(params, avail); break;
        case HCI_EV_RETURN_LINK_KEYS: record = unpack_return_keys(params, avail); break;
        case HCI_EV_EXTENDED_INQUIRY_RESULT: record = unpack_eir(params, avail); break;
        default: {
            const char *format = hci_event_format(code);
            // Sized from the same format that fills it, with fields from offset 2, so a format
            // change needs no change here.
            uint32_t size = hci_fields_record_end(format, 2);
            record = alloc_record(size < 4 ? 4 : size);
            hci_fields_unpack(format, params, avail, static_cast<uint8_t *>(record), 2);
            break;
        }
        }
    }
    // The header is written last and for each kind of record. Fields start at offset 2, so it
    // overwrites none of them.
    auto *h = static_cast<HCI_EV_HEADER_T *>(record);
    h->event_code = code;
    // This is the length the packet declared, which can exceed what was received.
    h->length = plen;
    if (code == HCI_EV_COMMAND_STATUS) {
        auto *cs = static_cast<HCI_EV_COMMAND_STATUS_T *>(record);
        // An ACL that already exists while no hands-free link is up: the
        // controller and host disagree about links, start again.
        if (cs->status == 0x0B && hfp_IsConnected() == 0) {
            __android_log_print(ANDROID_LOG_ERROR, kTag,
                                "%s error: because cur hfp is disconnect, recive acl exist. so abort",
                                "hci_event_unpack");
            hci_event_free(record);
            trelk_exit_process("hci_event_unpack");
        }
    }
    return record;
}

// The event code stored in the record selects the type to cast to, so it must not change between
// unpacking and freeing.
extern "C" void hci_event_free(void *record) {
    if (record == nullptr) {
        return;
    }
    auto *h = static_cast<HCI_EV_HEADER_T *>(record);
    switch (h->event_code) {
    case HCI_EV_INQUIRY_RESULT:
    case HCI_EV_INQUIRY_RESULT_RSSI:
        for (auto *b : static_cast<HCI_EV_INQUIRY_RESULT_T *>(record)->result) pfree(b);
        break;
    case HCI_EV_REMOTE_NAME_COMPLETE:
        for (auto *b : static_cast<HCI_EV_REMOTE_NAME_COMPLETE_T *>(record)->name_part) pfree(b);
        break;
    case HCI_EV_NUM_COMPLETED_PACKETS:
        for (auto *b : static_cast<HCI_EV_NUM_COMPLETED_PACKETS_T *>(record)->pairs) pfree(b);
        break;
    case HCI_EV_RETURN_LINK_KEYS:
        for (auto *b : static_cast<HCI_EV_RETURN_LINK_KEYS_T *>(record)->keys) pfree(b);
        break;
    case HCI_EV_EXTENDED_INQUIRY_RESULT:
        for (auto *b : static_cast<HCI_EV_EXTENDED_INQUIRY_RESULT_T *>(record)->eir_data_part) pfree(b);
        break;
    case HCI_EV_COMMAND_COMPLETE: {
        auto *cc = static_cast<HCI_EV_COMMAND_COMPLETE_T *>(record);
        if (cc->ret != nullptr) {
            uint8_t *rec = static_cast<uint8_t *>(cc->ret);
            // Only these two return records own further blocks; the others are flat. The opcode
            // must therefore also stay as unpacked.
            if (cc->opcode == 0x0C14 || cc->opcode == 0x0C39) {
                // One array serves both cases, which requires DM_IAC_BLOCKS to be no larger than
                // DM_NAME_BLOCKS.
                void *blocks[DM_NAME_BLOCKS];
                memcpy(blocks, rec + 8, (cc->opcode == 0x0C14 ? DM_NAME_BLOCKS : DM_IAC_BLOCKS) * sizeof(void *));
                for (uint32_t i = 0; i < (cc->opcode == 0x0C14 ? DM_NAME_BLOCKS : DM_IAC_BLOCKS); i++) pfree(blocks[i]);
            }
            // The return record goes after its block pointers have been read out of it, and the
            // event record last.
            pfree(rec);
        }
        break;
    }
    default: break;
    }
    pfree(record);
}
