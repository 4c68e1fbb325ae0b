#pragma once
// The AV manager task (avInit, avHandler, avDeinit in tasks.h): what it offers the signalling and media halves, and
// what it calls of them.
//
// Ownership: a request or connection-manager primitive handed to a half
// stays the manager's. Whatever buffer is still attached to it when the
// half returns is freed with the record, so a half that keeps a buffer (or
// frees it itself) clears the pointer; a half that keeps the record itself
// calls avTakeCurrent first.

#include <stdint.h>

#include "av_instance.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- offered by the manager ----

// The upstream primitive goes to the stream queue when one is registered,
// else to the application queue; with neither it is dropped.
void avSendUpstream(AV_INSTANCE_T *av, void *primitive);
// Always to the application queue.
void avSendToApp(AV_INSTANCE_T *av, void *primitive);
// AV_STATUS_IND to the stream queue, when one is registered.
void avSendStatus(AV_INSTANCE_T *av, uint8_t connection_id, uint16_t prim_type, uint16_t role);
// The record being handled stays alive after the handler returns.
void avTakeCurrent(AV_INSTANCE_T *av);
// TRUE when the command was moved to the connection's deferred queue
// because the link is not active (the record is then the manager's).
uint8_t avDeferCommand(AV_INSTANCE_T *av, uint8_t connection_id, void *request);
void avPostCm(void *request);
void avRequestLinkMode(uint16_t cid, uint8_t mode);
void avCloseChannel(uint16_t cid);
// Issues an accept for a signalling channel when the activations want one.
void avAcceptWhenNeeded(AV_INSTANCE_T *av);
// 0x110D while an audio record is registered, else 0x1305.
uint16_t avMediaProfile(const AV_INSTANCE_T *av);
void avReleaseConnection(AV_INSTANCE_T *av, uint8_t connection_id);
// A received media packet becomes AV_STREAM_DATA_IND (the payload moves
// into it).
void avMediaReceive(AV_INSTANCE_T *av, uint8_t stream_handle, CM_L2CA_DATA_IND_T *ind);

// ---- implemented by the signalling half ----

void avSignalSendCommand(AV_INSTANCE_T *av, void *request);   // requests 5 to 15
void avSignalSendResponse(AV_INSTANCE_T *av, void *response);  // requests 24 to 34
void avSignalReceive(AV_INSTANCE_T *av, uint8_t connection_id, CM_L2CA_DATA_IND_T *ind);
void avSignalDataSent(AV_INSTANCE_T *av, uint8_t connection_id);

// ---- implemented by the stream and media half ----

void avStreamSendMedia(AV_INSTANCE_T *av, AV_STREAM_DATA_REQ_T *request);
void avMediaDataSent(AV_INSTANCE_T *av, uint8_t stream_handle);
// CM_L2CA_CONNECT_CFM for the peer of a connected connection, or while a
// stream waits in state 14.
void avMediaConnectCfm(AV_INSTANCE_T *av, CM_L2CA_CONNECT_CFM_T *cfm);
// CM_L2CA_CONNECT_ACCEPT_CFM for the peer of a connected connection, or
// while a stream waits in state 13.
void avMediaAcceptCfm(AV_INSTANCE_T *av, CM_L2CA_CONNECT_CFM_T *cfm);
void avMediaCancelAcceptCfm(AV_INSTANCE_T *av, CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM_T *cfm);
void avMediaClosed(AV_INSTANCE_T *av, uint8_t stream_handle, CM_L2CA_CID_RESULT_T *ind);
void avStreamRelease(AV_INSTANCE_T *av, uint8_t stream_handle);

#ifdef __cplusplus
}
#endif
