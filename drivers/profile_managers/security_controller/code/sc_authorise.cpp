// Authorisation of a service connection: trusted devices at once, the
// others after the user's answer.
#include "cm_sc_prim.h"
#include "dm_sm.h"
#include "sc_task.h"

namespace {

// Settles whether a device may use a service: a stored, trusted record is answered at once, while
// for any other device the request is kept in the instance until the user's answer completes it.
constexpr const char *kModule = "drivers/profile_managers/security_controller/code/sc_authorise";

}  // namespace

extern "C" void scAuthoriseInd(ScInstance *sc) {
    auto *ind = SC_MSG(sc, DM_SM_UP_AUTHORISE_T);
    ScDbRecord rec;
    if (scStoredRecord(&ind->bd_addr, &rec) && rec.trusted) {
        CmSmAuthoriseResSend(&ind->bd_addr, ind->protocol_id, ind->channel, ind->incoming, 1);
        return;
    }
    // The reply in scAuthoriseRes has to repeat these three values, and by then another message is
    // the current one.
    sc->authorise_protocol = ind->protocol_id;
    sc->authorise_channel = ind->channel;
    sc->authorise_incoming = ind->incoming;
    sc->peer_addr = ind->bd_addr;
    SC_SET_STATE(kModule, sc->state, SC_ST_AUTHORISATION);
    SC_SET_STATE(kModule, sc->sc_state, SC_ACTIVE);
    scAskUser(sc, MSG_TYPE_AUTHORISE);
}

extern "C" void scAuthoriseRes(ScInstance *sc) {
    auto *r = SC_MSG(sc, SC_ACCEPT_ADDR_T);
    // An answer that scTakeAnswer turns down leaves the question and the procedure open.
    if (!scTakeAnswer(sc, &r->bd_addr, MSG_TYPE_AUTHORISE, r->accept, 0, 0)) return;
    CmSmAuthoriseResSend(&sc->peer_addr, sc->authorise_protocol, sc->authorise_channel, sc->authorise_incoming,
                         r->accept ? 1 : 0);
    scReset(sc);
}
