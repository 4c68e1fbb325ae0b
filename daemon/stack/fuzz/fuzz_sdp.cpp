// libFuzzer target: the SDP server's request parser and the client's response
// parser on the real scheduler, with a recording L2CAP below. Input: records
// {u8 kind, u8 length, bytes}: kind 0 a request on the server's channel, 1 a
// write confirmation there, 2 a response on the client's channel, 3 30 s passing.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "config_text_codec.h"
#include "dm_acl.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "hfp_api.h"
#include "l2ca_lib.h"
#include "sdp_lib.h"
#include "sdp_server.h"
#include "spp_api.h"
#include "tasks.h"

// Runs the SDP server and client tasks with L2CAP played from both sides: sink_l2cap frees what
// they send down, and the helpers post the indications that would come up. Traffic for both roles
// enters through SDP_SERVER_QUEUE and is told apart by channel id. Before any input is read, the
// set-up registers records, opens the server's channel, starts a client search and then confirms
// its channel. Each input record is then posted and run until idle.
DmState dm_state{};
// The same address as kPeer, so the device taken as connected is also the one making the requests.
BdAddr spp_connected_addr = {0x112233, 0x44, 0x5566};
extern "C" uint8_t hfp_IsConnected(void) { return 1; }
extern "C" uint8_t spp_IsConnected(void) { return 1; }
extern "C" uint8_t disconnect_lastspp(void) { return 1; }
extern "C" void log_hex(const char *, const uint8_t *, uint32_t) {}
extern "C" uint8_t dm_acl_ind_mode_has(uint32_t) { return 1; }

namespace {

uint64_t now_us = 0;
uint64_t clock_now() { return now_us; }
const BdAddr kPeer = {0x112233, 0x44, 0x5566};
// The two must differ, since the channel id is all that separates server from client traffic on
// the shared queue.
constexpr uint16_t kServerCid = 0x0040, kClientCid = 0x0050;

void drain(void (*freer)(void *)) {
    uint16_t cls = 0;
    void *p = nullptr;
    while (sched_fetch(sched_current_task(), &cls, &p)) freer(p);
}
void sink_l2cap(void **) { drain(l2ca_free_prim); }
void sink_app(void **) { drain(sdp_free_prim); }

void register_tasks(Scheduler *s) {
    sched_register_task(&L2CA_IF_QUEUE, nullptr, nullptr, sink_l2cap, s, 0);
    sched_register_task(&SDP_SERVER_QUEUE, sdp_server_deinit, nullptr, sdp_server_handler, s, 0);
    sched_register_task(&SDC_QUEUE, sdc_deinit, sdp_init, sdc_handler, s, 0);
    sched_register_task(&CM_QUEUE, nullptr, nullptr, sink_app, s, 0);
}

// Builds a zeroed primitive, so fields the caller leaves alone read as zero. The connect
// confirmation for the client, for instance, is posted with only its type and channel set. T must
// have type and cid members.
template <typename T>
T *up(uint16_t type, uint16_t cid) {
    auto *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    p->cid = cid;
    return p;
}
void post(void *p) { sched_post(SDP_SERVER_QUEUE, L2CAP_PRIM, p); }

void data(uint16_t cid, const uint8_t *bytes, uint8_t n) {
    auto *p = up<L2CA_DATAREAD_IND_T>(L2CA_DATAREAD_IND, cid);
    p->length = n;
    // The extra byte keeps the allocation non-empty for a record of length 0; the length field
    // still says n.
    p->data = sched_alloc(n + 1u);
    memcpy(p->data, bytes, n);
    post(p);
}

// Supplies both halves of configuration: the peer's request and the answer to our own.
void configure(uint16_t cid) {
    post(up<L2CA_CONFIG_IND_T>(L2CA_CONFIG_IND, cid));
    post(up<L2CA_CONFIG_CFM_T>(L2CA_CONFIG_CFM, cid));
}

// Makes heap copies, because the static tables passed in could never be given to pfree.
uint8_t *copy(const uint8_t *b, size_t n) {
    auto *p = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(n)));
    memcpy(p, b, n);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size) {
    sched_set_clock_source(clock_now);
    Scheduler *s = sched_init_with_tasks(0, register_tasks);
    sched_run_until_idle(s, 100);
    static constexpr uint8_t kRecord[] = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01, 0x09, 0x00,
                                          0x04, 0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05,
                                          0x19, 0x00, 0x03, 0x08, 0x03};
    // Twenty copies of 25 bytes make 500 bytes of records, so an answer covering them all is far
    // longer than one for a single record.
    for (int i = 0; i < 20; i++) sds_register_req(CM_QUEUE, copy(kRecord, sizeof kRecord), sizeof kRecord);
    auto *conn = up<L2CA_CONNECT_IND_T>(L2CA_CONNECT_IND, kServerCid);
    conn->bd_addr = kPeer;
    post(conn);
    configure(kServerCid);
    static constexpr uint8_t kPattern[] = {0x35, 0x03, 0x19, 0x11, 0x01};
    static constexpr uint8_t kList[] = {0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF};
    auto *req = static_cast<SDC_SERVICE_SEARCH_ATTRIBUTE_REQ_T *>(
        sched_zalloc(sizeof(SDC_SERVICE_SEARCH_ATTRIBUTE_REQ_T)));
    req->type = SDC_SERVICE_SEARCH_ATTRIBUTE_REQ;
    req->queue = CM_QUEUE;
    req->bd_addr = kPeer;
    req->pattern = copy(kPattern, sizeof kPattern);
    req->pattern_length = sizeof kPattern;
    req->list = copy(kList, sizeof kList);
    req->list_length = sizeof kList;
    req->max_bytes = 600;
    sched_post(SDC_QUEUE, SDP_PRIM, req);
    // The client must take up the search before its channel is confirmed; otherwise the
    // confirmation could arrive with no search under way.
    sched_run_until_idle(s, 100);
    auto *cfm = up<L2CA_CONNECT_CFM_T>(L2CA_CONNECT_CFM, kClientCid);
    post(cfm);
    configure(kClientCid);
    sched_run_until_idle(s, 100);
    size_t at = 0;
    while (at + 2 <= size) {
        // Only the low two bits choose the kind, so a first byte of 7 acts as 3.
        uint8_t kind = bytes[at] & 3, n = bytes[at + 1];
        at += 2;
        if (n > size - at) n = static_cast<uint8_t>(size - at);
        switch (kind) {
        case 0:
            data(kServerCid, bytes + at, n);
            break;
        case 1:
            // One record confirms a write on both channels, whether or not either has one
            // outstanding.
            post(up<L2CA_DATAWRITE_CFM_T>(L2CA_DATAWRITE_CFM, kServerCid));
            post(up<L2CA_DATAWRITE_CFM_T>(L2CA_DATAWRITE_CFM, kClientCid));
            break;
        case 2:
            data(kClientCid, bytes + at, n);
            break;
        default:
            // The clock counts microseconds, so this is 30 seconds; timers due by then can fire in
            // the run below. Any bytes in the record are skipped.
            now_us += 30000000;
            break;
        }
        // Advanced only after the switch, because the cases read their bytes at the old position.
        at += n;
        sched_run_until_idle(s, 1000);
    }
    deinit_sched(s);
    free_sched(s);
    sched_set_clock_source(nullptr);
    return 0;
}
