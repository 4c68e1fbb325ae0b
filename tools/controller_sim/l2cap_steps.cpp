// L2CAP signalling step kinds of the scripted phone, written from the
// signalling command formats of the Bluetooth core specification (CID
// 0x0001: code, identifier, length, data; little-endian fields).
//
// The phone remembers per link what the host told it: the identifier of the
// host's last request (answers carry it) and the host's channel (the CID the
// host named in its Connection Request or Response), so scripts need not
// guess numbers the host picks. A step's args override them.
#include <algorithm>
#include <map>

#include "phone_steps.h"
#include "sim_wire.h"

namespace sim {

namespace {

// Builds and checks L2CAP signalling commands for script steps. A send function lays out the
// command's data fields and send_command puts the headers in front; an expect function finds a
// command by its code in a host packet and compares its fields with the step's args. Both sides
// share one Peer per phone: matched host requests leave their identifier there for the phone's
// responses, so a script expects a request before it answers it. Match::other means the packet
// holds no such command, Match::wrong that it does but its content differs.
enum : uint8_t {
    COMMAND_REJECT = 0x01,
    CONNECTION_REQ = 0x02,
    CONNECTION_RSP = 0x03,
    CONFIGURE_REQ = 0x04,
    CONFIGURE_RSP = 0x05,
    DISCONNECTION_REQ = 0x06,
    DISCONNECTION_RSP = 0x07,
    ECHO_REQ = 0x08,
    ECHO_RSP = 0x09,
    INFORMATION_REQ = 0x0A,
    INFORMATION_RSP = 0x0B,
};

constexpr uint16_t kSignalling = 0x0001;
// The phone's own end of the channel when a step names none: scid in its connect and disconnect
// requests, dcid in its responses to them.
constexpr uint16_t kPhoneCid = 0x0041;

struct Peer {
    // Holds the identifier used last, since own_id advances it before use; the phone's first
    // request therefore carries 1.
    uint8_t next_id = 0;
    uint8_t host_id = 0;      // identifier of the host's last request
    // This starting value stands until a matched connect request, a connect response with a
    // nonzero CID or l2cap_set_host_cid replaces it.
    uint16_t host_cid = 0x0040;
};
std::map<const ScriptedPhone *, Peer> peers;

// The first access creates the entry with its defaults, so no step needs a setup call.
Peer &peer(ScriptedPhone &phone) { return peers[&phone]; }

// Only the low 16 bits are kept, low byte first: 0x02A0 becomes A0 02.
void put16(std::vector<uint8_t> &b, uint32_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

uint8_t own_id(ScriptedPhone &phone, const Step &s)
{
    Peer &p = peer(phone);
    // Wraps from 0xFF to 1 because 0 is not a valid identifier. The counter advances even when the
    // step's "id" arg overrides it: after a first request sent with id 9, the next one without an
    // arg carries 2.
    p.next_id = p.next_id == 0xFF ? 1 : (uint8_t)(p.next_id + 1);
    return (uint8_t)step_arg(s, "id", p.next_id);
}

uint8_t answer_id(ScriptedPhone &phone, const Step &s)
{
    // Reading the identifier does not use it up, so several responses to one request, such as
    // pending and then success, carry the same one.
    return (uint8_t)step_arg(s, "id", peer(phone).host_id);
}

// The caller names the arg because the host's channel is the dcid in requests the phone sends but
// the scid in its responses.
uint16_t host_cid(ScriptedPhone &phone, const Step &s, const char *arg)
{
    return (uint16_t)step_arg(s, arg, l2cap_host_cid(phone));
}

// One signalling command in one frame on CID 0x0001.
void send_command(ScriptedPhone &phone, uint8_t code, uint8_t id, const std::vector<uint8_t> &data)
{
    std::vector<uint8_t> f;
    // The frame length covers the 4-byte command header too, while the command's own length counts
    // data alone: 8 data bytes give 12 here and 8 below.
    put16(f, 4 + data.size());
    put16(f, kSignalling);
    f.push_back(code);
    f.push_back(id);
    put16(f, data.size());
    f.insert(f.end(), data.begin(), data.end());
    phone.send_acl(0x2000, f);
}

// Options from the step: mtu and flush (ms), in that order.
std::vector<uint8_t> options_of(const Step &s)
{
    // expect_config_req compares the host's options with these bytes, so the order here is also
    // the order demanded of the host. An mtu of 672 gives 01 02 A0 02.
    std::vector<uint8_t> o;
    if (s.args.count("mtu")) {
        o.push_back(0x01);
        o.push_back(2);
        put16(o, s.args.at("mtu"));
    }
    if (s.args.count("flush")) {
        o.push_back(0x02);
        o.push_back(2);
        put16(o, s.args.at("flush"));
    }
    return o;
}

// ---- what the phone sends ----

void send_connect_req(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> d;
    put16(d, step_arg(s, "psm", 0x1001));
    put16(d, step_arg(s, "scid", kPhoneCid));
    send_command(phone, CONNECTION_REQ, own_id(phone, s), d);
}

void send_connect_rsp(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> d;
    put16(d, step_arg(s, "dcid", kPhoneCid));
    put16(d, host_cid(phone, s, "scid"));
    put16(d, step_arg(s, "result", 0));
    put16(d, step_arg(s, "status", 0));
    send_command(phone, CONNECTION_RSP, answer_id(phone, s), d);
}

void send_config_req(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> d;
    put16(d, host_cid(phone, s, "dcid"));
    put16(d, step_arg(s, "flags", 0));
    std::vector<uint8_t> o = options_of(s);
    d.insert(d.end(), o.begin(), o.end());
    send_command(phone, CONFIGURE_REQ, own_id(phone, s), d);
}

void send_config_rsp(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> d;
    put16(d, host_cid(phone, s, "scid"));
    put16(d, step_arg(s, "flags", 0));
    put16(d, step_arg(s, "result", 0));
    send_command(phone, CONFIGURE_RSP, answer_id(phone, s), d);
}

void send_disconnect_req(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> d;
    put16(d, host_cid(phone, s, "dcid"));
    put16(d, step_arg(s, "scid", kPhoneCid));
    send_command(phone, DISCONNECTION_REQ, own_id(phone, s), d);
}

void send_disconnect_rsp(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> d;
    put16(d, step_arg(s, "dcid", kPhoneCid));
    put16(d, host_cid(phone, s, "scid"));
    send_command(phone, DISCONNECTION_RSP, answer_id(phone, s), d);
}

void send_echo_req(ScriptedPhone &phone, const Step &s)
{
    send_command(phone, ECHO_REQ, own_id(phone, s), s.data);
}

void send_info_req(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> d;
    put16(d, step_arg(s, "type", 1));
    send_command(phone, INFORMATION_REQ, own_id(phone, s), d);
}

// A signalling frame given whole (for lengths the commands above never make).
void send_signalling(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> f;
    // Only the frame header is added. The step's data must bring its own code, identifier and
    // length, and that inner length may disagree with this one.
    put16(f, s.data.size());
    put16(f, kSignalling);
    f.insert(f.end(), s.data.begin(), s.data.end());
    phone.send_acl(0x2000, f);
}

// ---- what the phone expects ----

// The first command of the code in a host signalling frame: its offset in
// the packet, or 0. Commands are walked by their own length fields.
size_t find_command(const HciPacket &p, uint8_t code)
{
    // 12 bytes are the ACL, L2CAP and command headers, 4 each. Commands start at offset 8, which
    // leaves 0 free to mean "not found".
    if (p.type != TYPE_ACL || p.bytes.size() < 12 || le16_at(p.bytes, 6) != kSignalling)
        return 0;
    size_t at = 8;
    while (at + 4 <= p.bytes.size()) {
        size_t n = le16_at(p.bytes, at + 2);
        // Checked before the code is compared, so a returned command lies wholly inside the
        // packet; command_data relies on this when it slices.
        if (at + 4 + n > p.bytes.size())
            return 0;
        if (p.bytes[at] == code)
            return at;
        at += 4 + n;
    }
    return 0;
}

// Field at data offset must equal the step's arg when the step gives one.
bool field_ok(const Step &s, const HciPacket &p, size_t command, const char *arg, size_t offset,
              std::string *why)
{
    auto it = s.args.find(arg);
    if (it == s.args.end())
        return true;
    // The 4 skips code, identifier and length: for a command at 8, data offset 0 is read from
    // bytes 12 and 13.
    uint32_t got = le16_at(p.bytes, command + 4 + offset);
    if (got == it->second)
        return true;
    *why = std::string(arg) + " " + std::to_string(got) + ", expected " + std::to_string(it->second);
    return false;
}

std::vector<uint8_t> command_data(const HciPacket &p, size_t command)
{
    size_t n = le16_at(p.bytes, command + 2);
    return std::vector<uint8_t>(p.bytes.begin() + command + 4, p.bytes.begin() + command + 4 + n);
}

// The identifier a command carries: never 0 on the air.
bool id_ok(const HciPacket &p, size_t command, std::string *why)
{
    if (p.bytes[command + 1] != 0)
        return true;
    *why = "identifier 0";
    return false;
}

Match expect_connect_req(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    size_t c = find_command(p, CONNECTION_REQ);
    if (c == 0)
        return Match::other;
    if (!id_ok(p, c, why) || !field_ok(s, p, c, "psm", 0, why))
        return Match::wrong;
    // Stored only after the checks pass, so a wrong request leaves the remembered identifier and
    // channel as they were.
    peer(phone).host_id = p.bytes[c + 1];
    peer(phone).host_cid = le16_at(p.bytes, c + 6);
    return Match::ok;
}

Match expect_connect_rsp(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    size_t c = find_command(p, CONNECTION_RSP);
    if (c == 0)
        return Match::other;
    if (!id_ok(p, c, why) || !field_ok(s, p, c, "result", 4, why) || !field_ok(s, p, c, "status", 6, why))
        return Match::wrong;
    // A zero CID names no channel, as in a refused connection, so the earlier value is kept.
    if (le16_at(p.bytes, c + 4) != 0)
        peer(phone).host_cid = le16_at(p.bytes, c + 4);
    return Match::ok;
}

Match expect_config_req(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    size_t c = find_command(p, CONFIGURE_REQ);
    if (c == 0)
        return Match::other;
    if (!id_ok(p, c, why))
        return Match::wrong;
    peer(phone).host_id = p.bytes[c + 1];
    std::vector<uint8_t> want = options_of(s);
    std::vector<uint8_t> got = command_data(p, c);
    // Drops the destination CID and flags, leaving the options; the minimum keeps the erase within
    // shorter data. A step without mtu or flush accepts whatever options the host sends.
    got.erase(got.begin(), got.begin() + std::min<size_t>(4, got.size()));
    if (!want.empty() && got != want) {
        *why = "configuration options differ";
        return Match::wrong;
    }
    return Match::ok;
}

Match expect_config_rsp(ScriptedPhone &, const Step &s, const HciPacket &p, std::string *why)
{
    size_t c = find_command(p, CONFIGURE_RSP);
    if (c == 0)
        return Match::other;
    return id_ok(p, c, why) && field_ok(s, p, c, "result", 4, why) ? Match::ok : Match::wrong;
}

Match expect_disconnect_req(ScriptedPhone &phone, const Step &, const HciPacket &p, std::string *why)
{
    size_t c = find_command(p, DISCONNECTION_REQ);
    if (c == 0)
        return Match::other;
    // Kept so that a following l2cap_disconnect_rsp step carries the same identifier.
    peer(phone).host_id = p.bytes[c + 1];
    return id_ok(p, c, why) ? Match::ok : Match::wrong;
}

Match expect_disconnect_rsp(ScriptedPhone &, const Step &, const HciPacket &p, std::string *why)
{
    size_t c = find_command(p, DISCONNECTION_RSP);
    if (c == 0)
        return Match::other;
    return id_ok(p, c, why) ? Match::ok : Match::wrong;
}

Match expect_echo_rsp(ScriptedPhone &, const Step &s, const HciPacket &p, std::string *why)
{
    size_t c = find_command(p, ECHO_RSP);
    if (c == 0)
        return Match::other;
    // A step without data accepts an echo of any content.
    if (!s.data.empty() && command_data(p, c) != s.data) {
        *why = "echo data differ";
        return Match::wrong;
    }
    return id_ok(p, c, why) ? Match::ok : Match::wrong;
}

Match expect_info_rsp(ScriptedPhone &, const Step &s, const HciPacket &p, std::string *why)
{
    size_t c = find_command(p, INFORMATION_RSP);
    if (c == 0)
        return Match::other;
    // field_ok reads two bytes, so a longer value is compared by its low 16 bits only.
    if (!id_ok(p, c, why) || !field_ok(s, p, c, "type", 0, why) || !field_ok(s, p, c, "result", 2, why) ||
        !field_ok(s, p, c, "value", 4, why))
        return Match::wrong;
    return Match::ok;
}

Match expect_reject(ScriptedPhone &, const Step &s, const HciPacket &p, std::string *why)
{
    size_t c = find_command(p, COMMAND_REJECT);
    if (c == 0)
        return Match::other;
    // The identifier is that of the command being rejected; without the arg, any nonzero one
    // passes.
    auto id = s.args.find("id");
    if (id != s.args.end() && p.bytes[c + 1] != id->second) {
        *why = "identifier " + std::to_string(p.bytes[c + 1]) + ", expected " + std::to_string(id->second);
        return Match::wrong;
    }
    return id_ok(p, c, why) && field_ok(s, p, c, "reason", 0, why) && field_ok(s, p, c, "mtu", 2, why)
               ? Match::ok
               : Match::wrong;
}

// Each row gives the step name, its send function and its expect function; null marks a direction
// the kind does not have.
const StepKind l2cap_kinds[] = {
    {"l2cap_connect_req", send_connect_req, expect_connect_req},
    {"l2cap_connect_rsp", send_connect_rsp, expect_connect_rsp},
    {"l2cap_config_req", send_config_req, expect_config_req},
    {"l2cap_config_rsp", send_config_rsp, expect_config_rsp},
    {"l2cap_disconnect_req", send_disconnect_req, expect_disconnect_req},
    {"l2cap_disconnect_rsp", send_disconnect_rsp, expect_disconnect_rsp},
    {"l2cap_echo_req", send_echo_req, nullptr},
    {"l2cap_echo_rsp", nullptr, expect_echo_rsp},
    {"l2cap_info_req", send_info_req, nullptr},
    {"l2cap_info_rsp", nullptr, expect_info_rsp},
    {"l2cap_command_reject", nullptr, expect_reject},
    {"l2cap_signalling", send_signalling, nullptr},
};

}  // namespace

const StepTable l2cap_steps = {l2cap_kinds, sizeof l2cap_kinds / sizeof l2cap_kinds[0]};

uint16_t l2cap_host_cid(ScriptedPhone &phone) { return peer(phone).host_cid; }

// Lasts until a later matched connect request, or a connect response with a nonzero CID,
// overwrites it.
void l2cap_set_host_cid(ScriptedPhone &phone, uint16_t cid) { peer(phone).host_cid = cid; }

}  // namespace sim
