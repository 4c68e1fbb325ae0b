// The system as initiator: the application's commands sent with their answer
// timers, the peer's accepts and rejects turned into confirms, and the
// confirms of commands the peer leaves unanswered.
#include <string.h>

#include "avdtp_signal.h"
#include "stack_util.h"

namespace {

// Packs what avAnswerTimeout needs into the timer's 16 bits: signal 7, label 5 and index 2 give
// 0x0752. Connection and stream indexes must therefore fit in four bits.
uint16_t timer_value(uint8_t signal, uint8_t label, uint8_t index)
{
    return (uint16_t)(signal << 8 | (label & 0x0F) << 4 | (index & 0x0F));
}

// Does nothing when no timer runs. v and p only receive the values the timer was started with and
// are dropped. Clearing the id matters as much as stopping the timer, because a non-zero id is how
// avInitiatorResponse recognises a command still waiting for its answer.
void cancel(TimerId *timer)
{
    if (*timer) {
        uint16_t v;
        void *p;
        sched_timer_cancel(*timer, &v, &p);
        *timer = 0;
    }
}

bool connected(const AV_INSTANCE_T *av, uint8_t conn)
{
    return conn < AV_MAX_CONNECTIONS && av->connections[conn].state == AV_CONN_CONNECTED;
}

// A stream whose connection is up.
AV_STREAM_T *live_stream(AV_INSTANCE_T *av, uint8_t handle)
{
    // Returns null for a handle out of range, an idle stream or a connection that is down. Callers
    // then send nothing.
    if (handle >= AV_MAX_STREAMS || av->streams[handle].state == AV_STREAM_IDLE)
        return nullptr;
    return connected(av, av->streams[handle].connection_id) ? &av->streams[handle] : nullptr;
}

// index is the connection for DISCOVER and GET_CAPABILITIES and the stream for the other signals.
// It must name the owner of timer, since avAnswerTimeout clears the timer it finds through that
// index.
void send_signal(AV_INSTANCE_T *av, uint8_t conn, uint8_t label, uint8_t signal, const uint8_t *params,
                 uint16_t count, TimerId *timer, uint8_t index)
{
    uint16_t length;
    // With the message type bits left at 0 the header marks a command.
    uint8_t *m = avSignalBuild((uint8_t)(label << 4), signal, params, count, &length);
    avSignalSend(av, conn, m, length);
    // One slot holds one timer. The older one is stopped before its id is overwritten, or it would
    // still fire and could no longer be cancelled.
    cancel(timer);
    *timer = sched_timer_add(AV_ANSWER_TIMEOUT_US, avAnswerTimeout, timer_value(signal, label, index), av);
}

// Commands naming one stream: its remote SEID, then the data.
void stream_command(AV_INSTANCE_T *av, uint8_t handle, uint8_t label, uint8_t signal, const uint8_t *data,
                    uint16_t count)
{
    AV_STREAM_T *s = live_stream(av, handle);
    if (!s)
        return;
    // One byte for the SEID, then the data; a command without data sends the SEID alone.
    uint8_t *params = (uint8_t *)sched_alloc(1u + count);
    // The peer's own SEID, moved to the upper six bits: SEID 5 is sent as 0x14.
    params[0] = (uint8_t)(s->remote_seid << 2);
    if (count)
        memcpy(params + 1, data, count);
    // avInitiatorResponse finds the stream by this label, so it is stored before the command goes
    // out.
    s->label = label;
    send_signal(av, s->connection_id, label, signal, params, (uint16_t)(1u + count), &s->answer_timer, handle);
    pfree(params);
}

// Sends one START or SUSPEND for several streams. The first stream must be live: it fixes the
// connection and carries the only answer timer for the whole list.
void list_command(AV_INSTANCE_T *av, const AV_STREAM_LIST_T *r, uint8_t signal)
{
    if (!r->list || r->count == 0)
        return;
    AV_STREAM_T *first = live_stream(av, r->list[0]);
    if (!first)
        return;
    uint8_t params[255];
    uint16_t n = 0;
    for (unsigned i = 0; i < r->count; i++) {
        AV_STREAM_T *s = live_stream(av, r->list[i]);
        // A signal goes out on one connection, so streams that belong to another, or are no longer
        // live, are left out of the command.
        if (!s || s->connection_id != first->connection_id)
            continue;
        params[n++] = (uint8_t)(s->remote_seid << 2);
        // The shared label marks the streams of this command, which lets confirm find the rest of
        // the list from the first one.
        s->label = r->label;
        if (signal == AVDTP_START)
            s->state = AV_STREAM_STARTING;
    }
    send_signal(av, first->connection_id, r->label, signal, params, n, &first->answer_timer, r->list[0]);
}

// Claims an idle stream, fills it in and sends the configuration. The stream stays CONFIGURING
// until confirm sets it to CONFIGURED or releases it.
void set_configuration(AV_INSTANCE_T *av, const AV_SET_CONFIGURATION_REQ_T *r)
{
    int idle = -1;
    for (unsigned i = 0; i < AV_MAX_STREAMS && idle < 0; i++)
        if (av->streams[i].state == AV_STREAM_IDLE)
            idle = (int)i;
    // With every stream taken nothing is sent to the peer; the failure is confirmed at once, with
    // AV_MAX_STREAMS as a handle that names no stream.
    if (idle < 0) {
        AV_SET_CONFIGURATION_CFM_T *up = (AV_SET_CONFIGURATION_CFM_T *)AvUpstreamAlloc(AV_SET_CONFIGURATION_CFM, sizeof *up);
        up->connection_id = r->connection_id;
        up->label = r->label;
        up->result = AV_RESULT_NO_RESOURCES;
        up->stream_handle = AV_MAX_STREAMS;
        avSendUpstream(av, up);
        return;
    }
    AV_STREAM_T *s = &av->streams[idle];
    s->state = AV_STREAM_CONFIGURING;
    s->connection_id = r->connection_id;
    // We are the initiator here, so the acceptor SEID is the peer's and the initiator SEID is
    // ours.
    s->remote_seid = r->acp_seid;
    s->local_seid = r->int_seid;
    s->label = r->label;
    // The media transport element always leads the configuration.
    const uint16_t caps = r->caps ? r->length : 0;
    // Only the first element is examined. The length test keeps a null or one-byte configuration
    // from being read.
    const bool has_transport = caps >= 2 && r->caps[0] == AVDTP_CAT_MEDIA_TRANSPORT;
    // Two SEIDs and a possible two-byte transport element make the 4. Ten bytes of caps give n =
    // 14 when the element is added and 12 when the caps already begin with it, which leaves two
    // bytes unused.
    uint8_t *params = (uint8_t *)sched_alloc(4u + caps);
    uint16_t n = 0;
    params[n++] = (uint8_t)(r->acp_seid << 2);
    params[n++] = (uint8_t)(r->int_seid << 2);
    if (!has_transport) {
        params[n++] = AVDTP_CAT_MEDIA_TRANSPORT;
        // The element has no content, so its length byte is 0.
        params[n++] = 0;
    }
    if (caps)
        memcpy(params + n, r->caps, caps);
    n = (uint16_t)(n + caps);
    send_signal(av, r->connection_id, r->label, AVDTP_SET_CONFIGURATION, params, n, &s->answer_timer,
                (uint8_t)idle);
    pfree(params);
}

// ---- confirms ----

void post_conn_stream(AV_INSTANCE_T *av, uint16_t type, uint8_t conn, uint8_t label, uint8_t result,
                      uint8_t handle)
{
    AV_CONN_STREAM_CFM_T *up = (AV_CONN_STREAM_CFM_T *)AvUpstreamAlloc(type, sizeof *up);
    up->connection_id = conn;
    up->label = label;
    up->result = result;
    up->stream_handle = handle;
    avSendUpstream(av, up);
}

// The confirm of one signal: params is the accept's parameters or the
// reject's (error last), result 0 for an accept.
void confirm(AV_INSTANCE_T *av, uint8_t conn, uint8_t signal, uint8_t label, int stream, uint8_t result,
             const uint8_t *params, uint16_t count)
{
    // Only a reject with at least two parameters has a category before its error. A timeout comes
    // with null params and count 0, so params must not be read without a test of count.
    const uint8_t category = result && count >= 2 ? params[0] : 0;
    switch (signal) {
    case AVDTP_DISCOVER: {
        AV_DISCOVER_CFM_T *up = (AV_DISCOVER_CFM_T *)AvUpstreamAlloc(AV_DISCOVER_CFM, sizeof *up);
        up->connection_id = conn;
        up->label = label;
        up->result = result;
        if (!result && count >= 2) {
            // Each endpoint takes two bytes, and the division drops an odd one at the end: 5 bytes
            // give 2 entries. The cap keeps the number within the 8-bit count.
            up->count = (uint8_t)(count / 2 > 255 ? 255 : count / 2);
            up->list = (AV_SEP_INFO_T *)sched_alloc(sizeof(AV_SEP_INFO_T) * up->count);
            for (unsigned i = 0; i < up->count; i++) {
                up->list[i].seid = avdtp_seid(params[2 * i]);
                // The reverse of the packing in discover_res: 0x0E has bit 1 set and gives in_use
                // 1, and a second byte of 0x08 gives media_type 0 and sep_type 1.
                up->list[i].in_use = (uint8_t)(params[2 * i] >> 1 & 1);
                up->list[i].media_type = (uint8_t)(params[2 * i + 1] >> 4);
                up->list[i].sep_type = (uint8_t)(params[2 * i + 1] >> 3 & 1);
            }
        }
        avSendUpstream(av, up);
        return;
    }
    case AVDTP_GET_CAPABILITIES: {
        AV_GET_CAPABILITIES_CFM_T *up = (AV_GET_CAPABILITIES_CFM_T *)AvUpstreamAlloc(AV_GET_CAPABILITIES_CFM, sizeof *up);
        up->connection_id = conn;
        up->label = label;
        up->result = result;
        if (!result) {
            up->caps = static_cast<uint8_t *>(pmemdup_or_null(params, count));
            // The length follows the copy, so null caps never come with a non-zero length.
            up->length = up->caps ? count : 0;
        }
        avSendUpstream(av, up);
        return;
    }
    default:
        break;
    }
    // From here on stream must be a valid index. The callers pass -1 only for DISCOVER and
    // GET_CAPABILITIES, which have returned above.
    AV_STREAM_T *s = &av->streams[stream];
    const uint8_t handle = (uint8_t)stream;
    // The command is finished, so its label is removed and can no longer match. Accepted OPEN,
    // CLOSE and ABORT put it back, because their confirm comes later and still needs it.
    s->label = AV_LABEL_NONE;
    switch (signal) {
    case AVDTP_SET_CONFIGURATION: {
        AV_SET_CONFIGURATION_CFM_T *up = (AV_SET_CONFIGURATION_CFM_T *)AvUpstreamAlloc(AV_SET_CONFIGURATION_CFM, sizeof *up);
        up->connection_id = conn;
        up->label = label;
        up->result = result;
        up->stream_handle = handle;
        up->category = category;
        // A refused or unanswered configuration frees the stream claimed in set_configuration. The
        // confirm still reports its handle.
        if (result)
            avStreamRelease(av, handle);
        else
            s->state = AV_STREAM_CONFIGURED;
        avSendUpstream(av, up);
        return;
    }
    case AVDTP_GET_CONFIGURATION: {
        AV_GET_CONFIGURATION_CFM_T *up = (AV_GET_CONFIGURATION_CFM_T *)AvUpstreamAlloc(AV_GET_CONFIGURATION_CFM, sizeof *up);
        // No handle is filled in here, so the label is what ties this confirm to its request.
        up->label = label;
        up->result = result;
        if (!result) {
            up->caps = static_cast<uint8_t *>(pmemdup_or_null(params, count));
            up->length = up->caps ? count : 0;
        }
        avSendUpstream(av, up);
        return;
    }
    case AVDTP_RECONFIGURE: {
        AV_RECONFIGURE_CFM_T *up = (AV_RECONFIGURE_CFM_T *)AvUpstreamAlloc(AV_RECONFIGURE_CFM, sizeof *up);
        up->label = label;
        up->result = result;
        // Tells the application which service category the peer refused, or 0 when the peer named
        // none. The stream keeps its state either way.
        up->category = category;
        avSendUpstream(av, up);
        return;
    }
    case AVDTP_OPEN:
        if (!result) {
            s->label = label;  // the confirm follows the media channel
            avStreamOpenMediaChannel(av, handle);
            return;
        }
        {
            AV_OPEN_CFM_T *up = (AV_OPEN_CFM_T *)AvUpstreamAlloc(AV_OPEN_CFM, sizeof *up);
            up->stream_handle = handle;
            up->label = label;
            up->result = result;
            avSendUpstream(av, up);
        }
        return;
    case AVDTP_START:
    case AVDTP_SUSPEND: {
        // An accepted START takes streams from STARTING to STREAMING, an accepted SUSPEND from
        // STREAMING to OPEN. Only streams in the from state are touched below.
        const uint32_t from = signal == AVDTP_START ? AV_STREAM_STARTING : AV_STREAM_STREAMING;
        const uint32_t to = signal == AVDTP_START ? AV_STREAM_STREAMING : AV_STREAM_OPEN;
        // The failing stream of a reject is named by its remote SEID.
        int failing = -1;
        // A reject with just the error byte, and a timeout, leave failing at -1. None of the
        // streams then counts as changed.
        if (result && count >= 2)
            for (unsigned i = 0; i < AV_MAX_STREAMS && failing < 0; i++)
                if (av->streams[i].state == from && av->streams[i].connection_id == conn &&
                    av->streams[i].remote_seid == avdtp_seid(params[0]))
                    failing = (int)i;
        // The first stream is set whatever its state, since accepting a crossing START from the
        // peer may already have moved it out of STARTING. The loop below then handles the other
        // streams.
        if (!result && signal == AVDTP_START)
            s->state = AV_STREAM_STREAMING;
        for (unsigned i = 0; i < AV_MAX_STREAMS; i++) {
            AV_STREAM_T *o = &av->streams[i];
            // s has to be let through by pointer, because its label was cleared above and no
            // longer matches. The others are recognised by the label that list_command gave them.
            if (o->connection_id != conn || o->state != from || (o->label != label && o != s))
                continue;
            // With streams 0, 1 and 2 STARTING and 1 named as failing, 0 becomes STREAMING while 1
            // and 2 go back to OPEN. With no failing stream known, a reject sends all three back.
            const bool before = !result || (failing >= 0 && (int)i < failing);
            if (before) {
                // Streams not covered by the accepted part return to OPEN after a START, but stay
                // STREAMING after a SUSPEND, as the peer did not stop them.
                o->state = to;
            } else if (signal == AVDTP_START) {
                o->state = AV_STREAM_OPEN;
            }
            if (before && signal == AVDTP_SUSPEND) {
                avStreamEmptyMediaQueue(o);
                avStreamRequestMode(av, (uint8_t)i, 2);
            }
            o->label = AV_LABEL_NONE;
        }
        if (!result && signal == AVDTP_SUSPEND && s->state == from) {
            s->state = to;
            avStreamEmptyMediaQueue(s);
            avStreamRequestMode(av, handle, 2);
        }
        // One confirm answers the whole list. It names the failing stream when the peer's SEID was
        // recognised, and otherwise the stream that carried the timer.
        post_conn_stream(av, signal == AVDTP_START ? AV_START_CFM : AV_SUSPEND_CFM, conn, label, result,
                         failing >= 0 ? (uint8_t)failing : handle);
        return;
    }
    case AVDTP_CLOSE:
    case AVDTP_ABORT:
        if (!result) {
            s->label = label;  // the confirm follows the media channel
            // The state is set before the media channel is closed, so that it already tells a
            // close from an abort when the channel goes down.
            s->state = signal == AVDTP_CLOSE ? AV_STREAM_CLOSING : AV_STREAM_ABORTING;
            if (avStreamCloseMediaChannel(av, handle))
                return;
            // Without a media channel nothing will follow: confirm now.
            s->label = AV_LABEL_NONE;
            if (signal == AVDTP_CLOSE)
                avStreamSendCloseCfm(av, handle, label, AV_RESULT_SUCCESS);
            else
                avStreamSendAbortCfm(av, handle, label);
            // The release comes after the confirm, which still refers to the stream by its handle.
            avStreamRelease(av, handle);
            return;
        }
        // A refused or unanswered CLOSE is confirmed with its error and the stream keeps its
        // state. ABORT does not get here with an error: avInitiatorResponse drops its rejects and
        // avAnswerTimeout completes it without this function.
        if (signal == AVDTP_CLOSE)
            avStreamSendCloseCfm(av, handle, label, result);
        return;
    case AVDTP_SECURITY_CONTROL: {
        AV_SECURITY_CONTROL_CFM_T *up = (AV_SECURITY_CONTROL_CFM_T *)AvUpstreamAlloc(AV_SECURITY_CONTROL_CFM, sizeof *up);
        up->stream_handle = handle;
        up->label = label;
        up->result = result;
        if (!result) {
            up->data = static_cast<uint8_t *>(pmemdup_or_null(params, count));
            up->length = up->data ? count : 0;
        }
        avSendUpstream(av, up);
        return;
    }
    default:
        return;
    }
}

}  // namespace

// The connection a command goes out on, or -1 when its target is not up.
static int connection_of_command(const AV_INSTANCE_T *av, const void *request)
{
    // The place of the connection or stream in a request depends on its type, so each group is
    // read through its own structure. SET_CONFIGURATION names a connection because it has no
    // stream yet.
    const uint16_t type = ((const Primitive *)request)->type;
    uint8_t handle;
    switch (type) {
    case AV_DISCOVER_REQ:
        return connected(av, ((const AV_DISCOVER_REQ_T *)request)->connection_id)
                   ? ((const AV_DISCOVER_REQ_T *)request)->connection_id : -1;
    case AV_GET_CAPABILITIES_REQ:
        return connected(av, ((const AV_GET_CAPABILITIES_REQ_T *)request)->connection_id)
                   ? ((const AV_GET_CAPABILITIES_REQ_T *)request)->connection_id : -1;
    case AV_SET_CONFIGURATION_REQ:
        return connected(av, ((const AV_SET_CONFIGURATION_REQ_T *)request)->connection_id)
                   ? ((const AV_SET_CONFIGURATION_REQ_T *)request)->connection_id : -1;
    case AV_RECONFIGURE_REQ:
    case AV_SECURITY_CONTROL_REQ:
        handle = ((const AV_STREAM_BLOCK_T *)request)->stream_handle;
        break;
    case AV_START_REQ:
    case AV_SUSPEND_REQ: {
        const AV_STREAM_LIST_T *r = (const AV_STREAM_LIST_T *)request;
        if (!r->list || r->count == 0)
            return -1;
        // The first stream stands for the list, as in list_command.
        handle = r->list[0];
        break;
    }
    default:
        // GET_CONFIGURATION, OPEN, CLOSE and ABORT requests carry only a stream handle and a
        // label.
        handle = ((const AV_STREAM_LABEL_T *)request)->stream_handle;
        break;
    }
    if (handle >= AV_MAX_STREAMS || av->streams[handle].state == AV_STREAM_IDLE)
        return -1;
    return connected(av, av->streams[handle].connection_id) ? av->streams[handle].connection_id : -1;
}

// Entry point for the application's commands. A command whose target is not up ends here without a
// confirm.
extern "C" void avSignalSendCommand(AV_INSTANCE_T *av, void *request)
{
    const uint16_t type = ((Primitive *)request)->type;
    const int conn = connection_of_command(av, request);
    // A link in sniff mode is woken first; the command waits for it.
    if (conn < 0 || avDeferCommand(av, (uint8_t)conn, request))
        return;
    switch (type) {
    // No stream is involved yet, so the timer of the connection is used, which DISCOVER and
    // GET_CAPABILITIES share.
    case AV_DISCOVER_REQ: {
        AV_DISCOVER_REQ_T *r = (AV_DISCOVER_REQ_T *)request;
        if (connected(av, r->connection_id))
            send_signal(av, r->connection_id, r->label, AVDTP_DISCOVER, nullptr, 0,
                        &av->connections[r->connection_id].answer_timer, r->connection_id);
        break;
    }
    case AV_GET_CAPABILITIES_REQ: {
        AV_GET_CAPABILITIES_REQ_T *r = (AV_GET_CAPABILITIES_REQ_T *)request;
        const uint8_t seid = (uint8_t)(r->acp_seid << 2);
        if (connected(av, r->connection_id))
            send_signal(av, r->connection_id, r->label, AVDTP_GET_CAPABILITIES, &seid, 1,
                        &av->connections[r->connection_id].answer_timer, r->connection_id);
        break;
    }
    case AV_SET_CONFIGURATION_REQ: {
        AV_SET_CONFIGURATION_REQ_T *r = (AV_SET_CONFIGURATION_REQ_T *)request;
        if (connected(av, r->connection_id))
            set_configuration(av, r);
        break;
    }
    case AV_GET_CONFIGURATION_REQ:
    case AV_OPEN_REQ:
    case AV_CLOSE_REQ:
    case AV_ABORT_REQ: {
        AV_STREAM_LABEL_T *r = (AV_STREAM_LABEL_T *)request;
        // The signal is computed from the request type, which requires these request constants to
        // be numbered four above their signals: OPEN is signal 6, so AV_OPEN_REQ has to be 10. The
        // other two subtractions below rely on the same spacing.
        stream_command(av, r->stream_handle, r->label, (uint8_t)(type - 4), nullptr, 0);
        break;
    }
    case AV_RECONFIGURE_REQ:
    case AV_SECURITY_CONTROL_REQ: {
        AV_STREAM_BLOCK_T *r = (AV_STREAM_BLOCK_T *)request;
        // Null data counts as length 0, whatever the length field says.
        stream_command(av, r->stream_handle, r->label, (uint8_t)(type - 4), r->data, r->data ? r->length : 0);
        break;
    }
    case AV_START_REQ:
    case AV_SUSPEND_REQ:
        list_command(av, (AV_STREAM_LIST_T *)request, (uint8_t)(type - 4));
        break;
    default:
        break;
    }
}

// Pairs an accept or reject with the command that waits for it and passes it to confirm. The
// packet must hold both header bytes, or the subtraction for count would wrap.
void avInitiatorResponse(AV_INSTANCE_T *av, uint8_t connection_id, const uint8_t *packet, uint16_t length)
{
    const uint8_t label = avdtp_label(packet[0]);
    const uint8_t signal = avdtp_signal(packet[1]);
    const bool rejected = avdtp_message_type(packet[0]) == AVDTP_MSG_REJECT;
    // An ABORT cannot be refused. Its reject is dropped with the timer still running, so the
    // timeout finishes the abort.
    if (signal < AVDTP_DISCOVER || signal > AVDTP_SECURITY_CONTROL || (rejected && signal == AVDTP_ABORT))
        return;
    const uint8_t *params = packet + 2;
    const uint16_t count = (uint16_t)(length - 2);
    // A reject names its error last; one without it is taken as a bad header.
    const uint8_t result = rejected ? (count ? params[count - 1] : (uint8_t)AV_BAD_HEADER_FORMAT) : 0;
    if (signal == AVDTP_DISCOVER || signal == AVDTP_GET_CAPABILITIES) {
        AV_SIGNAL_CONN_T *conn = &av->connections[connection_id];
        // Without a running timer nothing is waiting, so a late or repeated answer gives no second
        // confirm.
        if (!conn->answer_timer)
            return;
        // Stopped before the confirm, so that the timeout cannot confirm the same command again.
        cancel(&conn->answer_timer);
        confirm(av, connection_id, signal, label, -1, result, params, count);
        return;
    }
    int stream = -1;
    for (unsigned i = 0; i < AV_MAX_STREAMS && stream < 0; i++)
        if (av->streams[i].state != AV_STREAM_IDLE && av->streams[i].connection_id == connection_id &&
            av->streams[i].label == label && av->streams[i].answer_timer)
            stream = (int)i;
    if (stream < 0)
        return;
    cancel(&av->streams[stream].answer_timer);
    confirm(av, connection_id, signal, label, stream, result, params, count);
}

// Runs when the peer has not answered in time. value is split the way timer_value packed it:
// 0x0752 gives signal 7, label 5 and index 2.
void avAnswerTimeout(uint16_t value, void *pointer)
{
    AV_INSTANCE_T *av = (AV_INSTANCE_T *)pointer;
    const uint8_t signal = (uint8_t)(value >> 8);
    const uint8_t label = (uint8_t)(value >> 4 & 0x0F);
    const uint8_t index = (uint8_t)(value & 0x0F);
    if (signal == AVDTP_DISCOVER || signal == AVDTP_GET_CAPABILITIES) {
        if (index >= AV_MAX_CONNECTIONS)
            return;
        // The timer has already fired, so its id is only cleared. This also makes a late answer
        // fail the test in avInitiatorResponse.
        av->connections[index].answer_timer = 0;
        confirm(av, index, signal, label, -1, AV_SIGNAL_TIMEOUT, nullptr, 0);
        return;
    }
    if (index >= AV_MAX_STREAMS)
        return;
    AV_STREAM_T *s = &av->streams[index];
    s->answer_timer = 0;
    // An unanswered ABORT ends like an accepted one. s->label still holds the label stored by
    // stream_command, ready for the confirm that follows the channel.
    if (signal == AVDTP_ABORT) {
        s->state = AV_STREAM_ABORTING;
        if (avStreamCloseMediaChannel(av, index))
            return;  // the confirm follows the channel
        // Without a media channel the abort ends here: confirm first, then release.
        s->label = AV_LABEL_NONE;
        avStreamSendAbortCfm(av, index, label);
        avStreamRelease(av, index);
        return;
    }
    // The other signals take the path of a reject without parameters: SET_CONFIGURATION releases
    // its stream, and START returns its STARTING streams to OPEN.
    confirm(av, s->connection_id, signal, label, index, AV_SIGNAL_TIMEOUT, nullptr, 0);
}
