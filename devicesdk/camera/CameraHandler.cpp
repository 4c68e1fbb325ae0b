/*
 * Checks each camera request from the framework, strips the id prefix and hands the request to the
 * Java-side or the vendor bridge. A frame callback has to be registered under an id before that id
 * can be opened, since opening looks it up here and gives the bridge a copy. The mutex covers this
 * table alone and is free again before a bridge is called. Whatever code a bridge fails with goes
 * to the log, and the caller sees -1. The plain C functions at the end forward to the one shared
 * handler.
 */
#include "CameraHandler.h"

#include "AndroidCameraWrapper.h"
#include "NativeCameraWrapper.h"

#include <android/log.h>

namespace Pelix {

const char* const g_cameraIdPrefix = "Camera_";

namespace {

constexpr char kTag[] = "FrameQuarry";

#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, kTag, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, kTag, __VA_ARGS__)

}  // namespace

// The prefix has to stand at position 0: "Camera_7" passes, "7" and "MyCamera_7" do not. The bare
// prefix passes too and stands for the empty native id.
bool ValidCameraId(std::string id) {
    std::string prefix = g_cameraIdPrefix;
    return prefix.empty() || id.find(prefix) == 0;
}

// "Camera_7" becomes "7", the form under which this table and both bridges know the camera. An id
// without the prefix yields the empty string, the same result as the bare prefix, so callers check
// ValidCameraId first.
std::string GetNativeCameraId(std::string id) {
    std::string prefix = g_cameraIdPrefix;
    if (prefix.empty()) return id;
    if (id.compare(0, prefix.size(), prefix) != 0) return {};
    return id.substr(prefix.size());
}

bool ValidCameraParam(CameraParam param) {
    if (param.dataType != CAMERA_CAPTURE_TYPE_ANDROID && param.dataType != CAMERA_CAPTURE_TYPE_NATIVE) {
        LOGE("%s: camera capture type invalid", "ValidCameraParam");
        return false;
    }
    // The pixel format is checked for cameras of the Java host alone; for a vendor camera the
    // number goes on to the vendor library as it came. Width, height and fps are not judged here
    // for either type.
    if (param.dataType == CAMERA_CAPTURE_TYPE_ANDROID && param.dataFormat != CAMERA_FRAME_TYPE_RGB565 &&
        param.dataFormat != CAMERA_FRAME_TYPE_NV21) {
        LOGE("%s: camera frame data type invalid", "ValidCameraParam");
        return false;
    }
    return true;
}

// The object is created at the first call, from whichever thread makes it, and is never deleted,
// so calls that arrive while the process shuts down still find it.
CameraHandler* CameraHandler::Instance() {
    static CameraHandler* instance = new CameraHandler();
    return instance;
}

CameraHandler::CameraHandler()
    : callbacks_(std::make_shared<std::map<std::string, std::function<int(const unsigned char*, int, int)>>>()) {
    // Loads the vendor library the first time a handler is needed. The result is not used, so a
    // device without that library still gets a working handler for the Java host's cameras.
    NativeCameraWrapper::Instance()->Init();
}

bool CameraHandler::RegisterSendDataByTransCB(std::string cameraId,
                                              std::function<int(const unsigned char*, int, int)> callback) {
    if (!callback) {
        LOGE("%s: The registed send data callback is null, camera id: %s", "RegisterSendDataByTransCB",
             cameraId.c_str());
        return false;
    }
    if (!ValidCameraId(cameraId)) {
        LOGE("%s: The camera id format is invalid, id: %s", "RegisterSendDataByTransCB", cameraId.c_str());
        return false;
    }
    std::string nativeId = GetNativeCameraId(cameraId);
    {
        std::lock_guard<std::mutex> guard(lock_);
        // The erase makes the newest callback win: emplace alone leaves an existing entry as it
        // is. The new callback takes effect at the next OpenCamera, the place where this table is
        // read.
        callbacks_->erase(nativeId);
        callbacks_->emplace(nativeId, std::move(callback));
    }
    LOGI("%s: Register send data callback success, native camera id: %s", "RegisterSendDataByTransCB",
         nativeId.c_str());
    return true;
}

int CameraHandler::OpenCamera(CameraParam param) {
    LOGI("%s: Recieve openCamera cmd, camera id: %s, width: %d, height: %d, fps: %d, datatype: %d, dataformat: %d",
         "OpenCamera", param.id.c_str(), param.width, param.height, param.fps, param.dataType, param.dataFormat);
    if (!ValidCameraParam(param)) {
        LOGE("%s: Camera param is invalid", "OpenCamera");
        return -1;
    }
    // An id without the prefix became the empty id and opened whatever was
    // registered as "Camera_"; it is refused as close and configuration do.
    if (!ValidCameraId(param.id)) {
        LOGE("%s: camera id invalid, id: %s", "OpenCamera", param.id.c_str());
        return -1;
    }
    param.id = GetNativeCameraId(param.id);
    // The callback is copied out under the lock and used after it is released, so a slow open does
    // not hold up registrations for other cameras.
    std::function<int(const unsigned char*, int, int)> callback;
    {
        std::lock_guard<std::mutex> guard(lock_);
        auto it = callbacks_->find(param.id);
        if (it != callbacks_->end()) callback = it->second;
    }
    if (!callback) {
        LOGE("%s: Can not find send data callback for id: %s", "OpenCamera", param.id.c_str());
        return -1;
    }
    int ret;
    if (param.dataType == CAMERA_CAPTURE_TYPE_NATIVE) {
        ret = NativeCameraWrapper::Instance()->OpenCamera(param, callback);
    } else if (param.dataType == CAMERA_CAPTURE_TYPE_ANDROID) {
        // The Java host's bridge takes the callback in a separate call, made before the open so
        // that it is in place when the first frame arrives. The vendor bridge takes both in one
        // call.
        AndroidCameraWrapper::Instance()->RegisterSendDataByTransCB(param.id, callback);
        ret = AndroidCameraWrapper::Instance()->OpenCamera(param);
    } else {
        LOGE("%s: Camera data type invalid", "OpenCamera");
        return -1;
    }
    if (ret != 0) {
        LOGE("%s: Open Camera failed, ret: %d", "OpenCamera", ret);
        return -1;
    }
    LOGI("%s: Open camera success", "OpenCamera");
    return 0;
}

int CameraHandler::CloseCamera(std::string cameraId, CameraCaptureType type) {
    LOGI("%s: Receive close camera cmd, id: %s, capture type: %d", "CloseCamera", cameraId.c_str(),
         static_cast<int>(type));
    if (!ValidCameraId(cameraId)) {
        LOGE("%s: camera id invalid, id: %s", "CloseCamera", cameraId.c_str());
        return -1;
    }
    // The entry in callbacks_ stays after a close, so the same camera can be opened again without
    // a new registration.
    std::string nativeId = GetNativeCameraId(cameraId);
    // Stays -1 for a type that is neither of the two, so an unknown capture type is reported as a
    // failed close.
    int ret = -1;
    if (type == CAMERA_CAPTURE_TYPE_NATIVE) {
        ret = NativeCameraWrapper::Instance()->CloseCamera(nativeId);
    } else if (type == CAMERA_CAPTURE_TYPE_ANDROID) {
        ret = AndroidCameraWrapper::Instance()->CloseCamera(nativeId);
    }
    if (ret != 0) {
        LOGE("%s: Close camera failed, ret: %d", "CloseCamera", ret);
        return -1;
    }
    LOGI("%s: Close camera success", "CloseCamera");
    return 0;
}

int CameraHandler::UpdateConfig(std::string cameraId, CameraCaptureType type, std::map<int, std::string> config) {
    LOGI("%s: Receive update config cmd, id: %s, capture type: %d", "UpdateConfig", cameraId.c_str(),
         static_cast<int>(type));
    if (!ValidCameraId(cameraId)) {
        LOGE("%s: camera id invalid, id: %s", "UpdateConfig", cameraId.c_str());
        return -1;
    }
    std::string nativeId = GetNativeCameraId(cameraId);
    int ret = -1;
    if (type == CAMERA_CAPTURE_TYPE_NATIVE) {
        // The map is moved since it is not needed here again; the type picks one branch, so it is
        // handed over once.
        ret = NativeCameraWrapper::Instance()->UpdateConfig(nativeId, std::move(config));
    } else if (type == CAMERA_CAPTURE_TYPE_ANDROID) {
        ret = AndroidCameraWrapper::Instance()->UpdateConfig(nativeId, std::move(config));
    }
    if (ret != 0) {
        LOGE("%s: Update camera config failed", "UpdateConfig");
        return -1;
    }
    LOGI("%s: Update camera config success", "UpdateConfig");
    return 0;
}

bool CameraHandler::HasNativeCamera() { return NativeCameraWrapper::Instance()->HasNativeCamera(); }

jboolean HasNativeCamera(JNIEnv*, jobject) {
    LOGI("%s: Check has native camera", "HasNativeCamera");
    // Going through CameraHandler::Instance matters: its constructor loads the vendor library, so
    // the question is put after the loading was tried.
    return CameraHandler::Instance()->HasNativeCamera() ? JNI_TRUE : JNI_FALSE;
}

}  // namespace Pelix

// C linkage only gives these functions unmangled names to look up. Their std::string,
// std::function and std::map arguments still cross as C++ objects, so a caller has to be built
// with a matching C++ library.
extern "C" bool RegisterSendDataByTransCB(std::string cameraId,
                                          std::function<int(const unsigned char*, int, int)> callback) {
    return Pelix::CameraHandler::Instance()->RegisterSendDataByTransCB(cameraId, callback);
}

extern "C" int OpenCamera(Pelix::CameraParam param) { return Pelix::CameraHandler::Instance()->OpenCamera(param); }

extern "C" int CloseCamera(std::string cameraId, Pelix::CameraCaptureType type) {
    return Pelix::CameraHandler::Instance()->CloseCamera(cameraId, type);
}

extern "C" int UpdateConfig(std::string cameraId, Pelix::CameraCaptureType type, std::map<int, std::string> config) {
    return Pelix::CameraHandler::Instance()->UpdateConfig(cameraId, type, config);
}
