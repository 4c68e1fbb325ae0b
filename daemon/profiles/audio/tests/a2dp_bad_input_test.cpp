// A phone that goes away at any step, sends media for a stream it closed
// or reconfigures while streaming: no record stays taken, no buffer is
// left, the worker is never left holding anything.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "a2dp_media.h"
#include "av_api.h"
#include "a2dp_rig.h"

namespace {

struct Step {
    const char *name;
    std::function<void(Scheduler *, SbcSource &)> run;
};

// Held from a media burst until the phone is gone: the worker stops at its
// first write with the rest of the burst still queued.
std::unique_lock<std::mutex> g_worker_held(a2dp_rig.data_gate, std::defer_lock);

void media_burst(Scheduler *s, SbcSource &phone) {
    g_worker_held.lock();
    for (int i = 0; i < 10; i++) a2dp_rig_media(s, phone.packet(4));
}

const Step kSteps[] = {
    {"connected", [](Scheduler *s, SbcSource &) { a2dp_rig_connect_ind(s); }},
    {"configured", [](Scheduler *s, SbcSource &) { a2dp_rig_set_configuration_ind(s, 1, a2dp_rig_sbc_configuration()); }},
    {"opened", [](Scheduler *s, SbcSource &) { a2dp_rig_stream_ind(s, AV_OPEN_IND, 2); }},
    {"started", [](Scheduler *s, SbcSource &) { a2dp_rig_list_ind(s, AV_START_IND, 3, {kA2dpRigStream}); }},
    {"streaming with packets queued", media_burst},
    {"suspended", [](Scheduler *s, SbcSource &) { a2dp_rig_list_ind(s, AV_SUSPEND_IND, 4, {kA2dpRigStream}); }},
};

TEST(A2dpBadInput, a_disconnect_after_any_step_leaves_no_record_buffer_or_queued_packet) {
    const size_t steps = sizeof kSteps / sizeof kSteps[0];
    for (size_t last = 0; last < steps; last++) {
        SCOPED_TRACE(std::string("gone after ") + kSteps[last].name);
        Scheduler *s = a2dp_rig_start();
        const long before = a2dp_rig_live_blocks();
        SbcSource phone;
        for (size_t i = 0; i <= last; i++) kSteps[i].run(s, phone);
        auto *gone = a2dp_rig_prim<AV_DISCONNECT_IND_T>(AV_DISCONNECT_IND);
        a2dp_rig_up(gone);
        a2dp_rig_run(s);
        if (g_worker_held.owns_lock()) g_worker_held.unlock();
        A2DP_INSTANCE_T *inst = a2dp_instance;
        for (const A2DP_CONN_T &c : inst->conns) {
            EXPECT_EQ(c.in_use, 0);
            EXPECT_EQ(c.state, A2DP_ST_IDLE);
        }
        for (uint8_t in_use : inst->local_in_use) EXPECT_EQ(in_use, 0);
        for (uint8_t i = 0; i < inst->chain_length; i++) EXPECT_EQ(inst->chain[i]->state, FILTER_IDLE);
        EXPECT_EQ(get_a2dp_state(), 0);
        a2dp_rig_forget();
        // The filter instance the connection made went with it.
        EXPECT_TRUE(a2dp_rig_wait_live_blocks(before)) << a2dp_rig_live_blocks() - before;
        // The phone comes back and streams again.
        SbcSource again;
        for (size_t i = 0; i < 4; i++) kSteps[i].run(s, again);
        a2dp_rig_media(s, again.packet(4));
        EXPECT_TRUE(a2dp_rig_worker_idle());
        a2dp_rig_stop(s);
    }
}

TEST(A2dpBadInput, media_for_a_closed_or_aborted_stream_is_freed_unread) {
    Scheduler *s = a2dp_rig_start();
    a2dp_rig_phone_streams(s);
    a2dp_rig_forget();
    SbcSource phone;
    const long before = a2dp_rig_live_blocks();
    a2dp_rig_stream_ind(s, AV_CLOSE_IND, 5);
    a2dp_rig_media(s, phone.packet(4));
    a2dp_rig_set_configuration_ind(s, 6, a2dp_rig_sbc_configuration());
    a2dp_rig_stream_ind(s, AV_OPEN_IND, 7);
    a2dp_rig_stream_ind(s, AV_ABORT_IND, 8);
    a2dp_rig_media(s, phone.packet(4));
    auto *other = a2dp_rig_prim<AV_STREAM_DATA_IND_T>(AV_STREAM_DATA_IND);
    other->stream_handle = 3;  // a stream that was never ours
    other->length = 20;
    other->packet = static_cast<uint8_t *>(sched_zalloc(20));
    a2dp_rig_up(other);
    a2dp_rig_run(s);
    ASSERT_TRUE(a2dp_rig_worker_idle());
    a2dp_rig_forget();
    EXPECT_EQ(a2dp_rig_live_blocks(), before);
    {
        std::lock_guard<std::mutex> hold(a2dp_rig.sockets);
        EXPECT_EQ(a2dp_rig.data_writes, 0u);
    }
    a2dp_rig_stop(s);
}

}  // namespace
