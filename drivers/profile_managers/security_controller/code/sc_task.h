#pragma once
// The security controller's task: its one instance, main and sub-states,
// the state setter, the postponed and awaited messages, the service-security
// table, and the entry points the handler families share. Scheduler thread
// only.

#include <stdint.h>

#include "cmn.h"
#include "save_queue.h"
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
    uint16_t rebond_handle;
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

#ifdef __cplusplus
}
#endif
