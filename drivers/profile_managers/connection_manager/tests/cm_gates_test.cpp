// The gates: requests made before start-up are answered after it in
// arrival order, one device-manager operation at a time; bad input never
// leaves a gate held.
#include <gtest/gtest.h>

#include "cm_rig.h"
#include "dm_prim.h"

namespace {

// s stays null until a test starts the rig, which TearDown relies on. Tests that need start-up to
// hang call cm_rig_start themselves, without the controller that start() installs.
class CmGates : public ::testing::Test {
protected:
    void TearDown() override {
        if (s) cm_rig_stop(s);
    }
    void start(uint8_t hci_version = 4) {
        cm_rig.relay_echoes = true;
        cm_rig.dm_responder = cm_rig_controller(hci_version, 5);
        s = cm_rig_start();
    }
    Scheduler *s = nullptr;
};

CM_U16_REQ_T *page_timeout_req(uint16_t queue, uint16_t value) {
    auto *r = static_cast<CM_U16_REQ_T *>(sched_zalloc(sizeof(CM_U16_REQ_T)));
    r->type = CM_WRITE_PAGE_TIMEOUT_REQ;
    r->queue = queue;
    r->value = value;
    return r;
}

// While start-up holds the device manager gate, even version requests are saved. The expected
// trace mixes both users to show that the order is kept across them, not just per user.
TEST_F(CmGates, requests_before_ready_are_answered_after_it_in_arrival_order) {
    cm_rig.relay_echoes = true;
    s = cm_rig_start();  // no controller: start-up waits for the registration confirm
    const uint16_t a = cm_rig_user_a(), b = cm_rig_user_b();
    cm_rig_post_request(CmReadLocalVersionReqBuild(a));
    cm_rig_post_request(page_timeout_req(b, 0x2000));
    cm_rig_post_request(CmReadLocalVersionReqBuild(a));
    cm_rig_run(s);
    EXPECT_TRUE(cm_rig_at(a).empty());
    EXPECT_TRUE(cm_rig_at(b).empty());

    cm_rig_cm_ready(s, 4);
    EXPECT_EQ(cm_rig_user_trace(), (std::vector<std::string>{"a:8037", "b:802D", "a:8037"}));
    EXPECT_EQ(cm_rig_at(DM_QUEUE).back()->type, 0x0C18);  // the page timeout of b, after start-up's
    EXPECT_EQ(cm_rig_at(DM_QUEUE).back()->as<DM_U16_T>()->value, 0x2000);
    EXPECT_EQ(cm_rig_at(a)[0]->as<CM_READ_LOCAL_VERSION_CFM_T>()->hci_version, 4);
}

TEST_F(CmGates, a_second_dm_request_goes_out_only_after_the_first_answer) {
    start();
    cm_rig_cm_ready(s, 4);
    const uint16_t a = cm_rig_user_a(), b = cm_rig_user_b();
    // From here the test answers by hand, so the first request keeps the gate until its confirm is
    // fed in.
    cm_rig.dm_responder = nullptr;
    size_t mark = cm_rig.log.size();
    cm_rig_post_request(page_timeout_req(a, 0x1000));
    cm_rig_post_request(page_timeout_req(b, 0x3000));
    cm_rig_run(s);
    EXPECT_EQ(cm_rig_trace(mark), (std::vector<std::string>{"dm:0C18"}));
    cm_rig_dm_status(0x0C4F, 0);
    cm_rig_run(s);
    // The mark is not moved, so the trace grows. It shows that the first user is answered before
    // the second request leaves.
    EXPECT_EQ(cm_rig_trace(mark), (std::vector<std::string>{"dm:0C18", "a:802D", "dm:0C18"}));
    cm_rig_dm_status(0x0C4F, 0x0C);
    cm_rig_run(s);
    auto at_b = cm_rig_at(b);
    ASSERT_EQ(at_b.size(), 1u);
    // The failure status 0x0C reaches the user as result 20, and it goes to b, whose request was
    // the one outstanding.
    EXPECT_EQ(at_b[0]->as<CM_RESULT_CFM_T>()->result, 20);
    EXPECT_EQ(cm_rig_at(DM_QUEUE).back()->as<DM_U16_T>()->value, 0x3000);
}

TEST_F(CmGates, bad_input_is_dropped_and_leaves_no_gate_held) {
    start();
    cm_rig_cm_ready(s, 4);
    const uint16_t a = cm_rig_user_a();
    size_t mark = cm_rig.log.size();
    // an answer nobody asked for, an unknown CM type, a gated type without
    // a handler, a device-manager type nobody handles, a stray relay answer
    cm_rig_dm_status(0x0C4F, 0);
    auto *unknown = static_cast<CM_TYPE_ONLY_T *>(sched_zalloc(sizeof(CM_TYPE_ONLY_T) + 8));
    unknown->type = 0x7777;
    cm_rig_post_request(unknown);
    auto *unhandled = static_cast<CM_QUEUE_ONLY_T *>(sched_zalloc(sizeof(CM_QUEUE_ONLY_T) + 16));
    unhandled->type = CM_L2CA_SCO_DISCONNECT_REQ;
    unhandled->queue = a;
    cm_rig_post_request(unhandled);
    cm_rig_dm_status(0x7FFE, 0);
    cm_rig_relay_answer(17, {0, 0, 5, 0, 1, 0, 0, 0, 0, 0});
    cm_rig_run(s);
    // None of the five inputs may produce a message, not even an error to user a, who is named in
    // the unhandled request.
    EXPECT_TRUE(cm_rig_trace(mark).empty());
    // the DM gate is free: a request goes straight out
    cm_rig_post_request(CmReadLocalVersionReqBuild(a));
    cm_rig_run(s);
    // The version is answered without a message to the device manager, yet a held gate would have
    // saved the request and left the trace empty.
    EXPECT_EQ(cm_rig_trace(mark), (std::vector<std::string>{"a:8037"}));
}

// The relay echoes each message back, so the tag at offset 4 shows whose request an answer belongs
// to.
TEST_F(CmGates, pass_through_answer_goes_to_its_requester_and_frees_the_gate) {
    start();
    cm_rig_cm_ready(s, 4);
    const uint16_t a = cm_rig_user_a(), b = cm_rig_user_b();
    auto bytes = [](uint8_t tag) {
        auto *m = static_cast<uint8_t *>(sched_zalloc(18));
        const uint8_t header[] = {0, 0, 9, 0, tag, 0, 0x03, 0x70, 0, 0};
        memcpy(m, header, sizeof header);
        return m;
    };
    cm_rig.relay_echoes = true;
    size_t mark = cm_rig.log.size();
    cm_rig_post_request(CmHciPassThroughReqBuild(a, bytes(1)));
    cm_rig_post_request(CmHciPassThroughReqBuild(b, bytes(2)));
    cm_rig_run(s);
    auto t = cm_rig_trace(mark);
    // Four entries with the answers second and fourth mean that b's request left only after a was
    // answered; had both gone out together, entry 1 would not be an answer.
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[1], "a:8042");
    EXPECT_EQ(t[3], "b:8042");
    auto *cfm = cm_rig_at(b)[0]->as<CM_BYTES_CFM_T>();
    ASSERT_EQ(cfm->length, 18);
    EXPECT_EQ(cfm->bytes[4], 2);
}

// Of 500 requests 200 are saved. The other 300 are dropped without an answer, as the final count
// at the user shows.
TEST_F(CmGates, a_flood_on_a_held_gate_is_cut_at_the_save_queue_limit) {
    s = cm_rig_start();  // start-up never ends: the DM gate stays held
    for (int i = 0; i < 500; i++) cm_rig_post_request(CmReadLocalVersionReqBuild(cm_rig_user_a()));
    cm_rig_run(s);
    uint32_t saved = 0;
    // The save queue is a list of chunks, so the total is the sum of their counts.
    for (const SaveQueueChunk *c = cmData->dmVar.save_queue; c != nullptr; c = c->next) saved += c->count;
    EXPECT_EQ(saved, 200u);
    cm_rig_cm_ready(s, 4);
    EXPECT_EQ(cm_rig_at(cm_rig_user_a()).size(), 200u);
}

}  // namespace
