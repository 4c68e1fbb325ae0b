#pragma once
// What the test vendor and AAudio libraries were called with, and what they
// answer. A library of its own, so that the fakes can be unloaded while the
// test keeps reading it.

#include <string>
#include <vector>

namespace fake_audio {

// The vendor object's results, one per slot.
constexpr int kSetParameterResult = 31;
constexpr int kWriteResult = 32;
constexpr int kCloseTrackResult = 33;
constexpr int kOpenRecordResult = 34;
constexpr int kReadResult = 35;
constexpr int kCloseRecordResult = 36;
constexpr char kCapability[] = "{\"codecs\":[7],\"profiles\":[]}";
// WriteAudioData answers the length plus this.
constexpr int kAAudioWriteBase = 5000;

void Record(const std::string& line);
std::vector<std::string> TakeCalls();
// Off for benches: calls are not recorded.
void SetRecording(bool on);
bool Recording();

int CreateResult();  // what CreateNativeAudioHandle returns (default 0)
void SetCreateResult(int result);
int SetParamResult();  // what SetAAudioParam returns (default 1)
void SetSetParamResult(int result);

}  // namespace fake_audio
