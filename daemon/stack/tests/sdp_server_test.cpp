/*
 * Drives the SDP server through a mocked L2CAP and checks the exact bytes it writes back. Small
 * builders assemble request PDUs, the fixture starts a fresh rig for each test, and a test
 * typically registers records, opens a channel and then asks. Peer events are followed by a run of
 * the rig, and taking the sent messages empties the list, so the next step sees only its own
 * traffic. The request builders use fixed transaction ids (1, 2 and 3), which the expected
 * responses must repeat.
 */
#include <gtest/gtest.h>

#include <string.h>

#include "hci_fakes.h"
#include "sdp_elem.h"
#include "sdp_l2cap_mock.h"
#include "sdp_lib.h"
#include "sdp_server.h"
#include "spp_api.h"

namespace {

const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};
const BdAddr kStranger = {0x654321, 0x87, 0x1111};
constexpr uint16_t kCid = 0x0040;

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// SDP fields go high byte first: 0x1101 becomes 0x11, 0x01. The L2CAP options built in open() are
// low byte first instead.
Bytes u16(uint16_t v) { return {uint8_t(v >> 8), uint8_t(v)}; }

Bytes pdu(uint8_t id, uint16_t tid, const Bytes &params) {
    return cat(cat({id}, cat(u16(tid), u16(uint16_t(params.size())))), params);
}

// The continuation is a length byte followed by that many bytes; the default single 0 asks for an
// answer from its start.
Bytes search(const Bytes &pattern, uint16_t max, const Bytes &cont = {0}) {
    return pdu(0x02, 1, cat(cat(pattern, u16(max)), cont));
}

Bytes attr(uint32_t handle, uint16_t max, const Bytes &list, const Bytes &cont = {0}) {
    Bytes h = {uint8_t(handle >> 24), uint8_t(handle >> 16), uint8_t(handle >> 8), uint8_t(handle)};
    return pdu(0x04, 2, cat(cat(cat(h, u16(max)), list), cont));
}

Bytes search_attr(const Bytes &pattern, uint16_t max, const Bytes &list, const Bytes &cont = {0}) {
    return pdu(0x06, 3, cat(cat(cat(pattern, u16(max)), list), cont));
}

const Bytes kSerialPattern = {0x35, 0x03, 0x19, 0x11, 0x01};
const Bytes kAllAttrs = {0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF};
// ServiceClassIDList {SerialPort}, ProtocolDescriptorList {{L2CAP}, {RFCOMM, 3}}, a name.
const Bytes kSerialRecord = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01, 0x09, 0x00, 0x04,
                             0x35, 0x0C, 0x35, 0x03, 0x19, 0x01, 0x00, 0x35, 0x05, 0x19, 0x00,
                             0x03, 0x08, 0x03, 0x09, 0x01, 0x00, 0x25, 0x04, 'S', 'e', 'r', 'l'};

class SdpServer : public ::testing::Test {
protected:
    void SetUp() override { s_ = sdp_rig_start(); }
    void TearDown() override { sdp_rig_stop(s_); }

    void run() { sdp_rig_run(s_); }

    // The result is read from the newest message to the application, so the run has to come first
    // for the confirmation to be there. It is 0 for an accepted record and 1 for a refused one.
    uint16_t register_record(const Bytes &r) {
        auto *b = static_cast<uint8_t *>(sched_alloc(uint32_t(r.size())));
        if (!r.empty()) memcpy(b, r.data(), r.size());  // the empty record has no data pointer
        sds_register_req(CM_QUEUE, b, uint16_t(r.size()));
        run();
        auto *cfm = static_cast<SDS_HANDLE_CFM_T *>(sdp_rig.app.back());
        return cfm->result;
    }

    // Connect and configure at the given peer MTU (0: no MTU option).
    void open(uint16_t peer_mtu = 672, const BdAddr &from = kPhone) {
        peer_connect_ind(kCid, from, 3);
        Bytes opts;
        if (peer_mtu) opts = {0x01, 0x02, uint8_t(peer_mtu), uint8_t(peer_mtu >> 8)};
        peer_config_ind(kCid, opts, 0);
        peer_config_cfm(kCid, 0, 0);
        run();
        sdp_rig_take();
    }

    // Sends a request and confirms each write; returns the responses.
    std::vector<Bytes> ask(const Bytes &request) {
        peer_data(kCid, request, true);
        run();
        std::vector<Bytes> out = sdp_rig_writes(sdp_rig_take());
        // The server holds back its next response until the last write is confirmed, so leaving
        // this out would stall later requests.
        for (size_t i = 0; i < out.size(); i++) peer_write_cfm(kCid, 0);
        run();
        return out;
    }

    Bytes ask_one(const Bytes &request) {
        std::vector<Bytes> r = ask(request);
        // EXPECT and not ASSERT, since a fatal assertion cannot be used in a function that returns
        // a value.
        EXPECT_EQ(r.size(), 1u);
        return r.empty() ? Bytes{} : r[0];
    }

    Scheduler *s_ = nullptr;
};

Bytes error_rsp(uint16_t tid, uint16_t code) { return pdu(0x01, tid, u16(code)); }

TEST_F(SdpServer, channel_is_accepted_and_configured_both_ways) {
    peer_connect_ind(kCid, kPhone, 3);
    peer_config_ind(kCid, {0x01, 0x02, 0x00, 0x01}, 0);
    run();
    std::vector<L2capSent> sent = sdp_rig_take();
    ASSERT_EQ(sent.size(), 4u);
    EXPECT_EQ(sent[0].type, L2CA_REGISTER_REQ);  // PSM 1, at start-up
    sent.erase(sent.begin());
    EXPECT_EQ(sent[0].type, L2CA_CONNECT_RSP);
    EXPECT_EQ(sent[0].result, 0);
    EXPECT_EQ(sent[0].identifier, 3);
    EXPECT_EQ(sent[1].type, L2CA_CONFIG_RSP);
    EXPECT_EQ(sent[1].result, 0);
    EXPECT_EQ(sent[2].type, L2CA_CONFIG_REQ);
    EXPECT_EQ(sent[2].options, L2CA_OPTION_MTU);
    EXPECT_EQ(sent[2].mtu, 48);
    // Requests before the confirmation are not served.
    peer_data(kCid, search(kSerialPattern, 10), false);
    run();
    EXPECT_TRUE(sdp_rig_writes(sdp_rig_take()).empty());
    peer_config_cfm(kCid, 0, 0);
    run();
    // UUID 0x1000 finds the record with handle 0, which no test registers. The early request must
    // have been dropped, not kept: its late answer would come out in place of this one.
    EXPECT_EQ(ask_one(search({0x35, 0x03, 0x19, 0x10, 0x00}, 10)),
              pdu(0x03, 1, {0, 1, 0, 1, 0, 0, 0, 0, 0}));
    // A second channel on the same cid is refused; a QoS asking for more than
    // best effort is answered with the best-effort flow.
    peer_connect_ind(kCid, kPhone, 4);
    run();
    sent = sdp_rig_take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].result, 4);
    peer_connect_ind(0x41, kPhone, 5);
    // Option type 3 has 22 bytes of content, 24 with its header, and the fourth byte is the
    // service type: 2 is sent and 1 comes back.
    Bytes qos = {0x03, 0x16, 0x00, 0x02};
    qos.resize(24, 0);
    peer_config_ind(0x41, qos, 0);
    run();
    sent = sdp_rig_take();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1].result, 2);
    ASSERT_EQ(sent[1].data.size(), 24u);
    EXPECT_EQ(sent[1].data[3], 1);
    peer_disconnect_ind(0x41, 9);
    run();
    sent = sdp_rig_take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, L2CA_DISCONNECT_RSP);
}

TEST_F(SdpServer, twenty_records_at_mtu_48_take_three_responses) {
    for (int i = 0; i < 20; i++) ASSERT_EQ(register_record(kSerialRecord), 0);
    open();
    Bytes req = search(kSerialPattern, 0xFFFF);
    Bytes r1 = ask_one(req);
    ASSERT_EQ(r1.size(), 48u);
    // Bytes 5 to 8 are the total of 20 and the count of 9: 5 header bytes, 4 of counts, 36 of
    // handles and 3 of continuation fill the 48 exactly.
    EXPECT_EQ(Bytes(r1.begin() + 5, r1.begin() + 9), (Bytes{0, 20, 0, 9}));
    EXPECT_EQ(Bytes(r1.begin() + 9, r1.begin() + 13), (Bytes{0, 1, 0, 0}));
    EXPECT_EQ(Bytes(r1.end() - 3, r1.end()), (Bytes{2, 0x00, 0x2C}));
    Bytes r2 = ask_one(search(kSerialPattern, 0xFFFF, {2, 0x00, 0x2C}));
    EXPECT_EQ(Bytes(r2.begin() + 7, r2.begin() + 9), (Bytes{0, 9}));
    EXPECT_EQ(Bytes(r2.end() - 3, r2.end()), (Bytes{2, 0x00, 0x08}));
    Bytes r3 = ask_one(search(kSerialPattern, 0xFFFF, {2, 0x00, 0x08}));
    EXPECT_EQ(Bytes(r3.begin() + 7, r3.begin() + 9), (Bytes{0, 2}));
    // Handles run from 0x00010000, so the twentieth is 0x00010013, followed by the zero that ends
    // the answer.
    EXPECT_EQ(Bytes(r3.end() - 5, r3.end()), (Bytes{0x00, 0x01, 0x00, 0x13, 0}));
    // Everything was sent: a further continuation has nothing to continue.
    EXPECT_EQ(ask_one(search(kSerialPattern, 0xFFFF, {2, 0, 8})), error_rsp(1, 0x0005));
}

TEST_F(SdpServer, attribute_lists_are_cut_at_the_byte_count_and_resume_at_the_cut) {
    for (int i = 0; i < 3; i++) ASSERT_EQ(register_record(kSerialRecord), 0);
    open();
    // Whole answer: outer sequence, three inner sequences of handle + record.
    const size_t inner = 8 + kSerialRecord.size();
    // The record is 34 bytes and the handle attribute 8, so inner is 42 and total is 3 + 3 * 45 =
    // 138.
    const size_t total = 3 + 3 * (3 + inner);
    // 7 is the smallest count this request accepts, 20 cuts inside a record, and 600 is more than
    // a 48-byte PDU can hold, so there the PDU sets the limit.
    for (uint16_t max : {uint16_t(7), uint16_t(20), uint16_t(600)}) {
        Bytes list;
        Bytes cont = {0};
        // The bound ends the loop if the server never finishes; the size check after it then
        // fails.
        for (int guard = 0; guard < 100; guard++) {
            Bytes r = ask_one(search_attr(kSerialPattern, max, kAllAttrs, cont));
            ASSERT_EQ(r[0], 0x07);
            uint16_t n = uint16_t(r[5] << 8 | r[6]);
            // 48 bytes less 5 of header, 2 of count and 3 of continuation leave 38 for the list.
            EXPECT_LE(n, std::min<uint16_t>(max, 38));
            list.insert(list.end(), r.begin() + 7, r.begin() + 7 + n);
            // The continuation is sent back exactly as it came; its two state bytes give the bytes
            // still owed, so they fall as list grows.
            cont.assign(r.begin() + 7 + n, r.end());
            if (cont[0] == 0) break;
            EXPECT_EQ(cont.size(), 3u);
            EXPECT_EQ(size_t(cont[1] << 8 | cont[2]), total - list.size()) << max;
        }
        ASSERT_EQ(list.size(), total) << max;
        EXPECT_EQ(Bytes(list.begin(), list.begin() + 6),
                  (Bytes{0x36, 0, uint8_t(total - 3), 0x36, 0, uint8_t(inner)}));
        EXPECT_EQ(Bytes(list.begin() + 6, list.begin() + 14),
                  (Bytes{0x09, 0, 0, 0x0A, 0x00, 0x01, 0x00, 0x00}));
    }
}

TEST_F(SdpServer, attribute_ranges_select_in_record_order_without_merging) {
    ASSERT_EQ(register_record(kSerialRecord), 0);
    open(672);
    peer_config_cfm(kCid, 0, 0);
    // In the row with an id and a range, the list elements are answered in turn: id 1, then range
    // 0 to 1 as the handle attribute and id 1 again. Nothing is left out for having been sent
    // before.
    struct Row {
        const char *name;
        Bytes list;
        Bytes attrs;  // the content of the answer's sequence
    } rows[] = {
        {"single id", {0x35, 0x03, 0x09, 0x01, 0x00}, {0x09, 0x01, 0x00, 0x25, 0x04, 'S', 'e', 'r', 'l'}},
        {"id twice",
         {0x35, 0x08, 0x09, 0x00, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x01},
         cat(cat({0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01}, {0x09, 0, 0, 0x0A, 0, 1, 0, 0}),
             {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x01})},
        {"uint8 and uuid128 select nothing", {0x35, 0x02, 0x08, 0x01}, {}},
    };
    for (const Row &r : rows) {
        Bytes rsp = ask_one(attr(0x00010000, 600, r.list));
        // An empty answer uses the one-byte length form, 0x35 0x00, while a filled one has a
        // 16-bit length even when short.
        Bytes want = r.attrs.empty() ? Bytes{0x35, 0x00}
                                     : cat({0x36, 0, uint8_t(r.attrs.size())}, r.attrs);
        EXPECT_EQ(rsp, pdu(0x05, 2, cat(cat(u16(uint16_t(want.size())), want), {0}))) << r.name;
    }
}

TEST_F(SdpServer, malformed_requests_get_the_error_response) {
    ASSERT_EQ(register_record(kSerialRecord), 0);
    open();
    const Bytes list = {0x35, 0x03, 0x09, 0x00, 0x01};
    // The expected codes are those of SDP: 2 for an unknown handle, 3 for bad syntax, 4 for a PDU
    // size that does not fit and 5 for a bad continuation. The 32-bit length row uses 0xFFFFFFF0,
    // which wraps to a small number when 16 or more is added.
    struct Row {
        const char *name;
        Bytes request;
        uint16_t tid, code;
    } rows[] = {
        {"short pdu", {0x02, 0x00, 0x05, 0x00, 0x00}, 5, 0x0004},
        {"parameter length", {0x02, 0x00, 0x05, 0x00, 0x09, 0x35, 0x00, 0x00, 0x01, 0x00}, 5, 0x0004},
        {"unknown pdu", pdu(0x09, 1, {0, 0}), 1, 0x0003},
        {"response pdu", pdu(0x03, 1, {0, 0}), 1, 0x0003},
        {"pattern not a sequence", search({0x19, 0x11, 0x01}, 5), 1, 0x0003},
        {"pattern overruns", search({0x35, 0x09, 0x19, 0x11, 0x01}, 5), 1, 0x0003},
        {"pattern content overruns", search({0x35, 0x03, 0x35, 0x07, 0x19}, 5), 1, 0x0003},
        {"record count 0", search(kSerialPattern, 0), 1, 0x0003},
        {"continuation past the end", search(kSerialPattern, 5, {5, 1}), 1, 0x0003},
        {"text in pattern", search({0x35, 0x03, 0x25, 0x01, 'a'}, 5), 1, 0x0003},
        {"unknown handle", attr(0x00020000, 100, list), 2, 0x0002},
        {"byte count 3", attr(0x00010000, 3, list), 2, 0x0003},
        {"list of text", attr(0x00010000, 100, {0x35, 0x03, 0x25, 0x01, 'a'}), 2, 0x0003},
        {"byte count 6 for search-attribute", search_attr(kSerialPattern, 6, list), 3, 0x0003},
        {"list overruns", search_attr(kSerialPattern, 100, {0x35, 0x7F, 0x09}), 3, 0x0003},
        {"continuation with nothing pending", attr(0x00010000, 100, list, {2, 0, 9}), 2, 0x0005},
        {"list with a 32-bit length", search_attr(kSerialPattern, 100, {0x37, 0xFF, 0xFF, 0xFF, 0xF0}), 3,
         0x0003},
    };
    for (const Row &r : rows) EXPECT_EQ(ask_one(r.request), error_rsp(r.tid, r.code)) << r.name;
    // Byte counts of 4 to 6 are enough for a ServiceAttribute request.
    for (uint16_t max : {4, 5, 6}) EXPECT_EQ(ask_one(attr(0x00010000, max, list))[0], 0x05) << max;
    // The channel stayed open through all of it.
    EXPECT_EQ(ask_one(search(kSerialPattern, 5)), pdu(0x03, 1, {0, 1, 0, 1, 0, 1, 0, 0, 0}));
}

// An MTU of 5 has no room even for the count after the PDU header, so the answers may exceed the
// peer's MTU here; what is required is at least one list byte each time and no more than the
// server's own 48 in all.
TEST_F(SdpServer, a_small_peer_mtu_still_makes_progress) {
    for (int i = 0; i < 20; i++) ASSERT_EQ(register_record(kSerialRecord), 0);
    for (uint16_t mtu : {uint16_t(5), uint16_t(10), uint16_t(20)}) {
        open(mtu);
        Bytes cont = {0};
        size_t got = 0;
        int pdus = 0;
        for (; pdus < 200; pdus++) {
            Bytes r = ask_one(search_attr(kSerialPattern, 0xFFFF, kAllAttrs, cont));
            ASSERT_EQ(r[0], 0x07) << mtu;
            ASSERT_LE(r.size(), 48u) << mtu;
            uint16_t n = uint16_t(r[5] << 8 | r[6]);
            ASSERT_GT(n, 0) << mtu;
            got += n;
            cont.assign(r.begin() + 7 + n, r.end());
            if (cont[0] == 0) break;
        }
        EXPECT_EQ(got, 3 + 20 * (3 + 8 + kSerialRecord.size())) << mtu;
        // The next open() reuses this cid, and a connect on a cid in use is refused.
        peer_disconnect_ind(kCid, 1);
        run();
        sdp_rig_take();
    }
}

TEST_F(SdpServer, a_new_request_drops_the_pending_answer) {
    for (int i = 0; i < 20; i++) ASSERT_EQ(register_record(kSerialRecord), 0);
    open();
    Bytes r1 = ask_one(search(kSerialPattern, 0xFFFF));
    EXPECT_EQ(r1.back(), 0x2C);
    EXPECT_EQ(ask_one(search(kSerialPattern, 0xFFFF)), r1);
    // A continuation of another request kind is not served from this answer.
    EXPECT_EQ(ask_one(attr(0x00010000, 100, kAllAttrs, {2, 0, 0x2C})), error_rsp(2, 0x0005));
}

TEST_F(SdpServer, responses_wait_for_the_write_confirmation) {
    open();
    peer_data(kCid, search(kSerialPattern, 5), false);
    peer_data(kCid, search({0x35, 0x03, 0x19, 0x10, 0x00}, 5), false);
    run();
    EXPECT_EQ(sdp_rig_writes(sdp_rig_take()).size(), 1u);
    peer_write_cfm(kCid, 0);
    run();
    std::vector<Bytes> w = sdp_rig_writes(sdp_rig_take());
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0], pdu(0x03, 1, {0, 1, 0, 1, 0, 0, 0, 0, 0}));
    // A write confirmed with a failure result makes the server close the channel.
    peer_write_cfm(kCid, 1);
    run();
    std::vector<L2capSent> sent = sdp_rig_take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, L2CA_DISCONNECT_REQ);
}

TEST_F(SdpServer, records_register_and_remove_with_fresh_handles) {
    // In order: nothing at all, an id without a value, a sequence announcing 5 bytes with 3
    // present, and a value of element type 9 (0x48 >> 3), which SDP does not define.
    const Bytes bad_rows[] = {
        {},
        {0x09, 0x00, 0x01},
        {0x09, 0x00, 0x01, 0x35, 0x05, 0x19, 0x11, 0x01},
        {0x09, 0x00, 0x01, 0x48, 0x00},
    };
    for (const Bytes &bad : bad_rows) EXPECT_EQ(register_record(bad), 1);
    EXPECT_EQ(sdp_db_state(), 1u);
    ASSERT_EQ(register_record(kSerialRecord), 0);
    EXPECT_EQ(static_cast<SDS_HANDLE_CFM_T *>(sdp_rig.app.back())->handle, 0x00010000u);
    // Only the first removal works: handle 0 may not be removed, and the third names a record
    // already gone. The confirmations are read back from the end of the list, where the second
    // registration's own comes last.
    sds_unregister_req(CM_QUEUE, 0x00010000);
    sds_unregister_req(CM_QUEUE, 0);
    sds_unregister_req(CM_QUEUE, 0x00010000);
    run();
    ASSERT_EQ(register_record(kSerialRecord), 0);
    const size_t n = sdp_rig.app.size();
    auto *last = static_cast<SDS_HANDLE_CFM_T *>(sdp_rig.app[n - 1]);
    EXPECT_EQ(last->handle, 0x00010001u);
    EXPECT_EQ(static_cast<SDS_HANDLE_CFM_T *>(sdp_rig.app[n - 4])->result, 0);
    EXPECT_EQ(static_cast<SDS_HANDLE_CFM_T *>(sdp_rig.app[n - 3])->result, 1);
    EXPECT_EQ(static_cast<SDS_HANDLE_CFM_T *>(sdp_rig.app[n - 2])->result, 1);
    // The refused records left the state at 1. Two registrations and one successful removal each
    // add 1, so the two refused removals count for nothing.
    EXPECT_EQ(sdp_db_state(), 4u);
    EXPECT_NE(sdp_db_find(0), nullptr);
}

TEST_F(SdpServer, projection_search_drops_the_serial_link_only_for_the_connected_phone) {
    const Bytes pattern = {0x35, 0x11, 0x1C, 0x4D, 0xE1, 0x7A, 0x00, 0x52, 0xCB, 0x11, 0xE6,
                           0xBD, 0xF4, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
    ASSERT_EQ(register_record(cat({0x09, 0x00, 0x01, 0x35, 0x11}, Bytes(pattern.begin() + 2, pattern.end()))), 0);
    spp_connected_addr = kPhone;
    sdp_rig.spp_connected = 1;
    fake_hfp_connected = 1;
    const Bytes list = {0x35, 0x03, 0x09, 0x00, 0x01};
    open(672, kStranger);
    Bytes r = ask_one(search_attr(pattern, 100, list));
    EXPECT_NE(r, pdu(0x07, 3, {0, 2, 0x35, 0, 0}));
    sdp_rig_advance(s_, 20000);
    EXPECT_EQ(sdp_rig.spp_disconnects, 0) << "a device in range dropped the phone's link";
    peer_disconnect_ind(kCid, 1);
    open(672, kPhone);
    // The phone receives the same bytes as the stranger; only the side effect differs, one serial
    // disconnect after the clock has moved on.
    EXPECT_EQ(ask_one(search_attr(pattern, 100, list)), r);
    sdp_rig_advance(s_, 20000);
    EXPECT_EQ(sdp_rig.spp_disconnects, 1);
    fake_hfp_connected = 0;
    // With fake_hfp_connected at 0 the same search finds nothing, though the record is still
    // registered.
    EXPECT_EQ(ask_one(search_attr(pattern, 100, list)), pdu(0x07, 3, {0, 2, 0x35, 0, 0}));
}

TEST_F(SdpServer, server_mtu_setting_applies_to_channels_opened_after_it) {
    struct Row {
        uint16_t setting;  // 0: none
        uint16_t options, mtu;
        // At 96 all 20 fit: 5 + 4 + 80 + 1 = 90 bytes. At 48 there is room for 9.
        uint8_t handles;   // in the first answer to a search of 20 records
    } rows[] = {
        {0, L2CA_OPTION_MTU, 48, 9},
        {40, L2CA_OPTION_MTU, 48, 9},  // below 48: ignored
        {96, L2CA_OPTION_MTU, 96, 20},
        {672, 0, 672, 20},             // the default needs no option
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.setting);
        // A setting outlives a channel, so each row starts from a fresh rig.
        TearDown();
        SetUp();
        for (int i = 0; i < 20; i++) ASSERT_EQ(register_record(kSerialRecord), 0);
        if (r.setting) sds_config_req(r.setting);
        run();
        peer_connect_ind(kCid, kPhone, 3);
        peer_config_ind(kCid, {}, 0);
        run();
        std::vector<L2capSent> sent = sdp_rig_take();
        ASSERT_FALSE(sent.empty());
        EXPECT_EQ(sent.back().type, L2CA_CONFIG_REQ);
        EXPECT_EQ(sent.back().options, r.options);
        if (r.options) EXPECT_EQ(sent.back().mtu, r.mtu);
        peer_config_cfm(kCid, 0, 0);
        run();
        Bytes r1 = ask_one(search(kSerialPattern, 0xFFFF));
        ASSERT_GE(r1.size(), 9u);
        EXPECT_EQ(r1[8], r.handles);
        // An open channel keeps what it started with.
        sds_config_req(r.setting == 672 ? 48 : 672);
        run();
        EXPECT_EQ(ask_one(search(kSerialPattern, 0xFFFF))[8], r.handles);
    }
}

}  // namespace
