#pragma once
// The connection manager on the whole stack (RFCOMM, L2CAP, the SDP client
// and server, the device manager and HCI) against the simulator's scripted
// phone on the driven clock, with the hands-free test user on HF_QUEUE.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hci_fakes.h"
#include "scripted_phone.h"
#include "sim_phone_wire.h"

struct HfUserPhone {
    // Brings the stack and the connection manager up to idle; hands_free
    // registers what stands on HF_QUEUE and beside it (the test user when
    // null), audio what stands on AV_QUEUE and beside it (a sink when null).
    bool up(SchedRegisterFn hands_free = nullptr, SchedRegisterFn audio = nullptr);
    ~HfUserPhone();
    void play(const sim::Script &script);
    // Runs the driven clock in 10 ms steps (delivering the controller's
    // packets) until the user's walk ended or tenths of a second passed.
    bool run_until_done(int tenths);
    // Runs until the phone's script ended.
    bool run_until_played(int tenths);
    std::unique_ptr<StackHarness> h;
    std::unique_ptr<SimPhoneWire> wire;
};

// Blocks handed out and not yet freed since the rig came up.
long hf_user_phone_live_blocks();
uint32_t hf_user_phone_timers(const HfUserPhone &rig);

using AtExchange = std::pair<std::string, std::string>;  // the user's line, the phone's answer

// The head unit pages the phone and searches its hands-free gateway record
// (channel 3)...
sim::Script hf_phone_search();
// ...opens PSM 3, the multiplexer and DLCI 6 with credits...
// The phone's MTU and frame size; the frame size answers the user's
// maximum frame size of 127 by default.
sim::Script hf_phone_rfcomm_open(uint32_t mtu = 132, uint32_t frame_size = 126);
// ...each AT line answered with one frame and a credit back...
sim::Script hf_phone_at(const std::vector<AtExchange> &lines);
// ...an eSCO link set up and released...
sim::Script hf_phone_sco();
// ...and the head unit's release: the DLC, the multiplexer and PSM 3.
sim::Script hf_phone_rfcomm_release();
// All of it.
sim::Script hf_phone_walk(const std::vector<AtExchange> &lines);
