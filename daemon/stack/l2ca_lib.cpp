// L2CAP request library and configuration-option helpers.
#include "l2ca_lib.h"

#include <string.h>

#include "l2cap_wire.h"
#include "scheduler.h"
#include "stack_util.h"

namespace {

// Requests to the L2CAP interface task are built here as typed primitives and posted to its queue,
// so a caller gets no result back from the call itself. The rest reads and writes configuration
// options held as type, length and value bytes. The parser is lenient and counts what it skipped,
// the checker demands an exact list, and the builder writes the same three option types. The
// helpers keep no state, and results go through the caller's pointers.
constexpr uint8_t kOptMtu = 1;
constexpr uint8_t kOptFlush = 2;
constexpr uint8_t kOptQos = 3;
// One flags byte, one service type byte and five 32-bit fields: 1 + 1 + 20 = 22.
constexpr uint8_t kQosLength = 22;

// Reads up to v[21], so the caller must have checked the length against kQosLength. The flags byte
// is dropped.
void read_flow_spec(const uint8_t *v, L2capFlowSpec *qos) {
    // v[0] holds the flags
    qos->service_type = v[1];
    qos->token_rate = l2w_get32(v + 2);
    qos->token_bucket = l2w_get32(v + 6);
    qos->peak_bandwidth = l2w_get32(v + 10);
    qos->latency = l2w_get32(v + 14);
    qos->delay_variation = l2w_get32(v + 18);
}

}  // namespace

extern "C" void l2ca_put_prim(void *prim) { sched_post(L2CA_IF_QUEUE, L2CAP_PRIM, prim); }

extern "C" void l2ca_register_req(uint16_t psm, QueueId queue) {
    auto *p = new_prim<L2CA_REGISTER_REQ_T>(L2CA_REGISTER_REQ);
    p->psm = psm;
    p->queue = queue;
    l2ca_put_prim(p);
}

extern "C" void l2ca_connect_req(const BdAddr *device, uint16_t local_psm, uint16_t remote_psm) {
    auto *p = new_prim<L2CA_CONNECT_REQ_T>(L2CA_CONNECT_REQ);
    p->local_psm = local_psm;
    p->bd_addr = *device;
    p->remote_psm = remote_psm;
    p->packet_types = L2CA_DEFAULT_PACKET_TYPES;
    l2ca_put_prim(p);
}

extern "C" void l2ca_connect_rsp(uint16_t cid, uint16_t identifier, uint16_t result) {
    auto *p = new_prim<L2CA_CONNECT_RSP_T>(L2CA_CONNECT_RSP);
    p->identifier = identifier;
    p->cid = cid;
    p->result = result;
    l2ca_put_prim(p);
}

// The mask travels unchanged and tells the receiver which values count. The flow specification is
// copied, so the caller's need not outlive the call.
extern "C" void l2ca_config_req(uint16_t cid, uint16_t mask, uint16_t mtu,
                                const L2capFlowSpec *flow_spec, uint16_t flush_timeout,
                                uint8_t continuation) {
    auto *p = new_prim<L2CA_CONFIG_REQ_T>(L2CA_CONFIG_REQ);
    p->cid = cid;
    p->options = mask;
    if (mask & L2CA_OPTION_MTU) {
        p->mtu = mtu;
    }
    if ((mask & L2CA_OPTION_QOS) && flow_spec != nullptr) {
        p->flow = *flow_spec;
    }
    if (mask & L2CA_OPTION_FLUSH) {
        p->flush_timeout = flush_timeout;
    }
    p->continuation = continuation;
    l2ca_put_prim(p);
}

// The options buffer is handed over, not copied: the channel machine releases it with pfree, so
// the caller must not use it again.
extern "C" void l2ca_config_rsp(uint16_t cid, uint16_t identifier, uint16_t options_length,
                                uint8_t *options, uint16_t result, uint16_t flags) {
    auto *p = new_prim<L2CA_CONFIG_RSP_T>(L2CA_CONFIG_RSP);
    p->cid = cid;
    p->identifier = identifier;
    p->options_length = options_length;
    p->options = options;
    p->result = result;
    p->flags = flags;
    l2ca_put_prim(p);
}

extern "C" void l2ca_datawrite_req(uint16_t cid, uint16_t length, void *data) {
    auto *p = new_prim<L2CA_DATAWRITE_REQ_T>(L2CA_DATAWRITE_REQ);
    p->cid = cid;
    p->length = length;
    p->data = data;
    // Length 0 marks a chain, whose real length the channel measures later.
    p->chain = length == 0 ? 1 : 0;
    l2ca_put_prim(p);
}

extern "C" void l2ca_disconnect_req(uint16_t cid) {
    auto *p = new_prim<L2CA_DISCONNECT_REQ_T>(L2CA_DISCONNECT_REQ);
    p->cid = cid;
    l2ca_put_prim(p);
}

extern "C" void l2ca_disconnect_rsp(uint16_t identifier, uint16_t cid) {
    auto *p = new_prim<L2CA_DISCONNECT_RSP_T>(L2CA_DISCONNECT_RSP);
    p->identifier = identifier;
    p->cid = cid;
    l2ca_put_prim(p);
}

extern "C" void l2ca_enable_clt_req(uint16_t psm, QueueId queue) {
    auto *p = new_prim<L2CA_CLT_REQ_T>(L2CA_ENABLE_CLT_REQ);
    p->psm = psm;
    p->queue = queue;
    l2ca_put_prim(p);
}

extern "C" void l2ca_disable_clt_req(uint16_t psm, QueueId queue) {
    auto *p = new_prim<L2CA_CLT_REQ_T>(L2CA_DISABLE_CLT_REQ);
    p->psm = psm;
    p->queue = queue;
    l2ca_put_prim(p);
}

extern "C" void l2ca_default_flow_spec(L2capFlowSpec *flow) {
    *flow = L2capFlowSpec{1, 0, 0, 0, 0xFFFFFFFFu, 0xFFFFFFFFu};
}

// Only *present tells which outputs were written; the others keep their old values, and a repeated
// option overwrites the earlier one. Bytes 01 02 A0 02 09 01 00 02 give MTU 0x02A0 = 672, then 3
// bytes of unknown type 9 and 1 leftover byte, so the result is 4.
extern "C" uint16_t l2ca_parse_config_options(const uint8_t *options, uint16_t length,
                                              uint16_t *present, uint16_t *mtu, L2capFlowSpec *qos,
                                              uint16_t *flush_timeout) {
    uint16_t unknown = 0;
    uint32_t at = 0;
    *present = 0;
    while (length - at >= 2) {
        uint8_t type = options[at] & 0x7F;
        uint8_t n = options[at + 1];
        // The loop condition guarantees two bytes, so the unsigned subtraction cannot wrap.
        if (n > length - at - 2) {
            break;  // a truncated option is not understood
        }
        const uint8_t *v = options + at + 2;
        if (type == kOptMtu && n >= 2) {
            *present |= L2CA_OPTION_MTU;
            *mtu = l2w_get16(v);
        } else if (type == kOptFlush && n >= 2) {
            *present |= L2CA_OPTION_FLUSH;
            *flush_timeout = l2w_get16(v);
        } else if (type == kOptQos && n >= kQosLength) {
            *present |= L2CA_OPTION_QOS;
            read_flow_spec(v, qos);
        } else {
            // A known type whose value is too short is counted here as well.
            unknown += 2 + n;
        }
        at += 2u + n;
    }
    return (uint16_t)(unknown + (length - at));
}

// There is no bounds check: the buffer needs room for 4 + 4 + 24 = 32 bytes, which is
// L2CA_OPTIONS_MAX.
extern "C" uint16_t l2ca_build_config_options(uint8_t *buffer, uint16_t present, uint16_t mtu,
                                              const L2capFlowSpec *qos, uint16_t flush_timeout) {
    uint8_t *p = buffer;
    if (present & L2CA_OPTION_MTU) {
        *p++ = kOptMtu;
        *p++ = 2;
        p = l2w_put16(p, mtu);
    }
    if (present & L2CA_OPTION_FLUSH) {
        *p++ = kOptFlush;
        *p++ = 2;
        p = l2w_put16(p, flush_timeout);
    }
    if ((present & L2CA_OPTION_QOS) && qos != nullptr) {
        *p++ = kOptQos;
        *p++ = kQosLength;
        *p++ = 0;  // flags
        *p++ = qos->service_type;
        p = l2w_put32(p, qos->token_rate);
        p = l2w_put32(p, qos->token_bucket);
        p = l2w_put32(p, qos->peak_bandwidth);
        p = l2w_put32(p, qos->latency);
        p = l2w_put32(p, qos->delay_variation);
    }
    return (uint16_t)(p - buffer);
}

// The value pointers point into the caller's options and mean something only when 1 is returned,
// since a failure leaves those already found in place. An empty list passes with all of them null.
extern "C" uint8_t l2ca_check_config_options(const uint8_t *options, uint16_t length,
                                             const uint8_t **mtu, const uint8_t **flush_timeout,
                                             const uint8_t **qos, uint8_t *unknown) {
    *mtu = *flush_timeout = *qos = nullptr;
    *unknown = 0;
    uint32_t at = 0;
    while (at < length) {
        uint32_t left = length - at;
        if (left < 2) {
            return 0;
        }
        uint8_t type = options[at];
        uint8_t n = options[at + 1];
        const uint8_t **slot = nullptr;
        uint8_t want = 0;
        switch (type & 0x7F) {
        case kOptMtu: slot = mtu; want = 2; break;
        case kOptFlush: slot = flush_timeout; want = 2; break;
        case kOptQos: slot = qos; want = kQosLength; break;
        default: break;
        }
        if (slot != nullptr) {
            // Unlike the parser, this wants the exact length and refuses a second option of the
            // same type.
            if (n != want || left < 2u + want || *slot != nullptr) {
                return 0;
            }
            *slot = options + at + 2;
        } else {
            if (n > left - 2) {
                return 0;
            }
            // The top bit marks an option that may be ignored: 0x89 passes silently, while 0x09
            // sets *unknown.
            if (!(type & 0x80)) {
                *unknown = 1;
            }
        }
        at += 2u + n;
    }
    return 1;
}
