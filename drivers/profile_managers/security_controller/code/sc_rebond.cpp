// Re-bonding when the phone lost the key of an existing bond: the old bond
// is dropped (after asking the user, when so set) and a dedicated bonding
// runs like a local one; the connection manager learns how it ended.
#include <string.h>

#include "cm_prim.h"
#include "cm_sc_prim.h"
#include "sc_task.h"

namespace {

constexpr const char *kModule = "drivers/profile_managers/security_controller/code/sc_rebond";

}  // namespace

extern "C" void scRebondStart(ScInstance *sc) {
    scDbRemove(&sc->peer_addr);
    scSendDebondCfm(SD_QUEUE, 0, &sc->peer_addr);
    SC_SET_MSG_TYPE(kModule, sc->msg_type, MSG_TYPE_NONE);
    SC_SET_STATE(kModule, sc->app_state, APP_IDLE);
    SC_SET_STATE(kModule, sc->dm_state, DM_PENDING);
    CmSmBondReqSend(&sc->peer_addr);
}

extern "C" void scRepairInd(ScInstance *sc) {
    auto *ind = SC_MSG(sc, CM_SSP_REPAIR_IND_T);
    const uint32_t generation = ind->generation;
    if (sc->state != SC_ST_IDLE) {
        CmSmRepairResSend(&ind->bd_addr, generation, 0);
        return;
    }
    sc->peer_addr = ind->bd_addr;
    sc->requester = sc->user_queue;
    sc->rebond_handle = generation;
    sc->procedure = SC_PROC_REBOND;
    SC_SET_STATE(kModule, sc->state, SC_ST_REBOND);
    SC_SET_STATE(kModule, sc->sc_state, SC_ACTIVE);
    if (sc->bondable_flags & 1) {
        ScDbRecord rec;
        if (scStoredRecord(&sc->peer_addr, &rec)) {
            sc->peer_cod = rec.cod;
            memcpy(sc->peer_name, rec.name, sizeof sc->peer_name);
            sc->peer_name[sizeof sc->peer_name - 1] = '\0';
        }
        scAskUser(sc, MSG_TYPE_REBOND);
        return;
    }
    scRebondStart(sc);
}

extern "C" void scRebondRes(ScInstance *sc) {
    auto *r = SC_MSG(sc, SC_ACCEPT_ADDR_T);
    if (!scTakeAnswer(sc, &r->bd_addr, MSG_TYPE_REBOND, r->accept, 0, 1)) return;
    if (r->accept) {
        scRebondStart(sc);
        return;
    }
    CmSmRepairResSend(&sc->peer_addr, sc->rebond_handle, 0);
    scSendBondInd(sc->user_queue, SC_BOND_FAILED, sc->peer_cod, &sc->peer_addr, 0);
    scReset(sc);
}
