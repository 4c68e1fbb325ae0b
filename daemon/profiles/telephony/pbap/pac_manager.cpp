// The phone-book client manager task: the handler loop with its two
// dispatch tables, the client record and server channel, the service
// search and RFCOMM connection to the phone, link power, and the end of a
// connection.
#include <string.h>

#include <array>

#include "cm_prim.h"
#include "pac_instance.h"
#include "sc_prim.h"
#include "stack_util.h"
#include "tasks.h"
#include "trelk_log.h"

// PacHandler takes one message per call, finds its handler by the instance's state and the message
// type, and frees the message unless the handler took it. A connection goes through service
// search, RFCOMM channel and OBEX CONNECT; phase tells which step is open, and so what a cancel
// has to stop. Requests go down to CM_QUEUE, answers up to the queue named in the connect request.
// The pointer is global because the inactivity timer's callback is not handed the instance.
PAC_INSTANCE_T *g_pac = nullptr;

namespace {

using Handler = void (*)(PAC_INSTANCE_T *, void *);

constexpr uint16_t kCmFirst = CM_CANCEL_CONNECT_ACCEPT_CFM;  // 0x8000
constexpr uint16_t kCmLast = CM_SDS_UNREGISTER_CFM;          // 0x8016
// Both ends count: 0x8016 - 0x8000 + 1 = 23 cells.
constexpr size_t kCmTypes = kCmLast - kCmFirst + 1;
constexpr size_t kRequestTypes = PAC_LAST_REQUEST + 1;
constexpr uint32_t kPbapServer = 0x112F;
constexpr uint8_t kSecurityMandatory = 96;
constexpr uint8_t kSecurityDefault = 100;
constexpr uint8_t kDisconnectAgain = 21;
constexpr uint8_t kStates = PAC_ST_DISCONNECTING + 1;

// Service class 0x112E, ServiceName "Phonebook Access PCE", profile 0x1130
// version 0x0100.
constexpr uint8_t kClientRecord[] = {
    0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x2E, 0x09, 0x01, 0x00, 0x25, 0x14, 'P',  'h',  'o',
    'n',  'e',  'b',  'o',  'o',  'k',  ' ',  'A',  'c',  'c',  'e',  's',  's',  ' ',  'P',  'C',
    'E',  0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x30, 0x09, 0x01, 0x00};
static_assert(sizeof kClientRecord == 46);

// Nested buffers go first, because they can be reached only through the message. For any other
// event class just the block itself is freed.
void free_message(uint16_t event_class, void *message) {
    if (event_class == CM_PRIM) {
        CmFreeUpstreamPrimitive(CM_PRIM, message);
    } else if (event_class == PAC_PRIM) {
        PacFreeRequestBuffers(message);
    }
    pfree(message);
}

void register_record(PAC_INSTANCE_T *pac) {
    // Counted before the answer comes, so record_registered sees a number that includes the try it
    // is judging.
    pac->record_attempts++;
    // The request carries a heap copy, so the constant record never changes hands.
    pacPostCm(CmSdsRegisterReqBuild(PAC_QUEUE, static_cast<uint8_t *>(pmemdup(kClientRecord, sizeof kClientRecord)),
                                    sizeof kClientRecord));
}

// ---- request cells ----

void nothing(PAC_INSTANCE_T *, void *) {}

void save(PAC_INSTANCE_T *pac, void *request) {
    cmnSaveMessage(&pac->save_queue, PAC_PRIM, request);
    // The save queue now holds the request; without this PacHandler would free it on return and
    // leave the queue with a dead pointer.
    pacTakeCurrent(pac);
}

// Present in the row of every state. The derived level is read when search_closed asks for a
// channel, so a change made later than that applies to the next connection. The confirm goes to
// the request's own queue, since answer_queue is not valid before the first connect.
void security(PAC_INSTANCE_T *pac, void *request) {
    auto *req = static_cast<PAC_SECURITY_OUT_REQ_T *>(request);
    auto *cfm = new_prim<PAC_SECURITY_OUT_CFM_T>(PAC_SECURITY_OUT_CFM);
    cfm->result = scDeriveSecOutLevel(&pac->security_out, static_cast<uint8_t>(req->setting), kSecurityMandatory,
                                      kSecurityDefault);
    sched_post(req->queue, PAC_PRIM, cfm);
}

void connect(PAC_INSTANCE_T *pac, void *request) {
    auto *req = static_cast<PAC_CONNECT_REQ_T *>(request);
    pac->state = PAC_ST_CONNECTING;
    pac->phase = PAC_PHASE_SEARCH;
    // From here on pacPostUp sends everything to this queue, until another connect replaces it.
    pac->answer_queue = req->queue;
    pac->server = req->server;
    pac->authenticate = req->authenticate;
    // The whole field is copied, so no tail of a longer earlier password remains.
    memcpy(pac->password, req->password, sizeof pac->password);
    pac->packet_size = req->max_packet;
    pac->obex.receive_limit = req->max_packet;
    pac->cancel = 0;
    pac->last_refusal = 0;
    pac->was_connected = 0;
    pac->answering_challenge = 0;
    pac->remote_handle = 0;
    pacSessionReset(pac);
    // Must follow pacSessionReset, which clears pending. pacConnectCfm takes the mark off again.
    pac->pending = PAC_CONNECT_REQ;
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "PacHandler: connect to %04X%02X%06X, authenticate %u, packet %u",
                        static_cast<unsigned>(pac->server.nap), static_cast<unsigned>(pac->server.uap),
                        static_cast<unsigned>(pac->server.lap), static_cast<unsigned>(pac->authenticate),
                        static_cast<unsigned>(req->max_packet));
    const uint32_t classes[] = {kPbapServer};
    pacPostCm(CmSdcSearchReqBuild(PAC_QUEUE, &pac->server, classes, 1, pac->local_channel));
}

// Before the record is registered a cancel takes the saved connect out and
// keeps everything else in its order.
void cancel_saved_connect(PAC_INSTANCE_T *pac, void *) {
    // Messages are moved one by one into a second queue, which then replaces the first. Each saved
    // connect is dropped and answered on the way, so the user gets a confirm for every one of
    // them.
    SaveQueueChunk *kept = nullptr;
    uint16_t event_class = 0;
    void *saved = nullptr;
    while (cmnRestoreMessage(&pac->save_queue, &event_class, &saved)) {
        if (event_class == PAC_PRIM && static_cast<Primitive *>(saved)->type == PAC_CONNECT_REQ) {
            // Read before the request is freed. answer_queue cannot serve here, because connect
            // has not run yet.
            uint16_t queue = static_cast<PAC_CONNECT_REQ_T *>(saved)->queue;
            pfree(saved);
            auto *cfm = new_prim<PAC_CONNECT_CFM_T>(PAC_CONNECT_CFM);
            cfm->result = PAC_RESULT_CONNECTION_LOST;
            sched_post(queue, PAC_PRIM, cfm);
        } else {
            cmnSaveMessage(&kept, event_class, saved);
        }
    }
    pac->save_queue = kept;
}

// How to stop depends on how far the connection has come. In the search and RFCOMM phases there is
// no open channel to close, so the outstanding step is cancelled and its confirmation ends the
// attempt. The user's confirm is not sent here but by search_closed, channel_opened or
// disconnected.
void cancel_connect(PAC_INSTANCE_T *pac, void *) {
    if (pac->state == PAC_ST_CONNECTED) {
        pacCloseChannel(pac);
        return;
    }
    // Remembered for the later confirm, which then says PAC_RESULT_CANCELLED instead of naming a
    // lost connection.
    pac->cancel = 1;
    switch (pac->phase) {
    case PAC_PHASE_SEARCH: pacPostCm(CmSdcCancelSearchReqBuild(PAC_QUEUE, &pac->server)); break;
    case PAC_PHASE_RFCOMM: pacPostCm(CmCancelConnectReqBuild(PAC_QUEUE, pac->local_channel, &pac->server)); break;
    // pacCloseChannel sets the disconnecting state itself, hence the return.
    default: pacCloseChannel(pac); return;
    }
    pac->state = PAC_ST_DISCONNECTING;
}

void disconnect_while_connecting(PAC_INSTANCE_T *pac, void *request) {
    // With the RFCOMM channel open, closing it ends the attempt; in the earlier phases a
    // disconnect works as a cancel.
    if (pac->phase == PAC_PHASE_OBEX) {
        pacCloseChannel(pac);
        return;
    }
    cancel_connect(pac, request);
}

void session_request(PAC_INSTANCE_T *pac, void *request) { pacSessionRequest(pac, request); }

using RequestRow = std::array<Handler, kRequestTypes>;

// Gives every cell a handler, which lets dispatch call request cells without a null test. Rows
// start from this and replace single cells.
constexpr RequestRow fill(Handler every) {
    RequestRow row{};
    for (auto &cell : row) cell = every;
    return row;
}

// No server channel exists yet, so a connect is put aside until channel_registered has run, and a
// cancel only has to search the saved messages.
constexpr RequestRow unregistered_row() {
    RequestRow row = fill(nothing);
    row[PAC_CONNECT_REQ] = save;
    row[PAC_CANCEL_CONNECT_REQ] = cancel_saved_connect;
    row[PAC_SECURITY_OUT_REQ] = security;
    return row;
}

constexpr RequestRow idle_row() {
    RequestRow row = fill(nothing);  // the loop frees what the others carry
    row[PAC_CONNECT_REQ] = connect;
    row[PAC_SECURITY_OUT_REQ] = security;
    return row;
}

constexpr RequestRow connecting_row() {
    RequestRow row = fill(nothing);
    row[PAC_AUTHENTICATE_RES] = pacAuthenticateRes;
    row[PAC_DISCONNECT_REQ] = disconnect_while_connecting;
    row[PAC_CANCEL_CONNECT_REQ] = cancel_connect;
    row[PAC_SECURITY_OUT_REQ] = security;
    return row;
}

// Here the default is the session half; the replaced cells are the exceptions. A second connect
// does nothing and is freed by the loop.
constexpr RequestRow connected_row() {
    RequestRow row = fill(session_request);
    row[PAC_CONNECT_REQ] = nothing;
    row[PAC_AUTHENTICATE_RES] = pacAuthenticateRes;
    row[PAC_CANCEL_CONNECT_REQ] = cancel_connect;
    row[PAC_SECURITY_OUT_REQ] = security;
    return row;
}

// Until the channel or search has ended, even a new connect is dropped without an answer.
constexpr RequestRow disconnecting_row() {
    RequestRow row = fill(nothing);
    row[PAC_SECURITY_OUT_REQ] = security;
    return row;
}

// Indexed by PacState, so the rows must stand in the order of its values, 0 to 4. The same holds
// for kCmTable.
constexpr RequestRow kRequestTable[kStates] = {unregistered_row(), idle_row(), connecting_row(), connected_row(),
                                               disconnecting_row()};

// ---- connection-manager cells ----

void record_registered(PAC_INSTANCE_T *pac, void *p) {
    auto *cfm = static_cast<CM_SDS_REGISTER_CFM_T *>(p);
    if (cfm->result == 0) {
        const uint32_t classes[] = {kPbapServer};
        // The second step of the registration: only after the record is accepted is a server
        // channel asked for, and its confirm goes to channel_registered.
        pacPostCm(CmRegisterReqBuild(PAC_QUEUE, classes, 1));
        return;
    }
    // Registration was retried for ever; a record the service database keeps
    // refusing is given up after a few tries.
    if (pac->record_attempts >= PAC_RECORD_ATTEMPTS) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "PacHandler: client record refused %u times, giving up",
                            static_cast<unsigned>(pac->record_attempts));
        // PacInit made the first try, so the tenth refusal ends here, and the state stays
        // PAC_ST_UNREGISTERED.
        return;
    }
    register_record(pac);
}

void channel_registered(PAC_INSTANCE_T *pac, void *p) {
    auto *cfm = static_cast<CM_REGISTER_CFM_T *>(p);
    if (cfm->result != 0) return;
    pac->local_channel = cfm->server_channel;
    pac->state = PAC_ST_IDLE;
    // Lets cmnNextMessage hand out the saved messages. The state is already idle, so a saved
    // connect now meets connect() and is not saved again. The posted wake-up gives the task a
    // message to run for, even if nothing else arrives.
    pac->restore = 1;
    sched_post(PAC_QUEUE, PAC_PRIM, new_prim<PAC_TYPE_ONLY_T>(PAC_WAKE_UP));
}

void search_ind(PAC_INSTANCE_T *pac, void *p) {
    auto *ind = static_cast<CM_SDC_SEARCH_IND_T *>(p);
    // The first handle is taken. Without a match remote_handle keeps the 0 that connect() set.
    if (ind->count > 0 && ind->handles != nullptr) pac->remote_handle = ind->handles[0];
}

// The search result is not acted on yet; the connection goes on in search_closed when the close is
// reported.
void search_cfm(PAC_INSTANCE_T *, void *) { pacPostCm(CmSdcCloseReqBuild(PAC_QUEUE)); }

void search_closed(PAC_INSTANCE_T *pac, void *p) {
    auto *ind = static_cast<CM_SDC_CLOSE_IND_T *>(p);
    // A cancel or disconnect came during the search. No channel was asked for, so the attempt ends
    // here with its confirm.
    if (pac->state == PAC_ST_DISCONNECTING) {
        if (ind->result == 0) pacPostCm(CmSdcReleaseResourcesReqBuild(PAC_QUEUE, &pac->server, pac->local_channel));
        pac->state = PAC_ST_IDLE;
        pac->phase = PAC_PHASE_NONE;
        pacConnectCfm(pac, pac->cancel ? PAC_RESULT_CANCELLED : PAC_RESULT_CONNECTION_LOST, 0);
        return;
    }
    if (ind->result != 0) {
        pac->state = PAC_ST_IDLE;
        pac->phase = PAC_PHASE_NONE;
        pacConnectCfm(pac, PAC_RESULT_SEARCH_OR_RFCOMM_FAILED, 0);
        return;
    }
    pac->phase = PAC_PHASE_RFCOMM;
    RfcPortParams params;
    cmnPortParDefault(&params);
    // Brings together the handle found by the search and the security level derived last, by
    // security() or by PacInit.
    pacPostCm(CmConnectReqBuild(PAC_QUEUE, pac->local_channel, pac->remote_handle, PAC_MAX_FRAME, 0, 1, &params,
                                params.parameter_mask, pac->security_out, &pac->server));
    pacPostCm(CmSdcReleaseResourcesReqBuild(PAC_QUEUE, &pac->server, pac->local_channel));
}

void channel_opened(PAC_INSTANCE_T *pac, void *p) {
    auto *cfm = static_cast<CM_CONNECT_CFM_T *>(p);
    if (pac->state == PAC_ST_DISCONNECTING) {
        // The cancel came too late and the channel opened after all. It has to be closed again,
        // and the confirm is left to disconnected().
        if (cfm->result == 0) {
            pac->obex.mux = cfm->mux;
            pac->obex.server_channel = cfm->local_server_channel;
            pacPostCm(CmDisconnectReqBuild(cfm->mux, cfm->local_server_channel));
            return;
        }
        pac->state = PAC_ST_IDLE;
        pac->phase = PAC_PHASE_NONE;
        pacConnectCfm(pac, pac->cancel ? PAC_RESULT_CANCELLED : PAC_RESULT_CONNECTION_LOST, 0);
        return;
    }
    if (cfm->result != 0) {
        pac->state = PAC_ST_IDLE;
        pac->phase = PAC_PHASE_NONE;
        pacConnectCfm(pac, PAC_RESULT_SEARCH_OR_RFCOMM_FAILED, 0);
        return;
    }
    pac->obex.mux = cfm->mux;
    pac->obex.server_channel = cfm->local_server_channel;
    // The frame size granted for this channel bounds the pieces in which OBEX packets are sent.
    pac->obex.send_slice = cfm->max_frame_size;
    // From now on a cancel or disconnect closes the channel instead of cancelling its set-up.
    pac->phase = PAC_PHASE_OBEX;
    pacPostCm(CmControlReqBuild(cfm->mux, cfm->local_server_channel, cmnModemStatusMap(10, 2), 0));
    pacSendObexConnect(pac);
}

void data_received(PAC_INSTANCE_T *pac, void *p) {
    auto *ind = static_cast<CM_DATA_IND_T *>(p);
    // Tells the inactivity timer to wait for another period.
    pac->activity = 1;
    // Every data indication is answered, even one that holds just a part of an OBEX packet.
    pacPostCm(CmDataResBuild(ind->mux, ind->server_channel));
    uint8_t *packet = nullptr;
    uint16_t length = 0;
    uint8_t *data = ind->payload;
    // ObexReceive gets the payload; clearing the field keeps the loop from freeing it a second
    // time with the message.
    ind->payload = nullptr;
    uint8_t r = ObexReceive(&pac->obex, &packet, &length, ind->length, data);
    if (r == OBEX_RX_REFUSED) {
        // A server packet that cannot be read would leave the exchange
        // waiting for ever: the session ends instead.
        pacCloseChannel(pac);
        return;
    }
    // The packet is not complete yet; later indications bring the rest.
    if (r != OBEX_RX_PACKET) return;
    // The state tells what the packet answers: while connecting it can only be the CONNECT
    // request, afterwards a session request. Both functions take over the packet.
    if (pac->state == PAC_ST_CONNECTING) {
        pacConnectResponse(pac, packet);
    } else {
        pacSessionResponse(pac, packet);
    }
}

void data_received_closing(PAC_INSTANCE_T *, void *) {}  // the loop frees the data

void data_sent(PAC_INSTANCE_T *pac, void *) { pacSessionDataSent(pac); }

void mode_changed(PAC_INSTANCE_T *pac, void *p) {
    auto *ind = static_cast<CM_MODE_CHANGE_IND_T *>(p);
    if (ind->result != 0) return;
    pac->link_mode = ind->mode;
    // After inactivity() has asked for mode 2 no timer runs, so the watch starts anew when the
    // link returns to mode 0. The test for 0 prevents a second timer beside a running one.
    if (pac->state == PAC_ST_CONNECTED && ind->mode == 0 && pac->inactivity_timer == 0) pacStartInactivity(pac);
    if (ind->mode == 3) pacPostCm(CmModeChangeReqBuild(pac->obex.mux, pac->obex.server_channel, 0));
}

void port_negotiation(PAC_INSTANCE_T *pac, void *p) {
    ObexAnswerPortneg(&pac->obex, static_cast<CM_PORTNEG_IND_T *>(p));
}

void disconnected(PAC_INSTANCE_T *pac, void *p) {
    auto *ind = static_cast<CM_DISCONNECT_IND_T *>(p);
    // The channel is not closed yet: the request is repeated and the state kept, so the clean-up
    // below waits for the next indication.
    if (ind->result == kDisconnectAgain) {
        pacPostCm(CmDisconnectReqBuild(ind->mux, ind->server_channel));
        return;
    }
    // Kept because the state is overwritten below, yet it decides what the user hears: a confirm
    // if the connection was never established, PAC_DISCONNECT_IND if it was. A close asked for on
    // our side arrives in the disconnecting state, where was_connected tells the two apart.
    uint32_t was = pac->state;
    pacSessionReset(pac);
    pacCancelTimer(&pac->inactivity_timer);
    ObexConnReset(&pac->obex);
    pac->state = PAC_ST_IDLE;
    pac->phase = PAC_PHASE_NONE;
    if (was == PAC_ST_CONNECTING) {
        pacConnectCfm(pac, PAC_RESULT_CONNECTION_LOST, 0);
    } else if (was == PAC_ST_CONNECTED || pac->was_connected) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "PacHandler: disconnected");
        pacPostUp(pac, new_prim<PAC_TYPE_ONLY_T>(PAC_DISCONNECT_IND));
    } else {
        pacConnectCfm(pac, pac->cancel ? static_cast<uint8_t>(PAC_RESULT_CANCELLED) : pac->last_refusal, 0);
    }
    pac->was_connected = 0;
    pac->cancel = 0;
}

using CmRow = std::array<Handler, kCmTypes>;

// Turns a type into its cell: 0x8000 gives 0 and 0x8016 gives 22, the last one.
constexpr size_t cm(uint16_t type) { return type - kCmFirst; }

// Cells not set stay null; dispatch skips them and the loop frees the message.
constexpr CmRow cm_unregistered_row() {
    CmRow row{};
    row[cm(CM_REGISTER_CFM)] = channel_registered;
    row[cm(CM_SDS_REGISTER_CFM)] = record_registered;
    return row;
}

constexpr CmRow cm_idle_row() {
    CmRow row{};
    row[cm(CM_DATA_IND)] = data_received_closing;
    return row;
}

constexpr CmRow cm_connecting_row() {
    CmRow row{};
    row[cm(CM_SDC_SEARCH_IND)] = search_ind;
    row[cm(CM_SDC_SEARCH_CFM)] = search_cfm;
    row[cm(CM_SDC_CLOSE_IND)] = search_closed;
    row[cm(CM_CONNECT_CFM)] = channel_opened;
    row[cm(CM_DATA_IND)] = data_received;
    row[cm(CM_DATA_CFM)] = data_sent;
    row[cm(CM_MODE_CHANGE_IND)] = mode_changed;
    row[cm(CM_PORTNEG_IND)] = port_negotiation;
    row[cm(CM_DISCONNECT_IND)] = disconnected;
    return row;
}

constexpr CmRow cm_connected_row() {
    CmRow row{};
    row[cm(CM_DATA_IND)] = data_received;
    row[cm(CM_DATA_CFM)] = data_sent;
    row[cm(CM_MODE_CHANGE_IND)] = mode_changed;
    row[cm(CM_PORTNEG_IND)] = port_negotiation;
    row[cm(CM_DISCONNECT_IND)] = disconnected;
    return row;
}

// The search and connect cells are still needed, because a cancelled step reports its end through
// them. CM_DATA_CFM has no cell, so no further slice is sent on a closing channel.
constexpr CmRow cm_disconnecting_row() {
    CmRow row{};
    row[cm(CM_CONNECT_CFM)] = channel_opened;
    row[cm(CM_SDC_SEARCH_IND)] = search_ind;
    row[cm(CM_SDC_SEARCH_CFM)] = search_cfm;
    row[cm(CM_SDC_CLOSE_IND)] = search_closed;
    row[cm(CM_DATA_IND)] = data_received_closing;
    row[cm(CM_MODE_CHANGE_IND)] = mode_changed;
    row[cm(CM_DISCONNECT_IND)] = disconnected;
    return row;
}

constexpr CmRow kCmTable[kStates] = {cm_unregistered_row(), cm_idle_row(), cm_connecting_row(), cm_connected_row(),
                                     cm_disconnecting_row()};

void dispatch(PAC_INSTANCE_T *pac, uint16_t event_class, void *message) {
    uint16_t type = static_cast<Primitive *>(message)->type;
    // A value outside the table is treated as idle, so the index stays within the rows.
    uint32_t state = pac->state < kStates ? pac->state : static_cast<uint32_t>(PAC_ST_IDLE);
    if (event_class == CM_PRIM) {
        // Checked before the subtraction, which would otherwise index outside the row.
        if (type < kCmFirst || type > kCmLast) return;
        Handler h = kCmTable[state][type - kCmFirst];
        if (h != nullptr) h(pac, message);
    } else if (event_class == PAC_PRIM && type < kRequestTypes) {
        kRequestTable[state][type](pac, message);
    }
}

void inactivity(uint16_t, void *) {
    PAC_INSTANCE_T *pac = g_pac;
    if (pac == nullptr) return;
    // The timer has fired and its id is dead. Zero also tells mode_changed that a new one may be
    // started.
    pac->inactivity_timer = 0;
    // Data since the last start buys one more period. With data at 1 s, the timer fires at 2 s,
    // clears the flag and starts again; if nothing follows, mode 2 is requested at 4 s.
    if (pac->activity) {
        pac->activity = 0;
        pacStartInactivity(pac);
        return;
    }
    if (pac->link_mode != 2) pacPostCm(CmModeChangeReqBuild(pac->obex.mux, pac->obex.server_channel, 2));
}

}  // namespace

extern "C" void pacPostCm(void *request) { sched_post(CM_QUEUE, CM_PRIM, request); }

extern "C" void pacPostUp(PAC_INSTANCE_T *pac, void *primitive) { sched_post(pac->answer_queue, PAC_PRIM, primitive); }

// For a handler that keeps the message being handled: PacHandler then leaves it alone, and whoever
// holds it has to free it.
extern "C" void pacTakeCurrent(PAC_INSTANCE_T *pac) { pac->current_prim = nullptr; }

// Uses the mux and channel stored by channel_opened, so a channel must have been opened before.
// This only asks for the close; disconnected() finishes it.
extern "C" void pacCloseChannel(PAC_INSTANCE_T *pac) {
    pac->state = PAC_ST_DISCONNECTING;
    pacPostCm(CmDisconnectReqBuild(pac->obex.mux, pac->obex.server_channel));
}

extern "C" void pacConnectCfm(PAC_INSTANCE_T *pac, uint8_t result, uint16_t packet_size) {
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "PacHandler: connect confirm 0x%02X, packet size %u",
                        static_cast<unsigned>(result), static_cast<unsigned>(packet_size));
    auto *cfm = new_prim<PAC_CONNECT_CFM_T>(PAC_CONNECT_CFM);
    cfm->result = result;
    cfm->packet_size = packet_size;
    // Another request type stays marked, since this confirm does not answer it.
    if (pac->pending == PAC_CONNECT_REQ) pac->pending = PAC_PENDING_NONE;
    pacPostUp(pac, cfm);
}

extern "C" void pacCancelTimer(TimerId *timer) {
    // An id of 0 means no timer, so a repeated call does no harm.
    if (*timer != 0) sched_timer_cancel(*timer, nullptr, nullptr);
    *timer = 0;
}

extern "C" void pacStartInactivity(PAC_INSTANCE_T *pac) {
    // Overwrites the stored id, so no inactivity timer may be running; a lost id could not be
    // cancelled any more.
    pac->inactivity_timer = sched_timer_add(PAC_INACTIVITY_US, inactivity, 0, nullptr);
}

extern "C" void PacInit(void **instance) {
    // Zeroed memory is the starting point for the rest: no timers, an empty save queue, no cancel
    // and no tries counted.
    auto *pac = static_cast<PAC_INSTANCE_T *>(sched_zalloc(sizeof(PAC_INSTANCE_T)));
    *instance = pac;
    g_pac = pac;
    pac->state = PAC_ST_UNREGISTERED;
    pac->pending = PAC_PENDING_NONE;
    pac->answer_queue = SCHED_INVALID_QUEUE;
    ObexConnReset(&pac->obex);
    // A usable level must exist even if the user never sends a security request.
    scDeriveSecOutLevel(&pac->security_out, 1, kSecurityMandatory, kSecurityDefault);
    // Starts the chain that leads to the idle state: record, server channel, then the saved
    // requests.
    register_record(pac);
}

extern "C" void PacHandler(void **instance) {
    auto *pac = static_cast<PAC_INSTANCE_T *>(*instance);
    uint16_t event_class = 0;
    void *message = nullptr;
    if (!cmnNextMessage(&pac->restore, &pac->save_queue, PAC_QUEUE, &event_class, &message)) return;
    if (message == nullptr) return;
    pac->current_prim = message;
    dispatch(pac, event_class, message);
    // Tests the field and not the local pointer, because a handler may have cleared it through
    // pacTakeCurrent.
    if (pac->current_prim != nullptr) free_message(event_class, pac->current_prim);
    pac->current_prim = nullptr;
}

extern "C" void PacDeinit(void **instance) {
    auto *pac = static_cast<PAC_INSTANCE_T *>(*instance);
    if (pac == nullptr) return;
    uint16_t event_class = 0;
    void *message = nullptr;
    // Waiting and saved messages are freed with their buffers, as no handler will see them any
    // more.
    while (sched_fetch(PAC_QUEUE, &event_class, &message)) {
        if (message != nullptr) free_message(event_class, message);
    }
    while (cmnRestoreMessage(&pac->save_queue, &event_class, &message)) free_message(event_class, message);
    // Timers have to go before the instance does, since their callbacks work on it.
    pacSessionReset(pac);
    pacCancelTimer(&pac->inactivity_timer);
    ObexConnFree(&pac->obex);
    // Wiped so that the password does not stay behind in freed memory.
    memset(pac->password, 0, sizeof pac->password);
    pfree(pac);
    // The inactivity callback tests this pointer and returns when it is null.
    g_pac = nullptr;
    *instance = nullptr;
}
