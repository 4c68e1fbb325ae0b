#pragma once
// The AV manager with its signalling and stream halves on the real
// scheduler with a driven clock, between recording stand-ins of the
// connection manager and the application (messages recorded as the
// manager's own rig records them). The rig brings the manager up with the
// audio sink role active and one signalling channel accepted.

#include <stdint.h>

#include <atomic>
#include <functional>
#include <vector>

#include "av_rig.h"
#include "avdtp_signal.h"
#include "scheduler.h"

struct AvdtpRig {
    AV_INSTANCE_T *av = nullptr;  // the manager's instance
    std::atomic<uint64_t> now_us{0};  // the SBC worker reads it too
    std::vector<AvRigMessage> cm;   // what reached CM_QUEUE
    std::vector<AvRigMessage> app;  // what reached the application queue
    // Every data request is confirmed at once unless this is cleared.
    bool cm_confirms_data = true;
    // Called for every message the connection manager or the application
    // receives, after it is recorded.
    std::function<void(const AvRigMessage &)> cm_responder;
    std::function<void(const AvRigMessage &)> app_responder;
    // A real application task on the application queue in place of the
    // recorder (set before the rig starts; nothing is recorded there then).
    TaskFn app_init = nullptr;
    TaskFn app_handler = nullptr;
    TaskFn app_deinit = nullptr;
    // Further tasks the real application talks to (the AVRCP manager's queue).
    void (*register_neighbours)(Scheduler *s) = nullptr;
};
extern AvdtpRig avdtp_rig;

constexpr uint16_t kAvdtpRigSignalCid = 0x0040;
constexpr uint16_t kAvdtpRigMediaCid = 0x0041;
extern const BdAddr kAvdtpRigPeer;

// Starts with connection 0 accepted from kAvdtpRigPeer on kAvdtpRigSignalCid at
// the given MTU and the audio sink role active; the logs start empty.
Scheduler *avdtp_rig_start(uint16_t signal_mtu = 672);
void avdtp_rig_stop(Scheduler *s);
void avdtp_rig_run(Scheduler *s);
void avdtp_rig_advance(Scheduler *s, uint64_t us);  // 10 ms steps

// To AV_QUEUE: a request of the application, a connection-manager upstream
// primitive, and the peer's bytes on a channel (CM_L2CA_DATA_IND).
void avdtp_rig_request(void *request);
void avdtp_rig_cm_up(void *prim);
void avdtp_rig_peer_sends(uint16_t cid, const Bytes &bytes);
// The accept of the media channel the stream waits for.
void avdtp_rig_media_accepted(uint16_t cid);

// Bytes of the data requests sent on a channel, in order.
std::vector<Bytes> avdtp_rig_sent_on(uint16_t cid);
// The types that reached the application, and the connection manager's
// request types, in order.
std::vector<uint16_t> avdtp_rig_app_types();
std::vector<uint16_t> avdtp_rig_cm_types();
// A stand-in sink application for app_responder: one end point (SEID 2,
// audio sink) with the SBC codec filter's capabilities; every configuration,
// open, start, suspend, close, abort and security control accepted.
void avdtp_rig_sink_application(const AvRigMessage &m);
// Frees what reached the application so far and forgets it.
void avdtp_rig_forget_app();
