#pragma once
// The records that carry audio buffers, stream abilities and capabilities
// across the audio library's interfaces.

#include <stdint.h>

#include <list>

struct VirtualStreamDataHeader {
    int32_t type = 0;    // 0: plain playback audio; on a read, what the host reports
    int32_t length = 0;  // write: bytes at data; read: requested, then delivered
    std::list<int> values;  // only the first is passed on
};

struct VirtualStreamData {
    unsigned char* data = nullptr;  // a read needs room for 4096 bytes or the length, the larger
    int64_t extra = 0;              // handed to the Java host with a write
    VirtualStreamDataHeader* head = nullptr;  // the caller's
};

namespace Pelix {

struct AudioExtendedAttributes {
    bool aaudioMic = false;
    bool aaudioSpeaker = false;
};

struct AudioProfile {
    int32_t sampleRate = 0;
    int32_t channel = 0;
    int32_t format = 0;
};

struct AudioCapability {
    int32_t deviceType = 0;
    std::list<AudioProfile> profiles;
    std::list<int32_t> codecs;
};

}  // namespace Pelix
