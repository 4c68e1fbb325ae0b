/*
 * Drives a scripted peer device against a host stack by exchanging HCI packets with it. Host
 * packets enter through on_host_packet, which offers them to the current expect step, gives
 * commands their controller-style answers, then runs the send steps that have come due. Outgoing
 * events all pass through send_event, which also updates the link state the other methods test.
 * poll supplies the time-driven part: waiting steps and buffer credits. Protocol deviations are
 * collected as problems and the script carries on. Call set_output before play, since leading
 * sends go out at once and packets without an output are dropped.
 */
#include "scripted_phone.h"

#include <algorithm>
#include <atomic>
#include <sstream>

#include "phone_steps.h"
#include "sim_controller.h"
#include "sim_wire.h"

namespace sim {

namespace {

constexpr uint8_t EVT_CONNECTION_COMPLETE = 0x03;
constexpr uint8_t EVT_DISCONNECTION_COMPLETE = 0x05;
constexpr uint8_t EVT_READ_REMOTE_FEATURES_COMPLETE = 0x0B;
constexpr uint8_t EVT_COMMAND_STATUS = 0x0F;
constexpr uint8_t EVT_ROLE_CHANGE = 0x12;
constexpr uint8_t EVT_NUM_COMPLETED_PACKETS = 0x13;
constexpr uint8_t EVT_MODE_CHANGE = 0x14;
constexpr uint8_t EVT_READ_REMOTE_EXT_FEATURES_COMPLETE = 0x23;
constexpr uint8_t EVT_READ_CLOCK_OFFSET_COMPLETE = 0x1C;
constexpr uint8_t EVT_SYNC_CONNECTION_COMPLETE = 0x2C;
// Expected in byte 9 of Connection Complete; send_event checks it, so a completion of another link
// type does not mark the ACL link up.
constexpr uint8_t LINK_ACL = 1;
constexpr uint8_t REASON_LOCAL_HOST = 0x16;

uint16_t le16(const std::vector<uint8_t> &b, size_t at) { return le16_at(b, at); }

}  // namespace

// The fallback applies only when the argument is absent; one given as 0 is returned as 0.
uint32_t step_arg(const Step &s, const std::string &name, uint32_t fallback)
{
    auto it = s.args.find(name);
    return it == s.args.end() ? fallback : it->second;
}

ScriptedPhone::ScriptedPhone(const PhoneConfig &config) : config_(config)
{
    // The counter is shared by all instances and atomic, so phones made on different threads still
    // get distinct serials. The first is 1.
    static std::atomic<uint64_t> made{0};
    serial_ = ++made;
}

void ScriptedPhone::set_output(std::function<void(uint8_t, std::vector<uint8_t>)> out) { out_ = std::move(out); }

// Resets only the script and its position. Link state, recorded problems and captured packets
// carry over from an earlier script.
void ScriptedPhone::play(const Script &script)
{
    script_ = script;
    pos_ = 0;
    run_sends();
}

// Numbers the problem with the current zero-based position, so a step's problem has to be recorded
// before pos_ moves on.
void ScriptedPhone::problem(const std::string &what)
{
    problems_.push_back("step " + std::to_string(pos_) + ": " + what);
}

// Link state is derived from the events themselves, so an event sent by a script step has the same
// effect as one sent by answer_command. The state is updated before out_ runs, so the receiver
// already sees the new state. The length field is one byte, which limits params to 255 bytes.
void ScriptedPhone::send_event(uint8_t code, std::vector<uint8_t> params)
{
    std::vector<uint8_t> ev = {code, (uint8_t)params.size()};
    ev.insert(ev.end(), params.begin(), params.end());
    if (code == EVT_CONNECTION_COMPLETE && params.size() >= 10 && params[0] == 0 && params[9] == LINK_ACL) {
        link_up_ = true;
        link_mode_ = 0;
    }
    if (code == EVT_MODE_CHANGE && params.size() >= 4 && params[0] == 0 && le16(params, 1) == config_.handle)
        link_mode_ = params[3];
    // A set-up that fails also lands here and leaves the link marked down. Byte 9 is the link
    // type, 2 for eSCO.
    if (code == EVT_SYNC_CONNECTION_COMPLETE && params.size() >= 3 && le16(params, 1) == config_.sync_handle) {
        sync_.up = params[0] == 0;
        sync_.esco = params.size() >= 10 && params[9] == 2;
    }
    if (code == EVT_DISCONNECTION_COMPLETE && params.size() >= 3 && params[0] == 0 &&
        le16(params, 1) == config_.sync_handle)
        sync_.up = false;
    if (code == EVT_DISCONNECTION_COMPLETE && params.size() >= 4 && params[0] == 0 &&
        le16(params, 1) == config_.handle) {
        // The synchronous link rides on the ACL link and ends first.
        if (sync_.up)
            send_event(EVT_DISCONNECTION_COMPLETE,
                       {0, (uint8_t)config_.sync_handle, (uint8_t)(config_.sync_handle >> 8), params[3]});
        link_up_ = false;
        outstanding_ = 0;
        partial_.clear();
    }
    if (out_)
        out_(TYPE_HCI_EVENT, ev);
}

void ScriptedPhone::send_acl(uint16_t flags, const std::vector<uint8_t> &payload)
{
    if (!link_up_)
        problem("ACL data without a link");
    // The flags share the 16-bit word with the 12-bit handle: handle 0x0042 with flags 0x2000
    // gives 0x2042, sent as 42 20.
    uint16_t hf = (uint16_t)(config_.handle | flags);
    std::vector<uint8_t> p = {(uint8_t)hf, (uint8_t)(hf >> 8), (uint8_t)payload.size(),
                              (uint8_t)(payload.size() >> 8)};
    p.insert(p.end(), payload.begin(), payload.end());
    if (out_)
        out_(TYPE_ACL, p);
}

void ScriptedPhone::send_sco(const std::vector<uint8_t> &data)
{
    if (!sync_.up)
        problem("SCO data without a synchronous link");
    std::vector<uint8_t> p = {(uint8_t)config_.sync_handle, (uint8_t)(config_.sync_handle >> 8), (uint8_t)data.size()};
    p.insert(p.end(), data.begin(), data.end());
    if (out_)
        out_(TYPE_SCO, p);
}

void ScriptedPhone::command_status(uint16_t opcode, uint8_t status)
{
    // The 1 is the number of commands the host may send next. Status 0 for opcode 0x0405 goes out
    // as 0F 04 00 01 05 04.
    send_event(EVT_COMMAND_STATUS, {status, 1, (uint8_t)opcode, (uint8_t)(opcode >> 8)});
}

bool ScriptedPhone::for_me_by_addr(const std::vector<uint8_t> &params) const
{
    return params.size() >= 6 && std::equal(config_.addr, config_.addr + 6, params.begin());
}

bool ScriptedPhone::for_me_by_handle(const std::vector<uint8_t> &params) const
{
    // Handles are 12 bits wide; the mask drops the upper four bits of the word before comparing.
    return params.size() >= 2 && (le16(params, 0) & 0x0FFF) == config_.handle;
}

void ScriptedPhone::run_sends()
{
    // Stops at the first expect step or at the end. A step without a sender is recorded and
    // skipped, so it cannot stall the script. pos_ advances only after the sender returns, which
    // keeps its problems numbered with its own step.
    while (pos_ < script_.size() && script_[pos_].kind == Step::send) {
        const Step &s = script_[pos_];
        const StepKind *k = find_step_kind(s.what);
        if (k == nullptr || k->send == nullptr)
            problem("no sender for " + s.what);
        else
            k->send(*this, s);
        pos_++;
    }
}

bool ScriptedPhone::offer(const HciPacket &p)
{
    if (pos_ >= script_.size())
        return false;
    const Step &s = script_[pos_];
    const StepKind *k = find_step_kind(s.what);
    if (k == nullptr || k->expect == nullptr) {
        problem("no decoder for " + s.what);
        pos_++;
        return false;
    }
    std::string why;
    Match m = k->expect(*this, s, p, &why);
    // A packet that is not what the step waits for leaves the step waiting. A wrong one is
    // recorded but still uses up the step, so the rest of the script can run.
    if (m == Match::other)
        return false;
    if (m == Match::wrong)
        problem(s.what + ": " + why);
    pos_++;
    return true;
}

// What a controller and the phone behind it answer to commands for the
// phone's link; the rest is the simulated controller's.
bool ScriptedPhone::answer_command(uint16_t opcode, const std::vector<uint8_t> &params)
{
    const uint8_t h0 = (uint8_t)config_.handle, h1 = (uint8_t)(config_.handle >> 8);
    std::vector<uint8_t> addr = addr_bytes();
    // A failed connection reports handle 0. Status 0x04 gives 04 00 00, the address, link type 1,
    // then 0 for no encryption.
    auto complete = [&](uint8_t status) {
        std::vector<uint8_t> p = {status, status == 0 ? h0 : (uint8_t)0, status == 0 ? h1 : (uint8_t)0};
        p.insert(p.end(), addr.begin(), addr.end());
        p.push_back(LINK_ACL);
        p.push_back(0);
        send_event(EVT_CONNECTION_COMPLETE, p);
    };
    if (answer_sync_command(*this, opcode, params))
        return true;
    switch (opcode) {
    case 0x0405:  // Create Connection: the phone answers the page
        if (!for_me_by_addr(params))
            return false;
        command_status(opcode, 0);
        complete(page_status_);
        // Cleared after use, so fail_next_page affects one page and the following one succeeds.
        page_status_ = 0;
        return true;
    case 0x0409:  // Accept Connection Request
        if (!for_me_by_addr(params))
            return false;
        command_status(opcode, 0);
        // Byte 6 is the role the host asks for, 0 meaning it becomes master. The role change is
        // reported ahead of the completed connection.
        if (params.size() >= 7 && params[6] == 0) {
            std::vector<uint8_t> rc = {0};
            rc.insert(rc.end(), addr.begin(), addr.end());
            rc.push_back(0);  // the host is master now
            send_event(EVT_ROLE_CHANGE, rc);
        }
        complete(0);
        return true;
    case 0x040A:  // Reject Connection Request: the reason ends the attempt
        if (!for_me_by_addr(params))
            return false;
        command_status(opcode, 0);
        complete(params.size() >= 7 ? params[6] : 0x0F);
        return true;
    case 0x0406:  // Disconnect
        if (!for_me_by_handle(params))
            return false;
        // With the link down the command is still consumed, but ends in status 0x02 (unknown
        // connection) and no disconnection event follows.
        command_status(opcode, link_up_ ? 0 : 0x02);
        if (link_up_)
            send_event(EVT_DISCONNECTION_COMPLETE, {0, h0, h1, REASON_LOCAL_HOST});
        return true;
    case 0x041B: {  // Read Remote Supported Features
        if (!for_me_by_handle(params))
            return false;
        command_status(opcode, 0);
        std::vector<uint8_t> p = {0, h0, h1};
        p.insert(p.end(), config_.features, config_.features + 8);
        send_event(EVT_READ_REMOTE_FEATURES_COMPLETE, p);
        return true;
    }
    case 0x041C: {  // Read Remote Extended Features
        if (!for_me_by_handle(params) || params.size() < 3)
            return false;
        command_status(opcode, 0);
        uint8_t page = params[2];
        std::vector<uint8_t> p = {0, h0, h1, page, 1};
        if (page == 0)
            p.insert(p.end(), config_.features, config_.features + 8);
        else {
            p.push_back(page == 1 ? config_.page1_byte0 : 0);
            // Three bytes of status and handle, page, highest page and eight feature bytes make
            // 13. Pages above 1 come back as all zeros, with the highest page still given as 1.
            p.resize(13, 0);
        }
        send_event(EVT_READ_REMOTE_EXT_FEATURES_COMPLETE, p);
        return true;
    }
    case 0x041F:  // Read Clock Offset
        if (!for_me_by_handle(params))
            return false;
        command_status(opcode, 0);
        send_event(EVT_READ_CLOCK_OFFSET_COMPLETE, {0, h0, h1, 0x34, 0x12});
        return true;
    case 0x0803:  // Sniff Mode: granted at the maximum interval
        if (!for_me_by_handle(params) || params.size() < 4)
            return false;
        command_status(opcode, 0);
        send_event(EVT_MODE_CHANGE, {0, h0, h1, 2, params[2], params[3]});
        return true;
    case 0x0804:  // Exit Sniff Mode
        if (!for_me_by_handle(params))
            return false;
        command_status(opcode, 0);
        send_event(EVT_MODE_CHANGE, {0, h0, h1, 0, 0, 0});
        return true;
    default:
        // Pairing gets the command first; inquiry sees it only if pairing declines.
        return answer_pairing_command(*this, opcode, params) || answer_inquiry_command(*this, opcode, params);
    }
}

// Needs at least the four header bytes, which on_host_packet checks; with fewer, the size
// subtraction below would wrap around.
void ScriptedPhone::take_acl(const std::vector<uint8_t> &bytes)
{
    acl_packets_.push_back(bytes);
    if (!link_up_)
        problem("host sent ACL data on a link that is down");
    // Counted before the fragment is examined, so a malformed packet still occupies a buffer and
    // earns its credit. With 8 buffers announced, a ninth packet before the next poll is a
    // problem.
    outstanding_++;
    to_report_++;
    if (outstanding_ > config_.acl_packets)
        problem("host has " + std::to_string(outstanding_) + " ACL packets out, " +
                std::to_string(config_.acl_packets) + " buffers announced");
    uint16_t pb = le16(bytes, 0) & 0x3000;
    size_t n = std::min<size_t>(le16(bytes, 2), bytes.size() - 4);
    std::vector<uint8_t> payload(bytes.begin() + 4, bytes.begin() + 4 + n);
    if (pb == 0x1000) {
        if (partial_.empty()) {
            problem("continuation without a start");
            return;
        }
        partial_.insert(partial_.end(), payload.begin(), payload.end());
    } else {
        if (!partial_.empty())
            problem("new frame before the last one was whole");
        partial_ = payload;
    }
    // The L2CAP header is four bytes and its length excludes them. A length of 12 needs 16 bytes,
    // for instance 10 in the first packet and 6 in a continuation.
    if (partial_.size() >= 4 && partial_.size() >= 4u + le16(partial_, 0)) {
        if (partial_.size() > 4u + le16(partial_, 0))
            problem("ACL data beyond the L2CAP length");
        std::vector<uint8_t> frame = partial_;
        partial_.clear();
        frames_.push_back(frame);
        // Rebuilds the frame as one unfragmented ACL packet, so expect steps need not care how the
        // host split it. The handle bits are kept and the flags become 0x2000: 42 00 turns into 42
        // 20.
        std::vector<uint8_t> whole = {bytes[0], (uint8_t)((bytes[1] & 0x0F) | 0x20), (uint8_t)frame.size(),
                                      (uint8_t)(frame.size() >> 8)};
        whole.insert(whole.end(), frame.begin(), frame.end());
        offer({TYPE_ACL, whole});
    }
}

// SCO data of the host: on the synchronous handle of a link that is up,
// each packet as long as the controller's SCO packets are.
void ScriptedPhone::take_sco(const std::vector<uint8_t> &bytes)
{
    sync_.host_sco.push_back(bytes);
    if (!sync_.up)
        problem("host sent SCO data without a synchronous link");
    if (bytes[2] != bytes.size() - 3)
        problem("SCO packet of " + std::to_string(bytes.size() - 3) + " bytes says " + std::to_string(bytes[2]));
    else if (bytes[2] != config_.sco_packet_bytes)
        problem("SCO packet of " + std::to_string(bytes[2]) + " bytes, the controller carries " +
                std::to_string(config_.sco_packet_bytes));
    offer({TYPE_SCO, bytes});
}

bool ScriptedPhone::on_host_packet(uint8_t type, const std::vector<uint8_t> &bytes)
{
    if (type == TYPE_SCO && bytes.size() >= 3) {
        if ((le16(bytes, 0) & 0x0FFF) != config_.sync_handle)
            return false;
        take_sco(bytes);
        run_sends();
        return true;
    }
    if (type == TYPE_ACL && bytes.size() >= 4) {
        if ((le16(bytes, 0) & 0x0FFF) != config_.handle)
            return false;
        take_acl(bytes);
        run_sends();
        return true;
    }
    if (type != TYPE_HCI_COMMAND || bytes.size() < 3)
        return false;
    // The step sees the command before it is answered, so an expect step can set up the answer, as
    // with fail_next_page. The command is answered whether or not a step took it, and scripted
    // sends follow that answer.
    const bool taken = offer({type, bytes});
    std::vector<uint8_t> params(bytes.begin() + 3, bytes.end());
    bool answered = answer_command(le16(bytes, 0), params);
    // A connected phone tells its name whenever the host asks; a step that
    // waits for the request sends the answer itself.
    if (!taken && le16(bytes, 0) == 0x0419 && link_up_ && for_me_by_addr(params)) {
        static const Step name = {Step::send, "remote_name_complete", {{"device", 0}}, {'P', 'h', 'o', 'n', 'e'}};
        // The lookup result is used directly, so the step tables must keep a remote_name_complete
        // kind with a sender.
        find_step_kind(name.what)->send(*this, name);
    }
    run_sends();
    return answered;
}

void ScriptedPhone::poll() { poll(sim_now_s()); }

void ScriptedPhone::poll(double now_s)
{
    if (pos_ < script_.size() && script_[pos_].kind == Step::expect) {
        const StepKind *k = find_step_kind(script_[pos_].what);
        // A tick that returns true completes the expect step without any host packet, and the
        // sends after it go out at once.
        if (k != nullptr && k->tick != nullptr && k->tick(*this, script_[pos_], now_s)) {
            pos_++;
            run_sends();
        }
    }
    if (to_report_ == 0 || !link_up_)
        return;
    unsigned n = to_report_;
    to_report_ = 0;
    outstanding_ -= n;
    // One handle entry with its packet count: three packets on handle 0x0042 give 01 42 00 03 00.
    send_event(EVT_NUM_COMPLETED_PACKETS,
               {1, (uint8_t)config_.handle, (uint8_t)(config_.handle >> 8), (uint8_t)n, (uint8_t)(n >> 8)});
}

std::string ScriptedPhone::summary() const
{
    std::ostringstream s;
    s << "phone: step " << pos_ << " of " << script_.size() << ", link " << (link_up_ ? "up" : "down") << ", "
      << acl_packets_.size() << " ACL packets from the host, " << frames_.size() << " frames";
    // The synchronous link is mentioned only if it is up or the host has sent SCO data, so scripts
    // without audio keep a short summary.
    if (sync_.up || !sync_.host_sco.empty())
        s << ", " << (sync_.esco ? "eSCO" : "SCO") << " link " << (sync_.up ? "up" : "down") << ", "
          << sync_.host_sco.size() << " SCO packets from the host";
    s << "\n";
    for (const auto &p : problems_)
        s << "phone problem: " << p << "\n";
    return s.str();
}

}  // namespace sim
