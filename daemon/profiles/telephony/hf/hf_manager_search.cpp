// The hands-free manager's outgoing service search: a connect request
// starts it, its results fill the connection that will connect, its end
// hands over to that connection or reports the failure.
#include <android/log.h>

#include "hf_manager_handlers.h"

namespace {

constexpr const char *kTag = "trelk";
constexpr uint16_t kSupportedFeatures = 0x0311;
constexpr uint8_t kSearchTag = 0;  // the manager's own searches

}  // namespace

void hfServiceConnect(HfManagerInstance *mgr, void *request) {
    auto *req = static_cast<HF_SERVICE_CONNECT_REQ_T *>(request);
    HfConnection *hf = mgr->hf;
    if (hf->state != HF_CONN_IDLE || mgr->search_in_progress) {
        // A head-unit connect racing an incoming link used to end the
        // daemon here; the caller now learns that this attempt failed.
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: cur hfstate(%d) is not active, so err",
                            "hfServiceConnect", hf->state);
        hfReportServiceConnect(mgr, HF_RESULT_CONNECT_ATTEMPT_FAILED, "", &req->bd_addr, HF_SELECTOR_HF);
        return;
    }
    hf->record_count = 0;
    mgr->search_addr = req->bd_addr;
    // Both gateway classes: a phone that only offers the headset gateway is
    // connected to as a headset.
    static const uint32_t kGateways[] = {HF_SERVICE_GATEWAY, HF_SERVICE_HEADSET_GATEWAY};
    HfPostCm(CmSdcSearchReqBuild(HF_QUEUE, &req->bd_addr, kGateways, 2, kSearchTag));
    mgr->search_in_progress = 1;
}

void hfSearchResult(HfManagerInstance *mgr, void *ind) {
    auto *r = static_cast<CM_SDC_SEARCH_IND_T *>(ind);
    if (r->search_tag == HF_SDC_SERVER_CHANNEL_RFC) {
        HfConnectionHandler(mgr, CM_PRIM, ind);
        return;
    }
    const uint32_t first = r->count > 0 && r->handles != nullptr ? r->handles[0] : 0;
    if (r->uuid == HF_SERVICE_HEADSET_GATEWAY) {
        mgr->hs->bd_addr = mgr->search_addr;
        mgr->hs->record_count = r->count;
        mgr->hs->first_record = first;
    } else if (r->uuid == HF_SERVICE_GATEWAY) {
        mgr->hf->bd_addr = mgr->search_addr;
        mgr->hf->record_count = r->count;
        mgr->hf->first_record = first;
    }
}

void hfSearchDone(HfManagerInstance *mgr, void *cfm) {
    auto *c = static_cast<CM_SDC_SEARCH_CFM_T *>(cfm);
    // The record search of a connected link carries the connection
    // manager's untagged 0xFFFF here, 0xFF in its indications.
    if ((c->search_type & 0xFF) == HF_SDC_SERVER_CHANNEL_RFC) {
        HfConnectionHandler(mgr, CM_PRIM, cfm);
        return;
    }
    HfConnection *hf = mgr->hf;
    if (hf->record_count > 0) {
        hf->state = HF_CONN_SERVICE_SEARCH;
        hf->origin = HF_ORIGIN_OUTGOING;
        if (!hf->local_disconnect && !hf->link_lost) {
            mgr->search_in_progress = 0;
            hf->report_step = HF_REPORT_RECORD;
            hf->attribute = kSupportedFeatures;
            HfPostCm(CmSdcAttributeReqBuild(hf->first_record, kSupportedFeatures, HF_ATTRIBUTE_MAX_BYTES));
            return;
        }
    }
    hf->record_count = 0;
    HfPostCm(CmSdcCloseReqBuild(HF_QUEUE));
}

void hfSearchClosed(HfManagerInstance *mgr, void *ind) {
    auto *c = static_cast<CM_SDC_CLOSE_IND_T *>(ind);
    const uint8_t tag = c->search_id_1;
    if (c->result == CM_RESULT_SUCCESS && tag != HF_SDC_SERVER_CHANNEL_RFC && mgr->hf->record_count == 0) {
        // Only a headset gateway answered: the headset connects instead.
        mgr->search_in_progress = 0;
        mgr->hs->state = HS_ST_CONNECTING;
        HsConnectionHandler(mgr, CM_PRIM, ind);
        return;
    }
    if (c->result != CM_RESULT_SUCCESS && tag == kSearchTag) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s #%d SDC_SEARCH_FAILED", "hfSearchClosed", __LINE__);
        mgr->search_in_progress = 0;
        hfReportServiceConnect(mgr, HF_RESULT_SEARCH_FAILED, "", &mgr->search_addr, HF_SELECTOR_SEARCH);
        HfPostCm(CmSdcReleaseResourcesReqBuild(HF_QUEUE, &mgr->search_addr, 0));
        return;
    }
    HfConnectionHandler(mgr, CM_PRIM, ind);
}
