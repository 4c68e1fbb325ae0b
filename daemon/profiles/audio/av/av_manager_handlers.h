#pragma once
// The AV manager's own handlers, one per cell of its two dispatch tables.

#include "av_instance.h"

// Frees a message with the buffers it carries, by its class.
void avFreeMessage(uint16_t event_class, void *message);
// Cancels a pending timer and clears its id.
void avCancelTimer(TimerId *timer);

// Service records and activations.
void avActivate(AV_INSTANCE_T *av, void *request);
void avDeactivate(AV_INSTANCE_T *av, void *request);
void avRecordRegistered(AV_INSTANCE_T *av, void *cfm);
void avRecordRegisteredInCleanup(AV_INSTANCE_T *av, void *cfm);
void avRecordRemoved(AV_INSTANCE_T *av, void *cfm);
void avAcceptCancelled(AV_INSTANCE_T *av, void *cfm);
void avRemoveEveryRecord(AV_INSTANCE_T *av);
uint8_t avAnyRoleActive(const AV_INSTANCE_T *av);
// The role the connection-level status indications name: the first active one.
uint16_t avFirstActiveRole(const AV_INSTANCE_T *av);

// Signalling connections and the link power policy.
void avConnect(AV_INSTANCE_T *av, void *request);
void avCancelConnect(AV_INSTANCE_T *av, void *request);
void avDisconnect(AV_INSTANCE_T *av, void *request);
void avChannelOpened(AV_INSTANCE_T *av, void *cfm);
void avChannelAccepted(AV_INSTANCE_T *av, void *cfm);
void avChannelClosed(AV_INSTANCE_T *av, void *ind);
void avDataSent(AV_INSTANCE_T *av, void *cfm);
void avDataReceived(AV_INSTANCE_T *av, void *ind);
void avLinkModeChanged(AV_INSTANCE_T *av, void *ind);
uint8_t avAnyConnectionInUse(const AV_INSTANCE_T *av);
void avCloseForCleanup(AV_INSTANCE_T *av);
// Cleanup-state variants of the channel events.
void avChannelOpenedInCleanup(AV_INSTANCE_T *av, void *cfm);
void avChannelAcceptedInCleanup(AV_INSTANCE_T *av, void *cfm);
void avCheckCleanupEnd(AV_INSTANCE_T *av);
