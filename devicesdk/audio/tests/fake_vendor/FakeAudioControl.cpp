/*
 * Keeps the list of recorded calls and the answers tests choose for the fake libraries. The list
 * is guarded by a mutex, while the switch and the answers are atomics that can be read without it.
 * Taking the calls empties the list.
 */
#include "FakeAudioControl.h"

#include <atomic>
#include <mutex>

namespace fake_audio {

namespace {
std::mutex g_lock;
std::vector<std::string> g_calls;
std::atomic<bool> g_recording{true};
std::atomic<int> g_createResult{0};
std::atomic<int> g_setParamResult{1};
}  // namespace

void Record(const std::string& line) {
    // Tested before the lock, so a call made while recording is off does not wait for it.
    if (!g_recording.load()) return;
    std::lock_guard<std::mutex> guard(g_lock);
    g_calls.push_back(line);
}

std::vector<std::string> TakeCalls() {
    std::lock_guard<std::mutex> guard(g_lock);
    std::vector<std::string> calls;
    calls.swap(g_calls);
    return calls;
}

void SetRecording(bool on) { g_recording.store(on); }
bool Recording() { return g_recording.load(); }
int CreateResult() { return g_createResult.load(); }
void SetCreateResult(int result) { g_createResult.store(result); }
int SetParamResult() { return g_setParamResult.load(); }
void SetSetParamResult(int result) { g_setParamResult.store(result); }

}  // namespace fake_audio
