// The AAudio player library of the facade: loaded at Init when the Java
// host plays through AAudio, and kept for the life of the process.
#include "VirtualAudio.h"

#include <android/log.h>
#include <dlfcn.h>

namespace Pelix {

const char* const g_aaudioPlayerLibName = "libpelixaaudio.so";

void* VirtualAudio::g_aAduioPlayerObj = nullptr;
int (*VirtualAudio::g_aAudioInitPlayer)() = nullptr;
int (*VirtualAudio::g_aAudioSetParam)(int, int, int) = nullptr;
int (*VirtualAudio::g_aAudioWriteAudioData)(unsigned char*, int, int, int) = nullptr;
void (*VirtualAudio::g_aAaudioCloseAudioPlayer)() = nullptr;
void (*VirtualAudio::g_aAaudioClearPlayers)() = nullptr;

namespace {

constexpr char kTag[] = "VirtualAudio";

// Clears the handle and the entry points together, because after dlclose they would point into
// unmapped code. The facade tests the pointers for null before calling them.
void Forget() {
    VirtualAudio::g_aAduioPlayerObj = nullptr;
    VirtualAudio::g_aAudioInitPlayer = nullptr;
    VirtualAudio::g_aAudioSetParam = nullptr;
    VirtualAudio::g_aAudioWriteAudioData = nullptr;
    VirtualAudio::g_aAaudioCloseAudioPlayer = nullptr;
    VirtualAudio::g_aAaudioClearPlayers = nullptr;
}

template <typename Fn>
bool Find(void* lib, const char* name, Fn& out, const char* missing) {
    // Stored even when null, so the output does not keep an earlier address.
    out = reinterpret_cast<Fn>(dlsym(lib, name));
    if (out == nullptr) __android_log_print(ANDROID_LOG_ERROR, kTag, "%s", missing);
    return out != nullptr;
}

}  // namespace

bool VirtualAudio::LoadAAudioPlayerObject() const {
    if (g_aAduioPlayerObj != nullptr) return true;
    // RTLD_NOW resolves the library's symbols at load, so one that cannot be resolved fails here
    // and not during playback.
    void* lib = dlopen(g_aaudioPlayerLibName, RTLD_NOW);
    if (lib == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "vorn aaudio player object load fail.");
        return false;
    }
    g_aAduioPlayerObj = lib;
    // The chain stops at the first name not found. If WriteAudioData is missing, the two pointers
    // found before it are already set, which is why a failure unloads the library and forgets them
    // all.
    bool ok = Find(lib, "InitAAudioPlayer", g_aAudioInitPlayer, "vorn aaudio player load init fail") &&
              Find(lib, "SetAAudioParam", g_aAudioSetParam, "vorn aaudio player set param init fail") &&
              Find(lib, "WriteAudioData", g_aAudioWriteAudioData, "vorn aaudio player write init fail") &&
              Find(lib, "CloseAudioPlayer", g_aAaudioCloseAudioPlayer, "vorn aaudio player close init fail") &&
              Find(lib, "ClearAudioPlayers", g_aAaudioClearPlayers, "vorn aaudio player clear init fail");
    if (!ok) {
        dlclose(lib);
        Forget();
    }
    return ok;
}

int VirtualAudio::UninitAAudioPlayerObject() const {
    __android_log_print(ANDROID_LOG_INFO, kTag, "uninit aaudio player object.");
    if (g_aAduioPlayerObj == nullptr) return 0;
    // The pointers are dropped whatever dlclose returns; 0 means success, as it does when nothing
    // was loaded.
    int ret = dlclose(g_aAduioPlayerObj);
    Forget();
    return ret;
}

VirtualAudio::~VirtualAudio() {
    // Must come before the unload, since this function lives in the library.
    if (g_aAaudioClearPlayers != nullptr) g_aAaudioClearPlayers();
    UninitAAudioPlayerObject();
}

}  // namespace Pelix
