#pragma once
// RFCOMM connections once they are up: data both ways with credit or
// legacy flow control, modem status, the peer's port negotiation, the
// release of DLCs and multiplexers from either side. All of it runs on the
// scheduler thread.

#include "cm_data.h"

#ifdef __cplusplus
extern "C" {
#endif

// Credits go back to the peer in batches of this many consumed indications.
#define CM_RFC_CREDIT_RETURN 12u
// Legacy flow: our receive flow goes off at this many waiting indications.
#define CM_RFC_FLOW_OFF_QUEUED 12u
// Data requests a connection holds while the peer gives no credit or flow.
#define CM_RFC_HELD_REQUESTS_MAX 25u
// A multiplexer the peer left without DLCs waits this long for a new one.
#define CM_RFC_MUX_LINGER_US 1000000u

// The connection of a connection id (multiplexer, local channel), or null.
CmRfcConnection *cmRfcConnectionOf(CmData *cm, uint8_t mux, uint8_t server_channel);

// Frees the data requests queued behind the held one.
void cmRfcDataDropQueued(CmRfcConnection *r);

// The link of a connection being released is ready: its synchronous link
// is closed first (TRUE: the DM gate stays with that disconnection), else
// the DLC.
uint8_t cmRfcReleaseLinkReady(CmData *cm, CmRfcConnection *r);

// CM_DISCONNECT_IND for the record; unless the release was refused (21)
// the security registration is withdrawn and the record cleared.
void cmRfcReportDisconnect(CmData *cm, CmRfcConnection *r, uint8_t result, uint16_t reason, uint8_t layer);

#ifdef __cplusplus
}

// The message being handled, as the record its type names.
template <typename T>
T *cmRfcCurrent(CmData *cm) {
    return static_cast<T *>(cm->currentMessage);
}
#endif
