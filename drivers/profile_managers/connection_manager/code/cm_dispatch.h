#pragma once
// How the handler families plug into the connection manager's dispatch:
// each family hands over the rows of the CM request types (0-158), of the
// device-manager upstream types (class DM_PRIM) and of the RFCOMM upstream
// types (class RFCOMM_PRIM) it handles. A type that no row names is
// dropped; on a gate the gate is released again. An upstream handler that
// leaves the message in currentMessage has it freed after it returns.

#include "cm_data.h"

#ifdef __cplusplus
extern "C" {
#endif

// Task, gates, start-up vendor exchange, link requests and start-up chain.
CmHandlerRows cmLinkRequestRows(void);
CmHandlerRows cmLinkRequestDmUpRows(void);
CmHandlerRows cmLinkRequestRfcUpRows(void);
// Device-manager side and BNEP / link events.
CmHandlerRows cmDmSideRequestRows(void);
CmHandlerRows cmDmSideDmUpRows(void);
CmHandlerRows cmBnepRequestRows(void);
CmHandlerRows cmBnepDmUpRows(void);
// RFCOMM connection set-up: server channels, connect, accept, cancel.
CmHandlerRows cmRfcConnRequestRows(void);
CmHandlerRows cmRfcConnRfcUpRows(void);
CmHandlerRows cmRfcAcceptRequestRows(void);
CmHandlerRows cmRfcAcceptRfcUpRows(void);
// Synchronous links, roles and link settings.
CmHandlerRows cmScoRequestRows(void);
CmHandlerRows cmScoDmUpRows(void);
CmHandlerRows cmPolicyRequestRows(void);
CmHandlerRows cmPolicyDmUpRows(void);
// RFCOMM data: sending, the receive ring, flow control, modem status, port
// negotiation.
CmHandlerRows cmRfcDataFlowRequestRows(void);
CmHandlerRows cmRfcDataFlowRfcUpRows(void);
// Service search and service records.
CmHandlerRows cmSdcRequestRows(void);
// Synchronous-link requests of RFCOMM connections.
CmHandlerRows cmRfcScoRequestRows(void);
// RFCOMM releases: the disconnect request, DLC releases, multiplexer closes.
CmHandlerRows cmRfcReleaseRequestRows(void);
CmHandlerRows cmRfcReleaseRfcUpRows(void);

// Runs the L2CAP upstream handler of the current message's type (class
// L2CAP_PRIM); without one, or when the handler leaves it, the message is
// freed with its buffers.
void cmL2caUpstreamDispatch(CmData *cm);

// Class BNEP_PRIM messages on the CM queue.
void cmBnepUpstreamHandler(CmData *cm);

// Copies the rows of n lists into `into` (room rows at most).
CmHandlerRows cmGatherRows(const CmHandlerRow *const *lists, const uint32_t *counts, uint32_t n, CmHandlerRow *into,
                           uint32_t room);

// Keeps the current message in the application gate's save queue; it runs
// again once the gate is free.
void cmSaveForAppGate(CmData *cm, uint16_t event_class);

// The handler of a CM request type, null when none.
CmHandlerFn cmRequestHandler(uint16_t type);
// Runs the DM upstream handler of the current message's type (class 4);
// without one the message is freed with its buffers.
void cmDmUpstreamDispatch(CmData *cm);
// Runs the RFCOMM upstream handler of the current message's type (class
// RFCOMM_PRIM); without one the message is freed with its buffers.
void cmRfcUpstreamDispatch(CmData *cm);

#ifdef __cplusplus
}
#endif
