// The test AAudio player library; built a second time without
// ClearAudioPlayers (FAKE_AAUDIO_NO_CLEAR).
#include "FakeAudioControl.h"

#include <stdio.h>

#include <string>

extern "C" int InitAAudioPlayer() {
    fake_audio::Record("InitAAudioPlayer");
    return 0;
}

extern "C" int SetAAudioParam(int sampleRate, int channel, int format) {
    fake_audio::Record("SetAAudioParam " + std::to_string(sampleRate) + " " + std::to_string(channel) + " " +
                       std::to_string(format));
    return fake_audio::SetParamResult();
}

// Records the first eight bytes at most, as two hex digits each: the Buffer pattern 0, 3, 6 and so
// on gives 000306090c0f1215. The answer for length 6 is 5006, so a test can tell it from a plain
// length.
extern "C" int WriteAudioData(unsigned char* data, int length, int reserved, int value) {
    // Asked before any text is built, so that a bench does not time the formatting.
    if (fake_audio::Recording()) {
        std::string bytes;
        char hex[3];
        for (int i = 0; i < length && i < 8; ++i) {
            snprintf(hex, sizeof hex, "%02x", data[i]);
            bytes += hex;
        }
        fake_audio::Record("WriteAudioData " + std::to_string(length) + " " + std::to_string(reserved) + " " +
                           std::to_string(value) + " " + bytes);
    }
    return length + fake_audio::kAAudioWriteBase;
}

extern "C" void CloseAudioPlayer() { fake_audio::Record("CloseAudioPlayer"); }

#ifndef FAKE_AAUDIO_NO_CLEAR
// In the build without it, looking this name up fails although the other functions are found.
extern "C" void ClearAudioPlayers() { fake_audio::Record("ClearAudioPlayers"); }
#endif
