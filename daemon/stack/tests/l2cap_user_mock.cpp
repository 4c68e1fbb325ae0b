/*
 * Turns the requests a user task posts to L2CAP into flat records and plays back the primitives a
 * peer would cause. Requests reach l2cap_mock_recorder, which copies out the fields, appends a
 * record to the log and frees the primitive; tests collect records with l2cap_mock_take. In the
 * other direction a peer function fills a zeroed primitive and posts it, and the user sees it when
 * the scheduler next runs its task. Nothing is answered automatically, so the test has to play
 * each confirmation itself. The log, the target queue and the PSM are globals that keep their
 * values between tests.
 */
#include "l2cap_user_mock.h"

#include <string.h>

#include "dm_lib.h"
#include "mblk.h"

std::vector<L2capSent> l2cap_mock_sent;
// A pointer rather than the queue id, so the id is read at the moment of posting and one assigned
// at task registration is picked up.
QueueId *l2cap_mock_user = &SDP_SERVER_QUEUE;
uint16_t l2cap_mock_psm = 1;

void l2cap_mock_recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(L2CA_IF_QUEUE, &event_class, &payload)) {
        // Zeroed, so fields that a request type does not fill read as 0 in the record.
        L2capSent s{};
        // Relies on the primitives starting with their 16-bit type. It is read before the payload
        // is cast to a particular structure.
        s.type = *static_cast<uint16_t *>(payload);
        switch (s.type) {
        case L2CA_CONNECT_REQ: {
            auto *p = static_cast<L2CA_CONNECT_REQ_T *>(payload);
            s.bd_addr = p->bd_addr;
            // The record has no PSM field, so for a connect request result holds the remote PSM.
            s.result = p->remote_psm;
            break;
        }
        case L2CA_CONNECT_RSP: {
            auto *p = static_cast<L2CA_CONNECT_RSP_T *>(payload);
            s.cid = p->cid;
            s.identifier = p->identifier;
            s.result = p->result;
            break;
        }
        case L2CA_CONFIG_REQ: {
            auto *p = static_cast<L2CA_CONFIG_REQ_T *>(payload);
            s.cid = p->cid;
            s.options = p->options;
            s.mtu = p->mtu;
            break;
        }
        case L2CA_CONFIG_RSP: {
            auto *p = static_cast<L2CA_CONFIG_RSP_T *>(payload);
            s.cid = p->cid;
            s.identifier = p->identifier;
            s.result = p->result;
            // A response without options leaves data empty.
            if (p->options) s.data.assign(p->options, p->options + p->options_length);
            break;
        }
        case L2CA_DATAWRITE_REQ: {
            auto *p = static_cast<L2CA_DATAWRITE_REQ_T *>(payload);
            s.cid = p->cid;
            // Written data arrives as a block chain or as one plain buffer. Both end up as the
            // same flat bytes, so tests need not care which form the user chose.
            if (p->chain) {
                auto *chain = static_cast<MBLK_T *>(p->data);
                s.data.resize(mblk_length(chain));
                mblk_copy_out(chain, 0, s.data.data(), static_cast<uint16_t>(s.data.size()));
            } else {
                auto *b = static_cast<uint8_t *>(p->data);
                s.data.assign(b, b + p->length);
            }
            break;
        }
        case L2CA_DISCONNECT_REQ:
            s.cid = static_cast<L2CA_DISCONNECT_REQ_T *>(payload)->cid;
            break;
        case L2CA_DISCONNECT_RSP: {
            auto *p = static_cast<L2CA_DISCONNECT_RSP_T *>(payload);
            s.cid = p->cid;
            s.identifier = p->identifier;
            break;
        }
        // Other requests are still logged, with nothing but their type.
        default:
            break;
        }
        l2cap_mock_sent.push_back(s);
        // The record holds copies, so freeing the primitive leaves no dangling pointer in the log.
        l2ca_free_prim(payload);
    }
}

namespace {

// Allocates a zeroed primitive addressed to the current user queue. Callers fill in only what
// differs from zero and then hand it to post_up, after which they must not touch it.
template <typename T>
T *up(uint16_t type) {
    auto *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    p->phandle = *l2cap_mock_user;
    return p;
}

void post_up(void *p) { sched_post(*l2cap_mock_user, L2CAP_PRIM, p); }

}  // namespace

std::vector<L2capSent> l2cap_mock_take() {
    std::vector<L2capSent> out;
    // Swapping empties the log in the same step, so the next take returns only later requests.
    out.swap(l2cap_mock_sent);
    return out;
}

std::vector<Bytes> l2cap_mock_writes(const std::vector<L2capSent> &sent) {
    std::vector<Bytes> out;
    for (const L2capSent &s : sent) {
        if (s.type == L2CA_DATAWRITE_REQ) out.push_back(s.data);
    }
    return out;
}

void peer_connect_ind(uint16_t cid, const BdAddr &addr, uint16_t identifier) {
    auto *p = up<L2CA_CONNECT_IND_T>(L2CA_CONNECT_IND);
    p->cid = cid;
    p->bd_addr = addr;
    p->identifier = identifier;
    p->psm = l2cap_mock_psm;
    post_up(p);
}

void peer_config_ind(uint16_t cid, const Bytes &options, uint8_t continuation) {
    auto *p = up<L2CA_CONFIG_IND_T>(L2CA_CONFIG_IND);
    p->cid = cid;
    // A fixed identifier, which a test can look for in the recorded configuration response.
    p->identifier = 7;
    p->continuation = continuation;
    // With no option bytes the pointer stays null and the length 0.
    if (!options.empty()) {
        p->options = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(options.size())));
        memcpy(p->options, options.data(), options.size());
        p->options_length = static_cast<uint16_t>(options.size());
    }
    post_up(p);
}

void peer_config_cfm(uint16_t cid, uint16_t result, uint16_t mtu_option) {
    auto *p = up<L2CA_CONFIG_CFM_T>(L2CA_CONFIG_CFM);
    p->cid = cid;
    p->result = result;
    // 0 stands for "no MTU option", so an option carrying an MTU of 0 cannot be played.
    if (mtu_option) {
        p->options = L2CA_OPTION_MTU;
        p->mtu = mtu_option;
    }
    post_up(p);
}

void peer_write_cfm(uint16_t cid, uint16_t result) {
    auto *p = up<L2CA_DATAWRITE_CFM_T>(L2CA_DATAWRITE_CFM);
    p->cid = cid;
    p->result = result;
    post_up(p);
}

void peer_data(uint16_t cid, const Bytes &pdu, bool as_chain) {
    auto *p = up<L2CA_DATAREAD_IND_T>(L2CA_DATAREAD_IND);
    p->cid = cid;
    p->psm = l2cap_mock_psm;
    p->length = static_cast<uint16_t>(pdu.size());
    if (as_chain) {
        MBLK_T *m = mblk_create(static_cast<uint16_t>(pdu.size()));
        // A block created with size 0 has no buffer, so an empty PDU must not be copied into it.
        if (!pdu.empty()) memcpy(mblk_data_ptr(m), pdu.data(), pdu.size());
        p->data = m;
        p->chain = 1;
    } else {
        // The extra byte gives an empty PDU a real allocation too. It is not counted in p->length.
        auto *b = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(pdu.size() + 1)));
        if (!pdu.empty()) memcpy(b, pdu.data(), pdu.size());
        p->data = b;
    }
    post_up(p);
}

void peer_disconnect_ind(uint16_t cid, uint16_t identifier) {
    auto *p = up<L2CA_DISCONNECT_IND_T>(L2CA_DISCONNECT_IND);
    p->cid = cid;
    p->identifier = identifier;
    post_up(p);
}

void peer_disconnect_cfm(uint16_t cid) {
    auto *p = up<L2CA_CID_RESULT_T>(L2CA_DISCONNECT_CFM);
    p->cid = cid;
    post_up(p);
}

void peer_connect_cfm(uint16_t cid, const BdAddr &addr, uint16_t result) {
    auto *p = up<L2CA_CONNECT_CFM_T>(L2CA_CONNECT_CFM);
    p->cid = cid;
    p->bd_addr = addr;
    p->psm = l2cap_mock_psm;
    p->result = result;
    post_up(p);
}
