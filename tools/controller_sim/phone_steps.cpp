// Link-level step kinds of the scripted phone and the list of step tables.
#include "phone_steps.h"

#include <string.h>

#include <algorithm>
#include <map>
#include <utility>

#include "sim_wire.h"

namespace sim {

namespace {

// ---- what the phone sends ----

void send_connection_request(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> p = phone.addr_bytes();
    uint32_t cod = step_arg(s, "class", phone.config().class_of_device);
    p.insert(p.end(), {(uint8_t)cod, (uint8_t)(cod >> 8), (uint8_t)(cod >> 16), 1});
    phone.send_event(0x04, p);
}

void send_disconnection(ScriptedPhone &phone, const Step &s)
{
    uint16_t h = phone.config().handle;
    phone.send_event(0x05, {0, (uint8_t)h, (uint8_t)(h >> 8), (uint8_t)step_arg(s, "reason", 0x13)});
}

void send_acl(ScriptedPhone &phone, const Step &s)
{
    phone.send_acl((uint16_t)step_arg(s, "flags", 0x2000), s.data);
}

// One L2CAP frame in one ACL packet: length, channel, then the data.
void send_frame(ScriptedPhone &phone, const Step &s)
{
    uint16_t cid = (uint16_t)step_arg(s, "cid", 0x0040);
    std::vector<uint8_t> f(4 + s.data.size());
    f[0] = (uint8_t)s.data.size();
    f[1] = (uint8_t)(s.data.size() >> 8);
    f[2] = (uint8_t)cid;
    f[3] = (uint8_t)(cid >> 8);
    std::copy(s.data.begin(), s.data.end(), f.begin() + 4);
    phone.send_acl(0x2000, f);
}

// ---- what the phone expects ----

Match expect_accept(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    if (is_command(p, 0x040A) && addr_is_phone(phone, p)) {
        *why = "the host rejected the connection";
        return Match::wrong;
    }
    if (!is_command(p, 0x0409) || !addr_is_phone(phone, p))
        return Match::other;
    return check_byte(s, p, "role", 6, why);
}

Match expect_reject(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    if (is_command(p, 0x0409) && addr_is_phone(phone, p)) {
        *why = "the host accepted the connection";
        return Match::wrong;
    }
    if (!is_command(p, 0x040A) || !addr_is_phone(phone, p))
        return Match::other;
    return check_byte(s, p, "reason", 6, why);
}

Match expect_create_connection(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    if (!is_command(p, 0x0405) || !addr_is_phone(phone, p))
        return Match::other;
    // A status ends the page: 0x06 when the phone lost the key the host's
    // controller authenticates with during set-up.
    if (s.args.count("status"))
        phone.fail_next_page((uint8_t)step_arg(s, "status", 0));
    return check_byte(s, p, "allow_role_switch", 12, why);
}

Match expect_ext_features(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    if (!is_command(p, 0x041C) || !handle_is_phone(phone, p))
        return Match::other;
    return check_byte(s, p, "page", 2, why);
}

Match expect_disconnect(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    if (!is_command(p, 0x0406) || !handle_is_phone(phone, p))
        return Match::other;
    return check_byte(s, p, "reason", 2, why);
}

Match expect_sniff(ScriptedPhone &phone, const Step &, const HciPacket &p, std::string *)
{
    return is_command(p, 0x0803) && handle_is_phone(phone, p) ? Match::ok : Match::other;
}

// A whole L2CAP frame on a channel; its data when the step gives some.
Match expect_frame(ScriptedPhone &, const Step &s, const HciPacket &p, std::string *why)
{
    if (p.type != TYPE_ACL || p.bytes.size() < 8)
        return Match::other;
    uint16_t cid = le16_at(p.bytes, 6);
    if (cid != step_arg(s, "cid", 0x0040))
        return Match::other;
    std::vector<uint8_t> data(p.bytes.begin() + 8, p.bytes.end());
    if (!s.data.empty() && data != s.data) {
        *why = "frame data differs (" + std::to_string(data.size()) + " bytes)";
        return Match::wrong;
    }
    return Match::ok;
}

// When each waiting pause began, by phone and step.
std::map<std::pair<uint64_t, const Step *>, double> pause_starts;

Match expect_pause(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    if (expect_disconnect(phone, s, p, why) == Match::other)
        return Match::other;
    *why = "host dropped the link while the phone's user had not answered";
    return Match::wrong;
}

bool tick_pause(ScriptedPhone &phone, const Step &s, double now_s)
{
    auto key = std::make_pair(phone.serial(), &s);
    auto it = pause_starts.emplace(key, now_s).first;
    if (now_s - it->second < step_arg(s, "ms", 1000) / 1000.0)
        return false;
    pause_starts.erase(it);
    return true;
}

const StepKind link_kinds[] = {
    {"connection_request", send_connection_request, nullptr},
    {"accept_connection", nullptr, expect_accept},
    {"reject_connection", nullptr, expect_reject},
    {"create_connection", nullptr, expect_create_connection},
    {"read_remote_ext_features", nullptr, expect_ext_features},
    {"disconnection", send_disconnection, nullptr},
    {"disconnect", nullptr, expect_disconnect},
    {"sniff_mode", nullptr, expect_sniff},
    {"acl", send_acl, nullptr},
    {"frame", send_frame, expect_frame},
    {"pause", nullptr, expect_pause, tick_pause},
};

}  // namespace

bool is_command(const HciPacket &p, uint16_t opcode)
{
    return p.type == TYPE_HCI_COMMAND && le16_at(p.bytes, 0) == opcode;
}

bool addr_is_phone(ScriptedPhone &phone, const HciPacket &p)
{
    return p.bytes.size() >= 9 && memcmp(p.bytes.data() + 3, phone.config().addr, 6) == 0;
}

bool handle_is_phone(ScriptedPhone &phone, const HciPacket &p)
{
    return (le16_at(p.bytes, 3) & 0x0FFF) == phone.config().handle;
}

Match check_byte(const Step &s, const HciPacket &p, const char *arg, size_t offset, std::string *why)
{
    auto it = s.args.find(arg);
    if (it == s.args.end())
        return Match::ok;
    uint32_t got = 3 + offset < p.bytes.size() ? p.bytes[3 + offset] : 0xFFFFFFFFu;
    if (got == it->second)
        return Match::ok;
    *why = std::string(arg) + " " + std::to_string(got) + ", expected " + std::to_string(it->second);
    return Match::wrong;
}

const StepTable link_steps = {link_kinds, sizeof link_kinds / sizeof link_kinds[0]};

namespace {

const StepTable *const step_tables[] = {
    &link_steps,
    &l2cap_steps,
    &rfcomm_steps,
    &sdp_steps,
    &pairing_steps,
    &sco_steps,
    &inquiry_steps,
    &avdtp_steps,
    &avrcp_steps,
    &ag_steps,
    &ag_call_steps,
    &pbap_steps,
    &spp_steps,
};

}  // namespace

const StepKind *find_step_kind(const std::string &name)
{
    for (const StepTable *t : step_tables)
        for (size_t i = 0; i < t->count; i++)
            if (name == t->kinds[i].name)
                return &t->kinds[i];
    return nullptr;
}

Script l2cap_incoming_channel(uint16_t psm, uint16_t phone_cid)
{
    return {
        {Step::send, "l2cap_connect_req", {{"psm", psm}, {"scid", phone_cid}}, {}},
        {Step::expect, "l2cap_connect_rsp", {{"result", 1}, {"status", 2}}, {}},
        {Step::expect, "l2cap_connect_rsp", {{"result", 0}}, {}},
        {Step::expect, "l2cap_config_req", {}, {}},
        {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::send, "l2cap_config_req", {{"mtu", 672}}, {}},
        {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
    };
}

Script l2cap_incoming_channel_phone_first(uint16_t psm, uint16_t phone_cid, uint32_t mtu)
{
    return {
        {Step::send, "l2cap_connect_req", {{"psm", psm}, {"scid", phone_cid}}, {}},
        {Step::expect, "l2cap_connect_rsp", {{"result", 1}, {"status", 2}}, {}},
        {Step::expect, "l2cap_connect_rsp", {{"result", 0}}, {}},
        {Step::send, "l2cap_config_req", {{"mtu", mtu}}, {}},
        {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::expect, "l2cap_config_req", {}, {}},
        {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
    };
}

Script phone_script(const std::string &name)
{
    // The phone pages the head unit, which reads its features.
    if (name == "incoming")
        return {
            {Step::send, "connection_request", {}, {}},
            {Step::expect, "accept_connection", {{"role", 1}}, {}},
            {Step::expect, "read_remote_ext_features", {{"page", 1}}, {}},
        };
    // The head unit pages the phone.
    if (name == "outgoing")
        return {
            {Step::expect, "create_connection", {}, {}},
            {Step::expect, "read_remote_ext_features", {{"page", 1}}, {}},
        };
    // The phone pages the head unit and opens a channel on the test PSM:
    // configuration both ways, data both ways, Echo, then it disconnects and
    // the idle link is closed by the head unit.
    if (name == "l2cap_incoming") {
        Script s = phone_script("incoming");
        const Script open = l2cap_incoming_channel(0x1001, 0x0041);
        s.insert(s.end(), open.begin(), open.end());
        Script l2cap = {
            {Step::send, "frame", {{"cid", 0x0040}}, {'p', 'i', 'n', 'g'}},
            {Step::expect, "frame", {{"cid", 0x0041}}, {'p', 'i', 'n', 'g'}},
            {Step::send, "l2cap_echo_req", {}, {'h', 'i'}},
            {Step::expect, "l2cap_echo_rsp", {}, {'a', 'c', 'k', '!'}},
            {Step::send, "l2cap_info_req", {{"type", 1}}, {}},
            {Step::expect, "l2cap_info_rsp", {{"type", 1}, {"result", 0}, {"value", 670}}, {}},
            {Step::send, "l2cap_disconnect_req", {}, {}},
            {Step::expect, "l2cap_disconnect_rsp", {}, {}},
            {Step::expect, "disconnect", {{"reason", 0x13}}, {}},
        };
        s.insert(s.end(), l2cap.begin(), l2cap.end());
        return s;
    }
    // The phone pages the head unit, opens PSM 3 and an RFCOMM multiplexer,
    // negotiates credit flow for server channel 1, opens it and sends a
    // line with credits; the head unit's user echoes it back.
    if (name == "rfcomm_incoming") {
        Script s = phone_script("incoming");
        const Script open = l2cap_incoming_channel_phone_first(3, 0x0041, 132);
        s.insert(s.end(), open.begin(), open.end());
        Script rfcomm = {
            {Step::send, "rfcomm_sabm", {{"dlci", 0}}, {}},
            {Step::expect, "rfcomm_ua", {{"dlci", 0}}, {}},
            {Step::send, "rfcomm_pn", {{"channel", 2}, {"cl", 0xF0}, {"k", 7}}, {}},
            {Step::expect, "rfcomm_pn", {{"command", 0}, {"cl", 0xE0}}, {}},
            {Step::send, "rfcomm_sabm", {{"dlci", 2}}, {}},
            {Step::expect, "rfcomm_ua", {{"dlci", 2}}, {}},
            {Step::send, "rfcomm_msc", {{"channel", 2}}, {}},
            {Step::expect, "rfcomm_msc", {{"command", 0}}, {}},
            {Step::send, "rfcomm_uih", {{"dlci", 2}, {"credits", 5}}, {'A', 'T', '\r'}},
            {Step::expect, "rfcomm_uih", {{"dlci", 2}}, {'A', 'T', '\r'}},
            {Step::send, "rfcomm_disc", {{"dlci", 2}}, {}},
            {Step::expect, "rfcomm_ua", {{"dlci", 2}}, {}},
            {Step::send, "rfcomm_disc", {{"dlci", 0}}, {}},
            {Step::expect, "rfcomm_ua", {{"dlci", 0}}, {}},
            {Step::expect, "l2cap_disconnect_req", {}, {}},
        };
        s.insert(s.end(), rfcomm.begin(), rfcomm.end());
        return s;
    }
    // The head unit pages the phone, opens PSM 3 and a multiplexer on it,
    // negotiates credit flow for the phone's server channel 3 (DLCI 6),
    // opens it and exchanges modem status both ways; its line comes first,
    // then the phone's line with credits is echoed. The phone closes the
    // DLC and the multiplexer; the head unit closes PSM 3. As the responder
    // the phone sends its commands and data with C/R 0.
    if (name == "rfcomm_outgoing") {
        Script s = phone_script("outgoing");
        Script rfcomm = {
            {Step::expect, "l2cap_connect_req", {{"psm", 3}}, {}},
            {Step::send, "l2cap_connect_rsp", {{"result", 0}}, {}},
            {Step::expect, "l2cap_config_req", {}, {}},
            {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
            {Step::send, "l2cap_config_req", {{"mtu", 132}}, {}},
            {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
            {Step::expect, "rfcomm_sabm", {{"dlci", 0}}, {}},
            {Step::send, "rfcomm_ua", {{"dlci", 0}}, {}},
            {Step::expect, "rfcomm_pn", {{"command", 1}, {"cl", 0xF0}}, {}},
            {Step::send, "rfcomm_pn", {{"command", 0}, {"cr", 0}, {"channel", 6}, {"cl", 0xE0}, {"k", 7}}, {}},
            {Step::expect, "rfcomm_sabm", {{"dlci", 6}}, {}},
            {Step::send, "rfcomm_ua", {{"dlci", 6}}, {}},
            {Step::expect, "rfcomm_msc", {{"command", 1}}, {}},
            {Step::expect, "rfcomm_uih", {{"dlci", 6}}, {'h', 'e', 'l', 'l', 'o', '\r'}},
            {Step::send, "rfcomm_msc", {{"command", 0}, {"cr", 0}, {"channel", 6}}, {}},
            {Step::send, "rfcomm_msc", {{"command", 1}, {"cr", 0}, {"channel", 6}}, {}},
            {Step::expect, "rfcomm_msc", {{"command", 0}}, {}},
            {Step::send, "rfcomm_uih", {{"dlci", 6}, {"cr", 0}, {"credits", 5}}, {'A', 'T', '\r'}},
            {Step::expect, "rfcomm_uih", {{"dlci", 6}, {"credits", 1}}, {'A', 'T', '\r'}},
            {Step::send, "rfcomm_disc", {{"dlci", 6}, {"cr", 0}}, {}},
            {Step::expect, "rfcomm_ua", {{"dlci", 6}}, {}},
            {Step::send, "rfcomm_disc", {{"dlci", 0}, {"cr", 0}}, {}},
            {Step::expect, "rfcomm_ua", {{"dlci", 0}}, {}},
            {Step::expect, "l2cap_disconnect_req", {}, {}},
        };
        s.insert(s.end(), rfcomm.begin(), rfcomm.end());
        return s;
    }
    // The phone pages the head unit as an A2DP source, pairs, opens the AVDTP
    // signalling channel, finds the head unit's sink, sets an SBC
    // configuration, opens the stream and its media channel, starts it and
    // sends media packets; the one beyond the sink first asks bit pools up
    // to 53 and is refused.
    if (name == "a2dp_source" || name == "a2dp_source_beyond_the_sink") {
        // Paired and encrypted first: the head unit wants both on PSM 25.
        Script s = pairing_script("ssp_pairing_by_phone");
        const Script signalling = l2cap_incoming_channel(25, 0x0041);
        const Script avdtp =
            a2dp_source_signalling(l2cap_incoming_channel(25, 0x0042), name == "a2dp_source_beyond_the_sink");
        s.insert(s.end(), signalling.begin(), signalling.end());
        s.insert(s.end(), avdtp.begin(), avdtp.end());
        return s;
    }
    if (Script s = avrcp_target_script(name); !s.empty())
        return s;
    if (Script s = a2dp_source_script(name); !s.empty())
        return s;
    if (Script s = pairing_script(name); !s.empty())
        return s;
    if (Script s = inquiry_script(name); !s.empty())
        return s;
    if (Script s = spp_script(name); !s.empty())
        return s;
    if (Script s = hfp_ag_script(name); !s.empty())
        return s;
    if (Script s = hfp_call_script(name); !s.empty())
        return s;
    return sco_script(name);
}

}  // namespace sim
