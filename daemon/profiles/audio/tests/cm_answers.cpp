/*
 * Builds connection manager primitives for a test to post and releases what captured requests
 * carry. The builders take a zeroed block from cm_up, fill in the given fields and return it
 * unposted, so it belongs to the caller until posted.
 */
#include "cm_answers.h"

CM_SDS_REGISTER_CFM_T *cm_answer_record(uint16_t type, uint32_t handle, uint8_t result) {
    auto *cfm = cm_up<CM_SDS_REGISTER_CFM_T>(type);
    cfm->handle = handle;
    cfm->result = result;
    return cfm;
}

// One layout serves more than one message, so the type passed in is what tells the receiver which
// confirmation it got.
CM_L2CA_CONNECT_CFM_T *cm_answer_channel(uint16_t type, uint16_t cid, uint8_t result, uint16_t psm,
                                         const BdAddr &peer, uint16_t mtu) {
    auto *cfm = cm_up<CM_L2CA_CONNECT_CFM_T>(type);
    cfm->cid = cid;
    cfm->result = result;
    cfm->local_psm = psm;
    cfm->mtu = mtu;
    cfm->bd_addr = peer;
    return cfm;
}

CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM_T *cm_answer_cancel_accept(uint16_t psm, uint8_t result) {
    auto *cfm = cm_up<CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM_T>(CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM);
    cfm->psm = psm;
    cfm->result = result;
    return cfm;
}

CM_L2CA_CID_RESULT_T *cm_answer_cid(uint16_t type, uint16_t cid, uint8_t result) {
    auto *ind = cm_up<CM_L2CA_CID_RESULT_T>(type);
    ind->cid = cid;
    ind->result = result;
    return ind;
}

CM_L2CA_MODE_CHANGE_IND_T *cm_answer_mode(uint16_t cid, uint8_t mode) {
    auto *ind = cm_up<CM_L2CA_MODE_CHANGE_IND_T>(CM_L2CA_MODE_CHANGE_IND);
    ind->cid = cid;
    ind->mode = mode;
    return ind;
}

// The type picks the cast, so it must be the request's own type. Call this once, before freeing
// the request: the nested pointer is not cleared afterwards. Types not listed free nothing.
void cm_free_request_buffers(uint16_t type, void *request) {
    switch (type) {
    case CM_L2CA_REGISTER_REQ: pfree(static_cast<CM_L2CA_REGISTER_REQ_T *>(request)->options); break;
    case CM_SDS_REGISTER_REQ: pfree(static_cast<CM_SDS_REGISTER_REQ_T *>(request)->record); break;
    case CM_L2CA_DATA_REQ: pfree(static_cast<CM_L2CA_DATA_REQ_T *>(request)->payload); break;
    case CM_SDC_RFC_SEARCH_REQ: pfree(static_cast<CM_SDC_UUID_SEARCH_REQ_T *>(request)->uuids); break;
    default: break;
    }
}
