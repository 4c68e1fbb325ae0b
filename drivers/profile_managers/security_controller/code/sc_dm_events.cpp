// The device manager's security events by main state: the cells of the
// event x state table, the stored-key answers, key storage and the list of
// connected devices.
#include <android/log.h>
#include <stddef.h>
#include <string.h>

#include "cm_sc_prim.h"
#include "dm_acl.h"
#include "dm_sm.h"
#include "sc_db.h"
#include "sc_task.h"

namespace {

constexpr const char *kTag = "trelk";

constexpr uint8_t kReasonHostBusy = 0x38;
constexpr uint8_t kKeyAuthenticated = 5;
constexpr uint8_t kAclKeyMissing = 6;

template <typename T>
const T *msg(const ScInstance *sc) {
    return static_cast<const T *>(sc->current);
}

uint16_t type_of(const ScInstance *sc) { return static_cast<const Primitive *>(sc->current)->type; }

void log_addr(const char *what, const BdAddr &a) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s %04X%02X%06X", what, a.nap, a.uap, a.lap);
}

bool stored_record(const BdAddr &a, ScDbRecord *rec) { return scDbRead(&a, rec) && rec->valid == 1; }

// ---- cells ----

void answer_key(ScInstance *sc) {
    const BdAddr a = msg<DM_SM_UP_ADDR_T>(sc)->bd_addr;
    ScDbRecord rec;
    const bool known = stored_record(a, &rec);
    if (type_of(sc) == 0x2C16) {
        CmSmLinkKeyRequestResSend(&a, known ? rec.link_key : nullptr);
        return;
    }
    log_addr("scLinkKeyRequest", a);
    // A peer that asks for protection gets only an authenticated key.
    const bool protection = msg<DM_SM_UP_KEY_REQUEST_T>(sc)->protection != 0;
    if (known && (!protection || rec.key_type == kKeyAuthenticated)) {
        CmSmLinkKeyReplySend(&a, rec.key_type, rec.link_key);
    } else {
        CmSmLinkKeyNegReplySend(&a);
    }
}

void refuse(ScInstance *sc) {
    const BdAddr a = msg<DM_SM_UP_ADDR_T>(sc)->bd_addr;
    switch (type_of(sc)) {
    case 0x2C17:
        CmSmPinRequestNegResSend(&a);
        break;
    case 0x2C19: {
        auto *ind = msg<DM_SM_UP_AUTHORISE_T>(sc);
        CmSmAuthoriseNegResSend(&a, ind->protocol_id, ind->channel, ind->incoming);
        break;
    }
    case 0x2C22:
        CmSmIoCapabilityNegResSend(&a, kReasonHostBusy);
        break;
    case 0x2C24:
        CmSmUserConfirmationNegResSend(&a);
        break;
    case 0x2C25:
        CmSmUserPasskeyNegResSend(&a);
        break;
    default:
        break;
    }
}

// The procedures that create bonds and answer questions come with their
// own handlers; until then their events are logged and refused.
void procedure_step(ScInstance *sc) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s: step for event 0x%04X in state %u not built yet",
                        "scHandler", type_of(sc), sc->state);
    refuse(sc);
}

void own_peer(ScInstance *sc) {
    const BdAddr a = msg<DM_SM_UP_ADDR_T>(sc)->bd_addr;
    if (cmnBdAddrEq(&a, &sc->peer_addr)) {
        procedure_step(sc);
        return;
    }
    const uint16_t t = type_of(sc);
    if (t == 0x2C16 || t == 0x2C26) {
        answer_key(sc);
    } else {
        refuse(sc);
    }
}

uint8_t kept_key_type(uint8_t notified) {
    static constexpr uint8_t kKept[] = {0, 0, 0, 3, 4, 5, 0};
    return notified < sizeof kKept ? kKept[notified] : 254;
}

void store_key(ScInstance *sc) {
    auto *n = msg<DM_SM_UP_KEY_T>(sc);
    const uint8_t type = kept_key_type(n->key_type);
    if (sc->state != SC_ST_IDLE && sc->state != SC_ST_NULL && cmnBdAddrEq(&n->bd_addr, &sc->peer_addr)) {
        memcpy(sc->link_key, n->key, sizeof sc->link_key);
        sc->key_type = type;
        return;
    }
    ScDbRecord rec;
    if (stored_record(n->bd_addr, &rec)) {
        memcpy(rec.link_key, n->key, sizeof rec.link_key);
        rec.key_type = type;
        scDbWrite(&n->bd_addr, &rec);
    }
}

void postpone(ScInstance *sc) { scPostpone(sc); }

void to_user(ScInstance *sc) {
    auto *n = msg<DM_SM_UP_ADDR_U8_T>(sc);
    auto *ind = static_cast<SC_ADDR_U32_T *>(sched_zalloc(sizeof(SC_ADDR_U32_T)));
    ind->type = SC_SSP_KEYPRESS_NOTIFICATION_IND;
    ind->bd_addr = n->bd_addr;
    ind->value = n->value;
    sched_post(sc->user_queue, SC_PRIM, ind);
}

void set_connected(ScInstance *sc, const BdAddr &a, bool open) {
    for (BdAddr &slot : sc->connected) {
        if (cmnBdAddrEq(&slot, &a)) {
            if (!open) cmnBdAddrZero(&slot);
            return;
        }
    }
    if (!open) return;
    for (BdAddr &slot : sc->connected) {
        if (cmnBdAddrIsZero(&slot)) {
            slot = a;
            return;
        }
    }
}

void track(ScInstance *sc) {
    const uint16_t t = type_of(sc);
    const BdAddr a = msg<DM_SM_UP_ADDR_T>(sc)->bd_addr;
    if (t == DM_ACL_CLOSED_STATUS_IND || t == DM_ACL_CLOSED_IND) {
        set_connected(sc, a, false);
        return;
    }
    const uint8_t status = t == DM_ACL_OPENED_STATUS_IND ? msg<DM_ACL_OPENED_IND_T>(sc)->status : 0;
    if (status == 0) {
        set_connected(sc, a, true);
    } else if (status == kAclKeyMissing) {
        // The phone lost our key: the stale record would only fail again.
        scDbRemove(&a);
    } else {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error:  err %d", "scAclOpened", status);
    }
}

void null_mode_cfm(ScInstance *sc) { scReset(sc); }

void pending_mode_cfm(ScInstance *sc) {
    auto *c = static_cast<SC_SET_SECURITY_MODE_CFM_T *>(sched_zalloc(sizeof(SC_SET_SECURITY_MODE_CFM_T)));
    c->type = SC_SET_SECURITY_MODE_CFM;
    c->result = msg<DM_SM_UP_MODE_CFM_T>(sc)->success ? 0 : 6;
    sched_post(sc->requester, SC_PRIM, c);
    scReset(sc);
}

using Cell = void (*)(ScInstance *);
constexpr Cell A = answer_key, O = own_peer, R = refuse, S = store_key, V = postpone, T = track, U = to_user,
               P = procedure_step, _ = nullptr;

struct EventRow {
    uint16_t type;
    Cell by_state[SC_STATES];  // state 3 is never entered; it shares state 2's cells
};

constexpr EventRow kEvents[] = {
    {0x2C13, {null_mode_cfm, _, _, _, _, _, _, _, pending_mode_cfm, _}},
    {0x2C15, {_, _, _, _, _, _, _, _, P, _}},
    {0x2C16, {A, A, O, O, A, A, O, O, A, O}},
    {0x2C17, {R, P, O, O, O, R, O, O, R, R}},
    {0x2C18, {S, S, S, S, S, S, S, S, S, S}},
    {0x2C19, {R, P, V, V, V, R, R, R, R, V}},
    {0x2C1A, {_, _, _, _, _, _, P, P, _, _}},
    {0x2C1B, {_, _, _, _, _, _, _, P, _, _}},
    {0x2C1F, {_, _, _, _, _, _, _, _, P, _}},
    {0x2C21, {_, P, O, O, O, _, O, O, _, O}},
    {0x2C23, {_, _, _, _, O, _, _, _, _, _}},
    {0x2C22, {R, P, O, O, O, R, O, O, R, O}},
    {0x2C24, {_, _, O, O, O, _, O, O, _, O}},
    {0x2C25, {_, _, O, O, O, _, O, O, _, O}},
    {0x2C26, {A, A, O, O, A, A, O, O, _, O}},
    {0x2C27, {_, _, O, O, O, _, O, O, _, O}},
    {0x2C28, {_, _, U, U, U, _, U, U, _, U}},
    {0x2C29, {_, _, P, P, _, _, _, _, _, P}},
    {DM_ACL_OPENED_STATUS_IND, {T, T, T, T, T, T, T, T, T, T}},
    {DM_ACL_CLOSED_STATUS_IND, {T, T, T, T, T, T, T, T, T, T}},
    {DM_ACL_OPENED_IND, {T, T, T, T, T, T, T, T, T, T}},
    {DM_ACL_CLOSED_IND, {T, T, T, T, T, T, T, T, T, T}},
};

}  // namespace

extern "C" void scDmEventHandler(ScInstance *sc) {
    const uint16_t t = type_of(sc);
    for (const EventRow &row : kEvents) {
        if (row.type == t) {
            if (sc->state < SC_STATES && row.by_state[sc->state] != nullptr) row.by_state[sc->state](sc);
            return;
        }
    }
}
