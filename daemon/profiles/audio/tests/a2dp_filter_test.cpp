// The filter chain's states and checks and the SBC filter's answers to the
// configuration questions, on the application's own chain.
#include <gtest/gtest.h>

#include <string>

#include "a2dp_rig.h"

namespace {

// Lists the states in chain order. In the usual chain of two, the first entry is the decoder's
// state and the second the terminator's.
std::vector<uint8_t> states() {
    std::vector<uint8_t> out;
    for (uint8_t i = 0; i < a2dp_instance->chain_length; i++) out.push_back(a2dp_instance->chain[i]->state);
    return out;
}

// Copies the block out and frees it, so the pointer must not be used afterwards. The block has to
// be one that pfree accepts, such as the answers the filter calls hand to their caller.
Bytes take(uint8_t *block, uint8_t length) {
    Bytes out(block, block + length);
    pfree(block);
    return out;
}

class FilterChain : public ::testing::Test {
protected:
    void SetUp() override {
        s = a2dp_rig_start();
        inst = a2dp_instance;
    }
    void TearDown() override { a2dp_rig_stop(s); }
    Scheduler *s = nullptr;
    A2DP_INSTANCE_T *inst = nullptr;
};

TEST_F(FilterChain, first_activation_builds_the_sink_chain_and_the_stack_reports_ready_a_second_after_start) {
    ASSERT_EQ(inst->chain_length, 2);
    EXPECT_STREQ(inst->chain[0]->name, "zrt_sbc_decoder");
    EXPECT_STREQ(inst->chain[1]->name, "zrt_sink_terminator");
    EXPECT_EQ(inst->chain[0]->kind, 0x18);
    EXPECT_EQ(inst->chain[1]->kind, 0x10);
    // A further activation confirm arrives before the second is up. The final comparison wants
    // exactly one call, so a repeated confirm must not lead to a second report.
    auto *again = a2dp_rig_prim<AV_RESULT_CFM_T>(AV_ACTIVATE_CFM);
    a2dp_rig_up(again);
    a2dp_rig_run(s);
    // The two advances reach 990,000 and then 1,010,000 microseconds, just short of and just past
    // one second.
    a2dp_rig_advance(s, 990000);
    EXPECT_TRUE(a2dp_rig.calls.empty());
    a2dp_rig_advance(s, 20000);
    EXPECT_EQ(a2dp_rig.calls, std::vector<std::string>{"stack ready"}) << "once";
}

// Four failures in a row yield only three new requests: the first three confirms each cause
// another try, the fourth finds none left.
TEST_F(FilterChain, failed_activation_is_retried_three_times_then_given_up) {
    for (int i = 0; i < 4; i++) {
        auto *cfm = a2dp_rig_prim<AV_RESULT_CFM_T>(AV_ACTIVATE_CFM);
        cfm->result = 0x93;
        a2dp_rig_up(cfm);
        a2dp_rig_run(s);
    }
    EXPECT_EQ(a2dp_rig_sent(AV_ACTIVATE_REQ).size(), 3u);
    EXPECT_EQ(inst->activation_retries, 0);
    EXPECT_EQ(inst->av_activated, 0);
}

// filtersRun from each state of a one-filter chain (the terminator).
struct RunCase {
    // State written straight into the filter before the run.
    uint8_t from;
    uint8_t opcode;
    // What filtersRun returns: 1 when the operation is allowed, 0 when it is refused.
    uint8_t result;
    // State expected afterwards. In the refused rows it equals the starting state.
    uint8_t to;
};
// Repeating an operation whose target state is already reached succeeds without a move, as with
// start on a started filter. Close takes a started filter straight to initialised. The last row
// passes a bare 6 instead of a named opcode and is refused.
constexpr RunCase kRuns[] = {
    {FILTER_IDLE, FILTER_INIT, 1, FILTER_INITIALISED},       {FILTER_INITIALISED, FILTER_INIT, 1, FILTER_INITIALISED},
    {FILTER_OPENED, FILTER_INIT, 0, FILTER_OPENED},          {FILTER_INITIALISED, FILTER_DEINIT, 1, FILTER_IDLE},
    {FILTER_IDLE, FILTER_DEINIT, 1, FILTER_IDLE},            {FILTER_STARTED, FILTER_DEINIT, 0, FILTER_STARTED},
    {FILTER_INITIALISED, FILTER_OPEN, 1, FILTER_OPENED},     {FILTER_OPENED, FILTER_OPEN, 1, FILTER_OPENED},
    {FILTER_IDLE, FILTER_OPEN, 0, FILTER_IDLE},              {FILTER_STARTED, FILTER_OPEN, 0, FILTER_STARTED},
    {FILTER_OPENED, FILTER_CLOSE, 1, FILTER_INITIALISED},    {FILTER_STARTED, FILTER_CLOSE, 1, FILTER_INITIALISED},
    {FILTER_INITIALISED, FILTER_CLOSE, 1, FILTER_INITIALISED}, {FILTER_IDLE, FILTER_CLOSE, 0, FILTER_IDLE},
    {FILTER_OPENED, FILTER_START, 1, FILTER_STARTED},        {FILTER_STARTED, FILTER_START, 1, FILTER_STARTED},
    {FILTER_INITIALISED, FILTER_START, 0, FILTER_INITIALISED}, {FILTER_STARTED, FILTER_STOP, 1, FILTER_OPENED},
    {FILTER_OPENED, FILTER_STOP, 1, FILTER_OPENED},          {FILTER_IDLE, FILTER_STOP, 0, FILTER_IDLE},
    {FILTER_OPENED, 6, 0, FILTER_OPENED},
};

TEST_F(FilterChain, each_operation_moves_the_filter_as_its_state_allows) {
    // The terminator stands in as the only filter, so each result is that of one filter and not of
    // the pair.
    AV_FILTER_T *saved = inst->chain[0];
    inst->chain[0] = inst->chain[1];
    inst->chain_length = 1;
    for (const RunCase &c : kRuns) {
        SCOPED_TRACE("from " + std::to_string(c.from) + " opcode " + std::to_string(c.opcode));
        // Forcing the state makes each row independent of the one before it.
        inst->chain[0]->state = c.from;
        EXPECT_EQ(filtersRun(inst, c.opcode), c.result);
        EXPECT_EQ(inst->chain[0]->state, c.to);
    }
    // The last row leaves the terminator opened. It goes back to idle, and the chain to its two
    // filters, before TearDown stops the rig with them.
    inst->chain[0]->state = FILTER_IDLE;
    inst->chain[0] = saved;
    inst->chain_length = 2;
}

TEST_F(FilterChain, open_on_a_started_chain_fails_at_the_decoder_and_leaves_the_terminator) {
    ASSERT_TRUE(filtersRun(inst, FILTER_INIT));
    ASSERT_TRUE(filtersRun(inst, FILTER_OPEN));
    ASSERT_TRUE(filtersRun(inst, FILTER_START));
    // The states are set apart by hand: the decoder stays started while the terminator is only
    // opened. Open is refused from started, so the run fails at the first filter.
    inst->chain[1]->state = FILTER_OPENED;
    EXPECT_FALSE(filtersRun(inst, FILTER_OPEN));
    EXPECT_EQ(states(), (std::vector<uint8_t>{FILTER_STARTED, FILTER_OPENED}));
    // Both filters have to be started again for the close that follows to take the whole chain
    // down together.
    inst->chain[1]->state = FILTER_STARTED;
    EXPECT_TRUE(filtersRun(inst, FILTER_CLOSE)) << "close stops first";
    EXPECT_EQ(states(), (std::vector<uint8_t>{FILTER_INITIALISED, FILTER_INITIALISED}));
    EXPECT_TRUE(filtersRun(inst, FILTER_DEINIT));
    // Slot 0 holds the decoder's instance, which deinit has to clear.
    EXPECT_EQ(inst->slots[0], nullptr);
}

TEST_F(FilterChain, a_chain_with_two_decoders_fails_the_check) {
    EXPECT_TRUE(filtersCheck(inst));
    // The same decoder in both places is enough to make two, and it also leaves the chain without
    // its terminator.
    inst->chain[1] = inst->chain[0];
    EXPECT_FALSE(filtersCheck(inst));
    // Puts the terminator back before TearDown runs on this chain.
    inst->chain[1] = &av_sink_terminator;
}

TEST_F(FilterChain, terminator_answers_1_when_the_decoder_hands_on_no_data) {
    EXPECT_EQ(av_sink_terminator.ops->process(1, inst, 1, nullptr, 0), 1);
    auto *data = static_cast<uint8_t *>(sched_alloc(4));
    // The block passes to the terminator with this call, so the test neither frees nor reads it
    // afterwards.
    EXPECT_EQ(av_sink_terminator.ops->process(1, inst, 1, data, 4), 0) << "and frees what it owns";
}

TEST_F(FilterChain, codec_questions_without_a_codec_filter_get_nothing) {
    // Only the terminator is left, so no filter in the chain can answer for a codec.
    inst->chain[0] = &av_sink_terminator;
    inst->chain_length = 1;
    // Starting from 9 shows that the call itself writes the 0.
    uint8_t length = 9;
    EXPECT_EQ(filtersGetCaps(inst, &length), nullptr);
    EXPECT_EQ(length, 0);
    const uint8_t element[8] = {7, 6, 0, 0, 0x21, 0x15, 2, 32};
    EXPECT_EQ(filtersSetConfig(inst, element, 0), 0xC1);
    // Restores the decoder and the length of two, which the rig's stop finds in TearDown.
    inst->chain[0] = &sbc_decoder_filter;
    inst->chain_length = 2;
}

// Runs the chain's init first, because that fills slot 0 with the SBC_FILTER_T that several tests
// cast and alter.
class SbcFilter : public FilterChain {
protected:
    void SetUp() override {
        FilterChain::SetUp();
        ASSERT_TRUE(filtersRun(inst, FILTER_INIT));
    }
};

TEST_F(SbcFilter, capabilities_offer_every_sbc_layout_with_bit_pool_2_to_32) {
    uint8_t length = 0;
    uint8_t *caps = filtersGetCaps(inst, &length);
    // Ten bytes: a two-byte element with no content, then the codec element, whose 6 counts the
    // bytes that follow it.
    EXPECT_EQ(take(caps, length), (Bytes{1, 0, 7, 6, 0, 0, 0xFF, 0xFF, 2, 32}));
}

TEST_F(SbcFilter, configuration_announces_the_pcm_format_on_the_control_socket) {
    auto *f = static_cast<SBC_FILTER_T *>(inst->slots[0]);
    // Without this the maximum of 53 would lie above the default of 32 and the configuration would
    // be refused.
    f->caps[3] = 53;  // a sink set up to offer bit pools up to 53
    const uint8_t element[8] = {7, 6, 0, 0, 0x21, 0x15, 2, 53};
    EXPECT_EQ(filtersSetConfig(inst, element, 0), 0);
    ASSERT_FALSE(a2dp_rig.control.empty());
    // The line carries three fields of eight hex digits: 0000ac44 is 44100 Hz, 00000002 two
    // channels and 00000010 sixteen bits.
    EXPECT_EQ(a2dp_rig.control.back(), "open0000ac440000000200000010\n");
    // With 16 blocks and 8 subbands a joint stereo frame takes 119 bytes at bit pool 53, about 328
    // kbit/s, and 117 at 52, about 322. So 52 is the largest that stays within the limit.
    EXPECT_EQ(f->bitpool, 52) << "324 kbit/s at 44.1 kHz";
    // The 13 bytes are the RTP header of 12 and the payload header of one. The division drops the
    // remainder, as only whole frames are packed.
    EXPECT_EQ(f->frames_per_packet, (672 - 13) / f->frame_length);
    uint8_t length = 0;
    uint8_t *config = filtersGetConfig(inst, &length);
    // The element read back keeps the configured range of 2 to 53, not the working bit pool of 52.
    // Its first information byte is 0x22 where 0x21 was set.
    EXPECT_EQ(take(config, length), (Bytes{7, 6, 0, 0, 0x22, 0x15, 2, 53}));
}

TEST_F(SbcFilter, configuration_of_another_codec_or_media_is_unsupported) {
    const uint8_t video[8] = {7, 6, 0x10, 0, 0x21, 0x15, 2, 53};
    const uint8_t mpeg[8] = {7, 6, 0, 1, 0x21, 0x15, 2, 53};
    const uint8_t short_element[4] = {7, 2, 0, 0};
    EXPECT_EQ(filtersSetConfig(inst, video, 0), 0x29);
    EXPECT_EQ(filtersSetConfig(inst, mpeg, 0), 0x29);
    EXPECT_EQ(filtersSetConfig(inst, short_element, 0), 0xC1) << "cut short, never read past the element";
    // None of the three refusals may have written an open line.
    EXPECT_TRUE(a2dp_rig.control.empty());
}

TEST_F(SbcFilter, configuration_outside_the_sinks_own_capabilities_is_refused_with_the_codec_error) {
    auto *f = static_cast<SBC_FILTER_T *>(inst->slots[0]);
    // A sink set up for 44.1 kHz joint stereo, 16 blocks, 8 subbands, loudness, bit pool 2 to 32.
    memcpy(f->caps, (const uint8_t[]){0x21, 0x15, 2, 32}, 4);
    // Each refused entry differs from the first in a single field, so its error code can be tied
    // to that field.
    const struct {
        const char *name;
        Bytes info;
        uint8_t error;
    } cases[] = {
        {"its own choice", {0x21, 0x15, 2, 32}, 0},
        {"48 kHz", {0x11, 0x15, 2, 32}, 0xC4},
        {"stereo", {0x22, 0x15, 2, 32}, 0xC6},
        {"4 subbands", {0x21, 0x19, 2, 32}, 0xC8},
        {"SNR", {0x21, 0x16, 2, 32}, 0xCA},
        {"8 blocks", {0x21, 0x45, 2, 32}, 0xDD},
        {"bit pool up to 53", {0x21, 0x15, 2, 53}, 0xCE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes element = {7, 6, 0, 0};
        element.insert(element.end(), c.info.begin(), c.info.end());
        // The accepted first case leaves an open line behind, which would fail the emptiness check
        // of the next case if it stayed.
        a2dp_rig.control.clear();
        EXPECT_EQ(filtersSetConfig(inst, element.data(), 0), c.error);
        EXPECT_EQ(a2dp_rig.control.empty(), c.error != 0) << "nothing opened for a refused choice";
    }
}

struct RemoteCase {
    const char *name;
    Bytes remote;  // codec information of the phone
    // Left empty when no configuration can be chosen.
    Bytes chosen;
};

TEST_F(SbcFilter, remote_capabilities_choose_one_of_each_field) {
    // The bit pool range runs from the larger minimum to the smaller maximum: 10 to 20 against 2
    // to 32 stays 10 to 20, while 40 to 53 would start at 40 and end at 32, so nothing is chosen.
    // For 0x6A a maximum of 44 picks 32 kHz, giving 0x42, and 53 picks 44.1 kHz, giving 0x22.
    const RemoteCase cases[] = {
        // The bit pool range is both ends' too: the sink offers 2 to 32.
        {"everything", {0xFF, 0xFF, 2, 53}, {0x11, 0x15, 2, 32}},
        {"the family that prefers 32 kHz", {0x6A, 0xFF, 2, 44}, {0x42, 0x15, 2, 32}},
        {"0x6A with another bit pool", {0x6A, 0xFF, 2, 53}, {0x22, 0x15, 2, 32}},
        {"44.1 kHz stereo, 8 blocks, 4 subbands, SNR", {0x22, 0x4A, 2, 32}, {0x22, 0x4A, 2, 32}},
        {"a narrower bit pool range", {0xFF, 0xFF, 10, 20}, {0x11, 0x15, 10, 20}},
        {"nothing in common but the bit pool", {0x00, 0x00, 2, 32}, {}},
        {"bit pools above the sink's", {0xFF, 0xFF, 40, 53}, {}},
    };
    for (const RemoteCase &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes element = {7, 6, 0, 0};
        element.insert(element.end(), c.remote.begin(), c.remote.end());
        uint8_t length = 9;
        uint8_t *chosen = filtersRemoteCaps(inst, element.data(), static_cast<uint16_t>(element.size()), &length);
        // A refusal returns no block, so there is nothing to take or free.
        if (c.chosen.empty()) {
            EXPECT_EQ(chosen, nullptr) << "no configuration";
            EXPECT_EQ(length, 0);
            continue;
        }
        ASSERT_NE(chosen, nullptr);
        Bytes want = {7, 6, 0, 0};
        want.insert(want.end(), c.chosen.begin(), c.chosen.end());
        EXPECT_EQ(take(chosen, length), want);
    }
    const Bytes video = {7, 6, 0x10, 0, 0xFF, 0xFF, 2, 53};
    uint8_t length = 9;
    EXPECT_EQ(filtersRemoteCaps(inst, video.data(), 8, &length), nullptr);
    EXPECT_EQ(length, 0);
}

TEST_F(SbcFilter, setup_texts_set_the_capabilities_and_the_layout) {
    auto *f = static_cast<SBC_FILTER_T *>(inst->slots[0]);
    const auto text = [](const char *t) {
        // Each text goes over in a scheduler block of its own, which the test does not free after
        // the call.
        char *copy = static_cast<char *>(sched_alloc(64));
        snprintf(copy, 64, "%s", t);
        return copy;
    };
    // The hex texts become the four capability bytes in order, so 0x35 is a maximum bit pool of
    // 53.
    EXPECT_EQ(f->descriptor->ops->setup(&inst->slots[0], 0, text("0x21 0x15 0x02 0x35")), 1);
    EXPECT_EQ(Bytes(f->caps, f->caps + 4), (Bytes{0x21, 0x15, 0x02, 0x35}));
    EXPECT_EQ(f->descriptor->ops->setup(&inst->slots[0], 3, text("44100")), 1);
    EXPECT_EQ(inst->pcm_rate, 44100);
    // 900 is above the limit and is cut to 672, yet the call still reports success.
    EXPECT_EQ(f->descriptor->ops->setup(&inst->slots[0], 9, text("900")), 1);
    EXPECT_EQ(inst->media_mtu, 672) << "the channel MTU at most";
    // Text that is not a number makes setup answer 0.
    EXPECT_EQ(f->descriptor->ops->setup(&inst->slots[0], 5, text("many")), 0);
}

}  // namespace
