// btsnoop capture: file framing, record lengths, masking of secrets.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "bringup.h"
#include "btsnoop.h"
#include "link_sched.h"
#include "uart_drv.h"

namespace {

// A file that cannot be opened gives an empty vector, which the size checks in the tests then
// report.
std::vector<uint8_t> read_bytes(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// btsnoop numbers are big-endian. The caller makes sure that four bytes are there; the casts keep
// a high first byte from shifting into the sign of an int.
uint32_t be32(const std::vector<uint8_t> &b, size_t at)
{
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}

// The part of a capture record that the tests compare. The lengths include the packet type byte,
// so a three-byte command is recorded with length 4.
struct Record {
    uint32_t orig_len, incl_len, flags;
    std::vector<uint8_t> data;  // type byte first
};

// Skips the 16-byte file header, then walks records with a 24-byte header each, of which the drop
// count and the timestamp are not read. A record cut off at the end of the file is left out, so it
// shows up as a wrong count.
std::vector<Record> records_of(const std::vector<uint8_t> &file)
{
    std::vector<Record> out;
    size_t at = 16;
    while (at + 24 <= file.size()) {
        Record r{be32(file, at), be32(file, at + 4), be32(file, at + 8), {}};
        at += 24;
        if (at + r.incl_len > file.size())
            break;
        r.data.assign(file.begin() + (long)at, file.begin() + (long)(at + r.incl_len));
        at += r.incl_len;
        out.push_back(r);
    }
    return out;
}

class Btsnoop : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/btsnoop_XXXXXX";
        root_ = mkdtemp(tmpl);
        setenv("HEADUNIT_ROOT", root_.c_str(), 1);
        dir_ = root_ + BTSNOOP_DIR;
        ASSERT_EQ(system(("mkdir -p " + dir_).c_str()), 0);
        uart_drv.snoop_enabled = 1;
        // Capturing needs the enable flag and a finished bring-up, state 2. Closing last drops a
        // capture that an earlier test left open, so the next packet opens one in the new
        // directory.
        bt_patch_state = 2;
        btsnoop_close();
    }

    void TearDown() override
    {
        btsnoop_close();
        uart_drv.snoop_enabled = 0;
        ASSERT_EQ(system(("rm -rf " + root_).c_str()), 0);
        unsetenv("HEADUNIT_ROOT");
    }

    // Closes the capture before reading, so that records still buffered reach the file.
    std::vector<Record> captured()
    {
        btsnoop_close();
        return records_of(read_bytes(dir_ + "/btsnoop_hci.cap"));
    }

    std::string root_, dir_;
};

TEST_F(Btsnoop, new_capture_has_header_and_private_mode_and_keeps_the_old_one)
{
    { std::ofstream old(dir_ + "/btsnoop_hci.cap"); old << "earlier run"; }
    const uint8_t reset[] = {0x03, 0x0C, 0x00};
    save_snoop(1, reset, sizeof(reset), SNOOP_DIR_TO_CONTROLLER);
    btsnoop_close();

    std::vector<uint8_t> file = read_bytes(dir_ + "/btsnoop_hci.cap");
    ASSERT_GE(file.size(), 16u);
    // The length 8 is given because the signature ends in a zero byte, which a plain string
    // conversion would cut off.
    EXPECT_EQ(std::string(file.begin(), file.begin() + 8), std::string("btsnoop\0", 8));
    // Format version 1 and datalink type 1002, HCI with the UART packet type byte in front.
    EXPECT_EQ(be32(file, 8), 1u);
    EXPECT_EQ(be32(file, 12), 1002u);
    struct stat st;
    ASSERT_EQ(stat((dir_ + "/btsnoop_hci.cap").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    std::string listing;
    FILE *p = popen(("ls " + dir_).c_str(), "r");
    char line[256];
    while (fgets(line, sizeof(line), p))
        listing += line;
    pclose(p);
    // The new capture has a dot after "hci", so only a renamed earlier file can match this prefix
    // with its trailing underscore.
    EXPECT_NE(listing.find("btsnoop_hci_"), std::string::npos) << listing;
}

// Six packets go in and four records come out. The event claims 255 parameters, but its record
// must cover just the three bytes passed in; trusting the length byte would read past the array.
TEST_F(Btsnoop, records_take_length_from_what_was_received_and_flags_from_type)
{
    // Event whose length byte claims 255 parameters; three bytes arrived.
    const uint8_t lying_event[] = {0x0E, 0xFF, 0x01};
    const uint8_t acl[] = {0x01, 0x20, 0x04, 0x00, 0xAA, 0xBB, 0xCC, 0xDD};
    const uint8_t cmd[] = {0x03, 0x0C, 0x00};
    save_snoop(4, lying_event, sizeof(lying_event), SNOOP_DIR_FROM_CONTROLLER);
    save_snoop(2, acl, sizeof(acl), SNOOP_DIR_FROM_CONTROLLER);
    save_snoop(2, acl, sizeof(acl), SNOOP_DIR_TO_CONTROLLER);
    save_snoop(1, cmd, sizeof(cmd), SNOOP_DIR_TO_CONTROLLER);
    save_snoop(9, cmd, sizeof(cmd), SNOOP_DIR_TO_CONTROLLER);  // unknown type: nothing
    bt_patch_state = 1;
    save_snoop(1, cmd, sizeof(cmd), SNOOP_DIR_TO_CONTROLLER);  // during bring-up: nothing

    auto recs = captured();
    ASSERT_EQ(recs.size(), 4u);
    // Flag bit 0 means received from the controller and bit 1 means command or event. The event
    // gets 3, ACL data 1 or 0 by direction, and the command 2. Lengths are the packet plus its
    // type byte: 3 + 1 = 4 and 8 + 1 = 9.
    const struct { uint32_t len, flags; uint8_t type; } want[] = {{4, 3, 4}, {9, 1, 2}, {9, 0, 2}, {4, 2, 1}};
    for (size_t i = 0; i < 4; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(recs[i].orig_len, want[i].len);
        EXPECT_EQ(recs[i].incl_len, want[i].len);
        EXPECT_EQ(recs[i].flags, want[i].flags);
        EXPECT_EQ(recs[i].data[0], want[i].type);
    }
}

TEST_F(Btsnoop, masks_pin_codes_link_keys_passkeys_and_oob_data)
{
    std::vector<uint8_t> addr = {1, 2, 3, 4, 5, 6};
    std::vector<uint8_t> secret(16, 0xA5), passkey = {0x40, 0xE2, 0x01, 0x00};
    // Joins header, address and secret into one packet, so each row below shows its layout.
    auto cat = [](std::initializer_list<std::vector<uint8_t>> parts) {
        std::vector<uint8_t> v;
        for (const auto &p : parts)
            v.insert(v.end(), p.begin(), p.end());
        return v;
    };
    // secret_at counts from the packet without its type byte. A PIN reply has 3 header bytes, 6
    // address bytes and a PIN length, so the PIN starts at 10; a link key event has 2 + 6, so its
    // key starts at 8. The rows marked 0 have a similar layout but another opcode and must come
    // through unchanged.
    const struct {
        const char *name;
        uint8_t type;
        std::vector<uint8_t> packet;
        size_t secret_at;  // in the packet; 0 = nothing masked
        size_t keys = 1;   // entries of {BD_ADDR, key}, 22 bytes apart
        size_t secret_len = 16;
    } cases[] = {
        {"PIN Code Request Reply", 1, cat({{0x0D, 0x04, 23}, addr, {4}, secret}), 10},
        {"Link Key Request Reply", 1, cat({{0x0B, 0x04, 22}, addr, secret}), 9},
        {"Link Key Notification", 4, cat({{0x18, 23}, addr, secret, {0x04}}), 8},
        {"other command", 1, cat({{0x13, 0x0C, 22}, addr, secret}), 0},
        {"truncated PIN reply", 1, cat({{0x0D, 0x04, 23}, addr, {4, 0xA5, 0xA5}}), 10},
        {"Write Stored Link Key", 1, cat({{0x11, 0x0C, 45, 2}, addr, secret, addr, secret}), 10, 2},
        {"Return Link Keys", 4, cat({{0x15, 45, 2}, addr, secret, addr, secret}), 9, 2},
        {"User Confirmation Request", 4, cat({{0x33, 10}, addr, passkey}), 8, 1, 4},
        {"User Passkey Notification", 4, cat({{0x3B, 10}, addr, passkey}), 8, 1, 4},
        {"User Passkey Request Reply", 1, cat({{0x2E, 0x04, 10}, addr, passkey}), 9, 1, 4},
        {"Remote OOB Data Request Reply", 1, cat({{0x30, 0x04, 38}, addr, secret, secret}), 9, 1, 32},
        {"Read Local OOB Data returns", 4, cat({{0x0E, 36, 1, 0x57, 0x0C, 0}, secret, secret}), 6, 1, 32},
        {"other command returns", 4, cat({{0x0E, 36, 1, 0x14, 0x0C, 0}, secret, secret}), 0},
    };
    // Events go in with the same direction as commands; only the data is compared here, not the
    // flags.
    for (const auto &c : cases)
        save_snoop(c.type, c.packet.data(), (uint32_t)c.packet.size(), SNOOP_DIR_TO_CONTROLLER);
    auto recs = captured();
    ASSERT_EQ(recs.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].name);
        const auto &pkt = cases[i].packet;
        std::vector<uint8_t> got(recs[i].data.begin() + 1, recs[i].data.end());
        // Masking overwrites bytes and never shortens a packet, not even the PIN reply that ends
        // after two secret bytes.
        ASSERT_EQ(got.size(), pkt.size());
        for (size_t b = 0; b < pkt.size(); b++) {
            bool secret_byte = false;
            // With two keys from offset 10, bytes 10 to 25 and 32 to 47 must be zero, while the
            // address between them at 26 to 31 stays readable. A secret_at of 0 skips the loop, so
            // no byte counts as secret.
            for (size_t k = 0; cases[i].secret_at && k < cases[i].keys; k++) {
                size_t at = cases[i].secret_at + 22 * k;
                secret_byte = secret_byte || (b >= at && b < at + cases[i].secret_len);
            }
            EXPECT_EQ(got[b], secret_byte ? 0 : pkt[b]) << "byte " << b;
        }
    }
}

}  // namespace
