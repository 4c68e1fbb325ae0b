// The AV manager's signalling connections: connect, accept, cancel,
// disconnect, channel events routed to the signalling or media half, the
// release of a connection, the link power policy and the clean-up closes.
#include "av_manager.h"
#include "av_manager_handlers.h"

namespace {

constexpr uint16_t kCmResultNoFreeRecord = CM_RESULT_NO_FREE_RECORD;

// Finds the connection owning a signalling channel, or returns -1. A cancelled connection counts
// only if it had a channel: one cancelled while connected keeps its cid and is found, one
// cancelled during set-up is not.
int connection_of_cid(const AV_INSTANCE_T *av, uint16_t cid) {
    for (int i = 0; i < static_cast<int>(AV_MAX_CONNECTIONS); i++) {
        const AV_SIGNAL_CONN_T &c = av->connections[i];
        // 255 marks "no channel yet" and is also a channel id the peer may use.
        const bool has_channel = c.state == AV_CONN_CONNECTED || c.state == AV_CONN_DISCONNECTING ||
                                 (c.state == AV_CONN_CANCELLED && c.cid != AV_CID_NONE);
        if (has_channel && c.cid == cid) return i;
    }
    return -1;
}

int connection_of_peer(const AV_INSTANCE_T *av, const BdAddr *peer, uint32_t state) {
    for (int i = 0; i < static_cast<int>(AV_MAX_CONNECTIONS); i++) {
        const AV_SIGNAL_CONN_T &c = av->connections[i];
        if (c.state == state && cmnBdAddrEq(&c.bd_addr, peer)) return i;
    }
    return -1;
}

// Connection-manager answers carry the peer's address here, so set-up entries are matched by it. A
// connecting entry is preferred over a cancelled one for the same peer.
int setting_up(const AV_INSTANCE_T *av, const BdAddr *peer) {
    int i = connection_of_peer(av, peer, AV_CONN_CONNECTING);
    return i >= 0 ? i : connection_of_peer(av, peer, AV_CONN_CANCELLED);
}

// Returns the lowest free index, which then serves as the connection id towards the application,
// or -1 when the table is full.
int first_free(const AV_INSTANCE_T *av) {
    for (int i = 0; i < static_cast<int>(AV_MAX_CONNECTIONS); i++) {
        if (av->connections[i].state == AV_CONN_FREE) return i;
    }
    return -1;
}

int stream_of_media(const AV_INSTANCE_T *av, uint16_t cid) {
    for (int s = 0; s < static_cast<int>(AV_MAX_STREAMS); s++) {
        // A media_cid of 0 means that the stream has no channel yet, so such streams never match,
        // not even a lookup for 0.
        if (av->streams[s].state != AV_STREAM_IDLE && av->streams[s].media_cid != 0 &&
            av->streams[s].media_cid == cid)
            return s;
    }
    return -1;
}

bool stream_in(const AV_INSTANCE_T *av, uint32_t state) {
    for (const AV_STREAM_T &s : av->streams) {
        if (s.state == state) return true;
    }
    return false;
}

// Limits what the peer offers to AV_MTU; a smaller value is kept, since the peer cannot take more.
uint16_t cut_mtu(uint16_t mtu) { return mtu > AV_MTU ? AV_MTU : mtu; }

void connect_cfm(AV_INSTANCE_T *av, uint8_t result, uint8_t connection_id, const BdAddr *peer) {
    auto *cfm = static_cast<AV_CONNECT_CFM_T *>(AvUpstreamAlloc(AV_CONNECT_CFM, sizeof(AV_CONNECT_CFM_T)));
    cfm->result = result;
    cfm->connection_id = connection_id;
    cfm->bd_addr = *peer;
    avSendToApp(av, cfm);
}

void disconnect_ind(AV_INSTANCE_T *av, uint8_t connection_id, uint8_t reason) {
    auto *ind = static_cast<AV_DISCONNECT_IND_T *>(AvUpstreamAlloc(AV_DISCONNECT_IND, sizeof(AV_DISCONNECT_IND_T)));
    ind->connection_id = connection_id;
    ind->reason = reason;
    avSendToApp(av, ind);
}

void idle_expired(uint16_t connection_id, void *pointer) {
    AV_SIGNAL_CONN_T &c = static_cast<AV_INSTANCE_T *>(pointer)->connections[connection_id];
    // The timer has fired, so its id is spent. Clearing it first keeps a later avCancelTimer from
    // using it.
    c.idle_timer = 0;
    // Requests sniff mode only if the link is not already there. link_mode is updated by
    // avLinkModeChanged when the change is reported, not here.
    if (c.state != AV_CONN_FREE && c.link_mode != AV_MODE_SNIFF) avRequestLinkMode(c.cid, AV_MODE_SNIFF);
}

void start_idle_timer(AV_INSTANCE_T *av, uint8_t connection_id) {
    AV_SIGNAL_CONN_T &c = av->connections[connection_id];
    // Restarting replaces the running timer. Without the cancel, the old one would still fire and
    // its id would be lost.
    avCancelTimer(&c.idle_timer);
    c.idle_timer = sched_timer_add(AV_IDLE_TIMEOUT_US, idle_expired, connection_id, av);
}

// The link is active again: the deferred commands go out in their order,
// each handled as if it had just arrived.
void replay_deferred(AV_INSTANCE_T *av, uint8_t connection_id) {
    // The outer message is the mode change still being handled by avHandler. It is put back at the
    // end so that the loop frees it; each replayed request takes its place for a while so that
    // avTakeCurrent works for it too.
    void *outer = av->current_prim;
    uint16_t event_class = 0;
    void *request = nullptr;
    // The loop ends because the caller has already set link_mode to active: avDeferCommand then
    // refuses these commands and does not put them back in the queue.
    while (cmnRestoreMessage(&av->connections[connection_id].deferred, &event_class, &request)) {
        av->current_prim = request;
        avSignalSendCommand(av, request);
        if (av->current_prim != nullptr) avFreeMessage(event_class, request);
    }
    av->current_prim = outer;
}

}  // namespace

uint8_t avAnyConnectionInUse(const AV_INSTANCE_T *av) {
    for (const AV_SIGNAL_CONN_T &c : av->connections) {
        if (c.state != AV_CONN_FREE) return 1;
    }
    return 0;
}

void avConnect(AV_INSTANCE_T *av, void *request) {
    auto *req = static_cast<AV_CONNECT_REQ_T *>(request);
    int id = first_free(av);
    if (id < 0) {
        auto *cfm = static_cast<AV_CONNECT_CFM_T *>(AvUpstreamAlloc(AV_CONNECT_CFM, sizeof(AV_CONNECT_CFM_T)));
        cfm->result = AV_RESULT_NO_RESOURCES;
        cfm->bd_addr = req->bd_addr;
        // The refusal goes to the queue of the requester, because app_queue is left unchanged when
        // no connection is free.
        if (req->queue != SCHED_INVALID_QUEUE) {
            sched_post(req->queue, AV_PRIM, cfm);
        } else {
            pfree(cfm);
        }
        return;
    }
    // The latest accepted connect decides where application primitives go, and also which queue's
    // clean-up message dispatch reacts to.
    av->app_queue = req->queue;
    AV_SIGNAL_CONN_T &c = av->connections[id];
    c.state = AV_CONN_CONNECTING;
    // The answer to the request is matched to this entry by address, since no channel id exists
    // yet.
    c.bd_addr = req->bd_addr;
    avPostCm(CmL2caConnectReqBuild(AV_QUEUE, &req->bd_addr, AV_PSM, AV_PSM, AV_MTU, av->security_out));
}

void avChannelOpened(AV_INSTANCE_T *av, void *primitive) {
    auto *cfm = static_cast<CM_L2CA_CONNECT_CFM_T *>(primitive);
    // A further channel to a peer whose signalling is already connected is a media channel. A
    // stream released while opening also claims the answer, although its connection may be gone by
    // then.
    if (stream_in(av, AV_STREAM_RELEASED_OPENING) || connection_of_peer(av, &cfm->bd_addr, AV_CONN_CONNECTED) >= 0) {
        avMediaConnectCfm(av, cfm);
        return;
    }
    int id = setting_up(av, &cfm->bd_addr);
    if (id < 0) {
        // Nobody is waiting for this channel, so it is closed; otherwise it would stay open
        // without an owner.
        if (cfm->result == CM_RESULT_SUCCESS) avCloseChannel(cfm->cid);
        return;
    }
    AV_SIGNAL_CONN_T &c = av->connections[id];
    const bool cancelled = c.state == AV_CONN_CANCELLED;
    if (cfm->result == CM_RESULT_SUCCESS && cancelled) {
        // The channel's end then finds no connection and reports the cancel.
        avCloseChannel(cfm->cid);
        return;
    }
    if (cfm->result != CM_RESULT_SUCCESS) {
        // A cancel outranks the reported reason: if the set-up fails after avCancelConnect, the
        // application sees AV_RESULT_CANCELLED whatever the connection manager said.
        uint8_t result = cancelled ? AV_RESULT_CANCELLED
                         : cfm->result == kCmResultNoFreeRecord ? AV_RESULT_CM_NO_FREE_RECORD
                                                                : AV_RESULT_CHANNEL_REFUSED;
        // avReleaseConnection wipes the entry, so the address is copied first for the
        // confirmation.
        BdAddr peer = c.bd_addr;
        avReleaseConnection(av, static_cast<uint8_t>(id));
        connect_cfm(av, result, static_cast<uint8_t>(id), &peer);
        return;
    }
    c.cid = cfm->cid;
    c.mtu = cut_mtu(cfm->mtu);
    c.state = AV_CONN_CONNECTED;
    connect_cfm(av, AV_RESULT_SUCCESS, static_cast<uint8_t>(id), &c.bd_addr);
    avSendStatus(av, static_cast<uint8_t>(id), AV_CONNECT_CFM, avFirstActiveRole(av));
    // An outgoing link gets the idle period before sniff mode is requested. An accepted one, in
    // avChannelAccepted, requests it at once.
    start_idle_timer(av, static_cast<uint8_t>(id));
}

void avChannelAccepted(AV_INSTANCE_T *av, void *primitive) {
    auto *cfm = static_cast<CM_L2CA_CONNECT_CFM_T *>(primitive);
    // The same split as for outgoing channels: a peer with connected signalling, or a stream
    // released while accepting, sends the answer to the media half. accept_outstanding is then
    // untouched, as it covers only the signalling accept.
    if (stream_in(av, AV_STREAM_RELEASED_ACCEPTING) ||
        connection_of_peer(av, &cfm->bd_addr, AV_CONN_CONNECTED) >= 0) {
        avMediaAcceptCfm(av, cfm);
        return;
    }
    // The accept is used up whether it succeeded or not, so the flag is cleared before the result
    // is looked at.
    av->accept_outstanding = 0;
    if (cfm->result != CM_RESULT_SUCCESS) return;
    int id = first_free(av);
    if (id < 0) {
        avCloseChannel(cfm->cid);
    } else {
        AV_SIGNAL_CONN_T &c = av->connections[id];
        c.state = AV_CONN_CONNECTED;
        // Remembered so that avChannelClosed knows that an accept may be needed again once this
        // connection ends.
        c.incoming = 1;
        c.bd_addr = cfm->bd_addr;
        c.cid = cfm->cid;
        c.mtu = cut_mtu(cfm->mtu);
        auto *ind = static_cast<AV_CONNECT_IND_T *>(AvUpstreamAlloc(AV_CONNECT_IND, sizeof(AV_CONNECT_IND_T)));
        ind->connection_id = static_cast<uint8_t>(id);
        ind->bd_addr = cfm->bd_addr;
        avSendToApp(av, ind);
        avSendStatus(av, static_cast<uint8_t>(id), AV_CONNECT_IND, avFirstActiveRole(av));
        avRequestLinkMode(c.cid, AV_MODE_SNIFF);
    }
    // Runs also when the channel was refused for lack of a free entry, so that a further peer can
    // still be accepted if the activations ask for it.
    avAcceptWhenNeeded(av);
}

// Works on the first entry in use for the peer and then stops. Nothing is confirmed here: the
// application hears the outcome when the connection manager answers.
void avCancelConnect(AV_INSTANCE_T *av, void *request) {
    auto *req = static_cast<AV_CANCEL_CONNECT_REQ_T *>(request);
    for (AV_SIGNAL_CONN_T &c : av->connections) {
        if (c.state == AV_CONN_FREE || !cmnBdAddrEq(&c.bd_addr, &req->bd_addr)) continue;
        // The connect may have completed before the cancel arrived. The channel is then closed,
        // and because cid is kept, avChannelClosed finds the entry and gives AV_RESULT_CANCELLED
        // as the reason.
        if (c.state == AV_CONN_CONNECTED) {
            avCloseChannel(c.cid);
        } else if (c.state == AV_CONN_CONNECTING) {
            avPostCm(CmL2caCancelConnectReqBuild(AV_QUEUE, &c.bd_addr, AV_PSM));
        }
        c.state = AV_CONN_CANCELLED;
        return;
    }
}

void avDisconnect(AV_INSTANCE_T *av, void *request) {
    uint8_t id = static_cast<AV_DISCONNECT_REQ_T *>(request)->connection_id;
    if (id >= AV_MAX_CONNECTIONS) return;
    AV_SIGNAL_CONN_T &c = av->connections[id];
    // Only a connected entry can be disconnected. A second request while the first is still
    // running gets AV_BAD_STATE and leaves the entry as it is.
    if (c.state != AV_CONN_CONNECTED) {
        disconnect_ind(av, id, AV_BAD_STATE);
        return;
    }
    for (AV_STREAM_T &s : av->streams) {
        // Media channels are closed ahead of the signalling channel they depend on. Streams below
        // AV_STREAM_OPEN, or without a channel, have nothing to close.
        if (s.connection_id == id && s.state >= AV_STREAM_OPEN && s.media_cid != 0) avCloseChannel(s.media_cid);
    }
    avCloseChannel(c.cid);
    // The entry stays in use until the close is reported; only then is it released and its id free
    // for another peer.
    c.state = AV_CONN_DISCONNECTING;
}

void avChannelClosed(AV_INSTANCE_T *av, void *primitive) {
    auto *ind = static_cast<CM_L2CA_CID_RESULT_T *>(primitive);
    // Streams are checked first, so the end of a media channel never releases the signalling
    // connection.
    int stream = stream_of_media(av, ind->cid);
    if (stream >= 0) {
        avMediaClosed(av, static_cast<uint8_t>(stream), ind);
        return;
    }
    int id = connection_of_cid(av, ind->cid);
    if (id >= 0) {
        AV_SIGNAL_CONN_T &c = av->connections[id];
        // This flag and the state are read before avReleaseConnection, which resets the whole
        // entry.
        const bool was_incoming = c.incoming;
        disconnect_ind(av, static_cast<uint8_t>(id), c.state == AV_CONN_CANCELLED ? AV_RESULT_CANCELLED : ind->result);
        avSendStatus(av, static_cast<uint8_t>(id), AV_DISCONNECT_IND, avFirstActiveRole(av));
        avReleaseConnection(av, static_cast<uint8_t>(id));
        if (was_incoming && !av->accept_outstanding) avAcceptWhenNeeded(av);
        return;
    }
    // The channel belongs to no entry. This is how a cancelled set-up ends when its channel opened
    // anyway: avChannelOpened closed it without storing the cid, so the cancelled entries are
    // released and confirmed here.
    for (uint8_t i = 0; i < AV_MAX_CONNECTIONS; i++) {
        AV_SIGNAL_CONN_T &c = av->connections[i];
        if (c.state != AV_CONN_CANCELLED) continue;
        BdAddr peer = c.bd_addr;
        avReleaseConnection(av, i);
        connect_cfm(av, AV_RESULT_CANCELLED, i, &peer);
    }
    avAcceptWhenNeeded(av);
}

// Tells the owner of the channel that its data went out, trying signalling before media. A channel
// already released matches neither and the confirmation is ignored.
void avDataSent(AV_INSTANCE_T *av, void *primitive) {
    uint16_t cid = static_cast<CM_L2CA_CID_RESULT_T *>(primitive)->cid;
    int id = connection_of_cid(av, cid);
    if (id >= 0) {
        avSignalDataSent(av, static_cast<uint8_t>(id));
        return;
    }
    int stream = stream_of_media(av, cid);
    if (stream >= 0) avMediaDataSent(av, static_cast<uint8_t>(stream));
}

void avDataReceived(AV_INSTANCE_T *av, void *primitive) {
    auto *ind = static_cast<CM_L2CA_DATA_IND_T *>(primitive);
    int id = connection_of_cid(av, ind->cid);
    if (id >= 0) {
        // The indication stays with the handler loop. Whatever payload the half leaves attached is
        // freed after the return, also when no owner was found.
        avSignalReceive(av, static_cast<uint8_t>(id), ind);
        return;
    }
    int stream = stream_of_media(av, ind->cid);
    if (stream >= 0) avMediaReceive(av, static_cast<uint8_t>(stream), ind);
}

void avLinkModeChanged(AV_INSTANCE_T *av, void *primitive) {
    auto *ind = static_cast<CM_L2CA_MODE_CHANGE_IND_T *>(primitive);
    int id = connection_of_cid(av, ind->cid);
    if (id >= 0) {
        AV_SIGNAL_CONN_T &c = av->connections[id];
        // Must be stored before the deferred commands are replayed, because avDeferCommand decides
        // by this field.
        c.link_mode = ind->mode;
        // An active link the manager did not ask for replays nothing and does not restart the idle
        // timer; mode_change_requested tells the two cases apart.
        if (ind->mode == AV_MODE_ACTIVE && c.mode_change_requested) {
            c.mode_change_requested = 0;
            replay_deferred(av, static_cast<uint8_t>(id));
            start_idle_timer(av, static_cast<uint8_t>(id));
        } else if (ind->mode == AV_MODE_PARK) {
            avRequestLinkMode(c.cid, AV_MODE_SNIFF);
        }
        return;
    }
    int stream = stream_of_media(av, ind->cid);
    // A parked media channel goes to the mode its stream prefers, where a signalling channel goes
    // to sniff.
    if (stream >= 0 && ind->mode == AV_MODE_PARK) avRequestLinkMode(ind->cid, av->streams[stream].preferred_mode);
}

extern "C" uint8_t avDeferCommand(AV_INSTANCE_T *av, uint8_t connection_id, void *request) {
    if (connection_id >= AV_MAX_CONNECTIONS) return FALSE;
    AV_SIGNAL_CONN_T &c = av->connections[connection_id];
    // On an active link the caller keeps the request and sends it at once.
    if (c.link_mode == AV_MODE_ACTIVE) return FALSE;
    cmnSaveMessage(&c.deferred, AV_PRIM, request);
    // Ownership moves to the deferred queue. The comparison protects another message that happens
    // to be current, which must still be freed by the loop.
    if (av->current_prim == request) avTakeCurrent(av);
    // One mode change serves all waiting commands: with three deferred in a row, only the first
    // requests it. The idle timer is stopped so that it cannot ask for sniff mode in between.
    if (!c.mode_change_requested) {
        avCancelTimer(&c.idle_timer);
        avRequestLinkMode(c.cid, AV_MODE_ACTIVE);
        c.mode_change_requested = 1;
    }
    return TRUE;
}

// Frees everything tied to the connection and makes its id available again. It sends nothing to
// the application itself, so callers report the end and must copy what they need from the entry
// beforehand.
extern "C" void avReleaseConnection(AV_INSTANCE_T *av, uint8_t connection_id) {
    AV_SIGNAL_CONN_T &c = av->connections[connection_id];
    avCancelTimer(&c.answer_timer);
    avCancelTimer(&c.idle_timer);
    for (uint8_t s = 0; s < AV_MAX_STREAMS; s++) {
        const uint32_t state = av->streams[s].state;
        // Streams already released wait only for their channel's answer.
        if (av->streams[s].connection_id != connection_id || state == AV_STREAM_IDLE ||
            state == AV_STREAM_RELEASED_ACCEPTING || state == AV_STREAM_RELEASED_OPENING)
            continue;
        avStreamRelease(av, s);
    }
    uint16_t event_class = 0;
    void *request = nullptr;
    while (cmnRestoreMessage(&c.deferred, &event_class, &request)) avFreeMessage(event_class, request);
    // Partly received messages are filed by channel id, so they have to be dropped while cid is
    // still known.
    if (c.cid != AV_CID_NONE) avReassemblyDrop(&av->reassembly, c.cid);
    avPacketQueueFree(&c.tx_queue);
    // The timers and queues above must be emptied before this, as the reset overwrites their
    // pointers and ids. AV_CID_NONE is not zero and has to be set again.
    c = AV_SIGNAL_CONN_T{};
    c.cid = AV_CID_NONE;
}

// Only connected entries are closed here. Those still setting up have no channel yet and are
// finished by avChannelOpenedInCleanup when their answer comes.
void avCloseForCleanup(AV_INSTANCE_T *av) {
    for (AV_SIGNAL_CONN_T &c : av->connections) {
        if (c.state != AV_CONN_CONNECTED) continue;
        avCloseChannel(c.cid);
        c.state = AV_CONN_DISCONNECTING;
    }
}

void avChannelOpenedInCleanup(AV_INSTANCE_T *av, void *primitive) {
    auto *cfm = static_cast<CM_L2CA_CONNECT_CFM_T *>(primitive);
    // A channel that opens during clean-up is closed at once, whether it was meant for signalling
    // or media.
    if (cfm->result == CM_RESULT_SUCCESS) avCloseChannel(cfm->cid);
    // A connection still setting up would otherwise keep the clean-up going.
    int id = setting_up(av, &cfm->bd_addr);
    if (id >= 0) avReleaseConnection(av, static_cast<uint8_t>(id));
    avCheckCleanupEnd(av);
}

void avChannelAcceptedInCleanup(AV_INSTANCE_T *av, void *primitive) {
    auto *cfm = static_cast<CM_L2CA_CONNECT_CFM_T *>(primitive);
    // The answer to a media accept must not clear the flag of the signalling accept, so the same
    // test as in avChannelAccepted is made here.
    if (!stream_in(av, AV_STREAM_RELEASED_ACCEPTING) && connection_of_peer(av, &cfm->bd_addr, AV_CONN_CONNECTED) < 0)
        av->accept_outstanding = 0;
    if (cfm->result == CM_RESULT_SUCCESS) avCloseChannel(cfm->cid);
    avCheckCleanupEnd(av);
}

// Called after each event that may be the last one awaited. The state returns to ready only when
// no record handle is left (0 means none) and no connection is in use; until then the clean-up row
// stays in force.
void avCheckCleanupEnd(AV_INSTANCE_T *av) {
    for (uint32_t handle : av->record_handle) {
        if (handle != 0) return;
    }
    if (avAnyConnectionInUse(av)) return;
    av->state = AV_ST_READY;
}
