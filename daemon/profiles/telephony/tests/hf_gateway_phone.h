#pragma once
// The hands-free connection on the whole stack (the connection manager over
// RFCOMM, L2CAP, the SDP client and server, the device manager and HCI)
// against the simulator's phone as an audio gateway, on the driven clock,
// with the connection's stand-in manager on HF_QUEUE and the application's
// recorder on HFP_APP_QUEUE.
#include <string>

#include "cm_hf_user_phone.h"
#include "phone_steps.h"

struct HfGatewayPhone {
    // Up to idle, the HF channel registered and offered; capture: a
    // btsnoop file of the host's view when not empty.
    bool up(const std::string &capture = "");
    ~HfGatewayPhone();
    // The unit connects to the phone (the manager's outgoing search).
    void connect();
    HfUserPhone stack;
};
