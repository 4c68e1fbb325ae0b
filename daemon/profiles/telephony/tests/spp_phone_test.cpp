// The serial-port manager and application on the whole stack (the
// connection manager over RFCOMM, L2CAP, the SDP server and client, the
// device manager and HCI) against the simulator's controller and scripted
// phone, on the driven clock; the head unit's events and the socket bridge
// are recorded. The link's capture decodes in tshark.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "bringup.h"
#include "cm_data.h"
#include "dm_core.h"
#include "hci_fakes.h"
#include "hfp_api.h"
#include "phone_steps.h"
#include "rfcomm_core.h"
#include "sched_alloc_count.h"
#include "scheduler_internal.h"
#include "sim_phone_wire.h"
#include "spp_api.h"
#include "spp_app.h"
#include "spp_manager.h"
#include "stack_layers.h"
#include "tasks.h"
#include "test_root.h"

// ---- the neighbours nothing here stands behind ----

uint8_t ack_flag = 0;
extern "C" uint32_t hfp_GetConnectState(void) { return 0; }
extern "C" uint8_t hfp_connect(uint32_t, uint32_t, uint8_t) { return 1; }
extern "C" void set_current_addr(uint32_t lap, uint32_t uap_nap) {
    fake_current_addr = BdAddr{lap, static_cast<uint8_t>(uap_nap), static_cast<uint16_t>(uap_nap >> 16)};
}

// ---- the head unit's side, recorded; the bridge echoes nothing by itself ----

namespace {
std::vector<std::string> g_events;
std::vector<std::vector<uint8_t>> g_socket;
}  // namespace

void send_spp_connect(uint8_t index) { g_events.push_back("SV " + std::to_string(index)); }
void send_spp_disconnect(uint8_t index) { g_events.push_back("SS " + std::to_string(index)); }
void send_spp_ind_data(uint8_t index, const uint8_t *, uint32_t len) {
    g_events.push_back("SI " + std::to_string(index) + " " + std::to_string(len));
}
void send_qy50_carplay_connected(void) { g_events.push_back("carplay"); }
void send_androidauto_connect(void) { g_events.push_back("androidauto"); }
extern "C" void sokcet_on_spp_connected(uint8_t index, const BdAddr *) {
    g_events.push_back("bind " + std::to_string(index));
}
extern "C" void socket_on_spp_disconnected(uint8_t index) { g_events.push_back("unbind " + std::to_string(index)); }
extern "C" void spp_socket_write(uint8_t, const void *bytes, uint32_t length) {
    const auto *b = static_cast<const uint8_t *>(bytes);
    g_socket.emplace_back(b, b + length);
}

namespace {

using sim::Script;
using sim::Step;
using Bytes = std::vector<uint8_t>;

const uint8_t kPhoneAddr[6] = {0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A};
const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};
const Bytes kIphone = {0xEC, 0x88, 0x43, 0x48, 0xCD, 0x41, 0x40, 0xA2,
                       0x97, 0x27, 0x57, 0x5D, 0x50, 0xBF, 0x1F, 0xD3};
const Bytes kAndroid = {0x4D, 0xE1, 0x7A, 0x00, 0x52, 0xCB, 0x11, 0xE6,
                        0xBD, 0xF4, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

void sink(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(sched_current_task(), &event_class, &payload)) {
        if (event_class == CM_PRIM) CmFreeUpstreamPrimitive(event_class, payload);
        pfree(payload);
    }
}

void register_stack(Scheduler *s) {
    sched_register_task(&CM_QUEUE, cmDeinit, cmInit, cmHandler, s, 0);
    stack_register_link_layers(s);
    for (uint16_t *q : {&SC_QUEUE, &SD_QUEUE, &BNEP_QUEUE, &AV_QUEUE, &HF_QUEUE})
        sched_register_task(q, nullptr, nullptr, sink, s, 0);
    sched_register_task(&SPP_QUEUE, SppDeinit, SppInit, SppHandler, s, 0);
    for (int i = 1; i < 4; i++) sched_register_task(nullptr, SppDeinit, SppInit, SppHandler, s, 0);
    sched_register_task(&SPP_APP_QUEUE, spp_app_deinit, spp_app_init, spp_app_handler, s, 0);
}

// Lines of tshark's fields for the packets of a capture that match a filter.
std::string tshark(const std::string &cap, const std::string &filter, const std::string &fields = "-e frame.number") {
    std::string out;
    FILE *p = popen(("tshark -r " + cap + " -Y '" + filter + "' -T fields " + fields + " 2>/dev/null").c_str(), "r");
    if (p == nullptr) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

Script cat(Script a, const Script &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes bytes_of(const std::string &s) { return Bytes(s.begin(), s.end()); }

struct SppPhone {
    std::unique_ptr<StackHarness> h;
    std::unique_ptr<SimPhoneWire> wire;

    // With a path, every packet of the link goes into a btsnoop capture there.
    bool up(const std::string &capture = "") {
        g_events.clear();
        g_socket.clear();
        spp_link_kind = 0;  // a bridge client is attached
        bringup_reset();
        h = std::make_unique<StackHarness>(false, register_stack, true);
        wire = std::make_unique<SimPhoneWire>(*h, kPhoneAddr);
        if (!capture.empty() && !wire->capture(capture)) return false;
        bt_patch_state = 2;
        for (int i = 0; i < 100 && (!dm_state.dm_ready || cmData == nullptr || cmData->globalState != idle_s); i++) {
            h->advance_us(10000);
            if (!wire->pump()) return false;
        }
        advance(500);  // the serial records go in once the connection manager is up
        return dm_state.dm_ready && cmData != nullptr && cmData->globalState == idle_s;
    }
    ~SppPhone() {
        wire.reset();
        h.reset();
        spp_link_kind = 2;
    }
    void advance(int ms) {
        for (int i = 0; i < ms / 10; i++) {
            h->advance_us(10000);
            wire->pump();
        }
    }
    bool play(const Script &script, int tenths) {
        wire->phone->play(script);
        for (int i = 0; i < tenths * 10 && !wire->phone->finished(); i++) {
            h->advance_us(10000);
            if (!wire->pump()) return false;
        }
        return wire->phone->finished();
    }
};

// The phone, its link up, asks the head unit's SDP server for the serial
// services with the UUIDs; the channel comes from the last record it gets.
Script phone_finds(const std::vector<Bytes> &uuids) {
    Script searches;
    for (const Bytes &uuid : uuids) {
        searches.push_back({Step::send, "spp_search", {}, uuid});
        searches.push_back({Step::expect, "spp_record", {}, uuid});
    }
    Script s = cat({}, {
        {Step::send, "l2cap_connect_req", {{"psm", 1}, {"scid", 0x0041}}, {}},
        {Step::expect, "l2cap_connect_rsp", {{"result", 1}, {"status", 2}}, {}},
        {Step::expect, "l2cap_connect_rsp", {{"result", 0}}, {}},
        {Step::send, "l2cap_config_req", {{"mtu", 672}}, {}},
        {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::expect, "l2cap_config_req", {}, {}},
        {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
    });
    return cat(cat(s, searches), {
        {Step::send, "l2cap_disconnect_req", {}, {}},
        {Step::expect, "l2cap_disconnect_rsp", {}, {}},
    });
}

// ...opens PSM 3, the multiplexer and the found channel's DLC with credits.
Script phone_opens() {
    return {
        {Step::send, "l2cap_connect_req", {{"psm", 3}, {"scid", 0x0042}}, {}},
        {Step::expect, "l2cap_connect_rsp", {{"result", 1}, {"status", 2}}, {}},
        {Step::expect, "l2cap_connect_rsp", {{"result", 0}}, {}},
        {Step::send, "l2cap_config_req", {{"mtu", 132}}, {}},
        {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::expect, "l2cap_config_req", {}, {}},
        {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::send, "rfcomm_sabm", {{"dlci", 0}}, {}},
        {Step::expect, "rfcomm_ua", {{"dlci", 0}}, {}},
        {Step::send, "spp_pn", {{"cl", 0xF0}, {"k", 7}}, {}},
        {Step::expect, "spp_pn", {{"command", 0}, {"cl", 0xE0}}, {}},
        {Step::send, "spp_sabm", {}, {}},
        {Step::expect, "spp_ua", {}, {}},
        {Step::send, "spp_msc", {}, {}},
        {Step::expect, "spp_msc", {{"command", 0}}, {}},
    };
}

// ...and closes the DLC and the multiplexer.
Script phone_closes() {
    return {
        {Step::send, "spp_disc", {}, {}},
        {Step::expect, "spp_ua", {}, {}},
        {Step::send, "rfcomm_disc", {{"dlci", 0}}, {}},
        {Step::expect, "rfcomm_ua", {{"dlci", 0}}, {}},
        {Step::expect, "l2cap_disconnect_req", {}, {}},
        {Step::send, "l2cap_disconnect_rsp", {}, {}},
    };
}

TEST(SppPhone, a_phone_finds_the_iphone_service_by_uuid_opens_it_and_data_crosses_the_bridge_both_ways) {
    TestRoot root;
    ASSERT_TRUE(root.make("spp_phone", false));
    const std::string cap = root.path() + "/spp.cap";
    SppPhone rig;
    ASSERT_TRUE(rig.up(cap));
    // four instances, each with a server channel of its own
    std::vector<uint8_t> channels;
    for (uint8_t n = 0; n < 4; n++) channels.push_back(spp_instance_of(static_cast<uint16_t>(SPP_QUEUE + n))->server_channel);
    EXPECT_EQ(channels.size(), 4u);
    for (size_t i = 0; i < channels.size(); i++)
        for (size_t j = i + 1; j < channels.size(); j++) EXPECT_NE(channels[i], channels[j]);
    EXPECT_EQ(g_spp_app->records[0].state, SPP_APP_READY);
    EXPECT_EQ(g_spp_app->records[1].state, SPP_APP_READY);

    ASSERT_TRUE(rig.play(sim::phone_script("incoming"), 20)) << rig.wire->phone->summary();
    // The projection service is found only with a hands-free link up.
    fake_hfp_connected = 1;
    // android searched first: the iphone record's channel is the one opened
    Script walk = cat(phone_finds({kAndroid, kIphone}), phone_opens());
    walk = cat(walk, {
        {Step::send, "spp_data", {{"credits", 5}}, bytes_of("hello from the phone\r")},
        // the head unit's first line, 500 ms after the link came up, with the
        // credit for the phone's line: the bridge has taken those bytes
        {Step::expect, "spp_data", {{"credits", 1}}, bytes_of("ATST19\r")},
    });
    ASSERT_TRUE(rig.play(walk, 100)) << rig.wire->phone->summary();
    EXPECT_TRUE(rig.wire->phone->problems().empty()) << rig.wire->phone->summary();
    EXPECT_EQ(g_events, (std::vector<std::string>{"SV 0", "bind 0"}));
    ASSERT_EQ(g_socket.size(), 1u);
    EXPECT_EQ(g_socket[0], bytes_of("hello from the phone\r"));

    // What the bridge's client writes goes to the phone.
    const Bytes reply = bytes_of("hello from the car\r");
    send_spp_data(0, static_cast<uint32_t>(reply.size()), reply.data());
    ASSERT_TRUE(rig.play(cat({{Step::expect, "spp_data", {}, reply}}, phone_closes()), 100))
        << rig.wire->phone->summary();
    EXPECT_TRUE(rig.wire->phone->problems().empty()) << rig.wire->phone->summary();
    fake_hfp_connected = 0;
    rig.advance(300);
    EXPECT_EQ(g_events, (std::vector<std::string>{"SV 0", "bind 0", "SS 0", "unbind 0"}));
    // deactivated and activated again: the record is back
    EXPECT_EQ(g_spp_app->records[0].state, SPP_APP_READY);
    EXPECT_EQ(spp_instance_of(SPP_QUEUE)->state, SPP_STATE_ACTIVATED);

    // The capture: both records found by their UUIDs and channels, decoded by tshark.
    EXPECT_EQ(tshark(cap, "_ws.malformed || _ws.expert.severity == error"), "");
    const std::string records = tshark(cap, "btsdp.pdu == 0x07",
                                       "-e btsdp.data_element.value.custom_uuid -e btsdp.protocol.channel");
    EXPECT_EQ(records, "4de17a0052cb11e6bdf40800200c9a66\t" + std::to_string(channels[1]) + "\n" +
                           "ec884348cd4140a29727575d50bf1fd3\t" + std::to_string(channels[0]) + "\n");
    root.leave(HasFailure());
}

TEST(SppPhone, connect_by_uuid_finds_the_phones_serial_record_and_opens_its_channel) {
    SppPhone rig;
    ASSERT_TRUE(rig.up());
    const Bytes serial = sim::spp_serial_port_uuid();
    Script walk = cat(sim::phone_script("outgoing"), sim::spp_offers(serial, 3));
    walk = cat(cat(walk, sim::spp_accepts(3)), {
        {Step::expect, "spp_data", {{"channel", 3}}, bytes_of("ATST19\r")},
        {Step::send, "spp_data", {{"channel", 3}, {"cr", 0}, {"credits", 5}}, bytes_of("phone here\r")},
    });
    rig.wire->phone->play(walk);
    EXPECT_EQ(connect_spp_uuid(&kPhone, serial.data()), 1);
    for (int i = 0; i < 1000 && !rig.wire->phone->finished(); i++) rig.advance(10);
    EXPECT_TRUE(rig.wire->phone->finished()) << rig.wire->phone->summary() << rig.wire->host_frames_text();
    EXPECT_TRUE(rig.wire->phone->problems().empty()) << rig.wire->phone->summary();
    rig.advance(100);
    EXPECT_EQ(g_events, (std::vector<std::string>{"SV 0", "bind 0"}));
    ASSERT_EQ(g_socket.size(), 1u);
    EXPECT_EQ(g_socket[0], bytes_of("phone here\r"));
    EXPECT_EQ(g_spp_app->records[0].originator, 1);
    EXPECT_EQ(spp_IsConnected(), 1);
}

TEST(SppPhone, phones_that_connect_and_drop_again_and_again_get_only_their_own_data_and_leave_nothing_behind) {
    SppPhone rig;
    ASSERT_TRUE(rig.up());
    SchedAllocCount blocks;
    const uint32_t timers = rig.h->sched->timer_count.load();
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        g_events.clear();
        Script walk = cat(sim::phone_script("incoming"), phone_finds({kIphone}));
        walk = cat(cat(walk, phone_opens()), {
            {Step::send, "spp_data", {{"credits", 5}}, bytes_of("round\r")},
            {Step::expect, "spp_data", {{"credits", 1}}, bytes_of(round == 0 ? "ATST19\r" : "late")},
            // then the link is lost
            {Step::send, "disconnection", {{"reason", 0x08}}, {}},
        });
        ASSERT_TRUE(rig.play(walk, 50)) << rig.wire->phone->summary();
        EXPECT_TRUE(rig.wire->phone->problems().empty()) << rig.wire->phone->summary();
        rig.advance(1000);
        EXPECT_EQ(g_events, (std::vector<std::string>{"SV 0", "bind 0", "SS 0", "unbind 0"}));
        EXPECT_EQ(g_spp_app->records[0].state, SPP_APP_READY);
        EXPECT_EQ(spp_instance_of(SPP_QUEUE)->state, SPP_STATE_ACTIVATED);
        // Sent while no link is up: kept for this phone only.
        const Bytes late = bytes_of("late");
        send_spp_data(0, static_cast<uint32_t>(late.size()), late.data());
    }
    EXPECT_EQ(g_socket.size(), 3u);
    rig.advance(1000);
    // every timer given back but the ACL manager's clock keeper, which the
    // first link starts for good
    EXPECT_EQ(rig.h->sched->timer_count.load(), timers + 1);
    EXPECT_EQ(rfc_state.mux_count, 0);
    EXPECT_FALSE(cmData->appGate.busy);
    // What is still out: the records and the data kept for the last phone.
    EXPECT_LE(blocks.in_use(), 4);
}

}  // namespace
