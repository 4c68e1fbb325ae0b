// Serial-port manager task: start-up, the message loop with its two
// [state][type] tables, save and restore, the instance registry, security
// words, the data path and the end of the task.
#include "spp_manager.h"

#include <string.h>

#include "sc_prim.h"
#include "tasks.h"
#include "trelk_log.h"

namespace {

// Runs each serial-port instance as a task that handles at most one message per SppHandler call.
// The message is put in inst->current, routed by class and then by type and state to a handler,
// and released afterwards unless it was saved. Saved messages wait in save_queue until spp_restore
// lets SppHandler take them back ahead of the inbox. Indications and confirms mostly leave through
// post_up, which either posts or releases them. The instance on SPP_QUEUE also keeps the registry
// of announced queues. SppInit must run before the handler, and SppDeinit drains both queues
// before freeing the instance.
constexpr const char *kTag = "trelkd";
constexpr uint16_t kVanishedQueueClass = 0xFFFF;
constexpr uint16_t kCmTableTypes = 0x17;  // 0x8000 to 0x8016

// Indexed by queue number minus SPP_QUEUE; SppInit fills an entry and SppDeinit clears it.
SppManagerInstance *g_instances[SPP_INSTANCE_COUNT];

bool is_first(const SppManagerInstance *inst) { return inst->own_queue == SPP_QUEUE; }

// Returns a reference so that SppInit and SppDeinit can assign through it. A queue outside the
// range gets the static none, which is reset on each such lookup, so a value written there never
// reaches a later reader.
SppManagerInstance *&slot_of(uint16_t queue) {
    static SppManagerInstance *none = nullptr;
    // The subtraction wraps in 16 bits, so a single upper bound also rejects queues below the
    // base: with SPP_QUEUE at 10, queue 12 gives index 2 and queue 9 gives 65535.
    uint16_t index = static_cast<uint16_t>(queue - SPP_QUEUE);
    if (SPP_QUEUE == SCHED_INVALID_QUEUE || index >= SPP_INSTANCE_COUNT) {
        none = nullptr;
        return none;
    }
    return g_instances[index];
}

// Attached buffers go first, because their pointers are read from the message itself. The class
// picks the routine that knows the layout, and other classes get a plain pfree. Null must stay
// acceptable: it is how a saved message escapes release at the end of SppHandler.
void free_message(uint16_t event_class, void *message) {
    if (message == nullptr) return;
    if (event_class == CM_PRIM) {
        CmFreeUpstreamPrimitive(event_class, message);
    } else if (event_class == SPP_PRIM) {
        SppFreePrimitiveBuffers(message);
    }
    pfree(message);
}

template <typename T>
T *current(SppManagerInstance *inst) {
    return static_cast<T *>(inst->current);
}

// ---- registry, security, data path ----

void instance_register(SppManagerInstance *inst) {
    // SppInit gives a registry only to the first instance; in another one the walk below would
    // start from a null chunk.
    if (!is_first(inst)) return;
    const uint16_t queue = current<SPP_QUEUE_REQ_T>(inst)->queue;
    SppRegistryChunk *chunk = inst->registry;
    // Finds the first chunk with room and appends a zeroed one when all are full. If a chunk held
    // 4 queues, the fifth announcement would land at index 0 of a second chunk.
    while (chunk->count == SPP_REGISTRY_CHUNK) {
        if (chunk->next == nullptr) {
            chunk->next = static_cast<SppRegistryChunk *>(sched_zalloc(sizeof(SppRegistryChunk)));
        }
        chunk = chunk->next;
    }
    chunk->queues[chunk->count++] = queue;
    // Has to match the sum of the chunk counts, because get_instances sizes its array from this
    // number.
    inst->registered_count++;
}

void get_instances(SppManagerInstance *inst) {
    if (!is_first(inst)) return;
    auto *cfm = static_cast<SPP_GET_INSTANCES_QID_CFM_T *>(
        spp_up_alloc(SPP_GET_INSTANCES_QID_CFM, sizeof(SPP_GET_INSTANCES_QID_CFM_T)));
    cfm->count = static_cast<uint8_t>(inst->registered_count);
    // The extra element keeps the size above zero when nothing is registered: 0 queues ask for 2
    // bytes, 3 queues for 8.
    cfm->queues = static_cast<uint16_t *>(sched_alloc(2u * (inst->registered_count + 1u)));
    uint16_t n = 0;
    for (SppRegistryChunk *c = inst->registry; c != nullptr; c = c->next) {
        for (uint8_t i = 0; i < c->count; i++) cfm->queues[n++] = c->queues[i];
    }
    const uint16_t reply = current<SPP_QUEUE_REQ_T>(inst)->queue;
    if (reply == SPP_NO_QUEUE) {
        // free_message also releases cfm->queues, which a bare pfree would leak.
        free_message(SPP_PRIM, cfm);
        return;
    }
    sched_post(reply, SPP_PRIM, cfm);
}

// Serves both directions: the request type selects which security word is derived and which
// confirm is sent. The answer goes to the queue named in the request, not to app_queue.
void security_req(SppManagerInstance *inst) {
    const auto *req = current<SPP_SECURITY_REQ_T>(inst);
    const bool incoming = req->type == SPP_SECURITY_IN_REQ;
    const uint8_t setting = static_cast<uint8_t>(req->setting);
    uint8_t result = incoming ? scDeriveSecInLevel(&inst->security_in, setting, 0, 0x74)
                              : scDeriveSecOutLevel(&inst->security_out, setting, 0, 0x64);
    auto *cfm = static_cast<SPP_SECURITY_CFM_T *>(
        spp_up_alloc(incoming ? SPP_SECURITY_IN_CFM : SPP_SECURITY_OUT_CFM, sizeof(SPP_SECURITY_CFM_T)));
    cfm->result = result;
    if (req->queue == SPP_NO_QUEUE) {
        pfree(cfm);
        return;
    }
    sched_post(req->queue, SPP_PRIM, cfm);
}

// Replaces the earlier data queue in whatever state the instance is. The confirm goes to the
// application, not to the queue just registered.
void register_data_path(SppManagerInstance *inst) {
    inst->data_queue = current<SPP_QUEUE_REQ_T>(inst)->queue;
    auto *cfm = static_cast<SPP_REGISTER_DATA_PATH_HANDLE_CFM_T *>(
        spp_up_alloc(SPP_REGISTER_DATA_PATH_HANDLE_CFM, sizeof(SPP_REGISTER_DATA_PATH_HANDLE_CFM_T)));
    spp_send_app(inst, cfm);
}

void data_path_status(SppManagerInstance *inst) {
    auto *ind = static_cast<SPP_DATA_PATH_STATUS_IND_T *>(
        spp_up_alloc(SPP_DATA_PATH_STATUS_IND, sizeof(SPP_DATA_PATH_STATUS_IND_T)));
    ind->queue = inst->own_queue;
    ind->status = current<SPP_DATA_PATH_STATUS_REQ_T>(inst)->status;
    spp_send_app(inst, ind);
}

// Table cell for requests that arrive too early; they come back through spp_restore and are then
// looked up again under the state of that moment.
void save(SppManagerInstance *inst) { spp_save_current(inst); }

// ---- tables ----

// Requests the instance cannot serve while its record is being withdrawn.
bool held_while_withdrawing(uint16_t type) {
    // Applies whatever the state is. Types not listed, such as cancel connect, still reach their
    // table cell during the withdrawal.
    switch (type) {
    case SPP_CONNECT_REQ: case SPP_CONNECT_UUID16_REQ: case SPP_CONNECT_UUID128_REQ:
    case SPP_ACTIVATE_REQ: case SPP_ACTIVATE_RECORD_REQ:
    case SPP_DISCONNECT_REQ: case SPP_DEACTIVATE_REQ:
        return true;
    default:
        return false;
    }
}

using Row = SppHandlerFn[SPP_STATE_COUNT];
// An empty cell means the message is ignored and SppHandler just releases it. Rows are found by
// position, so they must stay in numeric order of the type and the columns in the order of the
// state values; a row left out at the end would turn into empty cells without a compile error.
#define N nullptr
// [type][state]: Activating, Idle, Activated, Connected, Deactivating.
const Row kRequests[SPP_REQUEST_COUNT] = {
    /* 0 connect */ {save, spp_connect_idle, spp_connect_listening, spp_connect_busy, N},
    /* 1 activate */ {save, spp_activate_req, N, N, N},
    /* 2 deactivate */ {save, spp_deactivate_idle, spp_deactivate_listening, spp_deactivate_connected, N},
    /* 3 disconnect */ {save, N, N, spp_disconnect_req, N},
    /* 4 data */ {N, N, N, spp_data_req, N},
    /* 5 data response */ {N, N, N, spp_data_res, N},
    /* 6 control */ {N, N, N, spp_control_req, N},
    /* 7 port negotiation */ {N, spp_portneg_res, spp_portneg_res, spp_portneg_res, N},
    /* 8 */ {N, N, N, N, N},
    /* 9 service name */ {N, spp_service_name_res, N, N, N},
    /* 10 audio */ {N, N, N, spp_audio_req, N},
    /* 11 audio accept */ {N, N, N, spp_audio_req, N},
    /* 12 accept cancel */ {N, N, N, spp_audio_req, N},
    /* 13 audio release */ {N, N, N, spp_audio_req, N},
    /* 14 connect uuid16 */ {N, spp_connect_idle, spp_connect_listening, spp_connect_busy, N},
    /* 15 connect uuid128 */ {N, spp_connect_idle, spp_connect_listening, spp_connect_busy, N},
    /* 16 mode */ {N, N, N, spp_mode_req, N},
    /* 17 activate record */ {save, spp_activate_record_req, N, N, N},
    /* 18 data path */
    {register_data_path, register_data_path, register_data_path, register_data_path, register_data_path},
    /* 19 data path status */ {N, N, N, data_path_status, N},
    /* 20 get instances */ {save, get_instances, get_instances, get_instances, get_instances},
    /* 21 instance register */
    {instance_register, instance_register, instance_register, instance_register, instance_register},
    /* 22 renegotiate */ {N, N, N, spp_audio_req, N},
    /* 23 audio response */ {N, N, N, spp_audio_req, spp_audio_req},
    /* 24 cancel connect */
    {spp_cancel_saved_connect, spp_cancel_connect, spp_cancel_connect, spp_cancel_connect, N},
    /* 25 security in */ {security_req, security_req, security_req, security_req, security_req},
    /* 26 security out */ {security_req, security_req, security_req, security_req, security_req},
};

// [type - 0x8000][state].
const Row kCmUpstream[kCmTableTypes] = {
    /* 8000 cancel accept */ {N, N, spp_cancel_accept_cfm, N, spp_cancel_accept_cfm},
    /* 8001 connect */ {N, spp_connect_cfm, N, N, N},
    /* 8002 accept */ {N, N, spp_connect_accept_cfm, N, spp_connect_accept_cfm},
    /* 8003 register */ {spp_register_cfm, spp_register_cfm, N, N, N},
    /* 8004 disconnect */ {N, N, N, spp_disconnect_ind, spp_disconnect_ind},
    /* 8005 sco connect */ {N, N, N, spp_audio_cm_up, N},
    /* 8006 sco disconnect */ {N, N, N, spp_audio_cm_up, N},
    /* 8007 sco accept */ {N, N, N, spp_audio_cm_up, N},
    /* 8008 data */
    {spp_data_ind_unconnected, spp_data_ind_unconnected, spp_data_ind_unconnected, spp_data_ind,
     spp_data_ind_unconnected},
    /* 8009 data confirm */ {N, N, N, spp_data_cfm, N},
    /* 800A control */ {N, N, N, spp_control_ind, N},
    /* 800B mode */ {N, N, N, spp_mode_ind, N},
    /* 800C port negotiation */ {N, spp_portneg_ind, spp_portneg_ind, spp_portneg_ind, N},
    /* 800D */ {N, N, N, N, N},
    /* 800E search result */ {N, spp_search_ind, N, N, N},
    /* 800F search confirm */ {N, spp_search_cfm, N, N, N},
    /* 8010 */ {N, N, N, N, N},
    /* 8011 */ {N, N, N, N, N},
    /* 8012 attribute */ {N, spp_attribute_cfm, N, N, N},
    /* 8013 search closed */ {N, spp_close_ind, N, N, N},
    /* 8014 resources released */ {N, N, N, N, N},
    /* 8015 record registered */ {spp_sds_register_cfm, N, N, N, N},
    /* 8016 record withdrawn */ {N, spp_sds_unregister_cfm, spp_sds_unregister_cfm, spp_sds_unregister_cfm,
                                 spp_sds_unregister_cfm},
};
#undef N

void vanished_queue(SppManagerInstance *inst) {
    const auto *words = static_cast<const uint16_t *>(inst->current);
    const uint16_t queue = words[1];
    // The test against SPP_NO_QUEUE keeps a notice with that value from matching a field that was
    // never set. If one queue serves as both application and data path, only this branch runs.
    if (queue == inst->app_queue && queue != SPP_NO_QUEUE) {
        inst->connect_phase = SPP_PHASE_NONE;
        inst->state = SPP_STATE_IDLE;
        BdAddr zero = {};
        spp_send_status_ind(inst, 0, &zero, 0);
    } else if (queue == inst->data_queue && queue != SPP_NO_QUEUE) {
        auto *ind = static_cast<SPP_DATA_PATH_STATUS_IND_T *>(
            spp_up_alloc(SPP_DATA_PATH_STATUS_IND, sizeof(SPP_DATA_PATH_STATUS_IND_T)));
        ind->queue = inst->own_queue;
        ind->status = 2;
        // From here on spp_send_data_path falls back to the application queue.
        inst->data_queue = SPP_NO_QUEUE;
        spp_send_app(inst, ind);
    }
}

void dispatch_cm(SppManagerInstance *inst) {
    const uint16_t type = static_cast<Primitive *>(inst->current)->type;
    // Must come before the table lookup, which would otherwise run the disconnect handler while
    // the record is still being withdrawn.
    if (type == CM_DISCONNECT_IND && inst->withdrawal_pending) {
        spp_save_current(inst);
        return;
    }
    if (type >= 0x8000u && type < 0x8000u + kCmTableTypes) {
        // The offset is the row: 0x8004 uses row 4, and 0x8016 uses row 22, the last one.
        SppHandlerFn fn = kCmUpstream[type - 0x8000u][inst->state];
        if (fn != nullptr) fn(inst);
        return;
    }
    // For types outside the table range. The state tests here do the work of the table columns;
    // the two SCO cases without one run in every state.
    switch (type) {
    case CM_SDC_UUID128_SEARCH_IND:
        if (inst->state == SPP_STATE_IDLE) spp_search_ind(inst);
        break;
    case CM_SCO_CONNECT_IND:
        spp_audio_sco_connect_ind(inst);
        break;
    case CM_SCO_RENEGOTIATE_CFM:
        spp_audio_renegotiate_cfm(inst);
        break;
    case CM_SCO_RENEGOTIATE_IND:
        if (inst->state == SPP_STATE_CONNECTED) spp_audio_params_ind(inst);
        break;
    default:
        break;
    }
}

void dispatch_spp(SppManagerInstance *inst) {
    const uint16_t type = static_cast<Primitive *>(inst->current)->type;
    // Guards the row index; higher types are dropped.
    if (type >= SPP_REQUEST_COUNT) return;
    // Checked ahead of the table because a filled cell, such as disconnect while connected, would
    // otherwise run at once.
    if (inst->withdrawal_pending && held_while_withdrawing(type)) {
        spp_save_current(inst);
        return;
    }
    SppHandlerFn fn = kRequests[type][inst->state];
    if (fn != nullptr) fn(inst);
}

}  // namespace

// ---- shared helpers ----

extern "C" SppManagerInstance *spp_instance_of(uint16_t queue) { return slot_of(queue); }

extern "C" void *spp_up_alloc(uint16_t type, uint32_t size) {
    auto *p = static_cast<Primitive *>(sched_zalloc(size));
    p->type = type;
    return p;
}

extern "C" void spp_post_cm(void *request) { sched_post(CM_QUEUE, CM_PRIM, request); }

namespace {
// Consumes the message either way, by posting it or by releasing it with its buffers, so callers
// must not touch it afterwards.
void post_up(uint16_t queue, void *prim) {
    if (queue == SPP_NO_QUEUE) {
        free_message(SPP_PRIM, prim);
        return;
    }
    sched_post(queue, SPP_PRIM, prim);
}
}  // namespace

extern "C" void spp_send_app(SppManagerInstance *inst, void *prim) { post_up(inst->app_queue, prim); }

// Prefers the data queue and falls back to the application, while spp_send_data_path_only releases
// the message when no data queue is registered.
extern "C" void spp_send_data_path(SppManagerInstance *inst, void *prim) {
    post_up(inst->data_queue != SPP_NO_QUEUE ? inst->data_queue : inst->app_queue, prim);
}

extern "C" void spp_send_data_path_only(SppManagerInstance *inst, void *prim) { post_up(inst->data_queue, prim); }

// Moves the current message into the save queue. Clearing current stops SppHandler from freeing a
// message that is now held there, and it also means that a handler cannot read current after this
// call. saved_count has to follow each save, since spp_restore takes its quota from it.
extern "C" void spp_save_current(SppManagerInstance *inst) {
    cmnSaveMessage(&inst->save_queue, inst->current_class, inst->current);
    inst->saved_count++;
    inst->current = nullptr;
}

// Does nothing while an earlier restore is still counting down. With 3 messages saved,
// restore_left becomes 3 and the next three SppHandler calls take one each; if one of them is
// saved again, saved_count ends at 1 and that message needs another spp_restore.
extern "C" void spp_restore(SppManagerInstance *inst) {
    if (inst->saved_count == 0 || inst->restore_left != 0) return;
    // Only what is saved now: a message saved again while restoring waits
    // for the next restore instead of going round for ever.
    inst->restore_left = inst->saved_count;
    // Puts an entry in the task's own inbox, which SppHandler leaves unfetched while it works
    // through the saved messages.
    sched_post(inst->own_queue, SPP_PRIM, spp_up_alloc(SPP_RESTORE_REQ, sizeof(SPP_TYPE_ONLY_T)));
}

// The target queue is a parameter because the indication need not go to app_queue. Port parameters
// are the defaults and the reason is fixed at 0xFF, whatever the result.
extern "C" void spp_send_connect_ind(SppManagerInstance *inst, uint16_t queue, uint8_t result, const BdAddr *addr,
                                     uint16_t max_frame_size) {
    auto *ind = static_cast<SPP_CONNECT_IND_T *>(spp_up_alloc(SPP_CONNECT_IND, sizeof(SPP_CONNECT_IND_T)));
    ind->result = result;
    cmnBdAddrSet(&ind->bd_addr, addr);
    ind->queue = inst->own_queue;
    ind->channel = inst->server_channel;
    ind->max_frame_size = max_frame_size;
    ind->reason = 0xFF;
    cmnPortParDefault(&ind->port_params);
    post_up(queue, ind);
}

// Goes to the data path only, so without a registered data queue the indication is built and then
// released.
extern "C" void spp_send_status_ind(SppManagerInstance *inst, uint8_t connected, const BdAddr *addr,
                                    uint16_t max_frame_size) {
    auto *ind = static_cast<SPP_STATUS_IND_T *>(spp_up_alloc(SPP_STATUS_IND, sizeof(SPP_STATUS_IND_T)));
    cmnBdAddrSet(&ind->bd_addr, addr);
    ind->queue = inst->own_queue;
    ind->channel = inst->server_channel;
    ind->connected = connected;
    ind->max_frame_size = max_frame_size;
    spp_send_data_path_only(inst, ind);
}

// ---- task entry points ----

extern "C" void SppInit(void **instance) {
    auto *inst = static_cast<SppManagerInstance *>(sched_zalloc(sizeof(SppManagerInstance)));
    *instance = inst;
    inst->own_queue = sched_current_task();
    // post_up and vanished_queue test for this marker, so both queues need it before the first
    // message is handled.
    inst->app_queue = SPP_NO_QUEUE;
    inst->data_queue = SPP_NO_QUEUE;
    inst->link_id = SPP_NO_LINK;
    inst->server_channel = SPP_NO_LINK;
    inst->sco_handle = 0xFFFF;
    // Starting here makes the save cells of the first table column hold early requests instead of
    // dropping them.
    inst->state = SPP_STATE_ACTIVATING;
    scDeriveSecInLevel(&inst->security_in, 1, 0, 0x74);
    scDeriveSecOutLevel(&inst->security_out, 1, 0, 0x64);
    // Needs own_queue, which therefore has to be set first, as does the is_first test below.
    slot_of(inst->own_queue) = inst;
    if (is_first(inst)) {
        inst->registry = static_cast<SppRegistryChunk *>(sched_zalloc(sizeof(SppRegistryChunk)));
    }
    const uint32_t classes[1] = {SPP_SERIAL_PORT_UUID};
    spp_post_cm(CmRegisterReqBuild(inst->own_queue, classes, 1));
    // Every instance announces itself to SPP_QUEUE, and the first one does so to itself. Its
    // registry already exists by then, and the register row accepts the message in all states.
    auto *announce = static_cast<SPP_QUEUE_REQ_T *>(spp_up_alloc(SPP_INSTANCE_REGISTER_REQ, sizeof(SPP_QUEUE_REQ_T)));
    announce->queue = inst->own_queue;
    sched_post(SPP_QUEUE, SPP_PRIM, announce);
}

extern "C" void SppHandler(void **instance) {
    auto *inst = static_cast<SppManagerInstance *>(*instance);
    uint16_t event_class = 0;
    void *message = nullptr;
    bool got = false;
    // While a restore is running, saved messages are taken before anything in the inbox.
    if (inst->restore_left != 0) {
        got = cmnRestoreMessage(&inst->save_queue, &event_class, &message);
        // Counts down even if nothing came back, so the restore ends when the save queue is empty
        // and this call goes on to fetch from the inbox.
        inst->restore_left--;
        if (got) inst->saved_count--;
    }
    if (!got && !sched_fetch(inst->own_queue, &event_class, &message)) return;
    inst->current = message;
    inst->current_class = event_class;
    if (message != nullptr) {
        if (event_class == CM_PRIM) {
            dispatch_cm(inst);
        } else if (event_class == SPP_PRIM) {
            dispatch_spp(inst);
        } else if (event_class == kVanishedQueueClass && static_cast<Primitive *>(message)->type == 0) {
            vanished_queue(inst);
        }
    }
    // Uses inst->current rather than the local pointer: spp_save_current sets it to null, and the
    // saved message then survives this call. A handler that passes an attached buffer on must
    // likewise clear its pointer in the message, or the buffer is released here.
    free_message(inst->current_class, inst->current);
    inst->current = nullptr;
}

extern "C" void SppDeinit(void **instance) {
    auto *inst = static_cast<SppManagerInstance *>(*instance);
    if (inst == nullptr) return;
    // Both queues are emptied through free_message so that attached buffers go too; each message
    // comes with its own class, which decides how it is released.
    uint16_t event_class = 0;
    void *message = nullptr;
    while (cmnRestoreMessage(&inst->save_queue, &event_class, &message)) free_message(event_class, message);
    while (sched_fetch(inst->own_queue, &event_class, &message)) free_message(event_class, message);
    pfree(inst->caller_record);
    pfree(inst->service_name);
    pfree(inst->entries);
    pfree(inst->handles);
    for (SppRegistryChunk *c = inst->registry; c != nullptr;) {
        // Read before the chunk is freed. Instances other than the first have a null registry and
        // skip the loop.
        SppRegistryChunk *next = c->next;
        pfree(c);
        c = next;
    }
    // Has to precede the pfree of inst, both to read own_queue and so that spp_instance_of no
    // longer returns the freed instance.
    slot_of(inst->own_queue) = nullptr;
    pfree(inst);
    *instance = nullptr;
}
