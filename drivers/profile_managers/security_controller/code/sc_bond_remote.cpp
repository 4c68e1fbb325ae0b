// Bonding started by the phone (legacy PIN or simple pairing), the PIN
// guard, a link lost half-way, and the bondable modes that decide whether a
// phone may pair at all.
#include "cm_prim.h"
#include "cm_sc_prim.h"
#include "dm_sm.h"
#include "sc_task.h"

namespace {

// Lets a phone start a pairing if the bondable mode permits it. The entry points check the mode,
// then start_remote claims the instance for the phone and the shared pairing steps take over. Two
// timers run beside that path: one fails a remote bonding that stalls after the PIN, the other
// brings back the default bondable mode. Their callbacks find the instance through scData and do
// nothing without one.
constexpr const char *kModule = "drivers/profile_managers/security_controller/code/sc_bond_remote";
constexpr uint8_t kReasonPairingNotAllowed = 0x18;
constexpr uint8_t kBondable = 0, kNotBondable = 1, kOnlyWithoutBonding = 2;

struct UpIoResponse {
    uint16_t type, queue;
    BdAddr bd_addr;
    uint8_t io, oob, auth;
};

void start_remote(ScInstance *sc, const BdAddr &a, uint8_t dm_state) {
    sc->peer_addr = a;
    sc->procedure = SC_PROC_REMOTE_BOND;
    // Nobody here requested this bonding, so the user's queue stands in as requester and gets the
    // result.
    sc->requester = sc->user_queue;
    SC_SET_STATE(kModule, sc->state, SC_ST_REMOTE_BONDING);
    SC_SET_STATE(kModule, sc->dm_state, dm_state);
    SC_SET_STATE(kModule, sc->sc_state, SC_ACTIVE);
}

void guard_fired(uint16_t, void *) {
    ScInstance *sc = scData;
    if (sc == nullptr) return;
    sc->guard_timer = 0;
    // The timer may outlive its bonding; another procedure running by now must not be failed by
    // it.
    if (sc->state != SC_ST_REMOTE_BONDING) return;
    scSendBondInd(sc->user_queue, SC_BOND_FAILED, sc->peer_cod, &sc->peer_addr, 0);
    scReset(sc);
}

void bondable_restored(uint16_t, void *) {
    ScInstance *sc = scData;
    if (sc == nullptr) return;
    sc->bondable_timer = 0;
    sc->bondable = sc->default_bondable;
    auto *ind = static_cast<SC_BONDABLE_MODE_IND_T *>(sched_zalloc(sizeof(SC_BONDABLE_MODE_IND_T)));
    ind->type = SC_BONDABLE_MODE_IND;
    ind->mode = sc->bondable;
    sched_post(sc->user_queue, SC_PRIM, ind);
}

}  // namespace

extern "C" bool scPhonePairingAllowed(const ScInstance *sc, uint32_t remote_auth_req) {
    if (sc->bondable == kBondable) return true;
    // Values 0 and 1 ask for no bonding, so they pass in this mode, while 2 and above are refused.
    if (sc->bondable == kOnlyWithoutBonding) return remote_auth_req <= 1;
    return false;
}

extern "C" void scArmPinGuard(ScInstance *sc) {
    // One guard runs at a time, and arming it again restarts the full period.
    scCancelTimer(&sc->guard_timer);
    sc->guard_timer = sched_timer_add(SC_PIN_GUARD_US, guard_fired, 0, nullptr);
}

extern "C" void scRemotePinRequest(ScInstance *sc) {
    auto *e = SC_MSG(sc, DM_SM_UP_ADDR_U32_T);
    // A PIN request carries no authentication requirements to judge, so only mode 1 refuses it
    // here.
    if (sc->bondable == kNotBondable) {
        CmSmPinRequestNegResSend(&e->bd_addr);
        return;
    }
    start_remote(sc, e->bd_addr, DM_AUTHEN_RECV);
    sc->peer_cod = e->value;
    scPeerPinRequest(sc);
}

extern "C" void scRemoteIoRequest(ScInstance *sc) {
    auto *e = SC_MSG(sc, DM_SM_UP_ADDR_U32_T);
    if (!scPhonePairingAllowed(sc, sc->remote_auth_req)) {
        CmSmIoCapabilityNegResSend(&e->bd_addr, kReasonPairingNotAllowed);
        return;
    }
    start_remote(sc, e->bd_addr, DM_IO_CAPS_RECV);
    SC_SET_MSG_TYPE(kModule, sc->msg_type, MSG_TYPE_IO_CAPS);
    // A class of 0 tells nothing and must not replace one already known.
    if (e->value != 0) sc->peer_cod = e->value;
    scIoCapabilityReply(sc, true);
}

extern "C" void scRemoteIoResponse(ScInstance *sc) {
    auto *e = SC_MSG(sc, UpIoResponse);
    if (!scPhonePairingAllowed(sc, e->auth)) return;  // its IO-capability request is refused
    start_remote(sc, e->bd_addr, DM_PENDING);
    scPeerIoResponse(sc);
}

extern "C" void scRemoteLinkLost(ScInstance *sc, const BdAddr *addr) {
    if (sc->state != SC_ST_REMOTE_BONDING || !scIsPeer(sc, addr)) return;
    scFailBond(sc, SC_BOND_FAILED);
}

extern "C" void scSetBondableModeReq(ScInstance *sc) {
    auto *r = SC_MSG(sc, SC_SET_BONDABLE_MODE_REQ_T);
    // A mode equal to the current one still counts if the default differs: with default 0 and a
    // temporary 1, a request for 1 without duration makes 1 the default and stops the timer.
    if (r->mode > kOnlyWithoutBonding || (r->mode == sc->bondable && r->mode == sc->default_bondable)) return;
    sc->bondable = static_cast<uint8_t>(r->mode);
    scCancelTimer(&sc->bondable_timer);
    if (r->duration_us != 0) {
        // The default stays untouched here, since bondable_restored copies it back when the time
        // is up.
        sc->bondable_timer = sched_timer_add(r->duration_us, bondable_restored, 0, nullptr);
    } else {
        sc->default_bondable = sc->bondable;
    }
    auto *ind = static_cast<SC_BONDABLE_MODE_IND_T *>(sched_zalloc(sizeof(SC_BONDABLE_MODE_IND_T)));
    ind->type = SC_BONDABLE_MODE_IND;
    ind->mode = sc->bondable;
    sched_post(sc->user_queue, SC_PRIM, ind);
}
