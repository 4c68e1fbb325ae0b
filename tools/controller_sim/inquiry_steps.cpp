// Inquiry and remote-name step kinds of the scripted phone, written from the
// HCI commands and events of the Bluetooth core specification: Inquiry,
// Inquiry Cancel, Inquiry Result (standard, with RSSI, extended with its
// 240-byte response), Inquiry Complete, Remote Name Request with its cancel
// and Remote Name Request Complete (a 248-byte name, NUL-ended when shorter).
//
// The phone stands for the air around the head unit: "device" n names one
// of several nearby devices (0 is the phone itself; n differs from the
// phone's address in its third byte). The phone's controller answers the
// commands itself, so that Command Status comes before the results a
// script sends.
#include <string.h>

#include <algorithm>

#include "phone_steps.h"
#include "sim_wire.h"

namespace sim {

namespace {

enum : uint8_t {
    EVT_INQUIRY_COMPLETE = 0x01,
    EVT_INQUIRY_RESULT = 0x02,
    EVT_REMOTE_NAME_REQUEST_COMPLETE = 0x07,
    EVT_COMMAND_COMPLETE = 0x0E,
    EVT_COMMAND_STATUS = 0x0F,
    EVT_INQUIRY_RESULT_WITH_RSSI = 0x22,
    EVT_EXTENDED_INQUIRY_RESULT = 0x2F,
};

enum : uint16_t {
    INQUIRY = 0x0401,
    INQUIRY_CANCEL = 0x0402,
    REMOTE_NAME_REQUEST = 0x0419,
    REMOTE_NAME_REQUEST_CANCEL = 0x041A,
};

constexpr size_t kEirBytes = 240;
constexpr size_t kNameBytes = 248;
constexpr uint8_t kUnknownConnection = 0x02;
constexpr size_t kDeviceByte = 2;

std::vector<uint8_t> device_addr(ScriptedPhone &phone, uint32_t n)
{
    std::vector<uint8_t> a = phone.addr_bytes();
    a[kDeviceByte] ^= (uint8_t)n;
    return a;
}

bool is_nearby_device(ScriptedPhone &phone, const std::vector<uint8_t> &params)
{
    if (params.size() < 6)
        return false;
    std::vector<uint8_t> a = phone.addr_bytes();
    for (size_t i = 0; i < 6; i++) {
        if (i != kDeviceByte && params[i] != a[i])
            return false;
    }
    return true;
}

// {BD_ADDR, page scan repetition mode} of one response.
std::vector<uint8_t> response_head(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> p = {1};  // one response
    std::vector<uint8_t> a = device_addr(phone, step_arg(s, "device", 1));
    p.insert(p.end(), a.begin(), a.end());
    p.push_back((uint8_t)step_arg(s, "psrm", 1));
    return p;
}

void put_cod_clock(std::vector<uint8_t> &p, const Step &s, uint32_t fallback_cod)
{
    uint32_t cod = step_arg(s, "cod", fallback_cod);
    p.insert(p.end(), {(uint8_t)cod, (uint8_t)(cod >> 8), (uint8_t)(cod >> 16)});
    uint32_t clock = step_arg(s, "clock", 0x1234);
    p.insert(p.end(), {(uint8_t)clock, (uint8_t)(clock >> 8)});
}

// ---- what the controller reports ----

void send_inquiry_result(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> p = response_head(phone, s);
    p.insert(p.end(), {0, 0});  // reserved (formerly the period modes)
    put_cod_clock(p, s, phone.config().class_of_device);
    phone.send_event(EVT_INQUIRY_RESULT, p);
}

// RSSI as a signed byte: the arg holds its two's-complement value (0xD8 = -40).
void send_inquiry_result_rssi(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> p = response_head(phone, s);
    p.push_back(0);
    put_cod_clock(p, s, phone.config().class_of_device);
    p.push_back((uint8_t)step_arg(s, "rssi", 0xC4));
    phone.send_event(EVT_INQUIRY_RESULT_WITH_RSSI, p);
}

// The step's data are the response's structures; the event always carries 240 bytes.
void send_extended_inquiry_result(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> p = response_head(phone, s);
    p.push_back(0);
    put_cod_clock(p, s, phone.config().class_of_device);
    p.push_back((uint8_t)step_arg(s, "rssi", 0xC4));
    std::vector<uint8_t> eir(s.data.begin(), s.data.begin() + (long)std::min(s.data.size(), kEirBytes));
    eir.resize(kEirBytes, 0);
    p.insert(p.end(), eir.begin(), eir.end());
    phone.send_event(EVT_EXTENDED_INQUIRY_RESULT, p);
}

void send_inquiry_complete(ScriptedPhone &phone, const Step &s)
{
    phone.send_event(EVT_INQUIRY_COMPLETE, {(uint8_t)step_arg(s, "status", 0)});
}

// The name is the step's data: NUL-padded when shorter than 248 bytes,
// cut to 248 (and then without a NUL) when longer.
void send_remote_name_complete(ScriptedPhone &phone, const Step &s)
{
    std::vector<uint8_t> p = {(uint8_t)step_arg(s, "status", 0)};
    std::vector<uint8_t> a = device_addr(phone, step_arg(s, "device", 1));
    p.insert(p.end(), a.begin(), a.end());
    std::vector<uint8_t> name(s.data.begin(), s.data.begin() + (long)std::min(s.data.size(), kNameBytes));
    name.resize(kNameBytes, 0);
    p.insert(p.end(), name.begin(), name.end());
    phone.send_event(EVT_REMOTE_NAME_REQUEST_COMPLETE, p);
}

// ---- what the phone expects of the host ----

Match expect_inquiry(ScriptedPhone &, const Step &s, const HciPacket &p, std::string *why)
{
    if (!is_command(p, INQUIRY))
        return Match::other;
    uint32_t lap = p.bytes.size() >= 6 ? (uint32_t)(p.bytes[3] | p.bytes[4] << 8 | p.bytes[5] << 16) : 0;
    if (s.args.count("lap") && step_arg(s, "lap", 0) != lap) {
        char buf[64];
        snprintf(buf, sizeof buf, "inquiry on LAP %06X", lap);
        *why = buf;
        return Match::wrong;
    }
    return Match::ok;
}

Match expect_inquiry_cancel(ScriptedPhone &, const Step &, const HciPacket &p, std::string *)
{
    return is_command(p, INQUIRY_CANCEL) ? Match::ok : Match::other;
}

Match expect_name_command(ScriptedPhone &phone, const Step &s, const HciPacket &p, uint16_t opcode,
                          std::string *why)
{
    if (!is_command(p, opcode))
        return Match::other;
    std::vector<uint8_t> want = device_addr(phone, step_arg(s, "device", 1));
    if (p.bytes.size() < 9 || !std::equal(want.begin(), want.end(), p.bytes.begin() + 3)) {
        *why = "asked for another device";
        return Match::wrong;
    }
    return Match::ok;
}

Match expect_remote_name_request(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    return expect_name_command(phone, s, p, REMOTE_NAME_REQUEST, why);
}

Match expect_remote_name_request_cancel(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    return expect_name_command(phone, s, p, REMOTE_NAME_REQUEST_CANCEL, why);
}

const StepKind inquiry_kinds[] = {
    {"inquiry_result", send_inquiry_result, nullptr},
    {"inquiry_result_rssi", send_inquiry_result_rssi, nullptr},
    {"extended_inquiry_result", send_extended_inquiry_result, nullptr},
    {"inquiry_complete", send_inquiry_complete, nullptr},
    {"remote_name_complete", send_remote_name_complete, nullptr},
    {"inquiry", nullptr, expect_inquiry},
    {"inquiry_cancel", nullptr, expect_inquiry_cancel},
    {"remote_name_request", nullptr, expect_remote_name_request},
    {"remote_name_request_cancel", nullptr, expect_remote_name_request_cancel},
};

std::vector<uint8_t> eir_complete_name(const char *name)
{
    std::vector<uint8_t> b = {(uint8_t)(strlen(name) + 1), 0x09};
    b.insert(b.end(), name, name + strlen(name));
    return b;
}

std::vector<uint8_t> text(const char *s) { return {s, s + strlen(s)}; }

}  // namespace

const StepTable inquiry_steps = {inquiry_kinds, sizeof inquiry_kinds / sizeof inquiry_kinds[0]};

bool answer_inquiry_command(ScriptedPhone &phone, uint16_t opcode, const std::vector<uint8_t> &params)
{
    const uint8_t op0 = (uint8_t)opcode, op1 = (uint8_t)(opcode >> 8);
    switch (opcode) {
    case INQUIRY:
        phone.send_event(EVT_COMMAND_STATUS, {0, 1, op0, op1});
        return true;
    case INQUIRY_CANCEL:
        phone.send_event(EVT_COMMAND_COMPLETE, {1, op0, op1, 0});
        return true;
    case REMOTE_NAME_REQUEST:
        if (!is_nearby_device(phone, params))
            return false;
        phone.send_event(EVT_COMMAND_STATUS, {0, 1, op0, op1});
        return true;
    case REMOTE_NAME_REQUEST_CANCEL: {
        if (!is_nearby_device(phone, params))
            return false;
        std::vector<uint8_t> cc = {1, op0, op1, 0};
        cc.insert(cc.end(), params.begin(), params.begin() + 6);
        phone.send_event(EVT_COMMAND_COMPLETE, cc);
        // The request it cancelled ends with its own event.
        std::vector<uint8_t> done = {kUnknownConnection};
        done.insert(done.end(), params.begin(), params.begin() + 6);
        done.resize(1 + 6 + kNameBytes, 0);
        phone.send_event(EVT_REMOTE_NAME_REQUEST_COMPLETE, done);
        return true;
    }
    default:
        return false;
    }
}

Script inquiry_script(const std::string &name)
{
    // Three nearby devices answer a general inquiry: the first with its name
    // in an extended response (and again, as devices do), the second with
    // RSSI and no name, the third with a standard result and then a
    // response whose name structure runs past its 240 bytes. The head unit
    // stops the inquiry to ask the second for its name, which comes back
    // longer than 40 characters, and inquires again.
    if (name == "inquiry") {
        std::vector<uint8_t> cut = {0xF8, 0x09};
        cut.insert(cut.end(), 60, 'z');
        return {
            {Step::expect, "inquiry", {{"lap", 0x9E8B33}}, {}},
            {Step::send, "extended_inquiry_result", {{"device", 1}, {"rssi", 0xD8}}, eir_complete_name("Sim phone one")},
            {Step::send, "extended_inquiry_result", {{"device", 1}, {"rssi", 0xD6}}, eir_complete_name("Sim phone one")},
            {Step::send, "inquiry_result_rssi", {{"device", 2}, {"rssi", 0xCE}}, {}},
            {Step::expect, "inquiry_cancel", {}, {}},
            {Step::expect, "remote_name_request", {{"device", 2}}, {}},
            {Step::send, "remote_name_complete", {{"device", 2}},
             text("Sim phone two with a name far longer than forty characters")},
            {Step::expect, "inquiry", {{"lap", 0x9E8B33}}, {}},
            {Step::send, "extended_inquiry_result", {{"device", 3}, {"rssi", 0xC4}}, cut},
            {Step::send, "inquiry_complete", {{"status", 0}}, {}},
        };
    }
    return {};
}

}  // namespace sim
