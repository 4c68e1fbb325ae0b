// SC requests by main state (the state-handler table), the settings and
// device-record requests served in every state, and the connection
// manager's and device search's answers.
#include <android/log.h>
#include <string.h>

#include "cm_prim.h"
#include "cm_sc_prim.h"
#include "sc_db.h"
#include "sc_task.h"
#include "sd_prim.h"

namespace {

// Decides what becomes of each request and upstream answer, given the main state. scRequestHandler
// uses the message type as a row number in kRequests and the state as a bit: the row's handler
// runs, the message is postponed, or nothing happens and the task frees it. The small handlers
// here copy what they need into the instance or the device database, and longer procedures are
// entered through the same table. Outgoing messages are zero-filled records made by up and handed
// over with sched_post.
constexpr const char *kModule = "drivers/profile_managers/security_controller/code/sc_register";

template <typename T>
const T *msg(const ScInstance *sc) {
    return static_cast<const T *>(sc->current);
}

uint16_t type_of(const ScInstance *sc) { return static_cast<const Primitive *>(sc->current)->type; }

// Fields the caller leaves unset read as zero, because the allocation is cleared.
template <typename T>
T *up(uint16_t type) {
    auto *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    p->type = type;
    return p;
}

void set_security_mode_req(ScInstance *sc) {
    auto *r = msg<SC_SET_SECURITY_MODE_REQ_T>(sc);
    // The request is freed once this handler has returned, so the queue to answer must be copied
    // into the instance. The pending state set below makes bond, debond, encrypt and other
    // idle-only requests wait.
    sc->requester = r->queue;
    sc->pending_op = SC_PENDING_SECURITY_MODE;
    sc->security_mode = static_cast<uint8_t>(r->mode);
    SC_SET_STATE(kModule, sc->state, SC_ST_PENDING);
    CmSmSetSecModeReqSend(sc->security_mode, sc->mode3_encryption);
}

void activate_req(ScInstance *sc) { sc->user_queue = msg<SC_QUEUE_REQ_T>(sc)->queue; }

void set_trust_req(ScInstance *sc) {
    auto *r = msg<SC_SET_TRUST_REQ_T>(sc);
    ScDbRecord rec;
    // An unknown address, or a record whose valid field is not 1, ends the request without an
    // indication.
    if (!scDbRead(&r->bd_addr, &rec) || rec.valid != 1) return;
    rec.trusted = r->trusted != 0;
    scDbWrite(&r->bd_addr, &rec);
    auto *ind = up<SC_ADDR_U32_T>(SC_TRUST_UPDATE_IND);
    ind->bd_addr = r->bd_addr;
    ind->value = rec.trusted;
    sched_post(SD_QUEUE, SC_PRIM, ind);
}

ScDeviceRecord device_record(const ScDbRecord &rec) {
    ScDeviceRecord d;
    // Cleared first, so that a field not set below reads as zero rather than as stack contents.
    memset(&d, 0, sizeof d);
    d.bd_addr = BdAddr{rec.lap, rec.uap, rec.nap};
    memcpy(d.name, rec.name, sizeof d.name);
    // The last byte is overwritten: a name that fills the array loses one character but is
    // terminated.
    d.name[sizeof d.name - 1] = '\0';
    d.cod = rec.cod;
    memcpy(d.known_services, rec.known_services, sizeof d.known_services);
    d.trusted = rec.trusted;
    return d;
}

// Walks the database once and sends the valid records in batches, the last partial one with the
// confirmation. With room for 2 records and 5 valid ones, two indications carry 2 each, and the
// confirmation has total 5 and count 1. With 4 valid ones the confirmation has total 4, count 0
// and a null records pointer.
void read_device_list_req(ScInstance *sc) {
    auto *r = msg<SC_READ_DEVICE_LIST_REQ_T>(sc);
    uint32_t per_batch = r->batch_bytes / sizeof(ScDeviceRecord);
    // With zero per batch, count would already be past the limit after its first increment, no
    // batch would be sent and the writes would run beyond the allocation.
    if (per_batch == 0) per_batch = 1;
    ScDeviceRecord *batch = nullptr;
    uint32_t count = 0;
    uint32_t total = 0;
    ScDbRecord rec;
    for (bool more = scDbReadFirst(&rec); more; more = scDbReadNext(&rec)) {
        if (rec.valid != 1) continue;
        // Allocated when a valid record is at hand, so an empty database or an exact multiple of
        // the batch size leaves no unused array.
        if (batch == nullptr) {
            batch = static_cast<ScDeviceRecord *>(sched_zalloc(per_batch * sizeof(ScDeviceRecord)));
        }
        batch[count++] = device_record(rec);
        total++;
        if (count == per_batch) {
            auto *ind = up<SC_DEVICE_LIST_IND_T>(SC_DEVICE_LIST_IND);
            ind->count = count;
            ind->records = batch;
            sched_post(r->queue, SC_PRIM, ind);
            // The posted indication now carries this array. Dropping the pointer makes the next
            // record start a fresh one instead of writing into a message already sent.
            batch = nullptr;
            count = 0;
        }
    }
    auto *cfm = up<SC_DEVICE_LIST_CFM_T>(SC_DEVICE_LIST_CFM);
    cfm->total = total;
    cfm->count = count;
    cfm->records = batch;
    sched_post(r->queue, SC_PRIM, cfm);
}

// Only a bonded device's record is updated: a record written without a
// key would answer the next key request with sixteen zero bytes.
void update_device_req(ScInstance *sc) {
    auto *r = msg<SC_UPDATE_DEVICE_REQ_T>(sc);
    // The stored record is read, altered and written back whole, so fields the request does not
    // carry keep their values.
    ScDbRecord rec;
    if (!scDbRead(&r->bd_addr, &rec) || rec.valid != 1) return;
    memcpy(rec.name, r->name, sizeof rec.name);
    rec.name[sizeof rec.name - 1] = '\0';
    rec.cod = r->cod;
    memcpy(rec.known_services, r->known_services, sizeof rec.known_services);
    rec.trusted = r->trusted != 0;
    scDbWrite(&r->bd_addr, &rec);
}

void set_io_capability_req(ScInstance *sc) {
    const uint8_t v = msg<SC_U8_REQ_T>(sc)->value;
    // A value above 3 is ignored and the earlier setting stays; scInit starts it at 1.
    if (v <= 3) sc->local_io_cap = v;
}

void set_auth_requirements_req(ScInstance *sc) {
    const uint8_t v = msg<SC_U8_REQ_T>(sc)->value;
    // Accepts 0 to 5; anything higher leaves the setting alone, which is 4 after scInit.
    if (v <= 5) sc->local_auth_req = v;
}

void remote_oob_data_req(ScInstance *sc) {
    auto *r = msg<SC_REMOTE_OOB_DATA_REQ_T>(sc);
    // There is one slot, so data for a second address replaces the first. scReset wipes it after
    // an out-of-band pairing with this same address.
    sc->oob_addr = r->bd_addr;
    memcpy(sc->oob_hash, r->hash, sizeof sc->oob_hash);
    memcpy(sc->oob_rand, r->rand, sizeof sc->oob_rand);
}

void set_pairing_questions_req(ScInstance *sc) {
    sc->bondable_flags = msg<SC_SET_PAIRING_QUESTIONS_REQ_T>(sc)->bondable_flags;
}

// The trigger message has no content to act on; next_message does the replay itself, before it
// fetches from the task's queue.
void nothing(ScInstance *) {}

constexpr uint16_t bit(int state) { return static_cast<uint16_t>(1u << state); }
// With 10 states this is 0x3FF, one bit for each of the states 0 to 9.
constexpr uint16_t kAll = (1u << SC_STATES) - 1;
constexpr uint16_t kIdle = bit(SC_ST_IDLE);
constexpr uint16_t kNotNull = kAll & ~bit(SC_ST_NULL);
// States 2, 3, 4, 6, 7 and 9, which gives 0x2DC. The rows for the user's answers have no waiting
// states, so an answer that comes while idle or pending is dropped, not kept for a later
// procedure.
constexpr uint16_t kQuestions = bit(SC_ST_LOCAL_POST_LISBON_BONDING) | bit(SC_ST_LOCAL_PRE_LISBON_BONDING) |
                                bit(SC_ST_REMOTE_BONDING) | bit(SC_ST_AUTHENTICATE) | bit(SC_ST_ENCRYPT) |
                                bit(SC_ST_REBOND);

using Handler = void (*)(ScInstance *);
// serves is tested before waits; a state found in neither mask drops the request without a reply.
struct RequestRow {
    Handler handler;
    uint16_t serves;  // states that serve it
    uint16_t waits;   // states where it is postponed until idle
};

// The row number is the request type, so a row inserted in the middle would shift the types after
// it. Example: request 5 in state 7 tests bit 0x080, which is not in serves (0x002) but is in
// waits (0x3FD), so it is postponed.
constexpr RequestRow kRequests[SC_REQUEST_TYPES] = {
    {scRegisterReq, kAll, 0},                                                         // 0
    {scBondReq, kIdle, kAll & ~kIdle},                                                // 1
    {scDebondReq, kIdle, kAll & ~kIdle},                                              // 2
    {scPasskeyRes, kQuestions, 0},                                                    // 3
    {set_security_mode_req, kIdle, kAll & ~kIdle},                                    // 4
    {scEncryptReq, kIdle, kAll & ~kIdle},                                             // 5
    {scAuthoriseRes, bit(SC_ST_AUTHORISATION), 0},                                    // 6
    {scUnregisterReq, kNotNull, bit(SC_ST_NULL)},                                     // 7
    {activate_req, kAll, 0},                                                          // 8
    {set_trust_req, kAll, 0},                                                         // 9
    {read_device_list_req, kAll, 0},                                                  // 10
    {update_device_req, kAll, 0},                                                     // 11
    {scCancelBondReq, kNotNull & ~bit(SC_ST_REBOND), bit(SC_ST_NULL)},                // 12
    {scAuthenticateReq, kIdle, kAll & ~kIdle},                                        // 13
    {set_io_capability_req, kAll, 0},                                                 // 14
    {scSspPasskeyRes, kQuestions, 0},                                                 // 15
    {scSspNotificationRes, kQuestions, 0},                                            // 16
    {scSspCompareRes, kQuestions, 0},                                                 // 17
    {scSspJustworksRes, kQuestions, 0},                                               // 18
    {scSspKeypressReq, kQuestions, 0},                                                // 19
    {scSetBondableModeReq, bit(SC_ST_NULL) | kIdle, kAll & ~(bit(SC_ST_NULL) | kIdle)},  // 20
    {scReadLocalOobDataReq, kIdle, kAll & ~kIdle},                                    // 21
    {remote_oob_data_req, kAll, 0},                                                   // 22
    {set_auth_requirements_req, kAll, 0},                                             // 23
    {scRebondRes, bit(SC_ST_REBOND), 0},                                              // 24
    {set_pairing_questions_req, kAll, 0},                                             // 25
    {scSspPairingRes, kQuestions & ~bit(SC_ST_LOCAL_PRE_LISBON_BONDING), 0},          // 26
    {nothing, kAll, 0},                                                               // 27 replay trigger
};

// States whose procedure may be waiting for the peer's name.
constexpr uint16_t kNameStates = kQuestions | bit(SC_ST_AUTHORISATION);

}  // namespace

extern "C" void scRequestHandler(ScInstance *sc) {
    const uint16_t t = type_of(sc);
    // Protects the table index and the shift in bit; a type or state out of range is dropped.
    if (t >= SC_REQUEST_TYPES || sc->state >= SC_STATES) return;
    const RequestRow &row = kRequests[t];
    if (row.serves & bit(sc->state)) {
        row.handler(sc);
    } else if (row.waits & bit(sc->state)) {
        // scPostpone takes the message over and clears sc->current, so nothing may read it after
        // this call.
        scPostpone(sc);
    }
}

// Most branches test the state as well as the type; an answer that comes in another state matches
// none of them and is freed by scHandler. The repair indication is passed on whatever the state.
extern "C" void scCmUpstreamHandler(ScInstance *sc) {
    const uint16_t t = type_of(sc);
    if (t == CM_READ_LOCAL_VERSION_CFM && sc->state == SC_ST_NULL) {
        scNullLocalVersionCfm(sc);
    } else if (t == CM_READ_LOCAL_BD_ADDR_CFM && sc->state == SC_ST_NULL) {
        scNullLocalAddrCfm(sc);
    } else if (t == CM_SSP_REPAIR_IND) {
        scRepairInd(sc);
    } else if (t == CM_READ_REMOTE_NAME_CFM && (kNameStates & bit(sc->state))) {
        scUiCmNameCfm(sc);
    } else if (t == CM_SM_KEY_MISSING_IND && sc->state == SC_ST_REMOTE_BONDING) {
        scRemoteLinkLost(sc, &msg<CM_SM_KEY_MISSING_IND_T>(sc)->bd_addr);
    }
}

// The name may come from here or from the connection manager, so both handlers test the same
// kNameStates mask; a name that arrives after the procedure has ended goes nowhere.
extern "C" void scSdUpstreamHandler(ScInstance *sc) {
    if (type_of(sc) == SD_READ_REMOTE_NAME_CFM && (kNameStates & bit(sc->state))) scUiSdNameCfm(sc);
}

extern "C" void scSendBondCfm(QueueId queue, uint16_t result, uint32_t cod, const BdAddr *addr, uint32_t add_device) {
    auto *c = up<SC_BOND_CFM_T>(SC_BOND_CFM);
    c->result = result;
    c->cod = cod;
    c->bd_addr = *addr;
    c->flag = add_device;
    sched_post(queue, SC_PRIM, c);
}

// Uses the same record as the confirmation, so the type is what tells the two apart.
extern "C" void scSendBondInd(QueueId queue, uint16_t result, uint32_t cod, const BdAddr *addr, uint32_t flag) {
    auto *c = up<SC_BOND_CFM_T>(SC_BOND_IND);
    c->result = result;
    c->cod = cod;
    c->bd_addr = *addr;
    c->flag = flag;
    sched_post(queue, SC_PRIM, c);
}

extern "C" void scSendDebondCfm(QueueId queue, uint16_t result, const BdAddr *addr) {
    auto *c = up<SC_RESULT_ADDR_T>(SC_DEBOND_CFM);
    c->result = result;
    c->bd_addr = *addr;
    sched_post(queue, SC_PRIM, c);
}
