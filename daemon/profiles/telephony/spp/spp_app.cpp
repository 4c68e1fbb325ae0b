// Serial-port application task: start-up, the manager's upstream
// primitives, the head-unit reports and the serial socket bridge.
#include "spp_app.h"

#include <stdio.h>
#include <string.h>

#include "config_text_codec.h"
#include "hu_events.h"
#include "local_sockets.h"
#include "spp_api.h"
#include "tasks.h"
#include "trelk_log.h"

// Drives each serial-port record through its life from the primitives the manager posts to this
// task. spp_app_init sets up the records and asks for the instance queues; the answer gives
// records their queues and activates the first two. After that spp_app_handler fetches one message
// per run, and handleSppPrim finds the record by its queue and moves its state on. A link that
// ends, or fails to come up, is reported, deactivated and then activated again, so the record can
// serve the next phone. The current link is also published in globals that the sending side reads
// from other threads.
SppAppInstance *g_spp_app = nullptr;

namespace {

constexpr const char *kTag = "trelkd";

// Maps an instance queue back to its record. SPP_NO_QUEUE is refused first because a record
// without a queue holds that very value and would match. On nullptr, index is left as the caller
// set it.
SppAppRecord *record_of(uint16_t queue, uint8_t *index) {
    if (g_spp_app == nullptr || queue == SPP_NO_QUEUE) return nullptr;
    for (uint8_t i = 0; i < SPP_APP_RECORDS; i++) {
        if (g_spp_app->records[i].queue == queue) {
            *index = i;
            return &g_spp_app->records[i];
        }
    }
    return nullptr;
}

// The instance queue of an upstream primitive; SPP_NO_QUEUE when it has none.
uint16_t queue_of(const void *prim) {
    // The type comes first in the primitives, so it can be read before the real struct is known.
    // It then decides which struct the queue is read from.
    switch (static_cast<const Primitive *>(prim)->type) {
    case SPP_CONNECT_IND: return static_cast<const SPP_CONNECT_IND_T *>(prim)->queue;
    case SPP_PORTNEG_IND: return static_cast<const SPP_PORTNEG_IND_T *>(prim)->queue;
    case SPP_STATUS_IND: return static_cast<const SPP_STATUS_IND_T *>(prim)->queue;
    // These two answers belong to the task as a whole, not to one instance, so there is no record
    // to look up for them.
    case SPP_REGISTER_DATA_PATH_HANDLE_CFM:
    case SPP_GET_INSTANCES_QID_CFM: return SPP_NO_QUEUE;
    default: return static_cast<const SPP_QUEUE_REQ_T *>(prim)->queue;  // the queue follows the type
    }
}

// Used just for the log line about a primitive without a record; types not listed share one
// general label.
const char *name_of(uint16_t type) {
    switch (type) {
    case SPP_ACTIVATE_CFM: return "SPP_ACTIVATE_CFM";
    case SPP_CONNECT_IND: return "SPP_CONNECT_IND";
    case SPP_DISCONNECT_IND: return "SPP_DISCONNECT_IND";
    case SPP_DEACTIVATE_CFM: return "SPP_DEACTIVATE_CFM";
    case SPP_DATA_IND: return "SPP_DATA_IND";
    case SPP_DATA_CFM: return "SPP_DATA_CFM";
    case SPP_PORTNEG_IND: return "SPP_PORTNEG_IND";
    case SPP_SERVICE_NAME_IND: return "SPP_SERVICE_NAME_IND";
    default: return "SPP primitive";
    }
}

// Takes over the request in either case: posted to the record's queue, or freed here together with
// its inner buffers when the queue is not known yet. The caller must not touch it afterwards.
void post_to(const SppAppRecord *rec, void *request) {
    if (rec->queue == SPP_NO_QUEUE) {
        SppFreePrimitiveBuffers(request);
        pfree(request);
        return;
    }
    sched_post(rec->queue, SPP_PRIM, request);
}

// The lost-data timer: what was kept for this phone (or for any) goes now.
void lost_data_due(uint16_t, void *) {
    // Works in two halves. Under the lock the data is checked, copied out and cleared; the send
    // follows after the lock is gone, because send_spp_data can reach keep_lost or wait_for_ack,
    // which take the same non-recursive mutex and would deadlock.
    SppAppShared &shared = spp_app_shared();
    uint8_t bytes[SPP_LOST_DATA_BYTES + 1];
    uint32_t length = 0;
    uint8_t index;
    {
        std::lock_guard<std::mutex> guard(shared.lock);
        // The timer has fired, so its id is cleared before any return; a later cancel must not use
        // it.
        shared.lost_timer = 0;
        index = shared.socket_index;
        if (g_spp_app == nullptr || index >= SPP_APP_RECORDS || shared.lost.length == 0) return;
        const BdAddr &peer = g_spp_app->records[index].peer;
        // Data meant for another phone stays stored and waits for that phone's own connect. A zero
        // address passes for whoever is connected.
        if (!cmnBdAddrIsZero(&shared.lost.peer) && !cmnBdAddrEq(&shared.lost.peer, &peer)) return;
        length = shared.lost.length;
        // One byte more than the length brings the closing NUL along for the log line. With the
        // largest length, 1012, this fills the 1013-byte buffer exactly.
        memcpy(bytes, shared.lost.bytes, length + 1);
        // Mended: sent once, then forgotten; it is never replayed to the
        // next phone that connects.
        shared.lost.length = 0;
        cmnBdAddrZero(&shared.lost.peer);
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "lost sppdata [%d] %s", static_cast<int>(length),
                        reinterpret_cast<const char *>(bytes));
    send_spp_data(index, length, bytes);
}

// Tells the head unit about a new link, by the kind of link. Only kind 0 uses the socket bridge,
// so only there is the lost-data timer started.
void connected_report(uint8_t index, SppAppRecord *rec) {
    switch (spp_link_kind) {
    case 1:
        send_qy50_carplay_connected();
        send_spp_connect(index);
        break;
    case 2:
        send_androidauto_connect();
        send_qy50_carplay_connected();
        break;
    case 0: {
        send_spp_connect(index);
        sokcet_on_spp_connected(index, &rec->peer);
        SppAppShared &shared = spp_app_shared();
        TimerId old;
        {
            // The record index must be in place before the timer runs, since lost_data_due takes
            // the target from here and not from its timer argument.
            std::lock_guard<std::mutex> guard(shared.lock);
            shared.socket_index = index;
            old = shared.lost_timer;
            shared.lost_timer = 0;
        }
        uint16_t value;
        void *pointer;
        // A timer left from an earlier connect is cancelled first, so that the half second counts
        // from this connect and one timer at most is pending.
        sched_timer_cancel(old, &value, &pointer);
        TimerId id = sched_timer_add(SPP_LOST_DATA_DELAY_US, lost_data_due, index, nullptr);
        std::lock_guard<std::mutex> guard(shared.lock);
        shared.lost_timer = id;
        break;
    }
    default:
        break;
    }
}

// Needs rec->peer still filled, as the address is printed here; callers clear it afterwards. The
// globals are also reset when no link is current, because start_connect writes spp_connected_addr
// before the link is up and a failed attempt has to take it back.
void disconnected_report(uint8_t index, const SppAppRecord *rec) {
    char text[13];
    addr_to_str(text, &rec->peer);
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s spp_num=%d\n", "disconnected_report", index);
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s %s", "disconnected_report", text);
    send_spp_disconnect(index);
    socket_on_spp_disconnected(index);
    // Mended: a failure of another record leaves the current link's state alone.
    if (g_spp_CurIndex.load() == index || g_spp_CurIndex.load() == SPP_INDEX_NONE) {
        cmnBdAddrZero(&spp_connected_addr);
        g_spp_link_up.store(0);
        g_spp_CurIndex.store(SPP_INDEX_NONE);
    }
}

// Kind 1 falls back to kind 2 after a lost or failed link, so the next connect is reported along
// the other route. Kinds 0 and 2 stay as they are.
void link_lost_route() {
    if (spp_link_kind == 1) {
        spp_link_kind = 2;
        __android_log_print(ANDROID_LOG_INFO, kTag, "%s carplay connect failed, so reset default vol",
                            "handleSppPrim");
    }
}

// Stores the queues the manager offers and hands them to the records. Records that get none keep
// SPP_NO_QUEUE, and sppActivate then logs an error instead of posting.
void instances_cfm(SPP_GET_INSTANCES_QID_CFM_T *cfm) {
    SppAppInstance *app = g_spp_app;
    app->instance_count = cfm->count;
    // Limits the copy to the four slots of app->queues, whatever count the manager gives;
    // instance_count keeps the full number.
    const uint8_t kept = cfm->count > SPP_APP_RECORDS + 1 ? SPP_APP_RECORDS + 1 : cfm->count;
    for (uint8_t i = 0; i < kept && cfm->queues != nullptr; i++) app->queues[i] = cfm->queues[i];
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s SPP_GET_INSTANCES_QID_CFM: numberOfSppInstances(%d) Start",
                        "handleSppPrim", cfm->count);
    // The last kept queue goes to no record. With a count of 4, queues 0 to 2 go to records 0 to
    // 2; with 3, only records 0 and 1 get one.
    for (uint8_t i = 0; i + 1 < kept && i < SPP_APP_RECORDS; i++) {
        app->records[i].state = SPP_APP_READY;
        app->records[i].queue = app->queues[i];
    }
    snprintf(app->records[0].name, SPP_APP_NAME_BYTES, "%s", "iphone");
    snprintf(app->records[1].name, SPP_APP_NAME_BYTES, "%s", "android");
    // Only the two named records are offered to phones. The third stays ready and is left free for
    // start_connect to use.
    sppActivate(&app->records[0]);
    sppActivate(&app->records[1]);
}

// On success the record is filled and marked connected before anything is reported, since the send
// functions refuse a record in another state. On failure the record goes straight into
// deactivation, which leads back to a new activation.
void connect_ind(uint8_t index, SppAppRecord *rec, const SPP_CONNECT_IND_T *ind) {
    if (ind->result == SPP_RESULT_SUCCESS) {
        rec->queue = ind->queue;
        rec->channel = ind->channel;
        rec->peer = ind->bd_addr;
        rec->last_peer = ind->bd_addr;
        g_spp_app->last_peer = ind->bd_addr;
        rec->state = SPP_APP_CONNECTED;
        rec->max_frame_size = ind->max_frame_size;
        post_to(rec, SppControlReqBuild(rec->channel, rec->originator ? 10 : 5, 0));
        // Nothing is outstanding on a new link, so the first send must not wait for an
        // acknowledgement.
        g_spp_ack_flag.store(1);
        connected_report(index, rec);
        g_spp_link_up.store(1);
        spp_connected_addr = ind->bd_addr;
        g_spp_CurIndex.store(index);
        return;
    }
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s SPP_CONNECT_IND result(%d) instance %d", "handleSppPrim",
                        ind->result, index);
    // startDeactivate acts only on this state, so it has to be set first.
    rec->state = SPP_APP_TO_DEACTIVATE;
    startDeactivate(rec);
    disconnected_report(index, rec);
    // Cleared after the report has printed it. An address left here would make start_connect take
    // the phone for already connected. last_peer stays, for data kept for that phone.
    cmnBdAddrZero(&rec->peer);
    link_lost_route();
}

// Kind 0 data goes to the socket bridge, other kinds to the head unit. The primitive is still
// owned by spp_app_handler, which releases it after this returns.
void data_ind(uint8_t index, SppAppRecord *rec, SPP_DATA_IND_T *ind) {
    if (spp_link_kind != 0) {
        send_spp_ind_data(index, ind->payload, ind->length);
    } else {
        spp_socket_write(index, ind->payload, ind->length);
    }
    // The credit goes back only now that the data is out of the way.
    post_to(rec, SppDataResBuild(ind->channel));
}

}  // namespace

// Offers the record's service to phones. The state changes to SPP_APP_TO_DEACTIVATE as the request
// goes out, so a second call before the confirmation returns quietly instead of posting twice.
// SPP_ACTIVATE_CFM brings the record back to ready.
void sppActivate(SppAppRecord *rec) {
    if (rec->state == SPP_APP_READY && rec->queue != SPP_NO_QUEUE) {
        rec->originator = 0;
        rec->state = SPP_APP_TO_DEACTIVATE;
        post_to(rec, SppActivateReqBuild(g_spp_app->app_queue, 0, 1, rec->name));
        return;
    }
    if (rec->state == SPP_APP_TO_DEACTIVATE) return;
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s SPP instance %d could not be activate\n", "sppActivate",
                        static_cast<int>(rec - g_spp_app->records));
}

// Posts one deactivation per link end: the caller sets SPP_APP_TO_DEACTIVATE, and the move to
// SPP_APP_DEACTIVATING makes a repeated call do nothing until SPP_DEACTIVATE_CFM arrives.
void startDeactivate(SppAppRecord *rec) {
    if (rec->state != SPP_APP_TO_DEACTIVATE) return;
    post_to(rec, SppDeactivateReqBuild(g_spp_app->app_queue));
    rec->state = SPP_APP_DEACTIVATING;
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s Deactivate the service of SPP instance %d - please wait",
                        "startDeactivate", static_cast<int>(rec - g_spp_app->records));
}

// Only borrows the primitive; spp_app_handler frees it, so the early returns here leak nothing.
// Runs on the application task, where the record states are moved on.
void handleSppPrim(void *prim) {
    const uint16_t type = static_cast<Primitive *>(prim)->type;
    // Handled before the lookup, because this is the message that gives the records their queues.
    if (type == SPP_GET_INSTANCES_QID_CFM) {
        instances_cfm(static_cast<SPP_GET_INSTANCES_QID_CFM_T *>(prim));
        return;
    }
    uint8_t index = SPP_INDEX_NONE;
    SppAppRecord *rec = nullptr;
    const uint16_t queue = queue_of(prim);
    if (queue != SPP_NO_QUEUE) rec = record_of(queue, &index);
    // The data path confirmation may go on without a record, as its case below only logs the type.
    // The other cases use rec and need it.
    if (rec == nullptr && type != SPP_REGISTER_DATA_PATH_HANDLE_CFM) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: No instData return when receiving a %s exit",
                            "handleSppPrim", name_of(type));
        return;
    }
    switch (type) {
    case SPP_ACTIVATE_CFM: {
        const auto *cfm = static_cast<const SPP_ACTIVATE_CFM_T *>(prim);
        __android_log_print(ANDROID_LOG_INFO, kTag, "%s SPP_ACTIVATE_CFM", "handleSppPrim");
        __android_log_print(ANDROID_LOG_INFO, kTag, "%s spp activate succeed number(%d)", "handleSppPrim", index);
        rec->state = SPP_APP_READY;
        rec->activated_channel = cfm->channel;
        break;
    }
    case SPP_CONNECT_IND:
        connect_ind(index, rec, static_cast<const SPP_CONNECT_IND_T *>(prim));
        break;
    case SPP_DISCONNECT_IND:
        // The order matters: report while the address is still there, clear it, then set the state
        // that startDeactivate asks for.
        disconnected_report(index, rec);
        cmnBdAddrZero(&rec->peer);
        __android_log_print(ANDROID_LOG_INFO, kTag, "%s SPP_DISCONNECT_IND %d", "handleSppPrim", spp_link_kind);
        link_lost_route();
        rec->channel = SPP_INDEX_NONE;
        rec->state = SPP_APP_TO_DEACTIVATE;
        startDeactivate(rec);
        break;
    case SPP_DEACTIVATE_CFM:
        __android_log_print(ANDROID_LOG_INFO, kTag, "%s SPP_DEACTIVATE_CFM: name(%s)", "handleSppPrim", rec->name);
        // Ready is what sppActivate requires, so this pair closes the circle: a record taken down
        // after a link is offered again at once.
        rec->state = SPP_APP_READY;
        sppActivate(rec);
        break;
    case SPP_DATA_IND:
        data_ind(index, rec, static_cast<SPP_DATA_IND_T *>(prim));
        break;
    case SPP_DATA_CFM:
        break;
    case SPP_PORTNEG_IND: {
        const auto *ind = static_cast<const SPP_PORTNEG_IND_T *>(prim);
        __android_log_print(ANDROID_LOG_INFO, kTag, "%s SPP_PORTNEG_IND", "handleSppPrim");
        post_to(rec, SppPortnegResBuild(ind->channel, nullptr));
        break;
    }
    case SPP_SERVICE_NAME_IND: {
        const auto *ind = static_cast<const SPP_SERVICE_NAME_IND_T *>(prim);
        for (uint16_t i = 0; i < ind->count && ind->entries != nullptr; i++) {
            __android_log_print(ANDROID_LOG_INFO, kTag, "Entry: %d, Service name: %s\n", i, ind->entries[i].name);
        }
        // Answers with the first service found, or with 0 when the list is empty or absent.
        const uint32_t handle = ind->count > 0 && ind->entries != nullptr ? ind->entries[0].record_handle : 0;
        post_to(rec, SppServiceNameResBuild(1, handle));
        break;
    }
    case SPP_DATA_PATH_STATUS_IND: {
        static const char *const kStatus[] = {"Opened", "Closed", "Lost"};
        const uint8_t status = static_cast<const SPP_DATA_PATH_STATUS_IND_T *>(prim)->status;
        // The comparison keeps a status of 3 or more from reading past the three names.
        __android_log_print(ANDROID_LOG_INFO, kTag, "%s SPP_DATA_PATH_STATUS_IND %s", "handleSppPrim",
                            status < 3 ? kStatus[status] : "Undefined");
        break;
    }
    case SPP_CONTROL_IND:
    case SPP_MODE_CHANGE_IND:
    case SPP_STATUS_IND:
    case SPP_REGISTER_DATA_PATH_HANDLE_CFM:
        __android_log_print(ANDROID_LOG_INFO, kTag, "%s 0x%04x", "handleSppPrim", type);
        break;
    default:
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: ####### default in spp prim handler 0x%04x,\n",
                            "handleSppPrim", type);
        break;
    }
}

// Builds the instance and asks for the queues; nothing can be activated or connected until that
// answer comes, as the records have no queue before it.
extern "C" void spp_app_init(void **instance) {
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s Starting up, Please wait....\n", "spp_app_init");
    auto *app = static_cast<SppAppInstance *>(sched_zalloc(sizeof(SppAppInstance)));
    *instance = app;
    g_spp_app = app;
    for (uint8_t i = 0; i < SPP_APP_RECORDS; i++) {
        SppAppRecord &r = app->records[i];
        r.state = SPP_APP_READY;
        r.queue = SPP_NO_QUEUE;
        r.channel = SPP_INDEX_NONE;
        // Placeholder names. The first two are replaced when the queues arrive, while the third
        // record stays "COM2".
        snprintf(r.name, SPP_APP_NAME_BYTES, "COM%d", i);
    }
    for (uint16_t &q : app->queues) q = SPP_NO_QUEUE;
    cmnBdAddrZero(&spp_connected_addr);
    g_spp_link_up.store(0);
    g_spp_CurIndex.store(SPP_INDEX_NONE);
    // This queue goes along in the requests as the place to answer to, so it must be set before
    // the first one is built.
    app->app_queue = sched_current_task();
    sched_post(SPP_QUEUE, SPP_PRIM, SppGetInstancesReqBuild(app->app_queue));
}

extern "C" void spp_app_handler(void **) {
    uint16_t event_class = 0;
    void *message = nullptr;
    if (!sched_fetch(sched_current_task(), &event_class, &message)) return;
    if (message == nullptr) return;
    // A primitive that comes while there is no instance is only logged, yet still freed below.
    if (event_class == SPP_PRIM && g_spp_app != nullptr) {
        handleSppPrim(message);
    } else {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: ####### default in testhandler %x,\n",
                            "spp_app_handler", static_cast<Primitive *>(message)->type);
    }
    // Inner buffers go first, since they are reached through the message itself. Other event
    // classes have just the message to free.
    if (event_class == SPP_PRIM) SppFreePrimitiveBuffers(message);
    pfree(message);
}

extern "C" void spp_app_deinit(void **instance) {
    uint16_t event_class = 0;
    void *message = nullptr;
    // Empties the queue as the handler would, but without acting on the messages, so that none of
    // their memory is left behind.
    while (sched_fetch(sched_current_task(), &event_class, &message)) {
        if (event_class == SPP_PRIM) SppFreePrimitiveBuffers(message);
        pfree(message);
    }
    // Timers are cancelled before the instance is freed, because their callbacks read the records.
    spp_app_reset_waits();
    pfree(*instance);
    *instance = nullptr;
    g_spp_app = nullptr;
}
