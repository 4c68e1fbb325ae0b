/*
 * Builds the request records that clients send to the device manager, with one small function per
 * command or service. Each builder allocates a zeroed record, stamps its type, stores the
 * arguments and ends in dm_put. A null out pointer posts the record to the DM queue; a non-null
 * one gives it to the caller, who then owns it. No state is kept between calls, so builders can be
 * called in any order as far as this code is concerned. Longer data such as names is cut into
 * separately allocated blocks, which dm_free_down_prim releases together with the record.
 */
#include "dm_lib.h"

#include <string.h>

#include <android/log.h>

#include "scheduler.h"

namespace {

constexpr const char *kTag = "trelk";

// Hands out zeroed memory, and the builders rely on that: when an optional argument is null they
// skip it, and its field reads as zero or as a null pointer.
template <typename T>
T *dm_new(uint16_t type) {
    auto *record = static_cast<T *>(sched_zalloc(sizeof(T)));
    record->type = type;
    return record;
}

// Last step of every build. Posting gives the record away, so nothing may touch it afterwards.
// With out set nothing is posted, and the caller must send or free the record.
template <typename T>
void dm_put(T *record, T **out) {
    if (out != nullptr) {
        *out = record;
    } else {
        sched_post(DM_QUEUE, DM_PRIM, record);
    }
}

// A null address is accepted and leaves the all-zero address that dm_new provided.
void set_addr(BdAddr *dst, const BdAddr *src) {
    if (src != nullptr) {
        bd_addr_copy(dst, src);
    }
}

void type_only(uint16_t type, DM_TYPE_ONLY_T **out) {
    dm_put(dm_new<DM_TYPE_ONLY_T>(type), out);
}

// The shared builders from type_only to user_reply differ in record layout, not in behaviour. A
// public function can forward its own out pointer because its record type is the same type under
// another name, as DM_SM_ENCRYPT_REQ_T is for DM_ADDR_U8_T.
void addr_only(uint16_t type, const BdAddr *addr, DM_ADDR_T **out) {
    auto *r = dm_new<DM_ADDR_T>(type);
    set_addr(&r->bd_addr, addr);
    dm_put(r, out);
}

// HCI names the link in these commands by connection handle, but callers here know the peer by
// address. Just the address is filled in; the rest of the record stays zero.
void handle_addr(uint16_t type, const BdAddr *addr, DM_HANDLE_ADDR_T **out) {
    auto *r = dm_new<DM_HANDLE_ADDR_T>(type);
    set_addr(&r->bd_addr, addr);
    dm_put(r, out);
}

void handle_addr_u8(uint16_t type, const BdAddr *addr, uint8_t value, DM_HANDLE_ADDR_U8_T **out) {
    auto *r = dm_new<DM_HANDLE_ADDR_U8_T>(type);
    set_addr(&r->bd_addr, addr);
    r->value = value;
    dm_put(r, out);
}

void handle_addr_u16(uint16_t type, const BdAddr *addr, uint16_t value,
                     DM_HANDLE_ADDR_U16_T **out) {
    auto *r = dm_new<DM_HANDLE_ADDR_U16_T>(type);
    set_addr(&r->bd_addr, addr);
    r->value = value;
    dm_put(r, out);
}

// The meaning of value depends on the type: a role for DM_HCI_SWITCH_ROLE, a reason for
// DM_ACL_DETACH_REQ, the encrypt choice for DM_SM_ENCRYPT_REQ.
void addr_u8(uint16_t type, const BdAddr *addr, uint8_t value, DM_ADDR_U8_T **out) {
    auto *r = dm_new<DM_ADDR_U8_T>(type);
    set_addr(&r->bd_addr, addr);
    r->value = value;
    dm_put(r, out);
}

void u8_only(uint16_t type, uint8_t value, DM_U8_T **out) {
    auto *r = dm_new<DM_U8_T>(type);
    r->value = value;
    dm_put(r, out);
}

void u16_only(uint16_t type, uint16_t value, DM_U16_T **out) {
    auto *r = dm_new<DM_U16_T>(type);
    r->value = value;
    dm_put(r, out);
}

void user_reply(uint16_t type, const BdAddr *addr, DM_HCI_USER_REPLY_T **out) {
    auto *r = dm_new<DM_HCI_USER_REPLY_T>(type);
    set_addr(&r->bd_addr, addr);
    dm_put(r, out);
}

// Splits bytes into zero-padded blocks; pointers past the data stay null.
void split_blocks(uint8_t **blocks, uint32_t block_bytes, const uint8_t *src, uint32_t n) {
    // If blocks were 64 bytes and n were 100, block 0 would take 64 bytes and block 1 the other 36
    // followed by 28 zeros. With n = 0 nothing is allocated. The index is bounded by n alone, so
    // callers must cap n to what their pointer array can hold.
    for (uint32_t i = 0; n > 0; ++i) {
        uint32_t part = n < block_bytes ? n : block_bytes;
        blocks[i] = static_cast<uint8_t *>(sched_zalloc(block_bytes));
        memcpy(blocks[i], src, part);
        src += part;
        n -= part;
    }
}

}  // namespace

// 0x7013 to 0x7015 are not mapped (opcode 0).
const DmMappedOpcode dm_mapped_opcodes[DM_MAPPED_LAST - DM_MAPPED_FIRST + 1] = {
    {0x7000, 0x0408, 0}, {0x7001, 0x041A, 0}, {0x7002, 0x041C, 1}, {0x7003, 0x0420, 0},
    {0x7004, 0x080E, 0}, {0x7005, 0x080F, 0}, {0x7006, 0x0810, 1}, {0x7007, 0x0C3F, 0},
    {0x7008, 0x0C42, 0}, {0x7009, 0x0C43, 0}, {0x700A, 0x0C44, 0}, {0x700B, 0x0C45, 0},
    {0x700C, 0x0C46, 0}, {0x700D, 0x0C47, 0}, {0x700E, 0x0C48, 0}, {0x700F, 0x0C49, 0},
    {0x7010, 0x1004, 0}, {0x7011, 0x1406, 1}, {0x7012, 0x1407, 1}, {0x7013, 0x0000, 0},
    {0x7014, 0x0000, 0}, {0x7015, 0x0000, 0}, {0x7016, 0x0811, 1}, {0x7017, 0x0C51, 0},
    {0x7018, 0x0C52, 0}, {0x7019, 0x0C5F, 1}, {0x701A, 0x042C, 0}, {0x701B, 0x042D, 0},
    {0x701C, 0x042E, 0}, {0x701D, 0x042F, 0}, {0x701E, 0x0C57, 0}, {0x701F, 0x0C60, 0},
    {0x7020, 0x0C58, 0}, {0x7021, 0x0C59, 0}, {0x7022, 0x0C53, 1},
};

extern "C" {

// Copies field by field, which leaves any padding in the destination as it was. Compare addresses
// with bd_addr_eq rather than memcmp for the same reason.
void bd_addr_copy(BdAddr *dst, const BdAddr *src) {
    dst->lap = src->lap;
    dst->uap = src->uap;
    dst->nap = src->nap;
}

void bd_addr_zero(BdAddr *addr) {
    addr->lap = 0;
    addr->uap = 0;
    addr->nap = 0;
}

// Gives 1 when all three parts match, otherwise 0. Two addresses that were never filled in are
// both zero and therefore compare equal.
uint8_t bd_addr_eq(const BdAddr *a, const BdAddr *b) {
    return a->lap == b->lap && a->uap == b->uap && a->nap == b->nap ? 1 : 0;
}

// ---- pass-through HCI commands ----

void dm_hci_inquiry(uint32_t lap, uint8_t inquiry_length, uint8_t num_responses,
                    DM_HCI_INQUIRY_T **out) {
    // Values go into the record as given, here and in the builders below, unless a cap is visible
    // in the function.
    auto *r = dm_new<DM_HCI_INQUIRY_T>(DM_HCI_INQUIRY);
    r->lap = lap;
    r->inquiry_length = inquiry_length;
    r->num_responses = num_responses;
    dm_put(r, out);
}

void dm_hci_inquiry_cancel(DM_TYPE_ONLY_T **out) { type_only(DM_HCI_INQUIRY_CANCEL, out); }

void dm_hci_remote_name_request(const BdAddr *addr, DM_HCI_REMOTE_NAME_REQUEST_T **out) {
    auto *r = dm_new<DM_HCI_REMOTE_NAME_REQUEST_T>(DM_HCI_REMOTE_NAME_REQUEST);
    set_addr(&r->bd_addr, addr);
    dm_put(r, out);
}

void dm_hci_read_remote_supported_features(const BdAddr *addr, DM_HANDLE_ADDR_T **out) {
    handle_addr(DM_HCI_READ_REMOTE_SUPPORTED_FEATURES, addr, out);
}

void dm_hci_read_remote_version_information(const BdAddr *addr, DM_HANDLE_ADDR_T **out) {
    handle_addr(DM_HCI_READ_REMOTE_VERSION_INFORMATION, addr, out);
}

void dm_hci_read_clock_offset(const BdAddr *addr, DM_HANDLE_ADDR_T **out) {
    handle_addr(DM_HCI_READ_CLOCK_OFFSET, addr, out);
}

void dm_hci_sniff_mode(const BdAddr *addr, uint16_t max_interval, uint16_t min_interval,
                       uint16_t attempt, uint16_t timeout, DM_HCI_SNIFF_MODE_T **out) {
    // The maximum interval comes before the minimum, and since all four values are uint16_t the
    // compiler accepts a swap without complaint. HCI counts the intervals in slots of 0.625 ms, so
    // 800 means 500 ms.
    auto *r = dm_new<DM_HCI_SNIFF_MODE_T>(DM_HCI_SNIFF_MODE);
    set_addr(&r->bd_addr, addr);
    r->max_interval = max_interval;
    r->min_interval = min_interval;
    r->attempt = attempt;
    r->timeout = timeout;
    dm_put(r, out);
}

void dm_hci_exit_sniff_mode(const BdAddr *addr, DM_HANDLE_ADDR_T **out) {
    handle_addr(DM_HCI_EXIT_SNIFF_MODE, addr, out);
}

void dm_hci_park_state(const BdAddr *addr, uint16_t max_beacon_interval,
                       uint16_t min_beacon_interval, DM_HCI_PARK_STATE_T **out) {
    // Takes the maximum before the minimum, the same order as dm_hci_sniff_mode.
    auto *r = dm_new<DM_HCI_PARK_STATE_T>(DM_HCI_PARK_STATE);
    set_addr(&r->bd_addr, addr);
    r->max_beacon_interval = max_beacon_interval;
    r->min_beacon_interval = min_beacon_interval;
    dm_put(r, out);
}

void dm_hci_exit_park_state(const BdAddr *addr, DM_HANDLE_ADDR_T **out) {
    handle_addr(DM_HCI_EXIT_PARK_STATE, addr, out);
}

void dm_hci_qos_setup(const BdAddr *addr, uint8_t flags, uint8_t service_type, uint32_t token_rate,
                      uint32_t peak_bandwidth, uint32_t latency, uint32_t delay_variation,
                      DM_HCI_QOS_SETUP_T **out) {
    // Four neighbouring uint32_t arguments follow the order token rate, peak bandwidth, latency,
    // delay variation; a call that mixes them up still compiles.
    auto *r = dm_new<DM_HCI_QOS_SETUP_T>(DM_HCI_QOS_SETUP);
    set_addr(&r->bd_addr, addr);
    r->flags = flags;
    r->service_type = service_type;
    r->token_rate = token_rate;
    r->peak_bandwidth = peak_bandwidth;
    r->latency = latency;
    r->delay_variation = delay_variation;
    dm_put(r, out);
}

void dm_hci_role_discovery(const BdAddr *addr, DM_HANDLE_ADDR_T **out) {
    handle_addr(DM_HCI_ROLE_DISCOVERY, addr, out);
}

// HCI numbers the roles 0 for master and 1 for slave, and the value is passed on in that form.
void dm_hci_switch_role(const BdAddr *addr, uint8_t role, DM_HCI_SWITCH_ROLE_T **out) {
    addr_u8(DM_HCI_SWITCH_ROLE, addr, role, out);
}

void dm_hci_write_link_policy_settings(const BdAddr *addr, uint16_t settings,
                                       DM_HCI_WRITE_LINK_POLICY_SETTINGS_T **out) {
    auto *r = dm_new<DM_HCI_WRITE_LINK_POLICY_SETTINGS_T>(DM_HCI_WRITE_LINK_POLICY_SETTINGS);
    set_addr(&r->bd_addr, addr);
    r->link_policy_settings = settings;
    // The caller supplies no power mode, so the record says explicitly that it is to stay as it is
    // instead of leaving that to the zero fill.
    r->power_mode = DM_POWER_MODE_UNCHANGED;
    dm_put(r, out);
}

// The 64-bit HCI mask travels as two 32-bit halves. A caller that must send at once passes out, as
// send_event_mask does, rather than queueing the record.
void dm_hci_set_event_mask(uint32_t mask_low, uint32_t mask_high, DM_HCI_SET_EVENT_MASK_T **out) {
    auto *r = dm_new<DM_HCI_SET_EVENT_MASK_T>(DM_HCI_SET_EVENT_MASK);
    r->mask_low = mask_low;
    r->mask_high = mask_high;
    dm_put(r, out);
}

void dm_hci_set_event_filter(uint8_t filter_type, uint8_t condition_type, const uint8_t *condition,
                             DM_HCI_SET_EVENT_FILTER_T **out) {
    auto *r = dm_new<DM_HCI_SET_EVENT_FILTER_T>(DM_HCI_SET_EVENT_FILTER);
    r->filter_type = filter_type;
    r->condition_type = condition_type;
    // Copies the full size of the record's condition array whatever the filter type, so the caller
    // must provide that many readable bytes even for a filter that uses fewer. Null leaves the
    // condition zero.
    if (condition != nullptr) {
        memcpy(r->condition, condition, sizeof r->condition);
    }
    dm_put(r, out);
}

void dm_hci_delete_stored_link_key(const BdAddr *addr, uint8_t delete_all,
                                   DM_HCI_DELETE_STORED_LINK_KEY_T **out) {
    // The address is stored even when delete_all is set; callers that want every key gone may pass
    // a null address, which is stored as zero.
    auto *r = dm_new<DM_HCI_DELETE_STORED_LINK_KEY_T>(DM_HCI_DELETE_STORED_LINK_KEY);
    set_addr(&r->bd_addr, addr);
    r->delete_all = delete_all;
    dm_put(r, out);
}

void dm_hci_write_local_name(const char *name, DM_HCI_WRITE_LOCAL_NAME_T **out) {
    auto *r = dm_new<DM_HCI_WRITE_LOCAL_NAME_T>(DM_HCI_WRITE_LOCAL_NAME);
    // A null name adds no blocks, whereas an empty string adds one block of zeros, so name_part[0]
    // tells the two apart.
    if (name != nullptr) {
        // One byte of the maximum is held back for the NUL. Longer names are cut by bytes, without
        // regard to characters, so a multi-byte character at the end can be split.
        uint32_t chars = static_cast<uint32_t>(strnlen(name, DM_LOCAL_NAME_MAX - 1));
        // The NUL comes from the zero padding of the last block.
        split_blocks(r->name_part, DM_NAME_BLOCK_BYTES, reinterpret_cast<const uint8_t *>(name),
                     chars);
        // When the name fills its last block exactly there is no padding to serve as the NUL, so
        // one more zero block is added. Were a block 64 bytes, 64 characters would fill block 0
        // and put the NUL in block 1, while 65 characters would already leave 63 zeros in block 1.
        // An empty name also comes here, with index 0.
        if (chars % DM_NAME_BLOCK_BYTES == 0) {
            r->name_part[chars / DM_NAME_BLOCK_BYTES] =
                static_cast<uint8_t *>(sched_zalloc(DM_NAME_BLOCK_BYTES));
        }
    }
    dm_put(r, out);
}

void dm_hci_read_local_name(DM_TYPE_ONLY_T **out) { type_only(DM_HCI_READ_LOCAL_NAME, out); }

// HCI counts the timeout in slots of 0.625 ms, so 0x2000 (8192 slots) is 5.12 s. No conversion
// takes place here.
void dm_hci_write_page_timeout(uint16_t timeout, DM_U16_T **out) {
    u16_only(DM_HCI_WRITE_PAGE_TIMEOUT, timeout, out);
}

void dm_hci_read_scan_enable(DM_TYPE_ONLY_T **out) { type_only(DM_HCI_READ_SCAN_ENABLE, out); }

// HCI reads this value as two bits, 1 for inquiry scan and 2 for page scan, so 3 enables both and
// 0 turns both off.
void dm_hci_write_scan_enable(uint8_t scan_enable, DM_U8_T **out) {
    u8_only(DM_HCI_WRITE_SCAN_ENABLE, scan_enable, out);
}

void dm_hci_write_pagescan_activity(uint16_t interval, uint16_t window, DM_INTERVAL_WINDOW_T **out) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s interval(0x%04x) window(0x%04x)",
                        "dm_hci_write_pagescan_activity", interval, window);
    // Shares its record layout with the inquiry scan builder below, so the type alone tells the
    // two apart. Both values are in slots of 0.625 ms: an interval of 0x0800 is 1.28 s.
    auto *r = dm_new<DM_INTERVAL_WINDOW_T>(DM_HCI_WRITE_PAGESCAN_ACTIVITY);
    r->interval = interval;
    r->window = window;
    dm_put(r, out);
}

void dm_hci_write_inquiryscan_activity(uint16_t interval, uint16_t window,
                                       DM_INTERVAL_WINDOW_T **out) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s inqscan_interval(%04x) inqscan_window(%04x)",
                        "dm_hci_write_inquiryscan_activity", interval, window);
    auto *r = dm_new<DM_INTERVAL_WINDOW_T>(DM_HCI_WRITE_INQUIRYSCAN_ACTIVITY);
    r->interval = interval;
    r->window = window;
    dm_put(r, out);
}

void dm_hci_read_class_of_device(DM_TYPE_ONLY_T **out) {
    type_only(DM_HCI_READ_CLASS_OF_DEVICE, out);
}

// An HCI class of device is 24 bits wide, so the top byte of the argument has no place in the
// command; it is stored here without masking.
void dm_hci_write_class_of_device(uint32_t class_of_device, DM_U32_T **out) {
    auto *r = dm_new<DM_U32_T>(DM_HCI_WRITE_CLASS_OF_DEVICE);
    r->value = class_of_device;
    dm_put(r, out);
}

void dm_hci_write_voice_setting(uint16_t voice_setting, DM_U16_T **out) {
    u16_only(DM_HCI_WRITE_VOICE_SETTING, voice_setting, out);
}

void dm_hci_write_auto_flush_timeout(const BdAddr *addr, uint16_t timeout,
                                     DM_HANDLE_ADDR_U16_T **out) {
    handle_addr_u16(DM_HCI_WRITE_AUTO_FLUSH_TIMEOUT, addr, timeout, out);
}

// HCI takes 0 for the current transmit power of the link and 1 for the maximum.
void dm_hci_read_tx_power_level(const BdAddr *addr, uint8_t level_type, DM_HANDLE_ADDR_U8_T **out) {
    handle_addr_u8(DM_HCI_READ_TX_POWER_LEVEL, addr, level_type, out);
}

void dm_hci_write_link_superv_timeout(const BdAddr *addr, uint16_t timeout,
                                      DM_HANDLE_ADDR_U16_T **out) {
    // Also counted in slots of 0.625 ms, so 0x7D00 (32000 slots) lets a silent link last 20 s.
    handle_addr_u16(DM_HCI_WRITE_LINK_SUPERV_TIMEOUT, addr, timeout, out);
}

void dm_hci_read_num_supported_iac(DM_TYPE_ONLY_T **out) {
    type_only(DM_HCI_READ_NUM_SUPPORTED_IAC, out);
}

void dm_hci_read_current_iac_lap(DM_TYPE_ONLY_T **out) {
    type_only(DM_HCI_READ_CURRENT_IAC_LAP, out);
}

void dm_hci_write_current_iac_lap(uint8_t num_iac, const uint32_t *laps,
                                  DM_HCI_WRITE_CURRENT_IAC_LAP_T **out) {
    auto *r = dm_new<DM_HCI_WRITE_CURRENT_IAC_LAP_T>(DM_HCI_WRITE_CURRENT_IAC_LAP);
    // A null list counts as empty whatever num_iac says, so the loop below never reads through it.
    uint32_t count = laps != nullptr ? num_iac : 0;
    // Codes beyond the room in the block array are dropped without notice. The stored count is
    // taken after this cap, so it matches the number of codes copied.
    if (count > DM_IAC_BLOCKS * DM_IAC_PER_BLOCK) {
        count = DM_IAC_BLOCKS * DM_IAC_PER_BLOCK;
    }
    r->num_current_iac = static_cast<uint8_t>(count);
    // i steps through the codes a block at a time, and i / DM_IAC_PER_BLOCK is the block's slot.
    // Were there 16 codes to a block, 20 codes would give 16 in slot 0 and 4 in slot 1. A count of
    // 0 allocates nothing.
    for (uint32_t i = 0; i < count; i += DM_IAC_PER_BLOCK) {
        uint32_t part = count - i < DM_IAC_PER_BLOCK ? count - i : DM_IAC_PER_BLOCK;
        // The allocation is a full block even for a short last part, so the unused entries read as
        // zero.
        uint32_t *block = static_cast<uint32_t *>(sched_zalloc(DM_IAC_BLOCK_BYTES));
        memcpy(block, laps + i, part * sizeof(uint32_t));
        r->iac_lap[i / DM_IAC_PER_BLOCK] = block;
    }
    dm_put(r, out);
}

void dm_hci_read_local_version(DM_TYPE_ONLY_T **out) { type_only(DM_HCI_READ_LOCAL_VERSION, out); }

void dm_hci_read_bd_addr(DM_TYPE_ONLY_T **out) { type_only(DM_HCI_READ_BD_ADDR, out); }

void dm_hci_read_failed_contact_counter(const BdAddr *addr, DM_HANDLE_ADDR_T **out) {
    handle_addr(DM_HCI_READ_FAILED_CONTACT_COUNTER, addr, out);
}

void dm_hci_read_link_quality(const BdAddr *addr, DM_HANDLE_ADDR_T **out) {
    handle_addr(DM_HCI_READ_LINK_QUALITY, addr, out);
}

void dm_hci_read_rssi(const BdAddr *addr, DM_HANDLE_ADDR_T **out) {
    handle_addr(DM_HCI_READ_RSSI, addr, out);
}

void dm_hci_enable_device_under_test_mode(DM_TYPE_ONLY_T **out) {
    type_only(DM_HCI_ENABLE_DEVICE_UNDER_TEST_MODE, out);
}

// ---- mapped types ----

void dm_hci_create_connection_cancel(const BdAddr *addr, DM_ADDR_T **out) {
    // The builders in this section stamp types that dm_mapped_opcodes pairs with the real HCI
    // opcodes, as 0x7018 stands for 0x0C52. A new type in that range needs a table entry, and the
    // table's size is fixed by DM_MAPPED_FIRST and DM_MAPPED_LAST.
    addr_only(DM_HCI_CREATE_CONNECTION_CANCEL, addr, out);
}

void dm_hci_remote_name_request_cancel(const BdAddr *addr, DM_ADDR_T **out) {
    addr_only(DM_HCI_REMOTE_NAME_REQUEST_CANCEL, addr, out);
}

void dm_hci_read_remote_extended_features(const BdAddr *addr, uint8_t page,
                                          DM_HANDLE_ADDR_U8_T **out) {
    // The page number travels in the record's value field, next to the address that identifies the
    // link.
    handle_addr_u8(DM_HCI_READ_REMOTE_EXTENDED_FEATURES, addr, page, out);
}

void dm_hci_set_afh_channel_classification(const uint8_t *map,
                                           DM_HCI_SET_AFH_CHANNEL_CLASSIFICATION_T **out) {
    auto *r =
        dm_new<DM_HCI_SET_AFH_CHANNEL_CLASSIFICATION_T>(DM_HCI_SET_AFH_CHANNEL_CLASSIFICATION);
    // The caller must provide as many bytes as the record's channel_map holds. A null map is sent
    // as all zeros, which in HCI marks every channel as bad, so it is not a way to ask for the
    // default.
    if (map != nullptr) {
        memcpy(r->channel_map, map, sizeof r->channel_map);
    }
    dm_put(r, out);
}

void dm_hci_write_inquiryscan_type(uint8_t scan_type, DM_U8_T **out) {
    u8_only(DM_HCI_WRITE_INQUIRYSCAN_TYPE, scan_type, out);
}

void dm_hci_write_inquiry_mode(uint8_t mode, DM_U8_T **out) {
    u8_only(DM_HCI_WRITE_INQUIRY_MODE, mode, out);
}

void dm_hci_write_pagescan_type(uint8_t scan_type, DM_U8_T **out) {
    u8_only(DM_HCI_WRITE_PAGESCAN_TYPE, scan_type, out);
}

void dm_hci_read_afh_channel_assessment_mode(DM_TYPE_ONLY_T **out) {
    type_only(DM_HCI_READ_AFH_CHANNEL_ASSESSMENT_MODE, out);
}

void dm_hci_write_afh_channel_assessment_mode(uint8_t mode, DM_U8_T **out) {
    u8_only(DM_HCI_WRITE_AFH_CHANNEL_ASSESSMENT_MODE, mode, out);
}

void dm_hci_read_local_extended_features(uint8_t page, DM_U8_T **out) {
    u8_only(DM_HCI_READ_LOCAL_EXTENDED_FEATURES, page, out);
}

void dm_hci_read_afh_channel_map(const BdAddr *addr, DM_HANDLE_ADDR_T **out) {
    handle_addr(DM_HCI_READ_AFH_CHANNEL_MAP, addr, out);
}

// HCI takes 0 for the local clock and 1 for the piconet clock. The local clock belongs to no link,
// so a null address is enough for it.
void dm_hci_read_clock(const BdAddr *addr, uint8_t which_clock, DM_HANDLE_ADDR_U8_T **out) {
    handle_addr_u8(DM_HCI_READ_CLOCK, addr, which_clock, out);
}

void dm_hci_sniff_subrating(const BdAddr *addr, uint16_t max_latency, uint16_t min_remote_timeout,
                            uint16_t min_local_timeout, DM_HCI_SNIFF_SUBRATING_T **out) {
    // The remote timeout comes before the local one; both are uint16_t, so swapped arguments would
    // compile.
    auto *r = dm_new<DM_HCI_SNIFF_SUBRATING_T>(DM_HCI_SNIFF_SUBRATING);
    set_addr(&r->bd_addr, addr);
    r->max_latency = max_latency;
    r->min_remote_timeout = min_remote_timeout;
    r->min_local_timeout = min_local_timeout;
    dm_put(r, out);
}

void dm_hci_write_extended_inquiry_response(uint8_t fec_required, uint16_t length,
                                            const uint8_t *data,
                                            DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE_T **out) {
    auto *r =
        dm_new<DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE_T>(DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE);
    r->fec_required = fec_required;
    // The length is capped at DM_EIR_MAX and the excess is dropped. Null data or a length of 0
    // leaves every block pointer null. Unlike the local name, the data needs no NUL, so no extra
    // block follows a full one.
    if (data != nullptr) {
        split_blocks(r->eir_data_part, DM_EIR_BLOCK_BYTES, data,
                     length < DM_EIR_MAX ? length : DM_EIR_MAX);
    }
    dm_put(r, out);
}

// Accepting and refusing use the same record layout and differ in type alone, so picking the wrong
// one of the pair reverses the user's answer.
void dm_hci_user_confirmation_request_reply(const BdAddr *addr, DM_HCI_USER_REPLY_T **out) {
    user_reply(DM_HCI_USER_CONFIRMATION_REQUEST_REPLY, addr, out);
}

void dm_hci_user_confirmation_request_negative_reply(const BdAddr *addr,
                                                     DM_HCI_USER_REPLY_T **out) {
    user_reply(DM_HCI_USER_CONFIRMATION_REQUEST_NEGATIVE_REPLY, addr, out);
}

void dm_hci_user_passkey_request_reply(const BdAddr *addr, uint32_t passkey,
                                       DM_HCI_USER_PASSKEY_REQUEST_REPLY_T **out) {
    auto *r = dm_new<DM_HCI_USER_PASSKEY_REQUEST_REPLY_T>(DM_HCI_USER_PASSKEY_REQUEST_REPLY);
    set_addr(&r->bd_addr, addr);
    // The passkey is kept as a binary number, not as digits: 000123 is stored as 123. HCI allows 0
    // to 999999.
    r->passkey = passkey;
    dm_put(r, out);
}

void dm_hci_user_passkey_request_negative_reply(const BdAddr *addr, DM_HCI_USER_REPLY_T **out) {
    user_reply(DM_HCI_USER_PASSKEY_REQUEST_NEGATIVE_REPLY, addr, out);
}

// The caller has nothing to choose here, so the value byte of the shared layout is fixed at 0.
void dm_hci_read_local_oob_data(DM_U8_T **out) { u8_only(DM_HCI_READ_LOCAL_OOB_DATA, 0, out); }

void dm_hci_send_keypress_notification(const BdAddr *addr, uint8_t notification_type,
                                       DM_HCI_SEND_KEYPRESS_NOTIFICATION_T **out) {
    auto *r = dm_new<DM_HCI_SEND_KEYPRESS_NOTIFICATION_T>(DM_HCI_SEND_KEYPRESS_NOTIFICATION);
    set_addr(&r->bd_addr, addr);
    r->notification_type = notification_type;
    dm_put(r, out);
}

// ---- DM services ----

void dm_register(uint16_t queue) { u16_only(DM_REGISTER_REQ, queue, nullptr); }

// No level is rejected at this point; dm_set_bt_version_req decides, treating 0 as the level in
// force and answering 0x11 for one it cannot set.
void dm_set_bt_version(uint8_t version, DM_SET_BT_VERSION_REQ_T **out) {
    u8_only(DM_SET_BT_VERSION_REQ, version, out);
}

void dm_write_cached_page_mode(const BdAddr *addr, uint8_t page_scan_mode,
                               uint8_t page_scan_repetition_mode,
                               DM_WRITE_CACHED_PAGE_MODE_REQ_T **out) {
    // page_scan_mode comes before page_scan_repetition_mode; both are uint8_t, so the order is up
    // to the caller to get right.
    auto *r = dm_new<DM_WRITE_CACHED_PAGE_MODE_REQ_T>(DM_WRITE_CACHED_PAGE_MODE_REQ);
    set_addr(&r->bd_addr, addr);
    r->page_scan_mode = page_scan_mode;
    r->page_scan_repetition_mode = page_scan_repetition_mode;
    dm_put(r, out);
}

void dm_write_cached_clock_offset(const BdAddr *addr, uint16_t clock_offset,
                                  DM_WRITE_CACHED_CLOCK_OFFSET_REQ_T **out) {
    auto *r = dm_new<DM_WRITE_CACHED_CLOCK_OFFSET_REQ_T>(DM_WRITE_CACHED_CLOCK_OFFSET_REQ);
    set_addr(&r->bd_addr, addr);
    r->clock_offset = clock_offset;
    dm_put(r, out);
}

void dm_clear_param_cache(const BdAddr *addr, DM_ADDR_T **out) {
    addr_only(DM_CLEAR_PARAM_CACHE_REQ, addr, out);
}

void dm_acl_open(const BdAddr *addr, DM_ADDR_T **out) { addr_only(DM_ACL_OPEN_REQ, addr, out); }

void dm_acl_close(const BdAddr *addr, DM_ADDR_T **out) { addr_only(DM_ACL_CLOSE_REQ, addr, out); }

void dm_set_acl_ind_mode(uint32_t mode, DM_SET_ACL_IND_MODE_REQ_T **out) {
    auto *r = dm_new<DM_SET_ACL_IND_MODE_REQ_T>(DM_SET_ACL_IND_MODE_REQ);
    r->value = mode;
    dm_put(r, out);
}

void dm_acl_detach(const BdAddr *addr, uint8_t reason, DM_ACL_DETACH_REQ_T **out) {
    addr_u8(DM_ACL_DETACH_REQ, addr, reason, out);
}

// ---- security ----

void dm_sm_link_key_reply(const BdAddr *addr, uint8_t key_type, uint8_t *link_key,
                          DM_SM_LINK_KEY_REPLY_T **out) {
    auto *r = dm_new<DM_SM_LINK_KEY_REPLY_T>(DM_SM_LINK_KEY_REPLY);
    set_addr(&r->bd_addr, addr);
    r->key_type = key_type;
    // Takes over the caller's buffer instead of copying it. dm_free_down_prim later passes this
    // pointer to pfree, so it must come from the matching allocator, not from the stack or a
    // static array, and the caller must not free or reuse it after the call.
    r->link_key = link_key;
    dm_put(r, out);
}

void dm_sm_set_default_security(uint16_t security_level, DM_U16_T **out) {
    u16_only(DM_SM_SET_DEFAULT_SECURITY_REQ, security_level, out);
}

void dm_sm_register(uint32_t protocol_id, uint32_t channel, uint8_t outgoing_ok,
                    uint16_t security_level, uint16_t psm, DM_SM_REGISTER_REQ_T **out) {
    // protocol_id and channel are the two values that dm_sm_unregister passes again, so a client
    // has to keep them if it wants to withdraw the registration.
    auto *r = dm_new<DM_SM_REGISTER_REQ_T>(DM_SM_REGISTER_REQ);
    r->protocol_id = protocol_id;
    r->channel = channel;
    r->outgoing_ok = outgoing_ok;
    r->security_level = security_level;
    r->psm = psm;
    dm_put(r, out);
}

void dm_sm_unregister(uint32_t protocol_id, uint32_t channel, DM_SM_UNREGISTER_REQ_T **out) {
    auto *r = dm_new<DM_SM_UNREGISTER_REQ_T>(DM_SM_UNREGISTER_REQ);
    r->protocol_id = protocol_id;
    r->channel = channel;
    dm_put(r, out);
}

void dm_sm_register_outgoing(const BdAddr *addr, uint32_t protocol_id, uint32_t remote_channel,
                             uint16_t security_level, uint16_t psm,
                             DM_SM_REGISTER_OUTGOING_REQ_T **out) {
    // Ties the entry to one peer by adding its address. dm_sm_unregister_outgoing repeats the
    // address, protocol_id and remote_channel but neither the security level nor the psm.
    auto *r = dm_new<DM_SM_REGISTER_OUTGOING_REQ_T>(DM_SM_REGISTER_OUTGOING_REQ);
    set_addr(&r->bd_addr, addr);
    r->protocol_id = protocol_id;
    r->remote_channel = remote_channel;
    r->security_level = security_level;
    r->psm = psm;
    dm_put(r, out);
}

void dm_sm_unregister_outgoing(const BdAddr *addr, uint32_t protocol_id, uint32_t remote_channel,
                               DM_SM_UNREGISTER_OUTGOING_REQ_T **out) {
    auto *r = dm_new<DM_SM_UNREGISTER_OUTGOING_REQ_T>(DM_SM_UNREGISTER_OUTGOING_REQ);
    set_addr(&r->bd_addr, addr);
    r->protocol_id = protocol_id;
    r->remote_channel = remote_channel;
    dm_put(r, out);
}

void dm_sm_set_sec_mode(uint8_t mode, uint8_t mode3_enc, DM_SM_SET_SEC_MODE_REQ_T **out) {
    // mode3_enc is stored whatever the mode is; this builder does not link the two.
    auto *r = dm_new<DM_SM_SET_SEC_MODE_REQ_T>(DM_SM_SET_SEC_MODE_REQ);
    r->mode = mode;
    r->mode3_enc = mode3_enc;
    dm_put(r, out);
}

void dm_sm_remove_device(const BdAddr *addr, DM_ADDR_T **out) {
    addr_only(DM_SM_REMOVE_DEVICE_REQ, addr, out);
}

void dm_sm_link_key_request_rsp(const BdAddr *addr, const uint8_t *key,
                                DM_SM_LINK_KEY_REQUEST_RSP_T **out) {
    auto *r = dm_new<DM_SM_LINK_KEY_REQUEST_RSP_T>(DM_SM_LINK_KEY_REQUEST_RSP);
    set_addr(&r->bd_addr, addr);
    // A null key is the way to say that no key is known: key_present stays 0 and the key bytes
    // stay zero. The key is copied, so unlike in dm_sm_link_key_reply the caller keeps its buffer.
    if (key != nullptr) {
        memcpy(r->key, key, sizeof r->key);
        r->key_present = 1;
    }
    dm_put(r, out);
}

void dm_sm_pin_request_rsp(const BdAddr *addr, uint8_t pin_length, const uint8_t *pin,
                           DM_SM_PIN_REQUEST_RSP_T **out) {
    auto *r = dm_new<DM_SM_PIN_REQUEST_RSP_T>(DM_SM_PIN_REQUEST_RSP);
    set_addr(&r->bd_addr, addr);
    // A null PIN leaves pin_length at 0 even when the argument says otherwise, so the length never
    // claims bytes that were not supplied.
    if (pin != nullptr) {
        // The record holds 16 PIN bytes; a longer length would read past the caller's PIN.
        r->pin_length = pin_length < DM_PIN_BYTES ? pin_length : DM_PIN_BYTES;
        // Copies by the capped length; the bytes after a shorter PIN stay zero.
        memcpy(r->pin, pin, r->pin_length);
    }
    dm_put(r, out);
}

void dm_sm_authorise_rsp(const BdAddr *addr, uint32_t protocol_id, uint32_t channel,
                         uint8_t incoming, uint8_t authorised, DM_SM_AUTHORISE_RSP_T **out) {
    // No request number is passed, so the answer repeats the address, protocol_id, channel and
    // direction next to the verdict.
    auto *r = dm_new<DM_SM_AUTHORISE_RSP_T>(DM_SM_AUTHORISE_RSP);
    set_addr(&r->bd_addr, addr);
    r->protocol_id = protocol_id;
    r->channel = channel;
    r->incoming = incoming;
    r->authorised = authorised;
    dm_put(r, out);
}

void dm_sm_authenticate(const BdAddr *addr, DM_ADDR_T **out) {
    addr_only(DM_SM_AUTHENTICATE_REQ, addr, out);
}

void dm_sm_encrypt(const BdAddr *addr, uint8_t encrypt, DM_SM_ENCRYPT_REQ_T **out) {
    addr_u8(DM_SM_ENCRYPT_REQ, addr, encrypt, out);
}

void dm_sm_configure(uint16_t pairing_mode, uint16_t config, DM_SM_CONFIGURE_REQ_T **out) {
    auto *r = dm_new<DM_SM_CONFIGURE_REQ_T>(DM_SM_CONFIGURE_REQ);
    r->pairing_mode = pairing_mode;
    r->config = config;
    dm_put(r, out);
}

void dm_sm_io_capability_request_rsp(const BdAddr *addr, uint8_t io_capability,
                                     uint8_t oob_data_present, uint8_t authentication_requirements,
                                     const uint8_t *oob_hash_c, const uint8_t *oob_rand_r,
                                     DM_SM_IO_CAPABILITY_REQUEST_RSP_T **out) {
    auto *r = dm_new<DM_SM_IO_CAPABILITY_REQUEST_RSP_T>(DM_SM_IO_CAPABILITY_REQUEST_RSP);
    set_addr(&r->bd_addr, addr);
    r->io_capability = io_capability;
    r->oob_data_present = oob_data_present;
    r->authentication_requirements = authentication_requirements;
    // The arrays are copied for the value 1 alone. With any other value the field still carries
    // it, but both pointers stay null even if the caller supplied data.
    if (oob_data_present == 1) {
        if (oob_hash_c != nullptr) {
            // Plain sched_alloc is enough because the copy overwrites the whole buffer. The record
            // owns both copies, dm_free_down_prim frees them, and the caller's arrays are free for
            // reuse on return. Either array may be null without affecting the other.
            r->oob_hash_c = static_cast<uint8_t *>(sched_alloc(DM_OOB_BYTES));
            memcpy(r->oob_hash_c, oob_hash_c, DM_OOB_BYTES);
        }
        if (oob_rand_r != nullptr) {
            r->oob_rand_r = static_cast<uint8_t *>(sched_alloc(DM_OOB_BYTES));
            memcpy(r->oob_rand_r, oob_rand_r, DM_OOB_BYTES);
        }
    }
    dm_put(r, out);
}

void dm_sm_bond(const BdAddr *addr, DM_ADDR_T **out) { addr_only(DM_SM_BOND_REQ, addr, out); }

// The detach choice is carried in the value field of the shared address-and-byte layout.
void dm_sm_bonding_cancel(const BdAddr *addr, uint8_t detach, DM_SM_BONDING_CANCEL_REQ_T **out) {
    addr_u8(DM_SM_BONDING_CANCEL_REQ, addr, detach, out);
}

void dm_sm_read_device(const BdAddr *addr, DM_ADDR_T **out) {
    addr_only(DM_SM_READ_DEVICE_REQ, addr, out);
}

void dm_sm_io_capability_request_neg_rsp(const BdAddr *addr, uint8_t reason,
                                         DM_SM_IO_CAPABILITY_REQUEST_NEG_RSP_T **out) {
    // The refusal has its own type and carries a reason byte, but none of the capability fields of
    // the positive answer.
    addr_u8(DM_SM_IO_CAPABILITY_REQUEST_NEG_RSP, addr, reason, out);
}

// ---- synchronous connections ----

void dm_sync_register(uint16_t queue, uint32_t context) {
    // The builders for synchronous connections have no out parameter, so their records go straight
    // to the DM queue and the caller never holds one.
    auto *r = dm_new<DM_SYNC_REGISTER_REQ_T>(DM_SYNC_REGISTER_REQ);
    r->queue = queue;
    r->context = context;
    // The cast is needed: a bare nullptr has no type from which the template could deduce T for
    // its second parameter.
    dm_put(r, static_cast<DM_SYNC_REGISTER_REQ_T **>(nullptr));
}

void dm_sync_connect(uint16_t queue, uint32_t context, const BdAddr *addr, uint32_t tx_bdw,
                     uint32_t rx_bdw, uint16_t max_latency, uint16_t voice_settings,
                     uint8_t retx_effort, uint16_t packet_type) {
    // queue and context are given again on each connect, not taken from an earlier
    // dm_sync_register. The bandwidths are 32-bit and the latency 16-bit, so a swap between them
    // can silently cut a value short.
    auto *r = dm_new<DM_SYNC_CONNECT_REQ_T>(DM_SYNC_CONNECT_REQ);
    r->queue = queue;
    r->context = context;
    set_addr(&r->bd_addr, addr);
    r->tx_bdw = tx_bdw;
    r->rx_bdw = rx_bdw;
    r->max_latency = max_latency;
    r->voice_settings = voice_settings;
    r->retx_effort = retx_effort;
    r->packet_type = packet_type;
    dm_put(r, static_cast<DM_SYNC_CONNECT_REQ_T **>(nullptr));
}

void dm_sync_connect_rsp(const BdAddr *addr, uint8_t accept, uint32_t tx_bdw, uint32_t rx_bdw,
                         uint16_t max_latency, uint16_t voice_settings, uint8_t retx_effort,
                         uint16_t packet_type, uint8_t reason) {
    auto *r = dm_new<DM_SYNC_CONNECT_RSP_T>(DM_SYNC_CONNECT_RSP);
    set_addr(&r->bd_addr, addr);
    // One record serves both answers: the link parameters and the reason are stored whatever
    // accept says, and this builder does not check that they fit the choice.
    r->accept = accept;
    r->tx_bdw = tx_bdw;
    r->rx_bdw = rx_bdw;
    r->max_latency = max_latency;
    r->voice_settings = voice_settings;
    r->retx_effort = retx_effort;
    r->packet_type = packet_type;
    r->reason = reason;
    dm_put(r, static_cast<DM_SYNC_CONNECT_RSP_T **>(nullptr));
}

void dm_sync_disconnect(uint16_t handle, uint8_t reason) {
    // An existing synchronous link is named by its connection handle, since the ACL link to the
    // same peer shares its address.
    auto *r = dm_new<DM_SYNC_DISCONNECT_REQ_T>(DM_SYNC_DISCONNECT_REQ);
    r->handle = handle;
    r->reason = reason;
    dm_put(r, static_cast<DM_SYNC_DISCONNECT_REQ_T **>(nullptr));
}

void dm_sync_renegotiate(uint16_t handle, uint16_t max_latency, uint8_t retx_effort,
                         uint16_t packet_type) {
    auto *r = dm_new<DM_SYNC_RENEGOTIATE_REQ_T>(DM_SYNC_RENEGOTIATE_REQ);
    // Carries latency, retransmission effort and packet type alone; the bandwidths and voice
    // settings given at connect time have no field to be changed through here.
    r->handle = handle;
    r->max_latency = max_latency;
    r->retx_effort = retx_effort;
    r->packet_type = packet_type;
    dm_put(r, static_cast<DM_SYNC_RENEGOTIATE_REQ_T **>(nullptr));
}

}  // extern "C"
