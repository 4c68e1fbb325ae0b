// The phone as an A2DP audio source, written from the public AVDTP and A2DP
// specifications: signalling as initiator on its first PSM 25 channel and
// RTP media packets of SBC frames (encoded by libsbc) on the second.
//
// Signal packet: byte 0 = label << 4 | packet type << 2 | message type
// (0 command, 2 accept, 3 reject), byte 1 = signal identifier, parameters.
// Media packet: RTP header (version 2, payload type 96, sequence number,
// timestamp in samples, SSRC), then the SBC media payload header (frame
// count in bits 3-0) and the frames.
//
// "avdtp_command" sends a command: "signal", "label" (default: the phone's
// next), parameters as data, on the host's channel "dcid" (default: the
// host's channel the phone last opened, remembered at the first command).
// "avdtp_response" expects the host's answer on the phone's channel "scid"
// (default 0x0041): the label of the phone's last command, "signal",
// "reject" 1 for a reject, "error" (last parameter byte of a reject) and
// the parameters when data is given; fragmented answers are joined first.
// "avdtp_media" sends "count" packets (default 1) of "frames" SBC frames
// each on the host's channel "dcid" (default: the host's latest channel) in
// the configuration the phone set ("a2dp_sbc_configuration").
// As the acceptor of the host's signalling: "avdtp_host_command" expects a
// command of the host on the phone's channel "scid" (default 0x0041):
// "signal", and its parameters when data is given; "avdtp_answer" accepts
// the host's last command (or rejects it with "reject" 1, the data its
// parameters) with its label and signal, on the host's signalling channel.
#include <sbc/sbc.h>
#include <string.h>

#include <map>

#include "phone_steps.h"
#include "sim_wire.h"

namespace sim {

namespace {

struct Source {
    uint8_t next_label = 0;
    uint8_t last_label = 0;
    uint8_t host_label = 0;   // of the host's last command
    uint8_t host_signal = 0;
    uint16_t host_signal_cid = 0;
    std::vector<uint8_t> partial;  // host's fragments being joined
    uint16_t sequence = 1;
    uint32_t timestamp = 0;
    uint32_t tone_phase = 0;
    size_t last_step = 0;
};
std::map<const ScriptedPhone *, Source> sources;

// The phone's source state; a script played anew starts it afresh.
Source &source(ScriptedPhone &phone)
{
    Source &src = sources[&phone];
    if (phone.position() < src.last_step)
        src = Source();
    src.last_step = phone.position();
    return src;
}

void send_frame_on(ScriptedPhone &phone, uint16_t cid, const std::vector<uint8_t> &payload)
{
    std::vector<uint8_t> f = {(uint8_t)payload.size(), (uint8_t)(payload.size() >> 8), (uint8_t)cid,
                              (uint8_t)(cid >> 8)};
    f.insert(f.end(), payload.begin(), payload.end());
    phone.send_acl(0x2000, f);
}

void send_command(ScriptedPhone &phone, const Step &s)
{
    Source &src = source(phone);
    if (src.host_signal_cid == 0)
        src.host_signal_cid = l2cap_host_cid(phone);
    uint8_t label = (uint8_t)step_arg(s, "label", src.next_label);
    src.next_label = (uint8_t)((label + 1) & 0x0F);
    src.last_label = label;
    std::vector<uint8_t> p = {(uint8_t)(label << 4), (uint8_t)step_arg(s, "signal", 1)};
    p.insert(p.end(), s.data.begin(), s.data.end());
    send_frame_on(phone, (uint16_t)step_arg(s, "dcid", src.host_signal_cid), p);
}

// A whole signal of the host on the phone's channel "scid" in *packet
// (Match::ok), its fragments joined first; Match::other meanwhile.
Match take_signal(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::vector<uint8_t> *whole,
                  std::string *why)
{
    // ACL header (4), L2CAP header (4), then the signal packet.
    if (p.type != TYPE_ACL || p.bytes.size() < 9 || le16_at(p.bytes, 6) != step_arg(s, "scid", 0x0041))
        return Match::other;
    Source &src = source(phone);
    std::vector<uint8_t> &packet = *whole;
    packet.assign(p.bytes.begin() + 8, p.bytes.end());
    const uint8_t type = packet[0] >> 2 & 3;
    if (type == 1) {  // start: byte 0, count, then the signal
        if (packet.size() < 3) {
            *why = "start packet without its count";
            return Match::wrong;
        }
        src.partial = {packet[0]};
        src.partial.insert(src.partial.end(), packet.begin() + 2, packet.end());
        return Match::other;
    }
    if (type == 2 || type == 3) {
        if (src.partial.empty()) {
            *why = "continue or end packet without a start";
            return Match::wrong;
        }
        src.partial.insert(src.partial.end(), packet.begin() + 1, packet.end());
        if (type == 2)
            return Match::other;
        packet.swap(src.partial);
        src.partial.clear();
    }
    if (packet.size() < 2) {
        *why = "signal packet of one byte";
        return Match::wrong;
    }
    return Match::ok;
}

Match expect_response(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    std::vector<uint8_t> packet;
    const Match taken = take_signal(phone, s, p, &packet, why);
    if (taken != Match::ok)
        return taken;
    Source &src = source(phone);
    const uint8_t message = packet[0] & 3;
    const bool reject = step_arg(s, "reject", 0) != 0;
    if (message != (reject ? 3 : 2)) {
        *why = "message type " + std::to_string(message);
        return Match::wrong;
    }
    if ((packet[0] >> 4) != src.last_label) {
        *why = "label " + std::to_string(packet[0] >> 4) + ", expected " + std::to_string(src.last_label);
        return Match::wrong;
    }
    if ((packet[1] & 0x3F) != step_arg(s, "signal", packet[1] & 0x3F)) {
        *why = "signal " + std::to_string(packet[1] & 0x3F);
        return Match::wrong;
    }
    std::vector<uint8_t> params(packet.begin() + 2, packet.end());
    if (s.args.count("error") && (params.empty() || params.back() != s.args.at("error"))) {
        *why = "error code differs";
        return Match::wrong;
    }
    if (!s.data.empty() && params != s.data) {
        *why = "parameters differ";
        return Match::wrong;
    }
    return Match::ok;
}

Match expect_host_command(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    std::vector<uint8_t> packet;
    const Match taken = take_signal(phone, s, p, &packet, why);
    if (taken != Match::ok)
        return taken;
    Source &src = source(phone);
    if (src.host_signal_cid == 0)
        src.host_signal_cid = l2cap_host_cid(phone);
    if ((packet[0] & 3) != 0) {
        *why = "message type " + std::to_string(packet[0] & 3) + " where a command was due";
        return Match::wrong;
    }
    src.host_label = packet[0] >> 4;
    src.host_signal = packet[1] & 0x3F;
    if (src.host_signal != step_arg(s, "signal", src.host_signal)) {
        *why = "signal " + std::to_string(src.host_signal);
        return Match::wrong;
    }
    if (!s.data.empty() && std::vector<uint8_t>(packet.begin() + 2, packet.end()) != s.data) {
        *why = "parameters differ";
        return Match::wrong;
    }
    return Match::ok;
}

void send_answer(ScriptedPhone &phone, const Step &s)
{
    Source &src = source(phone);
    const uint8_t message = step_arg(s, "reject", 0) ? 3 : 2;
    std::vector<uint8_t> p = {(uint8_t)(src.host_label << 4 | message), (uint8_t)step_arg(s, "signal", src.host_signal)};
    p.insert(p.end(), s.data.begin(), s.data.end());
    send_frame_on(phone, (uint16_t)step_arg(s, "dcid", src.host_signal_cid), p);
}

// 44.1 kHz joint stereo, 16 blocks, 8 subbands, loudness, bit pool 32: the
// values of a2dp_sbc_configuration.
sbc_t make_encoder()
{
    sbc_t sbc;
    sbc_init(&sbc, 0);
    sbc.frequency = SBC_FREQ_44100;
    sbc.mode = SBC_MODE_JOINT_STEREO;
    sbc.blocks = SBC_BLK_16;
    sbc.subbands = SBC_SB_8;
    sbc.allocation = SBC_AM_LOUDNESS;
    sbc.bitpool = 32;
    sbc.endian = SBC_LE;
    return sbc;
}

void send_media(ScriptedPhone &phone, const Step &s)
{
    Source &src = source(phone);
    sbc_t sbc = make_encoder();
    const size_t pcm_bytes = sbc_get_codesize(&sbc);
    const size_t frame_bytes = sbc_get_frame_length(&sbc);
    const unsigned frames = step_arg(s, "frames", 4);
    const unsigned count = step_arg(s, "count", 1);
    const uint16_t cid = (uint16_t)step_arg(s, "dcid", l2cap_host_cid(phone));
    for (unsigned n = 0; n < count; n++) {
        std::vector<uint8_t> p = {0x80, 96, (uint8_t)(src.sequence >> 8), (uint8_t)src.sequence,
                                  (uint8_t)(src.timestamp >> 24), (uint8_t)(src.timestamp >> 16),
                                  (uint8_t)(src.timestamp >> 8), (uint8_t)src.timestamp, 0, 0, 0, 1,
                                  (uint8_t)(frames & 0x0F)};
        for (unsigned f = 0; f < frames; f++) {
            // A 441 Hz tone, a little louder on the left.
            std::vector<int16_t> pcm(pcm_bytes / 2);
            for (size_t i = 0; i < pcm.size(); i += 2) {
                const int32_t phase = (int32_t)(src.tone_phase++ % 100);
                const int32_t v = phase < 50 ? phase * 400 - 10000 : 30000 - phase * 400;
                pcm[i] = (int16_t)v;
                pcm[i + 1] = (int16_t)(v / 2);
            }
            std::vector<uint8_t> frame(frame_bytes);
            ssize_t written = 0;
            sbc_encode(&sbc, pcm.data(), pcm_bytes, frame.data(), frame.size(), &written);
            frame.resize(written > 0 ? (size_t)written : 0);
            p.insert(p.end(), frame.begin(), frame.end());
        }
        src.sequence++;
        src.timestamp += frames * (uint32_t)(pcm_bytes / 4);
        send_frame_on(phone, cid, p);
    }
    sbc_finish(&sbc);
}

const StepKind avdtp_kinds[] = {
    {"avdtp_command", send_command, nullptr},
    {"avdtp_response", nullptr, expect_response},
    {"avdtp_media", send_media, nullptr},
    {"avdtp_host_command", nullptr, expect_host_command},
    {"avdtp_answer", send_answer, nullptr},
};

}  // namespace

const StepTable avdtp_steps = {avdtp_kinds, sizeof avdtp_kinds / sizeof avdtp_kinds[0]};

std::vector<uint8_t> a2dp_sbc_configuration()
{
    // Media transport; media codec: audio, SBC, 44.1 kHz | joint stereo,
    // 16 blocks | 8 subbands | loudness, bit pool 2 to 32.
    return {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x20};
}

Script a2dp_source_signalling(const Script &open_media_channel, bool asks_beyond_the_sink)
{
    std::vector<uint8_t> set_configuration = {2 << 2, 1 << 2};
    const std::vector<uint8_t> sbc = a2dp_sbc_configuration();
    set_configuration.insert(set_configuration.end(), sbc.begin(), sbc.end());
    Script s = {
        {Step::send, "avdtp_command", {{"signal", 1}}, {}},
        // SEID 2 not in use; audio sink.
        {Step::expect, "avdtp_response", {{"signal", 1}}, {2 << 2, 0 << 4 | 1 << 3}},
        {Step::send, "avdtp_command", {{"signal", 2}}, {2 << 2}},
        {Step::expect, "avdtp_response", {{"signal", 2}}, {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0xFF, 0xFF, 0x02, 0x20}},
    };
    if (asks_beyond_the_sink) {
        // Bit pools up to 53 against the sink's 32: refused for the maximum
        // bit pool, with the codec's category.
        std::vector<uint8_t> beyond = set_configuration;
        beyond.back() = 53;
        s.push_back({Step::send, "avdtp_command", {{"signal", 3}}, beyond});
        s.push_back({Step::expect, "avdtp_response", {{"signal", 3}, {"reject", 1}}, {0x07, 0xCE}});
    }
    Script configure = {
        {Step::send, "avdtp_command", {{"signal", 3}}, set_configuration},
        {Step::expect, "avdtp_response", {{"signal", 3}}, {}},
        {Step::send, "avdtp_command", {{"signal", 6}}, {2 << 2}},
        {Step::expect, "avdtp_response", {{"signal", 6}}, {}},
    };
    s.insert(s.end(), configure.begin(), configure.end());
    s.insert(s.end(), open_media_channel.begin(), open_media_channel.end());
    Script start = {
        {Step::send, "avdtp_command", {{"signal", 7}}, {2 << 2}},
        {Step::expect, "avdtp_response", {{"signal", 7}}, {}},
        {Step::send, "avdtp_media", {{"count", 3}}, {}},
    };
    s.insert(s.end(), start.begin(), start.end());
    return s;
}

}  // namespace sim

namespace sim {

namespace {

// A hands-free gateway that is also an audio source and leaves the music
// to the unit: it pages, pairs and sets up hands-free; two seconds later
// the unit opens AVDTP and configures the phone's source (SEID 1), which
// offers 44.1 kHz in every layout with bit pools 2 to 53, and must be
// configured within the unit's own 2 to 32. With start_after_open the
// phone starts the stream itself right after its OPEN accept, before the
// unit's media channel is up: the unit answers it and starts it once.
Script a2dp_source_configured_by_unit(bool start_after_open)
{
    AgSetup g;
    g.dlci = 2;  // the unit's hands-free server channel 1
    const uint16_t signalling = 0x0046, media = 0x0047;
    Script s = ag_paired_slc(g);
    s.push_back(ag_wait(g, "AT+CCWA=1"));
    s.push_back(ag_says(g, "OK"));
    std::vector<uint8_t> configuration = {1 << 2, 2 << 2};
    const std::vector<uint8_t> sbc = a2dp_sbc_configuration();
    configuration.insert(configuration.end(), sbc.begin(), sbc.end());
    const std::map<std::string, uint32_t> on_signalling = {{"scid", signalling}};
    const auto host_command = [&](uint32_t signal, const std::vector<uint8_t> &params) {
        std::map<std::string, uint32_t> a = on_signalling;
        a["signal"] = signal;
        return Step{Step::expect, "avdtp_host_command", a, params};
    };
    const auto add = [&s](const Script &more) { s.insert(s.end(), more.begin(), more.end()); };
    add({
                   {Step::expect, "l2cap_connect_req", {{"psm", 25}}, {}},
                   {Step::send, "l2cap_connect_rsp", {{"result", 0}, {"dcid", signalling}}, {}},
                   {Step::expect, "l2cap_config_req", {}, {}},
                   {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
                   {Step::send, "l2cap_config_req", {{"mtu", 672}}, {}},
                   {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
                   host_command(1, {}),
                   // SEID 1 not in use; audio source.
                   {Step::send, "avdtp_answer", {}, {1 << 2, 0 << 4 | 0 << 3}},
                   host_command(2, {1 << 2}),
                   {Step::send, "avdtp_answer", {}, {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x2F, 0xFF, 0x02, 0x35}},
                   host_command(3, configuration),
                   {Step::send, "avdtp_answer", {}, {}},
                   host_command(6, {1 << 2}),
                   {Step::send, "avdtp_answer", {}, {}},
               });
    if (start_after_open)
        s.push_back({Step::send, "avdtp_command", {{"signal", 7}}, {2 << 2}});
    add({
                   {Step::expect, "l2cap_connect_req", {{"psm", 25}}, {}},
                   {Step::send, "l2cap_connect_rsp", {{"result", 0}, {"dcid", media}}, {}},
                   {Step::expect, "l2cap_config_req", {}, {}},
                   {Step::send, "l2cap_config_rsp", {{"result", 0}}, {}},
                   {Step::send, "l2cap_config_req", {{"mtu", 672}}, {}},
                   {Step::expect, "l2cap_config_rsp", {{"result", 0}}, {}},
                   host_command(7, {1 << 2}),
               });
    // The unit's START crossed the phone's: the phone's is accepted, then
    // the phone accepts the unit's.
    if (start_after_open)
        s.push_back({Step::expect, "avdtp_response", {{"scid", signalling}, {"signal", 7}}, {}});
    add({
        {Step::send, "avdtp_answer", {}, {}},
        {Step::send, "avdtp_media", {{"count", 3}}, {}},
    });
    s.push_back(ag_wait(g, ""));
    return s;
}

}  // namespace

Script a2dp_source_script(const std::string &name)
{
    if (name == "a2dp_source_wide_bitpool")
        return a2dp_source_configured_by_unit(false);
    if (name == "a2dp_source_start_after_open")
        return a2dp_source_configured_by_unit(true);
    return {};
}

}  // namespace sim
