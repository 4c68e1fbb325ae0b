#pragma once
// The phone-book server manager's instance and what its halves (the task
// with the record and the channel in pas_manager.cpp, the OBEX session in
// pas_session.cpp) offer each other.

#include <stdint.h>

#include "obex_conn.h"
#include "obex_packet.h"
#include "pas_prim.h"
#include "save_queue.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PAS_MAX_FRAME 1012u
#define PAS_CLASS_OF_DEVICE 0x100000u
#define PAS_MIN_CLIENT_PACKET 255u
#define PAS_PACKET_CAP 16384u
#define PAS_PACKET_RESERVE 16u
#define PAS_RECORD_ATTEMPTS 10u  // registrations and removals tried before giving up

enum PasState {
    PAS_ST_UNREGISTERED = 0,
    PAS_ST_IDLE = 1,
    PAS_ST_REGISTERING = 2,
    PAS_ST_LISTENING = 3,
    PAS_ST_CHANNEL = 4,
    PAS_ST_CONNECTED = 5,
    PAS_ST_DEACTIVATING = 6,
};

// Nodes of the virtual folder tree.
enum PasFolder {
    PAS_FOLDER_ROOT = 1,
    PAS_FOLDER_TELECOM = 2,
    PAS_FOLDER_PB = 3,
    PAS_FOLDER_ICH = 4,
    PAS_FOLDER_OCH = 5,
    PAS_FOLDER_MCH = 6,
    PAS_FOLDER_CCH = 7,
};

typedef struct PAS_INSTANCE_T {
    uint32_t state;
    uint16_t answer_queue;
    void *current_prim;
    uint32_t record_handle;
    uint32_t connection_id;  // RFCOMM connection id << 24 | server channel
    ObexConn obex;
    uint8_t server_channel;  // reserved at init
    SaveQueueChunk *save_queue;
    uint8_t restore;
    BdAddr client;
    uint8_t connect_form;  // a CONNECT waits for its answer
    uint8_t client_challenged;
    uint8_t client_nonce[OBEX_NONCE_BYTES];
    uint8_t client_nonce_length;
    uint8_t client_options;
    uint8_t auth_required;
    uint8_t password[PAS_PASSWORD_BYTES];
    uint8_t password_length;
    uint8_t nonce[OBEX_NONCE_BYTES];
    uint8_t record_0311;
    uint8_t record_0314;
    uint8_t folder;
    uint8_t get_in_progress;
    uint8_t aborted;
    uint8_t success_after_pending;
    uint8_t authenticated;
    uint8_t has_pending_connect;
    PAS_CONNECT_RES_T pending_connect;
    uint8_t response_digest[OBEX_DIGEST_BYTES];
    uint8_t response_user[OBEX_USER_ID_BYTES];
    uint8_t response_user_length;
    uint8_t client_answered;  // our answer to the client's challenge is ready
    uint16_t client_max;
    uint8_t record_attempts;
    uint16_t security_in;
} PAS_INSTANCE_T;

extern PAS_INSTANCE_T *g_pas;

void pasPostCm(void *request);
void pasPostUp(PAS_INSTANCE_T *pas, void *primitive);
// A whole OBEX packet of the client (owned), in state 4 or 5.
void pasConnectRequest(PAS_INSTANCE_T *pas, uint8_t *packet);
void pasSessionRequest(PAS_INSTANCE_T *pas, uint8_t *packet);
// The application's answers (requests 2 to 15).
void pasApplicationAnswer(PAS_INSTANCE_T *pas, void *request);
void pasAuthenticateReq(PAS_INSTANCE_T *pas, void *request);
void pasSessionDataSent(PAS_INSTANCE_T *pas);
// Forgets the session: GET state, challenges, the pending connect answer.
void pasSessionReset(PAS_INSTANCE_T *pas);

#ifdef __cplusplus
}
#endif
