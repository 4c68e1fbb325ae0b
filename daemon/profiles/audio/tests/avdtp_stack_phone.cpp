/*
 * Runs the AV manager and a small recording application as two scheduler tasks on top of the
 * simulated stack, and builds the scripts for the phone's side. up() has to come first: it empties
 * the shared recording, registers both tasks, asks for the sink role and turns the clock until the
 * manager listens, then takes the counts that the *_since_up() methods subtract. During run() the
 * application task notes each message in avdtp_stack_app before the rig's sink answers it.
 */
#include "avdtp_stack_phone.h"

#include "av_manager.h"
#include "avdtp_rig.h"
#include "dm_acl.h"
#include "tasks.h"

AvdtpStackApp avdtp_stack_app;

using sim::Script;
using sim::Step;

namespace {

AV_INSTANCE_T *g_av = nullptr;

void manager_init(void **instance) {
    avInit(instance);
    g_av = static_cast<AV_INSTANCE_T *>(*instance);
}

void manager_deinit(void **instance) {
    avDeinit(instance);
    g_av = nullptr;
}

// Notes each message and lets the rig's stand-in sink answer it.
void application(void **) {
    uint16_t event_class = 0;
    void *prim = nullptr;
    while (sched_fetch(A2DP_APP_QUEUE, &event_class, &prim)) {
        const uint16_t type = static_cast<Primitive *>(prim)->type;
        avdtp_stack_app.types.push_back(type);
        if (type == AV_STREAM_DATA_IND) {
            const auto *d = static_cast<const AV_STREAM_DATA_IND_T *>(prim);
            // The bytes are copied because prim is released at the end of this round.
            if (d->stream_handle == 0) avdtp_stack_app.stream_data.emplace_back(d->packet, d->packet + d->length);
        }
        if (event_class == AV_PRIM) avdtp_rig_sink_application(AvRigMessage{A2DP_APP_QUEUE, event_class, type, prim});
        AvFreePrimitiveBuffers(prim);
        pfree(prim);
    }
}

void register_audio(Scheduler *s) {
    sched_register_task(&AV_QUEUE, manager_deinit, manager_init, avHandler, s, 0);
    sched_register_task(&A2DP_APP_QUEUE, nullptr, nullptr, application, s, 0);
}

}  // namespace

bool AvdtpStackPhone::up(const std::string &capture) {
    avdtp_stack_app = AvdtpStackApp{};
    if (!stack.up(nullptr, register_audio)) return false;
    if (!capture.empty() && !stack.wire->capture(capture)) return false;
    sched_post(AV_QUEUE, AV_PRIM, AvActivateReqBuild(A2DP_APP_QUEUE, AV_ROLE_AUDIO_SINK));
    // Waits at most 20 steps of 10 ms, 200 ms of driven time, and stops early once the accept is
    // outstanding. g_av stays null until manager_init has run, hence the test before it is read.
    for (int i = 0; i < 20 && (g_av == nullptr || !g_av->accept_outstanding); i++) {
        stack.h->advance_us(10000);
        if (!stack.wire->pump()) return false;
    }
    // The device manager's link-power clock starts at its first use and
    // runs for the stack's life: started here, it counts among the start's.
    (void)dm_acl_now_ticks();
    blocks_at_up = hf_user_phone_live_blocks();
    timers_at_up = hf_user_phone_timers(stack);
    return g_av != nullptr && g_av->accept_outstanding && g_av->record_handle[AV_ROLE_AUDIO_SINK] != 0;
}

AvdtpStackPhone::~AvdtpStackPhone() = default;

bool AvdtpStackPhone::run(int tenths) {
    // The result is kept so that the settle also runs after a script that did not finish.
    const bool played = stack.run_until_played(tenths);
    for (int i = 0; i < 10; i++) {
        stack.h->advance_us(10000);
        if (!stack.wire->pump()) return false;
    }
    return played;
}

AV_INSTANCE_T *AvdtpStackPhone::av() const { return g_av; }

long AvdtpStackPhone::blocks_since_up() const { return hf_user_phone_live_blocks() - blocks_at_up; }

long AvdtpStackPhone::timers_since_up() const { return static_cast<long>(hf_user_phone_timers(stack)) - timers_at_up; }

Script avdtp_stack_signalling_open() {
    Script s = sim::phone_script("incoming");
    const Script open = sim::l2cap_incoming_channel(25, 0x0041);
    s.insert(s.end(), open.begin(), open.end());
    return s;
}

Script avdtp_stack_media_open() { return sim::l2cap_incoming_channel(25, 0x0042); }

Script avdtp_stack_channel_close(uint16_t phone_cid) {
    // The two sides number channels separately: the phone's 0x0041 is the host's 0x0040, while the
    // host's own 0x0041 is the media channel, the phone's 0x0042.
    const uint16_t host_cid = phone_cid == 0x0041 ? kAvdtpStackSignalCid : kAvdtpStackMediaCid;
    return {
        {Step::send, "l2cap_disconnect_req", {{"dcid", host_cid}, {"scid", phone_cid}}, {}},
        {Step::expect, "l2cap_disconnect_rsp", {}, {}},
    };
}
