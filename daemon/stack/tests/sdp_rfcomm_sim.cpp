/*
 * Drives SDP and RFCOMM dialogues between the stack and the simulator's scripted phone, one after
 * another on a started rig. The task function registers the layers and empties the shared records
 * list, and the run function then plays each script through the local play helper. That helper
 * gathers problems in the result, and a failed stage keeps the later ones from playing.
 */
#include "sdp_rfcomm_sim.h"

#include <stdio.h>

#include "rfc_if.h"
#include "rfcomm_core.h"
#include "rfcomm_echo_user.h"
#include "sdp_lib.h"
#include "sdp_prim.h"
#include "sdp_scripts.h"
#include "sdp_server.h"
#include "tasks.h"

// No serial-port layer here.
extern "C" uint8_t spp_IsConnected(void) { return 0; }
extern "C" uint8_t disconnect_lastspp(void) { return 0; }

namespace {

const BdAddr kPhone = {0x123456, 0x78, 0x9ABC};
std::vector<std::string> records;

// Frees every primitive but records only the search confirmations. Bytes 09 01 with result 0 and
// more 0 become "result 0, 2 bytes, more 0: 09 01".
void sdp_sink(void **) {
    uint16_t cls = 0;
    void *p = nullptr;
    while (sched_fetch(SPP_QUEUE, &cls, &p)) {
        if (*static_cast<uint16_t *>(p) == SDC_SERVICE_SEARCH_ATTRIBUTE_CFM) {
            auto *c = static_cast<SDC_SERVICE_SEARCH_ATTRIBUTE_CFM_T *>(p);
            std::string line = "result " + std::to_string(c->result) + ", " + std::to_string(c->length) +
                               " bytes, more " + std::to_string(c->more) + ":";
            for (uint16_t i = 0; i < c->length && c->list; i++) {
                // Room for a space, two hex digits and the terminating null.
                char hex[4];
                snprintf(hex, sizeof hex, " %02X", c->list[i]);
                line += hex;
            }
            records.push_back(line);
        }
        sdp_free_prim(p);
    }
}

// The head unit ends the idle link once the phone answers its L2CAP close.
const sim::Script kLinkEnd = {
    {sim::Step::send, "l2cap_disconnect_rsp", {}, {}},
    {sim::Step::expect, "disconnect", {{"reason", 0x13}}, {}},
};

void append(sim::Script &to, const sim::Script &more) { to.insert(to.end(), more.begin(), more.end()); }

// Returns true only if the phone finished in time and no problem has been recorded so far,
// including those of earlier scripts in the same run. The phone's summary is added only on a
// timeout.
bool play(L2capSimRig &rig, const sim::Script &s, int max_ms, SdpRfcommRun *run, void (*then)() = nullptr) {
    rig.play(s);
    if (then) {
        // The condition is never true, so this pumps for the full 20 ms.
        rig.pump_until([] { return false; }, 20);  // the script reaches the phone first
        then();
    }
    bool done = rig.pump_until([&] { return rig.phone_finished(); }, max_ms);
    for (const std::string &p : rig.phone_problems()) run->problems.push_back(p);
    if (!done) run->summary += rig.phone_summary();
    return done && run->problems.empty();
}

}  // namespace

void sdp_rfcomm_sim_tasks(Scheduler *s) {
    records.clear();
    sched_register_task(&SDP_SERVER_QUEUE, sdp_server_deinit, nullptr, sdp_server_handler, s, 0);
    sched_register_task(&SDC_QUEUE, sdc_deinit, sdp_init, sdc_handler, s, 0);
    sched_register_task(&SPP_QUEUE, nullptr, nullptr, sdp_sink, s, 0);
    rfc_echo_register_with_rfcomm(s);
}

SdpRfcommRun sdp_rfcomm_sim_run(L2capSimRig &rig, int max_ms) {
    SdpRfcommRun run;
    rfc_echo_start();
    sdp_register_serial_records(20);
    // Gives the echo user and the twenty registrations time to be handled before the phone
    // connects.
    rig.pump_until([] { return false; }, 50);
    // Each dialogue on a link of its own: the head unit ends an idle link
    // 250 ms after its last channel closed.
    const sim::Script page = sim::phone_script("incoming");
    // The page plays on its own here because the head unit's search is requested between it and
    // the answering script.
    if (!play(rig, page, max_ms, &run)) return run;
    sdp_search_phone(SPP_QUEUE, &kPhone);
    sim::Script search = sdp_phone_answers_a_search();
    append(search, {kLinkEnd.back()});
    bool ok = play(rig, search, max_ms, &run);
    // Copied before the outcome is acted on, so a run that fails later still reports what the
    // search returned.
    run.records = records;
    // The previous script ended with a disconnect, so this one starts with the page again to bring
    // up a new link.
    sim::Script searched = page;
    append(searched, sdp_phone_searches_twenty_records());
    append(searched, {kLinkEnd.back()});
    ok = ok && play(rig, searched, max_ms, &run);
    sim::Script rfcomm_in = sim::phone_script("rfcomm_incoming");
    append(rfcomm_in, kLinkEnd);
    // A failure in either search also leaves incoming false, because ok guards this stage.
    run.incoming = ok && play(rig, rfcomm_in, max_ms, &run);
    if (!run.incoming) return run;
    sim::Script rfcomm_out = sim::phone_script("rfcomm_outgoing");
    append(rfcomm_out, kLinkEnd);
    // The open request goes in the callback, so the phone already has its script when the head
    // unit starts to connect.
    run.outgoing = play(rig, rfcomm_out, max_ms, &run, [] { rfc_echo_open(&kPhone, 3, 127, "hello\r"); });
    return run;
}
