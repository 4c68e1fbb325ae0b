#pragma once
// The bridge to the vendor native audio library: it loads the library and
// hands every request to the interface object the library makes.

#include "AudioRecords.h"
#include "NativeAudioHandler.h"

#include <map>
#include <string>

namespace Pelix {

extern const char* const g_nativeAudioLibPath;

class VirtualAudioVendorWrapper {
public:
    static VirtualAudioVendorWrapper* GetInstance();
    ~VirtualAudioVendorWrapper();

    int Init();
    int LoadVirtualAudioLib();

    std::string GetAudioCapability();
    int SetAudioParameter(std::string serviceId, int streamId, std::map<std::string, int> profiles);
    int WriteStreamBuffer(std::string serviceId, int streamId, VirtualStreamData buffer);
    int CloseAudioTrack(int streamId);
    int OpenAudioRecord(std::string serviceId, int streamId, int recordParam, std::map<std::string, int> profiles);
    int ReadStreamBuffer(std::string serviceId, int streamId, VirtualStreamData buffer);
    int CloseAudioRecord(int streamId);

    static std::string StructDataToJsonString(AudioCapability capability);

private:
    VirtualAudioVendorWrapper() = default;

    void* lib = nullptr;
    NativeAudioHandler* nativeAudioHandler = nullptr;  // the vendor's, never deleted
};

}  // namespace Pelix
