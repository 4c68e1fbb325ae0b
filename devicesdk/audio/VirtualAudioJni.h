#pragma once
// The Java route of the audio library: requests go to the host's JniTools
// object, buffers and parameter maps become Java objects and back.
// Operations report false, 0 or -1 as stated when the call did not reach
// the host or the host threw.

#include "AudioRecords.h"

#include <jni.h>

#include <map>
#include <string>

class VirtualAudioJni {
public:
    static VirtualAudioJni* GetInstance();
    ~VirtualAudioJni();

    bool Init(JNIEnv* env);
    bool InitMethod(JNIEnv* env);
    bool InitObject(JNIEnv* env);
    void DestroyJni(JNIEnv* env);

    int GetAudioTrackFormat() { return 1; }
    int GetAudioRecordFormat() { return 1; }
    void GetAudioExtendedAttributes(Pelix::AudioExtendedAttributes& out) const;

    bool SetAudioParameter(std::string serviceId, int streamId, std::map<std::string, int> profiles);
    bool OpenAudioRecord(std::string serviceId, int streamId, int recordParam, std::map<std::string, int> profiles);
    bool CloseAudioTrack(int streamId);
    bool CloseAudioRecord(int streamId);
    // The host's write result; -1 when the buffer did not reach the host.
    int WriteStreamBuffer(std::string serviceId, int streamId, VirtualStreamData buffer);
    int WriteStreamToJni(JNIEnv* env, std::string serviceId, int streamId, VirtualStreamData buffer,
                         VirtualStreamDataHeader* head);
    // Bytes delivered; 0 on any failure.
    int ReadStreamBuffer(std::string serviceId, int streamId, VirtualStreamData buffer);
    int ReadStreamFromJni(JNIEnv* env, std::string serviceId, int streamId, VirtualStreamData buffer,
                          VirtualStreamDataHeader* head);

    static std::string IntToString(int value);

private:
    VirtualAudioJni() = default;
    jobject NewJavaMap(JNIEnv* env, const std::map<std::string, int>& profiles, const char* op);
    void ReleaseGlobals(JNIEnv* env);

    JavaVM* mJVM = nullptr;
    jclass jniClass = nullptr;
    jobject jniObj = nullptr;
    jmethodID oarMid = nullptr;
    jmethodID carMid = nullptr;
    jmethodID catMid = nullptr;
    jmethodID sapMid = nullptr;
    jmethodID wsbMid = nullptr;
    jmethodID rsbMid = nullptr;
    jclass headerClass = nullptr;
    jclass dataClass = nullptr;
    jmethodID dataConMid = nullptr;
    jmethodID headerConMid = nullptr;
    jfieldID dataFieldID = nullptr;
    jfieldID headFieldID = nullptr;
    jclass mapClass = nullptr;
    jmethodID initMid = nullptr;
    jmethodID putMid = nullptr;
    jmethodID gaeaMid = nullptr;
};

extern "C" bool VirtualAudioJniInit(JNIEnv* env);
