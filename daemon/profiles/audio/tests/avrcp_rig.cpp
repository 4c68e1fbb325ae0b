/*
 * Runs the real AVRCP task against recorder tasks that take the messages reaching three
 * neighbouring queues and append them to one log. A test starts the rig, posts primitives to
 * AVRCP_QUEUE, runs the scheduler until it is idle and then queries the log, usually from an index
 * noted earlier. The helpers share the global avrcp_rig, whose log owns the recorded payloads
 * until the rig stops or starts again. Pointers handed out by the queries must not be used after
 * that.
 */
#include "avrcp_rig.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "cm_answers.h"
#include "tasks.h"

AvrcpRig avrcp_rig;

namespace {

// Nested buffers go first, because their addresses are read from the payload that is freed last.
// The queue decides which helper knows the payload's layout.
void free_logged(const AvrcpRigMessage &m) {
    if (m.queue == CM_QUEUE) {
        cm_free_request_buffers(m.type, m.payload);
    } else {
        AvrcpFreePrimitiveBuffers(m.payload);
    }
    pfree(m.payload);
}

// The scheduler's handler takes just the instance pointer, so the queue comes in as a template
// argument and each queue gets a function of its own.
template <uint16_t *Queue>
void recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    // Drains the queue in one call; ownership of each payload passes to the log. The type is read
    // from the primitive itself, not from event_class.
    while (sched_fetch(*Queue, &event_class, &payload)) {
        // A message without a payload has no type to read and leaves no trace in the log.
        if (payload == nullptr) continue;
        avrcp_rig.log.push_back({*Queue, static_cast<Primitive *>(payload)->type, payload});
    }
}

// Wraps AvrcpInit to keep the instance pointer it produces, so that tests can look at the
// manager's state.
void rig_init(void **instance) {
    AvrcpInit(instance);
    avrcp_rig.avrcp = static_cast<AVRCP_INSTANCE_T *>(*instance);
}

void register_rig(Scheduler *s) {
    // The AVRCP task alone has an instance to create and tear down; the recorders write to the
    // global rig.
    sched_register_task(&AVRCP_QUEUE, AvrcpDeinit, rig_init, AvrcpHandler, s, 0);
    sched_register_task(&CM_QUEUE, nullptr, nullptr, recorder<&CM_QUEUE>, s, 0);
    sched_register_task(&A2DP_APP_QUEUE, nullptr, nullptr, recorder<&A2DP_APP_QUEUE>, s, 0);
    sched_register_task(&AV_QUEUE, nullptr, nullptr, recorder<&AV_QUEUE>, s, 0);
}

// Emptying the vector after the frees makes a second call harmless, as when a start follows a
// stop.
void clear() {
    for (const AvrcpRigMessage &m : avrcp_rig.log) free_logged(m);
    avrcp_rig.log.clear();
}

}  // namespace

uint16_t avrcp_rig_app() { return A2DP_APP_QUEUE; }
uint16_t avrcp_rig_observer() { return AV_QUEUE; }

Scheduler *avrcp_rig_start() {
    clear();
    // One log per process: ctest runs the cases side by side.
    const char *tmp = getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp: process 1234 then logs to
    // /tmp/avrcp_rig.1234.log.
    avrcp_rig.log_path = std::string(tmp != nullptr && *tmp ? tmp : "/tmp") + "/avrcp_rig." +
                         std::to_string(getpid()) + ".log";
    // Text left by an earlier process with the same pid must not turn up in avrcp_rig_log_text.
    remove(avrcp_rig.log_path.c_str());
    // Set before the scheduler starts, so that the path is in place for whatever the tasks do
    // while starting.
    setenv("HEADUNIT_LOG", avrcp_rig.log_path.c_str(), 1);
    avrcp_rig.sched.start(register_rig);
    return avrcp_rig.sched.s;
}

void avrcp_rig_stop(Scheduler *) {
    // The scheduler stops before the log is freed, so no recorder runs on a log being cleared.
    avrcp_rig.sched.stop();
    clear();
    avrcp_rig.avrcp = nullptr;
    unsetenv("HEADUNIT_LOG");
    remove(avrcp_rig.log_path.c_str());
}

void avrcp_rig_run(Scheduler *s) { sched_run_until_idle(s, 10000); }

// The sort compares three characters, so "app" entries come before "cm:" and "obs"; being stable,
// it keeps log order within a queue. A start index at or past the end gives an empty trace.
std::vector<std::string> avrcp_rig_trace(size_t from) {
    std::vector<std::string> out;
    char line[32];
    for (size_t i = from; i < avrcp_rig.log.size(); i++) {
        const AvrcpRigMessage &m = avrcp_rig.log[i];
        const char *who = m.queue == CM_QUEUE ? "cm" : m.queue == A2DP_APP_QUEUE ? "app" : "obs";
        snprintf(line, sizeof line, "%s:%04X", who, m.type);
        out.push_back(line);
    }
    // The recorders of different queues run in the scheduler's order, not
    // the posting order: only the order within a queue is kept.
    std::stable_sort(out.begin(), out.end(),
                     [](const std::string &a, const std::string &b) { return a.substr(0, 3) < b.substr(0, 3); });
    return out;
}

// The results point into the log vector, which may move its elements when it grows, so query again
// after another run.
std::vector<const AvrcpRigMessage *> avrcp_rig_at(uint16_t queue, uint16_t type) {
    std::vector<const AvrcpRigMessage *> out;
    for (const AvrcpRigMessage &m : avrcp_rig.log) {
        if (m.queue == queue && m.type == type) out.push_back(&m);
    }
    return out;
}

const AvrcpRigMessage *avrcp_rig_last(uint16_t queue, uint16_t type) {
    auto all = avrcp_rig_at(queue, type);
    return all.empty() ? nullptr : all.back();
}

std::vector<Bytes> avrcp_rig_sent(size_t from) {
    std::vector<Bytes> out;
    for (size_t i = from; i < avrcp_rig.log.size(); i++) {
        const AvrcpRigMessage &m = avrcp_rig.log[i];
        if (m.queue != CM_QUEUE || m.type != CM_L2CA_DATA_REQ) continue;
        auto *req = m.as<CM_L2CA_DATA_REQ_T>();
        // The bytes are copied and outlive the log. A request of length zero still adds an empty
        // entry, keeping one entry per request.
        out.emplace_back(req->payload, req->payload + req->length);
    }
    return out;
}

std::string avrcp_rig_log_text() {
    std::ifstream in(avrcp_rig.log_path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void avrcp_rig_post(uint16_t event_class, void *payload) { sched_post(AVRCP_QUEUE, event_class, payload); }

// n = 258 gives {0x300102, 0x02, 0x4400}: the middle part wraps at 256, while the first keeps the
// addresses apart.
BdAddr avrcp_rig_addr(uint32_t n) { return BdAddr{0x300000u + n, static_cast<uint8_t>(n), 0x4400}; }

void avrcp_rig_record_cfm(uint16_t type, uint32_t handle, uint8_t result) {
    avrcp_rig_post(CM_PRIM, cm_answer_record(type, handle, result));
}

void avrcp_rig_channel_cfm(uint16_t type, uint16_t cid, uint8_t result, const BdAddr &peer, uint16_t mtu) {
    avrcp_rig_post(CM_PRIM, cm_answer_channel(type, cid, result, AVRCP_PSM, peer, mtu));
}

void avrcp_rig_cancel_accept_cfm(uint8_t result) { avrcp_rig_post(CM_PRIM, cm_answer_cancel_accept(AVRCP_PSM, result)); }

void avrcp_rig_disconnect_ind(uint16_t cid, uint8_t reason) {
    avrcp_rig_post(CM_PRIM, cm_answer_cid(CM_L2CA_DISCONNECT_IND, cid, reason));
}

void avrcp_rig_data_ind(uint16_t cid, const Bytes &bytes) {
    auto *ind = cm_up<CM_L2CA_DATA_IND_T>(CM_L2CA_DATA_IND);
    ind->cid = cid;
    ind->length = static_cast<uint16_t>(bytes.size());
    // Exactly the packet's bytes, so that ASan sees any read past them.
    ind->payload = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(bytes.empty() ? 1 : bytes.size())));
    // An empty packet still gets a one-byte block, so its payload is a real allocation; the copy
    // is skipped because data() of an empty vector may be null.
    if (!bytes.empty()) memcpy(ind->payload, bytes.data(), bytes.size());
    avrcp_rig_post(CM_PRIM, ind);
}

void avrcp_rig_data_cfm(uint16_t cid) { avrcp_rig_post(CM_PRIM, cm_answer_cid(CM_L2CA_DATA_CFM, cid, 0)); }
