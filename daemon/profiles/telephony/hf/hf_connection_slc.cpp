// The service-level set-up of the hands-free connection: AT+BRSF (with a
// 2 s wait for phones that never answer it), the indicator description and
// values, event reporting, call hold when both sides do three-way calling,
// then the armed audio accept and the connected state.
#include <stdio.h>

#include "cm_prim.h"
#include "hf_at_link.h"
#include "hf_connection.h"
#include "hf_connection_steps.h"
#include "hf_prim.h"

namespace {

// Drives the set-up as a chain of AT commands: hf_slc_start sends the first, and an OK reaches
// ok(), which sends the next one by slc_step. Results that arrive before the OK fill in the
// features, indicators and call handling. finish() lets the saved messages run and sets the final
// state. While a disconnect or deactivation is under way, stopping() holds back the success report
// and the parsing of results, but commands still follow each other.
bool stopping(HfManagerInstance *mgr) { return mgr->hf->local_disconnect || mgr->state == HF_MGR_DEACTIVATING; }

void send(HfManagerInstance *mgr, const char *text) { HfAtWriteText(mgr, text, HF_SELECTOR_HF); }

// Reached by OK, ERROR or the timeout, so a phone that refuses or ignores AT+BRSF still gets its
// set-up. The application first hears of success here, and HF_REPORT_CONNECTED makes a later loss
// count as a disconnect.
void features_answered(HfManagerInstance *mgr) {
    HfConnection *hf = mgr->hf;
    if (hf->slc_timer != 0) {
        uint16_t value = 0;
        void *pointer = nullptr;
        sched_timer_cancel(hf->slc_timer, &value, &pointer);
        hf->slc_timer = 0;
    }
    hf->slc_step = HF_SLC_CIND_TEST;
    if (!stopping(mgr)) HfSendServiceConnect(mgr, HF_RESULT_SUCCESS, HF_SELECTOR_HF);
    hf->report_step = HF_REPORT_CONNECTED;
    send(mgr, "AT+CIND=?\r");
}

void brsf_timeout(uint16_t, void *pointer) {
    auto *mgr = static_cast<HfManagerInstance *>(pointer);
    // Cleared first, so that features_answered does not cancel a timer that has already fired.
    mgr->hf->slc_timer = 0;
    if (mgr->hf->state == HF_CONN_SERVICE_SEARCH && mgr->hf->slc_step == HF_SLC_BRSF) features_answered(mgr);
}

void finish(HfManagerInstance *mgr, bool after_call_hold) {
    HfConnection *hf = mgr->hf;
    const bool asleep = hf->status == 2 || hf->status == 3;
    hf->slc_step = HF_SLC_FINISHING;
    if (!asleep && !hf->accept_pending) HfConnectionArmAccept(mgr);
    // This marks the saved messages and posts a wake-up; they are handled after this handler
    // returns, and so in the state set below.
    HfManagerRestore(mgr);
    hf->at->activity = 0;
    if (after_call_hold) hf_post_cm(CmControlReqBuild(hf->link_id, hf->server_channel, cmnModemStatusMap(10, 2), 0));
    if (asleep) {
        hf->state = HF_CONN_LOW_POWER;
    } else {
        hf->slc_step = HF_SLC_ESTABLISHED;
        hf->state = HF_CONN_CONNECTED;
    }
}

void ok(HfManagerInstance *mgr) {
    HfConnection *hf = mgr->hf;
    switch (hf->slc_step) {
    case HF_SLC_BRSF: features_answered(mgr); break;
    case HF_SLC_CIND_TEST:
        hf->slc_step = HF_SLC_CIND_READ;
        send(mgr, "AT+CIND?\r");
        break;
    case HF_SLC_CIND_READ:
        hf->slc_step = HF_SLC_CMER;
        send(mgr, "AT+CMER=3,0,0,1\r");
        break;
    case HF_SLC_CMER:
        if ((hf->hf_features & HF_FEATURE_THREE_WAY_CALLING) && (hf->ag_features & 0x01)) {
            hf->slc_step = HF_SLC_CHLD;
            send(mgr, "AT+CHLD=?\r");
        } else {
            finish(mgr, false);
        }
        break;
    case HF_SLC_CHLD:
        if (hf->local_disconnect)
            hf_post_cm(CmDisconnectReqBuild(hf->link_id, hf->server_channel));
        else
            finish(mgr, true);
        break;
    default: break;
    }
}

}  // namespace

void hf_slc_start(HfManagerInstance *mgr) {
    HfConnection *hf = mgr->hf;
    char text[16];
    // The remainder has at most three digits, so the text needs 8 + 3 + 1 characters and a
    // terminator, 13 of the 16 bytes.
    snprintf(text, sizeof text, "AT+BRSF=%u\r", hf->hf_features % 1000);
    hf->slc_step = HF_SLC_BRSF;
    send(mgr, text);
    hf->slc_timer = sched_timer_add(HF_SLC_TIMEOUT_US, brsf_timeout, 0, mgr);
}

extern "C" void HfConnectionSlcResult(HfManagerInstance *mgr, uint8_t token, int32_t value, const char *text,
                                      uint16_t) {
    HfConnection *hf = mgr->hf;
    switch (token) {
    case HF_TOKEN_BRSF: hf->ag_features = static_cast<uint32_t>(value); break;
    case HF_TOKEN_CIND_TEST:
        if (stopping(mgr)) break;
        // The connection owns the description, so an earlier one is freed before it is replaced.
        pfree(hf->cind_description);
        hf->cind_description = HfAtIndicatorDescription(text);
        break;
    case HF_TOKEN_CIND:
        if (!stopping(mgr)) HfAtIndicatorValues(mgr, text);
        break;
    case HF_TOKEN_CHLD:
        if (!stopping(mgr)) HfAtCallHandling(mgr, text);
        break;
    case HF_TOKEN_OK: ok(mgr); break;
    case HF_TOKEN_ERROR:
        if (hf->slc_step == HF_SLC_BRSF) features_answered(mgr);
        break;
    default: break;
    }
}
