// The calibration bridge: its view table over the combined frame, and its
// natives called from a Java VM under -Xcheck:jni.
#include <gtest/gtest.h>

#include <vector>

#include "AdjustJni.h"
#include "LuaSettingInterface.h"
#include "TestJavaVm.h"

namespace {

// One settings script with what initializeSourceArray must make of it: stride is the row length in
// bytes it returns, the configured width or a default when the script gives no ImageSize.
struct ViewCase {
    const char* settings;
    int stride;
    std::vector<long> starts;  // byte offsets of views 0.. (-1: empty); the rest empty
};

TEST(AdjustViewTable, OffsetsAreFractionsOfTheCombinedFrame)
{
    // An offset {x, y} lands at x * width + y * height * stride: {0.5, 0.5} of 3840 x 2160 is
    // column 1920 of row 1080. Without ImageSize the frame counts as 2560 x 1440, so {0, 0.5} is
    // row 720. An entry that is no table, the 7, leaves its view empty without shifting the later
    // ones, and a missing y counts as 0, so {0.25} is byte 640.
    const ViewCase cases[] = {
        {"CalibInfos = { ImageSize = {3840, 2160}, CameraOffsets = {{0, 0}, {0.5, 0}, {0, 0.5}, {0.5, 0.5}} }", 3840,
         {0, 1920, 3840 * 1080, 3840 * 1080 + 1920}},
        {"CalibInfos = { CameraOffsets = {{0, 0.5}, 7, {0.25}} }", 2560, {2560 * 720, -1, 640}},
        {"CalibInfos = { ImageSize = {3840, 2160} }", 3840, {}},
        {"Other = {}", 2560, {}},
    };
    // Sized for the largest case; the default 2560 x 1440 frame fits in it as well.
    std::vector<unsigned char> frame(3840 * 2160);
    for (const ViewCase& c : cases) {
        SCOPED_TRACE(c.settings);
        LuaSettingInterface settings;
        ASSERT_TRUE(settings.LoadString(c.settings));
        // Left uninitialised on purpose of the checks below: a null in an unused entry can only be
        // relied on if the call writes the whole table.
        const unsigned char* views[adjust_jni::kViews];
        EXPECT_EQ(c.stride, adjust_jni::initializeSourceArray(views, frame.data(), frame.size(), settings.GetImplement()));
        for (int i = 0; i < adjust_jni::kViews; ++i) {
            long want = i < int(c.starts.size()) ? c.starts[i] : -1;
            if (want < 0) EXPECT_EQ(nullptr, views[i]) << "view " << i;
            else EXPECT_EQ(frame.data() + want, views[i]) << "view " << i;
        }
        // Back at depth 0, the call has closed each settings table it opened, whichever entries it
        // skipped.
        EXPECT_EQ(0, settings.GetImplement()->GetTableDepth());
    }
}

TEST(AdjustViewTable, FramesTooShortAndViewsOutsideAreRefused)
{
    // The first case needs 3840 * 2160 = 8294400 bytes and gets 8294399. The 100 x 100 cases need
    // only 10000, so there the offset alone is at fault: x = 1.0 gives column 100 where the last
    // is 99, and y = -0.5 gives row -50. The last case has no offsets and fails on its size.
    const char* const cases[] = {
        "CalibInfos = { ImageSize = {3840, 2160}, CameraOffsets = {{0, 0}} }",   // one byte short
        "CalibInfos = { ImageSize = {100, 100}, CameraOffsets = {{1.0, 0}} }",   // starts past the row
        "CalibInfos = { ImageSize = {100, 100}, CameraOffsets = {{0, -0.5}} }",  // before the frame
        "CalibInfos = { ImageSize = {-100, 100} }",
    };
    std::vector<unsigned char> frame(3840 * 2160 - 1);
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        LuaSettingInterface settings;
        ASSERT_TRUE(settings.LoadString(text));
        const unsigned char* views[adjust_jni::kViews];
        EXPECT_EQ(-1, adjust_jni::initializeSourceArray(views, frame.data(), frame.size(), settings.GetImplement()));
        // A refusal also has to null the table, so that a caller ignoring the -1 finds no pointer
        // into the frame.
        for (const unsigned char* view : views) EXPECT_EQ(nullptr, view);
        EXPECT_EQ(0, settings.GetImplement()->GetTableDepth());
    }
}

// Calls the natives through a real BVAdjustManager object, so that their registration, signatures
// and JNI use are tested along with their results.
class AdjustJava : public ::testing::Test {
protected:
    void SetUp() override
    {
        env = test_jvm::Start(BIRDVIEW_JAVA_CLASSES);
        // A function-local static runs its initialiser once, so the library is loaded for the
        // first test only and stays loaded for the rest of the process.
        static bool loaded = (test_jvm::Load(env, ADJUST_JNI_LIBRARY), true);
        (void)loaded;
        manager = test_jvm::New(env, "com/velko/birdview/BVAdjustManager");
        cls = env->GetObjectClass(manager);
    }
    void TearDown() override
    {
        // The test thread does not return to Java between tests, so local references are not freed
        // by themselves and have to be deleted by hand.
        env->DeleteLocalRef(cls);
        env->DeleteLocalRef(manager);
        // -Xcheck:jni reports misuse as text with WARNING in it and lets the call go on, so a test
        // can pass its own checks and still fail here.
        EXPECT_EQ(std::string::npos, test_jvm::Output().find("WARNING")) << test_jvm::Output();
    }
    jmethodID Method(const char* name, const char* signature)
    {
        jmethodID id = env->GetMethodID(cls, name, signature);
        EXPECT_NE(nullptr, id) << name;
        return id;
    }
    // The pending exception's class is name (and is cleared); what the
    // method returned is then meaningless.
    bool Threw(const char* name)
    {
        // The exception is taken and cleared first, because FindClass may not be called while one
        // is pending.
        jthrowable error = env->ExceptionOccurred();
        if (!error) return false;
        env->ExceptionClear();
        jclass want = env->FindClass(name);
        bool is = env->IsInstanceOf(error, want);
        env->DeleteLocalRef(want);
        env->DeleteLocalRef(error);
        return is;
    }
    // A handle is the plain address of the settings object, so it is good only while that object
    // lives.
    jlong Handle(LuaSettingInterface& s) { return static_cast<jlong>(reinterpret_cast<uintptr_t>(&s)); }

    JNIEnv* env = nullptr;
    jobject manager = nullptr;
    jclass cls = nullptr;
};

TEST_F(AdjustJava, ShortFramesAndUnknownHandlesRaiseInJavaWithoutACall)
{
    LuaSettingInterface settings;
    ASSERT_TRUE(settings.LoadString("CalibInfos = { ImageSize = {64, 32}, CameraOffsets = {{0, 0}, {0.5, 0}} }"));
    jmethodID autoCalib = Method("nativeAutoCalibCamera", "([BJI)I");
    // 2047 bytes where ImageSize asks for 64 * 32 = 2048.
    jbyteArray shortFrame = env->NewByteArray(64 * 32 - 1);
    env->CallIntMethod(manager, autoCalib, shortFrame, Handle(settings), 3);
    EXPECT_TRUE(Threw("java/lang/IllegalArgumentException"));

    jbyteArray frame = env->NewByteArray(64 * 32);
    // Keeps the address of a settings object whose lifetime has ended, which the native must tell
    // from a live one.
    jlong stale;
    {
        LuaSettingInterface gone;
        stale = Handle(gone);
    }
    for (jlong handle : {jlong(0), jlong(12345), stale}) {
        env->CallIntMethod(manager, autoCalib, frame, handle, 3);
        EXPECT_TRUE(Threw("java/lang/IllegalArgumentException"));
    }
    jmethodID picking = Method("nativeTuningAdjustCamera", "([BJI[FI)I");
    jfloatArray points = env->NewFloatArray(8);
    // Four points of two floats each fill the array exactly, so the index 32 is the only thing
    // wrong in this call.
    env->CallIntMethod(manager, picking, frame, Handle(settings), 32, points, 4);
    EXPECT_TRUE(Threw("java/lang/IllegalArgumentException"));
    env->CallIntMethod(manager, picking, frame, Handle(settings), 1, points, 5);  // 5 points in 8 floats
    EXPECT_TRUE(Threw("java/lang/IllegalArgumentException"));

    jmethodID manual = Method("nativeGenerateManualImage", "([BJ[B[I[FZ)I");
    jbyteArray image = env->NewByteArray(16);
    jintArray info = env->NewIntArray(3);
    // Frame and handle are the good ones from above, so the refusal has to come from the arguments
    // after them.
    env->CallIntMethod(manager, manual, frame, Handle(settings), image, info, points, JNI_TRUE);
    EXPECT_TRUE(Threw("java/lang/IllegalArgumentException"));
    for (jobject o : {(jobject)shortFrame, (jobject)frame, (jobject)points, (jobject)image, (jobject)info})
        env->DeleteLocalRef(o);
}

TEST_F(AdjustJava, LibraryResultsComeBackThroughTheRegisteredNatives)
{
    LuaSettingInterface settings;
    ASSERT_TRUE(settings.LoadString("CalibInfos = { ImageSize = {64, 32}, CameraOffsets = {{0, 0}} }"));
    // No pattern or cameras in the settings: the library fails, which the
    // tuning-point native turns into 0 points.
    jfloatArray points = env->NewFloatArray(3 * 128);
    EXPECT_EQ(0, env->CallIntMethod(manager, Method("nativeGenerateTuningPoint", "(JI[F)I"), Handle(settings), 0, points));
    // A failure inside the library is reported by the return value; exceptions are kept for
    // arguments the bridge refuses.
    EXPECT_FALSE(env->ExceptionCheck());
    jbyteArray frame = env->NewByteArray(64 * 32);
    // The frame has exactly the 2048 bytes asked for, so the call gets past the length check and
    // the negative number is the library's own.
    EXPECT_LT(env->CallIntMethod(manager, Method("nativeAutoCalibCamera", "([BJI)I"), frame, Handle(settings), 1), 0);
    EXPECT_FALSE(env->ExceptionCheck());
    jstring text = env->NewStringUTF("x");
    env->CallVoidMethod(manager, Method("nativeInitialize", "(Ljava/lang/String;Ljava/lang/String;)V"), text, text);
    EXPECT_FALSE(env->ExceptionCheck());
    for (jobject o : {(jobject)points, (jobject)frame, (jobject)text}) env->DeleteLocalRef(o);
}

}  // namespace
