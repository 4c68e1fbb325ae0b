// BNEP frames: the receive path (header, extension headers, 802.1Q),
// forwarding between connections, local delivery, the user's and the
// listeners' send requests, and the per-channel transmit queue.
#include <string.h>

#include "bnep_core.h"
#include "bnep_lib.h"
#include "l2ca_lib.h"
#include "stack_util.h"
#include "trelk_log.h"

namespace {

// Writes each word high byte first, the inverse of bnep_eth_addr_swap: 0x0102 becomes 01 02.
void put_eth(uint8_t *p, const uint16_t eth[3]) {
    for (int i = 0; i < 3; i++) {
        p[2 * i] = static_cast<uint8_t>(eth[i] >> 8);
        p[2 * i + 1] = static_cast<uint8_t>(eth[i]);
    }
}

// A header block of the given type in front of the payload.
MBLK_T *with_header(uint8_t type, uint8_t extension, const uint16_t dst[3], const uint16_t src[3],
                    uint16_t ether_type, MBLK_T *payload) {
    // The largest header is the general one: 1 type byte, two addresses of 6 and 2 bytes of ether
    // type make 15. The compressed one needs only 3.
    uint8_t bytes[15];
    uint16_t n = 0;
    bytes[n++] = static_cast<uint8_t>(type | (extension ? BNEP_EXTENSION_BIT : 0u));
    if (type == BNEP_GENERAL_ETHERNET || type == BNEP_COMPRESSED_DEST_ONLY) {
        put_eth(bytes + n, dst);
        n += 6;
    }
    if (type == BNEP_GENERAL_ETHERNET || type == BNEP_COMPRESSED_SOURCE_ONLY) {
        put_eth(bytes + n, src);
        n += 6;
    }
    bytes[n++] = static_cast<uint8_t>(ether_type >> 8);
    bytes[n++] = static_cast<uint8_t>(ether_type);
    // Only the header gets a new block. The payload is linked behind it and belongs to the
    // returned chain from then on.
    MBLK_T *header = mblk_create(n);
    memcpy(mblk_data_ptr(header), bytes, n);
    return mblk_link(header, payload);
}

// The most compressed header that still names both addresses.
uint8_t header_type(const BnepConnection *c, const uint16_t dst[3], const uint16_t src[3]) {
    // An address may be left out only where the receiver can fill it in: a missing destination
    // means the peer itself, a missing source means us. bnep_receive applies the same rule to
    // incoming frames.
    uint8_t to_peer = bnep_eth_eq(dst, c->rem_addr);
    uint8_t from_us = bnep_eth_eq(src, bnep_state.loc_addr);
    if (to_peer) {
        return from_us ? BNEP_COMPRESSED_ETHERNET : BNEP_COMPRESSED_SOURCE_ONLY;
    }
    return from_us ? BNEP_COMPRESSED_DEST_ONLY : BNEP_GENERAL_ETHERNET;
}

uint32_t tx_entries(const BnepConnection *c) {
    uint32_t n = 0;
    for (const BnepTxEntry *e = c->tx; e != nullptr; e = e->next) {
        n++;
    }
    return n;
}

// An idle channel has room whatever the limit. On a busy one the limit is compared before the new
// entry is added, so limit 1 lets up to two frames wait behind the one being written.
uint8_t tx_room(const BnepConnection *c, uint32_t limit) {
    return !(c->state & BNEP_ST_WRITING) || tx_entries(c) <= limit;
}

// One write is outstanding per channel. The mark stays set until bnep_write_cfm, and in_flight
// keeps the forward descriptor, if there is one, so that the confirmation can continue its walk.
void write_now(BnepConnection *c, MBLK_T *frame, BnepForward *forward) {
    c->state |= BNEP_ST_WRITING;
    c->in_flight = forward;
    l2ca_datawrite_req(c->cid, 0, frame);
}

// Takes null, so the result of a lookup can be passed without a test.
uint8_t is_connected(const BnepConnection *c) {
    return c != nullptr && bnep_phase(c) == BNEP_PHASE_CONNECTED;
}

// Cuts n bytes from the front of a one-block frame.
void skip_front(MBLK_T *block, uint16_t n) {
    // Nothing is copied, only the start moves. n must not exceed the block's length, which would
    // otherwise wrap around.
    block->data += n;
    block->length = static_cast<uint16_t>(block->length - n);
}

// Takes over the payload but copies the addresses, because the callers' arrays live on the stack
// or in a request and the descriptor outlives them.
BnepForward *new_forward(uint16_t source_cid, uint16_t ether_type, uint16_t inner_type, const uint16_t dst[3],
                         const uint16_t src[3], MBLK_T *payload, uint16_t strip, uint8_t extension,
                         uint8_t deliver) {
    auto *f = static_cast<BnepForward *>(sched_zalloc(sizeof(BnepForward)));
    f->source_cid = source_cid;
    f->ether_type = ether_type;
    f->inner_type = inner_type;
    memcpy(f->dst, dst, sizeof f->dst);
    memcpy(f->src, src, sizeof f->src);
    f->payload = payload;
    f->strip = strip;
    f->extension = extension;
    f->deliver = deliver;
    return f;
}

void extension_controls(BnepConnection *c, const uint8_t *p, const BnepPacket &pk) {
    uint16_t at = pk.ext_at;
    BnepExtension ext;
    while (at < pk.payload_at && bnep_next_extension(p, pk.payload_at, &at, &ext)) {
        // Type 0 extensions hold control packets. A truncated one gives length 0 and is skipped,
        // while an unknown control type gives a nonzero value and so reaches bnep_control, which
        // answers it.
        if (ext.type == 0 && bnep_control_length(p + ext.data_at, ext.length) != 0) {
            bnep_control(c, p + ext.data_at, ext.length);
        }
    }
}

}  // namespace

// Takes over the chain. Control packets are served in any phase, since setup runs before the
// connection is up. A data frame then goes to the user alone, to the other connections in turn, to
// one other peer, or to local delivery.
void bnep_receive(BnepConnection *c, MBLK_T *chain) {
    uint16_t length = mblk_length(chain);
    if (length == 0) {
        mblk_free_chain(chain);
        return;
    }
    // One flat copy: the parser and the forwarded payload work on it.
    MBLK_T *flat = mblk_create(length);
    mblk_copy_out(chain, 0, mblk_data_ptr(flat), length);
    mblk_free_chain(chain);
    const uint8_t *p = mblk_data_ptr(flat);
    BnepPacket pk;
    if (!bnep_parse_packet(p, length, &pk)) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s dropped a malformed packet of %u bytes on 0x%04X",
                            "bnep_receive", length, c->cid);
        mblk_free(flat);
        return;
    }
    if (pk.type == BNEP_CONTROL) {
        bnep_control(c, p + pk.control_at, pk.control_length);
        extension_controls(c, p, pk);
        mblk_free(flat);
        return;
    }
    extension_controls(c, p, pk);
    // The phase is read after the extension headers because a control packet among them may have
    // changed it.
    if (bnep_phase(c) != BNEP_PHASE_CONNECTED) {
        mblk_free(flat);
        return;
    }
    uint16_t dst[3], src[3];
    // Addresses left out by a compressed header are restored: the destination is ours, the source
    // is the peer's.
    memcpy(dst, pk.has_dst ? pk.dst : bnep_state.loc_addr, sizeof dst);
    memcpy(src, pk.has_src ? pk.src : c->rem_addr, sizeof src);
    uint16_t inner = pk.ether_type, tag = 0;
    if (pk.ether_type == BNEP_ETHER_8021Q) {
        // A tag takes 4 bytes, with the inner type in the last two. For a general header without
        // extensions the payload is at 15, the inner type at 17 and the data at 19.
        if (length - pk.payload_at < 4) {
            mblk_free(flat);
            return;
        }
        inner = bnep_be16(p + pk.payload_at + 2);
        tag = 4;
    }
    uint16_t data_at = static_cast<uint16_t>(pk.payload_at + tag);
    // Without bridging the frame skips both the other connections and the listeners, and the user
    // gets it without extension headers and tag.
    if (bnep_state.flags & BNEP_FLAG_NO_BRIDGING) {
        skip_front(flat, data_at);
        bnep_deliver_local(c->cid, inner, dst, src, flat, BNEP_TO_USER);
        return;
    }
    if (bnep_eth_is_group(dst)) {
        // The extension headers and the tag stay in the payload so that they are forwarded too;
        // strip tells how much to cut for local delivery. With extensions at 15, the payload at 20
        // and a tag, the data is at 24 and strip is 9.
        skip_front(flat, pk.ext_at);
        BnepForward *f = new_forward(c->cid, pk.ether_type, inner, dst, src, flat,
                                     static_cast<uint16_t>(data_at - pk.ext_at), pk.extension,
                                     BNEP_TO_LISTENERS | BNEP_TO_USER);
        bnep_forward_next(f, bnep_state.connections);
        return;
    }
    BnepConnection *to = bnep_find_peer(dst);
    // A PANU does not relay, and a frame is not sent back to the connection it came from. The low
    // limit drops relayed frames early, leaving queue space for local ones.
    if (bnep_state.loc_role != BNEP_ROLE_PANU && to != c && is_connected(to)) {
        skip_front(flat, pk.ext_at);
        bnep_tx_frame(to, with_header(header_type(to, dst, src), pk.extension, dst, src, pk.ether_type, flat),
                      nullptr, BNEP_TX_MAX_FORWARDED);
        return;
    }
    // Reached for our own address, but also for a destination that is no other connected peer.
    skip_front(flat, data_at);
    bnep_deliver_local(c->cid, inner, dst, src, flat, BNEP_TO_LISTENERS | BNEP_TO_USER);
}

// Takes over the frame and gives it to one receiver at most. The first listener slot matching type
// and destination wins, and the user then does not see the frame. If nobody takes it, it is freed.
void bnep_deliver_local(uint16_t source_cid, uint16_t ether_type, const uint16_t dst[3], const uint16_t src[3],
                        MBLK_T *frame, uint8_t deliver) {
    if ((deliver & BNEP_TO_LISTENERS) && !(bnep_state.flags & BNEP_FLAG_NO_LISTENERS)) {
        for (BnepListener &l : bnep_state.listeners) {
            if (l.addr[0] != BNEP_NO_ADDRESS && l.ether_type == ether_type && bnep_eth_eq(l.addr, dst)) {
                auto *ind = new_prim<BNEP_LISTENER_DATA_IND_T>(
                    bnep_eth_is_group(dst) ? BNEP_LISTENER_GROUP_DATA_IND : BNEP_LISTENER_DATA_IND);
                ind->queue = l.queue;
                ind->frame = frame;
                sched_post(l.queue, BNEP_PRIM, ind);
                return;
            }
        }
    }
    if ((deliver & BNEP_TO_USER) && !(bnep_state.flags & BNEP_FLAG_NO_USER_DELIVERY)) {
        auto *ind = new_prim<BNEP_DATA_IND_T>(BNEP_DATA_IND);
        ind->id = source_cid;
        ind->ether_type = ether_type;
        memcpy(ind->dst_addr, dst, sizeof ind->dst_addr);
        memcpy(ind->src_addr, src, sizeof ind->src_addr);
        ind->frame = frame;
        bnep_post_user(ind);
        return;
    }
    mblk_free_chain(frame);
}

// The frame is gone either way: written, queued or freed. The forward descriptor is not freed on
// refusal, so a caller passing one has to check tx_room first, as bnep_forward_next does.
uint8_t bnep_tx_frame(BnepConnection *c, MBLK_T *frame, BnepForward *forward, uint32_t limit) {
    if (!(c->state & BNEP_ST_WRITING) && c->tx == nullptr) {
        write_now(c, frame, forward);
        return TRUE;
    }
    if (!tx_room(c, limit)) {
        mblk_free_chain(frame);
        return FALSE;
    }
    auto *e = static_cast<BnepTxEntry *>(sched_zalloc(sizeof(BnepTxEntry)));
    e->frame = frame;
    e->forward = forward;
    // Appending at the tail keeps the frames in order; the pointer to the link also covers an
    // empty queue.
    BnepTxEntry **tail = &c->tx;
    while (*tail != nullptr) {
        tail = &(*tail)->next;
    }
    *tail = e;
    return TRUE;
}

// Control packets share the queue with data and have no priority. The bytes are copied, so callers
// may pass a local array.
void bnep_send_control(BnepConnection *c, const uint8_t *bytes, uint16_t length) {
    MBLK_T *frame = mblk_create(length);
    memcpy(mblk_data_ptr(frame), bytes, length);
    bnep_tx_frame(c, frame, nullptr, BNEP_TX_MAX_ENTRIES);
}

void bnep_write_cfm(BnepConnection *c) {
    c->state &= static_cast<uint16_t>(~BNEP_ST_WRITING);
    // Saved and cleared first, because write_now below stores the next entry's descriptor in the
    // same field.
    BnepForward *done = c->in_flight;
    c->in_flight = nullptr;
    if (c->tx != nullptr) {
        BnepTxEntry *e = c->tx;
        c->tx = e->next;
        write_now(c, e->frame, e->forward);
        pfree(e);
    }
    if (done != nullptr) {
        // The walk goes on behind c, so a connection already passed is not offered the frame
        // again.
        bnep_forward_next(done, c->next);
    }
}

// Sends a frame to one connection at a time. The descriptor travels with the transmit entry and
// comes back through bnep_write_cfm, which calls this again with the next connection. The source,
// unconnected channels and full queues are skipped, so one slow peer does not hold up the rest.
void bnep_forward_next(BnepForward *f, BnepConnection *start) {
    uint32_t limit = f->source_cid != 0 ? BNEP_TX_MAX_FORWARDED : BNEP_TX_MAX_ENTRIES;
    for (BnepConnection *t = start; t != nullptr; t = t->next) {
        if (t->cid == f->source_cid || !is_connected(t) || !tx_room(t, limit)) {
            continue;
        }
        uint8_t type = bnep_eth_eq(f->src, bnep_state.loc_addr) ? BNEP_COMPRESSED_DEST_ONLY : BNEP_GENERAL_ETHERNET;
        // The duplicate goes out while the original payload stays with the descriptor for the next
        // connection and for local delivery.
        MBLK_T *frame = with_header(type, f->extension, f->dst, f->src, f->ether_type,
                                    mblk_duplicate_chain(f->payload));
        bnep_tx_frame(t, frame, f, limit);
        return;
    }
    // No connection is left, so the payload itself is handed on instead of a duplicate. Only the
    // descriptor remains to be freed.
    MBLK_T *data = f->payload;
    if (f->strip != 0) {
        mblk_discard(&data, f->strip);
    }
    f->payload = nullptr;
    bnep_deliver_local(f->source_cid, f->inner_type, f->dst, f->src, data, f->deliver);
    pfree(f);
}

// For a descriptor whose walk is cut short. Null is accepted, as in_flight and an entry's forward
// are null for ordinary frames.
void bnep_forward_free(BnepForward *f) {
    if (f != nullptr) {
        mblk_free_chain(f->payload);
        pfree(f);
    }
}

void bnep_serve_data_req(BNEP_DATA_REQ_T *req) {
    MBLK_T *frame = req->frame;
    // Detached from the request, so that freeing the request later does not release the frame a
    // second time.
    req->frame = nullptr;
    BnepConnection *to = nullptr;
    if (req->id == BNEP_ID_BY_DESTINATION) {
        to = bnep_find_peer(req->dst_addr);
        if (!is_connected(to)) {
            to = nullptr;
            if (bnep_eth_eq(req->dst_addr, bnep_state.loc_addr)) {
                bnep_deliver_local(0, req->ether_type, req->dst_addr, req->src_addr, frame, BNEP_TO_LISTENERS);
                return;
            }
            if (bnep_state.loc_role == BNEP_ROLE_PANU) {
                // A PANU sends what it cannot place to its first connection. The destination
                // differs from that peer's address, so header_type keeps it in the header and the
                // peer can pass the frame on.
                to = bnep_state.connections;
            }
        }
    } else if (req->id == BNEP_ID_LOCAL) {
        bnep_deliver_local(0, req->ether_type, req->dst_addr, req->src_addr, frame, BNEP_TO_LISTENERS);
        return;
    } else {
        to = bnep_find_cid(req->id);
    }
    if (!is_connected(to)) {
        mblk_free_chain(frame);
        return;
    }
    bnep_tx_frame(to,
                  with_header(header_type(to, req->dst_addr, req->src_addr), req->extension, req->dst_addr,
                              req->src_addr, req->ether_type, frame),
                  nullptr, BNEP_TX_MAX_ENTRIES);
}

// Here the id names the connection to leave out, not the target. A nonzero id also means the low
// relay limit and a final delivery to the listeners; with id 0 the payload is freed after the last
// connection.
void bnep_serve_extended_data_req(BNEP_DATA_REQ_T *req) {
    BnepForward *f = new_forward(req->id, req->ether_type, req->ether_type, req->dst_addr, req->src_addr, req->frame,
                                 0, req->extension, req->id != 0 ? BNEP_TO_LISTENERS : 0);
    req->frame = nullptr;
    bnep_forward_next(f, bnep_state.connections);
}

void bnep_serve_send_req(BNEP_SEND_REQ_T *req) {
    MBLK_T *frame = req->frame;
    req->frame = nullptr;
    if (req->dst_addr[0] == 0x1BACu || (bnep_state.flags & BNEP_FLAG_NO_LISTENERS)) {
        mblk_free_chain(frame);
        return;
    }
    uint8_t no_address = req->dst_addr[0] == BNEP_NO_ADDRESS;
    if (no_address || !bnep_eth_is_group(req->dst_addr)) {
        BnepConnection *to = no_address ? nullptr : bnep_find_peer(req->dst_addr);
        if (!is_connected(to)) {
            // Without an address, or with one that is no connected peer, only a PANU has somewhere
            // to send: its first connection. In other roles the frame is freed.
            to = bnep_state.loc_role == BNEP_ROLE_PANU ? bnep_state.connections : nullptr;
        }
        if (!is_connected(to)) {
            mblk_free_chain(frame);
            return;
        }
        // The source is ours and is left out in both cases. Without an address the destination is
        // left out as well, so the marker value never reaches the wire.
        uint8_t type = no_address || bnep_eth_eq(req->dst_addr, to->rem_addr) ? BNEP_COMPRESSED_ETHERNET
                                                                              : BNEP_COMPRESSED_DEST_ONLY;
        bnep_tx_frame(to, with_header(type, 0, req->dst_addr, bnep_state.loc_addr, req->ether_type, frame), nullptr,
                      BNEP_TX_MAX_ENTRIES);
        return;
    }
    // Source 0 marks a local frame, so no connection is skipped as its origin and the higher queue
    // limit applies. At the end the user gets it, but the listeners do not.
    BnepForward *f = new_forward(0, req->ether_type, req->ether_type, req->dst_addr, bnep_state.loc_addr, frame, 0,
                                 0, BNEP_TO_USER);
    bnep_forward_next(f, bnep_state.connections);
}
