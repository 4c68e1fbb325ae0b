#pragma once
// Shared between the receive, transmit and establishment files of the link.

#include "h5_link.h"

extern const uint8_t h5_msg_sync[2];
extern const uint8_t h5_msg_sync_resp[2];
extern const uint8_t h5_msg_config[3];
extern const uint8_t h5_msg_config_resp[2];

void h5_report(H5Event event);
void h5_free_msg(H5_MSG_T *msg);
void h5_le_classify(H5_LINK_T *link, const uint8_t *payload, uint32_t length);
