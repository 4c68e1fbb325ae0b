/*
 * Runs the BNEP task on a scheduler whose other queues are drained by recorders, so a test can
 * post requests, play the peer and inspect what came out. State lives in the global bnep_rig and
 * in the L2CAP mock's globals, so one rig can run at a time. Start, register, exchange traffic,
 * then stop; time moves only through bnep_rig_advance.
 */
#include "bnep_rig.h"

#include "bnep_lib.h"
#include "dm_lib.h"
#include "tasks.h"

BnepRig bnep_rig;

namespace {

uint64_t rig_clock() { return bnep_rig.now_us; }

// The fetched payloads now belong to the vector and stay alive until bnep_rig_clear frees them.
void keep(QueueId queue, std::vector<void *> &into) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(queue, &event_class, &payload)) into.push_back(payload);
}

void user_recorder(void **) { keep(CM_QUEUE, bnep_rig.user); }
void listener_recorder(void **) { keep(SD_QUEUE, bnep_rig.listener); }

void dm_recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    // Only the type is kept, so the request is freed here at once.
    while (sched_fetch(DM_QUEUE, &event_class, &payload)) {
        bnep_rig.dm.push_back(static_cast<Primitive *>(payload)->type);
        dm_free_down_prim(payload);
    }
}

void register_rig(Scheduler *s) {
    sched_register_task(&L2CA_IF_QUEUE, nullptr, nullptr, l2cap_mock_recorder, s, 0);
    sched_register_task(&BNEP_QUEUE, bnep_deinit, bnep_init, bnep_handler, s, 0);
    sched_register_task(&CM_QUEUE, nullptr, nullptr, user_recorder, s, 0);
    sched_register_task(&SD_QUEUE, nullptr, nullptr, listener_recorder, s, 0);
    sched_register_task(&DM_QUEUE, nullptr, nullptr, dm_recorder, s, 0);
}

}  // namespace

void bnep_rig_clear() {
    for (void *p : bnep_rig.user) bnep_free_prim(p);
    for (void *p : bnep_rig.listener) bnep_free_prim(p);
    bnep_rig.user.clear();
    bnep_rig.listener.clear();
    bnep_rig.dm.clear();
    l2cap_mock_sent.clear();
}

Scheduler *bnep_rig_start() {
    bnep_rig_clear();
    // The vectors hold raw pointers, so they had to be freed by the clear above before this
    // assignment drops them.
    bnep_rig = BnepRig{};
    l2cap_mock_user = &BNEP_QUEUE;
    l2cap_mock_psm = 15;
    sched_set_clock_source(rig_clock);
    Scheduler *s = sched_init_with_tasks(0, register_rig);
    bnep_rig_run(s);
    return s;
}

// Pending work runs first so that its primitives reach the recorders, where the final clear frees
// them.
void bnep_rig_stop(Scheduler *s) {
    bnep_rig_run(s);
    deinit_sched(s);
    free_sched(s);
    bnep_rig_clear();
    sched_set_clock_source(nullptr);
}

void bnep_rig_run(Scheduler *s) { sched_run_until_idle(s, 1000); }

void bnep_rig_advance(Scheduler *s, uint64_t us) {
    bnep_rig.now_us += us;
    bnep_rig_run(s);
}

void bnep_rig_post(Scheduler *s, void *request) {
    sched_post(BNEP_QUEUE, BNEP_PRIM, request);
    bnep_rig_run(s);
}

void bnep_rig_register(Scheduler *s, const BdAddr &local, uint16_t reg_flags, uint32_t accept_flags) {
    BNEP_REGISTER_REQ_T *reg = bnep_register_req(0, 0, 0, CM_QUEUE, &local);
    reg->flags = reg_flags;
    bnep_rig_post(s, reg);
    bnep_rig_post(s, bnep_connect_req(accept_flags | BNEP_FLAG_ACCEPT, nullptr));
    // Drops the confirmations of both requests, so a test starts with empty recorders.
    bnep_rig_clear();
}

void bnep_rig_incoming(Scheduler *s, uint16_t cid, const BdAddr &peer) {
    peer_connect_ind(cid, peer, 1);
    // The option value is little-endian: 9B 06 is 0x069B, or 1691.
    peer_config_ind(cid, {0x01, 0x02, 0x9B, 0x06}, 0);
    peer_config_cfm(cid, 0, 0);
    bnep_rig_run(s);
}

Bytes bnep_setup_request(uint16_t dst, uint16_t src) {
    return {0x01, 0x01, 0x02, uint8_t(dst >> 8), uint8_t(dst), uint8_t(src >> 8), uint8_t(src)};
}

// Most significant byte first: lap 0x445566, uap 0x33 and nap 0x0222 give 02 22 33 44 55 66.
Bytes bnep_mac(const BdAddr &addr) {
    return {uint8_t(addr.nap >> 8), uint8_t(addr.nap), addr.uap,
            uint8_t(addr.lap >> 16), uint8_t(addr.lap >> 8), uint8_t(addr.lap)};
}
