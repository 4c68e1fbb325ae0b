// controller_sim_hci: the three-wire controller with its HCI side answering
// bring-up and host set-up, for the daemon's tests, demo and benchmark.

#include <ctype.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include "hci_responder.h"
#include "scripted_phone.h"
#include "sim_controller.h"
#include "sim_options.h"

namespace {

// The one thing the signal handler touches; the main loop tests it on each pass, so an interrupted
// run still prints its summary and writes the SCO record.
volatile sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

void usage(const char *argv0)
{
    fprintf(stderr,
            "usage: %s --link PATH --patch-dir DIR [--profile a|b] [--baud N] [--bdaddr HEX12]\n"
            "          [--btsnoop FILE] [--log FILE] [--summary FILE] [--run-time SECONDS]\n"
            "          [--restart-after SECONDS] [--error-status OPCODE:COUNT] [--drop-answer OPCODE:COUNT]\n"
            "          [--withhold-acks] [--silent] [--corrupt-crc-every N]\n"
            "          [--phone-script NAME] [--phone-addr HEX12] [--phone-delay SECONDS] [--sco-record FILE]\n"
            "          [--phone-book VCF] [--phone-start-file FILE]\n"
            "          (NAME: incoming, outgoing, l2cap_incoming, rfcomm_incoming, ssp_pairing,\n"
            "          ssp_pairing_by_phone, pin_pairing, debug_key_pairing, ssp_bond, passkey_bond,\n"
            "          wrong_pin_bond, stored_key_reconnect, esco_incoming, spp_outgoing, a2dp_source,\n"
            "          a2dp_source_beyond_the_sink, a2dp_avrcp_target, a2dp_source_wide_bitpool,\n"
            "          a2dp_source_start_after_open,\n"
            "          hfp_ag_phonebook (serves --phone-book), hfp_ag_calls, hfp_ag_calls_apple,\n"
            "          hfp_ag_calls_five_digit_features, hfp_ag_call_audio, hsp_ag_paired_ring)\n",
            argv0);
}

// Reads OPCODE:COUNT with the opcode in hex and the count in decimal or as the word always: FC20:3
// gives 0xFC20 and 3. The outputs are written only when the whole text is valid.
bool parse_plan(const char *text, uint16_t *opcode, unsigned *count)
{
    char *end = nullptr;
    unsigned long op = strtoul(text, &end, 16);
    if (end == text || *end != ':' || op > 0xFFFF)
        return false;
    const char *c = end + 1;
    // The word always becomes the largest value, which ends up as ~0u, the mark for an error fault
    // without end.
    unsigned long n = strcmp(c, "always") == 0 ? ~0ul : strtoul(c, &end, 10);
    // After the word always, end still points at the colon, so these tests apply only to a number:
    // it must have digits and nothing behind them.
    if (strcmp(c, "always") != 0 && (end == c || *end != '\0'))
        return false;
    *opcode = (uint16_t)op;
    *count = n == ~0ul ? ~0u : (unsigned)n;
    return true;
}

}  // namespace

// Returns 2 for wrong arguments, 1 when a file or the pty link cannot be made, and 0 otherwise.
int main(int argc, char **argv)
{
    std::string link, snoop, log, summary, patch_dir, profile_name = "a", bdaddr = "112233445566";
    std::string phone_script_name, phone_addr = "9ABC78123456", sco_record, phone_book, phone_start_file;
    // A run time of 0 means no limit. The restart uses -1 for none, because 0 is a valid time for
    // it.
    double run_time = 0, restart_after = -1, phone_delay = 1;
    // Must be a speed from the responder's table of speed words for the blob check to pass; 500000
    // belongs to the word 0x5008.
    unsigned baud = 500000;
    sim::Faults faults;
    sim::HciFaultPlan plan;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Moves i past the value, so the loop does not read it as an option; a missing value ends
        // the program at once.
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "controller_sim_hci: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        bool ok = true;
        if (a == "--link") link = value();
        else if (a == "--btsnoop") snoop = value();
        else if (a == "--log") log = value();
        else if (a == "--summary") summary = value();
        else if (a == "--patch-dir") patch_dir = value();
        else if (a == "--profile") profile_name = value();
        else if (a == "--bdaddr") bdaddr = value();
        else if (a == "--baud") ok = sim::parse_unsigned(value(), &baud);
        else if (a == "--run-time") ok = sim::parse_seconds(value(), &run_time);
        else if (a == "--restart-after") ok = sim::parse_seconds(value(), &restart_after);
        else if (a == "--error-status") ok = parse_plan(value(), &plan.error_opcode, &plan.error_count);
        else if (a == "--drop-answer") ok = parse_plan(value(), &plan.drop_opcode, &plan.drop_count);
        else if (a == "--phone-script") phone_script_name = value();
        else if (a == "--phone-addr") phone_addr = value();
        else if (a == "--phone-delay") ok = sim::parse_seconds(value(), &phone_delay);
        else if (a == "--sco-record") sco_record = value();
        else if (a == "--phone-book") phone_book = value();
        else if (a == "--phone-start-file") phone_start_file = value();
        else if (a == "--withhold-acks") faults.withhold_acks = true;
        else if (a == "--silent") faults.silent = true;
        else if (a == "--corrupt-crc-every") ok = sim::parse_unsigned(value(), &faults.corrupt_crc_every);
        else if (a == "--help" || a == "-h") {
            usage(argv[0]);
            return 0;
        } else {
            fprintf(stderr, "controller_sim_hci: unknown option %s\n", a.c_str());
            ok = false;
        }
        if (!ok) {
            usage(argv[0]);
            return 2;
        }
    }
    // The responder reads the address back as hex and compares it in capitals.
    for (char &c : bdaddr)
        c = (char)toupper((unsigned char)c);
    sim::HciProfile profile;
    for (char &c : phone_addr)
        c = (char)toupper((unsigned char)c);
    // Without --phone-book the path is empty, the stream fails to open and the book stays empty,
    // which is no error.
    std::ifstream book_file(phone_book, std::ios::binary);
    const std::vector<uint8_t> book((std::istreambuf_iterator<char>(book_file)), std::istreambuf_iterator<char>());
    // The phone book scripts are tried first and the others only if that gives nothing. A name
    // that yields no script either way is refused below.
    sim::Script script = sim::pbap_script(phone_script_name, book);
    if (script.empty())
        script = sim::phone_script(phone_script_name);
    // hci_profile fills in profile as part of this test, so it may be used only after it. The
    // address checks ensure 12 hex digits, which the pairwise std::stoul calls here and in the
    // responder need. Reading through the buffer iterators sets no error state on book_file, so
    // !book_file means that opening failed.
    if (link.empty() || patch_dir.empty() || !sim::hci_profile(profile_name, &profile) || bdaddr.size() != 12 ||
        bdaddr.find_first_not_of("0123456789ABCDEF") != std::string::npos || phone_addr.size() != 12 ||
        phone_addr.find_first_not_of("0123456789ABCDEF") != std::string::npos ||
        (!phone_script_name.empty() && script.empty()) || (!phone_book.empty() && !book_file)) {
        usage(argv[0]);
        return 2;
    }

    sim::ControllerSim controller;
    if (!controller.open(link)) {
        fprintf(stderr, "controller_sim_hci: cannot create the pty link %s\n", link.c_str());
        return 1;
    }
    if ((!snoop.empty() && !controller.open_btsnoop(snoop)) || (!log.empty() && !controller.open_log(log))) {
        fprintf(stderr, "controller_sim_hci: cannot write its files\n");
        return 1;
    }
    controller.set_faults(faults);
    // The responder gets its output from attach, which therefore has to come before set_peer
    // further down.
    sim::HciResponder responder(profile, patch_dir, baud, bdaddr);
    responder.set_faults(plan);
    responder.attach(controller);
    sim::PhoneConfig phone_config;
    // The phone's address is stored lowest byte first: for 9ABC78123456, addr[0] is 0x56 and
    // addr[5] is 0x9A.
    for (int i = 0; i < 6; i++)
        phone_config.addr[i] = (uint8_t)std::stoul(phone_addr.substr(10 - 2 * i, 2), nullptr, 16);
    // The same packet count that the responder reports to the host in its answer to 0x1005, so
    // phone and host work from one number.
    phone_config.acl_packets = profile.acl_packets;
    phone_config.sco_packet_bytes = profile.sco_packet_bytes;
    // Made even without a script, because the SCO record at the end reads from it; it is attached
    // only when there is something to play.
    sim::ScriptedPhone phone(phone_config);
    if (!script.empty())
        responder.set_peer(&phone);
    bool phone_started = false;
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    // A write to a closed pipe then returns an error and does not end the process before its
    // summary.
    signal(SIGPIPE, SIG_IGN);
    printf("controller_sim_hci: profile %s listening on %s\n", profile.name.c_str(), link.c_str());
    // Output to a pipe is held back in a buffer, so a program waiting for this line would not see
    // it without the flush.
    fflush(stdout);

    double start = sim::sim_now_s();
    bool restarted = false;
    // Starts empty, so the first pass always writes the summary file.
    std::string last_summary;
    while (!stop_requested) {
        double elapsed = sim::sim_now_s() - start;
        if (run_time > 0 && elapsed >= run_time)
            break;
        // Happens once, and only while the controller is active; if the time comes earlier, the
        // restart waits for that.
        if (!restarted && restart_after >= 0 && elapsed >= restart_after && controller.active()) {
            // Done before the restart, so that a new download is not measured against fragments of
            // the broken one.
            responder.reset_download();
            controller.restart();
            restarted = true;
        }
        // The phone starts once the host has set the controller up, and after
        // its delay or, when a start file is named, once a test made the file
        // (a test that waits for the daemon to be ready holds on no clock).
        bool phone_due = phone_start_file.empty() ? elapsed >= phone_delay
                                                  : access(phone_start_file.c_str(), F_OK) == 0;
        // Five commands after the last name write count as the end of set-up. A later name write
        // empties that list, but phone_started keeps the script from being played twice.
        if (!script.empty() && !phone_started && phone_due && responder.host_setup().size() >= 5) {
            responder.play_peer(script);
            phone_started = true;
            printf("controller_sim_hci: phone started\n");
            fflush(stdout);
        }
        controller.poll_once(10);
        responder.poll_peer();
        if (!summary.empty()) {
            std::string now = responder.summary() + responder.peer_summary();
            // The file is written only when the text changed, and from the start each time, so it
            // holds the latest state and not a growing log.
            if (now != last_summary) {
                FILE *f = fopen(summary.c_str(), "w");
                if (f != nullptr) {
                    fputs(now.c_str(), f);
                    fclose(f);
                }
                last_summary = now;
            }
        }
    }
    // Reached by a signal as well as by the run time, so both ways of stopping give the same
    // closing report.
    fputs(responder.summary().c_str(), stdout);
    fputs(responder.peer_summary().c_str(), stdout);
    // The host's SCO data as the phone heard it, packet after packet.
    if (!sco_record.empty()) {
        FILE *f = fopen(sco_record.c_str(), "wb");
        if (f == nullptr)
            return 1;
        // The first three bytes of each packet are the SCO header, two for the handle and one for
        // the length. They are skipped, which leaves one run of audio data in the file.
        for (const std::vector<uint8_t> &p : phone.sync().host_sco)
            if (p.size() > 3)
                fwrite(p.data() + 3, 1, p.size() - 3, f);
        fclose(f);
    }
    return 0;
}
