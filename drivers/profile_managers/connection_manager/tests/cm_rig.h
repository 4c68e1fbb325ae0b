#pragma once
// The connection manager on the real scheduler with a driven clock, between
// recording stand-ins: below it the device manager, the HCI relay, the
// RFCOMM interface and RFCOMM, the L2CAP interface, the SDP tasks and BNEP;
// above it a few user queues. Every message a stand-in receives is kept in
// one ordered log.

#include <stdint.h>

#include <functional>
#include <string>
#include <vector>

#include "cm_data.h"
#include "cm_prim.h"
#include "scheduler.h"

using Bytes = std::vector<uint8_t>;

struct CmRigMessage {
    uint16_t queue;
    uint16_t event_class;
    uint16_t type;
    void *payload;  // kept until the rig stops
    template <typename T>
    const T *as() const {
        return static_cast<const T *>(payload);
    }
    // Vendor bytes of a relay request (class 10 or 17).
    Bytes vendor_bytes() const;
};

// What a stand-in below answers to a request it received: the rig posts the
// returned upstream record (type 0 for none) to CM_QUEUE.
using CmRigResponder = std::function<void(const CmRigMessage &)>;

struct CmRig {
    std::vector<CmRigMessage> log;  // everything the stand-ins received, in order
    uint64_t now_us = 0;
    CmRigResponder dm_responder;     // called for every DM_QUEUE request
    bool relay_echoes = false;       // class-10 requests come back unchanged, as the real relay does
};
extern CmRig cm_rig;

// The queues the user stand-ins own.
uint16_t cm_rig_user_a();
uint16_t cm_rig_user_b();

Scheduler *cm_rig_start();
void cm_rig_stop(Scheduler *s);
void cm_rig_run(Scheduler *s);
void cm_rig_advance(Scheduler *s, uint64_t us);  // 10 ms steps
// Timed events waiting on the scheduler.
uint32_t cm_rig_timers(Scheduler *s);

// What reached one queue, and the log's entries of one queue from index on.
std::vector<const CmRigMessage *> cm_rig_at(uint16_t queue, size_t from = 0);
// "dm:0C18", "relay10:02 00 09 ...", "user:8037" ... for golden comparisons.
std::vector<std::string> cm_rig_trace(size_t from = 0);
void cm_rig_clear_log();
// "02 00 09 ..." as the trace shows bytes.
std::string cm_rig_hex(const Bytes &bytes);

// Posts to CM_QUEUE.
void cm_rig_post(uint16_t event_class, void *payload);
void cm_rig_post_request(void *request);  // class CM_PRIM
// A DM upstream record {type, queue, bytes from offset 4 on}.
void cm_rig_dm_up(uint16_t type, const Bytes &fields = {});
void cm_rig_dm_status(uint16_t type, uint8_t status);
// {status, pad 3, address, then extra} as the DM lays out "bA..." records
// from offset 4.
Bytes cm_rig_status_addr(uint8_t status, const BdAddr &a, const Bytes &extra = {});
// An L2CAP upstream record (class L2CAP_PRIM) addressed to the CM.
void cm_rig_l2ca_up(void *record);
// A relay answer {0x8000, copy of bytes} with the class.
void cm_rig_relay_answer(uint16_t event_class, const Bytes &bytes);

// Brings start-up to idle: answers the registration if start-up waits for
// it (with a controller of hci_version when none answers yet) and gives the
// RFCOMM interface's confirm when the chain stops short of it.
void cm_rig_cm_ready(Scheduler *s, uint8_t hci_version);
// The trace of the two user queues alone.
std::vector<std::string> cm_rig_user_trace(size_t from = 0);

// A DM stand-in that answers the start-up chain's requests as a controller
// that accepts every command: the version answer carries hci_version and
// revision; the status of each answer comes from status_of (0 by default).
CmRigResponder cm_rig_controller(uint8_t hci_version, uint16_t revision,
                                 std::function<uint8_t(uint16_t request)> status_of = nullptr);
