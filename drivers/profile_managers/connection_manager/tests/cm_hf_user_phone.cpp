/*
 * Runs the connection manager and the link layers in one scheduler against a scripted phone, and
 * builds the scripts that phone plays. up() resets the shared state, builds the harness and then
 * the wire, and steps the driven clock until the device manager is ready and the connection
 * manager idle. After that play() loads a script and the run functions advance the clock and pump
 * packets until the user or the phone has finished. The script functions return plain step lists,
 * so a longer exchange is made by joining them in protocol order. The registration choices and the
 * block count are file globals, so only one rig can be up at a time.
 */
#include "cm_hf_user_phone.h"

#include "bringup.h"
#include "cm_data.h"
#include "cm_hf_user.h"
#include "dm_acl.h"
#include "dm_core.h"
#include "l2cap_core.h"
#include "rfcomm_core.h"
#include "scheduler_internal.h"
#include "sdp_server.h"
#include "hfp_api.h"
#include "spp_api.h"
#include "stack_layers.h"
#include "startup.h"
#include "tasks.h"

// The hands-free and serial-port services the connection manager and the
// SDP server ask about are not here: nothing is connected through them.
uint8_t ack_flag = 0;
uint8_t spp_link_kind = 2;
extern "C" uint32_t hfp_GetConnectState(void) { return 0; }
extern "C" uint8_t hfp_connect(uint32_t, uint32_t, uint8_t) { return 1; }
extern "C" void set_current_addr(uint32_t lap, uint32_t uap_nap) {
    // uap_nap carries the UAP in its low byte and the NAP in its upper half: 0x9ABC0078 gives 0x78
    // and 0x9ABC.
    fake_current_addr = BdAddr{lap, static_cast<uint8_t>(uap_nap), static_cast<uint16_t>(uap_nap >> 16)};
}
uint8_t spp_IsConnected(void) { return 0; }
uint8_t disconnect_lastspp(void) { return 0; }

using sim::Script;
using sim::Step;

namespace {

// The same address as kPhone below, in over-the-air order with the lowest byte first; change both
// together.
const uint8_t kPhoneAddr[6] = {0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A};
const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};
long g_live_blocks = 0;
// register_stack receives only the scheduler, so up() leaves the caller's choices here before it
// builds the harness.
SchedRegisterFn g_hands_free = nullptr;
SchedRegisterFn g_audio = nullptr;

void count_blocks(int32_t delta) { g_live_blocks += delta; }

// Queues the connection manager tells that nothing here stands behind.
void sink(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(sched_current_task(), &event_class, &payload)) {
        // pfree releases the message block alone, so a connection manager message first passes
        // through CmFreeUpstreamPrimitive; a block left here would show in the live count.
        if (event_class == CM_PRIM) CmFreeUpstreamPrimitive(event_class, payload);
        pfree(payload);
    }
}

void register_stack(Scheduler *s) {
    sched_register_task(&CM_QUEUE, cmDeinit, cmInit, cmHandler, s, 0);
    stack_register_link_layers(s);
    for (uint16_t *q : {&SC_QUEUE, &SD_QUEUE, &BNEP_QUEUE})
        sched_register_task(q, nullptr, nullptr, sink, s, 0);
    if (g_audio != nullptr)
        g_audio(s);
    else
        sched_register_task(&AV_QUEUE, nullptr, nullptr, sink, s, 0);
    if (g_hands_free != nullptr)
        g_hands_free(s);
    else
        hf_user_register(s);
}

Script cat(Script a, const Script &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<uint8_t> bytes_of(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

bool HfUserPhone::up(SchedRegisterFn hands_free, SchedRegisterFn audio) {
    g_hands_free = hands_free;
    g_audio = audio;
    bringup_reset();
    // Wipes the user's settings too, so a caller sets at_lines, max_frame_size and the like after
    // up(), not before.
    hf_user = HfUser{};
    hf_user.phone = kPhone;
    h = std::make_unique<StackHarness>(false, register_stack, true);
    wire = std::make_unique<SimPhoneWire>(*h, kPhoneAddr);
    bt_patch_state = 2;
    // Waits at most 50 steps of 10 ms, half a second of driven time; cmData is tested for null
    // before its state is read.
    for (int i = 0; i < 50 && (!dm_state.dm_ready || cmData == nullptr || cmData->globalState != idle_s); i++) {
        h->advance_us(10000);
        if (!wire->pump()) return false;
    }
    // Counting starts at idle, so what bring-up allocated is left out; a bring-up block freed
    // later therefore counts as minus one.
    g_live_blocks = 0;
    sched_set_alloc_hook(count_blocks);
    return dm_state.dm_ready && cmData != nullptr && cmData->globalState == idle_s;
}

HfUserPhone::~HfUserPhone() {
    // The hook goes first so that teardown does not change the count, and the wire goes before the
    // harness it refers to.
    sched_set_alloc_hook(nullptr);
    wire.reset();
    h.reset();
}

void HfUserPhone::play(const sim::Script &script) { wire->phone->play(script); }

bool HfUserPhone::run_until_done(int tenths) {
    // Ten steps of 10 ms make a tenth: 200 tenths are 2000 steps, or 20 seconds of driven time. A
    // failed pump ends the run at once.
    for (int i = 0; i < tenths * 10 && !hf_user.done; i++) {
        h->advance_us(10000);
        if (!wire->pump()) return false;
    }
    return hf_user.done;
}

bool HfUserPhone::run_until_played(int tenths) {
    for (int i = 0; i < tenths * 10 && !wire->phone->finished(); i++) {
        h->advance_us(10000);
        if (!wire->pump()) return false;
    }
    return wire->phone->finished();
}

long hf_user_phone_live_blocks() { return g_live_blocks; }
uint32_t hf_user_phone_timers(const HfUserPhone &rig) { return rig.h->sched->timer_count.load(); }

Script hf_phone_search() {
    // One hands-free gateway record: its class list, then its protocol list
    // with RFCOMM channel 3.
    const std::vector<uint8_t> classes = {0x00, 0x0D, 0x35, 0x0B, 0x09, 0x00, 0x01, 0x35, 0x06,
                                          0x19, 0x11, 0x1F, 0x19, 0x12, 0x03, 0x00};
    // Both answers are a 16-bit byte count, the attribute list and a zero continuation byte that
    // ends the answer. Here 0x0013 is 19: two bytes of sequence header and 0x11 (17) of content,
    // so an edit inside must correct each enclosing length.
    const std::vector<uint8_t> protocols = {0x00, 0x13, 0x35, 0x11, 0x09, 0x00, 0x04, 0x35, 0x0C, 0x35, 0x03,
                                            0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, 0x03, 0x00};
    Script s = sim::phone_script("outgoing");
    // The search pattern is the 32-bit UUID 0x0000111F; the answer names one record, handle
    // 0x00010003, which both attribute requests then read.
    return cat(s, {
        {Step::expect, "l2cap_connect_req", {{"psm", 1}}, {}},
        {Step::send, "l2cap_connect_rsp", {{"result", 0}}, {}},
        {Step::expect, "l2cap_config_req", {}, {}},
        {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::send, "l2cap_config_req", {{"mtu", 672}}, {}},
        {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::expect, "sdp_pdu", {{"pdu", 2}}, {0x35, 0x05, 0x1A, 0x00, 0x00, 0x11, 0x1F, 0x00, 0x40, 0x00}},
        {Step::send, "sdp_pdu", {{"pdu", 3}}, {0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x03, 0x00}},
        {Step::expect, "sdp_pdu", {{"pdu", 4}}, {}},
        {Step::send, "sdp_pdu", {{"pdu", 5}}, classes},
        {Step::expect, "sdp_pdu", {{"pdu", 4}}, {}},
        {Step::send, "sdp_pdu", {{"pdu", 5}}, protocols},
        {Step::expect, "l2cap_disconnect_req", {}, {}},
        {Step::send, "l2cap_disconnect_rsp", {}, {}},
    });
}

// DLCI 6 is server channel 3 shifted left by one. The credit step must stay last, because the
// throughput benchmark replaces the final entry with its own user's step.
Script hf_phone_rfcomm_open(uint32_t mtu, uint32_t frame_size) {
    return {
        {Step::expect, "l2cap_connect_req", {{"psm", 3}}, {}},
        {Step::send, "l2cap_connect_rsp", {{"result", 0}}, {}},
        {Step::expect, "l2cap_config_req", {}, {}},
        {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::send, "l2cap_config_req", {{"mtu", mtu}}, {}},
        {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::expect, "rfcomm_sabm", {{"dlci", 0}}, {}},
        {Step::send, "rfcomm_ua", {{"dlci", 0}}, {}},
        {Step::expect, "rfcomm_pn", {{"command", 1}, {"cl", 0xF0}}, {}},
        {Step::send, "rfcomm_pn", {{"command", 0}, {"cr", 0}, {"channel", 6}, {"cl", 0xE0}, {"n1", frame_size}, {"k", 7}}, {}},
        {Step::expect, "rfcomm_sabm", {{"dlci", 6}}, {}},
        {Step::send, "rfcomm_ua", {{"dlci", 6}}, {}},
        // The connection manager gives its receive credits in a write of its own.
        {Step::expect, "rfcomm_uih", {{"dlci", 6}, {"credits", 18}}, {}},
    };
}

Script hf_phone_at(const std::vector<AtExchange> &lines) {
    Script s;
    for (const AtExchange &e : lines) {
        s.push_back({Step::expect, "rfcomm_uih", {{"dlci", 6}}, bytes_of(e.first)});
        // Each answer returns the credit its line used, so a long exchange does not run out of the
        // 7 given at opening.
        s.push_back({Step::send, "rfcomm_uih", {{"dlci", 6}, {"cr", 0}, {"credits", 1}}, bytes_of(e.second)});
    }
    return s;
}

Script hf_phone_sco() {
    return {
        {Step::expect, "setup_sync_connection", {}, {}},
        {Step::expect, "sync_disconnect", {{"reason", 0x13}}, {}},
    };
}

// Closes from the inside out: the DLC, then the multiplexer on DLCI 0, then the L2CAP channel. The
// ACL link stays up afterwards.
Script hf_phone_rfcomm_release() {
    return {
        {Step::expect, "rfcomm_disc", {{"dlci", 6}}, {}},
        {Step::send, "rfcomm_ua", {{"dlci", 6}}, {}},
        {Step::expect, "rfcomm_disc", {{"dlci", 0}}, {}},
        {Step::send, "rfcomm_ua", {{"dlci", 0}}, {}},
        {Step::expect, "l2cap_disconnect_req", {}, {}},
        {Step::send, "l2cap_disconnect_rsp", {}, {}},
    };
}

Script hf_phone_walk(const std::vector<AtExchange> &lines) {
    return cat(cat(cat(hf_phone_search(), hf_phone_rfcomm_open()), hf_phone_at(lines)),
               cat(hf_phone_sco(), hf_phone_rfcomm_release()));
}
