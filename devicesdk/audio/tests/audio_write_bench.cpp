// Cost of one 10 ms write (48 kHz, two 16-bit channels) through each route
// of the facade, against a direct call of the back end's own write. The
// route is chosen once per process, so each route runs in a child.
#include "FakeAudioControl.h"
#include "NativeAudioHandler.h"
#include "TestJavaVm.h"
#include "VirtualAudio.h"
#include "audio_route_support.h"

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

// 480 frames are 10 ms at 48 kHz; times 2 channels and 2 bytes a sample this makes 1920 bytes.
constexpr int kBytes = 480 * 2 * 2;
constexpr int kWrites = 20000;
constexpr char kJniTools[] = "com/orlamo/pelixdevice/audio/jni/JniTools";

// Returns seconds per write, taken from the fastest of five rounds, because other work on the
// machine can only make a round slower. A round of 0.02 s gives 0.02 / 20000 = 1e-6, one
// microsecond a write.
double Best(const std::function<void()>& write) {
    double best = 1e30;
    for (int round = 0; round < 5; ++round) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < kWrites; ++i) write();
        auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double>(t1 - t0).count() / kWrites);
    }
    return best;
}

// Takes seconds and prints microseconds. A facade time of 1.5e-6 against 1.2e-6 direct gives the
// ratio 1.2500. The flush is needed because the child leaves through _exit, which would drop
// buffered output.
void Print(const char* route, double facade, double direct) {
    printf("audio_%s_write_10ms_vs_direct_ratio %.4f (%.3f us vs %.3f us a write)\n", route, facade / direct,
           facade * 1e6, direct * 1e6);
    fflush(stdout);
}

int VendorRoute() {
    audio_test::PlaceVendorLibrary(FAKE_VENDOR_LIB);
    if (Init() != 0) return 1;
    // Picks up the copy that Init loaded instead of loading another. Its create function hands out
    // one static object, so the direct calls reach the same object as the facade's.
    void* lib = dlopen((audio_test::Root() + "/usr/lib64/libpelixnativeaudio.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
    auto create = reinterpret_cast<CreateNativeAudioHandleFn>(dlsym(lib, "CreateNativeAudioHandle"));
    NativeAudioHandler* handler = nullptr;
    if (create == nullptr || create(&handler) != 0) return 1;
    // With recording on, each write would build a line of text and add it to a growing list, and
    // that would be timed too.
    fake_audio::SetRecording(false);
    audio_test::Buffer buffer(kBytes);
    double facade = Best([&] { WriteStreamBuffer("bench", 1, buffer.data); });
    double direct = Best([&] { handler->WriteStreamBuffer("bench", 1, buffer.data); });
    Print("vendor", facade, direct);
    return 0;
}

int JavaRoutes() {
    // The root was made before the fork, so both children share it and a library placed by
    // VendorRoute would still be found here. Removing a file that is absent is no error.
    std::filesystem::remove(audio_test::Root() + "/usr/lib64/libpelixnativeaudio.so");  // the vendor route's
    JNIEnv* env = test_jvm::Start(AUDIO_JAVA_CLASSES);
    test_jvm::SetStaticBool(env, kJniTools, "speaker", true);
    test_jvm::SetStaticBool(env, kJniTools, "quiet", true);
    void* player = dlopen(FAKE_AAUDIO_LIB, RTLD_NOW);
    auto writeAudio = reinterpret_cast<int (*)(unsigned char*, int, int, int)>(dlsym(player, "WriteAudioData"));
    test_jvm::Load(env, AUDIO_LIBRARY);
    if (writeAudio == nullptr || Init() != 0) return 1;
    fake_audio::SetRecording(false);

    // Header type 0 is measured against the player's WriteAudioData, type 1 further down against
    // the Java writeStreamBuffer.
    audio_test::Buffer plain(kBytes, 0);
    double facade = Best([&] { WriteStreamBuffer("bench", 1, plain.data); });
    double direct = Best([&] { writeAudio(plain.data.data, kBytes, 0, 0); });
    Print("aaudio", facade, direct);

    // The host's write called straight with a record made once, on a
    // framework thread attached for the whole run as the facade's is per call.
    audio_test::Buffer typed(kBytes, 1);
    // One checked write before the timing shows that the Java side answers with the full length.
    // WriteAudioData would answer 1920 + 5000 = 6920 for the same bytes.
    if (WriteStreamBuffer("bench", 1, typed.data) != kBytes) return 1;
    facade = Best([&] { WriteStreamBuffer("bench", 1, typed.data); });
    // Stays 1 until the direct writes have been timed, so an early return from the thread counts
    // as a failed route.
    int ok = 1;
    std::thread framework([&] {
        JNIEnv* own = nullptr;
        if (test_jvm::Vm()->AttachCurrentThread(reinterpret_cast<void**>(&own), nullptr) != JNI_OK) return;
        // A JNIEnv and its local references belong to one thread, so the object, classes and
        // arguments are made here and not taken from the outer env.
        jobject tools = test_jvm::New(own, kJniTools);
        jclass toolsClass = own->GetObjectClass(tools);
        jmethodID write = own->GetMethodID(toolsClass, "writeStreamBuffer",
                                           "(Ljava/lang/String;ILcom/orlamo/pelixdevice/audio/dao/VirtualStreamData;)I");
        jclass headClass = own->FindClass("com/orlamo/pelixdevice/audio/dao/VirtualStreamDataHeader");
        jclass dataClass = own->FindClass("com/orlamo/pelixdevice/audio/dao/VirtualStreamData");
        jobject head = own->NewObject(headClass, own->GetMethodID(headClass, "<init>", "(II)V"), 1, 0);
        jbyteArray bytes = own->NewByteArray(kBytes);
        jobject data = own->NewObject(
            dataClass,
            own->GetMethodID(dataClass, "<init>", "(Lcom/orlamo/pelixdevice/audio/dao/VirtualStreamDataHeader;[BJ)V"),
            head, bytes, jlong{0});
        jstring id = own->NewStringUTF("bench");
        // A trial write has to return the full length without an exception before the loop is
        // timed; otherwise fast failures would pass for a good time.
        if (!own->ExceptionCheck() && own->CallIntMethod(tools, write, id, 1, data) == kBytes && !own->ExceptionCheck()) {
            direct = Best([&] {
                own->CallIntMethod(tools, write, id, 1, data);
                own->ExceptionCheck();  // as the bridge does after every call
            });
            ok = 0;
        }
        // A native thread must detach before it ends; this also frees the local references made
        // above.
        test_jvm::Vm()->DetachCurrentThread();
    });
    framework.join();
    if (ok != 0) return 1;
    Print("java", facade, direct);
    return 0;
}

// Flushing before the fork keeps buffered text from being printed by both processes. The child
// ends with _exit, so the folder's cleanup is left to the parent. A child killed by a signal
// counts as 1, like a route that failed.
int InChild(int (*route)()) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) _exit(route());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

}  // namespace

int main() {
    setenv("HEADUNIT_LOG", "/dev/null", 1);
    // Unlike ||, this runs both routes even if one fails. Their order is not fixed by the language
    // and does not matter: VendorRoute places its library itself and JavaRoutes removes it.
    int failed = InChild(VendorRoute) | InChild(JavaRoutes);
    if (failed != 0) fprintf(stderr, "a route did not come up\n");
    return failed;
}
