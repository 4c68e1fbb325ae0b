// The library in a real Java VM (-Xcheck:jni) with the host's stand-in
// classes and the test vendor library.
#include "AndroidCameraWrapper.h"
#include "CameraHandler.h"
#include "CameraJni.h"
#include "TestLog.h"
#include "FakeCameraHandler.h"
#include "NativeCameraWrapper.h"
#include "TestJavaVm.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

using namespace Pelix;

namespace {

// JNI looks classes up by names with slashes in place of dots.
constexpr char kUtilsClass[] = "com/orlamo/pelixdevice/camera/libpelixcamera/nativewrapper/CameraNativeUtils";
constexpr char kAndroidUtilClass[] = "com/orlamo/pelixdevice/camera/libpelixcamera/androidsdk/AndroidCameraJniUtil";
constexpr char kNativeUtilClass[] = "com/orlamo/pelixdevice/camera/libpelixcamera/nativesdk/NativeCameraJniUtil";

// Keeps a copy of each delivered frame with its format. The callback holds a pointer to this
// object, so no frame may arrive once the object is gone.
struct Frames {
    std::mutex lock;
    std::vector<std::vector<unsigned char>> data;
    std::vector<int> formats;
    std::function<int(const unsigned char*, int, int)> Callback() {
        return [this](const unsigned char* bytes, int length, int format) {
            std::lock_guard<std::mutex> guard(lock);
            // Copied during the call, so that a test can compare the bytes after the delivery has
            // returned.
            data.emplace_back(bytes, bytes + length);
            formats.push_back(format);
            return 7;  // the bridge does not pass this on
        };
    }
    size_t Count() {
        std::lock_guard<std::mutex> guard(lock);
        return data.size();
    }
};

// Each test gets its own CameraNativeUtils object, but the library's singletons live on through
// the process. The tests therefore use separate camera ids, and one that changes shared state has
// to put it back.
class CameraJava : public ::testing::Test {
protected:
    void SetUp() override {
        env = test_jvm::Start(CAMERA_JAVA_CLASSES);
        test_jvm::Load(env, CAMERA_LIBRARY);
        utils = test_jvm::New(env, kUtilsClass);
        utilsClass = env->GetObjectClass(utils);
    }
    void TearDown() override {
        // A pending exception is looked for first, because few JNI calls are allowed while one is
        // pending. The VM's output is searched next, so a complaint from -Xcheck:jni fails a test
        // whose results were all right.
        EXPECT_FALSE(env->ExceptionCheck());
        EXPECT_EQ(test_jvm::Output().find("WARNING"), std::string::npos) << test_jvm::Output();
        env->DeleteLocalRef(utilsClass);
        env->DeleteLocalRef(utils);
    }

    // GetMethodID throws when the name or signature does not match; the message then names the
    // method that was missing.
    jmethodID Method(const char* name, const char* sig) {
        jmethodID m = env->GetMethodID(utilsClass, name, sig);
        EXPECT_FALSE(env->ExceptionCheck()) << name;
        return m;
    }
    // A call into Java from the test, checked as the library checks its own.
    template <typename T>
    T Checked(T result) {
        // The JNI call is this function's argument, so it has already run by the time the
        // exception is looked for.
        EXPECT_FALSE(env->ExceptionCheck());
        return result;
    }
    // Asks through the Java method, so the binding of the native is tested along with the text it
    // returns.
    std::string Query() {
        jmethodID query = Method("queryNativeCameraInfos", "()Ljava/lang/String;");
        auto text = static_cast<jstring>(Checked(env->CallObjectMethod(utils, query)));
        std::string result = test_jvm::JavaText(env, text);
        env->DeleteLocalRef(text);
        return result;
    }
    bool HasNative() {
        jmethodID has = Method("hasNativeCamera", "()Z");
        return Checked(env->CallBooleanMethod(utils, has));
    }
    int RegisterAndroid(jobject util) {
        jmethodID reg = Method("registerAndroidCameraHandle",
                               "(Lcom/orlamo/pelixdevice/camera/libpelixcamera/androidsdk/AndroidCameraJniUtil;)I");
        return Checked(env->CallIntMethod(utils, reg, util));
    }
    int RegisterNative(jobject util) {
        jmethodID reg = Method("registerNativeCameraHandle",
                               "(Lcom/orlamo/pelixdevice/camera/libpelixcamera/nativesdk/NativeCameraJniUtil;)I");
        return Checked(env->CallIntMethod(utils, reg, util));
    }
    // The length is passed apart from the array, so a test can claim more bytes than the array
    // holds.
    int Write(const char* id, const std::vector<unsigned char>& bytes, jlong length) {
        jmethodID write = Method("writeData", "(Ljava/lang/String;[BJ)I");
        jstring jid = Checked(env->NewStringUTF(id));
        jbyteArray array = Checked(env->NewByteArray(static_cast<jsize>(bytes.size())));
        env->SetByteArrayRegion(array, 0, static_cast<jsize>(bytes.size()), reinterpret_cast<const jbyte*>(bytes.data()));
        // SetByteArrayRegion returns nothing, so a dummy value is passed just to run the exception
        // check.
        Checked(0);
        int ret = Checked(env->CallIntMethod(utils, write, jid, array, length));
        env->DeleteLocalRef(array);
        env->DeleteLocalRef(jid);
        return ret;
    }
    // The Java camera runner, registered with the library.
    jobject AndroidHost() {
        // The reference returned is a local one that the caller deletes; the library has to hold
        // its own to go on using the object.
        jobject util = test_jvm::New(env, kAndroidUtilClass);
        EXPECT_EQ(RegisterAndroid(util), 0);
        return util;
    }
    // The size and rate here come back in the call text the tests expect, as in "640x480 fps 25".
    CameraParam JavaParam(const char* id, int format) {
        CameraParam p;
        p.id = id;
        p.width = 640;
        p.height = 480;
        p.fps = 25;
        p.dataType = CAMERA_CAPTURE_TYPE_ANDROID;
        p.dataFormat = format;
        return p;
    }

    // Valid only on the thread that ran SetUp; another thread needs a JNIEnv of its own.
    JNIEnv* env = nullptr;
    jobject utils = nullptr;
    jclass utilsClass = nullptr;
};

// First in the file: the facade must not exist yet in this process.
TEST_F(CameraJava, query_answers_error_before_the_facade_and_both_vendor_cameras_after) {
    // The query does not make the facade itself; it answers with the error text until something
    // else has.
    EXPECT_EQ(Query(), "ERROR");
    EXPECT_TRUE(HasNative());  // makes the facade, which loads the vendor library
    // The expected text shows both shapes: a raw format such as NV21 is listed under frameAbility,
    // while H264 becomes a key under streamAbility. A camera without extend infos still gets an
    // empty object.
    EXPECT_EQ(Query(),
              R"([{"id": "0", "frameAbility": {"supportFpsRange": [{"min": 15, "max": 30}], "supportSizes": )"
              R"([{"width": 1280, "height": 720}, {"width": 640, "height": 480}], "supportFormats": ["NV21"]}, )"
              R"("extendInfos": {"position": "front"}}, {"id": "1", "streamAbility": {"supportStreamTypes": )"
              R"({"H264":{"supportFpsRange": [{"min": 30, "max": 30}], "supportSizes": [{"width": 1920, "height": 1080}]}}}, )"
              R"("extendInfos": {}}])");
    // The list pointer is valid but the count is 0: a vendor with no cameras must give an empty
    // array, not the error text that a failed capability call gives.
    PELIXCameraCapabilities none[1] = {};
    fake_vendor::Scenario empty;
    empty.caps = none;
    empty.capCount = 0;
    fake_vendor::SetScenario(empty);
    ASSERT_EQ(NativeCameraWrapper::Instance()->Init(), 0);
    EXPECT_EQ(Query(), "[]");
    fake_vendor::Scenario failing;
    failing.capabilityResult = 1;
    fake_vendor::SetScenario(failing);
    ASSERT_EQ(NativeCameraWrapper::Instance()->Init(), 0);
    EXPECT_EQ(Query(), "ERROR");
    // Back to the default scenario, since later tests in this process use the same vendor library.
    fake_vendor::SetScenario({});
    ASSERT_EQ(NativeCameraWrapper::Instance()->Init(), 0);
}

TEST_F(CameraJava, strings_reach_java_with_every_byte) {
    // The explicit length of 4 is needed, because a string built from the bare literal would end
    // at the zero byte.
    jstring text = ConvertStringToJString(env, std::string("a\0b\"", 4));
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(env->GetStringLength(text), 4);
    EXPECT_EQ(test_jvm::JavaText(env, text), std::string("a\0b\"", 4));
    // Modified UTF-8 writes the zero character as the two bytes C0 80, so four characters come
    // back as five bytes. The literal is split because "b" would otherwise be read as another hex
    // digit of \x80.
    EXPECT_EQ(ConvertJStringToString(env, text), std::string("a\xC0\x80" "b\"", 5));  // modified UTF-8 back
    env->DeleteLocalRef(text);
}

TEST_F(CameraJava, frames_carry_the_format_of_the_last_open) {
    jobject host = AndroidHost();
    Frames frames;
    // The wrapper takes the bare id, while the free functions below take it with the "Camera_"
    // prefix; both lead to camera j1.
    ASSERT_TRUE(AndroidCameraWrapper::Instance()->RegisterSendDataByTransCB("j1", frames.Callback()));
    // The values climb by 3 and wrap past 255 (index 86 holds 2), so shifted or missing bytes
    // would show in the comparison.
    std::vector<unsigned char> hundred(100);
    for (int i = 0; i < 100; ++i) hundred[i] = static_cast<unsigned char>(i * 3);
    EXPECT_EQ(Write("j1", hundred, 100), 0);  // registered, not opened yet: the default format

    ASSERT_TRUE(RegisterSendDataByTransCB("Camera_j1", frames.Callback()));
    EXPECT_EQ(OpenCamera(JavaParam("Camera_j1", CAMERA_FRAME_TYPE_RGB565)), 0);
    // Java sees the id without its prefix, and format 4 is the RGB565 asked for in the open.
    EXPECT_EQ(test_jvm::CallString(env, host, "takeCalls"), "open j1 640x480 fps 25 type 1 format 4\n");

    LogTail log;
    struct Case {
        const char* what;
        const char* id;
        size_t arrayLength;
        jlong length;
        int result;
        bool delivered;
    };
    // Only the low 32 bits of the length count: (7 << 32) | 100 is 30064771172 and still means 100
    // bytes. An empty or overlong frame is dropped but answers 0, while an unknown camera answers
    // -1.
    const Case cases[] = {
        {"whole frame", "j1", 100, 100, 0, true},
        {"high bits of the length", "j1", 100, (jlong{0x7} << 32) | 100, 0, true},
        {"empty array", "j1", 0, 0, 0, false},
        {"length past the array", "j1", 99, 100, 0, false},
        {"unknown camera", "j2", 100, 100, -1, false},
    };
    for (const Case& c : cases) {
        size_t before = frames.Count();
        std::vector<unsigned char> bytes(hundred.begin(), hundred.begin() + c.arrayLength);
        EXPECT_EQ(Write(c.id, bytes, c.length), c.result) << c.what;
        // The result alone cannot tell a dropped frame from a delivered one, as both give 0, so
        // the count is compared too.
        ASSERT_EQ(frames.Count(), before + (c.delivered ? 1 : 0)) << c.what;
        if (c.delivered) {
            EXPECT_EQ(frames.data.back(), hundred) << c.what;
        }
    }
    EXPECT_TRUE(log.Has("WriteData: The frame data is invalid \n"));
    // Three deliveries: one before the open with the default 17 (NV21), then the two delivered
    // cases with 4.
    EXPECT_EQ(frames.formats, (std::vector<int>{17, 4, 4}));
    env->DeleteLocalRef(host);
}

TEST_F(CameraJava, a_refused_java_close_keeps_the_camera) {
    jobject host = AndroidHost();
    Frames frames;
    ASSERT_TRUE(RegisterSendDataByTransCB("Camera_c1", frames.Callback()));
    ASSERT_EQ(OpenCamera(JavaParam("Camera_c1", CAMERA_FRAME_TYPE_NV21)), 0);
    // Any result but 0 stands for a refusal by Java; the bridge must then report -1 and leave the
    // callback in place.
    test_jvm::SetInt(env, host, "closeResult", 1);
    EXPECT_EQ(CloseCamera("Camera_c1", CAMERA_CAPTURE_TYPE_ANDROID), -1);
    // Accepted only because the refused close left the camera registered; the same write after the
    // accepted close gives -1.
    EXPECT_EQ(Write("c1", std::vector<unsigned char>(8), 8), 0);
    test_jvm::SetInt(env, host, "closeResult", 0);
    EXPECT_EQ(CloseCamera("Camera_c1", CAMERA_CAPTURE_TYPE_ANDROID), 0);
    EXPECT_EQ(Write("c1", std::vector<unsigned char>(8), 8), -1);
    EXPECT_EQ(CloseCamera("Camera_c1", CAMERA_CAPTURE_TYPE_ANDROID), 0);  // Java agrees; nothing left to clear
    // All three closes reach Java, including the last, for which the library no longer holds a
    // camera.
    EXPECT_EQ(test_jvm::CallString(env, host, "takeCalls"),
              "open c1 640x480 fps 25 type 1 format 17\nclose c1\nclose c1\nclose c1\n");
    // The one frame is the write between the refused and the accepted close.
    EXPECT_EQ(frames.Count(), 1u);
    env->DeleteLocalRef(host);
}

TEST_F(CameraJava, configuration_reaches_java_as_a_map_of_integer_keys) {
    jobject host = AndroidHost();
    // This camera is never registered or opened, so the update must not depend on either. The keys
    // are given as 7, 3 and reach Java as 3, 7, the order in which std::map keeps them.
    EXPECT_EQ(UpdateConfig("Camera_never", CAMERA_CAPTURE_TYPE_ANDROID, {{7, "b"}, {3, "a"}}), 0);
    // Text that is no UTF-8 would abort a VM checking JNI: refused before Java.
    for (const char* bad : {"\xff", "a\xc3", "\xe2\x82", "\xf0\x9f\x98\x80", "\x80"})
        EXPECT_EQ(UpdateConfig("Camera_never", CAMERA_CAPTURE_TYPE_ANDROID, {{1, "ok"}, {2, bad}}), -1) << bad;
    // Two-byte and three-byte characters pass. The four-byte sequence in the list above is refused
    // although standard UTF-8 allows it, because modified UTF-8 has no four-byte form and uses
    // surrogate pairs instead.
    EXPECT_EQ(UpdateConfig("Camera_never", CAMERA_CAPTURE_TYPE_ANDROID, {{4, "\xc3\x84\xe2\x82\xac"}}), 0);
    // Here the call does reach Java, and its result other than 0 is what turns into -1.
    test_jvm::SetInt(env, host, "configResult", 2);
    EXPECT_EQ(UpdateConfig("Camera_never", CAMERA_CAPTURE_TYPE_ANDROID, {{1, "x"}}), -1);
    // No line appears for the refused texts: one bad value stops the whole map, even with a good
    // entry before it.
    EXPECT_EQ(test_jvm::CallString(env, host, "takeCalls"),
              "config never 3=a 7=b\nconfig never 4=\xc3\x84\xe2\x82\xac\nconfig never 1=x\n");
    env->DeleteLocalRef(host);
}

TEST_F(CameraJava, java_exceptions_are_cleared_and_fail_the_call) {
    jobject host = AndroidHost();
    Frames frames;
    ASSERT_TRUE(RegisterSendDataByTransCB("Camera_x1", frames.Callback()));
    // From here the host object throws when called. Each call below must return -1 and leave no
    // exception pending, or the next JNI call would run with one.
    test_jvm::SetBool(env, host, "throwOnCall", true);
    EXPECT_EQ(OpenCamera(JavaParam("Camera_x1", CAMERA_FRAME_TYPE_NV21)), -1);
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_EQ(UpdateConfig("Camera_x1", CAMERA_CAPTURE_TYPE_ANDROID, {{1, "a"}}), -1);
    EXPECT_FALSE(env->ExceptionCheck());
    EXPECT_EQ(CloseCamera("Camera_x1", CAMERA_CAPTURE_TYPE_ANDROID), -1);
    EXPECT_FALSE(env->ExceptionCheck());
    // The frame path goes by the library's own registration and needs no call to the throwing
    // host.
    EXPECT_EQ(Write("x1", std::vector<unsigned char>(4), 4), 0);  // the refused close kept the camera

    jobject listener = test_jvm::New(env, kNativeUtilClass);
    ASSERT_EQ(RegisterNative(listener), 0);
    PELIXServiceAction action{PELIX_SERVICE_ACTION_TEXT, const_cast<char*>("text"), 4};
    // The switch was set on the other object, so this listener still answers, which shows that the
    // earlier exceptions left nothing behind.
    EXPECT_EQ(UpdateServiceAction("1", 1, &action), 0);
    env->DeleteLocalRef(listener);
    env->DeleteLocalRef(host);
}

// The test's main thread stays attached: every call's local references
// must go with it, or -Xcheck:jni reports the pile past its capacity.
TEST_F(CameraJava, a_thread_that_stays_attached_keeps_no_local_references) {
    jobject host = AndroidHost();
    jobject listener = test_jvm::New(env, kNativeUtilClass);
    ASSERT_EQ(RegisterNative(listener), 0);
    Frames frames;
    std::map<int, std::string> config;
    // JNI promises room for just 16 local references, so 40 entries in one update already exceed
    // that if each entry's references are kept until the end.
    for (int k = 0; k < 40; ++k) config[k] = "v";
    PELIXServiceAction action{PELIX_SERVICE_ACTION_TEXT, const_cast<char*>("text"), 4};
    for (int i = 0; i < 40; ++i) {
        // Registered anew in each round, because the close at the end of the round before removed
        // the callback.
        ASSERT_TRUE(RegisterSendDataByTransCB("Camera_l1", frames.Callback()));
        ASSERT_EQ(OpenCamera(JavaParam("Camera_l1", CAMERA_FRAME_TYPE_NV21)), 0);
        ASSERT_EQ(UpdateConfig("Camera_l1", CAMERA_CAPTURE_TYPE_ANDROID, config), 0);
        ASSERT_EQ(CloseCamera("Camera_l1", CAMERA_CAPTURE_TYPE_ANDROID), 0);
        ASSERT_EQ(UpdateCameraStatus("1", 1, 2), 0);
        ASSERT_EQ(UpdateServiceAction("1", 1, &action), 0);
    }
    test_jvm::CallString(env, host, "takeCalls");
    env->DeleteLocalRef(listener);
    env->DeleteLocalRef(host);
}

TEST_F(CameraJava, vendor_reports_reach_the_registered_java_object) {
    // The length covers only the first five bytes, so Java must receive "hello" and not the rest
    // of the literal.
    PELIXServiceAction text{PELIX_SERVICE_ACTION_TEXT, const_cast<char*>("hello world"), 5};
    jobject listener = test_jvm::New(env, kNativeUtilClass);
    ASSERT_EQ(RegisterNative(listener), 0);
    CameraHandler::Instance();  // loads the vendor library, which takes the listener
    ASSERT_NE(fake_vendor::Listener(), nullptr);
    // 256 bytes is the longest id accepted; 300 is past it.
    std::string longest(256, 'a'), tooLong(300, 'b');
    PELIXCameraFpsPair fps[] = {{5, 10}};
    PELIXCameraSizePair sizes[] = {{320, 240}};
    PELIXCameraAbility abilities[] = {{fps, 1, sizes, 1, 4}};
    PELIXCameraExtendInfo infos[] = {{"say", 0, "\"hi\"", 0}};
    PELIXCameraCapabilities cap{"9", 1, abilities, 1, infos, 1};
    // The id text is present but its length is 0, which makes the whole record invalid.
    PELIXCameraCapabilities badCap{"9", 0, abilities, 1, nullptr, 0};
    // The value is a single record, so a length of 0 does not matter for this type.
    PELIXServiceAction capability{PELIX_SERVICE_ACTION_CAPABILITY, &cap, 0};
    PELIXServiceAction badCapability{PELIX_SERVICE_ACTION_CAPABILITY, &badCap, 0};
    // Type 1 is neither a capability (2) nor text (3), so it is refused although it has a value.
    PELIXServiceAction wrongType{1, const_cast<char*>("x"), 1};
    PELIXServiceAction noValue{PELIX_SERVICE_ACTION_TEXT, nullptr, 1};
    struct Case {
        const char* what;
        std::function<int()> report;
        int result;
    };
    // A status id must end where its length says: 300 letters passed with length 4 are refused. A
    // capability report is different: "9x" with length 1 is accepted, and Java gets the id from
    // the record itself.
    const std::vector<Case> cases = {
        {"status", [] { return UpdateCameraStatus("3", 1, 5); }, 0},
        {"status, 256-byte id", [&] { return UpdateCameraStatus(longest.c_str(), 256, 1); }, 0},
        {"status, id past 256 bytes", [&] { return UpdateCameraStatus(tooLong.c_str(), 300, 1); }, -1},
        {"status, id past its length", [&] { return UpdateCameraStatus(tooLong.c_str(), 4, 1); }, -1},
        {"status, null id", [] { return UpdateCameraStatus(nullptr, 1, 1); }, -1},
        {"five bytes of text", [&] { return UpdateServiceAction("3", 1, &text); }, 0},
        {"text, id past 256 bytes", [&] { return UpdateServiceAction(tooLong.c_str(), 300, &text); }, -1},
        {"capability", [&] { return UpdateServiceAction("9x", 1, &capability); }, 0},
        {"capability with a bad id", [&] { return UpdateServiceAction("9", 1, &badCapability); }, -1},
        {"type 1", [&] { return UpdateServiceAction("3", 1, &wrongType); }, -1},
        {"no value", [&] { return UpdateServiceAction("3", 1, &noValue); }, -1},
        {"no action", [] { return UpdateServiceAction("3", 1, nullptr); }, -1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.report(), c.result) << c.what;
    // Four of the twelve reports were accepted, and Java must have seen exactly those, in order.
    // Data type 4 turns into RGB565, and the quotes in the extend info arrive escaped.
    EXPECT_EQ(test_jvm::CallString(env, listener, "takeCalls"),
              "status 3 5\nstatus " + longest + " 1\ninfo 3 hello\n" +
                  R"(info 9 {"id": "9", "frameAbility": {"supportFpsRange": [{"min": 5, "max": 10}], )"
                  R"("supportSizes": [{"width": 320, "height": 240}], "supportFormats": ["RGB565"]}, )"
                  R"("extendInfos": {"say": "\"hi\""}})" "\n");

    // From the vendor's own thread, attached for the call only.
    test_jvm::SetInt(env, listener, "result", 1);
    // Starts at 0 while Java is set to answer 1, so a report that never got through cannot pass.
    int fromThread = 0;
    std::thread vendor([&] { fromThread = fake_vendor::Listener()->UpdateCameraStatus("4", 1, 6); });
    vendor.join();
    EXPECT_EQ(fromThread, 1);  // the Java result as it came
    JNIEnv* threadEnv = nullptr;
    // Detaching the vendor's thread must not affect this one, which is still attached.
    EXPECT_EQ(test_jvm::Vm()->GetEnv(reinterpret_cast<void**>(&threadEnv), JNI_VERSION_1_4), JNI_OK);
    EXPECT_EQ(test_jvm::CallString(env, listener, "takeCalls"), "status 4 6\n");
    env->DeleteLocalRef(listener);
}

// The host's frame thread writes while the framework closes the camera: no
// frame reaches the callback once the close has returned.
TEST_F(CameraJava, frames_written_during_a_close_stop_at_the_close) {
    jobject host = AndroidHost();
    std::atomic<int> delivered{0};
    // closed is set only after CloseCamera has returned, so a callback that finds it true is
    // running too late.
    std::atomic<bool> closed{false}, lateFrame{false};
    // The callback refers to locals of this test, so the writer has to be joined before they go
    // out of scope.
    ASSERT_TRUE(RegisterSendDataByTransCB("Camera_t1", [&](const unsigned char*, int, int) {
        if (closed) lateFrame = true;
        delivered++;
        return 0;
    }));
    ASSERT_EQ(OpenCamera(JavaParam("Camera_t1", CAMERA_FRAME_TYPE_NV21)), 0);
    constexpr int kFrames = 2000;
    // Starts at -1, a value the final comparison cannot reach, so a writer that failed to run is
    // noticed.
    int failures = -1;
    // A local reference is valid only on the thread that made it, so the writer needs a global
    // one. Method ids may be shared between threads.
    jobject utilsRef = Checked(env->NewGlobalRef(utils));
    jmethodID writeFrames = Method("writeFrames", "(Ljava/lang/String;II)I");
    std::thread writer([&] {
        JNIEnv* wenv = nullptr;
        // A thread started in C++ has no JNIEnv until it attaches, and it must detach before it
        // ends.
        ASSERT_EQ(test_jvm::Vm()->AttachCurrentThread(reinterpret_cast<void**>(&wenv), nullptr), JNI_OK);
        jstring id = wenv->NewStringUTF("t1");
        EXPECT_FALSE(wenv->ExceptionCheck());
        failures = wenv->CallIntMethod(utilsRef, writeFrames, id, kFrames, 4096);
        EXPECT_FALSE(wenv->ExceptionCheck());
        wenv->DeleteLocalRef(id);
        test_jvm::Vm()->DetachCurrentThread();
    });
    while (delivered < 10) std::this_thread::yield();
    // At least ten frames have arrived by now, so the close meets a writer in full run.
    EXPECT_EQ(CloseCamera("Camera_t1", CAMERA_CAPTURE_TYPE_ANDROID), 0);
    closed = true;
    // Taken once the close has returned; the total must still be the same after the writer has
    // finished.
    int atClose = delivered;
    writer.join();
    EXPECT_FALSE(lateFrame);
    EXPECT_EQ(delivered.load(), atClose);
    // Each write is either delivered or refused, so the two add up to 2000: with 150 delivered at
    // the close, 1850 must have failed.
    EXPECT_EQ(failures, kFrames - atClose);
    // Released only after the join, as the writer calls through it until then.
    env->DeleteGlobalRef(utilsRef);
    env->DeleteLocalRef(host);
}

}  // namespace
