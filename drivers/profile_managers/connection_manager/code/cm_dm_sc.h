#pragma once
// The connection manager's security handlers: the security controller's
// requests turned into device-manager security requests, the operations that
// need a link first (ACL open, bonding), and the L2CAP authorisation
// shortcut.

#include "cm_data.h"

#ifdef __cplusplus
extern "C" {
#endif

CmHandlerRows cmScRequestRows(void);
CmHandlerRows cmScSspRequestRows(void);
CmHandlerRows cmScDmUpRows(void);

// The DM holds the cached page values of the security operation: it starts
// now, or its cancel is reported.
void cmScCacheParamsWritten(CmData *cm);

// An incoming L2CAP connection indication for the record: the channel the
// user granted for this device and PSM is marked authorised and the grant
// is used up.
void cmScL2caConnectIndAuthorise(CmData *cm, CmL2caConnection *record);

#ifdef __cplusplus
}
#endif
