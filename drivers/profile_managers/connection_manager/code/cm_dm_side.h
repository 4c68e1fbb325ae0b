#pragma once
// Device-manager side and link-event services that the task, the start-up
// chain and the link requests call.

#include "cm_data.h"

#ifdef __cplusplus
extern "C" {
#endif

// Allocates the extended-inquiry-response state (controllers of HCI
// version 4 on, during start-up).
void cmEirPrepare(CmData *cm);
// Writes the extended inquiry response again (after the local name or the
// registered records changed); nothing without EIR state.
void cmEirRefresh(CmData *cm);
// Tells the ready-event subscribers (CM_READY_EVENT_IND).
void cmSendReadyEvent(CmData *cm);
// Starts an inquiry that waited for start-up or for a cancel to finish.
void cmInquiryRestartIfPending(CmData *cm);
// The answer to an inquiry-access-code write the CM made for itself.
void cmIacRevertHandler(CmData *cm);
// Goes on with the event-filter request once the filter table exists.
void cmEventFilterContinue(CmData *cm);

#ifdef __cplusplus
}
#endif
