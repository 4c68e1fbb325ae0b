#pragma once
// SDP server: the record database, the connections of remote searchers on
// PSM 1 and the request handling. Runs on the scheduler thread only.

#include <stdint.h>

#include "cmn.h"
#include "l2cap_prim.h"
#include "scheduler.h"
#include "sdp_prim.h"

#ifdef __cplusplus
extern "C" {
#endif

#define SDP_PSM 1u
#define SDP_MIN_MTU 48u
#define SDP_FIRST_HANDLE 0x00010000u

typedef struct SdpRecord {
    struct SdpRecord *next;
    uint16_t length;         // of data
    uint8_t handle_attr[8];  // 09 00 00 0A and the handle, big-endian
    uint8_t *data;           // attribute pairs, owned
} SdpRecord;

typedef struct SdpServerConn {
    struct SdpServerConn *next, *prev;
    BdAddr bd_addr;
    uint16_t cid;
    uint8_t state;
    uint16_t local_mtu, remote_mtu;
    uint8_t *request;
    uint16_t request_length;
    uint8_t *response;  // waiting for the previous write's confirmation
    uint16_t response_length;
    uint8_t write_outstanding;
    uint16_t transaction_id;
    // Pending answer: the request kind it answers, the found handles of a
    // ServiceSearch or the whole attribute list, and what was sent of it.
    uint8_t pending_pdu;
    uint32_t *handles;
    uint16_t handle_count, handles_sent;
    uint8_t *list;
    uint16_t list_length, list_sent;
    uint16_t limit;
    uint16_t peer_error;
    uint8_t error_flag;
    uint16_t error_code;
    uint8_t config_requested, config_confirmed, peer_configured;
    uint8_t continuation_pending;
} SdpServerConn;

// Database.
void sdp_db_init(void);
void sdp_db_free(void);
const SdpRecord *sdp_db_first(void);
const SdpRecord *sdp_db_find(uint32_t handle);
uint32_t sdp_record_handle(const SdpRecord *record);
uint32_t sdp_db_state(void);  // the ServiceDatabaseState value
void sds_register(const SDS_REGISTER_REQ_T *req);  // takes over the record buffer
void sds_unregister(const SDS_UNREGISTER_REQ_T *req);
void sds_config(uint16_t mtu);
uint16_t sdp_server_mtu(void);

// Connections and the server task.
void sdp_server_init(void);
void sdp_server_free_all(void);
void sdp_server_handler(void **instance);
void sdp_server_deinit(void **instance);

// Answers a peer's configuration request as both SDP sides do: its MTU
// option is what the peer receives; only best-effort QoS is accepted.
void sdp_answer_config_ind(const L2CA_CONFIG_IND_T *ind, uint16_t *remote_mtu,
                           uint8_t *peer_configured);

// Request handling on an open connection: validates the PDU and answers it.
// Takes over the request buffer.
void sdp_server_request(SdpServerConn *conn, uint8_t *pdu, uint16_t length);
// Writes a response now, or keeps it until the outstanding write is confirmed.
void sdp_server_send(SdpServerConn *conn, uint8_t *pdu, uint16_t length);
void sdp_server_drop_pending(SdpServerConn *conn);
// Set when the search manager stops serving a projection search.
extern TimerId sdp_projection_timer;

#ifdef __cplusplus
}
#endif
