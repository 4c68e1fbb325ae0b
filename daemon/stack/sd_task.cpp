// The device search task: its state, the save queue it serves after every
// operation, and the dispatch of requests by state.
#include <string.h>

#include <vector>

#include "cm_prim.h"
#include "cm_sdc_rfc.h"
#include "sd_core.h"
#include "sc_prim.h"
#include "tasks.h"
#include "trelk_log.h"

// Set by sd_init and reset to null by sd_deinit. The search result callback tests it, so a late
// result is just freed.
SdManager *g_sd = nullptr;

namespace {

// What a request does in a state.
enum Cell : uint8_t {
    // Handled at once in the current state.
    SERVE,
    // Put in the save queue until an operation ends.
    POSTPONE,
    JOIN,      // a search request while a search runs
    BUSY,      // answered 20 when the same request already waits, else postponed
};

// Rows: request types 0-13; columns: idle, searching, busy, loading.
constexpr Cell kDispatch[SD_REQUEST_COUNT][4] = {
    {SERVE, POSTPONE, POSTPONE, POSTPONE},  // 0 set cache size
    {SERVE, SERVE, SERVE, SERVE},           // 1 configure client
    {SERVE, SERVE, SERVE, POSTPONE},        // 2 read remote name
    {SERVE, JOIN, POSTPONE, POSTPONE},      // 3 search
    {SERVE, SERVE, SERVE, SERVE},           // 4 cancel search
    {SERVE, SERVE, SERVE, SERVE},           // 5 start scan
    {SERVE, SERVE, SERVE, SERVE},           // 6 stop scan
    {SERVE, BUSY, BUSY, BUSY},              // 7 get services
    {SERVE, SERVE, SERVE, SERVE},           // 8 cancel get services
    {SERVE, SERVE, SERVE, POSTPONE},        // 9 read device list
    {SERVE, BUSY, BUSY, BUSY},              // 10 service search
    {SERVE, SERVE, SERVE, SERVE},           // 11 cancel service search
    {SERVE, BUSY, BUSY, BUSY},              // 12 register record
    {SERVE, BUSY, BUSY, BUSY},              // 13 unregister record
};

// Replay modes of the save queue.
enum : uint8_t { REPLAY_NONE = 0, REPLAY_ALL = 1, REPLAY_LOOKUPS = 2 };

// The leading fields that requests share. Casting to it gives the sender's queue without knowing
// the request, so a request type must begin with these two fields in this order.
struct SdRequestHead {
    uint16_t type;
    uint16_t queue;
};

// Compares type and queue, not the device. A second get-services request from one queue counts as
// the same even when it names another device.
bool waiting_same(uint16_t type, uint16_t queue) {
    for (SaveQueueChunk *c = g_sd->save_queue; c != nullptr; c = c->next) {
        for (uint16_t i = 0; i < c->count; i++) {
            const SaveQueueEntry &e = c->entries[i];
            if (e.event_class != SD_PRIM) continue;
            auto *head = static_cast<const SdRequestHead *>(e.primitive);
            if (head->type == type && head->queue == queue) return true;
        }
    }
    return false;
}

// Reached just from the BUSY cells of kDispatch, which are types 7, 10, 12 and 13, so the default
// branch is the unregister request. A new BUSY row needs its own case here, or it would be read as
// an unregister request.
void answer_busy(void *primitive) {
    auto *head = static_cast<SdRequestHead *>(primitive);
    switch (head->type) {
    case SD_GET_SERVICES_REQ: {
        auto *cfm = static_cast<SD_GET_SERVICES_CFM_T *>(sd_up(sizeof(SD_GET_SERVICES_CFM_T), SD_GET_SERVICES_CFM));
        cfm->status = SD_STATUS_BUSY;
        cfm->bd_addr = static_cast<SD_GET_SERVICES_REQ_T *>(primitive)->bd_addr;
        sd_post(head->queue, cfm);
        break;
    }
    case SD_SERVICE_SEARCH_REQ: {
        auto *cfm = static_cast<SD_STATUS_IND_T *>(sd_up(sizeof(SD_STATUS_IND_T), SD_SERVICE_SEARCH_CFM));
        cfm->status = SD_STATUS_BUSY;
        sd_post(head->queue, cfm);
        break;
    }
    case SD_REGISTER_RECORD_REQ: {
        auto *cfm = static_cast<SD_REGISTER_RECORD_CFM_T *>(sd_up(sizeof(SD_REGISTER_RECORD_CFM_T),
                                                                  SD_REGISTER_RECORD_CFM));
        cfm->status = SD_STATUS_BUSY;
        sd_post(head->queue, cfm);
        break;
    }
    default: {
        auto *cfm = static_cast<SD_UNREGISTER_RECORD_CFM_T *>(sd_up(sizeof(SD_UNREGISTER_RECORD_CFM_T),
                                                                    SD_UNREGISTER_RECORD_CFM));
        cfm->status = SD_STATUS_BUSY;
        // The handle is echoed so that the requester can tell which record was turned down.
        cfm->handle = static_cast<SD_UNREGISTER_RECORD_REQ_T *>(primitive)->handle;
        sd_post(head->queue, cfm);
        break;
    }
    }
    // Frees what the request carries; the request itself is freed by the caller, because
    // dispatch_request returns true.
    sd_free_prim_buffers(primitive);
}

void status_answer(uint16_t queue, uint16_t type, uint8_t status) {
    auto *cfm = static_cast<SD_STATUS_IND_T *>(sd_up(sizeof(SD_STATUS_IND_T), type));
    cfm->status = status;
    sd_post(queue, cfm);
}

// A request with SD_FLAG_USE_CONFIGURED leaves the stored flags alone, and a name time-out of 0
// keeps the current one. The time-out lives in the shared state, so one client's value applies to
// the others too.
void config_client(const SD_CONFIG_CLIENT_REQ_T *req) {
    SdSearchClient *c = sd_client_get(req->queue);
    if (!(req->flags & SD_FLAG_USE_CONFIGURED)) c->configured_flags = req->flags;
    c->maximum = req->max_results;
    if (req->name_timeout_ms != 0) g_sd->name_timeout_ms = req->name_timeout_ms;
}

// A cancelled search request still waiting is answered and dropped too.
void cancel_search(uint16_t queue) {
    SaveQueueChunk *kept = nullptr;
    uint16_t event_class = 0;
    void *p = nullptr;
    // The whole queue is emptied and the survivors are saved to a second one, which keeps their
    // order. Searches from other queues stay.
    while (cmnRestoreMessage(&g_sd->save_queue, &event_class, &p)) {
        auto *head = static_cast<SdRequestHead *>(p);
        if (event_class == SD_PRIM && head->type == SD_SEARCH_REQ && head->queue == queue) {
            status_answer(queue, SD_CLOSE_SEARCH_IND, SD_STATUS_CANCELLED);
            pfree(p);
        } else {
            cmnSaveMessage(&kept, event_class, p);
        }
    }
    g_sd->save_queue = kept;
    // The running search is handled last, after the queue is whole again.
    sd_cancel_search(queue);
}

// Serves one request; false when it was postponed (the task keeps it).
bool serve(uint16_t type, void *primitive) {
    auto *head = static_cast<SdRequestHead *>(primitive);
    switch (type) {
    case SD_SET_CACHE_SIZE_REQ:
        sd_set_cache_size(static_cast<SD_SET_CACHE_SIZE_REQ_T *>(primitive));
        break;
    case SD_CONFIG_CLIENT_REQ:
        config_client(static_cast<SD_CONFIG_CLIENT_REQ_T *>(primitive));
        break;
    case SD_READ_REMOTE_NAME_REQ:
        sd_read_remote_name(static_cast<SD_READ_REMOTE_NAME_REQ_T *>(primitive));
        break;
    case SD_SEARCH_REQ:
        sd_search_start(static_cast<SD_SEARCH_REQ_T *>(primitive));
        break;
    case SD_CANCEL_SEARCH_REQ:
        cancel_search(head->queue);
        break;
    case SD_START_SCAN_REQ:
        sd_start_scan(static_cast<SD_START_SCAN_REQ_T *>(primitive));
        break;
    case SD_STOP_SCAN_REQ:
        sd_stop_scan(head->queue);
        break;
    case SD_GET_SERVICES_REQ:
        sd_get_services(static_cast<SD_GET_SERVICES_REQ_T *>(primitive));
        break;
    case SD_CANCEL_GET_SERVICES_REQ:
        sd_cancel_services(head->queue, SD_OP_SERVICES);
        // Confirmed whether or not a running request matched.
        sd_post(head->queue, sd_up(sizeof(Primitive), SD_CANCEL_GET_SERVICES_CFM));
        break;
    case SD_READ_DEVICE_LIST_REQ:
        sd_read_device_list(static_cast<SD_READ_DEVICE_LIST_REQ_T *>(primitive));
        break;
    case SD_SERVICE_SEARCH_REQ: {
        auto *req = static_cast<SD_SERVICE_SEARCH_REQ_T *>(primitive);
        // An empty UUID list is answered at once and leaves the task's state unchanged.
        if (req->uuid_count != 0 && req->uuids != nullptr) {
            sd_service_search(req);
        } else {
            status_answer(head->queue, SD_SERVICE_SEARCH_CFM, SD_STATUS_INVALID);
        }
        // Freed after sd_service_search returns, because that call reads the UUID array to build
        // its list.
        sd_free_prim_buffers(primitive);
        break;
    }
    case SD_CANCEL_SERVICE_SEARCH_REQ:
        sd_cancel_services(head->queue, SD_OP_SERVICE_SEARCH);
        break;
    case SD_REGISTER_RECORD_REQ:
        sd_register_record(static_cast<SD_REGISTER_RECORD_REQ_T *>(primitive));
        sd_free_prim_buffers(primitive);
        break;
    case SD_UNREGISTER_RECORD_REQ:
        sd_unregister_record(static_cast<SD_UNREGISTER_RECORD_REQ_T *>(primitive));
        break;
    default:
        break;
    }
    return true;
}

// Returns true when the caller must free the primitive, and false when the save queue now holds
// it. Mixing these up would free a waiting request or leak a served one.
bool dispatch_request(void *primitive) {
    uint16_t type = static_cast<Primitive *>(primitive)->type;
    if (type >= SD_REQUEST_COUNT) return true;  // the wake-up, or a stranger
    auto *head = static_cast<SdRequestHead *>(primitive);
    // The state is the column index, so the order of the state values must match the table. Type 7
    // while searching reads column 1 and gives BUSY; type 3 while busy reads column 2 and gives
    // POSTPONE.
    switch (kDispatch[type][g_sd->state]) {
    case SERVE:
        return serve(type, primitive);
    case JOIN:
        // A scan cycle gives way to a search, which starts once the task is idle.
        if (!g_sd->scan_cycle && g_sd->operation != SD_OP_STOPPING) {
            sd_search_join(static_cast<SD_SEARCH_REQ_T *>(primitive));
            return true;
        }
        cmnSaveMessage(&g_sd->save_queue, SD_PRIM, primitive);
        sd_scan_end_cycle();
        return false;
    case BUSY:
        // Tested before saving, since a saved request would find itself. One request per type and
        // queue can thus wait through this path, and a repeat is answered busy.
        if (waiting_same(type, head->queue)) {
            answer_busy(primitive);
            return true;
        }
        cmnSaveMessage(&g_sd->save_queue, SD_PRIM, primitive);
        sd_scan_end_cycle();
        return false;
    case POSTPONE:
    default:
        // Waits for a replay, which looks up the table again with the state of that moment.
        cmnSaveMessage(&g_sd->save_queue, SD_PRIM, primitive);
        return false;
    }
}

void dispatch_cm(void *primitive) {
    uint16_t type = static_cast<Primitive *>(primitive)->type;
    // Primitives of the shared service search are offered to it first, because it uses the same
    // queue. They leave here without the release at the end of this function.
    if (cmnSdcRfcIsOwnPrim(primitive)) {
        cmnSdcRfcPrimHandler(nullptr, g_sd->sdc, primitive);
        return;
    }
    switch (type) {
    case CM_INQUIRY_RESULT_IND:
        sd_inquiry_result(primitive);
        break;
    case CM_INQUIRY_CFM:
        sd_inquiry_end();
        break;
    case CM_READ_REMOTE_NAME_CFM:
        sd_name_result(primitive);
        break;
    case CM_SDS_REGISTER_CFM:
    case CM_SDS_UNREGISTER_CFM:
        sd_record_result(type, primitive);
        break;
    case CM_SERVICE_REGISTERED_IND:
        sd_service_registered(primitive);
        break;
    case CM_SEARCH_DEVICE_IND: {
        // A name someone else asked for: kept, reported to nobody.
        auto *ind = static_cast<CM_SEARCH_DEVICE_IND_T *>(primitive);
        // One byte more than the longest name, for the terminating zero.
        char name[SD_NAME_MAX + 1];
        sd_copy_name(name, ind->name, SD_NAME_MAX);
        bool known = false;
        // An empty name is dropped, so it cannot overwrite a stored one.
        if (name[0] != '\0') sd_store_name(&ind->bd_addr, name, &known);
        break;
    }
    default:
        break;
    }
    // Releases the buffers inside the primitive; dispatch returns true afterwards and its caller
    // frees the primitive.
    CmFreeUpstreamPrimitive(CM_PRIM, primitive);
}

// Returns false when the message was kept (postponed).
bool dispatch(uint16_t event_class, void *payload) {
    // Nothing to handle or keep. Messages of an unknown class also return true, so they are freed
    // without being looked at.
    if (payload == nullptr) return true;
    switch (event_class) {
    case SD_PRIM:
        return dispatch_request(payload);
    case CM_PRIM:
        dispatch_cm(payload);
        return true;
    case SC_PRIM:
        sd_handle_sc(static_cast<Primitive *>(payload)->type, payload);
        return true;
    default:
        return true;
    }
}

void replay_saved(uint8_t mode) {
    // The queue is drained before anything is dispatched. Dispatching may postpone a message
    // again, and a loop working straight on the queue would then fetch it over and over.
    std::vector<SaveQueueEntry> saved;
    uint16_t event_class = 0;
    void *p = nullptr;
    while (cmnRestoreMessage(&g_sd->save_queue, &event_class, &p)) saved.push_back({event_class, p});
    for (const SaveQueueEntry &e : saved) {
        uint16_t type = static_cast<Primitive *>(e.primitive)->type;
        // Searches are served too: nothing else would end their wait.
        bool lookup = e.event_class == SD_PRIM && (type == SD_READ_REMOTE_NAME_REQ || type == SD_READ_DEVICE_LIST_REQ ||
                                                   type == SD_SEARCH_REQ);
        // After loading, the other requests go back in their old order and wait for the next
        // sd_go_idle.
        if (mode == REPLAY_LOOKUPS && !lookup) {
            cmnSaveMessage(&g_sd->save_queue, e.event_class, e.primitive);
            continue;
        }
        // Each message meets the state left by the one before. With get-services requests from two
        // queues, the first makes the task busy and the second is saved again.
        if (dispatch(e.event_class, e.primitive)) pfree(e.primitive);
    }
}

// Used at shutdown for messages nobody will handle. The buffers inside go first, since their
// pointers are lost with the payload.
void free_message(uint16_t event_class, void *payload) {
    if (payload == nullptr) return;
    if (event_class == CM_PRIM) {
        CmFreeUpstreamPrimitive(CM_PRIM, payload);
    } else if (event_class == SD_PRIM) {
        sd_free_prim_buffers(payload);
    } else if (event_class == SC_PRIM) {
        uint16_t type = static_cast<Primitive *>(payload)->type;
        if (type == SC_DEVICE_LIST_IND) pfree(static_cast<SC_DEVICE_LIST_IND_T *>(payload)->records);
        if (type == SC_DEVICE_LIST_CFM) pfree(static_cast<SC_DEVICE_LIST_CFM_T *>(payload)->records);
        ScFreePrimitiveBuffers(payload);
    }
    pfree(payload);
}

}  // namespace

// The memory is zeroed, so fields a caller does not set reach the receiver as 0 or null. The size
// must cover at least a Primitive.
void *sd_up(uint32_t size, uint16_t type) {
    auto *p = static_cast<Primitive *>(sched_zalloc(size));
    p->type = type;
    return p;
}

void sd_post(uint16_t queue, void *primitive) { sched_post(queue, SD_PRIM, primitive); }

// Ends an operation. The replay is not run here but flagged for sd_handler, so saved requests are
// not served in the middle of the code that is finishing. The wake-up gives the handler a message
// to run for; its type lies beyond the request types and it is dropped.
void sd_go_idle() {
    g_sd->state = SD_ST_IDLE;
    g_sd->operation = SD_OP_NONE;
    g_sd->serve_saved = REPLAY_ALL;
    sd_post(SD_QUEUE, sd_up(sizeof(Primitive), SD_WAKE_UP));
}

void sd_loading_done() {
    g_sd->state = SD_ST_IDLE;
    // Lookups and searches alone are replayed now; other saved requests stay until an operation
    // has ended.
    g_sd->serve_saved = REPLAY_LOOKUPS;
    sd_post(SD_QUEUE, sd_up(sizeof(Primitive), SD_WAKE_UP));
}

// Starts in the loading state, in which most requests are saved, and asks for the stored device
// list. sd_loading_done ends that state.
void sd_init(void **instance) {
    // Zeroed memory gives an empty save queue, no operation and no replay pending.
    g_sd = static_cast<SdManager *>(sched_zalloc(sizeof(SdManager)));
    *instance = g_sd;
    g_sd->cache_capacity = SD_CACHE_DEFAULT;
    g_sd->cache = static_cast<SdDeviceRecord *>(sched_zalloc(SD_CACHE_DEFAULT * sizeof(SdDeviceRecord)));
    // Must match the number of entries allocated on the next line.
    g_sd->service_uuid_capacity = 10;
    g_sd->service_uuids = static_cast<uint16_t *>(sched_zalloc(10 * sizeof(uint16_t)));
    // One entry is present from the start, so a get-services request has something to search for
    // before more are added.
    g_sd->service_uuids[0] = 0x1200;
    g_sd->service_uuid_count = 1;
    g_sd->name_timeout_ms = SD_NAME_TIMEOUT_MS;
    g_sd->state = SD_ST_LOADING;
    // The result callback and the queue are fixed here for all later searches.
    g_sd->sdc = cmnSdcRfcInit(sd_service_search_result, SD_QUEUE);
    sched_post(SC_QUEUE, SC_PRIM, ScReadDeviceListReqBuild(SD_QUEUE, SD_SC_BATCH_BYTES));
}

// Handles at most one message per call. Saved requests are replayed before the fetch, so they come
// ahead of newer ones.
void sd_handler(void **) {
    if (g_sd->serve_saved != REPLAY_NONE) {
        uint8_t mode = g_sd->serve_saved;
        // Cleared before the replay: a request served there may end at once, for example when its
        // search is refused, and sd_go_idle then sets the mode again. Clearing it afterwards would
        // lose that.
        g_sd->serve_saved = REPLAY_NONE;
        replay_saved(mode);
    }
    uint16_t event_class = 0;
    void *payload = nullptr;
    if (!sched_fetch(SD_QUEUE, &event_class, &payload)) return;
    // A postponed message is still referenced by the save queue and must not be freed.
    if (dispatch(event_class, payload)) pfree(payload);
}

// Does nothing when the task was not started. Saved and undelivered messages are freed first, then
// the lists, and the shared state last because the helpers still read it.
void sd_deinit(void **instance) {
    if (g_sd == nullptr) return;
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (cmnRestoreMessage(&g_sd->save_queue, &event_class, &payload)) free_message(event_class, payload);
    while (sched_fetch(SD_QUEUE, &event_class, &payload)) free_message(event_class, payload);
    sd_free_clients();
    sd_free_scan_clients();
    sd_free_records();
    pfree(g_sd->service_uuids);
    pfree(g_sd->handles);
    pfree(g_sd->pending_record);
    // Takes the address of a field in g_sd, so it has to come before g_sd is freed.
    cmnSdcRfcDeinit(&g_sd->sdc);
    pfree(g_sd);
    g_sd = nullptr;
    *instance = nullptr;
}
