#pragma once
// Synchronous (SCO/eSCO) links of the connection manager: the candidate
// list built from a profile's parameter sets, the slot table, the set-up of
// an RFCOMM or L2CAP connection's link and what each connection is told of
// its link's results. The RFCOMM and L2CAP request handlers do their checks
// and then call cmRfcScoConnectReqHandler / cmL2caScoConnectReqHandler.

#include "cm_data.h"
#include "dm_prim.h"

#ifdef __cplusplus
extern "C" {
#endif

// Who the SCO or link operation in progress belongs to.
enum CmScoOwnerKind {
    CM_SCO_OWNER_RFCOMM = 0,
    CM_SCO_OWNER_L2CAP = 1,
    CM_SCO_OWNER_BNEP = 2,
    CM_SCO_OWNER_ROLE_SWITCH = 3,
    CM_SCO_OWNER_MODE_CHANGE = 5,
};

#define CM_SCO_NO_OP 255u

// Origin of a CM_SCO_CONNECT_CFM: 2 a device-manager result, 3 the set-up
// ended before the device manager was asked (vendor step failed, no
// packet type left, the connection already has SCO).
enum { CM_SCO_ORIGIN_NONE = 0, CM_SCO_ORIGIN_CHECKS = 1, CM_SCO_ORIGIN_DM = 2, CM_SCO_ORIGIN_SETUP = 3 };

// The current packet-type word of a candidate list with its parameters.
typedef struct EscoChoice {
    uint16_t packet_type;
    uint32_t tx_bandwidth;
    uint32_t rx_bandwidth;
    uint16_t max_latency;
    uint16_t voice_settings;
    uint8_t retx_effort;
} EscoChoice;

// Frees the old list, then keeps one candidate per parameter set (20-byte
// entries) that has a packet type both feature sets allow. TRUE when at
// least one set was kept.
uint8_t EscoCandidateListBuild(EscoCandidateList *list, const uint8_t *param_list, uint16_t list_bytes,
                               const uint8_t local_features[CM_FEATURE_BYTES],
                               const uint8_t remote_features[CM_FEATURE_BYTES]);
void EscoCandidateListFree(EscoCandidateList *list);
// First word of the first candidate; FALSE when the list is empty.
uint8_t EscoCandidateFirst(EscoCandidateList *list, EscoChoice *out);
// The word in use; FALSE when none is left.
uint8_t EscoCandidateCurrent(const EscoCandidateList *list, EscoChoice *out);
// The next word of the candidate, else the first of the next candidate.
uint8_t EscoCandidateNext(EscoCandidateList *list, EscoChoice *out);
// The first word of the next candidate whose words carry none of the SCO
// packet types (HV1-HV3).
uint8_t EscoCandidateNextEsco(EscoCandidateList *list, EscoChoice *out);

uint8_t ScoResultFromHci(uint8_t status);
// Connected RFCOMM and L2CAP connections that hold an SCO link.
uint8_t ScoLinkCount(const CmData *cm);

// Slot table: a requested slot (0 none, 1-4, 255 any) reserved for a
// connection. Returns the slot taken (0 for none asked) or 0xFF when the
// request cannot be met; taken_slot_busy tells a taken slot from none free.
uint8_t cmScoSlotReserve(CmData *cm, uint8_t requested, uint8_t accept_flag, uint8_t *taken_slot_busy);
void cmScoSlotFree(CmData *cm, uint8_t slot);

// Outgoing set-up of a checked connection (DM gate held, slot reserved,
// candidate list built): the vendor step, then dm_sync_connect.
void cmRfcScoConnectReqHandler(CmData *cm, uint8_t index);
void cmL2caScoConnectReqHandler(CmData *cm, uint8_t index);

// ---- what a connection is told of its link (DM gate released here when
// the set-up or renegotiation it held ends) ----

// End of an outgoing set-up: cfm null for an end before the device manager
// was asked; the result is the CM result.
void cmRfcScoConnectDone(CmData *cm, CmRfcConnection *r, uint8_t result, const DM_SYNC_CONNECT_CFM_T *cfm);
void cmL2caScoConnectDone(CmData *cm, CmL2caConnection *r, uint8_t result, const DM_SYNC_CONNECT_CFM_T *cfm);
// Completion of an accepted incoming link.
void cmRfcScoAcceptDone(CmData *cm, CmRfcConnection *r, const DM_SYNC_CONNECT_CFM_T *cfm);
void cmL2caScoAcceptDone(CmData *cm, CmL2caConnection *r, const DM_SYNC_CONNECT_CFM_T *cfm);
// The link went: local when it answers our own disconnect request.
void cmRfcScoDisconnected(CmData *cm, CmRfcConnection *r, uint8_t status, uint8_t reason, uint8_t local);
void cmL2caScoDisconnected(CmData *cm, CmL2caConnection *r, uint8_t status, uint8_t reason, uint8_t local);
// New parameters: confirm (our renegotiation) or indication (the peer's).
void cmRfcScoRenegotiated(CmData *cm, CmRfcConnection *r, uint8_t confirm, uint8_t result);
void cmL2caScoRenegotiated(CmData *cm, CmL2caConnection *r, uint8_t confirm, uint8_t result);

// 0x8042 of the vendor step (variable 0x481C).
void cmScoVendorAnswer(CmData *cm, uint16_t sequence, uint16_t status);

#ifdef __cplusplus
}
#endif
