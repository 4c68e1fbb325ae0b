#pragma once
// RFCOMM side of the connection manager: the connection records, their
// lookups and the steps the set-up, data, release and SCO handlers call of
// each other. All of it runs on the scheduler thread.

#include "cm_data.h"

#ifdef __cplusplus
extern "C" {
#endif

#define CM_RFC_NOT_FOUND 0xFFu
#define CM_RFC_LAYER_NONE 0u
#define CM_RFC_LAYER_DM 2u
#define CM_RFC_LAYER_RFCOMM 4u
#define CM_RFC_PROTOCOL 1u  // security registrations: RFCOMM server channel

// Frame sizes: the largest a multiplexer starts with, the largest in use.
#define CM_RFC_START_FRAME 1013u
#define CM_RFC_LARGEST_FRAME 1012u
// Credits: offered in the PN, owed from the PN until the connect confirm.
#define CM_RFC_PN_CREDITS 7u
#define CM_RFC_CREDITS_AT_CONNECT 18u

// ---- records ----

// Empties a record: it is free again. A running accept timer is stopped.
void cmRfcClearRecord(CmData *cm, CmRfcConnection *r);
// Fills a record taken by a connect or an accept request.
void cmRfcSetUpRecord(CmData *cm, CmRfcConnection *r, uint16_t queue, uint8_t server_channel,
                      uint8_t remote_channel, const BdAddr *addr, uint16_t max_frame_size_plus_one);
CmRfcConnection *cmRfcRecord(CmData *cm, uint8_t index);  // null for 255
uint8_t cmRfcIndexOf(const CmData *cm, const CmRfcConnection *r);

// Lookups: the index of the first matching record from record 0, or 255.
uint8_t cmRfcFindFree(const CmData *cm);
uint8_t cmRfcFindByChannelMux(const CmData *cm, uint8_t server_channel, uint8_t mux);
uint8_t cmRfcFindListening(const CmData *cm, uint8_t server_channel);
uint8_t cmRfcFindByMux(const CmData *cm, uint8_t mux);
uint8_t cmRfcFindLiveMuxOnChannel(const CmData *cm, uint8_t server_channel);
uint8_t cmRfcFindCancelTimer(const CmData *cm, uint8_t server_channel);
// No record on the multiplexer is in connectAcceptFinal_s.
uint8_t cmRfcNoAcceptFinalOnMux(const CmData *cm, uint8_t mux);
// No record on the multiplexer uses another channel than server_channel.
uint8_t cmRfcMuxOnlyOnChannel(const CmData *cm, uint8_t mux, uint8_t server_channel);

// The device has a connected RFCOMM, L2CAP or BNEP connection.
uint8_t cmRfcDeviceHasConnection(const CmData *cm, const BdAddr *addr);
// Frees the record's SCO slot (the slot entry goes back to 0xFFFF).
void cmRfcFreeScoSlot(CmData *cm, CmRfcConnection *r);

// The result of the operation in progress := code, reason, layer.
void cmRfcSetResult(CmData *cm, uint8_t result, uint8_t reason, uint8_t layer);

// ---- multiplexers and DLCs ----

// rfc_dlc_release_req; the ACL entry's closing channel := server_channel.
void cmRfcCloseDlc(CmData *cm, uint8_t mux, uint8_t server_channel);
// rfc_release_req; the ACL entry forgets the multiplexer and its timer.
void cmRfcReleaseMux(CmData *cm, uint8_t mux);

// ---- outgoing connect ----

// The RFCOMM part of a connect, after the link is usable.
void cmRfcStartConnect(CmData *cm, CmRfcConnection *r);
// PN on a multiplexer that is already up.
void cmRfcNegotiate(CmData *cm, CmRfcConnection *r);
// Ends a connect: report now, or after the device's link policy is written.
void cmRfcFinishConnect(CmData *cm);
// CM_CONNECT_CFM for the current record with the given result; ends the
// operation and releases the application gate.
void cmRfcReportConnect(CmData *cm, uint8_t result, uint8_t reason, uint8_t layer);
// Pairing-repair resumption: the start or the establish failed for good.
void cmRfcConnectFailedAtStart(CmData *cm, CmRfcConnection *r, uint8_t reason);
void cmRfcConnectFailedAtEstablish(CmData *cm, CmRfcConnection *r);
// Pairing-repair resumption: the multiplexer start again.
void cmRfcRestartStart(CmData *cm, CmRfcConnection *r);
// The link of a record in connectInit_s is usable (mode change or cached
// paging parameters done): the RFCOMM part starts, or a cancel ends it.
void cmRfcLinkReady(CmData *cm, CmRfcConnection *r);
// Asks for the device's link settings to be written for the operation in
// progress (CM_WRITE_LINK_POLICY_REQ); cmRfcLinkPolicyWritten follows.
void cmRfcPostLinkPolicy(const BdAddr *addr);
// The link settings of the current operation's device are written: the
// connect reports, or the accept finishes; the DM gate is given back.
void cmRfcLinkPolicyWritten(CmData *cm, uint8_t status);

// The ACL link of the device closed: a connect that waited for its
// multiplexer to go starts again, one waiting for a pairing repair fails.
void cmRfcAclLost(CmData *cm, const BdAddr *addr);

// ---- incoming connect ----

// CM_CONNECT_ACCEPT_CFM for the record; ends the accept.
void cmRfcFinishAccept(CmData *cm, CmRfcConnection *r, uint8_t result, uint8_t reason, uint8_t layer);
// Records in timeOut go on once no incoming start is unfinished.
void cmRfcDeferredTimeoutCheck(CmData *cm);
// The scan-enable step for an RFCOMM accept (or its cancel) finished.
void cmRfcConnectableDone(CmData *cm, uint8_t status);

// The record is connected: connected_s, the role switch a second link
// needs, then what waited for the confirm.
void cmRfcConnected(CmData *cm, CmRfcConnection *r);

// Delivers what waited for the confirm: the held modem status, the first
// data indication, the owed credits.
void cmRfcDeliverHeld(CmData *cm, CmRfcConnection *r);

#ifdef __cplusplus
}
#endif
