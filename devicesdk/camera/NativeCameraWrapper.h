#pragma once
// The bridge to the vendor camera handler library: vendor cameras open,
// configure and close through it, their frames reach the framework's
// callbacks, and their status and abilities reach the Java host.

#include "CameraRecords.h"
#include "PelixCameraHandler.h"

#include <jni.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Pelix {

extern const char* const g_cameraHandlerLibName;

using FrameCallback = std::function<int(const unsigned char*, int, int)>;

class NativeCameraWrapper {
public:
    static NativeCameraWrapper* Instance();
    virtual ~NativeCameraWrapper() = default;

    int Init();
    bool PELIXGetCameraHandler();
    void GetCreatePELIXGetCameraHandleFn(void** handle, int (*&entry)(PELIXCameraHandler*));

    int OpenCamera(CameraParam param, FrameCallback callback);
    int CloseCamera(std::string id);
    int UpdateConfig(std::string id, std::map<int, std::string> config);
    bool HasNativeCamera();
    std::vector<CameraInfoItem> QueryNativeCameraInfos(int& status);
    std::vector<CameraInfoItem> MakeNativeCameraInfo(PELIXCameraCapabilities* caps, uint32_t count);
    int CameraInfoConvert(PELIXCameraCapabilities* cap, CameraInfoItem& item);
    int CameraAbilityConvert(PELIXCameraAbility* ability, CameraInfoItem& item);

    int SendDataCallback(const char* id, uint32_t idLen, const unsigned char* data, uint32_t dataLen, int32_t format);
    int UpdateCameraStatusInner(std::string id, PELIXServiceStatus status);
    int UpdateCameraInfoInner(std::string id, PELIXServiceAction* action);

    int RegisterNativeCameraJniUtilObj(JNIEnv* env, jobject util);

private:
    // The registered NativeCameraJniUtil object; its global references go
    // when the last call that uses it has returned.
    struct JavaHost {
        JavaVM* vm = nullptr;
        jobject util = nullptr;
        jclass utilClass = nullptr;
        jmethodID statusMethod = nullptr;
        jmethodID infoMethod = nullptr;
        ~JavaHost();
    };

    NativeCameraWrapper() = default;
    PELIXCameraHandler Handler();
    std::shared_ptr<JavaHost> Host();

    std::mutex hostLock_;  // guards host_
    std::shared_ptr<JavaHost> host_;
    std::shared_ptr<PELIXListener> listener_;
    void* libHandle_ = nullptr;
    std::mutex lock_;  // guards callbacks_, held through every frame delivery
    std::map<std::string, FrameCallback> callbacks_;
    std::mutex handlerLock_;  // guards entry_ and handler_, filled at load
    int (*entry_)(PELIXCameraHandler*) = nullptr;
    PELIXCameraHandler handler_{};
};

// The vendor's frame function.
int CameraSendDataCallback(const char* id, uint32_t idLen, const unsigned char* data, uint32_t dataLen,
                           int32_t format);

// Natives of CameraNativeUtils.
jint RegisterNativeCameraJniUtil(JNIEnv* env, jobject receiver, jobject util);
jstring QueryNativeCameraInfos(JNIEnv* env, jobject receiver);

}  // namespace Pelix

extern "C" {
int CameraSendDataCallback(const char* id, uint32_t idLen, const unsigned char* data, uint32_t dataLen,
                           int32_t format);
int UpdateCameraStatus(const char* id, uint32_t idLen, PELIXServiceStatus status);
int UpdateServiceAction(const char* id, uint32_t idLen, PELIXServiceAction* action);
}
