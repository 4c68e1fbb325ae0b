/*
 * Wraps one scripted phone for tests: command() and acl() put headers on the host's packets and
 * feed them in, and the output callback appends what the phone sends to out.
 */
#pragma once
// The scripted phone alone: commands and ACL packets of a host written
// straight into it, and everything it sends kept in order.
#include <algorithm>
#include <vector>

#include "scripted_phone.h"
#include "sim_wire.h"

struct PhoneRig {
    PhoneRig() : phone(config())
    {
        // The callback holds this, so a copied or moved rig would still write into the old one.
        phone.set_output([this](uint8_t type, std::vector<uint8_t> b) { out.push_back({type, b}); });
    }
    static sim::PhoneConfig config()
    {
        sim::PhoneConfig c;
        const uint8_t a[6] = {1, 2, 3, 4, 5, 6};
        std::copy(a, a + 6, c.addr);
        c.acl_packets = 2;
        return c;
    }
    void command(uint16_t opcode, std::vector<uint8_t> params)
    {
        std::vector<uint8_t> b = {(uint8_t)opcode, (uint8_t)(opcode >> 8), (uint8_t)params.size()};
        b.insert(b.end(), params.begin(), params.end());
        phone.on_host_packet(sim::TYPE_HCI_COMMAND, b);
    }
    void acl(uint16_t flags, std::vector<uint8_t> payload)
    {
        // Handle 0x0042 under the boundary flags: 0x2000 gives 0x2042, a start packet.
        uint16_t hf = (uint16_t)(0x0042 | flags);
        std::vector<uint8_t> b = {(uint8_t)hf, (uint8_t)(hf >> 8), (uint8_t)payload.size(), 0};
        b.insert(b.end(), payload.begin(), payload.end());
        phone.on_host_packet(sim::TYPE_ACL, b);
    }
    sim::ScriptedPhone phone;
    std::vector<sim::HciPacket> out;
};
