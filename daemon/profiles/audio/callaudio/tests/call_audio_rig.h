#pragma once
// A call-audio session on a driven scheduler clock under a temporary root,
// with the mixer card in memory; the hook table records its calls.

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "call_audio.h"
#include "call_audio_neighbours.h"
#include "config_settings.h"
#include "driven_sched.h"
#include "fake_mixer_cards.h"
#include "test_root.h"

struct RecordingHooks {
    static inline int starts = 0;
    static inline int stops = 0;
    static inline int32_t start_result = 0;
    static int32_t start(uint32_t) {
        ++starts;
        return start_result;
    }
    static int32_t stop(uint32_t) {
        ++stops;
        return 0;
    }
    APM_HK_T table{};
    RecordingHooks() {
        starts = stops = 0;
        start_result = 0;
        table.start = start;
        table.stop = stop;
    }
};

class CallAudioRig : public ::testing::Test {
protected:
    TestRoot root;
    DrivenSched sched;
    FakeMixerCards mixer;

    // The audio threads read the clock while the test moves it.
    static inline std::atomic<uint64_t> now_us{0};
    static uint64_t clock() { return now_us.load(); }

    void SetUp() override {
        ASSERT_TRUE(root.make("call_audio"));
        now_us = 0;
        // Timers fire between tasks: one idle task keeps them running.
        sched.start([](Scheduler *s) {
            static QueueId idle_queue = 0xFFFF;
            sched_register_task(&idle_queue, nullptr, nullptr, [](void **) {}, s, 0);
        });
        sched_set_clock_source(clock);
        trelk_apply_gains(1, 1);
        g_neighbours.btdebug = 0;
        g_neighbours.audio_on = 1;
        g_neighbours.talking = 1;
        g_neighbours.call_another = 0;
    }
    void TearDown() override {
        apm_stop();
        ring_release();
        audio_threads_release();
        mixer_release();
        sched.stop();
        root.leave(HasFailure());
    }

    void set_property(const char *name, const char *value) {
        std::string dir = root.path() + "/data/property";
        ASSERT_EQ(0, system(("mkdir -p " + dir).c_str()));
        std::ofstream(dir + "/" + name) << value;
    }
    std::string log() const {
        std::ifstream f(root.path() + "/trelk.log");
        std::stringstream ss;
        ss << f.rdbuf();
        return ss.str();
    }
    int log_count(const std::string &needle) const {
        std::string text = log();
        int n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
        return n;
    }
    void advance_clock_us(uint64_t us) { now_us += us; }
    // Moves the clock in steps of step_ms, running the timers that fall due.
    void advance_ms(uint64_t ms, uint64_t step_ms = 20) {
        for (uint64_t done = 0; done < ms; done += step_ms) {
            now_us += step_ms * 1000;
            sched.run();
        }
    }
};

inline std::vector<int16_t> tone(size_t n, double hz, double amplitude, size_t start = 0) {
    std::vector<int16_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<int16_t>(std::lround(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i + start) / 8000.0)));
    return v;
}
