/*
 * Gives the phone-book server and its application one set of message records, told apart by the
 * type field that opens each of them. Numbers up to PAS_LAST_REQUEST go down to the server,
 * numbers from 0x80 come back up. A client's request goes up as an indication and the application
 * answers with the matching response; after a successful pull it sends PAS_DATA_RES records until
 * one is marked final. A size query is settled by its one response, with no data after it. Some
 * indications take the client's packet along, so the name and search text need no copy of their
 * own.
 */
#pragma once
// Phone-book server primitives (class PAS_PRIM): the requests of the
// server's application to PBAP_SERVER_QUEUE and the indications and
// confirms the server manager posts to the activate request's answer
// queue. Offsets in an indication point into the owned OBEX packet it
// carries, which the receiver frees (PasFreePrimBuffers).

#include <stdint.h>

#include "cmn.h"
#include "pac_api.h"

#ifdef __cplusplus
extern "C" {
#endif

#define PAS_PASSWORD_BYTES 15u
// Equals the highest request number, so it has to move along when a request is added after
// PAS_SECURITY_IN_REQ.
#define PAS_LAST_REQUEST 16u
#define PAS_WAKE_UP 127u
#define PAS_CONNECTION_DROPPED 0xFFFFFFFFu  // PAS_DISCONNECT_IND when the channel went

enum PasPrimType {
    PAS_ACTIVATE_REQ = 0,
    PAS_DEACTIVATE_REQ = 1,
    PAS_CONNECT_RES = 2,
    PAS_AUTHENTICATE_REQ = 3,
    PAS_AUTHENTICATE_RES = 4,
    PAS_PULL_PB_RES = 5,
    PAS_PB_SIZE_RES = 6,
    PAS_PULL_MCH_RES = 7,
    PAS_MCH_SIZE_RES = 8,
    PAS_SET_FOLDER_RES = 9,
    PAS_PULL_VCARD_LIST_RES = 10,
    PAS_VCARD_LIST_SIZE_RES = 11,
    PAS_PULL_MCH_LIST_RES = 12,
    PAS_MCH_LIST_SIZE_RES = 13,
    PAS_PULL_VCARD_ENTRY_RES = 14,
    PAS_DATA_RES = 15,
    PAS_SECURITY_IN_REQ = 16,

    PAS_DEACTIVATE_CFM = 0x80,
    PAS_CONNECT_IND = 0x81,
    PAS_AUTHENTICATED_IND = 0x82,
    PAS_AUTHENTICATE_IND = 0x83,
    PAS_PULL_PB_IND = 0x84,
    PAS_PB_SIZE_IND = 0x85,
    PAS_PULL_MCH_IND = 0x86,
    PAS_MCH_SIZE_IND = 0x87,
    PAS_SET_FOLDER_IND = 0x88,
    PAS_SET_BACK_FOLDER_IND = 0x89,
    PAS_SET_ROOT_FOLDER_IND = 0x8A,
    PAS_PULL_VCARD_LIST_IND = 0x8B,
    PAS_VCARD_LIST_SIZE_IND = 0x8C,
    PAS_PULL_MCH_LIST_IND = 0x8D,
    PAS_MCH_LIST_SIZE_IND = 0x8E,
    PAS_PULL_VCARD_ENTRY_IND = 0x8F,
    PAS_GET_CONTINUE_IND = 0x90,
    PAS_ABORT_IND = 0x91,
    PAS_DISCONNECT_IND = 0x92,
    PAS_SECURITY_IN_CFM = 0x93,
};

// ---- requests ----

// PAS_DEACTIVATE_REQ, and upstream PAS_DEACTIVATE_CFM and PAS_AUTHENTICATED_IND.
typedef struct PAS_TYPE_ONLY_T {
    uint16_t type;
} PAS_TYPE_ONLY_T;

typedef struct PAS_ACTIVATE_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint16_t record_values;  // low byte: attribute 0x0311; high byte: 0x0314
} PAS_ACTIVATE_REQ_T;

typedef struct PAS_CONNECT_RES_T {
    uint16_t type;
    uint32_t connection_id;
    // Must be large enough for the server's own CONNECT response, or the session refuses the
    // connection. Once accepted it becomes the session's receive limit.
    uint16_t max_packet;
    uint8_t response;
} PAS_CONNECT_RES_T;

typedef struct PAS_AUTHENTICATE_REQ_T {
    uint16_t type;
    // A length above PAS_PASSWORD_BYTES is cut to it. The session wipes the password in this
    // record after copying it.
    uint8_t password_length;
    uint8_t password[PAS_PASSWORD_BYTES];
} PAS_AUTHENTICATE_REQ_T;

typedef PAC_AUTHENTICATE_RES_T PAS_AUTHENTICATE_RES_T;  // type PAS_AUTHENTICATE_RES

// PAS_PULL_PB_RES, PAS_SET_FOLDER_RES, PAS_PULL_VCARD_LIST_RES,
// PAS_PULL_VCARD_ENTRY_RES.
typedef struct PAS_RESPONSE_RES_T {
    uint16_t type;
    // pasApplicationAnswer reads the id of the size and missed-call answers through this type too,
    // so type and connection_id have to stay the first two fields in all of those layouts.
    uint32_t connection_id;
    // 0x10 and 0x20 count as success. Another value reaches the client as an error response with
    // the final bit added.
    uint8_t response;
} PAS_RESPONSE_RES_T;

// PAS_PB_SIZE_RES and PAS_VCARD_LIST_SIZE_RES.
typedef struct PAS_SIZE_RES_T {
    uint16_t type;
    uint32_t connection_id;
    uint16_t phonebook_size;
    uint8_t response;
} PAS_SIZE_RES_T;

// PAS_PULL_MCH_RES and PAS_PULL_MCH_LIST_RES.
typedef struct PAS_MCH_RES_T {
    uint16_t type;
    uint32_t connection_id;
    uint8_t new_missed_calls;
    uint8_t response;
} PAS_MCH_RES_T;

// PAS_MCH_SIZE_RES and PAS_MCH_LIST_SIZE_RES.
typedef struct PAS_MCH_SIZE_RES_T {
    uint16_t type;
    uint32_t connection_id;
    uint16_t phonebook_size;
    uint8_t new_missed_calls;
    uint8_t response;
} PAS_MCH_SIZE_RES_T;

typedef struct PAS_DATA_RES_T {
    uint16_t type;
    uint32_t connection_id;
    // Nonzero marks the last piece and ends the GET. With zero the client has to ask again, and
    // its next GET comes up as PAS_GET_CONTINUE_IND.
    uint8_t final;
    uint8_t response;
    // At most 65529, because the response adds 6 bytes and its total must fit 16 bits. A longer
    // piece, or a nonzero length with null data, ends the GET with a bad-request response.
    uint16_t length;
    uint8_t *data;  // owned
} PAS_DATA_RES_T;

typedef struct PAS_SECURITY_IN_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint16_t setting;
} PAS_SECURITY_IN_REQ_T;

// ---- upstream ----

typedef struct PAS_CONNECT_IND_T {
    uint16_t type;
    uint32_t connection_id;
    uint16_t packet_size;  // min(client's maximum, 16384) - 16
    BdAddr client;
} PAS_CONNECT_IND_T;

typedef struct PAS_AUTHENTICATE_IND_T {
    uint16_t type;
    BdAddr client;
    uint8_t one;
    uint16_t zero16;
    uint32_t zero32;
} PAS_AUTHENTICATE_IND_T;

typedef struct PAS_PULL_PB_IND_T {
    uint16_t type;
    uint32_t connection_id;
    // Byte offset of the part of the name after "telecom/": for "SIM1/telecom/pb.vcf" it points at
    // "pb.vcf", and sim is 1.
    uint16_t name_offset;
    uint8_t filter[8];
    uint8_t sim;
    uint8_t format;
    uint16_t max_list_count;
    uint16_t list_start_offset;
    uint8_t *packet;
    uint16_t packet_length;
} PAS_PULL_PB_IND_T;

typedef struct PAS_PB_SIZE_IND_T {
    uint16_t type;
    uint32_t connection_id;
    uint16_t name_offset;
    uint8_t sim;
    uint8_t *packet;
    uint16_t packet_length;
} PAS_PB_SIZE_IND_T;

// Carries no packet, since the type already says which phone book is meant; the session frees the
// packet itself.
typedef struct PAS_PULL_MCH_IND_T {
    uint16_t type;
    uint32_t connection_id;
    uint8_t filter[8];
    uint8_t sim;
    uint8_t format;
    uint16_t max_list_count;
    uint16_t list_start_offset;
} PAS_PULL_MCH_IND_T;

typedef struct PAS_MCH_SIZE_IND_T {
    uint16_t type;
    uint32_t connection_id;
    uint8_t sim;
} PAS_MCH_SIZE_IND_T;

// PAS_SET_FOLDER_IND and PAS_VCARD_LIST_SIZE_IND.
typedef struct PAS_NAME_IND_T {
    uint16_t type;
    uint32_t connection_id;
    // Points at the 16-bit text, past the 3-byte header prefix. It is 0 when a list size was asked
    // for without a name.
    uint16_t name_offset;
    uint8_t *packet;
    uint16_t packet_length;
} PAS_NAME_IND_T;

// PAS_SET_BACK_FOLDER_IND, PAS_SET_ROOT_FOLDER_IND, PAS_MCH_LIST_SIZE_IND,
// PAS_GET_CONTINUE_IND.
typedef struct PAS_CONNECTION_IND_T {
    uint16_t type;
    uint32_t connection_id;
} PAS_CONNECTION_IND_T;

typedef struct PAS_PULL_VCARD_LIST_IND_T {
    uint16_t type;
    uint32_t connection_id;
    uint16_t name_offset;
    uint8_t order;
    uint16_t search_value_offset;
    uint8_t search_attribute;
    uint8_t search_value_length;
    uint16_t max_list_count;
    uint16_t list_start_offset;
    uint8_t *packet;
    uint16_t packet_length;
} PAS_PULL_VCARD_LIST_IND_T;

// Has no name offset because the type already names the list. The packet still comes along, as
// search_value_offset points into it.
typedef struct PAS_PULL_MCH_LIST_IND_T {
    uint16_t type;
    uint32_t connection_id;
    uint8_t order;
    uint8_t search_value_length;
    uint16_t search_value_offset;
    uint8_t search_attribute;
    uint16_t max_list_count;
    uint16_t list_start_offset;
    uint8_t *packet;
    uint16_t packet_length;
} PAS_PULL_MCH_LIST_IND_T;

typedef struct PAS_PULL_VCARD_ENTRY_IND_T {
    uint16_t type;
    uint32_t connection_id;
    uint16_t name_offset;
    uint8_t filter[8];
    uint8_t format;
    uint8_t *packet;
    uint16_t packet_length;
} PAS_PULL_VCARD_ENTRY_IND_T;

typedef struct PAS_ABORT_IND_T {
    uint16_t type;
    uint32_t connection_id;
    uint16_t description_offset;  // 0 when none
    // Runs to the end of the description header and includes its last byte, which the session
    // overwrites with zero.
    uint16_t description_length;
    uint8_t *packet;  // or null
    uint16_t packet_length;
} PAS_ABORT_IND_T;

typedef struct PAS_DISCONNECT_IND_T {
    uint16_t type;
    uint32_t connection_id;  // PAS_CONNECTION_DROPPED when the channel went
    BdAddr client;
} PAS_DISCONNECT_IND_T;

typedef struct PAS_SECURITY_IN_CFM_T {
    uint16_t type;
    uint8_t result;
} PAS_SECURITY_IN_CFM_T;

// Frees what a server primitive carries (the packets of the indications,
// the data of PAS_DATA_RES); the record stays the caller's.
void PasFreePrimBuffers(void *prim);

#ifdef __cplusplus
}
#endif
