// The library's native methods driven from a Java VM run with -Xcheck:jni:
// entry order, bad arrays, brightness and calibration input, the up-calls,
// and frames drawn from an external camera texture on a driven clock.
#include "AvmGlobals.h"
#include "CameraParams.h"
#include "AvmJni.h"
#include "AvmLaneThread.h"
#include "AvmStartline.h"
#include "AvmViews.h"
#include "ScreenLayout.h"
#include "ViewParam.h"
#include "avm_startline_car.h"
#include "avm_test_root.h"

#include <platform/render_pbuffer_context.h>

#include <TestJavaVm.h>

#include <CarPackageWriter.h>
#include <ClothCar.h>

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GLES2/gl2ext.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <gtest/gtest.h>

#include <math.h>
#include <sched.h>

#include <atomic>
#include <thread>
#include <vector>

extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace {

constexpr int kWidth = 1024, kHeight = 600;

// Text of a pending exception, cleared; empty when there was none.
std::string takeException(JNIEnv* env) {
    if (!env->ExceptionCheck()) {
        return "";
    }
    jthrowable t = env->ExceptionOccurred();
    // Cleared before the class lookup, since JNI allows very few calls while an exception is
    // pending. toString may throw as well, so its result is used only after a second check, and
    // the last clear leaves the thread ready for the next call.
    env->ExceptionClear();
    jclass c = env->FindClass("java/lang/Throwable");
    jmethodID toString = env->GetMethodID(c, "toString", "()Ljava/lang/String;");
    auto s = static_cast<jstring>(env->CallObjectMethod(t, toString));
    std::string text = "exception";
    if (!env->ExceptionCheck() && s != nullptr) {
        text = test_jvm::JavaText(env, s);
        env->DeleteLocalRef(s);
    }
    env->ExceptionClear();
    env->DeleteLocalRef(c);
    env->DeleteLocalRef(t);
    return text;
}

// Pictures asked for by the library: files under the test root, relative
// paths in its files directory; filled as 2-D textures.
jint JNICALL fillTexture(JNIEnv* env, jclass, jstring jpath, jint texture, jint) {
    const char* chars = env->GetStringUTFChars(jpath, nullptr);
    std::string path = chars;
    env->ReleaseStringUTFChars(jpath, chars);
    const char* root = getenv("HEADUNIT_ROOT");
    // A relative name such as common/line.png is put under the root's files directory. Other paths
    // are opened as they come.
    if (path.rfind("common/", 0) == 0) {
        path = std::string(root) + kTestFilesPath + path;
    }
    // Decoded as three channels, so an alpha channel in the file is dropped and the conversion
    // below sets alpha to 255. A file that can't be read gives an empty picture and the answer 0.
    cv::Mat bgr = cv::imread(path, cv::IMREAD_COLOR);
    if (bgr.empty()) {
        return 0;
    }
    cv::Mat rgba;
    cv::cvtColor(bgr, rgba, cv::COLOR_BGR2RGBA);
    glBindTexture(GL_TEXTURE_2D, (GLuint)texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, rgba.cols, rgba.rows, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data);
    return 1;
}

// Driven clock: sleeping moves it on.
uint32_t clockNow;
// What the pacing asked to sleep, in order, so that a test can check that a frame did not wait.
std::vector<uint32_t> sleeps;
uint32_t drivenNow() {
    return clockNow;
}
// Adds the sleep to the clock without waiting, so the pacing tests run at full speed and see the
// same times on a slow machine as on a fast one.
void drivenSleep(uint32_t ms) {
    sleeps.push_back(ms);
    clockNow += ms;
}

// Front red, rear green, left blue, right white (RGBA).
const cv::Vec4b kQuarterColours[4] = {{255, 0, 0, 255}, {0, 255, 0, 255}, {0, 0, 255, 255}, {255, 255, 255, 255}};

// The VM, the GL context, the file root and the library last as long as the process, while env,
// cls and the clock are set up anew per case. The helpers that call the library check that no Java
// exception is left and free the arrays and strings they made.
class AvmJniTest : public ::testing::Test {
public:
    // The order matters: the GL context and the file root come first, then the VM, then
    // fillTexture is registered on the Java class, and last the library is loaded through that
    // class. Pictures can thus be served by the time Init asks for them.
    void SetUp() override {
        ASSERT_TRUE(gl().IsCurrent()) << "no surfaceless EGL context";
        root();
        try {
            env = test_jvm::Start(AVM_TEST_CLASSES);
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        ASSERT_NE(env, nullptr) << "no Java VM";
        cls = env->FindClass("com/kestrova/avm/AVM");
        ASSERT_NE(cls, nullptr) << takeException(env);
        // The signature text says a string and two ints in, an int out. It has to match the Java
        // declaration, or registering fails.
        static const JNINativeMethod fill = {const_cast<char*>("fillTexture"),
                                             const_cast<char*>("(Ljava/lang/String;II)I"),
                                             reinterpret_cast<void*>(fillTexture)};
        ASSERT_EQ(env->RegisterNatives(cls, &fill, 1), 0);
        jstring lib = env->NewStringUTF(AVM_LIBRARY);
        env->CallStaticVoidMethod(cls, env->GetStaticMethodID(cls, "load", "(Ljava/lang/String;)V"), lib);
        ASSERT_EQ(takeException(env), "");
        env->DeleteLocalRef(lib);
        const AvmFrameClock driven = {drivenNow, drivenSleep};
        AvmSetFrameClock(&driven);
        clockNow = 100000;
        sleeps.clear();
    }
    void TearDown() override {
        AvmSetFrameClock(nullptr);
        // The VM's JNI check reports misuse as WARNING lines and lets the program go on, so the
        // output has to be searched for them.
        const std::string out = test_jvm::Output();
        EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
    }

    jmethodID method(const char* name, const char* sig) { return env->GetStaticMethodID(cls, name, sig); }

    // A null path is passed on as a null Java string, so that the library's refusal can be tested.
    jint init(const char* path = kTestFilesPath) {
        jstring s = path != nullptr ? env->NewStringUTF(path) : nullptr;
        jint r = env->CallStaticIntMethod(cls, method("Init", "(Ljava/lang/String;)I"), s);
        EXPECT_EQ(takeException(env), "");
        if (s != nullptr) {
            env->DeleteLocalRef(s);
        }
        return r;
    }
    // A null pointer gives a null Java array and an empty vector gives an array of length 0, two
    // different inputs that the library has to refuse.
    jint draw(const std::vector<jint>* textures) {
        jintArray a = nullptr;
        if (textures != nullptr) {
            a = env->NewIntArray((jsize)textures->size());
            env->SetIntArrayRegion(a, 0, (jsize)textures->size(), textures->data());
        }
        jint r = env->CallStaticIntMethod(cls, method("Draw", "([I)I"), a);
        EXPECT_EQ(takeException(env), "");
        if (a != nullptr) {
            env->DeleteLocalRef(a);
        }
        return r;
    }
    // A literal 0 comes here, as an exact match for int, and means texture name 0. The null array
    // needs draw(nullptr).
    jint draw(jint camera) {
        const std::vector<jint> t = {camera};
        return draw(&t);
    }
    // Null and short inputs are passed through as they are, so the length check under test is the
    // library's own.
    jint setLuma(const std::vector<float>* values) {
        jfloatArray a = nullptr;
        if (values != nullptr) {
            a = env->NewFloatArray((jsize)values->size());
            env->SetFloatArrayRegion(a, 0, (jsize)values->size(), values->data());
        }
        jint r = env->CallStaticIntMethod(cls, method("SetLuma", "([F)I"), a);
        EXPECT_EQ(takeException(env), "");
        if (a != nullptr) {
            env->DeleteLocalRef(a);
        }
        return r;
    }
    // NewFloatArray fills with zeros, so the points are all (0, 0). Such a call can reach the
    // length checks and the normalising of the area, but it can't yield a calibration.
    jint debug(const std::vector<jint>& block, size_t points) {
        jintArray b = env->NewIntArray((jsize)block.size());
        env->SetIntArrayRegion(b, 0, (jsize)block.size(), block.data());
        jfloatArray pts = env->NewFloatArray((jsize)points);
        jint r = env->CallStaticIntMethod(cls, method("Debug", "([I[F)I"), b, pts);
        EXPECT_EQ(takeException(env), "");
        env->DeleteLocalRef(b);
        env->DeleteLocalRef(pts);
        return r;
    }
    // A null result, as it comes before Init, is turned into an empty vector.
    std::vector<jint> lumaRect() {
        auto a = static_cast<jintArray>(env->CallStaticObjectMethod(cls, method("GetLumaRect", "()[I")));
        EXPECT_EQ(takeException(env), "");
        std::vector<jint> out;
        if (a != nullptr) {
            out.resize((size_t)env->GetArrayLength(a));
            env->GetIntArrayRegion(a, 0, (jsize)out.size(), out.data());
            env->DeleteLocalRef(a);
        }
        return out;
    }
    jint setCmd(jint cmd, jint value) {
        jint r = env->CallStaticIntMethod(cls, method("SetCmd", "(II)I"), cmd, value);
        EXPECT_EQ(takeException(env), "");
        return r;
    }
    // Takes the codes noted on the Java side. Tests call it once beforehand and drop the result,
    // so that a later comparison sees just their own codes.
    std::vector<int> notifications() {
        auto a = static_cast<jintArray>(env->CallStaticObjectMethod(cls, method("takeNotifications", "()[I")));
        EXPECT_EQ(takeException(env), "");
        std::vector<int> out((size_t)env->GetArrayLength(a));
        env->GetIntArrayRegion(a, 0, (jsize)out.size(), out.data());
        env->DeleteLocalRef(a);
        return out;
    }
    int javaLoads() { return env->GetStaticIntField(cls, env->GetStaticFieldID(cls, "loads", "I")); }

    // The four-camera composite as an external texture, as the device's
    // camera stream arrives: an EGL image of a plain texture.
    GLuint externalComposite() {
        cv::Mat rgba(1440, 2560, CV_8UC4);
        for (int c = 0; c < 4; c++) {
            // Camera c fills the quarter at column c & 1 and row c / 2, so camera 2 starts at (0,
            // 720). The first row of the matrix is also the first row handed to GL.
            rgba(cv::Rect((c & 1) * 1280, (c / 2) * 720, 1280, 720)).setTo(cv::Scalar(kQuarterColours[c]));
        }
        return externalTexture(rgba);
    }
    // Uploads the picture to a plain texture, makes an EGL image of it and binds that to an
    // external texture. Returns 0 if the extension functions or the image can't be had. The plain
    // texture is not deleted, as the image is made from it.
    GLuint externalTexture(const cv::Mat& rgba) {
        GLuint plain;
        glGenTextures(1, &plain);
        glBindTexture(GL_TEXTURE_2D, plain);
        glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, rgba.cols, rgba.rows, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data);
        auto createImage = reinterpret_cast<PFNEGLCREATEIMAGEKHRPROC>(eglGetProcAddress("eglCreateImageKHR"));
        auto target =
            reinterpret_cast<PFNGLEGLIMAGETARGETTEXTURE2DOESPROC>(eglGetProcAddress("glEGLImageTargetTexture2DOES"));
        if (createImage == nullptr || target == nullptr) {
            return 0;
        }
        const EGLint attribs[] = {EGL_GL_TEXTURE_LEVEL_KHR, 0, EGL_NONE};
        EGLImageKHR image = createImage(gl().Display(), eglGetCurrentContext(), EGL_GL_TEXTURE_2D_KHR,
                                        reinterpret_cast<EGLClientBuffer>(static_cast<uintptr_t>(plain)), attribs);
        if (image == EGL_NO_IMAGE_KHR) {
            return 0;
        }
        GLuint ext;
        glGenTextures(1, &ext);
        glBindTexture(GL_TEXTURE_EXTERNAL_OES, ext);
        target(GL_TEXTURE_EXTERNAL_OES, image);
        // Nearest sampling keeps the flat colours exact; linear filtering would mix them along the
        // borders of the quarters.
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        return ext;
    }

    // GL counts from the bottom left, so a larger y is further up the screen. The casts cut off
    // fractions of a pixel.
    static cv::Vec4b pixel(float x, float y) {
        cv::Vec4b px;
        glReadPixels((int)x, (int)y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px.val);
        return px;
    }

    // Init runs once per process: ctest runs each case in its own, and
    // cases that need the library fresh skip when run after another.
    static AvmTestRoot& root() {
        // Held by pointer and not destroyed, so the root stays usable for whatever still runs when
        // the process ends.
        static AvmTestRoot* shared = new AvmTestRoot;
        return *shared;
    }
    // Reads the library's own flag, which keeps its value from one case to the next within a
    // process.
    static bool initialisedBefore() { return AvmJniState.initialised.load() != 0; }

    // one GL context too: the library's GL objects live in the first one
    static RenderPbufferContext& gl() {
        static RenderPbufferContext* shared = new RenderPbufferContext(kWidth, kHeight);
        return *shared;
    }
    JNIEnv* env = nullptr;
    jclass cls = nullptr;
};

// The entries refuse through their results, -9, null or an empty array, and the smoothed
// brightness must still be zero afterwards. Commands that choose the layout or the screen are the
// exception and have to leave their request behind.
TEST_F(AvmJniTest, entries_before_init_refuse_without_touching_anything) {
    if (initialisedBefore()) {
        GTEST_SKIP() << "the library was initialised by an earlier case of this process";
    }
    const std::vector<float> luma(8, 100.0f);
    EXPECT_EQ(draw(0), -9);
    EXPECT_EQ(setLuma(&luma), -9);
    EXPECT_EQ(debug(std::vector<jint>(10, 0), 96), -9);
    EXPECT_EQ(setCmd(7, 1), -9);
    EXPECT_EQ(setCmd(84, 0), -9);
    EXPECT_EQ(env->CallStaticObjectMethod(cls, method("GetImagesPoints", "()[F")), nullptr);
    EXPECT_EQ(takeException(env), "");
    EXPECT_TRUE(lumaRect().empty());
    EXPECT_EQ(AvmJniState.lumaSmoothed[0], 0.0f);
    // the start requests are taken before Init
    EXPECT_EQ(setCmd(17, 3), 1);
    EXPECT_EQ(cameraLayoutRequest, 3);
    // Command 19 names a row of lr_offset_angle, whose entries 2 and 3 become the requested screen
    // width and height.
    EXPECT_EQ(setCmd(19, 2), 1);
    EXPECT_EQ(AvmJniState.screenPresetRequest, 2);
    EXPECT_EQ(screenWidthRequest, lr_offset_angle[2][2]);
    EXPECT_EQ(screenHeightRequest, lr_offset_angle[2][3]);
    // Command 89 packs the width into the upper 16 bits and the height into the lower ones: 800 *
    // 65536 + 480 = 52429280. The preset then follows from that size.
    EXPECT_EQ(setCmd(89, (800 << 16) | 480), 1);
    EXPECT_EQ(screenWidthRequest, 800);
    EXPECT_EQ(screenHeightRequest, 480);
    EXPECT_EQ(AvmJniState.screenPresetRequest, AvmGetScreenIndex(800, 480));
    EXPECT_EQ(setCmd(89, (5 << 16) | 480), 0) << "too narrow";
    EXPECT_EQ(setCmd(89, (800 << 16) | 10), 0) << "too low";
    // The refused sizes must not have touched the request, which still holds 800.
    EXPECT_EQ(screenWidthRequest, 800);
}

// The host's calibration: the composite written, cut by command 10, and the
// cloth's points read back.
TEST_F(AvmJniTest, image_points_come_from_the_cut_composite) {
    if (!initialisedBefore()) {
        ASSERT_EQ(init(), 1);
    }
    const avm_cloth_gen::ClothCar car = avm_cloth_gen::MakeClothCar(3, 523, 190, 160, 440);
    cv::Mat composite(1440, 2560, CV_8UC3), grey(720, 1280, CV_8U);
    // The cameras are rendered one after another into the same grey buffer, so a picture has to be
    // copied to its quarter before the next one overwrites it.
    for (int c = 0; c < 4; c++) {
        avm_cloth_gen::RenderCamera(car, c, grey.data);
        cv::cvtColor(grey, composite(cv::Rect(1280 * (c & 1), 720 * (c >> 1), 1280, 720)), cv::COLOR_GRAY2BGR);
    }
    // JPEG loses detail; the high quality keeps the cloth's edges sharp enough for the tolerance
    // below.
    ASSERT_TRUE(cv::imwrite(root().path("/sdcard/avm/pic.jpg"), composite, {cv::IMWRITE_JPEG_QUALITY, 98}));
    EXPECT_EQ(setCmd(62, 3), 1);
    EXPECT_EQ(setCmd(10, 0), 1);
    auto a = static_cast<jfloatArray>(env->CallStaticObjectMethod(cls, method("GetImagesPoints", "()[F")));
    ASSERT_EQ(takeException(env), "");
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(env->GetArrayLength(a), 96);
    std::vector<float> points(96);
    env->GetFloatArrayRegion(a, 0, 96, points.data());
    env->DeleteLocalRef(a);
    // The 96 floats are 48 points as x, y pairs. A found point has to lie less than 2.5 from the
    // drawn one, measured as the straight distance over both coordinates.
    for (int i = 0; i < 96; i += 2) {
        EXPECT_LT(std::hypot(points[i] - car.points[i], points[i + 1] - car.points[i + 1]), 2.5) << "float " << i;
    }
    // Removed so that a later case in the same process does not find this picture in the shared
    // root.
    unlink(root().path("/sdcard/avm/pic.jpg").c_str());
}

TEST_F(AvmJniTest, init_runs_once_and_a_second_call_returns_its_result) {
    if (initialisedBefore()) {
        GTEST_SKIP() << "the library was initialised by an earlier case of this process";
    }
    ASSERT_EQ(init(), 1);
    // The block's address, the first texture name and the count of loads are noted after the first
    // Init, because a repeated set-up would show in them. The second call passes another path,
    // which must be ignored too.
    ViewParam* block = pViewParam;
    const GLuint firstName = pViewParam->commonTexture[0];
    const int loads = javaLoads();
    ASSERT_GT(loads, 0);
    EXPECT_EQ(init("/other/"), 1);
    EXPECT_EQ(pViewParam, block);
    EXPECT_EQ(pViewParam->commonTexture[0], firstName);
    EXPECT_STREQ(pViewParam->filesPath, kTestFilesPath);
    EXPECT_EQ(javaLoads(), loads);
    // the handle cached for the up-calls is the VM's own
    EXPECT_EQ(gVmHandle, test_jvm::Vm());
}

TEST_F(AvmJniTest, bad_paths_and_arrays_are_refused_by_length) {
    if (initialisedBefore()) {
        GTEST_SKIP() << "the library was initialised by an earlier case of this process";
    }
    EXPECT_EQ(init(nullptr), -1);
    // The limit is 255 characters: 256 are refused, while 254 letters and the slash make 255 and
    // are taken. The draw in between shows that the refusals left the library as it was.
    EXPECT_EQ(init(std::string(256, 'a').c_str()), -1);
    EXPECT_EQ(draw(0), -9) << "a refused Init left the library initialised";
    ASSERT_EQ(init(std::string(254, 'a').append("/").c_str()), 1);
    EXPECT_EQ(strlen(pViewParam->filesPath), 255u);

    const std::vector<jint> empty;
    // One value short of the eight that SetLuma takes. Further down Debug gets nine block values
    // instead of ten, and then 97 floats instead of 96, so lengths are tested on both sides of the
    // right one.
    const std::vector<float> shortLuma(7, 100.0f);
    EXPECT_EQ(draw(&empty), -1);
    EXPECT_EQ(draw(nullptr), -1);
    EXPECT_EQ(setLuma(&shortLuma), -1);
    EXPECT_EQ(setLuma(nullptr), -1);
    EXPECT_EQ(AvmJniState.lumaSmoothed[0], 0.0f);
    const int32_t before = pViewParam->CalibBlock[0];
    EXPECT_EQ(debug(std::vector<jint>(9, 600), 96), -1);
    EXPECT_EQ(debug(std::vector<jint>(10, 600), 97), -1);
    EXPECT_EQ(pViewParam->CalibBlock[0], before);
    // The two refused draws must not have been counted as frames.
    EXPECT_EQ(pViewParam->frameCount, 0u);
}

TEST_F(AvmJniTest, picture_mode_without_its_picture_starts_on_the_video) {
    if (initialisedBefore()) {
        GTEST_SKIP() << "the library was initialised by an earlier case of this process";
    }
    // Picture mode is asked for before Init, but this case wrote no still to the root. Start-up
    // still has to succeed, with the mode set back to 0.
    EXPECT_EQ(setCmd(13, 1), 1);
    ASSERT_EQ(init(), 1);
    EXPECT_EQ(pViewParam->pictureTextures, 0);
}

TEST_F(AvmJniTest, picture_mode_draws_the_still_with_the_camera_offsets) {
    if (initialisedBefore()) {
        GTEST_SKIP() << "the library was initialised by an earlier case of this process";
    }
    cv::Mat bgr(1440, 2560, CV_8UC3);
    for (int c = 0; c < 4; c++) {
        const cv::Vec4b& k = kQuarterColours[c];
        // The colours are kept as R, G, B while imwrite expects B, G, R, hence the reversed order.
        bgr(cv::Rect((c & 1) * 1280, (c / 2) * 720, 1280, 720)).setTo(cv::Scalar(k[2], k[1], k[0]));
    }
    ASSERT_TRUE(cv::imwrite(root().path("/sdcard/avm/pic.bmp"), bgr));
    EXPECT_EQ(setCmd(13, 1), 1);
    ASSERT_EQ(init(), 1);
    ViewParam& p = *pViewParam;
    ASSERT_EQ(p.pictureTextures, 1);
    // the still takes each camera's offset, not the corner ramps of the video
    const struct {
        float offset, ramp;
        cv::Vec4b colour;
    } cases[] = {{0.2f, 0, {255, 51, 51, 255}}, {0, 0.2f, {255, 0, 0, 255}}};
    // An offset of 0.2 adds 0.2 * 255 = 51 to a channel, so red becomes 255, 51, 51 with its first
    // channel clamped. In the second case the same 0.2 sits in the ramps and has to leave the red
    // untouched.
    for (const auto& c : cases) {
        for (int k = 0; k < 4; k++) {
            p.lumaOffsets[k] = c.offset;
            p.lumaRamps[k] = c.ramp;
        }
        p.lumaOffsets[4] = p.lumaRamps[4] = 0;
        p.viewMode = 0;
        ASSERT_EQ(draw(0), 1);
        const float* v = p.birdViewport;
        // The middle of the bird panel's width at 95 % of its height, where the front camera's
        // ground is drawn.
        const cv::Vec4b got = pixel(v[0] + v[2] / 2, v[1] + v[3] * 0.95f);
        for (int ch = 0; ch < 4; ch++) {
            EXPECT_NEAR(got[ch], c.colour[ch], 1) << "offset " << c.offset << " ramp " << c.ramp << " channel " << ch;
        }
    }
}

TEST_F(AvmJniTest, luma_rectangles_and_balance) {
    ASSERT_EQ(init(), 1);
    ViewParam& p = *pViewParam;
    // Numbering the entries lets the first value of a rectangle tell which one it is: rectangle 7
    // starts with 4 * 7 = 28.
    for (int i = 0; i < 32; i++) {
        p.lumaRects[i] = i;
    }
    const std::vector<jint> plain = lumaRect();
    ASSERT_EQ(plain.size(), 32u);
    EXPECT_EQ(plain[4 * 7], 28);

    // equal grey everywhere: no offsets, background at the mean
    const std::vector<float> mid(8, 127.5f);
    EXPECT_EQ(setLuma(&mid), 1);
    for (int k = 0; k < 4; k++) {
        EXPECT_NEAR(p.lumaOffsets[k], 0, 1e-6) << k;
        EXPECT_NEAR(p.lumaRamps[k], 0, 1e-6) << k;
    }
    // The measured 127.5 is half of 255, which gives 0.5 on the scale from 0 to 1.
    EXPECT_NEAR(p.lumaAll, 0.5, 1e-6);

    // later calls move 5 % of the way
    memset(AvmJniState.lumaSmoothed, 0, sizeof(AvmJniState.lumaSmoothed));
    // With the smoothed values at zero the first call is taken whole and gives 100; the second
    // moves on to 100 + 0.05 * (200 - 100) = 105. Without the reset the first call would itself be
    // smoothed against the 127.5 from above.
    const std::vector<float> v100(8, 100.0f), v200(8, 200.0f);
    setLuma(&v100);
    setLuma(&v200);
    for (float s : AvmJniState.lumaSmoothed) {
        EXPECT_FLOAT_EQ(s, 105.0f);
    }

    // layout 2 lists the rectangles permuted and takes the values back in
    // that order, unsmoothed: the same balance as the plain order
    const float grey[8] = {90, 110, 130, 70, 150, 60, 120, 100};
    const std::vector<float> plainValues(grey, grey + 8);
    memset(AvmJniState.lumaSmoothed, 0, sizeof(AvmJniState.lumaSmoothed));
    setLuma(&plainValues);
    // Offsets in the first four places and ramps in the last four, saved from the plain order
    // before the layout changes.
    float want[8];
    memcpy(want, p.lumaOffsets, 4 * sizeof(float));
    memcpy(want + 4, p.lumaRamps, 4 * sizeof(float));
    p.cameraLayout = 2;
    const std::vector<jint> permuted = lumaRect();
    std::vector<float> measured;
    for (int i = 0; i < 8; i++) {
        // permuted[4 * i] / 4 is the number of the rectangle listed in place i: a first value of
        // 28 means rectangle 7 and its grey of 100. The measured values thus follow the order in
        // which the library listed the rectangles.
        measured.push_back(grey[permuted[4 * i] / 4]);
    }
    setLuma(&measured);
    for (int k = 0; k < 4; k++) {
        EXPECT_NEAR(p.lumaOffsets[k], want[k], 1e-6) << k;
        EXPECT_NEAR(p.lumaRamps[k], want[4 + k], 1e-6) << k;
    }
}

TEST_F(AvmJniTest, debug_orders_and_scales_the_calibration_area) {
    ASSERT_EQ(init(), 1);
    // Normalising puts the longer side first and brings millimetres to centimetres, so 1900 by
    // 5230 becomes 523 by 190. The second case shrinks four values by the same 2 / 3: 600, 300,
    // 300 and 720 become 400, 200, 200 and 480. The third has a distance of 0 and keeps its
    // numbers.
    const struct {
        std::vector<jint> block;
        int32_t length, width, distance, height;
    } cases[] = {
        {{1900, 5230, 57, 85, 0, 0, 0, 0, 0, 0}, 523, 190, 0, 0},  // millimetres, swapped
        {{600, 300, 57, 85, 0, 300, 720, 0, 0, 0}, 400, 200, 200, 480},
        {{600, 300, 57, 85, 0, 0, 500, 0, 0, 0}, 600, 300, 0, 500},
    };
    for (const auto& c : cases) {
        // points all at (0, 0) fix no camera: the block stays as normalised
        const int32_t pending = pViewParam->vboUpdatePending;
        // The answer is 0 because the points are of no use, yet the block has been rewritten. An
        // unchanged vboUpdatePending shows that the failed calibration asked for no update.
        EXPECT_EQ(debug(c.block, 96), 0);
        const int32_t* b = pViewParam->CalibBlock;
        EXPECT_EQ(b[0], c.length);
        EXPECT_EQ(b[1], c.width);
        EXPECT_EQ(b[5], c.distance);
        EXPECT_EQ(b[6], c.height);
        EXPECT_EQ(pViewParam->failedCamera, 1);
        EXPECT_EQ(pViewParam->vboUpdatePending, pending);
    }
    // the host asks which camera failed
    EXPECT_EQ(setCmd(92, 0), 1);
}

TEST_F(AvmJniTest, up_calls_reach_java_from_any_thread_and_clear_its_exceptions) {
    ASSERT_EQ(init(), 1);
    // Drops codes that were noted earlier, so that the list compared below starts empty.
    notifications();
    // The VM doesn't know a plain C++ thread, so the up-call has to attach it before it can reach
    // Java. The join comes before the second call, which fixes the order of the codes.
    std::thread other([] { NotifySigFunc(150); });
    other.join();
    NotifySigFunc(161);
    // An up-call leaves two entries, its code followed by 234.
    EXPECT_EQ(notifications(), (std::vector<int>{150, 234, 161, 234}));
    // the other thread was detached again
    JNIEnv* probe = nullptr;
    std::thread check([&probe] {
        void* e = nullptr;
        if (test_jvm::Vm()->GetEnv(&e, JNI_VERSION_1_6) == JNI_OK) {
            probe = static_cast<JNIEnv*>(e);
        }
    });
    check.join();
    EXPECT_EQ(probe, nullptr);

    // The Java loader is made to throw. The up-call then has to answer 0 and clear the exception,
    // as one left pending would spoil the next JNI call.
    env->SetStaticBooleanField(cls, env->GetStaticFieldID(cls, "throwOnLoad", "Z"), JNI_TRUE);
    EXPECT_EQ(LoadTextureFunc("common/line.png", pViewParam->commonTexture[8], 2), 0);
    EXPECT_FALSE(env->ExceptionCheck());
    env->SetStaticBooleanField(cls, env->GetStaticFieldID(cls, "throwOnLoad", "Z"), JNI_FALSE);

    cv::Mat red(4, 4, CV_8UC3, cv::Scalar(0, 0, 255));
    cv::imwrite(root().path("/data/files/common/line.png"), red);
    // The same request works once the loader no longer throws and the picture exists, so the
    // failure before it left nothing behind.
    EXPECT_EQ(LoadTextureFunc("common/line.png", pViewParam->commonTexture[8], 2), 1);
}

TEST_F(AvmJniTest, set_car_refuses_bad_modes_and_names_and_frees_the_mutex) {
    const jmethodID setCar = method("SetCar", "(Ljava/lang/String;I)I");
    const auto call = [&](const char* car, jint mode) {
        jstring s = car != nullptr ? env->NewStringUTF(car) : nullptr;
        const jint r = env->CallStaticIntMethod(cls, setCar, s, mode);
        EXPECT_EQ(takeException(env), "");
        if (s != nullptr) {
            env->DeleteLocalRef(s);
        }
        return r;
    };
    if (!initialisedBefore()) {
        EXPECT_EQ(call("x", 0), -9) << "before Init";
    }
    ASSERT_EQ(init(), 1);
    EXPECT_EQ(call("x", 11), -9);
    EXPECT_EQ(call("x", -1), -9);
    // A refusal that returned with the mutex held would block the next frame. The lock taken by
    // this check is given back at once, because the library needs it again for the calls below.
    EXPECT_TRUE(AvmJniState.libraryMutex.try_lock()) << "SetCar kept the library mutex";
    AvmJniState.libraryMutex.unlock();
    EXPECT_EQ(call(nullptr, 0), -1);
    EXPECT_EQ(call(std::string(600, 'a').c_str(), 0), -1);
    // Names that lead out of the car directory are turned down in both modes, with -5 for a folder
    // in mode 0 and -1 for a package in mode 1. A package that does not exist gives the same -1.
    EXPECT_EQ(call("../../../sdcard", 0), -5);
    EXPECT_EQ(call("..\\up.car", 1), -1);
    EXPECT_EQ(call("missing.car", 1), -1);
}

TEST_F(AvmJniTest, speed_and_start_line_commands_do_not_wait_for_a_frame) {
    ASSERT_EQ(init(), 1);
    EXPECT_EQ(setCmd(84, 0), 276);
    // a frame in progress holds the library mutex
    std::unique_lock<std::mutex> frame(AvmJniState.libraryMutex);
    jint speed = -1, startLine = -1;
    // SetCmd from a host thread of its own
    const jmethodID setCmdMethod = method("SetCmd", "(II)I");
    // A local reference is valid only in the thread it belongs to, so the class is handed over as
    // a global one. Method IDs may be shared between threads.
    const jclass global = static_cast<jclass>(env->NewGlobalRef(cls));
    // Attaches the thread for one call and detaches it again, so it can be used twice in a row on
    // the same thread, as below. -100 marks a failed attach and can't be mistaken for the expected
    // 0 or 1.
    const auto onHostThread = [global, setCmdMethod](jint cmd, jint value) {
        void* e = nullptr;
        if (test_jvm::Vm()->AttachCurrentThread(&e, nullptr) != JNI_OK) {
            return -100;
        }
        JNIEnv* other = static_cast<JNIEnv*>(e);
        const jint r = other->CallStaticIntMethod(global, setCmdMethod, cmd, value);
        other->ExceptionClear();
        test_jvm::Vm()->DetachCurrentThread();
        return r;
    };
    // This thread holds the mutex, so if either command waited for it the join below would hang.
    // Command 2 has to have stored its 4321 in the meantime.
    std::thread host([&] {
        speed = onHostThread(2, 4321);
        startLine = onHostThread(93, 0);
    });
    host.join();
    EXPECT_EQ(speed, 1);
    EXPECT_EQ(startLine, 0);
    EXPECT_EQ(pViewParam->cmd2Value, 4321);
    // the line calibration waits for the frame to end
    pViewParam->vboUpdatePending = 0;
    jint calibration = -1;
    std::thread calibrate([&] { calibration = onHostThread(94, 0); });
    EXPECT_EQ(pViewParam->vboUpdatePending, 0);
    // The lock has to go before the join, or the calibration thread would wait for it without end.
    // vboUpdatePending is still 0 while the lock is held and turns 1 once the command has run.
    frame.unlock();
    calibrate.join();
    EXPECT_EQ(calibration, 0);
    EXPECT_EQ(pViewParam->vboUpdatePending, 1);
    EXPECT_EQ(setCmd(84, 0), 276);
    env->DeleteGlobalRef(global);
}

// Frames from the composite, read back per viewport.
class AvmFrameTest : public AvmJniTest {
protected:
    // The base set-up comes first because the composite needs its GL context. Init must precede
    // the memsets, which write into the library's block.
    void SetUp() override {
        AvmJniTest::SetUp();
        ASSERT_EQ(init(), 1);
        camera = externalComposite();
        ASSERT_NE(camera, 0u) << "no external texture";
        // earlier cases of the process may have balanced the brightness
        memset(pViewParam->lumaOffsets, 0, sizeof(pViewParam->lumaOffsets));
        memset(pViewParam->lumaRamps, 0, sizeof(pViewParam->lumaRamps));
    }
    cv::Mat screen() {
        cv::Mat rgba(kHeight, kWidth, CV_8UC4), bgr;
        glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data);
        cv::cvtColor(rgba, bgr, cv::COLOR_RGBA2BGR);
        cv::flip(bgr, bgr, 0);
        return bgr;
    }
    GLuint camera = 0;
};

enum Panel { BIRD, MAIN, WHOLE };

// Picks the viewport of a panel, given as x, y, width and height from the bottom left. WHOLE reads
// the side viewport.
const float* panelOf(const ViewParam& p, Panel panel) {
    return panel == BIRD ? p.birdViewport : panel == MAIN ? p.mainViewport : p.sideViewport;
}

TEST_F(AvmFrameTest, every_view_shows_its_cameras_in_its_viewports) {
    const cv::Vec4b kRed = kQuarterColours[0], kGreen = kQuarterColours[1], kBlue = kQuarterColours[2],
                    kWhite = kQuarterColours[3], kBlack = {0, 0, 0, 255};
    // (fx, fy): fractions of the panel from its bottom-left corner
    const struct {
        int view;
        Panel panel;
        float fx, fy;
        cv::Vec4b colour;
    } cases[] = {
        {4, WHOLE, 0.25f, 0.75f, kRed},   {4, WHOLE, 0.75f, 0.75f, kGreen},
        {4, WHOLE, 0.25f, 0.25f, kBlue},  {4, WHOLE, 0.75f, 0.25f, kWhite},
        {24, WHOLE, 0.02f, 0.02f, kRed},  {24, WHOLE, 0.5f, 0.5f, kRed},  {24, WHOLE, 0.98f, 0.98f, kRed},
        {25, WHOLE, 0.5f, 0.5f, kGreen},  {26, WHOLE, 0.5f, 0.5f, kBlue}, {27, WHOLE, 0.98f, 0.02f, kWhite},
        {0, MAIN, 0.5f, 0.5f, kRed},      {1, MAIN, 0.5f, 0.5f, kGreen},  {2, MAIN, 0.5f, 0.5f, kBlue},
        {3, MAIN, 0.5f, 0.5f, kWhite},
        // the stitched top view: each camera's ground around the unseen car
        {0, BIRD, 0.5f, 0.95f, kRed},     {0, BIRD, 0.5f, 0.05f, kGreen}, {0, BIRD, 0.05f, 0.5f, kBlue},
        {0, BIRD, 0.95f, 0.5f, kWhite},   {0, BIRD, 0.5f, 0.5f, kBlack},
        // the narrow pair: left camera's half, right camera's half
        {10, MAIN, 0.25f, 0.5f, kBlue},   {10, MAIN, 0.75f, 0.5f, kWhite},
        {30, MAIN, 0.25f, 0.5f, kBlue},   {30, MAIN, 0.75f, 0.5f, kWhite},
        // the wide front view: the front camera on record 2 alone
        {8, MAIN, 0.5f, 0.3f, kRed},      {8, MAIN, 0.1f, 0.5f, kRed},    {8, MAIN, 0.9f, 0.5f, kRed},
        // the orbit at azimuth 0 looks from the right side
        {5, WHOLE, 0.5f, 0.1f, kWhite},   {5, WHOLE, 0.5f, 0.8f, kBlue},
    };
    // viewMode is set before each draw, as a frame may change it: after view 10 it stands at 39.
    // The position spans the width less 1, so a fraction near 1 still falls inside the panel: in
    // one 1024 wide that starts at 0, 0.98 gives 1002.
    for (const auto& c : cases) {
        pViewParam->viewMode = c.view;
        ASSERT_EQ(draw((jint)camera), 1);
        const float* v = panelOf(*pViewParam, c.panel);
        const cv::Vec4b got = pixel(v[0] + c.fx * (v[2] - 1), v[1] + c.fy * (v[3] - 1));
        EXPECT_EQ(got, c.colour) << "view " << c.view << " panel " << c.panel << " at " << c.fx << ", " << c.fy;
    }
    // views 10, 22 and 36 draw through passes of other views
    pViewParam->viewMode = 10;
    draw((jint)camera);
    EXPECT_EQ(pViewParam->viewMode, 39);
}

TEST_F(AvmFrameTest, orbit_view_draws_the_reduced_bowl_unless_the_full_one_is_set) {
    ViewParam& p = *pViewParam;
    ModelParam& bowl = p.models[1];
    // a reduced bowl of nothing: what is left shows which count was drawn
    for (int k = 0; k < kSectors; k++) {
        bowl.altIndexCount[k] = 0;
    }
    const struct {
        int fullBowl;
        cv::Vec4b colour;
    } cases[] = {{1, kQuarterColours[3]}, {0, cv::Vec4b(0, 0, 0, 255)}};
    // Flag 21 selects the bowl. With 1 the full one is drawn and the right camera's white shows.
    // With 0 the emptied counts give no triangles, and the black of the clear is left.
    for (const auto& c : cases) {
        p.viewMode = 5;
        p.cmdFlag[21] = c.fullBowl;
        ASSERT_EQ(draw((jint)camera), 1);
        const float* v = p.sideViewport;
        EXPECT_EQ(pixel(v[0] + v[2] / 2, v[1] + v[3] * 0.1f), c.colour) << "fullBowl " << c.fullBowl;
    }
}

TEST_F(AvmFrameTest, no_camera_frame_draws_nothing_but_the_logo_view) {
    // Half grey serves as a mark: 0.5 * 255 rounds to 128. Finding it after the frame shows that
    // neither a clear nor a draw reached the centre, while the frame counter still has to go up.
    glClearColor(0.5f, 0.5f, 0.5f, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    pViewParam->viewMode = 0;
    const uint32_t frames = pViewParam->frameCount;
    ASSERT_EQ(draw(-1), 1);
    EXPECT_EQ(pixel(kWidth / 2, kHeight / 2), cv::Vec4b(128, 128, 128, 255));
    EXPECT_EQ(pViewParam->frameCount, frames + 1);
    // View 20 paints the screen even without a camera picture, so the grey mark at the centre has
    // to give way to black.
    pViewParam->viewMode = 20;
    ASSERT_EQ(draw(-1), 1);
    EXPECT_EQ(pixel(kWidth / 2, kHeight / 2), cv::Vec4b(0, 0, 0, 255));
    // absurd views and a texture name that is no camera picture: a cleared
    // frame, no GL trouble left behind
    for (const auto& c : {std::pair<int, jint>{-3, (jint)camera}, {999, (jint)camera}, {0, 987654}, {5, 987654}}) {
        pViewParam->viewMode = c.first;
        EXPECT_EQ(draw(c.second), 1) << c.first;
        // GL keeps an error until somebody reads it, so one left here would turn up in a later and
        // unrelated check.
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR) << c.first;
    }
}

TEST_F(AvmFrameTest, an_installed_car_is_drawn_in_every_view) {
    // a car folder: geometry with the top picture's size, top and side
    // pictures and the last wheel picture
    const std::string car = root().path("/data/files/car_source/jni");
    // The geometry file is 3808 bytes, zero but for two runs of floats at offsets 3148 and 3264.
    // The last two of the first run, 220 and 530, are the width and height of the top picture
    // below.
    std::vector<uint8_t> params(3808, 0);
    const float top[5] = {180, 470, 30, 220, 530};
    const float wheels[6] = {76.5f, 171.0f, 158.8f, 25.9f, 72.2f, 83.9f};
    memcpy(params.data() + 3148, top, sizeof(top));
    memcpy(params.data() + 3264, wheels, sizeof(wheels));
    root().write("/data/files/car_source/jni/params.bin", params);
    // Writes a picture as PNG data under a name ending in .meg. OpenCV's decoders go by the
    // content of a file and not by its ending.
    const auto picture = [&](const std::string& rel, const cv::Mat& m) {
        std::vector<uchar> png;
        cv::imencode(".png", m, png);
        root().write("/data/files/car_source/jni/" + rel, png);
    };
    picture("color/top/top0000.meg", cv::Mat(530, 220, CV_8UC4, cv::Scalar(200, 190, 190, 255)));
    picture("color/a/130.meg", cv::Mat(300, 600, CV_8UC4, cv::Scalar(10, 20, 30, 255)));
    picture("color/a/158.meg", cv::Mat(300, 600, CV_8UC4, cv::Scalar(10, 20, 30, 255)));
    cv::Mat noise(40, 40, CV_8UC4);
    cv::randu(noise, 0, 255);
    picture("tires/right_30/f5.meg", noise);
    // The package is made from the folder just written. SetCar takes it by its file name with mode
    // 1, and after that the car by its folder name with mode 0, so the order of the two calls
    // counts.
    ASSERT_TRUE(CarPackageWrite(root().path("/data/files/common/jni.car"), CarPackageRecordsOf(car, "jni")));
    const jmethodID setCar = method("SetCar", "(Ljava/lang/String;I)I");
    const auto call = [&](const char* name, jint mode) {
        jstring s = env->NewStringUTF(name);
        const jint r = env->CallStaticIntMethod(cls, setCar, s, mode);
        EXPECT_EQ(takeException(env), "");
        env->DeleteLocalRef(s);
        return r;
    };
    ASSERT_EQ(call("jni.car", 1), 1);
    ASSERT_EQ(call("jni", 0), 1);
    EXPECT_EQ(setCmd(1, 0), 1);
    EXPECT_EQ(setCmd(3, 30), 1);
    // The picture is not looked at here; with a car present, a frame in these views has to come
    // out without a GL error.
    for (int view : {0, 1, 5, 6, 7, 8, 9, 10, 12, 15, 16, 21, 23, 36, 60}) {
        EXPECT_EQ(setCmd(0, view), 1);
        EXPECT_EQ(draw(camera), 1) << view;
        EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR) << view;
    }
    // the top view shows the car picture over the middle of the area
    EXPECT_EQ(setCmd(0, 0), 1);
    ASSERT_EQ(draw(camera), 1);
    const float* bird = pViewParam->birdViewport;
    // The car picture is opaque and hides the black middle that the top view shows without a car.
    // The bytes come back in the order in which they were given above, 200 first.
    EXPECT_EQ(pixel(bird[0] + bird[2] / 2, bird[1] + bird[3] / 2), cv::Vec4b(200, 190, 190, 255));
}

TEST_F(AvmFrameTest, start_line_capture_holds_the_top_view_until_taken) {
    ViewParam& p = *pViewParam;
    p.viewMode = 0;
    // The two flags form a handshake: Wanted asks for a copy, the frame fills bev_img and sets
    // Ready, and later frames leave the copy alone until Ready is cleared.
    p.startlineFrameWanted.store(1);
    ASSERT_EQ(draw((jint)camera), 1);
    ASSERT_EQ(p.startlineFrameReady.load(), 1);
    ASSERT_EQ(bev_img.cols, (int)p.birdViewport[2]);
    ASSERT_EQ(bev_img.rows, (int)p.birdViewport[3]);
    // first row is the bottom of the panel: the rear camera's ground
    EXPECT_EQ(bev_img.at<cv::Vec4b>(5, bev_img.cols / 2), kQuarterColours[1]);
    EXPECT_EQ(bev_img.at<cv::Vec4b>(bev_img.rows - 5, bev_img.cols / 2), kQuarterColours[0]);
    // not overwritten before the consumer clears its flag
    bev_img.setTo(cv::Scalar(7, 7, 7, 7));
    // Ready is still 1, so this frame must leave the sevens in place.
    draw((jint)camera);
    EXPECT_EQ(bev_img.at<cv::Vec4b>(5, 5), cv::Vec4b(7, 7, 7, 7));
}

// Start times of the frames the pacing lets through.
std::vector<uint32_t> frameStarts(AvmFrameTest& t, int frames, uint32_t gap) {
    std::vector<uint32_t> starts;
    for (int i = 0; i < frames; i++) {
        // The gap counts from the start of the last frame, as drawing takes no time on the driven
        // clock. After the draw, preTime holds the moment at which the pacing let the frame start,
        // sleep included.
        clockNow += gap;
        t.draw(-1);
        starts.push_back(preTime);
    }
    return starts;
}

TEST_F(AvmFrameTest, frames_are_paced_by_the_animation_rate_or_forty_milliseconds) {
    // gap: how soon after the last frame the host calls again
    const struct {
        int fps;
        bool animating;
        uint32_t gap, spacing;
    } cases[] = {{25, true, 3, 40}, {50, true, 3, 20}, {50, false, 3, 40}, {60, true, 3, 16},
                 {50, false, 35, 40}, {50, false, 45, 45}, {50, true, 25, 25}};
    // An animated frame has a period of 1000 / fps in whole milliseconds: 50 gives 20 and 60 gives
    // 16. Without animation the period is 40. A call after 3 ms sleeps the rest, 17 of 20; one
    // after 45 ms is late already and starts at once, so its spacing is 45.
    for (const auto& c : cases) {
        ViewParam& p = *pViewParam;
        p.viewMode = 0;
        p.fps = c.fps;
        p.models[1].animationRunning = c.animating ? 1 : 0;
        // Preloading is off because a frame that loads a picture skips the sleep measured here.
        p.preloadAngles = 0;
        // One late frame goes first, so that the measured ones start from the settings of this
        // case and not from the pacing of the last.
        frameStarts(*this, 1, 100);
        const std::vector<uint32_t> starts = frameStarts(*this, 4, c.gap);
        for (size_t i = 1; i < starts.size(); i++) {
            EXPECT_EQ(starts[i] - starts[i - 1], c.spacing)
                << "fps " << c.fps << " animating " << c.animating << " gap " << c.gap;
        }
    }
}

TEST_F(AvmFrameTest, angle_pictures_preload_one_per_timely_frame) {
    ViewParam& p = *pViewParam;
    p.viewMode = 0;
    p.preloadAngles = 1;
    p.models[1].animationRunning = 0;
    memset(p.anglePictureLoaded, 0, sizeof(p.anglePictureLoaded));
    frameStarts(*this, 1, 1000);  // the frame after Init is late
    sleeps.clear();
    const int loadsBefore = javaLoads();
    for (int i = 1; i <= 192; i++) {
        // The gaps alternate between 10 and 69 ms, both of which count as timely; 70 is late, as
        // the end of this case shows. So each of the 192 frames has to load exactly one angle.
        frameStarts(*this, 1, i % 2 == 0 ? 69 : 10);
        int loaded = 0;
        for (int a = 0; a < 192; a++) {
            // An angle has two neighbouring flags, at 2 * a and 2 * a + 1, and counts as loaded
            // when both are set.
            loaded += p.anglePictureLoaded[2 * a] != 0 && p.anglePictureLoaded[2 * a + 1] != 0;
        }
        ASSERT_EQ(loaded, i);
    }
    EXPECT_EQ(javaLoads() - loadsBefore, 2 * 192);  // colour and alpha picture
    EXPECT_TRUE(sleeps.empty()) << "a frame that loads does not sleep";

    // a frame that starts late loads nothing
    memset(p.anglePictureLoaded, 0, sizeof(p.anglePictureLoaded));
    frameStarts(*this, 1, 70);
    EXPECT_EQ(p.anglePictureLoaded[0], 0);
    frameStarts(*this, 1, 69);
    EXPECT_EQ(p.anglePictureLoaded[0], 1);
}

TEST_F(AvmFrameTest, orbit_rotation_goes_the_short_way_unless_commanded) {
    const struct {
        int target;
        int rotating;
        int second, last;
        int steps;
    } cases[] = {{96, 1, 2, 96, 96}, {150, 0, 190, 150, 42}, {40, 0, 2, 40, 40}, {150, 1, 2, 150, 150}};
    // The orbit has 192 positions of 360 / 192 = 1.875 degrees. From 0 to 150 the short way is
    // backwards, 192 - 150 = 42 steps, and stands at 190 after two of them. A commanded rotation
    // goes forward through all 150.
    ViewParam& p = *pViewParam;
    for (const auto& c : cases) {
        ModelParam& m = p.models[1];
        p.viewMode = 5;
        m.rotationIndex = 0;
        m.rotationTarget = c.target;
        m.rotationNotified = -1;
        m.rotationStep = 1;
        p.rotationByCommand = c.rotating;
        p.animationNotify = 1;
        notifications();
        std::vector<int> seen;
        // The bound of 200 lies above the longest case of 150 steps and ends the loop if the
        // target is missed.
        for (int i = 0; i < 200 && m.rotationIndex != c.target; i++) {
            draw(-1);
            seen.push_back(m.rotationIndex);
        }
        ASSERT_EQ((int)seen.size(), c.steps) << c.target;
        EXPECT_EQ(seen[1], c.second) << c.target;
        EXPECT_EQ(seen.back(), c.last);
        // The angle follows from the index: position 150 stands for 150 * 1.875 = 281.25 degrees,
        // whichever way it was reached.
        EXPECT_FLOAT_EQ(m.eyeYaw, c.target * 1.875f);
        if (c.rotating == 1) {
            // A commanded rotation sends 150 and then 161, and its flag has to be cleared at the
            // end. The uncommanded one stays silent although animationNotify is set for it too.
            EXPECT_EQ(notifications(), (std::vector<int>{150, 234, 161, 234}));
            EXPECT_EQ(p.rotationByCommand, 0);
        } else {
            EXPECT_TRUE(notifications().empty());
        }
    }
}

TEST_F(AvmFrameTest, side_and_pan_transitions_step_once_per_frame_and_end_the_animation) {
    ViewParam& p = *pViewParam;
    p.viewMode = 12;
    p.panCurrent = 0;
    p.panTarget = 3;
    p.animationNotify = 1;
    notifications();
    // The third frame reaches the target and also ends the animation: animationNotify falls to 0
    // and the code 161 goes out once.
    for (int want : {1, 2, 3}) {
        draw(-1);
        EXPECT_EQ(p.panCurrent, want);
    }
    EXPECT_EQ(p.animationNotify, 0);
    EXPECT_EQ(notifications(), (std::vector<int>{161, 234}));

    p.viewMode = 7;
    // From 130 towards 128 the step has to go down, so one frame gives 129.
    p.models[1].sideViewAngle = 130;
    p.models[1].sideViewTarget = 128;
    draw(-1);
    EXPECT_EQ(p.models[1].sideViewAngle, 129);
}

TEST_F(AvmFrameTest, narrow_side_meshes_have_their_grid) {
    const ViewParam& p = *pViewParam;
    // The grid has 120 by 170 points with three values each, 61200 in all. Its 119 by 169 cells
    // take two triangles of three indices, which makes 120666.
    EXPECT_EQ(p.models[4].vertexCount[2], 120 * 170 * 3);
    EXPECT_EQ(p.models[5].vertexCount[3], 120 * 170 * 3);
    EXPECT_EQ(p.models[4].indexCount[2], 119 * 169 * 6);
}

TEST_F(AvmFrameTest, view_60_starts_the_lane_thread_and_hands_it_frames) {
    ViewParam& p = *pViewParam;
    p.viewMode = 60;
    const int before = AvmLaneFrameCount();
    ASSERT_EQ(draw((jint)camera), 1);
    EXPECT_EQ(p.ldwThreadStarted.load(), 1);
    // the thread frees the slot, the next frame fills it again
    for (int frames = 1; frames <= 2; frames++) {
        // Waits until the thread has both counted the frame and emptied the slot. The count alone
        // is not enough, as the next draw needs the free slot to hand over its frame.
        while (AvmLaneFrameCount() < before + frames || p.ldwFrameReady.load() != 0) {
            sched_yield();
        }
        if (frames == 1) {
            ASSERT_EQ(draw((jint)camera), 1);
        }
    }
    EXPECT_FALSE(root().exists("/sdcard/result_0.bmp")) << "frame files only behind the debug switch";
}

TEST_F(AvmFrameTest, start_line_detection_takes_its_frames_from_the_top_view) {
    ViewParam& p = *pViewParam;
    p.viewMode = 0;
    // a poll sleeps until the next frame has been read back
    AvmSetStartlineSleep([](uint32_t) {
        // The wait gives up the processor at each turn. Its bound lets the poll return even if no
        // frame comes, so the detector can't hang in here.
        for (int i = 0; i < 10000000 && pViewParam->startlineFrameReady.load() != 1; i++) {
            sched_yield();
        }
    });
    // -1 means that the detection is still running. It sits on a thread of its own because the
    // frames it waits for are drawn here, on the thread that holds the GL context.
    std::atomic<int32_t> found{-1};
    std::thread host([&found] { found = AvmStartlineDetect(); });
    while (found.load() < 0) {
        draw((jint)camera);
    }
    host.join();
    AvmSetStartlineSleep(nullptr);
    // four solid cameras hold no start lines
    EXPECT_EQ(found.load(), 0);
    const cv::Mat ori = cv::imread(root().path("/sdcard/ori_91.bmp"));
    ASSERT_FALSE(ori.empty());
    // upright: the front camera's ground at the top; the R, G, B, A picture
    // is written as it is, so red lands in the file's first channel
    EXPECT_EQ(ori.at<cv::Vec3b>(5, ori.cols / 2), cv::Vec3b(255, 0, 0));
    EXPECT_EQ(ori.at<cv::Vec3b>(ori.rows - 5, ori.cols / 2), cv::Vec3b(0, 255, 0));
}

// The generated car with its left camera stored 2 degrees off its pose,
// drawn by the frame loop from its cameras' pictures: commands 93 and 1000
// straighten the side edge of the captured top view and keep the other
// cameras' saved bytes.
class AvmStartLineCarFrames : public AvmJniTest {
protected:
    // The stored calibration has to lie in the root before Init reads it, hence the skip in a
    // process that is already initialised. The pictures are rendered from the true poses while the
    // file holds a turned camera 2, so the error lies in the file alone.
    void SetUp() override {
        AvmJniTest::SetUp();
        if (initialisedBefore()) {
            GTEST_SKIP() << "the library was initialised by an earlier case of this process";
        }
        using namespace avm_startline_car;
        const std::array<TrueCamera, 4> truth = trueCar();
        CameraParamsFile f{};
        cv::Mat composite(1440, 2560, CV_8UC4);
        const double a = 2 * M_PI / 180;
        // A turn by 2 degrees, about 0.0349 radians, around the third axis. Multiplied on from the
        // right, it acts before the camera's own rotation.
        const cv::Matx33d turn(cos(a), -sin(a), 0, sin(a), cos(a), 0, 0, 0, 1);
        for (int c = 0; c < 4; c++) {
            cv::Mat rgba;
            cv::cvtColor(renderPicture(truth[c]), rgba, cv::COLOR_GRAY2RGBA);
            rgba.copyTo(composite(cv::Rect((c & 1) * 1280, (c / 2) * 720, 1280, 720)));
            TrueCamera stored = truth[c];
            if (c == 2) {
                stored.R = truth[c].R * turn;
            }
            memcpy(f.intrinsic[c], truth[c].K.val, sizeof(f.intrinsic[c]));
            memcpy(f.distortion[c], truth[c].D.val, sizeof(f.distortion[c]));
            // The file holds a rotation as a vector of three values and not as a matrix, hence the
            // conversion. Both vectors are taken from the pose to be stored, which for camera 2 is
            // the turned one.
            const cv::Vec3d r = stored.rvec(), t = stored.tvec();
            memcpy(f.rotation[c], r.val, sizeof(f.rotation[c]));
            memcpy(f.translation[c], t.val, sizeof(f.translation[c]));
        }
        const int32_t block[10] = {523, 190, 57, 85, 0, 0, 440, 7, 0, 9};
        memcpy(f.calibBlock, block, sizeof(block));
        // Kept as bytes, so that the test can compare what is saved later with what was given
        // here.
        stored.assign(reinterpret_cast<const unsigned char*>(&f), reinterpret_cast<const unsigned char*>(&f) + sizeof(f));
        for (const char* place : {"/sdcard/avm/params.bin", "/sdcard/.avm/params.bin", "/data/files/common/params.bin"}) {
            // The three copies are alike, so the result does not depend on which one start-up
            // reads.
            root().write(place, stored);
        }
        ASSERT_EQ(init(), 1);
        camera = externalTexture(composite);
        ASSERT_NE(camera, 0u) << "no external texture";
        // sampled between pixels as a camera stream is, so that edges fall between bird pixels too
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        glTexParameteri(GL_TEXTURE_EXTERNAL_OES, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        memset(pViewParam->lumaOffsets, 0, sizeof(pViewParam->lumaOffsets));
        memset(pViewParam->lumaRamps, 0, sizeof(pViewParam->lumaRamps));
    }
    // The top view as command 93 takes it, upright.
    cv::Mat capturedTopView() {
        ViewParam& p = *pViewParam;
        p.viewMode = 0;
        // Ready has to be 0 first, as a copy still marked ready is not overwritten and an old
        // picture would be returned. Both flags are cleared at the end, so that the detector finds
        // no request or picture left over.
        p.startlineFrameReady.store(0);
        p.startlineFrameWanted.store(1);
        EXPECT_EQ(draw((jint)camera), 1);
        EXPECT_EQ(p.startlineFrameReady.load(), 1);
        cv::Mat upright;
        // Row 0 of bev_img is the bottom of the panel. The flip also writes to a matrix of its
        // own, so a later capture can't change the picture returned.
        cv::flip(bev_img, upright, 0);
        p.startlineFrameWanted.store(0);
        p.startlineFrameReady.store(0);
        return upright;
    }
    std::vector<unsigned char> stored;
    GLuint camera = 0;
};

TEST_F(AvmStartLineCarFrames, rotated_left_camera_is_straightened_by_93_and_1000) {
    ViewParam& p = *pViewParam;
    // Equal bytes show that Init took over the file with its turned camera. A fresh calibration at
    // start-up would have replaced the error that this case is about.
    ASSERT_EQ(memcmp(&f_omc[2], root().read("/sdcard/avm/params.bin").data() + offsetof(CameraParamsFile, rotation[2]),
                     sizeof(f_omc[2])),
              0)
        << "the stored calibration is in force";
    const float spreadBefore = avm_startline_car::sideEdgeSpread(p, capturedTopView());
    EXPECT_GT(spreadBefore, 5.0f) << "the stored turn shows in the top view";

    // a poll sleeps until the next frame has been read back
    AvmSetStartlineSleep([](uint32_t) {
        for (int i = 0; i < 10000000 && pViewParam->startlineFrameReady.load() != 1; i++) {
            sched_yield();
        }
    });
    // As long as this stays at -1 the loop below keeps drawing, since the detector on the other
    // thread can't go on without new frames of the top view.
    std::atomic<int32_t> found{-1};
    std::thread host([&found] { found = AvmStartlineDetect(); });
    while (found.load() < 0) {
        draw((jint)camera);
    }
    host.join();
    AvmSetStartlineSleep(nullptr);
    EXPECT_EQ(found.load(), 0) << "no lines painted on the right";
    // Finding no start lines does not mean finding nothing: entries 0 and 8 are set, while 2, 6
    // and 10 stay empty.
    EXPECT_EQ(p.laneEdgeFound[0], 1);
    EXPECT_EQ(p.laneEdgeFound[8], 1);
    EXPECT_EQ(p.laneEdgeFound[2] + p.laneEdgeFound[6] + p.laneEdgeFound[10], 0);

    EXPECT_EQ(setCmd(1000, 0), 1);
    const std::vector<unsigned char> after = root().read("/sdcard/avm/params.bin");
    ASSERT_GE(after.size(), sizeof(CameraParamsFile));
    CameraParamsFile b, f;
    memcpy(&b, stored.data(), sizeof(b));
    memcpy(&f, after.data(), sizeof(f));
    // Compared byte by byte and not within a tolerance. Cameras 0, 1 and 3 must be saved exactly
    // as they were read, so even a rounding error from converting a rotation there and back would
    // fail.
    for (int c : {0, 1, 3}) {
        EXPECT_EQ(memcmp(b.intrinsic[c], f.intrinsic[c], sizeof(b.intrinsic[c])), 0) << c;
        EXPECT_EQ(memcmp(b.distortion[c], f.distortion[c], sizeof(b.distortion[c])), 0) << c;
        EXPECT_EQ(memcmp(b.rotation[c], f.rotation[c], sizeof(b.rotation[c])), 0) << c;
        EXPECT_EQ(memcmp(b.translation[c], f.translation[c], sizeof(b.translation[c])), 0) << c;
    }
    EXPECT_NE(memcmp(b.rotation[2], f.rotation[2], sizeof(b.rotation[2])), 0) << "the left camera recalibrated";

    draw((jint)camera);  // takes the rebuilt meshes
    // The top view is captured anew, because the first picture was drawn with the turned pose. The
    // spread has to fall from above 5 to below 1.
    const float spreadAfter = avm_startline_car::sideEdgeSpread(p, capturedTopView());
    EXPECT_LT(spreadAfter, 1.0f) << "before: " << spreadBefore;
}

}  // namespace
