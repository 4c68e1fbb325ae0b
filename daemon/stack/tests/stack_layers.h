#pragma once
// The stack's own layers between the device manager and the connection
// manager, registered as the daemon registers them: the ACL manager,
// L2CAP, RFCOMM and the SDP server and client.

#include "scheduler.h"

void stack_register_link_layers(Scheduler *s);
