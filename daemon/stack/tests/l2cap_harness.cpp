/*
 * Surrounds the L2CAP tasks with a scripted ACL manager, user and peer, so tests can drive them
 * from every side. Input goes in as HCI bytes through StackHarness or as DM primitives through
 * dm_prim. Output is gathered in three places: acl_requests, up_prims and fake_link_sent, the last
 * read through the packets_taken cursor. These are globals that the constructor resets or
 * restarts, so only one harness may be alive at a time.
 */
#include "l2cap_harness.h"

#include <malloc.h>
#include <string.h>

#include "dm_lib.h"
#include "dm_acl.h"
#include "dm_prim.h"
#include "h5_link.h"
#include "l2ca_if.h"
#include "l2ca_lib.h"
#include "l2cap_core.h"
#include "tasks.h"

const BdAddr kPhoneAddr = {0x123456, 0x78, 0x9ABC};
std::vector<AclRequest> acl_requests;
std::vector<UpPrim> up_prims;

namespace {

uint16_t user_queue = SCHED_INVALID_QUEUE;
size_t packets_taken = 0;

std::vector<uint8_t> bytes_of(const void *p, size_t n) {
    auto *b = static_cast<const uint8_t *>(p);
    return std::vector<uint8_t>(b, b + n);
}

void acl_manager_stand_in(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(DM_ACL_QUEUE, &event_class, &payload)) {
        uint16_t type = static_cast<Primitive *>(payload)->type;
        // Copies the whole heap block, so no size per type is needed; the record may be longer
        // than the struct. This relies on the payload being the start of a malloc block.
        acl_requests.push_back({type, bytes_of(payload, malloc_usable_size(payload)), {}});
        if (type == DM_ACL_HOST_COMPLETED_REQ) {
            auto *r = static_cast<DM_ACL_HOST_COMPLETED_REQ_T *>(payload);
            // The pairs lie in blocks of 16, each pair a handle and a count: entry 17 is in
            // pairs[1], words 2 and 3. They are copied here because the blocks are freed just
            // below.
            for (unsigned i = 0; i < r->num_handles; i++) {
                const uint16_t *b = r->pairs[i / 16];
                acl_requests.back().pairs.push_back(b[2 * (i % 16)]);
                acl_requests.back().pairs.push_back(b[2 * (i % 16) + 1]);
            }
            for (auto *&b : r->pairs) {
                pfree(b);
            }
        }
        pfree(payload);
    }
}

void user_task(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(user_queue, &event_class, &payload)) {
        // Pointers inside the copied record must not be followed after l2ca_free_prim. What they
        // lead to is therefore copied into data first, from a buffer chain or a flat buffer as the
        // primitive says.
        UpPrim u{static_cast<Primitive *>(payload)->type,
                 bytes_of(payload, malloc_usable_size(payload)), {}};
        if (u.type == L2CA_DATAREAD_IND) {
            auto *ind = static_cast<L2CA_DATAREAD_IND_T *>(payload);
            if (ind->chain) {
                auto *chain = static_cast<MBLK_T *>(ind->data);
                u.data.resize(mblk_length(chain));
                mblk_copy_out(chain, 0, u.data.data(), (uint16_t)u.data.size());
            } else if (ind->data != nullptr) {
                u.data = bytes_of(ind->data, ind->length);
            }
        } else if (u.type == L2CA_CONFIG_IND) {
            auto *ind = static_cast<L2CA_CONFIG_IND_T *>(payload);
            if (ind->options != nullptr) u.data = bytes_of(ind->options, ind->options_length);
        } else if (u.type == L2CA_ECHO_CFM) {
            auto *cfm = static_cast<L2CA_ECHO_CFM_T *>(payload);
            if (cfm->data != nullptr) u.data = bytes_of(cfm->data, cfm->length);
        }
        up_prims.push_back(u);
        l2ca_free_prim(payload);
    }
}

void register_l2cap(Scheduler *s) {
    sched_register_task(&DM_ACL_QUEUE, nullptr, nullptr, acl_manager_stand_in, s, 0);
    sched_register_task(&L2CAP_QUEUE, l2cap_deinit, l2cap_init, l2cap_handler, s, 0);
    sched_register_task(&L2CA_IF_QUEUE, l2ca_if_deinit, l2ca_if_init, l2ca_if_handler, s, 0);
    sched_register_task(&L2CAP_DM_QUEUE, l2cap_dm_deinit, nullptr, l2cap_dm_handler, s, 0);
    sched_register_task(&RFC_L2CA_QUEUE, nullptr, nullptr, user_task, s, 0);
}

// Builds an HCI Connection Complete event: code 0x03, 11 parameter bytes, status 0, handle,
// address, link type 1 for ACL, encryption off. The address goes low byte first, so kPhoneAddr
// becomes 56 34 12 78 BC 9A.
std::vector<uint8_t> connection_complete(uint16_t handle, const BdAddr &a) {
    return {0x03, 11, 0, (uint8_t)handle, (uint8_t)(handle >> 8), (uint8_t)a.lap,
            (uint8_t)(a.lap >> 8), (uint8_t)(a.lap >> 16), a.uap, (uint8_t)a.nap,
            (uint8_t)(a.nap >> 8), 1, 0};
}

template <typename T>
T *dm_up(uint16_t type) {
    auto *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    return p;
}

}  // namespace

std::vector<uint8_t> le16(uint16_t v) { return {(uint8_t)v, (uint8_t)(v >> 8)}; }

std::vector<uint8_t> cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Zero means that L2CAP and the interface registry have both let go of everything counted here.
uint32_t l2cap_resources() {
    L2capCounts c;
    l2cap_counts(&c);
    return c.links + c.channels + c.signals + c.timers + c.frames +
           l2ca_if_cids_in_use(l2ca_if_registry());
}

L2capHarness::L2capHarness(uint16_t acl_length, uint16_t acl_packets) {
    acl_requests.clear();
    up_prims.clear();
    packets_taken = 0;
    h = std::make_unique<StackHarness>(true, register_l2cap);
    user_queue = RFC_L2CA_QUEUE;
    if (acl_length != 0) {
        buffers(acl_length, acl_packets);
    }
    // Registration comes after the tasks exist and user_queue has its value. The run lets the
    // confirmation arrive, so it is already in up_prims when a test starts.
    l2ca_register_req(kTestPsm, user_queue);
    run();
}

L2capHarness::~L2capHarness() { h.reset(); }

QueueId L2capHarness::user() const { return user_queue; }

void L2capHarness::dm_prim(void *prim) {
    sched_post(L2CAP_DM_QUEUE, DM_PRIM, prim);
    run();
}

void L2capHarness::buffers(uint16_t acl_length, uint16_t acl_packets) {
    auto *b = dm_up<DM_ACL_BUFFER_SIZE_IND_T>(DM_ACL_BUFFER_SIZE_IND);
    b->acl_length = acl_length;
    b->acl_packets = acl_packets;
    dm_prim(b);
}

// The HCI event goes in before the DM indication, so the lower layer knows the handle first.
// acl_opened differs only in reporting a link that our side asked for.
void L2capHarness::acl_up(uint16_t handle, const BdAddr &addr) {
    h->event(connection_complete(handle, addr));
    auto *r = dm_up<DM_ACL_INCOMING_IND_T>(DM_ACL_INCOMING_IND);
    r->handle = handle;
    r->bd_addr = addr;
    dm_prim(r);
}

void L2capHarness::acl_opened(uint16_t handle, const BdAddr &addr) {
    h->event(connection_complete(handle, addr));
    auto *r = dm_up<DM_ACL_CONNECT_CFM_T>(DM_ACL_CONNECT_CFM);
    r->handle = handle;
    r->bd_addr = addr;
    dm_prim(r);
}

void L2capHarness::acl_closed(uint16_t handle, uint8_t reason) {
    auto *r = dm_up<DM_ACL_DISCONNECT_IND_T>(DM_ACL_DISCONNECT_IND);
    r->handle = handle;
    r->reason = reason;
    dm_prim(r);
}

void L2capHarness::completed(uint16_t handle, uint16_t count) {
    auto *r = dm_up<DM_ACL_COMPLETED_PACKETS_IND_T>(DM_ACL_COMPLETED_PACKETS_IND);
    r->num_handles = 1;
    // 64 bytes are one block of 16 pairs of two 16-bit words; only the first pair is used.
    r->pairs[0] = static_cast<uint16_t *>(sched_zalloc(64));
    r->pairs[0][0] = handle;
    r->pairs[0][1] = count;
    dm_prim(r);
}

void L2capHarness::peer_frame(uint16_t cid, const std::vector<uint8_t> &payload, uint16_t handle) {
    // Both length fields leave out their own header: a 4-byte payload gives an L2CAP length of 4
    // and an ACL length of 8. The frame is sent as a single packet.
    std::vector<uint8_t> l2 = cat({le16((uint16_t)payload.size()), le16(cid), payload});
    h->acl(cat({le16((uint16_t)(handle | 0x2000)), le16((uint16_t)l2.size()), l2}));
}

void L2capHarness::peer_signal(uint8_t code, uint8_t id, const std::vector<uint8_t> &data,
                               uint16_t handle) {
    peer_frame(0x0001, cat({{code, id}, le16((uint16_t)data.size()), data}), handle);
}

// Returns the ACL packets sent since the last call, without their 4-byte header. The cursor moves
// past everything, including entries of other channels, so each packet is returned once.
std::vector<AclPacket> L2capHarness::take_packets() {
    std::vector<AclPacket> out;
    for (size_t i = packets_taken; i < fake_link_sent.size(); i++) {
        const LinkSend &s = fake_link_sent[i];
        if (s.channel != H5_CHAN_ACL || s.bytes.size() < 4) continue;
        out.push_back({(uint16_t)(s.bytes[0] | s.bytes[1] << 8),
                       std::vector<uint8_t>(s.bytes.begin() + 4, s.bytes.end())});
    }
    packets_taken = fake_link_sent.size();
    return out;
}

// Keeps packets whose L2CAP header names CID 1 and strips that header. It draws on take_packets,
// so data packets sent in the same span are used up and lost to the caller.
std::vector<std::vector<uint8_t>> L2capHarness::take_signals() {
    std::vector<std::vector<uint8_t>> out;
    for (const AclPacket &p : take_packets()) {
        if (p.payload.size() >= 4 && p.payload[2] == 1 && p.payload[3] == 0) {
            out.emplace_back(p.payload.begin() + 4, p.payload.end());
        }
    }
    return out;
}

// Takes nothing away: counts grow until a test clears up_prims.
std::vector<UpPrim> L2capHarness::ups(uint16_t type) const {
    std::vector<UpPrim> out;
    for (const UpPrim &u : up_prims) {
        if (u.type == type) out.push_back(u);
    }
    return out;
}

// Opens a channel and configures both directions, which needs a link that is already up, since
// back() on an empty list is undefined. The last signal taken is our Configuration Request,
// because the Connection Response went before it. Signalling left over is discarded at the end,
// but the indications stay in up_prims.
uint16_t L2capHarness::open_incoming(uint16_t remote_cid) {
    peer_signal(2, 1, cat({le16(kTestPsm), le16(remote_cid)}));
    auto ind = ups(L2CA_CONNECT_IND);
    uint16_t cid = ind.back().as<L2CA_CONNECT_IND_T>().cid;
    l2ca_connect_rsp(cid, 1, 0);
    run();
    l2ca_config_req(cid, 0, 0, nullptr, 0, 0);
    run();
    auto sent = take_signals();
    uint8_t req_id = sent.back()[1];
    peer_signal(4, 2, cat({le16(cid), le16(0)}));
    l2ca_config_rsp(cid, 2, 0, nullptr, 0, 0);
    run();
    peer_signal(5, req_id, cat({le16(cid), le16(0), le16(0)}));
    take_packets();
    return cid;
}
