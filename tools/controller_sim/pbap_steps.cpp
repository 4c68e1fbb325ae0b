// Phone-book server step kinds of the scripted phone, written from the
// public PBAP and OBEX specifications: OBEX packets (opcode or response
// code, 16-bit length, headers) travel in UIH frames of the phone's RFCOMM
// channel under credit flow; the server answers the PBAP target with a
// Connection ID and Who, can challenge the client (MD5 of nonce ":"
// password) and answer the client's challenge, and serves objects in parts.
//
// Expect kinds reassemble the host's OBEX packet from its frames (frames
// carrying only credits are taken in passing) and check it:
//   obex_connect  a CONNECT with the PBAP Target; data: the password the
//                 client's Authentication Response must digest ("answered" 1
//                 requires one)
//   obex_get      a GET; data: the Name it must carry (UTF-8), none checked
//                 when empty; "count" the MaxListCount it must ask for
//   obex_request  any other request ("opcode")
// Send kinds:
//   obex_connect_rsp  Success with Connection ID ("id"), maximum packet
//                     length ("max"), Who, and, when the client challenged,
//                     the digest of its nonce with the password in data
//                     ("wrong_digest" 1 spoils it)
//   obex_challenge    Unauthorized with a fresh nonce ("options")
//   obex_get_rsp      Continue with Body, or ("final" 1) Success with End of
//                     Body, the part in data; PhonebookSize when "size" given
//   obex_rsp          a bare response ("code")
//   obex_raw          the data as they are, as one OBEX packet's frames
//   obex_session      a new session on DLCI "dlci" with frames of up to "n1"
//                     bytes (sent right after the phone's UA for the DLCI)
#include <openssl/evp.h>

#include <deque>
#include <map>
#include <random>

#include "phone_steps.h"
#include "sim_wire.h"

namespace sim {

namespace {

const std::vector<uint8_t> kPbapUuid = {0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8,
                                        0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};

struct PbapServer {
    uint8_t dlci = 0;
    uint32_t frame_size = 127;
    int host_credits = 0;   // frames the host lets the phone send
    unsigned owed = 0;      // host frames the phone has not credited back
    std::deque<std::vector<uint8_t>> waiting;  // frames without a credit yet
    std::vector<uint8_t> rx;                   // the host's packet so far
    std::vector<uint8_t> client_nonce;         // from the client's challenge
    std::vector<uint8_t> server_nonce;         // of our last challenge
};

std::map<const ScriptedPhone *, PbapServer> servers;

uint16_t be16(const std::vector<uint8_t> &b, size_t at) { return (uint16_t)(b[at] << 8 | b[at + 1]); }

void put16(std::vector<uint8_t> &b, uint16_t v)
{
    b.push_back((uint8_t)(v >> 8));
    b.push_back((uint8_t)v);
}

std::vector<uint8_t> md5(const std::vector<uint8_t> &nonce, const std::vector<uint8_t> &password)
{
    std::vector<uint8_t> input = nonce;
    input.push_back(':');
    input.insert(input.end(), password.begin(), password.end());
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), out, &n, EVP_md5(), nullptr);
    return {out, out + n};
}

// The first header with the id: its bytes after the id and length (for
// one- and four-byte values, the value). False when absent or when the
// headers do not add up to the packet.
bool header(const std::vector<uint8_t> &packet, size_t first, uint8_t id, std::vector<uint8_t> *value)
{
    for (size_t at = first; at < packet.size();) {
        size_t size;
        switch (packet[at] & 0xC0) {
        case 0x80: size = 2; break;
        case 0xC0: size = 5; break;
        default:
            if (at + 3 > packet.size())
                return false;
            size = be16(packet, at + 1);
            if (size < 3)
                return false;
        }
        if (at + size > packet.size())
            return false;
        if (packet[at] == id) {
            size_t skip = (id & 0xC0) == 0 || (id & 0xC0) == 0x40 ? 3 : 1;
            value->assign(packet.begin() + at + skip, packet.begin() + at + size);
            return true;
        }
        at += size;
    }
    return false;
}

// Triples of an authentication or application-parameters header.
std::map<uint8_t, std::vector<uint8_t>> triples(const std::vector<uint8_t> &v)
{
    std::map<uint8_t, std::vector<uint8_t>> out;
    for (size_t at = 0; at + 2 <= v.size() && at + 2 + v[at + 1] <= v.size(); at += 2 + v[at + 1])
        out[v[at]].assign(v.begin() + at + 2, v.begin() + at + 2 + v[at + 1]);
    return out;
}

void flush(ScriptedPhone &phone, PbapServer &srv)
{
    while (!srv.waiting.empty() && srv.host_credits > 0) {
        srv.host_credits--;
        int give = srv.owed > 0 ? (int)srv.owed : -1;
        srv.owed = 0;
        rfcomm_send(phone, srv.dlci, 0, true, srv.waiting.front(), give);
        srv.waiting.pop_front();
    }
}

void send_packet(ScriptedPhone &phone, std::vector<uint8_t> packet, bool fix_length = true)
{
    PbapServer &srv = servers[&phone];
    if (fix_length) {
        packet[1] = (uint8_t)(packet.size() >> 8);
        packet[2] = (uint8_t)packet.size();
    }
    for (size_t at = 0; at < packet.size(); at += srv.frame_size) {
        size_t n = std::min<size_t>(srv.frame_size, packet.size() - at);
        srv.waiting.emplace_back(packet.begin() + at, packet.begin() + at + n);
    }
    flush(phone, srv);
}

// Takes one host frame into the packet being reassembled; ok once a whole
// OBEX packet is there (in *packet).
Match take_packet(ScriptedPhone &phone, const HciPacket &p, std::vector<uint8_t> *packet, std::string *why)
{
    RfcommFrame f{};
    Match m = rfcomm_take(p, &f, why);
    if (m != Match::ok)
        return m;
    PbapServer &srv = servers[&phone];
    if (!f.uih)
        return Match::other;
    if (f.dlci == 0) {
        // Modem status commands of the host are answered as RFCOMM asks.
        if (f.info.size() >= 4 && (f.info[0] >> 2) == 0x38 && (f.info[0] & 2)) {
            std::vector<uint8_t> rsp = f.info;
            rsp[0] &= (uint8_t)~2;
            rfcomm_send(phone, 0, 0, true, rsp, -1);
        }
        return Match::other;
    }
    // On a multiplexer shared with other channels (the hands-free AT
    // channel) only the session's DLCI carries OBEX.
    if (srv.dlci != 0 && f.dlci != srv.dlci)
        return Match::other;
    srv.dlci = f.dlci;
    srv.host_credits += f.credits;
    if (f.info.empty()) {
        flush(phone, srv);
        return Match::other;
    }
    srv.owed++;
    srv.rx.insert(srv.rx.end(), f.info.begin(), f.info.end());
    if (srv.owed >= 4 && srv.waiting.empty()) {
        rfcomm_send(phone, srv.dlci, 0, true, {}, (int)srv.owed);  // credits back in a frame of their own
        srv.owed = 0;
    }
    flush(phone, srv);
    if (srv.rx.size() < 3 || srv.rx.size() < be16(srv.rx, 1))
        return Match::other;
    packet->assign(srv.rx.begin(), srv.rx.begin() + be16(srv.rx, 1));
    srv.rx.clear();
    return Match::ok;
}

Match expect_connect(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    std::vector<uint8_t> packet;
    Match m = take_packet(phone, p, &packet, why);
    if (m != Match::ok)
        return m;
    PbapServer &srv = servers[&phone];
    if (packet[0] != 0x80 || packet.size() < 7) {
        *why = "not a CONNECT";
        return Match::wrong;
    }
    std::vector<uint8_t> target, challenge, response;
    if (!header(packet, 7, 0x46, &target) || target != kPbapUuid) {
        *why = "no PBAP Target";
        return Match::wrong;
    }
    srv.client_nonce.clear();
    if (header(packet, 7, 0x4D, &challenge))
        srv.client_nonce = triples(challenge)[0];
    bool answered = header(packet, 7, 0x4E, &response);
    if (step_arg(s, "answered", 0) && !answered) {
        *why = "no Authentication Response";
        return Match::wrong;
    }
    if (answered && triples(response)[0] != md5(srv.server_nonce, s.data)) {
        *why = "client digest wrong";
        return Match::wrong;
    }
    return Match::ok;
}

Match expect_get(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    std::vector<uint8_t> packet;
    Match m = take_packet(phone, p, &packet, why);
    if (m != Match::ok)
        return m;
    if (packet[0] != 0x83) {
        *why = "not a final GET but " + std::to_string(packet[0]);
        return Match::wrong;
    }
    if (!s.data.empty()) {
        std::vector<uint8_t> name, want;
        for (uint8_t c : s.data) {
            want.push_back(0);
            want.push_back(c);
        }
        want.insert(want.end(), {0, 0});
        if (!header(packet, 3, 0x01, &name) || name != want) {
            *why = "Name differs";
            return Match::wrong;
        }
    }
    if (s.args.count("count")) {
        std::vector<uint8_t> params;
        header(packet, 3, 0x4C, &params);
        std::vector<uint8_t> count = triples(params)[4];
        if (count.size() != 2 || be16(count, 0) != s.args.at("count")) {
            *why = "MaxListCount differs";
            return Match::wrong;
        }
    }
    return Match::ok;
}

Match expect_request(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    std::vector<uint8_t> packet;
    Match m = take_packet(phone, p, &packet, why);
    if (m != Match::ok)
        return m;
    if (packet[0] != step_arg(s, "opcode", packet[0])) {
        *why = "opcode " + std::to_string(packet[0]);
        return Match::wrong;
    }
    return Match::ok;
}

void send_connect_rsp(ScriptedPhone &phone, const Step &s)
{
    PbapServer &srv = servers[&phone];
    std::vector<uint8_t> b = {0xA0, 0, 0, 0x10, 0x00};
    put16(b, (uint16_t)step_arg(s, "max", 0x4000));
    const uint32_t id = step_arg(s, "id", 1);
    b.insert(b.end(), {0xCB, (uint8_t)(id >> 24), (uint8_t)(id >> 16), (uint8_t)(id >> 8), (uint8_t)id});
    b.insert(b.end(), {0x4A, 0x00, 0x13});
    b.insert(b.end(), kPbapUuid.begin(), kPbapUuid.end());
    if (!srv.client_nonce.empty()) {
        std::vector<uint8_t> digest = md5(srv.client_nonce, s.data);
        if (step_arg(s, "wrong_digest", 0))
            digest[0] ^= 0xFF;
        b.insert(b.end(), {0x4E, 0x00, 0x15, 0x00, 0x10});
        b.insert(b.end(), digest.begin(), digest.end());
    }
    send_packet(phone, b);
}

void send_challenge(ScriptedPhone &phone, const Step &s)
{
    PbapServer &srv = servers[&phone];
    std::random_device random;
    srv.server_nonce.clear();
    for (int i = 0; i < 16; i++)
        srv.server_nonce.push_back((uint8_t)random());
    std::vector<uint8_t> b = {0xC1, 0, 0, 0x10, 0x00};
    put16(b, 0x4000);
    b.insert(b.end(), {0x4D, 0x00, 0x18, 0x00, 0x10});
    b.insert(b.end(), srv.server_nonce.begin(), srv.server_nonce.end());
    b.insert(b.end(), {0x01, 0x01, (uint8_t)step_arg(s, "options", 0)});
    send_packet(phone, b);
}

void send_get_rsp(ScriptedPhone &phone, const Step &s)
{
    const bool final = step_arg(s, "final", 0);
    std::vector<uint8_t> b = {(uint8_t)(final ? 0xA0 : 0x90), 0, 0};
    if (s.args.count("size")) {
        b.insert(b.end(), {0x4C, 0x00, 0x07, 0x08, 0x02});
        put16(b, (uint16_t)s.args.at("size"));
    }
    b.push_back(final ? 0x49 : 0x48);
    put16(b, (uint16_t)(s.data.size() + 3));
    b.insert(b.end(), s.data.begin(), s.data.end());
    send_packet(phone, b);
}

void send_rsp(ScriptedPhone &phone, const Step &s) { send_packet(phone, {(uint8_t)step_arg(s, "code", 0xA0), 0, 3}); }

void send_raw(ScriptedPhone &phone, const Step &s) { send_packet(phone, s.data, false); }

void send_session(ScriptedPhone &phone, const Step &s)
{
    PbapServer &srv = servers[&phone];
    srv = PbapServer{};
    srv.dlci = (uint8_t)step_arg(s, "dlci", 0);
    srv.frame_size = step_arg(s, "n1", 127);
}

const StepKind pbap_kinds[] = {
    {"obex_connect", nullptr, expect_connect},
    {"obex_get", nullptr, expect_get},
    {"obex_request", nullptr, expect_request},
    {"obex_connect_rsp", send_connect_rsp, nullptr},
    {"obex_challenge", send_challenge, nullptr},
    {"obex_get_rsp", send_get_rsp, nullptr},
    {"obex_rsp", send_rsp, nullptr},
    {"obex_raw", send_raw, nullptr},
    {"obex_session", send_session, nullptr},
};

Script cat(Script a, const Script &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The head unit opens the server's DLC on an open multiplexer: parameters
// with credit flow answered with frames of up to frame_size bytes, its port
// settings, then the DLC itself; the OBEX session starts on it.
Script pbap_server_dlc(uint8_t dlci, uint32_t frame_size)
{
    return {
        {Step::expect, "rfcomm_pn", {{"command", 1}, {"cl", 0xF0}}, {}},
        {Step::send, "rfcomm_pn", {{"command", 0}, {"cr", 0}, {"channel", dlci}, {"cl", 0xE0}, {"n1", frame_size}, {"k", 7}}, {}},
        {Step::expect, "rfcomm_rpn", {{"command", 1}}, {}},
        {Step::expect, "rfcomm_sabm", {{"dlci", dlci}}, {}},
        {Step::send, "rfcomm_ua", {{"dlci", dlci}}, {}},
        {Step::send, "obex_session", {{"dlci", dlci}, {"n1", frame_size}}, {}},
    };
}

}  // namespace

const StepTable pbap_steps = {pbap_kinds, sizeof pbap_kinds / sizeof pbap_kinds[0]};

Script pbap_server_record(uint8_t channel, uint16_t phone_cid)
{
    // One record (handle 0x00010007): its class list, then its protocol
    // list L2CAP, RFCOMM with the channel, OBEX.
    const std::vector<uint8_t> classes = {0x00, 0x0A, 0x35, 0x08, 0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x2F, 0x00};
    const std::vector<uint8_t> protocols = {0x00, 0x18, 0x35, 0x16, 0x09, 0x00, 0x04, 0x35, 0x11, 0x35, 0x03, 0x19,
                                            0x01, 0x00, 0x35, 0x05, 0x19, 0x00, 0x03, 0x08, channel, 0x35, 0x03,
                                            0x19, 0x00, 0x08, 0x00};
    return {
        {Step::expect, "l2cap_connect_req", {{"psm", 1}}, {}},
        {Step::send, "l2cap_connect_rsp", {{"result", 0}, {"dcid", phone_cid}}, {}},
        {Step::expect, "l2cap_config_req", {}, {}},
        {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::send, "l2cap_config_req", {{"mtu", 672}}, {}},
        {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::expect, "sdp_pdu", {{"pdu", 2}, {"scid", phone_cid}}, {0x35, 0x05, 0x1A, 0x00, 0x00, 0x11, 0x2F, 0x00, 0x40, 0x00}},
        {Step::send, "sdp_pdu", {{"pdu", 3}}, {0x00, 0x01, 0x00, 0x01, 0x00, 0x01, 0x00, 0x07, 0x00}},
        {Step::expect, "sdp_pdu", {{"pdu", 4}, {"scid", phone_cid}}, {}},
        {Step::send, "sdp_pdu", {{"pdu", 5}}, classes},
        {Step::expect, "sdp_pdu", {{"pdu", 4}, {"scid", phone_cid}}, {}},
        {Step::send, "sdp_pdu", {{"pdu", 5}}, protocols},
        {Step::expect, "l2cap_disconnect_req", {}, {}},
        {Step::send, "l2cap_disconnect_rsp", {{"dcid", phone_cid}}, {}},
    };
}

Script pbap_server_open(uint8_t channel, uint32_t frame_size)
{
    const uint8_t dlci = (uint8_t)(channel << 1);
    Script s = cat(phone_script("outgoing"), pbap_server_record(channel));
    s = cat(s, {
        {Step::expect, "l2cap_connect_req", {{"psm", 3}}, {}},
        {Step::send, "l2cap_connect_rsp", {{"result", 0}}, {}},
        {Step::expect, "l2cap_config_req", {}, {}},
        {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::send, "l2cap_config_req", {{"mtu", frame_size + 6}}, {}},
        {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
        {Step::expect, "rfcomm_sabm", {{"dlci", 0}}, {}},
        {Step::send, "rfcomm_ua", {{"dlci", 0}}, {}},
    });
    return cat(s, pbap_server_dlc(dlci, frame_size));
}

Script pbap_server_pull(const std::string &name, const std::vector<uint8_t> &object, size_t parts, uint32_t size)
{
    Script s;
    const size_t each = (object.size() + parts - 1) / (parts ? parts : 1);
    for (size_t i = 0; i < parts; i++) {
        const size_t from = std::min(object.size(), i * each), to = std::min(object.size(), from + each);
        std::vector<uint8_t> want = i == 0 ? std::vector<uint8_t>(name.begin(), name.end()) : std::vector<uint8_t>{};
        s.push_back({Step::expect, "obex_get", {}, want});
        std::map<std::string, uint32_t> args = {{"final", i + 1 == parts ? 1u : 0u}};
        if (i == 0 && size != 0xFFFF)
            args["size"] = size;
        s.push_back({Step::send, "obex_get_rsp", args, std::vector<uint8_t>(object.begin() + from, object.begin() + to)});
    }
    return s;
}

Script pbap_server_close(uint8_t channel)
{
    const uint8_t dlci = (uint8_t)(channel << 1);
    return {
        {Step::expect, "obex_request", {{"opcode", 0x81}}, {}},
        {Step::send, "obex_rsp", {{"code", 0xA0}}, {}},
        {Step::expect, "rfcomm_disc", {{"dlci", dlci}}, {}},
        {Step::send, "rfcomm_ua", {{"dlci", dlci}}, {}},
        {Step::expect, "rfcomm_disc", {{"dlci", 0}}, {}},
        {Step::send, "rfcomm_ua", {{"dlci", 0}}, {}},
        {Step::expect, "l2cap_disconnect_req", {}, {}},
        {Step::send, "l2cap_disconnect_rsp", {}, {}},
    };
}

namespace {

// A hands-free gateway with a phone book: it pages the unit, pairs, sets up
// hands-free and refuses the unit's music channel; once asked, the unit finds the phone-book record and opens
// its channel on the gateway's own multiplexer, where the gateway is the
// initiator (so the channel's DLCI is odd); the phone book comes in three
// parts and the SIM has none (Not Found). The unit keeps the session for
// its next download; the gateway answers AT lines for ever.
Script hfp_ag_phone_book(const std::vector<uint8_t> &book)
{
    AgSetup g;
    g.dlci = 2;  // the unit's hands-free server channel 1
    const uint8_t channel = 19, dlci = (uint8_t)(channel << 1 | 1);
    const uint32_t frame_size = 126;  // what the unit asks for on this multiplexer
    Script s = ag_paired_slc(g);
    s.push_back(ag_wait(g, "AT+CCWA=1"));
    s.push_back(ag_says(g, "OK"));
    // Two seconds after hands-free the unit tries music; this phone has none.
    s.push_back({Step::expect, "l2cap_connect_req", {{"psm", 25}}, {}});
    s.push_back({Step::send, "l2cap_connect_rsp", {{"result", 2}, {"dcid", 0}}, {}});
    s = cat(s, pbap_server_record(channel, 0x0045));  // beside its RFCOMM channel's 0x0041
    s.push_back({Step::send, "ag_rfcomm_channel", {}, {}});
    s = cat(s, pbap_server_dlc(dlci, frame_size));
    s = cat(s, {
        {Step::expect, "obex_connect", {}, {}},
        {Step::send, "obex_connect_rsp", {{"id", 1}}, {}},
    });
    s = cat(s, pbap_server_pull("telecom/pb.vcf", book, 3));
    s = cat(s, {
        {Step::expect, "obex_get", {}, {'S', 'I', 'M', '1', '/', 't', 'e', 'l', 'e', 'c', 'o', 'm', '/', 'p', 'b', '.', 'v', 'c', 'f'}},
        {Step::send, "obex_rsp", {{"code", 0xC4}}, {}},
    });
    s.push_back(ag_wait(g, ""));
    return s;
}

}  // namespace

Script pbap_script(const std::string &name, const std::vector<uint8_t> &book)
{
    if (name == "hfp_ag_phonebook")
        return hfp_ag_phone_book(book);
    return {};
}

}  // namespace sim
