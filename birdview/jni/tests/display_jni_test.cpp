// The display bridge in a Java VM under -Xcheck:jni: natives refused
// without a renderer, the vehicle state copy, renderer errors posted to
// Java, release ending the render thread before a second start, the
// output table handed to Java giving locked copies of the scene, and the
// relative layer of each platform level. Built once per platform level.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <GLES3/gl3.h>

#include "DisplayJni.h"
#include "FrameSource.h"
#include "GlContext.h"
#include "LuaContext.h"
#include "OutputBuffer.h"
#include "RenderFrame.h"
#include "TestJavaVm.h"
#include "android/native_window_jni.h"
#include "gui/SurfaceComposerClient.h"
#include "renderer_test_support.h"

#if HEADUNIT_PLATFORM_LEVEL == 29
// The macro renames the fixture in the level 29 build, and TEST_F expands it before making the
// suite name, so the tests of the two builds can be told apart.
#define DisplayJava DisplayJava29
#endif

using android::sp;
using android::SurfaceComposerClient;
using android::SurfaceControl;


namespace {

// The scene clears to this colour, on screen and in the outputs.
constexpr float kClear[3] = {0.8f, 0.4f, 0.2f};

// Lets a Lua scene clear the current target: arguments 1 to 3 are red, green and blue, alpha is
// fixed at 1. The 0 tells Lua that no results are on its stack.
int TestClear(lua_State* state)
{
    LuaContext lua(state);
    GlContext::ClearColor(float(lua.GetStackNumber(1)), float(lua.GetStackNumber(2)), float(lua.GetStackNumber(3)), 1);
    GlContext::Clear(GL_COLOR_BUFFER_BIT);
    return 0;
}
// Runs during static initialisation, before a test can start a renderer, so Test_Clear is there
// when the scene script calls it.
const int kClearIndex = RenderFrame::RegistModule([](LuaContext* c) { c->RegisterFunction("Test_Clear", TestClear); });

// A scene with the functions the renderer calls, nearly all of them empty. Both render functions
// clear to the same numbers as kClear; change them together, since the output test computes its
// expected luma from kClear.
const char kClearScene[] =
    "function SystemInitialize() return true end\n"
    "SceneStudio = {}\n"
    "function SceneStudio.SelectScene(n) end\n"
    "function SceneStudio.GetSceneLayout(n) return 1 end\n"
    "function SceneStudio.UpdateConfig() end\n"
    "function SceneStudio.UpdateSample(ms) return true end\n"
    "function SceneStudio.UpdateCalibFile(path) end\n"
    "function SceneStudio.RenderScene(s) Test_Clear(0.8, 0.4, 0.2) return 1 end\n"
    "function SceneStudio.RenderSimpleScene(n) Test_Clear(0.8, 0.4, 0.2) end\n"
    "function SceneStudio.RenderSide(side) end\n"
    "function SceneStudio.ShowCameraView(camera) end\n"
    "OverlayStudio = {}\n"
    "function OverlayStudio.RenderPage(s) end\n"
    "StateModule = {}\n"
    "function StateModule.SetInputState(name, value, element) end\n";

const char kManager[] = "com/velko/birdview/BVDisplayManager";

// Polls pred every 2 ms for up to 30 seconds, since the render thread works at its own pace. pred
// runs at least once, and may have side effects, as the output test's does. The steady clock keeps
// the limit right if the system time is changed.
template <typename Pred>
bool Eventually(Pred pred)
{
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Threads of this process named as the render thread.
int RenderThreads()
{
    int count = 0;
    DIR* dir = opendir("/proc/self/task");
    // -1 rather than 0, so that a failed listing cannot pass for "no render thread left".
    if (!dir) return -1;
    while (dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.') continue;
        std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
        std::string name;
        std::getline(comm, name);
        // A prefix test that adds 1 or 0. The name's 14 characters fit in the 15 that Linux keeps
        // of a thread name. A thread that ends between the listing and the open yields an empty
        // name and is not counted.
        count += name.rfind("BirdviewModule", 0) == 0;
    }
    closedir(dir);
    return count;
}

// Drives the display natives through a Java BVDisplayManager. Each test starts what it needs, and
// TearDown releases the renderer, as there is one per process and a survivor would carry over into
// the next test.
class DisplayJava : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Static, so the directory and the log in it are shared by all tests and outlive each
        // fixture object.
        static TempDir root;
        setenv("HEADUNIT_ROOT", root.Path().c_str(), 1);
        setenv("HEADUNIT_LOG", root.File("display.log").c_str(), 1);
        env = test_jvm::Start(BIRDVIEW_JAVA_CLASSES);
        static bool loaded = (test_jvm::Load(env, DISPLAY_JNI_LIBRARY), true);
        (void)loaded;
        manager = test_jvm::New(env, kManager);
        cls = env->GetObjectClass(manager);
        // The events are held in static Java state, so without this Event(0) could return one
        // posted during an earlier test.
        env->CallStaticVoidMethod(cls, env->GetStaticMethodID(cls, "clearEvents", "()V"));
        ASSERT_FALSE(env->ExceptionCheck());
    }
    void TearDown() override
    {
        // Also reached by tests that never started a renderer, so release has to put up with there
        // being none.
        Call("nativerelease", "()V");
        env->DeleteLocalRef(cls);
        env->DeleteLocalRef(manager);
        EXPECT_EQ(std::string::npos, test_jvm::Output().find("WARNING")) << test_jvm::Output();
    }
    jmethodID Method(const char* name, const char* signature)
    {
        jmethodID id = env->GetMethodID(cls, name, signature);
        EXPECT_NE(nullptr, id) << name;
        return id;
    }
    // Calls a void method with C varargs, which the VM reads by the signature. An argument must
    // therefore have the exact width: a J needs a jlong, not a plain int.
    void Call(const char* name, const char* signature, ...)
    {
        va_list args;
        va_start(args, signature);
        env->CallVoidMethodV(manager, Method(name, signature), args);
        va_end(args);
        // The result is ignored, but the call itself counts as the check that -Xcheck:jni wants
        // after a Java call; without it the next JNI call may print a warning, which TearDown
        // takes as a failure.
        env->ExceptionCheck();  // left pending for the test to read
    }
    // The pending exception's message when it is a RuntimeException (cleared).
    std::string RuntimeMessage()
    {
        // Cleared before FindClass and getMessage, which may not run with an exception pending.
        // The texts in parentheses stand for no exception and for one of another class, so a
        // comparison with the expected message fails readably.
        jthrowable error = env->ExceptionOccurred();
        if (!error) return "(none)";
        env->ExceptionClear();
        jclass runtime = env->FindClass("java/lang/RuntimeException");
        std::string text = env->IsInstanceOf(error, runtime) ? test_jvm::CallString(env, error, "getMessage") : "(other)";
        env->DeleteLocalRef(runtime);
        env->DeleteLocalRef(error);
        return text;
    }
    // The i-th event posted to Java as a list of ints. An empty list means there is no such event,
    // which is what the polling tests wait to see change.
    std::vector<int> Event(int i)
    {
        auto array = static_cast<jintArray>(
            env->CallStaticObjectMethod(cls, env->GetStaticMethodID(cls, "event", "(I)[I"), i));
        if (env->ExceptionCheck() || !array) return {};
        std::vector<int> out(static_cast<size_t>(env->GetArrayLength(array)));
        env->GetIntArrayRegion(array, 0, jsize(out.size()), out.data());
        env->DeleteLocalRef(array);
        return out;
    }
    // A Java array of n consecutive values, so that a misplaced element shows: Ints(3, 1) is {1,
    // 2, 3}.
    jintArray Ints(int n, int first)
    {
        jintArray a = env->NewIntArray(n);
        std::vector<jint> values(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) values[size_t(i)] = first + i;
        env->SetIntArrayRegion(a, 0, n, values.data());
        return a;
    }

    // Starts the renderer on the clearing scene and wakes it with the
    // camera-0 surface; the camera's window for the test to feed.
    ANativeWindow* StartScene()
    {
        // Static, so the script is still on disk when the render thread gets round to loading it.
        static TempDir dir;
        const std::string scene = dir.File("clear.lua");
        WriteText(scene, kClearScene);
        Call("nativeinit", "(Ljava/lang/Object;)V", manager);
        jstring path = env->NewStringUTF(scene.c_str());
        Call("nativeInitializeSetting", "(Ljava/lang/String;)V", path);
        env->DeleteLocalRef(path);
        // Comes last, because asking for camera 0 wakes the render thread, which by then needs to
        // have its script path.
        jobject surface =
            env->CallObjectMethod(manager, Method("nativegetCameraSurface", "(III)Landroid/view/Surface;"), 0, 64, 32);
        EXPECT_FALSE(env->ExceptionCheck());
        // The window holds its own reference to the surface, so it stays usable after the Java
        // reference is deleted below.
        ANativeWindow* window = ANativeWindow_fromSurface(env, surface);
        if (surface) env->DeleteLocalRef(surface);
        return window;
    }
    // The renderer's own layer once its thread has made it (id, or -1).
    static int RendererLayer()
    {
        // The process id in the name keeps apart renderers of different processes. Only live
        // layers match, so after a release this goes back to -1.
        const std::string name = "BirdviewSurface" + std::to_string(getpid());
        return android::WithComposer([&](android::ComposerState& s) {
            int id = -1;
            for (auto& l : s.layers)
                if (l.alive && l.name == name) id = l.id;
            return id;
        });
    }
    // Returns a copy, so the caller reads one consistent state while the render thread goes on; an
    // unknown id gives a default layer.
    static android::ComposerLayer Layer(int id)
    {
        return android::WithComposer([&](android::ComposerState& s) {
            for (auto& l : s.layers)
                if (l.id == id) return l;
            return android::ComposerLayer{};
        });
    }
    // The number of transactions applied so far. Comparing it before and after a call shows
    // whether the call reached the composer at all, even if no value changed.
    static size_t Transactions()
    {
        return android::WithComposer([](android::ComposerState& s) { return s.transactions.size(); });
    }
    void RelativeLayer(const sp<SurfaceControl>& layer, int z)
    {
        // The layer crosses Java as its address, and a null pointer becomes 0, which the native
        // takes as "no relative layer".
        Call("nativeSetRelativeLayer", "(JI)V", jlong(reinterpret_cast<uintptr_t>(layer.get())), z);
        EXPECT_FALSE(env->ExceptionCheck());
    }

    JNIEnv* env = nullptr;
    jobject manager = nullptr;
    jclass cls = nullptr;
};

TEST_F(DisplayJava, ForwardingNativesWithoutARendererRaise)
{
    struct Native {
        const char* name;
        const char* signature;
    };
    const Native natives[] = {
        {"nativesetBvState", "(I)I"},       {"nativeshowCameraView", "(I)V"},
        {"nativegetCurrentScene", "()I"},   {"nativeGetLayout", "()I"},
        {"nativeTabControl", "(II)V"},      {"nativeScaleControl", "(I)V"},
        {"nativesetDisplayZOrder", "(I)V"}, {"nativeSetRelativeLayer", "(JI)V"},
        {"nativereleaseCameraSurface", "()V"},
    };
    for (const Native& n : natives) {
        SCOPED_TRACE(n.name);
        // Two zeroed slots are enough for the longest signature here, (JI), and the shorter ones
        // ignore the rest. The values do not matter, since the missing renderer has to be noticed
        // first.
        jvalue args[2] = {};
        env->CallVoidMethodA(manager, Method(n.name, n.signature), args);
        ASSERT_TRUE(env->ExceptionCheck());
        EXPECT_EQ("cannot get BirdviewService", RuntimeMessage());
    }
    jstring text = env->NewStringUTF("/x.lua");
    // These take a string, and the state and surface natives below an object or a different
    // result, so they cannot share the loop above.
    for (const char* name : {"nativeLoadSceneScript", "nativeInitializeSetting"}) {
        Call(name, "(Ljava/lang/String;)V", text);
        EXPECT_EQ("cannot get BirdviewService", RuntimeMessage()) << name;
    }
    jobject state = test_jvm::New(env, "com/velko/birdview/BVDisplayManager$VehicleState");
    Call("nativeUpdateVehicleState", "(Lcom/velko/birdview/BVDisplayManager$VehicleState;)V", state);
    EXPECT_EQ("cannot get BirdviewService", RuntimeMessage());
    env->CallObjectMethod(manager, Method("nativegetCameraSurface", "(III)Landroid/view/Surface;"), 0, 64, 32);
    ASSERT_TRUE(env->ExceptionCheck());
    EXPECT_EQ("cannot get BirdviewService", RuntimeMessage());
    env->DeleteLocalRef(state);
    env->DeleteLocalRef(text);
}

TEST_F(DisplayJava, VehicleStateArraysAreCutToTheRecordAndNullOnesLeaveZeros)
{
    jobject state = test_jvm::New(env, "com/velko/birdview/BVDisplayManager$VehicleState");
    jclass stateClass = env->GetObjectClass(state);
    auto setArray = [&](const char* name, jintArray a) {
        env->SetObjectField(state, env->GetFieldID(stateClass, name, "[I"), a);
        if (a) env->DeleteLocalRef(a);
    };
    // Two more than the record's 8 doors, and below 8 more than its 32 radar values, so the cut is
    // tested. bsdState is not set and stays null.
    setArray("doorState", Ints(10, 1));
    setArray("radarState", Ints(40, 100));
    env->SetFloatField(state, env->GetFieldID(stateClass, "kmPerHour", "F"), 42.5f);
    test_jvm::SetInt(env, state, "fsnState", 7);
    VehicleState record;
    // Filled with a non-zero pattern first, so that a zero found afterwards was written by
    // FillVehicleState and not there by luck.
    std::memset(&record, 0x5a, sizeof record);
    display_jni::FillVehicleState(env, state, &record);
    EXPECT_FLOAT_EQ(42.5f, record.kmPerHour);
    EXPECT_EQ(7, record.fsnState);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(1 + i, record.doorState[i]);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(100 + i, record.radarState[i]);
    for (int v : record.bsdState) EXPECT_EQ(0, v);  // null array
    EXPECT_EQ(0, record.dowState);

    // The record still holds 1 to 8 from the first call, so the five zeros after 1, 2, 3 prove
    // that it is cleared on each call.
    setArray("doorState", Ints(3, 1));
    setArray("radarState", nullptr);
    display_jni::FillVehicleState(env, state, &record);
    EXPECT_EQ((std::vector<int>{1, 2, 3, 0, 0, 0, 0, 0}), std::vector<int>(record.doorState, record.doorState + 8));
    for (int v : record.radarState) EXPECT_EQ(0, v);
    EXPECT_FALSE(env->ExceptionCheck());

    // and through the native on a running renderer
    Call("nativeinit", "(Ljava/lang/Object;)V", manager);
    Call("nativeUpdateVehicleState", "(Lcom/velko/birdview/BVDisplayManager$VehicleState;)V", state);
    EXPECT_FALSE(env->ExceptionCheck());
    env->DeleteLocalRef(stateClass);
    env->DeleteLocalRef(state);
}

TEST_F(DisplayJava, AFailingSceneScriptIsPostedToJavaAsEventFour)
{
    Call("nativeinit", "(Ljava/lang/Object;)V", manager);
    jstring script = env->NewStringUTF("/nonexistent/scene.lua");
    // Only hands over the path, which does not exist. Nothing is thrown here; the failure shows up
    // later on the render thread and reaches Java as an event.
    Call("nativeInitializeSetting", "(Ljava/lang/String;)V", script);
    jobject surface =
        env->CallObjectMethod(manager, Method("nativegetCameraSurface", "(III)Landroid/view/Surface;"), 0, 64, 32);
    ASSERT_FALSE(env->ExceptionCheck());
    ASSERT_NE(nullptr, surface);  // a Java Surface; camera 0 wakes the render thread
    ASSERT_TRUE(Eventually([&] { return !Event(0).empty(); }));
    EXPECT_EQ((std::vector<int>{4, 0, 0}), Event(0));
    jobject target = env->CallStaticObjectMethod(cls, env->GetStaticMethodID(cls, "eventTarget", "(I)Ljava/lang/Object;"), 0);
    ASSERT_FALSE(env->ExceptionCheck());
    // The event goes to the object given to nativeinit. Two references to one object may differ as
    // pointers, hence IsSameObject.
    EXPECT_TRUE(env->IsSameObject(manager, target));
    // The output table is handed out even though the scene failed to load.
    EXPECT_NE(0, env->CallLongMethod(manager, Method("nativeGetOutputInterface", "()J")));
    ASSERT_FALSE(env->ExceptionCheck());
    // a Java Surface the platform did not make is refused
    jobject forged = env->NewObject(env->FindClass("android/view/Surface"),
                                    env->GetMethodID(env->FindClass("android/view/Surface"), "<init>", "(J)V"), jlong(1234));
    Call("nativesetPreviewSurface", "(Landroid/view/Surface;)V", forged);
    EXPECT_TRUE(env->ExceptionCheck());
    env->ExceptionClear();
    // Any value but 0 has to name a known layer; 0 would be a valid request for an absolute z.
    Call("nativeSetRelativeLayer", "(JI)V", jlong(0x1234), 3);
    EXPECT_TRUE(env->ExceptionCheck());
    env->ExceptionClear();
    for (jobject o : {(jobject)script, surface, target, forged}) env->DeleteLocalRef(o);
}

TEST_F(DisplayJava, ReleaseEndsTheRenderThreadSoASecondStartHasOne)
{
    Call("nativeinit", "(Ljava/lang/Object;)V", manager);
    ASSERT_TRUE(Eventually([] { return RenderThreads() == 1; }));
    Call("nativerelease", "()V");
    // joined: the thread has ended its work, the system ends it a moment later
    EXPECT_TRUE(Eventually([] { return RenderThreads() == 0; }));
    Call("nativeinit", "(Ljava/lang/Object;)V", manager);
    // A second nativeinit without a release must keep the running renderer and start no further
    // thread.
    Call("nativeinit", "(Ljava/lang/Object;)V", manager);  // still the one renderer
    EXPECT_FALSE(env->ExceptionCheck());
    // Waits for at least one and then compares, so a surplus thread fails at once with its count
    // instead of running into the time limit.
    ASSERT_TRUE(Eventually([] { return RenderThreads() >= 1; }));
    EXPECT_EQ(1, RenderThreads());
    env->CallIntMethod(manager, Method("nativeGetLayout", "()I"));  // reaches the new renderer
    EXPECT_FALSE(env->ExceptionCheck());
}

TEST_F(DisplayJava, TheOutputTableHandedToJavaGivesLockedCopiesOfTheScene)
{
    ANativeWindow* camera = StartScene();
    ASSERT_NE(nullptr, camera);
    const jlong handle = env->CallLongMethod(manager, Method("nativeGetOutputInterface", "()J"));
    ASSERT_FALSE(env->ExceptionCheck());
    // The handle is the address of the process-wide table, so native code given the number by Java
    // reaches the very object used here.
    ASSERT_EQ(jlong(reinterpret_cast<uintptr_t>(&gOutputBufferInterface)), handle);
    OutputBufferInterface* outputs = &gOutputBufferInterface;
    const int W = 768, H = 1280;
    outputs->SetupOutputBuffer("AVM_LIVE", -1, W, H, HAL_PIXEL_FORMAT_YCrCb_420_SP);
    outputs->ActivateOutput("AVM_LIVE", 1);
    // the render thread draws a pass for each camera frame
    const unsigned char* frame = nullptr;
    uint32_t counter = 0;
    ASSERT_TRUE(Eventually([&] {
        // Each try feeds a new camera frame, since without one the render thread draws no further
        // pass and the output would stay empty. The lock gives null until a copy is ready.
        WriteSyntheticFrame(static_cast<android::Surface*>(camera), 0, counter++);
        frame = outputs->LockOutputBuffer("AVM_LIVE");
        return frame != nullptr;
    }));
    const double r = std::round(kClear[0] * 255), g = std::round(kClear[1] * 255), b = std::round(kClear[2] * 255);
    // BT.601 luma of the clear colour: 0.8, 0.4 and 0.2 become 204, 102 and 51, which gives about
    // 126.7. With the tolerance of 2 below, bytes from 125 to 128 pass.
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    int badLuma = 0;
    // In this format the luma plane comes first with one byte per pixel, so W * H bytes cover it
    // and the chroma after it is not looked at. Counting the misses gives one message instead of
    // up to 983040.
    for (int i = 0; i < W * H; ++i) badLuma += std::fabs(frame[i] - y) > 2;
    EXPECT_EQ(0, badLuma) << "luma " << int(frame[0]) << " want " << y;
    // The lock is given back before the buffer is released, and frame must not be read after this.
    outputs->UnlockOutputBuffer("AVM_LIVE");
    outputs->ReleaseOutputBuffer("AVM_LIVE");
}

TEST_F(DisplayJava, TheRelativeLayerIsAppliedAsThePlatformLevelNamesIt)
{
    sp<SurfaceComposerClient> client(new SurfaceComposerClient);
    sp<SurfaceControl> other = client->createSurface(android::String8("other"), 64, 32, HAL_PIXEL_FORMAT_RGBA_8888);
    sp<SurfaceControl> second = client->createSurface(android::String8("second"), 64, 32, HAL_PIXEL_FORMAT_RGBA_8888);
    ASSERT_NE(nullptr, StartScene());
    int ours = -1;
    // The render thread creates its layer some time after the start, and a relative layer can only
    // be observed once it exists.
    ASSERT_TRUE(Eventually([&] { return (ours = RendererLayer()) >= 0; }));
    RelativeLayer(other, 3);
    EXPECT_EQ(other->id(), Layer(ours).relativeTo);
    EXPECT_EQ(3, Layer(ours).z);
    // Taken before the repeat, which names the same layer with another z: the levels differ in
    // whether that is applied.
    const size_t applied = Transactions();
    RelativeLayer(other, 5);
#if HEADUNIT_PLATFORM_LEVEL == 29
    // the same layer again changes nothing, z included
    EXPECT_EQ(applied, Transactions());
    EXPECT_EQ(3, Layer(ours).z);
#else
    EXPECT_EQ(applied + 1, Transactions());
    EXPECT_EQ(5, Layer(ours).z);
#endif
    RelativeLayer(second, 6);
    EXPECT_EQ(second->id(), Layer(ours).relativeTo);
    // zero: an absolute z, and the layer is forgotten
    RelativeLayer(nullptr, 4);
    EXPECT_EQ(-1, Layer(ours).relativeTo);
    EXPECT_EQ(4, Layer(ours).z);
    // second was also the last layer before the zero. At level 29 a repeat is skipped, so this
    // takes effect only if the zero made the renderer forget it.
    RelativeLayer(second, 7);
    EXPECT_EQ(second->id(), Layer(ours).relativeTo);
    // so does an absolute z from Java
    Call("nativesetDisplayZOrder", "(I)V", 2);
    EXPECT_EQ(-1, Layer(ours).relativeTo);
    RelativeLayer(second, 8);
    EXPECT_EQ(second->id(), Layer(ours).relativeTo);

    // a new renderer gets the layer its predecessor had
    Call("nativerelease", "()V");
    // Waits until the old layer is gone, or the search after the restart could find that one and
    // check the wrong layer.
    ASSERT_TRUE(Eventually([&] { return RendererLayer() < 0; }));
    ASSERT_NE(nullptr, StartScene());
    ASSERT_TRUE(Eventually([&] { return (ours = RendererLayer()) >= 0; }));
    // Same layer and same z as the last call before the release: if the remembered layer outlived
    // its renderer, level 29 would skip this and the new layer would stay unattached.
    RelativeLayer(second, 8);
    EXPECT_EQ(second->id(), Layer(ours).relativeTo);
    EXPECT_EQ(8, Layer(ours).z);
}

TEST_F(DisplayJava, AFailedDisplaySetUpIsPostedAndLoggedInThePlatformsWords)
{
#if HEADUNIT_PLATFORM_LEVEL == 29
    const char* words = "SurfaceComposerClient::getDisplayInfo() failed!";
#else
    const char* words = "ERROR: unable to get active display mode";
#endif
    // Set before the renderer starts, because the display mode is asked for while its thread sets
    // up the display.
    android::WithComposer([](android::ComposerState& s) { return s.failMode = true; });
    StartScene();
    const bool posted = Eventually([&] { return !Event(0).empty(); });
    // Restored before the ASSERT, which leaves the test on failure; otherwise the failing mode
    // would stay on for whatever test runs next.
    android::WithComposer([](android::ComposerState& s) { return s.failMode = false; });
    ASSERT_TRUE(posted);
    EXPECT_EQ((std::vector<int>{4, 0, 0}), Event(0));
    std::ifstream log(getenv("HEADUNIT_LOG"));
    const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    // The log is shared by the whole run, so the words are searched for anywhere in it, and a
    // failure prints only its last 2000 characters.
    EXPECT_NE(std::string::npos, text.find(words)) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
}

}  // namespace
