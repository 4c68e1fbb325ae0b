// Start-up: the vendor probes, the device-manager registration, the local
// version and the scan chain up to the ready state, against recording
// stand-ins and a scripted controller.
#include <gtest/gtest.h>

#include <algorithm>

#include "cm_link_requests.h"
#include "cm_rig.h"
#include "cm_vendor.h"
#include "dm_prim.h"
#include "rfcomm_prim.h"
#include "sdp_prim.h"

namespace {

const Bytes kProbeA = {0x02, 0x00, 0x09, 0x00, 0xFF, 0xFF, 0x03, 0x70, 0x00,
                       0x00, 0x11, 0x00, 0x01, 0x00, 0x00, 0x00, 0x56, 0x01};
const Bytes kProbeB = {0x02, 0x00, 0x09, 0x00, 0xFF, 0xFF, 0x03, 0x70, 0x00,
                       0x00, 0x13, 0x00, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00};

// Spells a relayed probe the way the rig's trace does, so that it can be compared as a string with
// the other entries.
std::string relay(const Bytes &b) { return "relay10:" + cm_rig_hex(b); }

constexpr uint16_t kUnlistedRevision = 0x0005;

// Holds the scheduler of the running start-up. `s` is null whenever nothing runs, and TearDown
// relies on that to avoid stopping it twice.
class CmStartup : public ::testing::Test {
protected:
    void TearDown() override {
        if (s) cm_rig_stop(s);
    }
    // The echo flag and the responder must be set before cm_rig_start, since start-up already runs
    // inside that call and the tests read its trace straight afterwards. `status_of` lets a test
    // choose the status for a given request code; without it the controller gets a null function.
    void start(uint8_t hci_version, uint16_t revision = kUnlistedRevision,
               std::function<uint8_t(uint16_t)> status_of = nullptr) {
        cm_rig.relay_echoes = true;
        cm_rig.dm_responder = cm_rig_controller(hci_version, revision, status_of);
        s = cm_rig_start();
    }
    Scheduler *s = nullptr;
};

TEST_F(CmStartup, echoed_probe_a_is_followed_by_probe_b_then_the_registration) {
    start(4);
    auto t = cm_rig_trace();
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[0], relay(kProbeA));
    EXPECT_EQ(t[1], relay(kProbeB));
    EXPECT_EQ(t[2], "dm:0000");
}

TEST_F(CmStartup, version_4_runs_the_extended_scan_chain) {
    start(4);
    const std::vector<std::string> expected = {
        relay(kProbeA), relay(kProbeB), "dm:0000", "dm:3000", "dm:2C02", "dm:1001",
        "dm:0C18",      "dm:0C1C",      "dm:7009", "dm:700B", "dm:0002", "dm:700D", "dm:0C14",
    };
    auto t = cm_rig_trace();
    // The trace goes on after these steps, so only its beginning is compared. The size check keeps
    // the iterator range below inside the vector.
    ASSERT_GE(t.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + expected.size()), expected);
    auto dm = cm_rig_at(DM_QUEUE);
    // The values are checked only on messages that are found; the sequence compared above already
    // proves that these requests were sent.
    for (const CmRigMessage *m : dm) {
        if (m->type == 0x0C18) EXPECT_EQ(m->as<DM_U16_T>()->value, 12000);
        if (m->type == 0x700B) EXPECT_EQ(m->as<DM_U8_T>()->value, 2);
        if (m->type == 0x0002) EXPECT_EQ(m->as<DM_U8_T>()->value, 2);
        if (m->type == 0x3000) EXPECT_EQ(m->as<DM_SET_ACL_IND_MODE_REQ_T>()->value, 5u);
    }
}

TEST_F(CmStartup, golden_sequence_with_hci_version_4_from_the_probes_to_the_ready_event) {
    // Start-up waits for the device manager's registration confirm while a
    // user subscribes to the ready event and asks for the local version.
    cm_rig.relay_echoes = true;
    // No responder is set here, so start-up halts at the registration request and the user's two
    // requests arrive while it waits.
    s = cm_rig_start();
    const uint16_t a = cm_rig_user_a();
    auto *sub = static_cast<CM_SET_EVENT_MASK_REQ_T *>(sched_zalloc(sizeof(CM_SET_EVENT_MASK_REQ_T)));
    sub->type = CM_SET_EVENT_MASK_REQ;
    sub->queue = a;
    sub->event_mask = 0x01;
    sub->options = 1;
    cm_rig_post_request(sub);
    cm_rig_post_request(CmReadLocalVersionReqBuild(a));
    cm_rig_run(s);
    // Supplies the missing answers as a version 4 controller. The trace shows the effect: a:8068
    // reached the user before the chain, a:8072 and a:8037 only after its last step.
    cm_rig_cm_ready(s, 4);
    const std::vector<std::string> expected = {
        relay(kProbeA), relay(kProbeB), "dm:0000", "a:8068",   "dm:3000",  "dm:2C02",  "dm:1001", "dm:0C18",
        "dm:0C1C",      "dm:7009",      "dm:700B", "dm:0002",  "dm:700D",  "dm:0C14",  "dm:7018", "dm:0C1E",
        "dm:0C26",      "dm:0C24",      "dm:0C1A", "rfc:0001", "dm:7C01",  "sdc:000B", "sdc:0012", "a:8072",
        "a:8037",
    };
    // Compares the complete trace, so an added, missing or reordered message fails here, unlike
    // the tests that compare a beginning.
    EXPECT_EQ(cm_rig_trace(), expected);
    EXPECT_EQ(cmData->globalState, static_cast<uint32_t>(idle_s));
    // what the chain wrote
    for (const CmRigMessage *m : cm_rig_at(DM_QUEUE)) {
        if (m->type == 0x0C24) EXPECT_EQ(m->as<DM_U32_T>()->value, 0x240420u);
        if (m->type == 0x0C26) EXPECT_EQ(m->as<DM_U16_T>()->value, 0x0060);
        if (m->type == 0x0C1E) EXPECT_EQ(m->as<DM_INTERVAL_WINDOW_T>()->interval, 0x0800);
        if (m->type == 0x0C1C) EXPECT_EQ(m->as<DM_INTERVAL_WINDOW_T>()->window, 0x0012);
    }
}

TEST_F(CmStartup, version_1_skips_the_type_mode_and_eir_steps_and_reaches_ready) {
    start(1);
    const std::vector<std::string> expected = {
        relay(kProbeA), relay(kProbeB), "dm:0000", "dm:3000", "dm:2C02",
        "dm:1001",      "dm:0C18",      "dm:0C1C", "dm:0C1E", "dm:0C26",
        // class of device and scan enable, then the RFCOMM interface's
        // registration, whose confirm leads to the synchronous registration
        // and its confirm to ready
        "dm:0C24",      "dm:0C1A",      "rfc:0001", "dm:7C01", "sdc:000B",
        "sdc:0012",  // the server takes its settings through the client queue
    };
    auto t = cm_rig_trace();
    ASSERT_GE(t.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(t.begin(), t.begin() + expected.size()), expected);
    // The comparison above covers only the start of the trace, so this loop looks through all of
    // it for the four requests that version 1 must not send.
    for (const std::string &e : t) {
        EXPECT_NE(e, "dm:7009");
        EXPECT_NE(e, "dm:700B");
        EXPECT_NE(e, "dm:700D");
        EXPECT_NE(e, "dm:7018");
    }
    EXPECT_EQ(cmData->globalState, static_cast<uint32_t>(idle_s));
}

TEST_F(CmStartup, a_second_register_confirm_does_not_run_start_up_again) {
    start(1);
    // Marks the end of the log after a finished start-up, so that the trace read below holds only
    // what the repeated confirm causes.
    size_t mark = cm_rig.log.size();
    cm_rig_dm_up(0x0001, {});
    cm_rig_run(s);
    EXPECT_TRUE(cm_rig_trace(mark).empty());
}

size_t count(const std::vector<std::string> &t, const std::string &e) { return std::count(t.begin(), t.end(), e); }

// The DM request k places before the voice setting, where the scan chain
// hands over to scan enable and the synchronous registration.
const CmRigMessage *before_voice_setting(size_t k) {
    // Counts back from the first 0x0C26 among the device-manager requests; k = 0 is that request
    // itself. Too few requests before it, or none of that type, gives null, which callers must
    // check.
    auto dm = cm_rig_at(DM_QUEUE);
    for (size_t i = 0; i < dm.size(); i++) {
        if (dm[i]->type == 0x0C26) return i >= k ? dm[i - k] : nullptr;
    }
    return nullptr;
}

TEST_F(CmStartup, silent_inquiry_scan_type_write_times_out_and_its_late_answer_is_ignored) {
    // the controller never answers the inquiry-scan type write
    cm_rig.relay_echoes = true;
    auto controller = cm_rig_controller(4, kUnlistedRevision);
    // Passes every request but 0x7009 on to the normal controller, which the lambda holds as its
    // own copy.
    cm_rig.dm_responder = [controller](const CmRigMessage &m) {
        if (m.type != 0x7009) controller(m);
    };
    s = cm_rig_start();
    auto t = cm_rig_trace();
    ASSERT_EQ(t.back(), "dm:7009");
    // The two steps bracket the timeout: after 1,990,000 nothing has moved, and after 2,010,000 in
    // total the chain has gone on.
    cm_rig_advance(s, 1990000);
    EXPECT_EQ(cm_rig_trace().back(), "dm:7009");
    cm_rig_advance(s, 20000);
    t = cm_rig_trace();
    EXPECT_EQ(count(t, "dm:0C26"), 1u);  // taken as version 1: inquiry-scan activity, then the voice setting
    EXPECT_EQ(count(t, "dm:0C1E"), 1u);
    EXPECT_EQ(cmData->dmVar.hci_version, 1);
    size_t mark = cm_rig.log.size();
    // The answer arrives after the step was given up. Taking it would start the extended chain
    // from a point that has already been passed.
    cm_rig_dm_status(0x7809, 0);
    cm_rig_run(s);
    EXPECT_TRUE(cm_rig_trace(mark).empty());  // no inquiry mode write: the chain does not run twice
}

TEST_F(CmStartup, scan_type_and_mode_writes_that_fail_twice_fall_back_to_the_basic_sequence) {
    for (uint16_t failing : {uint16_t(0x7009), uint16_t(0x700B), uint16_t(0x700D)}) {
        SCOPED_TRACE(failing);
        // The chosen request fails with 0x12 every time and all others succeed, so each round
        // tests the fallback from one step alone.
        start(4, kUnlistedRevision, [failing](uint16_t request) { return request == failing ? 0x12 : 0; });
        auto t = cm_rig_trace();
        // Two writes mean one first try and one retry, after which the version is lowered to 1 and
        // the basic chain carries on.
        EXPECT_EQ(count(t, "dm:" + std::string(failing == 0x7009 ? "7009" : failing == 0x700B ? "700B" : "700D")),
                  2u);
        EXPECT_EQ(count(t, "dm:0C26"), 1u);
        EXPECT_EQ(count(t, "dm:0C14"), 0u);
        EXPECT_EQ(cmData->dmVar.hci_version, 1);
        // the second try writes 0
        ASSERT_NE(before_voice_setting(2), nullptr);
        // The basic chain ends with 0x0C1E and then 0x0C26, so two places before the latter is the
        // last try of the failing write.
        EXPECT_EQ(before_voice_setting(2)->as<DM_U8_T>()->value, 0);
        cm_rig_stop(s);
        // Each round starts a scheduler of its own. Clearing the pointer keeps TearDown from
        // stopping this one again, while a failed assertion earlier in the round leaves it set for
        // TearDown to stop.
        s = nullptr;
    }
}

TEST_F(CmStartup, activity_writes_failing_for_ever_are_retried_a_bounded_number_of_times) {
    start(1, kUnlistedRevision, [](uint16_t request) { return request == 0x0C1C || request == 0x0C1E ? 0x0D : 0; });
    auto t = cm_rig_trace();
    // Each write has a retry budget of its own: the first try plus CM_STARTUP_WRITE_RETRIES. Using
    // up both does not block start-up, as the single 0x0C26 shows.
    EXPECT_EQ(count(t, "dm:0C1C"), 1u + CM_STARTUP_WRITE_RETRIES);
    EXPECT_EQ(count(t, "dm:0C1E"), 1u + CM_STARTUP_WRITE_RETRIES);
    EXPECT_EQ(count(t, "dm:0C26"), 1u);
}

}  // namespace
