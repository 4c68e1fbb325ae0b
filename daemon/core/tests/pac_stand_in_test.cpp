/*
 * Plays the phone-book client for the download tests: the handler drains its queue, answers each
 * request as the fields of g_pac say and logs a copy of it in g_pac.requests. A pull copies the
 * wanted object and sends its first part; each continue request then brings one more, until the
 * object is used up and a confirm ends the pull. Answers go to the queue named in the connect
 * request, so a connect has to come before the rest.
 */
#include "pac_stand_in_test.h"

#include <string.h>

#include "pac_api.h"

PacStandIn g_pac;

namespace {

uint16_t g_answer_queue = 0xFFFF;
std::string g_serving;  // the object being served
size_t g_served = 0;
bool g_pulling = false;

std::string from_unicode(const uint16_t *name) {
    // The name is read as big-endian 16-bit units and only the low byte is kept, so 00 70 00 62
    // gives "pb". A unit of two zero bytes ends it; a null pointer gives an empty string.
    std::string out;
    const uint8_t *b = reinterpret_cast<const uint8_t *>(name);
    for (size_t i = 0; name != nullptr && (b[i] != 0 || b[i + 1] != 0); i += 2) out.push_back(static_cast<char>(b[i + 1]));
    return out;
}

void answer(void *prim) { sched_post(g_answer_queue, PAC_PRIM, prim); }

void confirm(uint16_t type, uint8_t result) {
    auto *cfm = static_cast<PAC_PULL_CFM_T *>(sched_zalloc(sizeof(PAC_PULL_CFM_T)));
    cfm->type = type;
    cfm->response = result;
    answer(cfm);
}

// One part as the client gives it: the body behind a few header bytes.
void serve_part() {
    // The end takes a request of its own: 120 bytes in parts of 50 go out as 50, 50 and 20, and
    // the fourth call sends the confirm. An empty object is confirmed on the first call.
    if (g_served >= g_serving.size()) {
        g_pulling = false;
        confirm(PAC_PULL_PB_CFM, 0x20);
        return;
    }
    size_t n = std::min<size_t>(g_pac.part_size, g_serving.size() - g_served);
    constexpr uint32_t kHeader = 3;
    auto *ind = static_cast<PAC_PULL_IND_T *>(sched_zalloc(sizeof(PAC_PULL_IND_T)));
    ind->type = PAC_PULL_PB_IND;
    ind->body_length = static_cast<uint16_t>(n);
    ind->body_offset = kHeader;
    ind->packet_length = static_cast<uint32_t>(kHeader + n);
    ind->packet = static_cast<uint8_t *>(sched_alloc(ind->packet_length));
    // Filler, not zeros: a reader that ignored body_offset would carry these bytes into the
    // decoded text and fail the comparison.
    memset(ind->packet, 0x48, kHeader);
    memcpy(ind->packet + kHeader, g_serving.data() + g_served, n);
    g_served += n;
    answer(ind);
}

void on_request(Primitive *p) {
    PacRequest r{p->type, "", 0, 0, 0, 0, ""};
    switch (p->type) {
    case PAC_CONNECT_REQ: {
        auto *req = reinterpret_cast<PAC_CONNECT_REQ_T *>(p);
        g_answer_queue = req->queue;
        if (g_pac.answer_connect) {
            auto *cfm = static_cast<PAC_CONNECT_CFM_T *>(sched_zalloc(sizeof(PAC_CONNECT_CFM_T)));
            cfm->type = PAC_CONNECT_CFM;
            cfm->result = g_pac.connect_result;
            cfm->packet_size = req->max_packet;
            answer(cfm);
        }
        break;
    }
    case PAC_AUTHENTICATE_RES: {
        auto *res = reinterpret_cast<PAC_AUTHENTICATE_RES_T *>(p);
        r.password.assign(reinterpret_cast<const char *>(res->password), res->password_length);
        break;
    }
    case PAC_PULL_PB_REQ: {
        auto *req = reinterpret_cast<PAC_PULL_PB_REQ_T *>(p);
        r.name = from_unicode(req->name);
        r.source = req->storage;
        memcpy(&r.filter, req->filter, 8);
        r.max_count = req->max_list_count;
        // Name, source, filter and count have to be copied out before this call releases the
        // request's buffers; the request itself is freed by the handler.
        PacFreeRequestBuffers(req);
        auto it = g_pac.objects.find(r.name + "/" + std::to_string(r.source));
        if (it == g_pac.objects.end()) {
            confirm(PAC_PULL_PB_CFM, 0x44);
            break;
        }
        g_serving = it->second;
        g_served = 0;
        g_pulling = true;
        serve_part();
        break;
    }
    case PAC_PULL_PB_CONTINUE_REQ:
        // With answer_next off the request is still logged below but brings no part, which is how
        // a phone falling silent is played.
        if (g_pulling && g_pac.answer_next) serve_part();
        break;
    case PAC_DISCONNECT_REQ: {
        r.flag = reinterpret_cast<PAC_DISCONNECT_REQ_T *>(p)->normal;
        g_pulling = false;
        auto *ind = static_cast<Primitive *>(sched_zalloc(sizeof(Primitive)));
        ind->type = PAC_DISCONNECT_IND;
        answer(ind);
        break;
    }
    default:
        break;
    }
    g_pac.requests.push_back(r);
}

}  // namespace

void PacStandIn::reset() {
    objects.clear();
    part_size = 512;
    answer_connect = true;
    connect_result = 0x20;
    answer_next = true;
    requests.clear();
    g_pulling = false;
    g_serving.clear();
    g_served = 0;
}

std::vector<uint16_t> PacStandIn::types() const {
    std::vector<uint16_t> out;
    for (const PacRequest &r : requests) out.push_back(r.type);
    return out;
}

void pac_stand_in_handler(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(PAC_QUEUE, &event_class, &payload)) {
        if (payload != nullptr) on_request(static_cast<Primitive *>(payload));
        pfree(payload);
    }
}
