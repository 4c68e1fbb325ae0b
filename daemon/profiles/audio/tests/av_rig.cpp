/*
 * Registers the AV task next to three recording queues, so that what it posts lands in av_rig.log
 * and its calls to the signalling and media functions land in av_rig.halves. A test calls
 * av_rig_start, posts messages through the helpers, lets av_rig_run deliver them and reads the
 * results. Most helpers only post; av_rig_psm_registered also runs the scheduler. All state sits
 * in the one global av_rig, so only one rig can exist at a time. The log owns its payloads until
 * av_rig_clear, which both start and stop call.
 */
#include "av_rig.h"

#include <stdio.h>
#include <string.h>

#include "cm_answers.h"
#include "tasks.h"

// Global because the clock callback and the task functions have no parameter through which a rig
// could be passed.
AvRig av_rig;

namespace {

uint64_t rig_clock() { return av_rig.now_us; }

// The queue decides which side's routine knows the payload's buffers: records sent to the
// connection manager go one way, those for the two upper queues the other. The buffers go before
// the payload that points to them.
void free_logged(const AvRigMessage &m) {
    if (m.queue == CM_QUEUE) {
        cm_free_request_buffers(m.type, m.payload);
    } else {
        AvFreePrimitiveBuffers(m.payload);
    }
    pfree(m.payload);
}

// A task handler gets no queue argument, so each queue needs a function of its own. The parameter
// is the variable's address, and the id is read when the handler runs rather than at compile time.
template <uint16_t *Queue>
void recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(*Queue, &event_class, &payload)) {
        // A message without a payload has no type to read, so it leaves no trace in the log.
        if (payload == nullptr) continue;
        av_rig.log.push_back({*Queue, event_class, static_cast<Primitive *>(payload)->type, payload});
    }
}

// Wraps avInit to keep a pointer to the instance, which the scheduler would otherwise hold alone.
void rig_av_init(void **instance) {
    avInit(instance);
    av_rig.av = static_cast<AV_INSTANCE_T *>(*instance);
}

void register_rig(Scheduler *s) {
    sched_register_task(&AV_QUEUE, avDeinit, rig_av_init, avHandler, s, 0);
    sched_register_task(&CM_QUEUE, nullptr, nullptr, recorder<&CM_QUEUE>, s, 0);
    sched_register_task(&A2DP_APP_QUEUE, nullptr, nullptr, recorder<&A2DP_APP_QUEUE>, s, 0);
    sched_register_task(&AVRCP_QUEUE, nullptr, nullptr, recorder<&AVRCP_QUEUE>, s, 0);
}

}  // namespace

uint16_t av_rig_app() { return A2DP_APP_QUEUE; }
uint16_t av_rig_stream() { return AVRCP_QUEUE; }

// Old records and callbacks are cleared and the clock is installed before the tasks are created,
// so avInit already sees rig time starting at 0. The closing run delivers what initialisation
// posted, so those messages are in the log when a test begins.
Scheduler *av_rig_start() {
    av_rig_clear();
    av_rig.halves.clear();
    av_rig.now_us = 0;
    av_rig.on_command = nullptr;
    sched_set_clock_source(rig_clock);
    Scheduler *s = sched_init_with_tasks(0, register_rig);
    av_rig_run(s);
    return s;
}

// Runs the scheduler first, so that waiting messages reach the log and are freed with it. Pointers
// obtained from the log or from av_rig.av are dead afterwards.
void av_rig_stop(Scheduler *s) {
    av_rig_run(s);
    deinit_sched(s);
    free_sched(s);
    av_rig_clear();
    av_rig.av = nullptr;
    av_rig.on_command = nullptr;
    sched_set_clock_source(nullptr);
}

void av_rig_run(Scheduler *s) { sched_run_until_idle(s, 10000); }

// Rounds up to whole steps: 25000 us moves the clock by 30000, and 0 does nothing. The scheduler
// runs after each step, so work due at one step is done before time moves on.
void av_rig_advance(Scheduler *s, uint64_t us) {
    for (uint64_t done = 0; done < us; done += 10000) {
        av_rig.now_us += 10000;
        av_rig_run(s);
    }
}

std::vector<std::string> av_rig_trace(size_t from) {
    std::vector<std::string> out;
    char line[32];
    for (size_t i = from; i < av_rig.log.size(); i++) {
        const AvRigMessage &m = av_rig.log[i];
        const char *who = m.queue == CM_QUEUE ? "cm" : m.queue == A2DP_APP_QUEUE ? "app" : "stream";
        snprintf(line, sizeof line, "%s:%04X", who, m.type);
        out.push_back(line);
    }
    return out;
}

// The pointers lead into the log's vector, which may move when it grows and is emptied by
// av_rig_clear. Fetch them again after running the scheduler.
std::vector<const AvRigMessage *> av_rig_at(uint16_t queue, uint16_t type) {
    std::vector<const AvRigMessage *> out;
    for (const AvRigMessage &m : av_rig.log) {
        if (m.queue == queue && m.type == type) out.push_back(&m);
    }
    return out;
}

const AvRigMessage *av_rig_last(uint16_t queue, uint16_t type) {
    auto all = av_rig_at(queue, type);
    return all.empty() ? nullptr : all.back();
}

void av_rig_clear() {
    for (const AvRigMessage &m : av_rig.log) free_logged(m);
    av_rig.log.clear();
}

void av_rig_post(uint16_t event_class, void *payload) { sched_post(AV_QUEUE, event_class, payload); }

// Gives a distinct address per n: 5 becomes LAP 0x100005 and UAP 5. The UAP repeats after 256, but
// the LAP still differs.
BdAddr av_rig_addr(uint32_t n) { return BdAddr{0x100000u + n, static_cast<uint8_t>(n), 0x2200}; }

void av_rig_psm_registered(Scheduler *s) {
    auto *cfm = cm_up<CM_L2CA_REGISTER_CFM_T>(CM_L2CA_REGISTER_CFM);
    cfm->psm = AV_PSM;
    av_rig_post(CM_PRIM, cfm);
    av_rig_run(s);
}

void av_rig_record_cfm(uint16_t type, uint32_t handle, uint8_t result) {
    av_rig_post(CM_PRIM, cm_answer_record(type, handle, result));
}

void av_rig_channel_cfm(uint16_t type, uint16_t cid, uint8_t result, const BdAddr &peer, uint16_t mtu) {
    av_rig_post(CM_PRIM, cm_answer_channel(type, cid, result, AV_PSM, peer, mtu));
}

void av_rig_cancel_accept_cfm(uint8_t result) { av_rig_post(CM_PRIM, cm_answer_cancel_accept(AV_PSM, result)); }

void av_rig_disconnect_ind(uint16_t cid, uint8_t reason) {
    av_rig_post(CM_PRIM, cm_answer_cid(CM_L2CA_DISCONNECT_IND, cid, reason));
}

void av_rig_mode_ind(uint16_t cid, uint8_t mode) { av_rig_post(CM_PRIM, cm_answer_mode(cid, mode)); }

void av_rig_data_ind(uint16_t cid, const Bytes &bytes) {
    auto *ind = cm_up<CM_L2CA_DATA_IND_T>(CM_L2CA_DATA_IND);
    ind->cid = cid;
    ind->length = static_cast<uint16_t>(bytes.size());
    // One byte more than needed, so an empty packet still gets a real block; length keeps the true
    // size.
    ind->payload = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(bytes.size() + 1)));
    memcpy(ind->payload, bytes.data(), bytes.size());
    av_rig_post(CM_PRIM, ind);
}

void av_rig_data_cfm(uint16_t cid) { av_rig_post(CM_PRIM, cm_answer_cid(CM_L2CA_DATA_CFM, cid, 0)); }

// ---- the signalling and media halves, recorded ----

namespace {
// Writes the value as at least four hex digits, so command 5 is recorded as "command:0005".
void half(const char *what, unsigned value) {
    char line[48];
    snprintf(line, sizeof line, "%s:%04X", what, value);
    av_rig.halves.push_back(line);
}
}  // namespace

extern "C" void avSignalSendCommand(AV_INSTANCE_T *av, void *request) {
    half("command", static_cast<Primitive *>(request)->type);
    // Called after recording, so entries caused by the callback follow the command that set it
    // off.
    if (av_rig.on_command) av_rig.on_command(av, request);
}
extern "C" void avSignalSendResponse(AV_INSTANCE_T *, void *response) {
    half("response", static_cast<Primitive *>(response)->type);
}
extern "C" void avSignalReceive(AV_INSTANCE_T *, uint8_t connection_id, CM_L2CA_DATA_IND_T *) {
    half("signal-in", connection_id);
}
extern "C" void avSignalDataSent(AV_INSTANCE_T *, uint8_t connection_id) { half("signal-sent", connection_id); }
extern "C" void avStreamSendMedia(AV_INSTANCE_T *, AV_STREAM_DATA_REQ_T *request) {
    half("media-out", request->stream_handle);
}
extern "C" void avMediaDataSent(AV_INSTANCE_T *, uint8_t stream_handle) { half("media-sent", stream_handle); }
extern "C" void avMediaConnectCfm(AV_INSTANCE_T *, CM_L2CA_CONNECT_CFM_T *cfm) { half("media-cfm", cfm->cid); }
extern "C" void avMediaAcceptCfm(AV_INSTANCE_T *, CM_L2CA_CONNECT_CFM_T *cfm) { half("media-accept", cfm->cid); }
extern "C" void avMediaCancelAcceptCfm(AV_INSTANCE_T *, CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM_T *cfm) {
    half("media-cancel", cfm->result);
}
extern "C" void avMediaClosed(AV_INSTANCE_T *, uint8_t stream_handle, CM_L2CA_CID_RESULT_T *) {
    half("media-closed", stream_handle);
}
// Does more than record: it also puts the stream back to idle with no label. The handle is used as
// an index unchecked, so it must be a valid one.
extern "C" void avStreamRelease(AV_INSTANCE_T *av, uint8_t stream_handle) {
    half("release", stream_handle);
    av->streams[stream_handle].state = AV_STREAM_IDLE;
    av->streams[stream_handle].label = AV_LABEL_NONE;
}
