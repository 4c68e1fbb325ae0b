// Device-manager security: the access check by mode and level, the per-link
// request queue on the state-machine engine, and the controller's pairing
// questions answered by rule or passed to the security controller.
#include "dm_sm.h"

#include <android/log.h>
#include <string.h>

#include "dm_acl.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "dm_sub.h"
#include "fsm.h"
#include "hci.h"
#include "hci_event.h"
#include "sc_db.h"

namespace {

// Log tag that the __android_log_print calls here share; the text of each message names the
// routine instead.
constexpr const char *kTag = "trelk";
// Microseconds: 2000000 is the 2 s named in the message of encrypt_or_drop, the time a peer gets
// to switch encryption on before its link is released.
constexpr uint32_t kEncryptOrDropUs = 2000000;
// Microseconds, so 1 s between the failed authentication and repair_retry.
constexpr uint32_t kRepairDelayUs = 1000000;
constexpr uint8_t kReasonAuthFailure = 0x05;
constexpr uint8_t kStatusNoLink = 0x02;
constexpr uint8_t kStatusUnspecified = 0x1F;
constexpr uint8_t kRegistrationsMax = 32;
constexpr uint8_t kDevicesMax = 16;
constexpr uint8_t kConnectionlessMax = 10;
// Timer id 0 stands for "not armed". cancel_timer, the timer callbacks and dm_sm_pending_count
// depend on it, so the scheduler must not hand out 0 as a real id.
constexpr TimerId kNoTimer = 0;

// The value is an index into kStates, and it is stored in AclLink::sec_state. A new state needs
// its group of rows in kTable and its entry in kStates at the same position.
enum SecState : uint8_t { S_IDLE, S_AUTH, S_ENC_REQ, S_ENCRYPTING, S_ACC_LINK, S_ACC_CHECK, S_AUTHORISE,
                          S_ACC_ENCRYPT, S_BONDING, S_BOND_CANCELLED };
// Events come from two sides: controller events and user answers enter through run, while actions
// return one to carry on at once. E_AGAIN repeats a check after its conditions changed, and
// E_NOTHING says that the link already is as requested.
enum SecEvent : uint8_t { E_AUTHENTICATE, E_ENCRYPT, E_BOND, E_ACCESS, E_AUTHENTICATED, E_FAILED, E_AGAIN,
                          E_NOTHING, E_ENC_ON, E_ENC_FAILED, E_LINK_UP, E_AUTHORISED, E_NOT_AUTHORISED,
                          E_BOND_CANCELLED };

// An entry is identified by any_address, address, protocol_id and channel together, so a service
// can hold an any-address entry and entries for single devices side by side. For an any-address
// entry addr is zeroed and not compared. cl_channel is what send_connectionless_list publishes.
struct SecRegistration {
    bool used;
    bool any_address;
    bool outgoing_ok;
    BdAddr addr;
    uint32_t protocol_id;
    uint32_t channel;
    uint16_t level;
    uint16_t cl_channel;
};

struct SecDevice {
    bool used;
    BdAddr addr;
    uint8_t trusted;
    // Allocated by device_set_key and wiped and freed by device_drop_key. An entry must go through
    // device_drop_key before it is marked unused, since on_add_device overwrites a free slot with
    // a null key.
    uint8_t *key;  // 16 bytes, owned; null none
    uint8_t key_type;
};

// One queued request with its own copy of the caller's record, so the record passed to
// dm_sm_request need not outlive the call. The union member in use follows from type; bond and
// authenticate requests use addr.
struct SecRequest {
    SecRequest *next;
    uint16_t type;
    union {
        DM_SM_ACCESS_REQ_T access;
        DM_ADDR_T addr;
        DM_SM_ENCRYPT_REQ_T encrypt;
    } r;
    // The level as worked out when the request was queued. A registration or default level changed
    // later does not affect requests already waiting.
    uint16_t level;
    bool cancelled;
};

// State of one simple-pairing exchange, held in AclLink::io_cap. It is created by whichever comes
// first, our capability question or the peer's answer, and ends in io_release. The two oob buffers
// are owned and are set together, so testing oob_hash covers both.
struct IoCapData {
    uint8_t local_io;
    uint8_t remote_io;
    uint8_t local_auth;
    uint8_t remote_auth;
    uint8_t *oob_hash;
    uint8_t *oob_rand;
};

// What a link carries for security beside its key types (AclLink::sec_requests).
struct SecLink {
    // The head is the request the machine is working on. It stays queued until the state is back
    // to S_IDLE, because the actions read their parameters from it.
    SecRequest *head;
    TimerId encrypt_timer;
    TimerId repair_timer;
    uint8_t status;  // the HCI status of the last failure
};

struct SecState_ {
    // The mode in force. mode_req holds what was asked for and is copied here when the controller
    // has confirmed the change, so access checks go by the old mode until then.
    uint8_t mode = 0;
    uint8_t mode3_enc = 0;
    uint8_t mode_req = 0;
    uint8_t mode3_enc_req = 0;
    // Set from on_set_mode until set_mode_confirm. It also tells dm_sm_command_complete whether a
    // finished 0x0C20 belongs to a mode change or to the ACL code.
    bool mode_changing = false;
    uint16_t default_level = 0x0937;
    QueueId cl_queue = SCHED_INVALID_QUEUE;
    uint16_t config = 0;
    uint16_t pairing_level = 0;
    SecRegistration regs[kRegistrationsMax] = {};
    SecDevice devices[kDevicesMax] = {};
} sec;

// Allocates a primitive for the upper layer; dm_send_up_prim takes it over. Callers set mostly the
// fields that differ from zero (on_read_device leaves found alone for an unknown device), so they
// count on a zeroed record.
template <typename T>
T *up(uint16_t type) {
    return static_cast<T *>(dm_up_alloc(type, sizeof(T)));
}

// Builds a zeroed HCI command whose type field is the opcode, so T must have a type member.
// dm_hci_send takes the record over; the senders do not touch it afterwards.
template <typename T>
T *command(uint16_t opcode) {
    auto *r = static_cast<T *>(sched_zalloc(sizeof(T)));
    r->type = opcode;
    return r;
}

using UpAddr = DM_SM_UP_ADDR_T;
using UpAddrU8 = DM_SM_UP_ADDR_U8_T;
struct UpAddrU8U8 { uint16_t type, queue; BdAddr bd_addr; uint8_t a, b; };
using UpAddrU32 = DM_SM_UP_ADDR_U32_T;
struct UpAddrU32U32 { uint16_t type, queue; BdAddr bd_addr; uint32_t a, b; };
using UpModeCfm = DM_SM_UP_MODE_CFM_T;
using UpKey = DM_SM_UP_KEY_T;
using UpAuthorise = DM_SM_UP_AUTHORISE_T;
struct UpIoResponse { uint16_t type, queue; BdAddr bd_addr; uint8_t io, oob, auth; };
using UpKeyRequest4 = DM_SM_UP_KEY_REQUEST_T;
struct UpConfigure { uint16_t type, queue; uint8_t status; uint16_t pairing_level, config; };
struct UpReadDevice { uint16_t type, queue; BdAddr bd_addr; uint8_t found, trusted, key_type; uint8_t key[16]; };
struct UpClList { uint16_t type, queue; uint16_t channels[kConnectionlessMax]; };

// The command records carry the device address even where a handle identifies the link. The
// completion and failure handlers get the record back and find the link from that address.
struct CmdKeyReply { uint16_t type; BdAddr bd_addr; uint8_t key[16]; };
struct CmdPinReply { uint16_t type; BdAddr bd_addr; uint8_t length; uint8_t pin[16]; };
struct CmdNAddr { uint16_t type; uint8_t n; BdAddr bd_addr; };
struct CmdIoReply { uint16_t type; BdAddr bd_addr; uint8_t io, oob, auth; };
struct CmdOobReply { uint16_t type; BdAddr bd_addr; uint8_t hash[16], rand[16]; };
struct CmdHandleAddr { uint16_t type; uint16_t handle; BdAddr bd_addr; };
struct CmdHandleAddrU8 { uint16_t type; uint16_t handle; BdAddr bd_addr; uint8_t value; };

// dm_sm_event casts its pointer straight to these structs, so their layout has to stay the same as
// that of the code which fills in the events.
struct EvAddr { uint8_t code, length; BdAddr bd_addr; };
struct EvStatusAddr { uint8_t code, length, status; BdAddr bd_addr; };
struct EvIoResponse { uint8_t code, length; BdAddr bd_addr; uint8_t io, oob, auth; };
struct EvAddrU32 { uint8_t code, length; BdAddr bd_addr; uint32_t value; };
struct EvAddrU8 { uint8_t code, length; BdAddr bd_addr; uint8_t value; };
struct EvEncChange { uint8_t code, length, status; uint16_t handle; uint8_t enc; };

void send_addr_cmd(uint16_t opcode, const BdAddr &a) {
    auto *c = command<DM_ADDR_T>(opcode);
    c->bd_addr = a;
    dm_hci_send(c);
}

void send_n_addr(uint16_t opcode, const BdAddr &a) {
    auto *c = command<CmdNAddr>(opcode);
    c->bd_addr = a;
    dm_hci_send(c);
}

// The address goes along with the handle so that dm_sm_command_failed can find the link when the
// controller rejects the command.
void send_handle_cmd(uint16_t opcode, const AclLink *link) {
    auto *c = command<CmdHandleAddr>(opcode);
    c->handle = link->handle;
    c->bd_addr = link->addr;
    dm_hci_send(c);
}

void send_set_encryption(const AclLink *link, uint8_t on) {
    auto *c = command<CmdHandleAddrU8>(0x0413);
    c->handle = link->handle;
    c->bd_addr = link->addr;
    c->value = on;
    dm_hci_send(c);
}

void send_u8(uint16_t opcode, uint8_t value) {
    auto *c = command<DM_U8_T>(opcode);
    c->value = value;
    dm_hci_send(c);
}

void send_up_addr_u8(uint16_t type, const BdAddr &a, uint8_t v) {
    auto *p = up<UpAddrU8>(type);
    p->bd_addr = a;
    p->value = v;
    dm_send_up_prim(p);
}

// ---- lists ----

SecDevice *device_of(const BdAddr &a) {
    for (auto &d : sec.devices)
        if (d.used && cmnBdAddrEq(&d.addr, &a)) return &d;
    return nullptr;
}

// The key bytes are cleared before the buffer goes back to the allocator, so they do not linger in
// freed memory. With no key held it just sets the type to none, so a second call is harmless.
void device_drop_key(SecDevice *d) {
    if (d->key != nullptr) {
        memset(d->key, 0, 16);
        pfree(d->key);
        d->key = nullptr;
    }
    d->key_type = ACL_KEY_NONE;
}

// Reuses the 16-byte buffer if the device already has one, so replacing a key neither leaks nor
// moves it.
void device_set_key(SecDevice *d, const uint8_t *key, uint8_t type) {
    if (d->key == nullptr) d->key = static_cast<uint8_t *>(sched_alloc(16));
    memcpy(d->key, key, 16);
    d->key_type = type;
}

SecRegistration *registration_of(bool any, const BdAddr *a, uint32_t protocol, uint32_t channel) {
    for (auto &r : sec.regs) {
        // any_address must match exactly: a search for a device entry does not fall back to an
        // any-address one. service_level makes that fallback itself, where outgoing_ok can be
        // checked.
        if (!r.used || r.any_address != any || r.protocol_id != protocol || r.channel != channel) continue;
        if (!any && !cmnBdAddrEq(&r.addr, a)) continue;
        return &r;
    }
    return nullptr;
}

SecRegistration *registration_new() {
    for (auto &r : sec.regs)
        if (!r.used) return &r;
    return nullptr;
}

void send_connectionless_list() {
    // Until a queue has been registered there is nobody to tell, and registrations are just
    // stored.
    if (sec.cl_queue == SCHED_INVALID_QUEUE) return;
    auto *p = static_cast<UpClList *>(dm_prim_alloc(0x2C1D, sec.cl_queue, sizeof(UpClList)));
    uint8_t n = 0;
    for (const auto &r : sec.regs) {
        // Entries beyond the tenth distinct channel are left out, as the record has room for
        // kConnectionlessMax.
        if (!r.used || (r.level & SEC_CONNECTIONLESS) == 0 || n == kConnectionlessMax) continue;
        // Several registrations may share a channel. With entries for channels 3, 3 and 5 the list
        // holds 3, 5.
        bool repeat = false;
        for (uint8_t i = 0; i < n; ++i) repeat |= p->channels[i] == r.cl_channel;
        if (!repeat) p->channels[n++] = r.cl_channel;
    }
    // When the post fails the primitive still belongs to us and has to be freed here.
    if (!dm_post_prim(sec.cl_queue, p)) pfree(p);
}

// ---- links ----

SecLink *sec_link(AclLink *link, bool make) {
    if (link->sec_requests == nullptr && make) {
        auto *s = static_cast<SecLink *>(sched_zalloc(sizeof(SecLink)));
        s->encrypt_timer = kNoTimer;
        s->repair_timer = kNoTimer;
        link->sec_requests = s;
    }
    return static_cast<SecLink *>(link->sec_requests);
}

SecRequest *head_of(AclLink *link) {
    SecLink *s = sec_link(link, false);
    return s ? s->head : nullptr;
}

// The head request if it is an access request, else null. Levels are taken from it, so while an
// authenticate, encrypt or bond request is at the head the default level applies.
const SecRequest *current_access(AclLink *link) {
    const SecRequest *h = head_of(link);
    return (h != nullptr && h->type == DM_SM_ACCESS_REQ) ? h : nullptr;
}

AclLink *connected(const BdAddr &a) { return dm_acl_find(&a, ACL_FIND_CONNECTED); }

// Ends the pairing exchange and, if tell is set, reports its result upward. As io_cap is cleared
// and a missing one returns early, one exchange is reported once: a pairing-complete failure that
// follows a key notification says nothing more.
void io_release(AclLink *link, bool tell, uint8_t status) {
    auto *io = static_cast<IoCapData *>(link->io_cap);
    if (io == nullptr) return;
    pfree(io->oob_hash);
    pfree(io->oob_rand);
    pfree(io);
    link->io_cap = nullptr;
    if (tell) send_up_addr_u8(0x2C23, link->addr, status);
}

bool peer_ssp(const AclLink *link) { return (link->flags & ACL_FLAG_PEER_SSP) != 0; }

// ---- keys ----

uint16_t link_level(AclLink *link) {
    const SecRequest *a = current_access(link);
    return a ? a->level : sec.default_level;
}

// Combination keys and PIN pairing are ruled out only in mode 4, and there only when the level
// that applies to the link carries the no-legacy bit.
bool legacy_allowed(AclLink *link) {
    return sec.mode != 4 || (link_level(link) & SEC_MASK_NO_LEGACY) == 0;
}

bool protection_needed(AclLink *link) {
    if (sec.mode != 4) return false;
    // Once an authenticated key is held or has been offered, protection stays required, so an
    // unauthenticated key cannot take its place.
    if (link->key_type == SEC_KEY_AUTH || link->offered_key_type == SEC_KEY_AUTH) return true;
    const SecRequest *a = current_access(link);
    if (a != nullptr) return (a->level & SEC_MASK_MITM) != 0;
    if ((sec.default_level & SEC_IN_MITM) == 0) return false;
    // With no access request at the head the service is not known yet, so protection is demanded
    // only if the default and every registered service ask for it for incoming use. A single
    // registration without the bit gives false; with an empty table the default alone decides.
    for (const auto &r : sec.regs)
        if (r.used && (r.level & SEC_IN_MITM) == 0) return false;
    return true;
}

// A debug key is known to anyone: usable only with our debug mode on, and
// never as an authenticated one.
bool key_acceptable(AclLink *link, uint8_t type) {
    switch (type) {
    case SEC_KEY_COMBINATION: return legacy_allowed(link);
    case SEC_KEY_AUTH: return true;
    case SEC_KEY_DEBUG: return (sec.config & SEC_CONFIG_DEBUG_MODE) != 0 && !protection_needed(link);
    case SEC_KEY_UNAUTH: return !protection_needed(link);
    default: return false;
    }
}

// Whether the two input/output capabilities allow a protected pairing: neither may be 3 and their
// sum must exceed 1. For example 1 and 1 or 0 and 2 pass, 0 and 1 do not, and 3 with anything
// fails. A missing exchange counts as no.
bool io_allows_protection(const IoCapData *io) {
    return io != nullptr && io->local_io != 3 && io->remote_io != 3 && io->local_io + io->remote_io > 1;
}

// ---- the request machine ----

void run(AclLink *link, uint16_t event);

// Resetting the id makes a repeated cancel do nothing, so callers cancel before arming without
// asking whether the timer runs.
void cancel_timer(TimerId *t) {
    if (*t != kNoTimer) {
        sched_timer_cancel(*t, nullptr, nullptr);
        *t = kNoTimer;
    }
}

uint16_t send_auth_requested(AclLink *link) {
    send_handle_cmd(0x0411, link);
    return FSM_NO_EVENT;
}

// A link whose key is neither missing nor unauthenticated counts as authenticated without asking
// the controller. An unauthenticated key sends the question again, as a stronger key may come of
// it.
uint16_t a_authenticate(void *l, void *) {
    auto *link = static_cast<AclLink *>(l);
    if (link->key_type != ACL_KEY_NONE && link->key_type != SEC_KEY_UNAUTH) return E_AUTHENTICATED;
    return send_auth_requested(link);
}

void auth_confirm(AclLink *link, uint8_t ok) { send_up_addr_u8(0x2C1A, link->addr, ok); }

// Reports the outcome together with the encryption as it is now, which may differ: a failed
// request to switch off on an encrypted link gives ok 0 and state 1.
void enc_confirm(AclLink *link, uint8_t ok) {
    auto *p = up<UpAddrU8U8>(0x2C1B);
    p->bd_addr = link->addr;
    p->a = ok;
    p->b = (link->flags & ACL_FLAG_ENCRYPTED) ? 1 : 0;
    dm_send_up_prim(p);
}

uint16_t a_auth_ok(void *l, void *) { auth_confirm(static_cast<AclLink *>(l), 1); return FSM_NO_EVENT; }
uint16_t a_auth_fail(void *l, void *) { auth_confirm(static_cast<AclLink *>(l), 0); return FSM_NO_EVENT; }
uint16_t a_enc_ok(void *l, void *) { enc_confirm(static_cast<AclLink *>(l), 1); return FSM_NO_EVENT; }
uint16_t a_enc_fail(void *l, void *) { enc_confirm(static_cast<AclLink *>(l), 0); return FSM_NO_EVENT; }

// Four cases. Switching off needs no key, so E_AUTHENTICATED jumps straight to a_set_encryption.
// Switching on first authenticates and arrives there when the controller is done. On while
// encrypted, or off while not, is E_NOTHING and is confirmed as success without a command.
uint16_t a_encrypt_check(void *l, void *) {
    auto *link = static_cast<AclLink *>(l);
    bool on = head_of(link)->r.encrypt.value != 0;
    bool encrypted = (link->flags & ACL_FLAG_ENCRYPTED) != 0;
    if (encrypted && !on) return E_AUTHENTICATED;
    if (!encrypted && on) return send_auth_requested(link);
    return E_NOTHING;
}

uint16_t a_set_encryption(void *l, void *) {
    auto *link = static_cast<AclLink *>(l);
    send_set_encryption(link, head_of(link)->r.encrypt.value != 0);
    return FSM_NO_EVENT;
}

// Starts an access request. If the link is already in phase 3 with a handle, E_LINK_UP moves on at
// once; otherwise the request waits in S_ACC_LINK until dm_sm_acl_up delivers the same event.
uint16_t a_link_check(void *l, void *) {
    auto *link = static_cast<AclLink *>(l);
    return ACL_PHASE(link->state) == 3 && link->handle != ACL_NO_HANDLE ? E_LINK_UP : FSM_NO_EVENT;
}

// Timer callback for a peer that was left to encrypt by itself. The timer id is cleared first, as
// this timer has fired and must not be cancelled later.
void encrypt_or_drop(uint16_t, void *pointer) {
    auto *link = static_cast<AclLink *>(pointer);
    SecLink *s = sec_link(link, false);
    if (s != nullptr) s->encrypt_timer = kNoTimer;
    // a_encryption_arrived clears this flag, so a set flag means that the peer still has not
    // encrypted.
    if (link->flags & ACL_FLAG_PEER_PAIRING) {
        __android_log_print(ANDROID_LOG_WARN, kTag, "%s: no encryption in 2 s, link released", "dm_sm");
        dm_acl_detach_all(link, kReasonAuthFailure);
    }
}

// Decides whether the link's key is good enough for the request at the head. It returns
// E_AUTHENTICATED to go on to authorisation, E_FAILED to refuse, or asks the controller and waits.
// It runs again on E_AGAIN, so it must rely on current link flags and not on what an earlier pass
// found.
uint16_t a_access_check(void *l, void *) {
    auto *link = static_cast<AclLink *>(l);
    const SecRequest *req = head_of(link);
    const DM_SM_ACCESS_REQ_T &a = req->r.access;
    uint16_t level = req->level;
    // Protocol 0 with channel 1 is the one service an unencrypted simple-pairing peer may reach.
    bool sdp = a.protocol_id == 0 && a.channel == 1;
    if (sec.mode == 4 && a.incoming && !sdp && (link->flags & ACL_FLAG_ENCRYPTED) == 0 && peer_ssp(link)) {
        // A simple-pairing phone must encrypt before any service but SDP.
        link->flags |= ACL_FLAG_PEER_PAIRING;
        SecLink *s = sec_link(link, true);
        cancel_timer(&s->encrypt_timer);
        s->encrypt_timer = sched_timer_add(kEncryptOrDropUs, encrypt_or_drop, 0, link);
        // The request stays in S_ACC_CHECK. When encryption comes on, a_encryption_arrived stops
        // the timer and returns E_AGAIN; by then ACL_FLAG_ENCRYPTED is set, so this branch is
        // passed over and the key checks below decide.
        return FSM_NO_EVENT;
    }
    if ((level & SEC_MASK_NEEDS_KEY) == 0) return E_AUTHENTICATED;
    if (key_acceptable(link, link->key_type)) return E_AUTHENTICATED;
    // key_acceptable refuses a combination key only where legacy pairing is ruled out, so
    // authenticating again with that same key would not help.
    if (link->key_type == SEC_KEY_COMBINATION) return E_FAILED;
    if (peer_ssp(link) && sec.mode == 4) {
        // Between simple-pairing sides the 0x1B00 bits decide. The built-in default 0x0937 has
        // 0x0900 of them, if the direction mask left those in, and so asks for authentication;
        // level 0x0037 has none and passes.
        return (level & 0x1B00) == 0 ? (uint16_t)E_AUTHENTICATED : send_auth_requested(link);
    }
    // From here on the pairing would be a legacy one: it fails if the level forbids that, passes
    // if none of the 0x0036 bits is set, and otherwise authenticates. The 0x0012 of mode 128 has
    // bits in 0x0036, so it leads to authentication.
    if (level & SEC_MASK_NO_LEGACY) return E_FAILED;
    if ((level & 0x0036) == 0) return E_AUTHENTICATED;
    return send_auth_requested(link);
}

// Asks the user unless the level needs no authorisation or the device is marked trusted. The
// answer comes back as DM_SM_AUTHORISE_RSP, and until then the machine rests in S_AUTHORISE.
uint16_t a_authorisation_check(void *l, void *) {
    auto *link = static_cast<AclLink *>(l);
    const SecRequest *req = head_of(link);
    const SecDevice *d = device_of(link->addr);
    if ((req->level & SEC_MASK_AUTHORISE) == 0 || (d != nullptr && d->trusted)) return E_AUTHORISED;
    auto *p = up<UpAuthorise>(0x2C19);
    p->bd_addr = link->addr;
    p->protocol_id = req->r.access.protocol_id;
    p->channel = req->r.access.channel;
    p->incoming = (uint8_t)req->r.access.incoming;
    dm_send_up_prim(p);
    return FSM_NO_EVENT;
}

uint16_t a_encryption_arrived(void *l, void *) {
    auto *link = static_cast<AclLink *>(l);
    // An encryption change that nobody waited for leaves the check where it is, for example while
    // the controller is still authenticating. Only the wait set up by a_access_check is resumed.
    if ((link->flags & ACL_FLAG_PEER_PAIRING) == 0) return FSM_NO_EVENT;
    link->flags &= (uint16_t)~ACL_FLAG_PEER_PAIRING;
    cancel_timer(&sec_link(link, true)->encrypt_timer);
    return E_AGAIN;
}

// Last step before the service is granted. An unencrypted link is encrypted if the level asks for
// it, with 0x1B00 as the deciding bits between simple-pairing sides in mode 4 and SEC_MASK_ENCRYPT
// elsewhere.
uint16_t a_access_encryption(void *l, void *) {
    auto *link = static_cast<AclLink *>(l);
    uint16_t level = head_of(link)->level;
    uint16_t needs = (sec.mode == 4 && peer_ssp(link)) ? 0x1B00 : SEC_MASK_ENCRYPT;
    if ((link->flags & ACL_FLAG_ENCRYPTED) == 0 && (level & needs) != 0) {
        send_set_encryption(link, 1);
        return FSM_NO_EVENT;
    }
    // The link was encrypted before its newest key was made (see on_key_notification). Access
    // waits until on_key_refresh reports that the encryption now uses that key.
    if ((link->flags & ACL_FLAG_ENCRYPTED) && (link->flags & ACL_FLAG_KEY_REFRESH)) {
        send_handle_cmd(0x0C53, link);
        return FSM_NO_EVENT;
    }
    return E_ENC_ON;
}

// Answers an access request, up to twice: a copy for the upper layer if so configured, then the
// confirmation to the requester's own queue. Status 0 grants access. Queue and context come from
// the request, so the asker can match the answer.
void access_confirm(const DM_SM_ACCESS_REQ_T &r, uint8_t status) {
    if (sec.config & SEC_CONFIG_COPY_ACCESS) {
        auto *copy = up<DM_SM_ACCESS_CFM_T>(0x2C2B);
        copy->bd_addr = r.bd_addr;
        copy->protocol_id = r.protocol_id;
        copy->channel = r.channel;
        copy->incoming = (uint8_t)r.incoming;
        copy->status = status;
        copy->context = r.context;
        copy->cid = r.cid;
        dm_send_up_prim(copy);
    }
    // A requester without a queue gets no confirmation, though the copy above has still gone out.
    if (r.queue == SCHED_INVALID_QUEUE) return;
    auto *cfm = static_cast<DM_SM_ACCESS_CFM_T *>(sched_zalloc(sizeof(DM_SM_ACCESS_CFM_T)));
    cfm->type = DM_SM_ACCESS_CFM;
    cfm->phandle = r.queue;
    cfm->bd_addr = r.bd_addr;
    cfm->protocol_id = r.protocol_id;
    cfm->channel = r.channel;
    cfm->incoming = (uint8_t)r.incoming;
    cfm->status = status;
    cfm->context = r.context;
    cfm->cid = r.cid;
    sched_post(r.queue, DM_PRIM, cfm);
}

uint16_t a_access_ok(void *l, void *) {
    access_confirm(head_of(static_cast<AclLink *>(l))->r.access, 0);
    return FSM_NO_EVENT;
}

uint16_t a_access_fail(void *l, void *) {
    auto *link = static_cast<AclLink *>(l);
    // The stored status can be 0 when the refusal came from our own rules or the user and not from
    // the controller. As 0 would read as granted, kStatusUnspecified replaces it.
    uint8_t status = sec_link(link, true)->status;
    access_confirm(head_of(link)->r.access, status ? status : kStatusUnspecified);
    return FSM_NO_EVENT;
}

void bond_end(AclLink *link, uint8_t result, bool leave) {
    // The address is copied first so that the report does not read link after the bonding user has
    // been released.
    BdAddr a = link->addr;
    if (leave) dm_acl_user_release(link, ACL_USER_BONDING, 0x13);
    send_up_addr_u8(0x2C29, a, result);
}

uint16_t a_bond_done(void *l, void *) { bond_end(static_cast<AclLink *>(l), 0, true); return FSM_NO_EVENT; }
uint16_t a_bond_failed(void *l, void *) { bond_end(static_cast<AclLink *>(l), 1, true); return FSM_NO_EVENT; }
// Does not release the bonding user: on_bond_cancel has done so when it moved the machine to the
// cancelled state.
uint16_t a_bond_cancelled(void *l, void *) { bond_end(static_cast<AclLink *>(l), 2, false); return FSM_NO_EVENT; }

// Positions in kActions. Both lists must be kept in the same order, as kTable names actions by
// these numbers.
enum : uint8_t { A_AUTH, A_ENC_CHECK, A_AUTH_OK, A_AUTH_FAIL, A_SET_ENC, A_ENC_FAIL, A_ENC_OK, A_LINK_CHECK,
                 A_ACCESS_CHECK, A_AUTHORISATION, A_ACCESS_FAIL, A_ENC_ARRIVED, A_ACCESS_ENC, A_ACCESS_OK,
                 A_BOND_DONE, A_BOND_FAILED, A_BOND_CANCELLED };
constexpr uint8_t N = FSM_NO_ACTION;

const FsmAction kActions[] = {a_authenticate, a_encrypt_check, a_auth_ok, a_auth_fail, a_set_encryption,
                              a_enc_fail, a_enc_ok, a_link_check, a_access_check, a_authorisation_check,
                              a_access_fail, a_encryption_arrived, a_access_encryption, a_access_ok,
                              a_bond_done, a_bond_failed, a_bond_cancelled};

// Each row is event, action, next state, grouped by the state it applies to. An event without a
// row in the current state is ignored, which run logs. Adding or removing a row shifts the groups
// behind it, so the offsets in kStates must be changed as well.
const FsmTransition kTable[] = {
    // 0 idle
    {E_AUTHENTICATE, A_AUTH, S_AUTH}, {E_ENCRYPT, A_ENC_CHECK, S_ENC_REQ}, {E_BOND, N, S_BONDING},
    {E_ACCESS, A_LINK_CHECK, S_ACC_LINK},
    // 1 authenticating
    {E_AUTHENTICATED, A_AUTH_OK, S_IDLE}, {E_FAILED, A_AUTH_FAIL, S_IDLE}, {E_AGAIN, A_AUTH, S_AUTH},
    // 2 encrypt request
    {E_AUTHENTICATED, A_SET_ENC, S_ENCRYPTING}, {E_FAILED, A_ENC_FAIL, S_IDLE}, {E_NOTHING, A_ENC_OK, S_IDLE},
    // 3 encrypting
    {E_ENC_ON, A_ENC_OK, S_IDLE}, {E_ENC_FAILED, A_ENC_FAIL, S_IDLE},
    // 4 access waiting for the link
    {E_LINK_UP, A_ACCESS_CHECK, S_ACC_CHECK},
    // 5 access checking
    {E_AUTHENTICATED, A_AUTHORISATION, S_AUTHORISE}, {E_FAILED, A_ACCESS_FAIL, S_IDLE},
    {E_AGAIN, A_ACCESS_CHECK, S_ACC_CHECK}, {E_ENC_ON, A_ENC_ARRIVED, S_ACC_CHECK},
    // 6 authorising
    {E_AUTHORISED, A_ACCESS_ENC, S_ACC_ENCRYPT}, {E_NOT_AUTHORISED, A_ACCESS_FAIL, S_IDLE},
    // 7 access encrypting
    {E_ENC_ON, A_ACCESS_OK, S_IDLE}, {E_ENC_FAILED, A_ACCESS_FAIL, S_IDLE},
    // 8 bonding
    {E_AUTHENTICATED, A_BOND_DONE, S_IDLE}, {E_FAILED, A_BOND_FAILED, S_IDLE}, {E_LINK_UP, A_AUTH, S_BONDING},
    {E_BOND_CANCELLED, N, S_BOND_CANCELLED},
    // 9 bonding cancelled
    {E_AUTHENTICATED, A_BOND_DONE, S_IDLE}, {E_FAILED, A_BOND_CANCELLED, S_IDLE},
    {E_LINK_UP, A_BOND_CANCELLED, S_IDLE},
};
// Start of each state's rows. A state's rows end where the next one's begin: state 5 runs from 13
// up to 17, so it has four. The eleventh pointer, 28, belongs to no state and marks the end of
// state 9.
const FsmTransition *const kStates[] = {&kTable[0],  &kTable[4],  &kTable[7],  &kTable[10], &kTable[12],
                                        &kTable[13], &kTable[17], &kTable[19], &kTable[21], &kTable[25],
                                        &kTable[28]};
const FsmDefinition kMachine = {kStates, kActions};

uint16_t start_event(const SecRequest *r) {
    switch (r->type) {
    case DM_SM_AUTHENTICATE_REQ: return E_AUTHENTICATE;
    case DM_SM_ENCRYPT_REQ: return E_ENCRYPT;
    case DM_SM_BOND_REQ: return E_BOND;
    default: return E_ACCESS;
    }
}

void free_request(SecRequest *r) { pfree(r); }

// Frees the finished head and starts the next request while the machine idles.
void settle(AclLink *link) {
    // The head must have been started before this is called. An idle machine is taken to mean that
    // the head is finished, so a request that was merely queued would be freed without an answer.
    SecLink *s = sec_link(link, false);
    while (s != nullptr && s->head != nullptr && link->sec_state == S_IDLE) {
        SecRequest *done = s->head;
        s->head = done->next;
        free_request(done);
        if (s->head == nullptr) break;
        // A request may finish within this call, such as encryption that is already on. The state
        // is then idle again and the loop frees it and goes on to the next.
        fsm_run(&kMachine, &link->sec_state, start_event(s->head), link, nullptr);
    }
}

// Feeds an outside event to the request in progress. Controller events also arrive when nothing
// was requested here, so an idle link or an empty queue drops them before the machine would take
// them for the start of something.
void run(AclLink *link, uint16_t event) {
    if (head_of(link) == nullptr || link->sec_state == S_IDLE) return;
    if (!fsm_run(&kMachine, &link->sec_state, event, link, nullptr)) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s: event %u ignored in state %u", "dm_sm", event,
                            link->sec_state);
    }
    settle(link);
}

// The status is stored before the event runs, because a_access_fail reads it while the event is
// handled.
void run_failed(AclLink *link, uint8_t status) {
    if (SecLink *s = sec_link(link, false)) s->status = status;
    run(link, E_FAILED);
}

void enqueue(AclLink *link, SecRequest *r) {
    SecLink *s = sec_link(link, true);
    SecRequest **p = &s->head;
    while (*p != nullptr) p = &(*p)->next;
    *p = r;
    // Only a request that finds the queue empty and the machine idle is started here; a later one
    // is started by settle when those before it are done.
    if (s->head == r && link->sec_state == S_IDLE) {
        s->status = 0;
        fsm_run(&kMachine, &link->sec_state, start_event(r), link, nullptr);
        settle(link);
    }
}

// Copies the record into a zeroed request, which leaves next null. The record must begin with its
// type, and size must not exceed the union in SecRequest.
SecRequest *new_request(const void *record, uint32_t size, uint16_t level) {
    auto *r = static_cast<SecRequest *>(sched_zalloc(sizeof(SecRequest)));
    memcpy(&r->r, record, size);
    r->type = static_cast<const Primitive *>(record)->type;
    r->level = level;
    return r;
}

// Every queued request answered as failed; the link is going.
void fail_all(AclLink *link) {
    SecLink *s = sec_link(link, false);
    if (s == nullptr) return;
    // Both timers were given the raw link pointer, so they have to be stopped before the link goes
    // away.
    cancel_timer(&s->encrypt_timer);
    cancel_timer(&s->repair_timer);
    // sec_state describes the first request alone. With a cancelled bonding running and another
    // bond queued behind it, the first reports 2 and the second 1, because started is cleared
    // after the first round.
    bool started = link->sec_state != S_IDLE;
    while (SecRequest *r = s->head) {
        s->head = r->next;
        switch (r->type) {
        case DM_SM_AUTHENTICATE_REQ: send_up_addr_u8(0x2C1A, link->addr, 0); break;
        case DM_SM_ENCRYPT_REQ: enc_confirm(link, 0); break;
        case DM_SM_BOND_REQ:
            send_up_addr_u8(0x2C29, link->addr,
                            (r->cancelled || (started && link->sec_state == S_BOND_CANCELLED)) ? 2 : 1);
            break;
        default: access_confirm(r->r.access, kStatusNoLink); break;
        }
        started = false;
        free_request(r);
    }
    // The machine is not run for these failures, so the state is put back by hand; a request
    // queued later on this link then starts normally.
    link->sec_state = S_IDLE;
    pfree(s);
    link->sec_requests = nullptr;
}

// ---- requests ----

// The level registered for the service in modes 2 to 4, else the default:
// outgoing accesses take the entry for the address, or an any-address entry
// that allows outgoing use; incoming ones any-address entries only.
uint16_t service_level(bool incoming, const BdAddr *a, uint32_t protocol, uint32_t channel) {
    if (sec.mode != 2 && sec.mode != 3 && sec.mode != 4) return sec.default_level;
    const SecRegistration *reg = nullptr;
    if (!incoming) {
        reg = registration_of(false, a, protocol, channel);
        if (reg == nullptr) {
            reg = registration_of(true, nullptr, protocol, channel);
            if (reg != nullptr && !reg->outgoing_ok) reg = nullptr;
        }
    } else {
        reg = registration_of(true, nullptr, protocol, channel);
    }
    return reg != nullptr ? reg->level : sec.default_level;
}

uint16_t access_level(const DM_SM_ACCESS_REQ_T &r) {
    uint16_t level = service_level(r.incoming != 0, &r.bd_addr, r.protocol_id, r.channel);
    level &= r.incoming ? SEC_MASK_IN : SEC_MASK_OUT;
    // Outside mode 4 the upper byte has no say: the default 0x0937 is cut to 0x0037 at most, which
    // removes the 0x1B00 bits that the mode 4 checks look at.
    if (sec.mode != 4) level &= 0x00FF;
    return level;
}

// Grants or refuses at once where it can and queues the rest on the link. Modes 0 and 1 grant
// everything, mode 128 grants to trusted devices, and the other modes grant when the level comes
// out as 0. These answers do not need a connection; a request that has to be checked does.
void on_access(const DM_SM_ACCESS_REQ_T *r) {
    uint16_t level = access_level(*r);
    if (sec.mode == 0 || sec.mode == 1) {
        access_confirm(*r, 0);
        return;
    }
    if (sec.mode == 128) {
        const SecDevice *d = device_of(r->bd_addr);
        if (d != nullptr && d->trusted) {
            access_confirm(*r, 0);
            return;
        }
        // Mode 128 ignores registered levels for a device that is not trusted and uses this fixed
        // one.
        level = 0x0012;
    } else if (level == 0) {
        access_confirm(*r, 0);
        return;
    }
    AclLink *link = connected(r->bd_addr);
    if (link == nullptr) {
        access_confirm(*r, kStatusNoLink);
        return;
    }
    enqueue(link, new_request(r, sizeof *r, level));
}

// Offers a key to the controller if the link accepts its type, and otherwise sends the negative
// answer 0x040C, so the controller's question gets one reply either way. The type waits in
// offered_key_type until the command completes. A device already in the table also has the key
// stored.
void on_link_key_reply(const BdAddr &a, uint8_t type, const uint8_t *key) {
    AclLink *link = dm_acl_find(&a, ACL_FIND_WITH_HANDLE);
    if (link != nullptr && key != nullptr && type != ACL_KEY_NONE && key_acceptable(link, type)) {
        link->offered_key_type = type;
        auto *c = command<CmdKeyReply>(0x040B);
        c->bd_addr = a;
        memcpy(c->key, key, 16);
        dm_hci_send(c);
        if (SecDevice *d = device_of(a)) device_set_key(d, key, type);
        return;
    }
    send_addr_cmd(0x040C, a);
}

void on_pin_reply(const DM_SM_PIN_REQUEST_RSP_T *r) {
    // An empty or overlong PIN becomes the negative answer. DM_PIN_BYTES must not be larger than
    // the 16 bytes in CmdPinReply, as the copy below relies on this test.
    if (r->pin_length == 0 || r->pin_length > DM_PIN_BYTES) {
        send_addr_cmd(0x040E, r->bd_addr);
        return;
    }
    auto *c = command<CmdPinReply>(0x040D);
    c->bd_addr = r->bd_addr;
    c->length = r->pin_length;
    memcpy(c->pin, r->pin, r->pin_length);
    dm_hci_send(c);
}

// Ends a mode change. It reports the mode now in force and not the one requested, so after a
// refusal the receiver sees what still applies.
void set_mode_confirm(bool ok) {
    sec.mode_changing = false;
    auto *p = up<UpModeCfm>(0x2C13);
    p->mode = sec.mode;
    p->mode3_enc = sec.mode3_enc;
    p->success = ok ? 1 : 0;
    dm_send_up_prim(p);
}

// Starts a mode change. Modes kept purely on the host switch at once; going to or from mode 3, or
// to mode 4, needs controller commands, and dm_sm_command_complete finishes those.
void on_set_mode(const DM_SM_SET_SEC_MODE_REQ_T *r) {
    uint8_t m = r->mode;
    sec.mode_req = m;
    sec.mode3_enc_req = r->mode3_enc;
    sec.mode_changing = true;
    // Nothing to change counts as success. In mode 3 the encryption setting must match too, but a
    // value above 1 is taken as "leave it as it is".
    if (m == sec.mode && (m != 3 || r->mode3_enc == sec.mode3_enc || r->mode3_enc > 1)) {
        // Mode 4 cannot be left: 4 to 2 is refused, while 4 to 4 was already confirmed above.
        // Unknown modes are refused here too, so 5 fails and 128 passes.
        set_mode_confirm(true);
    } else if (sec.mode == 4 || (m > 4 && m != 128)) {
        set_mode_confirm(false);
    } else if (m == 3) {
        // Already in mode 3 only the encryption setting differs and one command is enough. Coming
        // from another mode, authentication is enabled first and encryption follows on its
        // completion.
        if (sec.mode == 3) send_u8(0x0C22, r->mode3_enc);
        else send_u8(0x0C20, 1);
    } else if (m == 4) {
        send_u8(0x0C56, 1);
    } else if (sec.mode == 3) {
        send_u8(0x0C20, 0);
    } else {
        sec.mode = m;
        sec.mode3_enc = 0;
        set_mode_confirm(true);
    }
}

void on_bond(const BdAddr &a) {
    // Bonding is to produce a new key, so the stored one goes first, here and in the controller
    // through 0x0C12.
    if (SecDevice *d = device_of(a)) device_drop_key(d);
    // Marks the key deletion as ours; dm_sm_take_delete_key tests and clears the mark.
    sec.config |= SEC_CONFIG_DELETE_PENDING;
    auto *del = command<DM_ADDR_U8_T>(0x0C12);
    del->bd_addr = a;
    dm_hci_send(del);
    AclLink *link = dm_acl_user_request(&a, ACL_USER_BONDING, sec.mode == 3 ? 0 : (uint8_t)sec.pairing_level);
    DM_ADDR_T rec = {DM_SM_BOND_REQ, a};
    // Sampled before the request is queued, because afterwards the state no longer shows whether
    // this bond was started now or waits behind another request.
    bool was_idle = link->sec_state == S_IDLE && head_of(link) == nullptr;
    enqueue(link, new_request(&rec, sizeof rec, 0));
    // S_BONDING normally authenticates on E_LINK_UP. On a link that is already up that event will
    // not come, so the authentication is started here, with the old key type forgotten.
    if (was_idle && link->sec_state == S_BONDING && ACL_PHASE(link->state) == 3 && link->handle != ACL_NO_HANDLE) {
        link->key_type = ACL_KEY_NONE;
        send_auth_requested(link);
    }
}

// A running bond is moved to S_BOND_CANCELLED and reports later, when the controller fails, the
// link comes up or the link goes. A bond still waiting in the queue is simply taken out and
// reported as cancelled at once.
void on_bond_cancel(const DM_SM_BONDING_CANCEL_REQ_T *r) {
    AclLink *link = dm_acl_find(&r->bd_addr, ACL_FIND_ANY);
    if (link == nullptr) return;
    SecLink *s = sec_link(link, false);
    if (s == nullptr) return;
    if (link->sec_state == S_BONDING && s->head != nullptr && s->head->type == DM_SM_BOND_REQ) {
        fsm_run(&kMachine, &link->sec_state, E_BOND_CANCELLED, link, nullptr);
        if (ACL_PHASE(link->state) == 2) send_addr_cmd(0x0408, link->addr);  // still paging
        dm_acl_user_release(link, ACL_USER_BONDING, 0x13);
        // The link is looked up again after the release, and is only detached if it is still the
        // connected one for this address.
        if (r->value && dm_acl_find(&r->bd_addr, ACL_FIND_CONNECTED) == link) dm_acl_detach_all(link, 0x13);
        return;
    }
    for (SecRequest **p = &s->head; *p != nullptr; p = &(*p)->next) {
        // The head is skipped while the machine works on it, since freeing it would pull the
        // request away from under the actions.
        if ((*p)->type == DM_SM_BOND_REQ && (*p != s->head || link->sec_state == S_IDLE)) {
            SecRequest *gone = *p;
            *p = gone->next;
            free_request(gone);
            send_up_addr_u8(0x2C29, r->bd_addr, 2);
            return;
        }
    }
}

void on_io_reply(const DM_SM_IO_CAPABILITY_REQUEST_RSP_T *r) {
    AclLink *link = connected(r->bd_addr);
    auto *io = link ? static_cast<IoCapData *>(link->io_cap) : nullptr;
    // Without an exchange opened by on_io_request or on_io_response there is nothing to answer, so
    // a late or stray reply is dropped.
    if (io == nullptr) return;
    io->local_io = r->io_capability;
    uint8_t want = r->authentication_requirements;
    uint8_t auth;
    // Bit 0x02 is set in our answer when we are bonding or the peer's answer asked for it.
    // remote_auth stays 0 until on_io_response has run, so the peer's wish counts only if its
    // answer came first.
    if (link->sec_state == S_BONDING || (io->remote_auth & 0x02)) {
        bool mitm = (sec.default_level & SEC_MASK_MITM) != 0;
        for (const auto &g : sec.regs) mitm |= g.used && (g.level & SEC_MASK_MITM) != 0;
        // Bonding looks at the default and all registered services, as the key will serve every
        // one of them: one that needs protection gives 3. Otherwise a wish of 4 gives (4 & 1) | 2
        // = 2. Outside bonding, 4 with protection needed gives 5.
        auth = mitm ? 3 : (uint8_t)((want & 1) | 2);
    } else {
        auth = (uint8_t)((want & ~0x02) | (protection_needed(link) ? 1 : 0));
    }
    io->local_auth = auth;
    // Taken only when both parts are present. Copies are kept because the controller asks for them
    // later, in on_remote_oob.
    if (r->oob_data_present && r->oob_hash_c && r->oob_rand_r) {
        pfree(io->oob_hash);
        pfree(io->oob_rand);
        io->oob_hash = static_cast<uint8_t *>(sched_alloc(16));
        io->oob_rand = static_cast<uint8_t *>(sched_alloc(16));
        memcpy(io->oob_hash, r->oob_hash_c, 16);
        memcpy(io->oob_rand, r->oob_rand_r, 16);
    }
    auto *c = command<CmdIoReply>(0x042B);
    c->bd_addr = r->bd_addr;
    c->io = r->io_capability;
    // Set from the data held and not from this reply, so the controller is told of data exactly
    // when on_remote_oob will be able to supply it.
    c->oob = io->oob_hash ? 1 : 0;
    c->auth = auth;
    dm_hci_send(c);
}

void on_read_device(const BdAddr &a) {
    auto *p = up<UpReadDevice>(0x2C2A);
    p->bd_addr = a;
    p->key_type = ACL_KEY_NONE;
    if (const SecDevice *d = device_of(a)) {
        p->found = 1;
        p->trusted = d->trusted;
        if (d->key) {
            p->key_type = d->key_type;
            memcpy(p->key, d->key, 16);
        }
    }
    dm_send_up_prim(p);
}

// Updates the device or takes a free slot for it. Trust and key change only if the request says
// so, so one can be set without losing the other. With no match and no free slot the result sent
// is 0.
void on_add_device(const DM_SM_ADD_DEVICE_REQ_T *r) {
    SecDevice *d = device_of(r->bd_addr);
    if (d == nullptr) {
        for (auto &e : sec.devices) {
            if (!e.used) {
                d = &e;
                *d = SecDevice{true, r->bd_addr, 0, nullptr, ACL_KEY_NONE};
                break;
            }
        }
    }
    if (d != nullptr) {
        if (r->update_trust) d->trusted = r->trusted;
        if (r->key_present) device_set_key(d, r->key, SEC_KEY_COMBINATION);
    }
    send_up_addr_u8(0x2C14, r->bd_addr, d != nullptr);
}

void on_remove_device(const BdAddr &a) {
    SecDevice *d = device_of(a);
    if (d != nullptr) {
        device_drop_key(d);
        d->used = false;
    }
    send_up_addr_u8(0x2C15, a, d != nullptr);
}

// Registering the same service again replaces its entry instead of adding a second. If there is
// neither a match nor a free slot, the table stays as it is. The channel list is sent in every
// case.
void on_register(const DM_SM_REGISTER_REQ_T *r) {
    SecRegistration *g = registration_of(true, nullptr, r->protocol_id, r->channel);
    if (g == nullptr) g = registration_new();
    if (g != nullptr) {
        *g = SecRegistration{true, true, r->outgoing_ok != 0, {0, 0, 0}, r->protocol_id, r->channel,
                             r->security_level, r->psm};
    }
    send_connectionless_list();
}

void on_register_outgoing(const DM_SM_REGISTER_OUTGOING_REQ_T *r) {
    SecRegistration *g = registration_of(false, &r->bd_addr, r->protocol_id, r->remote_channel);
    if (g == nullptr) g = registration_new();
    if (g != nullptr) {
        *g = SecRegistration{true, false, false, r->bd_addr, r->protocol_id, r->remote_channel,
                             r->security_level, r->psm};
    }
    send_connectionless_list();
}

void unregister(bool any, const BdAddr *a, uint32_t protocol, uint32_t channel) {
    if (SecRegistration *g = registration_of(any, a, protocol, channel)) g->used = false;
    send_connectionless_list();
}

void on_configure(const DM_SM_CONFIGURE_REQ_T *r) {
    // The difference is taken before config is overwritten, because the controller has to be told
    // when the debug bit flips.
    bool debug_changed = ((sec.config ^ r->config) & SEC_CONFIG_DEBUG_MODE) != 0;
    // The delete mark is internal, so the caller can neither set it nor lose it: it is masked out
    // of the new value and carried over from the old.
    sec.config = (uint16_t)((r->config & ~SEC_CONFIG_DELETE_PENDING) | (sec.config & SEC_CONFIG_DELETE_PENDING));
    sec.pairing_level = r->pairing_mode;
    if (debug_changed) {
        send_u8(0x1804, (sec.config & SEC_CONFIG_DEBUG_MODE) ? 1 : 0);
        // The confirmation waits for the completion of 0x1804, which also takes the bit back if
        // the controller refuses.
        return;
    }
    auto *p = up<UpConfigure>(0x2C1E);
    p->pairing_level = sec.pairing_level;
    p->config = sec.config;
    dm_send_up_prim(p);
}

// ---- events ----

bool refuse_question(AclLink *link) { return link == nullptr || link->sec_state == S_BOND_CANCELLED; }

void on_link_key_request(const BdAddr &a) {
    AclLink *link = connected(a);
    if (link == nullptr) {
        send_addr_cmd(0x040C, a);
        return;
    }
    // One-time flag from repair_retry: the stored key was no good, so withholding it once makes
    // the controller pair again.
    if (link->flags & ACL_FLAG_REFUSE_KEY) {
        link->flags &= (uint16_t)~ACL_FLAG_REFUSE_KEY;
        send_addr_cmd(0x040C, a);
        return;
    }
    // A bonding has to end with a new key, so no old one is offered, wherever it may be stored.
    if (link->sec_state == S_BONDING || link->sec_state == S_BOND_CANCELLED) {
        send_addr_cmd(0x040C, a);
        return;
    }
    const SecDevice *d = device_of(a);
    if (d != nullptr && d->key != nullptr && key_acceptable(link, d->key_type)) {
        on_link_key_reply(a, d->key_type, d->key);
        return;
    }
    // A key unknown here is asked of the upper layer. Mode 4 uses a richer question, with the
    // protection needed and the direction, so that a fitting key can be chosen; the peer's
    // simple-pairing support is sent as 0xFF while not yet known.
    if (sec.mode != 4) {
        auto *p = up<UpAddr>(0x2C16);
        p->bd_addr = a;
        dm_send_up_prim(p);
        return;
    }
    auto *p = up<UpKeyRequest4>(0x2C26);
    p->bd_addr = a;
    p->cod = (link->flags & ACL_FLAG_INCOMING) ? link->class_of_device : 0;
    p->protection = protection_needed(link) ? 1 : 0;
    const SecRequest *acc = current_access(link);
    p->outgoing = (acc != nullptr && !acc->r.access.incoming) ? 1 : 0;
    p->peer_ssp = (link->flags & ACL_FLAG_SSP_KNOWN) ? (peer_ssp(link) ? 1 : 0) : 0xFF;
    dm_send_up_prim(p);
}

// A PIN leads to a legacy key, so the question is refused where the link's level rules those out.
// The class of device is passed on for incoming links and is 0 otherwise.
void on_pin_request(const BdAddr &a) {
    AclLink *link = connected(a);
    if (refuse_question(link) || !legacy_allowed(link)) {
        send_addr_cmd(0x040E, a);
        return;
    }
    auto *p = up<UpAddrU32>(0x2C17);
    p->bd_addr = a;
    p->value = (link->flags & ACL_FLAG_INCOMING) ? link->class_of_device : 0;
    dm_send_up_prim(p);
}

void on_key_notification(const HCI_EV_LINK_KEY_NOTIFICATION_T *e) {
    AclLink *link = connected(e->bd_addr);
    if (link == nullptr) return;
    uint8_t type = e->key_type;
    // A changed key keeps the strength of the one it replaces, so the link's present type is used,
    // or 0 if there was none.
    if (type == SEC_KEY_CHANGED) type = link->key_type == ACL_KEY_NONE ? 0 : link->key_type;
    auto *io = static_cast<IoCapData *>(link->io_cap);
    if (type == SEC_KEY_DEBUG && (sec.config & SEC_CONFIG_DEBUG_MODE) == 0) {
        // Anyone can derive a debug key: refuse the pairing outright.
        __android_log_print(ANDROID_LOG_WARN, kTag, "%s error: debug key refused", "dm_sm");
        link->key_type = ACL_KEY_NONE;
        io_release(link, true, kReasonAuthFailure);
        dm_acl_detach_all(link, kReasonAuthFailure);
        return;
    }
    // In debug mode the link counts as unauthenticated, and the key is not written to the device
    // table further down.
    link->key_type = type == SEC_KEY_DEBUG ? (uint8_t)SEC_KEY_UNAUTH : type;
    (void)io;
    io_release(link, true, 0);
    // The link is still encrypted with the key used before. The flag makes a_access_encryption ask
    // for a refresh before it grants a service.
    if (sec.mode == 4 && (link->flags & ACL_FLAG_ENCRYPTED)) link->flags |= ACL_FLAG_KEY_REFRESH;
    if (type != SEC_KEY_DEBUG) {
        if (SecDevice *d = device_of(e->bd_addr)) device_set_key(d, e->link_key, type);
    }
    auto *p = up<UpKey>(0x2C18);
    p->bd_addr = e->bd_addr;
    // The upper layer gets the type as the controller sent it, not the value worked out above for
    // the link.
    p->key_type = e->key_type;
    memcpy(p->key, e->link_key, 16);
    dm_send_up_prim(p);
}

// Second try after a missing key. The flag makes on_link_key_request withhold the stored key, and
// E_AGAIN repeats the step that failed. The timer id is cleared first because the timer has run
// out.
void repair_retry(uint16_t, void *pointer) {
    auto *link = static_cast<AclLink *>(pointer);
    if (SecLink *s = sec_link(link, false)) s->repair_timer = kNoTimer;
    link->flags |= ACL_FLAG_REFUSE_KEY;
    run(link, E_AGAIN);
}

void auth_failed(AclLink *link, uint8_t status) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: status(%02x)", "dm_sm_auth_complete", status);
    if (status == 0x05) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: HCI_ERROR_AUTH_FAIL", "dm_sm_auth_complete");
        link->key_type = ACL_KEY_NONE;
    } else if (status == 0x06) {
        scDbRemove(&link->addr);
        if ((sec.config & SEC_CONFIG_REPAIR) && !peer_ssp(link) && link->key_type == 0) {
            // Forgotten first, so that the retry asks the controller again instead of taking the
            // old key as proof of authentication.
            link->key_type = ACL_KEY_NONE;
            SecLink *s = sec_link(link, true);
            cancel_timer(&s->repair_timer);
            s->repair_timer = sched_timer_add(kRepairDelayUs, repair_retry, 0, link);
            // No failure is reported yet: the request stays where it is until repair_retry runs.
            return;
        }
    }
    run_failed(link, status);
}

void on_auth_complete(const HCI_EV_STATUS_HANDLE_T *e) {
    AclLink *link = dm_acl_find_handle(e->handle);
    if (link == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: NULL == p_acl", "dm_sm_auth_complete");
        return;
    }
    if (e->status != 0) {
        auth_failed(link, e->status);
        return;
    }
    // Success at the controller is not enough: the resulting key must also suit the level. An
    // unauthenticated key where protection is needed ends as an authentication failure.
    if (key_acceptable(link, link->key_type)) run(link, E_AUTHENTICATED);
    else run_failed(link, kReasonAuthFailure);
}

void on_encryption_change(const EvEncChange *e) {
    AclLink *link = dm_acl_find_handle(e->handle);
    if (link == nullptr) return;
    if (e->status == 0) {
        // The flag must be right before run is called below, because enc_confirm and
        // a_access_check read it while the event is handled.
        if (e->enc) link->flags |= ACL_FLAG_ENCRYPTED;
        else link->flags &= (uint16_t)~ACL_FLAG_ENCRYPTED;
        link->flags &= (uint16_t)~ACL_FLAG_KEY_REFRESH;
        const SecRequest *h = head_of(link);
        // The change is reported upward unless it answers our own encrypt request, which gets its
        // confirmation from enc_confirm.
        if (!(h != nullptr && h->type == DM_SM_ENCRYPT_REQ && link->sec_state == S_ENCRYPTING)) {
            send_up_addr_u8(0x2C1C, link->addr, e->enc ? 1 : 0);
        }
    }
    // E_ENC_ON means that the change succeeded, whichever way it went, so a request to switch
    // encryption off ends as a success too.
    run(link, e->status == 0 ? E_ENC_ON : E_ENC_FAILED);
}

void on_key_refresh(const HCI_EV_STATUS_HANDLE_T *e) {
    AclLink *link = dm_acl_find_handle(e->handle);
    if (link == nullptr) return;
    // Remembered and cleared before run, since a following request may be started there and would
    // otherwise ask for another refresh. A refresh that was not awaited does not move the machine
    // but is still reported upward.
    bool due = (link->flags & ACL_FLAG_KEY_REFRESH) != 0;
    link->flags &= (uint16_t)~ACL_FLAG_KEY_REFRESH;
    if (due) run(link, e->status == 0 ? E_ENC_ON : E_ENC_FAILED);
    auto *p = up<UpAddrU8>(0x784A);
    p->bd_addr = link->addr;
    p->value = e->status;
    dm_send_up_prim(p);
}

void on_io_request(const BdAddr &a) {
    AclLink *link = connected(a);
    if (refuse_question(link)) {
        auto *c = command<DM_ADDR_U8_T>(0x0434);
        c->bd_addr = a;
        c->value = 0x18;
        dm_hci_send(c);
        return;
    }
    // on_io_reply needs this record, so it must exist before the upper layer is asked. It may
    // already be there if the peer's answer came first.
    if (link->io_cap == nullptr) link->io_cap = sched_zalloc(sizeof(IoCapData));
    auto *p = up<UpAddrU32>(0x2C22);
    p->bd_addr = a;
    p->value = link->class_of_device;
    dm_send_up_prim(p);
}

void on_io_response(const EvIoResponse *e) {
    AclLink *link = connected(e->bd_addr);
    if (link == nullptr) return;
    if (link->io_cap == nullptr) link->io_cap = sched_zalloc(sizeof(IoCapData));
    auto *io = static_cast<IoCapData *>(link->io_cap);
    io->remote_io = e->io;
    io->remote_auth = e->auth;
    auto *p = up<UpIoResponse>(0x2C21);
    p->bd_addr = e->bd_addr;
    p->io = e->io;
    p->oob = e->oob;
    p->auth = e->auth;
    dm_send_up_prim(p);
}

void on_user_confirmation(const EvAddrU32 *e) {
    AclLink *link = connected(e->bd_addr);
    auto *io = link ? static_cast<IoCapData *>(link->io_cap) : nullptr;
    if (refuse_question(link) || io == nullptr) {
        send_n_addr(0x042D, e->bd_addr);
        return;
    }
    bool local_mitm = (io->local_auth & 1) != 0;
    // If neither side asks for protection the value is accepted without the user. If one does and
    // the capabilities allow a comparison, the user is asked to compare.
    if (local_mitm || (io->remote_auth & 1)) {
        if (io_allows_protection(io)) {
            auto *p = up<UpAddrU32U32>(0x2C24);
            p->bd_addr = e->bd_addr;
            p->a = link->class_of_device;
            p->b = e->value;
            dm_send_up_prim(p);
            return;
        }
        // Protection was wanted but the capabilities cannot give it. If only the peer wanted it,
        // we accept. If we did, as with local_auth 3 against a peer capability of 3, it is
        // accepted only with the auto-accept setting.
        bool accept = !local_mitm || ((io->local_auth & 2) && (sec.config & SEC_CONFIG_AUTO_ACCEPT));
        send_n_addr(accept ? 0x042C : 0x042D, e->bd_addr);
        return;
    }
    send_n_addr(0x042C, e->bd_addr);
}

void on_passkey_request(const BdAddr &a) {
    AclLink *link = connected(a);
    if (refuse_question(link)) {
        send_n_addr(0x042F, a);
        return;
    }
    auto *p = up<UpAddrU32>(0x2C25);
    p->bd_addr = a;
    p->value = link->class_of_device;
    dm_send_up_prim(p);
}

void on_remote_oob(const BdAddr &a) {
    AclLink *link = connected(a);
    auto *io = link ? static_cast<IoCapData *>(link->io_cap) : nullptr;
    if (io == nullptr || io->oob_hash == nullptr) {
        send_addr_cmd(0x0433, a);
        return;
    }
    auto *c = command<CmdOobReply>(0x0430);
    c->bd_addr = a;
    memcpy(c->hash, io->oob_hash, 16);
    memcpy(c->rand, io->oob_rand, 16);
    dm_hci_send(c);
}

// Only failures matter here; a successful pairing has already been closed by the key notification
// with status 0.
void on_pairing_complete(const EvStatusAddr *e) {
    AclLink *link = connected(e->bd_addr);
    if (link != nullptr && e->status != 0) io_release(link, true, e->status);
}

}  // namespace

// ===========================================================================

extern "C" void dm_sm_request(void *record) {
    const uint16_t type = static_cast<Primitive *>(record)->type;
    switch (type) {
    case DM_SM_LINK_KEY_REPLY: {
        auto *r = static_cast<DM_SM_LINK_KEY_REPLY_T *>(record);
        on_link_key_reply(r->bd_addr, r->key_type, r->link_key);
        return;
    }
    case DM_SM_SET_DEFAULT_SECURITY_REQ:
        sec.default_level = static_cast<DM_U16_T *>(record)->value;
        return;
    case DM_SM_REGISTER_REQ: on_register(static_cast<DM_SM_REGISTER_REQ_T *>(record)); return;
    case DM_SM_UNREGISTER_REQ: {
        auto *r = static_cast<DM_SM_UNREGISTER_REQ_T *>(record);
        unregister(true, nullptr, r->protocol_id, r->channel);
        return;
    }
    case DM_SM_REGISTER_OUTGOING_REQ:
        on_register_outgoing(static_cast<DM_SM_REGISTER_OUTGOING_REQ_T *>(record));
        return;
    case DM_SM_UNREGISTER_OUTGOING_REQ: {
        auto *r = static_cast<DM_SM_UNREGISTER_OUTGOING_REQ_T *>(record);
        unregister(false, &r->bd_addr, r->protocol_id, r->remote_channel);
        return;
    }
    case DM_SM_ACCESS_REQ: on_access(static_cast<DM_SM_ACCESS_REQ_T *>(record)); return;
    case DM_SM_SET_SEC_MODE_REQ: on_set_mode(static_cast<DM_SM_SET_SEC_MODE_REQ_T *>(record)); return;
    case DM_SM_ADD_DEVICE_REQ: on_add_device(static_cast<DM_SM_ADD_DEVICE_REQ_T *>(record)); return;
    case DM_SM_REMOVE_DEVICE_REQ: on_remove_device(static_cast<DM_ADDR_T *>(record)->bd_addr); return;
    case DM_SM_LINK_KEY_REQUEST_RSP: {
        auto *r = static_cast<DM_SM_LINK_KEY_REQUEST_RSP_T *>(record);
        // Without a key the null pointer makes on_link_key_reply send the negative answer.
        on_link_key_reply(r->bd_addr, r->key_present ? 0 : ACL_KEY_NONE, r->key_present ? r->key : nullptr);
        return;
    }
    case DM_SM_PIN_REQUEST_RSP: on_pin_reply(static_cast<DM_SM_PIN_REQUEST_RSP_T *>(record)); return;
    case DM_SM_AUTHORISE_RSP: {
        auto *r = static_cast<DM_SM_AUTHORISE_RSP_T *>(record);
        AclLink *link = connected(r->bd_addr);
        const SecRequest *h = link ? current_access(link) : nullptr;
        // The answer must match the request being authorised in service and direction, so a late
        // answer to an earlier question cannot grant the present one. incoming is compared as true
        // or false because the records may hold different non-zero values.
        if (h != nullptr && link->sec_state == S_AUTHORISE && h->r.access.protocol_id == r->protocol_id &&
            h->r.access.channel == r->channel && (h->r.access.incoming != 0) == (r->incoming != 0)) {
            run(link, r->authorised ? E_AUTHORISED : E_NOT_AUTHORISED);
        }
        return;
    }
    case DM_SM_AUTHENTICATE_REQ: case DM_SM_ENCRYPT_REQ: {
        BdAddr a = dm_request_addr(record);
        AclLink *link = connected(a);
        // With a link the request is queued and answered by the machine; without one the failure
        // is reported here, in the same primitive the machine would use.
        if (link != nullptr) {
            enqueue(link, new_request(record, type == DM_SM_ENCRYPT_REQ ? sizeof(DM_SM_ENCRYPT_REQ_T)
                                                                        : sizeof(DM_ADDR_T), 0));
        } else if (type == DM_SM_AUTHENTICATE_REQ) {
            send_up_addr_u8(0x2C1A, a, 0);
        } else {
            auto *p = up<UpAddrU8U8>(0x2C1B);
            p->bd_addr = a;
            dm_send_up_prim(p);
        }
        return;
    }
    case DM_SM_REGISTER_CL_QUEUE_REQ: sec.cl_queue = static_cast<DM_U16_T *>(record)->value; return;
    case DM_SM_CONFIGURE_REQ: on_configure(static_cast<DM_SM_CONFIGURE_REQ_T *>(record)); return;
    case DM_SM_IO_CAPABILITY_REQUEST_RSP:
        on_io_reply(static_cast<DM_SM_IO_CAPABILITY_REQUEST_RSP_T *>(record));
        return;
    case DM_SM_BOND_REQ: on_bond(static_cast<DM_ADDR_T *>(record)->bd_addr); return;
    case DM_SM_BONDING_CANCEL_REQ: on_bond_cancel(static_cast<DM_SM_BONDING_CANCEL_REQ_T *>(record)); return;
    case DM_SM_READ_DEVICE_REQ: on_read_device(static_cast<DM_ADDR_T *>(record)->bd_addr); return;
    case DM_SM_IO_CAPABILITY_REQUEST_NEG_RSP: {
        auto *r = static_cast<DM_ADDR_U8_T *>(record);
        auto *c = command<DM_ADDR_U8_T>(0x0434);
        c->bd_addr = r->bd_addr;
        c->value = r->value;
        dm_hci_send(c);
        // The exchange was declined by our side, so the running request is failed now with the
        // same reason.
        if (AclLink *link = connected(r->bd_addr)) run_failed(link, r->value);
        return;
    }
    default:
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s: request %04x unknown", "dm_sm_request", type);
        return;
    }
}

// Entry for controller events, chosen by event code. The events used here identify their link by
// handle or by address, and the handlers cope with a link that is already gone.
extern "C" void dm_sm_event(const void *event) {
    const auto *h = static_cast<const HCI_EV_HEADER_T *>(event);
    switch (h->event_code) {
    case 0x06: on_auth_complete(static_cast<const HCI_EV_STATUS_HANDLE_T *>(event)); return;
    case 0x08: on_encryption_change(static_cast<const EvEncChange *>(event)); return;
    case 0x16: on_pin_request(static_cast<const EvAddr *>(event)->bd_addr); return;
    case 0x17: on_link_key_request(static_cast<const EvAddr *>(event)->bd_addr); return;
    case 0x18: on_key_notification(static_cast<const HCI_EV_LINK_KEY_NOTIFICATION_T *>(event)); return;
    case 0x30: on_key_refresh(static_cast<const HCI_EV_STATUS_HANDLE_T *>(event)); return;
    case 0x31: on_io_request(static_cast<const EvAddr *>(event)->bd_addr); return;
    case 0x32: on_io_response(static_cast<const EvIoResponse *>(event)); return;
    case 0x33: on_user_confirmation(static_cast<const EvAddrU32 *>(event)); return;
    case 0x34: on_passkey_request(static_cast<const EvAddr *>(event)->bd_addr); return;
    case 0x35: on_remote_oob(static_cast<const EvAddr *>(event)->bd_addr); return;
    case 0x36: on_pairing_complete(static_cast<const EvStatusAddr *>(event)); return;
    case 0x3B: {
        auto *e = static_cast<const EvAddrU32 *>(event);
        AclLink *link = connected(e->bd_addr);
        auto *p = up<UpAddrU32U32>(0x2C27);
        p->bd_addr = e->bd_addr;
        p->a = e->value;
        p->b = link ? link->class_of_device : 0;
        dm_send_up_prim(p);
        return;
    }
    case 0x3C: {
        auto *e = static_cast<const EvAddrU8 *>(event);
        send_up_addr_u8(0x2C28, e->bd_addr, e->value);
        return;
    }
    default: return;
    }
}

// Carries on what waits for a command's result. record is the command as it was sent, so the
// address or the value written can be read back from it.
extern "C" void dm_sm_command_complete(uint16_t opcode, uint8_t status, const void *ret, const void *record) {
    switch (opcode) {
    case 0x040B: {
        AclLink *link = connected(dm_request_addr(record));
        if (link != nullptr && status == 0) {
            // The offered key becomes the link's key once the controller has taken it; until then
            // access checks see the old type.
            link->key_type = link->offered_key_type;
            link->offered_key_type = ACL_KEY_NONE;
        }
        return;
    }
    case 0x0C20: {
        uint8_t value = static_cast<const DM_U8_T *>(record)->value;
        // Outside a mode change the write was not started here, so its result goes to the ACL
        // code.
        if (!sec.mode_changing) {
            dm_acl_auth_enable_written(status, value);
            return;
        }
        if (status != 0) {
            set_mode_confirm(false);
        } else if (sec.mode_req == 4) {
            set_mode_confirm(true);  // leaving mode 3 for 4: authentication enable now off
        } else {
            sec.mode = sec.mode_req;
            if (sec.mode == 3 && sec.mode3_enc_req != sec.mode3_enc && sec.mode3_enc_req <= 1) {
                send_u8(0x0C22, sec.mode3_enc_req);
                // Mode 3 with a different encryption setting takes a second command; the
                // confirmation then comes from its completion.
                return;
            }
            if (sec.mode != 3) sec.mode3_enc = 0;
            set_mode_confirm(true);
        }
        return;
    }
    case 0x0C22:
        if (status == 0) sec.mode3_enc = static_cast<const DM_U8_T *>(record)->value;
        set_mode_confirm(status == 0);
        return;
    case 0x0C56:
        if (status != 0) {
            set_mode_confirm(false);
        } else if (sec.mode == 3) {
            sec.mode = 4;
            send_u8(0x0C20, 0);
        } else {
            sec.mode = 4;
            sec.mode3_enc = 0;
            set_mode_confirm(true);
        }
        return;
    case 0x1804: {
        // on_configure changed the bit before the controller agreed, so a refusal flips it back
        // and the confirmation shows the setting in force.
        if (status != 0) sec.config ^= SEC_CONFIG_DEBUG_MODE;
        auto *p = up<UpConfigure>(0x2C1E);
        p->status = status;
        p->pairing_level = sec.pairing_level;
        p->config = sec.config;
        dm_send_up_prim(p);
        return;
    }
    case 0x0C57: {
        struct Cfm { uint16_t type, queue; uint8_t status; uint8_t *hash; uint8_t *rand; };
        auto *p = up<Cfm>(0x2C1F);
        p->status = status;
        const uint8_t *r = static_cast<const uint8_t *>(ret);
        if (status == 0 && r != nullptr) {
            p->hash = static_cast<uint8_t *>(sched_alloc(16));
            p->rand = static_cast<uint8_t *>(sched_alloc(16));
            // The hash starts after one leading byte and takes bytes 1 to 16, the random value
            // bytes 17 to 32, so ret must hold at least 33 bytes. The receiver of the primitive
            // gets both buffers.
            memcpy(p->hash, r + 1, 16);
            memcpy(p->rand, r + 17, 16);
        }
        dm_send_up_prim(p);
        return;
    }
    default: return;
    }
}

// For commands that fail before any event can follow. Without this the running request would wait
// for an event that does not come.
extern "C" void dm_sm_command_failed(uint16_t opcode, uint8_t status, const void *record) {
    AclLink *link = connected(dm_request_addr(record));
    if (link == nullptr) return;
    if (opcode == 0x0411) auth_failed(link, status);
    else if (opcode == 0x0413 || opcode == 0x0C53) run(link, E_ENC_FAILED);
}

extern "C" uint8_t dm_sm_outgoing_auth_level(const BdAddr *addr, uint32_t protocol_id, uint32_t channel) {
    if (sec.mode != 4) return 0;
    const uint16_t outgoing_auth_or_encrypt = 0x0030;
    // The default 0x0937 has both 0x0030 bits, so a service without a registration of its own gets
    // the configured pairing level.
    return (service_level(false, addr, protocol_id, channel) & outgoing_auth_or_encrypt) ? (uint8_t)sec.pairing_level
                                                                                          : 0;
}

// Returns 1 when the caller should connect again because the key is missing and repair is allowed;
// the waiting request is then left alone. Any other failure is passed to that request and gives 0.
extern "C" uint8_t dm_sm_connect_retry(const BdAddr *addr, uint8_t status) {
    AclLink *link = dm_acl_find(addr, ACL_FIND_ANY);
    if (status == 0x06 && (sec.config & SEC_CONFIG_REPAIR) && link != nullptr && !peer_ssp(link)) return 1;
    if (link != nullptr) run_failed(link, status);
    return 0;
}

extern "C" uint8_t dm_sm_mode_changing(void) { return sec.mode_changing ? 1 : 0; }

extern "C" void dm_sm_acl_up(const BdAddr *addr) {
    AclLink *link = dm_acl_find(addr, ACL_FIND_CONNECTED);
    // Wakes an access request waiting for the link, starts the authentication of a bonding, or
    // ends a cancelled one.
    if (link != nullptr) run(link, E_LINK_UP);
}

extern "C" void dm_sm_acl_gone(const BdAddr *addr) {
    AclLink *link = dm_acl_find(addr, ACL_FIND_ANY);
    if (link != nullptr) dm_sm_link_freed(link);
}

extern "C" void dm_sm_link_freed(AclLink *link) {
    // Requests are answered while the link's address and flags can still be read. This also stops
    // the timers that point at the link.
    fail_all(link);
    io_release(link, true, 5);
    link->flags &= (uint16_t)~ACL_FLAG_PEER_PAIRING;
}

// Tests and clears the mark set by on_bond, so one deletion is claimed once.
extern "C" uint8_t dm_sm_take_delete_key(void) {
    if ((sec.config & SEC_CONFIG_DELETE_PENDING) == 0) return 0;
    sec.config &= (uint16_t)~SEC_CONFIG_DELETE_PENDING;
    return 1;
}

extern "C" void dm_sm_deinit_all(void) {
    // Keys have to be freed before the whole state is overwritten below, which would lose their
    // pointers. The reset also puts back mode 0, the built-in default level and no connectionless
    // queue.
    for (auto &d : sec.devices) {
        if (d.used) device_drop_key(&d);
        d.used = false;
    }
    for (auto &r : sec.regs) r.used = false;
    sec = SecState_{};
}

extern "C" uint8_t dm_sm_mode(void) { return sec.mode; }
extern "C" uint16_t dm_sm_default_level(void) { return sec.default_level; }

// Counts open pairing exchanges, queued requests and armed timers over all links. A link with one
// exchange, two requests and a running encryption timer adds 4.
extern "C" uint32_t dm_sm_pending_count(void) {
    uint32_t n = 0;
    for (AclLink *l = dm_acl_links(); l != nullptr; l = l->next) {
        if (l->io_cap) ++n;
        const SecLink *s = static_cast<const SecLink *>(l->sec_requests);
        if (s == nullptr) continue;
        for (const SecRequest *r = s->head; r != nullptr; r = r->next) ++n;
        n += (s->encrypt_timer != kNoTimer) + (s->repair_timer != kNoTimer);
    }
    return n;
}

extern "C" uint32_t dm_sm_device_count(void) {
    uint32_t n = 0;
    for (const auto &d : sec.devices) n += d.used;
    return n;
}
