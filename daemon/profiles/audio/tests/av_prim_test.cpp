// AV primitives: what the builders put in the records, the RTP header of a
// media request, the buffers each record owns, and the result names.
#include <gtest/gtest.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "av_prim.h"

namespace {

// Balance of the deltas the allocator hook reports. It is shared by all tests of the fixture, so
// it means something only between SetUp and the end of one test, where 0 says that allocations and
// frees evened out.
int32_t g_blocks = 0;
void count_blocks(int32_t delta) { g_blocks += delta; }

// Counts the blocks the scheduler's allocator hands out while a test runs.
class AvPrim : public ::testing::Test {
  protected:
    // The balance is cleared before the hook goes in, so a test starts from 0 whatever the one
    // before it left.
    void SetUp() override {
        g_blocks = 0;
        sched_set_alloc_hook(count_blocks);
    }
    // Takes the hook out again, so that count_blocks is not called for allocations made outside
    // this fixture.
    void TearDown() override { sched_set_alloc_hook(nullptr); }
};

// Frees a record in two steps whose order matters: AvFreePrimitiveBuffers has to read the record
// to find the buffers it owns, so the record itself may go only afterwards. Callers must not touch
// the record or its buffers after this.
void release(void *record) {
    AvFreePrimitiveBuffers(record);
    pfree(record);
}

// The builder gets only the local role and works out the remote one. Roles 0 and 1 are each
// other's counterpart, and so are 2 and 3; the other values tried, 4 and 0xFFFF, give 0. The
// second address word packs two fields: 0xBEEF0077 has the NAP 0xBEEF in its upper 16 bits and the
// UAP 0x77 in its lowest byte, while the LAP is passed as a word of its own.
TEST_F(AvPrim, connect_request_derives_the_remote_role_and_splits_the_address_words) {
    const struct {
        uint16_t local;
        uint16_t remote;
    } cases[] = {{0, 1}, {1, 0}, {2, 3}, {3, 2}, {4, 0}, {0xFFFF, 0}};
    for (const auto &c : cases) {
        AV_CONNECT_REQ_T *r = AvConnectReqBuild(0x21, 0x123456, 0xBEEF0077, c.local);
        EXPECT_EQ(r->type, AV_CONNECT_REQ);
        EXPECT_EQ(r->queue, 0x21);
        EXPECT_EQ(r->bd_addr.lap, 0x123456u);
        EXPECT_EQ(r->bd_addr.uap, 0x77);
        EXPECT_EQ(r->bd_addr.nap, 0xBEEF);
        EXPECT_EQ(r->local_role, c.local);
        EXPECT_EQ(r->remote_role, c.remote) << "local role " << c.local;
        release(r);
    }
    // Checked after the loop, so a block left behind by any one of the cases shows up here.
    EXPECT_EQ(g_blocks, 0);
}

// Every builder that takes a list or a block copies it: the caller may
// reuse its buffer at once, and an empty list leaves no pointer behind.
TEST_F(AvPrim, builders_copy_what_they_are_given_and_carry_nothing_for_an_empty_list) {
    uint8_t bytes[6] = {1, 2, 3, 4, 5, 6};
    const AV_SEP_INFO_T seps[2] = {{1, 0, 0, 1}, {2, 1, 0, 0}};
    struct Case {
        const char *name;
        // For most cases n is the number of bytes or handles. The discover case needs whole
        // entries, so it passes n / 3 and its count function multiplies by 3 again: 6 becomes 2
        // entries and reads back as 6, and 0 stays 0.
        std::function<void *(uint8_t n)> build;
        std::function<const uint8_t *(void *)> owned;
        std::function<uint32_t(void *)> count;
    };
    // The lambdas capture bytes and seps by reference, so the list must not outlive this test
    // body. Several cases cast to the same struct because different responses share one record
    // layout.
    const std::vector<Case> cases = {
        {"set configuration req", [&](uint8_t n) { return AvSetConfigurationReqBuild(0, 1, 2, 3, n, bytes); },
         [](void *r) { return static_cast<AV_SET_CONFIGURATION_REQ_T *>(r)->caps; },
         [](void *r) { return static_cast<AV_SET_CONFIGURATION_REQ_T *>(r)->length; }},
        {"discover res", [&](uint8_t n) { return AvDiscoverResBuild(0, 1, n / 3, seps); },
         [](void *r) { return reinterpret_cast<const uint8_t *>(static_cast<AV_DISCOVER_RES_T *>(r)->list); },
         [](void *r) { return 3u * static_cast<AV_DISCOVER_RES_T *>(r)->count; }},
        {"get capabilities res", [&](uint8_t n) { return AvGetCapabilitiesResBuild(0, 1, n, bytes); },
         [](void *r) { return static_cast<AV_GET_CAPABILITIES_RES_T *>(r)->caps; },
         [](void *r) { return static_cast<AV_GET_CAPABILITIES_RES_T *>(r)->length; }},
        {"get configuration res", [&](uint8_t n) { return AvGetConfigurationResBuild(2, 1, n, bytes); },
         [](void *r) { return static_cast<AV_STREAM_RESULT_BLOCK_T *>(r)->data; },
         [](void *r) { return static_cast<AV_STREAM_RESULT_BLOCK_T *>(r)->length; }},
        {"security control res", [&](uint8_t n) { return AvSecurityControlResBuild(2, 1, n, bytes); },
         [](void *r) { return static_cast<AV_STREAM_RESULT_BLOCK_T *>(r)->data; },
         [](void *r) { return static_cast<AV_STREAM_RESULT_BLOCK_T *>(r)->length; }},
        {"start res", [&](uint8_t n) { return AvStartResBuild(1, n, bytes); },
         [](void *r) { return static_cast<AV_STREAM_LIST_RES_T *>(r)->list; },
         [](void *r) { return static_cast<AV_STREAM_LIST_RES_T *>(r)->count; }},
        {"suspend rej", [&](uint8_t n) { return AvSuspendRejBuild(3, 1, 0x31, n, bytes); },
         [](void *r) { return static_cast<AV_STREAM_LIST_RES_T *>(r)->list; },
         [](void *r) { return static_cast<AV_STREAM_LIST_RES_T *>(r)->count; }},
    };
    for (const Case &c : cases) {
        void *r = c.build(6);
        const uint8_t *copy = c.owned(r);
        // A fatal check, because the vectors below read through this pointer. The size gets the
        // same treatment, since it sets how far they read.
        ASSERT_NE(copy, nullptr) << c.name;
        EXPECT_NE(copy, bytes) << c.name;
        uint32_t n = c.count(r);
        ASSERT_EQ(n, 6u) << c.name;
        // A snapshot taken before the source changes. Comparing it with a second one shows whether
        // the record still looks into the caller's array.
        std::vector<uint8_t> seen(copy, copy + n);
        // Turns the first byte from 1 into 0xFE. A record that had kept the pointer to bytes would
        // show 0xFE in the second snapshot.
        bytes[0] ^= 0xFF;  // the caller reuses its buffer
        std::vector<uint8_t> after(copy, copy + n);
        EXPECT_EQ(seen, after) << c.name;
        // The same XOR a second time restores the 1, so the next case starts from unchanged input.
        bytes[0] ^= 0xFF;
        release(r);

        // The source pointer passed here is still valid and only the count is 0, so the null
        // pointer in the record has to come from the count. Releasing such a record also shows
        // that a null buffer is accepted.
        void *empty = c.build(0);
        EXPECT_EQ(c.owned(empty), nullptr) << c.name;
        EXPECT_EQ(c.count(empty), 0u) << c.name;
        release(empty);
    }
    EXPECT_EQ(g_blocks, 0);
}

// A reject carries the same primitive type as the matching accept; what tells them apart is the
// result field, which is 0 in the accepts checked here and an error code in the rejects. The
// records stay alive until the end and are freed together.
TEST_F(AvPrim, response_and_reject_builders_fill_their_fields) {
    auto *set_rej = AvSetConfigurationRejBuild(2, 5, AV_INSUFFICIENT_RESOURCES, 7);
    EXPECT_EQ(set_rej->type, AV_SET_CONFIGURATION_RES);
    EXPECT_EQ(set_rej->stream_handle, 2);
    EXPECT_EQ(set_rej->label, 5);
    EXPECT_EQ(set_rej->result, AV_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(set_rej->category, 7);
    auto *reconf = AvReconfigureResBuild(1, 9);
    EXPECT_EQ(reconf->type, AV_RECONFIGURE_RES);
    EXPECT_EQ(reconf->result, 0);
    auto *caps_rej = AvGetCapabilitiesRejBuild(1, 3, AV_BAD_ACP_SEID);
    EXPECT_EQ(caps_rej->type, AV_GET_CAPABILITIES_RES);
    EXPECT_EQ(caps_rej->result, AV_BAD_ACP_SEID);
    // A rejected request has no capabilities to report, so the pointer must be null for the
    // release at the end to have nothing to free.
    EXPECT_EQ(caps_rej->caps, nullptr);
    auto *conf_rej = AvGetConfigurationRejBuild(3, 4, AV_BAD_STATE);
    EXPECT_EQ(conf_rej->type, AV_GET_CONFIGURATION_RES);
    EXPECT_EQ(conf_rej->stream_handle, 3);
    EXPECT_EQ(conf_rej->result, AV_BAD_STATE);
    EXPECT_EQ(conf_rej->data, nullptr);
    uint8_t handles[2] = {0, 1};
    // The first argument is the stream that failed and ends up in failing_stream, while handles
    // lists the streams of the request. The list belongs to the record and is freed with it.
    auto *start_rej = AvStartRejBuild(1, 6, AV_BAD_STATE, 2, handles);
    EXPECT_EQ(start_rej->type, AV_START_RES);
    EXPECT_EQ(start_rej->failing_stream, 1);
    EXPECT_EQ(start_rej->label, 6);
    EXPECT_EQ(start_rej->result, AV_BAD_STATE);
    auto *open_rej = AvOpenRejBuild(2, 8, AV_BAD_STATE);
    EXPECT_EQ(open_rej->type, AV_OPEN_RES);
    EXPECT_EQ(open_rej->result, AV_BAD_STATE);
    auto *close_res = AvCloseResBuild(3, 9);
    EXPECT_EQ(close_res->type, AV_CLOSE_RES);
    EXPECT_EQ(close_res->stream_handle, 3);
    EXPECT_EQ(close_res->result, 0);
    auto *abort_res = AvAbortResBuild(1, 10);
    EXPECT_EQ(abort_res->type, AV_ABORT_RES);
    EXPECT_EQ(abort_res->label, 10);
    auto *caps_req = AvGetCapabilitiesReqBuild(2, 0x11, 12);
    EXPECT_EQ(caps_req->connection_id, 2);
    EXPECT_EQ(caps_req->acp_seid, 0x11);
    EXPECT_EQ(caps_req->label, 12);
    // The records have unrelated types, so they are gathered as void pointers. That is enough for
    // release, which finds the owned buffers from the record itself.
    for (void *r : std::vector<void *>{set_rej, reconf, caps_rej, conf_rej, start_rej, open_rej, close_res,
                                       abort_res, caps_req})
        release(r);
    EXPECT_EQ(g_blocks, 0);
}

// Byte 0 holds RTP version 2 as 0x80, plus 0x20 when padding is set, which gives 0xA0. Byte 1
// holds the marker in its top bit and the payload type in the lower seven: marker 1 with 0x7F
// gives 0xFF, marker 1 with 0 gives 0x80.
TEST_F(AvPrim, stream_data_request_writes_the_rtp_header_and_leaves_the_sequence_to_the_manager) {
    const struct {
        uint8_t padding, marker, payload_type;
        uint32_t timestamp;
        uint8_t byte0, byte1;
    } cases[] = {
        {0, 0, 96, 0x01020304, 0x80, 96},
        {1, 1, 0x7F, 0xFFFFFFFF, 0xA0, 0xFF},
        {0, 1, 0, 0, 0x80, 0x80},
    };
    for (const auto &c : cases) {
        // Sixteen bytes are a 12-byte RTP header and 4 bytes of media. The packet comes from the
        // scheduler's allocator because the record takes it over and later frees it.
        auto *packet = static_cast<uint8_t *>(sched_alloc(16));
        // A fill that is neither 0 nor a header value, so the zeros expected below prove that the
        // builder wrote them, and the last four bytes prove that it left the media alone.
        memset(packet, 0xEE, 16);
        AV_STREAM_DATA_REQ_T *r = AvStreamDataReqBuild(3, c.padding, c.marker, c.payload_type, c.timestamp, 16,
                                                       packet);
        EXPECT_EQ(r->type, AV_STREAM_DATA_REQ);
        EXPECT_EQ(r->stream_handle, 3);
        EXPECT_EQ(r->length, 16);
        ASSERT_EQ(r->packet, packet);  // taken over, not copied
        // Bytes 2 and 3 are the sequence number, still 0 at this stage. The timestamp follows with
        // its highest byte first, so 0x01020304 becomes 01 02 03 04. Of the four SSRC bytes the
        // first holds the stream handle, 3, and the rest are 0.
        const std::vector<uint8_t> want = {c.byte0, c.byte1, 0, 0,
                                           (uint8_t)(c.timestamp >> 24), (uint8_t)(c.timestamp >> 16),
                                           (uint8_t)(c.timestamp >> 8), (uint8_t)c.timestamp,
                                           3, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
        EXPECT_EQ(std::vector<uint8_t>(packet, packet + 16), want);
        // Frees the packet too, which is why the test has no separate pfree for it.
        release(r);
    }
    EXPECT_EQ(g_blocks, 0);
}

// Each primitive that owns a buffer gives it back through one call, so a
// receiver that only drops a record leaks nothing.
TEST_F(AvPrim, every_owned_buffer_is_released_with_its_record) {
    auto block = [] { return static_cast<uint8_t *>(sched_alloc(4)); };
    std::vector<void *> records;
    auto *set_ind = static_cast<AV_SET_CONFIGURATION_IND_T *>(
        AvUpstreamAlloc(AV_SET_CONFIGURATION_IND, sizeof(AV_SET_CONFIGURATION_IND_T)));
    set_ind->caps = block();
    records.push_back(set_ind);
    // These four types share the AV_STREAM_BLOCK_T layout, but each needs its own turn because the
    // type value is what distinguishes them at release.
    for (uint16_t type : {AV_RECONFIGURE_REQ, AV_SECURITY_CONTROL_REQ, AV_RECONFIGURE_IND,
                          AV_SECURITY_CONTROL_IND}) {
        auto *r = static_cast<AV_STREAM_BLOCK_T *>(AvUpstreamAlloc(type, sizeof(AV_STREAM_BLOCK_T)));
        r->data = block();
        records.push_back(r);
    }
    for (uint16_t type : {AV_START_REQ, AV_SUSPEND_REQ, AV_START_IND, AV_SUSPEND_IND}) {
        auto *r = static_cast<AV_STREAM_LIST_T *>(AvUpstreamAlloc(type, sizeof(AV_STREAM_LIST_T)));
        r->list = block();
        records.push_back(r);
    }
    for (uint16_t type : {AV_GET_CONFIGURATION_RES, AV_SECURITY_CONTROL_RES, AV_SECURITY_CONTROL_CFM}) {
        auto *r = static_cast<AV_STREAM_RESULT_BLOCK_T *>(AvUpstreamAlloc(type, sizeof(AV_STREAM_RESULT_BLOCK_T)));
        r->data = block();
        records.push_back(r);
    }
    for (uint16_t type : {AV_GET_CAPABILITIES_RES, AV_GET_CAPABILITIES_CFM}) {
        auto *r =
            static_cast<AV_GET_CAPABILITIES_RES_T *>(AvUpstreamAlloc(type, sizeof(AV_GET_CAPABILITIES_RES_T)));
        r->caps = block();
        records.push_back(r);
    }
    for (uint16_t type : {AV_DISCOVER_RES, AV_DISCOVER_CFM}) {
        auto *r = static_cast<AV_DISCOVER_RES_T *>(AvUpstreamAlloc(type, sizeof(AV_DISCOVER_RES_T)));
        // The cast only satisfies the field's type. The block is never read as entries here, just
        // freed.
        r->list = reinterpret_cast<AV_SEP_INFO_T *>(block());
        records.push_back(r);
    }
    for (uint16_t type : {AV_START_RES, AV_SUSPEND_RES}) {
        auto *r = static_cast<AV_STREAM_LIST_RES_T *>(AvUpstreamAlloc(type, sizeof(AV_STREAM_LIST_RES_T)));
        r->list = block();
        records.push_back(r);
    }
    auto *conf_cfm = static_cast<AV_GET_CONFIGURATION_CFM_T *>(
        AvUpstreamAlloc(AV_GET_CONFIGURATION_CFM, sizeof(AV_GET_CONFIGURATION_CFM_T)));
    conf_cfm->caps = block();
    records.push_back(conf_cfm);
    auto *data_ind = static_cast<AV_STREAM_DATA_IND_T *>(
        AvUpstreamAlloc(AV_STREAM_DATA_IND, sizeof(AV_STREAM_DATA_IND_T)));
    data_ind->packet = block();
    records.push_back(data_ind);
    records.push_back(AvStreamDataReqBuild(0, 0, 0, 96, 0, 4, block()));
    // The builder copies from data_ind->packet, so the two records own separate blocks. Sharing
    // one would free it twice in the loop below.
    records.push_back(AvSetConfigurationReqBuild(0, 0, 1, 2, 4, data_ind->packet));

    for (void *r : records) release(r);
    EXPECT_EQ(g_blocks, 0);
}

// The codes are not contiguous: 0x24 lies between named codes and still has no name, and 0 counts
// as undefined too. EXPECT_STREQ compares exactly, so the trailing space in two of the names is
// part of what is expected.
TEST(AvResultName, names_the_listed_codes_and_calls_every_other_code_undefined) {
    const struct {
        uint8_t code;
        const char *name;
    } cases[] = {
        {0x00, "UNDEFINED"},
        {0x01, "AV_BAD_HEADER_FORMAT"},
        {0x12, "AV_BAD_ACP_SEID"},
        {0x22, "AV_BAD_RECOVERY_TYPE"},
        {0x25, "AV_BAD_RECOVERY_FORMAT"},
        {0x28, "AV_BAD_MULTIPLEXING_FORMAT"},
        {0x24, "UNDEFINED"},
        {0x31, "AV_BAD_STATE"},
        {0x92, "AV_INVALID_ROLE"},
        {0x93, "UNDEFINED"},
        {0x9A, "UNDEFINED"},
        {0xC0, "AV_SIGNAL_TIMEOUT "},
        {0xCA, "AV_NOT_SUPPORTED_ALLOC_METHOD"},
        {0xDD, "AV_INVALID_BLOCK_LENGTH "},
        {0xDE, "UNDEFINED"},
        {0xE1, "AV_INVALID_CP_FORMAT"},
        {0xE5, "UNDEFINED"},
    };
    // The cast to int makes the message print a number, since a uint8_t would be streamed as a
    // character.
    for (const auto &c : cases) EXPECT_STREQ(AvResultName(c.code), c.name) << std::hex << int(c.code);
}

// A peer may reject with any byte; codes past the table must not read
// beyond it.
TEST(AvResultName, peer_codes_above_the_table_are_undefined) {
    // The counter is wider than a byte on purpose: a uint8_t would wrap from 0xFF to 0 and the
    // loop would never end.
    for (unsigned code = AV_RESULT_NAME_COUNT; code <= 0xFF; code++)
        EXPECT_STREQ(AvResultName(static_cast<uint8_t>(code)), "UNDEFINED") << code;
}

}  // namespace
