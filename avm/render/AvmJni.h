#pragma once
// The AVM library's Java side: the bindings of the host class, the start
// requests that commands may set before Init, the library mutex, and the two
// up-calls into the host.

#include <GLES2/gl2.h>
#include <jni.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

struct AvmJniStateRec {
    jclass avmClass;  // global reference
    jmethodID notifyMethod;
    jmethodID loadTextureMethod;
    jmethodID unzipMethod;  // looked up, never called
    int32_t pictureModeRequest;
    int32_t screenPresetRequest;
    std::atomic<int32_t> initialised;
    std::mutex libraryMutex;
    float lumaSmoothed[8];
};
extern AvmJniStateRec AvmJniState;

extern JavaVM* gVmHandle;
extern int32_t cameraLayoutRequest;
extern int32_t screenWidthRequest, screenHeightRequest;

// Host up-calls, on any thread: the thread is attached for the call when it
// is not already. A Java exception is cleared and counts as failure.
void NotifySigFunc(int code);
// Non-zero when the host filled the texture from the picture at path.
int LoadTextureFunc(const char* path, GLuint texture, int kind);

// Longest files path the block holds, and the arrays the entries read.
constexpr size_t kMaxFilesPath = 255;
constexpr int kCalibPointCount = 96;
// Longest car name or package path SetCar takes.
constexpr size_t kMaxCarArgument = 511;
