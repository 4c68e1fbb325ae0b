/*
 * Builds the request primitives for the BNEP task, frees primitives together with the frames they
 * carry, and offers small helpers for Ethernet addresses. The builders only fill in a record and
 * return it; posting it is up to the caller. Addresses are copied, but a frame is passed by
 * pointer and travels with its primitive until the task detaches it or bnep_free_prim releases it.
 * Addresses are held as three 16-bit words, with the first byte in the high half of the first
 * word.
 */
#include "bnep_lib.h"

#include <string.h>

#include "stack_util.h"

namespace {

// A null address is stored as BNEP_NO_ADDRESS in the first word, so the receiver has to test that
// word before using the address.
void copy_eth(uint16_t dst[3], const uint16_t *src) {
    if (src != nullptr) {
        memcpy(dst, src, 3 * sizeof(uint16_t));
    } else {
        dst[0] = BNEP_NO_ADDRESS;
        dst[1] = dst[2] = 0;
    }
}

// The length is recorded as given and not compared with the frame.
BNEP_DATA_REQ_T *data_req(uint16_t type, uint16_t ether_type, uint16_t id, uint16_t length, MBLK_T *frame,
                          const uint16_t *dst_addr, const uint16_t *src_addr) {
    auto *r = new_prim<BNEP_DATA_REQ_T>(type);
    r->id = id;
    r->ether_type = ether_type;
    copy_eth(r->dst_addr, dst_addr);
    copy_eth(r->src_addr, src_addr);
    r->frame = frame;
    r->length = length;
    return r;
}

}  // namespace

extern "C" BNEP_REGISTER_REQ_T *bnep_register_req(uint8_t no_user_delivery, uint8_t no_local_listeners,
                                                  uint8_t no_bridging, QueueId queue,
                                                  const BdAddr *local_addr) {
    auto *r = new_prim<BNEP_REGISTER_REQ_T>(BNEP_REGISTER_REQ);
    if (local_addr != nullptr) {
        r->local_addr = *local_addr;
    }
    // Any nonzero argument counts as set, so 2 sets the same bit as 1.
    r->flags = static_cast<uint16_t>((no_user_delivery ? BNEP_REG_NO_USER_DELIVERY : 0u) |
                                     (no_bridging ? BNEP_REG_NO_BRIDGING : 0u) |
                                     (no_local_listeners ? BNEP_REG_NO_LISTENERS : 0u));
    r->queue = queue;
    return r;
}

extern "C" BNEP_CONNECT_REQ_T *bnep_connect_req(uint32_t flags, const uint16_t *rem_addr) {
    auto *r = new_prim<BNEP_CONNECT_REQ_T>(BNEP_CONNECT_REQ);
    r->flags = flags;
    copy_eth(r->rem_addr, rem_addr);
    return r;
}

extern "C" BNEP_DATA_REQ_T *bnep_data_req(uint16_t ether_type, uint16_t id, uint16_t length, MBLK_T *frame,
                                          const uint16_t *dst_addr, const uint16_t *src_addr) {
    return data_req(BNEP_DATA_REQ, ether_type, id, length, frame, dst_addr, src_addr);
}

// Same record as bnep_data_req under another type, but the id is read differently: there it
// selects the target, here the connection to leave out.
extern "C" BNEP_EXTENDED_DATA_REQ_T *bnep_extended_data_req(uint16_t ether_type, uint16_t id, uint16_t length,
                                                            MBLK_T *frame, const uint16_t *dst_addr,
                                                            const uint16_t *src_addr) {
    return data_req(BNEP_EXTENDED_DATA_REQ, ether_type, id, length, frame, dst_addr, src_addr);
}

extern "C" BNEP_DISCONNECT_REQ_T *bnep_disconnect_req(uint16_t flags, uint16_t id) {
    auto *r = new_prim<BNEP_DISCONNECT_REQ_T>(BNEP_DISCONNECT_REQ);
    r->flags = flags;
    r->id = id;
    return r;
}

// The type decides which record holds a frame, and the frame goes first because its pointer lies
// in the record. A new primitive carrying a frame needs its own case, as the default frees the
// record alone.
extern "C" void bnep_free_prim(void *prim) {
    if (prim == nullptr) {
        return;
    }
    switch (static_cast<Primitive *>(prim)->type) {
    case BNEP_SEND_REQ:
        mblk_free_chain(static_cast<BNEP_SEND_REQ_T *>(prim)->frame);
        break;
    case BNEP_DATA_REQ:
    case BNEP_EXTENDED_DATA_REQ:
        mblk_free_chain(static_cast<BNEP_DATA_REQ_T *>(prim)->frame);
        break;
    case BNEP_DATA_IND:
        mblk_free_chain(static_cast<BNEP_DATA_IND_T *>(prim)->frame);
        break;
    case BNEP_LISTENER_DATA_IND:
    case BNEP_LISTENER_GROUP_DATA_IND:
        mblk_free_chain(static_cast<BNEP_LISTENER_DATA_IND_T *>(prim)->frame);
        break;
    default:
        break;
    }
    pfree(prim);
}

// Bytes 01 00 5E 00 00 01 become 0x0100, 0x5E00, 0x0001.
extern "C" void bnep_eth_addr_swap(uint16_t eth[3], const uint8_t *bytes) {
    for (int i = 0; i < 3; i++) {
        eth[i] = static_cast<uint16_t>((bytes[2 * i] << 8) | bytes[2 * i + 1]);
    }
}

extern "C" uint8_t bnep_eth_eq(const uint16_t a[3], const uint16_t b[3]) {
    return a[0] == b[0] && a[1] == b[1] && a[2] == b[2] ? TRUE : FALSE;
}

// The group bit is the lowest bit of the first address byte, hence 0x0100 in the first word.
// Broadcast, 0xFFFF, counts as a group too.
extern "C" uint8_t bnep_eth_is_group(const uint16_t eth[3]) {
    return (eth[0] & 0x0100u) != 0 ? TRUE : FALSE;
}
