#pragma once
// What the AVRCP side's channel and metadata halves of the A2DP application
// share with each other and with the task.

#include <stdint.h>

#include "a2dp_instance.h"
#include "avrcp_prim.h"

// Posts a request (null ignored) to the AVRCP manager.
void avrcp_app_post(void *request);
A2DP_AVRCP_SLOT_T *avrcp_current_slot(A2DP_INSTANCE_T *inst);
// TRUE when a slot holds that AVRCP connection index and it is connected.
bool avrcp_slot_connected(A2DP_INSTANCE_T *inst, uint8_t connection);
// Task init: AVRCP version and free slots.
void avrcp_app_init(A2DP_INSTANCE_T *inst);
// The first record of the role setting: controller for 1, target for 0 and 2.
void avrcp_register_records(A2DP_INSTANCE_T *inst);

// Metadata from the phone: a command it sends, an answer to ours.
void armdMetadataHandleInd(A2DP_INSTANCE_T *inst, const AVRCP_FRAME_IND_T *ind);
void armdMetadataHandleCfm(A2DP_INSTANCE_T *inst, const AVRCP_FRAME_IND_T *ind);
// A channel came up or went: no answer is awaited any more.
void avrcp_metadata_channel_reset(void);
