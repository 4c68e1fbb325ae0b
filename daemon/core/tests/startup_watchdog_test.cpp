// Watchdog decisions against scripted hands-free and audio states.
#include <gtest/gtest.h>

#include "av_api.h"
#include "hfp_api.h"
#include "scheduler.h"
#include "service_api.h"
#include "watchdog.h"

namespace {

// The defaults describe an idle stack, so a health check on an untouched fake sends a probe. A
// ready_after_sleeps of -1 means that no amount of sleeping raises the ready flag.
struct FakeStack {
    uint8_t sco = 2;
    uint8_t a2dp = 0;
    uint8_t streaming = 0;
    uint32_t connect = 0;
    int probes = 0;
    int cind = 0;
    int play_status = 0;
    int sleeps = 0;
    int ready_after_sleeps = -1;
};

FakeStack fake;

}  // namespace

volatile uint8_t g_bBtInitFlag = 0;

extern "C" uint8_t getHfpAudio_state(void) { return fake.sco; }
extern "C" uint8_t get_a2dp_state(void) { return fake.a2dp; }
extern "C" uint8_t get_streaming_state(void) { return fake.streaming; }
extern "C" uint32_t hfp_GetConnectState(void) { return fake.connect; }
// Only counts the request and never answers it, so g_localaddr_fail_count stays raised unless a
// test clears it.
extern "C" void pbap_readLocalBdAddr(void) { ++fake.probes; }
extern "C" void cind_sender(void) { ++fake.cind; }
extern "C" void avrcp_GetPlayStatus(void) { ++fake.play_status; }

namespace {

// Returns at once and ignores the duration, so the tests count turns instead of waiting. With
// ready_after_sleeps at 3, the third call sets the ready flag, as if the stack had come up during
// that sleep.
void counting_sleep(uint32_t) {
    ++fake.sleeps;
    if (fake.ready_after_sleeps >= 0 && fake.sleeps >= fake.ready_after_sleeps) {
        g_bBtInitFlag = 1;
    }
}

class Watchdog : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake and the watchdog's own counters are all globals, so both must be reset or one
        // test's failures would count towards the next test's limit.
        fake = FakeStack{};
        g_bBtInitFlag = 1;
        g_localaddr_fail_count = 0;
        g_watchdog_counter = 0;
        watchdog_set_sleep(counting_sleep);
    }
    void TearDown() override { watchdog_set_sleep(nullptr); }
};

TEST_F(Watchdog, waits_for_stack_ready_one_second_per_turn) {
    g_bBtInitFlag = 0;
    fake.ready_after_sleeps = 3;
    watchdog_wait_ready();
    EXPECT_EQ(fake.sleeps, 3);
}

TEST_F(Watchdog, exits_when_stack_not_ready_after_ten_turns) {
    g_bBtInitFlag = 0;
    // The statement runs in a child process, so its exit does not end the test run. The text is
    // matched against the child's stderr.
    EXPECT_EXIT(watchdog_wait_ready(), ::testing::ExitedWithCode(0),
                "because cur BT Init failed timeout");
}

struct HealthCase {
    const char *name;
    uint8_t sco, a2dp, streaming;
    uint32_t connect;
    bool probes;       // idle: asks for the local address
    bool counts_skip;  // busy and counted against the controller
};

// With both expectations false, the stack is busy in an accepted way: no probe goes out and
// neither counter moves.
class WatchdogHealth : public Watchdog, public ::testing::WithParamInterface<HealthCase> {};

TEST_P(WatchdogHealth, probes_when_idle_and_counts_only_stuck_connects) {
    const HealthCase &c = GetParam();
    fake.sco = c.sco;
    fake.a2dp = c.a2dp;
    fake.streaming = c.streaming;
    fake.connect = c.connect;
    watchdog_health_check();
    EXPECT_EQ(fake.probes, c.probes ? 1 : 0);
    EXPECT_EQ(g_localaddr_fail_count, c.probes ? 1u : 0u);
    EXPECT_EQ(g_watchdog_counter, c.counts_skip ? 1u : 0u);
}

// Only connect 2 counts as stuck; 3 is left alone. An open A2DP link without streaming still
// probes, while sco 1 holds the probe back.
INSTANTIATE_TEST_SUITE_P(
    States, WatchdogHealth,
    ::testing::Values(HealthCase{"idle", 2, 0, 0, 0, true, false},
                      HealthCase{"hf_connected", 2, 0, 0, 1, true, false},
                      HealthCase{"a2dp_up_not_streaming", 2, 1, 0, 1, true, false},
                      HealthCase{"call_audio_on", 1, 0, 0, 1, false, false},
                      HealthCase{"music_streaming", 2, 1, 1, 1, false, false},
                      HealthCase{"hf_connecting", 2, 0, 0, 2, false, true},
                      HealthCase{"hf_disconnecting", 2, 0, 0, 3, false, false}),
    [](const ::testing::TestParamInfo<HealthCase> &info) { return std::string(info.param.name); });

TEST_F(Watchdog, five_unanswered_probes_end_the_process) {
    for (int i = 0; i < 5; ++i) {
        watchdog_health_check();
    }
    EXPECT_EQ(fake.probes, 5);
    // The fifth check leaves the count at 5 and the sixth exits. The message prints unanswered
    // probes first, then stuck connects; its brackets are escaped because the pattern is a regular
    // expression.
    EXPECT_EXIT(watchdog_health_check(), ::testing::ExitedWithCode(0), "Cur Bt Is abort\\(5: 0\\)");
}

TEST_F(Watchdog, answered_probe_keeps_the_process) {
    for (int i = 0; i < 20; ++i) {
        watchdog_health_check();
        g_localaddr_fail_count = 0;  // the local address came back
    }
    EXPECT_EQ(fake.probes, 20);
}

TEST_F(Watchdog, nineteen_stuck_connect_checks_end_the_process) {
    fake.connect = 2;
    for (int i = 0; i < 19; ++i) {
        watchdog_health_check();
    }
    EXPECT_EQ(g_watchdog_counter, 19u);
    EXPECT_EXIT(watchdog_health_check(), ::testing::ExitedWithCode(0), "Cur Bt Is abort\\(0: 19\\)");
}

// Health checks fall on turns 5 and 10, giving two probes, and the indicator request on turn 10
// alone. Sleep and play status happen on every turn.
TEST_F(Watchdog, turns_check_health_every_fifth_and_indicators_every_tenth) {
    for (uint32_t turn = 1; turn <= 10; ++turn) {
        ASSERT_TRUE(watchdog_turn(turn));
    }
    EXPECT_EQ(fake.sleeps, 10);
    EXPECT_EQ(fake.play_status, 10);
    EXPECT_EQ(fake.probes, 2);
    EXPECT_EQ(fake.cind, 1);
}

// No sleep is counted, so the flag has to be tested before the turn sleeps.
TEST_F(Watchdog, thread_leaves_when_stack_no_longer_ready) {
    g_bBtInitFlag = 0;
    EXPECT_FALSE(watchdog_turn(1));
    EXPECT_EQ(fake.sleeps, 0);
}

}  // namespace
