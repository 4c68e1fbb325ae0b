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
    fake_link_hook = [this](const LinkSend &s) { responder->on_host_packet((uint8_t)s.channel, s.bytes); };
}

SimPhoneWire::~SimPhoneWire() { fake_link_hook = nullptr; }

bool SimPhoneWire::pump() {
    for (int rounds = 0; rounds < 5000; rounds++) {
        if (pending_.empty()) {
            phone->poll();
            if (pending_.empty()) return true;
        }
        sim::HciPacket p = pending_.front();
        pending_.pop_front();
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
