// Every primitive that owns buffers is freed with them; run under
// LeakSanitizer a missed buffer fails the test binary.
#include <gtest/gtest.h>

#include <string.h>

#include "dm_lib.h"
#include "l2cap_prim.h"
#include "mblk.h"

namespace {

const BdAddr kAddr = {0x000001, 0x02, 0x0003};

// Only the type is set. The tests rely on the rest of the record being cleared, so that block
// pointers they leave alone read as null.
template <typename T>
T *up(uint16_t type) {
    auto *r = static_cast<T *>(sched_zalloc(sizeof(T)));
    r->type = type;
    return r;
}

// N is deduced from the array, but used is not checked against it, so callers must keep used
// within the array. Entries from used onwards stay as they were, which lets a test mix filled and
// null blocks.
template <typename T, size_t N>
void fill(T *(&blocks)[N], size_t used, size_t bytes) {
    for (size_t i = 0; i < used; ++i) {
        blocks[i] = static_cast<T *>(sched_zalloc(static_cast<uint32_t>(bytes)));
    }
}

uint8_t *buffer16() { return static_cast<uint8_t *>(sched_zalloc(16)); }

TEST(DmFree, down_primitives_free_their_blocks_and_keys) {
    DM_HCI_WRITE_LOCAL_NAME_T *name = nullptr;
    // The name has 40 characters, so it runs past the first 32 and the free has to release more
    // than one block.
    dm_hci_write_local_name("a name longer than thirty-two characters", &name);
    dm_free_down_prim(name);

    uint8_t eir[240] = {1};
    DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE_T *ext = nullptr;
    dm_hci_write_extended_inquiry_response(0, sizeof eir, eir, &ext);
    dm_free_down_prim(ext);
    // Still owns its blocks after the DM turned the type into the opcode
    // (a command that waited for credits and was flushed unsent).
    dm_hci_write_extended_inquiry_response(0, sizeof eir, eir, &ext);
    // The table is indexed by the distance from DM_MAPPED_FIRST. After this line the record
    // carries an opcode instead of a DM type, so the free must find the same blocks under either
    // value.
    ext->type = dm_mapped_opcodes[DM_HCI_WRITE_EXTENDED_INQUIRY_RESPONSE - DM_MAPPED_FIRST].opcode;
    dm_free_down_prim(ext);

    uint32_t laps[40] = {};
    DM_HCI_WRITE_CURRENT_IAC_LAP_T *iac = nullptr;
    dm_hci_write_current_iac_lap(40, laps, &iac);
    dm_free_down_prim(iac);

    auto *stored = up<DM_HCI_WRITE_STORED_LINK_KEY_T>(DM_HCI_WRITE_STORED_LINK_KEY);
    // Built by hand instead of by a library call, with ten separately allocated blocks to release.
    fill(stored->key_blocks, 10, 32);
    dm_free_down_prim(stored);

    uint8_t oob[16] = {};
    DM_SM_IO_CAPABILITY_REQUEST_RSP_T *io = nullptr;
    // Both out-of-band values come from an array on the stack, so the free below must not pass
    // that address to the allocator.
    dm_sm_io_capability_request_rsp(&kAddr, 1, 1, 0, oob, oob, &io);
    dm_free_down_prim(io);

    DM_SM_LINK_KEY_REPLY_T *key = nullptr;
    // The test keeps no pointer to this buffer, so freeing the primitive is the one chance to
    // release the key.
    dm_sm_link_key_reply(&kAddr, 4, buffer16(), &key);
    dm_free_down_prim(key);

    // This primitive has no blocks, so just the record itself is released. The null call after it
    // must do nothing.
    DM_HANDLE_ADDR_T *plain = nullptr;
    dm_hci_read_rssi(&kAddr, &plain);
    dm_free_down_prim(plain);
    dm_free_down_prim(nullptr);
}

TEST(DmFree, up_primitives_free_their_blocks) {
    auto *inq = up<DM_HCI_INQUIRY_RESULT_IND_T>(DM_HCI_INQUIRY_RESULT_IND);
    fill(inq->result, 6, 60);
    dm_free_up_prim(inq);
    // The same struct travels under two type numbers, and the free has to recognise both. Two of
    // the six entries are filled here, so null entries are passed over as well.
    auto *rssi = up<DM_HCI_INQUIRY_RESULT_IND_T>(DM_HCI_INQUIRY_RESULT_WITH_RSSI_IND);
    fill(rssi->result, 2, 60);
    dm_free_up_prim(rssi);
    auto *keys = up<DM_HCI_RETURN_LINK_KEYS_IND_T>(DM_HCI_RETURN_LINK_KEYS_IND);
    fill(keys->key_blocks, 10, 22);
    dm_free_up_prim(keys);
    auto *rname = up<DM_HCI_REMOTE_NAME_COMPLETE_T>(DM_HCI_REMOTE_NAME_COMPLETE);
    fill(rname->name_part, 8, 32);
    dm_free_up_prim(rname);
    auto *lname = up<DM_HCI_READ_LOCAL_NAME_CFM_T>(DM_HCI_READ_LOCAL_NAME_CFM);
    fill(lname->name_part, 3, 32);
    dm_free_up_prim(lname);
    auto *iac = up<DM_HCI_READ_CURRENT_IAC_LAP_CFM_T>(DM_HCI_READ_CURRENT_IAC_LAP_CFM);
    fill(iac->iac_lap, 6, 64);
    dm_free_up_prim(iac);
    auto *eir_ind = up<DM_HCI_EXTENDED_INQUIRY_RESULT_IND_T>(DM_HCI_EXTENDED_INQUIRY_RESULT_IND);
    fill(eir_ind->eir_data_part, 8, 32);
    dm_free_up_prim(eir_ind);
    auto *eir_cfm =
        up<DM_HCI_READ_EXTENDED_INQUIRY_RESPONSE_CFM_T>(DM_HCI_READ_EXTENDED_INQUIRY_RESPONSE_CFM);
    fill(eir_cfm->eir_data_part, 8, 32);
    dm_free_up_prim(eir_cfm);
    auto *oob = up<DM_SM_READ_LOCAL_OOB_DATA_CFM_T>(DM_SM_READ_LOCAL_OOB_DATA_CFM);
    // Two separate buffers hang off this primitive, and releasing just one of them would leave a
    // leak.
    oob->oob_hash_c = buffer16();
    oob->oob_rand_r = buffer16();
    dm_free_up_prim(oob);
    auto *acks = up<DM_ACL_COMPLETED_PACKETS_IND_T>(DM_ACL_COMPLETED_PACKETS_IND);
    fill(acks->pairs, 4, 64);
    dm_free_up_prim(acks);
    // No block is attached here, so the record itself is all there is to release.
    dm_free_up_prim(up<DM_HCI_INQUIRY_RESULT_IND_T>(0x0425));
    dm_free_up_prim(nullptr);
}

// Holds nothing but the type, the one field that up() needs to write.
struct DataRecord {
    uint16_t type;
};
using DatawriteReq = L2CA_DATAWRITE_REQ_T;
using DatareadInd = L2CA_DATAREAD_IND_T;
using ConfigRsp = L2CA_CONFIG_RSP_T;
using ConfigInd = L2CA_CONFIG_IND_T;
using EchoReq = L2CA_ECHO_REQ_T;
using EchoCfm = L2CA_ECHO_CFM_T;
using GetinfoCfm = L2CA_GETINFO_CFM_T;

// Links a 4-byte and an 8-byte block, 12 bytes in all. Both blocks must go when the head is
// released.
MBLK_T *two_block_chain() {
    return mblk_link(mblk_create(4), mblk_create(8));
}

TEST(L2caFree, primitives_free_their_buffers_and_chains_by_type) {
    using Freer = void (*)(void *);
    // The first round sends both directions through l2ca_free_prim. The null entry of the second
    // round selects the separate down and up functions, so the same records test all three. The
    // casts give both list entries one type, which the loop needs.
    for (Freer freer : {static_cast<Freer>(l2ca_free_prim), static_cast<Freer>(nullptr)}) {
        auto down = freer != nullptr ? freer : l2ca_free_down_prim;
        auto upf = freer != nullptr ? freer : l2ca_free_up_prim;

        auto *chain_write = up<DatawriteReq>(11);
        // The chain flag tells the free that data is a linked chain rather than one flat buffer.
        // The length stays 0, so the chain must be released without relying on it.
        chain_write->chain = 1;
        chain_write->data = two_block_chain();
        down(chain_write);
        auto *flat_write = up<DatawriteReq>(11);
        flat_write->length = 16;
        flat_write->data = buffer16();
        down(flat_write);
        auto *cfg_rsp = up<ConfigRsp>(8);
        // Only the pointer is set, so the buffer has to be released on the strength of that alone.
        cfg_rsp->options = buffer16();
        down(cfg_rsp);
        auto *echo = up<EchoReq>(20);
        echo->data = buffer16();
        down(echo);

        auto *chain_read = up<DatareadInd>(13);
        chain_read->chain = 1;
        chain_read->data = two_block_chain();
        upf(chain_read);
        // as the core sends them: a chain with its length
        auto *long_read = up<DatareadInd>(13);
        long_read->chain = 1;
        // The length is 4 + 8, the size of both blocks. A nonzero length must not make the free
        // take the chain for a flat buffer.
        long_read->length = 12;
        long_read->data = two_block_chain();
        upf(long_read);
        auto *flat_read = up<DatareadInd>(13);
        flat_read->length = 16;
        flat_read->data = buffer16();
        upf(flat_read);
        auto *cfg_ind = up<ConfigInd>(9);
        cfg_ind->options = buffer16();
        upf(cfg_ind);
        auto *echo_cfm = up<EchoCfm>(21);
        echo_cfm->data = buffer16();
        upf(echo_cfm);
        auto *info = up<GetinfoCfm>(23);
        info->data = buffer16();
        upf(info);
    }
    // This record ends after its type field, so the free must not depend on any further field for
    // type 14.
    l2ca_free_prim(up<DataRecord>(14));
    l2ca_free_prim(nullptr);
}

}  // namespace
