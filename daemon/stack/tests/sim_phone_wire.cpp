/*
 * Carries packets between the stack under test and a simulated controller with a phone behind it.
 * Packets from the stack go out at once through the link hook, while those of the controller and
 * the phone wait in one queue until they are pumped into the stack. Playing a script drives both
 * directions, running the stack and moving the clock until the script ends or the time is used up.
 */
#include "sim_phone_wire.h"

#include <string.h>

SimPhoneWire::SimPhoneWire(StackHarness &h, const uint8_t phone_addr[6]) : h_(h) {
    sim::HciProfile profile;
    sim::hci_profile("a", &profile);
    responder = std::make_unique<sim::HciResponder>(profile, "", 500000, "112233445566");
    sim::PhoneConfig config;
    memcpy(config.addr, phone_addr, 6);
    config.acl_packets = profile.acl_packets;
    config.sco_packet_bytes = profile.sco_packet_bytes;
    phone = std::make_unique<sim::ScriptedPhone>(config);
    auto to_host = [this](uint8_t type, std::vector<uint8_t> bytes) { pending_.push_back({type, bytes}); };
    responder->attach_output(to_host);
    phone->set_output(to_host);
    responder->set_peer(phone.get());
    // The hook is a global holding this object, so one wire can be in use at a time and the
    // destructor has to clear it before the object goes.
    fake_link_hook = [this](const LinkSend &s) {
        record((uint8_t)s.channel, s.bytes, false);
        responder->on_host_packet((uint8_t)s.channel, s.bytes);
    };
}

SimPhoneWire::~SimPhoneWire() {
    fake_link_hook = nullptr;
    if (capture_ != nullptr) fclose(capture_);
}

bool SimPhoneWire::capture(const std::string &path) {
    capture_ = fopen(path.c_str(), "wb");
    if (capture_ == nullptr) return false;
    const uint8_t header[16] = {'b', 't', 's', 'n', 'o', 'o', 'p', 0, 0, 0, 0, 1, 0, 0, 0x03, 0xEA};
    return fwrite(header, 1, sizeof header, capture_) == sizeof header;
}

// One record: lengths, flags (bit 0 from the controller, bit 1 command or
// event), drops, microseconds since 0 AD, then the packet type and bytes.
void SimPhoneWire::record(uint8_t type, const std::vector<uint8_t> &bytes, bool from_controller) {
    if (capture_ == nullptr || type < 1 || type > 4) return;
    const uint32_t length = static_cast<uint32_t>(bytes.size() + 1);
    // An event from the controller gets 3, a command from the host 2, and ACL data 1 or 0.
    const uint32_t flags = (from_controller ? 1u : 0u) | (type == 1 || type == 4 ? 2u : 0u);
    const uint64_t when = 0x00E03AB44A676000ull + fake_now_us();
    uint8_t r[24];
    auto be32 = [&r](int at, uint32_t v) {
        for (int i = 0; i < 4; i++) r[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    be32(0, length);
    be32(4, length);
    be32(8, flags);
    be32(12, 0);
    be32(16, static_cast<uint32_t>(when >> 32));
    be32(20, static_cast<uint32_t>(when));
    fwrite(r, 1, sizeof r, capture_);
    fputc(type, capture_);
    fwrite(bytes.data(), 1, bytes.size(), capture_);
    fflush(capture_);
}

bool SimPhoneWire::pump() {
    for (int rounds = 0; rounds < 5000; rounds++) {
        // The phone is polled for more only once the queue is empty, and the wire is quiet when
        // that adds nothing.
        if (pending_.empty()) {
            phone->poll();
            if (pending_.empty()) return true;
        }
        sim::HciPacket p = pending_.front();
        // Taken off first, because delivering a packet can make the stack send and so add answers
        // to this queue.
        pending_.pop_front();
        record(p.type, p.bytes, true);
        if (p.type == sim::TYPE_HCI_EVENT) h_.event(p.bytes);
        else if (p.type == sim::TYPE_ACL) h_.acl(p.bytes);
        else if (p.type == sim::TYPE_SCO) h_.sco(p.bytes);
    }
    return false;
}

bool SimPhoneWire::play(const sim::Script &script, int tenths) {
    phone->play(script);
    h_.run();
    bool quiet = pump();
    for (int i = 0; i < tenths && !phone->finished(); i++) {
        h_.advance_us(100000);
        // pump stands first so that it runs each time; one failure keeps quiet false to the end.
        quiet = pump() && quiet;
    }
    return quiet && phone->finished();
}

std::string SimPhoneWire::host_frames_text() const {
    std::string text;
    for (const auto &f : phone->host_frames()) {
        for (uint8_t b : f) text += std::to_string(b) + " ";
        text += "\n";
    }
    return text;
}
