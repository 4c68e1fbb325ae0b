// Bring-up against the controller simulator on a pty at the operating speed:
// patch download and host set-up times next to the time their bytes alone
// need on a line at that speed (even parity: 11 bits a byte).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "bringup.h"
#include "config.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "hci_responder.h"
#include "tasks.h"
#include "uart_drv.h"

namespace {

using Clock = std::chrono::steady_clock;
// For each simulator variant, run_once brings the stack up in a temporary directory, with a thread
// polling the simulated controller while the calling thread runs the scheduler. It stamps the
// patch and ready transitions, then sorts the controller's packet log into download and set-up
// bytes. main compares the measured times with the time those bytes need on the line.
constexpr uint32_t kBaud = 500000;

// Frees every primitive sent to the CM queue, as nothing here uses their contents.
void user_handler(void **) {
    uint16_t c = 0;
    void *p = nullptr;
    while (sched_fetch(sched_current_task(), &c, &p)) dm_free_up_prim(p);
}

void register_tasks(Scheduler *s) {
    sched_register_task(&DM_QUEUE, dm_deinit, dm_init, dm_handler, s, 0);
    sched_register_task(&DM_HCI_UP_QUEUE, dm_hci_up_deinit, nullptr, dm_hci_up_handler, s, 0);
    sched_register_task(&CM_QUEUE, nullptr, nullptr, user_handler, s, 0);
}

// Wire bytes of a packet: header, payload, check, two delimiters (escapes ignored).
double line_seconds(size_t bytes) { return (double)bytes * 11.0 / kBaud; }

// The times are split where the patch state reaches 2, the byte counts at a particular host
// command in the log.
struct Run {
    double download_s, setup_s;
    size_t download_bytes, setup_bytes;
};

bool run_once(const char *variant, Run *out) {
    // mkdtemp replaces the X characters in place, so the template must be a writable array.
    char tmpl[] = "/tmp/bringup_bench_XXXXXX";
    std::string root = mkdtemp(tmpl);
    setenv("HEADUNIT_ROOT", root.c_str(), 1);
    setenv("HEADUNIT_LOG", "/dev/null", 1);
    std::string link = root + "/ttyBT";
    bringup_reset();
    trelk_config_write(CONFIG_SECTION_CONFIGURE, CONFIG_LOCAL_ADDR_KEY, "112233445566");
    dm_state = DmState{SCHED_INVALID_QUEUE, 1, nullptr, nullptr, nullptr, 2, 0, false, false, false,
                       false, 0, 0, 0, 0, false, false, false, false, 0xCCF8};
    sim::HciProfile profile;
    sim::hci_profile(variant, &profile);
    sim::ControllerSim controller;
    // The simulator has to open the link path before the driver is started on it.
    if (!controller.open(link)) return false;
    sim::HciResponder responder(profile, TRELK_PATCH_DIR, kBaud, "112233445566");
    responder.attach(controller);
    std::atomic<bool> running{true};
    std::thread t([&] {
        while (running) controller.poll_once(1);
    });
    Scheduler *s = sched_init_with_tasks(0, register_tasks);
    sched_step(s);
    dm_register(CM_QUEUE);
    UartDrv_LinkStart(115200, link.c_str());
    g_ulbaudRate = kBaud;
    auto limit = Clock::now() + std::chrono::seconds(20);
    Clock::time_point start{}, downloaded{}, ready{};
    while (Clock::now() < limit) {
        sched_run_until_idle(s, 1000);
        // A default time_point means not yet seen, so each stamp keeps the first pass that saw the
        // state. The scheduler run and the short sleep limit the resolution.
        if (start == Clock::time_point{} && bt_patch_state == 1) start = Clock::now();
        if (downloaded == Clock::time_point{} && bt_patch_state == 2) downloaded = Clock::now();
        // Ready also needs five set-up entries at the responder and no packet left unacknowledged,
        // so that the tail of the traffic is included.
        if (dm_state.dm_ready && responder.host_setup().size() >= 5 && controller.unacked() == 0) {
            ready = Clock::now();
            break;
        }
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    UartDrv_LinkStop();
    // The polling thread is joined before the log is read below, since both use the controller.
    running = false;
    t.join();
    deinit_sched(s);
    free_sched(s);
    if (ready == Clock::time_point{}) return false;
    size_t before = 0, after = 0;
    bool in_setup = false;
    for (const auto &e : controller.log()) {
        if (e.packet.type == sim::TYPE_LINK_CONTROL) continue;
        // Header, payload, CRC and two delimiters: a payload of 10 bytes counts as 18.
        size_t wire = 4 + e.packet.payload.size() + 2 + 2;
        // The first host command starting with 5B 0C opens the set-up phase. It counts as set-up
        // itself, as does all later traffic in both directions.
        if (e.from_host && e.packet.type == sim::TYPE_HCI_COMMAND && e.packet.payload.size() >= 2 &&
            e.packet.payload[0] == 0x5B && e.packet.payload[1] == 0x0C)
            in_setup = true;
        (in_setup ? after : before) += wire;
    }
    out->download_s = std::chrono::duration<double>(downloaded - start).count();
    out->setup_s = std::chrono::duration<double>(ready - downloaded).count();
    out->download_bytes = before;
    out->setup_bytes = after;
    std::string cmd = "rm -rf " + root;
    (void)system(cmd.c_str());
    return true;
}

}  // namespace

int main() {
    for (const char *variant : {"a", "b"}) {
        Run r{};
        if (!run_once(variant, &r)) {
            printf("bringup_%s: did not finish\n", variant);
            continue;
        }
        // A ratio of 1 would mean the line was the only limit: 50000 bytes need 1.1 s, so a
        // download of 1.32 s prints 1.20.
        printf("bringup_%s_download: %.3f s for %zu wire bytes, line alone %.3f s, ratio %.2f\n", variant,
               r.download_s, r.download_bytes, line_seconds(r.download_bytes), r.download_s / line_seconds(r.download_bytes));
        printf("bringup_%s_host_setup: %.3f s for %zu wire bytes, line alone %.4f s, ratio %.2f\n", variant,
               r.setup_s, r.setup_bytes, line_seconds(r.setup_bytes), r.setup_s / line_seconds(r.setup_bytes));
    }
    return 0;
}
