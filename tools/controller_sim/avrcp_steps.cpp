// The phone as an AVRCP target, written from the public AVCTP and AVRCP
// specifications: AV/C frames on its AVCTP channel (PSM 23), AVCTP
// fragmentation both ways, the panel subunit's unit and subunit info,
// pass-through answers, and the metadata transactions of the Bluetooth SIG
// company id with their own fragmentation and continuation requests.
//
// AVCTP packet: byte 0 = label << 4 | packet type << 2 | C/R << 1 | IPID;
// a single packet then the profile id (0x110E) and the AV/C frame; a start
// packet the number of packets, the profile id and the first bytes; a
// continue or end packet only further bytes. AV/C frame: command type or
// response code, subunit type << 3 | id, opcode, operands. A metadata
// operand: company id (3), PDU id, packet type (bits 1-0), parameter
// length of this packet (2), parameters.
//
// "avrcp_command" sends a command of the phone: "label" (default: its
// next), "ctype" (default 0 CONTROL), "subunit" (default 0x48, panel 0),
// the data from the opcode on.
// "avrcp_expect" expects one AV/C frame of the host on the phone's channel
// "scid" (default 0x0041), joined from its AVCTP fragments: "response" 1
// for a response (default a command), and when given "opcode", "code",
// "operation" (pass-through, without the released bit), "released", "pdu",
// "event" (first parameter of a registration), "target" (the PDU a
// continuation request names); the data, when given, from the opcode on.
// A command's label is kept for the answer; a registration's also by event.
// "avrcp_answer" answers the host's last command with response "code"
// (default 12 STABLE), its subunit, and the data from the opcode on; without data it
// echoes the command's operands (pass-through).
// "avrcp_metadata" sends a metadata response: "pdu", "code" (default 12),
// "label" (default: the last command's, or the registration's of "event"),
// the data the whole parameters; beyond "fragment" parameter bytes
// (default 502) it sends the start packet and keeps the rest for
// "avrcp_continue", which sends the next part (continue, or end for the
// last) with the label of the host's last command. An answer to an abort
// (PDU 0x41) drops what is kept.
// "avrcp_serve" plays a target on its own until the host's pass-through
// "until" (its release) arrives: registrations answered INTERIM (the play
// status, or track 0), GetElementAttributes with the step's data as its
// parameters, GetPlayStatus with "length" and "position" (ms), every
// pass-through ACCEPTED; on the release of play (0x44) or pause (0x46) the
// play status becomes playing or paused and, when registered, is sent
// CHANGED. "status" (default: as it stands, first 1 playing) sets it.
// "avrcp_channel" sends nothing: it keeps the host's channel the phone last
// opened as the AVCTP channel, so that other channels may open in between.
// Every send step takes "dcid" (default: that kept channel, else the host's
// channel the phone last opened) and "mtu" (default 672), the host's MTU it
// fragments to.
#include <algorithm>
#include <map>
#include <string>

#include "phone_steps.h"
#include "sim_wire.h"

namespace sim {

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kAvrcpProfile = 0x110E;
constexpr uint32_t kBtSig = 0x001958;
constexpr uint8_t kPduAbort = 0x41;

struct Target {
    uint8_t next_label = 0;
    uint8_t last_label = 0;
    Bytes last_operands;                     // of the host's last command
    uint8_t last_subunit = 0x48;
    uint16_t host_cid = 0;                   // the host's end of the AVCTP channel
    std::map<uint8_t, uint8_t> event_label;  // registrations by event
    Bytes partial;                           // host fragments being joined
    uint8_t pdu = 0;                         // the answer being continued
    uint8_t code = 12;
    Bytes rest;                              // its parameters not yet sent
    size_t last_step = 0;
    uint8_t play_status = 1;                 // of avrcp_serve
    bool serving = false;
};
std::map<const ScriptedPhone *, Target> targets;

Target &target(ScriptedPhone &phone)
{
    Target &t = targets[&phone];
    if (phone.position() < t.last_step)
        t = Target();
    t.last_step = phone.position();
    return t;
}

void send_frame_on(ScriptedPhone &phone, uint16_t cid, const Bytes &payload)
{
    Bytes f = {(uint8_t)payload.size(), (uint8_t)(payload.size() >> 8), (uint8_t)cid, (uint8_t)(cid >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    phone.send_acl(0x2000, f);
}

// One AV/C frame as AVCTP packets of at most mtu bytes.
void send_message(ScriptedPhone &phone, const Step &s, uint8_t label, bool response, const Bytes &avc)
{
    Target &t = target(phone);
    const uint16_t cid = (uint16_t)step_arg(s, "dcid", t.host_cid != 0 ? t.host_cid : l2cap_host_cid(phone));
    const size_t mtu = step_arg(s, "mtu", 672);
    const uint8_t head = (uint8_t)(label << 4 | (response ? 2 : 0));
    if (avc.size() + 3 <= mtu) {
        Bytes p = {head, (uint8_t)(kAvrcpProfile >> 8), (uint8_t)kAvrcpProfile};
        p.insert(p.end(), avc.begin(), avc.end());
        send_frame_on(phone, cid, p);
        return;
    }
    // The start packet carries mtu - 4 bytes of the frame, the others mtu - 1.
    const size_t first = mtu - 4;
    const size_t packets = 1 + (avc.size() - first + mtu - 2) / (mtu - 1);
    Bytes p = {(uint8_t)(head | 1 << 2), (uint8_t)packets, (uint8_t)(kAvrcpProfile >> 8), (uint8_t)kAvrcpProfile};
    p.insert(p.end(), avc.begin(), avc.begin() + first);
    send_frame_on(phone, cid, p);
    for (size_t at = first; at < avc.size(); at += mtu - 1) {
        const size_t n = std::min(mtu - 1, avc.size() - at);
        const bool last = at + n == avc.size();
        Bytes q = {(uint8_t)(head | (last ? 3 : 2) << 2)};
        q.insert(q.end(), avc.begin() + at, avc.begin() + at + n);
        send_frame_on(phone, cid, q);
    }
}

void keep_channel(ScriptedPhone &phone, const Step &) { target(phone).host_cid = l2cap_host_cid(phone); }

void send_command(ScriptedPhone &phone, const Step &s)
{
    Target &t = target(phone);
    const uint8_t label = (uint8_t)step_arg(s, "label", t.next_label);
    t.next_label = (uint8_t)((label + 1) & 0x0F);
    Bytes avc = {(uint8_t)step_arg(s, "ctype", 0), (uint8_t)step_arg(s, "subunit", 0x48)};
    avc.insert(avc.end(), s.data.begin(), s.data.end());
    send_message(phone, s, label, false, avc);
}

void send_answer(ScriptedPhone &phone, const Step &s)
{
    Target &t = target(phone);
    Bytes avc = {(uint8_t)step_arg(s, "code", 12), t.last_subunit};
    const Bytes &operands = s.data.empty() ? t.last_operands : s.data;
    avc.insert(avc.end(), operands.begin(), operands.end());
    send_message(phone, s, t.last_label, true, avc);
}

// A metadata response packet: packet type and its own parameters.
void send_metadata_packet(ScriptedPhone &phone, const Step &s, uint8_t label, uint8_t code, uint8_t pdu,
                          uint8_t type, const Bytes &params)
{
    Bytes avc = {code, 0x48, 0x00, (uint8_t)(kBtSig >> 16), (uint8_t)(kBtSig >> 8), (uint8_t)kBtSig, pdu, type,
                 (uint8_t)(params.size() >> 8), (uint8_t)params.size()};
    avc.insert(avc.end(), params.begin(), params.end());
    send_message(phone, s, label, true, avc);
}

void send_metadata(ScriptedPhone &phone, const Step &s)
{
    Target &t = target(phone);
    uint8_t label = t.last_label;
    if (s.args.count("event") && t.event_label.count((uint8_t)s.args.at("event")))
        label = t.event_label[(uint8_t)s.args.at("event")];
    label = (uint8_t)step_arg(s, "label", label);
    const uint8_t pdu = (uint8_t)step_arg(s, "pdu", 0x20);
    const uint8_t code = (uint8_t)step_arg(s, "code", 12);
    const size_t fragment = step_arg(s, "fragment", 502);
    if (pdu == kPduAbort)
        t.rest.clear();
    if (s.data.size() <= fragment) {
        send_metadata_packet(phone, s, label, code, pdu, 0, s.data);
        return;
    }
    t.pdu = pdu;
    t.code = code;
    t.rest.assign(s.data.begin() + fragment, s.data.end());
    send_metadata_packet(phone, s, label, code, pdu, 1, Bytes(s.data.begin(), s.data.begin() + fragment));
}

void send_continue(ScriptedPhone &phone, const Step &s)
{
    Target &t = target(phone);
    const size_t fragment = step_arg(s, "fragment", 502);
    const size_t n = std::min(fragment, t.rest.size());
    const Bytes part(t.rest.begin(), t.rest.begin() + n);
    t.rest.erase(t.rest.begin(), t.rest.begin() + n);
    send_metadata_packet(phone, s, t.last_label, t.code, t.pdu, t.rest.empty() ? 3 : 2, part);
}

bool differs(const Step &s, const char *arg, unsigned value, std::string *why)
{
    if (!s.args.count(arg) || s.args.at(arg) == value)
        return false;
    *why = std::string(arg) + " " + std::to_string(value) + ", expected " + std::to_string(s.args.at(arg));
    return true;
}

Match expect_frame(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    // ACL header (4), L2CAP header (4), then the AVCTP packet.
    if (p.type != TYPE_ACL || p.bytes.size() < 9 || le16_at(p.bytes, 6) != step_arg(s, "scid", 0x0041))
        return Match::other;
    Target &t = target(phone);
    Bytes packet(p.bytes.begin() + 8, p.bytes.end());
    const uint8_t type = packet[0] >> 2 & 3;
    if (type == 1) {
        if (packet.size() < 4) {
            *why = "start packet without its count and profile";
            return Match::wrong;
        }
        t.partial = {packet[0], packet[2], packet[3]};
        t.partial.insert(t.partial.end(), packet.begin() + 4, packet.end());
        return Match::other;
    }
    if (type == 2 || type == 3) {
        if (t.partial.empty()) {
            *why = "continue or end packet without a start";
            return Match::wrong;
        }
        t.partial.insert(t.partial.end(), packet.begin() + 1, packet.end());
        if (type == 2)
            return Match::other;
        packet.swap(t.partial);
        t.partial.clear();
    }
    if (packet.size() < 6) {
        *why = "AV/C frame of " + std::to_string(packet.size()) + " bytes";
        return Match::wrong;
    }
    const bool response = packet[0] & 2;
    if ((packet[1] << 8 | packet[2]) != kAvrcpProfile) {
        *why = "profile id";
        return Match::wrong;
    }
    if (response != (step_arg(s, "response", 0) != 0)) {
        *why = response ? "a response, expected a command" : "a command, expected a response";
        return Match::wrong;
    }
    const Bytes operands(packet.begin() + 5, packet.end());
    const uint8_t opcode = operands[0];
    if (differs(s, "opcode", opcode, why) || differs(s, "code", packet[3] & 0x0F, why))
        return Match::wrong;
    if (opcode == 0x7C && operands.size() >= 2 &&
        (differs(s, "operation", operands[1] & 0x7F, why) || differs(s, "released", operands[1] >> 7, why)))
        return Match::wrong;
    const bool metadata = opcode == 0x00 && operands.size() >= 8 &&
                          (uint32_t)(operands[1] << 16 | operands[2] << 8 | operands[3]) == kBtSig;
    if ((s.args.count("pdu") || s.args.count("event") || s.args.count("target")) && !metadata) {
        *why = "not a metadata frame";
        return Match::wrong;
    }
    if (metadata) {
        const Bytes params(operands.begin() + 8, operands.end());
        if ((size_t)(operands[6] << 8 | operands[7]) != params.size()) {
            *why = "parameter length " + std::to_string(operands[6] << 8 | operands[7]) + " for " +
                   std::to_string(params.size()) + " bytes";
            return Match::wrong;
        }
        if (differs(s, "pdu", operands[4], why) ||
            (s.args.count("event") && differs(s, "event", params.empty() ? 0 : params[0], why)) ||
            (s.args.count("target") && differs(s, "target", params.empty() ? 0 : params[0], why)))
            return Match::wrong;
        if (!response && operands[4] == 0x31 && !params.empty())
            t.event_label[params[0]] = packet[0] >> 4;
    }
    if (!s.data.empty() && operands != s.data) {
        *why = "operands differ";
        return Match::wrong;
    }
    if (!response) {
        t.last_label = packet[0] >> 4;
        t.last_operands = operands;
        t.last_subunit = packet[4];
    }
    return Match::ok;
}

void put32(Bytes &b, uint32_t v)
{
    for (int sh = 24; sh >= 0; sh -= 8)
        b.push_back((uint8_t)(v >> sh));
}

Match serve(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    Target &t = target(phone);
    if (!t.serving) {
        t.serving = true;
        t.play_status = (uint8_t)step_arg(s, "status", t.play_status);
    }
    Step any = s;
    any.args.erase("until");
    any.data.clear();
    if (const Match m = expect_frame(phone, any, p, why); m != Match::ok)
        return m;
    const Bytes &o = t.last_operands;
    const uint8_t label = t.last_label;
    if (o[0] == 0x7C && o.size() >= 2) {
        send_answer(phone, Step{Step::send, "avrcp_answer", {{"code", 9}}, {}});
        const uint8_t operation = o[1] & 0x7F;
        if (o[1] & 0x80 && (operation == 0x44 || operation == 0x46)) {
            t.play_status = operation == 0x44 ? 1 : 2;
            if (t.event_label.count(1)) {
                send_metadata_packet(phone, s, t.event_label[1], 13, 0x31, 0, {1, t.play_status});
                t.event_label.erase(1);
            }
        }
        if (o[1] & 0x80 && s.args.count("until") && operation == s.args.at("until")) {
            t.serving = false;
            return Match::ok;
        }
        return Match::other;
    }
    const bool metadata = o[0] == 0x00 && o.size() >= 8;
    const uint8_t pdu = metadata ? o[4] : 0;
    if (pdu == 0x31 && o.size() >= 9) {
        const uint8_t event = o[8];
        if (event == 1)
            send_metadata_packet(phone, s, label, 15, pdu, 0, {1, t.play_status});
        else
            send_metadata_packet(phone, s, label, 15, pdu, 0, {event, 0, 0, 0, 0, 0, 0, 0, 0});
    } else if (pdu == 0x20) {
        send_metadata_packet(phone, s, label, 12, pdu, 0, s.data);
    } else if (pdu == 0x30) {
        const Bytes b = avrcp_play_status(step_arg(s, "length", 240000), step_arg(s, "position", 1000), t.play_status);
        send_metadata_packet(phone, s, label, 12, pdu, 0, b);
    } else {
        // Anything else this target does not implement.
        send_answer(phone, Step{Step::send, "avrcp_answer", {{"code", 8}}, {}});
    }
    return Match::other;
}

const StepKind avrcp_kinds[] = {
    {"avrcp_serve", nullptr, serve},
    {"avrcp_channel", keep_channel, nullptr},
    {"avrcp_command", send_command, nullptr},
    {"avrcp_expect", nullptr, expect_frame},
    {"avrcp_answer", send_answer, nullptr},
    {"avrcp_metadata", send_metadata, nullptr},
    {"avrcp_continue", send_continue, nullptr},
};


}  // namespace

const StepTable avrcp_steps = {avrcp_kinds, sizeof avrcp_kinds / sizeof avrcp_kinds[0]};

std::vector<uint8_t> avrcp_unit_info_answer()
{
    // Extension code 7; a panel unit; the Bluetooth SIG company id.
    return {0x30, 0x07, 0x48, (uint8_t)(kBtSig >> 16), (uint8_t)(kBtSig >> 8), (uint8_t)kBtSig};
}

std::vector<uint8_t> avrcp_subunit_info_answer()
{
    // Page 0, extension code 7; one panel subunit (max id 0), unused slots 0xFF.
    return {0x31, 0x07, 0x48, 0xFF, 0xFF, 0xFF};
}

std::vector<uint8_t> avrcp_element_attributes(const std::vector<std::string> &values)
{
    // Attribute ids from 1 (title, artist, album, ...), UTF-8 (0x006A).
    Bytes b = {(uint8_t)values.size()};
    for (size_t i = 0; i < values.size(); i++) {
        put32(b, (uint32_t)(i + 1));
        b.insert(b.end(), {0x00, 0x6A, (uint8_t)(values[i].size() >> 8), (uint8_t)values[i].size()});
        b.insert(b.end(), values[i].begin(), values[i].end());
    }
    return b;
}

std::vector<uint8_t> avrcp_play_status(uint32_t length_ms, uint32_t position_ms, uint8_t status)
{
    Bytes b;
    put32(b, length_ms);
    put32(b, position_ms);
    b.push_back(status);
    return b;
}

}  // namespace sim

namespace sim {

Script avrcp_target_script(const std::string &name)
{
    // The audio source of "a2dp_source", then the unit opens AVCTP (the
    // phone's end 0x0043) and reads the phone's records (SDP on 0x0044):
    // registrations answered INTERIM, the track's title asked and given; the
    // unit's pause and then its play key accepted, each followed by the play
    // status CHANGED.
    if (name != "a2dp_avrcp_target")
        return {};
    Script s = phone_script("a2dp_source");
    const Script music = {
        {Step::expect, "l2cap_connect_req", {{"psm", 23}}, {}},
        {Step::send, "l2cap_connect_rsp", {{"result", 0}, {"dcid", 0x0043}}, {}},
        {Step::expect, "l2cap_config_req", {}, {}},
        {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::send, "l2cap_config_req", {{"mtu", 672}}, {}},
        {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::send, "avrcp_channel", {}, {}},
    };
    s.insert(s.end(), music.begin(), music.end());
    const Script target = {
        // The unit registers for track changes before it reads the records.
        {Step::expect, "avrcp_expect", {{"scid", 0x0043}, {"pdu", 0x31}, {"event", 2}}, {}},
    };
    s.insert(s.end(), target.begin(), target.end());
    const Script sdp = ag_sdp_serve(8, AgSetup{}, 0x0044);
    s.insert(s.end(), sdp.begin(), sdp.end());
    const Bytes title = avrcp_element_attributes({"Song of the road", "The Players", "Drive"});
    const Script keys = {
        {Step::send, "avrcp_metadata", {{"pdu", 0x31}, {"code", 15}, {"event", 2}}, {2, 0, 0, 0, 0, 0, 0, 0, 0}},
        {Step::expect, "avrcp_serve", {{"scid", 0x0043}, {"until", 0x46}}, title},
        {Step::expect, "avrcp_serve", {{"scid", 0x0043}, {"until", 0x44}}, title},
    };
    s.insert(s.end(), keys.begin(), keys.end());
    return s;
}

}  // namespace sim
