#pragma once
// A stand-in for the hands-free application's side of call audio: its queue
// records every audio indication the device manager posts, and, as the
// application does, it installs an SCO receiver while audio is on; the
// receiver records each packet it is handed. Scheduler thread only.
#include <stdint.h>

#include <vector>

#include "scheduler.h"

struct HfAudioSeen {
    uint8_t audio_on;
    uint16_t handle;
    uint8_t link_type;
};

extern std::vector<HfAudioSeen> hf_standin_audio;
extern std::vector<std::vector<uint8_t>> hf_standin_sco;  // {handle, length, data} as received

// Registers the stand-in's task on HFP_APP_QUEUE and clears its records.
void hf_standin_register_task(Scheduler *s);
// Sends one SCO packet of this many bytes on the handle, as the
// application's audio path does.
void hf_standin_send_sco(uint16_t handle, uint32_t bytes, uint8_t fill);
