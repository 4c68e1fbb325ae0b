// Synchronous (SCO/eSCO) links of the scripted phone: what its controller
// answers to the host's synchronous-link commands, and the step kinds that
// ask for, check and end such links and carry SCO data. Written from the
// core specification's HCI command, event and SCO data formats.
#include <string.h>

#include "phone_steps.h"
#include "sim_wire.h"

namespace sim {

namespace {

constexpr uint8_t EVT_CONNECTION_REQUEST = 0x04;
constexpr uint8_t EVT_CONNECTION_COMPLETE = 0x03;
constexpr uint8_t EVT_DISCONNECTION_COMPLETE = 0x05;
constexpr uint8_t EVT_COMMAND_STATUS = 0x0F;
constexpr uint8_t EVT_MODE_CHANGE = 0x14;
constexpr uint8_t EVT_PACKET_TYPE_CHANGED = 0x1D;
constexpr uint8_t EVT_SYNC_COMPLETE = 0x2C;
constexpr uint8_t EVT_SYNC_CHANGED = 0x2D;

constexpr uint16_t OP_DISCONNECT = 0x0406;
constexpr uint16_t OP_REJECT_CONNECTION = 0x040A;
constexpr uint16_t OP_CHANGE_PACKET_TYPE = 0x040F;
constexpr uint16_t OP_SETUP_SYNC = 0x0428;
constexpr uint16_t OP_ACCEPT_SYNC = 0x0429;
constexpr uint16_t OP_REJECT_SYNC = 0x042A;
constexpr uint16_t OP_EXIT_SNIFF = 0x0804;

constexpr uint8_t STATUS_UNKNOWN_CONNECTION = 0x02;
constexpr uint8_t STATUS_DISALLOWED = 0x0C;
constexpr uint8_t STATUS_UNSUPPORTED_FEATURE = 0x1A;
constexpr uint8_t REASON_LOCAL_HOST = 0x16;

// eSCO packet-type bits: EV3..EV5 may be used when set, the EDR ones
// (2-EV3 .. 3-EV5) may not be used when set.
constexpr uint16_t PT_SCO = 0x0007;
constexpr uint16_t PT_EV3 = 0x0008;
constexpr uint16_t PT_NO_2EV3 = 0x0040;

uint32_t le32(const std::vector<uint8_t> &b, size_t at)
{
    return at + 3 < b.size() ? (uint32_t)(le16_at(b, at) | (uint32_t)le16_at(b, at + 2) << 16) : 0;
}

void put16(std::vector<uint8_t> &b, uint16_t v)
{
    b.push_back((uint8_t)v);
    b.push_back((uint8_t)(v >> 8));
}

void command_status(ScriptedPhone &phone, uint16_t opcode, uint8_t status)
{
    phone.send_event(EVT_COMMAND_STATUS, {status, 1, (uint8_t)opcode, (uint8_t)(opcode >> 8)});
}

// What the air carries for a link of these packet types: link type, eSCO
// interval and window in slots, payload bytes per packet.
struct AirChoice {
    uint8_t link_type;
    uint8_t interval, window;
    uint16_t length;
};

bool choose_air(uint8_t wanted_type, uint16_t packet_types, AirChoice *out)
{
    if (wanted_type == 2) {
        if (!(packet_types & PT_NO_2EV3)) {
            *out = {2, 12, 2, 60};  // 2-EV3: 60 bytes every 12 slots, 64 kbit/s
            return true;
        }
        if (packet_types & PT_EV3) {
            *out = {2, 6, 2, 30};
            return true;
        }
    }
    if (packet_types & PT_SCO) {
        *out = {0, 0, 0, 0};  // SCO reports no interval, window or lengths
        return true;
    }
    return false;
}

// Air coding format of the voice setting to the air mode of the event.
uint8_t air_mode(uint16_t voice_setting)
{
    static const uint8_t modes[4] = {2, 0, 1, 3};  // CVSD, u-law, A-law, transparent
    return modes[voice_setting & 3];
}

void sync_complete(ScriptedPhone &phone, uint8_t status, uint8_t link_type, const AirChoice &air, uint8_t mode)
{
    std::vector<uint8_t> p = {status};
    put16(p, status == 0 ? phone.config().sync_handle : 0);
    std::vector<uint8_t> a = phone.addr_bytes();
    p.insert(p.end(), a.begin(), a.end());
    p.push_back(link_type);
    SyncLinkState &sync = phone.sync();
    uint8_t interval = air.interval;
    if (status == 0 && link_type == 2 && sync.report_interval >= 0)
        interval = (uint8_t)sync.report_interval;
    sync.report_interval = -1;
    p.push_back(interval);
    p.push_back(air.window);
    put16(p, air.length);
    put16(p, air.length);
    p.push_back(mode);
    sync.requested = false;
    phone.send_event(EVT_SYNC_COMPLETE, p);
}

bool for_phone_addr(ScriptedPhone &phone, const std::vector<uint8_t> &params)
{
    return params.size() >= 6 && memcmp(params.data(), phone.config().addr, 6) == 0;
}

// Accept Synchronous Connection Request {address, tx and rx bandwidth,
// latency, voice setting, effort, packet types}.
void answer_accept(ScriptedPhone &phone, const std::vector<uint8_t> &params)
{
    SyncLinkState &sync = phone.sync();
    if (!sync.requested || params.size() < 21) {
        command_status(phone, OP_ACCEPT_SYNC, STATUS_UNKNOWN_CONNECTION);
        phone.problem("accept of no synchronous request");
        return;
    }
    if (sync.refuse_command != 0) {
        command_status(phone, OP_ACCEPT_SYNC, sync.refuse_command);
        sync.refuse_command = 0;
        return;
    }
    command_status(phone, OP_ACCEPT_SYNC, 0);
    AirChoice air;
    if (!choose_air(sync.request_type, le16_at(params, 19), &air)) {
        sync_complete(phone, STATUS_UNSUPPORTED_FEATURE, sync.request_type, {0, 0, 0, 0}, 0);
        return;
    }
    sync_complete(phone, 0, air.link_type, air, air_mode(le16_at(params, 16)));
}

// A rejected request ends as the controller reports a failed link of its type.
void answer_reject(ScriptedPhone &phone, uint16_t opcode, uint8_t reason)
{
    SyncLinkState &sync = phone.sync();
    command_status(phone, opcode, 0);
    if (opcode == OP_REJECT_CONNECTION && sync.request_type == 0) {
        std::vector<uint8_t> p = {reason, 0, 0};
        std::vector<uint8_t> a = phone.addr_bytes();
        p.insert(p.end(), a.begin(), a.end());
        p.push_back(0);
        p.push_back(0);
        sync.requested = false;
        phone.send_event(EVT_CONNECTION_COMPLETE, p);
        return;
    }
    sync_complete(phone, reason, sync.request_type, {0, 0, 0, 0}, 0);
}

// Setup Synchronous Connection {handle, tx and rx bandwidth, latency, voice
// setting, effort, packet types}: on the ACL handle a new link, on the
// synchronous handle new parameters for the eSCO link.
void answer_setup(ScriptedPhone &phone, const std::vector<uint8_t> &params)
{
    const PhoneConfig &c = phone.config();
    SyncLinkState &sync = phone.sync();
    uint16_t handle = le16_at(params, 0) & 0x0FFF;
    if (sync.refuse_command != 0) {
        command_status(phone, OP_SETUP_SYNC, sync.refuse_command);
        sync.refuse_command = 0;
        return;
    }
    if (handle == c.sync_handle && sync.up) {
        command_status(phone, OP_SETUP_SYNC, 0);
        AirChoice air{2, 12, 2, 60};
        choose_air(2, le16_at(params, 15), &air);
        std::vector<uint8_t> p = {sync.refuse};
        put16(p, c.sync_handle);
        p.push_back(air.interval);
        p.push_back(air.window);
        put16(p, air.length);
        put16(p, air.length);
        sync.refuse = 0;
        phone.send_event(EVT_SYNC_CHANGED, p);
        return;
    }
    if (handle != c.handle || !phone.link_up()) {
        command_status(phone, OP_SETUP_SYNC, STATUS_UNKNOWN_CONNECTION);
        phone.problem("synchronous set-up on handle " + std::to_string(handle));
        return;
    }
    if (phone.link_mode() != 0 || sync.up) {
        // This controller sets up voice only on an active link, one at a time.
        command_status(phone, OP_SETUP_SYNC, STATUS_DISALLOWED);
        phone.problem(sync.up ? "a second synchronous link" : "synchronous set-up on a sniffing link");
        return;
    }
    command_status(phone, OP_SETUP_SYNC, 0);
    uint16_t packet_types = le16_at(params, 15);
    // Only SCO packet types: a SCO link; else the phone's peer takes eSCO.
    uint8_t wanted = (packet_types & 0x03F8) == 0x03C0 ? 0 : 2;
    AirChoice air;
    if (sync.refuse != 0 || !choose_air(wanted, packet_types, &air)) {
        uint8_t status = sync.refuse != 0 ? sync.refuse : STATUS_UNSUPPORTED_FEATURE;
        sync.refuse = 0;
        sync_complete(phone, status, wanted, {0, 0, 0, 0}, 0);
        return;
    }
    sync_complete(phone, 0, air.link_type, air, air_mode(le16_at(params, 12)));
}

}  // namespace

bool answer_sync_command(ScriptedPhone &phone, uint16_t opcode, const std::vector<uint8_t> &params)
{
    const PhoneConfig &c = phone.config();
    SyncLinkState &sync = phone.sync();
    const bool on_sync_handle = params.size() >= 2 && (le16_at(params, 0) & 0x0FFF) == c.sync_handle;
    switch (opcode) {
    case OP_ACCEPT_SYNC:
        if (!for_phone_addr(phone, params))
            return false;
        answer_accept(phone, params);
        return true;
    case OP_REJECT_SYNC:
    case OP_REJECT_CONNECTION:
        if (!for_phone_addr(phone, params) || !sync.requested)
            return false;
        answer_reject(phone, opcode, params.size() >= 7 ? params[6] : 0x0F);
        return true;
    case OP_SETUP_SYNC:
        if (params.size() < 17)
            return false;
        answer_setup(phone, params);
        return true;
    case OP_CHANGE_PACKET_TYPE: {  // new packet types for a SCO link
        if (!on_sync_handle || params.size() < 4)
            return false;
        command_status(phone, opcode, sync.up ? 0 : STATUS_UNKNOWN_CONNECTION);
        if (!sync.up)
            return true;
        std::vector<uint8_t> p = {sync.refuse, params[0], params[1], params[2], params[3]};
        sync.refuse = 0;
        phone.send_event(EVT_PACKET_TYPE_CHANGED, p);
        return true;
    }
    case OP_DISCONNECT:
        if (!on_sync_handle)
            return false;
        command_status(phone, opcode, sync.up ? 0 : STATUS_UNKNOWN_CONNECTION);
        if (sync.up)
            phone.send_event(EVT_DISCONNECTION_COMPLETE,
                             {0, (uint8_t)c.sync_handle, (uint8_t)(c.sync_handle >> 8), REASON_LOCAL_HOST});
        return true;
    default:
        return false;
    }
}

namespace {

// ---- what the phone sends ----

// Connection Request for a synchronous link: link type 0 SCO or 2 eSCO.
void send_sync_request(ScriptedPhone &phone, const Step &s)
{
    SyncLinkState &sync = phone.sync();
    uint8_t addr_xor = (uint8_t)step_arg(s, "addr_xor", 0);  // another device's request
    sync.requested = addr_xor == 0;
    sync.request_type = (uint8_t)step_arg(s, "link_type", 2);
    std::vector<uint8_t> p = phone.addr_bytes();
    p[0] ^= addr_xor;
    uint32_t cod = step_arg(s, "class", phone.config().class_of_device);
    p.insert(p.end(), {(uint8_t)cod, (uint8_t)(cod >> 8), (uint8_t)(cod >> 16), sync.request_type});
    phone.send_event(EVT_CONNECTION_REQUEST, p);
}

// A Synchronous Connection Complete of the step's own making (out of turn,
// for another address, a failed link).
void send_sync_complete(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> p = {(uint8_t)step_arg(s, "status", 0)};
    put16(p, (uint16_t)step_arg(s, "handle", phone.config().sync_handle));
    std::vector<uint8_t> a = phone.addr_bytes();
    a[0] ^= (uint8_t)step_arg(s, "addr_xor", 0);
    p.insert(p.end(), a.begin(), a.end());
    p.push_back((uint8_t)step_arg(s, "link_type", 2));
    p.push_back((uint8_t)step_arg(s, "interval", 12));
    p.push_back((uint8_t)step_arg(s, "window", 2));
    put16(p, (uint16_t)step_arg(s, "length", 60));
    put16(p, (uint16_t)step_arg(s, "length", 60));
    p.push_back((uint8_t)step_arg(s, "air_mode", 2));
    phone.send_event(EVT_SYNC_COMPLETE, p);
}

// The peer changed the eSCO link's parameters.
void send_sync_changed(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> p = {(uint8_t)step_arg(s, "status", 0)};
    put16(p, (uint16_t)step_arg(s, "handle", phone.config().sync_handle));
    p.push_back((uint8_t)step_arg(s, "interval", 6));
    p.push_back((uint8_t)step_arg(s, "window", 2));
    put16(p, (uint16_t)step_arg(s, "length", 30));
    put16(p, (uint16_t)step_arg(s, "length", 30));
    phone.send_event(EVT_SYNC_CHANGED, p);
}

void send_packet_type_changed(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> p = {(uint8_t)step_arg(s, "status", 0)};
    put16(p, (uint16_t)step_arg(s, "handle", phone.config().sync_handle));
    put16(p, (uint16_t)step_arg(s, "packet_type", 0x0080));
    phone.send_event(EVT_PACKET_TYPE_CHANGED, p);
}

// The phone ends the synchronous link.
void send_sync_disconnection(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> p = {(uint8_t)step_arg(s, "status", 0)};
    put16(p, (uint16_t)step_arg(s, "handle", phone.config().sync_handle));
    p.push_back((uint8_t)step_arg(s, "reason", 0x13));
    phone.send_event(EVT_DISCONNECTION_COMPLETE, p);
}

// SCO data: count packets of the controller's packet size, the step's data
// repeated over each (a running count without data).
void send_sco_data(ScriptedPhone &phone, const Step &s)
{
    uint32_t count = step_arg(s, "count", 1);
    uint32_t length = step_arg(s, "length", phone.config().sco_packet_bytes);
    uint8_t counter = 0;
    for (uint32_t n = 0; n < count; n++) {
        std::vector<uint8_t> d(length);
        for (uint32_t i = 0; i < length; i++)
            d[i] = s.data.empty() ? counter++ : s.data[i % s.data.size()];
        phone.send_sco(d);
    }
}

// The phone's side chooses sniff (or active) on the ACL link.
void send_mode_change(ScriptedPhone &phone, const Step &s)
{
    uint16_t h = phone.config().handle;
    uint16_t interval = (uint16_t)step_arg(s, "interval", 0x0320);
    uint8_t mode = (uint8_t)step_arg(s, "mode", 2);
    phone.send_event(EVT_MODE_CHANGE,
                     {0, (uint8_t)h, (uint8_t)(h >> 8), mode, mode ? (uint8_t)interval : (uint8_t)0,
                      mode ? (uint8_t)(interval >> 8) : (uint8_t)0});
}

// ---- what the phone expects ----

uint16_t command_handle(const HciPacket &p) { return le16_at(p.bytes, 3) & 0x0FFF; }

// Fields of the command parameters the step may name: name, offset, width.
struct Field {
    const char *name;
    size_t offset;
    unsigned width;
};

Match check_fields(const Step &s, const HciPacket &p, const Field *fields, size_t count, std::string *why)
{
    for (size_t i = 0; i < count; i++) {
        auto it = s.args.find(fields[i].name);
        if (it == s.args.end())
            continue;
        size_t at = 3 + fields[i].offset;
        uint32_t got = fields[i].width == 4 ? le32(p.bytes, at)
                       : fields[i].width == 2 ? le16_at(p.bytes, at)
                       : at < p.bytes.size() ? p.bytes[at] : 0xFFFFFFFFu;
        if (got != it->second) {
            *why = std::string(fields[i].name) + " " + std::to_string(got) + ", expected " +
                   std::to_string(it->second);
            return Match::wrong;
        }
    }
    return Match::ok;
}

// Args that tell the controller how to answer what the step matched.
void take_answer_args(ScriptedPhone &phone, const Step &s)
{
    SyncLinkState &sync = phone.sync();
    sync.report_interval = (int)step_arg(s, "report_interval", (uint32_t)-1);
    sync.refuse = (uint8_t)step_arg(s, "refuse", 0);
    sync.refuse_command = (uint8_t)step_arg(s, "refuse_command", 0);
}

const Field accept_fields[] = {
    {"tx_bandwidth", 6, 4}, {"rx_bandwidth", 10, 4}, {"latency", 14, 2},
    {"voice", 16, 2},       {"effort", 18, 1},       {"packet_types", 19, 2},
};

Match expect_accept_sync(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    if ((is_command(p, OP_REJECT_SYNC) || is_command(p, OP_REJECT_CONNECTION)) && addr_is_phone(phone, p) &&
        phone.sync().requested) {
        *why = "the host rejected the synchronous link";
        return Match::wrong;
    }
    if (!is_command(p, OP_ACCEPT_SYNC) || !addr_is_phone(phone, p))
        return Match::other;
    take_answer_args(phone, s);
    return check_fields(s, p, accept_fields, sizeof accept_fields / sizeof accept_fields[0], why);
}

Match expect_reject_sync(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    if (is_command(p, OP_ACCEPT_SYNC) && addr_is_phone(phone, p)) {
        *why = "the host accepted the synchronous link";
        return Match::wrong;
    }
    if ((!is_command(p, OP_REJECT_SYNC) && !is_command(p, OP_REJECT_CONNECTION)) || !addr_is_phone(phone, p))
        return Match::other;
    const Field f[] = {{"reason", 6, 1}};
    return check_fields(s, p, f, 1, why);
}

const Field setup_fields[] = {
    {"tx_bandwidth", 2, 4}, {"rx_bandwidth", 6, 4}, {"latency", 10, 2},
    {"voice", 12, 2},       {"effort", 14, 1},      {"packet_types", 15, 2},
};

// A set-up on the ACL handle, or with "renegotiation" on the synchronous one.
Match expect_setup_sync(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    if (!is_command(p, OP_SETUP_SYNC))
        return Match::other;
    bool renegotiation = step_arg(s, "renegotiation", 0) != 0;
    uint16_t want = renegotiation ? phone.config().sync_handle : phone.config().handle;
    if (command_handle(p) != want) {
        *why = "set-up on handle " + std::to_string(command_handle(p)) + ", expected " + std::to_string(want);
        return Match::wrong;
    }
    take_answer_args(phone, s);
    return check_fields(s, p, setup_fields, sizeof setup_fields / sizeof setup_fields[0], why);
}

Match expect_change_packet_type(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    if (!is_command(p, OP_CHANGE_PACKET_TYPE) || command_handle(p) != phone.config().sync_handle)
        return Match::other;
    take_answer_args(phone, s);
    const Field f[] = {{"packet_type", 2, 2}};
    return check_fields(s, p, f, 1, why);
}

Match expect_sync_disconnect(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    if (!is_command(p, OP_DISCONNECT) || command_handle(p) != phone.config().sync_handle)
        return Match::other;
    const Field f[] = {{"reason", 2, 1}};
    return check_fields(s, p, f, 1, why);
}

Match expect_exit_sniff(ScriptedPhone &phone, const Step &, const HciPacket &p, std::string *)
{
    return is_command(p, OP_EXIT_SNIFF) && handle_is_phone(phone, p) ? Match::ok : Match::other;
}

// One SCO packet of the host; its data when the step gives some (the
// phone itself checks handle and length).
Match expect_sco_data(ScriptedPhone &, const Step &s, const HciPacket &p, std::string *why)
{
    if (p.type != TYPE_SCO)
        return Match::other;
    std::vector<uint8_t> data(p.bytes.begin() + 3, p.bytes.end());
    if (!s.data.empty() && data != s.data) {
        *why = "SCO data differ (" + std::to_string(data.size()) + " bytes)";
        return Match::wrong;
    }
    return Match::ok;
}

const StepKind sco_kinds[] = {
    {"sync_connection_request", send_sync_request, nullptr},
    {"accept_sync_connection", nullptr, expect_accept_sync},
    {"reject_sync_connection", nullptr, expect_reject_sync},
    {"setup_sync_connection", nullptr, expect_setup_sync},
    {"change_packet_type", nullptr, expect_change_packet_type},
    {"sync_complete", send_sync_complete, nullptr},
    {"sync_changed", send_sync_changed, nullptr},
    {"packet_type_changed", send_packet_type_changed, nullptr},
    {"sync_disconnection", send_sync_disconnection, nullptr},
    {"sync_disconnect", nullptr, expect_sync_disconnect},
    {"sco_data", send_sco_data, expect_sco_data},
    {"mode_change", send_mode_change, nullptr},
    {"exit_sniff_mode", nullptr, expect_exit_sniff},
};

}  // namespace

const StepTable sco_steps = {sco_kinds, sizeof sco_kinds / sizeof sco_kinds[0]};

Script sco_script(const std::string &name)
{
    // The phone pages the head unit, asks for an eSCO link, which the head
    // unit accepts with its voice parameters, takes three SCO packets of the
    // head unit and answers with three (its SCO data, unreliable, would
    // overtake the completion the head unit has not yet taken), then ends
    // the link.
    if (name == "esco_incoming") {
        Script s = phone_script("incoming");
        Script esco = {
            {Step::send, "sync_connection_request", {{"link_type", 2}}, {}},
            {Step::expect, "accept_sync_connection",
             {{"tx_bandwidth", 8000}, {"rx_bandwidth", 8000}, {"latency", 10}, {"voice", 0x0060},
              {"effort", 0xFF}, {"packet_types", 0x038F}}, {}},
            {Step::expect, "sco_data", {}, {}},
            {Step::expect, "sco_data", {}, {}},
            {Step::expect, "sco_data", {}, {}},
            {Step::send, "sco_data", {{"count", 3}}, {}},
            {Step::send, "sync_disconnection", {{"reason", 0x13}}, {}},
        };
        s.insert(s.end(), esco.begin(), esco.end());
        return s;
    }
    return {};
}

}  // namespace sim
