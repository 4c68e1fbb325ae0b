// Connection manager: master/slave roles of the ACL links: switch requests,
// role discovery and the BNEP connections' role wishes.
#include "cm_dispatch.h"
#include "cm_dm_side.h"

extern "C" CmHandlerRows cmPolicyRequestRows(void) { return CmHandlerRows{nullptr, 0}; }
extern "C" CmHandlerRows cmPolicyDmUpRows(void) { return CmHandlerRows{nullptr, 0}; }
