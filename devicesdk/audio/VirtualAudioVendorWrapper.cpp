/*
 * Loads the vendor's shared library, asks its exported factory for a handler object and forwards
 * audio requests to that object. Init has to succeed first: it sets the library handle and the
 * handler together, and a failed factory step clears both. Each request therefore needs just one
 * null check on the handler, and without one it logs and returns a failure value of its own. The
 * JSON helper at the end stands apart and touches no shared state.
 */
#include "VirtualAudioVendorWrapper.h"

#include <android/log.h>
#include <dlfcn.h>
#include <platform/root_path.h>

namespace Pelix {

const char* const g_nativeAudioLibPath = "/usr/lib64/libpelixnativeaudio.so";

namespace {

constexpr char kTag[] = "VirtualAudioVendorWrapper";

#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, kTag, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)

}  // namespace

VirtualAudioVendorWrapper* VirtualAudioVendorWrapper::GetInstance() {
    // The static is initialised once even when threads race for it. The object is never deleted,
    // so no destructor unloads the library at exit under a thread still inside it.
    static VirtualAudioVendorWrapper* instance = new VirtualAudioVendorWrapper();
    return instance;
}

VirtualAudioVendorWrapper::~VirtualAudioVendorWrapper() {
    // The handler's code lives in the library, so its pointer is dropped along with the handle.
    if (lib != nullptr) dlclose(lib);
    lib = nullptr;
    nativeAudioHandler = nullptr;
}

int VirtualAudioVendorWrapper::Init() { return LoadVirtualAudioLib(); }

int VirtualAudioVendorWrapper::LoadVirtualAudioLib() {
    LOGI("load vendor so start");
    // RTLD_NOW resolves functions at load, so a library with an unresolved one fails here and not
    // in the middle of a later request.
    lib = dlopen(root_path(g_nativeAudioLibPath).c_str(), RTLD_NOW);
    if (lib == nullptr) {
        LOGE("\r\n libpelixnativeaudio.so not exist");
        return -1;
    }
    // The lookup uses the plain name, so the library has to export the factory unmangled. It
    // returns 0 on success and hands the object back through the pointer.
    auto create = reinterpret_cast<CreateNativeAudioHandleFn>(dlsym(lib, "CreateNativeAudioHandle"));
    bool ok = create != nullptr;
    if (!ok) {
        LOGE("dlsym vendor so handle fail");
    } else if (create(&nativeAudioHandler) != 0) {
        LOGE("init native audio handle fail");
        ok = false;
    }
    // A missing factory and a failing one both end here. The handler is reset too, because the
    // factory may have written it before failing and it would then point into unloaded code.
    if (!ok) {
        dlclose(lib);
        lib = nullptr;
        nativeAudioHandler = nullptr;
        return -1;
    }
    LOGI("native audio handle is: %p", static_cast<void*>(nativeAudioHandler));
    LOGI("load vendor so ok");
    return 0;
}

std::string VirtualAudioVendorWrapper::GetAudioCapability() {
    LOGI("start GetAudioCapability");
    if (nativeAudioHandler == nullptr) {
        LOGE("nativeAudioHandler is null, GetAudioCapability failed");
        return {};
    }
    return nativeAudioHandler->GetAudioCapability();
}

int VirtualAudioVendorWrapper::SetAudioParameter(std::string serviceId, int streamId,
                                                 std::map<std::string, int> profiles) {
    LOGI("start SetAudioParameter");
    if (nativeAudioHandler == nullptr) {
        LOGE("nativeAudioHandler is null, SetAudioParameter failed");
        return -1;
    }
    return nativeAudioHandler->SetAudioParameter(serviceId, streamId, profiles);
}

int VirtualAudioVendorWrapper::WriteStreamBuffer(std::string serviceId, int streamId, VirtualStreamData buffer) {
    if (nativeAudioHandler == nullptr) {
        LOGE("nativeAudioHandler is null, WriteStreamBuffer failed");
        // Without a handler both stream transfers answer 0, while setting parameters, opening a
        // record and closing a track answer -1.
        return 0;
    }
    return nativeAudioHandler->WriteStreamBuffer(serviceId, streamId, buffer);
}

int VirtualAudioVendorWrapper::CloseAudioTrack(int streamId) {
    LOGI("start CloseAudioTrack");
    if (nativeAudioHandler == nullptr) {
        LOGE("nativeAudioHandler is null, CloseAudioTrack failed");
        return -1;
    }
    return nativeAudioHandler->CloseAudioTrack(streamId);
}

int VirtualAudioVendorWrapper::OpenAudioRecord(std::string serviceId, int streamId, int recordParam,
                                               std::map<std::string, int> profiles) {
    LOGI("start OpenAudioRecord");
    if (nativeAudioHandler == nullptr) {
        LOGE("nativeAudioHandler is null, OpenAudioRecord failed");
        return -1;
    }
    return nativeAudioHandler->OpenAudioRecord(serviceId, streamId, recordParam, profiles);
}

int VirtualAudioVendorWrapper::ReadStreamBuffer(std::string serviceId, int streamId, VirtualStreamData buffer) {
    if (nativeAudioHandler == nullptr) {
        LOGE("nativeAudioHandler is null, ReadStreamBuffer failed");
        return 0;
    }
    return nativeAudioHandler->ReadStreamBuffer(serviceId, streamId, buffer);
}

int VirtualAudioVendorWrapper::CloseAudioRecord(int streamId) {
    LOGI("start CloseAudioRecord");
    if (nativeAudioHandler == nullptr) {
        LOGE("nativeAudioHandler is null, CloseAudioRecord failed");
        return 0;
    }
    return nativeAudioHandler->CloseAudioRecord(streamId);
}

// Codecs 1 and 2 with one profile of 48000, 2, 1 give
// {"codecs":[1,2],"profiles":[{"sampleRate":48000,"channel":2,"format":1}]}. Empty lists give [].
// Just numbers are inserted, so nothing needs escaping.
std::string VirtualAudioVendorWrapper::StructDataToJsonString(AudioCapability capability) {
    std::string text = "{\"codecs\":[";
    const char* sep = "";
    for (int32_t codec : capability.codecs) {
        text += sep + std::to_string(codec);
        sep = ",";
    }
    text += "],\"profiles\":[";
    // Reset, or the profiles would start with a comma whenever there was a codec.
    sep = "";
    for (const AudioProfile& p : capability.profiles) {
        text += sep;
        text += "{\"sampleRate\":" + std::to_string(p.sampleRate) + ",\"channel\":" + std::to_string(p.channel) +
                ",\"format\":" + std::to_string(p.format) + "}";
        sep = ",";
    }
    text += "]}";
    return text;
}

}  // namespace Pelix
