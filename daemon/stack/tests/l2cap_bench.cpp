// L2CAP throughput through the stack and the simulated controller on a pty
// paced like a serial line, next to the raw three-wire link at the same
// speed: payload bytes a second
// from user writes to the ACL packets on the wire (and from the phone's
// frames to the user), the link's own rate for ACL packets of the same size
// sent straight to HCI, their ratio, and the stack's CPU time per megabyte.
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <vector>

#include "dm_core.h"
#include "hci.h"
#include "l2ca_lib.h"
#include "l2cap_echo_user.h"
#include "l2cap_sim_rig.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kBaud = 500000;
constexpr unsigned kFrames = 60;
constexpr uint16_t kPayload = 672;  // the channel's MTU
constexpr uint16_t kPhoneHandle = 0x0042;
constexpr uint16_t kPhoneCid = 0x0041;

// Span of the host's ACL packets in the simulator's record from entry `from`
// on, and the payload they carried after the first one.
bool acl_span(const std::vector<sim::LogEntry> &log, size_t from, unsigned want, double *seconds,
              double *bytes) {
    unsigned n = 0;
    double first = 0, last = 0, carried = 0;
    for (size_t i = from; i < log.size(); i++) {
        const sim::LogEntry &e = log[i];
        if (!e.from_host || e.packet.type != sim::TYPE_ACL || e.verdict != "ok") continue;
        if (n == 0) first = e.time_s;
        else carried += e.packet.payload.size() - 4;
        last = e.time_s;
        n++;
    }
    *seconds = last - first;
    *bytes = carried;
    return n >= want && *seconds > 0;
}

sim::Script open_channel_script() {
    sim::Script all = sim::phone_script("l2cap_incoming");
    sim::Script s;
    for (const sim::Step &step : all) {
        s.push_back(step);
        if (step.kind == sim::Step::expect && step.what == "l2cap_config_rsp") break;
    }
    return s;
}

}  // namespace

int main() {
    L2capSimRig rig;
    if (!rig.start(kBaud)) {
        printf("l2cap_throughput: the stack did not come up\n");
        return 0;
    }
    rig.play(open_channel_script());
    if (!rig.pump_until([&] { return rig.phone_finished(); }, 15000)) {
        printf("l2cap_throughput: no channel: %s\n", rig.phone_summary().c_str());
        return 0;
    }
    l2cap_echo_stats.echo = 0;
    rig.pace_line();
    const uint16_t cid = l2cap_echo_stats.last_cid;

    // Raw: ACL packets of the size L2CAP sends, handed straight to HCI.
    size_t mark = rig.sim_log().size();
    for (unsigned i = 0; i < kFrames; i++) {
        std::vector<uint8_t> p(8 + kPayload, 0x5A);
        uint16_t hf = kPhoneHandle | 0x2000, len = 4 + kPayload;
        memcpy(&p[0], &hf, 2);
        memcpy(&p[2], &len, 2);
        uint16_t l2len = kPayload, l2cid = kPhoneCid;
        memcpy(&p[4], &l2len, 2);
        memcpy(&p[6], &l2cid, 2);
        auto *packet = static_cast<uint8_t *>(sched_alloc((uint32_t)p.size()));
        memcpy(packet, p.data(), p.size());
        hci_send_acl(packet, (uint32_t)p.size());
    }
    double raw_s = 0, raw_bytes = 0;
    rig.pump_until([&] { return acl_span(rig.sim_log(), mark, kFrames, &raw_s, &raw_bytes); }, 20000);

    // L2CAP out: one write of a full MTU at a time, the next on its confirmation.
    rig.pump_until([] { return false; }, 300);  // the raw packets' completions settle
    mark = rig.sim_log().size();
    const uint32_t confirmed0 = l2cap_echo_stats.writes_confirmed;
    unsigned issued = 0;
    double cpu0 = rig.work_cpu_s;
    rig.pump_until(
        [&] {
            uint32_t done = l2cap_echo_stats.writes_confirmed - confirmed0;
            if (issued < kFrames && done == issued) {
                auto *d = static_cast<uint8_t *>(sched_alloc(kPayload));
                memset(d, 0xA5, kPayload);
                l2ca_datawrite_req(cid, kPayload, d);
                issued++;
            }
            return done >= kFrames;
        },
        30000);
    double out_cpu = rig.work_cpu_s - cpu0;
    double out_s = 0, out_bytes = 0;
    rig.pump_until([&] { return acl_span(rig.sim_log(), mark, kFrames, &out_s, &out_bytes); }, 5000);

    // L2CAP back: the phone sends full frames on the channel; timed at the user.
    sim::Script frames;
    for (unsigned i = 0; i < kFrames; i++)
        frames.push_back({sim::Step::send, "frame", {{"cid", cid}}, std::vector<uint8_t>(kPayload, 0x3C)});
    const uint32_t received0 = l2cap_echo_stats.frames_received;
    cpu0 = rig.work_cpu_s;
    auto t0 = Clock::now();
    Clock::time_point first{}, last{};
    rig.play(frames);
    rig.pump_until(
        [&] {
            uint32_t got = l2cap_echo_stats.frames_received - received0;
            if (got >= 1 && first == Clock::time_point{}) first = Clock::now();
            if (got >= kFrames) last = Clock::now();
            return got >= kFrames;
        },
        30000);
    double back_cpu = rig.work_cpu_s - cpu0;
    double back_s = std::chrono::duration<double>(last - first).count();
    double back_bytes = (double)(kFrames - 1) * kPayload;
    (void)t0;
    rig.stop();

    double raw = raw_s > 0 ? raw_bytes / raw_s : 0;
    double out = out_s > 0 ? out_bytes / out_s : 0;
    double back = back_s > 0 ? back_bytes / back_s : 0;
    printf("l2cap_raw_h5_link: %.0f bytes/s of ACL payload at %u bit/s\n", raw, kBaud);
    printf("l2cap_write_to_wire: %.0f payload bytes/s, ratio to raw %.3f (goal above 0.9)\n", out,
           raw > 0 ? out / raw : 0);
    printf("l2cap_wire_to_user: %.0f payload bytes/s, ratio to raw %.3f (goal above 0.9)\n", back,
           raw > 0 ? back / raw : 0);
    double mb = (out_bytes + back_bytes) / 1e6;
    printf("l2cap_stack_cpu: %.1f ms per MB in the scheduler thread's working passes (%.3f MB moved)\n",
           mb > 0 ? (out_cpu + back_cpu) * 1000.0 / mb : 0, mb);
    return 0;
}
