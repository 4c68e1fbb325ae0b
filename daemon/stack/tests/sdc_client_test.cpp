/*
 * Drives the service discovery client against a simulated L2CAP peer and checks the bytes it
 * writes and the confirmations it returns. A test posts a request as CM_QUEUE, brings the channel
 * up, reads the request PDU, answers it with a handmade response and looks at what arrived in
 * sdp_rig.app. The list of sent L2CAP messages is emptied whenever it is taken, so each step sees
 * only what came after the previous one. Confirmations stay in sdp_rig.app until the test frees
 * and clears them, which has to happen before the next round counts them.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <algorithm>

#include "sdp_l2cap_mock.h"
#include "sdp_lib.h"

namespace {

const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};
constexpr uint16_t kCid = 0x0050;

Bytes cat(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Copies the bytes into a scheduler block that goes along with a request; the tests don't free it
// themselves. The extra byte keeps the size above 0 for empty input.
uint8_t *heap(const Bytes &b) {
    auto *p = static_cast<uint8_t *>(sched_alloc(uint32_t(b.size() + 1)));
    memcpy(p, b.data(), b.size());
    return p;
}

// Puts the five-byte PDU header in front: the id, then transaction and parameter length, high byte
// first. rsp(0x03, 1, five bytes) starts 03 00 01 00 05.
Bytes rsp(uint8_t id, uint16_t tid, const Bytes &params) {
    return cat({id, uint8_t(tid >> 8), uint8_t(tid), uint8_t(params.size() >> 8), uint8_t(params.size())},
               params);
}

// An SDP sequence: 0x35 announces a one-byte length, and 0x03 covers the three bytes after it. At
// 5 bytes it passes the length check that refuses 4 bytes further down.
const Bytes kPattern = {0x35, 0x03, 0x19, 0x11, 0x01};
const Bytes kList = {0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF};

class SdcClient : public ::testing::Test {
protected:
    void SetUp() override {
        // Messages from the start-up are thrown away, because bring_up insists on finding exactly
        // one message, the connect request.
        s_ = sdp_rig_start();
        sdp_rig_take();
    }
    void TearDown() override { sdp_rig_stop(s_); }
    void run() { sdp_rig_run(s_); }

    void search(const Bytes &pattern, uint16_t max) {
        sdc_service_search_req(CM_QUEUE, &kPhone, uint16_t(pattern.size()), heap(pattern), max);
        run();
    }
    void search_attr(uint16_t max) {
        auto *p = static_cast<SDC_SERVICE_SEARCH_ATTRIBUTE_REQ_T *>(
            sched_zalloc(sizeof(SDC_SERVICE_SEARCH_ATTRIBUTE_REQ_T)));
        p->type = SDC_SERVICE_SEARCH_ATTRIBUTE_REQ;
        p->queue = CM_QUEUE;
        p->bd_addr = kPhone;
        p->pattern = heap(kPattern);
        p->pattern_length = uint16_t(kPattern.size());
        p->list = heap(kList);
        p->list_length = uint16_t(kList.size());
        p->max_bytes = max;
        sched_post(SDC_QUEUE, SDP_PRIM, p);
        run();
    }
    // The channel comes up; returns the first request PDU written.
    Bytes bring_up() {
        std::vector<L2capSent> sent = sdp_rig_take();
        EXPECT_EQ(sent.size(), 1u);
        // EXPECT does not end the test, so an empty result tells the caller that no channel came
        // up; reading bytes from it without a check would run past its end.
        if (sent.empty() || sent[0].type != L2CA_CONNECT_REQ) return {};
        EXPECT_EQ(sent[0].result, 1);  // remote PSM
        peer_connect_cfm(kCid, kPhone, 0);
        run();
        sent = sdp_rig_take();
        EXPECT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].type, L2CA_CONFIG_REQ);
        // 48 is the client's MTU unless sdc_config_req changed it, so a test that sets another
        // value must set it back before it calls this.
        EXPECT_EQ(sent[0].mtu, 48);
        // Both directions have to be configured, the peer's settings towards the client and its
        // answer to the client's own, before the request is written.
        peer_config_ind(kCid, {}, 0);
        peer_config_cfm(kCid, 0, 0);
        run();
        return last_write();
    }
    // Expects exactly one write since the messages were last taken, and confirms it to the client.
    // It takes the whole list, so other messages sent in between are lost to the test.
    Bytes last_write() {
        std::vector<Bytes> w = sdp_rig_writes(sdp_rig_take());
        EXPECT_EQ(w.size(), 1u);
        peer_write_cfm(kCid, 0);
        run();
        return w.empty() ? Bytes{} : w.back();
    }
    // Answers the request and closes when the client asks.
    Bytes answer(const Bytes &response) {
        peer_data(kCid, response, false);
        run();
        std::vector<L2capSent> sent = sdp_rig_take();
        Bytes next;
        // A write here is the request for the next fragment and becomes the return value. A
        // disconnect is confirmed at once, so that the client can finish and take another request.
        // Empty means that nothing more was asked.
        for (const L2capSent &s : sent) {
            if (s.type == L2CA_DATAWRITE_REQ) next = s.data;
            if (s.type == L2CA_DISCONNECT_REQ) peer_disconnect_cfm(kCid);
        }
        if (!next.empty()) peer_write_cfm(kCid, 0);
        run();
        return next;
    }
    // The index counts confirmations since sdp_rig.app was last cleared. Past the end it gives
    // null, so callers assert the size before they use the result.
    template <typename T>
    T *cfm(size_t i) {
        EXPECT_GT(sdp_rig.app.size(), i);
        return sdp_rig.app.size() > i ? static_cast<T *>(sdp_rig.app[i]) : nullptr;
    }
    Scheduler *s_ = nullptr;
};

TEST_F(SdcClient, search_attribute_in_two_fragments_gives_one_confirmation_per_record) {
    search_attr(600);
    Bytes req = bring_up();
    // The parameters are 0x0F = 15 bytes: 5 of pattern, 2 of byte count, 7 of list and 1 for the
    // empty continuation. The count asked for, 600, is cut to what the MTU leaves: 48 - 10 = 38 =
    // 0x26.
    EXPECT_EQ(req, cat(cat({0x06, 0x00, 0x01, 0x00, 0x0F}, kPattern), cat({0x00, 0x26}, cat(kList, {0x00}))));
    const Bytes r1 = {0x35, 0x03, 0x09, 0x00, 0x01};
    const Bytes r2 = {0x35, 0x06, 0x09, 0x00, 0x04, 0x35, 0x01, 0x08};
    const Bytes r3 = {0x35, 0x03, 0x09, 0x01, 0x00};
    Bytes whole = cat({0x35, uint8_t(r1.size() + r2.size() + r3.size())}, cat(cat(r1, r2), r3));
    // The records take 5, 8 and 5 bytes, and the outer header 2, which makes 20. Cutting at 2 + 5
    // + 3 = 10 leaves record 1 whole in the first fragment and record 2 with three of its eight
    // bytes.
    const size_t cut = 2 + r1.size() + 3;  // inside record 2
    Bytes f1(whole.begin(), whole.begin() + long(cut)), f2(whole.begin() + long(cut), whole.end());
    Bytes next = answer(rsp(0x07, 1, cat(cat({0x00, uint8_t(f1.size())}, f1), {0x02, 0xAB, 0xCD})));
    // The peer's continuation state, its length byte first, must come back unchanged at the end of
    // the next request.
    EXPECT_EQ(Bytes(next.end() - 3, next.end()), (Bytes{0x02, 0xAB, 0xCD}));
    EXPECT_EQ(next[2], 2);  // a fresh transaction
    ASSERT_EQ(sdp_rig.app.size(), 1u) << "record 1 goes out as soon as it is complete";
    EXPECT_EQ(answer(rsp(0x07, 2, cat(cat({0x00, uint8_t(f2.size())}, f2), {0x00}))), Bytes{});
    ASSERT_EQ(sdp_rig.app.size(), 3u);
    const Bytes *records[] = {&r1, &r2, &r3};
    for (size_t i = 0; i < 3; i++) {
        auto *c = cfm<SDC_SERVICE_SEARCH_ATTRIBUTE_CFM_T>(i);
        EXPECT_EQ(c->type, SDC_SERVICE_SEARCH_ATTRIBUTE_CFM);
        EXPECT_EQ(c->result, 0);
        // Each confirmation states the size of the whole answer, 20 - 2 = 18, while its own list
        // is one record without the two header bytes: 3, 6 and 3 bytes. Only the last one has more
        // at 0.
        EXPECT_EQ(c->total, whole.size() - 2);
        EXPECT_EQ(c->more, i < 2 ? 1 : 0) << i;
        EXPECT_EQ(Bytes(c->list, c->list + c->length), Bytes(records[i]->begin() + 2, records[i]->end())) << i;
    }
}

TEST_F(SdcClient, failures_give_their_result_codes) {
    struct Row {
        const char *name;
        Bytes response;  // empty: silence for 30 s
        uint16_t result, error;
    } rows[] = {
        {"no records", rsp(0x03, 1, {0, 0, 0, 0, 0}), 17, 0},
        {"error response", rsp(0x01, 1, {0x00, 0x02}), 16, 2},
        {"not a response", rsp(0x05, 1, {0x00, 0x02, 0x35, 0x00, 0x00}), 24, 0},
        {"count past the pdu", rsp(0x03, 1, {0, 9, 0, 9, 0, 1, 0, 0, 0}), 24, 0},
        {"more than announced", rsp(0x03, 1, {0, 1, 0, 2, 0, 1, 0, 0, 0, 1, 0, 1, 0}), 25, 0},
        {"more than a confirmation carries", rsp(0x03, 1, {0x40, 0, 0, 1, 0, 1, 0, 0, 2, 0xAB, 0xCD}), 25, 0},
        {"silence", {}, 26, 0},
    };
    // The malformed rows by their numbers: nine handles claimed with room for one; two delivered
    // after a total of one; and a total of 0x4000 handles, which at 4 bytes each is 65536, one
    // more than 16 bits can state. The row that is not a response has the id that answers an
    // attribute request, not a search.
    for (const Row &r : rows) {
        search(kPattern, 10);
        Bytes req = bring_up();
        // Parameters of 8 bytes: the pattern's 5, the maximum of 10 records in 2, and the empty
        // continuation. The transaction byte is copied from the request because the number moves
        // on from row to row.
        EXPECT_EQ(req, cat(cat({0x02, 0x00, uint8_t(req[2]), 0x00, 0x08}, kPattern), {0x00, 0x0A, 0x00})) << r.name;
        if (r.response.empty()) {
            // Nothing may happen for 29 s, and the thirtieth brings the disconnect. The answer
            // that follows arrives before the disconnect is confirmed, and must not replace result
            // 26 or add a second confirmation.
            sdp_rig_advance(s_, 29000000);
            EXPECT_TRUE(sdp_rig_take().empty());
            sdp_rig_advance(s_, 1000000);
            std::vector<L2capSent> sent = sdp_rig_take();
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].type, L2CA_DISCONNECT_REQ);
            // A late answer is dropped.
            peer_data(kCid, rsp(0x03, req[2], {0, 1, 0, 1, 0, 1, 0, 0, 0}), false);
            peer_disconnect_cfm(kCid);
            run();
        } else {
            Bytes fixed = r.response;
            // The rows are written with transaction 1; the real number goes in here, so that a
            // response fails for the reason in its row and not for a wrong transaction.
            fixed[2] = req[2];
            answer(fixed);
        }
        ASSERT_EQ(sdp_rig.app.size(), 1u) << r.name;
        auto *c = cfm<SDC_SERVICE_SEARCH_CFM_T>(0);
        EXPECT_EQ(c->type, SDC_SERVICE_SEARCH_CFM) << r.name;
        EXPECT_EQ(c->result, r.result) << r.name;
        EXPECT_EQ(c->error, r.error) << r.name;
        EXPECT_EQ(c->handles, nullptr) << r.name;
        for (void *p : sdp_rig.app) sdp_free_prim(p);
        sdp_rig.app.clear();
    }
}

// A peer announcing a list longer than 16 bits can state, and continuing
// as long as it is asked, gets no further request; a list of exactly that
// length is collected whole.
TEST_F(SdcClient, search_attribute_answers_are_bounded_to_what_the_total_can_say) {
    const Bytes more = {0x02, 0xAB, 0xCD};
    // Both heads use a four-byte length. The second announces 0x00010000 = 65536, the smallest
    // size that no longer fits a 16-bit total.
    for (const Bytes &head : {Bytes{0x37, 0xFF, 0xFF, 0xFF, 0xFF}, Bytes{0x37, 0x00, 0x01, 0x00, 0x00}}) {
        search_attr(600);
        Bytes req = bring_up();
        ASSERT_FALSE(req.empty());
        // 5 + 200 = 205 bytes, which still fits the single low byte used for the fragment's count
        // below.
        Bytes list = cat(head, Bytes(200, 0x08));
        EXPECT_EQ(answer(rsp(0x07, req[2], cat(cat({0x00, uint8_t(list.size())}, list), more))), Bytes{})
            << "asked for more of an answer it cannot hold";
        ASSERT_EQ(sdp_rig.app.size(), 1u);
        auto *c = cfm<SDC_SERVICE_SEARCH_ATTRIBUTE_CFM_T>(0);
        EXPECT_EQ(c->result, 25);
        EXPECT_EQ(c->list, nullptr);
        for (void *p : sdp_rig.app) sdp_free_prim(p);
        sdp_rig.app.clear();
    }

    search_attr(600);
    Bytes req = bring_up();
    // The largest list allowed: the outer header announces 65535 bytes, the inner record header
    // takes 3 of them, and 65532 are left for the record's content.
    const uint32_t record = 0xFFFF - 3;
    Bytes whole = {0x36, 0xFF, 0xFF, 0x36, uint8_t(record >> 8), uint8_t(record)};
    whole.resize(whole.size() + record, 0x08);
    size_t at = 0;
    // The list is 65538 bytes with both headers, so it takes 132 fragments, the last of 38 bytes.
    // Only the final one has an empty continuation, after which answer must return no further
    // request.
    for (int round = 0; at < whole.size(); round++) {
        ASSERT_FALSE(req.empty()) << "round " << round;
        size_t n = std::min<size_t>(500, whole.size() - at);
        Bytes fragment(whole.begin() + long(at), whole.begin() + long(at + n));
        at += n;
        Bytes tail = at < whole.size() ? more : Bytes{0x00};
        // Only the low transaction byte is copied and the high one sent as 0, which holds because
        // this test makes fewer than 256 requests.
        req = answer(rsp(0x07, req[2], cat(cat({uint8_t(n >> 8), uint8_t(n)}, fragment), tail)));
    }
    ASSERT_EQ(sdp_rig.app.size(), 1u);
    auto *c = cfm<SDC_SERVICE_SEARCH_ATTRIBUTE_CFM_T>(0);
    EXPECT_EQ(c->result, 0);
    EXPECT_EQ(c->total, 0xFFFF);
    EXPECT_EQ(c->length, record);
    EXPECT_EQ(c->more, 0);
}

TEST_F(SdcClient, invalid_and_unsendable_requests_are_refused_at_once) {
    Bytes long_pattern = {0x35, 0x2B};
    // 2 + 43 = 45 bytes of pattern. With 5 bytes of PDU header, 2 of record count and 1 of
    // continuation the request comes to 53, over the MTU of 48.
    for (int i = 0; i < 43; i++) long_pattern.push_back(i % 3 == 0 ? 0x19 : 0x11);
    struct Row {
        const char *name;
        Bytes pattern;
        uint16_t max;
        uint16_t result;
        bool connects;
    } rows[] = {
        {"pattern of 4 bytes", {0x35, 0x02, 0x19, 0x11}, 5, 21, false},
        {"pattern of 210 bytes", cat({0x36, 0x00, 0xCF}, Bytes(207, 0x08)), 5, 21, false},
        {"record count 0", kPattern, 0, 21, false},
        {"not a sequence", {0x19, 0x11, 0x01, 0x00, 0x00}, 5, 21, false},
        {"too long for mtu 48", long_pattern, 5, 27, true},
    };
    for (const Row &r : rows) {
        search(r.pattern, r.max);
        // This pattern passes the first checks, so the channel comes up before the request is
        // found too long. The client then disconnects, and the confirmation carries 27.
        if (r.connects) {
            std::vector<L2capSent> sent = sdp_rig_take();
            ASSERT_EQ(sent.size(), 1u);
            peer_connect_cfm(kCid, kPhone, 0);
            peer_config_ind(kCid, {}, 0);
            peer_config_cfm(kCid, 0, 0);
            run();
            sent = sdp_rig_take();
            ASSERT_FALSE(sent.empty());
            EXPECT_EQ(sent.back().type, L2CA_DISCONNECT_REQ) << r.name;
            peer_disconnect_cfm(kCid);
            run();
        } else {
            EXPECT_TRUE(sdp_rig_take().empty()) << r.name;
        }
        ASSERT_EQ(sdp_rig.app.size(), 1u) << r.name;
        EXPECT_EQ(cfm<SDC_SERVICE_SEARCH_CFM_T>(0)->result, r.result) << r.name;
        for (void *p : sdp_rig.app) sdp_free_prim(p);
        sdp_rig.app.clear();
    }
    // A second request while one runs is busy; the first goes on.
    search(kPattern, 10);
    search(kPattern, 10);
    // The refusal overtakes the running search, so it is at index 0 and the first search's
    // confirmation follows at index 1.
    ASSERT_EQ(sdp_rig.app.size(), 1u);
    EXPECT_EQ(cfm<SDC_SERVICE_SEARCH_CFM_T>(0)->result, 23);
    Bytes req = bring_up();
    ASSERT_FALSE(req.empty());
    answer(rsp(0x03, req[2], {0, 1, 0, 1, 0, 1, 0, 0, 0}));
    ASSERT_EQ(sdp_rig.app.size(), 2u);
    auto *c = cfm<SDC_SERVICE_SEARCH_CFM_T>(1);
    EXPECT_EQ(c->result, 0);
    ASSERT_EQ(c->records, 1);
    // Handles are passed on as the peer sent them, four bytes each with the high byte first.
    EXPECT_EQ(Bytes(c->handles, c->handles + 4), (Bytes{0, 1, 0, 0}));
}

TEST_F(SdcClient, open_search_keeps_the_channel_across_requests_until_the_last_close) {
    // Reduces the waiting confirmations to pairs of type and result, then frees and clears them,
    // so each check sees only what came since the last. The search confirmation has its result
    // read through its own type; the others share the common one.
    auto results = [&] {
        std::vector<std::pair<uint16_t, uint16_t>> r;
        for (void *p : sdp_rig.app) {
            auto *q = static_cast<SDC_QUEUE_RESULT_T *>(p);
            uint16_t value = q->type == SDC_SERVICE_SEARCH_CFM ? static_cast<SDC_SERVICE_SEARCH_CFM_T *>(p)->result
                                                                : q->result;
            r.push_back({q->type, value});
            sdp_free_prim(p);
        }
        sdp_rig.app.clear();
        return r;
    };
    using R = std::vector<std::pair<uint16_t, uint16_t>>;
    sdc_open_search_req(CM_QUEUE, &kPhone);
    run();
    EXPECT_EQ(sdp_rig_writes(sdp_rig_take()), std::vector<Bytes>{}) << "only the connect request";
    peer_connect_cfm(kCid, kPhone, 0);
    run();
    sdp_rig_take();
    peer_config_ind(kCid, {}, 0);
    peer_config_cfm(kCid, 0, 0);
    run();
    EXPECT_TRUE(sdp_rig_take().size() <= 1u);  // the answer to the peer's configuration
    EXPECT_EQ(results(), (R{{SDC_OPEN_SEARCH_CFM, 0}}));

    // The same requester and device again counts; another device is refused.
    sdc_open_search_req(CM_QUEUE, &kPhone);
    const BdAddr other = {0x654321, 0x78, 0x9ABC};
    sdc_open_search_req(CM_QUEUE, &other);
    run();
    // 3 confirms a repeated open by the same requester, and 1 refuses the other device. The
    // refused one doesn't count, so two closes are needed below.
    EXPECT_EQ(results(), (R{{SDC_OPEN_SEARCH_CFM, 3}, {SDC_OPEN_SEARCH_CFM, 1}}));

    // Two searches on the open channel, each delivered at once; it stays open.
    for (int i = 0; i < 2; i++) {
        search(kPattern, 10);
        // No bring_up here: the channel is already configured, and the request is written without
        // a connect.
        Bytes req = last_write();
        ASSERT_FALSE(req.empty());
        EXPECT_EQ(answer(rsp(0x03, req[2], {0, 1, 0, 1, 0, 1, 0, 0, 0})), Bytes{});
        EXPECT_EQ(results(), (R{{SDC_SERVICE_SEARCH_CFM, 0}})) << i;
    }
    // The first close leaves it open, the second closes it.
    sdc_close_search_req(CM_QUEUE);
    run();
    EXPECT_TRUE(sdp_rig_take().empty());
    sdc_close_search_req(CM_QUEUE);
    run();
    std::vector<L2capSent> sent = sdp_rig_take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, L2CA_DISCONNECT_REQ);
    // The requester hears of the close only when the peer has confirmed the disconnect.
    EXPECT_TRUE(results().empty());
    peer_disconnect_cfm(kCid);
    run();
    EXPECT_EQ(results(), (R{{SDC_CLOSE_SEARCH_IND, 1}}));

    // Failures: the connection, its configuration, the peer closing it.
    struct Row {
        const char *name;
        void (*drive)();
        R seen;
    } rows[] = {
        {"connection refused", [] { peer_connect_cfm(kCid, kPhone, 2); }, {{SDC_OPEN_SEARCH_CFM, 2}}},
        {"configuration refused",
         [] {
             peer_connect_cfm(kCid, kPhone, 0);
             peer_config_cfm(kCid, 1, 0);
             peer_disconnect_cfm(kCid);
         },
         {{SDC_OPEN_SEARCH_CFM, 2}}},
        {"closed by the peer",
         [] {
             peer_connect_cfm(kCid, kPhone, 0);
             peer_config_ind(kCid, {}, 0);
             peer_config_cfm(kCid, 0, 0);
             peer_disconnect_ind(kCid, 4);
         },
         {{SDC_OPEN_SEARCH_CFM, 0}, {SDC_CLOSE_SEARCH_IND, 1}}},
    };
    for (const Row &r : rows) {
        sdc_open_search_req(CM_QUEUE, &kPhone);
        run();
        r.drive();
        run();
        sdp_rig_take();
        EXPECT_EQ(results(), r.seen) << r.name;
        // the client is free again
        sdc_open_search_req(CM_QUEUE, &kPhone);
        run();
        sent = sdp_rig_take();
        ASSERT_FALSE(sent.empty()) << r.name;
        EXPECT_EQ(sent[0].type, L2CA_CONNECT_REQ) << r.name;
        peer_connect_cfm(kCid, kPhone, 2);
        run();
        sdp_rig_take();
        // Called only to free and drop the confirmation of that refused connection.
        results();
    }
}

TEST_F(SdcClient, attribute_request_client_mtu_and_cancel) {
    // The client's MTU: below 48 ignored; 96 asked for in the configuration.
    sdc_config_req(40);
    sdc_config_req(96);
    run();
    uint8_t *list = heap(kList);
    sdc_service_attribute_req(CM_QUEUE, &kPhone, 0x10002, uint16_t(kList.size()), list, 200);
    run();
    std::vector<L2capSent> sent = sdp_rig_take();
    ASSERT_EQ(sent.size(), 1u);
    peer_connect_cfm(kCid, kPhone, 0);
    run();
    sent = sdp_rig_take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, L2CA_CONFIG_REQ);
    EXPECT_EQ(sent[0].mtu, 96);
    peer_config_ind(kCid, {}, 0);
    peer_config_cfm(kCid, 0, 0);
    run();
    // Handle, the byte count cut to what fits the MTU (96 - 10), the list.
    Bytes req = last_write();
    // The parameters are 0x0E = 14 bytes: 4 of handle, 2 of byte count, 7 of list and 1 of
    // continuation. The 200 bytes asked for become 96 - 10 = 86 = 0x56.
    EXPECT_EQ(req, cat(cat({0x04, 0x00, req[2], 0x00, 0x0E, 0x00, 0x01, 0x00, 0x02, 0x00, 0x56}, kList), {0x00}));
    const Bytes attrs = {0x35, 0x05, 0x09, 0x00, 0x01, 0x35, 0x00};
    EXPECT_EQ(answer(rsp(0x05, req[2], cat(cat({0x00, uint8_t(attrs.size())}, attrs), {0x00}))), Bytes{});
    ASSERT_EQ(sdp_rig.app.size(), 1u);
    auto *c = cfm<SDC_SERVICE_ATTRIBUTE_CFM_T>(0);
    EXPECT_EQ(c->type, SDC_SERVICE_ATTRIBUTE_CFM);
    EXPECT_EQ(c->result, 0);
    // The attribute list's content, its sequence header removed.
    ASSERT_EQ(c->length, attrs.size() - 2);
    EXPECT_EQ(Bytes(c->list, c->list + c->length), Bytes(attrs.begin() + 2, attrs.end()));
    for (void *p : sdp_rig.app) sdp_free_prim(p);
    sdp_rig.app.clear();

    // The MTU is kept across requests until set again.
    sdc_config_req(48);
    run();
    // The requester cancels a search waiting for its answer: result 29, the channel closes.
    search(kPattern, 10);
    // bring_up expects 48 in the configuration, so it also checks that the MTU of 96 was replaced.
    req = bring_up();
    ASSERT_FALSE(req.empty());
    auto *stop = static_cast<SDC_QUEUE_REQ_T *>(sched_zalloc(sizeof(SDC_QUEUE_REQ_T)));
    stop->type = SDC_TERMINATE_PRIMITIVE_REQ;
    stop->queue = CM_QUEUE;
    sched_post(SDC_QUEUE, SDP_PRIM, stop);
    run();
    sent = sdp_rig_take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].type, L2CA_DISCONNECT_REQ);
    peer_disconnect_cfm(kCid);
    run();
    // One confirmation in all: the cancel has none of its own and ends the search with the
    // search's usual confirmation type.
    ASSERT_EQ(sdp_rig.app.size(), 1u);
    EXPECT_EQ(cfm<SDC_SERVICE_SEARCH_CFM_T>(0)->result, 29);
}

}  // namespace
