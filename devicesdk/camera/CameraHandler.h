#pragma once
// The camera facade: the framework's entry points, the id rules and the
// table of the framework's frame callbacks; requests go to the bridge of
// their capture type.

#include "CameraRecords.h"

#include <jni.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Pelix {

extern const char* const g_cameraIdPrefix;

bool ValidCameraId(std::string id);
std::string GetNativeCameraId(std::string id);
bool ValidCameraParam(CameraParam param);

class CameraHandler {
public:
    static CameraHandler* Instance();
    virtual ~CameraHandler() = default;

    bool RegisterSendDataByTransCB(std::string cameraId, std::function<int(const unsigned char*, int, int)> callback);
    int OpenCamera(CameraParam param);
    int CloseCamera(std::string cameraId, CameraCaptureType type);
    int UpdateConfig(std::string cameraId, CameraCaptureType type, std::map<int, std::string> config);
    bool HasNativeCamera();

private:
    CameraHandler();

    std::mutex lock_;  // framework threads register and open at once
    std::shared_ptr<std::map<std::string, std::function<int(const unsigned char*, int, int)>>> callbacks_;
};

// Native hasNativeCamera of CameraNativeUtils.
jboolean HasNativeCamera(JNIEnv* env, jobject receiver);
// Registers the natives on CameraNativeUtils; 0 also when the class is missing.
int JniFuncLoad(JNIEnv* env);

}  // namespace Pelix

// The framework's entry points, under plain names.
extern "C" {
bool RegisterSendDataByTransCB(std::string cameraId, std::function<int(const unsigned char*, int, int)> callback);
int OpenCamera(Pelix::CameraParam param);
int CloseCamera(std::string cameraId, Pelix::CameraCaptureType type);
int UpdateConfig(std::string cameraId, Pelix::CameraCaptureType type, std::map<int, std::string> config);
}
