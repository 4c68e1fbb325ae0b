#pragma once
// The BNEP task on the real scheduler over the recording L2CAP stand-in,
// with recorders for its user (CM_QUEUE), a listener (SD_QUEUE) and the
// device manager, on a driven clock.

#include <stdint.h>

#include <vector>

#include "bnep_prim.h"
#include "l2cap_user_mock.h"
#include "scheduler.h"

struct BnepRig {
    uint64_t now_us = 0;
    std::vector<void *> user;      // BNEP primitives to the user
    std::vector<void *> listener;  // BNEP primitives to the listener queue
    std::vector<uint16_t> dm;      // device-manager request types
};
extern BnepRig bnep_rig;

Scheduler *bnep_rig_start();
void bnep_rig_stop(Scheduler *s);
void bnep_rig_run(Scheduler *s);
void bnep_rig_advance(Scheduler *s, uint64_t us);
void bnep_rig_post(Scheduler *s, void *request);  // to the BNEP task, then run
void bnep_rig_clear();  // frees what the recorders hold

// Registers the user with the given local address and BNEP_REG_* flags, and
// lets incoming connections in with the given accept flags.
void bnep_rig_register(Scheduler *s, const BdAddr &local, uint16_t reg_flags, uint32_t accept_flags);
// A peer opens cid and both directions configure at MTU 1691.
void bnep_rig_incoming(Scheduler *s, uint16_t cid, const BdAddr &peer);

Bytes bnep_setup_request(uint16_t dst, uint16_t src);
Bytes bnep_mac(const BdAddr &addr);
