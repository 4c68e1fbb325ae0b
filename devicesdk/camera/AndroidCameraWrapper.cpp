/*
 * Connects native camera clients with a camera host object in Java. A client registers a send
 * callback for a camera id, Java registers the host object, and opening, closing and configuring
 * then call that object's methods. Frames travel the other way: WriteData copies the Java array
 * and WriteDataByTrans passes it to the callback of that id. The callback has to be registered
 * before OpenCamera, which stores the parameters whose data format goes with each frame. The
 * camera table and the host pointer have a lock each, and neither is held while a Java camera
 * method runs.
 */
#include "AndroidCameraWrapper.h"

#include "CameraJni.h"

#include <android/log.h>

#include <new>

namespace Pelix {

namespace {

constexpr char kTag[] = "CamSDK_AndroidCameraWrapper";
constexpr char kNativeTag[] = "FrameQuarry";
constexpr char kParamClass[] = "com/orlamo/pelixdevice/camera/libpelixcamera/util/CameraParam";

#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, kTag, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)

// Calls a void setter of the Java CameraParam; false when it threw.
template <typename... Args>
bool CallSetter(JNIEnv* env, jclass cls, jobject obj, const char* name, const char* sig, Args... args) {
    // A failed lookup leaves a Java exception pending, and calling a method in that state is not
    // allowed. JavaCallFailed stands first in the condition so that it runs even when the id is
    // null.
    jmethodID m = env->GetMethodID(cls, name, sig);
    if (JavaCallFailed(env, kTag, "OpenCamera") || m == nullptr) return false;
    env->CallVoidMethod(obj, m, args...);
    return !JavaCallFailed(env, kTag, "OpenCamera");
}

// Makes the Java object with its empty constructor and fills it through setters. The && chain
// stops at the first setter that fails, and the half-filled object is then not returned. The
// result is a local reference, good only on this thread.
jobject MakeJavaParam(JNIEnv* env, jclass cls, const CameraParam& param) {
    jmethodID init = env->GetMethodID(cls, "<init>", "()V");
    if (JavaCallFailed(env, kTag, "OpenCamera") || init == nullptr) return nullptr;
    jobject obj = env->NewObject(cls, init);
    if (JavaCallFailed(env, kTag, "OpenCamera") || obj == nullptr) return nullptr;
    // A null id skips all the setters, so the call ends in nullptr like a failed setter.
    jstring id = ConvertStringToJString(env, param.id);
    bool ok = id != nullptr && CallSetter(env, cls, obj, "setId", "(Ljava/lang/String;)V", id) &&
              CallSetter(env, cls, obj, "setWidth", "(I)V", static_cast<jint>(param.width)) &&
              CallSetter(env, cls, obj, "setHeight", "(I)V", static_cast<jint>(param.height)) &&
              CallSetter(env, cls, obj, "setFps", "(I)V", static_cast<jint>(param.fps)) &&
              CallSetter(env, cls, obj, "setDataType", "(I)V", static_cast<jint>(param.dataType)) &&
              CallSetter(env, cls, obj, "setDataFormat", "(I)V", static_cast<jint>(param.dataFormat));
    return ok ? obj : nullptr;
}

// Makes a HashMap of Integer to String, or nullptr as soon as one step fails, so Java gets the
// whole configuration or none of it. An empty configuration gives an empty map, not nullptr, and
// is still sent.
jobject MakeJavaConfig(JNIEnv* env, const std::map<int, std::string>& config) {
    jclass mapClass = env->FindClass("java/util/HashMap");
    if (JavaCallFailed(env, kTag, "UpdateConfig") || mapClass == nullptr) return nullptr;
    jclass intClass = env->FindClass("java/lang/Integer");
    if (JavaCallFailed(env, kTag, "UpdateConfig") || intClass == nullptr) return nullptr;
    jmethodID mapInit = env->GetMethodID(mapClass, "<init>", "()V");
    if (JavaCallFailed(env, kTag, "UpdateConfig") || mapInit == nullptr) return nullptr;
    jmethodID put = env->GetMethodID(mapClass, "put", "(Ljava/lang/Object;Ljava/lang/Object;)Ljava/lang/Object;");
    if (JavaCallFailed(env, kTag, "UpdateConfig") || put == nullptr) return nullptr;
    jmethodID intInit = env->GetMethodID(intClass, "<init>", "(I)V");
    if (JavaCallFailed(env, kTag, "UpdateConfig") || intInit == nullptr) return nullptr;
    jobject map = env->NewObject(mapClass, mapInit);
    if (JavaCallFailed(env, kTag, "UpdateConfig") || map == nullptr) return nullptr;
    for (const auto& [key, value] : config) {
        // NewStringUTF requires modified UTF-8 and its behaviour on other bytes is undefined, so
        // the text is tested before it is passed.
        if (!IsModifiedUtf8(value)) {
            LOGE("%s: config value of key %d is no UTF-8 text", "UpdateConfig", key);
            return nullptr;
        }
        // A HashMap holds objects only, so the int key is boxed: key 3 becomes an Integer of value
        // 3.
        jobject boxed = env->NewObject(intClass, intInit, static_cast<jint>(key));
        if (JavaCallFailed(env, kTag, "UpdateConfig") || boxed == nullptr) return nullptr;
        jstring text = env->NewStringUTF(value.c_str());
        if (JavaCallFailed(env, kTag, "UpdateConfig") || text == nullptr) return nullptr;
        // put returns the value the key had before, as one more local reference. Keys in a
        // std::map are unique, so here it is null.
        jobject previous = env->CallObjectMethod(map, put, boxed, text);
        if (JavaCallFailed(env, kTag, "UpdateConfig")) return nullptr;
        // One key's references go at once: a long configuration would
        // otherwise outgrow the call's local frame.
        env->DeleteLocalRef(previous);
        env->DeleteLocalRef(text);
        env->DeleteLocalRef(boxed);
    }
    return map;
}

}  // namespace

// Made on first use, which the language guards against two threads at once. It is not deleted, so
// threads still running at process exit can go on using it.
AndroidCameraWrapper* AndroidCameraWrapper::Instance() {
    static AndroidCameraWrapper* instance = new AndroidCameraWrapper();
    return instance;
}

// Runs when the last shared_ptr to the host goes, which may be on a different thread from the one
// that registered it. Global references can be deleted from any attached thread, so the scope
// supplies this thread's env.
AndroidCameraWrapper::JavaHost::~JavaHost() {
    JavaCallScope scope(vm, kCameraJniVersion, "FrameQuarry");
    if (scope.env() == nullptr) return;
    scope.env()->DeleteGlobalRef(util);
    scope.env()->DeleteGlobalRef(utilClass);
    scope.env()->DeleteGlobalRef(paramClass);
}

// Hands out a shared_ptr copied under the lock. A caller keeps its host alive through its Java
// call even if another thread registers a new one meanwhile; the old references go when the last
// such call is done. op serves the log text only.
std::shared_ptr<AndroidCameraWrapper::JavaHost> AndroidCameraWrapper::Host(const char* op) {
    std::shared_ptr<JavaHost> host;
    {
        std::lock_guard<std::mutex> guard(hostLock_);
        host = host_;
    }
    // Before the host registered its object there is nobody to call.
    if (host == nullptr) LOGE("%s: Android Camera Jni Util not registered", op);
    return host;
}

// The answer holds for the moment of the call, as another thread may add or remove the entry once
// the lock is released.
bool AndroidCameraWrapper::HasEntry(const std::string& id) {
    std::lock_guard<std::mutex> guard(tableLock_);
    return cameras_->count(id) != 0;
}

// Registering an id again replaces its whole entry, so the stored parameters return to their
// defaults until the next OpenCamera. An empty callback is refused and leaves an earlier entry as
// it was.
bool AndroidCameraWrapper::RegisterSendDataByTransCB(std::string id,
                                                     std::function<int(const unsigned char*, int, int)> callback) {
    if (!callback) {
        LOGE("%s: The registed send data callback is null, camera id: %s", "RegisterSendDataByTransCB", id.c_str());
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(tableLock_);
        // emplace does nothing when the key exists, so the old entry has to go first.
        cameras_->erase(id);
        cameras_->emplace(id, CameraOptInfo{std::move(callback), CameraParam{}});
    }
    LOGI("%s: Register send data callback success, camera id: %s", "RegisterSendDataByTransCB", id.c_str());
    return true;
}

// Fills a new host completely and publishes it as the last step. When a lookup fails, -1 is
// returned, an earlier host stays in use and the unfinished one is dropped with its references.
// Calls on other threads therefore see the old host or the new one, not a mixture.
int AndroidCameraWrapper::RegisterAndroidCameraJniUtilObj(JNIEnv* env, jobject util) {
    auto host = std::make_shared<JavaHost>();
    if (env->GetJavaVM(&host->vm) != JNI_OK) host->vm = nullptr;
    // util is a local reference that ends with this native call, while later calls come from other
    // threads, so a global one is kept.
    host->util = util == nullptr ? nullptr : env->NewGlobalRef(util);
    if (host->util == nullptr) {
        LOGE("%s: Register Android Camera Jni object failed", "RegisterAndroidCameraJniUtilObj");
        return -1;
    }
    jclass cls = env->GetObjectClass(host->util);
    // Method ids stay valid only while their class is loaded; this global reference keeps it
    // loaded.
    host->utilClass = cls == nullptr ? nullptr : static_cast<jclass>(env->NewGlobalRef(cls));
    env->DeleteLocalRef(cls);
    if (host->utilClass == nullptr) {
        LOGE("%s: Get Android Camera Jni Class failed", "RegisterAndroidCameraJniUtilObj");
        return -1;
    }
    host->openMethod = env->GetMethodID(host->utilClass, "openCamera",
                                        "(Lcom/orlamo/pelixdevice/camera/libpelixcamera/util/CameraParam;)I");
    if (JavaCallFailed(env, kTag, "RegisterAndroidCameraJniUtilObj")) return -1;
    host->closeMethod = env->GetMethodID(host->utilClass, "closeCamera", "(Ljava/lang/String;)I");
    if (JavaCallFailed(env, kTag, "RegisterAndroidCameraJniUtilObj")) return -1;
    host->configMethod = env->GetMethodID(host->utilClass, "updateConfig", "(Ljava/lang/String;Ljava/util/HashMap;)I");
    if (JavaCallFailed(env, kTag, "RegisterAndroidCameraJniUtilObj")) return -1;
    // Looked up here, in a call that comes from Java, because FindClass then uses the class loader
    // of the calling code. On an attached native thread it would see system classes only, so
    // OpenCamera relies on the class kept here.
    jclass paramClass = env->FindClass(kParamClass);
    if (JavaCallFailed(env, kTag, "RegisterAndroidCameraJniUtilObj") || paramClass == nullptr) return -1;
    host->paramClass = static_cast<jclass>(env->NewGlobalRef(paramClass));
    env->DeleteLocalRef(paramClass);
    // An object missing one of the methods would crash the first call on it.
    if (host->openMethod == nullptr || host->closeMethod == nullptr || host->configMethod == nullptr ||
        host->paramClass == nullptr || host->vm == nullptr)
        return -1;
    std::lock_guard<std::mutex> guard(hostLock_);
    host_ = std::move(host);
    return 0;
}

// Needs an entry made by RegisterSendDataByTransCB and a registered host, and returns -1 without
// either. Only 0 from Java counts as success: any other value, such as 5, is turned into -1.
int AndroidCameraWrapper::OpenCamera(CameraParam param) {
    LOGI("%s: Recieve openCamera cmd, camera id: %s, width: %d, height: %d, fps: %d, datatype: %d, dataformat: %d",
         "OpenCamera", param.id.c_str(), param.width, param.height, param.fps, param.dataType, param.dataFormat);
    {
        std::lock_guard<std::mutex> guard(tableLock_);
        auto it = cameras_->find(param.id);
        if (it == cameras_->end()) {
            LOGE("%s: this camera do not register send data callback, id: %s", "OpenCamera", param.id.c_str());
            return -1;
        }
        // Stored before Java is called, so a frame that arrives while the camera is still opening
        // already goes out with the new data format. The values stay when the opening fails.
        it->second.cameraParam = param;
    }
    std::shared_ptr<JavaHost> host = Host("OpenCamera");
    if (host == nullptr) return -1;
    JavaCallScope scope(host->vm, kCameraJniVersion, "FrameQuarry");
    JNIEnv* env = scope.env();
    // Starts as a failure, so a missing env or a parameter object that could not be made ends in
    // the same branch as a refusal by Java.
    jint ret = -1;
    if (env != nullptr) {
        jobject javaParam = MakeJavaParam(env, host->paramClass, param);
        if (javaParam != nullptr) {
            ret = env->CallIntMethod(host->util, host->openMethod, javaParam);
            // After an exception the returned number means nothing and must not be taken for 0.
            if (JavaCallFailed(env, kTag, "OpenCamera")) ret = -1;
        }
    }
    if (ret != 0) {
        LOGE("%s: Open Camera Failed", "OpenCamera");
        return -1;
    }
    LOGI("%s: Open Camera Success", "OpenCamera");
    return 0;
}

// Closes the Java camera first and removes the callback only when that worked. After a failure the
// entry remains, so frames are still delivered and the close can be tried again. After a success
// the id must be registered again before OpenCamera. An id without an entry is still passed to
// Java and can succeed.
int AndroidCameraWrapper::CloseCamera(std::string id) {
    LOGI("%s: Receive Close Camera cmd, id: %s", "CloseCamera", id.c_str());
    std::shared_ptr<JavaHost> host = Host("CloseCamera");
    if (host == nullptr) return -1;
    jint ret = -1;
    {
        // The block ends this scope before tableLock_ is taken below.
        JavaCallScope scope(host->vm, kCameraJniVersion, "FrameQuarry");
        JNIEnv* env = scope.env();
        if (env != nullptr) {
            jstring jid = ConvertStringToJString(env, id);
            if (jid != nullptr) {
                ret = env->CallIntMethod(host->util, host->closeMethod, jid);
                if (JavaCallFailed(env, kTag, "CloseCamera")) ret = -1;
            }
        }
    }
    if (ret != 0) {
        LOGE("%s: Close Camera Failed", "CloseCamera");
        return -1;
    }
    // A frame being delivered holds this lock, so the removal waits until its callback has
    // returned; the next frame for the id gets -1.
    std::lock_guard<std::mutex> guard(tableLock_);
    auto it = cameras_->find(id);
    if (it == cameras_->end()) {
        LOGI("%s: Close camera success", "CloseCamera");
        return 0;
    }
    LOGE("%s: clear camera send data callback, id: %s", "CloseCamera", id.c_str());
    cameras_->erase(it);
    return 0;
}

// Does not look at the camera table, so it needs a registered host but no callback for the id.
int AndroidCameraWrapper::UpdateConfig(std::string id, std::map<int, std::string> config) {
    LOGI("%s: update camera configs, id: %s", "UpdateConfig", id.c_str());
    std::shared_ptr<JavaHost> host = Host("UpdateConfig");
    if (host == nullptr) return -1;
    JavaCallScope scope(host->vm, kCameraJniVersion, "FrameQuarry");
    JNIEnv* env = scope.env();
    jint ret = -1;
    if (env != nullptr) {
        jstring jid = ConvertStringToJString(env, id);
        // The map is not built when the id could not be converted, and ret then stays -1.
        jobject map = jid == nullptr ? nullptr : MakeJavaConfig(env, config);
        if (map != nullptr) {
            ret = env->CallIntMethod(host->util, host->configMethod, jid, map);
            if (JavaCallFailed(env, kTag, "UpdateConfig")) ret = -1;
        }
    }
    if (ret != 0) {
        LOGE("%s: config Camera Failed", "UpdateConfig");
        return -1;
    }
    LOGI("%s: config camera success", "UpdateConfig");
    return 0;
}

// Runs the callback with tableLock_ held, so its entry cannot be removed or replaced meanwhile,
// and frames of different cameras are delivered one after another. A callback must therefore not
// call HasEntry, OpenCamera, CloseCamera or RegisterSendDataByTransCB on the same thread, as the
// lock is not recursive.
int AndroidCameraWrapper::WriteDataByTrans(std::string id, const unsigned char* data, int length) {
    std::lock_guard<std::mutex> guard(tableLock_);
    auto it = cameras_->find(id);
    if (it == cameras_->end()) {
        LOGE("%s: Can not find send data callback, camera id: %s", "WriteDataByTrans", id.c_str());
        return -1;
    }
    const CameraOptInfo& info = it->second;
    if (!info.sendDataCallback) {
        LOGE("%s: the send data callback is null", "WriteDataByTrans");
        return -1;
    }
    // The callback's own result is not used: 0 from this method means the frame was handed over.
    // The format comes from the parameters of the latest OpenCamera for this id.
    info.sendDataCallback(data, length, info.cameraParam.dataFormat);
    return 0;
}

jint RegisterAndroidCameraJniUtil(JNIEnv* env, jobject, jobject util) {
    __android_log_print(ANDROID_LOG_INFO, kNativeTag, "%s: Start Register Android Camera Jni Util",
                        "RegisterAndroidCameraJniUtil");
    AndroidCameraWrapper::Instance()->RegisterAndroidCameraJniUtilObj(env, util);
    return 0;
}

jint WriteData(JNIEnv* env, jobject, jstring id, jbyteArray data, jlong length) {
    // Only the low 32 bits of the Java long count.
    const int frameLength = static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(length)));
    __android_log_print(ANDROID_LOG_INFO, kNativeTag, "%s: Start write frame data, data length: %d", "WriteData",
                        frameLength);
    // The stated length must equal the array's. A length of 4294967302 is 2^32 + 6 and is reduced
    // to 6, so it fits an array of 6 bytes. One that turns negative cannot match an array and is
    // refused before memory is asked for.
    const jsize arrayLength = data == nullptr ? 0 : env->GetArrayLength(data);
    if (data == nullptr || arrayLength == 0 || frameLength != arrayLength) {
        __android_log_print(ANDROID_LOG_ERROR, kNativeTag, "%s: The frame data is invalid ", "WriteData");
        return 0;
    }
    // The frame's one copy: straight from the array into the buffer.
    std::unique_ptr<unsigned char[]> buffer(new (std::nothrow) unsigned char[frameLength]);
    if (buffer == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, kNativeTag, "%s: init memory failed", "WriteData");
        return -1;
    }
    // The lengths were found equal above, so the region fits both the array and the buffer.
    env->GetByteArrayRegion(data, 0, frameLength, reinterpret_cast<jbyte*>(buffer.get()));
    if (JavaCallFailed(env, kNativeTag, "WriteData")) {
        __android_log_print(ANDROID_LOG_ERROR, kNativeTag, "%s: copy memory failed", "WriteData");
        return -1;
    }
    // The buffer stays owned here and is freed on return, so a callback that needs the frame for
    // longer has to copy it.
    return AndroidCameraWrapper::Instance()->WriteDataByTrans(ConvertJStringToString(env, id), buffer.get(),
                                                              frameLength);
}

}  // namespace Pelix
