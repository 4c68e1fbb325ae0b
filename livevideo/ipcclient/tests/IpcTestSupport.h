#pragma once
// The client in a Java VM of the test process (-Xcheck:jni), on stand-ins
// of its Java classes, with short waits and a clock the test may drive; the
// box played by the simulator in tools/box_sim.

#include <gtest/gtest.h>
#include <jni.h>

#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "BoxServer.h"
#include "IpcTiming.h"
#include "tuvilo_ipc_client.h"

namespace ipc_test {

// The folder HEADUNIT_ROOT names for this process (made before main).
const std::string& Root();
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& text);

template <typename Pred>
bool Eventually(Pred pred, int timeoutMs = 30000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A wall clock the test sets; GetCurSysTime reads it while installed.
struct DrivenClock {
    static std::atomic<int64_t> now;
    static int64_t Read() { return now.load(); }
    DrivenClock(int64_t start = 1'000'000) {
        now = start;
        ipc_timing().clock = Read;
    }
    ~DrivenClock() { ipc_timing().clock = nullptr; }
    void Advance(int64_t ms) { now += ms; }
};

// One call seen by Java or by the native callbacks: {kind, a, b, c}; kind 0
// connection report (a = connected), 1 command (a cmd, b index, c time).
using Call = std::array<int64_t, 4>;

class Client : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::vector<Call> JavaCalls();
    static std::vector<Call> NativeCalls();
    // Java's calls of one kind, in order.
    std::vector<Call> JavaCallsOf(int kind);
    int ConnReports(int connected);
    bool WaitConnected();
    JNIEnv* env = nullptr;
    jclass ipc = nullptr;
};

}  // namespace ipc_test
