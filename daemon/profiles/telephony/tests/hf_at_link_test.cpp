// The AT data path on a connected hands-free link: responses collected
// over frames and cut apart, their tokens, one credit per indication, AT
// text cut into frames each waiting for the last one's confirm, and the
// receive buffer's bound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hf_at_link.h"
#include "hf_conn_rig.h"

namespace {

using Lines = std::vector<std::string>;

// Drives a connected hands-free link through a rig that records traffic in both directions.
// Incoming frames are queued, the scheduler is run, and the tests compare what reached the
// application, what was sent to the phone and what is left in the link's state. The log keeps
// growing, so checks start from a remembered position; mark is taken after the connection is up,
// which keeps the set-up traffic out of the results.
struct Connected : ::testing::Test {
    void SetUp() override {
        s = hf_rig_start();
        hf_rig_connected(s);
        mark = hf_rig.log.size();
    }
    void TearDown() override { hf_rig_stop(s); }
    void frames(const Lines &pieces) {
        for (const std::string &p : pieces) hf_rig_data_ind(p);
        hf_rig_run(s);
    }
    Scheduler *s = nullptr;
    size_t mark = 0;
};

TEST_F(Connected, responses_are_cut_from_frames_as_they_become_whole) {
    struct Case {
        const char *name;
        // Each string is one data indication, so the size of this list is also the number of
        // credits expected back. The first row has two frames but three results, which shows that
        // credits do not follow results.
        Lines frames;
        Lines upstream;
    } cases[] = {
        {"a result split over two frames is parsed once", {"\r\n+CIEV: 2,1\r\n\r\nO", "K\r\n\r\nRING\r\n"},
         {"ciev call=1", "text OK 0", "ring 0"}},
        {"OK split after its letter O", {"\r\nO", "K\r\n"}, {"text OK 0"}},
        {"three results in one frame, in order", {"\r\n+CIEV: 3,1\r\n\r\nRING\r\n\r\nOK\r\n"},
         {"ciev callsetup=1", "ring 0", "text OK 0"}},
        {"a result without the leading pair is whole", {"OK\r\n"}, {"text OK 0"}},
        {"lower case results and gaps in keywords", {"\r\n+vgs=7\r\n\r\nring\r\n\r\n+c i e v : 1,0\r\n"},
         {"speaker 7 0", "ring 0", "ciev service=0"}},
        {"an unknown result reaches the application", {"\r\n+CLIP: \"5551234\",129\r\n"},
         {"text +CLIP: \"5551234\",129 0"}},
        {"index 0 names no indicator, an index past the last one gives none", {"\r\n+CIEV: 0,1\r\n\r\n+CIEV: 9,1\r\n"},
         {"ciev =1"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t from = hf_rig.log.size();
        const size_t credits = hf_rig_at(CM_QUEUE, CM_DATA_RES, from).size();
        frames(c.frames);
        EXPECT_EQ(hf_rig_upstream(from), c.upstream);
        // One credit back per indication, whole or not.
        EXPECT_EQ(hf_rig_at(CM_QUEUE, CM_DATA_RES, from).size() - credits, c.frames.size());
    }
}

// A result without a usable number gives -1. 2147483647 is the largest value that fits; one more
// turns the whole result into OTHER instead of wrapping. Blanks are skipped inside the "+"
// keywords, as in "+V G S", but "O K" is not OK, while "OKAY" is, since only the prefix is
// compared.
TEST(AtRecogniser, tokens_by_prefix_with_their_numbers) {
    struct Case {
        const char *text;
        uint8_t token;
        int32_t value;
    } cases[] = {
        // Numbers are read whole: gateways set feature bits above 13.
        {"\r\n+BRSF: 16367\r\n", HF_TOKEN_BRSF, 16367}, {"+BRSF: 2147483647", HF_TOKEN_BRSF, 2147483647},
        {"+BRSF: 2147483648", HF_TOKEN_OTHER, -1},     {"\r\n+BRSF: 871\r\n", HF_TOKEN_BRSF, 871},
        {"+BRSF:\r\n", HF_TOKEN_OTHER, -1},           {"+VGS: 00015", HF_TOKEN_VGS, 15},
        {"+VGM=12345\r\n", HF_TOKEN_VGM, 12345},      {"+BSIR: 10001", HF_TOKEN_BSIR, 10001},
        {"+CIND: (\"call\",(0,1))", HF_TOKEN_CIND_TEST, -1}, {"+CIND: 1,0", HF_TOKEN_CIND, -1},
        {"+VGM=12\r\n", HF_TOKEN_VGM, 12},            {"+V G S : 3", HF_TOKEN_VGS, 3},
        {"OKAY", HF_TOKEN_OK, -1},                    {"O K", HF_TOKEN_OTHER, -1},
        {"error", HF_TOKEN_ERROR, -1},                {"+CME ERROR: 30", HF_TOKEN_CME_ERROR, -1},
        {"+BSIR: 1", HF_TOKEN_BSIR, 1},               {"+CLCC: 1,1,4,0,0", HF_TOKEN_CLCC, -1},
        {"\t \r\n", HF_TOKEN_OTHER, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at 0, not -1, so that rows expecting -1 prove the recogniser wrote the value
        // itself.
        int32_t value = 0;
        EXPECT_EQ(HfAtRecognise(c.text, static_cast<uint16_t>(strlen(c.text)), &value), c.token);
        EXPECT_EQ(value, c.value);
    }
}

// Values too large for their field must not wrap into valid ones: 4294967298 is 2^32 + 2 and would
// become index 2, the call indicator, and 257 cut to eight bits would become 1. Most such results
// are dropped whole, but +COPS still reaches the application, with its first field 0 and its
// numbers zeroed.
TEST_F(Connected, numbers_of_results_are_read_whole_and_held_to_their_range) {
    // The rig's gateway describes service (0,1), call (0,1), callsetup (0-3).
    struct Case {
        const char *response;
        Lines upstream;
    } cases[] = {
        {"+CIEV: 2,1", {"ciev call=1"}},
        {"+CIEV: 3,3", {"ciev callsetup=3"}},
        // Once read as call 0: a hang-up the phone never reported.
        {"+CIEV: 2,256", {}},
        {"+CIEV: 3,4", {}},
        {"+CIEV: 2,99999999999", {}},
        {"+CIEV: 4294967298,1", {}},
        {"+CLCC: 12,1,4,0,0,\"5551234\",129", {"clcc 12 1 4 0 0"}},
        {"+CLCC: 256,1,4,0,0,\"5551234\",129", {}},
        {"+CME ERROR: 100", {"cme 100"}},
        {"+CME ERROR: 256", {}},
        {"+COPS: 0,10,\"Net\"", {"cops 1 0 10"}},
        {"+COPS: 300,0,\"Net\"", {"cops 0 0 0"}},
        {"+BSIR: 1", {"bsir 1"}},
        {"+BSIR: 257", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.response);
        const size_t from = hf_rig.log.size();
        frames({std::string("\r\n") + c.response + "\r\n"});
        EXPECT_EQ(hf_rig_upstream(from), c.upstream);
    }
}

TEST_F(Connected, long_text_leaves_in_frames_each_after_the_last_ones_confirm) {
    // The link's frame size is 127: 300 bytes leave as 127, 127 and 46.
    std::string text = "AT+";
    while (text.size() < 299) text += static_cast<char>('A' + text.size() % 26);
    // The carriage return is the 300th byte, so it travels at the end of the third frame.
    text += '\r';
    // The request carries this pointer, so the bytes are copied into scheduler memory instead of
    // pointing into the local string. The test does not free them after posting.
    auto *copy = static_cast<char *>(sched_alloc(300));
    memcpy(copy, text.data(), 300);
    hf_rig_post(HF_PRIM, HfAtCmdReqBuild(300, copy, HF_SELECTOR_HF));
    // Posted while the long text is still going out. ATA must wait its turn behind all three
    // frames, or it would land in the middle of the other command.
    hf_rig_post(HF_PRIM, HfAnswerReqBuild(HF_SELECTOR_HF));
    hf_rig_run(s);
    ASSERT_EQ(hf_rig_sent(mark), (Lines{text.substr(0, 127)}));
    hf_rig_data_cfm();
    hf_rig_run(s);
    ASSERT_EQ(hf_rig_sent(mark), (Lines{text.substr(0, 127), text.substr(127, 127)}));
    // Two confirms are queued at once: the first is for frame two and releases the last 46 bytes,
    // the second is for those and releases ATA.
    hf_rig_data_cfm();
    hf_rig_data_cfm();
    hf_rig_run(s);
    EXPECT_EQ(hf_rig_sent(mark), (Lines{text.substr(0, 127), text.substr(127, 127), text.substr(254), "ATA\r"}));
    // The answer's OK belongs to the manager's own ATA, not the application.
    frames({"\r\nOK\r\n", "\r\nOK\r\n"});
    EXPECT_EQ(hf_rig_upstream(mark), (Lines{"text OK 0"}));
}

TEST_F(Connected, bytes_that_never_end_a_line_are_dropped_past_the_bound) {
    const std::string chunk(1000, 'x');
    for (int i = 0; i < 4; i++) frames({chunk});
    // Four chunks without a line end are kept in full. The fifth would make 5000 bytes, and then
    // everything collected is dropped, not just the excess.
    EXPECT_EQ(hf_rig.hf_at.rx_length, 4000u);
    frames({chunk});
    EXPECT_EQ(hf_rig.hf_at.rx_length, 0u);
    // The buffer is given up along with its length, so the next frame has to start a new one.
    EXPECT_EQ(hf_rig.hf_at.rx_buffer, nullptr);
    // The link goes on with the next whole response.
    frames({"\r\nRING\r\n"});
    EXPECT_EQ(hf_rig_upstream(mark), (Lines{"ring 0"}));
}

// Results that belong to connection set-up have no effect once the link is up. The late +BRSF: 5
// is passed on as plain text and the stored features stay at 871, so a stray line cannot change
// what was agreed or move the link out of its connected state.
TEST_F(Connected, garbage_and_results_out_of_order_go_to_the_application_or_nowhere) {
    frames({std::string("\r\n\x01\x02\xff garbage\r\n", 15), "\r\n+BRSF: 5\r\n", "\r\n+CHLD: (0,1)\r\n", "\r\n\0\r\n"});
    EXPECT_EQ(hf_rig_upstream(mark), (Lines{"text \x01\x02\xff garbage 0", "text +BRSF: 5 0", "text +CHLD: (0,1) 0"}));
    EXPECT_EQ(hf_rig.hf.ag_features, 871u);
    EXPECT_EQ(hf_rig.hf.state, HF_CONN_CONNECTED);
}

}  // namespace
