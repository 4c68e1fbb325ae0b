// Putting a question to the user: the peer's name is read first (device
// search, then the controller), then the indication of the question goes
// out; the 28 s timer answers for a user who never does.
#include <android/log.h>
#include <string.h>

#include "cm_prim.h"
#include "cm_sc_prim.h"
#include "sd_prim.h"
#include "sc_task.h"

namespace {

// Puts one question at a time to the user for the pairing in progress and refuses in the user's
// place when no answer comes. scAskUser stores the question type, starts the timer and either
// sends the question at once or begins a name read, which scUiSdNameCfm and scUiCmNameCfm carry on
// until send_question. ui_state guards the name read and app_state guards the answer, so
// scTakeAnswer accepts a reply once send_question has set APP_RESPOND. scUiCancel abandons the
// read and stops the timer.
constexpr const char *kModule = "drivers/profile_managers/security_controller/code/sc_ui";
constexpr uint8_t kReasonHostBusy = 0x38;

void copy_name(ScInstance *sc, const char *name) {
    strncpy(sc->peer_name, name, sizeof sc->peer_name - 1);
    sc->peer_name[sizeof sc->peer_name - 1] = '\0';
}

// The primitive starts zeroed, so a field that send_question leaves alone reaches the receiver as
// 0. T has to be the struct that belongs to type; nothing here checks it.
template <typename T>
T *up(uint16_t type) {
    auto *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    return p;
}

uint16_t ssp_ind_type(uint8_t msg_type) {
    switch (msg_type) {
    case MSG_TYPE_JUSTWORKS: return SC_SSP_JUSTWORKS_IND;
    case MSG_TYPE_COMPARE: return SC_SSP_COMPARE_IND;
    case MSG_TYPE_PASSKEY: return SC_SSP_PASSKEY_IND;
    case MSG_TYPE_NOTIFICATION: return SC_SSP_NOTIFICATION_IND;
    case MSG_TYPE_IO_CAPS: return SC_SSP_PAIRING_IND;
    default: return 0;
    }
}

// Authorise and legacy PIN questions go to user_queue, the others to requester. Each memcpy takes
// sizeof ind->name bytes, so peer_name must be at least as long as the name field of these
// primitives.
void send_question(ScInstance *sc) {
    SC_SET_STATE(kModule, sc->app_state, APP_RESPOND);
    SC_SET_STATE(kModule, sc->ui_state, UI_COMPLETE);
    const uint32_t cod = sc->peer_cod;
    switch (sc->msg_type) {
    case MSG_TYPE_AUTHORISE: {
        auto *ind = up<SC_AUTHORISE_IND_T>(SC_AUTHORISE_IND);
        ind->bd_addr = sc->peer_addr;
        memcpy(ind->name, sc->peer_name, sizeof ind->name);
        ind->service_id = scSecurityLookup(sc->authorise_protocol, sc->authorise_channel);
        sched_post(sc->user_queue, SC_PRIM, ind);
        return;
    }
    case MSG_TYPE_LEGACY: {
        auto *ind = up<SC_PASSKEY_IND_T>(SC_PASSKEY_IND);
        ind->cod = cod;
        ind->bd_addr = sc->peer_addr;
        memcpy(ind->name, sc->peer_name, sizeof ind->name);
        ind->key_level = sc->key_level;
        sched_post(sc->user_queue, SC_PRIM, ind);
        return;
    }
    case MSG_TYPE_REBOND: {
        auto *ind = up<SC_REBOND_IND_T>(SC_REBOND_IND);
        ind->cod = cod;
        ind->bd_addr = sc->peer_addr;
        memcpy(ind->name, sc->peer_name, sizeof ind->name);
        sched_post(sc->requester, SC_PRIM, ind);
        return;
    }
    default:
        break;
    }
    const uint16_t type = ssp_ind_type(sc->msg_type);
    if (type == 0) return;
    auto *ind = up<SC_SSP_IND_T>(type);
    ind->cod = cod;
    ind->bd_addr = sc->peer_addr;
    memcpy(ind->name, sc->peer_name, sizeof ind->name);
    ind->remote_auth_req = static_cast<uint8_t>(sc->remote_auth_req);
    // The user needs the number to compare it or to type it on the peer. A passkey question leaves
    // value at 0, because there the user enters a number.
    if (sc->msg_type == MSG_TYPE_COMPARE || sc->msg_type == MSG_TYPE_NOTIFICATION) ind->value = sc->ui_value;
    ind->key_level = sc->key_level;
    sched_post(sc->requester, SC_PRIM, ind);
}

void ui_timeout(uint16_t, void *) {
    ScInstance *sc = scData;
    if (sc == nullptr) return;
    sc->ui_timer = 0;
    const BdAddr a = sc->peer_addr;
    const bool remote = sc->state == SC_ST_REMOTE_BONDING;
    __android_log_print(ANDROID_LOG_DEBUG, "trelk", "%s: no answer to question %u", "scUiTimeout", sc->msg_type);
    switch (sc->msg_type) {
    case MSG_TYPE_AUTHORISE:
        CmSmAuthoriseNegResSend(&a, sc->authorise_protocol, sc->authorise_channel, sc->authorise_incoming);
        scReset(sc);
        return;
    case MSG_TYPE_JUSTWORKS:
        scJustworksAnswer(sc, false);
        return;
    case MSG_TYPE_NOTIFICATION:
        // With the bond already complete, the refusal is recorded and the bond concluded at once.
        // Before that point a shown passkey is refused like a comparison, hence the fall-through.
        if (sc->dm_state == DM_BOND_COMPLETE) {
            sc->user_accepted = 0;
            scConcludeBond(sc);
            return;
        }
        [[fallthrough]];
    case MSG_TYPE_COMPARE:
    case MSG_TYPE_PASSKEY:
        if (sc->msg_type == MSG_TYPE_PASSKEY) {
            CmSmUserPasskeyNegResSend(&a);
        } else {
            CmSmUserConfirmationNegResSend(&a);
        }
        sc->user_accepted = 0;
        SC_SET_STATE(kModule, sc->dm_state, DM_AUTHEN_RESP);
        SC_SET_STATE(kModule, sc->app_state, APP_RESPONDED);
        return;
    case MSG_TYPE_LEGACY:
        CmSmPinRequestNegResSend(&a);
        sc->user_accepted = 0;
        SC_SET_STATE(kModule, sc->dm_state, DM_AUTHEN_RESP);
        SC_SET_STATE(kModule, sc->app_state, APP_RESPONDED);
        // A pairing begun by the phone is reported as failed and reset here. One begun locally
        // stays in DM_AUTHEN_RESP with user_accepted at 0.
        if (remote) {
            scSendBondInd(sc->user_queue, SC_BOND_FAILED, sc->peer_cod, &a, 0);
            scReset(sc);
        }
        return;
    case MSG_TYPE_REBOND:
        CmSmRepairResSend(&a, sc->rebond_handle, 0);
        scSendBondInd(sc->user_queue, SC_BOND_FAILED, sc->peer_cod, &a, 0);
        scReset(sc);
        return;
    case MSG_TYPE_IO_CAPS:
        CmSmIoCapabilityNegResSend(&a, kReasonHostBusy);
        SC_SET_STATE(kModule, sc->app_state, APP_RESPONDED);
        if (remote) {
            scSendBondInd(sc->user_queue, SC_BOND_FAILED, sc->peer_cod, &a, 0);
            scReset(sc);
        }
        return;
    default:
        return;
    }
}

void arm_timer(ScInstance *sc) {
    scCancelTimer(&sc->ui_timer);
    sc->ui_timer = sched_timer_add(SC_UI_TIMEOUT_US, ui_timeout, 0, nullptr);
}

void read_name_from_controller(ScInstance *sc) {
    scAwaitAnswer(sc, CM_PRIM, CM_READ_REMOTE_NAME_CFM);
    sched_post(CM_QUEUE, CM_PRIM, CmReadRemoteNameReqBuild(SC_QUEUE, &sc->peer_addr));
    SC_SET_STATE(kModule, sc->ui_state, UI_RNR);
}

}  // namespace

// Grades the stored key for the question: key types up to 3 give 1, type 4 gives 2 and type 5
// gives 3. No record, or a type above 5, gives 0.
extern "C" uint8_t scKeyLevel(const BdAddr *addr) {
    ScDbRecord rec;
    if (!scStoredRecord(addr, &rec)) return 0;
    if (rec.key_type <= 3) return 1;
    if (rec.key_type == 4) return 2;
    if (rec.key_type == 5) return 3;
    return 0;
}

extern "C" void scAskUser(ScInstance *sc, uint8_t msg_type) {
    SC_SET_MSG_TYPE(kModule, sc->msg_type, msg_type);
    // The period starts before the name read, so time spent finding the name comes off the user's
    // 28 s. msg_type is set first because ui_timeout picks its refusal by it.
    arm_timer(sc);
    sc->key_level = scKeyLevel(&sc->peer_addr);
    if (sc->peer_name[0] != '\0' && sc->peer_cod != 0) {
        send_question(sc);
        return;
    }
    SC_SET_STATE(kModule, sc->ui_state, UI_READ_DEV);
    scAwaitAnswer(sc, SD_PRIM, SD_READ_REMOTE_NAME_CFM);
    sched_post(SD_QUEUE, SD_PRIM, sd_read_remote_name_req(SC_QUEUE, &sc->peer_addr));
}

extern "C" void scUiSdNameCfm(ScInstance *sc) {
    auto *cfm = SC_MSG(sc, SD_READ_REMOTE_NAME_CFM_T);
    // Drops a late, repeated or foreign name: the state is UI_CANCELLED after scUiCancel and
    // UI_COMPLETE after send_question.
    if (sc->ui_state != UI_READ_DEV || !scIsPeer(sc, &cfm->bd_addr)) return;
    scAnswerArrived(sc, SD_PRIM, SD_READ_REMOTE_NAME_CFM);
    if (cfm->class_of_device != 0) {
        sc->peer_cod = cfm->class_of_device;
    } else {
        ScDbRecord rec;
        if (sc->peer_cod == 0 && scStoredRecord(&sc->peer_addr, &rec)) sc->peer_cod = rec.cod;
    }
    char *name = nullptr;
    if (cfm->info != nullptr && sd_eir_get_name(cfm->info, cfm->info_length, &name) > 0) {
        copy_name(sc, name);
        pfree(name);
        send_question(sc);
        return;
    }
    read_name_from_controller(sc);
}

extern "C" void scUiCmNameCfm(ScInstance *sc) {
    auto *cfm = SC_MSG(sc, CM_READ_REMOTE_NAME_CFM_T);
    if (sc->ui_state != UI_RNR || !scIsPeer(sc, &cfm->bd_addr)) return;
    scAnswerArrived(sc, CM_PRIM, CM_READ_REMOTE_NAME_CFM);
    // A failed read still leads to the question, with peer_name left as it was, possibly empty.
    if (cfm->result == 0) copy_name(sc, cfm->name);
    send_question(sc);
}

extern "C" void scUiCancel(ScInstance *sc) {
    if (sc->ui_state == UI_READ_DEV || sc->ui_state == UI_RNR) {
        if (sc->ui_state == UI_RNR) {
            sched_post(CM_QUEUE, CM_PRIM, CmCancelReadRemoteNameReqBuild(SC_QUEUE, &sc->peer_addr));
        }
        SC_SET_STATE(kModule, sc->ui_state, UI_CANCELLED);
    }
    scCancelTimer(&sc->ui_timer);
}

extern "C" bool scTakeAnswer(ScInstance *sc, const BdAddr *addr, uint8_t msg_type, uint16_t accept,
                             uint8_t trusted, uint8_t add_device) {
    // Three things must match: the peer, the kind of question and a question still open. A second
    // answer fails the last test, since the first one moved app_state to APP_RESPONDED, and so
    // does an answer that comes while the name is still being read.
    if (!scIsPeer(sc, addr) || sc->msg_type != msg_type || sc->app_state != APP_RESPOND) {
        __android_log_print(ANDROID_LOG_DEBUG, "trelk", "%s: answer to question %u not awaited", "scHandler",
                            msg_type);
        return false;
    }
    scCancelTimer(&sc->ui_timer);
    SC_SET_STATE(kModule, sc->app_state, APP_RESPONDED);
    sc->user_accepted = accept != 0;
    sc->trusted = trusted;
    sc->add_device = add_device;
    return true;
}
