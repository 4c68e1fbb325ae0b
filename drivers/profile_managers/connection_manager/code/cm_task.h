#pragma once
// Task-level handlers outside the gates.

#include "cm_data.h"

#ifdef __cplusplus
extern "C" {
#endif

// RFCOMM interface answers (class RFCOMM_PRIM): the registration confirm
// of start-up; other types are freed.
void cmRfcUpstreamHandler(CmData *cm);

#ifdef __cplusplus
}
#endif
