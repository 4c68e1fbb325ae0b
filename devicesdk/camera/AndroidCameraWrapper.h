#pragma once
// The bridge to cameras the Java host runs: opens, closes and configures
// them through the host's AndroidCameraJniUtil object and hands the frames
// the host writes back to the framework's callbacks.

#include "CameraRecords.h"

#include <jni.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace Pelix {

struct CameraOptInfo {
    std::function<int(const unsigned char*, int, int)> sendDataCallback;
    CameraParam cameraParam;
};

class AndroidCameraWrapper {
public:
    static AndroidCameraWrapper* Instance();
    virtual ~AndroidCameraWrapper() = default;

    bool RegisterSendDataByTransCB(std::string id, std::function<int(const unsigned char*, int, int)> callback);
    int RegisterAndroidCameraJniUtilObj(JNIEnv* env, jobject util);
    int OpenCamera(CameraParam param);
    int CloseCamera(std::string id);
    int UpdateConfig(std::string id, std::map<int, std::string> config);
    int WriteDataByTrans(std::string id, const unsigned char* data, int length);

private:
    // The registered AndroidCameraJniUtil object; its global references go
    // when the last call that uses it has returned.
    struct JavaHost {
        JavaVM* vm = nullptr;
        jobject util = nullptr;
        jclass utilClass = nullptr;
        jclass paramClass = nullptr;
        jmethodID openMethod = nullptr;
        jmethodID closeMethod = nullptr;
        jmethodID configMethod = nullptr;
        ~JavaHost();
    };

    AndroidCameraWrapper() = default;
    std::shared_ptr<JavaHost> Host(const char* op);
    bool HasEntry(const std::string& id);

    // Held through every frame delivery, so a close waits for a frame in
    // progress and the framework's callback never runs after it.
    std::mutex tableLock_;
    std::shared_ptr<std::map<std::string, CameraOptInfo>> cameras_ =
        std::make_shared<std::map<std::string, CameraOptInfo>>();
    std::mutex hostLock_;  // guards host_
    std::shared_ptr<JavaHost> host_;
};

// Natives of CameraNativeUtils.
jint RegisterAndroidCameraJniUtil(JNIEnv* env, jobject receiver, jobject util);
jint WriteData(JNIEnv* env, jobject receiver, jstring id, jbyteArray data, jlong length);

}  // namespace Pelix
