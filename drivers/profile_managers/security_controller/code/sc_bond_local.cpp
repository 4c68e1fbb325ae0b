// Bonding started by the head unit: dedicated bonding through the device
// manager, its confirm, and the cancel the pairing application sends ahead
// of a new bond.
#include <android/log.h>

#include "cm_prim.h"
#include "cm_sc_prim.h"
#include "dm_sm.h"
#include "sc_task.h"

namespace {

// Runs a bonding that this side asked for. scBondReq records the requester and the peer and starts
// the device manager; the shared pairing steps then move msg_type and dm_state, and scBondingCfm
// reads both to decide whether to store the bond, fail it, wait for the user or ask the user. A
// cancel of the running bonding only marks it SC_CANCELLED and leaves the end to the next confirm,
// unless a just-works bond is already complete.
constexpr const char *kModule = "drivers/profile_managers/security_controller/code/sc_bond_local";
constexpr uint8_t kBondingDone = 0;
constexpr uint8_t kBondingCancelled = 2;
constexpr uint8_t kReasonHostBusy = 0x38;

// Drops the record and reports the cancel to everyone involved. The reset comes last because the
// calls before it still read procedure, requester and peer_cod from the instance.
void cancelled_end(ScInstance *sc) {
    const BdAddr a = sc->peer_addr;
    scDbRemove(&a);
    scSendDebondCfm(SD_QUEUE, 0, &a);
    if (sc->procedure == SC_PROC_REBOND) CmSmRepairResSend(&a, sc->rebond_handle, 0);
    scSendBondCfm(sc->requester, SC_BOND_CANCELLED, sc->peer_cod, &a, 0);
    scReset(sc);
}

// The question still open gets its negative reply.
void refuse_open_question(ScInstance *sc) {
    // Only a question still waiting for its answer is refused, so the controller never gets a
    // second reply to one already answered.
    if (sc->app_state != APP_RESPOND) return;
    const BdAddr a = sc->peer_addr;
    switch (sc->msg_type) {
    case MSG_TYPE_COMPARE:
    case MSG_TYPE_NOTIFICATION:
        CmSmUserConfirmationNegResSend(&a);
        break;
    case MSG_TYPE_JUSTWORKS:
        // In other device manager states the controller asked for no confirmation, so there is
        // nothing to refuse.
        if (sc->dm_state == DM_AUTHEN_RECV) CmSmUserConfirmationNegResSend(&a);
        break;
    case MSG_TYPE_PASSKEY:
        CmSmUserPasskeyNegResSend(&a);
        break;
    case MSG_TYPE_LEGACY:
        CmSmPinRequestNegResSend(&a);
        break;
    case MSG_TYPE_IO_CAPS:
        CmSmIoCapabilityNegResSend(&a, kReasonHostBusy);
        break;
    default:
        break;
    }
    SC_SET_STATE(kModule, sc->app_state, APP_RESPONDED);
}

struct BondOf {
    QueueId queue;
    BdAddr addr;
};

bool bond_of(uint16_t event_class, const void *message, const void *context) {
    auto *r = static_cast<const SC_QUEUE_ADDR_REQ_T *>(message);
    auto *want = static_cast<const BondOf *>(context);
    // The queue must match as well as the address, so one requester's cancel cannot take away
    // another's request for the same device.
    return event_class == SC_PRIM && r->type == SC_BOND_REQ && r->queue == want->queue &&
           cmnBdAddrEq(&r->bd_addr, &want->addr);
}

// The first postponed bond request of this requester and address.
bool take_postponed_bond(ScInstance *sc, QueueId queue, const BdAddr &addr) {
    const BondOf want{queue, addr};
    uint16_t c = 0;
    void *m = scTakePending(sc, bond_of, &want, &c);
    if (m == nullptr) return false;
    scFreeMessage(c, m);
    return true;
}

}  // namespace

extern "C" void scBondReq(ScInstance *sc) {
    auto *r = SC_MSG(sc, SC_QUEUE_ADDR_REQ_T);
    sc->peer_addr = r->bd_addr;
    sc->requester = r->queue;
    sc->peer_cod = 0;
    sc->procedure = SC_PROC_LOCAL_BOND;
    SC_SET_STATE(kModule, sc->dm_state, DM_PENDING);
    SC_SET_STATE(kModule, sc->sc_state, SC_ACTIVE);
    // This fails before the device manager is asked, so no confirm is due and the instance can be
    // reset at once.
    if (sc->host_level == 0) {
        scSendBondCfm(sc->user_queue, SC_BOND_FAILED, 0, &r->bd_addr, 0);
        scReset(sc);
        return;
    }
    SC_SET_STATE(kModule, sc->state, SC_ST_LOCAL_POST_LISBON_BONDING);
    CmSmBondReqSend(&sc->peer_addr);
}

extern "C" void scBondingCfm(ScInstance *sc) {
    auto *e = SC_MSG(sc, DM_SM_UP_ADDR_U8_T);
    if (!scIsPeer(sc, &e->bd_addr)) return;
    // The cancelled state outweighs the value: a confirm with value 0 that crosses a cancel still
    // drops the bond.
    if (sc->sc_state == SC_CANCELLED || e->value == kBondingCancelled) {
        cancelled_end(sc);
        return;
    }
    const bool bonded = e->value == kBondingDone;
    // A confirm with value 0 is not enough: with msg_type still at none or IO capabilities, no
    // association model was chosen and the bond fails.
    if (!bonded || sc->msg_type == MSG_TYPE_NONE || sc->msg_type == MSG_TYPE_IO_CAPS) {
        scFailBond(sc, SC_BOND_FAILED);
        return;
    }
    // Either the user's reply has already gone out or out-of-band data made a question
    // unnecessary, so nothing is left to wait for.
    if (sc->dm_state == DM_AUTHEN_RESP || sc->msg_type == MSG_TYPE_OOB) {
        scConcludeBond(sc);
        return;
    }
    if (sc->dm_state == DM_AUTHEN_RECV) {
        // The user's answer concludes it.
        SC_SET_STATE(kModule, sc->dm_state, DM_BOND_COMPLETE);
        SC_SET_STATE(kModule, sc->app_state, APP_RESPOND);
        return;
    }
    // Just works done by the controller: the user is asked now.
    SC_SET_STATE(kModule, sc->dm_state, DM_BOND_COMPLETE);
    scAskUser(sc, MSG_TYPE_JUSTWORKS);
}

extern "C" void scCancelBondReq(ScInstance *sc) {
    auto *r = SC_MSG(sc, SC_QUEUE_ADDR_REQ_T);
    if (sc->state == SC_ST_LOCAL_POST_LISBON_BONDING) {
        // A cancel that does not fit the running bonding, or repeats an earlier cancel, can only
        // mean a request still in the queue.
        if (!scIsPeer(sc, &r->bd_addr) || r->queue != sc->requester || sc->sc_state != SC_ACTIVE) {
            if (take_postponed_bond(sc, r->queue, r->bd_addr)) {
                scSendBondCfm(r->queue, SC_BOND_CANCELLED, 0, &r->bd_addr, 0);
            }
            return;
        }
        const bool notification = sc->msg_type == MSG_TYPE_NOTIFICATION && sc->notification_shown;
        CmSmBondingCancelReqSend(&sc->peer_addr, notification ? 1 : 0);
        scUiCancel(sc);
        if (sc->msg_type == MSG_TYPE_JUSTWORKS && sc->dm_state == DM_BOND_COMPLETE) {
            // Completed already: the bond is dropped and reported.
            cancelled_end(sc);
            return;
        }
        refuse_open_question(sc);
        SC_SET_STATE(kModule, sc->sc_state, SC_CANCELLED);
        return;
    }
    // With no local bonding running, a cancel that matches no postponed request gets no confirm.
    if (take_postponed_bond(sc, r->queue, r->bd_addr)) {
        scSendBondCfm(r->queue, SC_BOND_CANCELLED, 0, &r->bd_addr, 0);
    }
}
