// Vendor messages of the connection manager: the start-up probes and the
// revision-dependent location exchange, the pass-through and the
// vendor-channel gates.
#include <android/log.h>
#include <string.h>

#include "cm_link_requests.h"
#include "cm_sco.h"
#include "cm_vendor.h"
#include "dm_lib.h"
#include "hci.h"

namespace {

constexpr const char *kTag = "trelk";
constexpr uint32_t kQueryRepeatUs = 500000;

constexpr uint16_t kProbeVariable = 0x7003;
constexpr uint16_t kLocationVariable = 0x1001;
constexpr uint16_t kSyncParamVariable = 0x481C;
// Start-up probing and the event filter both read variable 0x7003, so the first payload word tells
// their answers apart: 0x0011 in startup_answer, this value in cmOwnPassThroughAnswer.
constexpr uint16_t kFilterCapacityWord = 244;

constexpr uint8_t kProbeA[] = {0x02, 0x00, 0x09, 0x00, 0xFF, 0xFF, 0x03, 0x70, 0x00,
                               0x00, 0x11, 0x00, 0x01, 0x00, 0x00, 0x00, 0x56, 0x01};
constexpr uint8_t kProbeB[] = {0x02, 0x00, 0x09, 0x00, 0xFF, 0xFF, 0x03, 0x70, 0x00,
                               0x00, 0x13, 0x00, 0x01, 0x00, 0x00, 0x00, 0x09, 0x00};

struct LocationRow {
    // Both ends are inclusive, so a single revision is written with first equal to last.
    uint16_t first, last;  // revision range
    // Used in order by the location exchange: [0] goes into query 0xFF01, [1] into query 0xFF02
    // and [2] into the set message 0xFF03.
    uint16_t values[3];
};

// Rows are unsorted and searched from the top. No two ranges overlap now; if a new row did
// overlap, the earlier one would win. Revision 925 falls in {924, 925} and yields 55528, 55516,
// 53906, while 926 has no row and skips the location exchange.
constexpr LocationRow kLocations[] = {
    {912, 912, {55755, 55743, 53720}},   {921, 921, {55755, 55743, 53720}},
    {923, 923, {55755, 55743, 53720}},   {924, 925, {55528, 55516, 53906}},
    {928, 928, {49787, 49775, 48483}},   {930, 930, {49787, 49775, 48483}},
    {610, 610, {49787, 49775, 48483}},   {933, 933, {55272, 55260, 53692}},
    {934, 935, {55758, 55746, 53720}},   {950, 951, {55758, 55746, 53720}},
    {958, 959, {55758, 55746, 53720}},   {962, 965, {55758, 55746, 53720}},
    {972, 975, {55758, 55746, 53720}},   {1008, 1011, {55758, 55746, 53720}},
    {1058, 1061, {55758, 55746, 53720}}, {936, 936, {55797, 55785, 53720}},
    {948, 948, {55797, 55785, 53720}},   {952, 952, {55797, 55785, 53720}},
    {960, 961, {55797, 55785, 53720}},   {966, 970, {55797, 55785, 53720}},
    {976, 980, {55797, 55785, 53720}},   {1018, 1018, {55797, 55785, 53720}},
    {1022, 1022, {55797, 55785, 53720}}, {1062, 1063, {55797, 55785, 53720}},
    {992, 992, {55270, 55258, 53692}},   {1006, 1006, {55530, 55518, 53906}},
    {1066, 1069, {53746, 55747, 53720}}, {1070, 1074, {53747, 55786, 53720}},
    {1076, 1076, {53747, 55786, 53720}}, {1075, 1075, {53970, 55517, 53906}},
    {811, 812, {55437, 55425, 53618}},   {841, 842, {55437, 55425, 53618}},
    {821, 822, {49807, 49795, 48490}},   {659, 660, {54928, 54916, 53532}},
    {620, 620, {54927, 54915, 53532}},   {764, 765, {55145, 55133, 53662}},
    {622, 622, {54905, 54893, 53531}},   {658, 658, {54907, 54895, 53531}},
    {767, 767, {55048, 55036, 53661}},   {839, 839, {55177, 55165, 7612}},
    {853, 853, {55177, 55165, 7612}},    {860, 860, {55177, 55165, 7612}},
    {885, 885, {55759, 55747, 53720}},   {887, 887, {55759, 55747, 53720}},
};

// Message words are little-endian, and reading byte by byte also works at odd addresses: 01 10
// gives 0x1001.
uint16_t rd16(const uint8_t *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
void wr16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

// The caller gives up the block with this call, so it must come from the heap and must not be
// touched or freed afterwards. Type 0 marks a request; the answer handlers look for 0x8000.
void post_to_relay(uint16_t event_class, uint8_t *bytes, uint32_t length) {
    auto *req = static_cast<HCI_VENDOR_PRIM_T *>(sched_zalloc(sizeof(HCI_VENDOR_PRIM_T)));
    req->type = 0;
    req->data = bytes;
    req->length = length;
    sched_post(HCI_RELAY_QUEUE, event_class, req);
}

// The probes are constant arrays, while post_to_relay gives its block away, so a heap copy is
// posted instead.
void send_bytes(const uint8_t *bytes, uint32_t length) {
    auto *copy = static_cast<uint8_t *>(sched_alloc(length));
    memcpy(copy, bytes, length);
    post_to_relay(HCI_VENDOR_CLASS, copy, length);
}

// {type, length, sequence, variable 0x1001, status 0, first, second, ...}
uint8_t *location_message(uint16_t type, uint16_t length_words, uint16_t sequence, uint16_t first,
                          uint16_t second) {
    // The length counts 16-bit words of the whole message, header included: 9 words make 18 bytes.
    // It must be at least 7, as the last write below ends at byte 13. Zeroed memory supplies
    // status 0 and the empty tail.
    auto *m = static_cast<uint8_t *>(sched_zalloc(length_words * 2u));
    wr16(m, type);
    wr16(m + 2, length_words);
    wr16(m + 4, sequence);
    wr16(m + 6, kLocationVariable);
    wr16(m + 10, first);
    wr16(m + 12, second);
    return m;
}

// The byte count passed along must stay twice the word count: 9 words, 18 bytes. location_answer
// recognises the reply by sequence 0xFF01 together with those 9 words.
void send_location_query(CmData *cm) {
    post_to_relay(HCI_VENDOR_CLASS, location_message(CM_VENDOR_QUERY, 9, 0xFF01, cm->vendor_locations[0], 1),
                  18);
}

void query_timer_fired(uint16_t, void *) {
    CmData *cm = cmData;
    if (cm == nullptr) {
        return;
    }
    // The timer has run out, so its handle is dropped before anything else. The phase is then
    // tested again because start-up may have moved on during the wait.
    cm->vendor_query_timer = 0;
    if (cm->startup_phase == CM_STARTUP_LOCATION) {
        send_location_query(cm);
    }
}

// Runs one step of the exchange per answer: query 0xFF01, query 0xFF02, then set 0xFF03. Paths
// that send or schedule nothing end in cmScanChainStart, so a failed or odd answer cannot stall
// start-up. The answer to the set carries 0xFF03, matches neither branch and so starts the scan
// chain too.
void location_answer(CmData *cm, bool parsed, const CmVendorMessage &m) {
    if (!parsed || m.variable != kLocationVariable) {
        cmScanChainStart(cm);
        return;
    }
    if (m.sequence == 0xFF01 && m.status == 0 && m.length_words == 9 && m.payload_bytes >= 7) {
        // A value of 8 or more here leads to the second query. An echoed query holds 0 at this
        // place, because location_message leaves its tail zeroed, and so takes the repeat path.
        if (m.payload[6] >= 8) {
            post_to_relay(HCI_VENDOR_CLASS,
                          location_message(CM_VENDOR_QUERY, 16, 0xFF02, cm->vendor_locations[1], 8), 32);
            return;
        }
        // The relay hands the query back unchanged, so a listed revision
        // would ask for ever: after a few repeats start-up goes on.
        if (cm->vendor_query_repeats < CM_VENDOR_QUERY_REPEATS) {
            cm->vendor_query_repeats++;
            cm->vendor_query_timer = sched_timer_add(kQueryRepeatUs, query_timer_fired, 0, nullptr);
            return;
        }
        __android_log_print(ANDROID_LOG_WARN, kTag, "%s: location query unanswered after %u tries",
                            "cmPassThroughAnswerHandler", cm->vendor_query_repeats);
    } else if (m.sequence == 0xFF02 && m.status == 0 && m.length_words == 16 && m.payload_bytes >= 22) {
        uint8_t *set = location_message(CM_VENDOR_SET, 16, 0xFF03, cm->vendor_locations[2], 8);
        // Copies 16 bytes from payload offset 6, which is why the branch demands 22 payload bytes.
        // They end at byte 30 of the 32-byte message, and the last two stay zero.
        memcpy(set + 14, m.payload + 6, 16);
        post_to_relay(HCI_VENDOR_CLASS, set, 32);
        return;
    }
    cmScanChainStart(cm);
}

void startup_answer(CmData *cm, const uint8_t *bytes, uint32_t length) {
    CmVendorMessage m = {};
    const bool parsed = cmVendorParse(bytes, length, &m);
    switch (cm->startup_phase) {
    case CM_STARTUP_PROBING:
        if (cm->bringup_probe) {
            // Cleared before the test, so that a failed, unreadable or different answer falls
            // through to registration; a match sets it again and sends the second probe.
            cm->bringup_probe = FALSE;
            if (parsed && m.status == 0 && m.variable == kProbeVariable && m.payload_bytes >= 2 &&
                rd16(m.payload) == 0x0011) {
                cm->bringup_probe = TRUE;
                send_bytes(kProbeB, sizeof kProbeB);
                return;
            }
        }
        // The phase changes before registering, so a late vendor answer lands in the default
        // branch instead of registering again.
        cm->startup_phase = CM_STARTUP_REGISTERING;
        dm_register(CM_QUEUE);
        return;
    case CM_STARTUP_LOCATION:
        location_answer(cm, parsed, m);
        return;
    default:
        // Nothing asked: a second registration would run start-up twice.
        __android_log_print(ANDROID_LOG_WARN, kTag, "%s: vendor answer out of turn dropped",
                            "cmPassThroughAnswerHandler");
        return;
    }
}

}  // namespace

// The result points into the caller's bytes, which must outlive it. A buffer longer than the
// claimed length is accepted and its surplus ignored: 9 words in 20 bytes count as 18, but in 16
// bytes they fail. A non-zero status still returns true, with a null payload and zero payload
// bytes, so callers check payload_bytes before reading.
extern "C" bool cmVendorParse(const uint8_t *bytes, uint32_t length, CmVendorMessage *out) {
    memset(out, 0, sizeof *out);
    if (bytes == nullptr || length < CM_VENDOR_HEADER_BYTES) {
        return false;
    }
    out->type = rd16(bytes);
    out->length_words = rd16(bytes + 2);
    out->sequence = rd16(bytes + 4);
    out->variable = rd16(bytes + 6);
    out->status = rd16(bytes + 8);
    const uint32_t claimed = out->length_words * 2u;
    // The lower bound also keeps the unsigned subtraction below from wrapping.
    if (claimed < CM_VENDOR_HEADER_BYTES || claimed > length) {
        return false;
    }
    out->payload_bytes = claimed - CM_VENDOR_HEADER_BYTES;
    if (out->status == 0) {
        out->payload = bytes + CM_VENDOR_HEADER_BYTES;
    } else {
        out->payload_bytes = 0;
    }
    return true;
}

// Leaves values untouched when no row matches.
extern "C" bool cmVendorLocations(uint16_t revision, uint16_t values[3]) {
    for (const LocationRow &r : kLocations) {
        if (revision >= r.first && revision <= r.last) {
            memcpy(values, r.values, sizeof r.values);
            return true;
        }
    }
    return false;
}

// The reply arrives through cmPassThroughAnswerHandler. Neither the phase nor bringup_probe is set
// here, yet startup_answer depends on both.
extern "C" void cmVendorSendProbeA(void) { send_bytes(kProbeA, sizeof kProbeA); }

extern "C" void cmVendorStartupVersion(CmData *cm, uint8_t status, uint8_t hci_version, uint16_t revision) {
    // A failed version read falls back to 1, and its revision is not looked up.
    cm->dmVar.hci_version = status == 0 ? hci_version : 1;
    if (status == 0 && cmVendorLocations(revision, cm->vendor_locations)) {
        // Set before the query goes out, as both the answer and the repeat timer act on this
        // phase.
        cm->startup_phase = CM_STARTUP_LOCATION;
        cm->vendor_query_repeats = 0;
        send_location_query(cm);
        return;
    }
    cmScanChainStart(cm);
}

namespace {

// Takes the request's bytes and hands them to the relay with the class.
void gate_request(CmData *cm, CmQueueGate *gate, uint16_t event_class, void (*release)(void)) {
    auto *req = static_cast<CM_BYTES_REQ_T *>(cm->currentMessage);
    gate->requester = req->queue;
    if (req->bytes == nullptr || req->length == 0) {
        __android_log_print(ANDROID_LOG_WARN, kTag, "%s: request without bytes", "cmHandler");
        pfree(req->bytes);
        req->bytes = nullptr;
        // Nothing was posted, so no answer will come to open the gate; it is released here
        // instead.
        gate->requester = CM_NO_QUEUE;
        release();
        return;
    }
    post_to_relay(event_class, req->bytes, req->length);
    // The relay message now holds the block; clearing the pointer stops it from being released
    // with the request as well.
    req->bytes = nullptr;
}

// Hands the answer bytes to the recorded requester of the gate.
void gate_answer(CmData *cm, CmQueueGate *gate, uint16_t cfm_type, void (*release)(void)) {
    auto *up = static_cast<HCI_VENDOR_PRIM_T *>(cm->currentMessage);
    if (!gate->busy || gate->requester == CM_NO_QUEUE) {
        __android_log_print(ANDROID_LOG_WARN, kTag, "%s: answer to nothing dropped", "cmHandler");
        pfree(up->data);
        up->data = nullptr;
        return;
    }
    auto *cfm = static_cast<CM_BYTES_CFM_T *>(cmUpAlloc(cfm_type, sizeof(CM_BYTES_CFM_T)));
    // The block moves from the answer to the confirm without a copy, and up->data is cleared to
    // leave it one owner.
    cfm->bytes = up->data;
    cfm->length = static_cast<uint16_t>(up->length);
    up->data = nullptr;
    const uint16_t requester = gate->requester;
    // Cleared before release, since a request admitted through the open gate records its own
    // requester in this field.
    gate->requester = CM_NO_QUEUE;
    cmSendUp(requester, cfm);
    release();
}

}  // namespace

// Gate and class names cross: this gate posts under HCI_VENDOR_CLASS, as the start-up messages do,
// and the vendor gate under HCI_PASSTHROUGH_CLASS.
extern "C" void cmPassThroughReqHandler(CmData *cm) {
    gate_request(cm, &cm->passThroughGate, HCI_VENDOR_CLASS, cmReleasePassThroughGate);
}

extern "C" void cmVendorChannelReqHandler(CmData *cm) {
    gate_request(cm, &cm->vendorGate, HCI_PASSTHROUGH_CLASS, cmReleaseVendorGate);
}

extern "C" void cmPassThroughAnswerHandler(CmData *cm) {
    auto *up = static_cast<HCI_VENDOR_PRIM_T *>(cm->currentMessage);
    if (up->type != 0x8000) {
        return;
    }
    // Start-up messages bypass the gate and have no requester, so their answers are consumed and
    // freed here.
    if (cm->globalState == CM_GLOBAL_STARTUP_S) {
        startup_answer(cm, up->data, up->length);
        pfree(up->data);
        up->data = nullptr;
        return;
    }
    gate_answer(cm, &cm->passThroughGate, CM_HCI_PASSTHROUGH_CFM, cmReleasePassThroughGate);
}

extern "C" void cmVendorChannelAnswerHandler(CmData *cm) {
    auto *up = static_cast<HCI_VENDOR_PRIM_T *>(cm->currentMessage);
    if (up->type != 0x8000) {
        pfree(up->data);
        up->data = nullptr;
        return;
    }
    gate_answer(cm, &cm->vendorGate, CM_VENDOR_CHANNEL_CFM, cmReleaseVendorGate);
}

extern "C" void cmOwnPassThroughAnswer(CmData *cm) {
    auto *cfm = static_cast<CM_BYTES_CFM_T *>(cm->currentMessage);
    CmVendorMessage m = {};
    const bool parsed = cmVendorParse(cfm->bytes, cfm->length, &m);
    // An unreadable answer does not show whom it belongs to, so it is passed on as a failure only
    // while a filter request is waiting for its table. The range test needs the request types to
    // stay consecutive.
    const bool filter_pending = cm->dmVar.filter_table == nullptr &&
                                cm->dmVar.filter_request_type >= CM_SET_EVENT_FILTER_BDADDR_REQ &&
                                cm->dmVar.filter_request_type <= CM_CLEAR_EVENT_FILTER_REQ;
    if (parsed && m.variable == kSyncParamVariable) {
        cmScoVendorAnswer(cm, m.sequence, m.status);
    } else if (parsed && m.variable == kProbeVariable &&
               (m.status != 0 || (m.payload_bytes >= 2 && rd16(m.payload) == kFilterCapacityWord))) {
        // a failed read carries no payload, yet the waiting request needs its answer
        cmEventFilterCapacityAnswer(cm, &m);
    } else if (!parsed && filter_pending) {
        cmEventFilterCapacityAnswer(cm, nullptr);
    }
    // Freed last, because m.payload points into these bytes while the handlers above run.
    pfree(cfm->bytes);
    cfm->bytes = nullptr;
}
