// The demo's pairing step: the stack against the controller simulator on a
// pty, in simple pairing mode; the scripted phone pages the head unit, which
// authenticates and encrypts the link: the phone's controller and the head
// unit pair by numeric comparison (a stand-in for the security controller
// confirms), the new key lands in "sc_db.db" and the link is encrypted.
// Prints what went up from the device manager and leaves the stack's
// capture in the directory given.
#include <stdio.h>

#include <string>

#include "dm_acl.h"
#include "dm_lib.h"
#include "dm_sm.h"
#include "l2cap_sim_rig.h"
#include "sc_stand_in.h"

namespace {

const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};

struct Named {
    uint16_t type;
    const char *name;
};
const Named kReports[] = {
    {0x2C13, "security mode set"},         {0x2C16, "link key request"},
    {0x2C26, "link key request"},          {0x2C22, "IO capability request"},
    {0x2C21, "IO capability response"},    {0x2C24, "user confirmation request"},
    {0x2C23, "simple pairing finished"},   {0x2C18, "link key notification"},
    {0x2C1A, "authenticate confirm"},      {0x2C1B, "encrypt confirm"},
    {0x2C1C, "encryption change"},         {0x2C29, "bonding confirm"},
};

const char *report_name(uint16_t type) {
    for (const Named &n : kReports)
        if (n.type == type) return n.name;
    return "other";
}

}  // namespace

int main(int argc, char **argv) {
    std::string keep = argc > 1 ? argv[1] : "";
    L2capSimRig rig;
    ScStandIn sc;
    if (!rig.start()) {
        printf("the stack did not come up against the simulator\n");
        return 1;
    }
    rig.on_dm_user = [&](const void *p) { sc.take(p); };
    dm_sm_set_sec_mode(4, 0, nullptr);
    rig.pump_until([] { return dm_sm_mode() == 4; }, 3000);
    rig.play(sim::phone_script("ssp_pairing"));
    bool up = rig.pump_until([] { return dm_acl_find(&kPhone, ACL_FIND_CONNECTED) != nullptr; }, 10000);
    rig.pump_until([] { return false; }, 100);
    if (up) dm_sm_encrypt(&kPhone, 1, nullptr);
    bool done = up && rig.pump_until([&] { return rig.phone_finished() && sc.field(0x2C1B, 0) >= 0; }, 10000);
    std::string summary = rig.phone_summary();
    const std::string root = rig.root();
    const std::string capture = rig.daemon_capture();
    int key_type = sc_stored_key(kPhone);
    rig.stop();
    printf("phone script ssp_pairing %s\n", done ? "played to its end" : "did not finish");
    // The phone's lines only: the controller's own summary is the bring-up demo's.
    for (size_t at = 0, end; at < summary.size(); at = end + 1) {
        end = summary.find('\n', at);
        if (end == std::string::npos) end = summary.size();
        if (summary.compare(at, 5, "phone") == 0) printf("%s\n", summary.substr(at, end - at).c_str());
    }
    printf("the device manager told the security controller:\n");
    for (uint16_t type : sc.seen) {
        printf("  %04x %s", type, report_name(type));
        if (type == 0x2C24) printf(" (confirmed by the stand-in)");
        if (type == 0x2C23) printf(" (status %d)", sc.field(type, 0));
        if (type == 0x2C18) printf(" (key type %d)", sc.field(type, 0));
        if (type == 0x2C1B) printf(" (%s, %s)", sc.field(type, 0) == 1 ? "success" : "failed",
                                   sc.field(type, 1) == 1 ? "encrypted" : "not encrypted");
        printf("\n");
    }
    if (key_type >= 0) printf("sc_db.db holds a key of type %d for the phone (the key is not shown)\n", key_type);
    else printf("sc_db.db holds no key for the phone\n");
    if (!keep.empty()) {
        sim_run_command("cp " + capture + " " + keep + "/pairing_daemon.cap; cp " + root + "/trelk.log " + keep +
                        "/pairing_trelk.log");
    }
    sim_run_command("rm -rf " + root);
    return done && key_type == 5 ? 0 : 1;
}
