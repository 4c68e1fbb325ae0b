/*
 * Runs the connection manager's task on the real scheduler, with a recorder task on each
 * neighbouring queue and a clock that reads cm_rig.now_us. A recorder appends what it fetches to
 * cm_rig.log and may then answer, and answers travel back through cm_rig_post to CM_QUEUE, so one
 * cm_rig_run can play out a whole exchange. The log owns the payloads until cm_rig_clear_log frees
 * them, and pointers handed out by cm_rig_at end there too. All state sits in the single global
 * cm_rig, so one rig can run at a time. A responder meant to serve start-up has to be set before
 * cm_rig_start.
 */
#include "cm_rig.h"

#include <stdio.h>
#include <string.h>

#include "bnep_lib.h"
#include "dm_lib.h"
#include "hci.h"
#include "rfcomm_prim.h"
#include "scheduler_internal.h"
#include "sdp_lib.h"
#include "tasks.h"

CmRig cm_rig;

namespace {

uint16_t g_user_a = SCHED_INVALID_QUEUE;
uint16_t g_user_b = SCHED_INVALID_QUEUE;

// Time stands still for the scheduler until now_us is changed, which makes timer tests repeatable.
uint64_t rig_clock() { return cm_rig.now_us; }

// Picks the free routine by queue first, because a downstream record's family follows from the
// queue it was sent to. The event class decides only for queues not named here: SC, SD and the two
// users.
void free_logged(const CmRigMessage &m) {
    if (m.queue == DM_QUEUE) {
        dm_free_down_prim(m.payload);
    } else if (m.queue == HCI_RELAY_QUEUE) {
        // The vendor bytes are a block of their own and must go before the record that holds their
        // pointer.
        pfree(static_cast<HCI_VENDOR_PRIM_T *>(m.payload)->data);
        pfree(m.payload);
    } else if (m.queue == RFC_IF_QUEUE || m.queue == RFC_QUEUE) {
        rfc_free_prim(m.payload);
    } else if (m.queue == SDC_QUEUE || m.queue == SDP_SERVER_QUEUE) {
        sdp_free_prim(m.payload);
    } else if (m.queue == L2CA_IF_QUEUE) {
        l2ca_free_prim(m.payload);
    } else if (m.queue == BNEP_QUEUE) {
        bnep_free_prim(m.payload);
    } else if (m.event_class == DM_PRIM) {
        // A user queue can hold records of class DM_PRIM, which need the DM's own upstream free
        // instead of the connection manager's.
        dm_free_up_prim(m.payload);
    } else {
        CmFreeUpstreamPrimitive(m.event_class, m.payload);
        pfree(m.payload);
    }
}

// The echo is a copy of the bytes, so the logged request keeps sole ownership of its own block.
void answer_relay(const CmRigMessage &m) {
    if (!cm_rig.relay_echoes || m.event_class != HCI_VENDOR_CLASS) return;
    cm_rig_relay_answer(HCI_VENDOR_CLASS, m.vendor_bytes());
}

// Confirms only RFC_INIT_REQ, returning its value, and only while a dm_responder is set. Without a
// responder the RFCOMM step of start-up stays open, just like the DM steps.
void answer_rfc(const CmRigMessage &m) {
    if (m.type != RFC_INIT_REQ || !cm_rig.dm_responder) return;
    auto *cfm = static_cast<RFC_INIT_CFM_T *>(sched_zalloc(sizeof(RFC_INIT_CFM_T)));
    cfm->type = RFC_INIT_CFM;
    cfm->phandle = CM_QUEUE;
    cfm->value = m.as<RFC_INIT_REQ_T>()->value;
    cm_rig_post(RFCOMM_PRIM, cfm);
}

// The parameter is the address of the queue variable, not its value, because the id is read when
// the task runs, after registration. Each queue thereby gets its own handler function.
template <uint16_t *Queue>
void recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(*Queue, &event_class, &payload)) {
        // Without a payload there is no type word to read, so such a message is dropped and never
        // reaches the log.
        if (payload == nullptr) continue;
        CmRigMessage m{*Queue, event_class, static_cast<Primitive *>(payload)->type, payload};
        // Logged before any answer is made, so the log has the request even if no responder
        // reacts. The answers work on the local copy m, which growth of the log vector cannot
        // move.
        cm_rig.log.push_back(m);
        if (*Queue == DM_QUEUE && cm_rig.dm_responder) cm_rig.dm_responder(m);
        if (*Queue == HCI_RELAY_QUEUE) answer_relay(m);
        if (*Queue == RFC_IF_QUEUE) answer_rfc(m);
    }
}

void register_rig(Scheduler *s) {
    sched_register_task(&CM_QUEUE, cmDeinit, cmInit, cmHandler, s, 0);
    sched_register_task(&DM_QUEUE, nullptr, nullptr, recorder<&DM_QUEUE>, s, 0);
    sched_register_task(&HCI_RELAY_QUEUE, nullptr, nullptr, recorder<&HCI_RELAY_QUEUE>, s, 0);
    sched_register_task(&RFC_IF_QUEUE, nullptr, nullptr, recorder<&RFC_IF_QUEUE>, s, 0);
    sched_register_task(&RFC_QUEUE, nullptr, nullptr, recorder<&RFC_QUEUE>, s, 0);
    sched_register_task(&SDC_QUEUE, nullptr, nullptr, recorder<&SDC_QUEUE>, s, 0);
    sched_register_task(&SDP_SERVER_QUEUE, nullptr, nullptr, recorder<&SDP_SERVER_QUEUE>, s, 0);
    sched_register_task(&BNEP_QUEUE, nullptr, nullptr, recorder<&BNEP_QUEUE>, s, 0);
    sched_register_task(&L2CA_IF_QUEUE, nullptr, nullptr, recorder<&L2CA_IF_QUEUE>, s, 0);
    sched_register_task(&SC_QUEUE, nullptr, nullptr, recorder<&SC_QUEUE>, s, 0);
    sched_register_task(&SD_QUEUE, nullptr, nullptr, recorder<&SD_QUEUE>, s, 0);
    sched_register_task(&HF_QUEUE, nullptr, nullptr, recorder<&HF_QUEUE>, s, 0);
    sched_register_task(&AV_QUEUE, nullptr, nullptr, recorder<&AV_QUEUE>, s, 0);
    // Copied after the registrations, which receive the queue variables by address. Before that
    // both ids are SCHED_INVALID_QUEUE.
    g_user_a = HF_QUEUE;
    g_user_b = AV_QUEUE;
}

void up_record(uint16_t type, const Bytes &fields) {
    // Four bytes of header, the fields, and 8 spare zero bytes, so a handler that reads a little
    // past the given fields finds zeros. A lone status byte makes a record of 4 + 1 + 8 = 13
    // bytes.
    auto *p = static_cast<uint8_t *>(sched_zalloc(static_cast<uint32_t>(4 + fields.size() + 8)));
    p[0] = static_cast<uint8_t>(type);
    p[1] = static_cast<uint8_t>(type >> 8);
    p[2] = static_cast<uint8_t>(CM_QUEUE);
    p[3] = static_cast<uint8_t>(CM_QUEUE >> 8);
    if (!fields.empty()) memcpy(p + 4, fields.data(), fields.size());
    cm_rig_post(DM_PRIM, p);
}

}  // namespace

std::string cm_rig_hex(const Bytes &b) {
    std::string s;
    // Just large enough for a space, two digits and the terminator.
    char buf[4];
    for (size_t i = 0; i < b.size(); i++) {
        snprintf(buf, sizeof buf, i ? " %02X" : "%02X", b[i]);
        s += buf;
    }
    return s;
}

// Valid only for a payload that is an HCI_VENDOR_PRIM_T, as the cast is unchecked. Null data gives
// an empty result whatever the length says.
Bytes CmRigMessage::vendor_bytes() const {
    auto *p = static_cast<const HCI_VENDOR_PRIM_T *>(payload);
    return p->data ? Bytes(p->data, p->data + p->length) : Bytes{};
}

uint16_t cm_rig_user_a() { return g_user_a; }
uint16_t cm_rig_user_b() { return g_user_b; }

Scheduler *cm_rig_start() {
    // Must come before the reset below, which would otherwise drop the log entries without freeing
    // their payloads.
    cm_rig_clear_log();
    // The responder and the echo switch survive the reset so that a test can set them first and
    // have start-up traffic answered during the run at the end of this function.
    CmRigResponder keep = cm_rig.dm_responder;
    bool echo = cm_rig.relay_echoes;
    cm_rig = CmRig{};
    cm_rig.dm_responder = keep;
    cm_rig.relay_echoes = echo;
    // Installed before the tasks are initialised, so that they see the driven time, starting at 0,
    // from the beginning.
    sched_set_clock_source(rig_clock);
    Scheduler *s = sched_init_with_tasks(0, register_rig);
    cm_rig_run(s);
    return s;
}

void cm_rig_stop(Scheduler *s) {
    // Delivers what is still queued, so those payloads land in the log and are freed with it
    // below.
    cm_rig_run(s);
    deinit_sched(s);
    free_sched(s);
    cm_rig_clear_log();
    // cm_rig_start carries these two settings over, so they are cleared here to keep one test's
    // answers out of the next.
    cm_rig.dm_responder = nullptr;
    cm_rig.relay_echoes = false;
    sched_set_clock_source(nullptr);
}

uint32_t cm_rig_timers(Scheduler *s) { return s->timer_count.load(); }

void cm_rig_run(Scheduler *s) { sched_run_until_idle(s, 10000); }

// Runs the scheduler after each step, so a timer set by an earlier one can still fire within the
// same call. The time is rounded up to whole steps: 25000 us takes three and moves the clock by
// 30000.
void cm_rig_advance(Scheduler *s, uint64_t us) {
    for (uint64_t done = 0; done < us; done += 10000) {
        cm_rig.now_us += 10000;
        cm_rig_run(s);
    }
}

// The pointers lead into the log's vector, so the next recorded message may invalidate them. Fetch
// them again after each run.
std::vector<const CmRigMessage *> cm_rig_at(uint16_t queue, size_t from) {
    std::vector<const CmRigMessage *> out;
    for (size_t i = from; i < cm_rig.log.size(); i++) {
        if (cm_rig.log[i].queue == queue) out.push_back(&cm_rig.log[i]);
    }
    return out;
}

std::vector<std::string> cm_rig_trace(size_t from) {
    std::vector<std::string> out;
    char buf[32];
    for (size_t i = from; i < cm_rig.log.size(); i++) {
        const CmRigMessage &m = cm_rig.log[i];
        if (m.queue == HCI_RELAY_QUEUE) {
            out.push_back("relay" + std::to_string(m.event_class) + ":" + cm_rig_hex(m.vendor_bytes()));
            continue;
        }
        // Both RFCOMM queues print as "rfc". The final "b" needs no test, since user b's queue is
        // the only recorded one left at that point.
        const char *who = m.queue == DM_QUEUE            ? "dm"
                          : m.queue == RFC_IF_QUEUE      ? "rfc"
                          : m.queue == RFC_QUEUE         ? "rfc"
                          : m.queue == SDC_QUEUE         ? "sdc"
                          : m.queue == SDP_SERVER_QUEUE  ? "sds"
                          : m.queue == BNEP_QUEUE        ? "bnep"
                          : m.queue == L2CA_IF_QUEUE     ? "l2ca"
                          : m.queue == SC_QUEUE          ? "sc"
                          : m.queue == SD_QUEUE          ? "sd"
                          : m.queue == g_user_a          ? "a"
                                                         : "b";
        snprintf(buf, sizeof buf, "%s:%04X", who, m.type);
        out.emplace_back(buf);
    }
    return out;
}

// Ends the life of the payloads as well, so nothing obtained through as() may be used afterwards.
void cm_rig_clear_log() {
    for (const CmRigMessage &m : cm_rig.log) free_logged(m);
    cm_rig.log.clear();
}

// Only the pointer is posted, so the payload must be a heap block that the caller no longer
// touches.
void cm_rig_post(uint16_t event_class, void *payload) { sched_post(CM_QUEUE, event_class, payload); }
void cm_rig_post_request(void *request) { cm_rig_post(CM_PRIM, request); }
void cm_rig_dm_up(uint16_t type, const Bytes &fields) { up_record(type, fields); }
void cm_rig_dm_status(uint16_t type, uint8_t status) { up_record(type, {status}); }
void cm_rig_l2ca_up(void *record) {
    // The second 16-bit word of the record is its destination queue; filling it here spares the
    // caller from doing so.
    static_cast<uint16_t *>(record)[1] = CM_QUEUE;
    cm_rig_post(L2CAP_PRIM, record);
}

// The three pad bytes put the 32-bit lap at offset 4, with uap at 8 and nap at 10. Status 0 with
// lap 0x563412, uap 0x78 and nap 0x9ABC gives 00 00 00 00 12 34 56 00 78 00 BC 9A, and extra
// follows at offset 12.
Bytes cm_rig_status_addr(uint8_t status, const BdAddr &a, const Bytes &extra) {
    Bytes b = {status,
               0,
               0,
               0,
               static_cast<uint8_t>(a.lap),
               static_cast<uint8_t>(a.lap >> 8),
               static_cast<uint8_t>(a.lap >> 16),
               static_cast<uint8_t>(a.lap >> 24),
               a.uap,
               0,
               static_cast<uint8_t>(a.nap),
               static_cast<uint8_t>(a.nap >> 8)};
    b.insert(b.end(), extra.begin(), extra.end());
    return b;
}

void cm_rig_relay_answer(uint16_t event_class, const Bytes &bytes) {
    auto *up = static_cast<HCI_VENDOR_PRIM_T *>(sched_zalloc(sizeof(HCI_VENDOR_PRIM_T)));
    up->type = 0x8000;
    up->length = static_cast<uint32_t>(bytes.size());
    // For an empty answer data stays null, a case vendor_bytes also allows for.
    if (!bytes.empty()) {
        up->data = static_cast<uint8_t *>(sched_alloc(up->length));
        memcpy(up->data, bytes.data(), bytes.size());
    }
    cm_rig_post(event_class, up);
}

CmRigResponder cm_rig_controller(uint8_t hci_version, uint16_t revision,
                                 std::function<uint8_t(uint16_t)> status_of) {
    // Captures by value, because the responder is stored in cm_rig and outlives this call's
    // arguments.
    return [=](const CmRigMessage &m) {
        const uint8_t st = status_of ? status_of(m.type) : 0;
        struct Row {
            uint16_t request, answer;
        };
        // Requests whose answer carries nothing but a status: 0x0C18 is answered by 0x0C4F with
        // the one byte st. A request found neither here nor in the switch gets no answer.
        static constexpr Row kPlain[] = {
            {0x0C18, 0x0C4F}, {0x0C1C, 0x0C53}, {0x0C1E, 0x0C55}, {0x7009, 0x7809}, {0x700B, 0x780B},
            {0x0002, 0x0003}, {0x700D, 0x780D}, {0x0C26, 0x0C5B}, {0x0C24, 0x0C59}, {0x0C1A, 0x0C51},
            {0x7018, 0x7843}, {0x0C13, 0x0C4A},
        };
        for (const Row &r : kPlain) {
            if (r.request == m.type) {
                cm_rig_dm_status(r.answer, st);
                return;
            }
        }
        switch (m.type) {
        case 0x0000:
            cm_rig_dm_up(0x0001, {static_cast<uint8_t>(CM_QUEUE), static_cast<uint8_t>(CM_QUEUE >> 8)});
            break;
        case 0x1001:
            // The revision goes low byte first, so 0x0005 is sent as 05 00, and hci_version fills
            // two places.
            cm_rig_dm_up(0x100B, {st, hci_version, static_cast<uint8_t>(revision),
                                  static_cast<uint8_t>(revision >> 8), hci_version, 0, 0x0A, 0, 0x61, 0x87});
            break;
        case 0x0C14: {
            auto *cfm = static_cast<DM_HCI_READ_LOCAL_NAME_CFM_T *>(
                sched_zalloc(sizeof(DM_HCI_READ_LOCAL_NAME_CFM_T)));
            cfm->type = 0x0C4B;
            cfm->phandle = CM_QUEUE;
            cfm->status = st;
            // The name is a separate block reached by pointer, which is why this answer is built
            // as a struct and not through cm_rig_dm_up.
            cfm->name_part[0] = static_cast<uint8_t *>(sched_zalloc(DM_NAME_BLOCK_BYTES));
            memcpy(cfm->name_part[0], "headunit", 8);
            cm_rig_post(DM_PRIM, cfm);
            break;
        }
        case 0x7C01:
            cm_rig_dm_up(0x7C0B, {static_cast<uint8_t>(CM_QUEUE), static_cast<uint8_t>(CM_QUEUE >> 8)});
            break;
        default:
            break;
        }
    };
}

void cm_rig_cm_ready(Scheduler *s, uint8_t hci_version) {
    // A responder set earlier wins, and hci_version then has no effect.
    if (!cm_rig.dm_responder) cm_rig.dm_responder = cm_rig_controller(hci_version, 5);
    // The registration request may have been recorded before a responder existed, and nobody would
    // answer it later, so the answer is posted by hand.
    if (cmData->startup_phase == CM_STARTUP_REGISTERING) {
        cm_rig_dm_up(0x0001, {static_cast<uint8_t>(CM_QUEUE), static_cast<uint8_t>(CM_QUEUE >> 8)});
    }
    cm_rig_run(s);
    // Still not idle after the run means that start-up is waiting, so the RFCOMM confirm is
    // supplied with its value left at zero.
    if (cmData->globalState != idle_s) {
        auto *cfm = static_cast<RFC_INIT_CFM_T *>(sched_zalloc(sizeof(RFC_INIT_CFM_T)));
        cfm->type = RFC_INIT_CFM;
        cfm->phandle = CM_QUEUE;
        cm_rig_post(RFCOMM_PRIM, cfm);
        cm_rig_run(s);
    }
}

std::vector<std::string> cm_rig_user_trace(size_t from) {
    std::vector<std::string> out;
    for (const std::string &e : cm_rig_trace(from)) {
        // rfind with position 0 is a prefix test. The index from counts entries of the full log,
        // not of this filtered list.
        if (e.rfind("a:", 0) == 0 || e.rfind("b:", 0) == 0) out.push_back(e);
    }
    return out;
}
