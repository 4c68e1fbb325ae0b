#pragma once
// OBEX packets and headers as the phone-book client and server speak them:
// finders and builders of headers, the PBAP application parameters, the
// MIME type table and authentication. Numbers on the wire are big-endian.
// A packet handed to a finder holds at least the length its bytes 1 and 2
// give (ObexReceive sees to it); no finder reads beyond that length or
// beyond the end of the header it reads.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum ObexOpcode {
    OBEX_CONNECT = 0x80,
    OBEX_DISCONNECT = 0x81,
    OBEX_GET = 0x03,
    OBEX_GET_FINAL = 0x83,
    OBEX_SETPATH = 0x85,
    OBEX_ABORT = 0xFF,
};

#define OBEX_FINAL 0x80u
enum ObexResponse {  // with the final bit
    OBEX_RSP_CONTINUE = 0x90,
    OBEX_RSP_SUCCESS = 0xA0,
    OBEX_RSP_BAD_REQUEST = 0xC0,
    OBEX_RSP_UNAUTHORIZED = 0xC1,
    OBEX_RSP_FORBIDDEN = 0xC3,
    OBEX_RSP_NOT_FOUND = 0xC4,
    OBEX_RSP_TOO_LARGE = 0xCD,
};

enum ObexHeaderId {
    OBEX_HDR_NAME = 0x01,
    OBEX_HDR_DESCRIPTION = 0x05,
    OBEX_HDR_TYPE = 0x42,
    OBEX_HDR_TARGET = 0x46,
    OBEX_HDR_BODY = 0x48,
    OBEX_HDR_END_OF_BODY = 0x49,
    OBEX_HDR_WHO = 0x4A,
    OBEX_HDR_APP_PARAMS = 0x4C,
    OBEX_HDR_AUTH_CHALLENGE = 0x4D,
    OBEX_HDR_AUTH_RESPONSE = 0x4E,
    OBEX_HDR_CONNECTION_ID = 0xCB,
};

// Where a finder starts: CONNECT packets and their responses carry four
// bytes of fields, SETPATH requests two.
enum ObexKind { OBEX_KIND_BY_OPCODE = 0, OBEX_KIND_CONNECT = 1, OBEX_KIND_RESPONSE = 2 };

enum ObexAppParamTag {
    OBEX_AP_ORDER = 1,
    OBEX_AP_SEARCH_VALUE = 2,
    OBEX_AP_SEARCH_ATTRIBUTE = 3,
    OBEX_AP_MAX_LIST_COUNT = 4,
    OBEX_AP_LIST_START_OFFSET = 5,
    OBEX_AP_FILTER = 6,
    OBEX_AP_FORMAT = 7,
    OBEX_AP_PHONEBOOK_SIZE = 8,
    OBEX_AP_NEW_MISSED_CALLS = 9,
};

#define OBEX_MIN_PACKET 3u
#define OBEX_CONNECT_HEADERS 7u
#define OBEX_SETPATH_HEADERS 5u
#define OBEX_UUID_BYTES 16u
#define OBEX_NONCE_BYTES 16u
#define OBEX_DIGEST_BYTES 16u
#define OBEX_USER_ID_BYTES 20u
#define OBEX_SETPATH_BACK 0x01u
#define OBEX_SETPATH_NO_CREATE 0x02u

// 79 61 35 F0 F0 C5 11 D8 09 66 08 00 20 0C 9A 66: the Target and Who of
// a phone-book session.
extern const uint8_t kObexPbapUuid[OBEX_UUID_BYTES];

uint16_t obexGet16(const uint8_t *at);
uint32_t obexGet32(const uint8_t *at);
// The length bytes 1 and 2 give.
uint16_t obexPacketLength(const uint8_t *packet);

// ---- finders: offset of the first header with the id, 0 when absent ----

// length: the header's 2-byte length field (2 for one-byte values, 5 for
// four-byte values).
uint16_t ObexFindHeader(uint8_t kind, const uint8_t *packet, uint8_t id, uint16_t *length);
// Body or End of Body, whichever comes first.
uint16_t ObexFindBody(uint8_t kind, const uint8_t *packet, uint16_t *length);
uint16_t ObexFindName(uint8_t kind, const uint8_t *packet, uint16_t *length);
uint16_t ObexFindDescription(uint8_t kind, const uint8_t *packet, uint16_t *length);
uint16_t ObexFindTarget(uint8_t kind, const uint8_t *packet, uint16_t *length);
uint16_t ObexFindWho(uint8_t kind, const uint8_t *packet, uint16_t *length);
uint16_t ObexFindType(uint8_t kind, const uint8_t *packet, uint16_t *length);
uint16_t ObexFindAuthChallenge(uint8_t kind, const uint8_t *packet, uint16_t *length);
uint16_t ObexFindAuthResponse(uint8_t kind, const uint8_t *packet, uint16_t *length);
uint16_t ObexFindConnectionId(uint8_t kind, const uint8_t *packet, uint32_t *id);
// TRUE when the Who header holds exactly these n bytes.
uint8_t ObexWhoMatches(uint8_t kind, const uint8_t *packet, const uint8_t *bytes, uint16_t n);

// ---- builders: each writes at `at` and returns the next write position ----

uint8_t *ObexPutLengthPrefix(uint8_t *at, uint8_t code, uint16_t length);
uint8_t *ObexPutConnectFields(uint8_t *at, uint16_t max_packet);
uint8_t *ObexPutSetpathFields(uint8_t *at, uint8_t flags);
uint8_t *ObexPutConnectionId(uint8_t *at, uint32_t id);
uint8_t *ObexPutTarget(uint8_t *at);
uint8_t *ObexPutWho(uint8_t *at, const uint8_t *bytes, uint16_t n);
uint8_t *ObexPutType(uint8_t *at, const char *type);  // null: the empty header
uint8_t *ObexPutName(uint8_t *at, const uint16_t *name);  // null: the empty header
uint8_t *ObexPutDescription(uint8_t *at, const char *text);
uint8_t *ObexPutBody(uint8_t *at, uint8_t final, const uint8_t *data, uint16_t n);
// Options triple only when with_options; realm triple only when realm is given.
uint8_t *ObexPutAuthChallenge(uint8_t *at, const uint8_t nonce[OBEX_NONCE_BYTES], uint8_t with_options,
                              uint8_t options, const uint8_t *realm, uint8_t realm_length);
// User id triple when user_length is not 0; nonce triple when nonce is given.
uint8_t *ObexPutAuthResponse(uint8_t *at, const uint8_t digest[OBEX_DIGEST_BYTES], const uint8_t *user,
                             uint8_t user_length, const uint8_t *nonce);

// Application parameters: the start writes 4C 00 03; each writer adds its
// triple and its size to the header's low length byte (params points at
// the header).
uint8_t *ObexPutAppParamsStart(uint8_t *at);
uint8_t *ObexPutOrder(uint8_t *params, uint8_t *at, uint8_t order);
uint8_t *ObexPutSearchValue(uint8_t *params, uint8_t *at, const char *text);
uint8_t *ObexPutSearchAttribute(uint8_t *params, uint8_t *at, uint8_t attribute);
uint8_t *ObexPutMaxListCount(uint8_t *params, uint8_t *at, uint16_t count);
uint8_t *ObexPutListStartOffset(uint8_t *params, uint8_t *at, uint16_t offset);
uint8_t *ObexPutFilter(uint8_t *params, uint8_t *at, const uint8_t filter[8]);  // filter least significant byte first
uint8_t *ObexPutFormat(uint8_t *params, uint8_t *at, uint8_t format);
uint8_t *ObexPutPhonebookSize(uint8_t *params, uint8_t *at, uint16_t size);
uint8_t *ObexPutNewMissedCalls(uint8_t *params, uint8_t *at, uint8_t count);

// Header sizes.
uint16_t ObexNameSize(const uint16_t *name);       // bytes + 5 with text, 3 without
uint16_t ObexTypeSize(const char *type);           // text + 4, or 3
uint16_t ObexDescriptionSize(const char *text);    // 2 * (text + 1) + 3, or 3
uint16_t ObexAuthChallengeSize(uint8_t with_options, uint8_t realm_length);
uint16_t ObexAuthResponseSize(uint8_t with_nonce, uint8_t user_length);

// ---- application-parameter readers: TRUE when the triple is there ----
// They walk the triples of the first Application Parameters header of at
// least 4 bytes, from its offset 3 to its end; a triple that runs past the
// header's end ends the walk, and a fixed-size value of another length
// counts as absent.

uint8_t ObexGetOrder(const uint8_t *packet, uint8_t *order);
// offset: of the text in the packet; length: the triple's length.
uint8_t ObexGetSearchValue(const uint8_t *packet, uint16_t *offset, uint8_t *length);
uint8_t ObexGetSearchAttribute(const uint8_t *packet, uint8_t *attribute);
uint8_t ObexGetMaxListCount(const uint8_t *packet, uint16_t *count);
uint8_t ObexGetListStartOffset(const uint8_t *packet, uint16_t *offset);
uint8_t ObexGetFilter(const uint8_t *packet, uint8_t filter[8]);  // least significant byte first
uint8_t ObexGetFormat(const uint8_t *packet, uint8_t *format);
uint8_t ObexGetPhonebookSize(const uint8_t *packet, uint16_t *size);
uint8_t ObexGetNewMissedCalls(const uint8_t *packet, uint8_t *count);

// ---- MIME types ----

// The text and its terminator compared with the table, letters ignoring
// case; 0 for anything else. n: bytes available at text.
uint8_t ObexMimeIndex(const uint8_t *text, uint16_t n);
// Of the packet's Type header; 0 without one or when it is shorter than 4 bytes.
uint8_t ObexTypeIndex(uint8_t kind, const uint8_t *packet);

// ---- authentication ----

// Sixteen bytes of the system's random source.
void ObexMakeNonce(uint8_t nonce[OBEX_NONCE_BYTES]);
// MD5 of the nonce, ":" and the password.
void ObexDigest(const uint8_t nonce[OBEX_NONCE_BYTES], const uint8_t *password, uint16_t length,
                uint8_t digest[OBEX_DIGEST_BYTES]);
uint8_t ObexDigestCheck(const uint8_t nonce[OBEX_NONCE_BYTES], const uint8_t *password, uint16_t length,
                        const uint8_t digest[OBEX_DIGEST_BYTES]);
// TRUE when a 16-byte nonce was found; another tag, or an options triple
// whose length is not 1, fails. options is 0 without its triple; realm
// points into the packet (null without one).
uint8_t ObexParseAuthChallenge(uint8_t kind, const uint8_t *packet, uint8_t nonce[OBEX_NONCE_BYTES],
                               uint8_t *options, const uint8_t **realm, uint16_t *realm_length);
// TRUE when a 16-byte digest was found; a user id over 20 bytes or a nonce
// whose length is not 16 fails. has_nonce tells whether nonce was filled.
uint8_t ObexParseAuthResponse(uint8_t kind, const uint8_t *packet, uint8_t digest[OBEX_DIGEST_BYTES],
                              uint8_t nonce[OBEX_NONCE_BYTES], uint8_t *has_nonce,
                              uint8_t user[OBEX_USER_ID_BYTES], uint8_t *user_length);

// MD5 (RFC 1321) of n bytes.
void obexMd5(const uint8_t *data, uint32_t n, uint8_t out[16]);

#ifdef __cplusplus
}
#endif
