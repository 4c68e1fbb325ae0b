#pragma once
// One OBEX connection over an RFCOMM connection of the connection manager:
// reassembly of received packets and sending in slices, one data request
// outstanding at a time.

#include <stdint.h>

#include "cm_prim.h"
#include "save_queue.h"

#ifdef __cplusplus
extern "C" {
#endif

#define OBEX_DEFAULT_SEND_SLICE 1012u
#define OBEX_DEFAULT_RECEIVE_LIMIT 255u

typedef struct ObexPending {
    uint8_t *packet;  // owned; null when nothing waits
    uint16_t total;
    uint16_t sent;
} ObexPending;

typedef struct ObexConn {
    uint8_t mux;             // RFCOMM connection id
    uint8_t server_channel;
    uint8_t ready;           // no data request outstanding
    uint16_t received;       // bytes of the packet being reassembled
    uint8_t *reassembly;     // owned; null without a partial packet
    uint16_t send_slice;     // the most one data request carries
    uint16_t receive_limit;  // the longest packet accepted
    ObexPending pending;
} ObexConn;

// What ObexReceive did with the data.
enum ObexReceiveResult {
    OBEX_RX_PARTIAL = 0,  // kept, or dropped with nothing to hand out
    OBEX_RX_PACKET = 1,   // a whole packet is handed out
    OBEX_RX_REFUSED = 2,  // a packet was refused (answered as the peer is told) and dropped
};

// Empty: ready, default slice and limit, nothing pending or partial.
void ObexConnReset(ObexConn *conn);
// Frees the partial and the pending packet.
void ObexConnFree(ObexConn *conn);

// Takes the data of one CM_DATA_IND (owned). On OBEX_RX_PACKET *packet is a
// whole packet of *length bytes (at least 3), the caller's to free.
uint8_t ObexReceive(ObexConn *conn, uint8_t **packet, uint16_t *length, uint16_t data_length, uint8_t *data);
// Sends or queues the owned packet; FALSE when it had to be dropped
// because another one is pending.
uint8_t ObexSend(ObexConn *conn, uint16_t length, uint8_t *packet);
// On CM_DATA_CFM: the next slice, or ready.
void ObexSendNext(ObexConn *conn);

// {code, 00 03}.
uint8_t ObexSendResponse(ObexConn *conn, uint8_t code);
// A CONNECT response {code | 0x80, length, 0x10, 0x00, the send slice} with a
// Description of the text.
uint8_t ObexSendConnectError(ObexConn *conn, uint8_t code, const char *text);
// A CONNECT response with Connection ID, Who (n bytes) and, when given, a
// Description.
uint8_t ObexSendConnectResponse(ObexConn *conn, const char *description, uint16_t n, const uint8_t *who,
                                uint32_t connection_id, uint8_t code);
// {code, 00 08, CB, id}; callers give the final bit.
uint8_t ObexSendConnIdResponse(ObexConn *conn, uint8_t code, uint32_t connection_id);

// The port negotiation of the phone-book managers: a request that only asks
// is answered with 7, 3, 0, 1, 2, 0, 0x11, 0x13 and mask 0x3FFF; otherwise
// the peer's values are taken as given.
void ObexAnswerPortneg(const ObexConn *conn, const CM_PORTNEG_IND_T *ind);

#ifdef __cplusplus
}
#endif
