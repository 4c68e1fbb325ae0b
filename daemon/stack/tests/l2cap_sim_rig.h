#pragma once
// The stack with L2CAP and the echo user on a real pty against the
// controller simulator and its scripted phone in a thread of its own: the
// transport, bring-up with the patch download, HCI, the device manager with
// its ACL manager, and L2CAP. Both ends write their btsnoop captures.
#include <stdint.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hci_responder.h"
#include "scheduler.h"
#include "scripted_phone.h"
#include "sim_run_command.h"
#include "sim_controller.h"

class L2capSimRig {
public:
    // Brings the stack up under a fresh temporary root (captures, log)
    // against the controller variant and registers the echo user's PSM;
    // extra registers more tasks (stand-ins of the layers above).
    bool start(uint32_t baud = 500000, const char *profile = "a", SchedRegisterFn extra = nullptr);
    void stop();
    // Stops and removes the temporary root.
    ~L2capSimRig();
    // Runs the scheduler until done() or max_ms of wall time.
    bool pump_until(const std::function<bool()> &done, int max_ms);
    // The phone plays a script (handed to the simulator's thread).
    void play(const sim::Script &script);
    bool phone_finished();
    std::string phone_summary();
    std::vector<std::string> phone_problems();
    size_t phone_host_sco();  // SCO packets of the host the phone took
    size_t phone_position();  // the step the phone's script is at
    std::vector<sim::LogEntry> sim_log() { return sim_->log(); }
    // From now on the simulator moves bytes at the line's speed.
    void pace_line() { sim_->set_line_pacing(true); }
    std::string daemon_capture() const;
    std::string sim_capture() const { return root_ + "/sim.cap"; }
    const std::string &root() const { return root_; }
    Scheduler *sched = nullptr;
    // Sees every primitive the device manager sends its user (the
    // connection manager's queue) before it is freed; scheduler thread.
    std::function<void(const void *primitive)> on_dm_user;
    // Scheduler-thread CPU time spent in passes that had work to do.
    double work_cpu_s = 0;

private:
    std::string root_, link_;
    std::unique_ptr<sim::ControllerSim> sim_;
    std::unique_ptr<sim::HciResponder> responder_;
    std::unique_ptr<sim::ScriptedPhone> phone_;
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::mutex phone_lock_;  // the simulator's side: held by its thread while it polls
    sim::Script next_script_;
    bool script_waiting_ = false;
    bool started_ = false;
};
