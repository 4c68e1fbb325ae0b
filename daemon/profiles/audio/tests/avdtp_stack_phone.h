#pragma once
// The AV manager with its signalling and stream halves on the whole stack
// (the connection manager, L2CAP, the SDP server, the device manager and
// HCI) against the simulator's phone as an audio source, on the driven
// clock, with the AVDTP rig's stand-in sink application on the
// application's queue.
#include <stdint.h>

#include <string>
#include <vector>

#include "av_instance.h"
#include "av_rig.h"
#include "cm_hf_user_phone.h"
#include "phone_steps.h"

// What reached the application's queue (each message freed once noted).
struct AvdtpStackApp {
    std::vector<uint16_t> types;
    std::vector<Bytes> stream_data;  // AV_STREAM_DATA_IND packets of stream 0
};
extern AvdtpStackApp avdtp_stack_app;

struct AvdtpStackPhone {
    // Up to idle with PSM 25 registered, the sink role active (its record
    // in the SDP server) and the signalling accept outstanding; capture: a
    // btsnoop file of the host's view when not empty.
    bool up(const std::string &capture = "");
    ~AvdtpStackPhone();
    // Runs the driven clock until the phone's script ended, then a further
    // settle of 100 ms so the unit's last answers land.
    bool run(int tenths);
    AV_INSTANCE_T *av() const;
    // Blocks handed out and timers running, against their count at up().
    long blocks_since_up() const;
    long timers_since_up() const;
    HfUserPhone stack;
    long blocks_at_up = 0;
    long timers_at_up = 0;
};

// The host's channels: the first the phone opens (signalling), the second
// (media).
constexpr uint16_t kAvdtpStackSignalCid = 0x0040;
constexpr uint16_t kAvdtpStackMediaCid = 0x0041;

// The phone pages the unit and opens PSM 25 as its signalling channel
// (channel 0x0041 on its side)...
sim::Script avdtp_stack_signalling_open();
// ...and, after OPEN, the media channel (0x0042).
sim::Script avdtp_stack_media_open();
// The phone closes one of its channels (0x0041 or 0x0042).
sim::Script avdtp_stack_channel_close(uint16_t phone_cid);
