// The head unit's stream end point as acceptor against the scripted phone's
// audio source: the phone's signalling and media reach the AVDTP code as the
// connection manager would hand them over, a stand-in sink application
// answers, and the capture of both directions decodes in tshark.
#include <gtest/gtest.h>
#include <stdio.h>

#include <deque>
#include <string>

#include "avdtp_rig.h"
#include "phone_steps.h"
#include "scripted_phone.h"
#include "sim_wire.h"

namespace {

constexpr uint16_t kHandle = 0x0042;
// Channel ids at the phone's end, which frames sent to the phone carry. 0x0041 is also
// kAvdtpRigMediaCid at the rig's end, so a cid only has a meaning together with its direction.
constexpr uint16_t kPhoneSignalCid = 0x0041;
constexpr uint16_t kPhoneMediaCid = 0x0042;

// High byte first, the byte order of btsnoop fields: 0x3EA is written as 00 00 03 EA.
void put32(Bytes &out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// A btsnoop file of H4 packets in the host's view.
struct Capture {
    Bytes file = {'b', 't', 's', 'n', 'o', 'o', 'p', 0, 0, 0, 0, 1, 0, 0, 0x03, 0xEA};
    // Each record moves this on by 1000, so packets carry rising times in the order they were
    // added.
    uint64_t time_us = 0x00E03AB44A676000ull;
    void add(uint8_t type, const Bytes &packet, bool from_phone) {
        // The type byte pushed below belongs to the record, hence the 1. Both lengths are equal
        // because nothing is cut off.
        put32(file, static_cast<uint32_t>(packet.size() + 1));
        put32(file, static_cast<uint32_t>(packet.size() + 1));
        // Bit 0 marks what came in, bit 1 a command or an event: an event gives 3, a command 2, an
        // ACL packet from the phone 1 and one to it 0.
        put32(file, (from_phone ? 1 : 0) | (type == 2 ? 0 : 2));
        put32(file, 0);
        put32(file, static_cast<uint32_t>(time_us >> 32));
        put32(file, static_cast<uint32_t>(time_us));
        time_us += 1000;
        file.push_back(type);
        file.insert(file.end(), packet.begin(), packet.end());
    }
    // An L2CAP frame on the phone's link.
    void frame(uint16_t cid, const Bytes &payload, bool from_phone) {
        // The ACL length includes the four L2CAP header bytes, the L2CAP length does not: 8 bytes
        // on channel 1 start with 42 20 0C 00 08 00 01 00. With the second byte fixed, the handle
        // has to stay below 0x100.
        Bytes p = {kHandle & 0xFF, 0x20, static_cast<uint8_t>(payload.size() + 4),
                   static_cast<uint8_t>((payload.size() + 4) >> 8), static_cast<uint8_t>(payload.size()),
                   static_cast<uint8_t>(payload.size() >> 8), static_cast<uint8_t>(cid),
                   static_cast<uint8_t>(cid >> 8)};
        p.insert(p.end(), payload.begin(), payload.end());
        add(2, p, from_phone);
    }
    // The phone's connection request for PSM 25 and the head unit's answer,
    // which tell a decoder what the channel carries.
    void psm25_channel(uint8_t id, uint16_t phone_cid, uint16_t host_cid) {
        // Just the low byte of each cid is written, so both must stay below 0x100.
        frame(0x0001, {0x02, id, 4, 0, 0x19, 0x00, static_cast<uint8_t>(phone_cid), 0}, true);
        frame(0x0001, {0x03, id, 8, 0, static_cast<uint8_t>(host_cid), 0, static_cast<uint8_t>(phone_cid), 0, 0, 0, 0, 0},
              false);
    }
    bool write(const std::string &path) const {
        FILE *f = fopen(path.c_str(), "wb");
        if (!f) return false;
        fwrite(file.data(), 1, file.size(), f);
        fclose(f);
        return true;
    }
};

// Returns what the command printed. A command that cannot be started gives an empty string, and
// the exit status is dropped.
std::string run(const std::string &cmd) {
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[512];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// Prints one line per matching packet, its fields separated by tabs. The single quotes keep the
// shell away from || in a filter, so a filter must not contain one itself.
std::string tshark(const std::string &cap, const std::string &filter, const std::string &fields) {
    return run("tshark -r " + cap + " -Y '" + filter + "' -T fields " + fields + " 2>/dev/null");
}

size_t lines(const std::string &text) {
    size_t n = 0;
    for (char c : text) n += c == '\n';
    return n;
}

// Pumps packets between the phone and the rig until both fall silent, playing the host's part for
// HCI events by hand. Afterwards it compares the indicated media with what was sent and has tshark
// read the capture.
TEST(AvdtpPhone, audio_source_configures_opens_starts_and_streams_to_the_sink) {
    Scheduler *s = avdtp_rig_start();
    sim::PhoneConfig config;
    // kAvdtpRigPeer with its low byte first: 0x123456, 0x78, 0x9ABC becomes 56 34 12 78 BC 9A.
    const uint8_t addr[6] = {0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A};
    std::copy(addr, addr + 6, config.addr);
    sim::ScriptedPhone phone(config);
    // The callbacks only queue, and the loop below delivers, so neither side is entered again
    // while it still handles a message.
    std::deque<sim::HciPacket> from_phone, to_phone;
    std::vector<Bytes> media_sent;
    Capture cap;
    phone.set_output([&](uint8_t type, std::vector<uint8_t> b) { from_phone.push_back({type, b}); });
    // Both responders have to be set after avdtp_rig_start, which clears them.
    avdtp_rig.app_responder = avdtp_rig_sink_application;
    avdtp_rig.cm_responder = [&](const AvRigMessage &m) {
        if (m.type == CM_L2CA_CONNECT_ACCEPT_REQ) {
            // The phone opens the media channel it will stream on.
            cap.psm25_channel(2, kPhoneMediaCid, kAvdtpRigMediaCid);
            avdtp_rig_media_accepted(kAvdtpRigMediaCid);
        }
        if (m.type != CM_L2CA_DATA_REQ) return;
        const CM_L2CA_DATA_REQ_T *r = m.as<CM_L2CA_DATA_REQ_T>();
        // A frame carries the receiver's channel id, so the rig's cid is swapped for the phone's:
        // 0x0040 becomes 0x0041 and the media channel becomes 0x0042. Frames from the phone
        // already carry the rig's ids and need no mapping.
        const uint16_t phone_cid = r->cid == kAvdtpRigSignalCid ? kPhoneSignalCid : kPhoneMediaCid;
        Bytes acl = {kHandle & 0xFF, 0x20, static_cast<uint8_t>(r->length + 4), static_cast<uint8_t>((r->length + 4) >> 8),
                     static_cast<uint8_t>(r->length), static_cast<uint8_t>(r->length >> 8),
                     static_cast<uint8_t>(phone_cid), static_cast<uint8_t>(phone_cid >> 8)};
        acl.insert(acl.end(), r->payload, r->payload + r->length);
        cap.add(2, acl, false);
        to_phone.push_back({sim::TYPE_ACL, acl});
    };
    sim::Script script = sim::phone_script("incoming");
    sim::Script avdtp = sim::a2dp_source_signalling({});
    for (sim::Step &step : avdtp)
        if (step.what == "avdtp_media") step.args["dcid"] = kAvdtpRigMediaCid;
    script.insert(script.end(), avdtp.begin(), avdtp.end());
    phone.play(script);
    // The limit ends an exchange that never settles.
    for (int pass = 0; pass < 1000; pass++) {
        bool busy = false;
        while (!from_phone.empty()) {
            busy = true;
            const sim::HciPacket p = from_phone.front();
            from_phone.pop_front();
            if (p.type == sim::TYPE_HCI_EVENT) cap.add(4, p.bytes, true);
            if (p.type == sim::TYPE_HCI_EVENT && p.bytes[0] == 0x04) {
                Bytes accept = {0x09, 0x04, 7};
                accept.insert(accept.end(), addr, addr + 6);
                accept.push_back(1);  // stay slave
                to_phone.push_back({sim::TYPE_HCI_COMMAND, accept});
            } else if (p.type == sim::TYPE_HCI_EVENT && p.bytes[0] == 0x03) {
                to_phone.push_back({sim::TYPE_HCI_COMMAND, {0x1C, 0x04, 3, kHandle & 0xFF, 0x00, 1}});
                // Put into the capture as the link comes up, so that a decoder knows the channel
                // before the signalling that follows on it.
                cap.psm25_channel(1, kPhoneSignalCid, kAvdtpRigSignalCid);
            } else if (p.type == sim::TYPE_ACL && p.bytes.size() >= 8) {
                // Eight bytes are the ACL and L2CAP headers, the least needed to read the cid at
                // offsets 6 and 7. Each packet is taken as one whole frame; nothing is
                // reassembled.
                cap.add(2, p.bytes, true);
                const uint16_t cid = static_cast<uint16_t>(p.bytes[6] | p.bytes[7] << 8);
                const Bytes payload(p.bytes.begin() + 8, p.bytes.end());
                if (cid == kAvdtpRigMediaCid) media_sent.push_back(payload);
                avdtp_rig_peer_sends(cid, payload);
            }
        }
        avdtp_rig_run(s);
        while (!to_phone.empty()) {
            busy = true;
            const sim::HciPacket p = to_phone.front();
            to_phone.pop_front();
            // The rig's ACL packets were captured when cm_responder queued them, so commands alone
            // are added here.
            if (p.type == sim::TYPE_HCI_COMMAND) cap.add(1, p.bytes, false);
            phone.on_host_packet(p.type, p.bytes);
            phone.poll();
        }
        // With both queues empty and the rig's clock standing still, another pass would change
        // nothing.
        if (!busy) break;
    }
    EXPECT_TRUE(phone.finished()) << phone.summary();
    EXPECT_TRUE(phone.problems().empty()) << phone.summary();
    EXPECT_EQ(avdtp_rig.av->streams[0].state, AV_STREAM_STREAMING);
    std::vector<Bytes> indicated;
    for (const AvRigMessage &m : avdtp_rig.app)
        if (m.type == AV_STREAM_DATA_IND) {
            const AV_STREAM_DATA_IND_T *d = m.as<AV_STREAM_DATA_IND_T>();
            EXPECT_EQ(d->stream_handle, 0);
            // Copied because the packet belongs to the recorded message, which avdtp_rig_stop
            // frees.
            indicated.emplace_back(d->packet, d->packet + d->length);
        }
    ASSERT_EQ(media_sent.size(), 3u);
    EXPECT_EQ(indicated, media_sent) << "stream data exactly as received";
    avdtp_rig_stop(s);

    const std::string path = ::testing::TempDir() + "avdtp_phone.cap";
    ASSERT_TRUE(cap.write(path));
    const std::string signals = tshark(path, "btavdtp.signal_id", "-e btavdtp.message_type -e btavdtp.signal_id");
    // Commands and answers give one line each.
    EXPECT_EQ(lines(signals), 10u) << signals;
    EXPECT_NE(signals.find("0x02\t0x07\n"), std::string::npos) << "START accepted: " << signals;
    EXPECT_EQ(lines(tshark(path, "bta2dp || sbc", "-e frame.number")), 3u) << "media decoded as SBC";
    // Empty output would also come from a tshark that did not run; the line counts above tell the
    // two apart.
    EXPECT_EQ(tshark(path, "_ws.malformed || _ws.expert.severity == error", "-e frame.number"), "");
    // After a failure the capture stays behind to be looked at.
    if (!::testing::Test::HasFailure()) remove(path.c_str());
}

}  // namespace
