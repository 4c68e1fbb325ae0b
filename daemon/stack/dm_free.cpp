// Freeing DM and L2CAP primitives together with the buffers they own.
#include <stddef.h>

#include "dm_lib.h"
#include "l2cap_prim.h"
#include "mblk.h"
#include "scheduler.h"
#include "stack_util.h"

namespace {

// N comes from the array's own type, so the whole block array is covered without a count. Builders
// leave unused slots null, and those are passed along too.
template <typename T, size_t N>
void free_blocks(T *(&blocks)[N]) {
    pfree_array(reinterpret_cast<void **>(blocks), N);
}

// Chains are freed as chains because the record says so; a length says
// nothing about what the data pointer holds.
void free_payload(uint8_t chain, void *data) {
    if (chain) {
        mblk_free_chain(static_cast<MBLK_T *>(data));
    } else {
        pfree(data);
    }
}

}  // namespace

// Frees the buffers a downward record owns, then the record itself. The owned pointers live inside
// the record, so they must be read first. A new type that owns memory needs its own case, because
// default frees the record alone.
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
    // Both types use one layout: dm_mapped_opcodes pairs 0x7018 with 0x0C52, and the record can be
    // freed before or after that rewrite.
    case DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE:
    case DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE_OPCODE:  // the DM rewrites 0x7018 before sending
        free_blocks(static_cast<DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE_T *>(record)->eir_data_part);
        break;
    case DM_HCI_WRITE_CURRENT_IAC_LAP:
        free_blocks(static_cast<DM_HCI_WRITE_CURRENT_IAC_LAP_T *>(record)->iac_lap);
        break;
    // dm_sm_io_capability_request_rsp allocates these two copies when oob_data_present is 1;
    // otherwise they stay null from the zeroed record.
    case DM_SM_IO_CAPABILITY_REQUEST_RSP: {
        auto *r = static_cast<DM_SM_IO_CAPABILITY_REQUEST_RSP_T *>(record);
        pfree(r->oob_hash_c);
        pfree(r->oob_rand_r);
        break;
    }
    // dm_sm_link_key_reply stores the caller's pointer without a copy, so this releases the buffer
    // the caller gave up.
    case DM_SM_LINK_KEY_REPLY:
        pfree(static_cast<DM_SM_LINK_KEY_REPLY_T *>(record)->link_key);
        break;
    default:
        break;
    }
    pfree(record);
}

// Counterpart of dm_free_down_prim for records going up. The two switches know different types, so
// a record passed to the wrong one loses its outer block alone and its buffers leak.
extern "C" void dm_free_up_prim(void *record) {
    if (record == nullptr) {
        return;
    }
    switch (static_cast<Primitive *>(record)->type) {
    // The RSSI variant is read through the plain result's struct, so both layouts must keep the
    // block array at the same offset.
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
    case L2CA_CONFIG_RSP:
        pfree(static_cast<L2CA_CONFIG_RSP_T *>(record)->options);
        break;
    // The chain flag picks the deallocator, so whoever fills the record must keep it in step with
    // how data was allocated.
    case L2CA_DATAWRITE_REQ: {
        auto *r = static_cast<L2CA_DATAWRITE_REQ_T *>(record);
        free_payload(r->chain, r->data);
        break;
    }
    case L2CA_ECHO_REQ:
        pfree(static_cast<L2CA_ECHO_REQ_T *>(record)->data);
        break;
    default:
        // Type 38 has no layout in the L2CAP catalogue and no producer: its
        // record alone is freed rather than a guessed field.
        break;
    }
    pfree(record);
}

// Upward counterpart of l2ca_free_down_prim; received data carries the same pair of chain flag and
// pointer as written data.
extern "C" void l2ca_free_up_prim(void *record) {
    if (record == nullptr) {
        return;
    }
    switch (static_cast<Primitive *>(record)->type) {
    case L2CA_CONFIG_IND:
        pfree(static_cast<L2CA_CONFIG_IND_T *>(record)->options);
        break;
    case L2CA_DATAREAD_IND: {
        auto *r = static_cast<L2CA_DATAREAD_IND_T *>(record);
        free_payload(r->chain, r->data);
        break;
    }
    case L2CA_ECHO_CFM:
        pfree(static_cast<L2CA_ECHO_CFM_T *>(record)->data);
        break;
    case L2CA_GETINFO_CFM:
        pfree(static_cast<L2CA_GETINFO_CFM_T *>(record)->data);
        break;
    default:
        break;
    }
    pfree(record);
}

// Serves callers that do not know a record's direction. The case lists repeat the types the two
// functions above handle, so a type that gains an owned buffer there must be added here as well;
// otherwise default frees its record and leaks the buffer.
extern "C" void l2ca_free_prim(void *record) {
    if (record == nullptr) {
        return;
    }
    switch (static_cast<Primitive *>(record)->type) {
    case L2CA_CONFIG_IND:
    case L2CA_DATAREAD_IND:
    case L2CA_ECHO_CFM:
    case L2CA_GETINFO_CFM:
        l2ca_free_up_prim(record);
        break;
    case L2CA_CONFIG_RSP:
    case L2CA_DATAWRITE_REQ:
    case L2CA_ECHO_REQ:
    case L2CA_TYPE_38:
        l2ca_free_down_prim(record);
        break;
    default:
        pfree(record);
        break;
    }
}
