#pragma once
// Phone-book client primitives (class PAC_PRIM): the requests the
// phone-book task posts to PAC_QUEUE, the confirms and indications the
// client manager posts back to the connect request's answer queue, their
// builders and who frees what. Fields follow the type in order. A request's
// owned name or text becomes the manager's; an upstream primitive's packet
// or realm becomes the receiver's (PacFreeUpstreamPrim).

#include <stdint.h>

#include "cmn.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PAC_PASSWORD_CHARS 18u      // connect request: password text without terminator
#define PAC_AUTH_PASSWORD_BYTES 16u // authenticate response: password bytes
#define PAC_USER_ID_CHARS 21u       // authenticate response: user id without terminator
#define PAC_FILTER_BYTES 8u
#define PAC_STORAGE_SIM 1u          // pull storage: the SIM's phone book
#define PAC_LAST_REQUEST 14u
#define PAC_WAKE_UP 127u            // the manager's own wake-up; no other task sends it

enum PacPrimType {
    PAC_CONNECT_REQ = 0,
    PAC_AUTHENTICATE_RES = 1,
    PAC_PULL_PB_REQ = 2,
    PAC_PULL_PB_CONTINUE_REQ = 3,
    PAC_SET_FOLDER_REQ = 4,
    PAC_SET_BACK_FOLDER_REQ = 5,
    PAC_SET_ROOT_FOLDER_REQ = 6,
    PAC_PULL_VCARD_LIST_REQ = 7,
    PAC_PULL_VCARD_LIST_CONTINUE_REQ = 8,
    PAC_PULL_VCARD_ENTRY_REQ = 9,
    PAC_PULL_VCARD_ENTRY_CONTINUE_REQ = 10,
    PAC_ABORT_REQ = 11,
    PAC_DISCONNECT_REQ = 12,
    PAC_CANCEL_CONNECT_REQ = 13,
    PAC_SECURITY_OUT_REQ = 14,

    PAC_CONNECT_CFM = 0x80,
    PAC_AUTHENTICATE_IND = 0x81,
    PAC_PULL_PB_CFM = 0x82,
    PAC_PULL_PB_IND = 0x83,
    PAC_SET_FOLDER_CFM = 0x84,
    PAC_SET_BACK_FOLDER_CFM = 0x85,
    PAC_SET_ROOT_FOLDER_CFM = 0x86,
    PAC_PULL_VCARD_LIST_CFM = 0x87,
    PAC_PULL_VCARD_LIST_IND = 0x88,
    PAC_PULL_VCARD_ENTRY_CFM = 0x89,
    PAC_PULL_VCARD_ENTRY_IND = 0x8A,
    PAC_ABORT_CFM = 0x8B,
    PAC_DISCONNECT_IND = 0x8C,
    PAC_SECURITY_OUT_CFM = 0x8D,
};

// Results of the confirms: OBEX response codes without the final bit, and
// the manager's own.
enum PacResult {
    PAC_RESULT_SEARCH_OR_RFCOMM_FAILED = 1,
    PAC_RESULT_CONNECTION_LOST = 8,       // also: a saved connect cancelled
    PAC_RESULT_CANCELLED = 13,            // the connect was cancelled by request
    PAC_RESULT_CONTINUE = 0x10,
    PAC_RESULT_SUCCESS = 0x20,
    PAC_RESULT_UNAUTHORIZED = 0x41,       // authentication failed or refused
    PAC_RESULT_NOT_FOUND = 0x44,          // the pull carried no name
    PAC_RESULT_TOO_LARGE = 0x4D,          // over the usable packet size
};

// ---- requests ----

typedef struct PAC_TYPE_ONLY_T {  // continues, back and root folder, abort, cancel connect
    uint16_t type;
} PAC_TYPE_ONLY_T;

typedef struct PAC_CONNECT_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint16_t max_packet;
    BdAddr server;
    uint8_t authenticate;
    char password[PAC_PASSWORD_CHARS + 1];  // empty unless authenticate is set
} PAC_CONNECT_REQ_T;

typedef struct PAC_AUTHENTICATE_RES_T {
    uint16_t type;
    uint16_t password_length;
    uint8_t password[PAC_AUTH_PASSWORD_BYTES];
    char user_id[PAC_USER_ID_CHARS + 1];
} PAC_AUTHENTICATE_RES_T;

typedef struct PAC_PULL_PB_REQ_T {
    uint16_t type;
    uint16_t *name;  // owned 16-bit big-endian text with terminator; may be null
    uint16_t storage;
    uint8_t filter[PAC_FILTER_BYTES];  // least significant byte first
    uint8_t format;
    uint16_t max_list_count;
    uint16_t list_start_offset;
} PAC_PULL_PB_REQ_T;

typedef struct PAC_SET_FOLDER_REQ_T {
    uint16_t type;
    uint16_t *name;  // owned
} PAC_SET_FOLDER_REQ_T;

typedef struct PAC_PULL_VCARD_LIST_REQ_T {
    uint16_t type;
    uint16_t *name;  // owned folder name
    uint8_t order;
    char *search_value;  // owned, may be null
    uint8_t search_attribute;
    uint16_t max_list_count;
    uint16_t list_start_offset;
} PAC_PULL_VCARD_LIST_REQ_T;

typedef struct PAC_PULL_VCARD_ENTRY_REQ_T {
    uint16_t type;
    uint16_t *name;  // owned
    uint8_t filter[PAC_FILTER_BYTES];
    uint8_t format;
} PAC_PULL_VCARD_ENTRY_REQ_T;

typedef struct PAC_DISCONNECT_REQ_T {
    uint16_t type;
    uint16_t normal;  // 1: OBEX DISCONNECT first
} PAC_DISCONNECT_REQ_T;

typedef struct PAC_SECURITY_OUT_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint16_t setting;
} PAC_SECURITY_OUT_REQ_T;

// ---- upstream ----

typedef struct PAC_CONNECT_CFM_T {
    uint16_t type;
    uint8_t result;
    uint16_t packet_size;  // usable packet size, on success
} PAC_CONNECT_CFM_T;

typedef struct PAC_AUTHENTICATE_IND_T {
    uint16_t type;
    BdAddr server;
    uint8_t one;  // always 1
    uint16_t realm_length;
    uint8_t *realm;  // owned; null
} PAC_AUTHENTICATE_IND_T;

// PAC_PULL_PB_CFM and PAC_PULL_VCARD_LIST_CFM.
typedef struct PAC_PULL_CFM_T {
    uint16_t type;
    uint8_t response;
    uint16_t phonebook_size;   // PhonebookSize, else 0
    uint8_t new_missed_calls;  // NewMissedCalls, else 0
} PAC_PULL_CFM_T;

// PAC_PULL_PB_IND, PAC_PULL_VCARD_LIST_IND and PAC_PULL_VCARD_ENTRY_IND:
// a body part is the bytes at body_offset of packet, body_length long.
typedef struct PAC_PULL_IND_T {
    uint16_t type;
    uint16_t body_length;
    uint32_t body_offset;
    uint8_t *packet;  // owned OBEX packet
    uint32_t packet_length;
} PAC_PULL_IND_T;

// The set-folder confirms and PAC_PULL_VCARD_ENTRY_CFM.
typedef struct PAC_RESPONSE_CFM_T {
    uint16_t type;
    uint8_t response;
} PAC_RESPONSE_CFM_T;

typedef struct PAC_SECURITY_OUT_CFM_T {
    uint16_t type;
    uint8_t result;
} PAC_SECURITY_OUT_CFM_T;

// ---- builders: the phone-book task posts the records with PAC_PRIM ----

// The password (at most 18 characters kept) only when authenticate is set.
PAC_CONNECT_REQ_T *PacConnectReqBuild(uint16_t queue, uint16_t maxPacket, const BdAddr *server,
                                      uint8_t authenticate, const char *password);
// At most 16 password bytes and 21 user-id characters; null leaves either empty.
PAC_AUTHENTICATE_RES_T *PacAuthenticateResBuild(const char *password, const char *userId);
// Takes the name over; the filter's eight bytes are copied.
PAC_PULL_PB_REQ_T *PacPullPbReqBuild(uint16_t *name, uint16_t storage, const uint8_t *filter, uint8_t format,
                                     uint16_t maxListCount, uint16_t listStartOffset);
PAC_DISCONNECT_REQ_T *PacDisconnectReqBuild(uint16_t normal);

// A new 16-bit big-endian text with terminator from UTF-8 (no surrogates);
// a lead byte without its continuation bytes becomes U+FFFD. Null for null.
uint16_t *PacUtf8ToUnicode(const char *text);

// Frees what a client primitive of event class 290 carries (the realm, the
// packets of the indications); the record stays the caller's.
void PacFreeUpstreamPrim(uint16_t event_class, void *prim);
// Frees the owned names and texts of a request (types 2, 4, 7 and 9).
void PacFreeRequestBuffers(void *prim);

#ifdef __cplusplus
}
#endif
