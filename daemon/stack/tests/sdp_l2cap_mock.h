#pragma once
// The SDP tasks over the recording L2CAP stand-in: keeps every request the
// SDP tasks post and plays the peer's upstream primitives.

#include <stdint.h>

#include <vector>

#include "l2cap_user_mock.h"
#include "scheduler.h"
#include "sdp_prim.h"

struct SdpRig {
    std::vector<void *> app;  // SDP primitives reaching the application queue
    uint64_t now_us = 0;
    uint8_t spp_connected = 0, spp_disconnects = 0;
};
extern SdpRig sdp_rig;

// Scheduler with the SDP tasks, the recorder and an application queue (CM_QUEUE).
Scheduler *sdp_rig_start();
void sdp_rig_stop(Scheduler *s);
void sdp_rig_run(Scheduler *s);
void sdp_rig_advance(Scheduler *s, uint64_t us);
inline std::vector<L2capSent> sdp_rig_take() { return l2cap_mock_take(); }
inline std::vector<Bytes> sdp_rig_writes(const std::vector<L2capSent> &sent) { return l2cap_mock_writes(sent); }
