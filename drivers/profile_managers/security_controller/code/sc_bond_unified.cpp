// The pairing steps every bonding shares (local, remote, re-bond, and the
// pairings that come up while authenticating or encrypting): the events of
// the procedure's peer, the association model, the user's answers, and the
// storing or failing of the bond.
#include <android/log.h>
#include <string.h>

#include "cm_prim.h"
#include "cm_sc_prim.h"
#include "dm_sm.h"
#include "sc_task.h"

namespace {

// Carries a pairing from the exchange of IO capabilities to a stored or failed bond, whichever
// procedure started it. scPeerStep picks the step by event type; the peer's IO response chooses
// the question, a later event puts it to the user, and the answer returns through one of the
// response functions. The steps share msg_type for the kind of question, dm_state for how far the
// controller is, and app_state and user_accepted for the user's part. scConcludeBond and
// scFailBond report the result and reset the instance, so callers return right after them.
constexpr const char *kModule = "drivers/profile_managers/security_controller/code/sc_bond_unified";
constexpr uint8_t kReasonHostBusy = 0x38;
constexpr uint8_t kReasonPairingNotAllowed = 0x18;
constexpr uint32_t kDetachAllFlags = 0xFFFFFFFFu;

struct UpIoResponse {
    uint16_t type, queue;
    BdAddr bd_addr;
    uint8_t io, oob, auth;
};
struct UpAddrU32U32 {
    uint16_t type, queue;
    BdAddr bd_addr;
    uint32_t a, b;
};

// Rows: local IO capability, columns: the peer's, when the peer asks for
// protection from a man in the middle.
constexpr uint8_t J = MSG_TYPE_JUSTWORKS, C = MSG_TYPE_COMPARE, P = MSG_TYPE_PASSKEY, N = MSG_TYPE_NOTIFICATION;
// The table is not symmetric, so the index order matters: [1][2] is N, where the passkey is shown
// here and typed on the peer, while [2][1] is P, where it is typed here.
constexpr uint8_t kAssociationModel[4][4] = {
    {J, J, N, J},
    {J, C, N, J},
    {P, P, P, J},
    {J, J, J, J},
};

// Remote bonding is not in this set, so a phone that starts a pairing while its key is still
// stored gets that key in reply to a link-key request.
bool bonding_state(const ScInstance *sc) {
    return sc->state == SC_ST_LOCAL_POST_LISBON_BONDING || sc->state == SC_ST_LOCAL_PRE_LISBON_BONDING ||
           sc->state == SC_ST_REBOND;
}

// Dedicated bonding: the link is ours only for the pairing.
// A phone that bonds for its own sake says so in its authentication
// requirements (dedicated bonding, 2 or 3); its link has no connection on
// it either.
bool dedicated_bonding(const ScInstance *sc) {
    // General bonding, 4 or 5, does not count: such a phone may go on to use the link for its
    // services.
    return sc->procedure == SC_PROC_LOCAL_BOND || sc->procedure == SC_PROC_REBOND ||
           (sc->procedure == SC_PROC_REMOTE_BOND && (sc->remote_auth_req == 2 || sc->remote_auth_req == 3));
}

void keep_cod(ScInstance *sc, uint32_t cod) {
    // An event without a class of device brings 0, which must not wipe out a class learned
    // earlier.
    if (cod != 0) sc->peer_cod = cod;
}

void answer_pin(const BdAddr &a, const SC_PASSKEY_RES_T *r) {
    if (r->pin_length == 0) {
        // An empty PIN goes as one byte of value 0.
        const uint8_t zero = 0;
        CmSmPinRequestResSend(&a, 1, &zero);
    } else {
        CmSmPinRequestResSend(&a, r->pin_length, r->pin);
    }
}

// A passkey given as the digits of a PIN answer.
bool passkey_of_pin(const SC_PASSKEY_RES_T *r, uint32_t *passkey) {
    uint32_t v = 0;
    // Six digits at most keep the result within 999999, the largest passkey.
    if (r->pin_length == 0 || r->pin_length > 6) return false;
    for (uint8_t i = 0; i < r->pin_length; i++) {
        if (r->pin[i] < '0' || r->pin[i] > '9') return false;
        // Leading zeros vanish as they should: "0420" runs through 0, 4 and 42 to 420.
        v = v * 10 + static_cast<uint32_t>(r->pin[i] - '0');
    }
    *passkey = v;
    return true;
}

bool authorise_of(uint16_t event_class, const void *message, const void *addr) {
    auto *ind = static_cast<const DM_SM_UP_AUTHORISE_T *>(message);
    return event_class == DM_PRIM && ind->type == 0x2C19 && cmnBdAddrEq(&ind->bd_addr, static_cast<const BdAddr *>(addr));
}

void passkey_answer(ScInstance *sc, bool accept, uint32_t passkey) {
    if (accept) {
        CmSmUserPasskeyResSend(&sc->peer_addr, passkey);
    } else {
        CmSmUserPasskeyNegResSend(&sc->peer_addr);
    }
    // This state says that a reply went out, not which one, so a refusal sets it too. The event
    // that ends the pairing then knows that no question is open.
    SC_SET_STATE(kModule, sc->dm_state, DM_AUTHEN_RESP);
}

}  // namespace

extern "C" void scPeerStep(ScInstance *sc) {
    switch (scCurrentType(sc)) {
    case 0x2C16:
    case 0x2C26:
        // While bonding a new key is made; authentication uses the stored one.
        if (bonding_state(sc)) {
            scRefuse(sc);
        } else {
            scAnswerStoredKey(sc);
        }
        return;
    case 0x2C17: scPeerPinRequest(sc); return;
    case 0x2C21: scPeerIoResponse(sc); return;
    case 0x2C22: scPeerIoRequest(sc); return;
    case 0x2C23: scPeerPairingFinished(sc); return;
    case 0x2C24: scPeerUserConfirmation(sc); return;
    case 0x2C25: scPeerPasskeyRequest(sc); return;
    case 0x2C27: scPeerPasskeyNotification(sc); return;
    default: return;
    }
}

extern "C" void scChooseQuestion(ScInstance *sc) {
    // The limits keep the table lookup in bounds. A value outside them leaves msg_type as it was;
    // if that is still none, scBondingCfm fails the bond.
    if (sc->local_io_cap > 3 || sc->remote_io_cap > 3 || sc->remote_auth_req > 5) return;
    uint8_t question = MSG_TYPE_JUSTWORKS;
    // Out-of-band data on either side goes before the table, whatever the IO capabilities are.
    if (scOobStoredFor(sc, &sc->peer_addr) || sc->remote_oob) {
        question = MSG_TYPE_OOB;
    } else if (sc->remote_auth_req & 1) {
        // Bit 0 of the requirements asks for protection: 3 reaches this lookup, while 2 stays with
        // just works.
        question = kAssociationModel[sc->local_io_cap][sc->remote_io_cap];
    }
    SC_SET_MSG_TYPE(kModule, sc->msg_type, question);
}

extern "C" void scIoCapabilityReply(ScInstance *sc, bool without_mitm) {
    const bool oob = scOobStoredFor(sc, &sc->peer_addr);
    // Clearing bit 0 drops only the wish for protection and keeps the kind of bonding: 3 becomes
    // 2, and 5 becomes 4.
    const uint8_t auth = without_mitm ? static_cast<uint8_t>(sc->local_auth_req & ~1u) : sc->local_auth_req;
    CmSmIoCapabilityResSend(&sc->peer_addr, sc->local_io_cap, auth, oob ? 1 : 0, oob ? sc->oob_hash : nullptr,
                            oob ? sc->oob_rand : nullptr);
}

extern "C" void scPeerPinRequest(ScInstance *sc) {
    auto *e = SC_MSG(sc, DM_SM_UP_ADDR_U32_T);
    // Even a cancelled bonding must reply, because the controller waits for an answer to its PIN
    // request.
    if (sc->sc_state == SC_CANCELLED) {
        CmSmPinRequestNegResSend(&e->bd_addr);
        return;
    }
    // A phone that repeats its request while the question is open gets the
    // one answer the user gives.
    if (sc->msg_type == MSG_TYPE_LEGACY && sc->app_state != APP_RESPONDED && sc->ui_state != UI_IDLE) return;
    // One that asks again after the PIN went starts the question over.
    scCancelTimer(&sc->guard_timer);
    keep_cod(sc, e->value);
    SC_SET_STATE(kModule, sc->dm_state, DM_AUTHEN_RECV);
    scAskUser(sc, MSG_TYPE_LEGACY);
}

extern "C" void scPeerIoRequest(ScInstance *sc) {
    auto *e = SC_MSG(sc, DM_SM_UP_ADDR_U32_T);
    if (sc->sc_state == SC_CANCELLED) {
        CmSmIoCapabilityNegResSend(&e->bd_addr, kReasonHostBusy);
        return;
    }
    keep_cod(sc, e->value);
    // The state only moves forward: once authentication has begun, a further IO request does not
    // take it back.
    if (sc->dm_state == DM_PENDING || sc->dm_state == DM_IDLE) SC_SET_STATE(kModule, sc->dm_state, DM_IO_CAPS_RECV);
    // With this flag the user decides first whether to pair at all, and scSspPairingRes sends the
    // reply that is held back here.
    if (sc->bondable_flags & 2) {
        scAskUser(sc, MSG_TYPE_IO_CAPS);
        return;
    }
    // In a remote bonding our reply does not ask for protection itself; the other procedures send
    // local_auth_req unchanged.
    scIoCapabilityReply(sc, sc->procedure == SC_PROC_REMOTE_BOND);
}

extern "C" void scPeerIoResponse(ScInstance *sc) {
    auto *e = SC_MSG(sc, UpIoResponse);
    // These values only feed the choice of question; a response from the peer needs no reply.
    sc->remote_io_cap = e->io;
    sc->remote_auth_req = e->auth;
    sc->remote_oob = e->oob;
    scChooseQuestion(sc);
}

extern "C" void scPeerUserConfirmation(ScInstance *sc) {
    auto *e = SC_MSG(sc, UpAddrU32U32);
    if (sc->sc_state == SC_CANCELLED) {
        CmSmUserConfirmationNegResSend(&e->bd_addr);
        return;
    }
    keep_cod(sc, e->a);
    sc->ui_cod = e->a;
    sc->ui_value = e->b;
    // DM_AUTHEN_RECV records that the controller is owed a reply. scJustworksAnswer sends a
    // confirmation only in this state.
    SC_SET_STATE(kModule, sc->dm_state, DM_AUTHEN_RECV);
    // A just-works pairing the controller asks to confirm is put as such.
    scAskUser(sc, sc->msg_type == MSG_TYPE_JUSTWORKS ? MSG_TYPE_JUSTWORKS : MSG_TYPE_COMPARE);
}

extern "C" void scPeerPasskeyRequest(ScInstance *sc) {
    auto *e = SC_MSG(sc, DM_SM_UP_ADDR_U32_T);
    if (sc->sc_state == SC_CANCELLED) {
        CmSmUserPasskeyNegResSend(&e->bd_addr);
        return;
    }
    keep_cod(sc, e->value);
    sc->ui_cod = e->value;
    SC_SET_STATE(kModule, sc->dm_state, DM_AUTHEN_RECV);
    scAskUser(sc, MSG_TYPE_PASSKEY);
}

extern "C" void scPeerPasskeyNotification(ScInstance *sc) {
    auto *e = SC_MSG(sc, UpAddrU32U32);
    // A notification expects no reply, so a cancelled bonding can simply drop it.
    if (sc->sc_state == SC_CANCELLED) return;
    // The two words are the other way round from scPeerUserConfirmation: here a is the passkey to
    // show and b the class of device.
    sc->ui_value = e->a;
    keep_cod(sc, e->b);
    sc->ui_cod = e->b;
    // scCancelBondReq reads this flag to tell the device manager that a passkey was on display.
    sc->notification_shown = 1;
    SC_SET_STATE(kModule, sc->dm_state, DM_AUTHEN_RECV);
    scAskUser(sc, MSG_TYPE_NOTIFICATION);
}

extern "C" void scPeerPairingFinished(ScInstance *sc) {
    const uint8_t status = SC_MSG(sc, DM_SM_UP_ADDR_U8_T)->value;
    // Success is not handled here, because a remote bonding is concluded when its key arrives. The
    // other procedures wait for their own confirm.
    if (status == 0 || sc->state != SC_ST_REMOTE_BONDING) return;
    uint16_t result = SC_BOND_FAILED;
    // The status is translated only if pairing failed before the authentication question: 0x05
    // gives 18 in DM_PENDING, but plain SC_BOND_FAILED in DM_AUTHEN_RECV or DM_AUTHEN_RESP.
    if (sc->dm_state != DM_AUTHEN_RECV && sc->dm_state != DM_AUTHEN_RESP) {
        switch (status) {
        case 0x05: result = 18; break;
        case 0x37: result = 67; break;
        case 0x38: result = 68; break;
        default: result = 31; break;
        }
    }
    scFailBond(sc, result);
}

extern "C" void scPeerKeyNotified(ScInstance *sc) {
    // Only a remote bonding ends with its key; for the others the key waits in the instance until
    // their confirm.
    if (sc->state != SC_ST_REMOTE_BONDING) return;
    if (sc->msg_type == MSG_TYPE_LEGACY) {
        // The key shows that the PIN was dealt with, so the guard has nothing left to watch.
        scCancelTimer(&sc->guard_timer);
        bool connected = false;
        for (const BdAddr &a : sc->connected) connected = connected || cmnBdAddrEq(&a, &sc->peer_addr);
        // If the phone is no longer connected, clearing the flag makes scConcludeBond fail the
        // bond. It also keeps scFailBond from removing an older record of this phone.
        if (!connected) sc->user_accepted = 0;
        scConcludeBond(sc);
        return;
    }
    if (sc->dm_state == DM_AUTHEN_RECV) {
        // The key came before the user's answer. scSspNotificationRes and scJustworksAnswer
        // conclude the bond when they find this state.
        SC_SET_STATE(kModule, sc->dm_state, DM_BOND_COMPLETE);
        return;
    }
    if (sc->dm_state == DM_AUTHEN_RESP || sc->msg_type == MSG_TYPE_OOB) {
        scConcludeBond(sc);
        return;
    }
    // Just works done by the controller: the user is asked after the fact.
    SC_SET_STATE(kModule, sc->dm_state, DM_BOND_COMPLETE);
    scAskUser(sc, MSG_TYPE_JUSTWORKS);
}

extern "C" bool scWriteBond(ScInstance *sc) {
    // The pairing worked but is not to be kept. An older record goes too, and the result is still
    // true, so the caller reports success with add_device 0.
    if (!sc->add_device) {
        scDbRemove(&sc->peer_addr);
        scSendDebondCfm(SD_QUEUE, 0, &sc->peer_addr);
        return true;
    }
    if (!scKeyStorable(sc, sc->key_type)) {
        __android_log_print(ANDROID_LOG_ERROR, "trelk", "%s: debug key not kept as a bond", "scStoreBond");
        return false;
    }
    ScDbRecord rec;
    // Starting from the existing record keeps its name and class when this pairing learned
    // neither. Without one, every field starts at zero.
    if (!scDbRead(&sc->peer_addr, &rec)) memset(&rec, 0, sizeof rec);
    rec.lap = sc->peer_addr.lap;
    rec.uap = sc->peer_addr.uap;
    rec.nap = sc->peer_addr.nap;
    rec.valid = 1;
    rec.key_length = 16;
    memcpy(rec.link_key, sc->link_key, sizeof rec.link_key);
    if (sc->peer_name[0] != '\0') {
        memcpy(rec.name, sc->peer_name, sizeof rec.name);
        // The copy takes the full field size, so a name that fills it would otherwise have no
        // terminator.
        rec.name[sizeof rec.name - 1] = '\0';
    }
    if (sc->peer_cod != 0) rec.cod = sc->peer_cod;
    rec.trusted = sc->trusted;
    rec.key_type = sc->key_type;
    if (!scDbWrite(&sc->peer_addr, &rec)) return false;
    // Told only after the write succeeded, so the receiver never hears of a bond that is not in
    // the database.
    scSendBondInd(SD_QUEUE, 0, rec.cod, &sc->peer_addr, sc->trusted);
    return true;
}

extern "C" void scFailBond(ScInstance *sc, uint16_t result) {
    const BdAddr a = sc->peer_addr;
    // A local bond or re-bond replaces the old key, so its record goes on failure. A remote
    // attempt that the user did not accept leaves an existing bond alone; otherwise a phone could
    // delete it just by trying to pair.
    if (sc->procedure == SC_PROC_LOCAL_BOND || sc->procedure == SC_PROC_REBOND || sc->user_accepted) {
        scDbRemove(&a);
    }
    if (sc->procedure == SC_PROC_REBOND) CmSmRepairResSend(&a, sc->rebond_handle, 0);
    if (sc->procedure == SC_PROC_REMOTE_BOND) {
        scSendBondInd(sc->user_queue, result, sc->peer_cod, &a, 0);
    } else {
        scSendBondCfm(sc->requester, result, sc->peer_cod, &a, 0);
    }
    scReset(sc);
}

extern "C" void scConcludeBond(ScInstance *sc) {
    // Out-of-band pairing puts no question, so a missing acceptance does not count against it.
    if (!sc->user_accepted && sc->msg_type != MSG_TYPE_OOB) {
        scFailBond(sc, SC_BOND_FAILED);
        return;
    }
    // With app_state idle nobody was asked, so no answer has set add_device. Without this line
    // scWriteBond would remove the record instead of storing it.
    if (sc->msg_type == MSG_TYPE_OOB && sc->app_state == APP_IDLE) sc->add_device = 1;
    if (!scWriteBond(sc)) {
        scFailBond(sc, SC_BOND_FAILED);
        return;
    }
    if (sc->procedure == SC_PROC_REBOND) CmSmRepairResSend(&sc->peer_addr, sc->rebond_handle, 1);
    // A remote bonding gets this confirm as well, through the user's queue as its requester,
    // although its failures go out as an indication.
    scSendBondCfm(sc->requester, SC_BOND_SUCCESS, sc->peer_cod, &sc->peer_addr, sc->add_device);
    scReset(sc);
}

extern "C" void scRefusePostponedAuthorise(ScInstance *sc, const BdAddr *addr) {
    uint16_t c = 0;
    // Several service connections may have queued up during the pairing; each one is refused with
    // its own protocol and channel, then freed.
    while (void *m = scTakePending(sc, authorise_of, addr, &c)) {
        auto *ind = static_cast<DM_SM_UP_AUTHORISE_T *>(m);
        CmSmAuthoriseNegResSend(addr, ind->protocol_id, ind->channel, ind->incoming);
        scFreeMessage(c, m);
    }
}

// ---- the user's answers ----

extern "C" void scPasskeyRes(ScInstance *sc) {
    auto *r = SC_MSG(sc, SC_PASSKEY_RES_T);
    if (sc->msg_type == MSG_TYPE_PASSKEY) {
        // A simple-pairing passkey may come as the digits of a PIN answer.
        uint32_t passkey = 0;
        // An accepted answer that is no passkey counts as a refusal: "12a4" leads to the negative
        // reply.
        const bool usable = r->accept && passkey_of_pin(r, &passkey);
        if (!scTakeAnswer(sc, &r->bd_addr, MSG_TYPE_PASSKEY, usable, r->trusted, r->add_device)) return;
        passkey_answer(sc, usable, passkey);
        return;
    }
    // A PIN longer than the limit is treated as refused and never reaches answer_pin.
    const bool accept = r->accept != 0 && r->pin_length <= SC_PIN_BYTES;
    if (!scTakeAnswer(sc, &r->bd_addr, MSG_TYPE_LEGACY, accept, r->trusted, r->add_device)) return;
    const BdAddr a = sc->peer_addr;
    if (!accept) {
        CmSmPinRequestNegResSend(&a);
        // A refused PIN ends a remote bonding here and is reported as cancelled. Other procedures
        // still expect a confirm from the device manager and end there.
        if (sc->state == SC_ST_REMOTE_BONDING) {
            scSendBondInd(sc->user_queue, SC_BOND_CANCELLED, sc->peer_cod, &a, 0);
            scReset(sc);
            return;
        }
        SC_SET_STATE(kModule, sc->dm_state, DM_AUTHEN_RESP);
        return;
    }
    // The guard covers the wait from the PIN reply to the key, which scPeerKeyNotified ends.
    if (sc->state == SC_ST_REMOTE_BONDING) scArmPinGuard(sc);
    answer_pin(a, r);
    SC_SET_STATE(kModule, sc->dm_state, DM_AUTHEN_RESP);
}

extern "C" void scSspPasskeyRes(ScInstance *sc) {
    auto *r = SC_MSG(sc, SC_SSP_PASSKEY_RES_T);
    // A passkey has six digits, so 1000000 is refused even if the user accepted.
    const bool accept = r->accept != 0 && r->passkey <= 999999;
    if (!scTakeAnswer(sc, &r->bd_addr, MSG_TYPE_PASSKEY, accept, r->trusted, r->add_device)) return;
    passkey_answer(sc, accept, r->passkey);
}

extern "C" void scSspNotificationRes(ScInstance *sc) {
    auto *r = SC_MSG(sc, SC_SSP_RES_T);
    if (!scTakeAnswer(sc, &r->bd_addr, MSG_TYPE_NOTIFICATION, r->accept, r->trusted, r->add_device)) return;
    // During dedicated bonding the link stays: the phone's user is still
    // typing the passkey, and the bonding releases it when done.
    if (!dedicated_bonding(sc)) {
        sched_post(CM_QUEUE, CM_PRIM, CmAclDetachReqBuild(SC_QUEUE, &sc->peer_addr, kDetachAllFlags));
    }
    // The controller needs no reply to a notification. If the pairing finished while the passkey
    // was on display, this answer is the last thing it waited for.
    if (sc->dm_state == DM_BOND_COMPLETE) {
        scConcludeBond(sc);
        return;
    }
    SC_SET_STATE(kModule, sc->dm_state, DM_AUTHEN_RESP);
}

extern "C" void scSspCompareRes(ScInstance *sc) {
    auto *r = SC_MSG(sc, SC_SSP_RES_T);
    if (!scTakeAnswer(sc, &r->bd_addr, MSG_TYPE_COMPARE, r->accept, r->trusted, r->add_device)) return;
    if (r->accept) {
        CmSmUserConfirmationResSend(&sc->peer_addr);
    } else {
        CmSmUserConfirmationNegResSend(&sc->peer_addr);
    }
    SC_SET_STATE(kModule, sc->dm_state, DM_AUTHEN_RESP);
}

extern "C" void scJustworksAnswer(ScInstance *sc, bool accept) {
    sc->user_accepted = accept;
    if (sc->dm_state == DM_AUTHEN_RECV) {
        // The controller still waits for the confirmation.
        if (accept) {
            CmSmUserConfirmationResSend(&sc->peer_addr);
        } else {
            CmSmUserConfirmationNegResSend(&sc->peer_addr);
        }
        SC_SET_STATE(kModule, sc->dm_state, DM_AUTHEN_RESP);
        SC_SET_STATE(kModule, sc->app_state, APP_RESPONDED);
        return;
    }
    // Service connections that waited for this pairing must not go through once the user has
    // turned the device down.
    if (!accept) scRefusePostponedAuthorise(sc, &sc->peer_addr);
    // The requester of an encryption expects an encryption confirm, so a refusal is reported as
    // one and not through scFailBond.
    if (sc->state == SC_ST_ENCRYPT) {
        if (accept) {
            scEncryptBondAccepted(sc);
        } else {
            auto *c = static_cast<SC_ENCRYPTION_CFM_T *>(sched_zalloc(sizeof(SC_ENCRYPTION_CFM_T)));
            c->type = SC_ENCRYPTION_CFM;
            c->result = 18;
            c->bd_addr = sc->peer_addr;
            sched_post(sc->requester, SC_PRIM, c);
            scReset(sc);
        }
        return;
    }
    if (sc->dm_state == DM_BOND_COMPLETE) {
        scConcludeBond(sc);
        return;
    }
    // The answer came before the pairing was complete; it is kept in user_accepted for the event
    // that completes it.
    SC_SET_STATE(kModule, sc->app_state, APP_RESPONDED);
}

extern "C" void scSspJustworksRes(ScInstance *sc) {
    auto *r = SC_MSG(sc, SC_SSP_RES_T);
    if (!scTakeAnswer(sc, &r->bd_addr, MSG_TYPE_JUSTWORKS, r->accept, r->trusted, r->add_device)) return;
    scJustworksAnswer(sc, r->accept != 0);
}

extern "C" void scSspPairingRes(ScInstance *sc) {
    auto *r = SC_MSG(sc, SC_SSP_RES_T);
    if (!scTakeAnswer(sc, &r->bd_addr, MSG_TYPE_IO_CAPS, r->accept, r->trusted, r->add_device)) return;
    // This question only allowed the pairing to go on. The association model still has to set its
    // own question, and scBondingCfm would fail a bond left at IO capabilities.
    SC_SET_MSG_TYPE(kModule, sc->msg_type, MSG_TYPE_NONE);
    SC_SET_STATE(kModule, sc->app_state, APP_IDLE);
    if (r->accept) {
        scIoCapabilityReply(sc, sc->procedure == SC_PROC_REMOTE_BOND);
        return;
    }
    CmSmIoCapabilityNegResSend(&sc->peer_addr, kReasonPairingNotAllowed);
    // Only a remote bonding is failed at once; the other procedures get the outcome in their own
    // confirm.
    if (sc->state == SC_ST_REMOTE_BONDING) scFailBond(sc, SC_BOND_FAILED);
}

extern "C" void scSspKeypressReq(ScInstance *sc) {
    auto *r = SC_MSG(sc, SC_SSP_KEYPRESS_REQ_T);
    // Key presses for a device other than the current peer are dropped.
    if (scIsPeer(sc, &r->bd_addr)) CmSmKeypressNotificationReqSend(&r->bd_addr, r->keypress);
}
