/*
 * Checks the SDP element and UUID readers, the L2CAP configuration option code and the functions
 * that post SDP requests. The parser tests call the library directly, mostly with tables of raw
 * bytes and the expected verdict. The last test needs a scheduler: a recording task on SDC_QUEUE
 * collects the posted primitives, which the test then inspects and frees.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "dm_lib.h"
#include "l2ca_lib.h"
#include "sdp_elem.h"
#include "sdp_lib.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(SdpElem, header_and_content_must_fit_the_bytes_given) {
    struct Row {
        Bytes bytes;
        uint8_t ok, type, header;
        uint32_t size;
    } rows[] = {
        {{0x00}, 1, 0, 1, 0},                          // nil has no content
        {{0x08, 0x07}, 1, 1, 1, 1},                    // uint8
        {{0x09, 0x01}, 0, 1, 1, 2},                    // uint16 cut short
        {{0x1C}, 0, 3, 1, 16},                         // UUID128 with no bytes
        {{0x35, 0x02, 0x08, 0x01}, 1, 6, 2, 2},        // sequence, 8-bit length
        {{0x35, 0x03, 0x08, 0x01}, 0, 6, 2, 3},        // length past the end
        {{0x36, 0x00}, 0, 6, 3, 0},                    // 16-bit length header cut
        {{0x36, 0x00, 0x01, 0x00}, 1, 6, 3, 1},
        {{0x37, 0xFF, 0xFF, 0xFF, 0xFF, 0}, 0, 6, 5, 0xFFFFFFFF},  // would wrap a sum
        {{0x25, 0x01, 'a'}, 1, 4, 2, 1},
    };
    // The top five bits of the first byte give the type and the low three select the size. 0x35 is
    // type 6 with index 5, so one length byte follows and the header is 2 bytes. In the 0xFFFFFFFF
    // row, adding the 5-byte header in 32 bits would give 4, which seems to fit the 6 bytes
    // present, so the size has to be checked without that sum.
    for (const Row &r : rows) {
        SdpElem e{};
        EXPECT_EQ(sdp_elem_read(r.bytes.data(), (uint32_t)r.bytes.size(), &e), r.ok) << (int)r.bytes[0];
        // Fields are compared only for accepted elements; in refused rows the expected values just
        // describe the header.
        if (r.ok) {
            EXPECT_EQ(e.type, r.type);
            EXPECT_EQ(e.header, r.header);
            EXPECT_EQ(e.size, r.size);
        }
    }
    SdpElem e{};
    EXPECT_EQ(sdp_elem_read(nullptr, 0, &e), 0);
}

// A run is elements back to back that end exactly at the last byte; a record is also a series of
// pairs, each a uint16 id and a value. The pattern row is therefore a good run but no record,
// since it starts with a UUID. In the overrunning record the outer list holds 4 bytes, and the
// inner one claims 6 with only 2 left after its header.
TEST(SdpElem, runs_and_records_are_checked_for_exact_nesting) {
    struct Row {
        const char *name;
        Bytes bytes;
        uint8_t run, record;
    } rows[] = {
        {"pattern", {0x19, 0x11, 0x0B, 0x1A, 0, 0, 0x11, 0x0E}, 1, 0},
        {"type 9 element", {0x48, 0x01}, 0, 0},
        {"nested sequence overruns", {0x35, 0x03, 0x35, 0x04, 0x19, 0x11}, 0, 0},
        {"trailing byte", {0x19, 0x11, 0x0B, 0x08}, 0, 0},
        {"record pair", {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0B}, 1, 1},
        {"record with nested list",
         {0x09, 0x00, 0x04, 0x35, 0x08, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x03}, 1, 1},
        {"record nested list overruns",
         {0x09, 0x00, 0x04, 0x35, 0x04, 0x35, 0x06, 0x19, 0x01}, 0, 0},
        {"record id not uint16", {0x0A, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00}, 1, 0},
        {"record value cut", {0x09, 0x00, 0x01, 0x0A, 0x00}, 0, 0},
        {"record id with no value", {0x09, 0x00, 0x01}, 1, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(sdp_elems_wellformed(r.bytes.data(), (uint32_t)r.bytes.size(), 2), r.run) << r.name;
        EXPECT_EQ(sdp_record_wellformed(r.bytes.data(), (uint32_t)r.bytes.size()), r.record) << r.name;
    }
    // An empty record is refused, not treated as a record with no attributes.
    EXPECT_EQ(sdp_record_wellformed(nullptr, 0), 0);
}

// The input here is a whole element, so the length counts its header byte: 3 for a 16-bit UUID and
// 5 for a 32-bit one. The short value lands in the leading bytes of the base, with 0x110B in bytes
// 2 and 3, and both widths give the same result. Text elements and cut UUIDs return 0.
TEST(SdpElem, uuids_expand_onto_the_base_uuid) {
    uint8_t out[16];
    const Bytes u16 = {0x19, 0x11, 0x0B};
    ASSERT_EQ(sdp_uuid128(u16.data(), 3, out), 1);
    Bytes want(kSdpBaseUuid, kSdpBaseUuid + 16);
    want[2] = 0x11;
    want[3] = 0x0B;
    EXPECT_EQ(Bytes(out, out + 16), want);
    const Bytes u32 = {0x1A, 0x00, 0x00, 0x11, 0x0B};
    ASSERT_EQ(sdp_uuid128(u32.data(), 5, out), 1);
    EXPECT_EQ(Bytes(out, out + 16), want);
    const Bytes text = {0x25, 0x01, 'a'};
    EXPECT_EQ(sdp_uuid128(text.data(), 3, out), 0);
    EXPECT_EQ(sdp_uuid128(u16.data(), 2, out), 0);
}

// Unlike sdp_uuid128, this function takes the bare value without an element header. A result of 0
// means that no 16-bit form exists.
TEST(SdpLib, uuid_reduces_to_16_bits_only_on_the_base_uuid) {
    Bytes base(kSdpBaseUuid, kSdpBaseUuid + 16);
    base[2] = 0x11;
    base[3] = 0x0B;
    EXPECT_EQ(sdp_uuid_to_uuid16(base.data(), 16), 0x110B);
    // Flipping one bit in each of bytes 4 to 15 in turn shows that the whole tail is compared with
    // the base.
    for (int i = 4; i < 16; i++) {
        Bytes other = base;
        other[i] ^= 1;
        EXPECT_EQ(sdp_uuid_to_uuid16(other.data(), 16), 0) << i;
    }
    // Bytes 0 and 1 must be zero, because a larger value would lose its upper half when cut to 16
    // bits.
    Bytes high = base;
    high[1] = 1;
    EXPECT_EQ(sdp_uuid_to_uuid16(high.data(), 16), 0);
    const uint8_t u32[] = {0, 0, 0x11, 0x0E}, u32_high[] = {0, 1, 0x11, 0x0E}, u16[] = {0x12, 0x34};
    EXPECT_EQ(sdp_uuid_to_uuid16(u32, 4), 0x110E);
    EXPECT_EQ(sdp_uuid_to_uuid16(u32_high, 4), 0);
    EXPECT_EQ(sdp_uuid_to_uuid16(u16, 2), 0x1234);
    EXPECT_EQ(sdp_uuid_to_uuid16(u16, 3), 0);
}

// Each option is a type, a length and a little-endian value, so A0 02 is an MTU of 672. The top
// bit of the type marks a hint, which may be ignored: 0x80 is skipped without setting unknown,
// while 0x05 sets it and the check still succeeds. Known options need their exact length, and a
// second MTU fails the whole list.
TEST(SdpLib, config_option_check_accepts_hints_and_refuses_repeats) {
    struct Row {
        const char *name;
        Bytes options;
        uint8_t ok, unknown;
    } rows[] = {
        {"mtu", {0x01, 0x02, 0xA0, 0x02}, 1, 0},
        {"hint skipped silently", {0x80, 0x01, 0x00, 0x01, 0x02, 0x30, 0x00}, 1, 0},
        {"unknown flagged", {0x05, 0x01, 0x00}, 1, 1},
        {"second mtu", {0x01, 0x02, 0x30, 0x00, 0x01, 0x02, 0x30, 0x00}, 0, 0},
        {"mtu of length 1", {0x01, 0x01, 0x30, 0x00}, 0, 0},
        {"mtu cut", {0x01, 0x02, 0x30}, 0, 0},
        {"qos short", {0x03, 0x16, 0x00, 0x01}, 0, 0},
        {"unknown overruns", {0x05, 0x04, 0x00}, 0, 0},
        {"dangling byte", {0x01, 0x02, 0x30, 0x00, 0x05}, 0, 0},
    };
    for (const Row &r : rows) {
        const uint8_t *mtu = nullptr, *flush = nullptr, *qos = nullptr;
        uint8_t unknown = 0;
        EXPECT_EQ(l2ca_check_config_options(r.options.data(), (uint16_t)r.options.size(), &mtu, &flush,
                                            &qos, &unknown),
                  r.ok)
            << r.name;
        if (r.ok) {
            EXPECT_EQ(unknown, r.unknown) << r.name;
        }
    }
}

TEST(SdpLib, config_options_round_trip_through_build_and_parse) {
    uint8_t buf[L2CA_OPTIONS_MAX];
    L2capFlowSpec qos{};
    l2ca_default_flow_spec(&qos);
    uint16_t n = l2ca_build_config_options(buf, L2CA_OPTION_MTU | L2CA_OPTION_QOS, 48, &qos, 0);
    // Each option has a 2-byte header: the MTU adds 2 bytes of value and the flow specification
    // 22.
    EXPECT_EQ(n, 4 + 24);
    EXPECT_EQ(Bytes(buf, buf + 4), (Bytes{0x01, 0x02, 0x30, 0x00}));
    uint16_t present = 0, mtu = 0, flush = 0;
    L2capFlowSpec got{};
    EXPECT_EQ(l2ca_parse_config_options(buf, n, &present, &mtu, &got, &flush), 0);
    EXPECT_EQ(mtu, 48);
    EXPECT_EQ(got.latency, qos.latency);
    // The unknown option takes 3 bytes and the lone 0x02 at the end is 1 more, which together make
    // the return value. The MTU between them is still read as 0x0040, or 64, so an unknown option
    // is stepped over by its length.
    const uint8_t odd[] = {0x07, 0x01, 0x00, 0x01, 0x02, 0x40, 0x00, 0x02};
    EXPECT_EQ(l2ca_parse_config_options(odd, sizeof odd, &present, &mtu, &got, &flush), 3 + 1);
    EXPECT_EQ(mtu, 64);
}

// Records what reaches the SDP client queue.
std::vector<void *> g_posted;

// Payloads are kept, not freed, so the test owns them once they are in g_posted.
void sdc_recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(SDC_QUEUE, &event_class, &payload)) {
        EXPECT_EQ(event_class, SDP_PRIM);
        g_posted.push_back(payload);
    }
}

void register_sdc(Scheduler *s) { sched_register_task(&SDC_QUEUE, nullptr, nullptr, sdc_recorder, s, 0); }

TEST(SdpLib, builders_post_their_fields_to_the_client_queue) {
    g_posted.clear();
    Scheduler *s = sched_init_with_tasks(0, register_sdc);
    const BdAddr addr = {0x123456, 0x78, 0x9ABC};
    // These buffers are handed over with the requests: the checks below expect the very same
    // pointers in the primitives, and sdp_free_prim releases them. The test must not free them
    // itself.
    uint8_t *pattern = static_cast<uint8_t *>(sched_alloc(5));
    uint8_t *list = static_cast<uint8_t *>(sched_alloc(5));
    uint8_t *record = static_cast<uint8_t *>(sched_alloc(8));
    sdc_service_search_req(7, &addr, 5, pattern, 9);
    sdc_service_attribute_req(7, &addr, 0x10001, 5, list, 200);
    sdc_open_search_req(7, &addr);
    sdc_close_search_req(7);
    sdc_config_req(672);
    sds_register_req(7, record, 8);
    sds_unregister_req(7, 0x10002);
    sds_config_req(96);
    // Nothing is in g_posted until the scheduler has run the recorder. Entries arrive in call
    // order, which the indexes below depend on.
    sched_run_until_idle(s, 10);
    // This has to be an ASSERT, since the lines after it index up to element 7.
    ASSERT_EQ(g_posted.size(), 8u);
    auto *ss = static_cast<SDC_SERVICE_SEARCH_REQ_T *>(g_posted[0]);
    EXPECT_EQ(ss->type, SDC_SERVICE_SEARCH_REQ);
    EXPECT_EQ(ss->queue, 7);
    EXPECT_EQ(bd_addr_eq(&ss->bd_addr, &addr), 1);
    EXPECT_EQ(ss->pattern, pattern);
    EXPECT_EQ(ss->pattern_length, 5);
    EXPECT_EQ(ss->max_records, 9);
    auto *sa = static_cast<SDC_SERVICE_ATTRIBUTE_REQ_T *>(g_posted[1]);
    EXPECT_EQ(sa->handle, 0x10001u);
    EXPECT_EQ(sa->list, list);
    EXPECT_EQ(sa->max_bytes, 200);
    EXPECT_EQ(static_cast<SDC_OPEN_SEARCH_REQ_T *>(g_posted[2])->type, SDC_OPEN_SEARCH_REQ);
    EXPECT_EQ(static_cast<SDC_QUEUE_REQ_T *>(g_posted[3])->type, SDC_CLOSE_SEARCH_REQ);
    EXPECT_EQ(static_cast<SDP_CONFIG_REQ_T *>(g_posted[4])->mtu, 672);
    auto *reg = static_cast<SDS_REGISTER_REQ_T *>(g_posted[5]);
    EXPECT_EQ(reg->record, record);
    EXPECT_EQ(reg->length, 8);
    EXPECT_EQ(static_cast<SDS_UNREGISTER_REQ_T *>(g_posted[6])->handle, 0x10002u);
    auto *cfg = static_cast<SDP_CONFIG_REQ_T *>(g_posted[7]);
    EXPECT_EQ(cfg->type, SDS_CONFIG_REQ);
    EXPECT_EQ(cfg->mtu, 96);
    for (void *p : g_posted) sdp_free_prim(p);  // ASan shows a buffer left behind
    deinit_sched(s);
    free_sched(s);
}

}  // namespace
