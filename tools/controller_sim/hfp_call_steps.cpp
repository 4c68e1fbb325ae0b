// The audio gateway's calls, written from the public Hands-Free Profile
// (1.5/1.6) and the 27.007 AT command set: what a phone answers to the
// hands-free unit's commands at any time, its indicators as they change
// during a call, and the call plays built from them.
//
// "ag_answer" sends nothing: it sets the phone's answer to one command. Its
// data is the command (without CR), a '\n', then the answer's lines
// ('\n'-separated); the lines are sent framed as result codes.
// "ag_wait_at" expects one AT command line (the step's data, CR included)
// on "dlci"; every other whole line that comes first is answered from the
// phone's answers ("ERROR" for a command it does not know). With empty
// data it answers every line and never ends.
// "ag_ciev" sends "+CIEV: <ind>,<value>" and keeps the value, so that the
// next "AT+CIND?" answers what the phone last reported.
// "ag_tone_start" starts a tone of "hz" (1000) at amplitude "level" (8000),
// 16-bit linear samples at 8 kHz; "ag_tone" sends its SCO packets as the
// link's time passes (one packet's samples a packet), "count" (1000) in all,
// and ends at the unit's first packet after the last. AT lines meanwhile
// are answered as "ag_wait_at" answers them.
#include <math.h>

#include <algorithm>
#include <map>
#include <string>

#include "phone_steps.h"
#include "sim_wire.h"

namespace sim {

namespace {

using Bytes = std::vector<uint8_t>;

// Indicator order of kAgIndicators, 1-based as +CIEV names them.
constexpr int kIndicators = 7;

// What a phone answers without a script saying otherwise. Commands that
// only switch a reporting mode on are taken with OK.
struct Answer {
    const char *command;
    const char *lines;
};
constexpr Answer kDefaultAnswers[] = {
    {"AT+CGMI", "+CGMI: \"Generic\"\nOK"},
    {"AT+CGMM", "+CGMM: \"Phone 1\"\nOK"},
    {"AT+CLIP=1", "OK"},
    {"AT+CCWA=1", "OK"},
    {"AT+CCWA=0", "OK"},
    {"AT+NREC=0", "OK"},
    {"AT+CMEE=1", "OK"},
    {"AT+CSCS=?", "+CSCS: (\"UTF-8\",\"IRA\",\"GSM\")\nOK"},
    {"AT+CSCS?", "+CSCS: \"UTF-8\"\nOK"},
    {"AT+CSCS=\"UTF-8\"", "OK"},
    {"AT+CSCS=\"IRA\"", "OK"},
    {"AT+CSCS=\"GSM\"", "OK"},
    {"AT+CHLD=?", "+CHLD: (0,1,1x,2,2x,3,4)\nOK"},
    {"AT+CLCC", "OK"},
    {"AT+CNUM", "OK"},
    {"AT+BTRH?", "OK"},
    {"AT+COPS=3,0", "OK"},
    {"AT+COPS?", "+COPS: 0,0,\"Network\"\nOK"},
};

struct CallState {
    std::string line;                          // AT text not yet ended by CR
    std::map<std::string, std::string> answers;  // command -> answer lines
    int indicators[kIndicators + 1] = {0, 1, 0, 0, 0, 4, 0, 3};
    uint64_t phone = 0;  // serial of the phone this state belongs to
    uint32_t tone_sent = 0, tone_back = 0;  // SCO packets of the tone each way
    double tone_start = -1;                 // time of the tone's first packet
};
std::map<const ScriptedPhone *, CallState> call_states;

CallState &calls(ScriptedPhone &phone)
{
    CallState &st = call_states[&phone];
    if (st.phone != phone.serial()) {
        st = CallState{};
        st.phone = phone.serial();
        for (const Answer &a : kDefaultAnswers)
            st.answers[a.command] = a.lines;
    }
    return st;
}

void send_lines(ScriptedPhone &phone, const Step &s, const std::string &lines)
{
    Step r = {Step::send, "ag_result", {{"dlci", step_arg(s, "dlci", 6)}, {"cr", step_arg(s, "cr", 0)}},
              Bytes(lines.begin(), lines.end())};
    find_step_kind("ag_result")->send(phone, r);
}

std::string cind_answer(const CallState &st)
{
    std::string t = "+CIND: ";
    for (int i = 1; i <= kIndicators; i++)
        t += (i > 1 ? "," : "") + std::to_string(st.indicators[i]);
    return t + "\nOK";
}

void answer(ScriptedPhone &phone, const Step &s, const std::string &command)
{
    CallState &st = calls(phone);
    if (command == "AT+CIND?") {
        send_lines(phone, s, cind_answer(st));
        return;
    }
    auto it = st.answers.find(command);
    send_lines(phone, s, it == st.answers.end() ? "ERROR" : it->second);
}

void set_answer(ScriptedPhone &phone, const Step &s)
{
    const std::string d(s.data.begin(), s.data.end());
    const size_t cut = d.find('\n');
    calls(phone).answers[d.substr(0, cut)] = cut == std::string::npos ? "OK" : d.substr(cut + 1);
}

Match expect_wait_at(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    RfcommFrame f;
    if (rfcomm_take(p, &f, why) != Match::ok)
        return Match::other;
    if (!f.uih || f.dlci != step_arg(s, "dlci", 6) || f.info.empty())
        return Match::other;
    CallState &st = calls(phone);
    st.line.append(f.info.begin(), f.info.end());
    // A frame may end one line and begin the next.
    for (size_t end; (end = st.line.find('\r')) != std::string::npos;) {
        const std::string line = st.line.substr(0, end + 1);
        st.line.erase(0, end + 1);
        if (!s.data.empty() && line == std::string(s.data.begin(), s.data.end()))
            return Match::ok;
        answer(phone, s, line.substr(0, end));
    }
    return Match::other;
}

void send_ciev(ScriptedPhone &phone, const Step &s)
{
    const uint32_t ind = step_arg(s, "ind", 0), value = step_arg(s, "value", 0);
    if (ind < 1 || ind > kIndicators) {
        phone.problem("ag_ciev: no indicator " + std::to_string(ind));
        return;
    }
    calls(phone).indicators[ind] = (int)value;
    send_lines(phone, s, "+CIEV: " + std::to_string(ind) + "," + std::to_string(value));
}

void send_tone_packet(ScriptedPhone &phone, const Step &s)
{
    CallState &st = calls(phone);
    const size_t samples = phone.config().sco_packet_bytes / 2;
    const double step = 2 * M_PI * step_arg(s, "hz", 1000) / 8000.0;
    const double level = step_arg(s, "level", 8000);
    std::vector<uint8_t> d(samples * 2);
    for (size_t i = 0; i < samples; i++) {
        const int16_t v = (int16_t)lround(level * sin(step * (double)(st.tone_sent * samples + i)));
        d[2 * i] = (uint8_t)v;
        d[2 * i + 1] = (uint8_t)((uint16_t)v >> 8);
    }
    phone.send_sco(d);
    st.tone_sent++;
}

void start_tone(ScriptedPhone &phone, const Step &)
{
    CallState &st = calls(phone);
    st.tone_sent = st.tone_back = 0;
    st.tone_start = -1;
}

// A real phone's link carries audio at its own pace, whether the unit
// listens yet or not.
bool tick_tone(ScriptedPhone &phone, const Step &s, double now_s)
{
    CallState &st = calls(phone);
    if (st.tone_start < 0)
        st.tone_start = now_s;
    const double packet_s = phone.config().sco_packet_bytes / 2 / 8000.0;
    const double due = std::min<double>(step_arg(s, "count", 1000), floor((now_s - st.tone_start) / packet_s) + 1);
    while (st.tone_sent < due)
        send_tone_packet(phone, s);
    return false;
}

Match expect_tone(ScriptedPhone &phone, const Step &s, const HciPacket &p, std::string *why)
{
    if (p.type != TYPE_SCO) {
        const Step lines = {Step::expect, "ag_wait_at", s.args, {}};
        return expect_wait_at(phone, lines, p, why);
    }
    CallState &st = calls(phone);
    st.tone_back++;
    return st.tone_sent >= step_arg(s, "count", 1000) ? Match::ok : Match::other;
}

const StepKind call_kinds[] = {
    {"ag_answer", set_answer, nullptr},
    {"ag_wait_at", nullptr, expect_wait_at},
    {"ag_ciev", send_ciev, nullptr},
    {"ag_tone_start", start_tone, nullptr},
    {"ag_tone", nullptr, expect_tone, tick_tone},
};

Bytes text(const std::string &t) { return Bytes(t.begin(), t.end()); }

Script cat(Script a, const Script &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::map<std::string, uint32_t> on(const AgSetup &g) { return {{"dlci", g.dlci}, {"cr", g.cr}}; }


}  // namespace

const StepTable ag_call_steps = {call_kinds, sizeof call_kinds / sizeof call_kinds[0]};

// The gateway pages the unit and pairs with it (the unit's hands-free
// channel wants an encrypted link), opens that channel, serves its record
// to the unit's search and runs the service-level set-up.
Script ag_paired_slc(const AgSetup &g)
{
    Script s = pairing_script("ssp_pairing_by_phone");
    // The unit's hands-free record names the channel to open: checked
    // against the one the script opens.
    const Bytes hands_free = {0x00, 0x00, 0x11, 0x1E, 0x00, 0x00, 0x10, 0x00,
                              0x80, 0x00, 0x00, 0x80, 0x5F, 0x9B, 0x34, 0xFB};
    s = cat(s, l2cap_incoming_channel_phone_first(1, 0x0043, 672));
    s = cat(s, {
                   {Step::send, "spp_search", {}, hands_free},
                   {Step::expect, "spp_record", {{"channel", g.dlci / 2}}, hands_free},
                   {Step::send, "l2cap_disconnect_req", {{"scid", 0x0043}}, {}},
                   {Step::expect, "l2cap_disconnect_rsp", {}, {}},
               });
    s = cat(s, ag_rfcomm_open(g));
    s = cat(s, ag_sdp_serve(1, g));
    s.push_back({Step::send, "ag_rfcomm_channel", {}, {}});
    return cat(s, ag_slc(g));
}

Step ag_ciev(const AgSetup &g, AgIndicator ind, uint32_t value)
{
    std::map<std::string, uint32_t> a = on(g);
    a["ind"] = (uint32_t)ind;
    a["value"] = value;
    return {Step::send, "ag_ciev", a, {}};
}

Step ag_answer(const std::string &command, const std::string &lines)
{
    return {Step::send, "ag_answer", {}, text(command + "\n" + lines)};
}

Step ag_wait(const AgSetup &g, const std::string &command)
{
    return {Step::expect, "ag_wait_at", on(g), command.empty() ? Bytes{} : text(command + "\r")};
}

Step ag_says(const AgSetup &g, const std::string &lines)
{
    return {Step::send, "ag_result", on(g), text(lines)};
}

Script ag_identity(const std::string &maker, const std::string &model)
{
    return {
        ag_answer("AT+CGMI", "+CGMI: " + maker + "\nOK"),
        ag_answer("AT+CGMM", "+CGMM: " + model + "\nOK"),
    };
}

std::string ag_clcc_entry(int index, int dir, int status, const std::string &number)
{
    // +CLCC: <idx>,<dir>,<stat>,<mode 0 voice>,<mpty 0>,"<number>",<type>
    return "+CLCC: " + std::to_string(index) + "," + std::to_string(dir) + "," + std::to_string(status) +
           ",0,0,\"" + number + "\"," + (number.rfind('+', 0) == 0 ? "145" : "129");
}

Script ag_call_progress(const AgSetup &g, const std::string &number)
{
    return {
        ag_says(g, "OK"),
        ag_ciev(g, AgIndicator::callsetup, 2),
        ag_answer("AT+CLCC", ag_clcc_entry(1, 0, 3, number) + "\nOK"),
        ag_ciev(g, AgIndicator::callsetup, 3),
        ag_answer("AT+CLCC", ag_clcc_entry(1, 0, 0, number) + "\nOK"),
        ag_ciev(g, AgIndicator::call, 1),
        ag_ciev(g, AgIndicator::callsetup, 0),
    };
}

Script ag_outgoing_call(const AgSetup &g, const std::string &number)
{
    return cat({ag_wait(g, "ATD" + number + ";")}, ag_call_progress(g, number));
}

Script ag_redial(const AgSetup &g, const std::string &last_number)
{
    return cat({ag_wait(g, "AT+BLDN")}, ag_call_progress(g, last_number));
}

Script ag_hang_up(const AgSetup &g)
{
    return {
        ag_wait(g, "AT+CHUP"),
        ag_says(g, "OK"),
        ag_answer("AT+CLCC", "OK"),
        ag_ciev(g, AgIndicator::call, 0),
    };
}

Script ag_ringing(const AgSetup &g, const std::string &number, int rings)
{
    Script s = {
        ag_ciev(g, AgIndicator::callsetup, 1),
        ag_answer("AT+CLCC", number.empty() ? "OK" : ag_clcc_entry(1, 1, 4, number) + "\nOK"),
    };
    for (int i = 0; i < rings; i++)
        s.push_back(ag_says(g, number.empty() ? "RING" : "RING\n+CLIP: \"" + number + "\",129"));
    return s;
}

Script ag_answered(const AgSetup &g, const std::string &number)
{
    return {
        ag_wait(g, "ATA"),
        ag_says(g, "OK"),
        ag_answer("AT+CLCC", number.empty() ? "OK" : ag_clcc_entry(1, 1, 0, number) + "\nOK"),
        ag_ciev(g, AgIndicator::call, 1),
        ag_ciev(g, AgIndicator::callsetup, 0),
    };
}

Script ag_waiting_call(const AgSetup &g, const std::string &active, const std::string &waiting)
{
    return {
        ag_answer("AT+CLCC", ag_clcc_entry(1, 0, 0, active) + "\n" + ag_clcc_entry(2, 1, 5, waiting) + "\nOK"),
        ag_says(g, "+CCWA: \"" + waiting + "\",129,1"),
        ag_ciev(g, AgIndicator::callsetup, 1),
    };
}

// The call-hold variants as the phone carries them out, for a phone with
// an active call (`active`) and a waiting or held one (`other`): 0 drops
// the other call, 1 ends the active one and takes the other, 2 holds the
// active one and takes the other, 3 joins a held call to the active one.
Script ag_call_hold(const AgSetup &g, int variant, bool other_waiting, const std::string &active,
                    const std::string &other)
{
    const Step asked = ag_wait(g, "AT+CHLD=" + std::to_string(variant));
    if (variant == 3 && other_waiting)
        return {asked, ag_says(g, "ERROR")};  // only a held call can be joined
    Script s = {asked, ag_says(g, "OK")};
    const AgIndicator other_ind = other_waiting ? AgIndicator::callsetup : AgIndicator::callheld;
    switch (variant) {
    case 0:
        s.push_back(ag_answer("AT+CLCC", ag_clcc_entry(1, 0, 0, active) + "\nOK"));
        s.push_back(ag_ciev(g, other_ind, 0));
        break;
    case 1:
        s.push_back(ag_answer("AT+CLCC", ag_clcc_entry(2, 1, 0, other) + "\nOK"));
        s.push_back(ag_ciev(g, other_ind, 0));
        break;
    case 2:
        s.push_back(ag_answer("AT+CLCC", ag_clcc_entry(1, 0, 1, active) + "\n" + ag_clcc_entry(2, 1, 0, other) +
                                             "\nOK"));
        s.push_back(ag_ciev(g, AgIndicator::callheld, 1));
        if (other_waiting)
            s.push_back(ag_ciev(g, AgIndicator::callsetup, 0));
        break;
    default:
        s.push_back(ag_answer("AT+CLCC", ag_clcc_entry(1, 0, 0, active) + "\n" + ag_clcc_entry(2, 1, 0, other) +
                                             "\nOK"));
        s.push_back(ag_ciev(g, AgIndicator::callheld, 0));
        break;
    }
    return s;
}

Script ag_dtmf(const AgSetup &g, char digit)
{
    return {ag_wait(g, std::string("AT+VTS=") + digit), ag_says(g, "OK")};
}

Script ag_tone(const AgSetup &g, uint32_t count, uint32_t hz, uint32_t level)
{
    std::map<std::string, uint32_t> a = on(g);
    a["count"] = count;
    a["hz"] = hz;
    a["level"] = level;
    return {{Step::send, "ag_tone_start", a, {}}, {Step::expect, "ag_tone", a, {}}};
}

Script ag_battery_and_signal(const AgSetup &g, uint32_t battery, uint32_t signal)
{
    return {ag_ciev(g, AgIndicator::battchg, battery), ag_ciev(g, AgIndicator::signal, signal)};
}

// The gateway pages the unit, pairs, opens its hands-free channel, serves
// its record and runs the service-level set-up, answering as the maker and
// model given. The unit dials `dialled` and ends that call; battery and
// signal change; `caller` rings twice, the unit answers and ends that call
// too. Then the phone answers whatever comes.
Script hfp_ag_calls(const AgSetup &g, const std::string &maker, const std::string &model,
                    const std::string &dialled, const std::string &caller)
{
    Script s = ag_identity(maker, model);
    s = cat(s, ag_paired_slc(g));
    s = cat(s, ag_outgoing_call(g, dialled));
    s = cat(s, ag_hang_up(g));
    s = cat(s, ag_battery_and_signal(g, 3, 4));
    s = cat(s, ag_ringing(g, caller, 2));
    s = cat(s, ag_answered(g, caller));
    s = cat(s, ag_hang_up(g));
    s.push_back(ag_wait(g, ""));
    return s;
}

// A dialled call whose audio the gateway opens once it is active: a 1 kHz
// tone goes to the unit, paced by the unit's uplink, then the unit ends the
// call and the gateway closes the audio.
Script hfp_ag_call_audio(const AgSetup &g, const std::string &dialled, uint32_t packets)
{
    Script s = ag_paired_slc(g);
    s = cat(s, ag_outgoing_call(g, dialled));
    s = cat(s, ag_audio_incoming());
    s = cat(s, ag_tone(g, packets));
    s = cat(s, ag_hang_up(g));
    s.push_back({Step::send, "sync_disconnection", {{"reason", 0x13}}, {}});
    s.push_back(ag_wait(g, ""));
    return s;
}

// The daemon's hands-free server channel, as its registrations give it.
AgSetup unit_channel()
{
    AgSetup g;
    g.dlci = 2;
    return g;
}

Script hfp_call_script(const std::string &name)
{
    if (name == "hfp_ag_call_audio")
        return hfp_ag_call_audio(unit_channel(), "0123456789", 500);
    if (name == "hfp_ag_calls")
        return hfp_ag_calls(unit_channel(), "SAMSUNG", "GT-I9000", "0123456789", "5551234");
    if (name == "hfp_ag_calls_apple")
        return hfp_ag_calls(unit_channel(), "Apple", "iPhone", "0123456789", "5551234");
    if (name == "hfp_ag_calls_five_digit_features") {
        // A later gateway sets feature bits above 13 (three-way calling
        // among the low ones): its set-up ends with AT+CHLD=?.
        AgSetup g = unit_channel();
        g.ag_features = 16367;
        return hfp_ag_calls(g, "SAMSUNG", "GT-I9000", "0123456789", "5551234");
    }
    return {};
}

}  // namespace sim
