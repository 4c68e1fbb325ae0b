#pragma once
// The simulator's controller (profile "a") and its scripted phone wired to a
// StackHarness in one process on the driven clock: every packet the stack
// hands to its link goes to the simulated controller, whose answers come back
// as the controller's packets.
#include <stdint.h>
#include <stdio.h>

#include <deque>
#include <memory>
#include <string>

#include "hci_fakes.h"
#include "hci_responder.h"
#include "scripted_phone.h"

class SimPhoneWire {
public:
    SimPhoneWire(StackHarness &h, const uint8_t phone_addr[6]);
    ~SimPhoneWire();
    // Delivers the controller's packets until it has nothing more to say;
    // false when it never went quiet.
    bool pump();
    // Plays a script, letting up to `tenths` tenths of a second of driven
    // time pass until it ends; true when it ended.
    bool play(const sim::Script &script, int tenths);
    // The host's L2CAP frames so far, a line of bytes each.
    std::string host_frames_text() const;
    // From now on every packet both ways goes into a btsnoop file
    // (datalink 1002, the host's view); false when it cannot be written.
    bool capture(const std::string &path);
    std::unique_ptr<sim::HciResponder> responder;
    std::unique_ptr<sim::ScriptedPhone> phone;

private:
    void record(uint8_t type, const std::vector<uint8_t> &bytes, bool from_controller);
    StackHarness &h_;
    std::deque<sim::HciPacket> pending_;
    FILE *capture_ = nullptr;
};
