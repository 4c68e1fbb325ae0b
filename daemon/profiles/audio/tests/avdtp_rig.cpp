/*
 * Runs the AV manager as a scheduler task between two recording tasks, one taking the connection
 * manager's queue and one the application's, all sharing the global avdtp_rig. Requests, upstream
 * primitives and peer bytes are posted to AV_QUEUE and worked off when avdtp_rig_run is called;
 * what the manager sends out lands in the cm and app logs and is then shown to the responders. The
 * logs own their messages until they are forgotten or the rig stops. A test starts the rig first,
 * sets responders after that, and stops it last.
 */
#include "avdtp_rig.h"

#include <string.h>

#include "tasks.h"

AvdtpRig avdtp_rig;
const BdAddr kAvdtpRigPeer = {0x123456, 0x78, 0x9ABC};

namespace {

// The scheduler's time source. Time stands still between calls of avdtp_rig_advance, so timers run
// out only when a test moves the clock.
uint64_t rig_clock() { return avdtp_rig.now_us; }

// Frees the block a request carries before the request itself, since the pointer is read from it.
// A further request type with a block of its own needs a branch here, or that block stays
// allocated.
void free_cm_message(const AvRigMessage &m)
{
    if (m.type == CM_L2CA_DATA_REQ)
        pfree(static_cast<CM_L2CA_DATA_REQ_T *>(m.payload)->payload);
    else if (m.type == CM_SDS_REGISTER_REQ)
        pfree(static_cast<CM_SDS_REGISTER_REQ_T *>(m.payload)->record);
    else if (m.type == CM_L2CA_REGISTER_REQ)
        pfree(static_cast<CM_L2CA_REGISTER_REQ_T *>(m.payload)->options);
    pfree(m.payload);
}

void free_app_message(const AvRigMessage &m)
{
    AvFreePrimitiveBuffers(m.payload);
    pfree(m.payload);
}

// Wraps avInit to keep the instance pointer, through which tests read stream states and set the
// report interval.
void manager_init(void **instance)
{
    avInit(instance);
    avdtp_rig.av = static_cast<AV_INSTANCE_T *>(*instance);
}

void manager_deinit(void **instance)
{
    avDeinit(instance);
    // Tests must not reach the instance once it is gone.
    avdtp_rig.av = nullptr;
}

// The connection manager's answers to the manager's start-up.
void answer_start_up(void *prim)
{
    const uint16_t type = static_cast<Primitive *>(prim)->type;
    if (type == CM_L2CA_REGISTER_REQ) {
        auto *cfm = static_cast<CM_L2CA_REGISTER_CFM_T *>(sched_zalloc(sizeof(CM_L2CA_REGISTER_CFM_T)));
        cfm->type = CM_L2CA_REGISTER_CFM;
        cfm->psm = AV_PSM;
        avdtp_rig_cm_up(cfm);
    } else if (type == CM_SDS_REGISTER_REQ) {
        auto *cfm = static_cast<CM_SDS_REGISTER_CFM_T *>(sched_zalloc(sizeof(CM_SDS_REGISTER_CFM_T)));
        cfm->type = CM_SDS_REGISTER_CFM;
        cfm->handle = 0x00010001;
        avdtp_rig_cm_up(cfm);
    }
}

void connection_manager(void **)
{
    uint16_t event_class;
    void *prim;
    while (sched_fetch(CM_QUEUE, &event_class, &prim)) {
        const uint16_t type = static_cast<Primitive *>(prim)->type;
        // The log takes over the message; it is not freed here, so the code below and the
        // responder can still read it.
        avdtp_rig.cm.push_back({CM_QUEUE, event_class, type, prim});
        // The confirm is posted ahead of the responder's call, so the manager sees it before
        // anything the responder posts to the same queue.
        if (type == CM_L2CA_DATA_REQ && avdtp_rig.cm_confirms_data) {
            auto *cfm = static_cast<CM_L2CA_CID_RESULT_T *>(sched_zalloc(sizeof(CM_L2CA_CID_RESULT_T)));
            cfm->type = CM_L2CA_DATA_CFM;
            cfm->cid = static_cast<CM_L2CA_DATA_REQ_T *>(prim)->cid;
            sched_post(AV_QUEUE, CM_PRIM, cfm);
        }
        answer_start_up(prim);
        // The responder gets a reference into the log, which the next recorded message may move;
        // it must not be kept beyond the call.
        if (avdtp_rig.cm_responder)
            avdtp_rig.cm_responder(avdtp_rig.cm.back());
    }
}

void application(void **)
{
    uint16_t event_class;
    void *prim;
    while (sched_fetch(A2DP_APP_QUEUE, &event_class, &prim)) {
        avdtp_rig.app.push_back({A2DP_APP_QUEUE, event_class, static_cast<Primitive *>(prim)->type, prim});
        if (avdtp_rig.app_responder)
            avdtp_rig.app_responder(avdtp_rig.app.back());
    }
}

// The caller passes the release function that fits the log, because the two kinds of message hold
// their inner blocks differently.
void forget(std::vector<AvRigMessage> &log, void (*release)(const AvRigMessage &))
{
    for (const AvRigMessage &m : log)
        release(m);
    log.clear();
}

void register_rig(Scheduler *s)
{
    sched_register_task(&AV_QUEUE, manager_deinit, manager_init, avHandler, s, 0);
    sched_register_task(&CM_QUEUE, nullptr, nullptr, connection_manager, s, 0);
    // With a real application task the recorder is not registered, so the app log stays empty and
    // app_responder is not called.
    if (avdtp_rig.app_handler != nullptr)
        sched_register_task(&A2DP_APP_QUEUE, avdtp_rig.app_deinit, avdtp_rig.app_init, avdtp_rig.app_handler, s, 0);
    else
        sched_register_task(&A2DP_APP_QUEUE, nullptr, nullptr, application, s, 0);
    if (avdtp_rig.register_neighbours != nullptr)
        avdtp_rig.register_neighbours(s);
}

}  // namespace

// Brings the manager up in steps, each run to idle before the next: registration with the
// connection manager, activation of the sink role, then the accepted signalling channel. The
// application handler and neighbours are not reset, as they are set before the start.
Scheduler *avdtp_rig_start(uint16_t signal_mtu)
{
    avdtp_rig.now_us = 0;
    // clear() frees no messages; the avdtp_rig_stop of the run before has released them.
    avdtp_rig.cm.clear();
    avdtp_rig.app.clear();
    avdtp_rig.cm_confirms_data = true;
    avdtp_rig.cm_responder = nullptr;
    avdtp_rig.app_responder = nullptr;
    // Set before the scheduler is created, so it works on the rig's time from its first moment.
    sched_set_clock_source(rig_clock);
    Scheduler *s = sched_init_with_tasks(0, register_rig);
    avdtp_rig_run(s);
    avdtp_rig_request(AvActivateReqBuild(A2DP_APP_QUEUE, AV_ROLE_AUDIO_SINK));
    avdtp_rig_run(s);
    auto *cfm = static_cast<CM_L2CA_CONNECT_CFM_T *>(sched_zalloc(sizeof(CM_L2CA_CONNECT_CFM_T)));
    cfm->type = CM_L2CA_CONNECT_ACCEPT_CFM;
    cfm->cid = kAvdtpRigSignalCid;
    cfm->local_psm = AV_PSM;
    cfm->mtu = signal_mtu;
    cfm->bd_addr = kAvdtpRigPeer;
    avdtp_rig_cm_up(cfm);
    avdtp_rig_run(s);
    // Drops the start-up traffic, so tests can count from the first message of their own.
    forget(avdtp_rig.cm, free_cm_message);
    avdtp_rig_forget_app();
    return s;
}

void avdtp_rig_stop(Scheduler *s)
{
    // Responders go first: they may hold references to a test's locals, and the last run should
    // not have them post new work.
    avdtp_rig.cm_responder = nullptr;
    avdtp_rig.app_responder = nullptr;
    // Delivers what is still queued, so it reaches the logs and is freed with them below.
    avdtp_rig_run(s);
    deinit_sched(s);
    free_sched(s);
    forget(avdtp_rig.cm, free_cm_message);
    avdtp_rig_forget_app();
    sched_set_clock_source(nullptr);
}

void avdtp_rig_run(Scheduler *s) { sched_run_until_idle(s, 10000); }

// Runs the scheduler after every step, so a timer fires within 10 ms of its due time and its
// effects precede later timers. Times round up to whole steps: 15000 advances by 20000.
void avdtp_rig_advance(Scheduler *s, uint64_t us)
{
    for (uint64_t done = 0; done < us; done += 10000) {
        avdtp_rig.now_us += 10000;
        avdtp_rig_run(s);
    }
}

void avdtp_rig_request(void *request) { sched_post(AV_QUEUE, AV_PRIM, request); }

void avdtp_rig_cm_up(void *prim) { sched_post(AV_QUEUE, CM_PRIM, prim); }

// Only posts the indication; nothing reacts until the rig runs. The length field has 16 bits, so
// at most 65535 bytes fit.
void avdtp_rig_peer_sends(uint16_t cid, const Bytes &bytes)
{
    auto *ind = static_cast<CM_L2CA_DATA_IND_T *>(sched_zalloc(sizeof(CM_L2CA_DATA_IND_T)));
    ind->type = CM_L2CA_DATA_IND;
    ind->cid = cid;
    ind->length = static_cast<uint16_t>(bytes.size());
    // An empty packet still gets a block of one byte, so its payload pointer is a real allocation
    // with length 0.
    ind->payload = static_cast<uint8_t *>(sched_alloc(bytes.empty() ? 1 : static_cast<uint32_t>(bytes.size())));
    if (!bytes.empty())
        memcpy(ind->payload, bytes.data(), bytes.size());
    avdtp_rig_cm_up(ind);
}

// The same primitive as for the signalling channel at the start, so it counts as media only once a
// stream waits for its channel.
void avdtp_rig_media_accepted(uint16_t cid)
{
    auto *cfm = static_cast<CM_L2CA_CONNECT_CFM_T *>(sched_zalloc(sizeof(CM_L2CA_CONNECT_CFM_T)));
    cfm->type = CM_L2CA_CONNECT_ACCEPT_CFM;
    cfm->cid = cid;
    cfm->local_psm = AV_PSM;
    cfm->mtu = 672;
    cfm->bd_addr = kAvdtpRigPeer;
    avdtp_rig_cm_up(cfm);
}

// Takes the rig's own channel id, not the peer's. The bytes are copied and outlast the log.
std::vector<Bytes> avdtp_rig_sent_on(uint16_t cid)
{
    std::vector<Bytes> out;
    for (const AvRigMessage &m : avdtp_rig.cm) {
        if (m.type != CM_L2CA_DATA_REQ || m.as<CM_L2CA_DATA_REQ_T>()->cid != cid)
            continue;
        const CM_L2CA_DATA_REQ_T *r = m.as<CM_L2CA_DATA_REQ_T>();
        out.emplace_back(r->payload, r->payload + r->length);
    }
    return out;
}

std::vector<uint16_t> avdtp_rig_app_types()
{
    std::vector<uint16_t> out;
    for (const AvRigMessage &m : avdtp_rig.app)
        out.push_back(m.type);
    return out;
}

std::vector<uint16_t> avdtp_rig_cm_types()
{
    std::vector<uint16_t> out;
    for (const AvRigMessage &m : avdtp_rig.cm)
        out.push_back(m.type);
    return out;
}

void avdtp_rig_forget_app() { forget(avdtp_rig.app, free_app_message); }

// Each answer repeats the label and the connection or stream of its indication, by which the
// manager matches it to the peer's command. Answers are posted, not handled on the spot, so
// calling this from the recording task is fine.
void avdtp_rig_sink_application(const AvRigMessage &m)
{
    static const uint8_t caps[] = {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x20};
    switch (m.type) {
    case AV_DISCOVER_IND: {
        const AV_SEP_INFO_T sep = {2, 0, 0, 1};
        const AV_DISCOVER_IND_T *ind = m.as<AV_DISCOVER_IND_T>();
        avdtp_rig_request(AvDiscoverResBuild(ind->connection_id, ind->label, 1, &sep));
        break;
    }
    case AV_GET_CAPABILITIES_IND: {
        const AV_GET_CAPABILITIES_IND_T *ind = m.as<AV_GET_CAPABILITIES_IND_T>();
        avdtp_rig_request(AvGetCapabilitiesResBuild(ind->connection_id, ind->label, sizeof caps, caps));
        break;
    }
    case AV_SET_CONFIGURATION_IND: {
        const AV_SET_CONFIGURATION_IND_T *ind = m.as<AV_SET_CONFIGURATION_IND_T>();
        avdtp_rig_request(AvSetConfigurationResBuild(ind->stream_handle, ind->label));
        break;
    }
    case AV_OPEN_IND:
        avdtp_rig_request(AvOpenResBuild(m.as<AV_OPEN_IND_T>()->stream_handle, m.as<AV_OPEN_IND_T>()->label));
        break;
    // Both indications share one layout, and the whole list is handed back, so every stream the
    // peer named is accepted.
    case AV_START_IND:
    case AV_SUSPEND_IND: {
        const AV_STREAM_LIST_T *ind = m.as<AV_STREAM_LIST_T>();
        avdtp_rig_request(m.type == AV_START_IND ? AvStartResBuild(ind->label, ind->count, ind->list)
                                              : AvSuspendResBuild(ind->label, ind->count, ind->list));
        break;
    }
    case AV_CLOSE_IND:
        avdtp_rig_request(AvCloseResBuild(m.as<AV_CLOSE_IND_T>()->stream_handle, m.as<AV_CLOSE_IND_T>()->label));
        break;
    case AV_ABORT_IND:
        avdtp_rig_request(AvAbortResBuild(m.as<AV_ABORT_IND_T>()->stream_handle, m.as<AV_ABORT_IND_T>()->label));
        break;
    case AV_SECURITY_CONTROL_IND: {
        const AV_SECURITY_CONTROL_IND_T *ind = m.as<AV_SECURITY_CONTROL_IND_T>();
        // The peer's own data is sent back as the answer.
        avdtp_rig_request(AvSecurityControlResBuild(ind->stream_handle, ind->label, ind->length, ind->data));
        break;
    }
    // Stream data and other indications that expect no answer end here.
    default:
        break;
    }
}
