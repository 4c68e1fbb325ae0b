#pragma once
// Step kinds of the scripted phone, one table per protocol. A send kind
// makes the phone's packets; an expect kind tells whether a host packet is
// the one its step waits for. A protocol adds a table here and a row in
// phone_step_tables (phone_steps.cpp); the driver does not change.
#include <stddef.h>

#include <string>

#include "scripted_phone.h"

namespace sim {

enum class Match { other, ok, wrong };

using StepSender = void (*)(ScriptedPhone &phone, const Step &step);
// Host packets reach the decoders as commands, events or, for ACL, whole
// L2CAP frames behind a start-of-frame ACL header.
using StepDecoder = Match (*)(ScriptedPhone &phone, const Step &step, const HciPacket &packet,
                              std::string *why);

// Called while the step waits, with the time in seconds, for steps that
// send as time passes; true when time alone has ended the step.
using StepTicker = bool (*)(ScriptedPhone &phone, const Step &step, double now_s);

struct StepKind {
    const char *name;
    StepSender send;            // null: expect only
    StepDecoder expect;         // null: send only
    StepTicker tick = nullptr;  // null: nothing to do as time passes
};

struct StepTable {
    const StepKind *kinds;
    size_t count;
};

// Link level: connection, features, disconnection, raw ACL data, and
// "pause": "ms" milliseconds of the phone's user (a confirmation the host
// must wait for); the host dropping the link meanwhile is a problem.
extern const StepTable link_steps;
// L2CAP signalling on CID 0x0001 (l2cap_steps.cpp).
extern const StepTable l2cap_steps;
// The phone opens a channel on psm from its phone_cid: the head unit answers
// pending while its security checks the phone, then accepts; configuration
// both ways at MTU 672 (phone_steps.cpp).
Script l2cap_incoming_channel(uint16_t psm, uint16_t phone_cid);
// The same with the phone configuring first, for an MTU of mtu.
Script l2cap_incoming_channel_phone_first(uint16_t psm, uint16_t phone_cid, uint32_t mtu);
// RFCOMM frames and control commands on the phone's PSM 3 channel (rfcomm_steps.cpp).
extern const StepTable rfcomm_steps;
// One RFCOMM frame of the host on the phone's PSM 3 channel: UIH (with the
// credits it gives) or another type; signalling and other channels are
// Match::other.
struct RfcommFrame {
    uint8_t dlci, cr;
    bool uih;
    uint8_t credits;
    std::vector<uint8_t> info;
};
Match rfcomm_take(const HciPacket &p, RfcommFrame *out, std::string *why);
// A UIH frame (credits >= 0 adds the credit byte) or, with uih false, a UA.
void rfcomm_send(ScriptedPhone &phone, uint8_t dlci, uint8_t cr, bool uih, const std::vector<uint8_t> &info,
                 int credits);
// SDP PDUs on the SDP channel, both directions (sdp_steps.cpp).
extern const StepTable sdp_steps;
// Pairing and encryption events and the host's answers (pairing_steps.cpp).
extern const StepTable pairing_steps;

// The phone's controller answers the host's pairing commands for its
// address or link; false for a command it does not take.
bool answer_pairing_command(ScriptedPhone &phone, uint16_t opcode, const std::vector<uint8_t> &params);
// Built-in pairing scripts by name; empty for none.
Script pairing_script(const std::string &name);
// Simple pairing by numeric comparison once someone started it: no stored
// key, the IO capabilities, the head unit reads the phone's name before it
// confirms, then the authenticated key.
Script ssp_numeric_comparison();

// SCO/eSCO links, their SCO data and the link modes their set-up meets (sco_steps.cpp).
extern const StepTable sco_steps;

// The phone's controller answers the host's commands for its synchronous
// link; false for a command it does not take.
bool answer_sync_command(ScriptedPhone &phone, uint16_t opcode, const std::vector<uint8_t> &params);
// Built-in scripts with synchronous links (sco_steps.cpp); empty for another name.
Script sco_script(const std::string &name);

// Inquiry results of several nearby devices and remote names (inquiry_steps.cpp).
extern const StepTable inquiry_steps;
// The phone's controller answers the host's inquiry and remote-name
// commands; false for a command it does not take.
bool answer_inquiry_command(ScriptedPhone &phone, uint16_t opcode, const std::vector<uint8_t> &params);
// Built-in inquiry scripts (inquiry_steps.cpp); empty for another name.
Script inquiry_script(const std::string &name);

// AVDTP signalling as initiator and SBC media as an A2DP source (avdtp_steps.cpp).
extern const StepTable avdtp_steps;
// The SBC configuration the phone sets: media transport and media codec elements.
std::vector<uint8_t> a2dp_sbc_configuration();
// The source's signalling with the head unit's sink (SEID 2): DISCOVER,
// GET_CAPABILITIES, SET_CONFIGURATION, OPEN, the steps that open the media
// channel, START, then three media packets. A source that asks beyond the
// sink first sets bit pools up to 53 and expects the refusal.
Script a2dp_source_signalling(const Script &open_media_channel, bool asks_beyond_the_sink = false);
// Built-in scripts of a source the unit configures itself
// ("a2dp_source_wide_bitpool", "a2dp_source_start_after_open"); empty for
// another name.
Script a2dp_source_script(const std::string &name);

// A phone-book server (pbap_steps.cpp, written from the public PBAP and
// OBEX specifications): OBEX over the phone's RFCOMM channel with credit
// flow, optional authentication both ways, objects served in parts.
extern const StepTable pbap_steps;
// The head unit pages the phone, finds its phone-book server record
// (RFCOMM channel `channel`) and opens that channel with frames of up to
// frame_size bytes.
Script pbap_server_open(uint8_t channel = 19, uint32_t frame_size = 1000);
// One pull of `name` answered in `parts` parts of the object: Body parts
// with Continue, the last End of Body with Success; PhonebookSize given
// with the first when size is not 0xFFFF.
Script pbap_server_pull(const std::string &name, const std::vector<uint8_t> &object, size_t parts,
                        uint32_t size = 0xFFFF);
// The OBEX DISCONNECT answered, then the channel, multiplexer and PSM 3 closed
// by the head unit.
Script pbap_server_close(uint8_t channel = 19);
// The head unit's search for the phone-book server record (RFCOMM channel
// `channel`) on an SDP channel it opens to the phone (the phone's end phone_cid).
Script pbap_server_record(uint8_t channel = 19, uint16_t phone_cid = 0x0041);

// Serial Port Profile: the head unit's serial services found by 128-bit UUID
// and their RFCOMM channels used, and a serial service of the phone's own
// offered to the head unit's searches (spp_steps.cpp).
extern const StepTable spp_steps;
// The Serial Port UUID in its 128-bit form.
const std::vector<uint8_t> &spp_serial_port_uuid();
// The phone's SDP server answers the head unit's search for its serial
// service (the UUID on the channel) until the head unit closes SDP...
Script spp_offers(const std::vector<uint8_t> &uuid, uint8_t channel);
// ...and it accepts the head unit's multiplexer and that channel's DLC.
Script spp_accepts(uint8_t channel);
// Built-in serial-port scripts (spp_steps.cpp); empty for another name.
Script spp_script(const std::string &name);

// The host's end of the channel the phone last opened or was asked to open.
uint16_t l2cap_host_cid(ScriptedPhone &phone);
// Points the following steps at another of the host's channels.
void l2cap_set_host_cid(ScriptedPhone &phone, uint16_t cid);

// The phone as a hands-free or headset audio gateway (hfp_ag_steps.cpp).
extern const StepTable ag_steps;
// What the gateway offers and expects.
struct AgSetup {
    uint32_t hf_features = 127;       // the unit's AT+BRSF value it expects
    uint32_t ag_features = 871;       // its own +BRSF answer
    uint32_t ag_sdp_features = 0x09;  // SupportedFeatures of its record
    uint32_t version = 0x0106;        // its profile version in the record
    uint32_t ag_channel = 3;          // its RFCOMM server channel
    uint32_t dlci = 6;                // the DLC the unit opens to it
    uint32_t cr = 0;                  // C/R of its frames as the responder
};
// The gateway's +CIND test answer: seven indicators, a space after each comma.
extern const char *const kAgIndicators;
// Script pieces: the SDP channel the unit opens and the gateway's records
// served on it, the phone's end phone_cid (records 1 hands-free, 2
// headset, 3 both); the RFCOMM channel and DLC the unit opens; the
// service-level set-up; the gateway opening eSCO; an incoming call that
// stops ringing.
Script ag_sdp_serve(uint32_t records, const AgSetup &g, uint16_t phone_cid = 0x0042);
Script ag_rfcomm_accept(const AgSetup &g);
Script ag_slc(const AgSetup &g);
Script ag_audio_incoming();
Script ag_incoming_call(const AgSetup &g);
// The gateway pages the unit and opens the unit's channel (g.dlci, its
// frames with C/R g.cr).
Script ag_rfcomm_open(const AgSetup &g);
// Whole walks: the unit connects to a hands-free gateway, or to a
// headset-only gateway; the gateway connects to the unit and later drops
// the link.
Script hfp_ag_outgoing(const AgSetup &g);
Script hfp_ag_incoming(const AgSetup &g);
Script hsp_ag_outgoing(const AgSetup &g);
// The first part of hfp_ag_incoming: up to the end of the service-level set-up.
Script hfp_ag_incoming_slc(const AgSetup &g);
// Built-in gateway scripts ("hfp_ag_outgoing", "hsp_ag_outgoing", and
// "hsp_ag_paired_ring", a headset gateway that pages the unit, pairs with a
// user who confirms after 3 s and rings); empty for another name.
Script hfp_ag_script(const std::string &name);
// Attribute ids the gateway's SDP server returned, in order.
std::vector<uint16_t> ag_sdp_attributes_asked(ScriptedPhone &phone);

// The gateway's calls (hfp_call_steps.cpp): its answers to the unit's
// commands, its indicators, and call plays built from them.
extern const StepTable ag_call_steps;
// The indicators of kAgIndicators, numbered as +CIEV names them.
enum class AgIndicator : uint32_t { service = 1, call, callsetup, callheld, signal, roam, battchg };
// Single steps: an indicator change (kept for later AT+CIND? answers); the
// phone's answer to one command from now on (`lines` '\n'-separated); a
// wait for one command (without CR; empty: answer every line for ever)
// that answers every other command meanwhile; result codes sent at once.
Step ag_ciev(const AgSetup &g, AgIndicator ind, uint32_t value);
Step ag_answer(const std::string &command, const std::string &lines);
Step ag_wait(const AgSetup &g, const std::string &command);
Step ag_says(const AgSetup &g, const std::string &lines);
// One +CLCC entry: direction 0 outgoing, 1 incoming; status 0 active,
// 1 held, 2 dialling, 3 alerting, 4 incoming, 5 waiting.
std::string ag_clcc_entry(int index, int dir, int status, const std::string &number);
// The +CGMI and +CGMM answers (their text after "+CGMI: ").
Script ag_identity(const std::string &maker, const std::string &model);
// Calls: the unit dials (ATD<number>;) or redials (AT+BLDN) and the phone
// takes it through dialling and alerting to active; the unit ends the
// active call (AT+CHUP); an incoming call rings (`rings` times RING, each
// with +CLIP when the number is known) and the unit answers it (ATA); a
// waiting call (+CCWA) beside an active one; the AT+CHLD variants 0 to 3
// carried out with the other call waiting or held; a tone (AT+VTS);
// battery and signal changes.
Script ag_call_progress(const AgSetup &g, const std::string &number);
Script ag_outgoing_call(const AgSetup &g, const std::string &number);
Script ag_redial(const AgSetup &g, const std::string &last_number);
Script ag_hang_up(const AgSetup &g);
Script ag_ringing(const AgSetup &g, const std::string &number, int rings);
Script ag_answered(const AgSetup &g, const std::string &number);
Script ag_waiting_call(const AgSetup &g, const std::string &active, const std::string &waiting);
Script ag_call_hold(const AgSetup &g, int variant, bool other_waiting, const std::string &active,
                    const std::string &other);
Script ag_dtmf(const AgSetup &g, char digit);
Script ag_battery_and_signal(const AgSetup &g, uint32_t battery, uint32_t signal);
// Call audio on an open synchronous link: `count` SCO packets of a tone at
// the link's pace, until the unit answers after the last (the unit's
// packets are kept in ScriptedPhone::sync().host_sco).
Script ag_tone(const AgSetup &g, uint32_t count, uint32_t hz = 1000, uint32_t level = 8000);
// The whole walk of a connected gateway with two calls (hfp_call_steps.cpp).
Script hfp_ag_calls(const AgSetup &g, const std::string &maker, const std::string &model,
                    const std::string &dialled, const std::string &caller);
// A dialled call with `packets` SCO packets of a tone each way, then ended.
Script hfp_ag_call_audio(const AgSetup &g, const std::string &dialled, uint32_t packets);
// Built-in call scripts ("hfp_ag_calls", "hfp_ag_calls_apple",
// "hfp_ag_calls_five_digit_features", "hfp_ag_call_audio"); empty for
// another name.
Script hfp_call_script(const std::string &name);
// The gateway pages the unit, pairs, finds the unit's hands-free record,
// opens that channel, serves its own record and runs the service-level set-up.
Script ag_paired_slc(const AgSetup &g);

// The phone as a remote-control target and controller over AVCTP
// (avrcp_steps.cpp).
extern const StepTable avrcp_steps;
// Answer operands: unit info and subunit info of one panel subunit.
std::vector<uint8_t> avrcp_unit_info_answer();
std::vector<uint8_t> avrcp_subunit_info_answer();
// GetElementAttributes answer parameters: the values as attributes 1, 2, ...
// in UTF-8.
std::vector<uint8_t> avrcp_element_attributes(const std::vector<std::string> &values);
// GetPlayStatus answer parameters.
std::vector<uint8_t> avrcp_play_status(uint32_t length_ms, uint32_t position_ms, uint8_t status);
// Built-in scripts of the phone as audio source and remote-control target
// ("a2dp_avrcp_target"); empty for another name.
Script avrcp_target_script(const std::string &name);

// Every table the driver searches, in order.
const StepKind *find_step_kind(const std::string &name);

// A host command with this opcode; naming the phone's address (first
// parameter) or its link's handle.
bool is_command(const HciPacket &p, uint16_t opcode);
bool addr_is_phone(ScriptedPhone &phone, const HciPacket &p);
bool handle_is_phone(ScriptedPhone &phone, const HciPacket &p);
// The byte at offset of the command parameters must equal the step's arg
// (ok when the step does not name it).
Match check_byte(const Step &s, const HciPacket &p, const char *arg, size_t offset, std::string *why);

// Small readers for decoders.
inline uint16_t le16_at(const std::vector<uint8_t> &b, size_t at) {
    return at + 1 < b.size() ? (uint16_t)(b[at] | b[at + 1] << 8) : 0;
}

}  // namespace sim
