/*
 * Supplies both sides of SDP conversations with a scripted phone. The script builders return
 * ordered steps, where a send step is the phone's move and an expect step is what the stack must
 * do next; the two plain functions make the stack act, by registering records or posting a search.
 * The counts in the first script hold only when exactly 20 serial records are registered
 * beforehand, and the second script needs the search to be posted before its first expected
 * connect can come.
 */
#include "sdp_scripts.h"

#include <string.h>

#include "sdp_lib.h"
#include "sdp_prim.h"

namespace {

using sim::Step;
using Bytes = std::vector<uint8_t>;

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const Bytes kSerialRecord = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01, 0x09, 0x00, 0x04,
                             0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00,
                             0x03, 0x08, 0x03};

// Each caller gets its own block from the scheduler's heap, because the requests carry a pointer
// rather than the bytes; nothing here frees it.
uint8_t *heap_copy(const Bytes &b) {
    auto *p = static_cast<uint8_t *>(sched_alloc(uint32_t(b.size())));
    memcpy(p, b.data(), b.size());
    return p;
}

}  // namespace

void sdp_register_serial_records(int n) {
    for (int i = 0; i < n; i++) {
        sds_register_req(SPP_QUEUE, heap_copy(kSerialRecord), uint16_t(kSerialRecord.size()));
    }
}

// At MTU 48 a search response has 5 header bytes, 4 count bytes and 3 of continuation, leaving 36
// for nine 4-byte handles. Eleven handles are then owed, 44 bytes or 0x2C, and after the next nine
// 8 bytes, so the last response carries 2 and a zero continuation.
sim::Script sdp_phone_searches_twenty_records() {
    const Bytes pattern = {0x35, 0x03, 0x19, 0x11, 0x01, 0xFF, 0xFF};
    return {
        {Step::send, "l2cap_connect_req", {{"psm", 1}, {"scid", 0x0041}}, {}},
        {Step::expect, "l2cap_connect_rsp", {{"result", 1}, {"status", 2}}, {}},
        {Step::expect, "l2cap_connect_rsp", {{"result", 0}}, {}},
        // The server answers the phone's configuration before asking its own.
        {Step::send, "l2cap_config_req", {{"mtu", 672}}, {}},
        {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::expect, "l2cap_config_req", {{"mtu", 48}}, {}},
        {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::send, "sdp_pdu", {{"pdu", 2}, {"tid", 1}}, cat(pattern, {0x00})},
        {Step::expect, "sdp_pdu", {{"pdu", 3}, {"tid", 1}, {"total", 20}, {"count", 9}, {"cont", 0x2C}}, {}},
        {Step::send, "sdp_pdu", {{"pdu", 2}, {"tid", 2}}, cat(pattern, {0x02, 0x00, 0x2C})},
        {Step::expect, "sdp_pdu", {{"pdu", 3}, {"tid", 2}, {"count", 9}, {"cont", 0x08}}, {}},
        {Step::send, "sdp_pdu", {{"pdu", 2}, {"tid", 3}}, cat(pattern, {0x02, 0x00, 0x08})},
        {Step::expect, "sdp_pdu", {{"pdu", 3}, {"tid", 3}, {"count", 2}, {"cont", 0}}, {}},
        // A text element in the pattern.
        {Step::send, "sdp_pdu", {{"pdu", 2}, {"tid", 4}}, {0x35, 0x03, 0x25, 0x01, 'a', 0x00, 0x05, 0x00}},
        {Step::expect, "sdp_pdu", {{"pdu", 1}, {"tid", 4}, {"error", 3}}, {}},
        // The byte count limits each attribute fragment.
        {Step::send, "sdp_pdu", {{"pdu", 6}, {"tid", 5}},
         {0x35, 0x03, 0x19, 0x11, 0x01, 0x00, 0x10, 0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0x00}},
        {Step::expect, "sdp_pdu", {{"pdu", 7}, {"tid", 5}, {"count", 16}}, {}},
        {Step::send, "l2cap_disconnect_req", {}, {}},
        {Step::expect, "l2cap_disconnect_rsp", {}, {}},
    };
}

void sdp_search_phone(QueueId queue, const BdAddr *phone) {
    auto *req = static_cast<SDC_SERVICE_SEARCH_ATTRIBUTE_REQ_T *>(
        sched_zalloc(sizeof(SDC_SERVICE_SEARCH_ATTRIBUTE_REQ_T)));
    req->type = SDC_SERVICE_SEARCH_ATTRIBUTE_REQ;
    req->queue = queue;
    req->bd_addr = *phone;
    // The two length fields are set by hand and must match these arrays: 5 bytes of pattern and 7
    // of attribute list.
    req->pattern = heap_copy({0x35, 0x03, 0x19, 0x11, 0x01});
    req->pattern_length = 5;
    req->list = heap_copy({0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF});
    req->list_length = 7;
    req->max_bytes = 600;
    sched_post(SDC_QUEUE, SDP_PRIM, req);
}

sim::Script sdp_phone_answers_a_search() {
    // Two records, the second cut by continuation.
    const Bytes whole = {0x35, 0x0E, 0x35, 0x05, 0x09, 0x00, 0x01, 0x35, 0x00,
                         0x35, 0x05, 0x09, 0x00, 0x04, 0x35, 0x00};
    // The cut at 11 falls inside the second record: 2 bytes of outer header, 7 of the first
    // record, then only the 0x35 0x05 of the second. The two PDUs state 11 and 5 bytes, so moving
    // the cut means changing both counts.
    Bytes f1(whole.begin(), whole.begin() + 11), f2(whole.begin() + 11, whole.end());
    return {
        {Step::expect, "l2cap_connect_req", {{"psm", 1}}, {}},
        {Step::send, "l2cap_connect_rsp", {{"result", 0}}, {}},
        {Step::expect, "l2cap_config_req", {{"mtu", 48}}, {}},
        {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::send, "l2cap_config_req", {{"mtu", 672}}, {}},
        {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::expect, "sdp_pdu", {{"pdu", 6}}, {}},
        {Step::send, "sdp_pdu", {{"pdu", 7}}, cat(cat({0x00, 11}, f1), {0x01, 0x42})},
        {Step::expect, "sdp_pdu", {{"pdu", 6}}, {}},
        {Step::send, "sdp_pdu", {{"pdu", 7}}, cat(cat({0x00, 5}, f2), {0x00})},
        {Step::expect, "l2cap_disconnect_req", {}, {}},
        {Step::send, "l2cap_disconnect_rsp", {}, {}},
    };
}
