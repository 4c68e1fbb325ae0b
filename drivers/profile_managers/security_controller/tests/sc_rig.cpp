/*
 * Runs the real controller handler on a scheduler with a hand-driven clock and drains the queues
 * it sends to into one log. start() has to come first, since it sets the global pointer through
 * which the recorders and hfp_connect reach the rig. A test then posts a message, the scheduler
 * runs until idle, and the replies are in the log when the call returns. The log owns the recorded
 * payloads until clear() or stop() frees them.
 */
#include "sc_rig.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>

#include "cm_prim.h"
#include "hfp_api.h"
#include "tasks.h"

namespace {

ScRig *g_rig = nullptr;
uint64_t g_now = 0;
uint64_t rig_clock() { return g_now; }

// Nested buffers go before the payload, because the pointers to them lie inside it. The two device
// list messages also carry a record array that is released here separately.
void free_logged(const ScRigMessage &m) {
    if (m.queue == CM_QUEUE) {
        CmSmFreeRequestBuffers(m.payload);
    } else if (m.event_class == SC_PRIM) {
        ScFreePrimitiveBuffers(m.payload);
        if (m.type == SC_DEVICE_LIST_IND) pfree(m.as<SC_DEVICE_LIST_IND_T>()->records);
        if (m.type == SC_DEVICE_LIST_CFM) pfree(m.as<SC_DEVICE_LIST_CFM_T>()->records);
    }
    pfree(m.payload);
}

template <uint16_t *Queue>
void recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(*Queue, &event_class, &payload)) {
        if (payload == nullptr) continue;
        g_rig->log.push_back(ScRigMessage{*Queue, event_class, static_cast<Primitive *>(payload)->type, payload});
    }
}

void register_rig(Scheduler *s) {
    sched_register_task(&SC_QUEUE, scDeinit, scInit, scHandler, s, 0);
    sched_register_task(&CM_QUEUE, nullptr, nullptr, recorder<&CM_QUEUE>, s, 0);
    sched_register_task(&SD_QUEUE, nullptr, nullptr, recorder<&SD_QUEUE>, s, 0);
    sched_register_task(&SC_APP_QUEUE, nullptr, nullptr, recorder<&SC_APP_QUEUE>, s, 0);
    sched_register_task(&HFP_APP_QUEUE, nullptr, nullptr, recorder<&HFP_APP_QUEUE>, s, 0);
}

}  // namespace

extern "C" uint8_t hfp_connect(uint32_t lap, uint32_t uap_nap, uint8_t flag) {
    if (g_rig != nullptr) g_rig->hfp_connects.push_back({lap, uap_nap, flag});
    return 1;
}

Bytes addr_bytes(const BdAddr &a) {
    Bytes b(sizeof(BdAddr));
    memcpy(b.data(), &a, sizeof a);
    return b;
}

void ScRig::start() {
    static int serial = 0;
    root = (std::filesystem::temp_directory_path() /
            ("trelk_sc_" + std::to_string(getpid()) + "_" + std::to_string(serial++)))
               .string();
    std::filesystem::create_directories(root + "/data/kvt");
    // The root and the clock are in place before the scheduler is created, so the controller's
    // start-up already runs against both.
    setenv("HEADUNIT_ROOT", root.c_str(), 1);
    g_rig = this;
    g_now = 0;
    sched_set_clock_source(rig_clock);
    s = sched_init_with_tasks(0, register_rig);
    run();
}

void ScRig::stop() {
    run();
    deinit_sched(s);
    free_sched(s);
    clear();
    sched_set_clock_source(nullptr);
    unsetenv("HEADUNIT_ROOT");
    std::filesystem::remove_all(root);
    g_rig = nullptr;
}

void ScRig::run() { sched_run_until_idle(s, 10000); }

void ScRig::advance_us(uint64_t us) {
    const uint64_t end = g_now + us;
    // Time moves in steps of at most 100000 us, so 250000 us runs as 100000, 100000 and 50000. A
    // timer armed by the work of one step can then still fall due in a later one.
    while (g_now < end) {
        g_now += end - g_now < 100000 ? end - g_now : 100000;
        run();
    }
}

void ScRig::clear() {
    for (const ScRigMessage &m : log) free_logged(m);
    log.clear();
}

std::vector<uint16_t> ScRig::cm_types() const {
    std::vector<uint16_t> out;
    for (const ScRigMessage &m : log) {
        if (m.queue == CM_QUEUE) out.push_back(m.type);
    }
    return out;
}

// The returned pointers aim into the log vector, so a newly recorded message may invalidate them,
// and clear() does.
std::vector<const ScRigMessage *> ScRig::at(uint16_t queue) const {
    std::vector<const ScRigMessage *> out;
    for (const ScRigMessage &m : log) {
        if (m.queue == queue) out.push_back(&m);
    }
    return out;
}

void ScRig::post(uint16_t event_class, void *payload) {
    sched_post(SC_QUEUE, event_class, payload);
    run();
}

void ScRig::dm_up(uint16_t type, const Bytes &fields) {
    auto *p = static_cast<uint8_t *>(sched_zalloc(static_cast<uint32_t>(4 + fields.size() + 8)));
    // The header is little-endian: type 0x2C13 becomes the bytes 0x13, 0x2C.
    p[0] = static_cast<uint8_t>(type);
    p[1] = static_cast<uint8_t>(type >> 8);
    p[2] = static_cast<uint8_t>(SC_QUEUE);
    p[3] = static_cast<uint8_t>(SC_QUEUE >> 8);
    if (!fields.empty()) memcpy(p + 4, fields.data(), fields.size());
    post(DM_PRIM, p);
}

// The three answers must keep this order, as the controller drops one that arrives in the wrong
// state.
void ScRig::to_idle(uint8_t hci_version) {
    auto *v = static_cast<CM_READ_LOCAL_VERSION_CFM_T *>(sched_zalloc(sizeof(CM_READ_LOCAL_VERSION_CFM_T)));
    v->type = CM_READ_LOCAL_VERSION_CFM;
    v->hci_version = hci_version;
    post(CM_PRIM, v);
    auto *a = static_cast<CM_ADDR_CFM_T *>(sched_zalloc(sizeof(CM_ADDR_CFM_T)));
    a->type = CM_READ_LOCAL_BD_ADDR_CFM;
    a->bd_addr = BdAddr{0x112233, 0x44, 0x5566};
    post(CM_PRIM, a);
    dm_up(0x2C13, {2, 1, 1});
}
