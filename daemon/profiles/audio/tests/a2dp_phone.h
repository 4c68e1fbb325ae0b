#pragma once
// Music end to end: the scripted phone's audio source against the AV
// manager and the real A2DP application (the connection manager between
// them is the AVDTP rig's), with the real SBC worker and the local audio
// sockets under a temporary root, read by the head-unit simulator's audio
// client.

#include <memory>
#include <string>
#include <vector>

#include "avdtp_rig.h"
#include "hu_audio.h"
#include "phone_steps.h"
#include "scripted_phone.h"

struct A2dpPhone {
    // Sockets under root, the worker, the application on the rig and the
    // client connected; false when a socket could not be reached.
    bool up(const std::string &root);
    ~A2dpPhone();
    // Plays the phone's script until nothing moves any more; the media the
    // phone sent are kept.
    void play(const sim::Script &script);
    // The phone pages the head unit, configures, opens and starts its
    // stream, then sends media packets of four frames for about seconds.
    static sim::Script streaming_script(double seconds);
    static unsigned packets_for(double seconds);

    Scheduler *s = nullptr;
    std::unique_ptr<sim::ScriptedPhone> phone;
    hu_sim::AudioClient client;
    std::vector<Bytes> media_sent;  // media payloads as they left the phone
};

// The SBC frames of media packets (behind the 13 header bytes) of the given
// frame length.
std::vector<Bytes> a2dp_frames_of(const std::vector<Bytes> &packets, size_t frame_length);
