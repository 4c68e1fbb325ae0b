// Debonding one device or all: the device manager forgets the stored key,
// then each device in turn, while its record leaves the key database.
#include "cm_sc_prim.h"
#include "dm_sm.h"
#include "sc_task.h"

namespace {

constexpr const char *kModule = "drivers/profile_managers/security_controller/code/sc_debond";
constexpr uint16_t kDebondFailed = 4;

enum class Step { kNoneLeft, kAsked, kFailed };

// Removes the next device's record, then asks the device manager to forget
// the device. A record that cannot be removed ends the debond as failed: its
// key would still answer the phone's next link-key request, and debonding
// all would meet the same first record again.
Step remove_next(ScInstance *sc) {
    BdAddr a = sc->peer_addr;
    if (sc->debond_all) {
        ScDbRecord rec;
        if (!scDbReadFirst(&rec)) return Step::kNoneLeft;
        scDbWalkClose();
        a = BdAddr{rec.lap, rec.uap, rec.nap};
    }
    if (!scDbRemove(&a)) return Step::kFailed;
    CmSmRemoveDeviceReqSend(&a);
    return Step::kAsked;
}

void failed(ScInstance *sc) {
    scSendDebondCfm(sc->requester, kDebondFailed, &sc->peer_addr);
    scReset(sc);
}

void finished(ScInstance *sc) {
    scSendDebondCfm(sc->requester, 0, &sc->peer_addr);
    scSendDebondCfm(SD_QUEUE, 0, &sc->peer_addr);
    scReset(sc);
}

void next_or_end(ScInstance *sc) {
    switch (remove_next(sc)) {
    case Step::kAsked:
        return;
    case Step::kFailed:
        return failed(sc);
    case Step::kNoneLeft:
        return finished(sc);
    }
}

}  // namespace

extern "C" void scDebondReq(ScInstance *sc) {
    auto *r = SC_MSG(sc, SC_QUEUE_ADDR_REQ_T);
    sc->requester = r->queue;
    sc->peer_addr = r->bd_addr;
    sc->debond_all = cmnBdAddrIsZero(&r->bd_addr) ? 1 : 0;
    sc->pending_op = SC_PENDING_DEBOND;
    SC_SET_STATE(kModule, sc->state, SC_ST_PENDING);
    CmSmDeleteStoredLinkKeyReqSend(&r->bd_addr, sc->debond_all);
}

extern "C" void scDebondDeleteCfm(ScInstance *sc) {
    if (sc->pending_op != SC_PENDING_DEBOND) return;
    const uint8_t status = static_cast<const uint8_t *>(sc->current)[4];
    if (status != 0) return failed(sc);
    next_or_end(sc);
}

extern "C" void scDebondRemoveCfm(ScInstance *sc) {
    if (sc->pending_op != SC_PENDING_DEBOND) return;
    if (sc->debond_all) return next_or_end(sc);
    finished(sc);
}
