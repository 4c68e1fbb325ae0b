// Connection-manager task: the instance, dispatch by event class and by
// primitive type, the four gates with their save queues, clean-up.
#include <android/log.h>
#include <string.h>

#include <array>

#include "bnep_lib.h"
#include "cm_dispatch.h"
#include "cm_dm_sc.h"
#include "cm_dm_side.h"
#include "cm_policy.h"
#include "cm_rfc.h"
#include "cm_l2ca.h"
#include "cm_sdc.h"
#include "cm_sc_prim.h"
#include "cm_sco.h"
#include "cm_vendor.h"
#include "dm_lib.h"
#include "hci.h"
#include "mblk.h"
#include "rfcomm_prim.h"
#include "sdp_lib.h"
#include "tasks.h"

// Runs the connection manager as one task: cmInit builds the handler tables and the instance,
// cmHandler takes one message per call from CM_QUEUE, and cmDeinit frees what is left.
// dispatch_class routes by event class, and dispatch_cm_prim sends gated requests through a gate
// that admits one at a time. A request that finds its gate busy is saved; the release primitive
// posted for the gate opens it and runs the oldest saved message. The message being handled sits
// in currentMessage, and code that keeps it must take it with cmKeepCurrentMessage.
CmData *cmData = nullptr;

namespace {

constexpr const char *kTag = "trelk";
constexpr const char *kModule = "drivers/profile_managers/connection_manager/code/cm_task";

// A gate's save queue holds at most this many messages; a sender that
// floods a stuck gate loses the excess instead of growing the heap.
constexpr uint32_t kSaveQueueLimit = 200;

constexpr uint32_t kRequestTypes = CM_DIRECT_LAST + 1;  // 0..158
std::array<CmHandlerFn, kRequestTypes> g_request_handlers{};

// Rows are searched in order and a type may appear more than once, so this is a list and not an
// array indexed by type as for the other classes.
struct DmUpRow {
    uint16_t type;
    CmHandlerFn handler;
};
constexpr uint32_t kDmUpRowsMax = 256;
std::array<DmUpRow, kDmUpRowsMax> g_dm_up{};
uint32_t g_dm_up_count = 0;

// RFCOMM upstream types are small (1..42): one handler per type.
constexpr uint32_t kRfcUpTypes = 64;
std::array<CmHandlerFn, kRfcUpTypes> g_rfc_up{};
// L2CAP upstream types are small (2..38): one handler per type.
constexpr uint32_t kL2caUpTypes = 64;
std::array<CmHandlerFn, kL2caUpTypes> g_l2ca_up{};

// Indexes by type, so when two modules name the same type the row added last wins. A type beyond
// the table is left out.
void add_request_rows(CmHandlerRows rows) {
    for (uint32_t i = 0; i < rows.count; i++) {
        if (rows.rows[i].type < kRequestTypes) {
            g_request_handlers[rows.rows[i].type] = rows.rows[i].handler;
        }
    }
}

// Appends instead of overwriting, so for a type listed twice the row added first wins, the reverse
// of the request table. Rows past kDmUpRowsMax are left out.
void add_dm_up_rows(CmHandlerRows rows) {
    for (uint32_t i = 0; i < rows.count && g_dm_up_count < kDmUpRowsMax; i++) {
        g_dm_up[g_dm_up_count++] = DmUpRow{rows.rows[i].type, rows.rows[i].handler};
    }
}

void add_rfc_up_rows(CmHandlerRows rows) {
    for (uint32_t i = 0; i < rows.count; i++) {
        if (rows.rows[i].type < kRfcUpTypes) {
            g_rfc_up[rows.rows[i].type] = rows.rows[i].handler;
        }
    }
}

void add_l2ca_up_rows(CmHandlerRows rows) {
    for (uint32_t i = 0; i < rows.count; i++) {
        if (rows.rows[i].type < kL2caUpTypes) g_l2ca_up[rows.rows[i].type] = rows.rows[i].handler;
    }
}

// Clearing first keeps a second cmInit from adding DM rows behind old ones. Mind the order of the
// calls below when adding a module, since it settles which row is used for a type listed twice.
void build_tables() {
    g_request_handlers.fill(nullptr);
    g_dm_up_count = 0;
    g_rfc_up.fill(nullptr);
    g_l2ca_up.fill(nullptr);
    add_request_rows(cmL2caRequestRows());
    add_l2ca_up_rows(cmL2caUpRows());
    add_request_rows(cmLinkRequestRows());
    add_request_rows(cmDmSideRequestRows());
    add_request_rows(cmBnepRequestRows());
    add_request_rows(cmScRequestRows());
    add_request_rows(cmScSspRequestRows());
    add_request_rows(cmRfcConnRequestRows());
    add_request_rows(cmRfcAcceptRequestRows());
    add_request_rows(cmScoRequestRows());
    add_request_rows(cmPolicyRequestRows());
    add_request_rows(cmRfcDataFlowRequestRows());
    add_request_rows(cmSdcRequestRows());
    add_request_rows(cmRfcScoRequestRows());
    add_request_rows(cmRfcReleaseRequestRows());
    // The security handlers answer some security events themselves, before
    // the forwarding rows pass them on.
    add_dm_up_rows(cmScDmUpRows());
    add_dm_up_rows(cmLinkRequestDmUpRows());
    // Role, link-settings and synchronous-link answers before the DM side's
    // rows, which only pass the events on.
    add_dm_up_rows(cmScoDmUpRows());
    add_dm_up_rows(cmPolicyDmUpRows());
    add_dm_up_rows(cmDmSideDmUpRows());
    add_dm_up_rows(cmBnepDmUpRows());
    add_rfc_up_rows(cmLinkRequestRfcUpRows());
    add_rfc_up_rows(cmRfcConnRfcUpRows());
    add_rfc_up_rows(cmRfcDataFlowRfcUpRows());
    add_rfc_up_rows(cmRfcAcceptRfcUpRows());
    cmPolicySetContinuation(CM_SCO_OWNER_RFCOMM, cmRfcLinkPolicyWritten);
    add_rfc_up_rows(cmRfcReleaseRfcUpRows());
}

// Queues the release as a message to this task instead of clearing the gate here. Releasing runs
// the next saved request, and doing that inside a handler would replace currentMessage while the
// handler still uses it.
void post_release(uint16_t type) {
    auto *p = static_cast<CM_TYPE_ONLY_T *>(sched_alloc(sizeof(CM_TYPE_ONLY_T)));
    p->type = type;
    sched_post(CM_QUEUE, CM_PRIM, p);
}

uint32_t saved_count(const SaveQueueChunk *q) {
    uint32_t n = 0;
    for (; q != nullptr; q = q->next) n += q->count;
    return n;
}

// Keeps the current message for later; a full queue drops it.
void save_current(CmData *cm, SaveQueueChunk **queue, uint16_t event_class) {
    // Taken out of currentMessage first, so cmHandler doesn't free a message that now sits in the
    // queue.
    void *msg = cmKeepCurrentMessage(cm);
    // Compared before adding: with 200 messages saved, the next one is dropped.
    if (saved_count(*queue) >= kSaveQueueLimit) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: save queue full, type %u dropped", "cmHandler",
                            static_cast<Primitive *>(msg)->type);
        // cmFreeMessage also frees the buffers the message owns, which a plain pfree of the block
        // would leak.
        cmFreeMessage(event_class, msg);
        return;
    }
    cmnSaveMessage(queue, event_class, msg);
}

void drop_unhandled(CmData *cm, uint16_t event_class) {
    void *msg = cmKeepCurrentMessage(cm);
    if (msg != nullptr) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s: class %u type %u dropped", "cmHandler", event_class,
                            static_cast<Primitive *>(msg)->type);
        cmFreeMessage(event_class, msg);
    }
}

// Runs the handler of a request that holds its gate; a type without a
// handler gives the gate back at once.
void run_gated(CmData *cm, uint16_t type, uint16_t release) {
    CmHandlerFn fn = g_request_handlers[type];
    if (fn == nullptr) {
        drop_unhandled(cm, CM_PRIM);
        // Without this release the gate would stay busy and its save queue would not be run.
        post_release(release);
        return;
    }
    fn(cm);
}

void dispatch_class(CmData *cm, uint16_t event_class);

// The limits are tested from low to high, so each test relies on those above having failed. Say
// two DM-gate requests arrive in a row: the first sets gate_busy and runs, the second is saved.
// When CM_DM_RELEASE arrives, release_gate clears the flag, and the second request comes through
// here again and sets it.
void dispatch_cm_prim(CmData *cm) {
    auto *prim = static_cast<Primitive *>(cm->currentMessage);
    const uint16_t type = prim->type;
    if (type <= CM_DM_GATE_LAST) {
        if (cm->dmVar.gate_busy) {
            save_current(cm, &cm->dmVar.save_queue, CM_PRIM);
            return;
        }
        cm->dmVar.gate_busy = TRUE;
        cm->dmVar.gate_holder_type = type;
        run_gated(cm, type, CM_DM_RELEASE);
    } else if (type <= CM_APP_GATE_LAST) {
        if (cm->appGate.busy) {
            save_current(cm, &cm->appGate.save_queue, CM_PRIM);
            return;
        }
        cm->appGate.busy = TRUE;
        cm->appGate.holder_type = type;
        run_gated(cm, type, CM_APP_RELEASE);
    } else if (type == CM_HCI_PASSTHROUGH_REQ) {
        // This gate and the vendor gate serve a single request type each, so the handler is called
        // directly and no holder type is recorded.
        if (cm->passThroughGate.busy) {
            save_current(cm, &cm->passThroughGate.save_queue, CM_PRIM);
            return;
        }
        cm->passThroughGate.busy = TRUE;
        cmPassThroughReqHandler(cm);
    } else if (type == CM_VENDOR_CHANNEL_REQ) {
        if (cm->vendorGate.busy) {
            save_current(cm, &cm->vendorGate.save_queue, CM_PRIM);
            return;
        }
        cm->vendorGate.busy = TRUE;
        cmVendorChannelReqHandler(cm);
    } else if (type <= CM_DIRECT_LAST) {
        CmHandlerFn fn = g_request_handlers[type];
        if (fn != nullptr) {
            fn(cm);
        } else {
            drop_unhandled(cm, CM_PRIM);
        }
    } else if (type == CM_HCI_PASSTHROUGH_CFM) {
        cmOwnPassThroughAnswer(cm);
    } else if (type == CM_WRITE_IAC_CFM) {
        cmIacRevertHandler(cm);
    } else {
        drop_unhandled(cm, CM_PRIM);
    }
}

// Frees the release primitive and runs the oldest saved message, which
// takes the gate again.
void restore_one(CmData *cm, SaveQueueChunk **queue) {
    uint16_t event_class = 0;
    void *msg = nullptr;
    // With nothing saved, the release primitive stays in currentMessage and cmHandler frees it.
    if (!cmnRestoreMessage(queue, &event_class, &msg)) {
        return;
    }
    // The release primitive gives up its place to the saved message, which cmHandler frees at the
    // end of the same turn unless a handler keeps it.
    pfree(cm->currentMessage);
    cm->currentMessage = msg;
    // The former value is put back afterwards instead of FALSE, so a nested restore doesn't clear
    // the flag for the outer one.
    const uint8_t outer = cm->restored_message;
    cm->restored_message = TRUE;
    // The class is saved with the message because cmSaveForAppGate can store classes other than
    // CM_PRIM.
    dispatch_class(cm, event_class);
    cm->restored_message = outer;
}

void release_gate(CmData *cm, uint16_t type) {
    switch (type) {
    case CM_PASSTHROUGH_RELEASE:
        // Cleared before the restore; otherwise the restored request would find the gate busy and
        // be saved again.
        cm->passThroughGate.busy = FALSE;
        restore_one(cm, &cm->passThroughGate.save_queue);
        break;
    case CM_VENDOR_CHANNEL_RELEASE:
        cm->vendorGate.busy = FALSE;
        restore_one(cm, &cm->vendorGate.save_queue);
        break;
    case CM_APP_RELEASE:
        cm->appGate.busy = FALSE;
        // Saved requests go first; a pending inquiry restart waits until the queue is empty and
        // the DM inquiry state is idle.
        if (cm->appGate.save_queue != nullptr) {
            restore_one(cm, &cm->appGate.save_queue);
        } else if (cm->dmVar.inquiryAppState == CM_INQUIRY_APP_STATE_RESTARTING &&
                   cm->dmVar.inquiryDmState == CM_INQUIRY_DM_STATE_IDLE) {
            cmInquiryRestartIfPending(cm);
        }
        break;
    case CM_DM_RELEASE:
        cm->dmVar.gate_busy = FALSE;
        restore_one(cm, &cm->dmVar.save_queue);
        break;
    default:
        break;
    }
}

void dispatch_class(CmData *cm, uint16_t event_class) {
    switch (event_class) {
    case CM_PRIM: {
        uint16_t type = static_cast<Primitive *>(cm->currentMessage)->type;
        if (type >= CM_PASSTHROUGH_RELEASE && type <= CM_DM_RELEASE) {
            release_gate(cm, type);
        } else {
            dispatch_cm_prim(cm);
        }
        break;
    }
    case DM_PRIM:
        cmDmUpstreamDispatch(cm);
        break;
    case RFCOMM_PRIM:
        cmRfcUpstreamDispatch(cm);
        break;
    case L2CAP_PRIM:
        cmL2caUpstreamDispatch(cm);
        break;
    case HCI_VENDOR_CLASS:
        cmPassThroughAnswerHandler(cm);
        break;
    case HCI_PASSTHROUGH_CLASS:
        cmVendorChannelAnswerHandler(cm);
        break;
    case BNEP_PRIM:
        cmBnepUpstreamHandler(cm);
        break;
    case SDP_PRIM:
        cmSdpUpstreamHandler(cm);
        break;
    default:
        drop_unhandled(cm, event_class);
        break;
    }
}

// The BNEP links copy default_sniff and default_park, so init_dm_var must run first; before that
// both are still zero.
void init_links(CmData *cm) {
    for (CmRfcConnection &r : cm->rfcVar.connectionVar) {
        r.state = idle_s;
        r.mux = CM_RFC_NO_MUX;
        r.server_channel = CM_RFC_NO_CHANNEL;
        r.remote_server_channel = CM_RFC_NO_CHANNEL;
        r.sco_handle = 0xFFFF;
    }
    cm->rfcVar.serving_mux = CM_RFC_NO_MUX;
    cm->rfcVar.reason = 0xFF;
    cm->rfcVar.register_queue = CM_NO_QUEUE;
    for (uint16_t &slot : cm->sco_slot_table) slot = CM_SCO_NONE;
    for (CmL2caConnection &r : cm->l2caVar.connectVar) {
        r.state = idle_s;
        r.cid = 1;  // free
        r.local_psm = 0xFFFF;
        r.remote_psm = 0xFFFF;
        r.flush_timeout = 0xFFFF;
        r.queue = CM_NO_QUEUE;
        r.sco_handle = 0xFFFF;
    }
    for (CmBnepConnection &r : cm->bnepVar.connectVar) {
        r.state = idle_s;
        r.id = 1;
        r.sniff = cm->dmVar.default_sniff;
        r.park = cm->dmVar.default_park;
        r.priority = 0xFF;
    }
}

// Sets starting values on top of the zeroed instance. Queue fields get CM_NO_QUEUE because that is
// the value cmSendUp tests for when it discards a primitive instead of posting it.
void init_dm_var(CmDmVar *d) {
    d->state = scNull_s;
    // The gate starts busy, so requests that arrive early are saved until the first CM_DM_RELEASE.
    d->gate_busy = TRUE;
    d->inquiry_iac = CM_GIAC;
    d->inquiry_queue = CM_NO_QUEUE;
    d->requester_queue = CM_NO_QUEUE;
    d->lp_requested_mode = 0xFF;
    d->lp_reserved = 0xFFFF;
    d->connectable_queue = CM_NO_QUEUE;
    d->major_device_class = 0x0400;
    d->minor_device_class = 0x20;
    d->hci_version = 1;
    d->default_allowed_modes = 12;
    d->default_sniff = CmSniffSettings{300, 200, 50, 40};
    d->default_park = CmParkSettings{400, 400, 0, 0};
    d->iac_owner_queue = CM_NO_QUEUE;
    d->cache_sequence = 1;
    d->cod_current = 0xFFFFFF;
    d->cod_writing = 0xFFFFFF;
    d->pagescan_activity = CmIntervalWindow{0x0100, 0x0012};
    d->pagescan_type = 1;
    d->inquiryscan_activity = CmIntervalWindow{0x0800, 0x0800};
    d->inquiryscan_type = 1;
    d->acl_ind_queue = CM_NO_QUEUE;
    d->detach_requester = CM_NO_QUEUE;
    d->gate_holder_type = 0xFFFF;
    memset(d->reserved_ff, 0xFF, sizeof d->reserved_ff);
    d->iac_requester = CM_NO_QUEUE;
    d->eir_requester = CM_NO_QUEUE;
    d->ssp_repair_state = 254;
}

// Frees saved messages without dispatching them, each by the class it was saved with.
void drain(SaveQueueChunk **queue) {
    uint16_t event_class = 0;
    void *msg = nullptr;
    while (cmnRestoreMessage(queue, &event_class, &msg)) {
        cmFreeMessage(event_class, msg);
    }
}

// 0 stands for no timer, and resetting the ID keeps a second call from cancelling it again.
void cancel_timer(TimerId *id) {
    if (*id != 0) {
        sched_timer_cancel(*id, nullptr, nullptr);
        *id = 0;
    }
}

}  // namespace

// The unnamed arguments are ignored; the value is returned so the call can be used as an
// expression.
extern "C" uint32_t cmSetState(const char *, int, uint32_t *state, const char *, uint32_t value,
                               const char *) {
    *state = value;
    return value;
}

// Handlers call these four when the next request may start. The gate opens when the posted
// primitive is handled, not on return.
extern "C" void cmReleaseDmGate(void) { post_release(CM_DM_RELEASE); }
extern "C" void cmReleaseAppGate(void) { post_release(CM_APP_RELEASE); }
extern "C" void cmReleasePassThroughGate(void) { post_release(CM_PASSTHROUGH_RELEASE); }
extern "C" void cmReleaseVendorGate(void) { post_release(CM_VENDOR_CHANNEL_RELEASE); }

// The size must cover at least the type field at the start. Fields the caller doesn't set read as
// 0.
extern "C" void *cmUpAlloc(uint16_t type, uint32_t size) {
    auto *p = static_cast<Primitive *>(sched_zalloc(size));
    p->type = type;
    return p;
}

extern "C" void cmSendUp(uint16_t queue, void *primitive) {
    if (queue == CM_NO_QUEUE) {
        // Without a receiver the primitive is freed here, first the buffers inside it, then the
        // block itself. Either way the caller must not touch it after the call.
        CmFreeUpstreamPrimitive(CM_PRIM, primitive);
        pfree(primitive);
        return;
    }
    sched_post(queue, CM_PRIM, primitive);
}

// Hands ownership to the caller: currentMessage becomes null, so neither the dispatchers nor
// cmHandler free the message, and the caller has to free it or pass it on.
extern "C" void *cmKeepCurrentMessage(CmData *cm) {
    void *m = cm->currentMessage;
    cm->currentMessage = nullptr;
    return m;
}

extern "C" void cmForwardToSc(CmData *cm) { sched_post(SC_QUEUE, DM_PRIM, cmKeepCurrentMessage(cm)); }

extern "C" void cmSaveForAppGate(CmData *cm, uint16_t event_class) {
    save_current(cm, &cm->appGate.save_queue, event_class);
}

extern "C" CmHandlerFn cmRequestHandler(uint16_t type) {
    return type < kRequestTypes ? g_request_handlers[type] : nullptr;
}

extern "C" void cmDmUpstreamDispatch(CmData *cm) {
    const uint16_t type = static_cast<Primitive *>(cm->currentMessage)->type;
    for (uint32_t i = 0; i < g_dm_up_count; i++) {
        if (g_dm_up[i].type == type) {
            g_dm_up[i].handler(cm);
            // Still set means the handler neither kept nor forwarded the primitive. It is freed
            // with dm_free_up_prim here, because cmHandler's plain pfree would release just the
            // block.
            if (cm->currentMessage != nullptr) {
                dm_free_up_prim(cmKeepCurrentMessage(cm));
            }
            return;
        }
    }
    dm_free_up_prim(cmKeepCurrentMessage(cm));
}

extern "C" void cmRfcUpstreamDispatch(CmData *cm) {
    const uint16_t type = static_cast<Primitive *>(cm->currentMessage)->type;
    // Types beyond the table are treated like types without a handler and just freed.
    CmHandlerFn fn = type < kRfcUpTypes ? g_rfc_up[type] : nullptr;
    if (fn != nullptr) {
        fn(cm);
    }
    if (cm->currentMessage != nullptr) {
        rfc_free_prim(cmKeepCurrentMessage(cm));
    }
}

extern "C" void cmL2caUpstreamDispatch(CmData *cm) {
    const uint16_t type = static_cast<Primitive *>(cm->currentMessage)->type;
    CmHandlerFn fn = type < kL2caUpTypes ? g_l2ca_up[type] : nullptr;
    if (fn != nullptr) fn(cm);
    if (cm->currentMessage != nullptr) l2ca_free_up_prim(cmKeepCurrentMessage(cm));
}

// Frees a message together with the buffers it owns. The class picks the library's own release
// function; CM primitives are sorted by type, so a new request type that carries a pointer needs a
// case here.
extern "C" void cmFreeMessage(uint16_t event_class, void *message) {
    if (message == nullptr) {
        return;
    }
    const uint16_t type = static_cast<Primitive *>(message)->type;
    switch (event_class) {
    case DM_PRIM:
        dm_free_up_prim(message);
        return;
    case L2CAP_PRIM:
        l2ca_free_up_prim(message);
        return;
    case RFCOMM_PRIM:
        rfc_free_prim(message);
        return;
    case SDP_PRIM:
        sdp_free_prim(message);
        return;
    case BNEP_PRIM:
        bnep_free_prim(message);
        return;
    case HCI_VENDOR_CLASS:
    case HCI_PASSTHROUGH_CLASS:
        if (type == 0x8000) {
            pfree(static_cast<HCI_VENDOR_PRIM_T *>(message)->data);
        }
        pfree(message);
        return;
    case CM_PRIM:
        break;
    default:
        pfree(message);
        return;
    }
    switch (type) {
    case CM_L2CA_REGISTER_REQ:
        pfree(static_cast<CM_L2CA_REGISTER_REQ_T *>(message)->options);
        break;
    case CM_BNEP_REGISTER_REQ:
        pfree(static_cast<CM_BNEP_REGISTER_REQ_T *>(message)->services);
        break;
    case CM_SDC_RFC_SEARCH_REQ:
    case CM_SDC_RFC_UUID128_SEARCH_REQ:
        pfree(static_cast<CM_SDC_UUID_SEARCH_REQ_T *>(message)->uuids);
        break;
    case CM_SDC_SEARCH_REQ:
    case CM_SDC_UUID128_SEARCH_REQ:
    case CM_SDC_SEARCH_ATTR_REQ:
        pfree(static_cast<CM_SDC_SEARCH_REQ_T *>(message)->uuids);
        break;
    case CM_SDC_SERVICE_SEARCH_REQ:
        pfree(static_cast<CM_SDC_SERVICE_SEARCH_REQ_T *>(message)->pattern);
        break;
    case CM_SDS_REGISTER_REQ:
        pfree(static_cast<CM_SDS_REGISTER_REQ_T *>(message)->record);
        break;
    case CM_HCI_PASSTHROUGH_REQ:
    case CM_VENDOR_CHANNEL_REQ:
        pfree(static_cast<CM_BYTES_REQ_T *>(message)->bytes);
        break;
    case CM_L2CA_DATA_REQ:
        pfree(static_cast<CM_L2CA_DATA_REQ_T *>(message)->payload);
        break;
    case CM_L2CA_CONNECT_REQ:
        pfree(static_cast<CM_L2CA_CONNECT_REQ_T *>(message)->qos);
        break;
    case CM_L2CA_CONNECT_ACCEPT_REQ:
        pfree(static_cast<CM_L2CA_CONNECT_ACCEPT_REQ_T *>(message)->qos);
        break;
    case CM_DATA_REQ:
        pfree(static_cast<CM_DATA_REQ_T *>(message)->payload);
        break;
    case CM_SET_EIR_DATA_REQ:
        pfree(static_cast<CM_SET_EIR_DATA_REQ_T *>(message)->data);
        break;
    case CM_REGISTER_REQ:
        pfree(static_cast<CM_REGISTER_REQ_T *>(message)->channels);
        break;
    case CM_SCO_CONNECT_REQ:
        pfree(static_cast<CM_SCO_CONNECT_REQ_T *>(message)->param_list);
        break;
    case CM_RFC_SNIFF_SETTINGS_REQ:
    case CM_L2CA_SNIFF_SETTINGS_REQ:
    case CM_BNEP_SNIFF_SETTINGS_REQ: {
        auto *r = static_cast<CM_LINK_SETTINGS_REQ_T *>(message);
        pfree(r->sniff);
        pfree(r->park);
        pfree(r->subrate);
        break;
    }
    case CM_SET_DEVICE_LINK_POLICY_REQ:
        pfree(static_cast<CM_SET_DEVICE_LINK_POLICY_REQ_T *>(message)->sniff);
        pfree(static_cast<CM_SET_DEVICE_LINK_POLICY_REQ_T *>(message)->park);
        break;
    case CM_L2CA_SCO_CONNECT_REQ:
        pfree(static_cast<CM_L2CA_SCO_CONNECT_REQ_T *>(message)->param_list);
        break;
    case CM_BNEP_DATA_REQ:
    case CM_BNEP_EXTENDED_DATA_REQ:
        // The frame is an mblk chain, so mblk_free_chain has to release it rather than pfree.
        mblk_free_chain(static_cast<CM_BNEP_DATA_REQ_T *>(message)->frame);
        break;
    case CM_SM_LINK_KEY_REQUEST_RES:
    case CM_SM_SSP_LINK_KEY_REPLY_REQ:
        CmSmFreeRequestBuffers(message);
        break;
    default:
        CmFreeUpstreamPrimitive(CM_PRIM, message);
        break;
    }
    // Freed last, as the cases above read their pointers from it.
    pfree(message);
}

extern "C" void cmInit(void **instance) {
    build_tables();
    auto *cm = static_cast<CmData *>(sched_zalloc(sizeof(CmData)));
    cm->globalState = CM_GLOBAL_STARTUP_S;
    init_dm_var(&cm->dmVar);
    cm->sdcVar.state = idle_s;
    cm->sdcVar.queue = CM_NO_QUEUE;
    // The application and pass-through gates start busy like the DM gate, so early requests are
    // saved until a release arrives; the vendor gate starts open.
    cm->appGate.busy = TRUE;
    cm->passThroughGate.busy = TRUE;
    cm->passThroughGate.requester = CM_NO_QUEUE;
    cm->vendorGate.requester = CM_NO_QUEUE;
    cm->accept_queue = CM_NO_QUEUE;
    cm->l2caVar.connectionless_queue = CM_NO_QUEUE;
    cm->bnepVar.user_queue = CM_NO_QUEUE;
    cm->sco_op_index = CM_SCO_NO_OP;
    cm->sco_closing_handle = CM_SCO_NONE;
    cm->bnep_role_waiting = 0xFF;
    init_links(cm);
    cm->bringup_probe = TRUE;
    *instance = cm;
    // Set before the probe is sent, so code that reaches the instance through the global finds it.
    cmData = cm;
    cmVendorSendProbeA();
}

extern "C" void cmHandler(void **instance) {
    auto *cm = static_cast<CmData *>(*instance);
    uint16_t event_class = 0;
    void *payload = nullptr;
    if (cm == nullptr || !sched_fetch(CM_QUEUE, &event_class, &payload)) {
        return;
    }
    // The dispatchers read the type from the payload, so an event without one ends here.
    if (payload == nullptr) {
        return;
    }
    cm->currentMessage = payload;
    dispatch_class(cm, event_class);
    // Frees just the message block. A handler that ran must have freed or passed on the buffers
    // inside, and one that kept the message has left null here.
    pfree(cm->currentMessage);
    cm->currentMessage = nullptr;
}

extern "C" void cmDeinit(void **instance) {
    auto *cm = static_cast<CmData *>(*instance);
    if (cm == nullptr) {
        return;
    }
    // Saved messages, and below them those still queued for the task, are freed and not handled.
    drain(&cm->dmVar.save_queue);
    drain(&cm->appGate.save_queue);
    drain(&cm->vendorGate.save_queue);
    drain(&cm->passThroughGate.save_queue);
    drain(&cm->l2caVar.save_queue);
    uint16_t event_class = 0;
    void *msg = nullptr;
    while (sched_fetch(CM_QUEUE, &event_class, &msg)) {
        cmFreeMessage(event_class, msg);
    }
    for (CmCacheBlock *b = cm->dmVar.cache; b != nullptr;) {
        CmCacheBlock *next = b->next;
        pfree(b);
        b = next;
    }
    // These timers are cancelled while the instance still exists, as their IDs live in it.
    cancel_timer(&cm->dmVar.inquiry_cache_timer);
    cancel_timer(&cm->dmVar.iac_revert_timer);
    cancel_timer(&cm->dmVar.cache_refresh_timer);
    cancel_timer(&cm->dmVar.inquiryscan_type_timer);
    cancel_timer(&cm->dmVar.ssp_repair_timer);
    cancel_timer(&cm->dmVar.reconnect_timer);
    cancel_timer(&cm->vendor_query_timer);
    pfree(cm->dmVar.filter_table);
    cmSdcDeinit(cm);
    for (CmAfhNode *n = cm->dmVar.afh_list; n != nullptr;) {
        CmAfhNode *next = n->next;
        pfree(n);
        n = next;
    }
    for (CmRfcConnection &r : cm->rfcVar.connectionVar) {
        cmRfcClearRecord(cm, &r);
        cancel_timer(&r.accept_timer);
        EscoCandidateListFree(&r.esco);
    }
    pfree(cm->rfcVar.server_channels);
    for (CmL2caConnection &r : cm->l2caVar.connectVar) {
        pfree(r.config_block);
        EscoCandidateListFree(&r.esco);
        pfree(r.qos);
    }
    pfree(cm->dmVar.pending_local_name);
    // The EIR state may not exist, and its inner buffers go before the block that points to them.
    if (CmEirState *e = cm->dmVar.eir) {
        pfree(e->local_name);
        pfree(e->uuid_list);
        pfree(e->extra_data);
        pfree(e->pending_uuids);
        pfree(e);
    }
    for (CmEventSubscriber *s = cm->subscribers; s != nullptr;) {
        CmEventSubscriber *next = s->next;
        pfree(s);
        s = next;
    }
    pfree(cm->currentMessage);
    pfree(cm);
    *instance = nullptr;
    // The global is cleared with the instance, so it doesn't keep pointing at freed memory.
    cmData = nullptr;
}
