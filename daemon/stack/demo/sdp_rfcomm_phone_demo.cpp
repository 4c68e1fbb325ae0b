// The demo's SDP and RFCOMM step: the stack with SDP, RFCOMM and its echo
// user against the controller simulator on a pty. The phone pages the head
// unit, which searches the phone's serial-port records; the phone searches
// the head unit's 20 at MTU 48 and opens an RFCOMM channel with a line; then
// the head unit opens one to the phone with a line each way. Prints what
// each side saw and leaves both captures in the directory given.
#include <stdio.h>

#include <string>

#include "rfcomm_echo_user.h"
#include "sdp_rfcomm_sim.h"

int main(int argc, char **argv) {
    std::string keep = argc > 1 ? argv[1] : "";
    L2capSimRig rig;
    if (!rig.start(500000, "a", sdp_rfcomm_sim_tasks)) {
        printf("the stack did not come up against the simulator\n");
        return 1;
    }
    SdpRfcommRun run = sdp_rfcomm_sim_run(rig, 15000);
    const std::string root = rig.root();
    rig.stop();
    printf("phone's searches and RFCOMM channel: %s\n", run.incoming ? "played to their end" : "did not finish");
    printf("head unit's RFCOMM channel to the phone: %s\n", run.outgoing ? "played to its end" : "did not finish");
    for (const std::string &p : run.problems) printf("problem: %s\n", p.c_str());
    printf("%s", run.summary.c_str());
    printf("head unit's search of the phone (serial port, all attributes): %zu record(s)\n", run.records.size());
    for (const std::string &r : run.records) printf("  %s\n", r.c_str());
    printf("echo user: %u multiplexer(s), %u DLC(s), %u line(s) received and echoed, %u credit(s) from the phone\n",
           rfc_echo_stats.muxes_open, rfc_echo_stats.dlcs_open, rfc_echo_stats.frames_received,
           rfc_echo_stats.credits_received);
    if (!keep.empty()) {
        sim_run_command("cp " + rig.daemon_capture() + " " + keep + "/sdp_rfcomm_daemon.cap; cp " +
                        rig.sim_capture() + " " + keep + "/sdp_rfcomm_controller.cap; cp " + root + "/trelk.log " +
                        keep + "/sdp_rfcomm_trelk.log");
    }
    sim_run_command("rm -rf " + root);
    return run.incoming && run.outgoing ? 0 : 1;
}
