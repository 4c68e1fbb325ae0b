/*
 * Routes playback and recording requests to one of three back ends. JNI_OnLoad prepares the Java
 * bridge when the library is loaded; Init then tests for the vendor library and, without it, asks
 * the Java host whether playback may use the AAudio player. Later requests read the stored route:
 * the vendor wrapper first, then for playback the AAudio player while its flag is on, then the
 * Java bridge. Until Init has run the route is not the vendor's, since accessRes starts at -1. The
 * extern "C" functions forward to the one instance.
 */
#include "VirtualAudio.h"

#include "VirtualAudioJni.h"
#include "VirtualAudioVendorWrapper.h"
#include "VornDfx.h"

#include <android/log.h>
#include <platform/root_path.h>
#include <string.h>
#include <unistd.h>

namespace Pelix {

namespace {

constexpr char kTag[] = "VirtualAudio";
// A 64-byte id passes and a 65-byte one is refused.
constexpr size_t kMaxServiceIdLen = 64;
// Only a profile map whose serviceType has this value is offered to the AAudio player.
constexpr int kAAudioServiceType = 3;


#define LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, kTag, __VA_ARGS__)
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, kTag, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)

// Counted to the first NUL, as a C caller's text would be.
bool ServiceIdTooLong(const std::string& serviceId) { return strlen(serviceId.c_str()) > kMaxServiceIdLen; }

}  // namespace

VirtualAudio* VirtualAudio::GetInstance() {
    static VirtualAudio* instance = new VirtualAudio();
    return instance;
}

int VirtualAudio::Init() {
    // The test asks only whether the file is readable. The 0 stored from it is what VendorRoute
    // compares against, and in that case the wrapper's own Init result is returned.
    int res = access(root_path(g_nativeAudioLibPath).c_str(), R_OK) == 0 ? 0 : -1;
    accessRes.store(res);
    LOGI("%s:accessRes is:%d", "Init", res);
    if (res == 0) return VirtualAudioVendorWrapper::GetInstance()->Init();

    AudioExtendedAttributes attributes;
    VirtualAudioJni::GetInstance()->GetAudioExtendedAttributes(attributes);
    aaudioSpeaker.store(attributes.aaudioSpeaker);
    if (!attributes.aaudioSpeaker) return 0;
    // A repeated Init keeps the library already loaded and only runs its init function again. If
    // loading fails the flag is cleared and Init still returns 0, as playback then goes to the
    // Java host.
    if (g_aAduioPlayerObj == nullptr && !LoadAAudioPlayerObject()) {
        aaudioSpeaker.store(false);
        return 0;
    }
    if (g_aAudioInitPlayer != nullptr) {
        g_aAudioInitPlayer();
    } else {
        aaudioSpeaker.store(false);
    }
    return 0;
}

int VirtualAudio::GetAudioTrackFormat() { return 1; }

int VirtualAudio::GetAudioRecordFormat() { return 1; }

int VirtualAudio::SetAudioParameter(std::string serviceId, int streamId, std::map<std::string, int> profiles) {
    LOGI("%s:start SetAudioParameter", "SetAudioParameter");
    if (ServiceIdTooLong(serviceId)) {
        LOGE("%s: serviceId is invalid", "SetAudioParameter");
        return -1;
    }
    if (VendorRoute()) return VirtualAudioVendorWrapper::GetInstance()->SetAudioParameter(serviceId, streamId, profiles);

    auto type = profiles.find(serviceTypeKey);
    if (aaudioSpeaker.load() && type != profiles.end() && type->second == kAAudioServiceType &&
        g_aAudioSetParam != nullptr) {
        // Missing keys go into the map as 0, and so reach the host too.
        int accepted = g_aAudioSetParam(profiles[sampleRateKey], profiles[channelKey], profiles[formatKey]);
        // A 0 from the player turns AAudio off for later writes too, until another Init. The Java
        // host gets the parameters whichever way this goes.
        if (accepted == 0) aaudioSpeaker.store(false);
        LOGI("support aaudio play %d aaudio spk %d", accepted != 0 ? 1 : 0, aaudioSpeaker.load() ? 1 : 0);
    }
    bool ok = VirtualAudioJni::GetInstance()->SetAudioParameter(serviceId, streamId, profiles);
    LOGI("%s:end SetAudioParameter", "SetAudioParameter");
    return ok ? 0 : -1;
}

int VirtualAudio::WriteStreamBuffer(std::string serviceId, int streamId, VirtualStreamData buffer) {
    if (ServiceIdTooLong(serviceId)) {
        LOGD("%s: serviceId is invalid", "WriteStreamBuffer");
        return -1;
    }
    // fetch_add returns the old value, so of several threads writing at once a single one sees 0
    // and logs the first packet. Counting comes before routing, so vendor writes count too.
    if (writeCount.fetch_add(1) == 0) PLogD(kPlogFirstPacketSend, nullptr, "XKID_VORN_MIC_FIRST_PACKET_SEND");
    if (VendorRoute()) return VirtualAudioVendorWrapper::GetInstance()->WriteStreamBuffer(serviceId, streamId, buffer);

    // Audio of another type goes to the Java host even while AAudio is on.
    if (aaudioSpeaker.load() && buffer.head != nullptr && buffer.head->type == 0 && g_aAudioWriteAudioData != nullptr) {
        // The player takes a pointer and a count: a negative count is no audio.
        if (buffer.head->length < 0) {
            LOGE("%s: length %d is invalid", "WriteStreamBuffer", buffer.head->length);
            return -1;
        }
        aaudioPlaying.store(true);
        int value = buffer.head->values.empty() ? 0 : buffer.head->values.front();
        return g_aAudioWriteAudioData(buffer.data, buffer.head->length, 0, value);
    }
    return VirtualAudioJni::GetInstance()->WriteStreamBuffer(serviceId, streamId, buffer);
}

int VirtualAudio::ReadStreamBuffer(std::string serviceId, int streamId, VirtualStreamData buffer) {
    if (ServiceIdTooLong(serviceId)) {
        LOGD("%s:serviceId is invalid", "ReadStreamBuffer");
        return -1;
    }
    if (readCount.fetch_add(1) == 0) PLogD(kPlogFirstPacketRecv, nullptr, "XKID_VORN_SPEAKER_FIRST_PACKET_RECV");
    if (VendorRoute()) return VirtualAudioVendorWrapper::GetInstance()->ReadStreamBuffer(serviceId, streamId, buffer);
    // The Java path answers 0 both for no data and for its failures, while an overlong id above
    // gives -1.
    return VirtualAudioJni::GetInstance()->ReadStreamBuffer(serviceId, streamId, buffer);
}

int VirtualAudio::OpenAudioRecord(std::string serviceId, int streamId, int recordParam,
                                  std::map<std::string, int> profiles) {
    LOGI("%s:start OpenAudioRecord", "OpenAudioRecord");
    if (ServiceIdTooLong(serviceId)) {
        LOGE("%s: serviceId is invalid", "OpenAudioRecord");
        return -1;
    }
    if (VendorRoute())
        return VirtualAudioVendorWrapper::GetInstance()->OpenAudioRecord(serviceId, streamId, recordParam, profiles);
    return VirtualAudioJni::GetInstance()->OpenAudioRecord(serviceId, streamId, recordParam, profiles) ? 0 : -1;
}

int VirtualAudio::CloseAudioTrack(int streamId) {
    LOGI("%s:start CloseAudioTrack", "CloseAudioTrack");
    if (VendorRoute()) return VirtualAudioVendorWrapper::GetInstance()->CloseAudioTrack(streamId);
    bool playing = true;
    // The exchange turns true to false in one step, so of two simultaneous closes one stops the
    // player and the other goes on to the Java host. So does a close with no AAudio write since
    // the last stop.
    if (aaudioSpeaker.load() && g_aAaudioCloseAudioPlayer != nullptr &&
        aaudioPlaying.compare_exchange_strong(playing, false)) {
        g_aAaudioCloseAudioPlayer();
        LOGI("stop aaudio play success");
        return 0;
    }
    return VirtualAudioJni::GetInstance()->CloseAudioTrack(streamId) ? 0 : -1;
}

int VirtualAudio::CloseAudioRecord(int streamId) {
    LOGI("%s:start CloseAudioRecord", "CloseAudioRecord");
    if (VendorRoute()) return VirtualAudioVendorWrapper::GetInstance()->CloseAudioRecord(streamId);
    return VirtualAudioJni::GetInstance()->CloseAudioRecord(streamId) ? 0 : -1;
}

std::string VirtualAudio::GetAudioCapability() {
    LOGI("start GetAudioCapability");
    if (VendorRoute()) return VirtualAudioVendorWrapper::GetInstance()->GetAudioCapability();
    return {};
}

}  // namespace Pelix

// C linkage only keeps these names plain: strings and maps still pass by value, so the caller must
// be C++ built against a compatible standard library.
extern "C" int Init() { return Pelix::VirtualAudio::GetInstance()->Init(); }

extern "C" int GetAudioTrackFormat() { return Pelix::VirtualAudio::GetInstance()->GetAudioTrackFormat(); }

extern "C" int GetAudioRecordFormat() { return Pelix::VirtualAudio::GetInstance()->GetAudioRecordFormat(); }

extern "C" int SetAudioParameter(std::string serviceId, int32_t streamId, std::map<std::string, int> profiles) {
    return Pelix::VirtualAudio::GetInstance()->SetAudioParameter(serviceId, streamId, profiles);
}

extern "C" int WriteStreamBuffer(std::string serviceId, int32_t streamId, VirtualStreamData buffer) {
    return Pelix::VirtualAudio::GetInstance()->WriteStreamBuffer(serviceId, streamId, buffer);
}

extern "C" int CloseAudioTrack(int32_t streamId) { return Pelix::VirtualAudio::GetInstance()->CloseAudioTrack(streamId); }

extern "C" int OpenAudioRecord(std::string serviceId, int32_t streamId, int32_t recordParam,
                               std::map<std::string, int> profiles) {
    return Pelix::VirtualAudio::GetInstance()->OpenAudioRecord(serviceId, streamId, recordParam, profiles);
}

extern "C" int ReadStreamBuffer(std::string serviceId, int32_t streamId, VirtualStreamData buffer) {
    return Pelix::VirtualAudio::GetInstance()->ReadStreamBuffer(serviceId, streamId, buffer);
}

extern "C" int CloseAudioRecord(int32_t streamId) { return Pelix::VirtualAudio::GetInstance()->CloseAudioRecord(streamId); }

extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void*) {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), Pelix::kAudioJniVersion) != JNI_OK || env == nullptr) return -1;
    ZueventInit(env);
    // Done here because FindClass in JNI_OnLoad searches with the class loader of the code loading
    // the library; on a thread attached from native code it would not find the app's classes. A
    // failed setup does not stop the load: the bridge then has no host object and its requests
    // fail.
    VirtualAudioJni::GetInstance()->Init(env);
    return Pelix::kAudioJniVersion;
}
