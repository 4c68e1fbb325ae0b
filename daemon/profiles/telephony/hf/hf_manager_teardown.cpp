// Deactivation and the end of the application's environment: each
// connection's link is closed, its accept cancelled and its record removed,
// one connection after the other, then the manager is idle again.
#include "hf_manager_handlers.h"

namespace {


// Takes the two connections down one after the other: each step posts requests, and the confirm or
// indication that comes back chooses the next. Within a connection audio goes first, then the link
// or the accept, then the service record, after which done() turns to the other connection or
// finishes. Progress is kept in teardown_done, which start() has to clear before a run. A
// deactivation with both idle cancels the hands-free accept, removes that record, does the same
// for the headset and ends with HF_DEACTIVATE_CFM.
void disconnect(uint8_t link_id, uint8_t channel) { HfPostCm(CmDisconnectReqBuild(link_id, channel)); }

// Posts what the connection's state needs first and leaves the rest to hfTeardownStep. During a
// search it only saves the message being handled, so it has to run inside that message's handler,
// and the manager does not become deactivating yet.
void hf_teardown(HfManagerInstance *mgr) {
    HfConnection *hf = mgr->hf;
    switch (hf->state) {
    case HF_CONN_IDLE:
        HfPostCm(CmCancelConnectAcceptReqBuild(HF_QUEUE, hf->server_channel));
        break;
    case HF_CONN_SERVICE_SEARCH:
        // Taken up again once the search has ended.
        HfSaveCurrent(mgr);
        mgr->deactivate_after_search = 1;
        return;
    case HF_CONN_CONNECT:
        break;  // the connect's confirm comes first
    default:
        if (hf->sco_handle == HF_SCO_HANDLE_NONE) {
            HfPostCm(CmScoCancelAcceptConnectReqBuild(HF_QUEUE, hf->link_id, hf->server_channel));
            disconnect(hf->link_id, hf->server_channel);
        } else {
            // The link stays up for now: the indication that audio has ended makes hfTeardownStep
            // close it.
            HfPostCm(CmScoDisconnectReqBuild(HF_QUEUE, hf->link_id, hf->server_channel));
        }
        break;
    }
    mgr->state = HF_MGR_DEACTIVATING;
}

void hs_teardown(HfManagerInstance *mgr) {
    HsConnection *hs = mgr->hs;
    switch (hs->state) {
    case HS_ST_IDLE:
        HfPostCm(CmCancelConnectAcceptReqBuild(HF_QUEUE, hs->server_channel));
        break;
    case HS_ST_AUDIO:
        HfPostCm(CmScoDisconnectReqBuild(HF_QUEUE, hs->link_id, hs->server_channel));
        break;
    case HS_ST_CONNECTED:
        HfPostCm(CmScoCancelAcceptConnectReqBuild(HF_QUEUE, hs->link_id, hs->server_channel));
        disconnect(hs->link_id, hs->server_channel);
        break;
    case HS_ST_PARK:
        disconnect(hs->link_id, hs->server_channel);
        break;
    // Nothing is posted for a headset still connecting; the confirm of its link, or data arriving
    // on its channel, carries the teardown on.
    default: break;
    }
    mgr->state = HF_MGR_DEACTIVATING;
}

void teardown(HfManagerInstance *mgr, uint8_t selector) {
    if (selector == HF_SELECTOR_HF)
        hf_teardown(mgr);
    else
        hs_teardown(mgr);
}

void finish(HfManagerInstance *mgr) {
    mgr->state = HF_MGR_IDLE;
    // When the environment is ending, the reset takes the place of the confirm to the application.
    if (mgr->deinit_requested) {
        hfResetAll(mgr);
        return;
    }
    HfSendUp(mgr, HfUpstreamAlloc(HF_DEACTIVATE_CFM, sizeof(HF_TYPE_ONLY_T)));
}

// This connection's part is over: the other one follows, or all is done.
void done(HfManagerInstance *mgr, uint8_t selector) {
    // Either connection may go first, because the mark of the other one decides. If the headset
    // began, its end starts the hands-free part, and the end of that one finds both marks set and
    // finishes.
    g_hfLocal.teardown_done[selector] = 1;
    const uint8_t other = selector == HF_SELECTOR_HF ? HF_SELECTOR_HS : HF_SELECTOR_HF;
    if (!g_hfLocal.teardown_done[other]) {
        teardown(mgr, other);
        return;
    }
    finish(mgr);
}

uint32_t record_of(const HfManagerInstance *mgr, uint8_t selector) {
    return selector == HF_SELECTOR_HF ? mgr->hf->record_handle : mgr->hs->record_handle;
}

uint8_t registered(const HfManagerInstance *mgr, uint8_t selector) {
    return selector == HF_SELECTOR_HF ? mgr->hf->record_registered : mgr->hs->record_registered;
}

void unregister_step(HfManagerInstance *mgr, uint8_t selector) {
    // A record that was given up or already removed would bring no confirm, so this part ends at
    // once. Otherwise the count restarts, giving each record its own tries.
    if (registered(mgr, selector)) {
        mgr->unregister_retries = 0;
        HfPostCm(CmSdsUnregisterReqBuild(HF_QUEUE, record_of(mgr, selector)));
        return;
    }
    done(mgr, selector);
}

uint8_t selector_of_channel(const HfManagerInstance *mgr, uint8_t channel) {
    if (channel == mgr->hf->server_channel) return HF_SELECTOR_HF;
    if (channel == mgr->hs->server_channel) return HF_SELECTOR_HS;
    // Matches neither selector. Callers compare with HF_SELECTOR_HS before going on, which keeps
    // this value from indexing the two entries of teardown_done.
    return 0xFF;
}

// A link that came up meanwhile is closed; one that failed ends that
// connection's part.
void link_result(HfManagerInstance *mgr, uint8_t result, uint8_t mux, uint8_t channel) {
    if (result == CM_RESULT_SUCCESS) {
        // The record is not touched yet; the CM_DISCONNECT_IND that follows leads to its removal.
        disconnect(mux, channel);
        return;
    }
    uint8_t selector = selector_of_channel(mgr, channel);
    if (selector <= HF_SELECTOR_HS) unregister_step(mgr, selector);
}

void start(HfManagerInstance *mgr) {
    // Marks left by an earlier run would make done() skip the other connection.
    g_hfLocal.teardown_done[HF_SELECTOR_HF] = g_hfLocal.teardown_done[HF_SELECTOR_HS] = 0;
}

void search_closed(HfManagerInstance *mgr) {
    HfPostCm(CmSdcReleaseResourcesReqBuild(HF_QUEUE, &mgr->search_addr, 0));
    mgr->search_in_progress = 0;
    HfConnection *hf = mgr->hf;
    if (hf->state == HF_CONN_SERVICE_SEARCH) {
        // An outgoing search has no link to close yet, so only the record is left to remove.
        // Otherwise the search ran on an existing link, which has to go first.
        if (hf->origin == HF_ORIGIN_OUTGOING)
            unregister_step(mgr, HF_SELECTOR_HF);
        else
            disconnect(hf->link_id, hf->server_channel);
    } else if (mgr->hs->state == HS_ST_CONNECTING) {
        HfPostCm(CmCancelConnectAcceptReqBuild(HF_QUEUE, mgr->hs->server_channel));
    } else {
        // The hands-free connection is not in its search state here, so this call cannot save the
        // message again.
        hf_teardown(mgr);
    }
}

}  // namespace

void hfDeactivate(HfManagerInstance *mgr, void *) {
    start(mgr);
    hf_teardown(mgr);
}

void hfCleanUp(HfManagerInstance *mgr) {
    // Set before the state is looked at: a deactivation already running is left to go on, and
    // finish() then sees the flag and ends in the reset.
    mgr->deinit_requested = 1;
    if (mgr->state != HF_MGR_ACTIVATED) {
        // Nothing listens: only the queues and the connections go.
        if (mgr->state != HF_MGR_DEACTIVATING) hfResetAll(mgr);
        return;
    }
    start(mgr);
    // The connection that has something to close starts, and done() brings in the other one even
    // if it is idle. With both idle the reset alone is enough.
    if (mgr->hf->state != HF_CONN_IDLE) {
        hf_teardown(mgr);
    } else if (mgr->hs->state != HS_ST_IDLE) {
        hs_teardown(mgr);
    } else {
        hfResetAll(mgr);
    }
}

void hfTeardownStep(HfManagerInstance *mgr, void *record) {
    const uint16_t type = static_cast<Primitive *>(record)->type;
    switch (type) {
    case CM_CONNECT_CFM: {
        auto *c = static_cast<CM_CONNECT_CFM_T *>(record);
        link_result(mgr, c->result, c->mux, c->local_server_channel);
        break;
    }
    case CM_CONNECT_ACCEPT_CFM: {
        auto *c = static_cast<CM_CONNECT_ACCEPT_CFM_T *>(record);
        link_result(mgr, c->result, c->mux, c->local_server_channel);
        break;
    }
    case CM_CANCEL_CONNECT_ACCEPT_CFM: {
        auto *c = static_cast<CM_CANCEL_CONNECT_ACCEPT_CFM_T *>(record);
        uint8_t selector = selector_of_channel(mgr, c->server_channel);
        if (c->result == CM_RESULT_SUCCESS && selector <= HF_SELECTOR_HS) unregister_step(mgr, selector);
        break;
    }
    case CM_DISCONNECT_IND: {
        auto *ind = static_cast<CM_DISCONNECT_IND_T *>(record);
        // The link is still there after a refused release, so the request is repeated and the
        // record has to wait.
        if (ind->result == HF_CM_RELEASE_REFUSED) {
            disconnect(ind->mux, ind->server_channel);
            break;
        }
        uint8_t selector = selector_of_channel(mgr, ind->server_channel);
        if (selector <= HF_SELECTOR_HS) unregister_step(mgr, selector);
        break;
    }
    case CM_SCO_CONNECT_CFM:
    case CM_SCO_ACCEPT_CONNECT_CFM: {
        // Both confirms are read through one type, which relies on mux and server_channel lying at
        // the same place in each.
        auto *c = static_cast<CM_SCO_CONNECT_CFM_T *>(record);
        if (type == CM_SCO_ACCEPT_CONNECT_CFM) mgr->hf->accept_pending = mgr->hs->accept_pending = 0;
        // Audio must not outlast the teardown; its CM_SCO_DISCONNECT_IND then closes the link as
        // well.
        HfPostCm(CmScoDisconnectReqBuild(HF_QUEUE, c->mux, c->server_channel));
        break;
    }
    case CM_SCO_DISCONNECT_IND: {
        auto *ind = static_cast<CM_SCO_DISCONNECT_IND_T *>(record);
        disconnect(ind->mux, ind->server_channel);
        break;
    }
    case CM_DATA_IND:
    case CM_DATA_CFM: {
        auto *c = static_cast<CM_CONN_IND_T *>(record);
        if (type == CM_DATA_IND) HfPostCm(CmDataResBuild(c->mux, c->server_channel));
        // Data on this channel shows that the link is up, and hs_teardown posted nothing for a
        // connecting headset, so the closing starts here.
        if (c->server_channel == mgr->hs->server_channel && mgr->hs->state == HS_ST_CONNECTING)
            disconnect(c->mux, c->server_channel);
        break;
    }
    case CM_SDC_SEARCH_CFM:
    // The search has to be closed before anything else; CM_SDC_CLOSE_IND then resumes the teardown
    // in search_closed.
    case CM_SDC_ATTRIBUTE_CFM: HfPostCm(CmSdcCloseReqBuild(HF_QUEUE)); break;
    case CM_SDC_CLOSE_IND: search_closed(mgr); break;
    default: break;  // the loop frees what the record carries
    }
}

void hfUnregisterCfm(HfManagerInstance *mgr, void *cfm) {
    auto *c = static_cast<CM_SDS_REGISTER_CFM_T *>(cfm);
    uint8_t selector;
    // A handle counts only while its record is marked as registered, so a repeated confirm for a
    // removed record is dropped and cannot end a part twice.
    if (mgr->hf->record_registered && c->handle == mgr->hf->record_handle)
        selector = HF_SELECTOR_HF;
    else if (mgr->hs->record_registered && c->handle == mgr->hs->record_handle)
        selector = HF_SELECTOR_HS;
    else
        return;
    mgr->unregister_retries++;
    // With three tries, the first two refusals bring the count to 1 and 2 and post the removal
    // again. The third brings it to 3 and falls through: the record keeps its handle and its mark,
    // and the teardown goes on.
    if (c->result != CM_RESULT_SUCCESS && mgr->unregister_retries < HF_UNREGISTER_TRIES) {
        HfPostCm(CmSdsUnregisterReqBuild(HF_QUEUE, c->handle));
        return;
    }
    if (c->result == CM_RESULT_SUCCESS) {
        if (selector == HF_SELECTOR_HF) {
            mgr->hf->record_registered = 0;
            mgr->hf->record_handle = 0;
        } else {
            mgr->hs->record_registered = 0;
            mgr->hs->record_handle = 0;
        }
    }
    done(mgr, selector);
}
