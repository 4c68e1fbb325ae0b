#pragma once
// Synchronous (SCO and eSCO) links of the device manager. Scheduler thread only.
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Records and registrations held (leak checks).
uint32_t dm_sync_record_count(void);
uint32_t dm_sync_registration_count(void);

#ifdef __cplusplus
}
#endif
