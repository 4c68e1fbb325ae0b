/*
 * Passes native surfaces to Java and back as a number. ANativeWindow_toSurface registers the
 * surface under a handle and builds a Java Surface from it; ANativeWindow_fromSurface reads the
 * handle from the object and looks it up. The registry holds a strong reference for each handle,
 * and gLock guards it together with the handle counter.
 */
#include "android/native_window_jni.h"

#include <cstdint>
#include <map>
#include <mutex>

#include "gui/Surface.h"

namespace {

// Handles given to Java; the surfaces stay alive for them.
std::mutex gLock;
std::map<jlong, android::sp<android::Surface>> gSurfaces;
jlong gNextHandle = 0x5f000001;

}  // namespace

jobject ANativeWindow_toSurface(JNIEnv* env, ANativeWindow* window)
{
    // The window must really be an android::Surface, as the cast does not check.
    auto* surface = static_cast<android::Surface*>(window);
    if (!surface) return nullptr;
    jlong handle;
    {
        std::lock_guard<std::mutex> lock(gLock);
        // Zero means not found, since handles start above it. A surface already registered keeps
        // its handle, so repeated calls give Java the same number.
        handle = 0;
        for (auto& [h, s] : gSurfaces)
            if (s.get() == surface) handle = h;
        if (!handle) {
            handle = gNextHandle++;
            gSurfaces.emplace(handle, android::sp<android::Surface>(surface));
        }
    }
    jclass cls = env->FindClass("android/view/Surface");
    if (!cls) {
        env->ExceptionClear();
        return nullptr;
    }
    jmethodID init = env->GetMethodID(cls, "<init>", "(J)V");
    jobject result = init ? env->NewObject(cls, init, handle) : nullptr;
    if (env->ExceptionCheck()) {
        env->ExceptionClear();
        result = nullptr;
    }
    env->DeleteLocalRef(cls);
    return result;
}

ANativeWindow* ANativeWindow_fromSurface(JNIEnv* env, jobject surface)
{
    if (!surface) return nullptr;
    jclass cls = env->GetObjectClass(surface);
    jfieldID field = env->GetFieldID(cls, "mNativeObject", "J");
    env->DeleteLocalRef(cls);
    if (!field) {
        // A failed lookup leaves a Java exception pending, which must be cleared before further
        // JNI calls.
        env->ExceptionClear();
        return nullptr;
    }
    jlong handle = env->GetLongField(surface, field);
    std::lock_guard<std::mutex> lock(gLock);
    auto it = gSurfaces.find(handle);
    // No reference is added for the caller; the registry's own keeps the surface alive.
    return it == gSurfaces.end() ? nullptr : it->second.get();
}
