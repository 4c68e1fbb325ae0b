// The system as acceptor: the peer's commands checked and turned into
// indications, and the application's responses turned into accepts and
// rejects.
#include "avdtp_signal.h"
#include "stack_util.h"

namespace {

// Response of a signal: accept with parameters, or reject.
void answer(AV_INSTANCE_T *av, uint8_t conn, uint8_t label, uint8_t message_type, uint8_t signal,
            const uint8_t *params, uint16_t count)
{
    uint16_t length;
    // The header byte holds the label in its high four bits and the message type in the low ones,
    // so label 5 gives 0x50 | message_type. The label must be the one the command came with, since
    // that is how the peer pairs the answer with its command.
    uint8_t *m = avSignalBuild((uint8_t)(label << 4 | message_type), signal, params, count, &length);
    avSignalSend(av, conn, m, length);
}

// For signals whose reject carries nothing but the error byte.
void reject(AV_INSTANCE_T *av, uint8_t conn, uint8_t label, uint8_t signal, uint8_t error)
{
    answer(av, conn, label, AVDTP_MSG_REJECT, signal, &error, 1);
}

// For signals whose reject carries a byte before the error: a service category for
// SET_CONFIGURATION and RECONFIGURE, a SEID still in its shifted wire form for START and SUSPEND.
// The error stays last in both reject forms.
void reject2(AV_INSTANCE_T *av, uint8_t conn, uint8_t label, uint8_t signal, uint8_t first, uint8_t error)
{
    const uint8_t p[2] = {first, error};
    answer(av, conn, label, AVDTP_MSG_REJECT, signal, p, 2);
}

// The packet's bytes from offset on, none when there are none.
uint8_t *copy_from(const uint8_t *packet, uint16_t length, uint16_t offset, uint16_t *count)
{
    *count = length > offset ? (uint16_t)(length - offset) : 0;
    // The copy goes into the indication, which outlives the packet. With offset 4, a packet of 10
    // bytes gives 6 copied bytes, and one of 4 bytes gives null and a count of 0.
    return *count ? (uint8_t *)pmemdup(packet + offset, *count) : nullptr;
}

// Builds the indications that carry just a stream and a label. The caller must have ruled out a
// negative stream, because the cast would turn -1 into handle 255.
AV_STREAM_LABEL_T *stream_label(uint16_t type, int stream, uint8_t label)
{
    AV_STREAM_LABEL_T *up = (AV_STREAM_LABEL_T *)AvUpstreamAlloc(type, sizeof *up);
    up->stream_handle = (uint8_t)stream;
    up->label = label;
    return up;
}

// The stream handles of every listed SEID (4 for an unknown one).
AV_STREAM_LIST_T *stream_list(AV_INSTANCE_T *av, uint16_t type, uint8_t conn, uint8_t label,
                              const uint8_t *packet, uint16_t length)
{
    AV_STREAM_LIST_T *up = (AV_STREAM_LIST_T *)AvUpstreamAlloc(type, sizeof *up);
    up->label = label;
    // The two header bytes are not SEIDs, so a packet of 5 bytes lists 3. The callers have refused
    // packets shorter than 3 bytes, which keeps the subtraction positive and the list non-empty.
    up->count = (uint8_t)(length - 2 > 255 ? 255 : length - 2);
    up->list = (uint8_t *)sched_alloc(up->count);
    for (unsigned i = 0; i < up->count; i++) {
        const int s = avStreamOfSeid(av, conn, avdtp_seid(packet[2 + i]));
        // An unknown SEID keeps its place in the list as an out-of-range handle instead of being
        // dropped, so positions still match the command. stream_list_res skips such handles when
        // they come back in the response.
        up->list[i] = (uint8_t)(s < 0 ? AV_MAX_STREAMS : s);
    }
    return up;
}

// One parsed command, filled by avAcceptorCommand and passed to a single handler. packet still
// belongs to the caller, so a handler that needs bytes after it returns has to copy them.
struct Command {
    uint8_t conn;
    uint8_t label;
    uint8_t signal;
    const uint8_t *packet;
    uint16_t length;
    int stream;  // by connection and the first SEID, -1 when none
};

// Takes no parameters and checks no length. The answer is sent later by discover_res, which finds
// the peer again by the connection and label passed here.
void on_discover(AV_INSTANCE_T *av, const Command &c)
{
    AV_DISCOVER_IND_T *up = (AV_DISCOVER_IND_T *)AvUpstreamAlloc(AV_DISCOVER_IND, sizeof *up);
    up->connection_id = c.conn;
    up->label = c.label;
    avSendUpstream(av, up);
}

void on_get_capabilities(AV_INSTANCE_T *av, const Command &c)
{
    // Exactly two header bytes and one SEID.
    if (c.length != 3)
        return reject(av, c.conn, c.label, c.signal, AV_BAD_LENGTH);
    AV_GET_CAPABILITIES_IND_T *up = (AV_GET_CAPABILITIES_IND_T *)AvUpstreamAlloc(AV_GET_CAPABILITIES_IND, sizeof *up);
    up->connection_id = c.conn;
    up->label = c.label;
    // The SEID is not looked up here; the application decides whether it exists and refuses it
    // through the result of its response.
    up->acp_seid = avdtp_seid(c.packet[2]);
    avSendUpstream(av, up);
}

// Claims an idle stream for the peer before the application is asked. configuration_res later
// either confirms the claim or releases it, so each indication sent here needs a response.
// c.stream is ignored, as the stream is only now being set up.
void on_set_configuration(AV_INSTANCE_T *av, const Command &c)
{
    // Header, acceptor SEID and initiator SEID make 4 bytes. Category 0 is sent because no single
    // element is at fault.
    if (c.length < 4)
        return reject2(av, c.conn, c.label, c.signal, 0, AV_BAD_LENGTH);
    int idle = -1;
    // The idle < 0 test ends the search at the lowest free stream.
    for (unsigned i = 0; i < AV_MAX_STREAMS && idle < 0; i++)
        if (av->streams[i].state == AV_STREAM_IDLE)
            idle = (int)i;
    if (idle < 0)
        return reject2(av, c.conn, c.label, c.signal, AVDTP_CAT_MEDIA_TRANSPORT, AV_INSUFFICIENT_RESOURCES);
    AV_STREAM_T *s = &av->streams[idle];
    // Leaving IDLE at once keeps the next SET_CONFIGURATION from taking the same stream, and lets
    // stream_of find it when the response arrives.
    s->state = AV_STREAM_CONFIGURING;
    s->connection_id = c.conn;
    s->remote_seid = avdtp_seid(c.packet[3]);
    // The peer is the initiator here, so the acceptor SEID in byte 2 is ours and the initiator
    // SEID in byte 3 is the peer's. set_configuration on the initiator side assigns them the other
    // way round.
    s->local_seid = avdtp_seid(c.packet[2]);
    AV_SET_CONFIGURATION_IND_T *up = (AV_SET_CONFIGURATION_IND_T *)AvUpstreamAlloc(AV_SET_CONFIGURATION_IND, sizeof *up);
    up->connection_id = c.conn;
    up->label = c.label;
    up->stream_handle = (uint8_t)idle;
    up->acp_seid = s->local_seid;
    up->int_seid = s->remote_seid;
    // The service elements start after both SEIDs. A command of just 4 bytes reaches the
    // application with null caps and length 0.
    up->caps = copy_from(c.packet, c.length, 4, &up->length);
    avSendUpstream(av, up);
}

void on_get_configuration(AV_INSTANCE_T *av, const Command &c)
{
    if (c.length != 3)
        return reject(av, c.conn, c.label, c.signal, AV_BAD_LENGTH);
    if (c.stream < 0)
        return reject(av, c.conn, c.label, c.signal, AV_BAD_ACP_SEID);
    // Relies on the numeric order of the state constants: every state numbered below
    // AV_STREAM_OPENING is refused. A new state has to be placed with this comparison in mind.
    if (av->streams[c.stream].state < AV_STREAM_OPENING)
        return reject(av, c.conn, c.label, c.signal, AV_BAD_STATE);
    avSendUpstream(av, stream_label(AV_GET_CONFIGURATION_IND, c.stream, c.label));
}

void on_reconfigure(AV_INSTANCE_T *av, const Command &c)
{
    // The elements after the SEID may be absent, so only a minimum is checked. The rejects below
    // send category 0, since they concern the command as a whole and not one element.
    if (c.length < 3)
        return reject2(av, c.conn, c.label, c.signal, 0, AV_BAD_LENGTH);
    if (c.stream < 0)
        return reject2(av, c.conn, c.label, c.signal, 0, AV_BAD_ACP_SEID);
    if (av->streams[c.stream].state != AV_STREAM_OPEN)
        return reject2(av, c.conn, c.label, c.signal, 0, AV_BAD_STATE);
    AV_RECONFIGURE_IND_T *up = (AV_RECONFIGURE_IND_T *)AvUpstreamAlloc(AV_RECONFIGURE_IND, sizeof *up);
    up->stream_handle = (uint8_t)c.stream;
    up->label = c.label;
    up->data = copy_from(c.packet, c.length, 3, &up->length);
    avSendUpstream(av, up);
}

void on_open(AV_INSTANCE_T *av, const Command &c)
{
    if (c.length != 3)
        return reject(av, c.conn, c.label, c.signal, AV_BAD_LENGTH);
    // An unknown SEID and a stream in another state get the same error. The state stays CONFIGURED
    // while the application decides; the media channel is dealt with in stream_result_res.
    if (c.stream < 0 || av->streams[c.stream].state != AV_STREAM_CONFIGURED)
        return reject(av, c.conn, c.label, c.signal, AV_BAD_STATE);
    avSendUpstream(av, stream_label(AV_OPEN_IND, c.stream, c.label));
}

void on_start(AV_INSTANCE_T *av, const Command &c)
{
    // The raw byte is kept, SEID still shifted, so that a reject can echo it unchanged. The length
    // test must come before the read, as a short command has no byte 2.
    const uint8_t first = c.length >= 3 ? c.packet[2] : 0;
    if (c.length < 3)
        return reject2(av, c.conn, c.label, c.signal, first, AV_BAD_LENGTH);
    AV_STREAM_T *s = c.stream < 0 ? nullptr : &av->streams[c.stream];
    // Either side may start an open stream. A peer that starts right after
    // its OPEN accept is answered once our media channel is up, so the
    // application sees the stream open first.
    if (s && s->state == AV_STREAM_OPENING && !s->early_start) {
        // The packet is copied whole because it is needed again after this call has returned. Only
        // one START is held: a second one finds early_start set, falls through to the state check
        // and is rejected with AV_BAD_STATE.
        s->early_start = (uint8_t *)pmemdup(c.packet, c.length);
        s->early_start_length = c.length;
        return;
    }
    // Starting: our START crosses the peer's; the first accepted starts it.
    if (!s || (s->state != AV_STREAM_OPEN_ACCEPTED && s->state != AV_STREAM_OPEN && s->state != AV_STREAM_STARTING))
        return reject2(av, c.conn, c.label, c.signal, first, AV_BAD_STATE);
    // Only the first SEID has been checked by now. The others are resolved in stream_list, and the
    // application names the one it refuses as failing_stream.
    avSendUpstream(av, stream_list(av, AV_START_IND, c.conn, c.label, c.packet, c.length));
}

void on_close(AV_INSTANCE_T *av, const Command &c)
{
    if (c.length != 3)
        return reject(av, c.conn, c.label, c.signal, AV_BAD_LENGTH);
    if (c.stream < 0)
        return reject(av, c.conn, c.label, c.signal, AV_BAD_ACP_SEID);
    // No state is tested, so a CLOSE reaches the application for whatever stream avStreamOfSeid
    // finds. The state changes only when the application accepts.
    avSendUpstream(av, stream_label(AV_CLOSE_IND, c.stream, c.label));
}

void on_suspend(AV_INSTANCE_T *av, const Command &c)
{
    const uint8_t first = c.length >= 3 ? c.packet[2] : 0;
    if (c.length < 3)
        return reject2(av, c.conn, c.label, c.signal, first, AV_BAD_LENGTH);
    // As with START, this tests just the first listed stream; the application sees the whole list.
    if (c.stream < 0 || av->streams[c.stream].state != AV_STREAM_STREAMING)
        return reject2(av, c.conn, c.label, c.signal, first, AV_BAD_STATE);
    avSendUpstream(av, stream_list(av, AV_SUSPEND_IND, c.conn, c.label, c.packet, c.length));
}

void on_abort(AV_INSTANCE_T *av, const Command &c)
{
    if (c.length != 3)
        return reject(av, c.conn, c.label, c.signal, AV_BAD_LENGTH);
    if (c.stream < 0)
        return;  // an unknown stream gets no answer
    // The stream keeps its state until abort_res answers and releases it.
    avSendUpstream(av, stream_label(AV_ABORT_IND, c.stream, c.label));
}

void on_security_control(AV_INSTANCE_T *av, const Command &c)
{
    if (c.length < 3)
        return reject(av, c.conn, c.label, c.signal, AV_BAD_LENGTH);
    if (c.stream < 0)
        return reject(av, c.conn, c.label, c.signal, AV_BAD_ACP_SEID);
    AV_SECURITY_CONTROL_IND_T *up = (AV_SECURITY_CONTROL_IND_T *)AvUpstreamAlloc(AV_SECURITY_CONTROL_IND, sizeof *up);
    up->stream_handle = (uint8_t)c.stream;
    up->label = c.label;
    // The security data follows the SEID at offset 3 and may be empty, which gives null data and
    // length 0.
    up->data = copy_from(c.packet, c.length, 3, &up->length);
    avSendUpstream(av, up);
}

using CommandHandler = void (*)(AV_INSTANCE_T *, const Command &);
// Indexed by the signal identifier, so the order must follow the AVDTP numbering from DISCOVER at
// 1 to SECURITY_CONTROL at 11. Slot 0 is never called, because avAcceptorCommand answers signals
// outside that range itself. A further signal needs both a new entry here and a wider range there.
constexpr CommandHandler kCommandHandlers[12] = {
    nullptr,         on_discover, on_get_capabilities, on_set_configuration, on_get_configuration, on_reconfigure,
    on_open,         on_start,    on_close,            on_suspend,           on_abort,             on_security_control,
};

// ---- responses ----

AV_STREAM_T *stream_of(AV_INSTANCE_T *av, uint8_t handle, uint8_t *conn)
{
    // The handle comes from the application and may be stale, so it is checked for range, use and
    // a live connection. On null the callers drop the response without an answer, and *conn is
    // left unset.
    if (handle >= AV_MAX_STREAMS || av->streams[handle].state == AV_STREAM_IDLE)
        return nullptr;
    AV_STREAM_T *s = &av->streams[handle];
    if (av->connections[s->connection_id].state != AV_CONN_CONNECTED)
        return nullptr;
    *conn = s->connection_id;
    return s;
}

bool connected(AV_INSTANCE_T *av, uint8_t conn)
{
    // The range test has to come first, as it guards the array access.
    return conn < AV_MAX_CONNECTIONS && av->connections[conn].state == AV_CONN_CONNECTED;
}

void discover_res(AV_INSTANCE_T *av, AV_DISCOVER_RES_T *r)
{
    if (!connected(av, r->connection_id))
        return;
    // In the responses a result of 0 means accept; another value is sent to the peer as the error
    // byte.
    if (r->result)
        return reject(av, r->connection_id, r->label, AVDTP_DISCOVER, r->result);
    // Two bytes for each of at most 255 entries. A null list leaves n at 0 and sends an accept
    // without entries.
    uint8_t params[2 * 255];
    const uint16_t n = r->list ? r->count : 0;
    for (unsigned i = 0; i < n; i++) {
        // First byte: SEID in the upper six bits, the in-use flag in bit 1. Second byte: media
        // type in the high four bits, endpoint type in bit 3. SEID 3 in use gives 3 << 2 | 1 << 1
        // = 0x0E, and sep_type 1 with media_type 0 gives 0x08.
        params[2 * i] = (uint8_t)(r->list[i].seid << 2 | (r->list[i].in_use & 1) << 1);
        params[2 * i + 1] = (uint8_t)(r->list[i].media_type << 4 | (r->list[i].sep_type & 1) << 3);
    }
    answer(av, r->connection_id, r->label, AVDTP_MSG_ACCEPT, AVDTP_DISCOVER, params, (uint16_t)(2 * n));
}

void get_capabilities_res(AV_INSTANCE_T *av, AV_GET_CAPABILITIES_RES_T *r)
{
    if (!connected(av, r->connection_id))
        return;
    if (r->result)
        return reject(av, r->connection_id, r->label, AVDTP_GET_CAPABILITIES, r->result);
    answer(av, r->connection_id, r->label, AVDTP_MSG_ACCEPT, AVDTP_GET_CAPABILITIES, r->caps,
           r->caps ? r->length : 0);
}

// Serves SET_CONFIGURATION and RECONFIGURE, told apart by signal. Only the first changes the
// stream: a refused RECONFIGURE leaves it open with nothing released.
void configuration_res(AV_INSTANCE_T *av, AV_CONFIGURATION_RES_T *r, uint8_t signal)
{
    uint8_t conn;
    AV_STREAM_T *s = stream_of(av, r->stream_handle, &conn);
    if (!s)
        return;
    if (r->result) {
        reject2(av, conn, r->label, signal, r->category, r->result);
        // Gives back the stream claimed in on_set_configuration. The reject is sent first, while
        // the stream still belongs to this connection.
        if (signal == AVDTP_SET_CONFIGURATION)
            avStreamRelease(av, r->stream_handle);
        return;
    }
    answer(av, conn, r->label, AVDTP_MSG_ACCEPT, signal, nullptr, 0);
    // on_open demands this state before it passes an OPEN on.
    if (signal == AVDTP_SET_CONFIGURATION)
        s->state = AV_STREAM_CONFIGURED;
}

// Serves GET_CONFIGURATION and SECURITY_CONTROL, whose accepts may carry data. Neither changes the
// state of the stream.
void stream_block_res(AV_INSTANCE_T *av, AV_STREAM_RESULT_BLOCK_T *r, uint8_t signal)
{
    uint8_t conn;
    if (!stream_of(av, r->stream_handle, &conn))
        return;
    if (r->result)
        return reject(av, conn, r->label, signal, r->result);
    answer(av, conn, r->label, AVDTP_MSG_ACCEPT, signal, r->data, r->data ? r->length : 0);
}

void stream_result_res(AV_INSTANCE_T *av, AV_STREAM_RESULT_T *r, uint8_t signal)
{
    uint8_t conn;
    AV_STREAM_T *s = stream_of(av, r->stream_handle, &conn);
    if (!s)
        return;
    if (r->result)
        return reject(av, conn, r->label, signal, r->result);
    answer(av, conn, r->label, AVDTP_MSG_ACCEPT, signal, nullptr, 0);
    // An accepted OPEN leaves the rest to the media channel. An accepted CLOSE only marks the
    // stream and drops its queued media; unlike abort_res, it does not release the stream here.
    if (signal == AVDTP_OPEN) {
        avStreamAcceptMediaChannel(av, r->stream_handle);
    } else {
        s->state = AV_STREAM_CLOSED_BY_PEER;
        avStreamEmptyMediaQueue(s);
    }
}

// START and SUSPEND: every listed stream, or those before the failing one.
void stream_list_res(AV_INSTANCE_T *av, AV_STREAM_LIST_RES_T *r, uint8_t signal)
{
    // One stream is needed to find the connection. Without a list, a reject falls back on the
    // failing stream, while an accept gets AV_MAX_STREAMS, which stream_of refuses, so nothing is
    // sent.
    const uint8_t first = r->list && r->count ? r->list[0] : (r->result ? r->failing_stream : AV_MAX_STREAMS);
    uint8_t conn;
    if (!stream_of(av, first, &conn))
        return;
    if (r->result) {
        uint8_t seid = 0;
        // The peer knows the stream by our SEID, sent in its shifted wire form. A failing handle
        // out of range leaves the byte 0.
        if (r->failing_stream < AV_MAX_STREAMS)
            seid = (uint8_t)(av->streams[r->failing_stream].local_seid << 2);
        reject2(av, conn, r->label, signal, seid, r->result);
    } else {
        answer(av, conn, r->label, AVDTP_MSG_ACCEPT, signal, nullptr, 0);
    }
    for (unsigned i = 0; r->list && i < r->count; i++) {
        const uint8_t h = r->list[i];
        // With the list 0, 2, 3 and failing stream 2, stream 0 changes state while 2 and 3 stay as
        // they were.
        if (r->result && h == r->failing_stream)
            break;
        if (h >= AV_MAX_STREAMS || av->streams[h].state == AV_STREAM_IDLE)
            continue;
        AV_STREAM_T *s = &av->streams[h];
        if (signal == AVDTP_START) {
            // A START accepted while the stream was still OPEN_ACCEPTED is kept apart as
            // STARTED_EARLY; from the other states the stream goes straight to STREAMING.
            s->state = s->state == AV_STREAM_OPEN_ACCEPTED ? AV_STREAM_STARTED_EARLY : AV_STREAM_STREAMING;
        } else {
            s->state = AV_STREAM_OPEN;
            avStreamEmptyMediaQueue(s);
            avStreamRequestMode(av, h, 2);
        }
    }
}

// The result is not looked at: an abort is accepted whatever the application says. The accept goes
// out before the release, and the state is set first so that avStreamRelease runs with
// ABORTED_BY_PEER.
void abort_res(AV_INSTANCE_T *av, AV_ABORT_RES_T *r)
{
    uint8_t conn;
    AV_STREAM_T *s = stream_of(av, r->stream_handle, &conn);
    if (!s)
        return;
    answer(av, conn, r->label, AVDTP_MSG_ACCEPT, AVDTP_ABORT, nullptr, 0);
    s->state = AV_STREAM_ABORTED_BY_PEER;
    avStreamRelease(av, r->stream_handle);
}

}  // namespace

// Entry point for the peer's commands. The packet must hold at least the two header bytes, which
// are read without a length check.
void avAcceptorCommand(AV_INSTANCE_T *av, uint8_t connection_id, const uint8_t *packet, uint16_t length)
{
    Command c;
    c.conn = connection_id;
    c.label = avdtp_label(packet[0]);
    c.signal = avdtp_signal(packet[1]);
    c.packet = packet;
    c.length = length;
    // Byte 2 is looked up for whatever signal arrives, before it is known whether the signal
    // carries a SEID there. Handlers for which it means nothing ignore the result.
    c.stream = length >= 3 ? avStreamOfSeid(av, connection_id, avdtp_seid(packet[2])) : -1;
    if (c.signal < 1 || c.signal > AVDTP_SECURITY_CONTROL) {
        // A General Reject naming the signal: answered as a command of
        // signal 0, two such peers would answer each other for ever.
        uint16_t n;
        uint8_t *m = avSignalBuild((uint8_t)(c.label << 4 | AVDTP_MSG_GENERAL_REJECT), c.signal, nullptr, 0, &n);
        avSignalSend(av, connection_id, m, n);
        return;
    }
    kCommandHandlers[c.signal](av, c);
}

// Entry point for the application's responses. The type selects the structure the request is cast
// to, so the two must agree; an unlisted type sends nothing. Where two types share a function, the
// signal argument decides which state change follows.
extern "C" void avSignalSendResponse(AV_INSTANCE_T *av, void *request)
{
    switch (((Primitive *)request)->type) {
    case AV_DISCOVER_RES:
        discover_res(av, (AV_DISCOVER_RES_T *)request);
        break;
    case AV_GET_CAPABILITIES_RES:
        get_capabilities_res(av, (AV_GET_CAPABILITIES_RES_T *)request);
        break;
    case AV_SET_CONFIGURATION_RES:
        configuration_res(av, (AV_CONFIGURATION_RES_T *)request, AVDTP_SET_CONFIGURATION);
        break;
    case AV_GET_CONFIGURATION_RES:
        stream_block_res(av, (AV_STREAM_RESULT_BLOCK_T *)request, AVDTP_GET_CONFIGURATION);
        break;
    case AV_RECONFIGURE_RES:
        configuration_res(av, (AV_CONFIGURATION_RES_T *)request, AVDTP_RECONFIGURE);
        break;
    case AV_OPEN_RES:
        stream_result_res(av, (AV_STREAM_RESULT_T *)request, AVDTP_OPEN);
        break;
    case AV_START_RES:
        stream_list_res(av, (AV_STREAM_LIST_RES_T *)request, AVDTP_START);
        break;
    case AV_CLOSE_RES:
        stream_result_res(av, (AV_STREAM_RESULT_T *)request, AVDTP_CLOSE);
        break;
    case AV_SUSPEND_RES:
        stream_list_res(av, (AV_STREAM_LIST_RES_T *)request, AVDTP_SUSPEND);
        break;
    case AV_ABORT_RES:
        abort_res(av, (AV_ABORT_RES_T *)request);
        break;
    case AV_SECURITY_CONTROL_RES:
        stream_block_res(av, (AV_STREAM_RESULT_BLOCK_T *)request, AVDTP_SECURITY_CONTROL);
        break;
    default:
        break;
    }
}
