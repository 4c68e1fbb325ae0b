/*
 * Bridges a Java display manager class to a BirdviewModule renderer: it creates and ends the
 * renderer, hands surfaces, settings, vehicle state and touch input down to it, and sends its
 * events back up. Loading the library runs JNI_OnLoad, which looks up the Java members needed
 * later and registers the kMethods table. native_init must then build the renderer, because the
 * natives that act on it borrow it through Renderer() and throw a Java exception when there is
 * none. The renderer, the Java object that receives its events and the last relative layer are
 * shared state, changed under gStateLock. Events travel the other way, from the renderer through
 * BirdviewCallback to the static Java method postEventFromNative.
 */
#include "DisplayJni.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include <android/log.h>
#include <android/native_window_jni.h>

#include "ModWork.h"
#include "OutputBuffer.h"

using android::BirdviewModule;
using android::sp;

// Keeps a function's symbol visible to the dynamic linker even when the library is built with
// hidden visibility by default.
#define EXPORT __attribute__((visibility("default")))

namespace {

const char kTag[] = "BVDisplayManagerJNI";
const char kClass[] = "com/velko/birdview/BVDisplayManager";

#define LOGV(...) __android_log_print(ANDROID_LOG_VERBOSE, kTag, __VA_ARGS__)
#define LOGW(...) __android_log_print(ANDROID_LOG_WARN, kTag, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)

// Set at load, read by the render thread's error callback.
JavaVM* gVm = nullptr;
// Stays null when the Java class has no postEventFromNative; BirdviewCallback then drops its
// events.
jmethodID gPostEvent = nullptr;
// A global reference that pins the Surface class. A field ID is valid only while its class stays
// loaded, so gSurfaceLock depends on it.
jclass gSurfaceClass = nullptr;
jfieldID gSurfaceNativeObject = nullptr;
// Null when the platform's Surface has no mLock field; native_setPreviewSurface then works without
// the monitor.
jfieldID gSurfaceLock = nullptr;

// The renderer and its event target. The callback reads the references only
// while the render thread runs, and release joins that thread before it
// deletes them.
std::mutex gStateLock;
sp<BirdviewModule> gRenderer;
jobject gEventObject = nullptr;
jclass gEventClass = nullptr;
OutputBufferInterface* g_pOutputInterface = nullptr;
// The relative layer last applied (platform level 29); it belongs to the
// renderer it was applied to and goes with it.
android::sp<android::IBinder> gRelativeLayer;

// Hands out a counted reference copied under the lock, so a release on another thread can't
// destroy the renderer in the middle of the caller's work. Without a renderer it returns null and
// leaves a RuntimeException pending. The caller must then return at once, since most JNI calls are
// not allowed with an exception pending.
sp<BirdviewModule> Renderer(JNIEnv* env)
{
    sp<BirdviewModule> renderer;
    {
        std::lock_guard<std::mutex> lock(gStateLock);
        renderer = gRenderer;
    }
    if (!renderer) {
        jclass cls = env->FindClass("java/lang/RuntimeException");
        if (cls) {
            env->ThrowNew(cls, "cannot get BirdviewService");
            env->DeleteLocalRef(cls);
        }
    }
    return renderer;
}

// A Java string's UTF-8 for the call's duration; null for a null string.
class Utf {
public:
    // GetStringUTFChars must not be given a null string, hence the test. It can also return null
    // itself when memory runs out, so callers check get() even for a string they know is there.
    Utf(JNIEnv* env, jstring text) : m_env(env), m_text(text), m_chars(text ? env->GetStringUTFChars(text, nullptr) : nullptr) {}
    ~Utf()
    {
        if (m_chars) m_env->ReleaseStringUTFChars(m_text, m_chars);
    }
    // A copy would release the same characters twice, once in each destructor.
    Utf(const Utf&) = delete;
    Utf& operator=(const Utf&) = delete;
    const char* get() const { return m_chars; }

private:
    JNIEnv* m_env;
    jstring m_text;
    const char* m_chars;
};

// Runs on the renderer's thread, which the Java VM doesn't know, so it attaches the thread for one
// event and detaches it afterwards. It takes no lock: native_release joins the thread while these
// references are still in place, and waiting for gStateLock here could hold up that join.
void BirdviewCallback(int32_t what, int32_t arg1, int32_t arg2)
{
    JNIEnv* env = nullptr;
    if (!gVm || gVm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return;
    // Both are needed: gEventClass is null when init was given a null object, and gPostEvent when
    // the lookup at load failed. In either case the event is dropped without a log line.
    if (gEventClass && gPostEvent) {
        env->CallStaticVoidMethod(gEventClass, gPostEvent, gEventObject, what, arg1, arg2, nullptr);
        // No Java caller stands above this frame to catch what postEventFromNative throws, so the
        // exception is logged and cleared before the thread detaches.
        if (env->ExceptionCheck()) {
            env->ExceptionClear();
            LOGE("postEventFromNative failed for event %d", what);
        }
    }
    if (gVm->DetachCurrentThread() != JNI_OK) LOGE(" DetechCurrentThread Failed!!!!!!!!!!!");
}

// Wraps a native surface in a new Java Surface for the caller; a null surface becomes a Java null
// and raises no exception.
jobject ToJavaSurface(JNIEnv* env, const sp<android::Surface>& surface)
{
    return surface ? ANativeWindow_toSurface(env, surface.get()) : nullptr;
}

// Copies min(length, count) elements of the int array field into out.
void CopyIntArray(JNIEnv* env, jobject state, jclass cls, const char* name, int32_t* out, jsize count)
{
    // A missing field raises NoSuchFieldError. It is cleared so that the caller can go on with the
    // next field, and out keeps what it held before.
    jfieldID field = env->GetFieldID(cls, name, "[I");
    if (!field) {
        env->ExceptionClear();
        return;
    }
    auto array = static_cast<jintArray>(env->GetObjectField(state, field));
    if (!array) return;  // a null array counts as empty
    // The shorter side wins. A Java array of 5 read into 8 slots fills slots 0 to 4 and leaves 5
    // to 7 as they were; an array of 40 read into 32 slots loses its last 8 elements.
    jsize n = std::min(env->GetArrayLength(array), count);
    env->GetIntArrayRegion(array, 0, n, out);
    if (env->ExceptionCheck()) env->ExceptionClear();
    env->DeleteLocalRef(array);
}

// Looks the field up by name at each call. A field that is missing or not a float reads as 0,
// which the caller can't tell from a real 0; the error is cleared so that the next lookup may run.
float FloatField(JNIEnv* env, jobject object, jclass cls, const char* name)
{
    jfieldID field = env->GetFieldID(cls, name, "F");
    if (!field) {
        env->ExceptionClear();
        return 0;
    }
    return env->GetFloatField(object, field);
}

// The int counterpart of FloatField, with the same fallback to 0.
int32_t IntField(JNIEnv* env, jobject object, jclass cls, const char* name)
{
    jfieldID field = env->GetFieldID(cls, name, "I");
    if (!field) {
        env->ExceptionClear();
        return 0;
    }
    return env->GetIntField(object, field);
}

}  // namespace

namespace display_jni {

// Copies the Java object into a plain record by field name, so the names here must match the Java
// class. The record is reset first: whatever can't be read, or lies past the end of a short array,
// keeps its default and not a value from an earlier use. A null state gives a record of defaults.
void FillVehicleState(JNIEnv* env, jobject state, VehicleState* record)
{
    *record = VehicleState{};
    if (!state) return;
    jclass cls = env->GetObjectClass(state);
    if (!cls) return;
    record->kmPerHour = FloatField(env, state, cls, "kmPerHour");
    record->wheelDegree = FloatField(env, state, cls, "wheelDegree");
    record->headLightState = IntField(env, state, cls, "headLightState");
    record->gearState = IntField(env, state, cls, "gearState");
    // The counts passed here and below must not exceed the sizes of the record's arrays, since
    // CopyIntArray has no other bound on what it writes.
    CopyIntArray(env, state, cls, "bsdState", record->bsdState, 8);
    record->dowState = IntField(env, state, cls, "dowState");
    record->fcwState = IntField(env, state, cls, "fcwState");
    record->fsnState = IntField(env, state, cls, "fsnState");
    CopyIntArray(env, state, cls, "doorState", record->doorState, 8);
    CopyIntArray(env, state, cls, "radarState", record->radarState, 32);
    env->DeleteLocalRef(cls);
}

}  // namespace display_jni

extern "C" {

EXPORT void com_velko_birdview_BVDisplayManager_native_init(JNIEnv* env, jobject, jobject object)
{
    LOGW("--------nativeinit");
    std::lock_guard<std::mutex> lock(gStateLock);
    // a second init without a release keeps the one renderer
    if (gRenderer) return;
    // Local references end with this native call and belong to its thread, while events arrive
    // later on another one; so the object and its class are kept as global references until
    // native_release deletes them.
    jclass cls = object ? env->GetObjectClass(object) : nullptr;
    gEventObject = object ? env->NewGlobalRef(object) : nullptr;
    gEventClass = cls ? static_cast<jclass>(env->NewGlobalRef(cls)) : nullptr;
    if (cls) env->DeleteLocalRef(cls);
    gRenderer = new BirdviewModule(4);
    // Set before the thread is started below, so that an event raised as soon as it runs already
    // finds its callback.
    gRenderer->SetErrorCallback(BirdviewCallback);
#if HEADUNIT_PLATFORM_LEVEL != 29
    // the platform level 29 renderer starts its thread itself
    gRenderer->run("BirdviewModuleThread", -8, 0);
#endif
    g_pOutputInterface = InitializeOutputBuffer(gRenderer);
}

// Takes the renderer down in three steps: unhook it from the shared state, end its thread, then
// drop the Java references that thread was using. Without a renderer the middle step is skipped,
// and null references are passed over, so a call before init changes nothing.
EXPORT void com_velko_birdview_BVDisplayManager_native_release(JNIEnv* env, jobject)
{
    LOGW("--------native_release");
    sp<BirdviewModule> renderer;
    {
        // Once the reference is cleared, later natives fail in Renderer() and can't start new work
        // on a renderer that is ending. The lock covers only this hand-over, so those calls
        // needn't wait for the join below.
        std::lock_guard<std::mutex> lock(gStateLock);
        renderer = gRenderer;
        gRenderer.clear();
        gRelativeLayer.clear();
    }
    if (renderer) {
        // the thread renders and calls back until it ends: end it first
        renderer->stopThread();
        // Waits until the thread has ended. The output buffers, the camera surface and the event
        // references are given up only after this point.
        renderer->join();
        ReleaseOutputBufferInterface();
        renderer->releaseCameraSurface();
    }
    // By now the joined thread can no longer call back, so nothing on it still reads the two
    // references deleted here.
    std::lock_guard<std::mutex> lock(gStateLock);
    if (gEventObject) env->DeleteGlobalRef(gEventObject);
    if (gEventClass) env->DeleteGlobalRef(gEventClass);
    gEventObject = nullptr;
    gEventClass = nullptr;
}

EXPORT jobject com_velko_birdview_BVDisplayManager_native_getCamerasSurface(JNIEnv* env, jobject, jint width,
                                                                             jint height)
{
    sp<BirdviewModule> r = Renderer(env);
    // With no renderer the Java side sees the exception from Renderer(), not this null.
    return r ? ToJavaSurface(env, r->getCameraSurface(width, height)) : nullptr;
}

EXPORT jobject com_velko_birdview_BVDisplayManager_native_getCameraSurface(JNIEnv* env, jobject, jint camera,
                                                                            jint width, jint height)
{
    sp<BirdviewModule> r = Renderer(env);
    return r ? ToJavaSurface(env, r->getCameraSurface(camera, width, height)) : nullptr;
}

EXPORT void com_velko_birdview_BVDisplayManager_native_releaseCameraSurface(JNIEnv* env, jobject)
{
    // The variable declared in the condition holds its reference until the statement ends, so the
    // renderer outlives the call made on it.
    if (sp<BirdviewModule> r = Renderer(env)) r->releaseCameraSurface();
}

EXPORT void com_velko_birdview_BVDisplayManager_native_setPreviewTexture(JNIEnv* env, jobject, jobject)
{
    if (Renderer(env)) LOGV("setPreviewTexture");
}

// Turns the Java surface into a native window and gives it to the renderer. A null surface is a
// valid request and passes on a null window; a surface with no native window behind it throws
// IllegalArgumentException and leaves the renderer's present window alone.
EXPORT void com_velko_birdview_BVDisplayManager_native_setPreviewSurface(JNIEnv* env, jobject, jobject surface)
{
    sp<BirdviewModule> r = Renderer(env);
    if (!r) return;
    LOGV("setPreviewSurface");
    ANativeWindow* window = nullptr;
    if (surface) {
        // Java's Surface guards its native handle with mLock. Holding that monitor keeps another
        // thread from releasing the surface during the lookup.
        jobject monitor = gSurfaceLock ? env->GetObjectField(surface, gSurfaceLock) : nullptr;
        // If the monitor can't be entered, the reference is dropped and set to null, so the lookup
        // goes ahead unlocked and the exit below is skipped; leaving a monitor that was not
        // entered would be an error.
        if (monitor && env->MonitorEnter(monitor) != JNI_OK) {
            env->DeleteLocalRef(monitor);
            monitor = nullptr;
        }
        // the handle is looked up, never cast back
        window = ANativeWindow_fromSurface(env, surface);
        // Left before the window is checked, so the path that throws doesn't keep the surface
        // locked.
        if (monitor) {
            env->MonitorExit(monitor);
            env->DeleteLocalRef(monitor);
        }
        if (!window) {
            jclass cls = env->FindClass("java/lang/IllegalArgumentException");
            if (cls) {
                env->ThrowNew(cls, "unknown surface");
                env->DeleteLocalRef(cls);
            }
            return;
        }
    }
    r->SetPreviewWindow(window);
}

EXPORT void com_velko_birdview_BVDisplayManager_native_setDisplayRect(JNIEnv* env, jobject, jint x, jint y, jint w,
                                                                       jint h)
{
    sp<BirdviewModule> r = Renderer(env);
    if (!r) return;
    LOGV("setDisplayRect %d %d %d %d", x, y, w, h);
    r->SetWindowSize(x, y, w, h);
}

EXPORT void com_velko_birdview_BVDisplayManager_native_SetRelativeLayer(JNIEnv* env, jobject, jlong layer, jint z)
{
    sp<BirdviewModule> r = Renderer(env);
    if (!r) return;
    sp<android::SurfaceControl> relative = android::SurfaceControl::FromHandle(layer);
    // A layer of 0 means no relative layer and goes through with an empty reference. Only a
    // nonzero value that FromHandle doesn't recognise is refused, before any state changes.
    if (layer != 0 && !relative) {
        jclass cls = env->FindClass("java/lang/IllegalArgumentException");
        if (cls) {
            env->ThrowNew(cls, "unknown layer");
            env->DeleteLocalRef(cls);
        }
        return;
    }
#if HEADUNIT_PLATFORM_LEVEL == 29
    // the layer's binder handle; the same one again changes nothing, z included
    android::RelativeLayer handle = relative ? relative->getHandle() : nullptr;
    {
        std::lock_guard<std::mutex> lock(gStateLock);
        if (handle && handle == gRelativeLayer) return;
        gRelativeLayer = handle;
    }
    r->setWindowZOrder(handle, z);
#else
    // On other platform levels the SurfaceControl itself is passed on and no earlier layer is
    // compared, so a repeat with the same layer still reaches the renderer.
    r->setWindowZOrder(relative, z);
#endif
}

EXPORT jint com_velko_birdview_BVDisplayManager_native_setBvState(JNIEnv* env, jobject, jint state)
{
    sp<BirdviewModule> r = Renderer(env);
    // The 0 only fills the return slot; Java gets the pending exception in its place.
    if (!r) return 0;
    LOGV("setBvState");
    return r->setBvState(state);
}

EXPORT void com_velko_birdview_BVDisplayManager_native_showCameraView(JNIEnv* env, jobject, jint camera)
{
    sp<BirdviewModule> r = Renderer(env);
    if (!r) return;
    LOGV("showCameraView");
    r->showCameraView(camera);
}

EXPORT void com_velko_birdview_BVDisplayManager_native_showSideview(JNIEnv* env, jobject, jint side)
{
    sp<BirdviewModule> r = Renderer(env);
    if (!r) return;
    LOGV("showSideview");
    r->showSideview(side);
}

EXPORT jint com_velko_birdview_BVDisplayManager_native_getCurrentScene(JNIEnv* env, jobject)
{
    sp<BirdviewModule> r = Renderer(env);
    return r ? r->getCurrentScene() : 0;
}

EXPORT jint com_velko_birdview_BVDisplayManager_native_GetLayout(JNIEnv* env, jobject)
{
    sp<BirdviewModule> r = Renderer(env);
    if (!r) return 0;
    LOGV("getLayout");
    return r->getLayout();
}

EXPORT jint com_velko_birdview_BVDisplayManager_native_ApplyCalibCfg(JNIEnv* env, jobject, jstring path)
{
    sp<BirdviewModule> r = Renderer(env);
    if (!r) return 0;
    LOGV("applyCalibCfg");
    Utf text(env, path);
    // A null path, or one whose characters can't be fetched, leaves the renderer's calibration as
    // it was.
    if (text.get()) {
        r->applyCalibCfg(text.get());
        LOGE("applyCalibCfg BirdviewCfg_t path %s\n", text.get());
    }
    return 0;
}

EXPORT void com_velko_birdview_BVDisplayManager_native_LoadSceneScript(JNIEnv* env, jobject, jstring path)
{
    sp<BirdviewModule> r = Renderer(env);
    if (!r) return;  // nothing more with the exception pending
    Utf text(env, path);
    if (text.get()) r->loadSceneScript(text.get());
}

EXPORT void com_velko_birdview_BVDisplayManager_native_InitializeSetting(JNIEnv* env, jobject, jstring setting)
{
    sp<BirdviewModule> r = Renderer(env);
    if (!r) return;
    Utf text(env, setting);
    if (text.get()) r->initialize(text.get());
}

EXPORT void com_velko_birdview_BVDisplayManager_native_UpdateVehicleState(JNIEnv* env, jobject, jobject state)
{
    sp<BirdviewModule> r = Renderer(env);
    if (!r) return;
    if (!state) {
        LOGW("updateVehicleState VehicleState_class is NULL");
        return;
    }
    // The record lives in this stack frame, so the pointer given to the renderer is valid only
    // until this function returns.
    VehicleState record;
    display_jni::FillVehicleState(env, state, &record);
    r->updateVehicleState(&record);
}

EXPORT void com_velko_birdview_BVDisplayManager_native_TabControl(JNIEnv* env, jobject, jint x, jint y)
{
    if (sp<BirdviewModule> r = Renderer(env)) r->tabControl(x, y);
}

EXPORT void com_velko_birdview_BVDisplayManager_native_DragControl(JNIEnv* env, jobject, jint x, jint y)
{
    if (sp<BirdviewModule> r = Renderer(env)) r->dragControl(x, y);
}

EXPORT void com_velko_birdview_BVDisplayManager_native_DoubleDragControl(JNIEnv* env, jobject, jint a, jint b)
{
    if (sp<BirdviewModule> r = Renderer(env)) r->doubleDragControl(a, b);
}

EXPORT void com_velko_birdview_BVDisplayManager_native_ScaleControl(JNIEnv* env, jobject, jint scale)
{
    if (sp<BirdviewModule> r = Renderer(env)) r->scaleControl(scale);
}

// Gives Java the output interface's address as a number, or 0 before the first init. Unlike the
// natives that go through Renderer(), it throws nothing. The step through uintptr_t keeps a 32-bit
// address positive: 0xB4000000 becomes 3019898880, where a signed conversion would give a negative
// number.
EXPORT jlong com_velko_birdview_BVDisplayManager_get_output_interface(JNIEnv*, jobject)
{
    std::lock_guard<std::mutex> lock(gStateLock);
    return static_cast<jlong>(reinterpret_cast<uintptr_t>(g_pOutputInterface));
}

EXPORT void com_velko_birdview_BVDisplayManager_native_DecryptFile(JNIEnv* env, jobject, jstring source,
                                                                    jstring destination)
{
    sp<BirdviewModule> r = Renderer(env);
    if (!r) return;
    Utf src(env, source), dst(env, destination);
    // Both paths must be there; if either is null, the renderer isn't called and Java gets no
    // exception.
    if (src.get() && dst.get()) r->DecryptFile(src.get(), dst.get());
}

// Copies Java's detected objects into native records and passes them on in one call under the
// given name. A null name or array is ignored, while an empty array still reaches the renderer
// with a count of 0.
EXPORT void com_velko_birdview_BVDisplayManager_native_updateDetectObjects(JNIEnv* env, jobject, jstring name,
                                                                            jobjectArray objects)
{
    sp<BirdviewModule> r = Renderer(env);
    if (!r) return;
    Utf text(env, name);
    if (!text.get() || !objects) return;
    // Objects beyond kMaxObjects are dropped from the end of the array.
    jsize count = std::min<jsize>(env->GetArrayLength(objects), ObjectAreas::kMaxObjects);
    std::vector<ObjectInfo> records(static_cast<size_t>(count));
    for (jsize i = 0; i < count; ++i) {
        jobject o = env->GetObjectArrayElement(objects, i);
        // A null element keeps its default record and its place, so record i still belongs to
        // element i and the count doesn't shrink.
        if (!o) continue;
        jclass cls = env->GetObjectClass(o);
        // The values are matched to ObjectInfo's members by position alone. Six of them are
        // floats, so a changed member order would still compile and swap them; note that right
        // comes before bottom here.
        records[i] = ObjectInfo{IntField(env, o, cls, "id"),        IntField(env, o, cls, "type"),
                                FloatField(env, o, cls, "top"),     FloatField(env, o, cls, "left"),
                                FloatField(env, o, cls, "right"),   FloatField(env, o, cls, "bottom"),
                                FloatField(env, o, cls, "footX"),   FloatField(env, o, cls, "footY")};
        // Freed in each round, because local references otherwise last until the native returns
        // and a long array could fill the VM's table.
        env->DeleteLocalRef(cls);
        env->DeleteLocalRef(o);
    }
    r->ProcessAdasAlgResult(text.get(), records.data(), count);
}

}  // extern "C"

// Exported under its C++ name, as the application's loader expects.
EXPORT void com_velko_birdview_BVDisplayManager_native_setDisplayZOrder(JNIEnv* env, jobject, jint z)
{
    sp<BirdviewModule> r = Renderer(env);
    if (!r) return;
    LOGV("setDisplayZ %d", z);
    {
        // Forgets the remembered layer. On level 29, applying layer A, then a plain order, then A
        // again would otherwise look like a repeat, and the last call would be skipped.
        std::lock_guard<std::mutex> lock(gStateLock);
        gRelativeLayer.clear();
    }
    android::RelativeLayer none;
    r->setWindowZOrder(none, z);
}

namespace {

// The casts let a row compile whether jni.h declares these members as char* or const char*.
JNINativeMethod Native(const char* name, const char* signature, void* function)
{
    return {const_cast<char*>(name), const_cast<char*>(signature), function};
}

// Takes a function of any signature, so the compiler can't check it against the Java signature
// string beside it in the table; the two must be kept in step by hand.
template <typename F>
void* Fn(F f)
{
    return reinterpret_cast<void*>(f);
}

const JNINativeMethod kMethods[] = {
    Native("nativeinit", "(Ljava/lang/Object;)V", Fn(com_velko_birdview_BVDisplayManager_native_init)),
    Native("nativerelease", "()V", Fn(com_velko_birdview_BVDisplayManager_native_release)),
    Native("nativegetCamerasSurface", "(II)Landroid/view/Surface;",
           Fn(com_velko_birdview_BVDisplayManager_native_getCamerasSurface)),
    Native("nativegetCameraSurface", "(III)Landroid/view/Surface;",
           Fn(com_velko_birdview_BVDisplayManager_native_getCameraSurface)),
    Native("nativereleaseCameraSurface", "()V", Fn(com_velko_birdview_BVDisplayManager_native_releaseCameraSurface)),
    Native("nativesetPreviewTexture", "(Landroid/graphics/SurfaceTexture;)V",
           Fn(com_velko_birdview_BVDisplayManager_native_setPreviewTexture)),
    Native("nativesetPreviewSurface", "(Landroid/view/Surface;)V",
           Fn(com_velko_birdview_BVDisplayManager_native_setPreviewSurface)),
    Native("nativesetDisplayRect", "(IIII)V", Fn(com_velko_birdview_BVDisplayManager_native_setDisplayRect)),
    Native("nativesetDisplayZOrder", "(I)V", Fn(com_velko_birdview_BVDisplayManager_native_setDisplayZOrder)),
    Native("nativeSetRelativeLayer", "(JI)V", Fn(com_velko_birdview_BVDisplayManager_native_SetRelativeLayer)),
    Native("nativesetBvState", "(I)I", Fn(com_velko_birdview_BVDisplayManager_native_setBvState)),
    Native("nativeshowCameraView", "(I)V", Fn(com_velko_birdview_BVDisplayManager_native_showCameraView)),
    Native("nativeshowSideview", "(I)V", Fn(com_velko_birdview_BVDisplayManager_native_showSideview)),
    Native("nativegetCurrentScene", "()I", Fn(com_velko_birdview_BVDisplayManager_native_getCurrentScene)),
    Native("nativeGetLayout", "()I", Fn(com_velko_birdview_BVDisplayManager_native_GetLayout)),
    Native("nativeApplyCalibCfg", "(Ljava/lang/String;)I", Fn(com_velko_birdview_BVDisplayManager_native_ApplyCalibCfg)),
    Native("nativeLoadSceneScript", "(Ljava/lang/String;)V",
           Fn(com_velko_birdview_BVDisplayManager_native_LoadSceneScript)),
    Native("nativeInitializeSetting", "(Ljava/lang/String;)V",
           Fn(com_velko_birdview_BVDisplayManager_native_InitializeSetting)),
    Native("nativeUpdateVehicleState", "(Lcom/velko/birdview/BVDisplayManager$VehicleState;)V",
           Fn(com_velko_birdview_BVDisplayManager_native_UpdateVehicleState)),
    Native("nativeTabControl", "(II)V", Fn(com_velko_birdview_BVDisplayManager_native_TabControl)),
    Native("nativeDragControl", "(II)V", Fn(com_velko_birdview_BVDisplayManager_native_DragControl)),
    Native("nativeDoubleDragControl", "(II)V", Fn(com_velko_birdview_BVDisplayManager_native_DoubleDragControl)),
    Native("nativeScaleControl", "(I)V", Fn(com_velko_birdview_BVDisplayManager_native_ScaleControl)),
    Native("nativeGetOutputInterface", "()J", Fn(com_velko_birdview_BVDisplayManager_get_output_interface)),
    Native("nativeDecryptFile", "(Ljava/lang/String;Ljava/lang/String;)V",
           Fn(com_velko_birdview_BVDisplayManager_native_DecryptFile)),
};

// Runs once at load. Each failed lookup clears its exception, so a platform without one of these
// members can still load the library and the next lookup is allowed to run.
void LookUpSurfaceMembers(JNIEnv* env)
{
    jclass cls = env->FindClass("android/view/Surface");
    if (!cls) {
        env->ExceptionClear();
        return;
    }
    gSurfaceClass = static_cast<jclass>(env->NewGlobalRef(cls));
    gSurfaceNativeObject = env->GetFieldID(cls, "mNativeObject", "J");
    if (!gSurfaceNativeObject) env->ExceptionClear();
    gSurfaceLock = env->GetFieldID(cls, "mLock", "Ljava/lang/Object;");
    if (!gSurfaceLock) env->ExceptionClear();
    if (!env->GetMethodID(cls, "<init>", "(J)V")) env->ExceptionClear();
    env->DeleteLocalRef(cls);
}

}  // namespace

// Finds the Java class, remembers what BirdviewCallback needs and binds the natives. Returns 0 on
// success and -1 when the class is missing or the binding fails, with no exception left pending
// either way.
int register_com_velko_birdview_BVDisplayManager(JNIEnv* env)
{
    jclass cls = env->FindClass(kClass);
    if (!cls) {
        env->ExceptionClear();
        return -1;
    }
    gPostEvent = env->GetStaticMethodID(cls, "postEventFromNative", "(Ljava/lang/Object;IIILjava/lang/Object;)V");
    // A missing event method costs only the events; the natives are still registered.
    if (!gPostEvent) env->ExceptionClear();
    env->GetJavaVM(&gVm);
    // The count is taken from the table itself, so a new row needs no change here.
    int result = env->RegisterNatives(cls, kMethods, sizeof kMethods / sizeof kMethods[0]) == JNI_OK ? 0 : -1;
    // A row without a matching native method in the Java class makes RegisterNatives throw
    // NoSuchMethodError, which ends here as -1.
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        result = -1;
    }
    env->DeleteLocalRef(cls);
    return result;
}

// The VM calls this once when the library is loaded, on a thread it already knows, so GetEnv is
// enough and no attach is needed.
extern "C" EXPORT jint JNI_OnLoad(JavaVM* vm, void*)
{
    JNIEnv* env = nullptr;
    // Returning a value that is no JNI version makes the VM refuse the library, and the load fails
    // in Java with UnsatisfiedLinkError.
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_4) != JNI_OK) {
        LOGE("GetEnv failed!");
        return -1;
    }
    LookUpSurfaceMembers(env);
    register_com_velko_birdview_BVDisplayManager(env);
    return JNI_VERSION_1_4;
}
