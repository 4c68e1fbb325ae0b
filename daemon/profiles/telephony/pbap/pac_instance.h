#pragma once
// The phone-book client manager's instance and what its two halves (the
// task with the connection set-up in pac_manager.cpp, the OBEX session in
// pac_session.cpp) offer each other.

#include <stdint.h>

#include "obex_conn.h"
#include "obex_packet.h"
#include "pac_api.h"
#include "save_queue.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PAC_INACTIVITY_US 2000000u
#define PAC_ABORT_TIMEOUT_US 5000000u
#define PAC_ABORT_CFM_DELAY_US 1000000u
#define PAC_MAX_FRAME 1012u
#define PAC_MAX_PACKET_CAP 16384u
#define PAC_MIN_SERVER_PACKET 255u
#define PAC_PACKET_RESERVE 62u
#define PAC_RECORD_ATTEMPTS 10u      // registration tries before the manager gives up
#define PAC_EMPTY_CONTINUES_MAX 64u  // Continue answers without a body in a row

enum PacState {
    PAC_ST_UNREGISTERED = 0,
    PAC_ST_IDLE = 1,
    PAC_ST_CONNECTING = 2,
    PAC_ST_CONNECTED = 3,
    PAC_ST_DISCONNECTING = 4,
};

enum PacPhase {
    PAC_PHASE_NONE = 0,
    PAC_PHASE_SEARCH = 1,
    PAC_PHASE_RFCOMM = 2,
    PAC_PHASE_OBEX = 3,
    PAC_PHASE_CONNECTED = 4,
};

// The pending request's type names what an outstanding exchange answers.
#define PAC_PENDING_NONE 0xFFu

typedef struct PacPullConfirm {
    uint16_t phonebook_size;
    uint8_t new_missed_calls;
} PacPullConfirm;

typedef struct PacAbortState {
    uint8_t failure_seen;   // a non-success answer came
    uint8_t success_seen;
    uint8_t timer_armed;
    TimerId timer;          // 5 s without an answer closes the channel
    uint8_t waiting;        // not sent yet: another packet was out
    TimerId confirm_timer;  // the deferred PAC_ABORT_CFM
} PacAbortState;

typedef struct PAC_INSTANCE_T {
    uint32_t state;
    uint32_t phase;
    void *current_prim;  // freed by the handler loop unless a cell took it
    uint16_t answer_queue;
    BdAddr server;
    ObexConn obex;
    uint8_t local_channel;
    SaveQueueChunk *save_queue;
    uint8_t restore;
    uint8_t pending;  // request type being answered, PAC_PENDING_NONE
    uint32_t remote_handle;
    uint8_t authenticate;
    uint8_t nonce[OBEX_NONCE_BYTES];
    char password[PAC_PASSWORD_CHARS + 1];
    uint32_t connection_id;
    uint16_t packet_size;  // usable
    PacPullConfirm confirms[3];  // pull phone book, vCard listing, vCard entry
    uint8_t object_complete;
    uint8_t server_nonce[OBEX_NONCE_BYTES];
    uint8_t server_options;
    uint8_t answering_challenge;  // the CONNECT carries our answer
    uint8_t response_digest[OBEX_DIGEST_BYTES];
    uint8_t response_user[OBEX_USER_ID_BYTES];
    uint8_t response_user_length;
    TimerId inactivity_timer;
    uint8_t activity;
    PacAbortState abort;
    uint8_t link_mode;
    uint8_t cancel;
    uint8_t last_refusal;
    uint8_t was_connected;
    uint8_t empty_continues;
    uint8_t record_attempts;
    uint16_t security_out;
} PAC_INSTANCE_T;

extern PAC_INSTANCE_T *g_pac;

// ---- offered by the task half ----

void pacPostCm(void *request);
void pacPostUp(PAC_INSTANCE_T *pac, void *primitive);
void pacTakeCurrent(PAC_INSTANCE_T *pac);
// Asks the connection manager to close the RFCOMM channel; state 4.
void pacCloseChannel(PAC_INSTANCE_T *pac);
void pacConnectCfm(PAC_INSTANCE_T *pac, uint8_t result, uint16_t packet_size);
void pacCancelTimer(TimerId *timer);
void pacStartInactivity(PAC_INSTANCE_T *pac);

// ---- offered by the session half ----

// The OBEX CONNECT request (with our challenge and, after a challenge of the
// server, our answer).
void pacSendObexConnect(PAC_INSTANCE_T *pac);
// A whole OBEX packet of the server (owned) in state 2 or 3.
void pacConnectResponse(PAC_INSTANCE_T *pac, uint8_t *packet);
void pacSessionResponse(PAC_INSTANCE_T *pac, uint8_t *packet);
void pacAuthenticateRes(PAC_INSTANCE_T *pac, void *request);
// Requests 2 to 12 while connected.
void pacSessionRequest(PAC_INSTANCE_T *pac, void *request);
// CM_DATA_CFM: the next slice or a waiting abort.
void pacSessionDataSent(PAC_INSTANCE_T *pac);
// Clears what an exchange left behind (timers, pending, abort state).
void pacSessionReset(PAC_INSTANCE_T *pac);

#ifdef __cplusplus
}
#endif
