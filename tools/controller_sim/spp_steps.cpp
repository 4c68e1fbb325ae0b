// Serial Port Profile step kinds of the scripted phone, written from the
// Serial Port Profile and the SDP and RFCOMM chapters of the core
// specification. As a device that starts the link the phone finds the head
// unit's serial service by its 128-bit UUID with a ServiceSearchAttribute
// request, takes the RFCOMM server channel from the record's protocol
// descriptor list and opens, uses and closes that channel's DLC (DLCI =
// 2 x channel). As the accepting device it offers one serial service
// record of its own (a 128-bit UUID on an RFCOMM channel) and answers the
// head unit's SDP requests for it.
//
// spp_search: send a ServiceSearchAttribute request for the UUID in data.
// spp_record: expect its response; the record with the UUID gives the channel.
// spp_pn, spp_sabm, spp_msc, spp_data, spp_disc: RFCOMM frames on the found
//   channel's DLC ("channel" names another); spp_ua, spp_data, spp_msc,
//   spp_disc, spp_pn also as expectations. Expected data passes over the
//   frames that only give credits.
// spp_sdp_answer: expect an SDP request of the head unit and answer it from
//   the offered record (UUID in data, "channel", "handle"); spp_sdp_server
//   answers them all until the host's L2CAP disconnect request.
#include <algorithm>
#include <map>
#include <string>

#include "phone_steps.h"
#include "sim_wire.h"

namespace sim {

namespace {

std::map<const ScriptedPhone *, uint8_t> found_channels;

// A search under way: its request without the continuation state, and the
// attribute bytes of the fragments so far.
struct Search {
    std::vector<uint8_t> request;
    std::vector<uint8_t> lists;
    uint16_t tid = 0;
};
std::map<const ScriptedPhone *, Search> searches;

void put16be(std::vector<uint8_t> &b, uint32_t v)
{
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

void put32be(std::vector<uint8_t> &b, uint32_t v)
{
    put16be(b, v >> 16);
    put16be(b, v);
}

uint16_t be16(const std::vector<uint8_t> &b, size_t at)
{
    return at + 1 < b.size() ? (uint16_t)(b[at] << 8 | b[at + 1]) : 0;
}

uint32_t be32(const std::vector<uint8_t> &b, size_t at) { return (uint32_t)be16(b, at) << 16 | be16(b, at + 2); }

// A data element sequence around the bytes.
std::vector<uint8_t> seq(const std::vector<uint8_t> &inner)
{
    std::vector<uint8_t> s;
    if (inner.size() < 256) {
        s = {0x35, (uint8_t)inner.size()};
    } else {
        s = {0x36};
        put16be(s, inner.size());
    }
    s.insert(s.end(), inner.begin(), inner.end());
    return s;
}

// Header length and value length of the element at `at`; false when it
// runs past the end.
bool element(const std::vector<uint8_t> &b, size_t at, size_t *header, size_t *length)
{
    if (at >= b.size())
        return false;
    const uint8_t type = b[at] >> 3, size = b[at] & 7;
    if (type == 0) {
        *header = 1;
        *length = 0;
    } else if (size < 5) {
        *header = 1;
        *length = (size_t)1 << size;
    } else {
        const size_t n = size == 5 ? 1 : size == 6 ? 2 : 4;
        if (at + n >= b.size())
            return false;
        size_t l = 0;
        for (size_t i = 0; i < n; i++)
            l = l << 8 | b[at + 1 + i];
        *header = 1 + n;
        *length = l;
    }
    return at + *header + *length <= b.size();
}

bool contains(const std::vector<uint8_t> &hay, const std::vector<uint8_t> &needle)
{
    if (needle.empty() || hay.size() < needle.size())
        return false;
    for (size_t i = 0; i + needle.size() <= hay.size(); i++)
        if (std::equal(needle.begin(), needle.end(), hay.begin() + i))
            return true;
    return false;
}

std::vector<uint8_t> uuid128_element(const std::vector<uint8_t> &uuid)
{
    std::vector<uint8_t> e = {0x1C};
    e.insert(e.end(), uuid.begin(), uuid.end());
    return e;
}

// The RFCOMM channel of a protocol descriptor list value: the uint8 after
// the RFCOMM UUID (0x0003); 0 when there is none.
uint8_t rfcomm_channel(const std::vector<uint8_t> &value)
{
    for (size_t i = 0; i + 4 < value.size(); i++)
        if (value[i] == 0x19 && value[i + 1] == 0x00 && value[i + 2] == 0x03 && value[i + 3] == 0x08)
            return value[i + 4];
    return 0;
}

// One record's attribute list (a sequence of id/value pairs): the channel
// when its class list holds the UUID, else 0.
// A UUID on the Bluetooth base (xxxx0000-0000-1000-8000-00805F9B34FB) may
// stand in a record in its 16-bit form; empty for another UUID.
std::vector<uint8_t> uuid16_form(const std::vector<uint8_t> &uuid)
{
    static const std::vector<uint8_t> base = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
    if (uuid.size() != 16 || uuid[0] != 0 || uuid[1] != 0 || !std::equal(base.begin(), base.end(), uuid.begin() + 4))
        return {};
    return {0x19, uuid[2], uuid[3]};
}

uint8_t record_channel(const std::vector<uint8_t> &rec, const std::vector<uint8_t> &uuid)
{
    size_t h, l;
    if (!element(rec, 0, &h, &l) || (rec[0] >> 3) != 6)
        return 0;
    bool has_class = false;
    uint8_t channel = 0;
    for (size_t at = h; at < h + l;) {
        size_t ih, il, vh, vl;
        if (!element(rec, at, &ih, &il) || il != 2 || !element(rec, at + ih + il, &vh, &vl))
            return 0;
        const uint16_t id = be16(rec, at + ih);
        const size_t v = at + ih + il;
        std::vector<uint8_t> value(rec.begin() + v, rec.begin() + v + vh + vl);
        if (id == 0x0001)
            has_class = contains(value, uuid128_element(uuid)) || contains(value, uuid16_form(uuid));
        if (id == 0x0004)
            channel = rfcomm_channel(value);
        at = v + vh + vl;
    }
    return has_class ? channel : 0;
}

// An SDP PDU on the phone's SDP channel.
void send_sdp(ScriptedPhone &phone, uint8_t pdu, uint16_t tid, const std::vector<uint8_t> &params)
{
    const StepKind *k = find_step_kind("sdp_pdu");
    k->send(phone, Step{Step::send, "sdp_pdu", {{"pdu", pdu}, {"tid", tid}}, params});
}

void send_search(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> params = seq(uuid128_element(s.data));
    put16be(params, step_arg(s, "max", 0xFFFF));
    const std::vector<uint8_t> all = {0x0A, 0x00, 0x00, 0xFF, 0xFF};
    std::vector<uint8_t> ids = seq(all);
    params.insert(params.end(), ids.begin(), ids.end());
    Search &search = searches[&phone];
    search = Search{params, {}, (uint16_t)step_arg(s, "tid", 0x5301)};
    params.push_back(0);  // no continuation
    send_sdp(phone, 0x06, search.tid, params);
}

// The host's SDP PDU in an ACL packet on a channel other than signalling.
bool take_sdp(const HciPacket &p, std::vector<uint8_t> *pdu, std::string *why, Match *m)
{
    *m = Match::other;
    if (p.type != TYPE_ACL || p.bytes.size() < 13 || le16_at(p.bytes, 6) == 0x0001)
        return false;
    pdu->assign(p.bytes.begin() + 8, p.bytes.end());
    (void)why;
    return be16(*pdu, 3) == pdu->size() - 5;  // else another channel's frame
}

Match expect_record(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    std::vector<uint8_t> pdu;
    Match m;
    if (!take_sdp(p, &pdu, why, &m) || pdu[0] != 0x07)
        return m;
    const std::vector<uint8_t> params(pdu.begin() + 5, pdu.end());
    const uint16_t count = be16(params, 0);
    if (2u + count + 1 > params.size() || 2u + count + 1 + params[2 + count] != params.size()) {
        *why = "the response is cut";
        return Match::wrong;
    }
    Search &search = searches[&phone];
    search.lists.insert(search.lists.end(), params.begin() + 2, params.begin() + 2 + count);
    if (params[2 + count] != 0) {
        // The server's MTU cut the answer: ask again with its continuation state.
        std::vector<uint8_t> again = search.request;
        again.insert(again.end(), params.begin() + 2 + count, params.end());
        send_sdp(phone, 0x06, ++search.tid, again);
        return Match::other;
    }
    const std::vector<uint8_t> lists = search.lists;
    search.lists.clear();
    size_t h, l;
    if (!element(lists, 0, &h, &l) || (lists[0] >> 3) != 6) {
        *why = "attribute lists are not a sequence";
        return Match::wrong;
    }
    for (size_t at = h; at < h + l;) {
        size_t rh, rl;
        if (!element(lists, at, &rh, &rl))
            break;
        const std::vector<uint8_t> rec(lists.begin() + at, lists.begin() + at + rh + rl);
        if (uint8_t ch = record_channel(rec, s.data); ch != 0) {
            found_channels[&phone] = ch;
            if (s.args.count("channel") && s.args.at("channel") != ch) {
                *why = "channel " + std::to_string(ch);
                return Match::wrong;
            }
            return Match::ok;
        }
        at += rh + rl;
    }
    *why = "no record with the UUID and an RFCOMM channel";
    return Match::wrong;
}

// The step with the DLC of the channel it names, or of the one found; PN
// and MSC carry the DLCI they speak of in their "channel" arg.
Step on_dlc(ScriptedPhone &phone, const Step &s, const char *as)
{
    Step t = s;
    t.what = as;
    const uint32_t channel = step_arg(s, "channel", found_channels.count(&phone) ? found_channels[&phone] : 0);
    t.args.erase("channel");
    const bool names_dlci = t.what == "rfcomm_pn" || t.what == "rfcomm_msc";
    t.args[names_dlci ? "channel" : "dlci"] = channel * 2;
    return t;
}

template <const char *Kind>
void send_on_dlc(ScriptedPhone &phone, const Step &s)
{
    const StepKind *k = find_step_kind(Kind);
    k->send(phone, on_dlc(phone, s, Kind));
}

// A UIH frame without information: it only gives credits.
bool credits_only(const HciPacket &p)
{
    return p.type == TYPE_ACL && p.bytes.size() > 10 && le16_at(p.bytes, 6) != 0x0001 &&
           (p.bytes[9] & ~0x10) == 0xEF && p.bytes[10] == 0x01;
}

template <const char *Kind>
Match expect_on_dlc(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    const StepKind *k = find_step_kind(Kind);
    // Data expected: a frame that only hands out credits is not it.
    if (!s.data.empty() && credits_only(p))
        return Match::other;
    return k->expect(phone, on_dlc(phone, s, Kind), p, why);
}

constexpr char kPn[] = "rfcomm_pn";
constexpr char kSabm[] = "rfcomm_sabm";
constexpr char kUa[] = "rfcomm_ua";
constexpr char kMsc[] = "rfcomm_msc";
constexpr char kUih[] = "rfcomm_uih";
constexpr char kDisc[] = "rfcomm_disc";

// ---- the offered record ----

std::vector<uint8_t> attribute(uint16_t id, const std::vector<uint8_t> &value)
{
    std::vector<uint8_t> a = {0x09};
    put16be(a, id);
    a.insert(a.end(), value.begin(), value.end());
    return a;
}

struct OfferedAttribute {
    uint16_t id;
    std::vector<uint8_t> bytes;  // id element and value
};

std::vector<OfferedAttribute> offered_record(const Step &s)
{
    const uint32_t handle = step_arg(s, "handle", 0x00010001);
    const uint8_t channel = (uint8_t)step_arg(s, "channel", 3);
    std::vector<uint8_t> h = {0x0A};
    put32be(h, handle);
    const std::vector<uint8_t> l2cap = {0x19, 0x01, 0x00};
    const std::vector<uint8_t> rfcomm = {0x19, 0x00, 0x03, 0x08, channel};
    std::vector<uint8_t> protocols = seq(l2cap);
    const std::vector<uint8_t> r = seq(rfcomm);
    protocols.insert(protocols.end(), r.begin(), r.end());
    const std::string name = "Serial Port";
    std::vector<uint8_t> text = {0x25, (uint8_t)name.size()};
    text.insert(text.end(), name.begin(), name.end());
    return {
        {0x0000, attribute(0x0000, h)},
        {0x0001, attribute(0x0001, seq(uuid128_element(s.data)))},
        {0x0004, attribute(0x0004, seq(protocols))},
        {0x0100, attribute(0x0100, text)},
    };
}

// The attributes an ID list (ids and ranges) asks for, as one sequence.
std::vector<uint8_t> wanted(const std::vector<OfferedAttribute> &rec, const std::vector<uint8_t> &list)
{
    std::vector<uint8_t> inner;
    size_t h, l;
    if (!element(list, 0, &h, &l))
        return seq(inner);
    for (const OfferedAttribute &a : rec) {
        for (size_t at = h; at < h + l;) {
            size_t eh, el;
            if (!element(list, at, &eh, &el))
                break;
            const uint32_t lo = el == 4 ? be16(list, at + 1) : be16(list, at + 1);
            const uint32_t hi = el == 4 ? be16(list, at + 3) : lo;
            if (a.id >= lo && a.id <= hi) {
                inner.insert(inner.end(), a.bytes.begin(), a.bytes.end());
                break;
            }
            at += eh + el;
        }
    }
    return seq(inner);
}

// The pattern names the offered UUID, in its 128-bit form or, for one on
// the Bluetooth base, its 16-bit form.
bool pattern_matches(const std::vector<uint8_t> &pattern, const std::vector<uint8_t> &uuid)
{
    if (contains(pattern, uuid128_element(uuid)))
        return true;
    const std::vector<uint8_t> base = {0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
    if (uuid.size() == 16 && uuid[0] == 0 && uuid[1] == 0 && std::equal(base.begin(), base.end(), uuid.begin() + 4))
        return contains(pattern, {0x19, uuid[2], uuid[3]});
    return false;
}

Match answer_sdp(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    std::vector<uint8_t> pdu;
    Match m;
    if (!take_sdp(p, &pdu, why, &m))
        return m;
    if (pdu[0] != 0x02 && pdu[0] != 0x04 && pdu[0] != 0x06)
        return Match::other;
    const uint16_t tid = be16(pdu, 1);
    const std::vector<uint8_t> params(pdu.begin() + 5, pdu.end());
    const std::vector<OfferedAttribute> rec = offered_record(s);
    const uint32_t handle = step_arg(s, "handle", 0x00010001);
    size_t h, l;
    std::vector<uint8_t> out;
    if (pdu[0] == 0x02) {
        if (!element(params, 0, &h, &l)) {
            *why = "search pattern";
            return Match::wrong;
        }
        const bool hit = pattern_matches(std::vector<uint8_t>(params.begin(), params.begin() + h + l), s.data);
        put16be(out, hit ? 1 : 0);
        put16be(out, hit ? 1 : 0);
        if (hit)
            put32be(out, handle);
        out.push_back(0);
        send_sdp(phone, 0x03, tid, out);
        return Match::ok;
    }
    if (pdu[0] == 0x04) {
        if (be32(params, 0) != handle) {
            *why = "attributes of another record";
            return Match::wrong;
        }
        const std::vector<uint8_t> list(params.begin() + 6, params.end());
        const std::vector<uint8_t> attrs = wanted(rec, list);
        put16be(out, attrs.size());
        out.insert(out.end(), attrs.begin(), attrs.end());
        out.push_back(0);
        send_sdp(phone, 0x05, tid, out);
        return Match::ok;
    }
    if (!element(params, 0, &h, &l)) {
        *why = "search pattern";
        return Match::wrong;
    }
    const bool hit = pattern_matches(std::vector<uint8_t>(params.begin(), params.begin() + h + l), s.data);
    const std::vector<uint8_t> list(params.begin() + h + l + 2, params.end());
    const std::vector<uint8_t> lists = seq(hit ? wanted(rec, list) : std::vector<uint8_t>{});
    put16be(out, lists.size());
    out.insert(out.end(), lists.begin(), lists.end());
    out.push_back(0);
    send_sdp(phone, 0x07, tid, out);
    return Match::ok;
}

// Answers every SDP request until the host closes the SDP channel; its
// disconnect request ends the step (the next step answers it).
Match serve_sdp(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    if (p.type == TYPE_ACL && p.bytes.size() >= 9 && le16_at(p.bytes, 6) == 0x0001) {
        const StepKind *k = find_step_kind("l2cap_disconnect_req");
        return k->expect(phone, Step{Step::expect, "l2cap_disconnect_req", {}, {}}, p, why);
    }
    const Match m = answer_sdp(phone, s, p, why);
    return m == Match::wrong ? m : Match::other;
}

const StepKind spp_kinds[] = {
    {"spp_search", send_search, nullptr},
    {"spp_record", nullptr, expect_record},
    {"spp_pn", send_on_dlc<kPn>, expect_on_dlc<kPn>},
    {"spp_sabm", send_on_dlc<kSabm>, expect_on_dlc<kSabm>},
    {"spp_ua", send_on_dlc<kUa>, expect_on_dlc<kUa>},
    {"spp_msc", send_on_dlc<kMsc>, expect_on_dlc<kMsc>},
    {"spp_data", send_on_dlc<kUih>, expect_on_dlc<kUih>},
    {"spp_disc", send_on_dlc<kDisc>, expect_on_dlc<kDisc>},
    {"spp_sdp_answer", nullptr, answer_sdp},
    {"spp_sdp_server", nullptr, serve_sdp},
};

}  // namespace

const StepTable spp_steps = {spp_kinds, sizeof spp_kinds / sizeof spp_kinds[0]};

const std::vector<uint8_t> &spp_serial_port_uuid()
{
    static const std::vector<uint8_t> uuid = {0x00, 0x00, 0x11, 0x01, 0x00, 0x00, 0x10, 0x00,
                                              0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
    return uuid;
}

Script spp_offers(const std::vector<uint8_t> &uuid, uint8_t channel)
{
    return {
        {Step::expect, "l2cap_connect_req", {{"psm", 1}}, {}},
        {Step::send, "l2cap_connect_rsp", {{"result", 0}}, {}},
        {Step::expect, "l2cap_config_req", {}, {}},
        {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::send, "l2cap_config_req", {{"mtu", 672}}, {}},
        {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::expect, "spp_sdp_server", {{"channel", channel}}, uuid},
        {Step::send, "l2cap_disconnect_rsp", {}, {}},
    };
}

Script spp_accepts(uint8_t channel)
{
    return {
        {Step::expect, "l2cap_connect_req", {{"psm", 3}}, {}},
        {Step::send, "l2cap_connect_rsp", {{"result", 0}}, {}},
        {Step::expect, "l2cap_config_req", {}, {}},
        {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::send, "l2cap_config_req", {{"mtu", 132}}, {}},
        {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::expect, "rfcomm_sabm", {{"dlci", 0}}, {}},
        {Step::send, "rfcomm_ua", {{"dlci", 0}}, {}},
        {Step::expect, "spp_pn", {{"command", 1}, {"cl", 0xF0}, {"channel", channel}}, {}},
        // N1 no larger than the head unit asked for (its frame size over an MTU of 132)
        {Step::send, "spp_pn", {{"command", 0}, {"cr", 0}, {"cl", 0xE0}, {"k", 7}, {"n1", 126}, {"channel", channel}}, {}},
        {Step::expect, "spp_sabm", {{"channel", channel}}, {}},
        {Step::send, "spp_ua", {{"channel", channel}}, {}},
    };
}

Script spp_script(const std::string &name)
{
    // The head unit connects to the phone's serial service, found by the
    // Serial Port UUID in its 128-bit form on channel 3; its first line comes
    // half a second later, the phone sends a line and the head unit's answer
    // (from the serial socket's client) comes back.
    if (name == "spp_outgoing") {
        Script s = phone_script("outgoing");
        const Script offers = spp_offers(spp_serial_port_uuid(), 3);
        const Script accepts = spp_accepts(3);
        const std::string from_phone = "hello from the phone\n", from_car = "hello from the car\n";
        const Script data = {
            {Step::expect, "spp_data", {{"channel", 3}}, {'A', 'T', 'S', 'T', '1', '9', '\r'}},
            {Step::send, "spp_data", {{"channel", 3}, {"cr", 0}, {"credits", 5}},
             std::vector<uint8_t>(from_phone.begin(), from_phone.end())},
            {Step::expect, "spp_data", {{"channel", 3}}, std::vector<uint8_t>(from_car.begin(), from_car.end())},
        };
        // The channel asks for an authenticated link: no key is stored yet,
        // so the two pair by numeric comparison and the link is encrypted.
        const Script asked = {{Step::expect, "authentication_requested", {}, {}}};
        const Script pairing = ssp_numeric_comparison();
        const Script encrypted = {
            {Step::send, "authentication_complete", {{"status", 0}}, {}},
            {Step::expect, "set_connection_encryption", {{"on", 1}}, {}},
            {Step::send, "encryption_change", {{"on", 1}}, {}},
        };
        s.insert(s.end(), offers.begin(), offers.end());
        s.insert(s.end(), asked.begin(), asked.end());
        s.insert(s.end(), pairing.begin(), pairing.end());
        s.insert(s.end(), encrypted.begin(), encrypted.end());
        s.insert(s.end(), accepts.begin(), accepts.end());
        s.insert(s.end(), data.begin(), data.end());
        return s;
    }
    return {};
}

}  // namespace sim
