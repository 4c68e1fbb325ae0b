#pragma once
// Step kinds of the scripted phone, one table per protocol. A send kind
// makes the phone's packets; an expect kind tells whether a host packet is
// the one its step waits for. A protocol adds a table here and a row in
// phone_step_tables (phone_steps.cpp); the driver does not change.
#include <stddef.h>

#include <string>

#include "scripted_phone.h"

namespace sim {

enum class Match { other, ok, wrong };

using StepSender = void (*)(ScriptedPhone &phone, const Step &step);
// Host packets reach the decoders as commands, events or, for ACL, whole
// L2CAP frames behind a start-of-frame ACL header.
using StepDecoder = Match (*)(ScriptedPhone &phone, const Step &step, const HciPacket &packet,
                              std::string *why);

struct StepKind {
    const char *name;
    StepSender send;      // null: expect only
    StepDecoder expect;   // null: send only
};

struct StepTable {
    const StepKind *kinds;
    size_t count;
};

// Link level: connection, features, disconnection, raw ACL data.
extern const StepTable link_steps;
// L2CAP signalling on CID 0x0001 (l2cap_steps.cpp).
extern const StepTable l2cap_steps;
// RFCOMM frames and control commands on the phone's PSM 3 channel (rfcomm_steps.cpp).
extern const StepTable rfcomm_steps;
// SDP PDUs on the SDP channel, both directions (sdp_steps.cpp).
extern const StepTable sdp_steps;

// Every table the driver searches, in order.
const StepKind *find_step_kind(const std::string &name);

// Small readers for decoders.
inline uint16_t le16_at(const std::vector<uint8_t> &b, size_t at) {
    return at + 1 < b.size() ? (uint16_t)(b[at] | b[at + 1] << 8) : 0;
}

}  // namespace sim
