#pragma once
// Utilities over the application save queue for the cancel and link-loss
// paths; the order of the other saved messages is kept.

#include <stdint.h>

#include "cm_data.h"

#ifdef __cplusplus
extern "C" {
#endif

// Frees the first saved CM request of type whose fields match (75: queue,
// local channel, address; 83: queue, PSM, address; 89: address; 95 and 97: queue and
// address; 99 and 100: queue and address, giving its tag). TRUE when one
// was removed; *tag is 255 unless a tagged search was.
bool cmRemoveSavedRequest(CmData *cm, uint16_t type, uint16_t queue, const BdAddr *addr, uint16_t channel_or_psm,
                          uint8_t *tag);
// Frees the saved set-up indications of a device whose link closed: L2CAP
// connect indications and RFCOMM multiplexer starts from it, RFCOMM PN and
// establish indications on a multiplexer of a record of that address.
void cmPurgeSavedIndications(CmData *cm, const BdAddr *addr);

#ifdef __cplusplus
}
#endif
