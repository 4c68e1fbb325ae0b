// RFCOMM throughput through the stack and the simulated controller on a pty
// paced like a serial line, next to L2CAP's on the same line in the same
// run: payload bytes a second from user writes to the ACL packets on the
// wire. RFCOMM runs with credit flow, the phone handing back one credit per
// frame it takes. Then the time the stack takes to answer a phone's
// ServiceSearchAttribute of 20 registered records.
#include <stdio.h>
#include <string.h>

#include <vector>

#include "l2ca_lib.h"
#include "l2cap_echo_user.h"
#include "rfc_if.h"
#include "rfcomm_echo_user.h"
#include "sdp_rfcomm_sim.h"
#include "sdp_scripts.h"

namespace {

using sim::Step;
constexpr uint32_t kBaud = 500000;
constexpr unsigned kFrames = 200;
constexpr uint16_t kPayload = 667;  // RFCOMM's frame size in L2CAP's MTU of 672
const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};

const sim::Script kLinkEnd = {
    {Step::send, "l2cap_disconnect_req", {}, {}},
    {Step::expect, "l2cap_disconnect_rsp", {}, {}},
    {Step::expect, "disconnect", {{"reason", 0x13}}, {}},
};

// Time and payload of the host's ACL packets from log entry `from` on of at
// least min_size bytes, from the first to the last, payload after the first.
bool span(const std::vector<sim::LogEntry> &log, size_t from, unsigned want, size_t min_size, uint16_t payload,
          double *seconds, double *bytes) {
    unsigned n = 0;
    double first = 0, last = 0;
    for (size_t i = from; i < log.size(); i++) {
        const sim::LogEntry &e = log[i];
        if (!e.from_host || e.packet.type != sim::TYPE_ACL || e.verdict != "ok" || e.packet.payload.size() < min_size)
            continue;
        if (n == 0) first = e.time_s;
        last = e.time_s;
        n++;
    }
    *seconds = last - first;
    *bytes = n > 1 ? double(n - 1) * payload : 0;
    return n >= want && *seconds > 0;
}

bool play(L2capSimRig &rig, const sim::Script &s, int max_ms) {
    rig.play(s);
    bool done = rig.pump_until([&] { return rig.phone_finished(); }, max_ms) && rig.phone_problems().empty();
    if (!done) {
        printf("the phone's script stopped: %s", rig.phone_summary().c_str());
        for (const std::string &p : rig.phone_problems()) printf("  %s\n", p.c_str());
    }
    return done;
}

sim::Script until(const sim::Script &all, const char *what, int nth = 1) {
    sim::Script s;
    for (const Step &step : all) {
        s.push_back(step);
        if (step.kind == Step::expect && step.what == what && --nth == 0) break;
    }
    return s;
}

void append(sim::Script &to, const sim::Script &more) { to.insert(to.end(), more.begin(), more.end()); }

double l2cap_out(L2capSimRig &rig) {
    sim::Script s = until(sim::phone_script("l2cap_incoming"), "l2cap_config_rsp");
    if (!play(rig, s, 15000)) return 0;
    const uint16_t cid = l2cap_echo_stats.last_cid;
    l2cap_echo_stats.echo = 0;
    rig.pace_line();  // from here on, for SDP and RFCOMM too
    size_t mark = rig.sim_log().size();
    const uint32_t confirmed0 = l2cap_echo_stats.writes_confirmed;
    unsigned issued = 0;
    rig.pump_until(
        [&] {
            uint32_t done = l2cap_echo_stats.writes_confirmed - confirmed0;
            if (issued < kFrames && done == issued) {
                auto *d = static_cast<uint8_t *>(sched_alloc(672));
                memset(d, 0xA5, 672);
                l2ca_datawrite_req(cid, 672, d);
                issued++;
            }
            return done >= kFrames;
        },
        60000);
    double seconds = 0, bytes = 0;
    rig.pump_until([&] { return span(rig.sim_log(), mark, kFrames, 600, 672, &seconds, &bytes); }, 5000);
    play(rig, kLinkEnd, 5000);
    return seconds > 0 ? bytes / seconds : 0;
}

// The head unit opens a DLC to the phone at frame size 667 and writes full
// frames as its credits allow.
double rfcomm_out(L2capSimRig &rig) {
    sim::Script open;
    for (Step step : until(sim::phone_script("rfcomm_outgoing"), "rfcomm_msc", 2)) {
        if (step.kind == Step::send && step.what == "l2cap_config_req") step.args["mtu"] = 672;
        if (step.kind == Step::send && step.what == "rfcomm_pn") step.args["n1"] = kPayload;
        if (step.kind == Step::expect && step.what == "rfcomm_uih") step.data = {'x'};
        open.push_back(step);
    }
    open.push_back({Step::send, "rfcomm_uih", {{"dlci", 6}, {"cr", 0}, {"credits", 1}}, {}});
    for (unsigned i = 0; i < kFrames; i++) {
        open.push_back({Step::expect, "rfcomm_uih", {{"dlci", 6}}, {}});
        open.push_back({Step::send, "rfcomm_uih", {{"dlci", 6}, {"cr", 0}, {"credits", 1}}, {}});
    }
    rfc_echo_quiet();
    rig.play(open);
    rig.pump_until([] { return false; }, 20);
    rfc_echo_open(&kPhone, 3, kPayload, "x");
    // PN's 7 credits, one spent on the opening line, one back for it.
    if (!rig.pump_until([&] { return rfc_echo_stats.credits_received >= 1; }, 15000)) return 0;
    const uint32_t credits0 = rfc_echo_stats.credits_received;
    unsigned issued = 0;
    size_t mark = rig.sim_log().size();
    rig.pump_until(
        [&] {
            const int have = 7 + int(rfc_echo_stats.credits_received - credits0) - int(issued);
            for (int i = 0; i < have && issued < kFrames; i++, issued++) {
                auto *d = static_cast<uint8_t *>(sched_alloc(kPayload));
                memset(d, 0x5A, kPayload);
                rfc_if_datawrite_req(rfc_echo_mux(), rfc_echo_stats.server_channel, 0, kPayload, d);
            }
            return rig.phone_finished();
        },
        60000);
    double seconds = 0, bytes = 0;
    span(rig.sim_log(), mark, kFrames, 600, kPayload, &seconds, &bytes);
    return seconds > 0 ? bytes / seconds : 0;
}

// The phone asks for every attribute of the 20 records and follows the
// continuation to the end.
void sdp_answer_time(L2capSimRig &rig, double *wire_ms, double *cpu_ms, uint32_t *responses) {
    sim::Script s = sim::phone_script("incoming");
    append(s, {
                  {Step::send, "l2cap_connect_req", {{"psm", 1}, {"scid", 0x0041}}, {}},
                  {Step::expect, "l2cap_connect_rsp", {{"result", 1}}, {}},
                  {Step::expect, "l2cap_connect_rsp", {{"result", 0}}, {}},
                  {Step::send, "l2cap_config_req", {{"mtu", 1024}}, {}},
                  {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
                  {Step::expect, "l2cap_config_req", {}, {}},
                  {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
              });
    if (!play(rig, s, 15000)) return;
    rig.pump_until([] { return false; }, 200);
    size_t mark = rig.sim_log().size();
    double cpu0 = rig.work_cpu_s;
    // The server cuts its answers to its own MTU of 48: 38 bytes of the
    // lists a response, the continuation state counting down what is left.
    const std::vector<uint8_t> request = {0x35, 0x03, 0x19, 0x11, 0x01, 0x03, 0xF0,
                                          0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF};
    std::vector<uint8_t> first = request;
    first.push_back(0x00);
    sim::Script ask = {{Step::send, "sdp_pdu", {{"pdu", 6}, {"tid", 1}}, first}};
    uint32_t tid = 1;
    for (int left = 685; left > 0; left -= 38) {
        ask.push_back({Step::expect, "sdp_pdu", {{"pdu", 7}, {"tid", tid}, {"cont", uint32_t(left)}}, {}});
        std::vector<uint8_t> next = request;
        next.insert(next.end(), {0x02, uint8_t(left >> 8), uint8_t(left)});
        ask.push_back({Step::send, "sdp_pdu", {{"pdu", 6}, {"tid", ++tid}}, next});
    }
    ask.push_back({Step::expect, "sdp_pdu", {{"pdu", 7}, {"tid", tid}, {"cont", 0}}, {}});
    if (!play(rig, ask, 30000)) return;
    *responses = tid;
    *cpu_ms = (rig.work_cpu_s - cpu0) * 1000;
    double asked = -1, answered = -1;
    for (size_t i = mark; i < rig.sim_log().size(); i++) {
        const sim::LogEntry &e = rig.sim_log()[i];
        if (e.packet.type != sim::TYPE_ACL) continue;
        if (!e.from_host && asked < 0) asked = e.time_s;
        if (e.from_host && e.verdict == "ok") answered = e.time_s;
    }
    *wire_ms = asked >= 0 && answered > asked ? (answered - asked) * 1000 : 0;
    play(rig, kLinkEnd, 5000);
}

}  // namespace

int main() {
    L2capSimRig rig;
    if (!rig.start(kBaud, "a", sdp_rfcomm_sim_tasks)) {
        printf("rfcomm_throughput: the stack did not come up\n");
        return 0;
    }
    rfc_echo_start();
    sdp_register_serial_records(20);
    rig.pump_until([] { return false; }, 50);
    double l2cap = l2cap_out(rig);
    double wire_ms = 0, cpu_ms = 0;
    uint32_t responses = 0;
    sdp_answer_time(rig, &wire_ms, &cpu_ms, &responses);
    double rfcomm = rfcomm_out(rig);
    rig.stop();
    printf("rfcomm_write_to_wire: %.0f payload bytes/s with credit flow, frames of %u bytes\n", rfcomm, kPayload);
    printf("l2cap_write_to_wire_same_run: %.0f payload bytes/s, frames of 672 bytes\n", l2cap);
    printf("rfcomm_to_l2cap: ratio %.3f (goal above 0.9)\n", l2cap > 0 ? rfcomm / l2cap : 0);
    printf("sdp_search_attribute_20_records: %.1f ms from the first request on the wire to the last of %u "
           "responses, %.2f ms of stack CPU\n", wire_ms, responses, cpu_ms);
    return 0;
}
