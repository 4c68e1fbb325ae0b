/*
 * Lets a user drive RFCOMM by messages: each call packs its arguments into a primitive and posts
 * it, and outcomes come back later as primitives on a queue. The plain calls post straight to
 * RFCOMM and, where replies need an address, take the queue from the caller. The rfc_if_ forms
 * name RFC_IF_QUEUE instead, so the interface task sees the replies first and flattens received
 * data. rfc_if_register_user has to come before them, because that task frees whatever arrives
 * while no user is known. Payload blocks and buffers belong to the primitive after the call, while
 * parameter structs are copied and stay with the caller.
 */
#pragma once
// RFCOMM request library and the interface task's wrappers for its one user.
#include <stdint.h>

#include "rfcomm_prim.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

// Optional in the start calls: a null pointer selects the builder's defaults, which differ between
// request and response.
typedef struct RfcStartParams {
    uint8_t baud_code;    // RFC_NO_BAUD: none
    uint16_t frame_size;  // 0: none
} RfcStartParams;

void rfc_if_register_user(QueueId queue, uint16_t value);
void rfc_register_req(QueueId queue);
void rfc_start_req(const BdAddr *device, uint16_t remote_psm, const RfcStartParams *params, QueueId queue);
void rfc_start_rsp(uint8_t mux, uint8_t accept, const RfcStartParams *params, QueueId queue);
void rfc_release_req(uint8_t mux);
void rfc_establish_req(uint8_t mux, uint8_t server_channel, uint8_t remote_channel);
void rfc_establish_rsp(uint8_t mux, uint8_t server_channel, uint8_t accept);
void rfc_dlc_release_req(uint8_t mux, uint8_t server_channel);
void rfc_fcon_req(uint8_t mux);
void rfc_fcoff_req(uint8_t mux);
void rfc_datawrite_req(uint8_t mux, uint8_t server_channel, uint16_t credits, uint16_t length, MBLK_T *block);
void rfc_datasend_req(uint8_t mux, uint8_t server_channel, uint16_t credits, uint16_t length, MBLK_T *block);
void rfc_control_req(uint8_t mux, uint8_t server_channel, uint8_t signals, uint8_t break_length);
void rfc_linestatus_req(uint8_t mux, uint8_t server_channel, uint8_t error_flag, uint8_t error_type);
void rfc_parneg_req(uint8_t mux, uint8_t server_channel, uint8_t remote_channel, const RfcPnParams *params);
void rfc_parneg_rsp(uint8_t mux, uint8_t server_channel, const RfcPnParams *params);
// A null params turns the call into a query, whatever query says.
void rfc_portneg_req(uint8_t mux, uint8_t server_channel, uint8_t remote_channel, uint8_t query,
                     const RfcPortParams *params);
void rfc_portneg_rsp(uint8_t mux, uint8_t server_channel, const RfcPortParams *params);
// data is handed over, not copied, and is released with the primitive.
void rfc_test_req(uint8_t mux, uint16_t length, uint8_t *data);

// The connection manager's forms: replies come back through RFC_IF_QUEUE,
// data goes in as one buffer that the block takes over.
void rfc_if_register_req(void);
void rfc_if_start_req(const BdAddr *device, uint16_t remote_psm, const RfcStartParams *params);
void rfc_if_start_rsp(uint8_t mux, uint8_t accept, const RfcStartParams *params);
// buffer must come from the allocator that pfree serves; with length 0 it is freed at once and
// only the credits travel.
void rfc_if_datawrite_req(uint8_t mux, uint8_t server_channel, uint16_t credits, uint16_t length, uint8_t *buffer);
void rfc_if_datasend_req(uint8_t mux, uint8_t server_channel, uint16_t credits, uint16_t length, uint8_t *buffer);
// The rest forward to the builders unchanged.
void rfc_if_release_req(uint8_t mux);
void rfc_if_establish_req(uint8_t mux, uint8_t server_channel, uint8_t remote_channel);
void rfc_if_establish_rsp(uint8_t mux, uint8_t server_channel, uint8_t accept);
void rfc_if_dlc_release_req(uint8_t mux, uint8_t server_channel);
void rfc_if_fcon_req(uint8_t mux);
void rfc_if_fcoff_req(uint8_t mux);
void rfc_if_control_req(uint8_t mux, uint8_t server_channel, uint8_t signals, uint8_t break_length);
void rfc_if_parneg_req(uint8_t mux, uint8_t server_channel, uint8_t remote_channel, const RfcPnParams *params);
void rfc_if_parneg_rsp(uint8_t mux, uint8_t server_channel, const RfcPnParams *params);
void rfc_if_portneg_req(uint8_t mux, uint8_t server_channel, uint8_t remote_channel, uint8_t query,
                        const RfcPortParams *params);
void rfc_if_portneg_rsp(uint8_t mux, uint8_t server_channel, const RfcPortParams *params);

#ifdef __cplusplus
}
#endif
