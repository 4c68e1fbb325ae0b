// The hands-free manager with the real hands-free connection on the whole
// stack (the connection manager over RFCOMM, L2CAP, the SDP client and
// server, the device manager and HCI) against the scripted phone as a
// hands-free audio gateway: the application activates the unit and asks it
// to connect; the manager searches the gateway, the connection reads its
// record, sets up the service-level link and hears of the gateway's eSCO
// and an incoming call; then the application deactivates the unit.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "cm_hf_user_phone.h"
#include "hf_manager.h"
#include "phone_steps.h"
#include "tasks.h"

namespace {

using Lines = std::vector<std::string>;

const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};

struct AppMessage {
    uint16_t event_class;
    void *payload;
};
std::vector<AppMessage> g_app;

void app_task(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(HFP_APP_QUEUE, &event_class, &payload)) g_app.push_back({event_class, payload});
}

void register_hands_free(Scheduler *s) {
    sched_register_task(&HF_QUEUE, HfDeinit, HfInit, HfHandler, s, 0);
    sched_register_task(&HFP_APP_QUEUE, nullptr, nullptr, app_task, s, 0);
}

void free_app() {
    for (const AppMessage &m : g_app) {
        HfFreePrimitiveBuffers(m.payload);
        pfree(m.payload);
    }
    g_app.clear();
}

// What reached the application, a line each.
Lines app_lines() {
    Lines out;
    char line[160];
    for (const AppMessage &m : g_app) {
        if (m.event_class != HF_PRIM) continue;
        const uint16_t type = static_cast<Primitive *>(m.payload)->type;
        switch (type) {
        case HF_SERVICE_CONNECT_IND: {
            auto *p = static_cast<HF_SERVICE_CONNECT_IND_T *>(m.payload);
            snprintf(line, sizeof line, "connect %u %u \"%s\" %u", p->result, p->ag_features, p->service_name,
                     p->selector);
            break;
        }
        case HF_CIEV_IND: {
            auto *p = static_cast<HF_CIEV_IND_T *>(m.payload);
            snprintf(line, sizeof line, "ciev %s=%u", p->name, p->value);
            break;
        }
        case HF_CALL_HANDLING_IND:
            snprintf(line, sizeof line, "chld %s", static_cast<HF_CALL_HANDLING_IND_T *>(m.payload)->text);
            break;
        case HF_AUDIO_EXT_IND: {
            auto *p = static_cast<HF_AUDIO_EXT_IND_T *>(m.payload);
            snprintf(line, sizeof line, "audio %u %04X %u", p->audio_on, p->handle, p->selector);
            break;
        }
        case HF_AUDIO_IND: {
            auto *p = static_cast<HF_AUDIO_IND_T *>(m.payload);
            snprintf(line, sizeof line, "audio %u %04X %u", p->audio_on, p->handle, p->selector);
            break;
        }
        case HF_RING_IND:
            snprintf(line, sizeof line, "ring %u", static_cast<HF_SELECTOR_IND_T *>(m.payload)->selector);
            break;
        case HF_SPEAKER_GAIN_IND: {
            auto *p = static_cast<HF_GAIN_IND_T *>(m.payload);
            snprintf(line, sizeof line, "speaker %u %u", p->gain, p->selector);
            break;
        }
        case HF_AT_CMD_IND: {
            std::string t = static_cast<HF_AT_CMD_IND_T *>(m.payload)->text;
            while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.pop_back();
            while (!t.empty() && (t.front() == '\r' || t.front() == '\n')) t.erase(0, 1);
            snprintf(line, sizeof line, "text %s", t.c_str());
            break;
        }
        case HF_DEACTIVATE_CFM: snprintf(line, sizeof line, "deactivated"); break;
        case HF_STATUS_IND:
            snprintf(line, sizeof line, "status %u", static_cast<HF_STATUS_IND_T *>(m.payload)->status);
            break;
        case HF_DISCONNECT_IND: {
            auto *p = static_cast<HF_DISCONNECT_IND_T *>(m.payload);
            snprintf(line, sizeof line, "disconnect %u %u", p->selector, p->reason);
            break;
        }
        default: snprintf(line, sizeof line, "%04X", type); break;
        }
        out.push_back(line);
    }
    return out;
}

struct ManagerOnStack {
    HfUserPhone stack;
    bool run_until(int tenths, bool (*done)()) {
        for (int i = 0; i < tenths * 10 && !done(); i++) {
            stack.h->advance_us(10000);
            if (!stack.wire->pump()) return false;
        }
        return done();
    }
    // The stack up, the manager's channels reserved and the unit activated
    // with plain audio reports (the gateway's eSCO request is answered at
    // once).
    bool activated() {
        if (!stack.up(register_hands_free)) return false;
        if (!run_until(10, [] { return g_hfManager != nullptr && g_hfManager->state == HF_MGR_IDLE &&
                                       g_hfManager->hs->server_channel != HF_CHANNEL_NONE; }))
            return false;
        HF_ACTIVATE_REQ_T *activate = HfActivateExtReqBuild(HFP_APP_QUEUE, 127, 1);
        activate->type = HF_ACTIVATE_REQ;
        sched_post(HF_QUEUE, HF_PRIM, activate);
        return run_until(10, [] { return g_hfManager->state == HF_MGR_ACTIVATED; });
    }
    ~ManagerOnStack() {
        stack.wire.reset();
        stack.h.reset();
        free_app();
    }
};

TEST(HfManagerGateway, activated_unit_connects_to_the_gateway_and_sets_up_the_service_level_link) {
    ManagerOnStack rig;
    ASSERT_TRUE(rig.activated());
    EXPECT_TRUE(g_hfManager->hf->record_registered);
    EXPECT_TRUE(g_hfManager->hs->record_registered);

    rig.stack.play(sim::hfp_ag_outgoing(sim::AgSetup{}));
    sched_post(HF_QUEUE, HF_PRIM, HfServiceConnectReqBuild(kPhone.lap, kPhone.uap | uint32_t(kPhone.nap) << 16));
    EXPECT_TRUE(rig.stack.run_until_played(100)) << rig.stack.wire->phone->summary();
    EXPECT_TRUE(rig.stack.wire->phone->problems().empty()) << rig.stack.wire->phone->summary();
    EXPECT_EQ(app_lines(), (Lines{"connect 0 871 \"Voice gateway\" 0", "ciev service=1", "ciev call=0",
                                  "ciev callsetup=0", "ciev callheld=0", "ciev signal=4", "ciev roam=0",
                                  "ciev battchg=3", "chld (0,1,1x,2,2x,3,4)", "audio 1 0101 0", "ciev callsetup=1", "ring 0",
                                  "text +CLIP: \"5551234\",129", "ciev callsetup=0", "audio 0 0000 0"}));
    EXPECT_EQ(g_hfManager->hf->state, HF_CONN_CONNECTED);

    // Deactivation closes the link, removes both records and says so.
    free_app();
    rig.stack.play(hf_phone_rfcomm_release());
    sched_post(HF_QUEUE, HF_PRIM, HfUpstreamAlloc(HF_DEACTIVATE_REQ, sizeof(HF_TYPE_ONLY_T)));
    EXPECT_TRUE(rig.stack.run_until_played(50)) << rig.stack.wire->phone->summary();
    EXPECT_TRUE(rig.run_until(10, [] { return g_hfManager->state == HF_MGR_IDLE; }));
    EXPECT_EQ(app_lines(), Lines{"deactivated"});
    EXPECT_FALSE(g_hfManager->hf->record_registered);
    EXPECT_FALSE(g_hfManager->hs->record_registered);
}

// A phone that offers only the headset gateway: the unit connects as a
// headset, the phone's OK to the button completes the connection, its eSCO
// is taken, RING and its volume reach the application.
TEST(HfManagerGateway, a_headset_only_phone_is_connected_to_as_a_headset) {
    ManagerOnStack rig;
    ASSERT_TRUE(rig.activated());
    sim::AgSetup headset;
    headset.ag_channel = 4;
    headset.dlci = 8;
    rig.stack.play(sim::hsp_ag_outgoing(headset));
    sched_post(HF_QUEUE, HF_PRIM, HfServiceConnectReqBuild(kPhone.lap, kPhone.uap | uint32_t(kPhone.nap) << 16));
    EXPECT_TRUE(rig.stack.run_until_played(100)) << rig.stack.wire->phone->summary();
    EXPECT_TRUE(rig.stack.wire->phone->problems().empty()) << rig.stack.wire->phone->summary();
    // The audio reports are the device manager's own.
    EXPECT_EQ(app_lines(), (Lines{"connect 0 0 \"Audio Gateway\" 1", "audio 1 0101 0", "ring 1", "speaker 7 1",
                                  "audio 0 0000 0"}));
    EXPECT_EQ(g_hfManager->hs->state, HS_ST_CONNECTED);
    EXPECT_EQ(g_hfManager->hf->state, HF_CONN_IDLE);
    EXPECT_FALSE(g_hfManager->hs->record_registered) << "withdrawn while the headset link is up";
}

// The gateway ends the link in the middle of the service-level set-up: the
// unit hears of the loss, listens again and keeps nothing of the link; a
// second such walk leaves the heap as the first did.
TEST(HfManagerGateway, a_gateway_that_closes_in_the_middle_of_the_set_up_leaves_the_unit_listening) {
    ManagerOnStack rig;
    ASSERT_TRUE(rig.activated());
    sim::AgSetup g;
    const std::string brsf = "AT+BRSF=127\r", answer = "+BRSF: 871\nOK", cind = "AT+CIND=?\r";
    long after_first = 0;
    for (int walk = 0; walk < 2; walk++) {
        SCOPED_TRACE(walk);
        sim::Script s = sim::phone_script("outgoing");
        for (const sim::Script &part : {sim::ag_sdp_serve(1, g), sim::ag_rfcomm_accept(g)})
            s.insert(s.end(), part.begin(), part.end());
        s.push_back({sim::Step::expect, "ag_at", {{"dlci", g.dlci}}, std::vector<uint8_t>(brsf.begin(), brsf.end())});
        s.push_back({sim::Step::send, "ag_result", {{"dlci", g.dlci}, {"cr", g.cr}},
                     std::vector<uint8_t>(answer.begin(), answer.end())});
        s.push_back({sim::Step::expect, "ag_at", {{"dlci", g.dlci}}, std::vector<uint8_t>(cind.begin(), cind.end())});
        s.push_back({sim::Step::send, "disconnection", {{"reason", 0x13}}, {}});
        rig.stack.play(s);
        sched_post(HF_QUEUE, HF_PRIM, HfServiceConnectReqBuild(kPhone.lap, kPhone.uap | uint32_t(kPhone.nap) << 16));
        EXPECT_TRUE(rig.stack.run_until_played(100)) << rig.stack.wire->phone->summary();
        // The simulator's count of the host's packets does not start again
        // with a second link; the first walk's are checked.
        if (walk == 0) EXPECT_TRUE(rig.stack.wire->phone->problems().empty()) << rig.stack.wire->phone->summary();
        rig.run_until(20, [] { return false; });
        EXPECT_EQ(app_lines(), (Lines{"connect 0 871 \"Voice gateway\" 0", "disconnect 0 15", "status 171"}));
        free_app();
        HfConnection *hf = g_hfManager->hf;
        EXPECT_EQ(hf->state, HF_CONN_IDLE);
        EXPECT_EQ(hf->link_id, HF_LINK_NONE);
        EXPECT_EQ(hf->cind_description, nullptr);
        EXPECT_EQ(hf->at->rx_buffer, nullptr);
        EXPECT_EQ(hf->at->queue, nullptr);
        EXPECT_EQ(g_hfManager->saved, nullptr);
        if (walk == 0) after_first = hf_user_phone_live_blocks();
    }
    EXPECT_EQ(hf_user_phone_live_blocks(), after_first) << "blocks a link left behind";
}

}  // namespace
