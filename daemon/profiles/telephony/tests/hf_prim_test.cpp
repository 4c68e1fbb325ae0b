// Hands-free primitives: what each builder puts in its record, the AT texts
// of the text builders, who owns a text, and the release of the texts the
// upstream primitives carry.
#include <gtest/gtest.h>
#include <stddef.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "hf_prim.h"

namespace {

// Running balance of scheduler blocks, fed by the allocation hook. A test that ends with it at
// zero has given back the records and texts it took since SetUp.
int32_t g_blocks = 0;
void count_blocks(int32_t delta) { g_blocks += delta; }

class HfPrim : public ::testing::Test {
  protected:
    void SetUp() override {
        g_blocks = 0;
        sched_set_alloc_hook(count_blocks);
    }
    // The hook is global to the scheduler, so it comes out again here; otherwise allocations made
    // outside this fixture would go on changing the count.
    void TearDown() override { sched_set_alloc_hook(nullptr); }
};

// Frees a record the way a receiver does. The texts must go first, because the pointers to them
// lie inside the record that pfree gives back.
void release(void *record) {
    HfFreePrimitiveBuffers(record);
    pfree(record);
}

// The text has to come from the scheduler's heap, since the release frees it there and the hook
// counts it. The extra byte holds the terminator: "129" takes four bytes.
char *heap_text(const char *s) {
    auto *t = static_cast<char *>(sched_alloc(static_cast<uint32_t>(strlen(s) + 1)));
    strcpy(t, s);
    return t;
}

// A handler reads an extended record through the plain one for the common
// fields, so they must sit in the same places.
static_assert(offsetof(HF_AUDIO_EXT_REQ_T, selector) == offsetof(HF_AUDIO_REQ_T, selector));
static_assert(offsetof(HF_AUDIO_EXT_REQ_T, retx_effort) == offsetof(HF_AUDIO_REQ_T, retx_effort));
static_assert(offsetof(HF_AUDIO_EXT_IND_T, link_type) == offsetof(HF_AUDIO_IND_T, link_type));
static_assert(offsetof(HF_AUDIO_EXT_IND_T, selector) == offsetof(HF_AUDIO_IND_T, selector));

// Each row builds one request, compares its type and lets its own check cast the record to the
// matching struct. A request without parameters has an empty check. The block count is compared
// once after the loop, so a leak in any row shows there and not under the row's name.
TEST_F(HfPrim, builders_fill_their_records) {
    struct Case {
        const char *name;
        std::function<void *()> build;
        uint16_t type;
        std::function<void(void *)> check;
    };
    const std::vector<Case> cases = {
        {"activate ext", [] { return HfActivateExtReqBuild(0x17, 127, 1); }, HF_ACTIVATE_EXT_REQ,
         [](void *p) {
             auto *r = static_cast<HF_ACTIVATE_REQ_T *>(p);
             EXPECT_EQ(r->app_queue, 0x17);
             EXPECT_EQ(r->features, 127u);
             EXPECT_EQ(r->hs_volume_control, 1u);
         }},
        {"service connect", [] { return HfServiceConnectReqBuild(0x123456, 0x9ABC0078); }, HF_SERVICE_CONNECT_REQ,
         [](void *p) {
             auto *r = static_cast<HF_SERVICE_CONNECT_REQ_T *>(p);
             // The address arrives as two words. The first is the lap; in the second, 0x9ABC0078,
             // the upper half is the nap 0x9ABC and the lowest byte is the uap 0x78.
             EXPECT_EQ(r->bd_addr.lap, 0x123456u);
             EXPECT_EQ(r->bd_addr.uap, 0x78);
             EXPECT_EQ(r->bd_addr.nap, 0x9ABC);
         }},
        {"disconnect", [] { return HfDisconnectReqBuild(1); }, HF_DISCONNECT_REQ,
         [](void *p) { EXPECT_EQ(static_cast<HF_SELECTOR_REQ_T *>(p)->selector, 1); }},
        {"call end", [] { return HfCallEndReqBuild(); }, HF_CALL_END_REQ, [](void *) {}},
        {"answer", [] { return HfAnswerReqBuild(1); }, HF_ANSWER_REQ,
         [](void *p) { EXPECT_EQ(static_cast<HF_SELECTOR_REQ_T *>(p)->selector, 1); }},
        {"audio accept", [] { return HfAudioAcceptResBuild(1, 0xFF, 0x02); }, HF_AUDIO_ACCEPT_RES,
         [](void *p) {
             auto *r = static_cast<HF_AUDIO_ACCEPT_RES_T *>(p);
             EXPECT_EQ(r->selector, 1);
             // The two answers differ, so a builder that swapped them would fail here.
             EXPECT_EQ(r->answer1, 0xFF);
             EXPECT_EQ(r->answer2, 0x02);
         }},
        {"call handling", [] { return HfCallHandlingReqBuild(4, 12); }, HF_CALL_HANDLING_REQ,
         [](void *p) {
             auto *r = static_cast<HF_CALL_HANDLING_REQ_T *>(p);
             EXPECT_EQ(r->request, 4);
             EXPECT_EQ(r->call_index, 12);
         }},
        {"audio codec", [] { return HfAudioCodecReqBuild(0, 3); }, HF_AUDIO_CODEC_REQ,
         [](void *p) {
             auto *r = static_cast<HF_AUDIO_CODEC_REQ_T *>(p);
             EXPECT_EQ(r->connection, 0);
             EXPECT_EQ(r->codec, 3);
         }},
        {"read adpcm support", [] { return HfReadAdpcmSupportReqBuild(); }, HF_READ_ADPCM_SUPPORT_REQ,
         [](void *) {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        void *r = c.build();
        EXPECT_EQ(static_cast<Primitive *>(r)->type, c.type);
        c.check(r);
        release(r);
    }
    EXPECT_EQ(g_blocks, 0);
}

TEST_F(HfPrim, text_builders_carry_their_at_line_with_the_length_without_the_terminator) {
    struct Case {
        std::function<HF_AT_CMD_REQ_T *()> build;
        std::string text;
        uint8_t selector;
    };
    const std::vector<Case> cases = {
        {[] { return HfCopsSetReqBuild('3', '0', 0); }, "AT+COPS=3,0\r", 0},
        {[] { return HfCopsQueryReqBuild(1); }, "AT+COPS?\r", 1},
        {[] { return HfClccReqBuild(0); }, "AT+CLCC\r", 0},
    };
    for (const Case &c : cases) {
        HF_AT_CMD_REQ_T *r = c.build();
        EXPECT_EQ(r->type, HF_AT_CMD_REQ);
        // This one is an ASSERT because the next lines read length bytes of the text and the byte
        // after them; with a wrong length they could read past the block.
        ASSERT_EQ(r->length, c.text.size()) << c.text;
        EXPECT_EQ(std::string(r->text, r->length), c.text);
        // The terminator lies just behind the counted bytes: "AT+CLCC\r" has length 8 and its zero
        // is at index 8.
        EXPECT_EQ(r->text[r->length], '\0') << c.text;
        EXPECT_EQ(r->selector, c.selector);
        release(r);
    }
    // The operator-format text keeps its twelve bytes whatever the characters.
    HF_AT_CMD_REQ_T *odd = HfCopsSetReqBuild('\0', '2', 0);
    // The zero character lands at index 8, right after "AT+COPS=", so a length taken with strlen
    // would be 8 instead of 12. The expected string is given its size explicitly for the same
    // reason.
    EXPECT_EQ(odd->length, 12);
    EXPECT_EQ(std::string(odd->text, odd->length), std::string("AT+COPS=\0,2\r", 12));
    release(odd);
    EXPECT_EQ(g_blocks, 0);
}

TEST_F(HfPrim, at_text_request_takes_over_the_callers_text) {
    char *text = heap_text("ATD123;\r");
    HF_AT_CMD_REQ_T *r = HfAtCmdReqBuild(8, text, 1);
    // Comparing the pointers shows that the record holds the caller's own block and not a copy.
    // After the build the caller must not free the text; releasing the record does it.
    EXPECT_EQ(r->text, text);
    EXPECT_EQ(r->length, 8);
    EXPECT_EQ(r->selector, 1);
    release(r);
    EXPECT_EQ(g_blocks, 0);
}

// Every primitive that carries a text hands it to the receiver, which
// frees it with the record; the others carry nothing.
TEST_F(HfPrim, release_frees_the_texts_each_upstream_primitive_carries) {
    auto *at = static_cast<HF_AT_CMD_IND_T *>(HfUpstreamAlloc(HF_AT_CMD_IND, sizeof(HF_AT_CMD_IND_T)));
    at->text = heap_text("+CLIP: \"123\",129");
    auto *clcc = static_cast<HF_CLCC_IND_T *>(HfUpstreamAlloc(HF_CLCC_IND, sizeof(HF_CLCC_IND_T)));
    // This record carries two separate texts, so a release that freed just one of them would leave
    // the balance off zero.
    clcc->number = heap_text("\"123\"");
    clcc->type_text = heap_text("129");
    auto *cnum = static_cast<HF_SUBSCRIBER_NUMBER_IND_T *>(
        HfUpstreamAlloc(HF_SUBSCRIBER_NUMBER_IND, sizeof(HF_SUBSCRIBER_NUMBER_IND_T)));
    cnum->number = heap_text("\"456\"");
    auto *cops = static_cast<HF_COPS_IND_T *>(HfUpstreamAlloc(HF_COPS_IND, sizeof(HF_COPS_IND_T)));
    cops->name = heap_text("\"Net\"");
    auto *ciev = static_cast<HF_CIEV_IND_T *>(HfUpstreamAlloc(HF_CIEV_IND, sizeof(HF_CIEV_IND_T)));
    EXPECT_EQ(ciev->type, HF_CIEV_IND);
    // Nothing has been written to this record since its allocation, so its name must already read
    // as an empty string.
    EXPECT_EQ(ciev->name[0], '\0');
    // The release gets an untyped pointer, so it has to find the texts from the type that
    // HfUpstreamAlloc stored. Five records and five texts go back here.
    for (void *p : std::vector<void *>{at, clcc, cnum, cops, ciev}) release(p);
    EXPECT_EQ(g_blocks, 0);
}

}  // namespace
