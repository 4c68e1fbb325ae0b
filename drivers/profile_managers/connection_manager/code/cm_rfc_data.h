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

// Frees the data requests queued behind the held one.
void cmRfcDataDropQueued(CmRfcConnection *r);

#ifdef __cplusplus
}
#endif
