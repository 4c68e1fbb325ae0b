#include "TuviloLive.h"

#include <android/log.h>
#include <dlfcn.h>
#include <stdio.h>
#include <sys/time.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "OutputBuffer.h"
#include "tuvilo_ipc_client.h"

std::atomic<int64_t (*)()> gTuviloLiveClock{nullptr};

namespace {

constexpr char kTag[] = "TuviloAvm";
constexpr char kJavaClass[] = "com/velko/birdview/TuviloLive";
constexpr int kCameras = 8;
constexpr int kNoFramePauseMs = 20;
constexpr int kWindDownPauseMs = 100;
constexpr int kFpsFrames = 300;

#define LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, kTag, __VA_ARGS__)

int64_t now_ms() {
    if (auto clock = gTuviloLiveClock.load()) return clock();
    timeval tv{};
    gettimeofday(&tv, nullptr);
    return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

struct Stream {
    const char* output;
    int width, height, frameBytes;
    // Serialises the commands of this stream; held while an old pump is
    // joined, so a start never races the end of the pump before it.
    std::mutex commandLock;
    // The second at which the pump stops; 0 while it is not running.
    std::atomic<int64_t> stopTime{0};
    std::thread thread;
    // At unload a pump still running is ended, not left to the process.
    ~Stream() {
        stopTime = 0;
        if (thread.joinable()) thread.join();
    }
};

Stream gAvm{"AVM_LIVE", 768, 1280, 768 * 1280 * 3 / 2, {}, {}, {}};
Stream gCam{"CAM_LIVE", 1280, 720, 1280 * 720 * 3 / 2, {}, {}, {}};

std::atomic<OutputBufferInterface*> mOutoutInterface{nullptr};
std::atomic<int32_t> mCameraMask{0};
std::atomic<int32_t> mSurfaceFormat{0};
std::atomic<int32_t> mTuviloFormat{0};
std::atomic<int32_t> AVM_INDEX{-1};
std::atomic<int32_t> CAM_INDEX[kCameras] = {-1, -1, -1, -1, -1, -1, -1, -1};

void DataInputThread(Stream* stream, int dataIndex, OutputBufferInterface* table) {
    table->ActivateOutput(stream->output, 1);
    int64_t lastFrameSecond = 0;
    uint64_t counter = 0;
    int64_t measureStart = 0;
    for (;;) {
        // The decision to end and the clearing of the stop time are one
        // step: a start that extends the time in between wins.
        int64_t stop = stream->stopTime.load();
        if (stop == 0) break;
        if (lastFrameSecond >= stop) {
            if (stream->stopTime.compare_exchange_strong(stop, 0)) break;
            continue;
        }
        unsigned char* buffer = table->LockOutputBuffer(stream->output);
        if (buffer == nullptr) {
            usleep(kNoFramePauseMs * 1000);
            continue;
        }
        int64_t ms = now_ms();
        lastFrameSecond = ms / 1000;
        if (counter % kFpsFrames == 0) measureStart = ms;
        counter++;
        if (counter % kFpsFrames == 0) {
            double elapsed = (ms - measureStart) / 1000.0;
            LOGD("Tuvilo Push Frame FPS: %f", elapsed < 0.0001 ? 3000000.0 : kFpsFrames / elapsed);
        }
        // A padded buffer goes as it is laid out: its rows are the stride wide.
        const int stride = table->GetLockedStride != nullptr ? table->GetLockedStride(stream->output) : 0;
        const int width = stride > stream->width ? stride : stream->width;
        const int bytes = width == stream->width ? stream->frameBytes : width * stream->height * 3 / 2;
        PutYUVFrame(dataIndex, mTuviloFormat, width, stream->height, buffer, bytes, 1);
        table->UnlockOutputBuffer(stream->output);
    }
    table->ActivateOutput(stream->output, 0);
    while (table->LockOutputBuffer(stream->output) != nullptr) table->UnlockOutputBuffer(stream->output);
    usleep(kWindDownPauseMs * 1000);
}

// Starts the pump of a stopped stream, or gives a running one its new stop
// time. Returns whether it was running.
bool start_or_extend(Stream& s, int64_t newStop, int cameraIndex, int dataIndex) {
    OutputBufferInterface* table = mOutoutInterface.load();
    if (table == nullptr) {
        LOGD("no output table: start of %s refused", s.output);
        return false;
    }
    std::lock_guard<std::mutex> guard(s.commandLock);
    int64_t current = s.stopTime.load();
    while (current != 0) {
        if (s.stopTime.compare_exchange_weak(current, newStop)) return true;
    }
    // A pump that ended by itself is still joined before the next one.
    if (s.thread.joinable()) s.thread.join();
    table->SetupOutputBuffer(s.output, cameraIndex, s.width, s.height, mSurfaceFormat);
    if (cameraIndex >= 0) table->ChangeCameraIndex(s.output, cameraIndex);
    s.stopTime = newStop;
    s.thread = std::thread(DataInputThread, &s, dataIndex, table);
    return false;
}

void stop_stream(Stream& s) {
    std::lock_guard<std::mutex> guard(s.commandLock);
    // A pump that already ended by itself is only joined: no thread is
    // left behind.
    s.stopTime = 0;
    if (s.thread.joinable()) s.thread.join();
}

int camera_of(int dataIndex) {
    for (int i = 0; i < kCameras; i++) {
        if (CAM_INDEX[i] == dataIndex) return i;
    }
    return -1;
}

}  // namespace

OutputBufferInterface* TuviloLive_FindOutputTable(jlong handle) {
    // The renderer's table is the one of this process; it is found by name
    // at run time since the pump does not link the renderer.
    auto* table = static_cast<OutputBufferInterface*>(dlsym(RTLD_DEFAULT, "gOutputBufferInterface"));
    if (table == nullptr || handle != static_cast<jlong>(reinterpret_cast<uintptr_t>(table))) return nullptr;
    return table;
}

void TuviloLive_nativeInitialize(JNIEnv*, jclass, jlong outputInterface, jint cameraMask, jint surfaceFormat,
                                 jint tuviloFormat) {
    OutputBufferInterface* table = TuviloLive_FindOutputTable(outputInterface);
    if (table == nullptr) LOGD("nativeInitialize: 0x%llx is no output table", static_cast<unsigned long long>(outputInterface));
    mOutoutInterface = table;
    mCameraMask = cameraMask;
    mSurfaceFormat = surfaceFormat;
    mTuviloFormat = tuviloFormat;
    LOGD("nativeInitialize CameraMask %d  Surface %d Tuvilo %d", cameraMask, surfaceFormat, tuviloFormat);
}

void TuviloLive_nativeOnConnectStatus(JNIEnv*, jclass, jint connected) {
    if (connected == 1) {
        AVM_INDEX = getDataIndexByUniqueID("com.velko.avm360_AVM");
        LOGD("AVM Data Index %d", AVM_INDEX.load());
        for (int i = 0; i < kCameras; i++) {
            if (!(mCameraMask & (1 << i))) continue;
            char id[64];
            snprintf(id, sizeof id, "com.velko.avm360_CAM%d", i);
            CAM_INDEX[i] = getDataIndexByUniqueID(id);
            LOGD("Camera %d Data Index %d", i, CAM_INDEX[i].load());
        }
        return;
    }
    for (auto& index : CAM_INDEX) index = -1;
    AVM_INDEX = -1;
    if (OutputBufferInterface* table = mOutoutInterface.load()) {
        table->ActivateOutput("CAM_LIVE", 0);
        table->ActivateOutput("AVM_LIVE", 0);
    }
}

void TuviloLive_nativeOnServerCmd(JNIEnv*, jclass, jint cmd, jint dataIndex, jlong time) {
    if (cmd > 255) return;
    int avm = AVM_INDEX;
    bool isAvm = avm >= 0 && dataIndex == avm;
    int camera = isAvm ? -1 : camera_of(dataIndex);
    if (cmd >= 1 && cmd <= 3) {
        LOGD("On Start Capture, Camera %d Time %lld", dataIndex, static_cast<long long>(time));
        int64_t newStop = now_ms() / 1000 + time;
        if (isAvm) {
            start_or_extend(gAvm, newStop, -1, avm);
        } else if (camera >= 0 && start_or_extend(gCam, newStop, camera, dataIndex)) {
            // The running camera pump carries the new camera from now on.
            if (OutputBufferInterface* table = mOutoutInterface.load()) table->ChangeCameraIndex("CAM_LIVE", camera);
        }
    } else if (cmd == 4) {
        LOGD("On Stop Capture, Camera %d Time %lld", dataIndex, static_cast<long long>(time));
        if (isAvm) {
            stop_stream(gAvm);
        } else if (camera >= 0) {
            stop_stream(gCam);
        }
    }
}

void TuviloLive_nativeRelease(JNIEnv*, jclass) {}

namespace {

const JNINativeMethod kNatives[] = {
    {const_cast<char*>("nativeInitialize"), const_cast<char*>("(JIII)V"),
     reinterpret_cast<void*>(TuviloLive_nativeInitialize)},
    {const_cast<char*>("nativeOnConnectStatus"), const_cast<char*>("(I)V"),
     reinterpret_cast<void*>(TuviloLive_nativeOnConnectStatus)},
    {const_cast<char*>("nativeOnServerCmd"), const_cast<char*>("(IIJ)V"),
     reinterpret_cast<void*>(TuviloLive_nativeOnServerCmd)},
    {const_cast<char*>("nativeRelease"), const_cast<char*>("()V"), reinterpret_cast<void*>(TuviloLive_nativeRelease)},
};

}  // namespace

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void*) {
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return -1;
    jclass cls = env->FindClass(kJavaClass);
    if (cls == nullptr || env->ExceptionCheck()) {
        env->ExceptionClear();
        return JNI_VERSION_1_6;
    }
    if (env->RegisterNatives(cls, kNatives, sizeof kNatives / sizeof kNatives[0]) != JNI_OK) env->ExceptionClear();
    env->DeleteLocalRef(cls);
    return JNI_VERSION_1_6;
}
