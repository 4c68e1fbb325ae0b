/*
 * Exercises the timer calls in real time, with callbacks that count into a shared array at the
 * index given when they were connected. The fixture zeroes the counts and opens a pool of three
 * timers before a test, and cleans the pool up afterwards. A timer is created, connected and then
 * armed, and the test polls until the expected count appears. That something does not fire is
 * shown by waiting for a later witness timer and then reading the other counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "tuvilo_ipc_utils.h"

namespace {

// Atomic because the counts change while the test thread is polling or asleep.
std::atomic<int> g_fired[4];

void count(bcm_timer_id, int arg) { ++g_fired[arg]; }

// Returns as soon as done() holds, so the ten seconds are spent only on failure. The steady clock
// keeps the limit unaffected by changes to the wall clock.
bool eventually(const std::function<bool()>& done) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Splits milliseconds so that tv_nsec stays below one second: 1500 gives 1 s and 500000000 ns. An
// interval of 0 makes the timer fire once.
itimerspec after(long ms, long every_ms = 0) {
    itimerspec s{};
    s.it_value.tv_sec = ms / 1000;
    s.it_value.tv_nsec = (ms % 1000) * 1000000;
    s.it_interval.tv_sec = every_ms / 1000;
    s.it_interval.tv_nsec = (every_ms % 1000) * 1000000;
    return s;
}

class BcmTimer : public ::testing::Test {
protected:
    bcm_timer_module_id module = nullptr;
    void SetUp() override {
        for (auto& f : g_fired) f = 0;
        ASSERT_EQ(0, bcm_timer_module_init(3, &module));
    }
    void TearDown() override { bcm_timer_module_cleanup(module); }
    bcm_timer_id timer(int arg) {
        bcm_timer_id t = nullptr;
        EXPECT_EQ(0, bcm_timer_create(module, &t));
        bcm_timer_connect(t, count, arg);
        return t;
    }
};

TEST_F(BcmTimer, timers_fire_in_expiry_order_and_periodic_ones_re_arm) {
    bcm_timer_id late = timer(0), early = timer(1), periodic = timer(2);
    auto l = after(60), e = after(5), p = after(2, 2);
    bcm_timer_settime(late, &l);
    bcm_timer_settime(early, &e);
    bcm_timer_settime(periodic, &p);
    ASSERT_TRUE(eventually([] { return g_fired[0] == 1; }));
    EXPECT_EQ(1, g_fired[1]);
    // About 30 periods fit in the 60 ms; asking for 3 leaves room for a slow machine.
    EXPECT_GE(g_fired[2], 3);
    bcm_timer_cancel(periodic);
    const int stopped = g_fired[2];
    // Arming the late timer again gives a second 60 ms window, in which a periodic timer still
    // running would add far more than one.
    bcm_timer_settime(late, &l);
    ASSERT_TRUE(eventually([] { return g_fired[0] == 2; }));
    EXPECT_LE(g_fired[2], stopped + 1);  // at most one already under way
}

TEST_F(BcmTimer, cancelled_and_zero_timers_do_not_fire) {
    bcm_timer_id cancelled = timer(0), zeroed = timer(1), witness = timer(2);
    auto soon = after(5), zero = after(0), later = after(40);
    bcm_timer_settime(cancelled, &soon);
    bcm_timer_cancel(cancelled);
    bcm_timer_settime(zeroed, &soon);
    bcm_timer_settime(zeroed, &zero);  // below 1 us cancels
    bcm_timer_settime(witness, &later);
    ASSERT_TRUE(eventually([] { return g_fired[2] == 1; }));
    EXPECT_EQ(0, g_fired[0]);
    EXPECT_EQ(0, g_fired[1]);
}

TEST_F(BcmTimer, a_disabled_module_holds_its_callbacks_until_enabled) {
    bcm_timer_module_id other = nullptr;
    // The witness needs a module of its own, since disabling the fixture's module would hold it
    // back too.
    ASSERT_EQ(0, bcm_timer_module_init(1, &other));
    bcm_timer_id held = timer(0), witness = nullptr;
    ASSERT_EQ(0, bcm_timer_create(other, &witness));
    bcm_timer_connect(witness, count, 1);
    bcm_timer_module_enable(module, 0);
    bcm_timer_module_enable(module, 0);  // nested
    auto soon = after(2), later = after(40);
    bcm_timer_settime(held, &soon);
    bcm_timer_settime(witness, &later);
    ASSERT_TRUE(eventually([] { return g_fired[1] == 1; }));
    EXPECT_EQ(0, g_fired[0]);
    bcm_timer_module_enable(module, 1);
    // One enable undoes one of the two disables, so the callback must stay held for another 40 ms.
    bcm_timer_settime(witness, &later);
    ASSERT_TRUE(eventually([] { return g_fired[1] == 2; }));
    EXPECT_EQ(0, g_fired[0]);
    bcm_timer_module_enable(module, 1);
    // The held timer is not armed again: its earlier expiry must be delivered late, not lost.
    EXPECT_TRUE(eventually([] { return g_fired[0] == 1; }));
    bcm_timer_module_cleanup(other);
}

TEST_F(BcmTimer, an_empty_pool_is_reported_and_deleted_timers_return_to_it) {
    bcm_timer_id a, b, c, d;
    ASSERT_EQ(0, bcm_timer_create(module, &a));
    ASSERT_EQ(0, bcm_timer_create(module, &b));
    ASSERT_EQ(0, bcm_timer_create(module, &c));
    EXPECT_EQ(-1, bcm_timer_create(module, &d));  // the process goes on
    EXPECT_EQ(0, bcm_timer_delete(b));
    EXPECT_EQ(0, bcm_timer_create(module, &d));
    EXPECT_EQ(-1, bcm_timer_gettime(a, nullptr));
    itimerspec src = after(1500, 250), dst{};
    EXPECT_EQ(0, bcm_timer_change_expirytime(&dst, &src));
    // The nanosecond fields come out in microseconds: 500000000 becomes 500000, and the interval's
    // 250000000 becomes 250000.
    EXPECT_EQ(500000, dst.it_value.tv_nsec);
    EXPECT_EQ(250000, dst.it_interval.tv_nsec);
}


// Stands outside the fixture, whose TearDown would clean up a module as well.
TEST(BcmTimerCleanup, a_callback_may_clean_up_its_own_module) {
    // The module's address does not fit an int argument: hand it over by a global.
    static bcm_timer_module_id m = nullptr;
    static std::atomic<bool> done{false};
    ASSERT_EQ(0, bcm_timer_module_init(1, &m));
    bcm_timer_id t;
    ASSERT_EQ(0, bcm_timer_create(m, &t));
    bcm_timer_connect(t, [](bcm_timer_id, int) {
        bcm_timer_module_cleanup(m);
        // Set after the cleanup returns, so a cleanup that waited for its own callback would show
        // as a timeout.
        done = true;
    }, 0);
    auto soon = after(1);
    bcm_timer_settime(t, &soon);
    EXPECT_TRUE(eventually([] { return done.load(); }));
}

}  // namespace
