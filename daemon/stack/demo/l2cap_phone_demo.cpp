// The demo's L2CAP step: the stack with the echo user on PSM 0x1001 against
// the controller simulator on a pty; the scripted phone pages the head unit,
// opens a channel, configures it, sends "ping" and gets it back, asks Echo
// and Information, disconnects, and the idle link closes 250 ms later.
// Prints the phone's view and leaves both captures in the directory given.
#include <stdio.h>

#include <string>

#include "l2cap_echo_user.h"
#include "l2cap_sim_rig.h"

int main(int argc, char **argv) {
    std::string keep = argc > 1 ? argv[1] : "";
    L2capSimRig rig;
    if (!rig.start()) {
        printf("the stack did not come up against the simulator\n");
        return 1;
    }
    rig.play(sim::phone_script("l2cap_incoming"));
    bool done = rig.pump_until([&] { return rig.phone_finished(); }, 15000);
    std::string summary = rig.phone_summary();
    const std::string root = rig.root();
    rig.stop();
    printf("phone script l2cap_incoming %s\n", done ? "played to its end" : "did not finish");
    printf("%s", summary.c_str());
    printf("echo user: %u channel(s) configured, %u frame(s) received, %u write(s) confirmed, %u disconnect(s)\n",
           l2cap_echo_stats.channels_opened, l2cap_echo_stats.frames_received,
           l2cap_echo_stats.writes_confirmed, l2cap_echo_stats.disconnects);
    if (!keep.empty()) {
        sim_run_command("cp " + rig.daemon_capture() + " " + keep + "/l2cap_daemon.cap; cp " +
                              rig.sim_capture() + " " + keep + "/l2cap_controller.cap; cp " + root +
                              "/trelk.log " + keep + "/l2cap_trelk.log");
    }
    sim_run_command("rm -rf " + root);
    return done ? 0 : 1;
}
