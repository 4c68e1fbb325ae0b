// L2CAP data path: delivery of received frames by CID, the transmitter that
// segments a frame into ACL packets, channel scheduling, the sharing of the
// controller's ACL buffers and host flow-control reporting.
#include <string.h>

#include "dm_core.h"
#include "dm_lib.h"
#include "dm_acl.h"
#include "dm_prim.h"
#include "dm_sub.h"
#include "hci.h"
#include "l2cap_core.h"
#include "l2cap_wire.h"

namespace {

constexpr uint16_t kBoundaryStart = 0x2000;
constexpr uint16_t kBoundaryContinue = 0x1000;
constexpr uint16_t kBoundaryNonFlushable = 0x0000;
constexpr uint16_t kBroadcastActive = 0x8000;
constexpr uint16_t kPairsPerBlock = 16;

// Both operands are compared at 32 bits and only the smaller one is narrowed, so a sum above
// 0xFFFF cannot wrap before the comparison: 70000 against 10 gives 10.
uint16_t min16(uint32_t a, uint32_t b) { return (uint16_t)(a < b ? a : b); }

// Ownership of the chain moves to the indication, so callers must not free or read it afterwards.
// A loss report uses the same primitive with length 0, no chain and lost set to 1.
void deliver(L2capChannel *c, uint16_t length, MBLK_T *chain, uint16_t lost) {
    auto *ind = static_cast<L2CA_DATAREAD_IND_T *>(
        l2cap_up_alloc(L2CA_DATAREAD_IND, sizeof(L2CA_DATAREAD_IND_T)));
    ind->cid = c->local_cid;
    ind->psm = c->psm;
    ind->length = length;
    ind->data = chain;
    ind->chain = 1;
    ind->lost = lost;
    l2cap_send_up(c->data_queue, ind);
}

// The lookup goes by remote CID because tx_cid is the destination CID written on the wire. The
// result is null for signalling frames and when the channel has left the link in mid-frame, so
// callers have to test it.
L2capChannel *tx_channel(const L2capLink *link) {
    if (link->tx_kind != TX_DATA && link->tx_kind != TX_CONNECTIONLESS) {
        return nullptr;
    }
    return l2cap_channel_by_remote(link, link->tx_cid);
}

// Credits a link takes from the pool, up to its quota.
void take_from_pool(L2capLink *link) {
    if (link->credits < link->quota) {
        // With quota 4, credits 1 and 2 in the pool, the link takes 2 and ends at 3 credits with
        // an empty pool.
        uint16_t n = min16(link->quota - link->credits, l2cap_core.pool);
        link->credits += n;
        l2cap_core.pool -= n;
    }
}

void recompute_quotas(void) {
    // Guards the division below when no link shares the buffers.
    if (l2cap_core.link_count == 0) {
        return;
    }
    // The division rounds down: 10 buffers over 3 links give a quota of 3 each, and the odd one
    // stays in the pool for links that must borrow.
    uint16_t quota = l2cap_core.acl_total / l2cap_core.link_count;
    for (L2capLink *l = l2cap_core.links; l != nullptr; l = l->next) {
        if (!l->sharing) {
            continue;
        }
        l->quota = quota;
        // Only unused credits above the new quota are taken back; packets already with the
        // controller stay counted in outstanding until they complete. A link left below its quota
        // is not topped up here, so callers follow with take_from_pool.
        if (l->credits > quota) {
            l2cap_core.pool += l->credits - quota;
            l->credits = quota;
        }
    }
}

// Credits back on a link: frame in progress, queued signals, then channels.
void resume(L2capLink *link) {
    // A half-sent frame has to finish first, since its continuation packets must not be mixed with
    // those of another frame on the same link.
    if (link->tx_chain != nullptr) {
        l2cap_link_event(link, LE_SEND, nullptr);
        return;
    }
    if (link->queued != nullptr && link->credits != 0) {
        l2cap_send_queued(link);
        l2cap_link_idle_check(link);
        return;
    }
    l2cap_schedule_channels(link);
}

void flow_report(void) {
    auto *r = static_cast<DM_ACL_HOST_COMPLETED_REQ_T *>(
        sched_zalloc(sizeof(DM_ACL_HOST_COMPLETED_REQ_T)));
    r->type = DM_ACL_HOST_COMPLETED_REQ;
    uint16_t n = 0;
    for (L2capLink *l = l2cap_core.links; l != nullptr; l = l->next) {
        if (l->completed == 0 || l->handle == L2CAP_NO_HANDLE) {
            continue;
        }
        // Links beyond the room in the primitive keep their completed count, so a later report can
        // carry them.
        if (n == DM_COMPLETED_PACKET_BLOCKS * kPairsPerBlock) {
            break;
        }
        // Blocks are allocated only when their first pair is needed. The seventeenth link (n = 16)
        // opens block 1 and fills its slots 0 and 1 with handle and count.
        uint16_t *&block = r->pairs[n / kPairsPerBlock];
        if (block == nullptr) {
            block = static_cast<uint16_t *>(sched_zalloc(kPairsPerBlock * 2 * sizeof(uint16_t)));
        }
        block[2 * (n % kPairsPerBlock)] = l->handle;
        block[2 * (n % kPairsPerBlock) + 1] = l->completed;
        // Clamped at 0 because the unsigned total would otherwise wrap to a huge value and trigger
        // a report on each delivery.
        l2cap_core.unreported = l2cap_core.unreported > l->completed
                                    ? (uint16_t)(l2cap_core.unreported - l->completed)
                                    : 0;
        l->completed = 0;
        n++;
    }
    r->num_handles = (uint8_t)n;
    sched_post(DM_ACL_QUEUE, DM_PRIM, r);
}

}  // namespace

extern "C" void l2cap_write_cfm(const L2capChannel *c, uint16_t length, uint16_t result) {
    auto *cfm = static_cast<L2CA_DATAWRITE_CFM_T *>(
        l2cap_up_alloc(L2CA_DATAWRITE_CFM, sizeof(L2CA_DATAWRITE_CFM_T)));
    cfm->cid = c->local_cid;
    cfm->length = length;
    cfm->result = result;
    l2cap_send_up(c->data_queue, cfm);
}

extern "C" void l2cap_receive_frame(L2capLink *link, MBLK_T *chain) {
    uint8_t header[4];
    // Reading the header also removes it from the chain, so the length measured below covers the
    // payload alone.
    if (mblk_read(&chain, header, 4) < 4) {
        mblk_free_chain(chain);
        return;
    }
    uint16_t length = l2w_get16(header);
    uint16_t cid = l2w_get16(header + 2);
    uint16_t rest = mblk_length(chain);
    L2capChannel *c = cid >= L2CAP_CID_FIRST ? l2cap_channel_on_link(link, cid) : nullptr;
    if (length == rest) {
        if (cid == L2CAP_CID_SIGNAL && length >= 4 && length <= L2CAP_SIGNAL_MTU) {
            // The length test above bounds this stack copy. The link is not touched again once the
            // signal handler has run.
            uint8_t frame[L2CAP_SIGNAL_MTU];
            mblk_copy_out(chain, 0, frame, length);
            mblk_free_chain(chain);
            l2cap_flow_delivered(link);
            l2cap_signal_receive(link, frame, length);
            return;
        }
        if (c != nullptr && c->state == 5 && c->in_mtu >= length) {
            deliver(c, length, chain, 0);
            l2cap_flow_delivered(link);
            return;
        }
    }
    if (cid == L2CAP_CID_SIGNAL && length > L2CAP_SIGNAL_MTU) {
        // Answered with the first command's identifier: 0 is not valid on the air.
        uint8_t first[2] = {0, 0};
        mblk_copy_out(chain, 0, first, 2);
        mblk_free_chain(chain);
        // The identifier stays 0 when the chain holds fewer than two bytes, and then no reject
        // goes out. Reason 1 in the reject is "signalling MTU exceeded".
        if (first[1] != 0) {
            l2cap_send_reject(link, first[1], 1, 0, 0);
        }
        return;
    }
    mblk_free_chain(chain);
    // A frame dropped for a wrong length or for exceeding in_mtu ends here. If its header says 100
    // bytes and 60 arrived, an open channel with flush_slots 0 gets an empty indication marked
    // lost; other channels get no notice.
    if (c != nullptr && c->state == 5 && c->flush_slots == 0) {
        deliver(c, 0, nullptr, 1);
    }
}

extern "C" void l2cap_receive_broadcast(L2capLink *link, MBLK_T *chain) {
    (void)link;
    uint8_t header[6];
    if (mblk_read(&chain, header, 6) < 6) {
        mblk_free_chain(chain);
        return;
    }
    uint16_t length = l2w_get16(header);
    uint16_t cid = l2w_get16(header + 2);
    uint16_t psm = l2w_get16(header + 4);
    L2capPsmEntry *e = l2cap_psm_find(psm);
    // The length field counts the two PSM bytes, so a length of 12 must leave exactly 10 bytes in
    // the chain, and the minimum of 3 means at least one byte of user data.
    if (cid != L2CAP_CID_CONNECTIONLESS || length < 3 || length > L2CAP_CLT_MTU ||
        length - 2 != mblk_length(chain) || e == nullptr || !e->connectionless) {
        mblk_free_chain(chain);
        return;
    }
    auto *ind = static_cast<L2CA_DATAREAD_IND_T *>(
        l2cap_up_alloc(L2CA_DATAREAD_IND, sizeof(L2CA_DATAREAD_IND_T)));
    ind->cid = L2CAP_CID_CONNECTIONLESS;
    ind->psm = psm;
    ind->length = (uint16_t)(length - 2);
    ind->data = chain;
    ind->chain = 1;
    l2cap_send_up(e->queue, ind);
}

// Records the frame without sending it; l2cap_transmit does that. The link takes over the chain,
// and the previous tx_chain is overwritten, so the transmitter must be free when this is called.
extern "C" void l2cap_start_frame(L2capLink *link, uint8_t kind, uint16_t cid, uint16_t psm,
                                  MBLK_T *chain) {
    link->tx_chain = chain;
    link->tx_total = mblk_length(chain);
    link->tx_sent = 0;
    link->tx_kind = kind;
    link->tx_cid = cid;
    link->tx_psm = psm;
}

extern "C" void l2cap_transmit(L2capLink *link) {
    // A max_packet of 0 means the link has no packet size yet, and it would also be the divisor
    // below.
    if (link->tx_chain == nullptr || link->max_packet == 0) {
        return;
    }
    const uint16_t max = link->max_packet;
    const bool clt = link->tx_kind == TX_CONNECTIONLESS;
    // The L2CAP header is length and CID, plus the PSM for connectionless frames. It travels only
    // in the first ACL packet.
    const uint16_t header = clt ? 6 : 4;
    uint32_t bytes = link->tx_sent == 0 ? uint32_t{link->tx_total} + header
                                        : uint32_t{link->tx_total} - link->tx_sent;
    // Rounded up to whole packets. With max 27 and a 100-byte frame, 104 bytes need 4 packets,
    // carrying 23, 27, 27 and 23 bytes of payload.
    uint16_t needed = (uint16_t)((bytes + max - 1) / max);
    // Borrowing may lift the link above its quota for this frame. As packets complete,
    // l2cap_completed_packets refills the link only up to its quota and sends the surplus to the
    // pool.
    if (needed > link->credits) {
        uint16_t borrow = min16(needed - link->credits, l2cap_core.pool);
        link->credits += borrow;
        l2cap_core.pool -= borrow;
    }
    L2capChannel *channel = tx_channel(link);
    const bool non_flushable = channel != nullptr && channel->flush_slots == 0 &&
                               dm_state.non_flushable_supported && !clt;
    while (link->credits > 0 && link->tx_chain != nullptr) {
        // A tx_sent of 0 marks the start of a frame, which lets a later call resume with
        // continuation packets after credits ran out.
        bool first = link->tx_sent == 0;
        uint16_t room = first ? (uint16_t)(max - header) : max;
        uint16_t payload = min16(room, link->tx_total - link->tx_sent);
        uint16_t acl_length = (uint16_t)(payload + (first ? header : 0));
        uint16_t flags = first ? (non_flushable ? kBoundaryNonFlushable : kBoundaryStart)
                               : kBoundaryContinue;
        if (clt) {
            flags |= kBroadcastActive;
        }
        auto *packet = static_cast<uint8_t *>(sched_alloc(4u + acl_length));
        uint8_t *p = l2w_put16(packet, (uint16_t)(link->handle | flags));
        p = l2w_put16(p, acl_length);
        if (first) {
            p = l2w_put16(p, (uint16_t)(link->tx_total + (clt ? 2 : 0)));
            p = l2w_put16(p, clt ? L2CAP_CID_CONNECTIONLESS : link->tx_cid);
            if (clt) {
                p = l2w_put16(p, link->tx_psm);
            }
        }
        mblk_read(&link->tx_chain, p, payload);
        hci_send_acl(packet, 4u + acl_length);
        if (!clt) {
            dm_acl_traffic(link->handle);
        }
        // Each packet moves one credit to outstanding, so the sum of pool, credits and outstanding
        // stays the same until the link releases its buffers.
        link->tx_sent += payload;
        link->credits--;
        link->outstanding++;
        if (link->tx_sent >= link->tx_total) {
            mblk_free_chain(link->tx_chain);
            link->tx_chain = nullptr;
        }
    }
    if (link->tx_chain != nullptr) {
        return;  // waits for completed packets
    }
    // Success is confirmed once the last segment is handed to HCI, and does not mean the peer has
    // received it. Connectionless frames only clear the channel's mark here.
    if (channel != nullptr && link->tx_kind == TX_DATA) {
        channel->tx_active = 0;
        l2cap_write_cfm(channel, link->tx_total, 0);
    } else if (channel != nullptr) {
        channel->tx_active = 0;
    }
    // Cleared before the calls below, because they can start a new frame whose kind must not be
    // wiped. Queued signals get the transmitter ahead of channel data.
    link->tx_kind = TX_NONE;
    l2cap_send_queued(link);
    l2cap_schedule_channels(link);
}

extern "C" void l2cap_schedule_channels(L2capLink *link) {
    bool started = true;
    // Passes repeat until one starts nothing or a frame is left waiting for credits.
    while (started && link->tx_chain == nullptr) {
        started = false;
        // round-robin from the channel after the one served last
        L2capChannel *from = link->channels;
        for (L2capChannel *c = link->channels; c != nullptr; c = c->next) {
            if (c->local_cid == link->served_cid) {
                // With channels 0x40, 0x41 and 0x42 and 0x41 served last, the pass visits 0x42,
                // 0x40, 0x41. If the served channel is gone, it begins at the head of the list.
                from = c->next != nullptr ? c->next : link->channels;
                break;
            }
        }
        L2capChannel *c = from;
        do {
            if (c == nullptr || link->tx_chain != nullptr) {
                break;
            }
            // An empty credit count is acceptable while the pool has buffers, since l2cap_transmit
            // can borrow them.
            if (c->sig_queue != nullptr && (link->credits != 0 || l2cap_core.pool != 0)) {
                L2capSignal *s = c->sig_queue;
                // The signal is unlinked and served_cid updated before sending, because the
                // transmitter calls this scheduler again when a frame ends and must not find the
                // same signal.
                c->sig_queue = s->next;
                s->next = nullptr;
                link->served_cid = c->local_cid;
                l2cap_send_signal(link, c->local_cid, s);
                started = true;
            }
            // Checked again because the signal just sent may still occupy the transmitter.
            if (link->tx_chain == nullptr && c->state == 5 && c->tx_data != nullptr &&
                (link->credits != 0 || l2cap_core.pool != 0)) {
                link->served_cid = c->local_cid;
                l2cap_channel_start_write(c);
                started = true;
            }
            c = c->next != nullptr ? c->next : link->channels;
        } while (c != from);
    }
}

extern "C" void l2cap_drop_frame(L2capLink *link) {
    if (link->tx_chain == nullptr) {
        return;
    }
    // Must precede the reset of tx_kind, which the lookup depends on. Packets already handed over
    // remain in outstanding.
    L2capChannel *channel = tx_channel(link);
    mblk_free_chain(link->tx_chain);
    link->tx_chain = nullptr;
    if (channel != nullptr) {
        channel->tx_active = 0;
        if (link->tx_kind == TX_DATA) {
            l2cap_write_cfm(channel, 0, L2CA_RESULT_WRITE_REFUSED);
        }
    }
    link->tx_kind = TX_NONE;
}

// The link must already be in the core's list, since recompute_quotas sets quotas by walking it.
// If one link holds all 8 buffers unused, a second one cuts it to 4 and takes the other 4.
extern "C" void l2cap_share_buffers(L2capLink *link) {
    if (link->sharing) {
        return;
    }
    if (link->max_packet == 0) {
        link->max_packet = l2cap_core.acl_length;
    }
    link->sharing = 1;
    l2cap_core.link_count++;
    recompute_quotas();
    take_from_pool(link);
}

extern "C" void l2cap_release_buffers(L2capLink *link) {
    if (!link->sharing) {
        return;
    }
    link->sharing = 0;
    // Outstanding packets are returned at once as well. Completions arriving later for this link
    // are ignored because sharing is 0, so they are not counted twice.
    l2cap_core.pool += link->credits + link->outstanding;
    link->credits = 0;
    link->outstanding = 0;
    l2cap_core.link_count--;
    recompute_quotas();
    for (L2capLink *l = l2cap_core.links; l != nullptr; l = l->next) {
        if (l != link && l->sharing) {
            take_from_pool(l);
        }
    }
}

extern "C" void l2cap_completed_packets(void *prim) {
    auto *r = static_cast<DM_ACL_COMPLETED_PACKETS_IND_T *>(prim);
    uint16_t n = min16(r->num_handles, DM_COMPLETED_PACKET_BLOCKS * kPairsPerBlock);
    for (uint16_t i = 0; i < n; i++) {
        const uint16_t *block = r->pairs[i / kPairsPerBlock];
        if (block == nullptr) {
            continue;
        }
        uint16_t handle = block[2 * (i % kPairsPerBlock)];
        uint16_t count = block[2 * (i % kPairsPerBlock) + 1];
        L2capLink *link = l2cap_link_by_handle(handle);
        if (link == nullptr || !link->sharing) {
            continue;
        }
        // Capped so that a report larger than what was sent can neither wrap outstanding nor
        // create extra buffers.
        count = min16(count, link->outstanding);
        link->outstanding -= count;
        // With quota 4, credits 3 and 3 packets completed, 1 returns to the link and 2 go to the
        // pool, where other links below their quota can take them.
        uint16_t back = min16(count, link->quota > link->credits ? link->quota - link->credits : 0);
        link->credits += back;
        l2cap_core.pool += count - back;
        for (L2capLink *l = l2cap_core.links; l != nullptr; l = l->next) {
            if (l->sharing) {
                take_from_pool(l);
            }
        }
    }
    // Links may close while resuming: walk by handle, not by pointer.
    uint16_t handles[DM_COMPLETED_PACKET_BLOCKS * kPairsPerBlock];
    // Handles are collected after all counts are applied, so credits are shared out before any
    // link starts sending.
    uint16_t k = 0;
    for (L2capLink *l = l2cap_core.links; l != nullptr && k < sizeof handles / 2; l = l->next) {
        if (l->sharing && l->state == LINK_CONNECTED) {
            handles[k++] = l->handle;
        }
    }
    for (uint16_t i = 0; i < k; i++) {
        // Looked up afresh since resuming an earlier link may have removed this one.
        L2capLink *l = l2cap_link_by_handle(handles[i]);
        if (l != nullptr && l->credits != 0) {
            resume(l);
        }
    }
}

extern "C" void l2cap_flow_delivered(L2capLink *link) {
    if (!l2cap_core.host_flow) {
        return;
    }
    // The sum is capped to fit the 8-bit counter: 250 + 10 becomes 255 instead of wrapping to 4.
    link->completed = (uint8_t)min16(uint32_t{link->completed} + link->received, 0xFF);
    l2cap_core.unreported += link->received;
    link->received = 0;
    // The threshold applies to the total over all links, so one busy link also triggers the report
    // of the others' smaller counts.
    if (l2cap_core.unreported >= L2CAP_FLOW_REPORT_AT) {
        flow_report();
    }
}
