// Device-manager command records into HCI command packets. Each opcode has
// its parameter length and the layout of its record after the u16 type.
#include <string.h>

#include <array>

#include "dm_prim.h"
#include "hci.h"
#include "hci_fields.h"

namespace {

// Builds an HCI command packet from a device-manager command record. The opcode is looked up in a
// sorted table, the parameter length is worked out from the row or from the record, and a
// three-byte header goes out ahead of the parameters. Lists recover their entry count from that
// length, so the two cannot differ. Packing uses up the data blocks that a record points to: they
// are freed and their slots cleared, while the record itself is left to the caller.
struct CommandRow {
    uint16_t opcode;
    uint8_t length;      // HCI parameter length; 0xFF: computed
    // The letters a and n take up record space only. For 0x0406, "wab" gives 2 + 0 + 1 = 3 packet
    // bytes, which must equal the row's length. An empty format means either no parameters or a
    // command with its own case in hci_pack_command.
    const char *format;  // record from offset 2
};

// A row with this mark needs its own case in hci_fill_param_length, or 255 itself would go out as
// the length.
constexpr uint8_t kVariable = 0xFF;
// A pair is two 16-bit values, so a full block is 64 bytes.
constexpr uint32_t kPairsPerBlock = 16;

// Sorted by opcode.
constexpr CommandRow kCommands[] = {
    // link control
    {0x0401, 5, "tbb"}, {0x0402, 0, ""}, {0x0403, 9, "wwtbb"}, {0x0404, 0, ""},
    {0x0405, 13, "Awbbwb"}, {0x0406, 3, "wab"}, {0x0408, 6, "A"}, {0x0409, 7, "Ab"},
    {0x040A, 7, "Ab"}, {0x040B, 22, "A16y"}, {0x040C, 6, "A"}, {0x040D, 23, "Ab16y"},
    {0x040E, 6, "A"}, {0x040F, 4, "waw"}, {0x0411, 2, "wa"}, {0x0413, 3, "wab"},
    {0x0415, 2, "wa"}, {0x0417, 1, "b"}, {0x0419, 10, "Abbw"}, {0x041A, 6, "A"},
    {0x041B, 2, "wa"}, {0x041C, 3, "wab"}, {0x041D, 2, "wa"}, {0x041F, 2, "wa"},
    {0x0420, 2, "wa"}, {0x0428, 17, "wallwwbw"}, {0x0429, 21, "Allwwbw"}, {0x042A, 7, "Ab"},
    {0x042B, 9, "Abbb"}, {0x042C, 6, "nA"}, {0x042D, 6, "nA"}, {0x042E, 10, "nAl"},
    {0x042F, 6, "nA"}, {0x0430, 38, "A16y16y"}, {0x0433, 6, "A"}, {0x0434, 7, "Ab"},
    // link policy
    {0x0801, 6, "waww"}, {0x0803, 10, "wawwww"}, {0x0804, 2, "wa"}, {0x0805, 6, "waww"},
    {0x0806, 2, "wa"}, {0x0807, 20, "wabbllll"}, {0x0809, 2, "wa"}, {0x080B, 7, "Ab"},
    {0x080D, 4, "waw"}, {0x080E, 0, ""}, {0x080F, 2, "w"}, {0x0810, 21, "wabbbllll"},
    {0x0811, 8, "wawww"},
    // controller and baseband
    {0x0C01, 8, "ll"}, {0x0C05, kVariable, "bb12y"}, {0x0C11, kVariable, ""},
    {0x0C12, 7, "Ab"}, {0x0C13, 248, ""}, {0x0C14, 0, ""}, {0x0C18, 2, "w"},
    {0x0C19, 0, ""}, {0x0C1A, 1, "b"}, {0x0C1C, 4, "ww"}, {0x0C1E, 4, "ww"},
    {0x0C20, 1, "b"}, {0x0C22, 1, "b"}, {0x0C23, 0, ""}, {0x0C24, 3, "t"},
    {0x0C26, 2, "w"}, {0x0C28, 4, "waw"}, {0x0C2D, 3, "wab"}, {0x0C33, 7, "wbww"},
    {0x0C35, kVariable, ""}, {0x0C36, 2, "wa"}, {0x0C37, 4, "waw"}, {0x0C38, 0, ""},
    {0x0C39, 0, ""}, {0x0C3A, kVariable, ""}, {0x0C3E, 1, "b"}, {0x0C3F, 10, "10y"},
    {0x0C42, 0, ""}, {0x0C43, 1, "b"}, {0x0C44, 0, ""}, {0x0C45, 1, "b"},
    {0x0C46, 0, ""}, {0x0C47, 1, "b"}, {0x0C48, 0, ""}, {0x0C49, 1, "b"},
    {0x0C51, 0, ""}, {0x0C52, 241, ""}, {0x0C53, 2, "wa"}, {0x0C55, 0, ""},
    {0x0C56, 1, "b"}, {0x0C57, 0, "n"}, {0x0C58, 0, ""}, {0x0C59, 1, "b"},
    {0x0C5F, 3, "wab"}, {0x0C60, 7, "nAb"},
    // informational
    {0x1001, 0, ""}, {0x1003, 0, ""}, {0x1004, 1, "b"}, {0x1005, 0, ""}, {0x1009, 0, ""},
    // status
    {0x1401, 2, "wa"}, {0x1403, 2, "wa"}, {0x1405, 2, "wa"}, {0x1406, 2, "wa"},
    {0x1407, 3, "wab"},
    // testing
    {0x1803, 0, ""},
};

// Commands addressed by handle keep it in the request's handle slot.
static_assert(offsetof(DM_HANDLE_ADDR_T, handle) == hci_fields::field_offset("wa", 2, 0));
// The address slot lies between the handle and later fields in the record but is not sent, so the
// formats must step over it at the right offset.
static_assert(offsetof(DM_HANDLE_ADDR_T, bd_addr) == hci_fields::field_offset("wa", 2, 1));

// Binary search over the half-open range lo to hi. It depends on the table's ascending order: a
// row out of place could become unreachable. An opcode without a row gives null.
const CommandRow *find_row(uint16_t opcode) {
    size_t lo = 0, hi = sizeof kCommands / sizeof kCommands[0];
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (kCommands[mid].opcode == opcode) {
            return &kCommands[mid];
        }
        if (kCommands[mid].opcode < opcode) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return nullptr;
}

// Possible results are 1, 2, 3, 8 and 9. The record's type fields decide, not the bytes that
// follow them.
uint8_t event_filter_length(const DM_HCI_SET_EVENT_FILTER_T *f) {
    if (f->filter_type == 0) {
        return 1;
    }
    // Two type bytes alone, or the same two followed by six bytes of condition.
    uint8_t n = f->condition_type == 0 ? 2 : 8;
    // Filter type 2 carries one more byte after the condition, giving 3 or 9.
    if (f->filter_type == 2) {
        n++;
    }
    return n;
}

// Copies count bytes out of consecutive blocks of block_bytes each, freeing
// every block once it is copied; missing blocks give zeros.
void copy_blocks(uint8_t **blocks, uint32_t nblocks, uint32_t block_bytes, uint8_t *dst,
                 uint32_t count) {
    for (uint32_t i = 0; i < nblocks; i++) {
        uint32_t at = i * block_bytes;
        // A block that starts past count contributes nothing but is still freed below. With
        // 100-byte blocks and a count of 248, the third block supplies 48 bytes and a fourth none.
        if (at < count) {
            uint32_t n = count - at < block_bytes ? count - at : block_bytes;
            if (blocks[i] != nullptr) {
                memcpy(dst + at, blocks[i], n);
            } else {
                memset(dst + at, 0, n);
            }
        }
        pfree(blocks[i]);
        blocks[i] = nullptr;
    }
}

// The primitive is cast to this layout, so it must agree with what the sender of the command fills
// in.
struct HostCompletedRecord {  // 0x0C35
    uint16_t type;
    uint8_t num_handles;
    // Each block alternates handle and packet count.
    uint16_t *pairs[DM_COMPLETED_PACKET_BLOCKS];
};

// Count byte plus whole entries: the list is cut to what the blocks hold and
// to what fits in one parameter length byte, so count and length agree.
uint8_t list_length(uint32_t n, uint32_t max, uint32_t entry_bytes) {
    // 254 is the largest length, 255, less the count byte. That allows 11 entries of 22 bytes, 63
    // of 4 or 84 of 3. An empty list still has length 1.
    const uint32_t fit = 254u / entry_bytes;
    n = n < max ? n : max;
    n = n < fit ? n : fit;
    return (uint8_t)(1 + entry_bytes * n);
}

}  // namespace

// Zero is returned both for an unknown opcode and for a command without parameters, so it cannot
// be used to tell whether a command is supported.
extern "C" uint8_t hci_fill_param_length(void *primitive) {
    const uint16_t opcode = static_cast<Primitive *>(primitive)->type;
    const CommandRow *row = find_row(opcode);
    if (row == nullptr) {
        return 0;
    }
    switch (opcode) {
    case 0x0C05:
        return event_filter_length(static_cast<DM_HCI_SET_EVENT_FILTER_T *>(primitive));
    case 0x0C11:
        // Each block holds one key, so the block count is the limit; 22 is a 6-byte address plus a
        // 16-byte key.
        return list_length(static_cast<DM_HCI_WRITE_STORED_LINK_KEY_T *>(primitive)->num_keys,
                           DM_LINK_KEY_BLOCKS, 22);
    case 0x0C35:
        return list_length(static_cast<HostCompletedRecord *>(primitive)->num_handles,
                           DM_COMPLETED_PACKET_BLOCKS * kPairsPerBlock, 4);
    case 0x0C3A:
        return list_length(static_cast<DM_HCI_WRITE_CURRENT_IAC_LAP_T *>(primitive)->num_current_iac,
                           DM_IAC_BLOCKS * DM_IAC_PER_BLOCK, 3);
    default:
        return row->length;
    }
}

extern "C" uint8_t hci_command_handle(const void *primitive, uint16_t *handle) {
    const CommandRow *row = find_row(static_cast<const Primitive *>(primitive)->type);
    // The terminator of an empty or one-letter format fails the comparison, so short formats need
    // no length check. On a 0 return *handle is left untouched.
    if (row == nullptr || row->format[0] != 'w' || row->format[1] != 'a') {
        return 0;
    }
    *handle = static_cast<const DM_HANDLE_ADDR_T *>(primitive)->handle;
    return 1;
}

// The FALSE returns come before the packet is written or a block is freed, so after a refusal the
// record is intact and its blocks still belong to the caller.
extern "C" uint8_t hci_pack_command(void *primitive, uint8_t *packet) {
    const uint16_t opcode = static_cast<Primitive *>(primitive)->type;
    // The top six bits of an opcode are its group: 0x1803 gives 0x1800.
    const uint16_t group = opcode & 0xFC00;
    // Of the testing group only device-under-test mode is sent.
    if (group == 0x1800 && opcode != 0x1803) {
        return FALSE;
    }
    const CommandRow *row = find_row(opcode);
    if (row == nullptr) {
        return FALSE;
    }
    const uint8_t length = hci_fill_param_length(primitive);
    packet[0] = (uint8_t)opcode;
    packet[1] = (uint8_t)(opcode >> 8);
    packet[2] = length;
    uint8_t *params = packet + 3;
    uint8_t *record = static_cast<uint8_t *>(primitive);
    switch (opcode) {
    case 0x0C11: {
        auto *r = static_cast<DM_HCI_WRITE_STORED_LINK_KEY_T *>(primitive);
        // Undoes list_length: 3 keys gave 1 + 66 = 67, and 66 / 22 is 3 again. The length is at
        // least 1 here, so the subtraction cannot wrap.
        uint32_t n = (length - 1u) / 22u;
        params[0] = (uint8_t)n;
        // Runs over the whole array rather than n entries, so that blocks cut from the list are
        // released too.
        for (uint32_t i = 0; i < DM_LINK_KEY_BLOCKS; i++) {
            if (i < n) {
                // The record form of an entry is 24 bytes against 22 in the packet. Starting from
                // zeros lets a missing block go out as an all-zero entry.
                uint8_t entry[24] = {};
                if (r->key_blocks[i] != nullptr) {
                    memcpy(entry, r->key_blocks[i], sizeof entry);
                }
                hci_fields_pack("A16y", entry, 0, params + 1 + 22 * i);
            }
            pfree(r->key_blocks[i]);
            r->key_blocks[i] = nullptr;
        }
        break;
    }
    case 0x0C13: {
        auto *r = static_cast<DM_HCI_WRITE_LOCAL_NAME_T *>(primitive);
        copy_blocks(r->name_part, DM_NAME_BLOCKS, DM_NAME_BLOCK_BYTES, params, 248);
        break;
    }
    case 0x0C35: {
        auto *r = static_cast<HostCompletedRecord *>(primitive);
        uint32_t n = (length - 1u) / 4u;
        params[0] = (uint8_t)n;
        for (uint32_t i = 0; i < n; i++) {
            // Entry 17 is in block 1 with k = 1, so its values are elements 2 and 3.
            const uint16_t *block = r->pairs[i / kPairsPerBlock];
            uint32_t k = i % kPairsPerBlock;
            uint16_t handle = block != nullptr ? block[2 * k] : 0;
            uint16_t count = block != nullptr ? block[2 * k + 1] : 0;
            params[1 + 4 * i] = (uint8_t)handle;
            params[2 + 4 * i] = (uint8_t)(handle >> 8);
            params[3 + 4 * i] = (uint8_t)count;
            params[4 + 4 * i] = (uint8_t)(count >> 8);
        }
        for (auto &b : r->pairs) {
            pfree(b);
            b = nullptr;
        }
        break;
    }
    case 0x0C3A: {
        auto *r = static_cast<DM_HCI_WRITE_CURRENT_IAC_LAP_T *>(primitive);
        uint32_t n = (length - 1u) / 3u;
        params[0] = (uint8_t)n;
        for (uint32_t i = 0; i < n; i++) {
            const uint32_t *block = r->iac_lap[i / DM_IAC_PER_BLOCK];
            uint32_t lap = block != nullptr ? block[i % DM_IAC_PER_BLOCK] : 0;
            // The low three bytes go out lowest first: 0x9E8B33 becomes 33 8B 9E.
            params[1 + 3 * i] = (uint8_t)lap;
            params[2 + 3 * i] = (uint8_t)(lap >> 8);
            params[3 + 3 * i] = (uint8_t)(lap >> 16);
        }
        for (auto &b : r->iac_lap) {
            pfree(b);
            b = nullptr;
        }
        break;
    }
    case 0x0C52: {
        auto *r = static_cast<DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE_T *>(primitive);
        params[0] = r->fec_required;
        // The leading byte and these 240 make up the table's length of 241.
        copy_blocks(r->eir_data_part, DM_EIR_BLOCKS, DM_EIR_BLOCK_BYTES, params + 1, 240);
        break;
    }
    // The filter format writes 2 + 12 = 14 parameter bytes even when the length is 1, so the
    // packet buffer needs room for them.
    default:
        // The event filter packs its longest form; the length cuts it.
        hci_fields_pack(row->format, record, 2, params);
        break;
    }
    return TRUE;
}
