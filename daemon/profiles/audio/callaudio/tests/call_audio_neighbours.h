#pragma once
// The neighbours' values the call-audio layers read, set by each test.

#include <stdint.h>

#include <atomic>

struct CallAudioNeighbours {
    std::atomic<uint8_t> btdebug{0};
    std::atomic<uint8_t> talking{1};    // hfp_IsTalking
    std::atomic<uint8_t> audio_on{1};   // getHfpAudio_state
    std::atomic<uint8_t> call_another{0};
};

extern CallAudioNeighbours g_neighbours;
