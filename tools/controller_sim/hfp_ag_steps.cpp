// The phone as a hands-free (or headset-only) audio gateway, written from
// the public Hands-Free Profile and Headset Profile specifications: its
// service record answered on the SDP channel, AT commands taken from the
// hands-free unit on its RFCOMM channel and result codes sent back framed
// as <CR><LF>text<CR><LF>.
//
// "ag_sdp" answers the host's SDP requests (ServiceSearch, ServiceAttribute,
// ServiceSearchAttribute) from the gateway's records until the host closes
// the SDP channel; it answers that close too. Args: "record" bits 1 hands-free
// gateway, 2 headset gateway, 4 the phone's A2DP audio source (AVDTP on
// PSM 25, profile 1.3, a player), 8 its remote-control target (AVCTP 1.3 on
// PSM 23, AVRCP 1.4, category 1 player); "features", "version", "network",
// "channel" of the hands-free record; "scid" the phone's SDP channel.
// "ag_at" expects one AT command line (the step's data, whole; empty takes
// any) on "dlci", joined from as many frames as the host cut it into.
// "ag_result" sends result codes: the data's lines (split at '\n') each
// framed, in UIH frames of at most "frame" bytes (127 by default), the
// first with "credits" (1 by default); "cr" the frames' C/R bit.
// "ag_rfcomm_channel" sends nothing: with "keep" 1 it keeps the host's
// channel that carries RFCOMM (and starts the gateway afresh), without it
// points the RFCOMM steps back at that channel after another one (SDP) was
// opened in between.
#include <algorithm>
#include <map>
#include <string>

#include "phone_steps.h"
#include "sim_wire.h"

namespace sim {

namespace {

constexpr uint16_t kHandsFreeGateway = 0x111F;
constexpr uint16_t kHandsFree = 0x111E;
constexpr uint16_t kHeadsetGateway = 0x1112;
constexpr uint16_t kHeadset = 0x1108;
constexpr uint16_t kGenericAudio = 0x1203;
constexpr uint16_t kL2cap = 0x0100;
constexpr uint16_t kRfcomm = 0x0003;
constexpr uint32_t kHfRecordHandle = 0x00010003;
constexpr uint32_t kHsRecordHandle = 0x00010004;
constexpr uint16_t kAudioSource = 0x110A;
constexpr uint16_t kAdvancedAudio = 0x110D;
constexpr uint16_t kAvdtp = 0x0019;
constexpr uint32_t kAudioSourceRecordHandle = 0x00010005;
constexpr uint16_t kRemoteTarget = 0x110C;
constexpr uint16_t kRemoteControl = 0x110E;
constexpr uint16_t kAvctp = 0x0017;
constexpr uint32_t kRemoteTargetRecordHandle = 0x00010006;

struct AgState {
    uint16_t rfcomm_cid = 0;       // the host's end of the RFCOMM channel
    std::string line;              // AT text of the host not yet ended by CR
    std::vector<uint16_t> asked;   // attribute ids the host asked for, in order
    std::vector<uint8_t> pending;  // the rest of a response cut by the host's byte limit
};
std::map<const ScriptedPhone *, AgState> ag_states;

AgState &ag(ScriptedPhone &phone) { return ag_states[&phone]; }

// ---- SDP data elements ----

using Bytes = std::vector<uint8_t>;

Bytes uint8_el(uint8_t v) { return {0x08, v}; }
Bytes uint16_el(uint16_t v) { return {0x09, (uint8_t)(v >> 8), (uint8_t)v}; }
Bytes uint32_el(uint32_t v) { return {0x0A, (uint8_t)(v >> 24), (uint8_t)(v >> 16), (uint8_t)(v >> 8), (uint8_t)v}; }
Bytes uuid16_el(uint16_t v) { return {0x19, (uint8_t)(v >> 8), (uint8_t)v}; }
Bytes text_el(const std::string &t)
{
    Bytes b = {0x25, (uint8_t)t.size()};
    b.insert(b.end(), t.begin(), t.end());
    return b;
}
Bytes seq(std::initializer_list<Bytes> parts)
{
    Bytes body;
    for (const Bytes &p : parts)
        body.insert(body.end(), p.begin(), p.end());
    Bytes b = body.size() < 256 ? Bytes{0x35, (uint8_t)body.size()}
                                : Bytes{0x36, (uint8_t)(body.size() >> 8), (uint8_t)body.size()};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

struct Record {
    uint32_t handle;
    std::vector<uint16_t> uuids;              // what a search pattern may name
    std::map<uint16_t, Bytes> attributes;     // id -> value element, in id order
};

std::vector<Record> records_of(const Step &s)
{
    const uint32_t which = step_arg(s, "record", 1);
    const uint8_t channel = (uint8_t)step_arg(s, "channel", 3);
    const Bytes protocols = seq({seq({uuid16_el(kL2cap)}), seq({uuid16_el(kRfcomm), uint8_el(channel)})});
    std::vector<Record> r;
    if (which & 1)
        r.push_back({kHfRecordHandle,
                     {kHandsFreeGateway, kGenericAudio, kL2cap, kRfcomm},
                     {{0x0000, uint32_el(kHfRecordHandle)},
                      {0x0001, seq({uuid16_el(kHandsFreeGateway), uuid16_el(kGenericAudio)})},
                      {0x0004, protocols},
                      {0x0009, seq({seq({uuid16_el(kHandsFree), uint16_el((uint16_t)step_arg(s, "version", 0x0106))})})},
                      {0x0100, text_el("Voice gateway")},
                      {0x0301, uint8_el((uint8_t)step_arg(s, "network", 1))},
                      {0x0311, uint16_el((uint16_t)step_arg(s, "features", 0x0009))}}});
    if (which & 2)
        r.push_back({kHsRecordHandle,
                     {kHeadsetGateway, kGenericAudio, kL2cap, kRfcomm},
                     {{0x0000, uint32_el(kHsRecordHandle)},
                      {0x0001, seq({uuid16_el(kHeadsetGateway), uuid16_el(kGenericAudio)})},
                      {0x0004, seq({seq({uuid16_el(kL2cap)}),
                                    seq({uuid16_el(kRfcomm), uint8_el((uint8_t)step_arg(s, "hs_channel", 4))})})},
                      {0x0009, seq({seq({uuid16_el(kHeadset), uint16_el(0x0102)})})},
                      {0x0100, text_el("Voice Gateway")}}});
    if (which & 4)
        r.push_back({kAudioSourceRecordHandle,
                     {kAudioSource, kL2cap, kAvdtp},
                     {{0x0000, uint32_el(kAudioSourceRecordHandle)},
                      {0x0001, seq({uuid16_el(kAudioSource)})},
                      {0x0004, seq({seq({uuid16_el(kL2cap), uint16_el(kAvdtp)}), seq({uuid16_el(kAvdtp), uint16_el(0x0103)})})},
                      {0x0009, seq({seq({uuid16_el(kAdvancedAudio), uint16_el(0x0103)})})},
                      {0x0100, text_el("Audio Source")},
                      {0x0311, uint16_el(0x0001)}}});
    if (which & 8)
        r.push_back({kRemoteTargetRecordHandle,
                     {kRemoteTarget, kL2cap, kAvctp},
                     {{0x0000, uint32_el(kRemoteTargetRecordHandle)},
                      {0x0001, seq({uuid16_el(kRemoteTarget)})},
                      {0x0004, seq({seq({uuid16_el(kL2cap), uint16_el(kAvctp)}), seq({uuid16_el(kAvctp), uint16_el(0x0103)})})},
                      {0x0009, seq({seq({uuid16_el(kRemoteControl), uint16_el(0x0104)})})},
                      {0x0100, text_el("AVRCP Target")},
                      {0x0311, uint16_el(0x0001)}}});
    return r;
}

uint16_t be16(const Bytes &b, size_t at) { return at + 1 < b.size() ? (uint16_t)(b[at] << 8 | b[at + 1]) : 0; }
uint32_t be32(const Bytes &b, size_t at) { return (uint32_t)be16(b, at) << 16 | be16(b, at + 2); }

// A data element sequence at at: where its body starts and ends; false when
// it is not one or runs past the PDU.
bool seq_bounds(const Bytes &b, size_t at, size_t *body, size_t *end)
{
    if (at >= b.size())
        return false;
    size_t n = 0, h = 0;
    switch (b[at]) {
    case 0x35: h = 2; n = at + 1 < b.size() ? b[at + 1] : 0; break;
    case 0x36: h = 3; n = be16(b, at + 1); break;
    case 0x37: h = 5; n = be32(b, at + 1); break;
    default: return false;
    }
    if (at + h + n > b.size())
        return false;
    *body = at + h;
    *end = at + h + n;
    return true;
}

// UUIDs of a search pattern (16- and 32-bit ones as their low 16 bits; a
// 128-bit one in the base range likewise).
bool pattern_uuids(const Bytes &b, size_t at, std::vector<uint16_t> *out, size_t *next)
{
    size_t i, end;
    if (!seq_bounds(b, at, &i, &end))
        return false;
    while (i < end) {
        switch (b[i]) {
        case 0x19: out->push_back(be16(b, i + 1)); i += 3; break;
        case 0x1A: out->push_back(be16(b, i + 3)); i += 5; break;
        case 0x1C: out->push_back(be16(b, i + 3)); i += 17; break;
        default: return false;
        }
    }
    *next = end;
    return true;
}

// Attribute ids and ranges: (low, high) pairs.
bool id_ranges(const Bytes &b, size_t at, std::vector<std::pair<uint16_t, uint16_t>> *out, size_t *next)
{
    size_t i, end;
    if (!seq_bounds(b, at, &i, &end))
        return false;
    while (i < end) {
        if (b[i] == 0x09) {
            out->push_back({be16(b, i + 1), be16(b, i + 1)});
            i += 3;
        } else if (b[i] == 0x0A) {
            out->push_back({be16(b, i + 1), be16(b, i + 3)});
            i += 5;
        } else {
            return false;
        }
    }
    *next = end;
    return true;
}

bool matches(const Record &r, const std::vector<uint16_t> &pattern)
{
    for (uint16_t u : pattern)
        if (std::find(r.uuids.begin(), r.uuids.end(), u) == r.uuids.end())
            return false;
    return !pattern.empty();
}

Bytes attribute_list(const Record &r, const std::vector<std::pair<uint16_t, uint16_t>> &ranges, AgState &st)
{
    Bytes body;
    for (const auto &a : r.attributes) {
        bool wanted = false;
        for (const auto &range : ranges)
            wanted = wanted || (a.first >= range.first && a.first <= range.second);
        if (!wanted)
            continue;
        st.asked.push_back(a.first);
        Bytes id = uint16_el(a.first);
        body.insert(body.end(), id.begin(), id.end());
        body.insert(body.end(), a.second.begin(), a.second.end());
    }
    Bytes b = body.size() < 256 ? Bytes{0x35, (uint8_t)body.size()}
                                : Bytes{0x36, (uint8_t)(body.size() >> 8), (uint8_t)body.size()};
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

void send_sdp(ScriptedPhone &phone, uint16_t host_cid, uint8_t pdu, uint16_t tid, const Bytes &params)
{
    Bytes f;
    const size_t n = 5 + params.size();
    f = {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)host_cid, (uint8_t)(host_cid >> 8), pdu, (uint8_t)(tid >> 8),
         (uint8_t)tid, (uint8_t)(params.size() >> 8), (uint8_t)params.size()};
    f.insert(f.end(), params.begin(), params.end());
    phone.send_acl(0x2000, f);
}

// Attribute bytes in pieces of at most limit, with a two-byte continuation
// state (the offset already sent) while more remain.
Bytes cut_attribute_bytes(const Bytes &whole, size_t offset, uint16_t limit, AgState &st)
{
    const size_t n = std::min<size_t>(limit, whole.size() - offset);
    Bytes p = {(uint8_t)(n >> 8), (uint8_t)n};
    p.insert(p.end(), whole.begin() + (long)offset, whole.begin() + (long)(offset + n));
    if (offset + n < whole.size()) {
        st.pending = whole;
        p.insert(p.end(), {2, (uint8_t)((offset + n) >> 8), (uint8_t)(offset + n)});
    } else {
        st.pending.clear();
        p.push_back(0);
    }
    return p;
}

// One SDP request answered; false when the PDU is broken.
bool answer_sdp(ScriptedPhone &phone, const Step &s, const Bytes &pdu, std::string *why)
{
    AgState &st = ag(phone);
    const uint16_t tid = be16(pdu, 1);
    const uint16_t host_cid = l2cap_host_cid(phone);
    const Bytes params(pdu.begin() + 5, pdu.end());
    const std::vector<Record> records = records_of(s);
    size_t at = 0;
    std::vector<uint16_t> pattern;
    std::vector<std::pair<uint16_t, uint16_t>> ranges;
    switch (pdu[0]) {
    case 0x02: {  // ServiceSearchRequest
        if (!pattern_uuids(params, 0, &pattern, &at)) {
            *why = "service search pattern";
            return false;
        }
        Bytes handles;
        uint16_t n = 0;
        for (const Record &r : records)
            if (matches(r, pattern) && n < be16(params, at)) {
                n++;
                for (int k = 3; k >= 0; k--)
                    handles.push_back((uint8_t)(r.handle >> (8 * k)));
            }
        Bytes p = {(uint8_t)(n >> 8), (uint8_t)n, (uint8_t)(n >> 8), (uint8_t)n};
        p.insert(p.end(), handles.begin(), handles.end());
        p.push_back(0);
        send_sdp(phone, host_cid, 0x03, tid, p);
        return true;
    }
    case 0x04: {  // ServiceAttributeRequest
        const uint32_t handle = be32(params, 0);
        const uint16_t limit = be16(params, 4);
        if (!id_ranges(params, 6, &ranges, &at) || at >= params.size()) {
            *why = "attribute id list";
            return false;
        }
        if (params[at] == 2 && !st.pending.empty()) {
            send_sdp(phone, host_cid, 0x05, tid, cut_attribute_bytes(st.pending, be16(params, at + 1), limit, st));
            return true;
        }
        for (const Record &r : records)
            if (r.handle == handle) {
                send_sdp(phone, host_cid, 0x05, tid, cut_attribute_bytes(attribute_list(r, ranges, st), 0, limit, st));
                return true;
            }
        send_sdp(phone, host_cid, 0x01, tid, {0x00, 0x02});  // invalid service record handle
        return true;
    }
    case 0x06: {  // ServiceSearchAttributeRequest
        size_t limit_at = 0;
        if (!pattern_uuids(params, 0, &pattern, &limit_at) || !id_ranges(params, limit_at + 2, &ranges, &at) ||
            at >= params.size()) {
            *why = "search attribute request";
            return false;
        }
        const uint16_t max_bytes = be16(params, limit_at);
        if (params[at] == 2 && !st.pending.empty()) {
            send_sdp(phone, host_cid, 0x07, tid, cut_attribute_bytes(st.pending, be16(params, at + 1), max_bytes, st));
            return true;
        }
        Bytes lists;
        for (const Record &r : records)
            if (matches(r, pattern)) {
                Bytes one = attribute_list(r, ranges, st);
                lists.insert(lists.end(), one.begin(), one.end());
            }
        Bytes whole = lists.size() < 256 ? Bytes{0x35, (uint8_t)lists.size()}
                                         : Bytes{0x36, (uint8_t)(lists.size() >> 8), (uint8_t)lists.size()};
        whole.insert(whole.end(), lists.begin(), lists.end());
        send_sdp(phone, host_cid, 0x07, tid, cut_attribute_bytes(whole, 0, max_bytes, st));
        return true;
    }
    default:
        *why = "SDP PDU " + std::to_string(pdu[0]) + " is not a request";
        return false;
    }
}

Match expect_sdp(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    if (p.type != TYPE_ACL || p.bytes.size() < 8)
        return Match::other;
    const uint16_t cid = le16_at(p.bytes, 6);
    if (cid == 0x0001) {
        // The host closes the SDP channel: answered from that channel (not
        // the phone's first one), and the step is done.
        static const Step close_req = {Step::expect, "l2cap_disconnect_req", {}, {}};
        const Step close_rsp = {Step::send, "l2cap_disconnect_rsp", {{"dcid", step_arg(s, "scid", 0x0041)}}, {}};
        const StepKind *req = find_step_kind(close_req.what);
        const StepKind *rsp = find_step_kind(close_rsp.what);
        Match m = req->expect(phone, close_req, p, why);
        if (m == Match::ok)
            rsp->send(phone, close_rsp);
        return m;
    }
    if (cid != step_arg(s, "scid", 0x0041))
        return Match::other;
    const Bytes pdu(p.bytes.begin() + 8, p.bytes.end());
    if (pdu.size() < 5 || be16(pdu, 3) != pdu.size() - 5) {
        *why = "SDP parameter length does not match the frame";
        return Match::wrong;
    }
    if (!answer_sdp(phone, s, pdu, why))
        return Match::wrong;
    return Match::other;  // more requests may follow
}

// ---- AT commands and result codes ----

// The information field of a UIH frame on a DLCI other than 0, or false.
bool uih_text(const HciPacket &p, uint8_t dlci, std::string *text)
{
    if (p.type != TYPE_ACL || p.bytes.size() < 12 || le16_at(p.bytes, 6) == 0x0001)
        return false;
    const Bytes b(p.bytes.begin() + 8, p.bytes.end());
    if ((b[0] >> 2) != dlci || (b[1] & ~0x10) != 0xEF)
        return false;
    size_t at = 2;
    size_t length = b[at] >> 1;
    if (!(b[at++] & 1))
        length |= (size_t)b[at++] << 7;
    if (b[1] & 0x10)
        at++;  // credits
    if (at + length + 1 != b.size())
        return false;
    text->assign(b.begin() + (long)at, b.begin() + (long)(at + length));
    return true;
}

Match expect_at(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    std::string piece;
    if (!uih_text(p, (uint8_t)step_arg(s, "dlci", 6), &piece) || piece.empty())
        return Match::other;
    AgState &st = ag(phone);
    st.line += piece;
    if (st.line.back() != '\r')
        return Match::other;  // the rest comes in the next frame
    const std::string line = st.line;
    st.line.clear();
    if (!s.data.empty() && line != std::string(s.data.begin(), s.data.end())) {
        std::string shown = line;
        shown.pop_back();
        *why = "host sent \"" + shown + "\"";
        return Match::wrong;
    }
    return Match::ok;
}

void send_result(ScriptedPhone &phone, const Step &s)
{
    std::string text;
    if (step_arg(s, "raw", 0)) {
        text.assign(s.data.begin(), s.data.end());
    } else {
        std::string lines(s.data.begin(), s.data.end());
        size_t from = 0;
        while (from <= lines.size()) {
            size_t to = lines.find('\n', from);
            if (to == std::string::npos)
                to = lines.size();
            text += "\r\n" + lines.substr(from, to - from) + "\r\n";
            from = to + 1;
        }
    }
    // Frames of at most the DLC's frame size; the credit rides on the first.
    const size_t frame = step_arg(s, "frame", 127);
    for (size_t at = 0; at < text.size(); at += frame) {
        const std::string piece = text.substr(at, frame);
        Step uih = {Step::send, "rfcomm_uih", {{"dlci", step_arg(s, "dlci", 6)}, {"cr", step_arg(s, "cr", 0)}},
                    Bytes(piece.begin(), piece.end())};
        if (at == 0 && step_arg(s, "credits", 1) != 0)
            uih.args["credits"] = step_arg(s, "credits", 1);
        find_step_kind("rfcomm_uih")->send(phone, uih);
    }
}

void mark_rfcomm_channel(ScriptedPhone &phone, const Step &s)
{
    AgState &st = ag(phone);
    if (step_arg(s, "keep", 0)) {
        st.rfcomm_cid = l2cap_host_cid(phone);
        st.line.clear();
    }
    else
        l2cap_set_host_cid(phone, st.rfcomm_cid);
}

const StepKind ag_kinds[] = {
    {"ag_sdp", nullptr, expect_sdp},
    {"ag_at", nullptr, expect_at},
    {"ag_result", send_result, nullptr},
    {"ag_rfcomm_channel", mark_rfcomm_channel, nullptr},
};

Bytes text(const std::string &t) { return Bytes(t.begin(), t.end()); }

Script cat(Script a, const Script &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

const StepTable ag_steps = {ag_kinds, sizeof ag_kinds / sizeof ag_kinds[0]};

std::vector<uint16_t> ag_sdp_attributes_asked(ScriptedPhone &phone) { return ag(phone).asked; }

const char *const kAgIndicators =
    "+CIND: (\"service\",(0,1)), (\"call\",(0,1)), (\"callsetup\",(0-3)), (\"callheld\",(0-2)), "
    "(\"signal\",(0-5)), (\"roam\",(0,1)), (\"battchg\",(0-5))";

Script ag_slc(const AgSetup &g)
{
    const uint32_t d = g.dlci;
    Script s = {
        {Step::expect, "ag_at", {{"dlci", d}}, text("AT+BRSF=" + std::to_string(g.hf_features) + "\r")},
        {Step::send, "ag_result", {{"dlci", d}, {"cr", g.cr}}, text("+BRSF: " + std::to_string(g.ag_features) + "\nOK")},
        {Step::expect, "ag_at", {{"dlci", d}}, text("AT+CIND=?\r")},
        {Step::send, "ag_result", {{"dlci", d}, {"cr", g.cr}}, text(std::string(kAgIndicators) + "\nOK")},
        {Step::expect, "ag_at", {{"dlci", d}}, text("AT+CIND?\r")},
        {Step::send, "ag_result", {{"dlci", d}, {"cr", g.cr}}, text("+CIND: 1,0,0,0,4,0,3\nOK")},
        {Step::expect, "ag_at", {{"dlci", d}}, text("AT+CMER=3,0,0,1\r")},
        {Step::send, "ag_result", {{"dlci", d}, {"cr", g.cr}}, text("OK")},
    };
    // Call hold is asked only when both sides support three-way calling.
    if ((g.hf_features & 0x02) && (g.ag_features & 0x01))
        s = cat(s, {
                       {Step::expect, "ag_at", {{"dlci", d}}, text("AT+CHLD=?\r")},
                       {Step::send, "ag_result", {{"dlci", d}, {"cr", g.cr}}, text("+CHLD: (0,1,1x,2,2x,3,4)\nOK")},
                   });
    return s;
}

// The gateway opens audio: eSCO towards the unit, which must accept it
// as narrow-band CVSD voice.
Script ag_audio_incoming()
{
    return {
        {Step::send, "sync_connection_request", {{"link_type", 2}}, {}},
        {Step::expect, "accept_sync_connection",
         {{"tx_bandwidth", 8000}, {"rx_bandwidth", 8000}, {"voice", 0x0060}, {"effort", 0xFF},
          {"packet_types", 0x038F}},
         {}},
    };
}

// An incoming call: the call set-up indicator, RING with the caller's
// number, then the call ends before it is answered.
Script ag_incoming_call(const AgSetup &g)
{
    const uint32_t d = g.dlci;
    return {
        {Step::send, "ag_result", {{"dlci", d}, {"cr", g.cr}}, text("+CIEV: 3,1")},
        {Step::send, "ag_result", {{"dlci", d}, {"cr", g.cr}}, text("RING\n+CLIP: \"5551234\",129")},
        {Step::send, "ag_result", {{"dlci", d}, {"cr", g.cr}}, text("+CIEV: 3,0")},
    };
}

Script ag_rfcomm_accept(const AgSetup &g)
{
    const uint32_t d = g.dlci;
    return {
        {Step::expect, "l2cap_connect_req", {{"psm", 3}}, {}},
        {Step::send, "l2cap_connect_rsp", {{"result", 0}}, {}},
        {Step::expect, "l2cap_config_req", {}, {}},
        {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::send, "l2cap_config_req", {{"mtu", 672}}, {}},
        {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::send, "ag_rfcomm_channel", {{"keep", 1}}, {}},
        {Step::expect, "rfcomm_sabm", {{"dlci", 0}}, {}},
        {Step::send, "rfcomm_ua", {{"dlci", 0}}, {}},
        {Step::expect, "rfcomm_pn", {{"command", 1}}, {}},
        {Step::send, "rfcomm_pn", {{"command", 0}, {"cr", 0}, {"channel", d}, {"cl", 0xE0}, {"n1", 127}, {"k", 7}}, {}},
        {Step::expect, "rfcomm_sabm", {{"dlci", d}}, {}},
        {Step::send, "rfcomm_ua", {{"dlci", d}}, {}},
        {Step::send, "rfcomm_msc", {{"command", 1}, {"cr", 0}, {"channel", d}}, {}},
    };
}

Script ag_sdp_serve(uint32_t records, const AgSetup &g, uint16_t phone_cid)
{
    return {
        {Step::expect, "l2cap_connect_req", {{"psm", 1}}, {}},
        {Step::send, "l2cap_connect_rsp", {{"result", 0}, {"dcid", phone_cid}}, {}},
        {Step::expect, "l2cap_config_req", {}, {}},
        {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::send, "l2cap_config_req", {{"mtu", 672}}, {}},
        {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::expect, "ag_sdp",
         {{"record", records}, {"scid", phone_cid}, {"features", g.ag_sdp_features}, {"version", g.version},
          {"channel", g.ag_channel}},
         {}},
    };
}

Script hfp_ag_outgoing(const AgSetup &g)
{
    Script s = phone_script("outgoing");
    // The unit finds the gateway and reads its record first, then opens
    // RFCOMM to the record's channel.
    s = cat(s, ag_sdp_serve(1, g));
    s = cat(s, ag_rfcomm_accept(g));
    s = cat(s, ag_slc(g));
    s = cat(s, ag_audio_incoming());
    s = cat(s, ag_incoming_call(g));
    s.push_back({Step::send, "sync_disconnection", {{"reason", 0x13}}, {}});
    return s;
}

// The gateway pages the unit and opens the unit's hands-free channel
// (DLCI g.dlci), then serves its record to the unit's search.
Script ag_rfcomm_open(const AgSetup &g)
{
    const uint32_t d = g.dlci;
    return cat(l2cap_incoming_channel_phone_first(3, 0x0041, 132), {
        {Step::send, "ag_rfcomm_channel", {{"keep", 1}}, {}},
        {Step::send, "rfcomm_sabm", {{"dlci", 0}}, {}},
        {Step::expect, "rfcomm_ua", {{"dlci", 0}}, {}},
        {Step::send, "rfcomm_pn", {{"channel", d}, {"cl", 0xF0}, {"k", 7}}, {}},
        {Step::expect, "rfcomm_pn", {{"command", 0}, {"cl", 0xE0}}, {}},
        {Step::send, "rfcomm_sabm", {{"dlci", d}}, {}},
        {Step::expect, "rfcomm_ua", {{"dlci", d}}, {}},
        {Step::send, "rfcomm_msc", {{"channel", d}}, {}},
    });
}

Script hfp_ag_incoming_slc(const AgSetup &g)
{
    Script s = phone_script("incoming");
    s = cat(s, ag_rfcomm_open(g));
    s = cat(s, ag_sdp_serve(1, g));
    s.push_back({Step::send, "ag_rfcomm_channel", {}, {}});
    return cat(s, ag_slc(g));
}

Script hfp_ag_incoming(const AgSetup &g)
{
    Script s = hfp_ag_incoming_slc(g);
    s = cat(s, ag_audio_incoming());
    s = cat(s, ag_incoming_call(g));
    // The phone goes out of range.
    s.push_back({Step::send, "disconnection", {{"reason", 0x08}}, {}});
    return s;
}

Script hsp_ag_outgoing(const AgSetup &g)
{
    Script s = phone_script("outgoing");
    s = cat(s, ag_sdp_serve(2, g));
    s = cat(s, ag_rfcomm_accept(g));
    const uint32_t d = g.dlci;
    s = cat(s, {
                   // The headset's button press opens the link's use.
                   {Step::expect, "ag_at", {{"dlci", d}}, text("AT+CKPD=200\r")},
                   {Step::send, "ag_result", {{"dlci", d}, {"cr", g.cr}}, text("OK")},
               });
    s = cat(s, ag_audio_incoming());
    s = cat(s, {
                   {Step::send, "ag_result", {{"dlci", d}, {"cr", g.cr}}, text("RING")},
                   {Step::send, "ag_result", {{"dlci", d}, {"cr", g.cr}}, text("+VGS=7")},
                   {Step::send, "sync_disconnection", {{"reason", 0x13}}, {}},
               });
    return s;
}

// A headset-only gateway pages the unit, reads the unit's headset record
// and closes that channel, then pairs by numeric comparison; its user
// confirms 3 s after the unit did. It then opens the unit's headset channel
// (no AT set-up on a headset link), rings, and waits for the headset button
// press with which the unit answers.
Script hsp_ag_paired_ring(const AgSetup &g)
{
    Script s = phone_script("incoming");
    const Bytes headset = {0x00, 0x00, 0x11, 0x08, 0x00, 0x00, 0x10, 0x00,
                           0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
    s = cat(s, l2cap_incoming_channel_phone_first(1, 0x0043, 672));
    s = cat(s, {
                   {Step::send, "spp_search", {}, headset},
                   {Step::expect, "spp_record", {{"channel", g.dlci / 2}}, headset},
                   {Step::send, "l2cap_disconnect_req", {{"scid", 0x0043}}, {}},
                   {Step::expect, "l2cap_disconnect_rsp", {}, {}},
               });
    Script pairing = ssp_numeric_comparison();
    auto complete = std::find_if(pairing.begin(), pairing.end(),
                                 [](const Step &st) { return st.what == "simple_pairing_complete"; });
    pairing.insert(complete, {Step::expect, "pause", {{"ms", 3000}}, {}});
    s = cat(s, pairing);
    s.push_back({Step::send, "encryption_change", {{"on", 1}}, {}});
    s = cat(s, ag_rfcomm_open(g));
    const uint32_t d = g.dlci;
    s = cat(s, {
                   // The unit answers the gateway's modem status, and sends its
                   // own once its headset connection is up.
                   {Step::expect, "rfcomm_msc", {{"command", 0}}, {}},
                   {Step::expect, "rfcomm_msc", {{"command", 1}}, {}},
                   {Step::send, "ag_result", {{"dlci", d}, {"cr", g.cr}}, text("RING")},
                   {Step::expect, "ag_at", {{"dlci", d}}, text("AT+CKPD=200\r")},
                   {Step::send, "ag_result", {{"dlci", d}, {"cr", g.cr}}, text("OK")},
               });
    return s;
}

Script hfp_ag_script(const std::string &name)
{
    if (name == "hfp_ag_outgoing")
        return hfp_ag_outgoing(AgSetup{});
    if (name == "hsp_ag_outgoing") {
        AgSetup g;
        g.ag_channel = 4;
        g.dlci = 8;
        return hsp_ag_outgoing(g);
    }
    if (name == "hsp_ag_paired_ring") {
        // The unit's headset record names its channel 7 (DLCI 14).
        AgSetup g;
        g.dlci = 14;
        return hsp_ag_paired_ring(g);
    }
    return {};
}

}  // namespace sim
