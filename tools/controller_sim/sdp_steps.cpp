// SDP step kinds of the scripted phone, written from the Service Discovery
// Protocol chapter of the Bluetooth core specification: a PDU is {PDU ID,
// transaction ID, parameter length, parameters}, big-endian, carried whole in
// one B-frame of the SDP channel.
//
// "sdp_pdu" sends a PDU whose parameters are the step's data; without a
// "tid" arg an answer reuses the transaction ID of the host's last PDU. As an
// expectation it checks the host's PDU: its own length fields, the "pdu" and
// "tid" args, and for responses the "count" (records or attribute bytes in
// this PDU), "total" (records in all), "error" and "cont" (continuation state
// as a big-endian number, 0 for none) args.
#include <map>

#include "phone_steps.h"
#include "sim_wire.h"

namespace sim {

namespace {

std::map<const ScriptedPhone *, uint16_t> host_tids;

uint16_t be16(const std::vector<uint8_t> &b, size_t at)
{
    return at + 1 < b.size() ? (uint16_t)(b[at] << 8 | b[at + 1]) : 0;
}

void send_pdu(ScriptedPhone &phone, const Step &s)
{
    uint16_t tid = (uint16_t)step_arg(s, "tid", host_tids[&phone]);
    std::vector<uint8_t> f;
    size_t n = 5 + s.data.size();
    f = {(uint8_t)n, (uint8_t)(n >> 8)};
    uint16_t cid = (uint16_t)step_arg(s, "dcid", l2cap_host_cid(phone));
    f.push_back((uint8_t)cid);
    f.push_back((uint8_t)(cid >> 8));
    f.push_back((uint8_t)step_arg(s, "pdu", 0x02));
    f.push_back((uint8_t)(tid >> 8));
    f.push_back((uint8_t)tid);
    f.push_back((uint8_t)(s.data.size() >> 8));
    f.push_back((uint8_t)s.data.size());
    f.insert(f.end(), s.data.begin(), s.data.end());
    phone.send_acl(0x2000, f);
}

bool arg_is(const Step &s, const char *name, uint32_t got, std::string *why)
{
    auto it = s.args.find(name);
    if (it == s.args.end() || it->second == got)
        return true;
    *why = std::string(name) + " " + std::to_string(got) + ", expected " + std::to_string(it->second);
    return false;
}

Match expect_pdu(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    // ACL header (4), L2CAP header (4), then the PDU.
    if (p.type != TYPE_ACL || p.bytes.size() < 8 || le16_at(p.bytes, 6) != step_arg(s, "scid", 0x0041))
        return Match::other;
    std::vector<uint8_t> pdu(p.bytes.begin() + 8, p.bytes.end());
    if (pdu.size() < 5 || be16(pdu, 3) != pdu.size() - 5) {
        *why = "SDP parameter length does not match the frame";
        return Match::wrong;
    }
    host_tids[&phone] = be16(pdu, 1);
    std::vector<uint8_t> params(pdu.begin() + 5, pdu.end());
    if (!arg_is(s, "pdu", pdu[0], why) || !arg_is(s, "tid", be16(pdu, 1), why))
        return Match::wrong;
    if (!s.data.empty() && params != s.data) {
        *why = "SDP parameters differ";
        return Match::wrong;
    }
    size_t cont_at = 0;
    switch (pdu[0]) {
    case 0x01:
        return arg_is(s, "error", be16(params, 0), why) ? Match::ok : Match::wrong;
    case 0x03:
        if (!arg_is(s, "total", be16(params, 0), why) || !arg_is(s, "count", be16(params, 2), why))
            return Match::wrong;
        cont_at = 4 + be16(params, 2) * 4u;
        break;
    case 0x05:
    case 0x07:
        if (!arg_is(s, "count", be16(params, 0), why))
            return Match::wrong;
        cont_at = 2 + be16(params, 0);
        break;
    default:
        return Match::ok;
    }
    if (cont_at >= params.size() || cont_at + 1 + params[cont_at] != params.size()) {
        *why = "continuation state does not end the PDU";
        return Match::wrong;
    }
    uint32_t cont = 0;
    for (size_t i = 0; i < params[cont_at] && i < 4; i++)
        cont = cont << 8 | params[cont_at + 1 + i];
    return arg_is(s, "cont", cont, why) ? Match::ok : Match::wrong;
}

const StepKind sdp_kinds[] = {
    {"sdp_pdu", send_pdu, expect_pdu},
};

}  // namespace

const StepTable sdp_steps = {sdp_kinds, sizeof sdp_kinds / sizeof sdp_kinds[0]};

}  // namespace sim
