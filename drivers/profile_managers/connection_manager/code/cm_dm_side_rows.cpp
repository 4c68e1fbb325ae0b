// Device-manager side and BNEP handler rows; filled as those handlers come.
#include <string.h>

#include "cm_dispatch.h"
#include "cm_dm_side.h"
#include "rfcomm_prim.h"

// Supplies empty handler tables and hooks that mostly do nothing; those that act free a message,
// allocate the EIR state or give back the DM gate.
extern "C" CmHandlerRows cmDmSideRequestRows(void) { return CmHandlerRows{nullptr, 0}; }
extern "C" CmHandlerRows cmDmSideDmUpRows(void) { return CmHandlerRows{nullptr, 0}; }
extern "C" CmHandlerRows cmBnepRequestRows(void) { return CmHandlerRows{nullptr, 0}; }
extern "C" CmHandlerRows cmBnepDmUpRows(void) { return CmHandlerRows{nullptr, 0}; }

extern "C" void cmBnepUpstreamHandler(CmData *cm) {
    pfree(cmKeepCurrentMessage(cm));
}

extern "C" void cmEirPrepare(CmData *cm) {
    // Allocates only while the pointer is null, so a repeated call keeps the state already there
    // instead of replacing it with a zeroed one.
    if (cm->dmVar.eir == nullptr) {
        cm->dmVar.eir = static_cast<CmEirState *>(sched_zalloc(sizeof(CmEirState)));
    }
}
extern "C" void cmEirRefresh(CmData *) {}
extern "C" void cmSendReadyEvent(CmData *) {}
extern "C" void cmInquiryRestartIfPending(CmData *) {}
extern "C" void cmIacRevertHandler(CmData *) {}
extern "C" void cmEventFilterContinue(CmData *) { cmReleaseDmGate(); }
