#pragma once
// The security controller on the real scheduler with a driven clock; the
// connection manager, the users and device search are recording stand-ins.
// The link-key database lies in a temporary root.

#include <stdint.h>

#include <string>
#include <vector>

#include "cm_sc_prim.h"
#include "sc_task.h"
#include "scheduler.h"

using Bytes = std::vector<uint8_t>;

struct ScRigMessage {
    uint16_t queue;
    uint16_t event_class;
    uint16_t type;
    void *payload;  // freed when the rig stops or clears
    template <typename T>
    const T *as() const {
        return static_cast<const T *>(payload);
    }
};

// What the controller asked of the hands-free side (a recording stand-in).
struct ScHfpConnect {
    uint32_t lap;
    uint32_t uap_nap;
    uint8_t flag;
};

struct ScRig {
    Scheduler *s = nullptr;
    std::vector<ScHfpConnect> hfp_connects;
    std::string root;
    std::vector<ScRigMessage> log;

    void start();
    void stop();
    void run();
    // Moves the driven clock, running what falls due.
    void advance_us(uint64_t us);
    void clear();
    // What reached CM_QUEUE, as request types.
    std::vector<uint16_t> cm_types() const;
    std::vector<const ScRigMessage *> at(uint16_t queue) const;
    // Posts to SC_QUEUE.
    void post(uint16_t event_class, void *payload);
    // A device-manager upstream record {type, queue, fields from offset 4}.
    void dm_up(uint16_t type, const Bytes &fields);
    // Start-up answers up to idle with a controller of this HCI version.
    void to_idle(uint8_t hci_version);
};

Bytes addr_bytes(const BdAddr &a);
