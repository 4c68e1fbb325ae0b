/*
 * Defines the messages that pass between an RFCOMM user and the protocol task, and the codes they
 * carry. A user first sends init, register and start requests, which name a queue; later requests
 * address a multiplexer by its id and a DLC by that id plus the server channel. Answers and events
 * come back as upstream records, with the queue in front of the same id and channel. Several
 * layouts serve more than one primitive, so the type field must be read before the other fields
 * are trusted to mean anything. Records with pointers own what they point to until it is taken,
 * and rfc_free_prim releases the rest.
 */
#pragma once
// RFCOMM primitives: requests of the user and upstream records, heap records
// whose first field is the u16 type (class RFCOMM_PRIM). Upstream records
// carry their destination queue second. The server channel is always the
// local one.

#include <stdint.h>

#include "cmn.h"
#include "mblk.h"

#ifdef __cplusplus
extern "C" {
#endif

// REQ and RSP values travel down from the user, IND and CFM values travel up. The struct comments
// below refer to these numbers, for example 18 and 21 share RFC_MUX_REQ_T, so renumbering means
// changing those comments too.
enum RfcPrimType {
    RFC_INIT_REQ = 1,
    RFC_INIT_CFM = 2,
    RFC_REGISTER_REQ = 3,
    RFC_REGISTER_CFM = 4,
    RFC_START_REQ = 5,
    RFC_START_RSP = 6,
    RFC_START_IND = 7,
    RFC_START_CFM = 8,
    RFC_START_COMPLETE_IND = 9,
    RFC_RELEASE_REQ = 10,
    RFC_RELEASE_IND = 11,
    RFC_ESTABLISH_REQ = 12,
    RFC_ESTABLISH_RSP = 13,
    RFC_ESTABLISH_IND = 14,
    RFC_ESTABLISH_CFM = 15,
    RFC_DLC_RELEASE_REQ = 16,
    RFC_DLC_RELEASE_IND = 17,
    RFC_FCON_REQ = 18,
    RFC_FCON_IND = 19,
    RFC_FCON_CFM = 20,
    RFC_FCOFF_REQ = 21,
    RFC_FCOFF_IND = 22,
    RFC_FCOFF_CFM = 23,
    RFC_DATAWRITE_REQ = 24,
    RFC_DATAREAD_IND = 25,
    RFC_DATASEND_REQ = 26,
    RFC_DATAWRITE_CFM = 27,
    RFC_CONTROL_REQ = 28,
    RFC_CONTROL_IND = 29,
    RFC_LINESTATUS_REQ = 30,
    RFC_LINESTATUS_IND = 31,
    RFC_PARNEG_REQ = 32,
    RFC_PARNEG_RSP = 33,
    RFC_PARNEG_IND = 34,
    RFC_PARNEG_CFM = 35,
    RFC_PORTNEG_REQ = 36,
    RFC_PORTNEG_RSP = 37,
    RFC_PORTNEG_IND = 38,
    RFC_PORTNEG_CFM = 39,
    RFC_TEST_REQ = 40,
    RFC_TEST_CFM = 41,
    RFC_NSC_IND = 42,
};

// Results and reasons of confirmations and release indications.
enum RfcResult : uint8_t {
    RFC_SUCCESS = 0,
    RFC_PENDING = 1,
    RFC_RELEASED_BY_PEER = 8,
    RFC_LINK_LOST = 9,
    // The receive path puts this code in the event's reason when a DM frame arrives for an
    // existing DLC.
    RFC_DM_RECEIVED = 17,
    RFC_BUSY = 18,
    RFC_NO_RESOURCES = 19,
    RFC_FRAME_TOO_LONG = 20,
    RFC_DLC_ALREADY_OPEN = 21,
    RFC_WRONG_STATE = 32,
    RFC_UNREGISTERED_CHANNEL = 33,
    RFC_CANCELLED = 35,
    RFC_INVALID_PARAMETERS = 38,
    RFC_CREDIT_ERROR = 40,
    RFC_MUX_OPEN = 41,
    RFC_TIMEOUT = 48,
    // Hex 22 is decimal 34, so this value lies between RFC_UNREGISTERED_CHANNEL (33) and
    // RFC_CANCELLED (35) and collides with neither.
    RFC_UNKNOWN_MUX = 0x22,
};

#define RFC_NO_BAUD 0xFFu
#define RFC_USER_QUEUE 0xFFFFu  // reply queue of a start: the user queue

// Embedded by value in the request, the response and the upstream record of a parameter
// negotiation, so it needs no release of its own and a change here alters the layout of all three.
typedef struct RfcPnParams {
    uint16_t frame_size;
    uint8_t credit_flow;
    uint16_t credits;
} RfcPnParams;

// ---- requests ----

typedef struct RFC_INIT_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint16_t value;
} RFC_INIT_REQ_T;

typedef struct RFC_REGISTER_REQ_T {
    uint16_t type;
    uint16_t queue;
} RFC_REGISTER_REQ_T;

// The peer is named by its address, as this record has no multiplexer id. The confirmation carries
// both the address and the id, which lets the user match the two and use the id from then on.
typedef struct RFC_START_REQ_T {
    uint16_t type;
    BdAddr bd_addr;
    uint16_t remote_psm;
    uint8_t baud_code;
    uint8_t spare;
    uint16_t max_frame;
    uint16_t queue;
} RFC_START_REQ_T;

typedef struct RFC_START_RSP_T {
    uint16_t type;
    uint8_t mux;
    uint8_t accept;
    uint8_t baud_code;
    uint8_t spare;
    uint16_t frame_size;
    uint16_t queue;
} RFC_START_RSP_T;

typedef struct RFC_MUX_REQ_T {  // 10 release, 18 FCon, 21 FCoff
    uint16_t type;
    uint8_t mux;
} RFC_MUX_REQ_T;

// Both channels are needed here: server_channel is the local one, so the peer's must come
// separately. The response and the release request have no remote channel and name the DLC by mux
// and server_channel.
typedef struct RFC_ESTABLISH_REQ_T {
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    uint8_t remote_channel;
} RFC_ESTABLISH_REQ_T;

typedef struct RFC_ESTABLISH_RSP_T {
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    uint8_t accept;
} RFC_ESTABLISH_RSP_T;

typedef struct RFC_DLC_REQ_T {  // 16 DLC release
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
} RFC_DLC_REQ_T;

// The record owns the block behind data, so a request that is thrown away has to go through
// rfc_free_prim; freeing the record alone would leak the block.
typedef struct RFC_DATAWRITE_REQ_T {  // 24 and 26
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    uint16_t credits;
    uint16_t length;
    MBLK_T *data;  // one block; null for a credit-only write
} RFC_DATAWRITE_REQ_T;

typedef struct RFC_CONTROL_REQ_T {  // 28, and the upstream 29 after the queue
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    uint8_t signals;
    uint8_t break_length;
} RFC_CONTROL_REQ_T;

typedef struct RFC_LINESTATUS_REQ_T {
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    uint8_t error_flag;
    uint8_t error_type;
} RFC_LINESTATUS_REQ_T;

typedef struct RFC_PARNEG_REQ_T {
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    uint8_t remote_channel;
    RfcPnParams params;
} RFC_PARNEG_REQ_T;

typedef struct RFC_PARNEG_RSP_T {
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    RfcPnParams params;
} RFC_PARNEG_RSP_T;

typedef struct RFC_PORTNEG_REQ_T {
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    uint8_t remote_channel;
    uint8_t query;
    RfcPortParams params;
} RFC_PORTNEG_REQ_T;

typedef struct RFC_PORTNEG_RSP_T {
    uint16_t type;
    uint8_t mux;
    uint8_t server_channel;
    RfcPortParams params;
} RFC_PORTNEG_RSP_T;

// Here data is a plain byte buffer and not an MBLK_T, so length is the one source of its size.
typedef struct RFC_TEST_REQ_T {
    uint16_t type;
    uint8_t mux;
    uint16_t length;
    uint8_t *data;
} RFC_TEST_REQ_T;

// ---- upstream ----

typedef struct RFC_UP_T {
    // The common head of the upstream records. Code that just routes a record can read type and
    // queue through this view, which holds as long as each upstream struct keeps these two fields
    // first and in this order.
    uint16_t type;
    uint16_t phandle;
} RFC_UP_T;

typedef struct RFC_INIT_CFM_T {
    uint16_t type;
    uint16_t phandle;
    uint16_t value;
} RFC_INIT_CFM_T;

typedef struct RFC_REGISTER_CFM_T {
    uint16_t type;
    uint16_t phandle;
    uint8_t server_channel;
    uint8_t accept;
} RFC_REGISTER_CFM_T;

typedef struct RFC_START_IND_T {  // 7 and 8
    uint16_t type;
    uint16_t phandle;
    BdAddr bd_addr;
    uint8_t mux;
    uint8_t result;  // spare in 7
    uint8_t baud_code;
    uint8_t spare;
    uint16_t frame_size;
} RFC_START_IND_T;
typedef RFC_START_IND_T RFC_START_CFM_T;

// Unlike the start indication this has no address, so the user has to know the peer from the
// multiplexer id.
typedef struct RFC_START_COMPLETE_IND_T {
    uint16_t type;
    uint16_t phandle;
    uint8_t mux;
    uint8_t result;
    uint8_t baud_code;
    uint8_t spare;
    uint16_t frame_size;
} RFC_START_COMPLETE_IND_T;

typedef struct RFC_MUX_IND_T {  // 11 (with reason), 19, 20, 22, 23
    uint16_t type;
    uint16_t phandle;
    uint8_t mux;
    // Has a meaning for type 11 alone; for 19 and 22 the receive path fills in the multiplexer id
    // and leaves this byte as allocated.
    uint8_t reason;
} RFC_MUX_IND_T;

typedef struct RFC_DLC_IND_T {  // 14, 15 and 17 (result / reason), 27
    uint16_t type;
    uint16_t phandle;
    uint8_t mux;
    uint8_t server_channel;
    uint8_t result;
} RFC_DLC_IND_T;

// Which of the two pointers is filled depends on who sent the record, so a receiver must read the
// one that belongs to its stage.
typedef struct RFC_DATAREAD_IND_T {
    uint16_t type;
    uint16_t phandle;
    uint8_t mux;
    uint8_t server_channel;
    uint16_t credits;
    uint16_t length;
    MBLK_T *data;     // from RFCOMM: the chain
    uint8_t *buffer;  // from the interface task: one heap buffer (null when empty)
} RFC_DATAREAD_IND_T;

// The layout matches the control and line status requests with the queue put in, and the type
// decides how the two value bytes are read.
typedef struct RFC_SIGNAL_IND_T {  // 29 control, 31 line status
    uint16_t type;
    uint16_t phandle;
    uint8_t mux;
    uint8_t server_channel;
    uint8_t value1;  // signals / error flag
    uint8_t value2;  // break / error type
} RFC_SIGNAL_IND_T;

typedef struct RFC_PARNEG_IND_T {  // 34 and 35
    uint16_t type;
    uint16_t phandle;
    uint8_t mux;
    uint8_t server_channel;
    RfcPnParams params;
} RFC_PARNEG_IND_T;

typedef struct RFC_PORTNEG_IND_T {  // 38 and 39
    uint16_t type;
    uint16_t phandle;
    uint8_t mux;
    uint8_t server_channel;
    uint8_t query;
    RfcPortParams params;
} RFC_PORTNEG_IND_T;

typedef struct RFC_TEST_CFM_T {
    uint16_t type;
    uint16_t phandle;
    uint8_t mux;
    uint16_t length;
    uint8_t *data;
} RFC_TEST_CFM_T;

typedef struct RFC_NSC_IND_T {
    uint16_t type;
    uint16_t phandle;
    uint8_t mux;
    // The bare command type, already shifted clear of the two flag bits of the received byte; the
    // command/response flag is kept apart in cr.
    uint8_t command_type;
    uint16_t cr;
} RFC_NSC_IND_T;

// Frees a primitive with what it carries (data chains, buffers).
void rfc_free_prim(void *prim);

#ifdef __cplusplus
}
#endif
