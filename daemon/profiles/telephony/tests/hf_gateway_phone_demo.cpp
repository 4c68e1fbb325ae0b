// The hands-free connection against the scripted phone as an audio
// gateway, for the demo: the unit connects, reads the gateway's record,
// runs the service-level set-up and hears of the gateway's eSCO and a call;
// the AT lines are in the log, what the application heard is printed, and
// the capture goes to ROOT/hf_gateway.cap.
#include <stdio.h>

#include <string>

#include "hf_conn_rig.h"
#include "hf_gateway_phone.h"

int main(int argc, char **argv) {
    const std::string root = argc > 1 ? argv[1] : ".";
    HfGatewayPhone rig;
    if (!rig.up(root + "/hf_gateway.cap")) {
        printf("the stack did not come up\n");
        return 1;
    }
    rig.stack.play(sim::hfp_ag_outgoing(sim::AgSetup{}));
    rig.connect();
    const bool played = rig.stack.run_until_played(100);
    for (const std::string &line : hf_rig_upstream()) printf("the application heard: %s\n", line.c_str());
    printf("%s", rig.stack.wire->phone->summary().c_str());
    return played && rig.stack.wire->phone->problems().empty() ? 0 : 1;
}
