// Stand-in for L2CAP's incoming-link entry until L2CAP exists.
#include "dm_acl.h"

extern "C" void l2cap_incoming_acl(const DM_ACL_INCOMING_IND_T *) {}
