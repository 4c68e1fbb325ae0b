// Synchronous links: registrations, outgoing set-up once the ACL link is
// active, incoming links accepted with fixed voice parameters, renegotiation,
// and the hands-free application told when voice audio starts and stops.
#include "dm_sync.h"

#include <android/log.h>
#include <string.h>

#include "dm_acl.h"
#include "dm_core.h"
#include "dm_prim.h"
#include "dm_sub.h"
#include "hci_event.h"
#include "hfp_api.h"

namespace {

constexpr const char *kTag = "trelk";
constexpr uint16_t kNoHandle = 0xFFFF;
constexpr uint8_t kRegistrationsMax = 8;
constexpr uint8_t kReasonLimit = 0x0D;
constexpr uint8_t kStatusNoRegistration = 0x1F;
constexpr uint8_t kReasonBadParameters = 0x3B;

// One synchronous link, from request or incoming call until it ends. While handle is kNoHandle the
// record is waiting and is found by address through waiting_of; once on_complete stores the
// handle, it is found through of_handle instead.
struct SyncLink {
    SyncLink *next;
    uint16_t handle;
    uint16_t acl_handle;
    uint32_t tx_bandwidth, rx_bandwidth;
    uint16_t max_latency;
    uint16_t voice_setting;
    uint8_t retx_effort;
    uint16_t packet_types;
    BdAddr addr;
    // owned means an application takes the reports for this link, and owner_queue and
    // owner_context say where they go. setup_sent keeps the set-up command from going out twice.
    // disconnecting and renegotiating mark that the next matching event answers a local request.
    uint8_t rejected, incoming, refs, disconnecting, renegotiating, setup_sent, owned, esco;
    uint8_t reject_reason;
    uint16_t owner_queue;
    uint32_t owner_context;
    int8_t offered;  // registration index offered to, -1 none
};

struct SyncRegistration {
    bool used;
    uint16_t queue;
    uint32_t context;
};

// Every waiting or connected record hangs on links and counts against limit, which is 1 until
// dm_sync_set_limit changes it.
struct {
    SyncLink *links = nullptr;
    SyncRegistration regs[kRegistrationsMax] = {};
    uint8_t limit = 1;
} sync_state;

// Commands as handed to dm_hci_send. dm_sync_command_failed casts a failed command's record back
// to the same structs to find the link, so a layout change affects both directions.
struct SetupCmd { uint16_t type; uint16_t handle; BdAddr bd_addr; uint32_t tx, rx; uint16_t latency, voice;
                  uint8_t effort; uint16_t packets; };
struct AcceptCmd { uint16_t type; BdAddr bd_addr; uint32_t tx, rx; uint16_t latency, voice; uint8_t effort;
                   uint16_t packets; };
struct AddrU8Cmd { uint16_t type; BdAddr bd_addr; uint8_t value; };
struct HandleU16Cmd { uint16_t type; uint16_t handle; BdAddr bd_addr; uint16_t value; };
struct HandleU8Cmd { uint16_t type; uint16_t handle; BdAddr bd_addr; uint8_t value; };

// Views of the event records that dm_sync_event casts to by event code; field order and widths
// must match what the sender of those events builds.
struct SyncCompleteEv { uint8_t code, length, status; uint16_t handle; BdAddr bd_addr; uint8_t link_type,
                        tx_interval, retx_window; uint16_t rx_len, tx_len; uint8_t air_mode; };
struct SyncChangedEv { uint8_t code, length, status; uint16_t handle; uint8_t tx_interval, retx_window;
                       uint16_t rx_len, tx_len; };
struct PacketTypeEv { uint8_t code, length, status; uint16_t handle, packet_type; };

using UpConnect = DM_SYNC_CONNECT_CFM_T;
using UpAddr = DM_SYNC_CONNECT_IND_T;
using UpDisconnected = DM_SYNC_DISCONNECT_IND_T;
using UpDisconnectCfm = DM_SYNC_DISCONNECT_CFM_T;
using UpStatusHandle = DM_SYNC_STATUS_T;

template <typename T>
T *command(uint16_t opcode) {
    auto *r = static_cast<T *>(sched_zalloc(sizeof(T)));
    r->type = opcode;
    return r;
}

// Takes ownership of p: it is either posted or freed here, so callers must not touch it
// afterwards. An invalid queue is how a record without an owner looks, and the report is then
// dropped quietly.
template <typename T>
void post_up(uint16_t type, uint16_t queue, uint32_t context, T *p) {
    p->h.type = type;
    p->h.queue = queue;
    p->h.context = context;
    if (queue == SCHED_INVALID_QUEUE) {
        pfree(p);
        return;
    }
    sched_post(queue, DM_PRIM, p);
}

template <typename T>
T *alloc_up() {
    return static_cast<T *>(sched_zalloc(sizeof(T)));
}

// s may be null when on is false, because each read of it is guarded by on. An audio-off report
// therefore carries handle 0 and link type 0, whatever link ended.
void tell_hf(bool on, const SyncLink *s) {
    if (HFP_APP_QUEUE == SCHED_INVALID_QUEUE) return;
    auto *ind = static_cast<HF_AUDIO_EXT_IND_T *>(sched_zalloc(sizeof(HF_AUDIO_EXT_IND_T)));
    ind->type = HF_AUDIO_EXT_IND;
    ind->audio_on = on ? 1 : 0;
    ind->handle = on ? s->handle : 0;
    ind->link_type = on && s->esco ? 2 : 0;
    sched_post(HFP_APP_QUEUE, HF_PRIM, ind);
}

uint32_t record_count() {
    uint32_t n = 0;
    for (SyncLink *s = sync_state.links; s != nullptr; s = s->next) ++n;
    return n;
}

uint32_t connected_count() {
    uint32_t n = 0;
    for (SyncLink *s = sync_state.links; s != nullptr; s = s->next) n += s->handle != kNoHandle;
    return n;
}

// Walks the pointers to the records rather than the records, so the head and a middle entry are
// unlinked the same way. Nobody is told; any report has to be built before this call.
void free_record(SyncLink *s) {
    for (SyncLink **p = &sync_state.links; *p != nullptr; p = &(*p)->next) {
        if (*p == s) {
            *p = s->next;
            break;
        }
    }
    pfree(s);
}

// Drops one reference and tells the ACL manager that one synchronous use of the address is over,
// even when the record lives on. The address is copied first because the record may already be
// freed when dm_acl_sync_done needs it.
void unref(SyncLink *s) {
    BdAddr a = s->addr;
    if (s->refs > 0) --s->refs;
    if (s->refs == 0) free_record(s);
    dm_acl_sync_done(&a);
}

// There is at most one waiting record per address, since new_sync either reuses the existing one
// or refuses. Connected links to the same address are skipped.
SyncLink *waiting_of(const BdAddr &a) {
    for (SyncLink *s = sync_state.links; s != nullptr; s = s->next)
        if (s->handle == kNoHandle && cmnBdAddrEq(&s->addr, &a)) return s;
    return nullptr;
}

// kNoHandle never matches; without that check a lookup with 0xFFFF would return some waiting
// record as though it were connected.
SyncLink *of_handle(uint16_t handle) {
    for (SyncLink *s = sync_state.links; s != nullptr; s = s->next)
        if (s->handle == handle && handle != kNoHandle) return s;
    return nullptr;
}

// Gives a waiting record for the address, or null when there is no ACL link, another set-up to the
// address is still pending, or the limit is reached. The caller must then refuse the request
// itself, as nothing has been stored.
SyncLink *new_sync(const BdAddr &a, bool incoming) {
    uint16_t acl = dm_acl_handle_of_addr(&a);
    if (acl == ACL_NO_HANDLE) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: acl_handle == HCI_HANDLE_INVALID", "new_sync");
        return nullptr;
    }
    if (SyncLink *old = waiting_of(a)) {
        if (!old->rejected) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: FALSE == p_new_sync->rejected", "new_sync");
            return nullptr;
        }
        // A rejected record stays listed until its failure event arrives. The extra reference lets
        // that event take one away and leave the record to the new attempt: refs goes from 1 to 2
        // here, then back to 1 in unref. The limit is not checked again because the record is
        // already counted.
        ++old->refs;
        old->incoming = incoming;
        old->rejected = 0;
        return old;
    }
    uint32_t n = record_count();
    // Waiting records count too, so with a limit of 1 a set-up in progress already blocks a link
    // to a second address.
    if (n >= sync_state.limit) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: dm_sync_num_connections(%d) >= max_sync_connections(%d)",
                            "new_sync", (int)n, (int)sync_state.limit);
        return nullptr;
    }
    auto *s = static_cast<SyncLink *>(sched_zalloc(sizeof(SyncLink)));
    s->acl_handle = acl;
    s->handle = kNoHandle;
    s->addr = a;
    s->incoming = incoming;
    // The reason sent to the peer if the offers run out before an application has given one of its
    // own.
    s->reject_reason = kReasonLimit;
    s->owner_queue = SCHED_INVALID_QUEUE;
    s->refs = 1;
    s->offered = -1;
    s->next = sync_state.links;
    sync_state.links = s;
    return s;
}

const SyncRegistration *registration_of(uint16_t queue, uint32_t context) {
    for (const auto &r : sync_state.regs)
        if (r.used && r.queue == queue && r.context == context) return &r;
    return nullptr;
}

// With e null this reports a failure: no handle and zero link parameters. With e set it reports
// success and takes the handle from the record, so on_complete has to store the handle before
// calling this.
void connect_answer(const SyncLink *s, uint16_t type, uint8_t status, const SyncCompleteEv *e) {
    auto *p = alloc_up<UpConnect>();
    p->status = status;
    p->handle = e ? s->handle : kNoHandle;
    p->bd_addr = s->addr;
    if (e != nullptr) {
        p->link_type = e->link_type;
        p->tx_interval = e->tx_interval;
        p->retx_window = e->retx_window;
        p->rx_len = e->rx_len;
        p->tx_len = e->tx_len;
        p->air_mode = e->air_mode;
    }
    post_up(type, s->owner_queue, s->owner_context, p);
}

// Used when no record exists, so the destination comes from the request itself instead of from an
// owner.
void connect_refused(uint16_t queue, uint32_t context, const BdAddr &a, uint8_t status) {
    auto *p = alloc_up<UpConnect>();
    p->status = status;
    p->handle = kNoHandle;
    p->bd_addr = a;
    post_up(DM_SYNC_CONNECT_CFM, queue, context, p);
}

// handle is the ACL handle when a new link is wanted and the synchronous handle when an existing
// one is renegotiated. dm_sync_command_failed relies on that difference to tell the two apart.
void send_setup(const SyncLink *s, uint16_t handle) {
    auto *c = command<SetupCmd>(0x0428);
    c->handle = handle;
    c->bd_addr = s->addr;
    c->tx = s->tx_bandwidth;
    c->rx = s->rx_bandwidth;
    c->latency = s->max_latency;
    c->voice = s->voice_setting;
    c->effort = s->retx_effort;
    c->packets = s->packet_types;
    dm_hci_send(c);
}

void send_accept(const SyncLink *s, uint32_t tx, uint32_t rx, uint16_t latency, uint16_t voice, uint8_t effort,
                 uint16_t packets) {
    auto *c = command<AcceptCmd>(0x0429);
    c->bd_addr = s->addr;
    c->tx = tx;
    c->rx = rx;
    c->latency = latency;
    c->voice = voice;
    c->effort = effort;
    c->packets = packets;
    dm_hci_send(c);
}

// Stores the wanted parameters and asks for an active ACL link; no set-up command is sent here.
// That happens in dm_sync_link_active, which reads these fields, so they are all filled in before
// the request to the ACL manager.
void on_connect(const DM_SYNC_CONNECT_REQ_T *r) {
    if (registration_of(r->queue, r->context) == nullptr) {
        connect_refused(r->queue, r->context, r->bd_addr, kStatusNoRegistration);
        return;
    }
    SyncLink *s = new_sync(r->bd_addr, false);
    if (s == nullptr) {
        connect_refused(r->queue, r->context, r->bd_addr, kReasonLimit);
        return;
    }
    // SCO-only packet types get the fixed SCO values the controller expects.
    bool sco_only = (r->packet_type & 0x03F8) == 0x03C0;
    // Bits 3 to 5 allow the EV3, EV4 and EV5 packets, while bits 6 to 9 forbid the enhanced-rate
    // ones, so 0x03C0 under the mask leaves no eSCO type usable. For example 0x03C7 gives 0x03C0
    // and counts as SCO only, but 0x038F gives 0x0388 and keeps the requested values.
    s->tx_bandwidth = sco_only ? 8000 : r->tx_bdw;
    s->rx_bandwidth = sco_only ? 8000 : r->rx_bdw;
    s->max_latency = sco_only ? 5 : r->max_latency;
    s->retx_effort = sco_only ? 0 : r->retx_effort;
    s->voice_setting = r->voice_settings;
    s->packet_types = r->packet_type;
    s->owned = 1;
    s->owner_queue = r->queue;
    s->owner_context = r->context;
    dm_acl_sync_wants_active(&r->bd_addr);
}

// Offers the link to one registration at a time, going on after the last slot tried. With slots 0,
// 1 and 4 in use and offered at 1, slot 4 is next; a refusal from there finds no further slot, and
// the peer is rejected with the stored reason.
void offer_next(SyncLink *s) {
    for (int i = s->offered + 1; i < kRegistrationsMax; ++i) {
        const SyncRegistration &g = sync_state.regs[i];
        if (!g.used) continue;
        s->offered = (int8_t)i;
        auto *p = alloc_up<UpAddr>();
        p->bd_addr = s->addr;
        post_up(DM_SYNC_CONNECT_IND, g.queue, g.context, p);
        return;
    }
    auto *c = command<AddrU8Cmd>(0x042A);
    c->bd_addr = s->addr;
    c->value = s->reject_reason;
    dm_hci_send(c);
    // The record is kept as rejected rather than freed, so the completion event that follows still
    // finds it and releases its reference.
    s->rejected = 1;
}

void on_connect_rsp(const DM_SYNC_CONNECT_RSP_T *r) {
    SyncLink *s = waiting_of(r->bd_addr);
    if (s == nullptr) return;
    if (!r->accept) {
        // Each refusal overwrites the reason, so the peer sees the one given by the last
        // application asked. A link that already has an owner is not offered onwards.
        s->reject_reason = r->reason;
        if (!s->owned) offer_next(s);
        return;
    }
    s->owned = 1;
    // The owner is the registration the link was offered to, not the sender named in the response.
    // With no offer made, the owner fields stay as they were.
    if (s->offered >= 0) {
        s->owner_queue = sync_state.regs[s->offered].queue;
        s->owner_context = sync_state.regs[s->offered].context;
    }
    s->tx_bandwidth = r->tx_bdw;
    s->rx_bandwidth = r->rx_bdw;
    s->max_latency = r->max_latency;
    s->voice_setting = r->voice_settings;
    s->retx_effort = r->retx_effort;
    s->packet_types = r->packet_type;
    send_accept(s, r->tx_bdw, r->rx_bdw, r->max_latency, r->voice_settings, r->retx_effort, r->packet_type);
}

void on_incoming(const HCI_EV_CONN_REQUEST_T *e) {
    SyncLink *s = new_sync(e->bd_addr, true);
    if (s == nullptr) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s NULL == p_sync: Send_HCI_Reject_Connection",
                            "dm_sync_hci_conn_request");
        // No record could be made, so nothing waits for a completion here; the connection request
        // is turned down directly with the limit reason.
        auto *c = command<AddrU8Cmd>(0x040A);
        c->bd_addr = e->bd_addr;
        c->value = kReasonLimit;
        dm_hci_send(c);
        return;
    }
    bool esco = e->link_type == 2;
    __android_log_print(ANDROID_LOG_DEBUG, kTag, esco ? "%s ESCO" : "%s SCO", "dm_sync_hci_conn_request");
    // The link is accepted at once, without asking a registration. It stays unowned unless a
    // response claims it, so by default only the hands-free application hears of it. Both forms
    // use 8000 bytes per second each way; eSCO allows a latency of 10 and leaves retransmission to
    // the controller with 0xFF.
    if (esco) send_accept(s, 8000, 8000, 10, 0x0060, 0xFF, 0x038F);
    else send_accept(s, 8000, 8000, 5, 0x0060, 0, 0x03C7);
}

// Set-up failed: the waiting record of the address, else the first outgoing
// record whose set-up went out.
void connect_failed(const BdAddr *a, uint8_t status) {
    // The address is null when the set-up command itself was refused, and then only the search
    // through the outgoing records can find the link.
    SyncLink *s = a ? waiting_of(*a) : nullptr;
    for (SyncLink *l = sync_state.links; s == nullptr && l != nullptr; l = l->next)
        if (!l->incoming && l->setup_sent && l->handle == kNoHandle) s = l;
    if (s != nullptr && s->renegotiating && s->handle != kNoHandle) {
        // The link itself is still up: only the renegotiation failed.
        s->renegotiating = 0;
        auto *p = alloc_up<UpStatusHandle>();
        p->status = status;
        p->handle = s->handle;
        post_up(DM_SYNC_RENEGOTIATE_CFM, s->owner_queue, s->owner_context, p);
        return;
    }
    if (s != nullptr) {
        // An outgoing request is always answered, as its owner waits for a confirmation. An
        // incoming link is reported only when an application has accepted it.
        if (!s->incoming) connect_answer(s, DM_SYNC_CONNECT_CFM, status, nullptr);
        else if (s->owned) connect_answer(s, DM_SYNC_CONNECT_COMPLETE_IND, status, nullptr);
        unref(s);
    } else if (connected_count() > 0) {
        // A refused second request is not the end of the link that is up.
        return;
    }
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s put hf audio off HF_AUDIO_EXT_IND_T: 0x%02X",
                        "dm_sync_hci_connect_failed", status);
    tell_hf(false, nullptr);
}

void on_complete(const SyncCompleteEv *e) {
    if (e->status != 0) {
        connect_failed(&e->bd_addr, e->status);
        return;
    }
    SyncLink *s = waiting_of(e->bd_addr);
    if (s == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: %s,p_sync==NULL", "dm_sync_hci_connect_complete",
                            "dm_sync_hci_connect_complete");
        return;
    }
    s->esco = e->link_type == 2;
    if (s->esco && e->tx_interval == 0) {
        // A controller fault, not ours: end the link rather than the daemon.
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: eSCO interval 0", "dm_sync_hci_connect_complete");
        // The new handle is used for this command but not stored in the record. The record thus
        // still counts as waiting, which is how connect_failed finds it by address just below.
        auto *c = command<HandleU8Cmd>(0x0406);
        c->handle = e->handle;
        c->bd_addr = e->bd_addr;
        c->value = kReasonBadParameters;
        dm_hci_send(c);
        connect_failed(&e->bd_addr, kReasonBadParameters);
        return;
    }
    // From here the record is connected: address lookups for waiting links pass it by and handle
    // lookups find it. The reports below read this field, so it must be set before them.
    s->handle = e->handle;
    if (s->esco) {
        // The interval is in slots of 625 microseconds, 1600 to the second, so bytes per packet
        // times 1600 over the interval gives bytes per second. A length of 60 at interval 12 gives
        // 96000 / 12 = 8000. The zero interval was ruled out above.
        s->tx_bandwidth = (uint32_t)e->tx_len * 1600u / e->tx_interval;
        s->rx_bandwidth = (uint32_t)e->rx_len * 1600u / e->tx_interval;
    }
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s put hf audio on HF_AUDIO_EXT_IND_T", "dm_sync_hci_connect_complete");
    tell_hf(true, s);
    if (!s->incoming) connect_answer(s, DM_SYNC_CONNECT_CFM, 0, e);
    else if (s->owned) connect_answer(s, DM_SYNC_CONNECT_COMPLETE_IND, 0, e);
}

void on_disconnected(const HCI_EV_DISCONNECT_COMPLETE_T *e) {
    SyncLink *s = of_handle(e->handle);
    if (s == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: not find p_sync", "dm_sync_hci_disconnect_success");
        return;
    }
    // A failed disconnection leaves the link up, so the record keeps its handle and reference and
    // the hands-free application is not told of any change.
    if (e->status != 0) {
        auto *p = alloc_up<UpDisconnectCfm>();
        p->status = e->status;
        p->handle = s->handle;
        p->bd_addr = s->addr;
        post_up(DM_SYNC_DISCONNECT_CFM, s->owner_queue, s->owner_context, p);
        return;
    }
    // The same event ends the link in both cases; the flag decides whether the owner gets the
    // answer to its own request or news of a loss it did not ask for. The confirmation's status is
    // left at the zero of the fresh allocation, meaning success.
    if (s->owned && s->disconnecting) {
        auto *p = alloc_up<UpDisconnectCfm>();
        p->handle = s->handle;
        p->bd_addr = s->addr;
        post_up(DM_SYNC_DISCONNECT_CFM, s->owner_queue, s->owner_context, p);
    } else if (s->owned) {
        auto *p = alloc_up<UpDisconnected>();
        p->handle = s->handle;
        p->reason = e->reason;
        p->bd_addr = s->addr;
        post_up(DM_SYNC_DISCONNECT_IND, s->owner_queue, s->owner_context, p);
    }
    unref(s);
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s put hf audio off HF_AUDIO_EXT_IND_T", "dm_sync_hci_disconnect_success");
    tell_hf(false, nullptr);
}

// Shared end of a renegotiation, whether by event or by refused command. Clearing the flag
// matters: a later change on the link would otherwise be reported as the answer to a request
// already answered.
void renegotiation_ended(SyncLink *s, uint8_t status) {
    s->renegotiating = 0;
    auto *p = alloc_up<UpStatusHandle>();
    p->status = status;
    p->handle = s->handle;
    post_up(DM_SYNC_RENEGOTIATE_CFM, s->owner_queue, s->owner_context, p);
}

// Changes are reported for owned eSCO links only. One that no local request is waiting for goes up
// as an indication, so the owner can tell it from its own renegotiation.
void on_changed(const SyncChangedEv *e) {
    SyncLink *s = of_handle(e->handle);
    if (s == nullptr || !s->owned || !s->esco) return;
    if (s->renegotiating) {
        renegotiation_ended(s, e->status);
        return;
    }
    auto *p = alloc_up<UpStatusHandle>();
    p->status = e->status;
    p->handle = s->handle;
    post_up(DM_SYNC_RENEGOTIATE_IND, s->owner_queue, s->owner_context, p);
}

// SCO links finish a renegotiation through this path and eSCO links through on_changed; the esco
// test keeps either event from ending the wrong kind. A refused packet type command also arrives
// here with its error status.
void on_packet_type_changed(uint16_t handle, uint8_t status) {
    SyncLink *s = of_handle(handle);
    if (s != nullptr && s->owned && !s->esco && s->renegotiating) renegotiation_ended(s, status);
}

void on_renegotiate(const DM_SYNC_RENEGOTIATE_REQ_T *r) {
    SyncLink *s = of_handle(r->handle);
    if (s == nullptr) return;
    s->renegotiating = 1;
    if (!s->esco) {
        auto *c = command<HandleU16Cmd>(0x040F);
        c->handle = s->handle;
        c->bd_addr = s->addr;
        // The low three bits of the synchronous packet mask, HV1 to HV3, sit five places higher in
        // the ACL-style mask this command takes. For example 0x03C7 shifted is 0x78E0, and the
        // mask leaves 0xE0; the eSCO bits are cut off.
        c->value = (uint16_t)((r->packet_type << 5) & 0xFF);
        dm_hci_send(c);
        return;
    }
    // The new values go into a copy used only to build the command, so the record keeps describing
    // the link as it was if the renegotiation is refused.
    SyncLink next = *s;
    next.max_latency = r->max_latency;
    next.retx_effort = r->retx_effort;
    next.packet_types = r->packet_type;
    send_setup(&next, s->handle);
}

}  // namespace

extern "C" void dm_sync_request(void *record) {
    const uint16_t type = static_cast<Primitive *>(record)->type;
    switch (type) {
    case DM_SYNC_REGISTER_REQ: {
        auto *r = static_cast<DM_SYNC_REGISTER_REQ_T *>(record);
        for (auto &g : sync_state.regs) {
            if (!g.used) {
                g = SyncRegistration{true, r->queue, r->context};
                break;
            }
        }
        post_up(DM_SYNC_REGISTER_CFM, r->queue, r->context, alloc_up<UpAddr>());
        return;
    }
    // A confirmation is sent only when the queue and context match a slot. Links owned by that
    // registration are untouched: they hold their own copy of queue and context and go on
    // reporting there.
    case 0x7C02: {
        auto *r = static_cast<DM_SYNC_REGISTER_REQ_T *>(record);
        for (auto &g : sync_state.regs) {
            if (g.used && g.queue == r->queue && g.context == r->context) {
                g.used = false;
                post_up(DM_SYNC_UNREGISTER_CFM, r->queue, r->context, alloc_up<UpAddr>());
                return;
            }
        }
        return;
    }
    case DM_SYNC_CONNECT_REQ: on_connect(static_cast<DM_SYNC_CONNECT_REQ_T *>(record)); return;
    case DM_SYNC_CONNECT_RSP: on_connect_rsp(static_cast<DM_SYNC_CONNECT_RSP_T *>(record)); return;
    case DM_SYNC_DISCONNECT_REQ: {
        auto *r = static_cast<DM_SYNC_DISCONNECT_REQ_T *>(record);
        SyncLink *s = of_handle(r->handle);
        if (s == nullptr) return;
        // Set before the command goes out, so that the disconnection event is taken as its answer.
        // It is cleared again if the command is refused.
        s->disconnecting = 1;
        auto *c = command<HandleU8Cmd>(0x0406);
        c->handle = s->handle;
        c->bd_addr = s->addr;
        c->value = r->reason;
        dm_hci_send(c);
        return;
    }
    case DM_SYNC_RENEGOTIATE_REQ: on_renegotiate(static_cast<DM_SYNC_RENEGOTIATE_REQ_T *>(record)); return;
    default: return;
    }
}

// Dispatches by HCI event code: 0x04 connection request, 0x05 disconnection, 0x1D packet type
// changed, 0x2C synchronous connection complete, 0x2D synchronous connection changed. Other codes
// are ignored.
extern "C" void dm_sync_event(const void *event) {
    switch (static_cast<const HCI_EV_HEADER_T *>(event)->event_code) {
    case 0x04: on_incoming(static_cast<const HCI_EV_CONN_REQUEST_T *>(event)); return;
    case 0x05: on_disconnected(static_cast<const HCI_EV_DISCONNECT_COMPLETE_T *>(event)); return;
    case 0x1D: {
        auto *e = static_cast<const PacketTypeEv *>(event);
        on_packet_type_changed(e->handle, e->status);
        return;
    }
    case 0x2C: on_complete(static_cast<const SyncCompleteEv *>(event)); return;
    case 0x2D: on_changed(static_cast<const SyncChangedEv *>(event)); return;
    default: return;
    }
}

extern "C" uint8_t dm_sync_is_sync_handle(uint16_t handle) { return of_handle(handle) != nullptr; }

extern "C" void dm_sync_command_failed(uint16_t opcode, uint8_t status, const void *record) {
    if (opcode == 0x0428) {
        auto *c = static_cast<const SetupCmd *>(record);
        // A renegotiation carries the handle of a synchronous link and is found here. A new set-up
        // carries an ACL handle, which matches no synchronous record, and falls through to
        // connect_failed.
        SyncLink *s = of_handle(c->handle);
        if (s != nullptr && s->renegotiating) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: initiated_renegotiate p_sync free error",
                                "dm_sync_hci_connect_failed");
            renegotiation_ended(s, status);  // the link stays up
            return;
        }
        connect_failed(nullptr, status);
    } else if (opcode == 0x0429) {
        // No completion follows a refused accept: the waiting record ends here.
        connect_failed(&static_cast<const AcceptCmd *>(record)->bd_addr, status);
    } else if (opcode == 0x040F) {
        on_packet_type_changed(static_cast<const HandleU16Cmd *>(record)->handle, status);
    } else if (opcode == 0x0406) {
        SyncLink *s = of_handle(static_cast<const HandleU8Cmd *>(record)->handle);
        if (s == nullptr) return;
        // The link is still up, so a later loss must reach the owner as an indication and not as
        // the confirmation of this failed request.
        s->disconnecting = 0;
        auto *p = alloc_up<UpDisconnectCfm>();
        p->status = status;
        p->handle = s->handle;
        p->bd_addr = s->addr;
        post_up(DM_SYNC_DISCONNECT_CFM, s->owner_queue, s->owner_context, p);
    }
}

extern "C" void dm_sync_reset_all(void) {
    bool audio_on = false;
    // free_record unlinks the head each time, so the loop ends when the list is empty. References
    // are ignored and the ACL manager is not called for each link; registrations survive the
    // reset.
    while (SyncLink *s = sync_state.links) {
        audio_on |= s->handle != kNoHandle;
        if (s->owned) {  // a set-up still waiting hears of it too, with no handle
            auto *p = alloc_up<UpDisconnected>();
            p->handle = s->handle;
            p->reason = 0x16;
            p->bd_addr = s->addr;
            post_up(DM_SYNC_DISCONNECT_IND, s->owner_queue, s->owner_context, p);
        }
        free_record(s);
    }
    // The reset ended the link as a disconnection would have.
    if (audio_on) tell_hf(false, nullptr);
}

extern "C" void dm_sync_set_limit(uint8_t limit) { sync_state.limit = limit; }

extern "C" void dm_sync_link_active(const BdAddr *addr) {
    uint16_t acl = dm_acl_handle_of_addr(addr);
    for (SyncLink *s = sync_state.links; s != nullptr; s = s->next) {
        // Incoming links need no set-up command from this side, and setup_sent makes repeated
        // calls for the same link harmless. An address without an ACL link matches nothing,
        // because new_sync makes no record without a valid ACL handle.
        if (s->acl_handle != acl || s->incoming || s->setup_sent) continue;
        send_setup(s, acl);
        s->setup_sent = 1;
    }
}

extern "C" uint32_t dm_sync_record_count(void) { return record_count(); }

extern "C" uint32_t dm_sync_registration_count(void) {
    uint32_t n = 0;
    for (const auto &g : sync_state.regs) n += g.used;
    return n;
}

extern "C" void dm_sync_deinit_all(void) {
    while (SyncLink *s = sync_state.links) free_record(s);
    // Unlike a reset, this drops the registrations as well, so applications must register again
    // before their connect requests are accepted.
    for (auto &g : sync_state.regs) g.used = false;
}
