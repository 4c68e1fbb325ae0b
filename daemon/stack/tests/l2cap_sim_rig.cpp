/*
 * Runs the stack's scheduler on the calling thread and the simulated controller and phone on a
 * second one, joined by a pty. start() builds the simulator first, then the scheduler and the
 * link, and waits for bring-up to finish. After that the stack moves only while pump_until() is
 * running, so a test has to keep calling it while the phone plays. Scripts are handed across and
 * the phone's state is read under phone_lock_. Device manager state, environment variables and
 * running_rig are global to the process, so only one rig can run at a time.
 */
#include "l2cap_sim_rig.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <chrono>

#include "bringup.h"
#include "btsnoop.h"
#include "dm_acl.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "l2cap_echo_user.h"
#include "tasks.h"
#include "uart_drv.h"

namespace {

using Clock = std::chrono::steady_clock;
const uint8_t kPhoneAddr[6] = {0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A};

// Counts the calling thread alone, so neither the simulator's thread nor time spent asleep enters
// work_cpu_s.
double thread_cpu_s() {
    timespec t;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// Gives cm_sink, a plain function without a context argument for the rig, a way to the rig's
// on_dm_user callback.
L2capSimRig *running_rig = nullptr;

void cm_sink(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(sched_current_task(), &event_class, &payload)) {
        if (running_rig != nullptr && running_rig->on_dm_user && event_class == DM_PRIM) {
            running_rig->on_dm_user(payload);
        }
        // The primitive is gone after this, so an on_dm_user callback must copy what it wants to
        // keep.
        dm_free_up_prim(payload);
    }
}

// Carries start()'s extra argument into register_tasks, whose fixed signature has no room for it.
// It must be set before the scheduler is created.
SchedRegisterFn extra_tasks = nullptr;

void register_tasks(Scheduler *s) {
    sched_register_task(&DM_QUEUE, dm_deinit, dm_init, dm_handler, s, 0);
    sched_register_task(&DM_HCI_UP_QUEUE, dm_hci_up_deinit, nullptr, dm_hci_up_handler, s, 0);
    sched_register_task(&DM_ACL_QUEUE, dm_acl_deinit, nullptr, dm_acl_handler, s, 0);
    sched_register_task(&CM_QUEUE, nullptr, nullptr, cm_sink, s, 0);
    sched_register_task(&L2CAP_QUEUE, l2cap_deinit, l2cap_init, l2cap_handler, s, 0);
    sched_register_task(&L2CA_IF_QUEUE, l2ca_if_deinit, l2ca_if_init, l2ca_if_handler, s, 0);
    sched_register_task(&L2CAP_DM_QUEUE, l2cap_dm_deinit, nullptr, l2cap_dm_handler, s, 0);
    l2cap_echo_register_task(s);
    if (extra_tasks != nullptr) extra_tasks(s);
}

}  // namespace

L2capSimRig::~L2capSimRig() {
    // Stopping first closes the link and the daemon's capture before the directory holding them is
    // removed.
    stop();
    if (!root_.empty()) sim_run_command("rm -rf " + root_);
}

bool L2capSimRig::start(uint32_t baud, const char *profile_name, SchedRegisterFn extra) {
    if (!root_.empty()) sim_run_command("rm -rf " + root_);
    char tmpl[] = "/tmp/l2cap_sim_XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    root_ = tmpl;
    // The overwriting flag is 1, so a second start() replaces the root and log path of the earlier
    // one.
    setenv("HEADUNIT_ROOT", root_.c_str(), 1);
    setenv("HEADUNIT_LOG", (root_ + "/trelk.log").c_str(), 1);
    sim_run_command("mkdir -p " + root_ + "/data/kvt " + root_ + BTSNOOP_DIR);
    link_ = root_ + "/ttyBT";
    bringup_reset();
    // A positional initialiser: the values must stay in the order of DmState's members.
    dm_state = DmState{SCHED_INVALID_QUEUE, 1, nullptr, nullptr, nullptr, 2, 0, false, false, false,
                       false, 0, 0, 0, 0, false, false, false, false, 0xCCF8};
    sim::HciProfile profile;
    if (!sim::hci_profile(profile_name, &profile)) return false;
    sim_ = std::make_unique<sim::ControllerSim>();
    if (!sim_->open(link_) || !sim_->open_btsnoop(sim_capture())) return false;
    responder_ = std::make_unique<sim::HciResponder>(profile, TRELK_PATCH_DIR, baud, "112233445566");
    responder_->attach(*sim_);
    sim::PhoneConfig config;
    memcpy(config.addr, kPhoneAddr, 6);
    config.acl_packets = profile.acl_packets;
    config.sco_packet_bytes = profile.sco_packet_bytes;
    phone_ = std::make_unique<sim::ScriptedPhone>(config);
    responder_->set_peer(phone_.get());
    running_ = true;
    thread_ = std::thread([this] {
        while (running_) {
            // Wait without the lock: the head unit's thread takes it to look at
            // the phone, and while it waits the daemon acknowledges nothing and
            // the controller resends its window.
            sim_->wait_input(1);
            std::lock_guard<std::mutex> g(phone_lock_);
            sim_->poll_once(0);
            // play() only stores the script. It is started here, so the phone is driven from this
            // thread alone.
            if (script_waiting_) {
                phone_->play(next_script_);
                script_waiting_ = false;
            }
            phone_->poll();
        }
    });
    running_rig = this;
    extra_tasks = extra;
    sched = sched_init_with_tasks(0, register_tasks);
    sched_step(sched);
    dm_register(CM_QUEUE);
    // Set before the steps that can still fail, so that stop() joins the thread and frees the
    // scheduler even when start() returns false below.
    started_ = true;
    if (!UartDrv_LinkStart(115200, link_.c_str())) return false;
    g_ulbaudRate = baud;
    if (!pump_until([&] { return dm_state.dm_ready && responder_->host_setup().size() >= 5; }, 20000)) {
        return false;
    }
    l2cap_echo_start();
    // The condition never holds, so this simply runs the scheduler for 50 ms after the echo user
    // has started. The result would be false, hence the "|| true".
    return pump_until([] { return false; }, 50) || true;
}

void L2capSimRig::stop() {
    // Makes a repeated call harmless, which the destructor relies on after a test has stopped the
    // rig itself.
    if (!started_) return;
    started_ = false;
    UartDrv_LinkStop();
    btsnoop_close();
    running_ = false;
    // The thread uses the simulator and the phone without owning them, so it must have ended
    // before they are destroyed below.
    if (thread_.joinable()) thread_.join();
    deinit_sched(sched);
    free_sched(sched);
    sched = nullptr;
    running_rig = nullptr;
    phone_.reset();
    responder_.reset();
    sim_.reset();
    bringup_reset();
}

bool L2capSimRig::pump_until(const std::function<bool()> &done, int max_ms) {
    auto end = Clock::now() + std::chrono::milliseconds(max_ms);
    while (Clock::now() < end) {
        double before = thread_cpu_s();
        // Passes that return 1 or less count as idle and are left out of the CPU total.
        if (sched_run_until_idle(sched, 1000) > 1) {
            work_cpu_s += thread_cpu_s() - before;
        }
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // One last look after the deadline, which also means that max_ms of 0 still evaluates the
    // condition once.
    return done();
}

void L2capSimRig::play(const sim::Script &script) {
    std::lock_guard<std::mutex> g(phone_lock_);
    next_script_ = script;
    // A second call before the simulator's thread has picked up the first script replaces it.
    script_waiting_ = true;
}

bool L2capSimRig::phone_finished() {
    std::lock_guard<std::mutex> g(phone_lock_);
    // Until the new script is picked up, the phone still reports on the previous one. Without the
    // first condition a caller could take that old result for the new script's.
    return !script_waiting_ && phone_->finished();
}

std::string L2capSimRig::phone_summary() {
    std::lock_guard<std::mutex> g(phone_lock_);
    return phone_->summary() + responder_->summary();
}

std::vector<std::string> L2capSimRig::phone_problems() {
    std::lock_guard<std::mutex> g(phone_lock_);
    return phone_->problems();
}

size_t L2capSimRig::phone_host_sco() {
    std::lock_guard<std::mutex> g(phone_lock_);
    return phone_->sync().host_sco.size();
}

size_t L2capSimRig::phone_position() {
    std::lock_guard<std::mutex> g(phone_lock_);
    return script_waiting_ ? 0 : phone_->position();
}

// root_ survives stop(), so the path can still be used once the capture has been closed.
std::string L2capSimRig::daemon_capture() const { return root_ + BTSNOOP_DIR + "/btsnoop_hci.cap"; }
