// Authentication of a device: pairing questions that come up on the way run
// as in bonding; a new key the user accepted is stored as a bond.
#include "cm_sc_prim.h"
#include "dm_sm.h"
#include "sc_task.h"

namespace {

constexpr const char *kModule = "drivers/profile_managers/security_controller/code/sc_authenticate";

void send_cfm(QueueId queue, const BdAddr &a, uint32_t result) {
    auto *c = static_cast<SC_AUTHENTICATE_CFM_T *>(sched_zalloc(sizeof(SC_AUTHENTICATE_CFM_T)));
    c->type = SC_AUTHENTICATE_CFM;
    c->bd_addr = a;
    c->result = result;
    sched_post(queue, SC_PRIM, c);
}

}  // namespace

extern "C" void scAuthenticateReq(ScInstance *sc) {
    auto *r = SC_MSG(sc, SC_QUEUE_ADDR_REQ_T);
    sc->requester = r->queue;
    sc->procedure = SC_PROC_AUTHENTICATE;
    sc->peer_addr = r->bd_addr;
    SC_SET_STATE(kModule, sc->state, SC_ST_AUTHENTICATE);
    SC_SET_STATE(kModule, sc->sc_state, SC_ACTIVE);
    CmSmAuthenticateReqSend(&r->bd_addr);
}

extern "C" void scAuthenticateCfm(ScInstance *sc) {
    auto *e = SC_MSG(sc, DM_SM_UP_ADDR_U8_T);
    if (!scIsPeer(sc, &e->bd_addr)) return;
    const BdAddr a = sc->peer_addr;
    const bool authenticated = e->value != 0;
    if (authenticated && sc->user_accepted) {
        const bool stored = scWriteBond(sc);
        scSendBondInd(sc->requester, stored ? SC_BOND_SUCCESS : SC_BOND_FAILED, sc->peer_cod, &a,
                      stored ? sc->add_device : 0);
        send_cfm(sc->requester, a, 0);
        scReset(sc);
        return;
    }
    // An existing key did it: no bond was made, and none failed.
    if (!authenticated) scSendBondInd(sc->requester, SC_BOND_FAILED, sc->peer_cod, &a, 0);
    send_cfm(sc->requester, a, authenticated ? 0 : 2);
    scReset(sc);
}
