// The demo's synchronous-link step: the stack against the controller
// simulator on a pty; the scripted phone pages the head unit and asks for an
// eSCO link, which the device manager accepts with its voice parameters;
// the hands-free stand-in sends three SCO packets, the phone answers with
// three and ends the link. Prints what each side saw and leaves
// both captures in the directory given.
#include <stdio.h>

#include <string>

#include "bringup.h"
#include "hf_audio_standin.h"
#include "l2cap_sim_rig.h"

int main(int argc, char **argv) {
    std::string keep = argc > 1 ? argv[1] : "";
    const char *profile = argc > 2 ? argv[2] : "a";
    const uint16_t sync_handle = 0x0101;
    L2capSimRig rig;
    if (!rig.start(500000, profile, hf_standin_register_task)) {
        printf("the stack did not come up against the simulator\n");
        return 1;
    }
    rig.play(sim::phone_script("esco_incoming"));
    bool done = rig.pump_until([] { return hf_standin_audio.size() == 1; }, 10000);
    for (unsigned i = 1; done && i <= 3; i++) {
        hf_standin_send_sco(sync_handle, sco_packet_bytes, (uint8_t)i);
        done = rig.pump_until([&] { return rig.phone_host_sco() == i; }, 2000);
    }
    done = done && rig.pump_until([&] { return rig.phone_finished() && hf_standin_audio.size() == 2; }, 5000);
    std::string summary = rig.phone_summary();
    const uint32_t packet_bytes = sco_packet_bytes;  // the stop forgets the variant
    const std::string root = rig.root();
    rig.stop();
    printf("controller variant %s, %u-byte SCO packets; phone script esco_incoming %s\n", profile,
           (unsigned)packet_bytes, done ? "played to its end" : "did not finish");
    // The phone's lines; the controller's bring-up has its own demo step.
    for (size_t at = 0; at < summary.size();) {
        size_t end = summary.find('\n', at);
        std::string line = summary.substr(at, end == std::string::npos ? std::string::npos : end - at + 1);
        if (line.compare(0, 5, "phone") == 0) printf("%s", line.c_str());
        at = end == std::string::npos ? summary.size() : end + 1;
    }
    for (const auto &a : hf_standin_audio)
        printf("hands-free queue: audio %s, handle 0x%04X, link type %u\n", a.audio_on ? "on" : "off", a.handle,
               a.link_type);
    printf("SCO hook: %zu packet(s) from the phone, of %zu data bytes each\n", hf_standin_sco.size(),
           hf_standin_sco.empty() ? (size_t)0 : hf_standin_sco[0].size() - 3);
    if (!keep.empty()) {
        sim_run_command("cp " + rig.daemon_capture() + " " + keep + "/sco_daemon.cap; cp " + rig.sim_capture() +
                        " " + keep + "/sco_controller.cap; cp " + root + "/trelk.log " + keep + "/sco_trelk.log");
    }
    sim_run_command("rm -rf " + root);
    return done ? 0 : 1;
}
