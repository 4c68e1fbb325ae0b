#pragma once
// The interface that the vendor native audio library implements; the
// library makes one object through CreateNativeAudioHandle.

#include "AudioRecords.h"

#include <map>
#include <string>

class NativeAudioHandler {
public:
    virtual ~NativeAudioHandler() = default;
    virtual std::string GetAudioCapability() = 0;
    virtual int SetAudioParameter(std::string serviceId, int streamId, std::map<std::string, int> profiles) = 0;
    virtual int WriteStreamBuffer(std::string serviceId, int streamId, VirtualStreamData buffer) = 0;
    virtual int CloseAudioTrack(int streamId) = 0;
    virtual int OpenAudioRecord(std::string serviceId, int streamId, int recordParam,
                                std::map<std::string, int> profiles) = 0;
    virtual int ReadStreamBuffer(std::string serviceId, int streamId, VirtualStreamData buffer) = 0;
    virtual int CloseAudioRecord(int streamId) = 0;
};

// The vendor library's creation function: 0 and *out set on success.
using CreateNativeAudioHandleFn = int (*)(NativeAudioHandler** out);
