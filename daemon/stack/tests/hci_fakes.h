#pragma once
// A scripted stand-in for everything around HCI and the device manager: the
// link records what HCI hands it, the neighbours are plain variables, the
// scheduler is the real one on a driven clock.
#include <stdint.h>

#include <functional>
#include <vector>

#include "cmn.h"
#include "dm_acl.h"
#include "scheduler.h"

#include <platform/system.h>

struct FakeExit {
    const char *function;
};

struct LinkSend {
    uint32_t channel;
    bool reliable;
    std::vector<uint8_t> bytes;
    uint16_t opcode() const { return bytes.size() >= 2 ? (uint16_t)(bytes[0] | bytes[1] << 8) : 0; }
};

extern std::vector<LinkSend> fake_link_sent;
extern std::vector<uint32_t> fake_baud_changes;
extern uint8_t fake_reboot;
extern uint8_t fake_hfp_connected;
extern BdAddr fake_current_addr;
extern int fake_guard_cancels;
// Called for every packet HCI hands to the link (a scripted controller).
extern std::function<void(const LinkSend &)> fake_link_hook;

// The newest HCI command with this opcode handed to the link, or null; how many.
const LinkSend *last_sent(uint16_t opcode);
size_t count_sent(uint16_t opcode);
// An address as it stands on the air (LAP, UAP, NAP, little-endian).
std::vector<uint8_t> addr_bytes(const BdAddr &a);

// Messages that reached the recording user task (CM_QUEUE) and the ACL user.
struct UpMessage {
    uint16_t event_class;
    uint16_t queue;  // CM_QUEUE or L2CAP_DM_QUEUE
    std::vector<uint8_t> bytes;  // first 64 bytes of the record
    uint16_t type() const { return (uint16_t)(bytes[0] | bytes[1] << 8); }
};
extern std::vector<UpMessage> fake_up;

// Real scheduler with the DM tasks, the ACL manager task, the HCI relay and
// recording users on CM_QUEUE and L2CAP_DM_QUEUE.
class StackHarness {
public:
    // extra registers the layers above under test in place of the ACL manager
    // task and its recording user, with its own stand-in for them; with
    // extra_takes_cm_queue it registers the DM's user on CM_QUEUE too.
    explicit StackHarness(bool register_user = true, SchedRegisterFn extra = nullptr,
                          bool extra_takes_cm_queue = false);
    ~StackHarness();
    void run();                       // until idle
    void advance_us(uint64_t us);     // moves the clock in 10 ms steps, running what falls due
    void jump_us(uint64_t us);        // moves the clock at once, then runs what fell due
    void event(std::vector<uint8_t> bytes);  // one event from the controller
    void acl(std::vector<uint8_t> bytes);
    void sco(std::vector<uint8_t> bytes);
    std::vector<uint16_t> sent_opcodes() const;
    // An incoming ACL link as a phone makes it: request, accept, complete,
    // page-1 features read; every command answered.
    void connect_incoming(uint16_t handle, const BdAddr &addr);
    // What L2CAP asks of the ACL manager, and a power table for a link.
    void l2cap_register();
    void l2cap_connect(const BdAddr &addr, uint32_t psm);
    void l2cap_leave(uint16_t handle, uint8_t reason);
    void power_table(const BdAddr &addr, const std::vector<PowerTableEntry> &entries);
    Scheduler *sched = nullptr;
    PlatformSystemRecorder shell;  // the reset line's commands
};

uint64_t fake_now_us();
