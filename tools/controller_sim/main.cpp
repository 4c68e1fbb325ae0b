// controller_sim: a three-wire controller on a pty, for the daemon's tests and demo.

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "sim_controller.h"
#include "sim_options.h"

namespace {

// Written by the signal handler and read by the main loop; volatile sig_atomic_t is the type the
// language lets a handler store to.
volatile sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

void usage(const char *argv0)
{
    fprintf(stderr,
            "usage: %s --link PATH [--btsnoop FILE] [--log FILE] [--run-time SECONDS]\n"
            "          [--withhold-acks] [--silent] [--corrupt-crc-every N]\n"
            "          [--corrupt-escape-every N] [--out-of-sequence-every N]\n"
            "          [--restart-after SECONDS]\n",
            argv0);
}

}  // namespace

int main(int argc, char **argv)
{
    std::string link, snoop, log;
    // A run time of 0 means no limit. The restart delay starts at -1 for no restart, because 0 is
    // a valid request: restart as soon as the controller is active.
    double run_time = 0, restart_after = -1;
    sim::Faults faults;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        // Steps i past the value, so the loop doesn't read it as an option. The next argument is
        // taken whatever it looks like: "--link --silent" names the link "--silent".
        auto value = [&]() -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "controller_sim: %s needs a value\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        bool ok = true;
        if (a == "--link")
            link = value();
        else if (a == "--btsnoop")
            snoop = value();
        else if (a == "--log")
            log = value();
        else if (a == "--run-time")
            ok = sim::parse_seconds(value(), &run_time);
        else if (a == "--restart-after")
            ok = sim::parse_seconds(value(), &restart_after);
        else if (a == "--withhold-acks")
            faults.withhold_acks = true;
        else if (a == "--silent")
            faults.silent = true;
        else if (a == "--corrupt-crc-every")
            ok = sim::parse_unsigned(value(), &faults.corrupt_crc_every);
        else if (a == "--corrupt-escape-every")
            ok = sim::parse_unsigned(value(), &faults.corrupt_escape_every);
        else if (a == "--out-of-sequence-every")
            ok = sim::parse_unsigned(value(), &faults.out_of_sequence_every);
        else if (a == "--help" || a == "-h") {
            usage(argv[0]);
            return 0;
        } else {
            fprintf(stderr, "controller_sim: unknown option %s\n", a.c_str());
            ok = false;
        }
        // Bad values and unknown options end with status 2, as does a missing link; files or a pty
        // that cannot be opened give 1.
        if (!ok) {
            usage(argv[0]);
            return 2;
        }
    }
    if (link.empty()) {
        usage(argv[0]);
        return 2;
    }

    sim::ControllerSim controller;
    if (!controller.open(link)) {
        fprintf(stderr, "controller_sim: cannot create the pty link %s: %s\n", link.c_str(), strerror(errno));
        return 1;
    }
    if (!snoop.empty() && !controller.open_btsnoop(snoop)) {
        fprintf(stderr, "controller_sim: cannot write %s\n", snoop.c_str());
        return 1;
    }
    if (!log.empty() && !controller.open_log(log)) {
        fprintf(stderr, "controller_sim: cannot write %s\n", log.c_str());
        return 1;
    }
    controller.set_faults(faults);
    // From here SIGINT and SIGTERM end the loop instead of the process, so the totals are still
    // printed and the controller is destroyed normally.
    signal(SIGINT, on_signal);
    signal(SIGTERM, on_signal);
    // A write to a pipe whose reader has gone then fails with EPIPE instead of killing the
    // process.
    signal(SIGPIPE, SIG_IGN);
    printf("controller_sim: listening on %s\n", link.c_str());
    // Stdout is fully buffered when piped; without the flush a waiting parent would not see this
    // line until exit.
    fflush(stdout);

    double start = sim::sim_now_s();
    bool restarted = false;
    while (!stop_requested) {
        double elapsed = sim::sim_now_s() - start;
        // Tested before the restart, so with both set to 5 seconds the run ends without one.
        if (run_time > 0 && elapsed >= run_time)
            break;
        // Happens at most once, and late if need be: with a delay of 3 and a controller first
        // active at 8 seconds, it restarts at 8.
        if (!restarted && restart_after >= 0 && elapsed >= restart_after && controller.active()) {
            controller.restart();
            restarted = true;
        }
        controller.poll_once(10);
    }
    printf("controller_sim: %zu packets, %u HCI records\n", controller.log().size(), controller.snoop_records());
    return 0;
}
