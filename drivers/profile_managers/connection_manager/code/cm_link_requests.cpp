// Single-command link requests and their result maps, the start-up chain
// (device-manager registration, local version, scan parameters, ready),
// the local name and the AFH channel maps.
#include <android/log.h>
#include <string.h>

#include "bnep_lib.h"
#include "cm_dispatch.h"
#include "cm_dm_side.h"
#include "cm_link_requests.h"
#include "cm_vendor.h"
#include "dm_lib.h"
#include "rfcomm_prim.h"
#include "sdp_lib.h"

namespace {

// Turns single-command requests into device-manager commands and their answers into confirmations
// for the requester. A request handler stores the requester's queue, and often the peer address,
// in dmVar and issues one command; the answer handler checks through answers() that the gate is
// held for that request, maps the status and ends with finish(), which frees the gate. During
// start-up many of the same answers drive a chain instead, each handler issuing the next write
// until the synchronous registration is confirmed and the gates open. Handlers are reached through
// the row tables near the end.
constexpr const char *kTag = "trelk";
constexpr const char *kModule = "drivers/profile_managers/connection_manager/code/cm_link_requests";

// ---- device-manager answer records (type, destination queue, fields) ----

struct DmStatusUp {
    // Also serves as a view of longer answers when only the status is needed, since status follows
    // type and queue in all of these records.
    uint16_t type;
    uint16_t queue;
    uint8_t status;
};

struct DmAddrValueUp {  // 0x0C62, 0x1409, 0x140A
    uint16_t type;
    uint16_t queue;
    uint8_t status;
    BdAddr bd_addr;
    uint8_t value;
};

struct DmRemoteExtFeaturesUp {  // 0x7802
    uint16_t type;
    uint16_t queue;
    uint8_t status;
    BdAddr bd_addr;
    uint8_t page;
    uint8_t max_page;
    uint8_t features[CM_FEATURE_BYTES];
};

struct DmRemoteFeaturesUp {  // 0x042A
    uint16_t type;
    uint16_t queue;
    uint8_t status;
    BdAddr bd_addr;
    uint8_t features[CM_FEATURE_BYTES];
};

struct DmStatusValueUp {  // 0x780E
    uint16_t type;
    uint16_t queue;
    uint8_t status;
    uint8_t value;
};

struct DmLocalExtFeaturesUp {  // 0x7810
    uint16_t type;
    uint16_t queue;
    uint8_t status;
    uint8_t page;
    uint8_t max_page;
    uint8_t features[CM_FEATURE_BYTES];
};

struct DmAfhMapUp {  // 0x7811
    uint16_t type;
    uint16_t queue;
    uint8_t status;
    BdAddr bd_addr;
    uint8_t mode;
    uint8_t map[CM_AFH_MAP_BYTES];
};

struct DmClockUp {  // 0x7812
    uint16_t type;
    uint16_t queue;
    uint8_t status;
    BdAddr bd_addr;
    uint32_t clock;
    uint16_t accuracy;
};

struct DmLocalVersionUp {  // 0x100B
    uint16_t type;
    uint16_t queue;
    uint8_t status;
    uint8_t hci_version;
    uint16_t hci_revision;
    uint8_t lmp_version;
    uint16_t manufacturer;
    uint16_t lmp_subversion;
};

struct DmLocalFeaturesUp {  // 0x100C
    uint16_t type;
    uint16_t queue;
    uint8_t status;
    uint8_t features[CM_FEATURE_BYTES];
};

// These checks pin the layout that incoming records are read with. Here status ends at byte 5,
// three bytes of padding follow, the address fills bytes 8 to 15 and the value sits at 16. A
// change in the size or alignment of BdAddr would stop the build instead of shifting fields
// silently.
static_assert(offsetof(DmAddrValueUp, bd_addr) == 8 && offsetof(DmAddrValueUp, value) == 16, "b2zab");
static_assert(offsetof(DmRemoteExtFeaturesUp, features) == 18, "bAbb8y");
static_assert(offsetof(DmClockUp, clock) == 16 && offsetof(DmClockUp, accuracy) == 20, "b2zalw");
static_assert(offsetof(DmLocalVersionUp, hci_revision) == 6 && offsetof(DmLocalVersionUp, lmp_subversion) == 12,
              "bbwbww");

// ---- result maps: status -> result; 0 gives 0, anything unlisted 31 ----

struct StatusResult {
    uint8_t status;
    uint8_t result;
};

// Ties one confirmation type to its pairs; several types may share one array.
struct ResultMap {
    uint16_t answer;
    const StatusResult *pairs;
    uint8_t count;
};

constexpr StatusResult kPageTimeoutMap[] = {{12, 20}, {3, 30}};
constexpr StatusResult kLinkReadMap[] = {{2, 28}, {3, 30}, {12, 20}, {33, 20}, {36, 20}};
constexpr StatusResult kTxPowerMap[] = {{2, 28}, {3, 30}, {12, 20}, {33, 20}, {36, 20}, {44, 26}, {48, 26}};
constexpr StatusResult kAfhClassMap[] = {{3, 30}, {12, 20}, {33, 20}, {36, 20}, {44, 26}, {48, 26}};
constexpr StatusResult kAfhModeMap[] = {{3, 30}, {12, 20}, {33, 20}, {36, 20}};
// The only map that lists status 34, which it turns into 1. Without that pair it equals
// kAfhMapMap.
constexpr StatusResult kRemoteExtMap[] = {{2, 28},  {3, 30},  {12, 20}, {33, 20}, {36, 20}, {17, 32},
                                          {26, 32}, {32, 32}, {39, 32}, {46, 32}, {34, 1}};
constexpr StatusResult kAfhMapMap[] = {{2, 28},  {3, 30},  {12, 20}, {33, 20},
                                       {36, 20}, {17, 32}, {26, 32}, {32, 32}, {39, 32}, {46, 32}};
constexpr StatusResult kClockMap[] = {{2, 28},  {3, 30},  {12, 20}, {33, 20}, {36, 20}, {17, 32},
                                      {26, 32}, {32, 32}, {39, 32}, {46, 32}, {44, 26}, {48, 26}};
// The same status can mean different results by answer: 48 gives 62 here, 26 in kTxPowerMap, and
// 31 for the page timeout, whose map does not list it.
constexpr StatusResult kScanParamMap[] = {{3, 30}, {12, 20}, {33, 20}, {36, 20}, {17, 32}, {18, 62}, {48, 62}};
constexpr StatusResult kEventFilterMap[] = {{2, 28}, {3, 30}, {7, 33}, {12, 20}, {33, 20}, {36, 20}};
// The hexadecimal statuses are 36, 7, 12, 33 and 3, so these are the pairs of kEventFilterMap
// without status 2.
constexpr StatusResult kLocalNameMap[] = {{0x24, 20}, {0x07, 33}, {0x0C, 20}, {0x21, 20}, {0x03, 30}};

// The second argument must be an array, not a pointer, because the count is derived from its
// sizeof.
#define MAP_ROW(answer, pairs) {answer, pairs, static_cast<uint8_t>(sizeof pairs / sizeof pairs[0])}
constexpr ResultMap kResultMaps[] = {
    MAP_ROW(CM_WRITE_PAGE_TIMEOUT_CFM, kPageTimeoutMap),
    MAP_ROW(CM_READ_LINK_QUALITY_CFM, kLinkReadMap),
    MAP_ROW(CM_READ_RSSI_CFM, kLinkReadMap),
    MAP_ROW(CM_READ_LOCAL_EXT_FEATURES_CFM, kLinkReadMap),
    MAP_ROW(CM_READ_TX_POWER_LEVEL_CFM, kTxPowerMap),
    MAP_ROW(CM_SET_AFH_CHANNEL_CLASS_CFM, kAfhClassMap),
    MAP_ROW(CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_CFM, kAfhModeMap),
    MAP_ROW(CM_WRITE_AFH_CHANNEL_ASSESSMENT_MODE_CFM, kAfhModeMap),
    MAP_ROW(CM_READ_REMOTE_EXT_FEATURES_CFM, kRemoteExtMap),
    MAP_ROW(CM_READ_AFH_CHANNEL_MAP_CFM, kAfhMapMap),
    MAP_ROW(CM_READ_CLOCK_CFM, kClockMap),
    MAP_ROW(CM_WRITE_PAGESCAN_ACTIVITY_CFM, kScanParamMap),
    MAP_ROW(CM_WRITE_PAGESCAN_TYPE_CFM, kScanParamMap),
    MAP_ROW(CM_WRITE_INQUIRYSCAN_ACTIVITY_CFM, kScanParamMap),
    MAP_ROW(CM_WRITE_INQUIRYSCAN_TYPE_CFM, kScanParamMap),
    MAP_ROW(CM_SET_EVENT_FILTER_BDADDR_CFM, kEventFilterMap),
    MAP_ROW(CM_SET_EVENT_FILTER_COD_CFM, kEventFilterMap),
    MAP_ROW(CM_SET_EVENT_FILTER_ALL_CFM, kEventFilterMap),
    MAP_ROW(CM_CLEAR_EVENT_FILTER_CFM, kEventFilterMap),
    MAP_ROW(CM_SET_LOCAL_NAME_CFM, kLocalNameMap),
};

// An unchecked cast of the current message: the handler has to name the record that belongs to the
// type its table row is registered for.
template <typename T>
T *current(CmData *cm) {
    return static_cast<T *>(cm->currentMessage);
}

// True only in the scan phase. In the earlier start-up phases both this and answers() are false,
// so scan answers arriving then are logged and dropped.
bool in_startup(const CmData *cm) {
    return cm->globalState == CM_GLOBAL_STARTUP_S && cm->startup_phase == CM_STARTUP_SCAN_CHAIN;
}

// True when the DM gate is held by request type: a completion that nobody
// asked for is dropped.
bool answers(const CmData *cm, uint16_t type) {
    // The state test keeps start-up answers, which no task requested, from being sent out as
    // confirmations. The holder type tells apart requests that are answered by the same record.
    return cm->globalState != CM_GLOBAL_STARTUP_S && cm->dmVar.gate_busy && cm->dmVar.gate_holder_type == type;
}

// Only logs. The gate stays as it is, so the answer that is really awaited can still complete its
// request. Being void, it can be used directly in a caller's return statement.
void drop_stray(const char *what, uint16_t type) {
    __android_log_print(ANDROID_LOG_WARN, kTag, "%s: answer 0x%04X to nothing dropped", what, type);
}

template <typename T>
T *answer(uint16_t type) {
    return static_cast<T *>(cmUpAlloc(type, sizeof(T)));
}

// The common end of a request. The queue is used before it is cleared, and cleared before the gate
// is released: if the release lets another request in, clearing afterwards would wipe the queue
// that request had just stored.
void finish(CmData *cm, void *up) {
    cmSendUp(cm->dmVar.requester_queue, up);
    cm->dmVar.requester_queue = CM_NO_QUEUE;
    cmReleaseDmGate();
}

void send_result(CmData *cm, uint16_t type, uint8_t status) {
    auto *up = answer<CM_RESULT_CFM_T>(type);
    up->result = cmMapResult(type, status);
    finish(cm, up);
}

// There is a single slot, so it holds good only while one request owns the gate. It has to be
// filled before anything that may call finish().
void remember(CmData *cm, uint16_t queue) { cm->dmVar.requester_queue = queue; }

// Version 1.2 requests on a controller older than that: 35 at once.
bool refused_old_controller(CmData *cm, uint16_t answer_type, uint32_t answer_size) {
    // HCI version 2 is Bluetooth 1.2, so versions 0 and 1 are refused. A true return means the
    // confirmation is sent and the gate released; the caller must return without issuing its
    // command.
    if (cm->dmVar.hci_version >= 2) {
        return false;
    }
    auto *up = static_cast<uint8_t *>(cmUpAlloc(answer_type, answer_size));
    switch (answer_type) {
    case CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_CFM:
        reinterpret_cast<CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_CFM_T *>(up)->result = CM_RESULT_NOT_SUPPORTED;
        break;
    default:
        up[offsetof(CM_RESULT_CFM_T, result)] = CM_RESULT_NOT_SUPPORTED;  // result follows the type
        break;
    }
    finish(cm, up);
    return true;
}

// ---- requests ----

void write_page_timeout_req(CmData *cm) {
    auto *req = current<CM_U16_REQ_T>(cm);
    remember(cm, req->queue);
    dm_hci_write_page_timeout(req->value, nullptr);
}

void read_tx_power_level_req(CmData *cm) {
    auto *req = current<CM_READ_TX_POWER_LEVEL_REQ_T>(cm);
    remember(cm, req->queue);
    // The confirmation takes its address from here and not from the device manager's answer.
    cmnBdAddrCopy(&cm->dmVar.op_addr, &req->bd_addr);
    dm_hci_read_tx_power_level(&req->bd_addr, req->level_type, nullptr);
}

void read_link_quality_req(CmData *cm) {
    auto *req = current<CM_QUEUE_ADDR_T>(cm);
    remember(cm, req->queue);
    cmnBdAddrCopy(&cm->dmVar.op_addr, &req->bd_addr);
    dm_hci_read_link_quality(&req->bd_addr, nullptr);
}

void read_rssi_req(CmData *cm) {
    auto *req = current<CM_QUEUE_ADDR_T>(cm);
    remember(cm, req->queue);
    cmnBdAddrCopy(&cm->dmVar.op_addr, &req->bd_addr);
    dm_hci_read_rssi(&req->bd_addr, nullptr);
}

void read_remote_ext_features_req(CmData *cm) {
    auto *req = current<CM_READ_REMOTE_EXT_FEATURES_REQ_T>(cm);
    remember(cm, req->queue);
    // Stored before the command because the fallback in remote_ext_features_answer also reads the
    // peer from op_addr.
    cmnBdAddrCopy(&cm->dmVar.op_addr, &req->bd_addr);
    if (refused_old_controller(cm, CM_READ_REMOTE_EXT_FEATURES_CFM, sizeof(CM_READ_REMOTE_EXT_FEATURES_CFM_T))) {
        return;
    }
    dm_hci_read_remote_extended_features(&req->bd_addr, req->page, nullptr);
}

// Finds the requester's node or appends a zeroed one at the tail. The caller must fill the map of
// a new node at once: left at zero it would block every channel when the maps are combined. The
// node outlives the request, so this queue's choice still counts when another task sends its own
// map.
CmAfhNode *afh_node(CmData *cm, uint16_t queue) {
    CmAfhNode **link = &cm->dmVar.afh_list;
    for (; *link != nullptr; link = &(*link)->next) {
        if ((*link)->queue == queue) {
            return *link;
        }
    }
    auto *n = static_cast<CmAfhNode *>(sched_zalloc(sizeof(CmAfhNode)));
    n->queue = queue;
    *link = n;
    return n;
}

void set_afh_channel_class_req(CmData *cm) {
    auto *req = current<CM_SET_AFH_CHANNEL_CLASS_REQ_T>(cm);
    remember(cm, req->queue);
    // Checked before afh_node, so a refused request leaves no node behind.
    if (refused_old_controller(cm, CM_SET_AFH_CHANNEL_CLASS_CFM, sizeof(CM_RESULT_CFM_T))) {
        return;
    }
    CmAfhNode *node = afh_node(cm, req->queue);
    memcpy(node->map, req->map, CM_AFH_MAP_BYTES);
    // The HCI channel map covers 79 channels, so the top bit of its last byte is reserved and sent
    // as zero; 0xFF becomes 0x7F.
    node->map[CM_AFH_MAP_BYTES - 1] &= 0x7F;
    // A channel stays usable only while every requester allows it.
    uint8_t combined[CM_AFH_MAP_BYTES];
    // Starting from all ones makes the AND an intersection: byte values 0xF0 and 0x3C from two
    // requesters leave 0x30.
    memset(combined, 0xFF, sizeof combined);
    for (const CmAfhNode *n = cm->dmVar.afh_list; n != nullptr; n = n->next) {
        for (uint32_t i = 0; i < CM_AFH_MAP_BYTES; i++) combined[i] &= n->map[i];
    }
    combined[CM_AFH_MAP_BYTES - 1] &= 0x7F;
    dm_hci_set_afh_channel_classification(combined, nullptr);
}

void read_afh_assessment_mode_req(CmData *cm) {
    remember(cm, current<CM_QUEUE_ONLY_T>(cm)->queue);
    if (refused_old_controller(cm, CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_CFM,
                               sizeof(CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_CFM_T))) {
        return;
    }
    dm_hci_read_afh_channel_assessment_mode(nullptr);
}

void write_afh_assessment_mode_req(CmData *cm) {
    auto *req = current<CM_U8_REQ_T>(cm);
    remember(cm, req->queue);
    if (refused_old_controller(cm, CM_WRITE_AFH_CHANNEL_ASSESSMENT_MODE_CFM, sizeof(CM_RESULT_CFM_T))) {
        return;
    }
    dm_hci_write_afh_channel_assessment_mode(req->value, nullptr);
}

void read_local_ext_features_req(CmData *cm) {
    auto *req = current<CM_U8_REQ_T>(cm);
    remember(cm, req->queue);
    if (refused_old_controller(cm, CM_READ_LOCAL_EXT_FEATURES_CFM, sizeof(CM_READ_LOCAL_EXT_FEATURES_CFM_T))) {
        return;
    }
    dm_hci_read_local_extended_features(req->value, nullptr);
}

void read_afh_channel_map_req(CmData *cm) {
    auto *req = current<CM_QUEUE_ADDR_T>(cm);
    remember(cm, req->queue);
    cmnBdAddrCopy(&cm->dmVar.op_addr, &req->bd_addr);
    if (refused_old_controller(cm, CM_READ_AFH_CHANNEL_MAP_CFM, sizeof(CM_READ_AFH_CHANNEL_MAP_CFM_T))) {
        return;
    }
    dm_hci_read_afh_channel_map(&req->bd_addr, nullptr);
}

void read_clock_req(CmData *cm) {
    auto *req = current<CM_READ_CLOCK_REQ_T>(cm);
    remember(cm, req->queue);
    cmnBdAddrCopy(&cm->dmVar.op_addr, &req->bd_addr);
    if (refused_old_controller(cm, CM_READ_CLOCK_CFM, sizeof(CM_READ_CLOCK_CFM_T))) {
        return;
    }
    dm_hci_read_clock(&req->bd_addr, req->which_clock, nullptr);
}

// Answered from the version read during start-up.
void read_local_version_req(CmData *cm) {
    remember(cm, current<CM_QUEUE_ONLY_T>(cm)->queue);
    auto *up = answer<CM_READ_LOCAL_VERSION_CFM_T>(CM_READ_LOCAL_VERSION_CFM);
    up->hci_version = cm->dmVar.hci_version;
    // No command is issued, so the confirmation goes out and the gate is freed within the request
    // itself.
    finish(cm, up);
}

void write_pagescan_activity_req(CmData *cm) {
    auto *req = current<CM_INTERVAL_WINDOW_REQ_T>(cm);
    remember(cm, req->queue);
    // Stored before the controller has accepted the write, and a failed answer does not restore
    // the earlier value.
    cm->dmVar.pagescan_activity = CmIntervalWindow{req->interval, req->window};
    dm_hci_write_pagescan_activity(req->interval, req->window, nullptr);
}

void write_pagescan_type_req(CmData *cm) {
    auto *req = current<CM_U8_REQ_T>(cm);
    remember(cm, req->queue);
    cm->dmVar.pagescan_type = req->value;
    dm_hci_write_pagescan_type(req->value, nullptr);
}

void write_inquiryscan_activity_req(CmData *cm) {
    auto *req = current<CM_INTERVAL_WINDOW_REQ_T>(cm);
    remember(cm, req->queue);
    // cmStartupWriteInquiryScanActivity reads this pair when the start-up chain reaches that step.
    cm->dmVar.inquiryscan_activity = CmIntervalWindow{req->interval, req->window};
    dm_hci_write_inquiryscan_activity(req->interval, req->window, nullptr);
}

void write_inquiryscan_type_req(CmData *cm) {
    auto *req = current<CM_U8_REQ_T>(cm);
    remember(cm, req->queue);
    // The start-up chain uses this stored type for its first attempt and falls back to 0 if that
    // is refused.
    cm->dmVar.inquiryscan_type = req->value;
    dm_hci_write_inquiryscan_type(req->value, nullptr);
}

void read_remote_features_req(CmData *cm) {
    auto *req = current<CM_QUEUE_ADDR_T>(cm);
    remember(cm, req->queue);
    cmnBdAddrCopy(&cm->dmVar.op_addr, &req->bd_addr);
    // The requester gets no confirmation for this one: remote_features_answer puts the features
    // into the ACL table and frees the gate.
    dm_hci_read_remote_supported_features(&req->bd_addr, nullptr);
}

void set_local_name_req(CmData *cm) {
    auto *req = current<CM_SET_LOCAL_NAME_REQ_T>(cm);
    remember(cm, req->queue);
    // Cuts an overlong or unterminated name before it is duplicated and sent; the name buffer must
    // therefore hold CM_LOCAL_NAME_MAX + 1 bytes.
    req->name[CM_LOCAL_NAME_MAX] = '\0';
    pfree(cm->dmVar.pending_local_name);
    // The answer carries only a status, so the name waits here until local_name_written either
    // moves it into the extended inquiry data or frees it.
    cm->dmVar.pending_local_name = cmnStrDup(req->name);
    dm_hci_write_local_name(req->name, nullptr);
}

// Announces the services to the SDP task, then registers with BNEP using this manager's own queue;
// the requester's queue is kept as the user queue. It uses neither the DM gate nor
// requester_queue.
void bnep_register_request(CmData *cm) {
    auto *req = current<CM_BNEP_REGISTER_REQ_T>(cm);
    auto *ind = answer<CM_SERVICE_REGISTERED_IND_T>(CM_SERVICE_REGISTERED_IND);
    ind->services = req->services;
    ind->count = req->count;
    // The indication now owns the service list. Clearing the request's pointer keeps the list from
    // having two owners.
    req->services = nullptr;
    sched_post(SD_QUEUE, CM_PRIM, ind);
    cm->bnepVar.register_value = req->value;
    cm->bnepVar.user_queue = req->queue;
    sched_post(BNEP_QUEUE, BNEP_PRIM,
               bnep_register_req(req->no_user_delivery, req->no_local_listeners, req->no_bridging, CM_QUEUE,
                                 &req->local_addr));
    // The application gate opens as soon as both messages are posted, without waiting for an
    // answer from BNEP.
    cmReleaseAppGate();
}

// ---- start-up chain ----

void startup_write_pagescan_activity(CmData *) { dm_hci_write_pagescan_activity(0x0100, 0x0012, nullptr); }

// Fires when the controller has not answered the inquiry-scan type write in time. The instance may
// be gone by then, hence the null test. The timer id is cleared first, so that no later code
// cancels a timer that has already run.
void inquiryscan_type_timer_fired(uint16_t, void *) {
    CmData *cm = cmData;
    if (cm == nullptr) {
        return;
    }
    cm->dmVar.inquiryscan_type_timer = 0;
    if (!cm->dmVar.inquiryscan_type_waiting) {
        return;
    }
    // A controller that ignores the command is treated as one before 1.2.
    cm->dmVar.inquiryscan_type_waiting = FALSE;
    cm->dmVar.inquiryscan_type_late = TRUE;
    // This has effects beyond the chain: refused_old_controller looks at the same field, so 1.2
    // requests are answered as not supported from now on.
    cm->dmVar.hci_version = 1;
    cmStartupWriteInquiryScanActivity(cm);
}

void startup_write_inquiryscan_type(CmData *cm, uint8_t type) {
    // The flag and the timer are set before the command goes out. The flag decides which of answer
    // and timeout moves the chain on; whichever comes first clears it, and the other then does
    // nothing more than tidy up.
    cm->dmVar.inquiryscan_type_waiting = TRUE;
    cm->dmVar.inquiryscan_type_late = FALSE;
    cm->dmVar.inquiryscan_type_timer =
        sched_timer_add(CM_INQUIRYSCAN_TYPE_TIMEOUT_US, inquiryscan_type_timer_fired, 0, nullptr);
    dm_hci_write_inquiryscan_type(type, nullptr);
}

// Second failure of a 1.2 write: the controller is taken as version 1.
void startup_basic_sequence(CmData *cm) {
    // Skips whatever 1.2 steps remain and resumes at the inquiry-scan activity, the step that all
    // controller versions share.
    cm->dmVar.hci_version = 1;
    cm->dmVar.startup_retry = 0;
    cmStartupWriteInquiryScanActivity(cm);
}

void page_timeout_answer(CmData *cm) {
    // Start-up ignores the status here: a refused page timeout does not stop the chain. The retry
    // counter is reset for the page-scan write that follows.
    if (in_startup(cm)) {
        cm->dmVar.startup_write_retries = 0;
        startup_write_pagescan_activity(cm);
    } else if (answers(cm, CM_WRITE_PAGE_TIMEOUT_REQ)) {
        send_result(cm, CM_WRITE_PAGE_TIMEOUT_CFM, current<DmStatusUp>(cm)->status);
    } else {
        drop_stray("page timeout", 0x0C4F);
    }
}

void pagescan_activity_answer(CmData *cm) {
    const uint8_t status = current<DmStatusUp>(cm)->status;
    if (!in_startup(cm)) {
        if (answers(cm, CM_WRITE_PAGESCAN_ACTIVITY_REQ)) {
            send_result(cm, CM_WRITE_PAGESCAN_ACTIVITY_CFM, status);
        } else {
            drop_stray("page-scan activity", 0x0C53);
        }
        return;
    }
    // A refused write is repeated with the same values up to CM_STARTUP_WRITE_RETRIES times. After
    // that the chain carries on even though the write failed, so a stubborn controller cannot hold
    // up start-up here.
    if (status != 0 && cm->dmVar.startup_write_retries < CM_STARTUP_WRITE_RETRIES) {
        cm->dmVar.startup_write_retries++;
        startup_write_pagescan_activity(cm);
        return;
    }
    // The inquiry-scan activity step counts in the same field and needs to start from 0.
    cm->dmVar.startup_write_retries = 0;
    // Controllers before 1.2 have no scan types or inquiry modes, so the chain goes straight to
    // the inquiry-scan activity.
    if (cm->dmVar.hci_version < 2) {
        cmStartupWriteInquiryScanActivity(cm);
    } else {
        startup_write_inquiryscan_type(cm, static_cast<uint8_t>(cm->dmVar.inquiryscan_type));
    }
}

void inquiryscan_type_answer(CmData *cm) {
    const uint8_t status = current<DmStatusUp>(cm)->status;
    if (!in_startup(cm)) {
        if (answers(cm, CM_WRITE_INQUIRYSCAN_TYPE_REQ)) {
            send_result(cm, CM_WRITE_INQUIRYSCAN_TYPE_CFM, status);
        } else {
            drop_stray("inquiry-scan type", 0x7809);
        }
        return;
    }
    if (!cm->dmVar.inquiryscan_type_waiting) {
        // After the 2 s timer the chain already went on without this answer.
        cm->dmVar.inquiryscan_type_late = FALSE;
        drop_stray("late inquiry-scan type", 0x7809);
        return;
    }
    cm->dmVar.inquiryscan_type_waiting = FALSE;
    // The timer has to go before the next step, because a retry arms a new one and overwrites the
    // stored id.
    if (cm->dmVar.inquiryscan_type_timer != 0) {
        sched_timer_cancel(cm->dmVar.inquiryscan_type_timer, nullptr, nullptr);
        cm->dmVar.inquiryscan_type_timer = 0;
    }
    if (status == 0) {
        cm->dmVar.startup_retry = 0;
        // In HCI, inquiry mode 1 reports results with RSSI and mode 2 adds extended inquiry
        // results, which came with version 4 (Bluetooth 2.1). Version 3 therefore gets 1 and
        // version 4 gets 2.
        dm_hci_write_inquiry_mode(cm->dmVar.hci_version < 4 ? 1 : 2, nullptr);
    } else if (!cm->dmVar.startup_retry) {
        // One flag serves all the 1.2 steps: each success clears it, so each step gets one retry
        // with value 0, the basic setting, before the chain falls back to the version 1 sequence.
        cm->dmVar.startup_retry = 1;
        startup_write_inquiryscan_type(cm, 0);
    } else {
        startup_basic_sequence(cm);
    }
}

void inquiry_mode_answer(CmData *cm) {
    if (!in_startup(cm)) {
        drop_stray("inquiry mode", 0x780B);
        return;
    }
    if (current<DmStatusUp>(cm)->status == 0) {
        cm->dmVar.startup_retry = 0;
        // From version 4 on, the extended inquiry data is prepared and the host version set first;
        // bt_version_answer then issues the same page-scan type write that older controllers get
        // directly.
        if (cm->dmVar.hci_version < 4) {
            dm_hci_write_pagescan_type(cm->dmVar.pagescan_type, nullptr);
        } else {
            cmEirPrepare(cm);
            dm_set_bt_version(2, nullptr);
        }
    } else if (!cm->dmVar.startup_retry) {
        cm->dmVar.startup_retry = 1;
        // If mode 0 is accepted, its answer takes the success branch above, so the rest of the
        // chain is the same as after the first attempt.
        dm_hci_write_inquiry_mode(0, nullptr);
    } else {
        startup_basic_sequence(cm);
    }
}

void bt_version_answer(CmData *cm) {
    if (!in_startup(cm)) {
        drop_stray("host version", 0x0003);
        return;
    }
    // The status is not looked at; the chain goes on whether or not the host version was accepted.
    dm_hci_write_pagescan_type(cm->dmVar.pagescan_type, nullptr);
}

void pagescan_type_answer(CmData *cm) {
    const uint8_t status = current<DmStatusUp>(cm)->status;
    if (!in_startup(cm)) {
        if (answers(cm, CM_WRITE_PAGESCAN_TYPE_REQ)) {
            send_result(cm, CM_WRITE_PAGESCAN_TYPE_CFM, status);
        } else {
            drop_stray("page-scan type", 0x780D);
        }
        return;
    }
    if (status == 0) {
        cm->dmVar.startup_retry = 0;
        // Version 4 and later read the local name at this point, while versions 2 and 3 go on to
        // the inquiry-scan activity at once.
        if (cm->dmVar.hci_version >= 4) {
            dm_hci_read_local_name(nullptr);
        } else {
            cmStartupWriteInquiryScanActivity(cm);
        }
    } else if (!cm->dmVar.startup_retry) {
        cm->dmVar.startup_retry = 1;
        dm_hci_write_pagescan_type(0, nullptr);
    } else {
        startup_basic_sequence(cm);
    }
}

void inquiryscan_activity_answer(CmData *cm) {
    const uint8_t status = current<DmStatusUp>(cm)->status;
    if (!in_startup(cm)) {
        if (answers(cm, CM_WRITE_INQUIRYSCAN_ACTIVITY_REQ)) {
            send_result(cm, CM_WRITE_INQUIRYSCAN_ACTIVITY_CFM, status);
        } else {
            drop_stray("inquiry-scan activity", 0x0C55);
        }
        return;
    }
    if (status != 0 && cm->dmVar.startup_write_retries < CM_STARTUP_WRITE_RETRIES) {
        cm->dmVar.startup_write_retries++;
        // The first attempt used the stored values; a retry uses fixed ones. In HCI slots of 0.625
        // ms, 0x0800 is 2048 slots or 1.28 s, and a window as long as the interval means scanning
        // without a pause.
        dm_hci_write_inquiryscan_activity(0x0800, 0x0800, nullptr);
        return;
    }
    cm->dmVar.startup_write_retries = 0;
    dm_hci_write_voice_setting(CM_VOICE_SETTING, nullptr);
}

void register_cfm(CmData *cm) {
    // The phase test makes a second confirmation harmless to the chain: the phase has already
    // moved on, so it is dropped as stray.
    if (cm->globalState != CM_GLOBAL_STARTUP_S || cm->startup_phase != CM_STARTUP_REGISTERING) {
        drop_stray("register confirm", 0x0001);
        return;
    }
    cm->startup_phase = CM_STARTUP_VERSION;
    dm_set_acl_ind_mode(5, nullptr);
    dm_sm_register(0, 1, 1, 0, 0, nullptr);
    // Of the three calls, this one carries the chain forward: local_version_answer accepts its
    // result only in the phase set above.
    dm_hci_read_local_version(nullptr);
}

void local_version_answer(CmData *cm) {
    if (cm->globalState != CM_GLOBAL_STARTUP_S || cm->startup_phase != CM_STARTUP_VERSION) {
        drop_stray("local version", 0x100B);
        return;
    }
    auto *up = current<DmLocalVersionUp>(cm);
    // The status is handed over without being judged here, together with the version and revision.
    cmVendorStartupVersion(cm, up->status, up->hci_version, up->hci_revision);
}

// The last step of start-up. The state must be idle before the gates open: answers() returns false
// during start-up, so a request let in earlier would have its answer dropped and would keep the
// gate. Subscribers are told of readiness before the gates are released.
void sync_register_cfm(CmData *cm) {
    if (cm->globalState != CM_GLOBAL_STARTUP_S) {
        drop_stray("synchronous registration", 0x7C0B);
        return;
    }
    CM_SET_STATE(kModule, cm->globalState, idle_s);
    cm->startup_phase = CM_STARTUP_DONE;
    __android_log_print(ANDROID_LOG_INFO, kTag, "%s: connection manager ready, HCI version %u", "cmHandler",
                        cm->dmVar.hci_version);
    cmInquiryRestartIfPending(cm);
    sdc_config_req(CM_SDP_MTU);
    sds_config_req(CM_SDP_MTU);
    cmSendReadyEvent(cm);
    cmReleaseDmGate();
    cmReleaseAppGate();
    cmReleasePassThroughGate();
}

void local_name_written(CmData *cm) {
    if (!answers(cm, CM_SET_LOCAL_NAME_REQ)) {
        drop_stray("local name", 0x0C4A);
        return;
    }
    const uint8_t status = current<DmStatusUp>(cm)->status;
    char *name = cm->dmVar.pending_local_name;
    // The pending slot is emptied before the name is handed on, so the name has one owner on
    // either branch.
    cm->dmVar.pending_local_name = nullptr;
    // The extended inquiry data takes over the name only if the controller accepted it and that
    // data exists. The old name is freed first, and the refresh comes after the swap so that it
    // works with the new one.
    if (status == 0 && cm->dmVar.eir != nullptr) {
        pfree(cm->dmVar.eir->local_name);
        cm->dmVar.eir->local_name = name;
        cmEirRefresh(cm);
    } else {
        pfree(name);
    }
    // Comes last because it frees the gate, after which another request may fill the pending name
    // again.
    send_result(cm, CM_SET_LOCAL_NAME_CFM, status);
}

// ---- link-request answers ----

void tx_power_answer(CmData *cm) {
    if (!answers(cm, CM_READ_TX_POWER_LEVEL_REQ)) return drop_stray("tx power", 0x0C62);
    auto *in = current<DmAddrValueUp>(cm);
    auto *up = answer<CM_READ_TX_POWER_LEVEL_CFM_T>(CM_READ_TX_POWER_LEVEL_CFM);
    cmnBdAddrCopy(&up->bd_addr, &cm->dmVar.op_addr);
    up->result = cmMapResult(CM_READ_TX_POWER_LEVEL_CFM, in->status);
    // The power level is a signed dBm value carried in an unsigned byte: 0xFC becomes -4.
    up->level = static_cast<int8_t>(in->value);
    finish(cm, up);
}

// Shared by link quality and RSSI, whose confirmations have the same layout and differ in type.
// The answer type also selects the result map.
void link_value_answer(CmData *cm, uint16_t request, uint16_t answer_type) {
    if (!answers(cm, request)) return drop_stray("link read", answer_type);
    auto *in = current<DmAddrValueUp>(cm);
    auto *up = answer<CM_READ_LINK_QUALITY_CFM_T>(answer_type);
    cmnBdAddrCopy(&up->bd_addr, &cm->dmVar.op_addr);
    up->result = cmMapResult(answer_type, in->status);
    up->value = in->value;
    finish(cm, up);
}

void link_quality_answer(CmData *cm) { link_value_answer(cm, CM_READ_LINK_QUALITY_REQ, CM_READ_LINK_QUALITY_CFM); }
void rssi_answer(CmData *cm) { link_value_answer(cm, CM_READ_RSSI_REQ, CM_READ_RSSI_CFM); }

void remote_ext_features_answer(CmData *cm) {
    if (!answers(cm, CM_READ_REMOTE_EXT_FEATURES_REQ)) return drop_stray("remote ext features", 0x7802);
    auto *in = current<DmRemoteExtFeaturesUp>(cm);
    if (in->status != 0) {
        // Falls back to page 0; the gate stays held for its answer.
        dm_hci_read_remote_supported_features(&cm->dmVar.op_addr, nullptr);
        return;
    }
    auto *up = answer<CM_READ_REMOTE_EXT_FEATURES_CFM_T>(CM_READ_REMOTE_EXT_FEATURES_CFM);
    up->result = CM_RESULT_SUCCESS;
    up->page = in->page;
    up->max_page = in->max_page;
    memcpy(up->features, in->features, CM_FEATURE_BYTES);
    cmnBdAddrCopy(&up->bd_addr, &cm->dmVar.op_addr);
    finish(cm, up);
}

CmAclEntry *acl_entry(CmData *cm, const BdAddr *addr) {
    for (CmAclEntry &e : cm->aclVar) {
        // A zero address marks a free slot, and the test keeps a search for a zero address from
        // matching one.
        if (!cmnBdAddrIsZero(&e.bd_addr) && cmnBdAddrEq(&e.bd_addr, addr)) return &e;
    }
    return nullptr;
}

// This record can answer two requests, the plain read and the fallback of the extended read, and
// the gate's holder type decides which. The address must match op_addr as well, so features that
// arrive for another device do not complete the request.
void remote_features_answer(CmData *cm) {
    auto *in = current<DmRemoteFeaturesUp>(cm);
    const bool for_op = cm->dmVar.gate_busy && cmnBdAddrEq(&in->bd_addr, &cm->dmVar.op_addr);
    if (for_op && answers(cm, CM_READ_REMOTE_FEATURES_REQ)) {
        CmAclEntry *e = acl_entry(cm, &in->bd_addr);
        // The link may have gone down since the request, in which case there is no entry to store
        // into and only the gate is released.
        if (in->status == 0 && e != nullptr) {
            memcpy(e->remote_features, in->features, CM_FEATURE_BYTES);
        }
        // Does by hand what finish() does, because there is no confirmation to send.
        cm->dmVar.requester_queue = CM_NO_QUEUE;
        cmReleaseDmGate();
    } else if (for_op && answers(cm, CM_READ_REMOTE_EXT_FEATURES_REQ)) {
        auto *up = answer<CM_READ_REMOTE_EXT_FEATURES_CFM_T>(CM_READ_REMOTE_EXT_FEATURES_CFM);
        up->result = cmMapResult(CM_READ_REMOTE_EXT_FEATURES_CFM, in->status);
        // The fallback read returns the basic features, which are page 0 of the extended ones.
        up->page = 0;
        if (in->status == 0) memcpy(up->features, in->features, CM_FEATURE_BYTES);
        cmnBdAddrCopy(&up->bd_addr, &cm->dmVar.op_addr);
        finish(cm, up);
    } else {
        drop_stray("remote features", 0x042A);
    }
}

void afh_class_answer(CmData *cm) {
    if (!answers(cm, CM_SET_AFH_CHANNEL_CLASS_REQ)) return drop_stray("AFH class", 0x7807);
    send_result(cm, CM_SET_AFH_CHANNEL_CLASS_CFM, current<DmStatusUp>(cm)->status);
}

void afh_mode_read_answer(CmData *cm) {
    if (!answers(cm, CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_REQ)) return drop_stray("AFH mode", 0x780E);
    auto *in = current<DmStatusValueUp>(cm);
    auto *up = answer<CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_CFM_T>(CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_CFM);
    up->result = cmMapResult(CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_CFM, in->status);
    // A failed read reports mode 0, not whatever byte the answer holds.
    up->mode = in->status == 0 ? in->value : 0;
    finish(cm, up);
}

void afh_mode_write_answer(CmData *cm) {
    if (!answers(cm, CM_WRITE_AFH_CHANNEL_ASSESSMENT_MODE_REQ)) return drop_stray("AFH mode", 0x780F);
    send_result(cm, CM_WRITE_AFH_CHANNEL_ASSESSMENT_MODE_CFM, current<DmStatusUp>(cm)->status);
}

void local_ext_features_answer(CmData *cm) {
    if (!answers(cm, CM_READ_LOCAL_EXT_FEATURES_REQ)) return drop_stray("local ext features", 0x7810);
    auto *in = current<DmLocalExtFeaturesUp>(cm);
    auto *up = answer<CM_READ_LOCAL_EXT_FEATURES_CFM_T>(CM_READ_LOCAL_EXT_FEATURES_CFM);
    up->result = cmMapResult(CM_READ_LOCAL_EXT_FEATURES_CFM, in->status);
    // Page numbers and features are copied only on success; a failed read carries its mapped
    // result alone.
    if (in->status == 0) {
        up->page = in->page;
        up->max_page = in->max_page;
        memcpy(up->features, in->features, CM_FEATURE_BYTES);
    }
    finish(cm, up);
}

void afh_map_answer(CmData *cm) {
    if (!answers(cm, CM_READ_AFH_CHANNEL_MAP_REQ)) return drop_stray("AFH map", 0x7811);
    auto *in = current<DmAfhMapUp>(cm);
    auto *up = answer<CM_READ_AFH_CHANNEL_MAP_CFM_T>(CM_READ_AFH_CHANNEL_MAP_CFM);
    up->result = cmMapResult(CM_READ_AFH_CHANNEL_MAP_CFM, in->status);
    // On failure the mode and map are not taken from the answer, so the requester has to check the
    // result before using them.
    if (in->status == 0) {
        up->mode = in->mode;
        memcpy(up->map, in->map, CM_AFH_MAP_BYTES);
    }
    cmnBdAddrCopy(&up->bd_addr, &cm->dmVar.op_addr);
    finish(cm, up);
}

void clock_answer(CmData *cm) {
    if (!answers(cm, CM_READ_CLOCK_REQ)) return drop_stray("clock", 0x7812);
    auto *in = current<DmClockUp>(cm);
    auto *up = answer<CM_READ_CLOCK_CFM_T>(CM_READ_CLOCK_CFM);
    up->result = cmMapResult(CM_READ_CLOCK_CFM, in->status);
    // Clock and accuracy are valid only with a success result; the address is filled in either
    // way.
    if (in->status == 0) {
        up->clock = in->clock;
        up->accuracy = in->accuracy;
    }
    cmnBdAddrCopy(&up->bd_addr, &cm->dmVar.op_addr);
    finish(cm, up);
}

void local_features_answer(CmData *cm) {
    auto *in = current<DmLocalFeaturesUp>(cm);
    // Accepted at any time, since it completes no request and touches no gate. A failed read keeps
    // the features stored before.
    if (in->status == 0) memcpy(cm->dmVar.local_features, in->features, CM_FEATURE_BYTES);
}

void rfc_init_cfm(CmData *cm) {
    if (cm->globalState == CM_GLOBAL_STARTUP_S) {
        // Its confirmation, 0x7C0B, is what ends start-up in sync_register_cfm. Outside start-up
        // an RFCOMM confirmation has no effect here.
        dm_sync_register(CM_QUEUE, 0);
    }
}

// A request that issues a command needs a partner in kDmUpRows whose handler passes this same
// request type to answers(); without it the gate would stay held.
constexpr CmHandlerRow kRequestRows[] = {
    {CM_SET_LOCAL_NAME_REQ, set_local_name_req},
    {CM_WRITE_PAGE_TIMEOUT_REQ, write_page_timeout_req},
    {CM_READ_TX_POWER_LEVEL_REQ, read_tx_power_level_req},
    {CM_READ_LINK_QUALITY_REQ, read_link_quality_req},
    {CM_READ_RSSI_REQ, read_rssi_req},
    {CM_READ_REMOTE_EXT_FEATURES_REQ, read_remote_ext_features_req},
    {CM_SET_AFH_CHANNEL_CLASS_REQ, set_afh_channel_class_req},
    {CM_READ_AFH_CHANNEL_ASSESSMENT_MODE_REQ, read_afh_assessment_mode_req},
    {CM_WRITE_AFH_CHANNEL_ASSESSMENT_MODE_REQ, write_afh_assessment_mode_req},
    {CM_READ_LOCAL_EXT_FEATURES_REQ, read_local_ext_features_req},
    {CM_READ_AFH_CHANNEL_MAP_REQ, read_afh_channel_map_req},
    {CM_READ_CLOCK_REQ, read_clock_req},
    {CM_READ_LOCAL_VERSION_REQ, read_local_version_req},
    {CM_WRITE_PAGESCAN_ACTIVITY_REQ, write_pagescan_activity_req},
    {CM_WRITE_PAGESCAN_TYPE_REQ, write_pagescan_type_req},
    {CM_WRITE_INQUIRYSCAN_ACTIVITY_REQ, write_inquiryscan_activity_req},
    {CM_WRITE_INQUIRYSCAN_TYPE_REQ, write_inquiryscan_type_req},
    {CM_READ_REMOTE_FEATURES_REQ, read_remote_features_req},
    {CM_BNEP_REGISTER_REQ, bnep_register_request},
};

// Keyed by the device manager's answer type. One row serves both start-up and requests where a
// command is used by both, and the handler picks the path from the global state.
constexpr CmHandlerRow kDmUpRows[] = {
    {0x0001, register_cfm},
    {0x0003, bt_version_answer},
    {0x042A, remote_features_answer},
    {0x0C4A, local_name_written},
    {0x0C4F, page_timeout_answer},
    {0x0C53, pagescan_activity_answer},
    {0x0C55, inquiryscan_activity_answer},
    {0x0C62, tx_power_answer},
    {0x100B, local_version_answer},
    {0x100C, local_features_answer},
    {0x1409, link_quality_answer},
    {0x140A, rssi_answer},
    {0x7802, remote_ext_features_answer},
    {0x7807, afh_class_answer},
    {0x7809, inquiryscan_type_answer},
    {0x780B, inquiry_mode_answer},
    {0x780D, pagescan_type_answer},
    {0x780E, afh_mode_read_answer},
    {0x780F, afh_mode_write_answer},
    {0x7810, local_ext_features_answer},
    {0x7811, afh_map_answer},
    {0x7812, clock_answer},
    {0x7C0B, sync_register_cfm},
};

constexpr CmHandlerRow kRfcUpRows[] = {
    {RFC_INIT_CFM, rfc_init_cfm},
};

}  // namespace

// Status 0 is a success even for an answer type without a row. Otherwise the type's own pairs are
// searched: for CM_WRITE_PAGE_TIMEOUT_CFM status 12 gives 20, while 33 is not listed there and
// gives 31.
extern "C" uint8_t cmMapResult(uint16_t answer_type, uint8_t status) {
    if (status == 0) {
        return CM_RESULT_SUCCESS;
    }
    for (const ResultMap &m : kResultMaps) {
        if (m.answer != answer_type) continue;
        for (uint8_t i = 0; i < m.count; i++) {
            if (m.pairs[i].status == status) return m.pairs[i].result;
        }
        break;
    }
    return CM_RESULT_OTHER_ERROR;
}

// The returned rows point into a constant table that lives as long as the program, so the caller
// may keep them and must not free them.
extern "C" CmHandlerRows cmLinkRequestRows(void) {
    return CmHandlerRows{kRequestRows, sizeof kRequestRows / sizeof kRequestRows[0]};
}

extern "C" CmHandlerRows cmLinkRequestDmUpRows(void) {
    return CmHandlerRows{kDmUpRows, sizeof kDmUpRows / sizeof kDmUpRows[0]};
}

extern "C" CmHandlerRows cmLinkRequestRfcUpRows(void) {
    return CmHandlerRows{kRfcUpRows, sizeof kRfcUpRows / sizeof kRfcUpRows[0]};
}

// Starts the scan part of start-up. Version 4 and later go through page timeout, page-scan
// activity, inquiry-scan type, inquiry mode, host version, page-scan type and the local name;
// versions 2 and 3 skip the host version and the name; versions 0 and 1 go from the page-scan
// activity straight to the inquiry-scan activity. The phase is set before the first write because
// in_startup() needs it to recognise the answer.
extern "C" void cmScanChainStart(CmData *cm) {
    cm->startup_phase = CM_STARTUP_SCAN_CHAIN;
    // Stops the vendor query's timer so that it cannot fire while the chain is running.
    if (cm->vendor_query_timer != 0) {
        sched_timer_cancel(cm->vendor_query_timer, nullptr, nullptr);
        cm->vendor_query_timer = 0;
    }
    dm_hci_write_page_timeout(CM_STARTUP_PAGE_TIMEOUT, nullptr);
}

extern "C" void cmStartupWriteInquiryScanActivity(CmData *cm) {
    dm_hci_write_inquiryscan_activity(cm->dmVar.inquiryscan_activity.interval,
                                      cm->dmVar.inquiryscan_activity.window, nullptr);
}

extern "C" void cmEventFilterCapacityAnswer(CmData *cm, const CmVendorMessage *m) {
    const uint16_t request = cm->dmVar.filter_request_type;
    // The answer is wanted only while a filter request waits and the table does not exist yet. The
    // range test relies on the filter request types being consecutive, with the address filter
    // first and the clear request last.
    if (request < CM_SET_EVENT_FILTER_BDADDR_REQ || request > CM_CLEAR_EVENT_FILTER_REQ ||
        cm->dmVar.filter_table != nullptr) {
        drop_stray("filter capacity", CM_HCI_PASSTHROUGH_CFM);
        return;
    }
    // payload: the 244 word, then the capacity word
    const uint8_t capacity =
        m != nullptr && m->status == 0 && m->payload_bytes >= 4 ? m->payload[2] : 0;
    if (capacity > 0) {
        cm->dmVar.filter_capacity = capacity;
        // Zeroed memory matters here, because a first byte of 0 marks a free entry.
        cm->dmVar.filter_table =
            static_cast<uint8_t *>(sched_zalloc(capacity * CM_EVENT_FILTER_ENTRY_BYTES));
        // Resumes the waiting request. The gate is still held and requester_queue still set, so
        // the answer can find its way back.
        cmEventFilterContinue(cm);
        return;
    }
    cm->dmVar.filter_request_type = 0;
    // Requests and confirmations are numbered in the same order, so the distance from the first
    // request gives the confirmation: a request two places after it gets the confirmation two
    // places after CM_SET_EVENT_FILTER_BDADDR_CFM.
    auto *up = answer<CM_RESULT_CFM_T>(static_cast<uint16_t>(CM_SET_EVENT_FILTER_BDADDR_CFM +
                                                             (request - CM_SET_EVENT_FILTER_BDADDR_REQ)));
    up->result = CM_RESULT_OTHER_ERROR;
    finish(cm, up);
}

// Ends a filter command. If a filter request is pending, a successful one is noted in the table
// and its requester is answered; the gate is released in either case and the working fields are
// reset.
extern "C" void cmEventFilterCompleteHandler(CmData *cm) {
    const uint8_t status = current<DmStatusUp>(cm)->status;
    const uint16_t request = cm->dmVar.filter_request_type;
    if (request >= CM_SET_EVENT_FILTER_BDADDR_REQ && request <= CM_CLEAR_EVENT_FILTER_REQ) {
        if (status == 0 && request != CM_CLEAR_EVENT_FILTER_REQ && cm->dmVar.filter_table != nullptr) {
            for (uint32_t i = 0; i < cm->dmVar.filter_capacity; i++) {
                uint8_t *entry = cm->dmVar.filter_table + i * CM_EVENT_FILTER_ENTRY_BYTES;
                // Byte 0 is the filter type and doubles as the in-use mark; byte 1 is the
                // condition type and the condition follows from byte 2. The first free entry is
                // taken. When none is free nothing is noted, yet the requester still gets the
                // success result.
                if (entry[0] == 0) {
                    entry[0] = cm->dmVar.filter_type;
                    entry[1] = cm->dmVar.filter_condition_type;
                    memcpy(entry + 2, cm->dmVar.filter_condition, sizeof cm->dmVar.filter_condition);
                    break;
                }
            }
        }
        auto *up = answer<CM_RESULT_CFM_T>(static_cast<uint16_t>(CM_SET_EVENT_FILTER_BDADDR_CFM +
                                                                 (request - CM_SET_EVENT_FILTER_BDADDR_REQ)));
        // Uses the type that cmUpAlloc has put into the record, so the map always fits the
        // confirmation being sent.
        up->result = cmMapResult(up->type, status);
        cmSendUp(cm->dmVar.requester_queue, up);
        cm->dmVar.requester_queue = CM_NO_QUEUE;
    }
    cmReleaseDmGate();
    cm->dmVar.filter_request_type = 0;
    cm->dmVar.filter_type = 0;
    cm->dmVar.filter_condition_type = 0;
    // Wiped in full, so that a shorter condition in the next request does not carry bytes of this
    // one.
    memset(cm->dmVar.filter_condition, 0, sizeof cm->dmVar.filter_condition);
}

