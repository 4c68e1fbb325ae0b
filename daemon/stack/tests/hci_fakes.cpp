/*
 * Runs the HCI relay and the device manager's tasks on the real scheduler, with plain globals in
 * place of the link below and the modules beside them. Packets going down end in h5_queue_tx or
 * h5_send_sco, which store them in fake_link_sent and then call fake_link_hook; messages going up
 * reach user_handler, which copies them to fake_up. The StackHarness methods that feed input run
 * the scheduler until idle before they return, so a test can check the records straight away. All
 * of this state is global and the constructor resets it, so only one harness can exist at a time.
 */
#include "hci_fakes.h"

#include <malloc.h>
#include <string.h>

#include <algorithm>

#include "dm_core.h"
#include "dm_lib.h"
#include "h5_link.h"
#include "hci.h"
#include "tasks.h"

std::vector<LinkSend> fake_link_sent;

// Searches backwards from the newest send. The result points into fake_link_sent, so a later send
// or a clear can leave it dangling; copy what you need before running the harness again.
const LinkSend *last_sent(uint16_t opcode) {
    for (auto it = fake_link_sent.rbegin(); it != fake_link_sent.rend(); ++it)
        if (it->channel == H5_CHAN_HCI_CMD && it->opcode() == opcode) return &*it;
    return nullptr;
}

size_t count_sent(uint16_t opcode) {
    size_t n = 0;
    for (const auto &s : fake_link_sent) n += s.channel == H5_CHAN_HCI_CMD && s.opcode() == opcode;
    return n;
}

std::vector<uint8_t> addr_bytes(const BdAddr &a) {
    // Lowest byte first within each part: {0x123456, 0x78, 0x9ABC} becomes 56 34 12 78 BC 9A.
    return {(uint8_t)a.lap, (uint8_t)(a.lap >> 8), (uint8_t)(a.lap >> 16), a.uap, (uint8_t)a.nap, (uint8_t)(a.nap >> 8)};
}
std::vector<uint32_t> fake_baud_changes;
uint8_t fake_reboot = 0;
uint8_t fake_hfp_connected = 0;
BdAddr fake_current_addr = {};
int fake_guard_cancels = 0;
std::function<void(const LinkSend &)> fake_link_hook;
std::vector<UpMessage> fake_up;

namespace {

uint64_t now_us = 0;
BdAddr local_addr = {};

uint64_t driven_clock() { return now_us; }

void user_handler(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(sched_current_task(), &event_class, &payload)) {
        UpMessage m{event_class, sched_current_task(), {}};
        auto *b = static_cast<uint8_t *>(payload);
        // The queue carries no record size, so the heap block's size bounds the copy. It may
        // exceed the record, which makes the bytes after the record's end meaningless. Padding to
        // 64 lets type() read two bytes even from an empty payload.
        size_t n = malloc_usable_size(payload);
        m.bytes.assign(b, b + (n < 64 ? n : 64));
        m.bytes.resize(64, 0);
        fake_up.push_back(m);
        // The copy in fake_up is shallow: a pointer field inside its bytes may no longer be valid
        // once this returns, so tests should compare plain values only.
        hci_free_upstream_message(event_class, payload);
    }
}

// The scheduler calls register_tasks with nothing but itself, so the constructor passes its
// choices through these two variables and must set them before sched_init_with_tasks.
SchedRegisterFn extra_tasks = nullptr;
bool extra_cm_queue = false;

void register_tasks(Scheduler *s) {
    sched_register_task(&DM_QUEUE, dm_deinit, dm_init, dm_handler, s, 0);
    sched_register_task(&DM_HCI_UP_QUEUE, dm_hci_up_deinit, nullptr, dm_hci_up_handler, s, 0);
    sched_register_task(&HCI_RELAY_QUEUE, hci_relay_deinit, hci_relay_init, hci_relay_handler, s, 0);
    // When this is skipped, the extra function has to register CM_QUEUE itself, because
    // dm_register may still name it as the user's queue.
    if (!extra_cm_queue) sched_register_task(&CM_QUEUE, nullptr, nullptr, user_handler, s, 0);
    if (extra_tasks != nullptr) {
        extra_tasks(s);  // the layers above, with their own stand-in below them
    } else {
        sched_register_task(&DM_ACL_QUEUE, dm_acl_deinit, nullptr, dm_acl_handler, s, 0);
        sched_register_task(&L2CAP_DM_QUEUE, nullptr, nullptr, user_handler, s, 0);
    }
}

}  // namespace

uint64_t fake_now_us() { return now_us; }

StackHarness::StackHarness(bool register_user, SchedRegisterFn extra, bool extra_takes_cm_queue) {
    extra_tasks = extra;
    extra_cm_queue = extra_takes_cm_queue;
    fake_link_sent.clear();
    fake_baud_changes.clear();
    fake_up.clear();
    fake_reboot = 0;
    fake_hfp_connected = 0;
    fake_current_addr = {};
    fake_guard_cancels = 0;
    fake_link_hook = nullptr;
    // Each harness starts from the same time, so timer results do not depend on which tests ran
    // before.
    now_us = 1000000;
    sched_set_clock_source(driven_clock);
    // dm_state outlives a harness. It goes back to a fixed start before the init step, so that
    // nothing from the previous test shows through and nothing dm_init sets is overwritten.
    dm_state = DmState{SCHED_INVALID_QUEUE, 1, nullptr, nullptr, nullptr, 2, 0, false, false, false,
                       false, 0, 0, 0, 0, false, false, false, false, 0xCCF8};
    sched = sched_init_with_tasks(0, register_tasks);
    sched_step(sched);  // inits
    if (register_user) {
        dm_register(CM_QUEUE);
    }
    run();
}

StackHarness::~StackHarness() {
    // Dropped first, because a hook often captures a test's locals and a packet sent during deinit
    // would still call it.
    fake_link_hook = nullptr;
    deinit_sched(sched);
    free_sched(sched);
    sched_set_clock_source(nullptr);
}

void StackHarness::run() { sched_run_until_idle(sched, 100000); }

// Work started in one step can fall due in a later one, as it would in real time. 25000 us runs as
// 10000, 10000 and 5000; zero runs nothing at all.
void StackHarness::advance_us(uint64_t us) {
    uint64_t end = now_us + us;
    while (now_us < end) {
        uint64_t step = end - now_us < 10000 ? end - now_us : 10000;
        now_us += step;
        run();
    }
}

// Handlers see only the final time, so a timer they start counts from there. Use it to test late
// wake-ups, and advance_us where intermediate timers matter.
void StackHarness::jump_us(uint64_t us) {
    now_us += us;
    run();
}

void StackHarness::event(std::vector<uint8_t> bytes) {
    // The record only borrows the vector's storage, which stays alive until run() has finished.
    HCI_RX_RECORD_T rec{bytes.data(), (uint32_t)bytes.size()};
    hci_rx_dispatch(&rec, H5_CHAN_HCI_EVT);
    run();
}

void StackHarness::acl(std::vector<uint8_t> bytes) {
    HCI_RX_RECORD_T rec{bytes.data(), (uint32_t)bytes.size()};
    hci_rx_dispatch(&rec, H5_CHAN_ACL);
    run();
}

void StackHarness::sco(std::vector<uint8_t> bytes) {
    HCI_RX_RECORD_T rec{bytes.data(), (uint32_t)bytes.size()};
    hci_rx_dispatch(&rec, H5_CHAN_SCO);
    run();
}

void StackHarness::connect_incoming(uint16_t handle, const BdAddr &a) {
    const uint8_t addr[6] = {(uint8_t)a.lap, (uint8_t)(a.lap >> 8), (uint8_t)(a.lap >> 16), a.uap,
                             (uint8_t)a.nap, (uint8_t)(a.nap >> 8)};
    // Byte 1 of head is the event's parameter length and must already count the six address bytes
    // and the tail: 6 + 4 = 10 for the request, 3 + 6 + 2 = 11 for the completion.
    auto with_addr = [&](std::vector<uint8_t> head, std::vector<uint8_t> tail) {
        head.insert(head.end(), addr, addr + 6);
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const uint8_t h0 = (uint8_t)handle, h1 = (uint8_t)(handle >> 8);
    event(with_addr({0x04, 10}, {0x0C, 0x02, 0x5A, 0x01}));
    // Command status: success, 5 command credits, opcode 0x0409 (accept) low byte first. The event
    // before it ran until idle, so the host has had its chance to send the accept before this
    // answers it.
    event({0x0F, 4, 0, 5, 0x09, 0x04});
    event(with_addr({0x03, 11, 0, h0, h1}, {1, 0}));
    event({0x0F, 4, 0, 5, 0x1C, 0x04});
    event({0x23, 13, 0, h0, h1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0});
}

void StackHarness::l2cap_register() {
    // Ownership passes to the receiving task with sched_post, so nothing here frees the request.
    // Zeroed memory keeps the fields that are not set at a known value.
    auto *r = static_cast<DM_ACL_REGISTER_REQ_T *>(sched_zalloc(sizeof(DM_ACL_REGISTER_REQ_T)));
    r->type = DM_ACL_REGISTER_REQ;
    r->queue = L2CAP_DM_QUEUE;
    sched_post(DM_ACL_QUEUE, DM_PRIM, r);
    run();
}

void StackHarness::l2cap_connect(const BdAddr &addr, uint32_t psm) {
    auto *r = static_cast<DM_ACL_CONNECT_REQ_T *>(sched_zalloc(sizeof(DM_ACL_CONNECT_REQ_T)));
    r->type = DM_ACL_CONNECT_REQ;
    r->bd_addr = addr;
    r->channel = psm;
    sched_post(DM_ACL_QUEUE, DM_PRIM, r);
    run();
}

void StackHarness::l2cap_leave(uint16_t handle, uint8_t reason) {
    auto *r = static_cast<DM_ACL_DISCONNECT_REQ_T *>(sched_zalloc(sizeof(DM_ACL_DISCONNECT_REQ_T)));
    r->type = DM_ACL_DISCONNECT_REQ;
    r->handle = handle;
    r->reason = reason;
    sched_post(DM_ACL_QUEUE, DM_PRIM, r);
    run();
}

void StackHarness::power_table(const BdAddr &addr, const std::vector<PowerTableEntry> &entries) {
    auto *t = static_cast<DM_LINK_POWER_TABLE_REQ_T *>(sched_zalloc(sizeof(DM_LINK_POWER_TABLE_REQ_T)));
    t->type = DM_LINK_POWER_TABLE_REQ;
    t->bd_addr = addr;
    t->count = (uint16_t)entries.size();
    // The table is a second allocation that travels with the request, so the caller's vector may
    // go away afterwards. The count is 16 bits wide, which limits a table to 65535 entries.
    t->entries = static_cast<PowerTableEntry *>(sched_zalloc((uint32_t)(entries.size() * sizeof(PowerTableEntry))));
    std::copy(entries.begin(), entries.end(), t->entries);
    sched_post(DM_QUEUE, DM_PRIM, t);
    run();
}

std::vector<uint16_t> StackHarness::sent_opcodes() const {
    std::vector<uint16_t> out;
    for (const auto &s : fake_link_sent) {
        if (s.channel == H5_CHAN_HCI_CMD) out.push_back(s.opcode());
    }
    return out;
}

extern "C" {

uint32_t g_ulbaudRate = 500000;

// Takes over the record, its message and the data, so the bytes are copied before the three frees.
// The low four bits of chan_rel are the channel and bits 4 to 6 the reliable flag: 0x15 is channel
// 5, reliable.
void h5_queue_tx(HCI_LINK_TX_T *record) {
    LinkSend s{(uint32_t)(record->chan_rel & 0x0F), ((record->chan_rel >> 4) & 7) != 0,
               std::vector<uint8_t>(record->msg->data, record->msg->data + record->msg->length)};
    pfree(record->msg->data);
    pfree(record->msg);
    pfree(record);
    fake_link_sent.push_back(s);
    if (fake_link_hook) {
        // Calls a copy, since the hook may replace or clear fake_link_hook while it runs. Its
        // argument refers into fake_link_sent and is lost if the hook causes another send that
        // grows the vector.
        auto hook = fake_link_hook;
        hook(fake_link_sent.back());
    }
}

void h5_send_sco(uint8_t *packet) {
    // The size comes from the packet's own length byte after a two-byte handle: 06 00 02 AA BB is
    // 3 + 2 = 5 bytes.
    fake_link_sent.push_back({3, false, std::vector<uint8_t>(packet, packet + 3 + packet[2])});
    pfree(packet);
    if (fake_link_hook) {
        auto hook = fake_link_hook;
        hook(fake_link_sent.back());
    }
}

void save_snoop(uint8_t, const uint8_t *, uint32_t, uint8_t) {}
void change_baudrate(uint32_t baud) { fake_baud_changes.push_back(baud); }

uint8_t get_reboot(void) { return fake_reboot; }
void get_current_addr(BdAddr *out) { *out = fake_current_addr; }
BdAddr *get_local_addr(void) { return &local_addr; }
void trelk_cancel_patch_guard(void) { fake_guard_cancels++; }
// Throwing keeps the test process alive and also stops the caller from continuing, as a real exit
// would. The name is kept as a pointer, not copied.
void trelk_exit_process(const char *function) { throw FakeExit{function}; }
uint8_t hfp_IsConnected(void) { return fake_hfp_connected; }
// Weak: a test with the serial-port application has the real one.
__attribute__((weak)) BdAddr spp_connected_addr = {};

// Configuration neighbours.
uint8_t a2dp_mute_state = 0;
uint8_t get_a2dpmute(void) { return 0; }
uint8_t get_btdebug(void) { return 0; }
void set_btdebug(uint8_t) {}
uint32_t pbap_getPairListCount(void) { return 0; }
}
