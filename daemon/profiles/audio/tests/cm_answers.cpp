#include "cm_answers.h"

namespace {

template <typename T>
T *cm_up(uint16_t type) {
    auto *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    return p;
}

}  // namespace

CM_SDS_REGISTER_CFM_T *cm_answer_record(uint16_t type, uint32_t handle, uint8_t result) {
    auto *cfm = cm_up<CM_SDS_REGISTER_CFM_T>(type);
    cfm->handle = handle;
    cfm->result = result;
    return cfm;
}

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
