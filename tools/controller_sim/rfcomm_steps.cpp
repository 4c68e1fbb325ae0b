// RFCOMM step kinds of the scripted phone, written from the multiplexer
// protocol's basic option as RFCOMM uses it: address (EA, C/R, DLCI),
// control, length (EA), an optional credit byte, information and the FCS
// (CRC-8 over address and control for UIH, over the length too otherwise).
// Frames travel on the host's end of the PSM 3 channel ("cid" arg; the
// channel last opened by default). Control commands on DLCI 0: type (EA, C/R), length, values.
#include "phone_steps.h"
#include "sim_wire.h"

namespace sim {

namespace {

// Builds and checks RFCOMM frames for both directions of the scripted phone. On the way out, the
// senders and rfcomm_send go through send_frame, which adds the FCS and L2CAP header and hands the
// result to send_acl. On the way in, take_frame unpacks and checks a host packet, and expect_type
// and expect_command narrow it to the frame or control command a step waits for. Match::other
// leaves a packet that is not the step's, while Match::wrong carries a reason in *why.
enum : uint8_t { SABM = 0x2F, UA = 0x63, DM = 0x0F, DISC = 0x43, UIH = 0xEF, PF = 0x10 };
enum : uint8_t { PN = 0x20, MSC = 0x38, RPN = 0x24 };

// Bit-reflected CRC-8, register started at 0xFF and complemented at the end, over the first n
// bytes of b. The bytes 03 3F 01 (SABM with P/F on DLCI 0) give 0x1C.
uint8_t crc8(const std::vector<uint8_t> &b, size_t n)
{
    uint8_t crc = 0xFF;
    for (size_t i = 0; i < n; i++) {
        crc ^= b[i];
        for (int k = 0; k < 8; k++)
            crc = (crc & 1) ? (uint8_t)((crc >> 1) ^ 0xE0) : (uint8_t)(crc >> 1);
    }
    return (uint8_t)(0xFF - crc);
}

// A negative credits value means no credit byte; zero still adds one.
void send_frame(ScriptedPhone &phone, const Step &s, uint8_t control, const std::vector<uint8_t> &info,
                int credits)
{
    const uint8_t dlci = (uint8_t)step_arg(s, "dlci", 0);
    std::vector<uint8_t> f = {(uint8_t)(dlci << 2 | step_arg(s, "cr", 1) << 1 | 1), control};
    // The low bit of a length byte is EA: set, the length ends there. 200 bytes of information
    // become 0x90 (72 << 1, EA clear) and then 0x01.
    if (info.size() < 128) {
        f.push_back((uint8_t)(info.size() << 1 | 1));
    } else {
        f.push_back((uint8_t)((info.size() & 0x7F) << 1));
        f.push_back((uint8_t)(info.size() >> 7));
    }
    // Taken before the credit byte and information are appended, so that f.size() still counts
    // just address, control and length. UIH checks the first two bytes alone.
    const size_t checked = (control & ~PF) == UIH ? 2 : f.size();
    if (credits >= 0)
        f.push_back((uint8_t)credits);
    f.insert(f.end(), info.begin(), info.end());
    f.push_back(crc8(f, checked));
    std::vector<uint8_t> l2;
    const uint32_t cid = step_arg(s, "cid", l2cap_host_cid(phone));
    l2.push_back((uint8_t)f.size());
    l2.push_back((uint8_t)(f.size() >> 8));
    l2.push_back((uint8_t)cid);
    l2.push_back((uint8_t)(cid >> 8));
    l2.insert(l2.end(), f.begin(), f.end());
    phone.send_acl(0x2000, l2);
}

int credits_of(const Step &s) { return s.args.count("credits") ? (int)s.args.at("credits") : -1; }

void send_sabm(ScriptedPhone &phone, const Step &s) { send_frame(phone, s, SABM | PF, {}, -1); }
void send_ua(ScriptedPhone &phone, const Step &s) { send_frame(phone, s, UA | PF, {}, -1); }
void send_disc(ScriptedPhone &phone, const Step &s) { send_frame(phone, s, DISC | PF, {}, -1); }
// On a UIH frame the P/F bit announces the credit byte, so the two must be set together.
void send_uih(ScriptedPhone &phone, const Step &s)
{
    const int credits = credits_of(s);
    send_frame(phone, s, credits >= 0 ? (UIH | PF) : UIH, s.data, credits);
}

// PN values: DLCI, CL (credit flow) and frame type, priority, T1, N1, N2, K.
void send_pn(ScriptedPhone &phone, const Step &s)
{
    const uint32_t n1 = step_arg(s, "n1", 127);
    // Type byte 0x83 for a command, 0x81 for a response; then length 8 with EA. "channel" goes in
    // unshifted as the DLCI being negotiated, and n1 low byte first.
    std::vector<uint8_t> info = {(uint8_t)(PN << 2 | step_arg(s, "command", 1) << 1 | 1), 8 << 1 | 1,
                                 (uint8_t)step_arg(s, "channel", 2), (uint8_t)step_arg(s, "cl", 0xF0), 0, 0,
                                 (uint8_t)n1, (uint8_t)(n1 >> 8), 0, (uint8_t)step_arg(s, "k", 7)};
    // The command itself travels on DLCI 0 whatever "dlci" the step names, so a copy is changed
    // and the step stays as it was.
    Step on0 = s;
    on0.args["dlci"] = 0;
    send_frame(phone, on0, UIH, info, -1);
}

void send_msc(ScriptedPhone &phone, const Step &s)
{
    // Here the channel is written as an address byte, with EA and the bit above it set: channel 2
    // becomes 0x0B.
    std::vector<uint8_t> info = {(uint8_t)(MSC << 2 | step_arg(s, "command", 1) << 1 | 1), 2 << 1 | 1,
                                 (uint8_t)(step_arg(s, "channel", 2) << 2 | 3), (uint8_t)step_arg(s, "signals", 0x8D)};
    Step on0 = s;
    on0.args["dlci"] = 0;
    send_frame(phone, on0, UIH, info, -1);
}

// The RFCOMM frame in a host ACL packet (not signalling), checked as the
// standard says; false with a reason when it is broken.
struct Frame {
    // type is held without the P/F bit; credits is 0 when has_credits is false.
    uint8_t dlci, cr, type, credits;
    bool has_credits;
    std::vector<uint8_t> info;
};

Match take_frame(const HciPacket &p, Frame *f, std::string *why)
{
    // Twelve bytes are the ACL and L2CAP headers, four each, plus the smallest frame: address,
    // control, length and FCS.
    if (p.type != TYPE_ACL || p.bytes.size() < 12 || le16_at(p.bytes, 6) == 0x0001)
        return Match::other;
    std::vector<uint8_t> b(p.bytes.begin() + 8, p.bytes.end());
    if (!(b[0] & 1)) {
        *why = "address EA clear";
        return Match::wrong;
    }
    f->dlci = b[0] >> 2;
    f->cr = (b[0] >> 1) & 1;
    f->type = b[1] & ~PF;
    size_t at = 2;
    size_t length = b[at] >> 1;
    if (!(b[at++] & 1))
        length |= (size_t)b[at++] << 7;
    const size_t header = at;
    // The credit byte is not counted in the length field, so it is read before the size comparison
    // below.
    f->has_credits = f->type == UIH && (b[1] & PF);
    f->credits = f->has_credits ? b[at++] : 0;
    if (at + length + 1 != b.size()) {
        *why = "length field disagrees with the frame";
        return Match::wrong;
    }
    if (crc8(b, f->type == UIH ? 2 : header) != b.back()) {
        *why = "FCS wrong";
        return Match::wrong;
    }
    f->info.assign(b.begin() + at, b.begin() + at + length);
    return Match::ok;
}

// A broken frame is wrong for any waiting step, even one of another type. Without a "dlci"
// argument the frame is compared with its own DLCI, so each DLCI matches.
Match expect_type(const Step &s, const HciPacket &p, uint8_t type, std::string *why, Frame *out = nullptr)
{
    Frame f{};
    Match m = take_frame(p, &f, why);
    if (m != Match::ok)
        return m;
    if (f.type != type || f.dlci != step_arg(s, "dlci", f.dlci))
        return Match::other;
    if (out)
        *out = f;
    return Match::ok;
}

Match expect_sabm(ScriptedPhone &, const Step &s, const HciPacket &p, std::string *why) { return expect_type(s, p, SABM, why); }
Match expect_ua(ScriptedPhone &, const Step &s, const HciPacket &p, std::string *why) { return expect_type(s, p, UA, why); }
Match expect_dm(ScriptedPhone &, const Step &s, const HciPacket &p, std::string *why) { return expect_type(s, p, DM, why); }
Match expect_disc(ScriptedPhone &, const Step &s, const HciPacket &p, std::string *why) { return expect_type(s, p, DISC, why); }

Match expect_uih(ScriptedPhone &, const Step &s, const HciPacket &p, std::string *why)
{
    Frame f{};
    Match m = expect_type(s, p, UIH, why, &f);
    // Control commands on DLCI 0 are left to expect_command's callers.
    if (m != Match::ok || f.dlci == 0)
        return m == Match::ok ? Match::other : m;
    if (!s.data.empty() && f.info != s.data) {
        *why = "data differ";
        return Match::wrong;
    }
    // An expected count of 0 still needs a credit byte in the frame.
    if (s.args.count("credits") && (!f.has_credits || f.credits != s.args.at("credits"))) {
        *why = "credits differ";
        return Match::wrong;
    }
    return Match::ok;
}

// A control command on DLCI 0 of the type; "command" 1 or 0 when given.
Match expect_command(const Step &s, const HciPacket &p, uint8_t type, std::string *why, Frame *out)
{
    Step on0 = s;
    on0.args["dlci"] = 0;
    Match m = expect_type(on0, p, UIH, why, out);
    if (m != Match::ok)
        return m;
    // The type sits above the C/R and EA bits, hence the shift by two.
    if (out->info.size() < 2 || (out->info[0] >> 2) != type)
        return Match::other;
    if (s.args.count("command") && ((out->info[0] >> 1) & 1) != s.args.at("command")) {
        *why = "C/R of the command";
        return Match::wrong;
    }
    return Match::ok;
}

Match expect_pn(ScriptedPhone &, const Step &s, const HciPacket &p, std::string *why)
{
    Frame f{};
    Match m = expect_command(s, p, PN, why, &f);
    if (m != Match::ok)
        return m;
    // Type and length bytes plus eight values; CL is the second value, at index 3.
    if (f.info.size() != 10) {
        *why = "PN of the wrong length";
        return Match::wrong;
    }
    if (s.args.count("cl") && f.info[3] != s.args.at("cl")) {
        *why = "CL " + std::to_string(f.info[3]);
        return Match::wrong;
    }
    return Match::ok;
}

Match expect_msc(ScriptedPhone &, const Step &s, const HciPacket &p, std::string *why)
{
    Frame f{};
    Match m = expect_command(s, p, MSC, why, &f);
    if (m == Match::ok && f.info.size() < 4) {
        *why = "MSC too short";
        return Match::wrong;
    }
    return m;
}

// A remote port negotiation command of the host, answered at once with
// the same values as a response (the phone accepts what the host asks).
Match expect_rpn(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    Frame f{};
    Match m = expect_command(s, p, RPN, why, &f);
    if (m != Match::ok)
        return m;
    std::vector<uint8_t> info = f.info;
    // Clearing bit 1 turns the command into a response: 0x93 becomes 0x91. The port values go back
    // untouched.
    info[0] &= (uint8_t)~2;
    Step on0{Step::send, "", {{"dlci", 0}, {"cr", 0}}, {}};
    send_frame(phone, on0, UIH, info, -1);
    return Match::ok;
}

const StepKind rfcomm_kinds[] = {
    {"rfcomm_sabm", send_sabm, expect_sabm},
    {"rfcomm_ua", send_ua, expect_ua},
    {"rfcomm_dm", nullptr, expect_dm},
    {"rfcomm_disc", send_disc, expect_disc},
    {"rfcomm_uih", send_uih, expect_uih},
    {"rfcomm_pn", send_pn, expect_pn},
    {"rfcomm_msc", send_msc, expect_msc},
    {"rfcomm_rpn", nullptr, expect_rpn},
};

}  // namespace

// The extern declaration in phone_steps.h gives this const external linkage.
const StepTable rfcomm_steps = {rfcomm_kinds, sizeof rfcomm_kinds / sizeof rfcomm_kinds[0]};

// The step made here has no "cid", so the frame goes to the channel l2cap_host_cid returns. Pass
// -1 as credits for a UA, since send_frame adds the byte for whatever type it is given.
void rfcomm_send(ScriptedPhone &phone, uint8_t dlci, uint8_t cr, bool uih, const std::vector<uint8_t> &info,
                 int credits)
{
    Step s{Step::send, "", {{"dlci", dlci}, {"cr", cr}}, {}};
    const uint8_t control = uih ? (credits >= 0 ? (UIH | PF) : UIH) : (UA | PF);
    send_frame(phone, s, control, info, credits);
}

// *out is written on Match::ok alone. SABM, UA, DM and DISC all come out as uih false, and a
// missing credit byte reads as 0 credits.
Match rfcomm_take(const HciPacket &p, RfcommFrame *out, std::string *why)
{
    Frame f{};
    Match m = take_frame(p, &f, why);
    if (m == Match::ok)
        *out = {f.dlci, f.cr, f.type == UIH, f.has_credits ? f.credits : (uint8_t)0, std::move(f.info)};
    return m;
}

}  // namespace sim
