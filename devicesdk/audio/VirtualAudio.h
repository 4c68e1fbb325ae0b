#pragma once
// The audio facade: it picks the back end once at Init (the vendor native
// audio library when installed, else the Java host, with playback on the
// AAudio player when the host supports it) and routes every request.

#include "AudioRecords.h"

#include <jni.h>

#include <atomic>
#include <map>
#include <string>

namespace Pelix {

extern const char* const g_aaudioPlayerLibName;
constexpr jint kAudioJniVersion = 0x10006;

class VirtualAudio {
public:
    static VirtualAudio* GetInstance();
    ~VirtualAudio();

    int Init();
    int GetAudioTrackFormat();
    int GetAudioRecordFormat();
    int SetAudioParameter(std::string serviceId, int streamId, std::map<std::string, int> profiles);
    int WriteStreamBuffer(std::string serviceId, int streamId, VirtualStreamData buffer);
    int CloseAudioTrack(int streamId);
    int OpenAudioRecord(std::string serviceId, int streamId, int recordParam, std::map<std::string, int> profiles);
    int ReadStreamBuffer(std::string serviceId, int streamId, VirtualStreamData buffer);
    int CloseAudioRecord(int streamId);
    std::string GetAudioCapability();

    bool LoadAAudioPlayerObject() const;
    int UninitAAudioPlayerObject() const;

    // The AAudio player library and its entry points, or none.
    static void* g_aAduioPlayerObj;
    static int (*g_aAudioInitPlayer)();
    static int (*g_aAudioSetParam)(int sampleRate, int channel, int format);
    static int (*g_aAudioWriteAudioData)(unsigned char* data, int length, int reserved, int value);
    static void (*g_aAaudioCloseAudioPlayer)();
    static void (*g_aAaudioClearPlayers)();

private:
    VirtualAudio() = default;
    bool VendorRoute() const { return accessRes.load() == 0; }

    // Framework threads call at once: the route, flags and counters are atomics.
    std::atomic<int32_t> accessRes{-1};
    std::atomic<bool> aaudioSpeaker{false};
    std::atomic<bool> aaudioPlaying{false};
    std::atomic<int32_t> writeCount{0};
    std::atomic<int32_t> readCount{0};
    const std::string sampleRateKey = "sampleRate";
    const std::string channelKey = "channel";
    const std::string formatKey = "format";
    const std::string serviceTypeKey = "serviceType";
};

}  // namespace Pelix

// The framework's entry points, under plain names.
extern "C" {
int Init();
int GetAudioTrackFormat();
int GetAudioRecordFormat();
int SetAudioParameter(std::string serviceId, int32_t streamId, std::map<std::string, int> profiles);
int WriteStreamBuffer(std::string serviceId, int32_t streamId, VirtualStreamData buffer);
int CloseAudioTrack(int32_t streamId);
int OpenAudioRecord(std::string serviceId, int32_t streamId, int32_t recordParam, std::map<std::string, int> profiles);
int ReadStreamBuffer(std::string serviceId, int32_t streamId, VirtualStreamData buffer);
int CloseAudioRecord(int32_t streamId);
}
