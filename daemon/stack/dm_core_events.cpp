// Device manager: HCI events into upstream primitives and sub-manager work,
// command answers and their conversion.
#include <android/log.h>
#include <string.h>

#include "dm_core.h"
#include "dm_lib.h"
#include "dm_prim.h"
#include "dm_sub.h"
#include "hci_event.h"
#include "hci.h"
#include "hci_fields.h"
#include "spp_api.h"

// The serial-port application's acknowledgement flag lives with the
// device manager, which raises it; every build with the device manager has it.
std::atomic<uint8_t> g_spp_ack_flag{0};

namespace {

constexpr const char *kTag = "trelk";

// ---- upstream forms of failed commands ----

struct FailRow {
    // The command's opcode, compared with the type field at the front of the request record.
    uint16_t opcode;
    // The record type of the failure answer. Where an opcode also has a row in kComplete, both
    // rows name the same type, so the receiver handles one record form for failure and completion;
    // keep them equal when editing either table.
    uint16_t up_type;
    const char *format;  // first 'b' the status, 'A' the address, the rest zero
};

// Formats describe the fields from byte 4 on, behind the 16-bit type and 16-bit queue. The status
// need not come first: with "Abb" (0x0809) the address is written first, the status goes into the
// first 'b' and the second 'b' stays 0. Link commands finished by an event, such as 0x041F, carry
// the same type and format here as in kUpEvents (0x1C, "bAw").
constexpr FailRow kFailed[] = {
    {0x0415, 0x0426, "bA"},   {0x041B, 0x042A, "bA8y"}, {0x041C, 0x7802, "bAbb8y"},
    {0x041D, 0x042B, "bAbww"}, {0x041F, 0x042C, "bAw"}, {0x0801, 0x080F, "bAbw"},
    {0x0803, 0x080F, "bAbw"}, {0x0804, 0x080F, "bAbw"}, {0x0805, 0x080F, "bAbw"},
    {0x0806, 0x080F, "bAbw"}, {0x0807, 0x0810, "bAbbllll"}, {0x0809, 0x0812, "Abb"},
    {0x080C, 0x0814, "bAw"},  {0x080D, 0x0815, "bA"},   {0x0810, 0x7806, "bAbbbllll"},
    {0x0811, 0x7841, "bA"},   {0x0C08, 0x0C43, "bA"},   {0x0C27, 0x0C5C, "Abw"},
    {0x0C28, 0x0C5D, "bA"},   {0x0C2D, 0x0C62, "bAb"},  {0x0C36, 0x0C65, "bAw"},
    {0x0C37, 0x0C66, "bA"},   {0x0C53, 0x784A, "bA"},   {0x0C5F, 0x7845, "bA"},
    {0x1401, 0x1407, "bAw"},  {0x1402, 0x1408, "bA"},   {0x1403, 0x1409, "bAb"},
    {0x1405, 0x140A, "bAb"},  {0x1406, 0x7811, "bAb10y"}, {0x1407, 0x7812, "bAlw"},
};

// Linear search by opcode; null tells dm_answer_failed that the command has no upstream failure
// form.
const FailRow *find_failed(uint16_t opcode) {
    for (const FailRow &r : kFailed) {
        if (r.opcode == opcode) return &r;
    }
    return nullptr;
}

// Handle of a listed command, 0xFFFF when it names no link.
uint16_t request_handle(const void *record) {
    uint16_t handle = 0xFFFF;
    // The upper four bits are masked off, so real handles lie in 0x0000 to 0x0FFF and the 0xFFFF
    // result can never equal a masked handle. That keeps commands without a link out of the
    // matches in dm_fail_commands_of_handle.
    return hci_command_handle(record, &handle) ? (uint16_t)(handle & 0x0FFF) : (uint16_t)0xFFFF;
}

// Commands lost with their link that are answered with status 0x02; every
// other command of the link is dropped without a word.
bool answered_on_link_loss(uint16_t op) {
    switch (op) {
    case 0x0801: case 0x0803: case 0x0804: case 0x0805: case 0x0806: case 0x0807: case 0x0809:
    case 0x080C: case 0x080D: case 0x0810: case 0x0415: case 0x041B: case 0x041C: case 0x041D:
    case 0x041F: case 0x1401: case 0x1402: case 0x1403: case 0x1405: case 0x0C08: case 0x0C27:
    case 0x0C28: case 0x0C2D: case 0x0C36: case 0x0C37:
        return true;
    default:
        return false;
    }
}

// Builds a failure or status record from its format alone. The caller gets a record that has not
// been sent yet and must pass it to dm_send_up_prim.
void *build_status_addr(uint16_t up_type, const char *format, uint8_t status, const BdAddr &addr) {
    uint32_t size = hci_fields_record_end(format, 4);
    auto *rec = static_cast<uint8_t *>(dm_up_alloc(up_type, size));
    HciFieldValue values[HCI_FIELDS_MAX] = {};
    // Reading the still zeroed record yields one zero value for each field with its kind filled
    // in. The loop then patches the address and the first 'b', and the write puts the list back,
    // so the other fields go up as zero.
    uint32_t n = hci_fields_read(format, rec, 4, values, HCI_FIELDS_MAX);
    bool status_done = false;
    for (uint32_t i = 0; i < n; i++) {
        if (values[i].kind == 'A') {
            values[i].addr = addr;
        } else if (values[i].kind == 'b' && !status_done) {
            values[i].value = status;
            status_done = true;
        }
    }
    hci_fields_write(format, rec, 4, values, n);
    return rec;
}

// ---- Command Complete conversion table ----

struct CompleteRow {
    uint16_t opcode;
    uint16_t up_type;
};

// Searched in the default branch of dm_command_complete, so a row for an opcode that has its own
// case there would have no effect. The first number is the opcode, the second the type of the
// record sent up; the field layout comes from hci_cc_return_format.
constexpr CompleteRow kComplete[] = {
    {0x0402, 0x0421}, {0x0403, 0x0422}, {0x0404, 0x0423}, {0x041A, 0x7801}, {0x0420, 0x7803},
    {0x0809, 0x0812}, {0x080C, 0x0814}, {0x080D, 0x0815}, {0x080E, 0x7804}, {0x080F, 0x7805},
    {0x0811, 0x7841}, {0x0C05, 0x0C42}, {0x0C08, 0x0C43}, {0x0C09, 0x0C44}, {0x0C0A, 0x0C45},
    {0x0C0B, 0x0C46}, {0x0C0D, 0x0C47}, {0x0C11, 0x0C48}, {0x0C13, 0x0C4A}, {0x0C14, 0x0C4B},
    {0x0C15, 0x0C4C}, {0x0C16, 0x0C4D}, {0x0C17, 0x0C4E}, {0x0C18, 0x0C4F}, {0x0C19, 0x0C50},
    {0x0C1A, 0x0C51}, {0x0C1B, 0x0C52}, {0x0C1C, 0x0C53}, {0x0C1D, 0x0C54}, {0x0C1E, 0x0C55},
    {0x0C1F, 0x0C56}, {0x0C21, 0x0C57}, {0x0C23, 0x0C58}, {0x0C24, 0x0C59}, {0x0C25, 0x0C5A},
    {0x0C26, 0x0C5B}, {0x0C27, 0x0C5C}, {0x0C28, 0x0C5D}, {0x0C29, 0x0C5E}, {0x0C2A, 0x0C5F},
    {0x0C2B, 0x0C60}, {0x0C2C, 0x0C61}, {0x0C2D, 0x0C62}, {0x0C2E, 0x0C2E}, {0x0C2F, 0x0C2F},
    {0x0C36, 0x0C65}, {0x0C37, 0x0C66}, {0x0C38, 0x0C67}, {0x0C39, 0x0C68}, {0x0C3A, 0x0C69},
    {0x0C3B, 0x0C6A}, {0x0C3C, 0x0C6B}, {0x0C3D, 0x0C6C}, {0x0C3E, 0x0C6D}, {0x0C3F, 0x7807},
    {0x0C42, 0x7808}, {0x0C43, 0x7809}, {0x0C44, 0x780A}, {0x0C45, 0x780B}, {0x0C46, 0x780C},
    {0x0C47, 0x780D}, {0x0C48, 0x780E}, {0x0C49, 0x780F}, {0x0C51, 0x7842}, {0x0C52, 0x7843},
    {0x0C58, 0x7846}, {0x0C59, 0x7847}, {0x1001, 0x100B}, {0x1004, 0x7810}, {0x1007, 0x100D},
    {0x1009, 0x100E}, {0x1401, 0x1407}, {0x1402, 0x1408}, {0x1403, 0x1409}, {0x1405, 0x140A},
    {0x1406, 0x7811}, {0x1407, 0x7812}, {0x1803, 0x1808},
};

// Takes ret (or makes an empty one) and sends it up as up_type.
void send_return_record(uint16_t opcode, uint16_t up_type, uint8_t status, void *ret,
                        const void *record) {
    const char *format = hci_cc_return_format(opcode, nullptr);
    // An opcode without a return format is treated as returning a lone status byte, which gives a
    // 5-byte record: 4 bytes of header and the status.
    if (format == nullptr) {
        format = "b";
    }
    uint8_t *rec = static_cast<uint8_t *>(ret);
    // Without return parameters, as when a rejected command is answered through
    // dm_command_status_failed, a zeroed record of the full format size is made, so the receiver
    // can still read each field.
    if (rec == nullptr) {
        rec = static_cast<uint8_t *>(dm_up_alloc(up_type, hci_fields_record_end(format, 4)));
        rec[4] = status;
    }
    // A given ret is reused in place: its first four bytes become the upstream type and queue, and
    // its parameters already sit at offset 4. Ownership passes on with dm_send_up_prim, so the
    // caller must not free or touch ret afterwards.
    auto *hdr = reinterpret_cast<uint16_t *>(rec);
    hdr[0] = up_type;
    hdr[1] = dm_state.dm_user_queue;
    // A lowercase 'a' marks an address that is filled in from the request; a negative offset means
    // the format has none.
    int32_t at = hci_fields_offset_of(format, 4, 'a');
    if (at >= 0 && record != nullptr) {
        BdAddr a = dm_request_addr(record);
        memcpy(rec + at, &a, sizeof a);
    }
    // In this layout byte 4 belongs to the address, so a status stored there for a new record has
    // been overwritten by the copy above. It is written again just behind the address.
    if (format[0] == 'a' && at >= 0) {  // address first, status after it
        rec[at + sizeof(BdAddr)] = status;
    }
    dm_send_up_prim(rec);
}

// Opcodes whose result comes in a later event.
bool completes_later(uint16_t op) {
    switch (op) {
    case 0x0413: case 0x0415: case 0x0419: case 0x041B: case 0x041C: case 0x041D: case 0x041F:
    case 0x0801: case 0x0803: case 0x0804: case 0x0805: case 0x0806: case 0x0807: case 0x0810:
        return true;
    default:
        return false;
    }
}

// ---- regular events ----

enum HandleUse : uint8_t { H_NONE, H_TO_ADDR, H_DROP };

// Describes how one event is turned into an upstream record: H_NONE copies the fields as they are,
// H_TO_ADDR replaces the handle by the peer's address, and H_DROP leaves the handle out. The
// up_format must fit the field list that results.
struct EventRow {
    uint8_t code;
    uint16_t up_type;
    HandleUse handle;
    const char *up_format;
};

constexpr EventRow kUpEvents[] = {
    {0x01, 0x0425, H_NONE, "b"},
    {0x09, 0x0426, H_TO_ADDR, "bA"},
    {0x0A, 0x0428, H_DROP, "bb"},
    {0x0B, 0x042A, H_TO_ADDR, "bA8y"},
    {0x0C, 0x042B, H_TO_ADDR, "bAbww"},
    {0x0D, 0x0810, H_TO_ADDR, "bAbbllll"},
    {0x12, 0x0813, H_NONE, "bAb"},
    {0x1C, 0x042C, H_TO_ADDR, "bAw"},
    {0x21, 0x7806, H_TO_ADDR, "bAbbbllll"},
    {0x23, 0x7802, H_TO_ADDR, "bAbb8y"},
    {0x2E, 0x7840, H_TO_ADDR, "bAwwww"},
    {0x38, 0x7848, H_TO_ADDR, "Aw"},
    {0x3D, 0x7849, H_NONE, "A8y"},
};

const EventRow *up_event(uint8_t code) {
    for (const EventRow &row : kUpEvents) {
        if (row.code == code) return &row;
    }
    // A code without a row yields the first row instead of null, so callers can dereference the
    // result directly. The codes dm_hci_event passes here (0x0B, 0x12, 0x1C, 0x23, 0x3D) each have
    // a row.
    return &kUpEvents[0];
}

// Sends a regular event up in its upstream form; the event stays.
void send_event_up(const EventRow &row, const void *event) {
    const char *ev_format = hci_event_format(row.code);
    HciFieldValue in[HCI_FIELDS_MAX] = {};
    // Event fields start at byte 2, behind the event's short header, while upstream fields start
    // at byte 4. The fields are therefore read and rewritten one by one instead of being copied as
    // a block.
    uint32_t n = hci_fields_read(ev_format, static_cast<const uint8_t *>(event), 2, in, HCI_FIELDS_MAX);
    HciFieldValue out[HCI_FIELDS_MAX] = {};
    uint32_t m = 0;
    bool handled = false;
    for (uint32_t i = 0; i < n; i++) {
        // The first u16 of an event with a handle is the handle.
        if (!handled && row.handle != H_NONE && in[i].kind == 'w') {
            handled = true;
            if (row.handle == H_TO_ADDR) {
                HciFieldValue a = {};
                a.kind = 'A';
                // The result of the lookup is not tested here. The address field is added either
                // way, so the fields behind it keep their places in up_format.
                dm_acl_addr_of((uint16_t)in[i].value, &a.addr);
                out[m++] = a;
            }
            continue;
        }
        out[m++] = in[i];
    }
    auto *rec = static_cast<uint8_t *>(dm_up_alloc(row.up_type, hci_fields_record_end(row.up_format, 4)));
    hci_fields_write(row.up_format, rec, 4, out, m);
    dm_send_up_prim(rec);
}

// Returns the first 16-bit field unmasked, or 0xFFFF when the event has no known format or no such
// field. Callers mask it before comparing.
uint16_t event_handle(const void *event) {
    const char *format = hci_event_format(static_cast<const HCI_EV_HEADER_T *>(event)->event_code);
    if (format == nullptr) return 0xFFFF;
    HciFieldValue v[HCI_FIELDS_MAX] = {};
    uint32_t n = hci_fields_read(format, static_cast<const uint8_t *>(event), 2, v, HCI_FIELDS_MAX);
    for (uint32_t i = 0; i < n; i++) {
        if (v[i].kind == 'w') return (uint16_t)v[i].value;
    }
    return 0xFFFF;
}

// Removes the pending command that this event completes.
void complete_pending(const void *event) {
    const uint8_t code = static_cast<const HCI_EV_HEADER_T *>(event)->event_code;
    DmCmdEntry **list = dm_list_ref(0);
    uint16_t handle = event_handle(event) & 0x0FFF;
    // The walk holds the address of the link that points to the current entry, so removing the
    // head and removing a middle entry are the same assignment.
    for (DmCmdEntry **p = list; *p != nullptr; p = &(*p)->next) {
        const void *r = (*p)->record;
        uint16_t op = static_cast<const Primitive *>(r)->type;
        bool match = false;
        // This event names the peer by address and has no handle, so it is matched by the address
        // in the request. The other events are matched by handle first and then by the opcode they
        // belong to.
        if (code == 0x07) {
            BdAddr a = dm_request_addr(r);
            match = op == 0x0419 &&
                    bd_addr_eq(&a, &static_cast<const HCI_EV_REMOTE_NAME_COMPLETE_T *>(event)->bd_addr);
        } else if (request_handle(r) == handle) {
            switch (code) {
            case 0x08: match = op == 0x0413; break;
            case 0x09: match = op == 0x0415; break;
            case 0x0B: match = op == 0x041B; break;
            case 0x23: match = op == 0x041C; break;
            case 0x0C: match = op == 0x041D; break;
            case 0x1C: match = op == 0x041F; break;
            // Several commands end in this one event: 0x0801 and 0x0803 to 0x0806. An event
            // removes a single entry, so with two such commands pending on a link the first one in
            // the list goes and the other waits for its own event.
            case 0x14: match = op == 0x0801 || (op >= 0x0803 && op <= 0x0806); break;
            case 0x0D: match = op == 0x0807; break;
            case 0x21: match = op == 0x0810; break;
            default: break;
            }
        }
        // The status of the event plays no part: a command that ended in failure is just as
        // finished. The list owned both the entry and the record, so both are released here.
        if (match) {
            DmCmdEntry *e = *p;
            *p = e->next;
            dm_free_down_prim(e->record);
            pfree(e);
            return;
        }
    }
}

// Hands blocks over by copying their pointers and clearing the source. Without the clearing, the
// event would still refer to blocks that now belong to the upstream record when hci_event_free
// runs. Both arrays must be at least bytes long.
void move_blocks(void *dst, const void *src, size_t bytes) {
    memcpy(dst, src, bytes);
    memset(const_cast<void *>(src), 0, bytes);
}

void on_inquiry_result(HCI_EV_INQUIRY_RESULT_T *ev) {
    const bool rssi = ev->event_code == HCI_EV_INQUIRY_RESULT_RSSI;
    for (uint32_t i = 0; i < ev->num_responses; i++) {
        // Responses are spread over blocks of HCI_INQUIRY_PER_BLOCK entries: the quotient picks
        // the block and the remainder the entry within it. This loop has to run before
        // move_blocks, which clears the block pointers it reads.
        const HCI_INQUIRY_ENTRY_T *e = &ev->result[i / HCI_INQUIRY_PER_BLOCK][i % HCI_INQUIRY_PER_BLOCK];
        dm_acl_cache_update(&e->bd_addr, e->page_scan_repetition_mode, rssi ? 0 : e->mode[1], e->clock_offset);
    }
    auto *up = static_cast<DM_HCI_INQUIRY_RESULT_IND_T *>(
        dm_up_alloc(rssi ? DM_HCI_INQUIRY_RESULT_WITH_RSSI_IND : DM_HCI_INQUIRY_RESULT_IND,
                    sizeof(DM_HCI_INQUIRY_RESULT_IND_T)));
    up->num_responses = ev->num_responses;
    move_blocks(up->result, ev->result, sizeof up->result);
    dm_send_up_prim(up);
}

void on_remote_name(HCI_EV_REMOTE_NAME_COMPLETE_T *ev) {
    auto *up = static_cast<DM_HCI_REMOTE_NAME_COMPLETE_T *>(
        dm_up_alloc(DM_HCI_REMOTE_NAME_COMPLETE, sizeof(DM_HCI_REMOTE_NAME_COMPLETE_T)));
    up->status = ev->status;
    up->bd_addr = ev->bd_addr;
    // A missing name is logged and nothing more; the null pointers are passed up as they are, so
    // the receiver must expect an empty name_part.
    if (ev->name_part[0] == nullptr) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s NULL == name_part, So set 0",
                            "Send_DM_Remote_Name_Complete");
    }
    move_blocks(up->name_part, ev->name_part, sizeof up->name_part);
    dm_send_up_prim(up);
}

void on_return_link_keys(HCI_EV_RETURN_LINK_KEYS_T *ev) {
    auto *up = static_cast<DM_HCI_RETURN_LINK_KEYS_IND_T *>(
        dm_up_alloc(DM_HCI_RETURN_LINK_KEYS_IND, sizeof(DM_HCI_RETURN_LINK_KEYS_IND_T)));
    // The count is capped at the number of slots in the upstream record, and num_keys reports the
    // capped value. Keys beyond the cap are not moved and stay with the event.
    uint32_t n = ev->num_keys < DM_LINK_KEY_BLOCKS ? ev->num_keys : DM_LINK_KEY_BLOCKS;
    up->num_keys = (uint8_t)n;
    for (uint32_t i = 0; i < n; i++) {
        up->key_blocks[i] = reinterpret_cast<uint8_t *>(ev->keys[i]);
        // The block now belongs to the upstream record, so the event must forget it before it is
        // freed.
        ev->keys[i] = nullptr;
    }
    dm_send_up_prim(up);
}

void on_extended_inquiry(HCI_EV_EXTENDED_INQUIRY_RESULT_T *ev) {
    dm_acl_cache_update(&ev->bd_addr, ev->page_scan_repetition_mode, 0, ev->clock_offset);
    auto *up = static_cast<DM_HCI_EXTENDED_INQUIRY_RESULT_IND_T *>(
        dm_up_alloc(DM_HCI_EXTENDED_INQUIRY_RESULT_IND, sizeof(DM_HCI_EXTENDED_INQUIRY_RESULT_IND_T)));
    // This event describes a single device, so the count is fixed, unlike in on_inquiry_result.
    up->num_responses = 1;
    up->bd_addr = ev->bd_addr;
    up->page_scan_repetition_mode = ev->page_scan_repetition_mode;
    up->page_scan_period_mode = ev->reserved;
    up->dev_class = ev->dev_class;
    up->clock_offset = ev->clock_offset;
    up->rssi = ev->rssi;
    move_blocks(up->eir_data_part, ev->eir_data_part, sizeof up->eir_data_part);
    dm_send_up_prim(up);
}

// Both command events carry the controller's credits; opcode 0 only hands
// out credits (and starts the controller set-up the first time). Returns the
// sent record the event answers, or null.
void *take_credits_and_answered(uint8_t credits, uint16_t opcode) {
    // The controller reports its current allowance, so the value replaces the old count instead of
    // being added to it. It has to be stored before dm_release_waiting, which sends only when a
    // credit is there.
    dm_state.dm_hci_cmd_credits = credits;
    dm_release_waiting();
    if (opcode == 0) {
        if (!dm_state.dm_ctrl_init_done) {
            dm_controller_init();
        }
        return nullptr;
    }
    // The release above may just have sent another command with the same opcode. Taking the oldest
    // sent one still finds the command this event answers.
    return dm_take_sent(opcode);
}

void on_command_complete(HCI_EV_COMMAND_COMPLETE_T *ev) {
    void *record = take_credits_and_answered(ev->num_hci_command_packets, ev->opcode);
    // No sent command belongs to this answer, or it only handed out credits. Any return parameters
    // stay attached to the event and go with it.
    if (record == nullptr) {
        return;
    }
    void *ret = ev->ret;
    // Detached because dm_command_complete takes ret over and either sends it up or frees it;
    // leaving the pointer in the event would give the block two owners. The request record is only
    // lent and is freed below.
    ev->ret = nullptr;
    dm_command_complete(record, ev->status, ret);
    dm_free_down_prim(record);
}

void on_command_status(const HCI_EV_COMMAND_STATUS_T *ev) {
    void *record = take_credits_and_answered(ev->num_hci_command_packets, ev->opcode);
    if (record == nullptr) {
        return;
    }
    if (ev->status != 0) {
        dm_command_status_failed(record, ev->status);
    }
    // On success of a command that finishes later, the pending list takes the record over. In the
    // other cases, failed or with nothing more to wait for here, this function still owns it and
    // frees it.
    if (ev->status == 0 && completes_later(ev->opcode)) {
        dm_make_pending(record);
    } else {
        dm_free_down_prim(record);
    }
}

void on_disconnection(const HCI_EV_DISCONNECT_COMPLETE_T *ev) {
    // Synchronous links go to their own manager and leave here early, so the command lists are not
    // searched for their handles.
    if (dm_sync_is_sync_handle(ev->handle)) {
        dm_sync_event(ev);
        return;
    }
    // A failed disconnection leaves the link up, so its commands stay listed. On success they are
    // failed before dm_acl_event handles the loss, so the addresses for their answers are fetched
    // ahead of that handling.
    if (ev->status == 0) {
        dm_fail_commands_of_handle(ev->handle);
    }
    dm_acl_event(ev);
}

}  // namespace

extern "C" uint8_t dm_answer_failed(const void *record, uint8_t status) {
    const uint16_t op = static_cast<const Primitive *>(record)->type;
    const FailRow *row = find_failed(op);
    if (row == nullptr) {
        return 0;
    }
    // The record is only read, so the caller keeps it and must still free it.
    dm_send_up_prim(build_status_addr(row->up_type, row->format, status, dm_request_addr(record)));
    return 1;
}

extern "C" void dm_fail_commands_of_handle(uint16_t handle) {
    handle &= 0x0FFF;
    // Goes through the pending, sent and wait lists in that order, so commands already with the
    // controller are answered before those that never left.
    for (int which = 0; which < 3; which++) {
        DmCmdEntry **p = dm_list_ref(which);
        while (*p != nullptr) {
            void *r = (*p)->record;
            if (request_handle(r) != handle) {
                // The walk advances only past entries that stay. After a removal the same link
                // already points to the successor, and advancing as well would skip one command.
                p = &(*p)->next;
                continue;
            }
            DmCmdEntry *e = *p;
            *p = e->next;
            // The entry is unlinked and freed before any answer goes out, so the code called below
            // finds a list without it. The record itself is needed for the answer and is freed
            // last.
            pfree(e);
            const uint16_t op = static_cast<Primitive *>(r)->type;
            // Tested first so that these commands are reported to the ACL manager instead of being
            // answered directly, the same way dm_command_status_failed treats them.
            if ((op >= 0x0803 && op <= 0x0806) || op == 0x041C) {
                dm_acl_command_failed(op, DM_STATUS_UNKNOWN_CONNECTION, r);
            } else if (answered_on_link_loss(op)) {
                dm_answer_failed(r, DM_STATUS_UNKNOWN_CONNECTION);
            }
            dm_free_down_prim(r);
        }
    }
}

// Routes a rejected command to whoever waits for its outcome: a sub-manager, or the upper layer
// through a record built here. The record stays with the caller, on_command_status, which frees it
// afterwards.
extern "C" void dm_command_status_failed(const void *record, uint8_t status) {
    const uint16_t op = static_cast<const Primitive *>(record)->type;
    switch (op) {
    case 0x0401: {
        auto *up = static_cast<uint8_t *>(dm_up_alloc(0x0425, 5));
        up[4] = status;
        dm_send_up_prim(up);
        return;
    }
    case 0x0405: case 0x0803: case 0x0804: case 0x0805: case 0x0806: case 0x080B: case 0x041C:
        dm_acl_command_failed(op, status, record);
        return;
    case 0x0406:
        // The same opcode serves both kinds of link, so the handle in the request decides which
        // manager hears of the failure.
        if (dm_sync_is_sync_handle(request_handle(record))) {
            dm_sync_command_failed(op, status, record);
        } else {
            dm_acl_command_failed(op, status, record);
        }
        return;
    case 0x040F: case 0x0428: case 0x0429:
        dm_sync_command_failed(op, status, record);
        return;
    case 0x0411: case 0x0413:
        dm_sm_command_failed(op, status, record);
        return;
    case 0x0C53:
        // Two parties wait for this one: the upper layer gets its failure record and the security
        // manager is told as well.
        dm_answer_failed(record, status);
        dm_sm_command_failed(op, status, record);
        return;
    case 0x0417: {
        auto *up = static_cast<uint8_t *>(dm_up_alloc(0x0428, 6));
        up[4] = status;
        // The event side sends type 0x0428 as two bytes, "bb". The failure form keeps that layout
        // by placing the value from the request behind the status.
        up[5] = static_cast<const DM_U8_T *>(record)->value;
        dm_send_up_prim(up);
        return;
    }
    case 0x0419: {
        auto *up = static_cast<DM_HCI_REMOTE_NAME_COMPLETE_T *>(
            dm_up_alloc(DM_HCI_REMOTE_NAME_COMPLETE, sizeof(DM_HCI_REMOTE_NAME_COMPLETE_T)));
        up->status = status;
        up->bd_addr = dm_request_addr(record);
        dm_send_up_prim(up);
        return;
    }
    case 0x0409: case 0x040A:
        return;
    default:
        if (dm_answer_failed(record, status)) {
            return;
        }
        // A controller that does not know a command rejects it by status, although the requester
        // expects a completion. For 0x0C14, which has no row in kFailed, the call finds type
        // 0x0C4B in kComplete and sends an empty record of that type with status 1.
        if (status == DM_STATUS_UNKNOWN_COMMAND) {
            dm_command_complete(record, status, nullptr);
        }
        return;
    }
}

// Takes ownership of ret, which may be null, and borrows record. Branches that pass ret to
// send_return_record must return at once; those that break leave it to be freed at the end.
extern "C" void dm_command_complete(const void *record, uint8_t status, void *ret) {
    const uint16_t op = static_cast<const Primitive *>(record)->type;
    switch (op) {
    case 0x042B: case 0x042C: case 0x042D: case 0x042E: case 0x042F: case 0x0430: case 0x0433:
    case 0x0434: case 0x040C: case 0x040D: case 0x040E: case 0x0C60: case 0x0C33: case 0x0C35:
        break;
    case 0x040B:
        dm_sm_command_complete(op, status, ret, record);
        break;
    case 0x0408: {
        BdAddr a = dm_request_addr(record);
        // While a connection to this address is being set up, the answer is kept from the upper
        // layer and ret is freed below.
        if (!dm_acl_is_connecting(&a)) {
            send_return_record(op, 0x7800, status, ret, record);
            return;
        }
        break;
    }
    case 0x0C01:
        // A non-zero version request means the answer belongs to the device manager's own set-up,
        // which continues in dm_event_mask_answered. Otherwise the upper layer asked and gets a
        // 5-byte record.
        if (dm_state.dm_bt_version_req != 0) {
            dm_event_mask_answered(status);
        } else {
            auto *up = static_cast<uint8_t *>(dm_up_alloc(0x0C40, 5));
            up[4] = status;
            dm_send_up_prim(up);
        }
        break;
    case 0x0C03: {
        // After a successful reset the synchronous links are cleared first, then the ACL links,
        // and only then does the answer go up, so the receiver learns of the reset after both
        // managers have dropped their state. A failed reset leaves the links alone.
        if (status == 0) {
            dm_sync_reset_all();
            dm_acl_reset_all(0x16);
        }
        auto *up = static_cast<uint8_t *>(dm_up_alloc(0x0C41, 5));
        up[4] = status;
        dm_send_up_prim(up);
        break;
    }
    case 0x0C12:
        // The security manager is asked first whether the deletion was its own; if so, nothing
        // goes up.
        if (!dm_sm_take_delete_key()) {
            send_return_record(op, 0x0C49, status, ret, record);
            return;
        }
        break;
    case 0x0C20: case 0x0C22: case 0x0C56: case 0x0C57: case 0x1804:
        // The manager may read ret during the call but must not keep it, since it is freed below.
        dm_sm_command_complete(op, status, ret, record);
        break;
    case 0x0C31: {
        auto *up = static_cast<uint8_t *>(dm_up_alloc(0x0C63, 5));
        up[4] = status;
        dm_send_up_prim(up);
        if (status == 0) {
            // The answer does not carry the new setting, so it is taken from the request, and only
            // once the controller has accepted it.
            dm_acl_flow_control_changed(static_cast<const DM_U8_T *>(record)->value);
        }
        break;
    }
    case 0x1003: {
        // Stays zero when there are no return parameters, so dm_local_features and the upstream
        // record both see an empty feature set along with the status.
        uint8_t features[8] = {};
        if (ret != nullptr) memcpy(features, static_cast<HCI_RET_LOCAL_FEATURES_T *>(ret)->features, 8);
        dm_local_features(status, features);
        // 13 bytes: 4 of header, 1 of status and 8 of features.
        auto *up = static_cast<uint8_t *>(dm_up_alloc(0x100C, 13));
        up[4] = status;
        memcpy(up + 5, features, 8);
        dm_send_up_prim(up);
        break;
    }
    case 0x1005: {
        uint16_t len = 0, num = 0;
        if (ret != nullptr) {
            const auto *b = static_cast<const HCI_RET_BUFFER_SIZE_T *>(ret);
            len = b->acl_length;
            num = b->acl_packets;
        }
        // The sizes serve the device manager itself; nothing is sent up from here. Without return
        // parameters both are passed as 0 beside the status.
        dm_buffer_size(status, len, num);
        break;
    }
    default:
        for (const CompleteRow &row : kComplete) {
            if (row.opcode == op) {
                send_return_record(op, row.up_type, status, ret, record);
                return;
            }
        }
        break;
    }
    if (ret != nullptr) {
        if (op == 0x0C14 || op == 0x0C39) {
            auto *r = static_cast<HCI_RET_BLOCKS_T *>(ret);
            const uint32_t n = op == 0x0C14 ? DM_NAME_BLOCKS : DM_IAC_BLOCKS;
            for (uint32_t i = 0; i < n; i++) pfree(r->blocks[i]);
        }
        pfree(ret);
    }
}

extern "C" void dm_hci_event(void *event) {
    auto *h = static_cast<HCI_EV_HEADER_T *>(event);
    const uint8_t code = h->event_code;
    // These decimal codes are the hex cases of complete_pending (20 is 0x14, 35 is 0x23). The
    // finished command leaves the pending list before the event is passed on, so a handler that
    // runs next no longer finds it there.
    switch (code) {
    case 7: case 8: case 9: case 11: case 12: case 13: case 20: case 28: case 33: case 35:
        complete_pending(event);
        break;
    default:
        break;
    }
    switch (code) {
    case 0x02: case 0x22:
        on_inquiry_result(static_cast<HCI_EV_INQUIRY_RESULT_T *>(event));
        break;
    case 0x03:
        if (static_cast<HCI_EV_CONN_COMPLETE_T *>(event)->link_type == 1) {
            dm_acl_event(event);
        }
        break;
    case 0x04: {
        if (static_cast<HCI_EV_CONN_REQUEST_T *>(event)->link_type == 1) {
            dm_acl_event(event);
        } else {
            dm_sync_event(event);
        }
        break;
    }
    case 0x05:
        on_disconnection(static_cast<HCI_EV_DISCONNECT_COMPLETE_T *>(event));
        break;
    case 0x06: case 0x08: case 0x16: case 0x17: case 0x30: case 0x31: case 0x32: case 0x33:
    case 0x34: case 0x35: case 0x36: case 0x3B: case 0x3C:
        dm_sm_event(event);
        break;
    case 0x07:
        on_remote_name(static_cast<HCI_EV_REMOTE_NAME_COMPLETE_T *>(event));
        break;
    case 0x0B:
        // The ACL manager hears only of success, but the event goes up in either case so the
        // requester also learns of a failure.
        if (static_cast<HCI_EV_STATUS_HANDLE_T *>(event)->status == 0) {
            dm_acl_event(event);
        }
        send_event_up(*up_event(0x0B), event);
        break;
    case 0x0E:
        on_command_complete(static_cast<HCI_EV_COMMAND_COMPLETE_T *>(event));
        break;
    case 0x0F:
        on_command_status(static_cast<HCI_EV_COMMAND_STATUS_T *>(event));
        break;
    case 0x12:
        dm_acl_event(event);
        send_event_up(*up_event(0x12), event);
        break;
    case 0x13:
        // The log line appears when the flag changes to 1, not for each event; it comes again only
        // after the flag has been cleared elsewhere.
        if (g_spp_ack_flag.load() != 1) {
            g_spp_ack_flag.store(1);
            __android_log_print(ANDROID_LOG_DEBUG, kTag, "#####ACK#####");
        }
        dm_acl_completed_packets(event);
        break;
    case 0x14: case 0x1D: case 0x2C: case 0x2D:
        if (code == 0x14) {
            dm_acl_event(event);
        } else {
            dm_sync_event(event);
        }
        break;
    case 0x15:
        on_return_link_keys(static_cast<HCI_EV_RETURN_LINK_KEYS_T *>(event));
        break;
    case 0x18: {
        const BdAddr a = static_cast<HCI_EV_LINK_KEY_NOTIFICATION_T *>(event)->bd_addr;
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s %04X:%02X:%06lX", "dm_ev_link_key_notification", a.nap,
                            a.uap, (unsigned long)a.lap);
        dm_sm_event(event);
        break;
    }
    case 0x1C: {
        const auto *e = static_cast<HCI_EV_CLOCK_OFFSET_T *>(event);
        if (e->status == 0) {
            BdAddr a;
            if (dm_acl_addr_of(e->handle, &a)) dm_acl_cache_update_clock(&a, e->clock_offset);
        }
        send_event_up(*up_event(0x1C), event);
        break;
    }
    case 0x23: {
        const auto *e = static_cast<HCI_EV_REMOTE_EXT_FEATURES_T *>(event);
        // True for the last page when it is not page 1: page 2 of 2 goes straight up. Page 1, an
        // error, or a page with more to follow (page 0 of 1) is offered to dm_acl_event first, and
        // a non-zero return means it was consumed and nothing goes up.
        bool plain_success = e->status == 0 && e->page != 1 && e->max_page <= e->page;
        if (!plain_success && dm_acl_event(event)) {
            break;
        }
        send_event_up(*up_event(0x23), event);
        break;
    }
    case 0x2F:
        on_extended_inquiry(static_cast<HCI_EV_EXTENDED_INQUIRY_RESULT_T *>(event));
        break;
    case 0x39: {
        BdAddr a = {};
        dm_acl_addr_of(static_cast<HCI_EV_HANDLE_T *>(event)->handle, &a);
        // The event is reported as a success: status 0 and the address behind the handle, in the
        // layout that kFailed uses for type 0x7845.
        dm_send_up_prim(build_status_addr(0x7845, "bA", 0, a));
        break;
    }
    case 0x3D:
        dm_acl_event(event);
        send_event_up(*up_event(0x3D), event);
        break;
    default:
        // Reached by table events that need no extra work, such as 0x09 or 0x2E. A code without a
        // row is dropped and merely freed.
        for (const EventRow &row : kUpEvents) {
            if (row.code == code) {
                send_event_up(row, event);
                break;
            }
        }
        break;
    }
    // The handlers borrow the event, so a case must leave the switch with break and not return.
    // Blocks that were passed on have been cleared from the event by then.
    hci_event_free(event);
}
