// Device manager tasks, request dispatch and HCI command flow control.
#include "dm_core.h"

#include <android/log.h>
#include <string.h>

#include <array>

#include "dm_acl.h"
#include "dm_lib.h"
#include "dm_prim.h"
#include "dm_sub.h"
#include "hci.h"
#include "hci_event.h"
#include "tasks.h"

// Takes the user's requests, turns them into HCI commands and meters those by the controller's
// command credits. dm_dispatch_request sorts a record by its type: special ranges go to the ACL,
// security and synchronous parts, and HCI opcodes follow an action table per group. dm_hci_send
// then sends the record or puts it on the wait list. Sent records stay on the sent list until
// dm_take_sent hands them out for their answer, and dm_release_waiting moves the next one on. A
// record has one owner at a time: a send function that returns 1 has taken it, and 0 leaves it
// with the caller.
DmState dm_state = {SCHED_INVALID_QUEUE, 1, nullptr, nullptr, nullptr, 2, 0, false, false, false,
                    false, 0, 0, 0, 0, false, false, false, false, 0xCCF8};

namespace {

constexpr const char *kTag = "trelk";

// A_DROP and A_EMPTY both free the request without an answer. The others lead to an attempt to
// send, and a failed attempt is answered.
enum Action : uint8_t { A_DROP = 0, A_SEND, A_ADDR, A_NAME, A_POLICY, A_FLOW, A_EMPTY };

struct Range {
    uint16_t first;
    uint16_t last;
};

// Builds a group's actions at compile time, indexed by the low ten opcode bits minus one, so
// 0x0415 is entry 0x14. Later lists override earlier ones. An opcode beyond N would index outside
// the array, which a constant expression does not allow, so such a mistake stops the build.
template <size_t N>
constexpr std::array<uint8_t, N> group_table(uint16_t group, std::initializer_list<Range> send,
                                             std::initializer_list<Range> addr,
                                             std::initializer_list<std::pair<uint16_t, uint8_t>> special,
                                             uint16_t empty_first) {
    std::array<uint8_t, N> t{};
    for (size_t i = 0; i < N; i++) {
        // Entries from empty_first on start as A_EMPTY and the rest as A_DROP: with group 0x0400
        // and 0x0420, index 0x1F is the first empty one.
        t[i] = group + i + 1 >= empty_first ? A_EMPTY : A_DROP;
    }
    for (Range r : send) {
        for (uint16_t op = r.first; op <= r.last; op++) t[(op & 0x3FF) - 1] = A_SEND;
    }
    for (Range r : addr) {
        for (uint16_t op = r.first; op <= r.last; op++) t[(op & 0x3FF) - 1] = A_ADDR;
    }
    for (auto s : special) t[(s.first & 0x3FF) - 1] = s.second;
    return t;
}

// Opcodes in no list, such as 0x0405, are dropped when a user sends them.
constexpr auto kLinkControl = group_table<0x34>(
    0x0400, {{0x0401, 0x0404}, {0x040F, 0x040F}, {0x0417, 0x0417}},
    {{0x0415, 0x0415}, {0x041B, 0x041B}, {0x041D, 0x041D}, {0x041F, 0x041F}},
    {{0x0419, A_NAME}}, 0x0420);
// The entries marked A_POLICY go through the power machine and not straight to HCI, because they
// depend on the link's mode and on who controls it.
constexpr auto kLinkPolicy = group_table<0x11>(
    0x0800, {}, {{0x0801, 0x0801}, {0x0807, 0x0807}, {0x0809, 0x0809}, {0x080C, 0x080C}},
    {{0x0803, A_POLICY}, {0x0804, A_POLICY}, {0x0805, A_POLICY}, {0x0806, A_POLICY},
     {0x080B, A_POLICY}, {0x080D, A_POLICY}},
    0x080E);
// 0x0C31 has its own action because the ACL user must also hear of the new flow control setting.
constexpr auto kBaseband = group_table<0x60>(
    0x0C00,
    {{0x0C01, 0x0C01}, {0x0C03, 0x0C03}, {0x0C05, 0x0C05}, {0x0C09, 0x0C0B}, {0x0C0D, 0x0C0D},
     {0x0C11, 0x0C1F}, {0x0C21, 0x0C21}, {0x0C23, 0x0C26}, {0x0C29, 0x0C2C}, {0x0C2E, 0x0C2F},
     {0x0C38, 0x0C3E}},
    {{0x0C08, 0x0C08}, {0x0C27, 0x0C28}, {0x0C2D, 0x0C2D}, {0x0C36, 0x0C37}},
    {{0x0C31, A_FLOW}}, 0x0C3F);
constexpr auto kInformational =
    group_table<9>(0x1000, {{0x1001, 0x1001}, {0x1003, 0x1003}, {0x1007, 0x1007}, {0x1009, 0x1009}},
                   {}, {}, 0x100A);
constexpr auto kStatus = group_table<7>(
    0x1400, {}, {{0x1401, 0x1403}, {0x1405, 0x1405}}, {}, 0x1406);
constexpr auto kTesting = group_table<3>(0x1800, {{0x1803, 0x1803}}, {}, {}, 0x1804);

struct GroupTable {
    uint16_t group;
    const uint8_t *actions;
    size_t size;
};
constexpr GroupTable kGroups[] = {
    {0x0400, kLinkControl.data(), kLinkControl.size()},
    {0x0800, kLinkPolicy.data(), kLinkPolicy.size()},
    {0x0C00, kBaseband.data(), kBaseband.size()},
    {0x1000, kInformational.data(), kInformational.size()},
    {0x1400, kStatus.data(), kStatus.size()},
    {0x1800, kTesting.data(), kTesting.size()},
};

// These four opcodes answer a question from the controller, and dm_hci_send lets them pass even
// with no credit left, so they do not queue behind other commands.
bool is_key_or_pin_reply(uint16_t op) { return op >= 0x040B && op <= 0x040E; }

void list_append(DmCmdEntry **list, void *record) {
    auto *e = static_cast<DmCmdEntry *>(sched_zalloc(sizeof(DmCmdEntry)));
    e->record = record;
    // Walks the link pointers and not the entries, so an empty list needs no special case and
    // order of arrival is kept.
    while (*list != nullptr) {
        list = &(*list)->next;
    }
    *list = e;
}

void *list_pop_front(DmCmdEntry **list) {
    DmCmdEntry *e = *list;
    if (e == nullptr) {
        return nullptr;
    }
    *list = e->next;
    void *r = e->record;
    // Only the list entry is freed; the record passes to the caller.
    pfree(e);
    return r;
}

bool list_remove(DmCmdEntry **list, void *record) {
    for (; *list != nullptr; list = &(*list)->next) {
        // Compares addresses, not opcodes, so of two equal commands exactly the given one is taken
        // off. The record itself is not freed.
        if ((*list)->record == record) {
            DmCmdEntry *e = *list;
            *list = e->next;
            pfree(e);
            return true;
        }
    }
    return false;
}

void list_free_all(DmCmdEntry **list) {
    while (*list != nullptr) {
        dm_free_down_prim(list_pop_front(list));
    }
}

uint16_t type_of(const void *record) { return static_cast<const Primitive *>(record)->type; }

// Hands one record to HCI, already counted in the sent list. A command the
// packer refuses gives back the credit it took and is answered as failed;
// the credit then serves the next waiting command, which no answer would
// release otherwise.
void hand_to_hci(void *record, bool listed, bool took_credit) {
    if (hci_send_dm_command(record) == 0) {
        // A listed record must live on until its answer comes; an unlisted one has no further use
        // once it has been packed.
        if (!listed) {
            dm_free_down_prim(record);
        }
        return;
    }
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: cannot pack command %04x", "dm_hci_send",
                        type_of(record));
    if (listed) {
        // The record leaves the list before it is answered and freed, or the list would keep a
        // dangling pointer.
        list_remove(&dm_state.dm_cmd_sent_list, record);
    }
    if (took_credit) {
        dm_state.dm_hci_cmd_credits++;
    }
    dm_command_status_failed(record, DM_STATUS_UNKNOWN_COMMAND);
    dm_free_down_prim(record);
    if (took_credit) {
        // Comes last, when this record is gone. It may lead back here if the next command cannot
        // be packed either; each round takes one entry off the wait list, so it ends.
        dm_release_waiting();
    }
}

// Lists the record and takes a credit when one is left; true when it took one.
bool list_as_sent(void *record) {
    list_append(&dm_state.dm_cmd_sent_list, record);
    if (dm_state.dm_hci_cmd_credits == 0) {
        // The record is listed even without a credit, which happens for the key and PIN replies;
        // false tells hand_to_hci that there is no credit to give back.
        return false;
    }
    dm_state.dm_hci_cmd_credits--;
    return true;
}

void send_now(void *record) {
    // Host Number Of Completed Packets normally gets no answer from the controller, so it takes no
    // credit and is not listed, as nothing would give either back.
    if (type_of(record) == 0x0C35) {
        hand_to_hci(record, false, false);
        return;
    }
    bool took = list_as_sent(record);
    hand_to_hci(record, true, took);
}

void drain_queue(QueueId queue, void (*free_fn)(uint16_t event_class, void *payload)) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(queue, &event_class, &payload)) {
        free_fn(event_class, payload);
    }
}

void free_dm_message(uint16_t event_class, void *payload) {
    // Messages of this class are freed as plain blocks; the others may own further memory and go
    // through dm_free_down_prim.
    if (event_class == 0xFFFF) {
        pfree(payload);
    } else {
        dm_free_down_prim(payload);
    }
}

void free_up_message(uint16_t event_class, void *payload) {
    if (event_class == HCI_ACL_CLASS) {
        auto *f = static_cast<HCI_ACL_FRAME_T *>(payload);
        if (f != nullptr) {
            // The data chain hangs off the frame record and has to be freed before the record is.
            mblk_free_chain(f->frame);
        }
        pfree(payload);
    } else {
        hci_event_free(payload);
    }
}

}  // namespace

extern "C" void *dm_prim_alloc(uint16_t type, QueueId queue, uint32_t size) {
    // At least 4 bytes, since the type and queue words are written whatever size was asked for;
    // the rest is zero.
    auto *p = static_cast<uint16_t *>(sched_zalloc(size < 4 ? 4 : size));
    p[0] = type;
    p[1] = queue;
    return p;
}

extern "C" void *dm_up_alloc(uint16_t type, uint32_t size) {
    return dm_prim_alloc(type, dm_state.dm_user_queue, size);
}

extern "C" uint8_t dm_post_prim(QueueId queue, void *prim) {
    if (queue == SCHED_INVALID_QUEUE) {
        return FALSE;
    }
    // Written again at posting, as the queue given here can differ from the one the record was
    // allocated with.
    static_cast<uint16_t *>(prim)[1] = queue;
    sched_post(queue, DM_PRIM, prim);
    return TRUE;
}

extern "C" uint8_t dm_send_up_prim_checked(void *prim) { return dm_post_prim(dm_state.dm_user_queue, prim); }

extern "C" void dm_send_up_prim(void *prim) {
    // Without a registered user the message is freed here, so callers must not touch it after this
    // call.
    if (!dm_send_up_prim_checked(prim)) {
        dm_free_up_prim(prim);
    }
}

extern "C" void dm_send_register_cfm(void) {
    auto *p = static_cast<uint16_t *>(dm_up_alloc(0x0001, 6));
    // The user's own queue goes in the third word, behind the header, which is why 6 bytes are
    // allocated.
    p[2] = dm_state.dm_user_queue;
    dm_send_up_prim(p);
}

// Takes the record in every case and returns 1 even when it only waits or cannot be packed;
// failures are answered from hand_to_hci. The record may already be freed on return.
extern "C" uint8_t dm_hci_send(void *record) {
    const uint16_t op = type_of(record);
    if (is_key_or_pin_reply(op)) {
        bool took = list_as_sent(record);
        hand_to_hci(record, true, took);
        return 1;
    }
    if (dm_state.dm_hci_cmd_credits == 0) {
        list_append(&dm_state.dm_cmd_wait_list, record);
        return 1;
    }
    send_now(record);
    return 1;
}

extern "C" uint8_t dm_hci_send_by_addr(void *record) {
    auto *r = static_cast<DM_HANDLE_ADDR_T *>(record);
    uint16_t handle = 0;
    // Without a handle for the address nothing is sent and the record stays with the caller.
    if (!dm_acl_handle_of(&r->bd_addr, &handle)) {
        return 0;
    }
    r->handle = handle;
    return dm_hci_send(record);
}

extern "C" uint8_t dm_hci_unhandled(void *) { return 0; }

extern "C" uint8_t dm_send_raw_command(uint16_t opcode, uint8_t length, const uint8_t *parameters) {
    // Goes past the lists and the credit count, so no record is kept that dm_take_sent could find.
    return hci_send_raw_command(opcode, length, parameters);
}

// Releases one waiting command when a credit is there (after an answer).
extern "C" void dm_release_waiting(void) {
    if (dm_state.dm_hci_cmd_credits > 0 && dm_state.dm_cmd_wait_list != nullptr) {
        send_now(list_pop_front(&dm_state.dm_cmd_wait_list));
    }
}

// Finds the oldest sent record with this opcode, so equal commands are matched to answers in the
// order they went out. The caller owns the result; null means none was found.
extern "C" void *dm_take_sent(uint16_t opcode) {
    for (DmCmdEntry **p = &dm_state.dm_cmd_sent_list; *p != nullptr;) {
        uint16_t op = type_of((*p)->record);
        if (op == opcode) {
            void *r = (*p)->record;
            DmCmdEntry *e = *p;
            *p = e->next;
            pfree(e);
            return r;
        }
        // Such an entry would wait for an answer that does not normally come, so it is cleared
        // away in passing. The pointer already refers to the next entry, hence no step forward.
        if (op == 0x0C35) {
            DmCmdEntry *e = *p;
            *p = e->next;
            dm_free_down_prim(e->record);
            pfree(e);
            continue;
        }
        p = &(*p)->next;
    }
    return nullptr;
}

extern "C" void dm_make_pending(void *record) { list_append(&dm_state.dm_cmd_pending_list, record); }

extern "C" void dm_free_command_lists(void) {
    list_free_all(&dm_state.dm_cmd_wait_list);
    list_free_all(&dm_state.dm_cmd_sent_list);
    list_free_all(&dm_state.dm_cmd_pending_list);
}

extern "C" DmCmdEntry **dm_list_ref(int which) {
    switch (which) {
    case 0: return &dm_state.dm_cmd_pending_list;
    case 1: return &dm_state.dm_cmd_sent_list;
    default: return &dm_state.dm_cmd_wait_list;
    }
}

extern "C" void dm_dispatch_request(void *record) {
    const uint16_t type = type_of(record);
    if (type == DM_REGISTER_REQ) {
        dm_state.dm_user_queue = static_cast<DM_REGISTER_REQ_T *>(record)->value;
        // Before the stack is ready no confirmation goes out from here; the queue is only stored.
        if (dm_state.dm_ready) {
            dm_send_register_cfm();
        }
        pfree(record);
        return;
    }
    if (type == DM_SET_BT_VERSION_REQ) {
        dm_set_bt_version_req(static_cast<DM_SET_BT_VERSION_REQ_T *>(record)->value);
        pfree(record);
        return;
    }
    if (type >= DM_MAPPED_FIRST && type <= DM_MAPPED_LAST) {
        const DmMappedOpcode &m = dm_mapped_opcodes[type - DM_MAPPED_FIRST];
        if (m.opcode == 0) {
            dm_free_down_prim(record);
            return;
        }
        // From here on the record goes by its HCI opcode, which the send path reads from the type
        // field. An entry with opcode 0 was freed above without an answer.
        static_cast<Primitive *>(record)->type = m.opcode;
        uint8_t sent = m.by_address ? dm_hci_send_by_addr(record) : dm_hci_send(record);
        if (!sent) {
            dm_answer_failed(record, DM_STATUS_UNKNOWN_CONNECTION);
            dm_free_down_prim(record);
        }
        return;
    }
    // These ranges are tested before the group tables, and the record is freed here after the
    // call, so dm_acl_request must not keep it.
    if (type == DM_LINK_POWER_TABLE_REQ || (type & 0xF000) == 0x3000 || (type & 0xFC00) == 0x2800) {
        dm_acl_request(record);
        dm_free_down_prim(record);
        return;
    }
    if ((type & 0xFC00) == 0x2C00) {
        dm_sm_request(record);
        dm_free_down_prim(record);
        return;
    }
    if ((type & 0xFC00) == 0x7C00) {
        dm_sync_request(record);
        pfree(record);
        return;
    }
    for (const GroupTable &g : kGroups) {
        if ((type & 0xFC00) != g.group) {
            continue;
        }
        uint16_t ocf = type & 0x3FF;
        // An OCF of 0 or past the table's end counts as empty, which keeps the index in range.
        // 0x0803 falls in group 0x0800 with OCF 3 and reads entry 2, A_POLICY.
        uint8_t action = ocf >= 1 && ocf <= g.size ? g.actions[ocf - 1] : (uint8_t)A_EMPTY;
        uint8_t taken = 0;
        switch (action) {
        case A_SEND: taken = dm_hci_send(record); break;
        case A_ADDR: taken = dm_hci_send_by_addr(record); break;
        case A_NAME:
            dm_acl_cache_fill_remote_name(record);
            taken = dm_hci_send(record);
            break;
        case A_POLICY: taken = dm_acl_link_policy_request(record); break;
        case A_FLOW: {
            // Read before the send, because the record may no longer exist afterwards.
            uint8_t setting = reinterpret_cast<DM_U8_T *>(record)->value;
            taken = dm_hci_send(record);
            dm_acl_flow_control_changed(setting);
            break;
        }
        default: taken = 0; break;
        }
        if (!taken) {
            // Opcodes the tables do not pass on are freed silently; only a real attempt that found
            // no link is answered.
            if (action != A_DROP && action != A_EMPTY) {
                dm_answer_failed(record, DM_STATUS_UNKNOWN_CONNECTION);
            }
            dm_free_down_prim(record);
        }
        return;
    }
    dm_free_down_prim(record);
}

extern "C" void dm_init(void **) {
    // One credit lets the first command go out; with 0 it would wait for an answer that nothing
    // has asked for.
    dm_state.dm_hci_cmd_credits = 1;
    hci_register_upper(DM_HCI_UP_QUEUE);
    dm_sync_set_limit(1);
    // A timer that already runs is kept, so a second init does not start another.
    if (dm_state.dm_chip_timer == 0) {
        dm_state.dm_chip_timer = sched_timer_add(DM_CHIP_TIMER_US, timed_QZV_Chip_Active, 0, nullptr);
    }
    dm_sync_reset_all();
    dm_acl_reset_all(0x16);
}

extern "C" void dm_handler(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    if (!sched_fetch(DM_QUEUE, &event_class, &payload) || payload == nullptr) {
        return;
    }
    dm_dispatch_request(payload);
}

extern "C" void dm_deinit(void **) {
    // Queued requests are freed unserved before the sub-parts close down, and the user's queue is
    // forgotten last, so what they may still send up has somewhere to go.
    drain_queue(DM_QUEUE, free_dm_message);
    dm_sync_deinit_all();
    dm_acl_deinit_all();
    dm_sm_deinit_all();
    if (dm_state.dm_chip_timer != 0) {
        sched_timer_cancel(dm_state.dm_chip_timer, nullptr, nullptr);
        dm_state.dm_chip_timer = 0;
    }
    dm_state.dm_user_queue = SCHED_INVALID_QUEUE;
}

extern "C" void dm_hci_up_handler(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    if (!sched_fetch(DM_HCI_UP_QUEUE, &event_class, &payload) || payload == nullptr) {
        return;
    }
    if (event_class == HCI_ACL_CLASS) {
        auto *f = static_cast<HCI_ACL_FRAME_T *>(payload);
        // The two top bits are the broadcast flag, so only point-to-point data counts as traffic.
        // 0x2005 restarts the idle time of handle 5, and 0x4005 does not. L2CAP gets the frame
        // either way.
        if ((f->handle_flags & 0xF000) < 0x4000) {
            dm_acl_traffic(f->handle_flags & 0x0FFF);
        }
        l2cap_receive_acl(f);
        return;
    }
    dm_hci_event(payload);
}

extern "C" void dm_hci_up_deinit(void **) {
    // Frames and events still queued are freed first, then the ACL slots and the commands on all
    // three lists, whose answers will not be handled any more.
    drain_queue(DM_HCI_UP_QUEUE, free_up_message);
    hci_release_acl_slots();
    dm_free_command_lists();
}
