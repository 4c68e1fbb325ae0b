// The facade on the vendor route, against the test vendor library put at
// the vendor library's place. The route is chosen once per process, so
// each case runs in a child process of its own.
#include "FakeAudioControl.h"
#include "TestLog.h"
#include "VirtualAudio.h"
#include "VirtualAudioVendorWrapper.h"
#include "audio_route_support.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <functional>

using namespace Pelix;
using audio_test::Buffer;
using audio_test::Joined;

namespace {

// The two ids sit on either side of the length limit: the step with 64 characters reaches the
// vendor object, the one with 65 returns -1 and records no call.
const std::string kId64(64, 's');
const std::string kId65(65, 's');

// The body runs in a fresh child; its failures are shown here and fail
// the case.
const ::testing::TestResult* Result() { return ::testing::UnitTest::GetInstance()->current_test_info()->result(); }

// Only the child's own failures count: the parent's came along in the fork.
void ExitWithFailures(int firstPart) {
    const ::testing::TestResult* result = Result();
    bool failed = false;
    for (int i = firstPart; i < result->total_part_count(); ++i) {
        const ::testing::TestPartResult& part = result->GetTestPartResult(i);
        if (!part.failed()) continue;
        failed = true;
        fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.summary());
    }
    fflush(stderr);
    // _exit skips static destructors and exit handlers, so the objects copied from the parent are
    // not torn down in the child. It does not flush stdio either, hence the fflush before it.
    _exit(failed ? 1 : 0);
}

// EXPECT_EXIT runs the block in a child process, and the parent looks at how that child ended. An
// ASSERT that fails in body returns from body alone, so ExitWithFailures still runs and turns the
// recorded failure into exit code 1. What the body changes in memory, such as the chosen route or
// the recorded calls, is gone with the child.
void InChild(const std::function<void()>& body) {
    EXPECT_EXIT(
        {
            int firstPart = Result()->total_part_count();
            body();
            ExitWithFailures(firstPart);
        },
        ::testing::ExitedWithCode(0), "");
}

// Taking the calls also empties the log, so each comparison sees what was recorded since the
// previous one.
std::string Calls() { return Joined(fake_audio::TakeCalls()); }

bool StillLoaded(const std::string& path) {
    // RTLD_NOLOAD gives a handle only when the library is already in the process, but that handle
    // counts as a reference. Without the dlclose the question itself would keep the library
    // loaded.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (handle != nullptr) dlclose(handle);
    return handle != nullptr;
}

std::string VendorPlace() { return audio_test::Root() + "/usr/lib64/libpelixnativeaudio.so"; }

TEST(AudioVendorRoute, every_request_reaches_the_vendor_object_and_its_result_comes_back) {
    InChild([] {
        // The library has to be in place before Init, because the route is not chosen again
        // afterwards.
        audio_test::PlaceVendorLibrary(FAKE_VENDOR_LIB);
        LogTail log;
        ASSERT_EQ(Init(), 0);
        EXPECT_TRUE(log.Has("VirtualAudio: Init:accessRes is:0"));
        EXPECT_TRUE(log.Has("VirtualAudioVendorWrapper: load vendor so ok"));
        // This also takes the creation out of the log, so the first step below compares nothing
        // but its own line.
        EXPECT_EQ(Calls(), "CreateNativeAudioHandle\n");

        Buffer write(6, 0, {4, 9});
        Buffer read(100, 2);
        // A step holds a request, the result expected from it and the exact text the vendor object
        // should have recorded. The slots answer with different numbers, 31 to 36, so a request
        // that landed in the wrong slot would show in its result as well as in its text.
        struct Step {
            const char* what;
            std::function<int()> call;
            int result;
            std::string calls;
        };
        // The first step passes b before a and expects a=-1 b=2, since a std::map is walked in key
        // order. The buffer steps expect extra 77, which Buffer sets, and the header values 4 and
        // 9 in list order.
        const Step steps[] = {
            {"parameters", [] { return SetAudioParameter(kId64, 5, {{"b", 2}, {"a", -1}}); },
             fake_audio::kSetParameterResult, "SetAudioParameter " + kId64 + " 5 a=-1 b=2\n"},
            {"write", [&] { return WriteStreamBuffer("svc", 6, write.data); }, fake_audio::kWriteResult,
             "WriteStreamBuffer svc 6 extra 77 type 0 length 6 value 4 value 9\n"},
            {"close track", [] { return CloseAudioTrack(7); }, fake_audio::kCloseTrackResult, "CloseAudioTrack 7\n"},
            {"open record", [] { return OpenAudioRecord("svc", 8, 3, {{"sampleRate", 16000}}); },
             fake_audio::kOpenRecordResult, "OpenAudioRecord svc 8 3 sampleRate=16000\n"},
            {"read", [&] { return ReadStreamBuffer("svc", 9, read.data); }, fake_audio::kReadResult,
             "ReadStreamBuffer svc 9 extra 77 type 2 length 100\n"},
            {"close record", [] { return CloseAudioRecord(10); }, fake_audio::kCloseRecordResult,
             "CloseAudioRecord 10\n"},
            {"too long an id", [] { return SetAudioParameter(kId65, 5, {{"a", 1}}); }, -1, ""},
        };
        for (const Step& s : steps) {
            EXPECT_EQ(s.call(), s.result) << s.what;
            EXPECT_EQ(Calls(), s.calls) << s.what;
        }
        EXPECT_EQ(VirtualAudio::GetInstance()->GetAudioCapability(), fake_audio::kCapability);
        EXPECT_EQ(Calls(), "GetAudioCapability\n");
        EXPECT_EQ(GetAudioTrackFormat(), 1);
        EXPECT_EQ(GetAudioRecordFormat(), 1);
    });
}

// A vendor library that is there but cannot serve keeps the vendor route:
// every request fails inside the bridge with its text.
TEST(AudioVendorRoute, a_vendor_library_that_does_not_load_fails_every_request_with_its_text) {
    // createResult matters only where the placed library has a create function to read it; the
    // other two cases leave it at 0.
    struct Case {
        const char* what;
        std::function<void()> place;
        int createResult;
        const char* initText;
    };
    const Case cases[] = {
        {"refusing create", [] { audio_test::PlaceVendorLibrary(FAKE_VENDOR_LIB); }, 1,
         "VirtualAudioVendorWrapper: init native audio handle fail"},
        {"no create function", [] { audio_test::PlaceVendorLibrary(FAKE_AAUDIO_LIB); }, 0,
         "VirtualAudioVendorWrapper: dlsym vendor so handle fail"},
        {"not a library", [] { audio_test::PlaceVendorText("not a library\n"); }, 0,
         "VirtualAudioVendorWrapper: \\r\\n libpelixnativeaudio.so not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One child for each case, so that a case starts without the route and libraries of the
        // one before.
        InChild([&] {
            c.place();
            // Set before Init, as CreateNativeAudioHandle reads it when it is called. The value
            // lives in the control library, so it can be set while the vendor library is not
            // loaded yet.
            fake_audio::SetCreateResult(c.createResult);
            LogTail log;
            EXPECT_EQ(Init(), -1);
            EXPECT_TRUE(log.Has(c.initText)) << log.Text();
            // A failed Init has to give back its reference to the library.
            EXPECT_FALSE(StillLoaded(VendorPlace()));

            Buffer buffer(10);
            struct Request {
                const char* text;
                std::function<int()> call;
                int result;
            };
            // The failure value differs by request: writing, reading and closing a record give 0,
            // the other integer requests give -1. For the capability, the 0 is the length of the
            // returned text.
            const Request requests[] = {
                {"SetAudioParameter", [] { return SetAudioParameter("svc", 1, {{"a", 1}}); }, -1},
                {"WriteStreamBuffer", [&] { return WriteStreamBuffer("svc", 1, buffer.data); }, 0},
                {"CloseAudioTrack", [] { return CloseAudioTrack(1); }, -1},
                {"OpenAudioRecord", [] { return OpenAudioRecord("svc", 1, 0, {{"a", 1}}); }, -1},
                {"ReadStreamBuffer", [&] { return ReadStreamBuffer("svc", 1, buffer.data); }, 0},
                {"CloseAudioRecord", [] { return CloseAudioRecord(1); }, 0},
                {"GetAudioCapability",
                 [] { return static_cast<int>(VirtualAudio::GetInstance()->GetAudioCapability().size()); }, 0},
            };
            for (const Request& r : requests) {
                LogTail requestLog;
                EXPECT_EQ(r.call(), r.result) << r.text;
                EXPECT_TRUE(requestLog.Has(std::string("nativeAudioHandler is null, ") + r.text + " failed"))
                    << r.text;
            }
            std::string calls = Calls();
            // The refusing library records its line before it returns 1, so exactly that line is
            // left. The requests add none, because there is no vendor object to receive them.
            EXPECT_EQ(calls, c.createResult != 0 ? "CreateNativeAudioHandle\n" : "");
        });
    }
}

TEST(AudioAAudioPlayer, a_player_library_without_ClearAudioPlayers_is_let_go_whole) {
    InChild([] {
        // Found by name as the facade asks for it, like the system's search would.
        void* ours = dlopen(FAKE_AAUDIO_NOCLEAR_LIB, RTLD_NOW);
        ASSERT_NE(ours, nullptr);
        LogTail log;
        EXPECT_FALSE(VirtualAudio::GetInstance()->LoadAAudioPlayerObject());
        EXPECT_TRUE(log.Has("VirtualAudio: vorn aaudio player clear init fail"));
        // The pointers to functions this library does have must be cleared too, as they would
        // point into code that can be unloaded.
        EXPECT_EQ(VirtualAudio::g_aAduioPlayerObj, nullptr);
        EXPECT_EQ(VirtualAudio::g_aAudioInitPlayer, nullptr);
        EXPECT_EQ(VirtualAudio::g_aAudioSetParam, nullptr);
        EXPECT_EQ(VirtualAudio::g_aAudioWriteAudioData, nullptr);
        EXPECT_EQ(VirtualAudio::g_aAaudioCloseAudioPlayer, nullptr);
        // The test's own reference has to go first, or StillLoaded would find the library because
        // of it.
        dlclose(ours);
        EXPECT_FALSE(StillLoaded(FAKE_AAUDIO_NOCLEAR_LIB));  // the facade kept no reference
        EXPECT_EQ(Calls(), "");
    });
}

TEST(AudioCapabilityText, lists_codecs_then_profiles_without_blanks) {
    struct Case {
        std::list<int32_t> codecs;
        std::list<AudioProfile> profiles;
        const char* text;
    };
    // The cases cover empty lists, negative numbers and the comma between two entries, which must
    // not appear after the last one.
    const Case cases[] = {
        {{}, {}, R"({"codecs":[],"profiles":[]})"},
        {{-1}, {}, R"({"codecs":[-1],"profiles":[]})"},
        {{1, 2}, {{48000, 2, 1}}, R"({"codecs":[1,2],"profiles":[{"sampleRate":48000,"channel":2,"format":1}]})"},
        {{}, {{8000, 1, -3}, {44100, 2, 0}},
         R"({"codecs":[],"profiles":[{"sampleRate":8000,"channel":1,"format":-3},{"sampleRate":44100,"channel":2,"format":0}]})"},
    };
    for (const Case& c : cases) {
        AudioCapability capability;
        capability.codecs = c.codecs;
        capability.profiles = c.profiles;
        EXPECT_EQ(VirtualAudioVendorWrapper::StructDataToJsonString(capability), c.text);
    }
}

}  // namespace
