// Stream end points: the media channel in both directions, the media send
// ring with its RTP numbering and buffer reports, and the release of a
// stream.
#include "avdtp_signal.h"

namespace {

// Serves both the MTU and the buffer level indications, which share one layout.
void post_stream_value(AV_INSTANCE_T *av, uint16_t type, uint8_t handle, uint16_t value)
{
    AV_STREAM_VALUE_IND_T *up = (AV_STREAM_VALUE_IND_T *)AvUpstreamAlloc(type, sizeof *up);
    up->stream_handle = handle;
    up->value = value;
    avSendUpstream(av, up);
}

// The connected signalling connection of a peer, or -1.
int connection_of_peer(const AV_INSTANCE_T *av, const BdAddr *peer)
{
    for (unsigned i = 0; i < AV_MAX_CONNECTIONS; i++)
        if (av->connections[i].state == AV_CONN_CONNECTED && cmnBdAddrEq(&av->connections[i].bd_addr, peer))
            return (int)i;
    return -1;
}

// Finds the lowest-numbered stream in either of two states. A negative conn matches streams of
// every connection, and callers after a single state pass it twice.
int stream_in_state(const AV_INSTANCE_T *av, int conn, uint32_t a, uint32_t b)
{
    for (unsigned i = 0; i < AV_MAX_STREAMS; i++) {
        const AV_STREAM_T *s = &av->streams[i];
        if ((conn < 0 || s->connection_id == conn) && (s->state == a || s->state == b))
            return (int)i;
    }
    return -1;
}

// The record as free: its ring is already empty and its timer cancelled.
void clear(AV_STREAM_T *s)
{
    *s = AV_STREAM_T{};
    // Zero-filling would leave label 0, which is a valid AVDTP transaction label, so the empty
    // value is set explicitly.
    s->label = AV_LABEL_NONE;
}

void media_up(AV_INSTANCE_T *av, uint8_t handle, const CM_L2CA_CONNECT_CFM_T *cfm)
{
    AV_STREAM_T *s = &av->streams[handle];
    s->media_cid = cfm->cid;
    // The peer may offer more than AV_MTU, but the stream keeps to that limit and the application
    // is told the reduced value.
    s->media_mtu = cfm->mtu > AV_MTU ? (uint16_t)AV_MTU : cfm->mtu;
    post_stream_value(av, AV_MTU_SIZE_IND, handle, s->media_mtu);
    // Any value but 0 makes the first packet in avStreamSendMedia request mode 0.
    s->preferred_mode = 2;
}

uint8_t buffer_level(const AV_STREAM_T *s)
{
    // Ten places make one level: with write index 57 and read index 12, 45 / 10 gives 4.
    if (s->write_index > s->read_index)
        return (uint8_t)((s->write_index - s->read_index) / 10);
    if (s->write_index < s->read_index)
        return 10;
    // Equal indices mean either full or empty; an occupied place at the index tells that the ring
    // is full.
    return s->ring[s->write_index] ? 10 : 0;
}

}  // namespace

// The outcome arrives in avMediaConnectCfm, which finds the stream by peer and by the OPENING
// state, so one connection should have only one stream opening at a time.
void avStreamOpenMediaChannel(AV_INSTANCE_T *av, uint8_t handle)
{
    AV_STREAM_T *s = &av->streams[handle];
    const AV_SIGNAL_CONN_T *conn = &av->connections[s->connection_id];
    avPostCm(CmL2caConnectReqBuild(AV_QUEUE, &conn->bd_addr, AV_PSM, AV_PSM, AV_MTU, av->security_out));
    s->state = AV_STREAM_OPENING;
}

// For a channel that the peer opens; avMediaAcceptCfm picks the stream up by this state.
void avStreamAcceptMediaChannel(AV_INSTANCE_T *av, uint8_t handle)
{
    av->streams[handle].state = AV_STREAM_OPEN_ACCEPTED;
    avPostCm(CmL2caConnectAcceptReqBuild(AV_QUEUE, AV_PSM, 0, av->security_in, AV_MTU,
                                        avMediaProfile(av)));
}

// True means only that the disconnect was requested: media_cid stays set until avMediaClosed.
// False tells the caller that there is no channel whose closing it could wait for.
bool avStreamCloseMediaChannel(AV_INSTANCE_T *av, uint8_t handle)
{
    if (av->streams[handle].media_cid == 0)
        return false;
    avPostCm(CmL2caDisconnectReqBuild(av->streams[handle].media_cid));
    return true;
}

// Frees the queued packets only. One already handed to the connection manager is not in the ring,
// so busy is left as it is.
void avStreamEmptyMediaQueue(AV_STREAM_T *s)
{
    for (unsigned i = 0; i < AV_TX_RING_PLACES; i++) {
        CM_L2CA_DATA_REQ_T *r = s->ring[i];
        if (r) {
            // The payload goes first, since its pointer is in the record.
            pfree(r->payload);
            pfree(r);
            s->ring[i] = nullptr;
        }
    }
    s->write_index = 0;
    s->read_index = 0;
}

void avStreamSendCloseCfm(AV_INSTANCE_T *av, uint8_t handle, uint8_t label, uint8_t result)
{
    AV_CLOSE_CFM_T *up = (AV_CLOSE_CFM_T *)AvUpstreamAlloc(AV_CLOSE_CFM, sizeof *up);
    up->label = label;
    up->result = result;
    up->stream_handle = handle;
    avSendUpstream(av, up);
}

void avStreamSendAbortCfm(AV_INSTANCE_T *av, uint8_t handle, uint8_t label)
{
    AV_ABORT_CFM_T *up = (AV_ABORT_CFM_T *)AvUpstreamAlloc(AV_ABORT_CFM, sizeof *up);
    up->stream_handle = handle;
    up->label = label;
    avSendUpstream(av, up);
}

void avStreamRequestMode(AV_INSTANCE_T *av, uint8_t handle, uint8_t mode)
{
    if (av->streams[handle].media_cid)
        avPostCm(CmL2caModeChangeReqBuild(av->streams[handle].media_cid, mode));
}

// Gives up what the stream holds. The slot becomes free at once, unless a connect or accept is
// still under way; then it stays reserved in a released state until the confirm arrives.
extern "C" void avStreamRelease(AV_INSTANCE_T *av, uint8_t handle)
{
    AV_STREAM_T *s = &av->streams[handle];
    // A timer left running could fire for a slot that is already free or in use again.
    if (s->answer_timer) {
        uint16_t v;
        void *p;
        sched_timer_cancel(s->answer_timer, &v, &p);
        s->answer_timer = 0;
    }
    avStreamEmptyMediaQueue(s);
    pfree(s->early_start);
    s->early_start = nullptr;
    s->early_start_length = 0;
    // Deferred requests of the connection that name this stream.
    SaveQueueChunk **deferred = &av->connections[s->connection_id].deferred;
    // The deferred queue is drained completely, and the requests that do not concern this stream
    // are saved into a new one, which then replaces it.
    SaveQueueChunk *keep = nullptr;
    uint16_t event_class;
    void *prim;
    while (cmnRestoreMessage(deferred, &event_class, &prim)) {
        const uint16_t type = ((Primitive *)prim)->type;
        bool names = false;
        switch (type) {
        case AV_GET_CONFIGURATION_REQ:
        case AV_OPEN_REQ:
        case AV_CLOSE_REQ:
        case AV_ABORT_REQ:
            names = ((AV_STREAM_LABEL_T *)prim)->stream_handle == handle;
            break;
        case AV_RECONFIGURE_REQ:
        case AV_SECURITY_CONTROL_REQ:
            names = ((AV_STREAM_BLOCK_T *)prim)->stream_handle == handle;
            break;
        case AV_START_REQ:
        case AV_SUSPEND_REQ:
            // A list is judged by its first handle alone: {2, 3} is dropped with stream 2 but kept
            // when stream 3 is released. An empty list names no stream.
            names = ((AV_STREAM_LIST_T *)prim)->list && ((AV_STREAM_LIST_T *)prim)->count &&
                    ((AV_STREAM_LIST_T *)prim)->list[0] == handle;
            break;
        default:
            break;
        }
        // The manager owns the request and its buffers, so both are freed; the application gets no
        // confirm from here.
        if (names) {
            AvFreePrimitiveBuffers(prim);
            pfree(prim);
        } else {
            cmnSaveMessage(&keep, event_class, prim);
        }
    }
    *deferred = keep;
    if (s->media_cid && s->state != AV_STREAM_ABORTED_BY_PEER)
        avPostCm(CmL2caDisconnectReqBuild(s->media_cid));
    // The connect is still under way. If the slot were cleared now, avMediaConnectCfm would find
    // no stream and leave a late channel connected.
    if (s->state == AV_STREAM_OPENING) {
        s->state = AV_STREAM_RELEASED_OPENING;
    } else if (s->state == AV_STREAM_OPEN_ACCEPTED) {
        // Either avMediaCancelAcceptCfm clears the slot, or avMediaAcceptCfm does if it finds the
        // peer without a connected signalling connection.
        avPostCm(CmL2caCancelConnectAcceptReqBuild(AV_QUEUE, AV_PSM));
        s->state = AV_STREAM_RELEASED_ACCEPTING;
    } else {
        clear(s);
    }
}

extern "C" void avMediaConnectCfm(AV_INSTANCE_T *av, CM_L2CA_CONNECT_CFM_T *cfm)
{
    // Searched over all connections and before the peer lookup, because the signalling connection
    // may have gone since the release.
    const int released = stream_in_state(av, -1, AV_STREAM_RELEASED_OPENING, AV_STREAM_RELEASED_OPENING);
    if (released >= 0) {
        if (cfm->result == 0)
            avPostCm(CmL2caDisconnectReqBuild(cfm->cid));
        clear(&av->streams[released]);
        return;
    }
    const int conn = connection_of_peer(av, &cfm->bd_addr);
    const int handle = conn < 0 ? -1 : stream_in_state(av, conn, AV_STREAM_OPENING, AV_STREAM_OPENING);
    if (handle < 0)
        return;
    AV_STREAM_T *s = &av->streams[handle];
    AV_OPEN_CFM_T *up = (AV_OPEN_CFM_T *)AvUpstreamAlloc(AV_OPEN_CFM, sizeof *up);
    up->stream_handle = (uint8_t)handle;
    // Copied before the stream's label is reset below. The primitive starts zero-filled, so its
    // result already reads success.
    up->label = s->label;
    if (cfm->result == 0) {
        s->state = AV_STREAM_OPEN;
        // The application gets the open confirm before the MTU indication for the same stream.
        avSendUpstream(av, up);
        media_up(av, (uint8_t)handle, cfm);
        s->label = AV_LABEL_NONE;
        // Works only after media_up has stored the channel ID, as a mode request without one is
        // dropped.
        avStreamRequestMode(av, (uint8_t)handle, 2);
    } else {
        // Back to configured, from where the stream can be opened again.
        s->state = AV_STREAM_CONFIGURED;
        up->result = cfm->result == 8 ? AV_RESULT_CM_NO_FREE_RECORD : AV_RESULT_CHANNEL_REFUSED;
        s->label = AV_LABEL_NONE;
        avSendUpstream(av, up);
    }
    // The peer's early START is answered now: accepted on the open stream,
    // refused when the channel failed.
    uint8_t *early = s->early_start;
    const uint16_t early_length = s->early_start_length;
    // Detached from the stream before the command runs; a release during it would otherwise free
    // the block, and the pfree below would free it again.
    s->early_start = nullptr;
    s->early_start_length = 0;
    if (early) {
        avAcceptorCommand(av, (uint8_t)conn, early, early_length);
        pfree(early);
    }
}

extern "C" void avMediaAcceptCfm(AV_INSTANCE_T *av, CM_L2CA_CONNECT_CFM_T *cfm)
{
    const int conn = connection_of_peer(av, &cfm->bd_addr);
    // Without a connected signalling connection only a released stream can be settled: a channel
    // that came up after all is disconnected and the slot freed.
    if (conn < 0) {
        const int released = stream_in_state(av, -1, AV_STREAM_RELEASED_ACCEPTING, AV_STREAM_RELEASED_ACCEPTING);
        if (released < 0)
            return;
        if (cfm->result == 0)
            avPostCm(CmL2caDisconnectReqBuild(cfm->cid));
        clear(&av->streams[released]);
        return;
    }
    // Two states qualify, as the peer's START may have come before its media channel.
    const int handle = stream_in_state(av, conn, AV_STREAM_OPEN_ACCEPTED, AV_STREAM_STARTED_EARLY);
    if (handle < 0)
        return;
    AV_STREAM_T *s = &av->streams[handle];
    if (cfm->result != 0) {
        // The application is not told of the failed accept here.
        s->state = AV_STREAM_CONFIGURED;
        return;
    }
    media_up(av, (uint8_t)handle, cfm);
    // A stream whose START came early skips the open state and goes straight to streaming.
    s->state = s->state == AV_STREAM_OPEN_ACCEPTED ? AV_STREAM_OPEN : AV_STREAM_STREAMING;
    avStreamRequestMode(av, (uint8_t)handle, 2);
    return;
}

extern "C" void avMediaCancelAcceptCfm(AV_INSTANCE_T *av, CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM_T *cfm)
{
    const int released = stream_in_state(av, -1, AV_STREAM_RELEASED_ACCEPTING, AV_STREAM_RELEASED_ACCEPTING);
    if (released < 0)
        return;
    // With any other result the slot stays reserved.
    if (cfm->result == 0)
        clear(&av->streams[released]);
    return;
}

extern "C" void avMediaClosed(AV_INSTANCE_T *av, uint8_t handle, CM_L2CA_CID_RESULT_T *)
{
    AV_STREAM_T *s = &av->streams[handle];
    // Only a locally requested abort or close owes the application a confirm. It has to go out
    // before the release, which resets the label.
    if (s->state == AV_STREAM_ABORTING)
        avStreamSendAbortCfm(av, handle, s->label);
    else if (s->state == AV_STREAM_CLOSING)
        avStreamSendCloseCfm(av, handle, s->label, AV_RESULT_SUCCESS);
    // The channel is already gone; with the ID still set, avStreamRelease would post a disconnect
    // for it.
    s->media_cid = 0;
    avStreamRelease(av, handle);
}

extern "C" void avStreamSendMedia(AV_INSTANCE_T *av, AV_STREAM_DATA_REQ_T *req)
{
    // Dropped: the manager frees the record and its packet.
    if (req->stream_handle >= AV_MAX_STREAMS || av->streams[req->stream_handle].state != AV_STREAM_STREAMING ||
        !req->packet || req->length < AV_RTP_HEADER_BYTES)
        return;
    const uint8_t handle = req->stream_handle;
    AV_STREAM_T *s = &av->streams[handle];
    // Sent once, ahead of the first packet; preferred_mode then remembers that mode 0 has been
    // requested.
    if (s->preferred_mode != 0) {
        s->preferred_mode = 0;
        avStreamRequestMode(av, handle, 0);
    }
    // Both values are read now because the same memory is overwritten below as the connection
    // manager's request.
    uint8_t *packet = req->packet;
    const uint16_t length = req->length;
    // Bytes 2 and 3 are the RTP sequence number, high byte first: 0x0102 gives 01 02. Numbering
    // comes before queueing, so a packet dropped from the ring leaves a gap that the receiver can
    // notice.
    packet[2] = (uint8_t)(s->packet_counter >> 8);
    packet[3] = (uint8_t)s->packet_counter;
    s->packet_counter++;
    // The request record itself becomes the connection manager's request,
    // so sending allocates nothing.
    avTakeCurrent(av);
    static_assert(sizeof(CM_L2CA_DATA_REQ_T) <= sizeof(AV_STREAM_DATA_REQ_T), "record reused");
    CM_L2CA_DATA_REQ_T *cm = (CM_L2CA_DATA_REQ_T *)(void *)req;
    cm->type = CM_L2CA_DATA_REQ;
    cm->cid = s->media_cid;
    cm->length = length;
    cm->payload = packet;
    // The connection manager holds one packet of a stream at a time; the rest wait in the ring
    // until avMediaDataSent.
    if (!s->busy) {
        s->busy = 1;
        avPostCm(cm);
    } else {
        // An occupied place at the write index means a full ring, and that place holds the oldest
        // packet. With both indices at 5, packet 5 is freed, the new one takes its place and both
        // indices move to 6.
        if (s->ring[s->write_index]) {
            CM_L2CA_DATA_REQ_T *oldest = s->ring[s->write_index];
            pfree(oldest->payload);
            pfree(oldest);
            s->ring[s->write_index] = nullptr;
            s->read_index = (uint8_t)((s->read_index + 1) % AV_TX_RING_PLACES);
        }
        s->ring[s->write_index] = cm;
        s->write_index = (uint8_t)((s->write_index + 1) % AV_TX_RING_PLACES);
    }
    // With an interval, the level is reported periodically, counting packets whether sent or
    // queued. With 0, only a ring that has just become full is reported, once until it drains.
    const uint16_t interval = av->report_interval;
    if (interval > 0) {
        if (s->packets_sent++ >= interval) {
            post_stream_value(av, AV_BUFFER_LEVEL_IND, handle, buffer_level(s));
            s->packets_sent = 0;
        }
    } else if (s->ring[s->write_index] && !s->overflow_reported) {
        post_stream_value(av, AV_BUFFER_LEVEL_IND, handle, 10);
        s->overflow_reported = 1;
    }
}

extern "C" void avMediaDataSent(AV_INSTANCE_T *av, uint8_t handle)
{
    AV_STREAM_T *s = &av->streams[handle];
    s->busy = 0;
    CM_L2CA_DATA_REQ_T *next = s->ring[s->read_index];
    // Hands over the oldest packet and keeps the stream busy. The place is emptied because null
    // marks it as free and the packet is no longer the ring's.
    if (next) {
        s->ring[s->read_index] = nullptr;
        s->read_index = (uint8_t)((s->read_index + 1) % AV_TX_RING_PLACES);
        s->busy = 1;
        avPostCm(next);
        return;
    }
    // The ring has drained after a reported overflow: level 0 tells the application, and the next
    // overflow can be reported again.
    if (s->overflow_reported && av->report_interval == 0) {
        post_stream_value(av, AV_BUFFER_LEVEL_IND, handle, 0);
        s->overflow_reported = 0;
    }
}
