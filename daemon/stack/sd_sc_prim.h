#pragma once
// The security controller's messages the device search task sends and takes.
#include "sc_prim.h"
