#pragma once
// The connection manager's answers a profile manager's rig hands its task:
// upstream primitives built as the connection manager fills them, for the
// rig to post to the queue under test.
#include <stdint.h>

#include "cm_prim.h"

// A zeroed upstream primitive of the connection manager.
template <typename T>
T *cm_up(uint16_t type) {
    auto *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    return p;
}

CM_SDS_REGISTER_CFM_T *cm_answer_record(uint16_t type, uint32_t handle, uint8_t result);
// CM_L2CA_CONNECT_CFM or CM_L2CA_CONNECT_ACCEPT_CFM.
CM_L2CA_CONNECT_CFM_T *cm_answer_channel(uint16_t type, uint16_t cid, uint8_t result, uint16_t psm,
                                         const BdAddr &peer, uint16_t mtu);
CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM_T *cm_answer_cancel_accept(uint16_t psm, uint8_t result);
// CM_L2CA_DISCONNECT_IND (result: the reason) or CM_L2CA_DATA_CFM.
CM_L2CA_CID_RESULT_T *cm_answer_cid(uint16_t type, uint16_t cid, uint8_t result);
CM_L2CA_MODE_CHANGE_IND_T *cm_answer_mode(uint16_t cid, uint8_t mode);
// Frees the buffers a request the rig took off the connection manager's
// queue owns (the request itself stays the caller's to free).
void cm_free_request_buffers(uint16_t type, void *request);
