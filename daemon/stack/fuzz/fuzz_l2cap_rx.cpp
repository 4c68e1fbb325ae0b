// libFuzzer target: L2CAP's receive path (signalling and B-frames) on the
// real scheduler, with a user that accepts, configures and writes so that
// frames meet channels in every state. Input: records {u8 kind, u8 length,
// bytes}: kind 0 a frame from the peer (handle 1), 1 a user step, 2 time
// passing, 3 completed packets, 4 the link lost, 5 the next access check
// refused. Access is granted otherwise, so channels open and configure.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "dm_acl.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "hci.h"
#include "l2ca_lib.h"
#include "l2cap_core.h"
#include "stack_util.h"
#include "tasks.h"

DmState dm_state{};

namespace {

// Moves only when an input record says so, which makes timer expiry depend on the input and not on
// real time.
uint64_t now_us = 0;
uint64_t clock_now() { return now_us; }

const BdAddr kPeer = {0x112233, 0x44, 0x5566};
constexpr uint16_t kPsm = 0x1001;
uint16_t last_cid = 0x0040;
uint8_t last_id = 1;
bool refuse_next = false;
// The options of the peer's last Configuration Request, which the user's
// answer echoes as a real user does.
uint8_t *last_options = nullptr;
// Zero whenever last_options is null; user_step relies on this and tests only the length.
uint16_t last_options_length = 0;

void forget_options() {
    pfree(last_options);
    last_options = nullptr;
    last_options_length = 0;
}

// Empties the queue of whichever task is running, so one body serves several handlers. The freer
// must suit the primitives that reach that queue.
void drain(void (*freer)(void *)) {
    uint16_t cls = 0;
    void *p = nullptr;
    while (sched_fetch(sched_current_task(), &cls, &p)) {
        freer(p);
    }
}

void sink_dm(void **) { drain(dm_free_down_prim); }

void sink_acl(void **) {
    uint16_t cls = 0;
    void *p = nullptr;
    while (sched_fetch(DM_ACL_QUEUE, &cls, &p)) {
        // The pairs are separate allocations, so they go before the primitive that holds their
        // pointers.
        if (static_cast<Primitive *>(p)->type == DM_ACL_HOST_COMPLETED_REQ) {
            for (auto *&b : static_cast<DM_ACL_HOST_COMPLETED_REQ_T *>(p)->pairs) pfree(b);
        }
        pfree(p);
    }
}

void grant(void **) {
    uint16_t cls = 0;
    void *p = nullptr;
    while (sched_fetch(DM_QUEUE, &cls, &p)) {
        auto *r = static_cast<DM_SM_ACCESS_REQ_T *>(p);
        if (r->type == DM_SM_ACCESS_REQ) {
            auto *cfm = static_cast<DM_SM_ACCESS_CFM_T *>(sched_zalloc(sizeof(DM_SM_ACCESS_CFM_T)));
            cfm->type = DM_SM_ACCESS_CFM;
            cfm->bd_addr = r->bd_addr;
            // The refusal works once: the flag stays set until an access request arrives, gives
            // that one status 6, and is cleared for the next.
            cfm->status = (uint8_t)(refuse_next ? 6 : 0);
            refuse_next = false;
            cfm->cid = r->cid;
            sched_post(L2CAP_DM_QUEUE, DM_PRIM, cfm);
        }
        pfree(p);
    }
}

void user(void **) {
    uint16_t cls = 0;
    void *p = nullptr;
    while (sched_fetch(CM_QUEUE, &cls, &p)) {
        auto *u = static_cast<Primitive *>(p);
        // Nothing is answered here. The input decides through user_step whether an answer comes
        // late, twice or not at all.
        if (u->type == L2CA_CONNECT_IND) {
            last_cid = static_cast<L2CA_CONNECT_IND_T *>(p)->cid;
            last_id = (uint8_t)static_cast<L2CA_CONNECT_IND_T *>(p)->identifier;
        } else if (u->type == L2CA_DISCONNECT_IND) {
            last_id = (uint8_t)static_cast<L2CA_DISCONNECT_IND_T *>(p)->identifier;
        } else if (u->type == L2CA_CONFIG_IND) {
            auto *ind = static_cast<L2CA_CONFIG_IND_T *>(p);
            last_id = ind->identifier;
            // Dropping the old copy first means a request without options leaves none to echo. The
            // new copy is taken before the indication is released below.
            forget_options();
            if (ind->options != nullptr && ind->options_length != 0) {
                last_options = static_cast<uint8_t *>(pmemdup(ind->options, ind->options_length));
                last_options_length = ind->options_length;
            }
        }
        l2ca_free_prim(p);
    }
}

void register_tasks(Scheduler *s) {
    sched_register_task(&DM_QUEUE, nullptr, nullptr, grant, s, 0);
    sched_register_task(&DM_ACL_QUEUE, nullptr, nullptr, sink_acl, s, 0);
    sched_register_task(&L2CAP_QUEUE, l2cap_deinit, l2cap_init, l2cap_handler, s, 0);
    sched_register_task(&L2CA_IF_QUEUE, l2ca_if_deinit, l2ca_if_init, l2ca_if_handler, s, 0);
    sched_register_task(&L2CAP_DM_QUEUE, l2cap_dm_deinit, nullptr, l2cap_dm_handler, s, 0);
    sched_register_task(&CM_QUEUE, nullptr, nullptr, user, s, 0);
    sched_register_task(&SDP_SERVER_QUEUE, nullptr, nullptr, sink_dm, s, 0);
}

// b holds the bytes after the selector. For example, record bytes {8, 2} give 8 % 7 = 1, a
// configuration request whose second argument is 2 & 7 = 2.
void user_step(uint8_t what, const uint8_t *b, size_t n) {
    switch (what % 7) {
    case 0: l2ca_connect_rsp(last_cid, last_id, n > 0 ? b[0] % 3 : 0); break;
    case 1: l2ca_config_req(last_cid, n > 0 ? b[0] & 7 : 1, 48, nullptr, 100, 0); break;
    case 2: {
        // the peer's options back (the channel frees them), or none
        uint16_t length = n > 0 && (b[0] & 2) ? last_options_length : 0;
        // A fresh copy goes out each time, so last_options remains owned here and a later record
        // can send it again.
        uint8_t *options = length != 0 ? static_cast<uint8_t *>(pmemdup(last_options, length)) : nullptr;
        l2ca_config_rsp(last_cid, last_id, length, options, n > 0 ? b[0] % 2 : 0, 0);
        break;
    }
    case 3: {
        // One more than n, so a write is never empty. The payload is all zeros; the input chooses
        // only its size.
        uint16_t len = (uint16_t)(n + 1);
        auto *d = static_cast<uint8_t *>(sched_zalloc(len));
        l2ca_datawrite_req(last_cid, len, d);
        break;
    }
    case 4: l2ca_disconnect_req(last_cid); break;
    case 5: l2ca_connect_req(&kPeer, kPsm, 0x0003); break;
    default: l2ca_disconnect_rsp(last_id, last_cid); break;
    }
}

void post_dm(void *prim) { sched_post(L2CAP_DM_QUEUE, DM_PRIM, prim); }

// Handle 1 must agree with the handle in the frames, completions and disconnections built below.
void link_up() {
    auto *in = static_cast<DM_ACL_INCOMING_IND_T *>(sched_zalloc(sizeof(DM_ACL_INCOMING_IND_T)));
    in->type = DM_ACL_INCOMING_IND;
    in->handle = 1;
    in->bd_addr = kPeer;
    post_dm(in);
}

}  // namespace

extern "C" {
// Takes ownership of the packet and reports success. No completion follows from here; completions
// come only from kind 3 records.
uint8_t hci_send_acl(uint8_t *packet, uint32_t) {
    pfree(packet);
    return TRUE;
}
void dm_acl_traffic(uint16_t) {}
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    now_us = 1000000;
    last_cid = 0x0040;
    last_id = 1;
    refuse_next = false;
    sched_set_clock_source(clock_now);
    Scheduler *s = sched_init_with_tasks(0, register_tasks);
    sched_step(s);
    auto *b = static_cast<DM_ACL_BUFFER_SIZE_IND_T *>(sched_zalloc(sizeof(DM_ACL_BUFFER_SIZE_IND_T)));
    b->type = DM_ACL_BUFFER_SIZE_IND;
    b->acl_length = 27;  // small packets: segmentation on every frame
    b->acl_packets = 3;
    post_dm(b);
    l2ca_register_req(kPsm, CM_QUEUE);
    link_up();
    sched_run_until_idle(s, 10000);
    size_t pos = 0;
    while (pos + 2 <= size) {
        uint8_t kind = data[pos];
        size_t n = data[pos + 1];
        pos += 2;
        // A record claiming more than is left takes the rest: length 200 with 5 bytes remaining
        // becomes 5, and the loop then ends.
        if (n > size - pos) n = size - pos;
        const uint8_t *rec = data + pos;
        pos += n;
        switch (kind % 6) {
        case 0: {
            auto *f = static_cast<HCI_ACL_FRAME_T *>(sched_zalloc(sizeof(HCI_ACL_FRAME_T)));
            // The low 12 bits are connection handle 1; the 2 above them marks the first packet of
            // an L2CAP frame.
            f->handle_flags = 0x2001;
            f->frame = mblk_create((uint16_t)n);
            if (n != 0) memcpy(f->frame->data, rec, n);
            l2cap_receive_acl(f);
            break;
        }
        // An empty record counts as selector 0 with no arguments, which is a connect response with
        // result 0.
        case 1: user_step(n > 0 ? rec[0] : 0, rec + (n > 0), n > 0 ? n - 1 : 0); break;
        // The length itself is the duration, and its bytes are skipped unread: a record with 4
        // bytes advances the clock by 5 seconds.
        case 2: now_us += (uint64_t)(n + 1) * 1000000; break;
        case 3: {
            auto *c = static_cast<DM_ACL_COMPLETED_PACKETS_IND_T *>(
                sched_zalloc(sizeof(DM_ACL_COMPLETED_PACKETS_IND_T)));
            c->type = DM_ACL_COMPLETED_PACKETS_IND;
            c->num_handles = 1;
            c->pairs[0] = static_cast<uint16_t *>(sched_zalloc(64));
            c->pairs[0][0] = 1;
            // Ranges from 0 to 4, so a completion can report more packets than the 3 buffers
            // announced at the start.
            c->pairs[0][1] = (uint16_t)(n % 5);
            post_dm(c);
            break;
        }
        case 5: refuse_next = true; break;
        default: {
            auto *d = static_cast<DM_ACL_DISCONNECT_IND_T *>(sched_zalloc(sizeof(DM_ACL_DISCONNECT_IND_T)));
            d->type = DM_ACL_DISCONNECT_IND;
            d->handle = 1;
            d->reason = 0x08;
            post_dm(d);
            // The loss is worked off before the link returns, because the new link uses the same
            // handle.
            sched_run_until_idle(s, 10000);
            link_up();
            break;
        }
        }
        sched_run_until_idle(s, 10000);
    }
    deinit_sched(s);
    free_sched(s);
    // The saved options belong to this file and not to the scheduler, so its teardown does not
    // release them.
    forget_options();
    sched_set_clock_source(nullptr);
    return 0;
}
