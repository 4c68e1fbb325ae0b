// The phone-book server manager task: the handler loop with its two
// dispatch tables, the server channel and record, the accepted RFCOMM
// channel, activation and deactivation. No task of the daemon activates it.
#include <string.h>

#include <array>

#include "cm_prim.h"
#include "pas_instance.h"
#include "sc_prim.h"
#include "stack_util.h"
#include "tasks.h"
#include "trelk_log.h"

// Drives the server as a state machine: each message is looked up by state and type in one of two
// tables, and the handler found moves the state on. Start-up reserves a server channel and goes
// idle; activation registers the record, then listens, accepts a channel and passes whole OBEX
// packets to the session code. Deactivation ends the accept or the channel first, then removes the
// record and returns to idle. Requests that come too early are saved and brought back by wake_up.
// Each message is freed after its handler unless the handler took it over.
PAS_INSTANCE_T *g_pas = nullptr;

namespace {

using Handler = void (*)(PAS_INSTANCE_T *, void *);

constexpr uint16_t kCmFirst = CM_CANCEL_CONNECT_ACCEPT_CFM;  // 0x8000
constexpr uint16_t kCmLast = CM_SDS_UNREGISTER_CFM;          // 0x8016
// 0x8016 - 0x8000 + 1 gives 23 columns.
constexpr size_t kCmTypes = kCmLast - kCmFirst + 1;
constexpr size_t kRequestTypes = PAS_LAST_REQUEST + 1;
constexpr uint8_t kStates = PAS_ST_DEACTIVATING + 1;
constexpr uint32_t kPbapClient = 0x112E;
constexpr uint16_t kPbapServer = 0x112F;
constexpr uint8_t kSecurityMandatory = 96;
constexpr uint8_t kSecurityDefault = 116;

// Frees what the message carries before the message itself; the event class decides who knows its
// layout.
void free_message(uint16_t event_class, void *message) {
    if (event_class == CM_PRIM) {
        CmFreeUpstreamPrimitive(CM_PRIM, message);
    } else if (event_class == PAS_PRIM) {
        PasFreePrimBuffers(message);
    }
    pfree(message);
}

// Sets the flag cmnNextMessage is given with the save queue, then posts to the task's own queue so
// the handler runs again even if nobody else sends anything.
void wake_up(PAS_INSTANCE_T *pas) {
    pas->restore = 1;
    sched_post(PBAP_SERVER_QUEUE, PAS_PRIM, new_prim<PAS_TYPE_ONLY_T>(PAS_WAKE_UP));
}

// The 78-byte server record with the channel and the two values of the
// activate request.
void register_record(PAS_INSTANCE_T *pas) {
    static const char kName[] = "Phonebook Access PSE";
    const uint8_t head[] = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x2F, 0x09, 0x00, 0x04, 0x35, 0x11, 0x35, 0x03,
                            0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, pas->server_channel, 0x35, 0x03, 0x19,
                            0x00, 0x08, 0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x30, 0x09, 0x01, 0x00,
                            0x09, 0x01, 0x00, 0x25, 0x14};
    const uint8_t tail[] = {0x09, 0x03, 0x11, 0x08, pas->record_0311, 0x09, 0x03, 0x14, 0x08, pas->record_0314};
    // 48 + 20 + 10 bytes. The name is copied without its terminator, and the assertion stops the
    // build if an array changes size.
    constexpr uint16_t kLength = sizeof head + 20 + sizeof tail;
    static_assert(kLength == 78);
    auto *record = static_cast<uint8_t *>(sched_alloc(kLength));
    memcpy(record, head, sizeof head);
    memcpy(record + sizeof head, kName, 20);
    memcpy(record + sizeof head + 20, tail, sizeof tail);
    // Counted per try, so record_registered can tell when to stop.
    pas->record_attempts++;
    pasPostCm(CmSdsRegisterReqBuild(PBAP_SERVER_QUEUE, record, kLength));
}

// Each call posts one accept, so it is repeated after a failed accept and after a session ends. It
// uses the current security level, so a new level applies from the next accept on.
void accept(PAS_INSTANCE_T *pas) {
    pasPostCm(CmConnectAcceptReqBuild(PBAP_SERVER_QUEUE, PAS_CLASS_OF_DEVICE, 0, PAS_MAX_FRAME, pas->server_channel,
                                      pas->security_in, kPbapServer));
}

void remove_record(PAS_INSTANCE_T *pas) {
    pas->record_attempts++;
    pasPostCm(CmSdsUnregisterReqBuild(PBAP_SERVER_QUEUE, pas->record_handle));
}

// The mux and channel in pas->obex are still needed for the disconnect request, so the connection
// is not reset here.
void close_session(PAS_INSTANCE_T *pas) {
    pasSessionReset(pas);
    pasPostCm(CmDisconnectReqBuild(pas->obex.mux, pas->obex.server_channel));
}

// ---- request cells ----

void nothing(PAS_INSTANCE_T *, void *) {}

void save(PAS_INSTANCE_T *pas, void *request) {
    cmnSaveMessage(&pas->save_queue, PAS_PRIM, request);
    // The save queue owns the request now; clearing this keeps PbapServerHandler from freeing it.
    pas->current_prim = nullptr;
}

void security(PAS_INSTANCE_T *pas, void *request) {
    auto *req = static_cast<PAS_SECURITY_IN_REQ_T *>(request);
    auto *cfm = new_prim<PAS_SECURITY_IN_CFM_T>(PAS_SECURITY_IN_CFM);
    cfm->result = scDeriveSecInLevel(&pas->security_in, static_cast<uint8_t>(req->setting), kSecurityMandatory,
                                     kSecurityDefault);
    // Answers the queue named in the request, since this can come before an activation has set
    // answer_queue.
    sched_post(req->queue, PAS_PRIM, cfm);
}

void activate(PAS_INSTANCE_T *pas, void *request) {
    auto *req = static_cast<PAS_ACTIVATE_REQ_T *>(request);
    pas->state = PAS_ST_REGISTERING;
    pas->answer_queue = req->queue;
    // The low byte goes to one record value and the next byte to the other: 0x0103 gives 0x03 and
    // 0x01.
    pas->record_0311 = static_cast<uint8_t>(req->record_values);
    pas->record_0314 = static_cast<uint8_t>(req->record_values >> 8);
    pas->record_attempts = 0;
    register_record(pas);
}

// Only starts the teardown; the confirm goes up from record_removed once the record is gone.
void deactivate(PAS_INSTANCE_T *pas, void *request) {
    switch (pas->state) {
    // There is no handle to remove yet, so the request waits and is brought back once the record
    // is registered.
    case PAS_ST_REGISTERING: save(pas, request); return;
    case PAS_ST_LISTENING:
        pasPostCm(CmCancelConnectAcceptReqBuild(PBAP_SERVER_QUEUE, pas->server_channel));
        break;
    case PAS_ST_CHANNEL:
    case PAS_ST_CONNECTED: close_session(pas); break;
    default: return;
    }
    // The same counter now counts the removals.
    pas->record_attempts = 0;
    pas->state = PAS_ST_DEACTIVATING;
}

void answer(PAS_INSTANCE_T *pas, void *request) { pasApplicationAnswer(pas, request); }
void authenticate_req(PAS_INSTANCE_T *pas, void *request) { pasAuthenticateReq(pas, request); }

using RequestRow = std::array<Handler, kRequestTypes>;

constexpr RequestRow fill(Handler every) {
    RequestRow row{};
    for (auto &cell : row) cell = every;
    return row;
}

// Applied last to each row, so the security request is answered in every state whatever the row
// was filled with.
constexpr RequestRow with_security(RequestRow row) {
    row[PAS_SECURITY_IN_REQ] = security;
    return row;
}

// Activation and deactivation wait here until the server channel is reserved.
constexpr RequestRow unregistered_row() {
    RequestRow row = fill(nothing);
    row[PAS_ACTIVATE_REQ] = save;
    row[PAS_DEACTIVATE_REQ] = save;
    return with_security(row);
}

constexpr RequestRow idle_row() {
    RequestRow row = fill(nothing);
    row[PAS_ACTIVATE_REQ] = activate;
    return with_security(row);
}

// Shared by the four states from registering to connected. Requests not named here go to the
// session code as application answers.
constexpr RequestRow active_row() {
    RequestRow row = fill(answer);
    row[PAS_ACTIVATE_REQ] = nothing;
    row[PAS_DEACTIVATE_REQ] = deactivate;
    row[PAS_AUTHENTICATE_REQ] = authenticate_req;
    return with_security(row);
}

constexpr RequestRow deactivating_row() { return with_security(fill(nothing)); }

// The rows follow the values of PasState. Every cell is filled, so dispatch calls it without a
// null check.
constexpr RequestRow kRequestTable[kStates] = {unregistered_row(), idle_row(),   active_row(), active_row(),
                                               active_row(),       active_row(), deactivating_row()};

// ---- connection-manager cells ----

void channel_reserved(PAS_INSTANCE_T *pas, void *p) {
    auto *cfm = static_cast<CM_REGISTER_CFM_T *>(p);
    // Without a channel the state stays unregistered and saved requests stay saved.
    if (cfm->result != 0) return;
    pas->server_channel = cfm->server_channel;
    pas->state = PAS_ST_IDLE;
    wake_up(pas);
}

void record_registered(PAS_INSTANCE_T *pas, void *p) {
    auto *cfm = static_cast<CM_SDS_REGISTER_CFM_T *>(p);
    if (cfm->result != 0) {
        // Registration was retried for ever; a record the service database
        // keeps refusing is given up after a few tries.
        if (pas->record_attempts < PAS_RECORD_ATTEMPTS) {
            register_record(pas);
        } else {
            __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "PbapServerHandler: record refused %u times, giving up",
                                static_cast<unsigned>(pas->record_attempts));
            pas->state = PAS_ST_IDLE;
        }
        return;
    }
    // Kept for the removal, which names the record by this handle.
    pas->record_handle = cfm->handle;
    pas->state = PAS_ST_LISTENING;
    accept(pas);
    wake_up(pas);
}

void channel_accepted(PAS_INSTANCE_T *pas, void *p) {
    auto *cfm = static_cast<CM_CONNECT_ACCEPT_CFM_T *>(p);
    // A confirm for another server channel is not ours.
    if (cfm->local_server_channel != pas->server_channel) return;
    if (cfm->result != 0) {
        accept(pas);
        return;
    }
    pas->state = PAS_ST_CHANNEL;
    // Comes before the fields below are set, as it would otherwise wipe them.
    ObexConnReset(&pas->obex);
    pas->obex.mux = cfm->mux;
    pas->obex.server_channel = cfm->local_server_channel;
    pas->obex.send_slice = cfm->max_frame_size;
    pas->client = cfm->bd_addr;
    pasPostCm(CmControlReqBuild(cfm->mux, cfm->local_server_channel, cmnModemStatusMap(5, 1), 0));
}

void data_received(PAS_INSTANCE_T *pas, void *p) {
    auto *ind = static_cast<CM_DATA_IND_T *>(p);
    // Every indication is answered, also one that does not complete a packet, so this stands
    // before the early return.
    pasPostCm(CmDataResBuild(ind->mux, ind->server_channel));
    uint8_t *packet = nullptr;
    uint16_t length = 0;
    uint8_t *data = ind->payload;
    // ObexReceive takes the payload; clearing the pointer keeps it from being freed with the
    // indication.
    ind->payload = nullptr;
    if (ObexReceive(&pas->obex, &packet, &length, ind->length, data) != OBEX_RX_PACKET) return;
    // Until the OBEX session is connected, a whole packet is treated as a CONNECT.
    if (pas->state == PAS_ST_CHANNEL) {
        pasConnectRequest(pas, packet);
    } else {
        pasSessionRequest(pas, packet);
    }
}

void data_sent(PAS_INSTANCE_T *pas, void *) { pasSessionDataSent(pas); }

void mode_changed(PAS_INSTANCE_T *pas, void *p) {
    auto *ind = static_cast<CM_MODE_CHANGE_IND_T *>(p);
    if (ind->mode == 3) pasPostCm(CmModeChangeReqBuild(pas->obex.mux, pas->obex.server_channel, 0));
}

void port_negotiation(PAS_INSTANCE_T *pas, void *p) {
    ObexAnswerPortneg(&pas->obex, static_cast<CM_PORTNEG_IND_T *>(p));
}

void disconnected(PAS_INSTANCE_T *pas, void *) {
    // A channel lost before the session was connected is not reported to the application.
    if (pas->state == PAS_ST_CONNECTED) {
        auto *ind = new_prim<PAS_DISCONNECT_IND_T>(PAS_DISCONNECT_IND);
        ind->connection_id = PAS_CONNECTION_DROPPED;
        ind->client = pas->client;
        pasPostUp(pas, ind);
    }
    pasSessionReset(pas);
    ObexConnReset(&pas->obex);
    // The record is still registered, so the server just listens again.
    pas->state = PAS_ST_LISTENING;
    accept(pas);
}

// Deactivating: every end of the channel or the accept removes the record.
void ended_while_deactivating(PAS_INSTANCE_T *pas, void *) { remove_record(pas); }

void accept_cancelled(PAS_INSTANCE_T *pas, void *p) {
    // On another result the record stays for now and goes when an accept confirm or a disconnect
    // indication arrives in this state.
    if (static_cast<CM_CANCEL_CONNECT_ACCEPT_CFM_T *>(p)->result == 0) remove_record(pas);
}

void accepted_while_deactivating(PAS_INSTANCE_T *pas, void *p) {
    auto *cfm = static_cast<CM_CONNECT_ACCEPT_CFM_T *>(p);
    // The channel came up while the accept was being withdrawn. Its numbers are taken from the
    // confirm, as pas->obex was not filled for it.
    if (cfm->result == 0) pasPostCm(CmDisconnectReqBuild(cfm->mux, cfm->local_server_channel));
    remove_record(pas);
}

void record_removed(PAS_INSTANCE_T *pas, void *p) {
    if (static_cast<CM_SDS_REGISTER_CFM_T *>(p)->result != 0) {
        // The count started at 0 on deactivation, so a refused removal is tried up to ten times in
        // all.
        if (pas->record_attempts < PAS_RECORD_ATTEMPTS) remove_record(pas);
        return;
    }
    pas->state = PAS_ST_IDLE;
    pasPostUp(pas, new_prim<PAS_TYPE_ONLY_T>(PAS_DEACTIVATE_CFM));
    wake_up(pas);
}

using CmRow = std::array<Handler, kCmTypes>;

// Turns a type into its column: 0x8016 gives 22.
constexpr size_t cm(uint16_t type) { return type - kCmFirst; }

constexpr CmRow cm_unregistered_row() {
    CmRow row{};
    row[cm(CM_REGISTER_CFM)] = channel_reserved;
    return row;
}

// Cells left null are events this state ignores; dispatch checks for that.
constexpr CmRow cm_registering_row() {
    CmRow row{};
    row[cm(CM_SDS_REGISTER_CFM)] = record_registered;
    return row;
}

constexpr CmRow cm_listening_row() {
    CmRow row{};
    row[cm(CM_CONNECT_ACCEPT_CFM)] = channel_accepted;
    row[cm(CM_MODE_CHANGE_IND)] = mode_changed;
    return row;
}

constexpr CmRow cm_session_row() {
    CmRow row{};
    row[cm(CM_DATA_IND)] = data_received;
    row[cm(CM_DATA_CFM)] = data_sent;
    row[cm(CM_MODE_CHANGE_IND)] = mode_changed;
    row[cm(CM_PORTNEG_IND)] = port_negotiation;
    row[cm(CM_DISCONNECT_IND)] = disconnected;
    return row;
}

constexpr CmRow cm_deactivating_row() {
    CmRow row{};
    row[cm(CM_CANCEL_CONNECT_ACCEPT_CFM)] = accept_cancelled;
    row[cm(CM_CONNECT_ACCEPT_CFM)] = accepted_while_deactivating;
    row[cm(CM_DISCONNECT_IND)] = ended_while_deactivating;
    row[cm(CM_SDS_UNREGISTER_CFM)] = record_removed;
    return row;
}

// The rows follow PasState as well; idle has an empty row and drops every connection-manager
// event.
constexpr CmRow kCmTable[kStates] = {cm_unregistered_row(), CmRow{},          cm_registering_row(), cm_listening_row(),
                                     cm_session_row(),      cm_session_row(), cm_deactivating_row()};

void dispatch(PAS_INSTANCE_T *pas, uint16_t event_class, void *message) {
    uint16_t type = static_cast<Primitive *>(message)->type;
    // A state outside the tables is handled as idle, so the index stays in range.
    uint32_t state = pas->state < kStates ? pas->state : static_cast<uint32_t>(PAS_ST_IDLE);
    if (event_class == CM_PRIM) {
        // Checked before the subtraction, which would give a wrong column for a type outside the
        // range.
        if (type < kCmFirst || type > kCmLast) return;
        Handler h = kCmTable[state][type - kCmFirst];
        if (h != nullptr) h(pas, message);
    } else if (event_class == PAS_PRIM && type < kRequestTypes) {
        kRequestTable[state][type](pas, message);
    }
}

}  // namespace

extern "C" void pasPostCm(void *request) { sched_post(CM_QUEUE, CM_PRIM, request); }

// Takes the primitive over. Before the first activation there is no one to send it to, so it is
// freed together with its buffers.
extern "C" void pasPostUp(PAS_INSTANCE_T *pas, void *primitive) {
    if (pas->answer_queue == SCHED_INVALID_QUEUE) {
        PasFreePrimBuffers(primitive);
        pfree(primitive);
        return;
    }
    sched_post(pas->answer_queue, PAS_PRIM, primitive);
}

extern "C" void PbapServerInit(void **instance) {
    auto *pas = static_cast<PAS_INSTANCE_T *>(sched_zalloc(sizeof(PAS_INSTANCE_T)));
    *instance = pas;
    g_pas = pas;
    // The memory is zeroed, so only the fields with another start value or a meaning worth showing
    // are set.
    pas->state = PAS_ST_UNREGISTERED;
    pas->answer_queue = SCHED_INVALID_QUEUE;
    pas->folder = PAS_FOLDER_ROOT;
    ObexConnReset(&pas->obex);
    // Gives the accept a security level even if no security request ever comes.
    scDeriveSecInLevel(&pas->security_in, 1, kSecurityMandatory, kSecurityDefault);
    const uint32_t classes[] = {kPbapClient};
    // The confirm of this request brings the server channel and moves the state to idle.
    pasPostCm(CmRegisterReqBuild(PBAP_SERVER_QUEUE, classes, 1));
}

extern "C" void PbapServerHandler(void **instance) {
    auto *pas = static_cast<PAS_INSTANCE_T *>(*instance);
    uint16_t event_class = 0;
    void *message = nullptr;
    if (!cmnNextMessage(&pas->restore, &pas->save_queue, PBAP_SERVER_QUEUE, &event_class, &message)) return;
    if (message == nullptr) return;
    pas->current_prim = message;
    dispatch(pas, event_class, message);
    // Frees current_prim and not message, because a handler that keeps the message clears
    // current_prim.
    if (pas->current_prim != nullptr) free_message(event_class, pas->current_prim);
    pas->current_prim = nullptr;
}

extern "C" void PbapServerDeinit(void **instance) {
    auto *pas = static_cast<PAS_INSTANCE_T *>(*instance);
    if (pas == nullptr) return;
    uint16_t event_class = 0;
    void *message = nullptr;
    // Both the task's queue and the saved requests are emptied, buffers included, before the
    // instance that holds the save queue is freed.
    while (sched_fetch(PBAP_SERVER_QUEUE, &event_class, &message)) {
        if (message != nullptr) free_message(event_class, message);
    }
    while (cmnRestoreMessage(&pas->save_queue, &event_class, &message)) free_message(event_class, message);
    ObexConnFree(&pas->obex);
    // Wiped first, so the password does not stay behind in freed memory.
    memset(pas->password, 0, sizeof pas->password);
    pfree(pas);
    g_pas = nullptr;
    *instance = nullptr;
}
