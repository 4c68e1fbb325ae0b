// The facade on the Java route, in a real Java VM (-Xcheck:jni) with the
// host's stand-in classes; the host reports AAudio playback, and the AAudio
// player is the test library. No vendor library is installed.
#include "FakeAudioControl.h"
#include "TestJavaVm.h"
#include "TestLog.h"
#include "VirtualAudio.h"
#include "audio_route_support.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

using namespace Pelix;
using audio_test::Buffer;
using audio_test::Joined;

namespace {

constexpr char kJniTools[] = "com/orlamo/pelixdevice/audio/jni/JniTools";
constexpr char kCalls[] = "headunittest/Calls";

JNIEnv* g_env = nullptr;
// The results of the single Init call are kept here because SetUp discards the player's recorded
// calls before the first test could look at them.
std::string g_initLog;
std::string g_initFakeCalls;
// Starts at a value the first test does not accept, so an Init that never ran cannot pass for a
// success.
int g_initResult = 99;

// Moves on one character after a hit, so overlapping matches count as well.
size_t Count(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

class AudioJava : public ::testing::Test {
protected:
    // The order matters: the VM has to run before the host's speaker flag can be set, and the flag
    // has to be set before Init, which logs it as the AAudio speaker state. The log and the
    // player's calls are collected straight after Init.
    static void SetUpTestSuite() {
        g_env = test_jvm::Start(AUDIO_JAVA_CLASSES);
        test_jvm::SetStaticBool(g_env, kJniTools, "speaker", true);
        // Loaded first, so the facade's search by name finds it.
        ASSERT_NE(dlopen(FAKE_AAUDIO_LIB, RTLD_NOW), nullptr);
        LogTail log;
        test_jvm::Load(g_env, AUDIO_LIBRARY);
        g_initResult = Init();
        g_initLog = log.Text();
        g_initFakeCalls = Joined(fake_audio::TakeCalls());
    }

    void SetUp() override {
        env = g_env;
        // Reading the host's and the player's records also empties them, so a test sees just the
        // calls it made itself.
        HostCalls();
        fake_audio::TakeCalls();
    }
    // Undoes the host settings that would break a later test, even after a failed assertion. The
    // read result is not among them, so tests that change it set it back themselves. The WARNING
    // search catches JNI misuse that -Xcheck:jni prints without failing the call.
    void TearDown() override {
        test_jvm::SetStaticString(env, kJniTools, "throwIn", "");
        test_jvm::SetStaticInt(env, kJniTools, "readArrayLength", -1);
        EXPECT_FALSE(env->ExceptionCheck());
        EXPECT_EQ(test_jvm::Output().find("WARNING"), std::string::npos) << test_jvm::Output();
    }

    // The JniTools calls; the trace lines are counted on their own.
    std::string HostCalls() {
        std::string calls = test_jvm::CallStaticString(env, kCalls, "take");
        std::string kept;
        // Copies the record line by line, newline included, and leaves out the trace lines,
        // recognised by their first seven characters. It relies on each record ending in a
        // newline.
        for (size_t at = 0, end; at < calls.size(); at = end + 1) {
            end = calls.find('\n', at);
            if (calls.compare(at, 7, "Plog.d ") != 0) kept += calls.substr(at, end - at + 1);
        }
        return kept;
    }
    std::string FakeCalls() { return Joined(fake_audio::TakeCalls()); }

    JNIEnv* env = nullptr;
};

TEST_F(AudioJava, init_without_a_vendor_library_takes_the_java_route_and_starts_the_aaudio_player) {
    EXPECT_EQ(g_initResult, 0);
    EXPECT_NE(g_initLog.find("VirtualAudio: Init:accessRes is:-1"), std::string::npos) << g_initLog;
    // The vendor wrapper logs this text as soon as it starts loading, so its absence shows that
    // Init chose the Java route without trying the library.
    EXPECT_EQ(g_initLog.find("load vendor so"), std::string::npos);
    EXPECT_NE(g_initLog.find("get audio extended attribute aaudio mic 0 aaudio spk 1"), std::string::npos);
    EXPECT_EQ(g_initFakeCalls, "InitAAudioPlayer\n");
    EXPECT_EQ(VirtualAudio::GetInstance()->GetAudioCapability(), "");
}

// Without a serviceType the player is left alone; with serviceType 3 it gets the sample rate as
// well as the host. Channel and format were not given, so both the player and the host's map
// receive 0 for them.
TEST_F(AudioJava, parameter_maps_reach_the_host_as_text_values_and_aaudio_streams_set_the_player) {
    EXPECT_EQ(SetAudioParameter("svc", 3, {{"b", 2}, {"a", -1}}), 0);
    EXPECT_EQ(HostCalls(), "setAudioParameter svc 3 java.util.HashMap a=-1 b=2\n");
    EXPECT_EQ(FakeCalls(), "");

    EXPECT_EQ(SetAudioParameter("svc", 4, {{"serviceType", 3}, {"sampleRate", 48000}}), 0);
    EXPECT_EQ(FakeCalls(), "SetAAudioParam 48000 0 0\n");
    EXPECT_EQ(HostCalls(), "setAudioParameter svc 4 java.util.HashMap channel=0 format=0 sampleRate=48000 serviceType=3\n");

    EXPECT_EQ(OpenAudioRecord("svc", 5, 2, {{"channel", 1}}), 0);
    EXPECT_EQ(HostCalls(), "openAudioRecord svc 5 2 java.util.HashMap channel=1\n");

    LogTail log;
    // An empty map counts as missing: the call fails with -1 and the host is not reached.
    EXPECT_EQ(SetAudioParameter("svc", 3, {}), -1);
    EXPECT_EQ(OpenAudioRecord("svc", 3, 0, {}), -1);
    EXPECT_EQ(HostCalls(), "");
    EXPECT_TRUE(log.Has("VirtualAudioJni: SetAudioParameter:serviceId == NULL || profiles == NULL"));
    EXPECT_TRUE(log.Has("VirtualAudioJni: OpenAudioRecord:serviceId == NULL || profiles == NULL"));
}

// The second Buffer argument is the header type: type 1 goes to the host, type 0 to the player.
// Payload byte i is i * 3, so four bytes show up as 00030609 and six as 000306090c0f.
TEST_F(AudioJava, plain_playback_goes_to_the_aaudio_player_and_its_close_stops_it_once) {
    Buffer typed(4, 1, {7, 9});
    EXPECT_EQ(WriteStreamBuffer("svc", 1, typed.data), 0);
    EXPECT_EQ(HostCalls(), "writeStreamBuffer svc 1 head 1 7 extra 77 bytes 00030609\n");
    Buffer bare(2, 1);
    WriteStreamBuffer("svc", 1, bare.data);
    EXPECT_EQ(HostCalls(), "writeStreamBuffer svc 1 head 1 0 extra 77 bytes 0003\n");
    EXPECT_EQ(FakeCalls(), "");

    Buffer plain(6, 0, {4});
    EXPECT_EQ(WriteStreamBuffer("svc", 1, plain.data), 6 + fake_audio::kAAudioWriteBase);
    EXPECT_EQ(FakeCalls(), "WriteAudioData 6 0 4 000306090c0f\n");
    EXPECT_EQ(HostCalls(), "");

    EXPECT_EQ(CloseAudioTrack(1), 0);
    EXPECT_EQ(FakeCalls(), "CloseAudioPlayer\n");
    EXPECT_EQ(HostCalls(), "");
    // The player was stopped by the close before, so this one goes to the host and leaves the
    // player alone.
    EXPECT_EQ(CloseAudioTrack(2), 0);
    EXPECT_EQ(FakeCalls(), "");
    EXPECT_EQ(HostCalls(), "closeAudioTrack 2\n");
}

TEST_F(AudioJava, a_read_delivers_what_the_host_put_and_refuses_counts_past_its_array) {
    test_jvm::SetStaticInt(env, kJniTools, "readType", 5);
    struct Case {
        const char* what;
        int requested;
        int hostResult;
        int hostArrayLength;  // -1: the array the library sent
        int result;
        // Whether the copy failure is logged. A host count of 0 also returns 0, but as an ordinary
        // empty read without that text.
        bool failText;
    };
    const Case cases[] = {
        {"a hundred bytes", 200, 100, -1, 100, false},
        {"past the read limit", 4096, 5000, 8000, 0, true},
        {"past the host's own array", 200, 100, 10, 0, true},
        {"negative count", 200, -1, -1, 0, true},
        {"nothing", 200, 0, -1, 0, false},
    };
    for (const Case& c : cases) {
        test_jvm::SetStaticInt(env, kJniTools, "readResult", c.hostResult);
        test_jvm::SetStaticInt(env, kJniTools, "readArrayLength", c.hostArrayLength);
        Buffer read(c.requested, 2);
        // The filler shows where copying stopped. With 100 bytes delivered, index 99 holds 99 * 3
        // + 1 = 298, which is 42 as a byte, and index 100 must still be 0xEE.
        read.bytes.assign(read.bytes.size(), 0xEE);
        LogTail log;
        EXPECT_EQ(ReadStreamBuffer("svc", 8, read.data), c.result) << c.what;
        EXPECT_EQ(HostCalls(), "readStreamBuffer svc 8 head 2 0 room " + std::to_string(c.requested) + " extra 0\n")
            << c.what;
        EXPECT_EQ(log.Has("VirtualAudioJni: ReadStreamFromJni: memcpy_s failed"), c.failText) << c.what;
        if (c.result > 0) {
            EXPECT_EQ(read.head.length, c.result) << c.what;
            EXPECT_EQ(read.head.type, 5) << c.what;
            EXPECT_EQ(read.bytes[0], 1) << c.what;
            EXPECT_EQ(read.bytes[c.result - 1], static_cast<unsigned char>((c.result - 1) * 3 + 1)) << c.what;
            EXPECT_EQ(read.bytes[c.result], 0xEE) << c.what;
        } else if (c.failText) {
            // A refused read leaves the caller's header as it was sent: the requested length and
            // type 2, not the host's type 5.
            EXPECT_EQ(read.head.length, c.requested) << c.what;
            EXPECT_EQ(read.head.type, 2) << c.what;
        }
    }
    test_jvm::SetStaticInt(env, kJniTools, "readResult", 0);
}

// The failure values differ by direction: 0 for a read, -1 for a write. The log prefixes show that
// a type 1 write is refused in the Java route, while a type 0 write is refused in the facade
// before the player is called.
TEST_F(AudioJava, negative_lengths_are_refused_before_java_or_the_player) {
    LogTail log;
    Buffer read(-1, 2);
    EXPECT_EQ(ReadStreamBuffer("svc", 1, read.data), 0);
    Buffer javaWrite(-4, 1);
    EXPECT_EQ(WriteStreamBuffer("svc", 1, javaWrite.data), -1);
    Buffer playerWrite(-4, 0);
    EXPECT_EQ(WriteStreamBuffer("svc", 1, playerWrite.data), -1);
    EXPECT_EQ(HostCalls(), "");
    EXPECT_EQ(FakeCalls(), "");
    EXPECT_TRUE(log.Has("ReadStreamFromJni:length -1 is invalid"));
    EXPECT_TRUE(log.Has("WriteStreamToJni:length -4 is invalid"));
    EXPECT_TRUE(log.Has("VirtualAudio: WriteStreamBuffer: length -4 is invalid"));
    EXPECT_EQ(read.head.length, -1);
}

// A host method that throws: the call fails, the exception is cleared, and
// the next call into Java is a legal one.
TEST_F(AudioJava, a_throwing_host_method_fails_its_request_and_leaves_no_exception_pending) {
    Buffer write(3, 1);
    Buffer read(10, 1);
    struct Case {
        const char* method;
        std::function<int()> call;
        int result;
    };
    const Case cases[] = {
        {"setAudioParameter", [] { return SetAudioParameter("svc", 1, {{"a", 1}}); }, -1},
        {"openAudioRecord", [] { return OpenAudioRecord("svc", 1, 0, {{"a", 1}}); }, -1},
        {"closeAudioTrack", [] { return CloseAudioTrack(1); }, -1},
        {"closeAudioRecord", [] { return CloseAudioRecord(1); }, -1},
        {"writeStreamBuffer", [&] { return WriteStreamBuffer("svc", 1, write.data); }, -1},
        {"readStreamBuffer", [&] { return ReadStreamBuffer("svc", 1, read.data); }, 0},
    };
    // Makes an undisturbed read deliver 10 bytes, so the expected 0 can come from the exception
    // alone.
    test_jvm::SetStaticInt(env, kJniTools, "readResult", 10);
    for (const Case& c : cases) {
        test_jvm::SetStaticString(env, kJniTools, "throwIn", c.method);
        LogTail log;
        EXPECT_EQ(c.call(), c.result) << c.method;
        EXPECT_FALSE(env->ExceptionCheck()) << c.method;
        EXPECT_TRUE(log.Has("java call threw an exception")) << c.method;
        // The record begins with the method's name, which proves that the host was entered and the
        // failure did not come from an earlier check.
        EXPECT_EQ(HostCalls().rfind(c.method, 0), 0u) << c.method;
        test_jvm::SetStaticString(env, kJniTools, "throwIn", "");
        EXPECT_EQ(CloseAudioRecord(9), 0) << c.method;  // Java is callable again
        EXPECT_EQ(HostCalls(), "closeAudioRecord 9\n") << c.method;
    }
    EXPECT_EQ(read.head.length, 10);
    test_jvm::SetStaticInt(env, kJniTools, "readResult", 0);
}

TEST_F(AudioJava, a_service_id_past_64_characters_is_refused_before_anything_moves) {
    const std::string id64(64, 'x');
    const std::string id65(65, 'x');
    std::string before = test_jvm::CallStaticString(env, kCalls, "all");
    Buffer write(2, 1);
    Buffer read(2, 1);
    EXPECT_EQ(SetAudioParameter(id65, 1, {{"a", 1}}), -1);
    EXPECT_EQ(WriteStreamBuffer(id65, 1, write.data), -1);
    EXPECT_EQ(OpenAudioRecord(id65, 1, 0, {{"a", 1}}), -1);
    // An overlong id gives -1 here too, unlike the 0 that a read returns for a bad length or a
    // throwing host.
    EXPECT_EQ(ReadStreamBuffer(id65, 1, read.data), -1);
    EXPECT_EQ(HostCalls(), "");
    // The first-packet lines are not written by a refused call.
    EXPECT_EQ(test_jvm::CallStaticString(env, kCalls, "all"), before);

    EXPECT_EQ(SetAudioParameter(id64, 1, {{"a", 1}}), 0);
    EXPECT_EQ(HostCalls(), "setAudioParameter " + id64 + " 1 java.util.HashMap a=1\n");
}

// The full record covers the whole process, so an earlier test may already have sent these lines.
// Two rounds here guarantee that both were due at least once, and the count of 1 holds whether the
// test runs alone or with the others.
TEST_F(AudioJava, the_first_write_and_the_first_read_each_send_one_trace_line) {
    Buffer write(2, 1);
    Buffer read(2, 1);
    for (int i = 0; i < 2; ++i) {
        WriteStreamBuffer("svc", 1, write.data);
        ReadStreamBuffer("svc", 1, read.data);
    }
    std::string all = test_jvm::CallStaticString(env, kCalls, "all");
    EXPECT_EQ(Count(all, "Plog.d 10023 XKID_VORN_MIC_FIRST_PACKET_SEND\n"), 1u) << all;
    EXPECT_EQ(Count(all, "Plog.d 10019 XKID_VORN_SPEAKER_FIRST_PACKET_RECV\n"), 1u) << all;
}

// A thread unknown to the VM must be detached again after the call. One that attached itself must
// stay attached, since detaching it would invalidate the JNIEnv its owner still holds. Each thread
// is joined before the next starts, which fixes the order of the two host records.
TEST_F(AudioJava, a_framework_thread_is_attached_for_the_call_only_and_an_attached_one_stays) {
    JavaVM* vm = test_jvm::Vm();
    std::thread fresh([&] {
        EXPECT_EQ(CloseAudioRecord(3), 0);
        JNIEnv* after = nullptr;
        EXPECT_EQ(vm->GetEnv(reinterpret_cast<void**>(&after), JNI_VERSION_1_6), JNI_EDETACHED);
    });
    fresh.join();
    std::thread attached([&] {
        JNIEnv* own = nullptr;
        ASSERT_EQ(vm->AttachCurrentThread(reinterpret_cast<void**>(&own), nullptr), JNI_OK);
        EXPECT_EQ(CloseAudioRecord(4), 0);
        JNIEnv* after = nullptr;
        EXPECT_EQ(vm->GetEnv(reinterpret_cast<void**>(&after), JNI_VERSION_1_6), JNI_OK);
        vm->DetachCurrentThread();
    });
    attached.join();
    EXPECT_EQ(HostCalls(), "closeAudioRecord 3\ncloseAudioRecord 4\n");
}

// Framework threads write and close at once; the route's flags and the
// trace counters are shared by all of them.
TEST_F(AudioJava, framework_threads_write_and_close_at_once) {
    JavaVM* vm = test_jvm::Vm();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, vm] {
            JNIEnv* own = nullptr;
            vm->AttachCurrentThread(reinterpret_cast<void**>(&own), nullptr);
            Buffer plain(4, 0);
            Buffer typed(4, 1);
            for (int i = 0; i < 50; ++i) {
                // This result must hold even while other threads close the player between writes.
                // The typed write and the close are left unchecked and serve as load on the shared
                // state.
                EXPECT_EQ(WriteStreamBuffer("svc", t, plain.data), 4 + fake_audio::kAAudioWriteBase);
                WriteStreamBuffer("svc", t, typed.data);
                CloseAudioTrack(t);
            }
            vm->DetachCurrentThread();
        });
    }
    for (std::thread& t : threads) t.join();
    std::string all = test_jvm::CallStaticString(env, kCalls, "all");
    EXPECT_EQ(Count(all, "XKID_VORN_MIC_FIRST_PACKET_SEND"), 1u);
}

// Last in the file: from here on playback stays with the host.
TEST_F(AudioJava, a_player_that_refuses_the_parameters_hands_playback_back_to_the_host_for_good) {
    // With 0 the player refuses its parameters. The request still returns 0 because the host
    // accepts them, but the speaker flag drops to 0 and the type 0 write below reaches the host.
    fake_audio::SetSetParamResult(0);
    LogTail log;
    EXPECT_EQ(SetAudioParameter("svc", 1, {{"serviceType", 3}, {"sampleRate", 8000}}), 0);
    EXPECT_TRUE(log.Has("VirtualAudio: support aaudio play 0 aaudio spk 0"));
    EXPECT_EQ(FakeCalls(), "SetAAudioParam 8000 0 0\n");
    HostCalls();
    Buffer plain(2, 0);
    WriteStreamBuffer("svc", 1, plain.data);
    EXPECT_EQ(HostCalls(), "writeStreamBuffer svc 1 head 0 0 extra 77 bytes 0003\n");
    SetAudioParameter("svc", 1, {{"serviceType", 3}});
    EXPECT_EQ(FakeCalls(), "");  // the player is not asked again
    // Restores the fake player's answer, not the route: the facade keeps playback with the host.
    fake_audio::SetSetParamResult(1);
}

}  // namespace
