// Freeing DM and L2CAP primitives together with the buffers they own.
#include <stddef.h>

#include "dm_lib.h"
#include "mblk.h"
#include "scheduler.h"
#include "stack_util.h"

namespace {

template <typename T, size_t N>
void free_blocks(T *(&blocks)[N]) {
    pfree_array(reinterpret_cast<void **>(blocks), N);
}

// L2CAP records that own a buffer, field for field as the L2CAP layer lays them out.
struct L2caConfigRsp {  // 8
    uint16_t type;
    uint16_t cid;
    uint16_t identifier;
    uint16_t options_length;
    uint8_t *options;
    uint16_t result;
    uint16_t flags;
};
struct L2caDatawriteReq {  // 11
    uint16_t type;
    uint16_t cid;
    uint16_t length;
    void *data;  // MBLK_T chain when length is 0
};
struct L2caEchoReq {  // 20
    uint16_t type;
    BdAddr device;
    uint8_t *data;
    uint16_t length;
    uint16_t psm;
};
struct L2caConfigInd {  // 9
    uint16_t type;
    uint16_t phandle;
    uint16_t cid;
    uint8_t identifier;
    uint16_t options_length;
    uint8_t *options;
    uint8_t continuation;
};
struct L2caDatareadInd {  // 13
    uint16_t type;
    uint16_t phandle;
    uint16_t cid;
    uint16_t psm;
    uint16_t length;
    void *data;  // MBLK_T chain when length is 0
    uint16_t lost;
};
struct L2caEchoCfm {  // 21
    uint16_t type;
    uint16_t phandle;
    uint8_t *data;
    uint16_t length;
    uint16_t result;
};
struct L2caGetinfoCfm {  // 23
    uint16_t type;
    uint16_t phandle;
    uint16_t result;
    uint8_t *data;
    uint16_t length;
};

enum : uint16_t {
    kL2caConfigRsp = 8,
    kL2caConfigInd = 9,
    kL2caDatawriteReq = 11,
    kL2caDatareadInd = 13,
    kL2caEchoReq = 20,
    kL2caEchoCfm = 21,
    kL2caGetinfoCfm = 23,
    kL2caType38 = 38,
};

void free_payload(uint16_t length, void *data) {
    if (length == 0) {
        mblk_free_chain(static_cast<MBLK_T *>(data));
    } else {
        pfree(data);
    }
}

}  // namespace

extern "C" void dm_free_down_prim(void *record) {
    if (record == nullptr) {
        return;
    }
    switch (static_cast<Primitive *>(record)->type) {
    case DM_HCI_WRITE_STORED_LINK_KEY:
        free_blocks(static_cast<DM_HCI_WRITE_STORED_LINK_KEY_T *>(record)->key_blocks);
        break;
    case DM_HCI_WRITE_LOCAL_NAME:
        free_blocks(static_cast<DM_HCI_WRITE_LOCAL_NAME_T *>(record)->name_part);
        break;
    case DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE:
    case DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE_OPCODE:  // the DM rewrites 0x7018 before sending
        free_blocks(static_cast<DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE_T *>(record)->eir_data_part);
        break;
    case DM_HCI_WRITE_CURRENT_IAC_LAP:
        free_blocks(static_cast<DM_HCI_WRITE_CURRENT_IAC_LAP_T *>(record)->iac_lap);
        break;
    case DM_SM_IO_CAPABILITY_REQUEST_RSP: {
        auto *r = static_cast<DM_SM_IO_CAPABILITY_REQUEST_RSP_T *>(record);
        pfree(r->oob_hash_c);
        pfree(r->oob_rand_r);
        break;
    }
    case DM_SM_LINK_KEY_REPLY:
        pfree(static_cast<DM_SM_LINK_KEY_REPLY_T *>(record)->link_key);
        break;
    default:
        break;
    }
    pfree(record);
}

extern "C" void dm_free_up_prim(void *record) {
    if (record == nullptr) {
        return;
    }
    switch (static_cast<Primitive *>(record)->type) {
    case DM_HCI_INQUIRY_RESULT_IND:
    case DM_HCI_INQUIRY_RESULT_WITH_RSSI_IND:
        free_blocks(static_cast<DM_HCI_INQUIRY_RESULT_IND_T *>(record)->result);
        break;
    case DM_HCI_RETURN_LINK_KEYS_IND:
        free_blocks(static_cast<DM_HCI_RETURN_LINK_KEYS_IND_T *>(record)->key_blocks);
        break;
    case DM_HCI_REMOTE_NAME_COMPLETE:
        free_blocks(static_cast<DM_HCI_REMOTE_NAME_COMPLETE_T *>(record)->name_part);
        break;
    case DM_HCI_READ_LOCAL_NAME_CFM:
        free_blocks(static_cast<DM_HCI_READ_LOCAL_NAME_CFM_T *>(record)->name_part);
        break;
    case DM_HCI_READ_CURRENT_IAC_LAP_CFM:
        free_blocks(static_cast<DM_HCI_READ_CURRENT_IAC_LAP_CFM_T *>(record)->iac_lap);
        break;
    case DM_HCI_EXTENDED_INQUIRY_RESULT_IND:
        free_blocks(static_cast<DM_HCI_EXTENDED_INQUIRY_RESULT_IND_T *>(record)->eir_data_part);
        break;
    case DM_HCI_READ_EXTENDED_INQUIRY_RESPONSE_CFM:
        free_blocks(
            static_cast<DM_HCI_READ_EXTENDED_INQUIRY_RESPONSE_CFM_T *>(record)->eir_data_part);
        break;
    case DM_SM_READ_LOCAL_OOB_DATA_CFM: {
        auto *r = static_cast<DM_SM_READ_LOCAL_OOB_DATA_CFM_T *>(record);
        pfree(r->oob_hash_c);
        pfree(r->oob_rand_r);
        break;
    }
    case DM_ACL_COMPLETED_PACKETS_IND:
        free_blocks(static_cast<DM_ACL_COMPLETED_PACKETS_IND_T *>(record)->pairs);
        break;
    default:
        break;
    }
    pfree(record);
}

extern "C" void l2ca_free_down_prim(void *record) {
    if (record == nullptr) {
        return;
    }
    switch (static_cast<Primitive *>(record)->type) {
    case kL2caConfigRsp:
        pfree(static_cast<L2caConfigRsp *>(record)->options);
        break;
    case kL2caDatawriteReq: {
        auto *r = static_cast<L2caDatawriteReq *>(record);
        free_payload(r->length, r->data);
        break;
    }
    case kL2caEchoReq:
        pfree(static_cast<L2caEchoReq *>(record)->data);
        break;
    default:
        // Type 38 has no layout in the L2CAP catalogue and no producer: its
        // record alone is freed rather than a guessed field.
        break;
    }
    pfree(record);
}

extern "C" void l2ca_free_up_prim(void *record) {
    if (record == nullptr) {
        return;
    }
    switch (static_cast<Primitive *>(record)->type) {
    case kL2caConfigInd:
        pfree(static_cast<L2caConfigInd *>(record)->options);
        break;
    case kL2caDatareadInd: {
        auto *r = static_cast<L2caDatareadInd *>(record);
        free_payload(r->length, r->data);
        break;
    }
    case kL2caEchoCfm:
        pfree(static_cast<L2caEchoCfm *>(record)->data);
        break;
    case kL2caGetinfoCfm:
        pfree(static_cast<L2caGetinfoCfm *>(record)->data);
        break;
    default:
        break;
    }
    pfree(record);
}

extern "C" void l2ca_free_prim(void *record) {
    if (record == nullptr) {
        return;
    }
    switch (static_cast<Primitive *>(record)->type) {
    case kL2caConfigInd:
    case kL2caDatareadInd:
    case kL2caEchoCfm:
    case kL2caGetinfoCfm:
        l2ca_free_up_prim(record);
        break;
    case kL2caConfigRsp:
    case kL2caDatawriteReq:
    case kL2caEchoReq:
    case kL2caType38:
        l2ca_free_down_prim(record);
        break;
    default:
        pfree(record);
        break;
    }
}
