// The device manager's security events by main state: the cells of the
// event x state table, the stored-key answers, key storage and the list of
// connected devices.
#include <android/log.h>
#include <stddef.h>
#include <string.h>

#include "cm_sc_prim.h"
#include "dm_acl.h"
#include "dm_sm.h"
#include "hfp_api.h"
#include "sc_db.h"
#include "sc_task.h"

namespace {

// Takes the device manager's events and runs the handler that event type and main state select in
// kEvents. Events of the procedure's peer go on to the shared pairing steps; link-key requests of
// other devices are answered from the key database, and their other questions are refused or
// postponed. Outside the pairing itself, the code keeps the list of connected devices, refreshes
// stored keys, and reconnects after a phone has lost its key.
constexpr const char *kTag = "trelk";

constexpr uint8_t kReasonHostBusy = 0x38;
constexpr uint8_t kKeyDebug = 3;
constexpr uint8_t kKeyAuthenticated = 5;
constexpr uint8_t kAclKeyMissing = 6;
constexpr uint16_t kDeleteStoredKeyCfm = 0x0C49;

template <typename T>
const T *msg(const ScInstance *sc) {
    return static_cast<const T *>(sc->current);
}

void log_addr(const char *what, const BdAddr &a) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s %04X%02X%06X", what, a.nap, a.uap, a.lap);
}

// A link-key request of another device needs only the database, so it is answered even during a
// procedure. Its other questions would need the instance, which is taken, and are refused.
void own_peer(ScInstance *sc) {
    const BdAddr a = msg<DM_SM_UP_ADDR_T>(sc)->bd_addr;
    if (scIsPeer(sc, &a)) {
        scPeerStep(sc);
        return;
    }
    const uint16_t t = scCurrentType(sc);
    if (t == 0x2C16 || t == 0x2C26) {
        scAnswerStoredKey(sc);
    } else {
        scRefuse(sc);
    }
}

void store_key(ScInstance *sc) {
    auto *n = msg<DM_SM_UP_KEY_T>(sc);
    const uint8_t type = scKeptKeyType(sc, n->key_type);
    // During a procedure the peer's new key stays in the instance, and scWriteBond stores it only
    // when the bond is concluded.
    if (sc->state != SC_ST_IDLE && sc->state != SC_ST_NULL && scIsPeer(sc, &n->bd_addr)) {
        memcpy(sc->link_key, n->key, sizeof sc->link_key);
        sc->key_type = type;
        scPeerKeyNotified(sc);
        return;
    }
    ScDbRecord rec;
    // Outside a procedure a key may only refresh a valid record; it never creates a bond for an
    // unknown device.
    if (scKeyStorable(sc, type) && scStoredRecord(&n->bd_addr, &rec)) {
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

// The first pass looks for the device itself, so a repeated opening adds no second entry and a
// closing frees its slot. Only then is a free slot, an all-zero address, used; if none is left,
// the device is not listed.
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

// A question of the controller about this device's link, postponed while
// another procedure ran.
bool postponed_question_of(uint16_t event_class, const void *m, const void *context) {
    auto *e = static_cast<const DM_SM_UP_ADDR_T *>(m);
    // The range takes in service authorisation as well as the pairing questions, so those of the
    // lost link go too.
    return event_class == DM_PRIM && e->type >= 0x2C16 && e->type <= 0x2C29 &&
           cmnBdAddrEq(&e->bd_addr, static_cast<const BdAddr *>(context));
}

void track(ScInstance *sc) {
    const uint16_t t = scCurrentType(sc);
    const BdAddr a = msg<DM_SM_UP_ADDR_T>(sc)->bd_addr;
    if (t == DM_ACL_CLOSED_STATUS_IND || t == DM_ACL_CLOSED_IND) {
        set_connected(sc, a, false);
        scRemoteLinkLost(sc, &a);
        // A phone that asked again and left: its repeated question would be
        // replayed for a link that is gone, held open by the PIN guard.
        uint16_t c = 0;
        while (void *q = scTakePending(sc, postponed_question_of, &a, &c)) scFreeMessage(c, q);
        return;
    }
    // Only DM_ACL_OPENED_STATUS_IND is read for a status; the other opening event counts as
    // success.
    const uint8_t status = t == DM_ACL_OPENED_STATUS_IND ? msg<DM_ACL_OPENED_IND_T>(sc)->status : 0;
    if (status == 0) {
        set_connected(sc, a, true);
        return;
    }
    // A link that failed to open ends a remote bonding with this device just as a closed one does.
    scRemoteLinkLost(sc, &a);
    if (status == kAclKeyMissing) {
        scKeyMissing(sc, &a);
    } else {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error:  err %d", "scAclOpened", status);
    }
}

void null_mode_cfm(ScInstance *sc) { scReset(sc); }

void pending_mode_cfm(ScInstance *sc) {
    // Several operations share the pending state, and pending_op tells whether this confirm
    // belongs to the one now running.
    if (sc->pending_op != SC_PENDING_SECURITY_MODE) return;
    auto *c = static_cast<SC_SET_SECURITY_MODE_CFM_T *>(sched_zalloc(sizeof(SC_SET_SECURITY_MODE_CFM_T)));
    c->type = SC_SET_SECURITY_MODE_CFM;
    c->result = msg<DM_SM_UP_MODE_CFM_T>(sc)->success ? 0 : 6;
    sched_post(sc->requester, SC_PRIM, c);
    scReset(sc);
}

void key_missing_fired(uint16_t, void *) {
    ScInstance *sc = scData;
    if (sc == nullptr) return;
    sc->key_missing_timer = 0;
    // The address is copied out before the field is cleared, since the connect still needs it.
    const BdAddr a = sc->key_missing_addr;
    cmnBdAddrZero(&sc->key_missing_addr);
    // The second argument packs nap into the upper half and uap into the lower: nap 0x1234 and uap
    // 0x56 give 0x12340056.
    hfp_connect(a.lap, static_cast<uint32_t>(a.uap) | static_cast<uint32_t>(a.nap) << 16, 1);
}

using Cell = void (*)(ScInstance *);
constexpr Cell A = scAnswerStoredKey, O = own_peer, R = scRefuse, S = store_key, V = postpone, T = track,
               U = to_user, _ = nullptr;
constexpr Cell B = scBondingCfm, Q = scRemotePinRequest;

struct EventRow {
    uint16_t type;
    Cell by_state[SC_STATES];  // state 3 is never entered; it shares state 2's cells
};

// Columns follow the numeric value of the main state, so a new or moved state means changing every
// row. In row 0x2C17, for example, state 1 starts a remote bonding, state 2 asks the current
// peer's step and state 5 refuses. An empty cell ignores the event.
constexpr EventRow kEvents[] = {
    {0x2C13, {null_mode_cfm, _, _, _, _, _, _, _, pending_mode_cfm, _}},
    {kDeleteStoredKeyCfm, {_, _, _, _, _, _, _, _, scDebondDeleteCfm, _}},
    {0x2C15, {_, _, _, _, _, _, _, _, scDebondRemoveCfm, _}},
    {0x2C16, {A, A, O, O, A, A, O, O, A, O}},
    {0x2C17, {R, Q, O, O, O, R, O, O, R, R}},
    {0x2C18, {S, S, S, S, S, S, S, S, S, S}},
    {0x2C19, {R, scAuthoriseInd, V, V, V, R, R, R, R, V}},
    {0x2C1A, {_, _, _, _, _, _, scAuthenticateCfm, scEncryptAuthenticateCfm, _, _}},
    {0x2C1B, {_, _, _, _, _, _, _, scEncryptCfm, _, _}},
    {0x2C1F, {_, _, _, _, _, _, _, _, scLocalOobCfm, _}},
    {0x2C21, {_, scRemoteIoResponse, O, O, O, _, O, O, _, O}},
    {0x2C23, {_, _, _, _, O, _, _, _, _, _}},
    {0x2C22, {R, scRemoteIoRequest, O, O, O, R, O, O, R, O}},
    {0x2C24, {_, _, O, O, O, _, O, O, _, O}},
    {0x2C25, {_, _, O, O, O, _, O, O, _, O}},
    {0x2C26, {A, A, O, O, A, A, O, O, _, O}},
    {0x2C27, {_, _, O, O, O, _, O, O, _, O}},
    {0x2C28, {_, _, U, U, U, _, U, U, _, U}},
    {0x2C29, {_, _, B, B, _, _, _, _, _, B}},
    {DM_ACL_OPENED_STATUS_IND, {T, T, T, T, T, T, T, T, T, T}},
    {DM_ACL_CLOSED_STATUS_IND, {T, T, T, T, T, T, T, T, T, T}},
    {DM_ACL_OPENED_IND, {T, T, T, T, T, T, T, T, T, T}},
    {DM_ACL_CLOSED_IND, {T, T, T, T, T, T, T, T, T, T}},
};

}  // namespace

extern "C" uint16_t scCurrentType(const ScInstance *sc) { return static_cast<const Primitive *>(sc->current)->type; }

extern "C" bool scIsPeer(const ScInstance *sc, const BdAddr *addr) {
    // A zero peer address means that no procedure has a peer; without this check an event with a
    // zero address would match it.
    return !cmnBdAddrIsZero(&sc->peer_addr) && cmnBdAddrEq(addr, &sc->peer_addr);
}

// A record that can be read but is not marked valid counts as unknown.
extern "C" bool scStoredRecord(const BdAddr *addr, ScDbRecord *rec) { return scDbRead(addr, rec) && rec->valid == 1; }

extern "C" void scAnswerStoredKey(ScInstance *sc) {
    const BdAddr a = msg<DM_SM_UP_ADDR_T>(sc)->bd_addr;
    ScDbRecord rec;
    const bool known = scStoredRecord(&a, &rec);
    if (scCurrentType(sc) == 0x2C16) {
        // The null key says that none is stored.
        CmSmLinkKeyRequestResSend(&a, known ? rec.link_key : nullptr);
        return;
    }
    log_addr("scLinkKeyRequest", a);
    // A peer that asks for protection gets only an authenticated key.
    const bool protection = msg<DM_SM_UP_KEY_REQUEST_T>(sc)->protection != 0;
    // A stored key of type 4 is sent if no protection is asked for, but gets the negative reply if
    // it is.
    if (known && (!protection || rec.key_type == kKeyAuthenticated)) {
        CmSmLinkKeyReplySend(&a, rec.key_type, rec.link_key);
    } else {
        CmSmLinkKeyNegReplySend(&a);
    }
}

extern "C" void scRefuse(ScInstance *sc) {
    const BdAddr a = msg<DM_SM_UP_ADDR_T>(sc)->bd_addr;
    // Each question has its own negative reply, and some need values from the event. Events that
    // expect no reply fall to the default.
    switch (scCurrentType(sc)) {
    case 0x2C16:
        CmSmLinkKeyRequestResSend(&a, nullptr);
        break;
    case 0x2C26:
        CmSmLinkKeyNegReplySend(&a);
        break;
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

extern "C" uint8_t scKeptKeyType(const ScInstance *sc, uint8_t notified) {
    static constexpr uint8_t kKept[] = {0, 0, 0, 3, 4, 5, 0};
    if (sc->host_level != 2) return notified;
    // At host level 2 types 3, 4 and 5 stay as they are, 0 to 2 and 6 become 0, and 7 or above
    // becomes 254, which also keeps the lookup in bounds.
    return notified < sizeof kKept ? kKept[notified] : 254;
}

extern "C" bool scKeyStorable(const ScInstance *sc, uint8_t key_type) {
    // A debug key is kept only if the configuration switches debug mode on; the other types pass.
    return key_type != kKeyDebug || (sc->dm_config[1] & SEC_CONFIG_DEBUG_MODE) != 0;
}

extern "C" void scKeyMissing(ScInstance *sc, const BdAddr *addr) {
    // The phone lost our key: the stale record would only fail again.
    scDbRemove(addr);
    // There is one timer and one address, so a second device with a missing key takes the place of
    // the first.
    scCancelTimer(&sc->key_missing_timer);
    sc->key_missing_addr = *addr;
    sc->key_missing_timer = sched_timer_add(SC_KEY_MISSING_RECONNECT_US, key_missing_fired, 0, nullptr);
}

extern "C" void scDmEventHandler(ScInstance *sc) {
    const uint16_t t = scCurrentType(sc);
    for (const EventRow &row : kEvents) {
        if (row.type == t) {
            // The range check protects the array index. An event with no row, or with an empty
            // cell in this state, is dropped without a reply.
            if (sc->state < SC_STATES && row.by_state[sc->state] != nullptr) row.by_state[sc->state](sc);
            return;
        }
    }
}
