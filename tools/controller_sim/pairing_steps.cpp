// Pairing step kinds of the scripted phone, written from the HCI security
// events and commands of the Bluetooth core specification: legacy PIN
// pairing (PIN Code Request, Link Key Notification, Authentication Complete)
// and Secure Simple Pairing (IO Capability Request and Response, User
// Confirmation Request, Simple Pairing Complete), then encryption.
//
// The events are what the controller reports to the host while it pairs
// with the phone; the expectations are the host's answers. The phone
// answers those commands as a controller does: Command Status for
// Authentication Requested, Set Connection Encryption and Refresh
// Encryption Key, Command Complete {status, BD_ADDR} for the replies. What
// the pairing leads to (the key, Authentication Complete, Encryption
// Change) is sent by the script, so a script can also stop half-way or
// report a failure.
//
// Send steps take "stranger" 1 to speak of another device (address and
// handle that no link has) and "handle" to name a handle.
#include <string.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "phone_steps.h"
#include "sim_wire.h"

namespace sim {

namespace {

enum : uint8_t {
    EVT_AUTHENTICATION_COMPLETE = 0x06,
    EVT_ENCRYPTION_CHANGE = 0x08,
    EVT_COMMAND_COMPLETE = 0x0E,
    EVT_COMMAND_STATUS = 0x0F,
    EVT_PIN_CODE_REQUEST = 0x16,
    EVT_LINK_KEY_REQUEST = 0x17,
    EVT_LINK_KEY_NOTIFICATION = 0x18,
    EVT_IO_CAPABILITY_REQUEST = 0x31,
    EVT_IO_CAPABILITY_RESPONSE = 0x32,
    EVT_USER_CONFIRMATION_REQUEST = 0x33,
    EVT_USER_PASSKEY_REQUEST = 0x34,
    EVT_SIMPLE_PAIRING_COMPLETE = 0x36,
    EVT_USER_PASSKEY_NOTIFICATION = 0x3B,
};

enum : uint16_t {
    AUTHENTICATION_REQUESTED = 0x0411,
    SET_CONNECTION_ENCRYPTION = 0x0413,
    LINK_KEY_REPLY = 0x040B,
    LINK_KEY_NEGATIVE_REPLY = 0x040C,
    PIN_CODE_REPLY = 0x040D,
    PIN_CODE_NEGATIVE_REPLY = 0x040E,
    IO_CAPABILITY_REPLY = 0x042B,
    USER_CONFIRMATION_REPLY = 0x042C,
    USER_CONFIRMATION_NEGATIVE_REPLY = 0x042D,
    USER_PASSKEY_REPLY = 0x042E,
    USER_PASSKEY_NEGATIVE_REPLY = 0x042F,
    IO_CAPABILITY_NEGATIVE_REPLY = 0x0434,
    REFRESH_ENCRYPTION_KEY = 0x0C53,
};

// The link key the phone's controller reports unless a step gives one.
const uint8_t kPhoneLinkKey[16] = {0x6B, 0x3E, 0x91, 0x0C, 0x52, 0xA7, 0x1D, 0xF4,
                                   0x88, 0x2B, 0xC6, 0x70, 0x19, 0xE5, 0x4A, 0xD3};
constexpr uint16_t kStrangerHandle = 0x0EEE;

std::vector<uint8_t> addr_of(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> a = phone.addr_bytes();
    if (step_arg(s, "stranger", 0))
        a[0] ^= 0xFF;
    return a;
}

std::vector<uint8_t> with_addr(ScriptedPhone &phone, const Step &s, std::vector<uint8_t> head = {})
{
    std::vector<uint8_t> a = addr_of(phone, s);
    head.insert(head.end(), a.begin(), a.end());
    return head;
}

uint16_t handle_of(ScriptedPhone &phone, const Step &s)
{
    uint16_t fallback = step_arg(s, "stranger", 0) ? kStrangerHandle : phone.config().handle;
    return (uint16_t)step_arg(s, "handle", fallback);
}

// ---- what the phone's controller reports ----

void send_addr_event(ScriptedPhone &phone, const Step &s, uint8_t code)
{
    phone.send_event(code, with_addr(phone, s));
}

void send_pin_code_request(ScriptedPhone &phone, const Step &s) { send_addr_event(phone, s, EVT_PIN_CODE_REQUEST); }
void send_link_key_request(ScriptedPhone &phone, const Step &s) { send_addr_event(phone, s, EVT_LINK_KEY_REQUEST); }
void send_io_capability_request(ScriptedPhone &phone, const Step &s)
{
    send_addr_event(phone, s, EVT_IO_CAPABILITY_REQUEST);
}
void send_user_passkey_request(ScriptedPhone &phone, const Step &s)
{
    send_addr_event(phone, s, EVT_USER_PASSKEY_REQUEST);
}

// Key type 0 combination (legacy), 3 debug combination, 4 unauthenticated,
// 5 authenticated, 6 changed; the key is the step's data.
void send_link_key_notification(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> p = with_addr(phone, s);
    if (s.data.size() == 16)
        p.insert(p.end(), s.data.begin(), s.data.end());
    else
        p.insert(p.end(), kPhoneLinkKey, kPhoneLinkKey + 16);
    p.push_back((uint8_t)step_arg(s, "type", 4));
    phone.send_event(EVT_LINK_KEY_NOTIFICATION, p);
}

void send_io_capability_response(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> p = with_addr(phone, s);
    p.push_back((uint8_t)step_arg(s, "io", 1));    // DisplayYesNo
    p.push_back((uint8_t)step_arg(s, "oob", 0));
    p.push_back((uint8_t)step_arg(s, "auth", 3));  // protection, dedicated bonding
    phone.send_event(EVT_IO_CAPABILITY_RESPONSE, p);
}

void send_user_confirmation_request(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> p = with_addr(phone, s);
    uint32_t v = step_arg(s, "value", 123456);
    p.insert(p.end(), {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)});
    phone.send_event(EVT_USER_CONFIRMATION_REQUEST, p);
}

// The passkey the phone's user is to type on the phone (the host shows it).
void send_user_passkey_notification(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> p = with_addr(phone, s);
    uint32_t v = step_arg(s, "value", 123456);
    p.insert(p.end(), {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)});
    phone.send_event(EVT_USER_PASSKEY_NOTIFICATION, p);
}

void send_simple_pairing_complete(ScriptedPhone &phone, const Step &s)
{
    phone.send_event(EVT_SIMPLE_PAIRING_COMPLETE, with_addr(phone, s, {(uint8_t)step_arg(s, "status", 0)}));
}

void send_authentication_complete(ScriptedPhone &phone, const Step &s)
{
    uint16_t h = handle_of(phone, s);
    phone.send_event(EVT_AUTHENTICATION_COMPLETE, {(uint8_t)step_arg(s, "status", 0), (uint8_t)h, (uint8_t)(h >> 8)});
}

void send_encryption_change(ScriptedPhone &phone, const Step &s)
{
    uint16_t h = handle_of(phone, s);
    phone.send_event(EVT_ENCRYPTION_CHANGE, {(uint8_t)step_arg(s, "status", 0), (uint8_t)h, (uint8_t)(h >> 8),
                                             (uint8_t)step_arg(s, "on", 1)});
}

// ---- what the phone expects of the host ----

// A reply for the phone's address; the other answer to the same question
// is a wrong one.
Match reply(ScriptedPhone &phone, const HciPacket &p, uint16_t wanted, uint16_t other, std::string *why)
{
    if (is_command(p, other) && addr_is_phone(phone, p)) {
        *why = "the host gave the other answer";
        return Match::wrong;
    }
    return is_command(p, wanted) && addr_is_phone(phone, p) ? Match::ok : Match::other;
}

Match expect_authentication_requested(ScriptedPhone &phone, const Step &, const HciPacket &p, std::string *)
{
    return is_command(p, AUTHENTICATION_REQUESTED) && handle_is_phone(phone, p) ? Match::ok : Match::other;
}

Match expect_set_connection_encryption(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    if (!is_command(p, SET_CONNECTION_ENCRYPTION) || !handle_is_phone(phone, p))
        return Match::other;
    return check_byte(s, p, "on", 2, why);
}

Match expect_link_key_reply(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    Match m = reply(phone, p, LINK_KEY_REPLY, LINK_KEY_NEGATIVE_REPLY, why);
    if (m == Match::ok && s.data.size() == 16 &&
        (p.bytes.size() < 25 || !std::equal(s.data.begin(), s.data.end(), p.bytes.begin() + 9))) {
        *why = "the host offered another key";
        return Match::wrong;
    }
    return m;
}

Match expect_link_key_negative_reply(ScriptedPhone &phone, const Step &, const HciPacket &p, std::string *why)
{
    return reply(phone, p, LINK_KEY_NEGATIVE_REPLY, LINK_KEY_REPLY, why);
}

// PIN Code Request Reply: BD_ADDR, PIN length, PIN padded to 16 bytes.
Match expect_pin_code_reply(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    Match m = reply(phone, p, PIN_CODE_REPLY, PIN_CODE_NEGATIVE_REPLY, why);
    if (m != Match::ok)
        return m;
    if (p.bytes.size() != 3 + 23) {
        *why = "PIN reply of " + std::to_string(p.bytes.size() - 3) + " parameter bytes";
        return Match::wrong;
    }
    if (!s.data.empty() && (p.bytes[9] != s.data.size() ||
                            !std::equal(s.data.begin(), s.data.end(), p.bytes.begin() + 10))) {
        *why = "the host sent another PIN";
        return Match::wrong;
    }
    return Match::ok;
}

Match expect_pin_code_negative_reply(ScriptedPhone &phone, const Step &, const HciPacket &p, std::string *why)
{
    return reply(phone, p, PIN_CODE_NEGATIVE_REPLY, PIN_CODE_REPLY, why);
}

// IO Capability Request Reply: BD_ADDR, IO capability, OOB present, requirements.
Match expect_io_capability_reply(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    Match m = reply(phone, p, IO_CAPABILITY_REPLY, IO_CAPABILITY_NEGATIVE_REPLY, why);
    if (m != Match::ok)
        return m;
    for (auto [arg, at] : {std::pair<const char *, size_t>{"io", 6}, {"oob", 7}, {"auth", 8}}) {
        if (check_byte(s, p, arg, at, why) == Match::wrong)
            return Match::wrong;
    }
    return Match::ok;
}

Match expect_io_capability_negative_reply(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    Match m = reply(phone, p, IO_CAPABILITY_NEGATIVE_REPLY, IO_CAPABILITY_REPLY, why);
    return m == Match::ok ? check_byte(s, p, "reason", 6, why) : m;
}

Match expect_user_confirmation_reply(ScriptedPhone &phone, const Step &, const HciPacket &p, std::string *why)
{
    return reply(phone, p, USER_CONFIRMATION_REPLY, USER_CONFIRMATION_NEGATIVE_REPLY, why);
}

Match expect_user_confirmation_negative_reply(ScriptedPhone &phone, const Step &, const HciPacket &p,
                                              std::string *why)
{
    return reply(phone, p, USER_CONFIRMATION_NEGATIVE_REPLY, USER_CONFIRMATION_REPLY, why);
}

// User Passkey Request Reply: BD_ADDR, then the passkey (4 bytes).
Match expect_user_passkey_reply(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    Match m = reply(phone, p, USER_PASSKEY_REPLY, USER_PASSKEY_NEGATIVE_REPLY, why);
    if (m != Match::ok || !s.args.count("value"))
        return m;
    if (p.bytes.size() < 13) {
        *why = "passkey reply too short";
        return Match::wrong;
    }
    uint32_t v = p.bytes[9] | p.bytes[10] << 8 | p.bytes[11] << 16 | (uint32_t)p.bytes[12] << 24;
    if (v != step_arg(s, "value", 0)) {
        *why = "the host sent another passkey";
        return Match::wrong;
    }
    return Match::ok;
}

const StepKind pairing_kinds[] = {
    {"pin_code_request", send_pin_code_request, nullptr},
    {"link_key_request", send_link_key_request, nullptr},
    {"link_key_notification", send_link_key_notification, nullptr},
    {"io_capability_request", send_io_capability_request, nullptr},
    {"io_capability_response", send_io_capability_response, nullptr},
    {"user_confirmation_request", send_user_confirmation_request, nullptr},
    {"user_passkey_request", send_user_passkey_request, nullptr},
    {"user_passkey_notification", send_user_passkey_notification, nullptr},
    {"simple_pairing_complete", send_simple_pairing_complete, nullptr},
    {"authentication_complete", send_authentication_complete, nullptr},
    {"encryption_change", send_encryption_change, nullptr},
    {"authentication_requested", nullptr, expect_authentication_requested},
    {"set_connection_encryption", nullptr, expect_set_connection_encryption},
    {"link_key_reply", nullptr, expect_link_key_reply},
    {"link_key_negative_reply", nullptr, expect_link_key_negative_reply},
    {"pin_code_reply", nullptr, expect_pin_code_reply},
    {"pin_code_negative_reply", nullptr, expect_pin_code_negative_reply},
    {"io_capability_reply", nullptr, expect_io_capability_reply},
    {"io_capability_negative_reply", nullptr, expect_io_capability_negative_reply},
    {"user_confirmation_reply", nullptr, expect_user_confirmation_reply},
    {"user_confirmation_negative_reply", nullptr, expect_user_confirmation_negative_reply},
    {"user_passkey_reply", nullptr, expect_user_passkey_reply},
};

// Commands answered with Command Complete {status, BD_ADDR} when they name the phone.
constexpr uint16_t kReplies[] = {
    LINK_KEY_REPLY,          LINK_KEY_NEGATIVE_REPLY,          PIN_CODE_REPLY,     PIN_CODE_NEGATIVE_REPLY,
    IO_CAPABILITY_REPLY,     USER_CONFIRMATION_REPLY,          USER_PASSKEY_REPLY, USER_PASSKEY_NEGATIVE_REPLY,
    USER_CONFIRMATION_NEGATIVE_REPLY, IO_CAPABILITY_NEGATIVE_REPLY,
};
// Commands answered with Command Status when they name the phone's link.
constexpr uint16_t kLinkCommands[] = {AUTHENTICATION_REQUESTED, SET_CONNECTION_ENCRYPTION, REFRESH_ENCRYPTION_KEY};

}  // namespace

const StepTable pairing_steps = {pairing_kinds, sizeof pairing_kinds / sizeof pairing_kinds[0]};

bool answer_pairing_command(ScriptedPhone &phone, uint16_t opcode, const std::vector<uint8_t> &params)
{
    const uint8_t op0 = (uint8_t)opcode, op1 = (uint8_t)(opcode >> 8);
    for (uint16_t r : kReplies) {
        if (r != opcode)
            continue;
        if (params.size() < 6 || memcmp(params.data(), phone.config().addr, 6) != 0)
            return false;
        std::vector<uint8_t> cc = {1, op0, op1, 0};
        cc.insert(cc.end(), params.begin(), params.begin() + 6);
        phone.send_event(EVT_COMMAND_COMPLETE, cc);
        return true;
    }
    for (uint16_t c : kLinkCommands) {
        if (c != opcode)
            continue;
        if (params.size() < 2 || (le16_at(params, 0) & 0x0FFF) != phone.config().handle)
            return false;
        // Without a link the controller refuses: no such connection.
        phone.send_event(EVT_COMMAND_STATUS, {(uint8_t)(phone.link_up() ? 0 : 0x02), 1, op0, op1});
        return true;
    }
    return false;
}

namespace {

// After the phone has paged the head unit, the head unit asks for
// authentication without a stored key, and the two pair by numeric
// comparison up to Simple Pairing Complete.
const Script kSimplePairing = {
    {Step::expect, "authentication_requested", {}, {}},
    {Step::send, "link_key_request", {}, {}},
    {Step::expect, "link_key_negative_reply", {}, {}},
    {Step::send, "io_capability_request", {}, {}},
    {Step::expect, "io_capability_reply", {{"io", 1}}, {}},
    {Step::send, "io_capability_response", {{"io", 1}, {"auth", 1}}, {}},
    {Step::send, "user_confirmation_request", {{"value", 123456}}, {}},
    {Step::expect, "user_confirmation_reply", {}, {}},
    {Step::send, "simple_pairing_complete", {{"status", 0}}, {}},
};

Script after_incoming(std::initializer_list<const Script *> parts)
{
    Script s = phone_script("incoming");
    for (const Script *p : parts)
        s.insert(s.end(), p->begin(), p->end());
    return s;
}

// The phone pages the head unit and bonds by simple pairing (dedicated
// bonding with protection against a man in the middle) with its IO
// capability; the model's steps come between the capabilities and the end
// of the pairing, an authenticated key, then the phone encrypts.
Script phone_bonds(uint8_t phone_io, const Script &model)
{
    static const Script no_key = {
        {Step::send, "link_key_request", {}, {}},
        {Step::expect, "link_key_negative_reply", {}, {}},
    };
    const Script capabilities = {
        {Step::send, "io_capability_response", {{"io", phone_io}, {"auth", 3}}, {}},
        {Step::send, "io_capability_request", {}, {}},
        // The host reads the name to go with its question.
        {Step::expect, "remote_name_request", {{"device", 0}}, {}},
        {Step::send, "remote_name_complete", {{"device", 0}}, {'S', 'i', 'm', ' ', 'p', 'h', 'o', 'n', 'e'}},
        {Step::expect, "io_capability_reply", {{"io", 1}}, {}},
    };
    static const Script bonded = {
        {Step::send, "simple_pairing_complete", {{"status", 0}}, {}},
        {Step::send, "link_key_notification", {{"type", 5}}, {}},
        {Step::send, "encryption_change", {{"on", 1}}, {}},
    };
    return after_incoming({&no_key, &capabilities, &model, &bonded});
}

}  // namespace

Script ssp_numeric_comparison()
{
    return {
        {Step::send, "link_key_request", {}, {}},
        {Step::expect, "link_key_negative_reply", {}, {}},
        {Step::send, "io_capability_request", {}, {}},
        {Step::expect, "io_capability_reply", {}, {}},
        {Step::send, "io_capability_response", {{"io", 1}, {"auth", 1}}, {}},
        {Step::send, "user_confirmation_request", {{"value", 123456}}, {}},
        {Step::expect, "remote_name_request", {{"device", 0}}, {}},
        {Step::send, "remote_name_complete", {{"device", 0}, {"status", 0}}, {'P', 'h', 'o', 'n', 'e'}},
        {Step::expect, "user_confirmation_reply", {}, {}},
        {Step::send, "simple_pairing_complete", {{"status", 0}}, {}},
        {Step::send, "link_key_notification", {{"type", 5}}, {}},
    };
}

Script pairing_script(const std::string &name)
{
    // Simple pairing gives an authenticated key; the head unit encrypts.
    if (name == "ssp_pairing") {
        static const Script encrypted = {
            {Step::send, "link_key_notification", {{"type", 5}}, {}},
            {Step::send, "authentication_complete", {{"status", 0}}, {}},
            {Step::expect, "set_connection_encryption", {{"on", 1}}, {}},
            {Step::send, "encryption_change", {{"on", 1}}, {}},
        };
        return after_incoming({&kSimplePairing, &encrypted});
    }
    // The phone pairs on its own once the link is up (the head unit
    // answers as the responder), then encrypts the link.
    if (name == "ssp_pairing_by_phone") {
        static const Script by_phone = ssp_numeric_comparison();
        static const Script encrypted = {{Step::send, "encryption_change", {{"on", 1}}, {}}};
        return after_incoming({&by_phone, &encrypted});
    }
    // The same with a controller and phone that pair on the legacy PIN.
    if (name == "pin_pairing") {
        static const Script pin = {
            {Step::expect, "authentication_requested", {}, {}},
            {Step::send, "link_key_request", {}, {}},
            {Step::expect, "link_key_negative_reply", {}, {}},
            {Step::send, "pin_code_request", {}, {}},
            {Step::expect, "pin_code_reply", {}, {}},
            {Step::send, "link_key_notification", {{"type", 0}}, {}},
            {Step::send, "authentication_complete", {{"status", 0}}, {}},
        };
        return after_incoming({&pin});
    }
    // A phone in simple pairing debug mode: its key is of the debug type,
    // which anyone who listened can derive; the head unit must drop the link.
    if (name == "debug_key_pairing") {
        static const Script refused = {
            {Step::send, "link_key_notification", {{"type", 3}}, {}},
            {Step::expect, "disconnect", {{"reason", 0x05}}, {}},
        };
        return after_incoming({&kSimplePairing, &refused});
    }
    // The phone pages the head unit and bonds with it by numeric
    // comparison (it asks for a bond with protection against a man in the
    // middle), then encrypts the link.
    if (name == "ssp_bond") {
        static const Script compare = {
            {Step::send, "user_confirmation_request", {{"value", 314159}}, {}},
            {Step::expect, "user_confirmation_reply", {}, {}},
        };
        return phone_bonds(1, compare);
    }
    // A phone with a keyboard and no display bonds: the head unit shows the
    // passkey its controller notifies, the phone's user types it.
    if (name == "passkey_bond") {
        static const Script passkey = {{Step::send, "user_passkey_notification", {{"value", 4711}}, {}}};
        return phone_bonds(2, passkey);
    }
    // The phone bonds on the legacy PIN, but its user typed another PIN
    // than the head unit's: the phone's side of the pairing fails and it
    // drops the link.
    if (name == "wrong_pin_bond") {
        static const Script wrong = {
            {Step::send, "link_key_request", {}, {}},
            {Step::expect, "link_key_negative_reply", {}, {}},
            {Step::send, "pin_code_request", {}, {}},
            {Step::expect, "remote_name_request", {{"device", 0}}, {}},
            {Step::send, "remote_name_complete", {{"device", 0}}, {'S', 'i', 'm', ' ', 'p', 'h', 'o', 'n', 'e'}},
            {Step::expect, "pin_code_reply", {}, {'5', '9', '1', '7'}},
            {Step::send, "disconnection", {{"reason", 0x05}}, {}},
        };
        return after_incoming({&wrong});
    }
    // The same phone back after the head unit restarted: it authenticates
    // with the key of its bond; any new pairing question is a problem.
    if (name == "stored_key_reconnect") {
        static const Script reconnect = {
            {Step::send, "link_key_request", {}, {}},
            {Step::expect, "link_key_reply", {}, {kPhoneLinkKey, kPhoneLinkKey + 16}},
            {Step::send, "encryption_change", {{"on", 1}}, {}},
        };
        return after_incoming({&reconnect});
    }
    return {};
}

}  // namespace sim
