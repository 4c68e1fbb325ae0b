#pragma once
// SDP and RFCOMM through the whole stack on a pty against the controller
// simulator's scripted phone (L2capSimRig with these layers on top): the
// head unit searches the phone's records, the phone searches the head unit's
// 20, the phone opens an RFCOMM channel and then the head unit opens one to
// the phone, each with a line both ways.
#include <string>
#include <vector>

#include "l2cap_sim_rig.h"

// Registers the SDP server and client, a sink for the client's
// confirmations on SPP_QUEUE, RFCOMM's tasks and its echo user.
void sdp_rfcomm_sim_tasks(Scheduler *s);

struct SdpRfcommRun {
    bool incoming = false;  // the phone's script of searches and its RFCOMM channel ended
    bool outgoing = false;  // the head unit's RFCOMM channel to the phone ended
    std::string summary;    // the phone's view where a script stopped
    std::vector<std::string> problems;
    std::vector<std::string> records;  // the head unit's search result, a line per record
};

// Plays both scripts on a started rig; max_ms bounds each.
SdpRfcommRun sdp_rfcomm_sim_run(L2capSimRig &rig, int max_ms);
