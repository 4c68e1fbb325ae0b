// Answers to the security controller's questions and its results.
#include <string.h>

#include "trelk_log.h"

#include "config_pair_list.h"
#include "config_text_codec.h"
#include "hfp_api.h"
#include "hu_events.h"
#include "sc_app_priv.h"
#include "service_api.h"

namespace {

constexpr const char *kFn = "handleScPrim";
constexpr uint32_t kHfpReconnectSlot = 6;
constexpr uint32_t kHfpConnectQuerySlot = 7;
constexpr uint32_t kHoldOffSeconds = 60;

ScAppState &st() { return g_sc_app_state; }

// Clears the whole name first, so a null name leaves it empty and a 40-character one keeps its
// terminator. on_bond builds the pair-list entry from what is stored here, so a question handler
// that leads to a bond has to call this before answering.
void remember_candidate(const BdAddr *addr, const char *name) {
    memset(st().candidate_name, 0, sizeof st().candidate_name);
    if (name != nullptr) strncpy(st().candidate_name, name, SC_APP_NAME_MAX);
    st().candidate_addr = *addr;
}

void set_pair_addr_text(const BdAddr *addr) { addr_to_str(st().pair_addr_text, addr); }

// The hands-free side must not reconnect while a question is answered.
void reconnection_hold_off() {
    hfp_cancel_tid(kHfpReconnectSlot);
    // The reconnect slot is cancelled outright, but the connect query is only put off: a pending
    // one is replaced by one 60 seconds out, and none is started where none was pending.
    if (get_hfp_tid(kHfpConnectQuerySlot) != 0) {
        hfp_cancel_tid(kHfpConnectQuerySlot);
        hfp_query_connect_delay(kHoldOffSeconds);
    }
}

void store_obd_addr(const BdAddr *addr) {
    char text[13];
    addr_to_str(text, addr);
    write_last_obd_addr_to_config(text);
}

// Picks the PIN in order: the OBD passkey for a device whose name is an OBD adapter's, the same
// passkey for the device being paired while obd_flag is set, otherwise the configured PIN, with
// the default PIN as last resort. A phone that asks while an adapter's pairing is marked thus gets
// the configured PIN, as its address differs from current_pair_addr.
void on_passkey(ScAppInst *, Primitive *p) {
    auto *ind = reinterpret_cast<SC_PASSKEY_IND_T *>(p);
    remember_candidate(&ind->bd_addr, ind->name);
    char configured[CONFIG_PIN_MAX + 1] = "";
    const char *pin = nullptr;
    if (is_obd_name(st().candidate_name)) {
        // Set here for an adapter recognised by name alone, so that on_bond lists it as one and
        // then restores the passkey.
        st().obd_flag = 1;
        store_obd_addr(&ind->bd_addr);
        pin = g_obd_passkey;
    } else if (st().obd_flag != 0 && cmnBdAddrEq(&ind->bd_addr, &st().current_pair_addr)) {
        // The adapter's PIN was given for the device being paired, no other.
        store_obd_addr(&ind->bd_addr);
        pin = g_obd_passkey;
    } else {
        const char *set = pbap_getPinCode();
        if (set != nullptr && set[0] != '\0') {
            // At most 16 of the 17 zeroed bytes are filled, so strlen below finds an end.
            strncpy(configured, set, CONFIG_PIN_MAX);
        } else {
            trelk_read_default_pin(configured);
        }
        pin = configured;
    }
    set_pair_addr_text(&ind->bd_addr);
    send_carplay_pairmode(0, st().pair_addr_text);
    sc_app_post(ScPasskeyResBuild(1, &ind->bd_addr, 0, 1, static_cast<uint32_t>(strlen(pin)),
                                  reinterpret_cast<const uint8_t *>(pin)));
    // Comes after the response is built, since pin may point into this buffer.
    memset(configured, 0, sizeof configured);
    reconnection_hold_off();
}

// Serves two rows of the table, confirm and indication; only the log line tells them apart. A
// passkey question has already sent the head unit mode 0; here it gets 1 for success or 2 for
// failure, and 3 after either.
void on_bond(ScAppInst *, Primitive *p) {
    auto *cfm = reinterpret_cast<SC_BOND_CFM_T *>(p);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s \n%s with result %u received from device: (%04X:%02X:%06X/%u)\n",
                        kFn, p->type == SC_BOND_CFM ? "Bond confirm" : "Bond indication",
                        static_cast<unsigned>(cfm->result), static_cast<unsigned>(cfm->bd_addr.nap),
                        static_cast<unsigned>(cfm->bd_addr.uap), static_cast<unsigned>(cfm->bd_addr.lap),
                        static_cast<unsigned>(cfm->cod));
    set_pair_addr_text(&cfm->bd_addr);
    if (cfm->result != 0) {
        send_pair_state(0);
        send_carplay_pairmode(2, st().pair_addr_text);
        send_carplay_pairmode(3, st().pair_addr_text);
    } else {
        // The entry takes address and name from the remembered candidate, not from cfm. obd_flag
        // is passed on here before it is cleared below.
        PairEntry entry{0, st().candidate_addr, st().candidate_name};
        pbap_addPairList(&entry, st().obd_flag);
        send_pair_state(1);
        send_carplay_pairmode(1, st().pair_addr_text);
        send_carplay_pairmode(3, st().pair_addr_text);
        g_pair_state_char = '1';
    }
    // Runs after failure as well as success, so the mark and PIN given through pairBt last for one
    // attempt; a retry has to give them again.
    if (st().obd_flag != 0) {
        st().obd_flag = 0;
        sc_app_reset_obd_passkey();
    }
}

void on_debond(ScAppInst *, Primitive *p) {
    auto *cfm = reinterpret_cast<SC_RESULT_ADDR_T *>(p);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s SC_DEBOND_CFM result %u (%04X:%02X:%06X)", kFn,
                        static_cast<unsigned>(cfm->result), static_cast<unsigned>(cfm->bd_addr.nap),
                        static_cast<unsigned>(cfm->bd_addr.uap), static_cast<unsigned>(cfm->bd_addr.lap));
}

void on_security_mode(ScAppInst *app, Primitive *p) {
    auto *cfm = reinterpret_cast<SC_SET_SECURITY_MODE_CFM_T *>(p);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s SC_SET_SECURITY_MODE_CFM result %u", kFn,
                        static_cast<unsigned>(cfm->result));
    // The requested mode counts only once confirmed; a failed result leaves security_mode as it
    // was. Mode 4 is Secure Simple Pairing, which can use out-of-band data, so the local hash and
    // random value are requested then and arrive in on_local_oob.
    if (cfm->result != 0) return;
    app->security_mode = app->requested_mode;
    if (app->security_mode == 4) sc_app_post(ScReadLocalOobDataReqBuild(app->own_queue));
}

void on_encryption(ScAppInst *, Primitive *p) {
    auto *cfm = reinterpret_cast<SC_ENCRYPTION_CFM_T *>(p);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s SC_ENCRYPTION_CFM mode %u (%04X:%02X:%06X) result %u", kFn,
                        static_cast<unsigned>(cfm->encrypted), static_cast<unsigned>(cfm->bd_addr.nap),
                        static_cast<unsigned>(cfm->bd_addr.uap), static_cast<unsigned>(cfm->bd_addr.lap),
                        static_cast<unsigned>(cfm->result));
}

void on_authorise(ScAppInst *, Primitive *p) {
    auto *ind = reinterpret_cast<SC_AUTHORISE_IND_T *>(p);
    remember_candidate(&ind->bd_addr, ind->name);
    reconnection_hold_off();
    sc_app_post(ScAuthoriseResBuild(1, &ind->bd_addr));
}

void on_authenticate(ScAppInst *, Primitive *p) {
    auto *cfm = reinterpret_cast<SC_AUTHENTICATE_CFM_T *>(p);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s SC_AUTHENTICATE_CFM result %u (%04X:%02X:%06X)", kFn,
                        static_cast<unsigned>(cfm->result), static_cast<unsigned>(cfm->bd_addr.nap),
                        static_cast<unsigned>(cfm->bd_addr.uap), static_cast<unsigned>(cfm->bd_addr.lap));
}

// The SSP questions are read through one message layout, so a single cast serves their handlers.
SC_SSP_IND_T *ssp(Primitive *p) { return reinterpret_cast<SC_SSP_IND_T *>(p); }

// The controller's passkey question is answered with the PIN-style response.
void on_ssp_passkey(ScAppInst *app, Primitive *p) {
    SC_SSP_IND_T *ind = ssp(p);
    remember_candidate(&ind->bd_addr, ind->name);
    set_pair_addr_text(&ind->bd_addr);
    send_carplay_pairmode(0, st().pair_addr_text);
    reconnection_hold_off();
    // Sends the default PIN read in ScAppInit, whatever PIN is configured or was given to pairBt.
    sc_app_post(ScPasskeyResBuild(1, &ind->bd_addr, 0, 1, static_cast<uint32_t>(strlen(app->ssp_passkey)),
                                  reinterpret_cast<const uint8_t *>(app->ssp_passkey)));
}

// The phone's user types the passkey this side shows: the head unit shows it.
void on_ssp_notification(ScAppInst *, Primitive *p) {
    SC_SSP_IND_T *ind = ssp(p);
    // The bond that follows lists this device, not the last one that asked.
    remember_candidate(&ind->bd_addr, ind->name);
    set_pair_addr_text(&ind->bd_addr);
    // Needs pair_addr_text filled in just before, as the head unit gets address and passkey
    // together.
    send_pair_passkey(st().pair_addr_text, ind->value);
    sc_app_post(ScSspNotificationResBuild(1, &ind->bd_addr, 0, 1));
}

void on_ssp_compare(ScAppInst *, Primitive *p) {
    SC_SSP_IND_T *ind = ssp(p);
    remember_candidate(&ind->bd_addr, ind->name);
    // The value is only confirmed, never shown: it stays out of the log.
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s SC_SSP_COMPARE_IND: ******", kFn);
    reconnection_hold_off();
    sc_app_post(ScSspCompareResBuild(1, &ind->bd_addr, 0, 1));
}

void on_ssp_justworks(ScAppInst *, Primitive *p) {
    SC_SSP_IND_T *ind = ssp(p);
    remember_candidate(&ind->bd_addr, ind->name);
    reconnection_hold_off();
    sc_app_post(ScSspJustworksResBuild(1, &ind->bd_addr, 0, 1));
}

// Takes over hash and rand from the message: the old buffers are freed first, and the message's
// pointers are nulled so that ScFreePrimitiveBuffers, called right after the handler, does not
// free what the instance keeps. A failed read returns before this and leaves the earlier data.
void on_local_oob(ScAppInst *app, Primitive *p) {
    auto *cfm = reinterpret_cast<SC_READ_LOCAL_OOB_DATA_CFM_T *>(p);
    if (cfm->status != 0) return;
    pfree(app->oob_hash);
    pfree(app->oob_rand);
    app->oob_hash = cfm->hash;
    app->oob_hash_length = cfm->hash_length;
    app->oob_rand = cfm->rand;
    app->oob_rand_length = cfm->rand_length;
    cfm->hash = nullptr;
    cfm->rand = nullptr;
}

// Does not touch the candidate; whatever the last question stored stays.
void on_ssp_pairing(ScAppInst *, Primitive *p) { sc_app_post(ScSspPairingResBuild(1, &ssp(p)->bd_addr, 0, 1)); }

void on_keypress(ScAppInst *, Primitive *p) {
    static const char *const kTypes[] = {
        "%s HCI_NOTIFICATION_TYPE_PASSKEY_STARTED",       "%s HCI_NOTIFICATION_TYPE_PASSKEY_DIGIT_ENTERED",
        "%s HCI_NOTIFICATION_TYPE_PASSKEY_DIGIT_ERASED", "%s HCI_NOTIFICATION_TYPE_PASSKEY_CLEARED",
        "%s HCI_NOTIFICATION_TYPE_PASSKEY_COMPLETED",
    };
    uint32_t type = reinterpret_cast<SC_ADDR_U32_T *>(p)->value;
    // Each text is a format with one %s for the function name. Values 0 to 4 have a text; anything
    // from 5 up is ignored.
    if (type < sizeof kTypes / sizeof kTypes[0]) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, kTypes[type], "handleScSspKeypressNotificationInd");
    }
}

void on_bondable_mode(ScAppInst *, Primitive *p) {
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s \nBondable mode changed to: %u\n", kFn,
                        static_cast<unsigned>(reinterpret_cast<SC_BONDABLE_MODE_IND_T *>(p)->mode));
}

void on_rebond(ScAppInst *, Primitive *p) {
    sc_app_post(ScRebondResBuild(1, &reinterpret_cast<SC_REBOND_IND_T *>(p)->bd_addr));
}

using ScAppHandlerFn = void (*)(ScAppInst *, Primitive *);

// Indexed by upstream type - SC_PASSKEY_IND; the device-list and trust rows
// belong to other users.
constexpr ScAppHandlerFn kUpstream[] = {
    on_passkey,          // 0x8000
    on_bond,             // 0x8001 SC_BOND_CFM
    on_debond,           // 0x8002
    on_security_mode,    // 0x8003
    on_encryption,       // 0x8004
    on_authorise,        // 0x8005
    on_bond,             // 0x8006 SC_BOND_IND
    nullptr,             // 0x8007
    nullptr,             // 0x8008
    nullptr,             // 0x8009
    on_authenticate,     // 0x800A
    on_ssp_passkey,      // 0x800B
    on_ssp_notification, // 0x800C
    on_ssp_compare,      // 0x800D
    on_ssp_justworks,    // 0x800E
    on_local_oob,        // 0x800F
    on_ssp_pairing,      // 0x8010
    on_keypress,         // 0x8011
    on_bondable_mode,    // 0x8012
    on_rebond,           // 0x8013
};

}  // namespace

void handleScPrim(ScAppInst *app, Primitive *prim) {
    // The row is the distance from SC_PASSKEY_IND: 0x800B gives 11, on_ssp_passkey. A type below
    // the base wraps to a huge number, and 0x8014 gives 20, one past the last row; both are
    // refused along with the null rows. The primitive stays the caller's to free.
    uint32_t row = static_cast<uint32_t>(prim->type) - SC_PASSKEY_IND;
    if (prim->type < SC_PASSKEY_IND || row >= sizeof kUpstream / sizeof kUpstream[0] || kUpstream[row] == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error:  Unhandled SC_PRIM:%x", kFn,
                            static_cast<unsigned>(prim->type));
        return;
    }
    kUpstream[row](app, prim);
}
