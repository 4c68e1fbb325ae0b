// L2CAP signalling channel: command records, identifiers and their RTX and
// ERTX timers, the parser of received signalling frames and the answers.
#include <string.h>

#include "dm_lib.h"
#include "l2cap_core.h"
#include "l2cap_wire.h"
#include "stack_util.h"

namespace {

// Sent as the body of each echo response, whatever data the request carried.
constexpr uint8_t kEchoAnswer[4] = {'a', 'c', 'k', '!'};
constexpr uint8_t kPrivateInfo[4] = {0x01, 0x00, 0x00, 0x00};
constexpr uint16_t kEchoDataMax = L2CAP_SIGNAL_MTU - 4;

// Smallest body in bytes for each command code, with index 0 standing for unknown codes. The
// handlers read their fixed fields without checking the length, so an entry must cover the last
// field its handler reads: connection_rsp reads up to byte 5 and its entry is 8.
constexpr uint8_t kMinimumLength[12] = {0, 2, 4, 8, 4, 6, 4, 4, 0, 0, 2, 4};

// Requests have the even codes 2 to 10; responses and the command reject are odd.
bool is_request(uint8_t code) { return code != 0 && code <= 10 && (code % 2) == 0; }

L2capSignal *find_pending(L2capLink *link, uint8_t identifier) {
    for (L2capSignal *s = link->pending; s != nullptr; s = s->next) {
        if (s->identifier == identifier) {
            return s;
        }
    }
    return nullptr;
}

// Walks the links rather than the nodes, so the head needs no special case. A signal that is not
// in the list leaves the list unchanged.
void unlink_signal(L2capSignal **list, L2capSignal *signal) {
    while (*list != nullptr && *list != signal) {
        list = &(*list)->next;
    }
    if (*list != nullptr) {
        *list = signal->next;
    }
    signal->next = nullptr;
}

void append_signal(L2capSignal **list, L2capSignal *signal) {
    signal->next = nullptr;
    while (*list != nullptr) {
        list = &(*list)->next;
    }
    *list = signal;
}

// Hands out 1 to 255, skipping identifiers that still await an answer, so that a response matches
// one request. Zero is left out because l2cap_send_signal reads it as not yet assigned: with
// next_id 255 the next candidate is 1.
uint8_t next_identifier(L2capLink *link) {
    uint8_t id = link->next_id;
    for (int tries = 0; tries < 255; tries++) {
        id = id == 255 ? 1 : (uint8_t)(id + 1);
        if (find_pending(link, id) == nullptr) {
            break;
        }
    }
    link->next_id = id;
    return id;
}

void rtx_expired(uint16_t value, void *pointer);

// The timer carries the identifier and the link, not the signal, and rtx_expired looks the signal
// up again. The identifier must therefore be assigned before this call.
void arm(L2capLink *link, L2capSignal *s, uint32_t us) {
    s->timer = sched_timer_add(us, rtx_expired, s->identifier, link);
}

void cancel(L2capSignal *s) {
    if (s->timer != 0) {
        sched_timer_cancel(s->timer, nullptr, nullptr);
        s->timer = 0;
    }
}

// Sends the same bytes under the same identifier while the original stays pending. The resend mark
// makes l2cap_send_signal free the copy after sending instead of listing it and starting a second
// timer.
void send_copy(L2capLink *link, const L2capSignal *s) {
    L2capSignal *copy = l2cap_signal_new(s->code, s->identifier, (uint16_t)(s->total - 4));
    memcpy(copy->bytes, s->bytes, s->total);
    copy->resend = 1;
    l2cap_send_signal(link, s->owner_cid, copy);
}

void echo_cfm(QueueId queue, uint16_t psm, uint8_t *data, uint16_t length, uint16_t result) {
    auto *cfm = static_cast<L2CA_ECHO_CFM_T *>(l2cap_up_alloc(L2CA_ECHO_CFM, sizeof(L2CA_ECHO_CFM_T)));
    cfm->psm = psm;
    cfm->data = data;
    cfm->length = length;
    cfm->result = result;
    l2cap_send_up(queue, cfm);
}

void getinfo_cfm(QueueId queue, uint16_t psm, uint16_t result, uint8_t *data, uint16_t length) {
    auto *cfm = static_cast<L2CA_GETINFO_CFM_T *>(
        l2cap_up_alloc(L2CA_GETINFO_CFM, sizeof(L2CA_GETINFO_CFM_T)));
    cfm->psm = psm;
    cfm->result = result;
    cfm->data = data;
    cfm->length = length;
    l2cap_send_up(queue, cfm);
}

// Frees the signal, so callers must take what they need from it first.
void remove_pending(L2capLink *link, L2capSignal *s) {
    cancel(s);
    unlink_signal(&link->pending, s);
    l2cap_signal_free(s);
}

// Runs when a pending request has had no answer in time: it is sent again while a retry is left,
// otherwise it is given up. With rtx_left starting at 1, the first expiry resends and waits
// L2CAP_RTX_LAST_US, and the second expiry ends the request.
void rtx_expired(uint16_t value, void *pointer) {
    auto *link = static_cast<L2capLink *>(pointer);
    L2capSignal *s = find_pending(link, (uint8_t)value);
    if (s == nullptr) {
        return;
    }
    // The timer has fired, so its handle is cleared before cancel could use it again.
    s->timer = 0;
    L2capChannel *owner = s->owner_cid != 0 ? l2cap_channel_on_link(link, s->owner_cid) : nullptr;
    if (s->code != L2CAP_ECHO_REQ && owner == nullptr) {
        remove_pending(link, s);
        l2cap_link_idle_check(link);
        return;
    }
    // A request answered with "pending" counts its retries apart from those spent before that
    // answer.
    uint8_t *left = s->ertx ? &s->ertx_left : &s->rtx_left;
    if (*left > 0) {
        --*left;
        send_copy(link, s);
        arm(link, s, s->ertx ? L2CAP_ERTX_US : (s->rtx_left > 0 ? L2CAP_RTX_US : L2CAP_RTX_LAST_US));
        auto *ind = static_cast<L2CA_TIMEOUT_IND_T *>(
            l2cap_up_alloc(L2CA_TIMEOUT_IND, sizeof(L2CA_TIMEOUT_IND_T)));
        ind->cid = s->owner_cid;
        // An echo request has no channel, so its notice goes to the queue of the user who asked.
        l2cap_send_up(owner != nullptr ? owner->ctrl_queue : s->reply_queue, ind);
        return;
    }
    if (s->code == L2CAP_ECHO_REQ) {
        echo_cfm(s->reply_queue, s->reply_psm, nullptr, 0, 1);
        remove_pending(link, s);
    } else {
        // The request leaves the list before the channel gets the event, so nothing the event
        // starts can find it still pending.
        remove_pending(link, s);
        l2cap_channel_event(owner, CE_NO_ANSWER, nullptr);
    }
    l2cap_link_idle_check(link);
}

// ---- received commands: each returns the bytes to skip, 0 ends the parse ----

struct Command {
    L2capLink *link;
    uint8_t identifier;
    // Points into the received frame, just past the four header bytes; a handler that keeps the
    // data must copy it.
    const uint8_t *data;
    uint16_t length;
};

using CommandHandler = uint16_t (*)(const Command &);

// At least 4, so a normal skip cannot be mistaken for the special values 0 and 1. It also fits 16
// bits, because l2cap_signal_receive has checked that header and body lie within a frame of at
// most 65535 bytes.
uint16_t whole(const Command &c) { return (uint16_t)(4 + c.length); }

// Serves code 0 and also the codes above 11, which l2cap_signal_receive maps to 0.
uint16_t not_understood(const Command &c) {
    l2cap_send_reject(c.link, c.identifier, 0, 0, 0);
    return whole(c);
}

// The pending request a response answers; owner_cid 0 matches any owner.
L2capSignal *take_answered(const Command &c, uint16_t owner_cid) {
    L2capSignal *s = find_pending(c.link, c.identifier);
    // A response that names another channel leaves the request pending with its timer running.
    if (s == nullptr || (owner_cid != 0 && s->owner_cid != owner_cid)) {
        return nullptr;
    }
    // From here the signal belongs to the caller, who must free it.
    cancel(s);
    unlink_signal(&c.link->pending, s);
    return s;
}

// Looks the channel up first, because the owner CID is read from the signal that is freed next. A
// channel that has gone in the meantime gets no event.
uint16_t owner_event(L2capLink *link, L2capSignal *s, uint8_t event, L2capSigArg *arg) {
    L2capChannel *owner = l2cap_channel_on_link(link, s->owner_cid);
    l2cap_signal_free(s);
    if (owner != nullptr) {
        l2cap_channel_event(owner, event, arg);
    }
    return 1;
}

// Acts only on reason 2, invalid CID, whose body must be exactly 6 bytes. For other reasons the
// request stays pending until its timer settles it.
uint16_t command_reject(const Command &c) {
    uint16_t reason = l2w_get16(c.data);
    if (reason == 2) {
        if (c.length != 6) {
            return 0;
        }
        // The second CID of the body is the one the sender calls remote, so it is the CID at this
        // end.
        L2capSignal *s = take_answered(c, l2w_get16(c.data + 4));
        if (s != nullptr) {
            owner_event(c.link, s, CE_REJECT_INVALID_CID, nullptr);
        }
    }
    return whole(c);
}

// No channel exists yet for the request, so it goes to the link machine with the PSM and the
// peer's CID.
uint16_t connection_req(const Command &c) {
    L2capSigArg arg{};
    arg.identifier = c.identifier;
    arg.psm = l2w_get16(c.data);
    arg.cid = l2w_get16(c.data + 2);
    l2cap_link_event(c.link, LE_CONNECTION_REQ_RECEIVED, &arg);
    return whole(c);
}

uint16_t connection_rsp(const Command &c) {
    L2capSigArg arg{};
    arg.cid = l2w_get16(c.data);
    arg.result = l2w_get16(c.data + 4);
    L2capSignal *s = find_pending(c.link, c.identifier);
    // The code is compared too, so a response carrying the identifier of another kind of request
    // does not consume that request.
    if (s == nullptr || s->code != L2CAP_CONNECTION_REQ) {
        return whole(c);
    }
    if (arg.result == 1) {
        // pending: the request waits on for the ERTX time
        cancel(s);
        // Makes rtx_expired use the ERTX count and time from now on. The request stays in the list
        // because the final response will carry the same identifier.
        s->ertx = 1;
        arm(c.link, s, L2CAP_ERTX_US);
        L2capChannel *owner = l2cap_channel_on_link(c.link, s->owner_cid);
        if (owner != nullptr) {
            l2cap_channel_event(owner, CE_CONN_RSP_PENDING, &arg);
        }
        return whole(c);
    }
    // Unlinks the very signal found above, so the result is not needed; owner_event then frees it.
    take_answered(c, 0);
    owner_event(c.link, s, arg.result == 0 ? CE_CONN_RSP_OK : CE_CONN_RSP_REFUSED, &arg);
    return whole(c);
}

uint16_t configuration_req(const Command &c) {
    uint16_t dcid = l2w_get16(c.data);
    L2capChannel *ch = l2cap_channel_on_link(c.link, dcid);
    // The reject returns the unknown CID, so that the peer can tell which channel it means.
    if (ch == nullptr) {
        l2cap_send_reject(c.link, c.identifier, 2, dcid, 0);
        return whole(c);
    }
    if (l2cap_channel_config_backlog(ch) >= L2CAP_PEER_CONFIG_BACKLOG) {
        // A flood on one channel would hold up every later signal behind its answers.
        l2cap_send_reject(c.link, c.identifier, 0, 0, 0);
        return whole(c);
    }
    L2capSigArg arg{};
    arg.identifier = c.identifier;
    arg.cid = dcid;
    arg.flags = l2w_get16(c.data + 2);
    // The options still lie in the received frame and are valid only during the event.
    arg.options = c.data + 4;
    // Cannot go below zero, as the minimum length for this code is 4.
    arg.options_length = (uint16_t)(c.length - 4);
    l2cap_channel_event(ch, (arg.flags & 1) ? CE_CONFIG_REQ_CONTINUED : CE_CONFIG_REQ_RECEIVED, &arg);
    return whole(c);
}

uint16_t configuration_rsp(const Command &c) {
    L2capSigArg arg{};
    arg.identifier = c.identifier;
    arg.cid = l2w_get16(c.data);
    arg.flags = l2w_get16(c.data + 2);
    arg.result = l2w_get16(c.data + 4);
    arg.options = c.data + 6;
    arg.options_length = (uint16_t)(c.length - 6);
    // Both the identifier and the CID must match, so a response for another channel is not taken
    // for this one.
    L2capSignal *s = take_answered(c, arg.cid);
    if (s != nullptr) {
        owner_event(c.link, s, (arg.flags & 1) ? CE_CONFIG_RSP_CONTINUED : CE_CONFIG_RSP_RECEIVED,
                    &arg);
    }
    return whole(c);
}

// The first CID of the body is the one at this end. For an unknown channel both are returned in
// the order received.
uint16_t disconnection_req(const Command &c) {
    uint16_t dcid = l2w_get16(c.data);
    uint16_t scid = l2w_get16(c.data + 2);
    L2capChannel *ch = l2cap_channel_on_link(c.link, dcid);
    if (ch == nullptr) {
        l2cap_send_reject(c.link, c.identifier, 2, dcid, scid);
        return whole(c);
    }
    L2capSigArg arg{};
    arg.identifier = c.identifier;
    arg.cid = dcid;
    l2cap_channel_event(ch, CE_DISCONN_REQ_RECEIVED, &arg);
    return whole(c);
}

uint16_t disconnection_rsp(const Command &c) {
    // In the response the CID of this end comes second, after the peer's.
    L2capSignal *s = take_answered(c, l2w_get16(c.data + 2));
    if (s != nullptr) {
        owner_event(c.link, s, CE_DISCONN_RSP_RECEIVED, nullptr);
    }
    return whole(c);
}

uint16_t echo_req(const Command &c) {
    L2capSignal *rsp = l2cap_signal_new(L2CAP_ECHO_RSP, c.identifier, sizeof kEchoAnswer);
    memcpy(l2cap_signal_data(rsp), kEchoAnswer, sizeof kEchoAnswer);
    l2cap_send_signal(c.link, 0, rsp);
    return whole(c);
}

uint16_t echo_rsp(const Command &c) {
    L2capSignal *s = find_pending(c.link, c.identifier);
    if (s == nullptr || s->code != L2CAP_ECHO_REQ) {
        return whole(c);
    }
    take_answered(c, 0);
    // The user gets a copy of its own, since the frame is not handed over; an empty answer is
    // confirmed with a null pointer.
    uint8_t *copy = c.length != 0 ? static_cast<uint8_t *>(pmemdup(c.data, c.length)) : nullptr;
    echo_cfm(s->reply_queue, s->reply_psm, copy, c.length, 0);
    l2cap_signal_free(s);
    // This check may end the link, hence the return value 1: commands that follow in the same
    // frame are not parsed.
    l2cap_link_idle_check(c.link);
    return 1;
}

// Builds the answer as type, result and value. For type 1 the body is 2 + 2 + 2 = 6 bytes; an
// unknown type gets result 1 and no value, so 4 bytes.
uint16_t information_req(const Command &c) {
    uint16_t type = l2w_get16(c.data);
    uint8_t answer[4] = {};
    uint16_t n = 0;
    uint16_t result = 0;
    if (type == 1) {
        l2w_put16(answer, L2CAP_CLT_MTU);
        n = 2;
    } else if (type == 2) {
        n = 4;
    } else if (type == L2CAP_PRIVATE_INFO_TYPE) {
        memcpy(answer, kPrivateInfo, sizeof kPrivateInfo);
        n = 4;
    } else {
        result = 1;
    }
    L2capSignal *rsp = l2cap_signal_new(L2CAP_INFORMATION_RSP, c.identifier, (uint16_t)(4 + n));
    uint8_t *d = l2cap_signal_data(rsp);
    d = l2w_put16(d, type);
    d = l2w_put16(d, result);
    memcpy(d, answer, n);
    l2cap_send_signal(c.link, 0, rsp);
    return whole(c);
}

uint16_t information_rsp(const Command &c) {
    L2capSignal *s = find_pending(c.link, c.identifier);
    if (s == nullptr || s->code != L2CAP_INFORMATION_REQ) {
        return whole(c);
    }
    take_answered(c, 0);
    // The value follows the type and the result; the minimum length of 4 keeps this from wrapping.
    uint16_t n = (uint16_t)(c.length - 4);
    uint8_t *copy = n != 0 ? static_cast<uint8_t *>(pmemdup(c.data + 4, n)) : nullptr;
    getinfo_cfm(s->reply_queue, s->reply_psm, l2w_get16(c.data + 2), copy, n);
    l2cap_signal_free(s);
    l2cap_link_idle_check(c.link);
    return 1;
}

// Indexed by command code, so the order must follow the codes and stay in step with
// kMinimumLength.
constexpr CommandHandler kHandlers[12] = {
    not_understood, command_reject, connection_req,  connection_rsp,
    configuration_req, configuration_rsp, disconnection_req, disconnection_rsp,
    echo_req,       echo_rsp,       information_req, information_rsp,
};

}  // namespace

// Builds a command with its header filled in and a zeroed body for the caller to write. Two body
// bytes give a total of 6. A request is made with identifier 0 and gets its real one when it is
// sent.
extern "C" L2capSignal *l2cap_signal_new(uint8_t code, uint8_t identifier, uint16_t data_length) {
    auto *s = static_cast<L2capSignal *>(sched_zalloc(sizeof(L2capSignal)));
    s->code = code;
    s->identifier = identifier;
    s->total = (uint16_t)(4 + data_length);
    s->bytes = static_cast<uint8_t *>(sched_zalloc(s->total));
    s->bytes[0] = code;
    s->bytes[1] = identifier;
    l2w_put16(s->bytes + 2, data_length);
    s->rtx_left = 1;
    s->ertx_left = 1;
    return s;
}

extern "C" uint8_t *l2cap_signal_data(L2capSignal *signal) { return signal->bytes + 4; }

// Stops the timer but does not touch the lists; a signal still linked must be unlinked first.
extern "C" void l2cap_signal_free(L2capSignal *signal) {
    if (signal == nullptr) {
        return;
    }
    cancel(signal);
    pfree(signal->bytes);
    pfree(signal);
}

// Takes ownership of the signal: it is queued, kept as pending or freed, so the caller must not
// use it afterwards.
extern "C" void l2cap_send_signal(L2capLink *link, uint16_t owner_cid, L2capSignal *signal) {
    signal->owner_cid = owner_cid;
    // It waits while the link is not connected, another frame is being sent, or neither the link
    // nor the shared pool has a credit. l2cap_send_queued takes it up later.
    if (link->state != LINK_CONNECTED || link->tx_chain != nullptr ||
        (link->credits == 0 && l2cap_core.pool == 0)) {
        append_signal(&link->queued, signal);
        return;
    }
    MBLK_T *chain = mblk_create(signal->total);
    if (is_request(signal->code) && !signal->resend) {
        // Assigned only now, so requests waiting in the queue use up no identifiers. The header
        // byte must change too, as the bytes are copied next.
        if (signal->identifier == 0) {
            signal->identifier = next_identifier(link);
            signal->bytes[1] = signal->identifier;
        }
        memcpy(chain->data, signal->bytes, signal->total);
        // Kept for matching the answer and for sending again, which is why the frame gets a copy
        // of the bytes.
        append_signal(&link->pending, signal);
        arm(link, signal, signal->rtx_left > 0 ? L2CAP_RTX_US : L2CAP_RTX_LAST_US);
        l2cap_start_frame(link, TX_SIGNAL_REQ, L2CAP_CID_SIGNAL, 0, chain);
    } else {
        memcpy(chain->data, signal->bytes, signal->total);
        // No answer is awaited for responses and resent copies, so the signal ends here.
        l2cap_signal_free(signal);
        l2cap_start_frame(link, TX_SIGNAL_RSP, L2CAP_CID_SIGNAL, 0, chain);
    }
    l2cap_link_event(link, LE_SEND, nullptr);
}

extern "C" void l2cap_send_reject(L2capLink *link, uint8_t identifier, uint16_t reason,
                                  uint16_t local_cid, uint16_t remote_cid) {
    // Reason 1 adds the signalling MTU (2 + 2 bytes), reason 2 adds two CIDs (2 + 4 bytes), and
    // other reasons carry nothing more.
    uint16_t n = reason == 1 ? 4 : reason == 2 ? 6 : 2;
    L2capSignal *rej = l2cap_signal_new(L2CAP_COMMAND_REJECT, identifier, n);
    uint8_t *d = l2w_put16(l2cap_signal_data(rej), reason);
    if (reason == 1) {
        l2w_put16(d, L2CAP_SIGNAL_MTU);
    } else if (reason == 2) {
        l2w_put16(l2w_put16(d, local_cid), remote_cid);
    }
    l2cap_send_signal(link, 0, rej);
}

// Tests the same conditions as l2cap_send_signal, so a signal taken off the front is not put back
// at the end of the queue.
extern "C" void l2cap_send_queued(L2capLink *link) {
    while (link->queued != nullptr && link->state == LINK_CONNECTED && link->tx_chain == nullptr &&
           (link->credits != 0 || l2cap_core.pool != 0)) {
        L2capSignal *s = link->queued;
        link->queued = s->next;
        s->next = nullptr;
        l2cap_send_signal(link, s->owner_cid, s);
    }
}

// Empties both lists. Freeing a pending signal also stops its timer, which would otherwise fire
// with a pointer to this link.
extern "C" void l2cap_drop_signals(L2capLink *link) {
    while (link->queued != nullptr) {
        L2capSignal *s = link->queued;
        link->queued = s->next;
        l2cap_signal_free(s);
    }
    while (link->pending != nullptr) {
        L2capSignal *s = link->pending;
        link->pending = s->next;
        if (s->code == L2CAP_ECHO_REQ) {
            // Must come before the free, as the reply queue and PSM are read from the signal.
            echo_cfm(s->reply_queue, s->reply_psm, nullptr, 0, L2CA_RESULT_NOT_READY);
        }
        l2cap_signal_free(s);
    }
}

// Expects a real channel CID; 0 would match the echo and information requests, which belong to no
// channel.
extern "C" void l2cap_forget_channel_signals(L2capLink *link, uint16_t cid) {
    for (L2capSignal **pp = &link->queued; *pp != nullptr;) {
        L2capSignal *s = *pp;
        // Queued responses stay, because the peer still waits for them even when the channel is
        // gone.
        if (s->owner_cid == cid && is_request(s->code)) {
            *pp = s->next;
            l2cap_signal_free(s);
        } else {
            pp = &s->next;
        }
    }
    for (L2capSignal **pp = &link->pending; *pp != nullptr;) {
        L2capSignal *s = *pp;
        // No code test is needed here, since only requests enter the pending list.
        if (s->owner_cid == cid) {
            *pp = s->next;
            l2cap_signal_free(s);
        } else {
            pp = &s->next;
        }
    }
}

// Walks the commands packed into one frame. Two echo requests with 4 data bytes each make 16
// bytes: the position goes 0, 8, 16 and the loop ends with nothing left.
extern "C" void l2cap_signal_receive(L2capLink *link, const uint8_t *frame, uint16_t length) {
    uint32_t at = 0;
    while (length - at >= 4) {
        uint8_t code = frame[at];
        uint16_t n = l2w_get16(frame + at + 2);
        // A command reaching past the end of the frame stops the parse, which also keeps the
        // position within the length, so the unsigned subtraction cannot wrap.
        if (n > length - at - 4) {
            break;
        }
        if (code > 11) {
            code = 0;
        }
        if (n < kMinimumLength[code]) {
            break;
        }
        Command c{link, frame[at + 1], frame + at + 4, n};
        uint16_t skip = kHandlers[code](c);
        if (skip == 0) {
            break;
        }
        if (skip == 1) {
            // the handler may have closed the link
            return;
        }
        at += skip;
    }
}

// Handles both request types. The echo data is freed on each path, while the record itself is left
// to the caller.
extern "C" void l2cap_request_echo_or_info(void *prim) {
    auto *type = static_cast<Primitive *>(prim);
    bool echo = type->type == L2CA_ECHO_REQ;
    auto *e = static_cast<L2CA_ECHO_REQ_T *>(prim);
    auto *g = static_cast<L2CA_GETINFO_REQ_T *>(prim);
    const BdAddr *addr = echo ? &e->bd_addr : &g->bd_addr;
    const uint16_t psm = echo ? e->psm : g->psm;
    QueueId queue = l2cap_psm_queue(psm);
    // With no queue for the PSM there is nobody to confirm to, so the request is dropped.
    if (queue == SCHED_INVALID_QUEUE) {
        if (echo) {
            pfree(e->data);
        }
        return;
    }
    if (l2cap_core.acl_length == 0) {
        if (echo) {
            pfree(e->data);
            echo_cfm(queue, psm, nullptr, 0, L2CA_RESULT_NOT_READY);
        } else {
            getinfo_cfm(queue, psm, L2CA_RESULT_NOT_READY, nullptr, 0);
        }
        return;
    }
    L2capLink *link = l2cap_link_by_addr(addr);
    if (link == nullptr) {
        link = l2cap_link_create(addr);
        uint16_t no_psm = 0;
        // The new link is opened for no PSM. Until it is connected, l2cap_send_signal keeps the
        // request in the queue.
        l2cap_link_event(link, LE_OPEN, &no_psm);
    }
    L2capSignal *s;
    if (echo) {
        // the request must fit the peer's signalling MTU
        uint16_t n = e->data != nullptr ? (e->length < kEchoDataMax ? e->length : kEchoDataMax) : 0;
        // Longer echo data is cut to the limit, not refused.
        s = l2cap_signal_new(L2CAP_ECHO_REQ, 0, n);
        if (n != 0) {
            memcpy(l2cap_signal_data(s), e->data, n);
        }
        pfree(e->data);
    } else {
        s = l2cap_signal_new(L2CAP_INFORMATION_REQ, 0, 2);
        l2w_put16(l2cap_signal_data(s), g->info_type);
    }
    // Set before sending, because the answer, the timeout and the link's end all read them to
    // route the confirm.
    s->reply_queue = queue;
    s->reply_psm = psm;
    l2cap_send_signal(link, 0, s);
}
