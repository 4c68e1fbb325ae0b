/*
 * Connects the Java calibration manager to the native calibration library. Each entry that takes a
 * settings handle first resolves it to a Lua context, then pins the Java arrays it was given,
 * derives per-camera view pointers into the frame, checks array sizes and counts, and only then
 * calls the library. A rejected argument leaves an IllegalArgumentException pending and the entry
 * returns at once with a failure value. View pointers point into the pinned frame, so the pin has
 * to outlive the library call. The entries become reachable from Java through the method table
 * registered when the library is loaded.
 */
#include "AdjustJni.h"

#include <cmath>
#include <cstdint>

#include <AdjustUtilities.h>
#include <CalibrationInterface.h>
#include <LuaSettingInterface.h>
#include <BasePattern.h>

namespace {

// FindClass takes the class name with slashes instead of dots.
const char kClass[] = "com/velko/birdview/BVAdjustManager";
constexpr int kDefaultWidth = 2560;
constexpr int kDefaultHeight = 1440;
// The most points one operation hands back (the library's per-camera limit).
constexpr int kMaxPoints = BasePattern::kMaxPoints;

// This only marks the exception as pending and native code keeps running, so callers must return
// right after it without making further ordinary JNI calls. If the exception class itself cannot
// be found, the error raised by FindClass stays pending instead.
void Refuse(JNIEnv* env, const char* why)
{
    jclass cls = env->FindClass("java/lang/IllegalArgumentException");
    if (cls) {
        env->ThrowNew(cls, why);
        env->DeleteLocalRef(cls);
    }
}

// A null return means the exception has already been set, so callers just return their failure
// value.
LuaContext* SettingsOf(JNIEnv* env, jlong handle)
{
    LuaSettingInterface* settings = LuaSettingInterface::FromHandle(handle);
    if (!settings) {
        Refuse(env, "unknown settings handle");
        return nullptr;
    }
    return settings->GetImplement();
}

// Pinned Java array elements, released with mode 0 (copied back) at scope end.
template <typename Array, typename Element>
class Pinned {
public:
    using Get = Element* (JNIEnv::*)(Array, jboolean*);
    using Release = void (JNIEnv::*)(Array, Element*, jint);
    // A null array is accepted and leaves the object empty. Callers therefore need no null check
    // of their own, as the empty object fails their size checks wherever at least one element is
    // required.
    Pinned(JNIEnv* env, Array array, Get get, Release release) : m_env(env), m_array(array), m_release(release)
    {
        if (array) {
            m_length = env->GetArrayLength(array);
            m_data = (env->*get)(array, nullptr);
        }
    }
    // Release is permitted while an exception is pending, so the early returns that follow a
    // refusal still unpin their arrays.
    ~Pinned()
    {
        if (m_data) (m_env->*m_release)(m_array, m_data, 0);
    }
    // A copy would release the same elements twice.
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
    Element* data() const { return m_data; }
    // Reports 0 when pinning failed even though the array has a length, so a size check that
    // passes for a nonzero size also proves that data() is not null.
    jsize length() const { return m_data ? m_length : 0; }

private:
    JNIEnv* m_env;
    Array m_array;
    Release m_release;
    Element* m_data = nullptr;
    jsize m_length = 0;
};

struct PinnedBytes : Pinned<jbyteArray, jbyte> {
    PinnedBytes(JNIEnv* env, jbyteArray a)
        : Pinned(env, a, &JNIEnv::GetByteArrayElements, &JNIEnv::ReleaseByteArrayElements) {}
    // jbyte is signed while the library works on unsigned pixels. The bytes are reinterpreted in
    // place and not copied.
    unsigned char* bytes() const { return reinterpret_cast<unsigned char*>(data()); }
};
struct PinnedInts : Pinned<jintArray, jint> {
    PinnedInts(JNIEnv* env, jintArray a)
        : Pinned(env, a, &JNIEnv::GetIntArrayElements, &JNIEnv::ReleaseIntArrayElements) {}
};
struct PinnedFloats : Pinned<jfloatArray, jfloat> {
    PinnedFloats(JNIEnv* env, jfloatArray a)
        : Pinned(env, a, &JNIEnv::GetFloatArrayElements, &JNIEnv::ReleaseFloatArrayElements) {}
};

// The frame's views; stride < 0 once the frame was refused (exception set).
struct Views {
    const unsigned char* view[adjust_jni::kViews] = {};
    int stride = -1;
    // The pointers stored here lead into the frame's pinned memory. Entries declare the frame
    // before the views, so the views are destroyed first and never outlast the pin.
    Views(JNIEnv* env, const PinnedBytes& frame, LuaContext* ctx)
    {
        if (!frame.data()) {
            Refuse(env, "no frame");
            return;
        }
        stride = adjust_jni::initializeSourceArray(view, frame.bytes(), static_cast<size_t>(frame.length()), ctx);
        if (stride < 0) Refuse(env, "frame too short for its view table");
    }
};

bool CameraOk(JNIEnv* env, jint camera)
{
    // The index goes straight into the view table of kViews entries, so it has to be checked
    // before any use.
    if (camera >= 0 && camera < adjust_jni::kViews) return true;
    Refuse(env, "camera index outside 0 to 31");
    return false;
}

// The arrays a manual or tuning picture is written into: the picture is at
// most one frame's size, the points at most the library's limit.
bool OutputsFit(JNIEnv* env, const PinnedBytes& frame, const PinnedBytes& image, const PinnedInts& info,
                const PinnedFloats& points)
{
    // The info array receives three values (width, height and point count), and each point takes
    // two floats, hence 2 * kMaxPoints. A null output array has length 0 and is refused here too.
    if (image.length() >= frame.length() && info.length() >= 3 && points.length() >= 2 * kMaxPoints) return true;
    Refuse(env, "output arrays shorter than the library writes");
    return false;
}

}  // namespace

namespace adjust_jni {

int initializeSourceArray(const unsigned char** views, const unsigned char* frame, size_t length,
                          LuaContext* settings)
{
    for (int i = 0; i < kViews; ++i) views[i] = nullptr;
    // Without a CalibInfos table the result is the default stride of 2560 with every view null,
    // and the frame's length is not compared with anything.
    if (!settings->BeginTable("CalibInfos", 0)) return kDefaultWidth;
    int64_t W = kDefaultWidth, H = kDefaultHeight;
    if (settings->BeginTable("ImageSize", 0)) {
        // Lua indexes from 1, so width is entry 1 and height entry 2. With the default 2560 by
        // 1440 the frame needs at least 3,686,400 bytes.
        W = settings->GetInt(nullptr, 1);
        H = settings->GetInt(nullptr, 2);
        settings->EndTable();
    }
    // The library reads every view with stride W over H rows: the frame must
    // hold them all, and no view may start outside it.
    if (W <= 0 || H <= 0 || W > INT32_MAX || static_cast<uint64_t>(W) * static_cast<uint64_t>(H) > length) {
        // CalibInfos is still open at this point. Every table that was opened has to be closed on
        // each way out, or the context would be left inside it for the next caller.
        settings->EndTable();
        return -1;
    }
    bool ok = true;
    if (settings->BeginTable("CameraOffsets", 0)) {
        for (int i = 1; i <= kViews; ++i) {
            // Cameras without an entry keep a null view, and the gap is not an error.
            if (!settings->BeginTable(nullptr, i)) continue;
            double fx = settings->GetNumber(nullptr, 1, 0.0);
            double fy = settings->GetNumber(nullptr, 2, 0.0);
            settings->EndTable();
            // Offsets are fractions of the whole frame. With 2560 by 1440, the pair 0.5, 0.5 gives
            // x = 1280 and y = 720, so the view starts at byte 1280 + 2560 * 720 = 1,844,480.
            double x = std::trunc(fx * double(W)), y = std::trunc(fy * double(H));
            // The test is written as a negated conjunction so that NaN, which fails every
            // comparison, is refused as well. An offset of exactly 1.0 is refused too, since x
            // would equal W.
            if (!(x >= 0 && x < double(W) && y >= 0 && y < double(H))) {
                ok = false;
                continue;
            }
            views[i - 1] = frame + static_cast<size_t>(x) + static_cast<size_t>(W) * static_cast<size_t>(y);
        }
        settings->EndTable();
    }
    settings->EndTable();
    // One bad offset rejects the whole frame. The views already set are cleared, so a caller never
    // sees a partly filled table together with -1.
    if (!ok) {
        for (int i = 0; i < kViews; ++i) views[i] = nullptr;
        return -1;
    }
    // The cast keeps the value because W was limited to INT32_MAX above.
    return static_cast<int>(W);
}

}  // namespace adjust_jni

extern "C" {

// Does nothing with its two strings, but it is still listed in the method table, so the Java
// declaration has something to bind to.
__attribute__((visibility("default"))) void com_velko_birdview_BVAdjustManager_nativeInitialize(JNIEnv*, jobject,
                                                                                                   jstring, jstring)
{
}

__attribute__((visibility("default"))) jint com_velko_birdview_BVAdjustManager_nativeGetSupportedFunction(
    JNIEnv* env, jobject, jlong handle)
{
    LuaContext* ctx = SettingsOf(env, handle);
    return ctx ? CalibrationInterface::GetSupportFunction(ctx) : -1;
}

// Pixels are read where the frame is pinned, and the library's own result code is passed back
// unchanged. A result of -1 accompanied by a pending exception means the library was never called.
__attribute__((visibility("default"))) jint com_velko_birdview_BVAdjustManager_nativeAutoCalibrateCameras(
    JNIEnv* env, jobject, jbyteArray frameArray, jlong handle, jint mask)
{
    LuaContext* ctx = SettingsOf(env, handle);
    if (!ctx) return -1;
    PinnedBytes frame(env, frameArray);
    Views views(env, frame, ctx);
    if (views.stride < 0) return -1;
    return CalibrationInterface::AutoCalibrateCameras(views.view, views.stride, ctx, static_cast<unsigned>(mask));
}

__attribute__((visibility("default"))) jint com_velko_birdview_BVAdjustManager_nativeGenerateManualImage(
    JNIEnv* env, jobject, jbyteArray frameArray, jlong handle, jbyteArray imageArray, jintArray infoArray,
    jfloatArray pointArray, jboolean restart)
{
    LuaContext* ctx = SettingsOf(env, handle);
    if (!ctx) return -1;
    PinnedBytes frame(env, frameArray);
    PinnedBytes image(env, imageArray);
    PinnedInts info(env, infoArray);
    PinnedFloats points(env, pointArray);
    Views views(env, frame, ctx);
    if (views.stride < 0) return -1;
    // Must come before info.data() is used: the three references handed to the library below point
    // at its first three elements, and this check is what proves they exist.
    if (!OutputsFit(env, frame, image, info, points)) return -1;
    int* in = reinterpret_cast<int*>(info.data());
    return CalibrationInterface::GenerateManualImage(views.view, views.stride, ctx, image.bytes(), in[0], in[1],
                                                     reinterpret_cast<Vector2f*>(points.data()), in[2],
                                                     restart == JNI_TRUE);
}

__attribute__((visibility("default"))) jint com_velko_birdview_BVAdjustManager_nativeGenerateTuningImage(
    JNIEnv* env, jobject, jbyteArray frameArray, jlong handle, jint camera, jbyteArray imageArray,
    jintArray infoArray, jfloatArray pointArray, jboolean restart)
{
    LuaContext* ctx = SettingsOf(env, handle);
    // The short-circuit matters: once the handle has been refused an exception is pending, and
    // checking the camera as well could try to throw a second one.
    if (!ctx || !CameraOk(env, camera)) return -1;
    PinnedBytes frame(env, frameArray);
    PinnedBytes image(env, imageArray);
    PinnedInts info(env, infoArray);
    PinnedFloats points(env, pointArray);
    Views views(env, frame, ctx);
    if (views.stride < 0) return -1;
    if (!OutputsFit(env, frame, image, info, points)) return -1;
    int* in = reinterpret_cast<int*>(info.data());
    return CalibrationInterface::GenerateTuningImage(views.view[camera], views.stride, ctx, camera, image.bytes(),
                                                     in[0], in[1], reinterpret_cast<Vector2f*>(points.data()),
                                                     in[2], restart == JNI_TRUE);
}

__attribute__((visibility("default"))) jint com_velko_birdview_BVAdjustManager_nativeGenerateTuningPoint(
    JNIEnv* env, jobject, jlong handle, jint camera, jfloatArray pointArray)
{
    LuaContext* ctx = SettingsOf(env, handle);
    if (!ctx || !CameraOk(env, camera)) return 0;
    PinnedFloats points(env, pointArray);
    // Each point takes three floats here, as these are Vector3f and not picture points. The
    // library is not told the array's size, so room for the full kMaxPoints is demanded up front.
    if (points.length() < 3 * kMaxPoints) {
        Refuse(env, "point array shorter than the library writes");
        return 0;
    }
    int count = 0;
    int result = CalibrationInterface::GenerateTuningPoint(ctx, camera, reinterpret_cast<Vector3f*>(points.data()),
                                                           count);
    // The return value is the number of points, so a library failure is reported as 0 and its
    // error code is not passed on.
    return result != 0 ? 0 : count;
}

__attribute__((visibility("default"))) jint com_velko_birdview_BVAdjustManager_nativeManualAdjustCamera(
    JNIEnv* env, jobject, jbyteArray frameArray, jlong handle, jfloatArray pointArray, jint count)
{
    LuaContext* ctx = SettingsOf(env, handle);
    if (!ctx) return -1;
    PinnedBytes frame(env, frameArray);
    PinnedFloats points(env, pointArray);
    Views views(env, frame, ctx);
    if (views.stride < 0) return -1;
    // Dividing the length avoids the overflow that doubling a large count could cause. An odd
    // trailing float is ignored: 9 floats hold 4 points, so a count of 5 is refused. The negative
    // test comes first because a negative count would pass the comparison.
    if (count < 0 || points.length() / 2 < count) {
        Refuse(env, "point count beyond the array");
        return -1;
    }
    return CalibrationInterface::ManualAdjustCamera(views.view, views.stride, ctx,
                                                    reinterpret_cast<const Vector2f*>(points.data()), count);
}

__attribute__((visibility("default"))) jint com_velko_birdview_BVAdjustManager_nativeTuningAdjustCamera(
    JNIEnv* env, jobject, jlong handle, jint camera, jfloatArray valueArray)
{
    LuaContext* ctx = SettingsOf(env, handle);
    if (!ctx || !CameraOk(env, camera)) return -1;
    PinnedFloats values(env, valueArray);
    // There is no separate count, so the array's own length says how many values there are. A null
    // array arrives as a null pointer with length 0.
    return CalibrationInterface::TuningAdjustCamera(ctx, camera, values.data(), values.length());
}

__attribute__((visibility("default"))) jint com_velko_birdview_BVAdjustManager_nativePickingAdjustCamera(
    JNIEnv* env, jobject, jbyteArray frameArray, jlong handle, jint camera, jfloatArray pointArray, jint count)
{
    LuaContext* ctx = SettingsOf(env, handle);
    if (!ctx || !CameraOk(env, camera)) return -1;
    PinnedBytes frame(env, frameArray);
    PinnedFloats points(env, pointArray);
    Views views(env, frame, ctx);
    if (views.stride < 0) return -1;
    if (count < 0 || points.length() / 2 < count) {
        Refuse(env, "point count beyond the array");
        return -1;
    }
    // This overload takes the picture of the chosen camera along with the picks. The pointer is
    // null when the settings give that camera no offset.
    return CalibrationInterface::TuningAdjustCamera(views.view[camera], views.stride, ctx, camera,
                                                    reinterpret_cast<const Vector2f*>(points.data()), count);
}

__attribute__((visibility("default"))) jint com_velko_birdview_BVAdjustManager_nativePointTuningCamera(
    JNIEnv* env, jobject, jlong handle, jint camera, jfloatArray pointArray, jint count)
{
    LuaContext* ctx = SettingsOf(env, handle);
    if (!ctx || !CameraOk(env, camera)) return -1;
    PinnedFloats points(env, pointArray);
    // Three floats per point, so 8 floats hold 2 points and a count of 3 is refused.
    if (count < 0 || points.length() / 3 < count) {
        Refuse(env, "point count beyond the array");
        return -1;
    }
    return CalibrationInterface::TuningAdjustCamera(ctx, camera, reinterpret_cast<const Vector3f*>(points.data()),
                                                    count);
}

__attribute__((visibility("default"))) jboolean com_velko_birdview_BVAdjustManager_nativeAdjustImageSize(
    JNIEnv* env, jobject, jlong handle, jint width, jint height)
{
    LuaContext* ctx = SettingsOf(env, handle);
    if (!ctx) return JNI_FALSE;
    return AdjustUtilities::AdjustImageSize(ctx, width, height) ? JNI_TRUE : JNI_FALSE;
}

}  // extern "C"

namespace {
// JNI's table takes non-const names.
JNINativeMethod Native(const char* name, const char* signature, void* function)
{
    return {const_cast<char*>(name), const_cast<char*>(signature), function};
}

// The table is needed because the exported names lack the Java_ prefix the runtime looks for, and
// some differ from the Java names, as with nativeAutoCalibCamera. nativeTuningAdjustCamera appears
// twice, and only the signature tells the value form from the picture form. A signature that does
// not match its C++ function's parameters is not caught by the compiler.
const JNINativeMethod kMethods[] = {
    Native("nativeInitialize", "(Ljava/lang/String;Ljava/lang/String;)V",
           reinterpret_cast<void*>(com_velko_birdview_BVAdjustManager_nativeInitialize)),
    Native("nativeGetSupportedFunction", "(J)I",
           reinterpret_cast<void*>(com_velko_birdview_BVAdjustManager_nativeGetSupportedFunction)),
    Native("nativeAutoCalibCamera", "([BJI)I",
           reinterpret_cast<void*>(com_velko_birdview_BVAdjustManager_nativeAutoCalibrateCameras)),
    Native("nativeGenerateManualImage", "([BJ[B[I[FZ)I",
           reinterpret_cast<void*>(com_velko_birdview_BVAdjustManager_nativeGenerateManualImage)),
    Native("nativeGenerateTuningImage", "([BJI[B[I[FZ)I",
           reinterpret_cast<void*>(com_velko_birdview_BVAdjustManager_nativeGenerateTuningImage)),
    Native("nativeGenerateTuningPoint", "(JI[F)I",
           reinterpret_cast<void*>(com_velko_birdview_BVAdjustManager_nativeGenerateTuningPoint)),
    Native("nativeManualAdjustCamera", "([BJ[FI)I",
           reinterpret_cast<void*>(com_velko_birdview_BVAdjustManager_nativeManualAdjustCamera)),
    Native("nativeTuningAdjustCamera", "(JI[F)I",
           reinterpret_cast<void*>(com_velko_birdview_BVAdjustManager_nativeTuningAdjustCamera)),
    Native("nativeTuningAdjustCamera", "([BJI[FI)I",
           reinterpret_cast<void*>(com_velko_birdview_BVAdjustManager_nativePickingAdjustCamera)),
    Native("nativePointTuningCamera", "(JI[FI)I",
           reinterpret_cast<void*>(com_velko_birdview_BVAdjustManager_nativePointTuningCamera)),
    Native("nativeAdjustImageSize", "(JII)Z",
           reinterpret_cast<void*>(com_velko_birdview_BVAdjustManager_nativeAdjustImageSize)),
};
}  // namespace

int register_com_velko_birdview_BVAdjustManager(JNIEnv* env)
{
    jclass cls = env->FindClass(kClass);
    if (!cls) {
        // A failed lookup leaves an exception pending, which is cleared here so that it does not
        // surface in whatever Java code triggered the load.
        env->ExceptionClear();
        return -1;
    }
    int result = env->RegisterNatives(cls, kMethods, sizeof kMethods / sizeof kMethods[0]) == JNI_OK ? 0 : -1;
    // RegisterNatives raises an exception when the class lacks one of the listed methods. It is
    // turned into a -1 result.
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        result = -1;
    }
    env->DeleteLocalRef(cls);
    return result;
}

extern "C" __attribute__((visibility("default"))) jint JNI_OnLoad(JavaVM* vm, void*)
{
    JNIEnv* env = nullptr;
    // Returning -1 is not a valid JNI version, so the runtime refuses to load the library.
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return -1;
    // The registration result is not used, so the library also loads in a process where the Java
    // class is absent.
    register_com_velko_birdview_BVAdjustManager(env);
    return JNI_VERSION_1_6;
}
