// Out-of-band pairing data: the local data read from the controller for the
// user, the peer's data kept for its next IO-capability reply.
#include <string.h>

#include "cm_sc_prim.h"
#include "dm_prim.h"
#include "sc_task.h"

namespace {

constexpr const char *kModule = "drivers/profile_managers/security_controller/code/sc_oob";

}  // namespace

extern "C" bool scOobStoredFor(const ScInstance *sc, const BdAddr *addr) {
    return !cmnBdAddrIsZero(&sc->oob_addr) && cmnBdAddrEq(&sc->oob_addr, addr);
}

extern "C" void scReadLocalOobDataReq(ScInstance *sc) {
    sc->requester = SC_MSG(sc, SC_QUEUE_REQ_T)->queue;
    sc->pending_op = SC_PENDING_LOCAL_OOB;
    SC_SET_STATE(kModule, sc->state, SC_ST_PENDING);
    CmSmReadLocalOobDataReqSend();
}

extern "C" void scLocalOobCfm(ScInstance *sc) {
    if (sc->pending_op != SC_PENDING_LOCAL_OOB) return;
    auto *e = static_cast<DM_SM_READ_LOCAL_OOB_DATA_CFM_T *>(sc->current);
    auto *c = static_cast<SC_READ_LOCAL_OOB_DATA_CFM_T *>(sched_zalloc(sizeof(SC_READ_LOCAL_OOB_DATA_CFM_T)));
    c->type = SC_READ_LOCAL_OOB_DATA_CFM;
    c->local_addr = sc->local_addr;
    c->hash_length = 16;
    c->rand_length = 16;
    const bool ok = e->status == 0 && e->oob_hash_c != nullptr && e->oob_rand_r != nullptr;
    if (ok) {
        // The buffers go on with the confirm.
        c->hash = e->oob_hash_c;
        c->rand = e->oob_rand_r;
        e->oob_hash_c = nullptr;
        e->oob_rand_r = nullptr;
    }
    c->status = ok ? 0 : 31;
    sched_post(sc->requester, SC_PRIM, c);
    scReset(sc);
}
