/*
 * Runs when Java loads the library and binds the native methods of CameraNativeUtils to their C++
 * functions. JNI_OnLoad obtains the thread's JNIEnv, lets JniFuncLoad register the table and
 * answers with the JNI version, or with -1 to make the load fail.
 */
#include "AndroidCameraWrapper.h"
#include "CameraHandler.h"
#include "CameraJni.h"
#include "NativeCameraWrapper.h"

#include <android/log.h>

namespace Pelix {

namespace {

constexpr char kTag[] = "CamSDK_CameraJniInit";
constexpr char kUtilsClass[] = "com/orlamo/pelixdevice/camera/libpelixcamera/nativewrapper/CameraNativeUtils";

// Each row pairs a Java method name and signature with its function, and all three have to agree.
// "(Ljava/lang/String;[BJ)I" reads as String, byte array and long returning int, which is
// WriteData's jstring, jbyteArray, jlong and jint. A row that Java does not declare makes the
// registration fail.
const JNINativeMethod kNatives[] = {
    {const_cast<char*>("hasNativeCamera"), const_cast<char*>("()Z"), reinterpret_cast<void*>(HasNativeCamera)},
    {const_cast<char*>("queryNativeCameraInfos"), const_cast<char*>("()Ljava/lang/String;"),
     reinterpret_cast<void*>(QueryNativeCameraInfos)},
    {const_cast<char*>("registerAndroidCameraHandle"),
     const_cast<char*>("(Lcom/orlamo/pelixdevice/camera/libpelixcamera/androidsdk/AndroidCameraJniUtil;)I"),
     reinterpret_cast<void*>(RegisterAndroidCameraJniUtil)},
    {const_cast<char*>("writeData"), const_cast<char*>("(Ljava/lang/String;[BJ)I"), reinterpret_cast<void*>(WriteData)},
    {const_cast<char*>("registerNativeCameraHandle"),
     const_cast<char*>("(Lcom/orlamo/pelixdevice/camera/libpelixcamera/nativesdk/NativeCameraJniUtil;)I"),
     reinterpret_cast<void*>(RegisterNativeCameraJniUtil)},
};

}  // namespace

int JniFuncLoad(JNIEnv* env) {
    // During JNI_OnLoad FindClass searches with the class loader that is loading this library,
    // which is why an application class can be found here.
    jclass cls = env->FindClass(kUtilsClass);
    if (cls == nullptr) {
        env->ExceptionClear();  // the NoClassDefFoundError would fail the load
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s: can not find CameraNativeUtils java class", "JniFuncLoad");
        // Reported as success, so a process without the Java class can still load the library and
        // use its C functions.
        return 0;
    }
    int ret = env->RegisterNatives(cls, kNatives, sizeof(kNatives) / sizeof(kNatives[0]));
    // An exception counts as a failure even if the returned code was 0.
    if (JavaCallFailed(env, kTag, "JniFuncLoad") && ret == 0) ret = -1;
    env->DeleteLocalRef(cls);
    return ret;
}

}  // namespace Pelix

extern "C" JNIEXPORT jint JNI_OnLoad(JavaVM* vm, void*) {
    __android_log_print(ANDROID_LOG_INFO, "CamSDK_CameraJniInit", "%s: begin load Camera JNI", "JNI_OnLoad");
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), Pelix::kCameraJniVersion) != JNI_OK) {
        __android_log_print(ANDROID_LOG_ERROR, "CamSDK_CameraJniInit", "%s: ERROR: GetEnv failed", "JNI_OnLoad");
        return -1;
    }
    if (Pelix::JniFuncLoad(env) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, "CamSDK_CameraJniInit", "%s: ERROR: load jni function failed",
                            "JNI_OnLoad");
        return -1;
    }
    __android_log_print(ANDROID_LOG_INFO, "CamSDK_CameraJniInit", "%s: load jni so success", "JNI_OnLoad");
    return Pelix::kCameraJniVersion;
}
