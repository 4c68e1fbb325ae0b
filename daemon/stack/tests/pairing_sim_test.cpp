// Pairing over a real pty against the controller simulator: the stack's
// capture of a simple pairing, the reconnection with the stored key and a
// legacy PIN pairing decode in tshark, with every key and PIN masked.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "dm_acl.h"
#include "dm_lib.h"
#include "dm_sm.h"
#include "l2cap_sim_rig.h"
#include "sc_stand_in.h"

namespace {

const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};

using sim::Script;
using sim::Step;

std::string file_text(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

bool holds_key(const std::string &bytes) {
    return bytes.find(std::string(kPairingKey.begin(), kPairingKey.end())) != std::string::npos;
}

class PairingSim : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(rig_.start()) << rig_.phone_summary();
        root_ = rig_.root();
        rig_.on_dm_user = [this](const void *p) { sc_.take(p); };
    }
    bool connected() { return dm_acl_find(&kPhone, ACL_FIND_CONNECTED) != nullptr; }
    size_t seen(uint16_t type) const { return (size_t)std::count(sc_.seen.begin(), sc_.seen.end(), type); }
    // The phone pages the head unit; once the link is up the head unit
    // authenticates it (and encrypts it when asked to) until its confirm.
    void pair(const Script &script, bool encrypt) {
        const uint16_t confirm = encrypt ? 0x2C1B : 0x2C1A;
        const size_t confirms = seen(confirm);
        rig_.play(with_pairing_secrets(script));
        ASSERT_TRUE(rig_.pump_until([&] { return connected(); }, 10000)) << rig_.phone_summary();
        ASSERT_TRUE(rig_.pump_until([] { return false; }, 100) || true);
        if (encrypt) dm_sm_encrypt(&kPhone, 1, nullptr);
        else dm_sm_authenticate(&kPhone, nullptr);
        ASSERT_TRUE(rig_.pump_until([&] { return rig_.phone_finished() && seen(confirm) > confirms; }, 10000))
            << rig_.phone_summary();
        EXPECT_TRUE(rig_.phone_problems().empty()) << rig_.phone_summary();
    }
    void phone_leaves() {
        rig_.play({{Step::send, "disconnection", {{"reason", 0x13}}, {}}});
        ASSERT_TRUE(rig_.pump_until([&] { return !connected(); }, 5000));
    }
    std::string tshark(const std::string &filter) { return tshark_matching(capture_, filter); }
    size_t matching(const std::string &filter) { return line_count(tshark(filter)); }
    // Stops the stack; its capture and log stay until the test ends.
    void stop() {
        capture_ = rig_.daemon_capture();
        sim_capture_ = rig_.sim_capture();
        rig_.stop();
    }
    void TearDown() override {
        rig_.stop();
        if (!HasFailure() && !root_.empty()) sim_run_command("rm -rf " + root_);
    }
    void expect_clean_decode_and_no_secret() {
        EXPECT_EQ(tshark("_ws.malformed || _ws.expert.severity == error"), "");
        EXPECT_FALSE(holds_key(file_text(capture_))) << "key in clear in " << capture_;
        EXPECT_TRUE(holds_key(file_text(sim_capture_))) << "the phone's side never carried the key";
        EXPECT_EQ(secret_in_text(file_text(root_ + "/trelk.log")), "");
    }

    L2capSimRig rig_;
    ScStandIn sc_;
    std::string root_, capture_, sim_capture_;
};

TEST_F(PairingSim, simple_pairing_and_reconnection_decode_with_the_key_masked) {
    dm_sm_set_sec_mode(4, 0, nullptr);
    ASSERT_TRUE(rig_.pump_until([] { return dm_sm_mode() == 4; }, 3000));
    pair(sim::phone_script("ssp_pairing"), true);
    EXPECT_EQ(sc_stored_key(kPhone), 5);
    phone_leaves();
    Script again = sim::phone_script("incoming");
    again.insert(again.end(), {
                                  {Step::expect, "authentication_requested", {}, {}},
                                  {Step::send, "link_key_request", {}, {}},
                                  {Step::expect, "link_key_reply", {}, {}},
                                  {Step::send, "authentication_complete", {}, {}},
                                  {Step::expect, "set_connection_encryption", {{"on", 1}}, {}},
                                  {Step::send, "encryption_change", {{"on", 1}}, {}},
                              });
    pair(again, true);
    stop();
    // Events: IO capability request and response, confirmation, pairing
    // complete, the notification, and twice key request, authentication and
    // encryption; commands: IO capability and confirmation replies, the
    // negative and the positive key reply, twice authentication and
    // encryption.
    EXPECT_EQ(matching("bthci_evt.code in {0x31,0x32,0x33,0x36,0x17,0x18,0x06,0x08}"), 11u);
    EXPECT_EQ(matching("bthci_cmd.opcode in {0x042b,0x042c,0x040b,0x040c,0x0411,0x0413}"), 8u);
    EXPECT_EQ(matching("bthci_evt.code == 0x18 && bthci_evt.link_key == 00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00"),
              1u);
    EXPECT_EQ(matching("bthci_cmd.opcode == 0x040b && bthci_cmd.link_key == 00:00:00:00:00:00:00:00:00:00:00:00:00:00:00:00"),
              1u);
    expect_clean_decode_and_no_secret();
}

TEST_F(PairingSim, legacy_pin_pairing_decodes_with_pin_and_key_masked) {
    pair(sim::phone_script("pin_pairing"), false);
    EXPECT_EQ(sc_stored_key(kPhone), 0) << ::testing::PrintToString(sc_.seen);
    stop();
    EXPECT_EQ(matching("bthci_evt.code in {0x16,0x17,0x18,0x06}"), 4u);
    EXPECT_EQ(matching("bthci_cmd.opcode == 0x040d && bthci_cmd.pin_code_length == 4"), 1u);
    EXPECT_EQ(tshark("bthci_cmd.opcode == 0x040d && bthci_cmd.pin_code contains \"" + kPairingPin + "\""), "");
    expect_clean_decode_and_no_secret();
    EXPECT_EQ(file_text(capture_).find(kPairingPin), std::string::npos);
}

}  // namespace
