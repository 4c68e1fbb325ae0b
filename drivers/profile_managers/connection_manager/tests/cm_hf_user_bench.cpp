// The hands-free test user against the scripted phone through the whole
// stack in one process (driven clock, no line pacing): AT-line round trips
// a second, and RFCOMM payload throughput through the connection manager
// next to RFCOMM's own user writing the same frames on the same stack,
// once asking RFCOMM to confirm each write as the connection manager must
// (it answers every CM_DATA_REQ with a CM_DATA_CFM), once without.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "bringup.h"
#include "cm_hf_user.h"
#include "cm_hf_user_phone.h"
#include "dm_acl.h"
#include "l2cap_core.h"
#include "rfc_if.h"
#include "rfcomm_echo_user.h"
#include "tasks.h"

namespace {

using sim::Step;
using Clock = std::chrono::steady_clock;
constexpr unsigned kLines = 1000;
// Runs of each way, back to back: each run's ratio is taken to the
// references measured next to it, and the median of those is printed, so
// the machine's drifts between runs cancel.
constexpr int kRuns = 9;
constexpr unsigned kFrames = 20000;
constexpr uint32_t kMtu = 672;
constexpr uint16_t kFrame = 665;  // payload of each write, both ways of writing
constexpr uint16_t kPhoneFrame = 666;  // the frame size the phone agrees
constexpr unsigned kPhoneCredits = 7;  // the phone's credits at the DLC's opening (k in its PN answer)
const uint8_t kPhoneAddr[6] = {0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A};
const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};

// Runs the stack and the simulator without moving the clock until done().
bool spin(StackHarness &h, SimPhoneWire &wire, const std::function<bool()> &done) {
    for (int i = 0; i < 2000000 && !done(); i++) {
        h.run();
        if (!wire.pump()) return false;
    }
    return done();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// The phone takes each frame and hands back its credit.
sim::Script phone_takes(unsigned frames) {
    sim::Script s;
    for (unsigned i = 0; i < frames; i++) {
        s.push_back({Step::expect, "rfcomm_uih", {{"dlci", 6}}, {}});
        s.push_back({Step::send, "rfcomm_uih", {{"dlci", 6}, {"cr", 0}, {"credits", 1}}, {}});
    }
    return s;
}

bool connect_user(HfUserPhone &rig, uint32_t mtu, uint16_t max_frame, uint32_t phone_frame) {
    if (!rig.up()) return false;
    hf_user.walk_on = false;
    hf_user.max_frame_size = max_frame;
    sim::Script s = hf_phone_search();
    sim::Script open = hf_phone_rfcomm_open(mtu, phone_frame);
    s.insert(s.end(), open.begin(), open.end());
    rig.play(s);
    hf_user_start();
    return rig.run_until_played(100) && hf_user.server_channel != 0;
}

double at_round_trips_per_s() {
    HfUserPhone rig;
    if (!connect_user(rig, 132, 127, 126)) return 0;
    std::vector<AtExchange> lines(kLines, {"AT+CLCC\r", "\r\nOK\r\n"});
    rig.play(hf_phone_at(lines));
    const auto t0 = Clock::now();
    for (unsigned i = 0; i < kLines; i++) {
        hf_user_send_line("AT+CLCC");
        if (!spin(*rig.h, *rig.wire, [&] { return hf_user.lines_answered > i; })) return 0;
    }
    return kLines / seconds_since(t0);
}

// Keeps as many writes unconfirmed as the phone gives credits at the start
// until kFrames are confirmed.
double cm_bytes_per_s() {
    HfUserPhone rig;
    if (!connect_user(rig, kMtu, 1000, kPhoneFrame)) return 0;
    sched_set_alloc_hook(nullptr);  // the rig's block count is no part of the path measured
    rig.play(phone_takes(kFrames));
    unsigned issued = 0;
    const auto t0 = Clock::now();
    bool ok = spin(*rig.h, *rig.wire, [&] {
        while (issued < kFrames && issued - hf_user.data_cfms < kPhoneCredits) {
            hf_user_send_bytes(kFrame, 0x5A);
            issued++;
        }
        return hf_user.data_cfms >= kFrames && rig.wire->phone->finished();
    });
    return ok ? double(kFrames) * kFrame / seconds_since(t0) : 0;
}

void register_rfcomm_alone(Scheduler *s) {
    sched_register_task(&DM_ACL_QUEUE, dm_acl_deinit, nullptr, dm_acl_handler, s, 0);
    sched_register_task(&L2CAP_QUEUE, l2cap_deinit, l2cap_init, l2cap_handler, s, 0);
    sched_register_task(&L2CA_IF_QUEUE, l2ca_if_deinit, l2ca_if_init, l2ca_if_handler, s, 0);
    sched_register_task(&L2CAP_DM_QUEUE, l2cap_dm_deinit, nullptr, l2cap_dm_handler, s, 0);
    rfc_echo_register_with_rfcomm(s);
}

// RFCOMM's own user on the same stack and phone writes the same frames
// as its credits allow, each confirmed or not.
double rfcomm_bytes_per_s(bool confirmed) {
    bringup_reset();
    StackHarness h(true, register_rfcomm_alone);
    SimPhoneWire wire(h, kPhoneAddr);
    bt_patch_state = 2;
    h.advance_us(100000);
    if (!wire.pump()) return 0;
    rfc_echo_start();
    rfc_echo_quiet();
    h.run();
    sim::Script open = sim::phone_script("outgoing");
    sim::Script dlc = hf_phone_rfcomm_open(kMtu, kPhoneFrame);
    open.insert(open.end(), dlc.begin(), dlc.end());
    open.back() = {Step::expect, "rfcomm_msc", {{"command", 1}}, {}};  // the echo user's modem status
    open.push_back({Step::expect, "rfcomm_uih", {{"dlci", 6}}, {'x'}});
    open.push_back({Step::send, "rfcomm_uih", {{"dlci", 6}, {"cr", 0}, {"credits", 1}}, {}});
    sim::Script takes = phone_takes(kFrames);
    open.insert(open.end(), takes.begin(), takes.end());
    wire.phone->play(open);
    rfc_echo_open(&kPhone, 3, kPhoneFrame, "x");
    if (!spin(h, wire, [] { return rfc_echo_stats.credits_received >= 1; })) return 0;
    const uint32_t credits0 = rfc_echo_stats.credits_received;
    const uint32_t confirmed0 = rfc_echo_stats.writes_confirmed;
    unsigned issued = 0;
    const auto t0 = Clock::now();
    bool ok = spin(h, wire, [&] {
        const int have = int(kPhoneCredits + rfc_echo_stats.credits_received - credits0) - int(issued);
        for (int i = 0; i < have && issued < kFrames; i++, issued++) {
            auto *d = static_cast<uint8_t *>(sched_alloc(kFrame));
            memset(d, 0x5A, kFrame);
            if (confirmed)
                rfc_if_datasend_req(rfc_echo_mux(), rfc_echo_stats.server_channel, 0, kFrame, d);
            else
                rfc_if_datawrite_req(rfc_echo_mux(), rfc_echo_stats.server_channel, 0, kFrame, d);
        }
        return wire.phone->finished() && (!confirmed || rfc_echo_stats.writes_confirmed - confirmed0 >= kFrames);
    });
    return ok ? double(kFrames) * kFrame / seconds_since(t0) : 0;
}

}  // namespace

int main() {
    double lines = 0, cm = 0, confirmed = 0, unconfirmed = 0;
    std::vector<double> to_confirmed, to_unconfirmed;
    for (int i = 0; i < kRuns; i++) {
        lines = std::max(lines, at_round_trips_per_s());
        const double c = cm_bytes_per_s(), r = rfcomm_bytes_per_s(true), u = rfcomm_bytes_per_s(false);
        cm = std::max(cm, c);
        confirmed = std::max(confirmed, r);
        unconfirmed = std::max(unconfirmed, u);
        to_confirmed.push_back(r > 0 ? c / r : 0);
        to_unconfirmed.push_back(u > 0 ? c / u : 0);
    }
    printf("hf_user_at_round_trips_per_s: %.0f (%u lines, each answered by the phone before the next)\n", lines,
           kLines);
    printf("hf_user_rfcomm_payload_bytes_per_s (best of %d): through the connection manager %.0f, "
           "RFCOMM's own user %.0f with each write confirmed, %.0f without\n",
           kRuns, cm, confirmed, unconfirmed);
    printf("hf_user_rfcomm_throughput_ratio (median of %d paired runs): %.3f (goal above 0.9; to RFCOMM's own user "
           "with each write confirmed), %.3f to writes without confirmation\n",
           kRuns, median(to_confirmed), median(to_unconfirmed));
    return 0;
}
