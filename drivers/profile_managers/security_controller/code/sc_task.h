#pragma once
// The security controller's task: its one instance, main and sub-states,
// the state setter, the postponed and awaited messages, the service-security
// table, and the entry points the handler families share. Scheduler thread
// only.

#include <stdint.h>

#include "cmn.h"
#include "save_queue.h"
#include "sc_db.h"
#include "sc_prim.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

enum ScMainState {
    SC_ST_NULL = 0,
    SC_ST_IDLE = 1,
    SC_ST_LOCAL_POST_LISBON_BONDING = 2,
    SC_ST_LOCAL_PRE_LISBON_BONDING = 3,
    SC_ST_REMOTE_BONDING = 4,
    SC_ST_AUTHORISATION = 5,
    SC_ST_AUTHENTICATE = 6,
    SC_ST_ENCRYPT = 7,
    SC_ST_PENDING = 8,
    SC_ST_REBOND = 9,
    SC_STATES = 10,
};

enum ScMsgType {
    MSG_TYPE_NONE = 0,
    MSG_TYPE_AUTHORISE = 1,
    MSG_TYPE_JUSTWORKS = 2,
    MSG_TYPE_COMPARE = 3,
    MSG_TYPE_PASSKEY = 4,
    MSG_TYPE_NOTIFICATION = 5,
    MSG_TYPE_LEGACY = 6,
    MSG_TYPE_REBOND = 7,
    MSG_TYPE_IO_CAPS = 8,
    MSG_TYPE_OOB = 9,
};

enum { SC_IDLE = 0, SC_ACTIVE = 1, SC_CANCELLED = 2 };
enum { UI_IDLE = 0, UI_READ_DEV = 1, UI_RNR = 2, UI_COMPLETE = 3, UI_CANCELLED = 4 };
enum {
    DM_IDLE = 0,
    DM_PENDING = 1,
    DM_CONNECTING = 2,
    DM_IO_CAPS_RECV = 3,
    DM_AUTHEN_RECV = 4,
    DM_AUTHEN_RESP = 5,
    DM_BOND_COMPLETE = 6,
};
enum { APP_IDLE = 0, APP_RESPOND = 1, APP_RESPONDED = 2 };
enum { SC_PROC_NONE = 0, SC_PROC_LOCAL_BOND = 1, SC_PROC_REMOTE_BOND = 2, SC_PROC_AUTHENTICATE = 3,
       SC_PROC_ENCRYPT = 4, SC_PROC_REBOND = 5 };
enum ScPendingOp { SC_PENDING_NONE = 0, SC_PENDING_SECURITY_MODE = 1, SC_PENDING_DEBOND = 2,
                   SC_PENDING_LOCAL_OOB = 3 };

// Bond results of SC_BOND_CFM and SC_BOND_IND.
enum { SC_BOND_SUCCESS = 0, SC_BOND_FAILED = 2, SC_BOND_CANCELLED = 61 };

#define SC_UI_TIMEOUT_US 28000000u
#define SC_PIN_GUARD_US 30000000u
#define SC_KEY_MISSING_RECONNECT_US 3000000u

#define SC_CONNECTED_MAX 10
#define SC_SECURITY_CHUNK_ENTRIES 20

typedef struct ScSecurityEntry {
    uint8_t in_use;
    uint16_t service_id;
    uint32_t channel;
} ScSecurityEntry;

typedef struct ScSecurityChunk {
    uint16_t in_use;
    struct ScSecurityChunk *next;
    ScSecurityEntry entries[SC_SECURITY_CHUNK_ENTRIES];
} ScSecurityChunk;

// An answer a procedure waits for; stale once its procedure has ended.
typedef struct ScWaitMarker {
    uint16_t primitive_type;
    uint8_t stale;
} ScWaitMarker;

typedef struct ScInstance {
    QueueId requester;
    QueueId user_queue;
    uint8_t state;
    uint32_t bondable_flags;
    BdAddr local_addr;
    void *current;
    uint16_t current_class;
    SaveQueueChunk *pending;
    SaveQueueChunk *waiting;  // class and ScWaitMarker per entry
    uint8_t replay_posted;
    uint8_t msg_type;
    uint8_t mode3_encryption;
    uint8_t security_mode;
    uint8_t encrypt_mode;
    uint32_t ui_cod, ui_value;
    uint32_t authorise_protocol, authorise_channel;
    uint8_t authorise_incoming;
    uint32_t peer_cod;
    BdAddr peer_addr;
    char peer_name[SC_NAME_BYTES];
    uint8_t add_device, trusted, user_accepted;
    uint8_t key_level;
    BdAddr connected[SC_CONNECTED_MAX];
    uint8_t host_level;
    uint8_t local_io_cap;
    uint8_t remote_io_cap;
    uint8_t local_auth_req;
    uint32_t remote_auth_req;
    uint8_t procedure;
    uint8_t link_key[16];
    uint8_t key_type;
    uint8_t default_bondable, bondable;
    TimerId bondable_timer, ui_timer;
    uint8_t sc_state;
    uint8_t ui_state;
    uint8_t dm_state;
    uint8_t app_state;
    uint16_t dm_config[2];
    BdAddr oob_addr;
    uint8_t oob_hash[16], oob_rand[16];
    uint8_t remote_oob;
    uint32_t rebond_handle;  // the repair generation, whole
    // what SC_ST_PENDING waits for (ScPendingOp)
    uint8_t pending_op;
    uint8_t debond_all;
    // the passkey notification was put to the user (a cancel asks to detach)
    uint8_t notification_shown;
    TimerId guard_timer;
    // a phone that lost our key, reconnected for hands-free after a delay
    BdAddr key_missing_addr;
    TimerId key_missing_timer;
    // service-security lists: [0] every protocol but RFCOMM, [1] RFCOMM
    ScSecurityChunk *security[2];
} ScInstance;

// The running instance, null outside scInit..scDeinit.
extern ScInstance *scData;

// Stores value into the 8-bit state variable and returns it; the other
// arguments name the change for a trace.
uint8_t scSetState(const char *source_file, int line, uint8_t *state, const char *variable_name, uint8_t value,
                   const char *value_name);
uint8_t scSetMsgType(const char *source_file, int line, uint8_t *msg_type, const char *variable_name,
                     uint8_t value, const char *value_name);
#define SC_SET_STATE(module, var, value) scSetState(module, __LINE__, &(var), "&" #var, (value), #value)
#define SC_SET_MSG_TYPE(module, var, value) scSetMsgType(module, __LINE__, &(var), "&" #var, (value), #value)

// The service identifier registered for the channel, 0 when none.
uint16_t scSecurityLookup(uint32_t protocol, uint32_t channel);
// Chunks in the list of the protocol (RFCOMM = 1, every other = 0).
uint32_t scSecurityChunkCount(uint32_t protocol);

// Stops a timer that may be running and forgets it.
void scCancelTimer(TimerId *timer);
// Takes the first postponed message the test accepts out of the pending
// queue; null when none (the caller frees what it gets).
typedef bool (*ScPendingMatch)(uint16_t event_class, const void *message, const void *context);
void *scTakePending(ScInstance *sc, ScPendingMatch match, const void *context, uint16_t *event_class);

// Ends the running procedure: back to idle, late answers marked stale,
// postponed messages replayed.
void scReset(ScInstance *sc);
// Keeps the current message in the pending queue until the next reset.
void scPostpone(ScInstance *sc);
// Records that a procedure waits for an answer of this class and type; the
// step that consumes the answer removes the marker.
void scAwaitAnswer(ScInstance *sc, uint16_t event_class, uint16_t primitive_type);
void scAnswerArrived(ScInstance *sc, uint16_t event_class, uint16_t primitive_type);
uint32_t scWaitingCount(const ScInstance *sc);
uint32_t scPendingCount(const ScInstance *sc);

// Frees a message of any class the controller receives.
void scFreeMessage(uint16_t event_class, void *message);

// Handler families: one run per message class.
void scDmEventHandler(ScInstance *sc);       // DM_PRIM
void scRequestHandler(ScInstance *sc);       // SC_PRIM
void scCmUpstreamHandler(ScInstance *sc);    // CM_PRIM
void scSdUpstreamHandler(ScInstance *sc);    // SD_PRIM

// Start-up (SC_ST_NULL): the requests posted at init and the answers.
void scNullStart(ScInstance *sc);
void scNullLocalVersionCfm(ScInstance *sc);
void scNullLocalAddrCfm(ScInstance *sc);

// Service-security registration (request 0) and removal (request 7).
void scRegisterReq(ScInstance *sc);
void scUnregisterReq(ScInstance *sc);
void scSecurityClear(ScInstance *sc);

// ---- shared by the procedures ----

// The message being handled as a record of its kind, and its type.
#define SC_MSG(sc, T) (static_cast<const T *>((sc)->current))
uint16_t scCurrentType(const ScInstance *sc);
bool scIsPeer(const ScInstance *sc, const BdAddr *addr);
// A record of the address with a valid key.
bool scStoredRecord(const BdAddr *addr, ScDbRecord *rec);

void scSendBondCfm(QueueId queue, uint16_t result, uint32_t cod, const BdAddr *addr, uint32_t add_device);
void scSendBondInd(QueueId queue, uint16_t result, uint32_t cod, const BdAddr *addr, uint32_t flag);
void scSendDebondCfm(QueueId queue, uint16_t result, const BdAddr *addr);

// Device-manager cells: the stored-key answer, the negative reply of the
// event's kind, the step of the running procedure for its peer.
void scAnswerStoredKey(ScInstance *sc);
void scRefuse(ScInstance *sc);
void scPeerStep(ScInstance *sc);
// The normalised type of a notified key.
uint8_t scKeptKeyType(const ScInstance *sc, uint8_t notified);
// Debug keys are known to anyone: they are bonds only in debug mode.
bool scKeyStorable(const ScInstance *sc, uint8_t key_type);

// Bonding steps (local, remote, re-bond share them).
void scChooseQuestion(ScInstance *sc);
void scIoCapabilityReply(ScInstance *sc, bool without_mitm);
void scPeerPinRequest(ScInstance *sc);
void scPeerIoRequest(ScInstance *sc);
void scPeerIoResponse(ScInstance *sc);
void scPeerUserConfirmation(ScInstance *sc);
void scPeerPasskeyRequest(ScInstance *sc);
void scPeerPasskeyNotification(ScInstance *sc);
void scPeerPairingFinished(ScInstance *sc);
void scPeerKeyNotified(ScInstance *sc);
// The bond is complete at the device manager: store it when the user
// accepted, else fail it; then the reset.
void scConcludeBond(ScInstance *sc);
// Writes the bond (or drops it when the user did not add the device) and
// reports it; no reset.
bool scWriteBond(ScInstance *sc);
void scFailBond(ScInstance *sc, uint16_t result);
void scRefusePostponedAuthorise(ScInstance *sc, const BdAddr *addr);

// Answers of the user (requests 3, 15-18, 24, 26).
void scPasskeyRes(ScInstance *sc);
void scSspPasskeyRes(ScInstance *sc);
void scSspNotificationRes(ScInstance *sc);
void scSspCompareRes(ScInstance *sc);
void scSspJustworksRes(ScInstance *sc);
void scSspPairingRes(ScInstance *sc);
void scSspKeypressReq(ScInstance *sc);
void scJustworksAnswer(ScInstance *sc, bool accept);

// Local bonding.
void scBondReq(ScInstance *sc);
void scBondingCfm(ScInstance *sc);
void scCancelBondReq(ScInstance *sc);

// Remote bonding and the bondable modes.
void scRemotePinRequest(ScInstance *sc);
void scRemoteIoRequest(ScInstance *sc);
void scRemoteIoResponse(ScInstance *sc);
void scRemoteLinkLost(ScInstance *sc, const BdAddr *addr);
void scSetBondableModeReq(ScInstance *sc);
bool scPhonePairingAllowed(const ScInstance *sc, uint32_t remote_auth_req);
void scArmPinGuard(ScInstance *sc);

// Debonding.
void scDebondReq(ScInstance *sc);
void scDebondDeleteCfm(ScInstance *sc);
void scDebondRemoveCfm(ScInstance *sc);

// Re-bonding after the phone lost the key.
void scRepairInd(ScInstance *sc);
void scRebondRes(ScInstance *sc);
void scRebondStart(ScInstance *sc);

// Authentication, encryption, authorisation, out-of-band data.
void scAuthenticateReq(ScInstance *sc);
void scAuthenticateCfm(ScInstance *sc);
void scEncryptReq(ScInstance *sc);
void scEncryptAuthenticateCfm(ScInstance *sc);
void scEncryptCfm(ScInstance *sc);
void scEncryptBondAccepted(ScInstance *sc);
void scAuthoriseInd(ScInstance *sc);
void scAuthoriseRes(ScInstance *sc);
void scReadLocalOobDataReq(ScInstance *sc);
void scLocalOobCfm(ScInstance *sc);
bool scOobStoredFor(const ScInstance *sc, const BdAddr *addr);

// Asking the user: the name read first, then the indication, under the
// 28 s timer.
void scAskUser(ScInstance *sc, uint8_t msg_type);
void scUiSdNameCfm(ScInstance *sc);
void scUiCmNameCfm(ScInstance *sc);
// Stops a name read under way and the timer (a cancelled bond).
void scUiCancel(ScInstance *sc);
// TRUE when an answer to the question of this kind is awaited from the
// address; the timer stops and the answer is kept.
bool scTakeAnswer(ScInstance *sc, const BdAddr *addr, uint8_t msg_type, uint16_t accept, uint8_t trusted,
                  uint8_t add_device);
uint8_t scKeyLevel(const BdAddr *addr);

// Connected devices and the phone that lost its key.
void scKeyMissing(ScInstance *sc, const BdAddr *addr);

#ifdef __cplusplus
}
#endif
