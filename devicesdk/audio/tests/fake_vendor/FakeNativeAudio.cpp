// The test vendor native audio library: one object that records what each
// slot received and answers its slot's result.
#include "FakeAudioControl.h"
#include "NativeAudioHandler.h"

namespace {

// Each entry brings its own leading blank, so the text can be appended to a line and an empty map
// adds nothing. The map is walked in key order: b=2 and a=-1 give " a=-1 b=2" whatever order they
// were passed in.
std::string Text(const std::map<std::string, int>& profiles) {
    std::string text;
    for (const auto& [key, value] : profiles) text += " " + key + "=" + std::to_string(value);
    return text;
}

// Describes the record and its header but not the data bytes. A header of type 0, length 6 and
// values 4 and 9 with extra 77 gives " extra 77 type 0 length 6 value 4 value 9".
std::string Text(const VirtualStreamData& buffer) {
    std::string text = " extra " + std::to_string(buffer.extra);
    if (buffer.head == nullptr) return text + " no head";
    text += " type " + std::to_string(buffer.head->type) + " length " + std::to_string(buffer.head->length);
    for (int v : buffer.head->values) text += " value " + std::to_string(v);
    return text;
}

class FakeNativeAudio : public NativeAudioHandler {
public:
    std::string GetAudioCapability() override {
        fake_audio::Record("GetAudioCapability");
        return fake_audio::kCapability;
    }
    int SetAudioParameter(std::string serviceId, int streamId, std::map<std::string, int> profiles) override {
        fake_audio::Record("SetAudioParameter " + serviceId + " " + std::to_string(streamId) + Text(profiles));
        return fake_audio::kSetParameterResult;
    }
    int WriteStreamBuffer(std::string serviceId, int streamId, VirtualStreamData buffer) override {
        // Record would drop the line while recording is off, but its argument would already have
        // been built. The test here keeps that cost out of the timed writes.
        if (fake_audio::Recording())
            fake_audio::Record("WriteStreamBuffer " + serviceId + " " + std::to_string(streamId) + Text(buffer));
        return fake_audio::kWriteResult;
    }
    int CloseAudioTrack(int streamId) override {
        fake_audio::Record("CloseAudioTrack " + std::to_string(streamId));
        return fake_audio::kCloseTrackResult;
    }
    int OpenAudioRecord(std::string serviceId, int streamId, int recordParam,
                        std::map<std::string, int> profiles) override {
        fake_audio::Record("OpenAudioRecord " + serviceId + " " + std::to_string(streamId) + " " +
                           std::to_string(recordParam) + Text(profiles));
        return fake_audio::kOpenRecordResult;
    }
    // The buffer's bytes are left as they were; the answer is a fixed number and not a count of
    // bytes read.
    int ReadStreamBuffer(std::string serviceId, int streamId, VirtualStreamData buffer) override {
        fake_audio::Record("ReadStreamBuffer " + serviceId + " " + std::to_string(streamId) + Text(buffer));
        return fake_audio::kReadResult;
    }
    int CloseAudioRecord(int streamId) override {
        fake_audio::Record("CloseAudioRecord " + std::to_string(streamId));
        return fake_audio::kCloseRecordResult;
    }
};

}  // namespace

// Records the call first, so a refused creation shows in the log as well. *out is written only for
// result 0; otherwise the caller's pointer keeps its value. The object is static: repeated calls
// give the same address and the caller must not delete it.
extern "C" int CreateNativeAudioHandle(NativeAudioHandler** out) {
    fake_audio::Record("CreateNativeAudioHandle");
    static FakeNativeAudio handler;
    int result = fake_audio::CreateResult();
    if (result == 0) *out = &handler;
    return result;
}
