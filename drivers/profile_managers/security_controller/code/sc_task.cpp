// Security-controller task: the instance, one message per run (postponed
// messages first after a reset), stale answers dropped, the reset that ends
// every procedure, clean-up.
#include <android/log.h>
#include <string.h>

#include "cm_prim.h"
#include "cm_sc_prim.h"
#include "dm_lib.h"
#include "sc_task.h"
#include "sd_prim.h"
#include "startup.h"
#include "tasks.h"

// Drives the controller one message at a time on a single heap instance. scHandler gets a message
// from next_message, puts it in sc->current, dispatches it by class and frees it, unless a handler
// took it over by clearing that pointer. Two side queues last across runs: pending holds requests
// that came at the wrong time, waiting holds markers for answers still due. scReset ties them
// together by marking the markers stale and starting the replay. scInit must run first, and
// scDeinit empties both queues before it frees the instance.
ScInstance *scData = nullptr;

namespace {

constexpr const char *kModule = "drivers/profile_managers/security_controller/code/sc_null";

// A sender that floods a busy controller loses the excess instead of
// growing the heap.
constexpr uint32_t kPendingLimit = 200;

uint32_t queue_count(const SaveQueueChunk *q) {
    uint32_t n = 0;
    for (; q != nullptr; q = q->next) n += q->count;
    return n;
}

// Markers are queued under the class of the answer they stand for, so scFreeMessage would mistake
// one for such a message; they hold no pointers and are freed directly.
void drain(SaveQueueChunk **queue, bool markers) {
    uint16_t event_class = 0;
    void *msg = nullptr;
    while (cmnRestoreMessage(queue, &event_class, &msg)) {
        if (markers) {
            pfree(msg);
        } else {
            scFreeMessage(event_class, msg);
        }
    }
}

// The first entry of the queue the test accepts, taken out of it.
void *take_first(SaveQueueChunk **queue, ScPendingMatch match, const void *context, uint16_t *event_class) {
    // Empties the queue and rebuilds it in the same order without the first match. From A, B, C
    // with B and C accepted, B is returned while A and C remain. When nothing matches, the result
    // is null and *event_class is left as it was.
    SaveQueueChunk *kept = nullptr;
    void *taken = nullptr;
    uint16_t c = 0;
    void *m = nullptr;
    while (cmnRestoreMessage(queue, &c, &m)) {
        if (taken == nullptr && match(c, m, context)) {
            taken = m;
            *event_class = c;
            continue;
        }
        cmnSaveMessage(&kept, c, m);
    }
    *queue = kept;
    return taken;
}

struct MarkerOf {
    uint16_t event_class;
    uint16_t type;
    bool stale;
};

// The class is kept by the queue entry, the type and the stale flag by the marker itself.
bool marker_of(uint16_t event_class, const void *m, const void *context) {
    auto *marker = static_cast<const ScWaitMarker *>(m);
    auto *want = static_cast<const MarkerOf *>(context);
    return event_class == want->event_class && marker->primitive_type == want->type &&
           (marker->stale != 0) == want->stale;
}

// Removes the first marker of that class and type whose stale flag is
// stale; TRUE when one was there.
bool take_marker(ScInstance *sc, uint16_t event_class, uint16_t type, bool stale) {
    const MarkerOf want{event_class, type, stale};
    uint16_t c = 0;
    void *marker = take_first(&sc->waiting, marker_of, &want, &c);
    pfree(marker);
    return marker != nullptr;
}

// Markers are flagged rather than removed, because their answers may still arrive and must then be
// recognised and dropped.
void mark_all_stale(ScInstance *sc) {
    for (SaveQueueChunk *q = sc->waiting; q != nullptr; q = q->next) {
        for (uint16_t i = 0; i < q->count; i++) {
            static_cast<ScWaitMarker *>(q->entries[i].primitive)->stale = 1;
        }
    }
}

bool next_message(ScInstance *sc, uint16_t *event_class, void **payload) {
    if (sc->replay_posted) {
        // A replayed message that started a procedure stops the replay; the
        // rest waits for the next reset, in order.
        if (sc->state == SC_ST_IDLE && cmnRestoreMessage(&sc->pending, event_class, payload)) {
            return true;
        }
        // Reached when pending is empty or a replayed message has left idle; normal fetching then
        // resumes. Until that point messages in SC_QUEUE stay there, the trigger included.
        sc->replay_posted = 0;
    }
    for (;;) {
        if (!sched_fetch(SC_QUEUE, event_class, payload)) return false;
        if (*payload == nullptr) continue;
        const uint16_t type = static_cast<Primitive *>(*payload)->type;
        // One stale marker absorbs one answer. If an ended procedure and the running one both wait
        // for the same type, the first answer uses up the stale marker and is dropped, and the
        // second is delivered. This relies on answers coming in the order of their requests.
        if (!take_marker(sc, *event_class, type, true)) return true;
        __android_log_print(ANDROID_LOG_DEBUG, "trelk", "%s: stale answer class %u type 0x%04X dropped",
                            "scHandler", *event_class, type);
        scFreeMessage(*event_class, *payload);
    }
}

void dispatch(ScInstance *sc) {
    switch (sc->current_class) {
    case DM_PRIM:
        scDmEventHandler(sc);
        break;
    case SC_PRIM:
        scRequestHandler(sc);
        break;
    case CM_PRIM:
        scCmUpstreamHandler(sc);
        break;
    case SD_PRIM:
        scSdUpstreamHandler(sc);
        break;
    // An unknown class is ignored here, and scHandler then frees the message.
    default:
        break;
    }
}

}  // namespace

extern "C" uint8_t scSetState(const char *, int, uint8_t *state, const char *, uint8_t value, const char *) {
    *state = value;
    return value;
}

extern "C" uint8_t scSetMsgType(const char *, int, uint8_t *msg_type, const char *, uint8_t value,
                                const char *) {
    *msg_type = value;
    return value;
}

extern "C" void scFreeMessage(uint16_t event_class, void *message) {
    if (message == nullptr) return;
    switch (event_class) {
    case DM_PRIM:
        // The whole message is handed over, so this case returns before the final pfree. The other
        // named classes first release what the message refers to and then share that pfree.
        dm_free_up_prim(message);
        return;
    case CM_PRIM:
        CmFreeUpstreamPrimitive(CM_PRIM, message);
        break;
    case SC_PRIM:
        ScFreePrimitiveBuffers(message);
        break;
    case SD_PRIM:
        sd_free_prim_buffers(message);
        break;
    default:
        break;
    }
    pfree(message);
}

extern "C" void scCancelTimer(TimerId *timer) {
    // Zero stands for no timer, so calling this twice on the same variable does nothing the second
    // time.
    if (*timer != 0) {
        sched_timer_cancel(*timer, nullptr, nullptr);
        *timer = 0;
    }
}

extern "C" void *scTakePending(ScInstance *sc, ScPendingMatch match, const void *context, uint16_t *event_class) {
    return take_first(&sc->pending, match, context, event_class);
}

extern "C" void scPostpone(ScInstance *sc) {
    void *msg = sc->current;
    // Ownership leaves sc->current here, otherwise scHandler would free a message that sits in the
    // queue. For the same reason the full-queue path must free it itself.
    sc->current = nullptr;
    // With 200 messages held the newcomer is dropped, and the older ones keep their places.
    if (queue_count(sc->pending) >= kPendingLimit) {
        __android_log_print(ANDROID_LOG_ERROR, "trelk", "%s: pending queue full, type %u dropped", "scHandler",
                            static_cast<Primitive *>(msg)->type);
        scFreeMessage(sc->current_class, msg);
        return;
    }
    cmnSaveMessage(&sc->pending, sc->current_class, msg);
}

extern "C" void scAwaitAnswer(ScInstance *sc, uint16_t event_class, uint16_t primitive_type) {
    // The cleared allocation makes the marker live, with stale at 0. It stands for a single
    // answer, so a procedure that expects two needs two calls.
    auto *marker = static_cast<ScWaitMarker *>(sched_zalloc(sizeof(ScWaitMarker)));
    marker->primitive_type = primitive_type;
    cmnSaveMessage(&sc->waiting, event_class, marker);
}

extern "C" void scAnswerArrived(ScInstance *sc, uint16_t event_class, uint16_t primitive_type) {
    take_marker(sc, event_class, primitive_type, false);
}

extern "C" uint32_t scWaitingCount(const ScInstance *sc) { return queue_count(sc->waiting); }
extern "C" uint32_t scPendingCount(const ScInstance *sc) { return queue_count(sc->pending); }

extern "C" void scReset(ScInstance *sc) {
    sc->remote_oob = 0;
    // Must come before msg_type and peer_addr are cleared below, since both decide whether the
    // stored data belonged to this pairing. Data held for another address survives the reset.
    if (sc->msg_type == MSG_TYPE_OOB && cmnBdAddrEq(&sc->peer_addr, &sc->oob_addr)) {
        cmnBdAddrZero(&sc->oob_addr);
        memset(sc->oob_hash, 0, sizeof sc->oob_hash);
        memset(sc->oob_rand, 0, sizeof sc->oob_rand);
    }
    sc->requester = SCHED_INVALID_QUEUE;
    // This value and the next lie one above the ranges the local setters accept, 0 to 5 and 0 to
    // 3.
    sc->remote_auth_req = 6;
    sc->remote_io_cap = 4;
    SC_SET_STATE(kModule, sc->state, SC_ST_IDLE);
    SC_SET_MSG_TYPE(kModule, sc->msg_type, MSG_TYPE_NONE);
    sc->rebond_handle = 0;
    sc->peer_cod = 0;
    SC_SET_STATE(kModule, sc->sc_state, SC_IDLE);
    SC_SET_STATE(kModule, sc->ui_state, UI_IDLE);
    SC_SET_STATE(kModule, sc->dm_state, DM_IDLE);
    SC_SET_STATE(kModule, sc->app_state, APP_IDLE);
    sc->procedure = SC_PROC_NONE;
    sc->pending_op = SC_PENDING_NONE;
    sc->debond_all = 0;
    sc->notification_shown = 0;
    sc->ui_cod = 0;
    sc->ui_value = 0;
    sc->key_type = 0;
    memset(sc->link_key, 0, sizeof sc->link_key);
    sc->add_device = 0;
    sc->trusted = 0;
    sc->user_accepted = 0;
    memset(sc->peer_name, 0, sizeof sc->peer_name);
    cmnBdAddrZero(&sc->peer_addr);
    // bondable_timer and key_missing_timer are left running, so they outlast the procedure that
    // ends here.
    scCancelTimer(&sc->ui_timer);
    scCancelTimer(&sc->guard_timer);
    mark_all_stale(sc);
    // One trigger at a time: a reset made while a replayed message is handled finds the flag still
    // set, and next_message goes on with the queue without a second trigger.
    if (sc->pending != nullptr && !sc->replay_posted) {
        sc->replay_posted = 1;
        auto *p = static_cast<SC_TYPE_ONLY_T *>(sched_zalloc(sizeof(SC_TYPE_ONLY_T)));
        p->type = SC_REPLAY_REQ;
        sched_post(SC_QUEUE, SC_PRIM, p);
    }
}

extern "C" void scInit(void **instance) {
    auto *sc = static_cast<ScInstance *>(sched_zalloc(sizeof(ScInstance)));
    // Stays in force until activate_req names another queue.
    sc->user_queue = HFP_APP_QUEUE;
    sc->mode3_encryption = 1;
    sc->security_mode = get_default_security_mode();
    sc->local_io_cap = 1;
    sc->local_auth_req = 4;
    sc->dm_config[0] = 2;
    sc->dm_config[1] = 13;
    *instance = sc;
    scData = sc;
    scReset(sc);
    // Must follow the reset, which sets idle; left idle, the controller would serve bond and
    // encrypt requests before start-up is done.
    SC_SET_STATE(kModule, sc->state, SC_ST_NULL);
    scNullStart(sc);
}

extern "C" void scHandler(void **instance) {
    auto *sc = static_cast<ScInstance *>(*instance);
    if (sc == nullptr) return;
    uint16_t event_class = 0;
    void *payload = nullptr;
    if (!next_message(sc, &event_class, &payload)) return;
    sc->current = payload;
    sc->current_class = event_class;
    dispatch(sc);
    if (sc->current != nullptr) {
        scFreeMessage(sc->current_class, sc->current);
        sc->current = nullptr;
    }
}

extern "C" void scDeinit(void **instance) {
    auto *sc = static_cast<ScInstance *>(*instance);
    if (sc == nullptr) return;
    drain(&sc->pending, false);
    drain(&sc->waiting, true);
    uint16_t event_class = 0;
    void *msg = nullptr;
    while (sched_fetch(SC_QUEUE, &event_class, &msg)) scFreeMessage(event_class, msg);
    // The lists hang off the instance, so they must be released while it still exists.
    scSecurityClear(sc);
    // All four timers are stopped, including the two that scReset leaves running, so that none
    // outlives the instance.
    scCancelTimer(&sc->ui_timer);
    scCancelTimer(&sc->bondable_timer);
    scCancelTimer(&sc->guard_timer);
    scCancelTimer(&sc->key_missing_timer);
    pfree(sc);
    *instance = nullptr;
    // From here on scSecurityLookup and scSecurityChunkCount answer 0 instead of reading freed
    // memory.
    scData = nullptr;
}
