// Reassembly and sliced sending of OBEX packets over the connection
// manager's RFCOMM data primitives.
#include "obex_conn.h"

#include <string.h>

#include "cm_prim.h"
#include "tasks.h"
#include "obex_packet.h"
#include "stack_util.h"

namespace {

// Collects the chunks of an RFCOMM connection into whole OBEX packets and sends packets out in
// slices. Incoming data is handed on in its own buffer when it holds a whole packet, otherwise it
// gathers in conn->reassembly; a refused packet is answered through the normal send path. The
// response builders allocate the exact size, fill it and pass it to ObexSend, which posts it,
// slices it or parks it in conn->pending. ObexSendNext has to run on each data confirmation, or
// sending stops after one request.
void post_slice(ObexConn *conn, uint16_t length, uint8_t *bytes) {
    sched_post(CM_QUEUE, CM_PRIM, CmDataReqBuild(conn->mux, conn->server_channel, length, bytes));
}

// A packet that cannot be taken: a CONNECT gets a CONNECT response.
void refuse(ObexConn *conn, uint8_t opcode) {
    if (opcode == OBEX_CONNECT) {
        ObexSendConnectError(conn, OBEX_RSP_BAD_REQUEST, "INVALID length");
    } else {
        ObexSendResponse(conn, OBEX_RSP_BAD_REQUEST);
    }
}

uint8_t *new_packet(uint16_t length) { return static_cast<uint8_t *>(sched_alloc(length)); }

}  // namespace

// Frees before it clears, so a new conn must be zeroed first, or stray pointers would reach pfree.
// The memset also wipes mux and server_channel, which have to be set afterwards.
extern "C" void ObexConnReset(ObexConn *conn) {
    ObexConnFree(conn);
    memset(conn, 0, sizeof *conn);
    conn->ready = 1;
    conn->send_slice = OBEX_DEFAULT_SEND_SLICE;
    conn->receive_limit = OBEX_DEFAULT_RECEIVE_LIMIT;
}

extern "C" void ObexConnFree(ObexConn *conn) {
    pfree(conn->reassembly);
    conn->reassembly = nullptr;
    conn->received = 0;
    pfree(conn->pending.packet);
    conn->pending = ObexPending{};
}

extern "C" uint8_t ObexReceive(ObexConn *conn, uint8_t **packet, uint16_t *length, uint16_t data_length,
                               uint8_t *data) {
    // While a packet is partial, a chunk is a plain continuation and is not parsed. With total 200
    // and 120 received, a chunk of 100 gives take 80 and completes the packet.
    if (conn->reassembly != nullptr) {
        uint16_t total = obexPacketLength(conn->reassembly);
        uint16_t take = data_length < total - conn->received ? data_length : total - conn->received;
        memcpy(conn->reassembly + conn->received, data, take);  // bytes beyond the packet are dropped
        conn->received = static_cast<uint16_t>(conn->received + take);
        pfree(data);
        if (conn->received < total) return OBEX_RX_PARTIAL;
        *packet = conn->reassembly;
        *length = total;
        conn->reassembly = nullptr;
        conn->received = 0;
        return OBEX_RX_PACKET;
    }
    // A packet's length field is its first three bytes; one shorter than
    // those three bytes would have the finders read past it.
    if (data_length < OBEX_MIN_PACKET || obexPacketLength(data) < OBEX_MIN_PACKET) {
        // Read before data is freed, since refuse picks the response form by it. An empty chunk
        // has no opcode; 0 then selects the plain response.
        uint8_t opcode = data_length != 0 ? data[0] : 0;
        pfree(data);
        refuse(conn, opcode);
        return OBEX_RX_REFUSED;
    }
    uint16_t total = obexPacketLength(data);
    if (total <= data_length) {
        *packet = data;
        *length = total;
        return OBEX_RX_PACKET;
    }
    if (total > conn->receive_limit) {
        uint8_t opcode = data[0];
        pfree(data);
        refuse(conn, opcode);
        return OBEX_RX_REFUSED;
    }
    conn->reassembly = new_packet(total);
    memcpy(conn->reassembly, data, data_length);
    conn->received = data_length;
    pfree(data);
    return OBEX_RX_PARTIAL;
}

// The packet is taken over whatever the result: after FALSE it is already freed.
extern "C" uint8_t ObexSend(ObexConn *conn, uint16_t length, uint8_t *packet) {
    if (conn->pending.packet != nullptr) {
        pfree(packet);
        return FALSE;
    }
    if (!conn->ready) {
        conn->pending = ObexPending{packet, length, 0};
        return TRUE;
    }
    conn->ready = 0;
    if (length > conn->send_slice) {
        // The packet stays in pending as the source of later slices, so the request gets a copy of
        // its part. With a slice of 1012, 2500 bytes go out as 1012 here, then 1012 and 476 from
        // ObexSendNext.
        conn->pending = ObexPending{packet, length, conn->send_slice};
        post_slice(conn, conn->send_slice, static_cast<uint8_t *>(pmemdup(packet, conn->send_slice)));
    } else {
        post_slice(conn, length, packet);
    }
    return TRUE;
}

// After the last slice is posted, pending is empty but ready is still 0, so a new packet queues
// until the next confirmation.
extern "C" void ObexSendNext(ObexConn *conn) {
    ObexPending &p = conn->pending;
    if (p.packet == nullptr) {
        conn->ready = 1;
        return;
    }
    conn->ready = 0;
    uint16_t rest = static_cast<uint16_t>(p.total - p.sent);
    if (rest <= conn->send_slice && p.sent == 0) {
        // Queued while another request was out: it goes whole.
        post_slice(conn, rest, p.packet);
        p = ObexPending{};
        return;
    }
    uint16_t n = rest < conn->send_slice ? rest : conn->send_slice;
    // A later slice starts inside the buffer and cannot be given away as an allocation of its own,
    // hence the copy.
    post_slice(conn, n, static_cast<uint8_t *>(pmemdup(p.packet + p.sent, n)));
    p.sent = static_cast<uint16_t>(p.sent + n);
    if (p.sent >= p.total) {
        pfree(p.packet);
        p = ObexPending{};
    }
}

extern "C" uint8_t ObexSendResponse(ObexConn *conn, uint8_t code) {
    uint8_t *packet = new_packet(3);
    ObexPutLengthPrefix(packet, code, 3);
    return ObexSend(conn, 3, packet);
}

extern "C" uint8_t ObexSendConnectError(ObexConn *conn, uint8_t code, const char *text) {
    uint16_t length = static_cast<uint16_t>(7 + (text != nullptr ? ObexDescriptionSize(text) : 0));
    uint8_t *packet = new_packet(length);
    uint8_t *at = ObexPutLengthPrefix(packet, static_cast<uint8_t>(code | OBEX_FINAL), length);
    at = ObexPutConnectFields(at, conn->send_slice);
    if (text != nullptr) ObexPutDescription(at, text);
    return ObexSend(conn, length, packet);
}

extern "C" uint8_t ObexSendConnectResponse(ObexConn *conn, const char *description, uint16_t n, const uint8_t *who,
                                           uint32_t connection_id, uint8_t code) {
    // 7 for prefix and CONNECT fields, 5 for Connection ID, 3 + n for Who: 16 bytes without a
    // description make 31. The writers below check no bounds, so this sum must match what they
    // write.
    uint16_t length =
        static_cast<uint16_t>(7 + 5 + 3 + n + (description != nullptr ? ObexDescriptionSize(description) : 0));
    uint8_t *packet = new_packet(length);
    uint8_t *at = ObexPutLengthPrefix(packet, static_cast<uint8_t>(code | OBEX_FINAL), length);
    at = ObexPutConnectFields(at, conn->send_slice);
    at = ObexPutConnectionId(at, connection_id);
    at = ObexPutWho(at, who, n);
    if (description != nullptr) ObexPutDescription(at, description);
    return ObexSend(conn, length, packet);
}

extern "C" uint8_t ObexSendConnIdResponse(ObexConn *conn, uint8_t code, uint32_t connection_id) {
    uint8_t *packet = new_packet(8);
    ObexPutConnectionId(ObexPutLengthPrefix(packet, code, 8), connection_id);
    return ObexSend(conn, 8, packet);
}

extern "C" void ObexAnswerPortneg(const ObexConn *conn, const CM_PORTNEG_IND_T *ind) {
    RfcPortParams params = ind->port_params;
    if (ind->request == 1) params = RfcPortParams{7, 3, 0, 1, 2, 0, 0x11, 0x13, 0x3FFF};
    sched_post(CM_QUEUE, CM_PRIM, CmPortnegResBuild(conn->mux, conn->server_channel, &params));
}

