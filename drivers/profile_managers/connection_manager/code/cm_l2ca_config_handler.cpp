// Connection manager, L2CAP side: the configuration of a channel both ways,
// our request and its confirm, the peer's request (with continuations) and
// our answer, and the completion once both directions are done.
#include <string.h>

#include "cm_dm_side.h"
#include "cm_l2ca.h"
#include "l2ca_lib.h"

namespace {

// Negotiates a channel's options in both directions and finishes the set-up when both are agreed.
// Our request goes out through cm_l2ca_configure and its confirm counts as one direction; the
// peer's request is gathered, evaluated and answered, and an accepted one counts as the other. The
// count lives in l2caVar and applies only to the record in l2caVar.current. The second direction
// leads an incoming channel to its final accept state and an outgoing one to the link policy
// write, or to a disconnect when it was cancelled. Requests on a channel past set-up are still
// answered but not counted.
constexpr const char *kModule = "drivers/profile_managers/connection_manager/code/cm_l2cap_config_handler";

enum : uint8_t {
    kOptionMtu = 1,
    kOptionFlush = 2,
    kOptionQos = 3,
};
// Flags and service type take one byte each and five 32-bit fields follow: 2 + 20 = 22, without
// the type and length bytes.
constexpr uint8_t kQosLength = 22;
constexpr uint8_t kBestEffort = 1;
constexpr uint16_t kConfigSuccess = 0, kConfigUnacceptable = 1, kConfigRejected = 2, kConfigUnknown = 3;

// Separates the first configuration from a later one on the same channel; the MTU rule and the
// counting of directions depend on it.
bool setting_up(const CmL2caConnection *r) { return r->state == l2capConnect_s || r->state == l2capConnectAccept_s; }

struct PeerOptions {
    bool mtu_refused = false;
    bool qos_not_best_effort = false;
    bool unknown = false;
    uint8_t first_unknown = 0;
};

// Low byte first, read bytewise so that alignment does not matter: A0 02 gives 0x02A0, which is
// 672.
uint16_t read_u16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void put_u32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Walks the type-length items; a truncated tail ends the walk.
PeerOptions evaluate(CmL2caConnection *r, const uint8_t *opt, uint32_t length) {
    PeerOptions out;
    uint32_t i = 0;
    while (i + 2 <= length) {
        // The top bit is masked for the comparison, so 0x81 is handled as the MTU option.
        const uint8_t type = opt[i] & 0x7F;
        const uint8_t len = opt[i + 1];
        // The value must lie wholly inside the buffer before it is read. With five bytes 01 02 A0
        // 02 03 the MTU is taken, then i is 4 and the lone last byte ends the loop.
        if (i + 2u + len > length) break;
        const uint8_t *value = opt + i + 2;
        switch (type) {
        case kOptionMtu:
            if (len >= 2) {
                const uint16_t mtu = read_u16(value);
                // During set-up the peer's MTU is adopted. Later it may not fall below the agreed
                // one: with 672 in force, 500 is refused, while 1000 passes and the stored value
                // stays 672.
                if (setting_up(r)) {
                    r->mtu = mtu;
                } else if (mtu < r->mtu) {
                    out.mtu_refused = true;
                }
            }
            break;
        case kOptionFlush:
            break;
        case kOptionQos:
            if (len >= 2 && value[1] != kBestEffort) out.qos_not_best_effort = true;
            break;
        default:
            // Keeps the first unknown type as it was sent, top bit included, for the answer.
            if (!out.unknown) out.first_unknown = opt[i];
            out.unknown = true;
            break;
        }
        i += 2u + len;
    }
    return out;
}

uint8_t *mtu_option(uint16_t mtu, uint16_t *length) {
    auto *o = static_cast<uint8_t *>(sched_alloc(4));
    o[0] = kOptionMtu;
    o[1] = 2;
    o[2] = static_cast<uint8_t>(mtu);
    o[3] = static_cast<uint8_t>(mtu >> 8);
    *length = 4;
    return o;
}

uint8_t *best_effort_option(uint16_t *length) {
    // Zeroed, so only nonzero fields are set. The value starts at byte 2 with the flags, the
    // service type is at 3, and the 32-bit fields are at 4, 8, 12, 16 and 20.
    auto *o = static_cast<uint8_t *>(sched_zalloc(2 + kQosLength));
    o[0] = kOptionQos;
    o[1] = kQosLength;
    o[3] = kBestEffort;  // flags 0; token rate, bucket and peak bandwidth 0
    put_u32(o + 16, 0xFFFFFFFFu);  // latency
    put_u32(o + 20, 0xFFFFFFFFu);  // delay variation
    *length = 2 + kQosLength;
    return o;
}

// The peer's options gathered across continuation fragments, bounded: a
// peer that never ends its request cannot grow the buffer without limit.
void gather(CmL2caConnection *r, const uint8_t *options, uint16_t length) {
    if (r->config_overflow || length == 0) return;
    // Summed in 32 bits so that it cannot wrap. With 246 bytes held, 10 more just fit; with 250
    // they do not, and everything gathered is dropped. The flag makes later fragments ignored
    // until the closing request is rejected.
    if (static_cast<uint32_t>(r->config_length) + length > CM_L2CA_CONFIG_BYTES_MAX) {
        pfree(r->config_block);
        r->config_block = nullptr;
        r->config_length = 0;
        r->config_overflow = 1;
        return;
    }
    auto *grown = static_cast<uint8_t *>(sched_alloc(r->config_length + length));
    if (r->config_length != 0) memcpy(grown, r->config_block, r->config_length);
    memcpy(grown + r->config_length, options, length);
    pfree(r->config_block);
    r->config_block = grown;
    r->config_length = static_cast<uint16_t>(r->config_length + length);
}

}  // namespace

// Our configuration request: the MTU always, QoS when the profile gave a
// block that asks for a rate, the flush timeout when there is one.
extern "C" void cm_l2ca_configure(CmData *, const CmL2caConnection *r) {
    uint16_t mask = L2CA_OPTION_MTU;
    if (r->qos != nullptr && r->qos->token_rate != 0) mask |= L2CA_OPTION_QOS;
    // A flush timeout of 0xFFFF means there is none to ask for.
    if (r->flush_timeout != 0xFFFF) mask |= L2CA_OPTION_FLUSH;
    const uint16_t mtu = r->requested_mtu != 0 ? r->requested_mtu : L2CA_DEFAULT_MTU;
    l2ca_config_req(r->cid, mask, mtu, r->qos, r->flush_timeout, 0);
}

// One direction is configured; with both the channel set-up completes.
extern "C" void cm_l2ca_config_done_one_way(CmData *cm, CmL2caConnection *r) {
    CmL2caVar &v = cm->l2caVar;
    // The first direction raises the count to 1 and returns, the second reaches 2 and goes on. A
    // record that is not current returns before the increment.
    if (v.current != r || ++v.config_progress < 2) return;
    if (r->remote_psm == CM_L2CA_NO_PSM) {
        CM_SET_STATE(kModule, r->state, l2capConnectAcceptFinal_s);
        cm_l2ca_post_connectable_update();
        return;
    }
    if (v.cancelled) {
        // The result is stored before the disconnect is asked for, so it is in place when the
        // disconnect is handled.
        v.result = CM_RESULT_CANCELLED;
        l2ca_disconnect_req(r->cid);
        return;
    }
    v.result = 0;
    cm_l2ca_write_link_policy(cm, r);
}

// L2CA_CONFIG_CFM (10): the peer answered our request.
extern "C" void cm_l2ca_config_cfm(CmData *cm) {
    const auto *cfm = static_cast<const L2CA_CONFIG_CFM_T *>(cm->currentMessage);
    CmL2caConnection *r = cm_l2ca_by_cid(cm, cfm->cid);
    // A confirm with the continuation flag is not the last one, so the direction is not counted
    // yet.
    if (r == nullptr || cfm->continuation) return;
    if (cfm->result != 0) {
        l2ca_disconnect_req(r->cid);
        return;
    }
    if (setting_up(r)) cm_l2ca_config_done_one_way(cm, r);
}

// L2CA_CONFIG_IND (9): the peer's request.
extern "C" void cm_l2ca_config_ind(CmData *cm) {
    const auto *ind = static_cast<const L2CA_CONFIG_IND_T *>(cm->currentMessage);
    CmL2caConnection *r = cm_l2ca_by_cid(cm, ind->cid);
    if (r == nullptr) {
        // A request for an unknown channel still gets an answer, using the identifiers from the
        // message.
        l2ca_config_rsp(ind->cid, ind->identifier, 0, nullptr, kConfigUnknown, 0);
        return;
    }
    if (ind->continuation) {
        gather(r, ind->options, ind->options_length);
        return;
    }
    // An earlier fragment went over the limit. The closing request is rejected, and clearing the
    // flag lets the peer start again with an empty buffer.
    if (r->config_overflow) {
        r->config_overflow = 0;
        l2ca_config_rsp(r->cid, ind->identifier, 0, nullptr, kConfigRejected, 0);
        return;
    }
    PeerOptions found;
    // Earlier fragments are waiting, so this last piece is appended and the whole is evaluated, as
    // an option may be split between two fragments.
    if (r->config_length != 0) {
        gather(r, ind->options, ind->options_length);
        if (r->config_overflow) {
            r->config_overflow = 0;
            l2ca_config_rsp(r->cid, ind->identifier, 0, nullptr, kConfigRejected, 0);
            return;
        }
        found = evaluate(r, r->config_block, r->config_length);
        pfree(r->config_block);
        r->config_block = nullptr;
        r->config_length = 0;
    } else {
        found = evaluate(r, ind->options, ind->options_length);
    }
    uint16_t length = 0;
    uint8_t *answer = nullptr;
    uint16_t result = kConfigSuccess;
    // One answer carries one kind of objection: an unknown option comes before QoS, and QoS before
    // the MTU.
    if (found.unknown) {
        answer = static_cast<uint8_t *>(sched_zalloc(2));
        answer[0] = found.first_unknown;
        length = 2;
        result = kConfigUnknown;
    } else if (found.qos_not_best_effort) {
        answer = best_effort_option(&length);
        result = kConfigUnacceptable;
    } else {
        if (r->mtu == 0) r->mtu = L2CA_DEFAULT_MTU;
        answer = mtu_option(r->mtu, &length);
        // A refusal carries the MTU in force, which tells the peer what would be accepted.
        if (found.mtu_refused) result = kConfigUnacceptable;
    }
    l2ca_config_rsp(r->cid, ind->identifier, length, answer, result, 0);
    // The pending flag lets the peer's direction count once, even if it sends another request
    // during set-up. A refused request leaves the flag set, so a corrected one can still count.
    if (result == kConfigSuccess && setting_up(r) && cm->l2caVar.current == r && cm->l2caVar.peer_config_pending) {
        cm->l2caVar.peer_config_pending = 0;
        cm_l2ca_config_done_one_way(cm, r);
    }
}
