#pragma once
// The phone-book client manager on the whole stack (the connection manager,
// RFCOMM, L2CAP, the SDP client, the device manager and HCI) against the
// simulator's scripted phone-book server on the driven clock, with a test
// phone-book task on PBAP_APP_QUEUE where the daemon's own will stand: it
// connects, pulls one object part by part and disconnects.
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include "cm_hf_user_phone.h"
#include "cmn.h"

struct BookUser {
    BdAddr phone = {};
    uint16_t max_packet = 0x4000;
    bool authenticate = false;
    std::string connect_password;  // checks the server with
    std::string password;          // answers the server's challenge with
    std::string user_id = "headunit";
    std::string name = "pb.vcf";
    uint16_t storage = 0;
    bool disconnect_after = true;
    // Filled in as the walk goes.
    std::vector<std::string> walk;  // "connect_cfm 20 size 16322", "pull_cfm 20 size 3" ...
    std::string body;               // the object's parts in order
    unsigned parts = 0;
    bool done = false;              // disconnected or refused
};
extern BookUser book_user;

struct PbapPhone {
    bool up();  // the stack and the connection manager up to idle, the client registered
    void play(const sim::Script &script) { stack.play(script); }
    void start();  // the user's connect request
    bool run_until_done(int tenths);
    bool run_until_played(int tenths) { return stack.run_until_played(tenths); }
    HfUserPhone stack;  // with the phone-book tasks where the hands-free user stands
    StackHarness *h = nullptr;
    SimPhoneWire *wire = nullptr;
};

std::vector<uint8_t> pbap_fixture(const std::string &file);  // from the tests' fixture folder
std::string pbap_tshark(const std::string &cap, const std::string &filter, const std::string &fields);
