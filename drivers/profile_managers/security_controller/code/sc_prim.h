/*
 * Defines the messages through which applications and the security controller talk, as plain C
 * records told apart by a leading 16-bit type. A caller has a builder allocate a request, then
 * posts it itself; where the request names a queue, that is where the answer is to go. Questions
 * to the user travel upstream and come back as the matching response, which repeats the device
 * address so that it can be checked against the peer in progress. Several types share one layout,
 * so the type must be read before the other fields are interpreted. Confirms that carry pointers
 * hand over separately allocated buffers along with the record.
 */
#pragma once
// The security controller's primitives (class SC_PRIM): requests 0-27 with
// their builders, the upstream messages 0x8000-0x8013, and the functions
// that turn a profile's security setting into device-manager level words.

#include <stdint.h>

#include "cmn.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

// Room for 40 characters and the terminating zero.
#define SC_NAME_BYTES 41
// A full 16-byte PIN fills the array with no terminator, so readers must go by pin_length and not
// treat it as a string.
#define SC_PIN_BYTES 16

enum ScRequestType {
    SC_REGISTER_REQ = 0,
    SC_BOND_REQ = 1,
    SC_DEBOND_REQ = 2,
    SC_PASSKEY_RES = 3,
    SC_SET_SECURITY_MODE_REQ = 4,
    SC_ENCRYPT_REQ = 5,
    SC_AUTHORISE_RES = 6,
    SC_UNREGISTER_REQ = 7,
    SC_ACTIVATE_REQ = 8,
    SC_SET_TRUST_REQ = 9,
    SC_READ_DEVICE_LIST_REQ = 10,
    SC_UPDATE_DEVICE_REQ = 11,
    SC_CANCEL_BOND_REQ = 12,
    SC_AUTHENTICATE_REQ = 13,
    SC_SET_IO_CAPABILITY_REQ = 14,
    SC_SSP_PASSKEY_RES = 15,
    SC_SSP_NOTIFICATION_RES = 16,
    SC_SSP_COMPARE_RES = 17,
    SC_SSP_JUSTWORKS_RES = 18,
    SC_SSP_KEYPRESS_REQ = 19,
    SC_SET_BONDABLE_MODE_REQ = 20,
    SC_READ_LOCAL_OOB_DATA_REQ = 21,
    SC_REMOTE_OOB_DATA_REQ = 22,
    SC_SET_AUTH_REQUIREMENTS_REQ = 23,
    SC_REBOND_RES = 24,
    SC_SET_PAIRING_QUESTIONS_REQ = 25,
    SC_SSP_PAIRING_RES = 26,
    SC_REPLAY_REQ = 27,
    // The number of request types, not a request. It equals the highest value plus one, so a new
    // request goes before it with the next free value and this count rises with it.
    SC_REQUEST_TYPES = 28,
};

// The top bit is set in all of these, which keeps them apart from the requests although both
// travel in the same primitive class.
enum ScUpstreamType {
    SC_PASSKEY_IND = 0x8000,
    SC_BOND_CFM = 0x8001,
    SC_DEBOND_CFM = 0x8002,
    SC_SET_SECURITY_MODE_CFM = 0x8003,
    SC_ENCRYPTION_CFM = 0x8004,
    SC_AUTHORISE_IND = 0x8005,
    SC_BOND_IND = 0x8006,
    SC_DEVICE_LIST_IND = 0x8007,
    SC_DEVICE_LIST_CFM = 0x8008,
    SC_TRUST_UPDATE_IND = 0x8009,
    SC_AUTHENTICATE_CFM = 0x800A,
    SC_SSP_PASSKEY_IND = 0x800B,
    SC_SSP_NOTIFICATION_IND = 0x800C,
    SC_SSP_COMPARE_IND = 0x800D,
    SC_SSP_JUSTWORKS_IND = 0x800E,
    SC_READ_LOCAL_OOB_DATA_CFM = 0x800F,
    SC_SSP_PAIRING_IND = 0x8010,
    SC_SSP_KEYPRESS_NOTIFICATION_IND = 0x8011,
    SC_BONDABLE_MODE_IND = 0x8012,
    SC_REBOND_IND = 0x8013,
};

// ---- requests ----

typedef struct SC_TYPE_ONLY_T {  // 27
    uint16_t type;
} SC_TYPE_ONLY_T;

// The small values sit in wider 32-bit fields; ScRegisterReqBuild copies them unchanged and does
// no range check.
typedef struct SC_REGISTER_REQ_T {
    uint16_t type;
    uint16_t service_id;
    uint32_t channel;
    uint32_t value_a;   // low byte: also for outgoing
    uint32_t protocol;  // 0 L2CAP PSM, 1 RFCOMM server channel
    uint32_t value_b;   // low 16 bits: the security level word
} SC_REGISTER_REQ_T;

// Nothing but the type separates a bond from a debond, a cancel or an authenticate request, so a
// wrong type gives a valid-looking record for another operation.
typedef struct SC_QUEUE_ADDR_REQ_T {  // 1, 2, 12, 13
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
} SC_QUEUE_ADDR_REQ_T;

// The PIN and its length count only when accept is non-zero.
typedef struct SC_PASSKEY_RES_T {
    uint16_t type;
    uint16_t accept;
    BdAddr bd_addr;
    uint8_t trusted;
    uint8_t add_device;
    uint8_t pin_length;
    uint8_t pin[SC_PIN_BYTES];
} SC_PASSKEY_RES_T;

typedef struct SC_SET_SECURITY_MODE_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint16_t mode;
} SC_SET_SECURITY_MODE_REQ_T;

typedef struct SC_ENCRYPT_REQ_T {
    uint16_t type;
    uint16_t queue;
    // Only the low byte is used: scEncryptReq narrows it before storing it.
    uint32_t mode;
    BdAddr bd_addr;
} SC_ENCRYPT_REQ_T;

// Accept is tested for non-zero. For a re-bond, non-zero drops the old bond and starts a new
// bonding; zero refuses the repair and reports a failed bond.
typedef struct SC_ACCEPT_ADDR_T {  // 6, 24
    uint16_t type;
    uint16_t accept;
    BdAddr bd_addr;
} SC_ACCEPT_ADDR_T;

typedef struct SC_UNREGISTER_REQ_T {
    uint16_t type;
    uint32_t protocol;
    uint32_t channel;
} SC_UNREGISTER_REQ_T;

// For the OOB read, the queue is remembered as the requester and receives the confirm once the
// controller's data has arrived.
typedef struct SC_QUEUE_REQ_T {  // 8, 21
    uint16_t type;
    uint16_t queue;
} SC_QUEUE_REQ_T;

typedef struct SC_SET_TRUST_REQ_T {
    uint16_t type;
    BdAddr bd_addr;
    uint32_t trusted;
} SC_SET_TRUST_REQ_T;

typedef struct SC_READ_DEVICE_LIST_REQ_T {
    uint16_t type;
    uint16_t queue;
    uint32_t batch_bytes;
} SC_READ_DEVICE_LIST_REQ_T;

typedef struct SC_UPDATE_DEVICE_REQ_T {
    uint16_t type;
    uint16_t queue;
    BdAddr bd_addr;
    char name[SC_NAME_BYTES];
    uint32_t cod;
    uint32_t known_services[4];
    uint32_t trusted;
} SC_UPDATE_DEVICE_REQ_T;

// One layout for the IO capability and the authentication requirements; the meaning of the value
// depends on the type.
typedef struct SC_U8_REQ_T {  // 14, 23
    uint16_t type;
    uint8_t value;
} SC_U8_REQ_T;

// Separate from SC_SSP_RES_T because this answer also has to bring the passkey the user typed.
typedef struct SC_SSP_PASSKEY_RES_T {
    uint16_t type;
    uint16_t accept;
    BdAddr bd_addr;
    uint8_t trusted;
    uint8_t add_device;
    uint32_t passkey;
} SC_SSP_PASSKEY_RES_T;

typedef struct SC_SSP_RES_T {  // 16, 17, 18, 26
    uint16_t type;
    uint16_t accept;
    BdAddr bd_addr;
    uint8_t trusted;
    uint8_t add_device;
} SC_SSP_RES_T;

typedef struct SC_SSP_KEYPRESS_REQ_T {
    uint16_t type;
    BdAddr bd_addr;
    uint8_t keypress;
} SC_SSP_KEYPRESS_REQ_T;

typedef struct SC_SET_BONDABLE_MODE_REQ_T {
    uint16_t type;
    // Microseconds in 32 bits limit a timed mode to about 4294 seconds, a little over 71 minutes;
    // 60 seconds is 60000000.
    uint32_t duration_us;  // 0 lasting
    uint32_t mode;         // 0 bondable, 1 not bondable, 2 only without bonding
} SC_SET_BONDABLE_MODE_REQ_T;

// The hash and random value are held inside the record, unlike in the local OOB confirm, so this
// request has no extra buffers to release.
typedef struct SC_REMOTE_OOB_DATA_REQ_T {
    uint16_t type;
    BdAddr bd_addr;
    uint8_t hash[16];
    uint8_t rand[16];
} SC_REMOTE_OOB_DATA_REQ_T;

typedef struct SC_SET_PAIRING_QUESTIONS_REQ_T {
    uint16_t type;
    uint32_t bondable_flags;
} SC_SET_PAIRING_QUESTIONS_REQ_T;

// ---- upstream ----

typedef struct SC_PASSKEY_IND_T {
    uint16_t type;
    uint32_t cod;
    BdAddr bd_addr;
    char name[SC_NAME_BYTES];
    uint8_t key_level;
} SC_PASSKEY_IND_T;

typedef struct SC_BOND_CFM_T {  // 0x8001, 0x8006
    uint16_t type;
    uint16_t result;
    uint32_t cod;
    BdAddr bd_addr;
    uint32_t flag;  // add device (0x8001), trusted or add device (0x8006)
} SC_BOND_CFM_T;

typedef struct SC_RESULT_ADDR_T {  // 0x8002
    uint16_t type;
    uint16_t result;
    BdAddr bd_addr;
} SC_RESULT_ADDR_T;

typedef struct SC_SET_SECURITY_MODE_CFM_T {
    uint16_t type;
    uint16_t result;  // 0, or 6 when the device manager refused
} SC_SET_SECURITY_MODE_CFM_T;

// Both values matter to the receiver. Result is 0 when encryption was carried out, 2 when
// authentication failed first and 31 when the encryption request failed; encrypted gives the state
// reported for the link and is 0 after a failed authentication.
typedef struct SC_ENCRYPTION_CFM_T {
    uint16_t type;
    uint8_t result;
    uint8_t encrypted;
    BdAddr bd_addr;
} SC_ENCRYPTION_CFM_T;

typedef struct SC_AUTHORISE_IND_T {
    uint16_t type;
    BdAddr bd_addr;
    char name[SC_NAME_BYTES];
    uint16_t service_id;
} SC_AUTHORISE_IND_T;

// The size is 76 with an 8-byte address: 8 + 41 + 3 padding + 4 + 16 + 1 + 3 padding. The padding
// comes from the 4-byte alignment of cod and of the whole record, so reordering fields can change
// the size of a list buffer.
typedef struct ScDeviceRecord {  // 76 bytes
    BdAddr bd_addr;
    char name[SC_NAME_BYTES];
    uint32_t cod;
    uint32_t known_services[4];
    uint8_t trusted;
} ScDeviceRecord;

typedef struct SC_DEVICE_LIST_IND_T {
    uint16_t type;
    uint32_t count;
    ScDeviceRecord *records;  // belongs to the receiver
} SC_DEVICE_LIST_IND_T;

typedef struct SC_DEVICE_LIST_CFM_T {
    uint16_t type;
    uint32_t total;
    uint32_t count;
    ScDeviceRecord *records;  // the last buffer, null when none; belongs to the receiver
} SC_DEVICE_LIST_CFM_T;

// The value is read according to the type, as a trust setting or as a keypress kind.
typedef struct SC_ADDR_U32_T {  // 0x8009 trusted, 0x8011 keypress type
    uint16_t type;
    BdAddr bd_addr;
    uint32_t value;
} SC_ADDR_U32_T;

typedef struct SC_AUTHENTICATE_CFM_T {
    uint16_t type;
    BdAddr bd_addr;
    uint32_t result;
} SC_AUTHENTICATE_CFM_T;

// One layout for all the simple-pairing questions; fields that a given question does not use are
// still present, so the type decides which of them may be relied on.
typedef struct SC_SSP_IND_T {  // 0x800B-0x800E, 0x8010
    uint16_t type;
    uint32_t cod;
    BdAddr bd_addr;
    char name[SC_NAME_BYTES];
    uint8_t remote_auth_req;
    uint32_t value;  // passkey (0x800C), numeric value (0x800D); 0 otherwise
    uint32_t key_level;
    uint32_t extra[2];  // 0x8010 only
} SC_SSP_IND_T;

// The two buffers are taken over from the device manager's confirm, not copied. The receiver can
// release them with ScFreePrimitiveBuffers, which leaves the record itself in place.
typedef struct SC_READ_LOCAL_OOB_DATA_CFM_T {
    uint16_t type;
    BdAddr local_addr;
    // Both lengths are 16 even when the read failed and the pointers are null, so status has to be
    // checked before the buffers are used.
    uint32_t hash_length;
    uint8_t *hash;
    uint32_t rand_length;
    uint8_t *rand;
    uint32_t status;  // 0 or 31
} SC_READ_LOCAL_OOB_DATA_CFM_T;

typedef struct SC_BONDABLE_MODE_IND_T {
    uint16_t type;
    uint16_t mode;
} SC_BONDABLE_MODE_IND_T;

typedef struct SC_REBOND_IND_T {
    uint16_t type;
    uint32_t cod;
    BdAddr bd_addr;
    char name[SC_NAME_BYTES];
} SC_REBOND_IND_T;

// ---- builders: each allocates and fills the record; none posts it ----

SC_REGISTER_REQ_T *ScRegisterReqBuild(uint16_t service_id, uint32_t channel, uint32_t value_a, uint32_t protocol,
                                      uint32_t value_b);
SC_QUEUE_ADDR_REQ_T *ScBondReqBuild(uint16_t queue, const BdAddr *addr);
SC_QUEUE_ADDR_REQ_T *ScDebondReqBuild(uint16_t queue, const BdAddr *addr);
// Accepted only with a PIN of at most 16 bytes; a longer one builds a refusal.
SC_PASSKEY_RES_T *ScPasskeyResBuild(uint16_t accept, const BdAddr *addr, uint8_t trusted, uint8_t add_device,
                                    uint32_t pin_length, const uint8_t *pin);
SC_SET_SECURITY_MODE_REQ_T *ScSetSecurityModeReqBuild(uint16_t queue, uint16_t mode);
SC_ACCEPT_ADDR_T *ScAuthoriseResBuild(uint16_t accept, const BdAddr *addr);
// Takes protocol before channel, the reverse of ScRegisterReqBuild.
SC_UNREGISTER_REQ_T *ScUnregisterReqBuild(uint32_t protocol, uint32_t channel);
SC_QUEUE_REQ_T *ScActivateReqBuild(uint16_t queue);
SC_READ_DEVICE_LIST_REQ_T *ScReadDeviceListReqBuild(uint16_t queue, uint32_t batch_bytes);
// A null name or null services pointer leaves that field unfilled; names beyond 40 characters are
// cut.
SC_UPDATE_DEVICE_REQ_T *ScUpdateDeviceReqBuild(uint16_t queue, const BdAddr *addr, const char *name, uint32_t cod,
                                               const uint32_t known_services[4], uint32_t trusted);
SC_QUEUE_ADDR_REQ_T *ScLocalBondReqBuild(uint16_t queue, const BdAddr *addr);  // cancel bond (12)
SC_SSP_RES_T *ScSspNotificationResBuild(uint16_t accept, const BdAddr *addr, uint8_t trusted, uint8_t add_device);
SC_SSP_RES_T *ScSspCompareResBuild(uint16_t accept, const BdAddr *addr, uint8_t trusted, uint8_t add_device);
SC_SSP_RES_T *ScSspJustworksResBuild(uint16_t accept, const BdAddr *addr, uint8_t trusted, uint8_t add_device);
SC_QUEUE_REQ_T *ScReadLocalOobDataReqBuild(uint16_t queue);
SC_ACCEPT_ADDR_T *ScRebondResBuild(uint16_t accept, const BdAddr *addr);
SC_SET_PAIRING_QUESTIONS_REQ_T *ScBondableModeReqBuild(uint32_t bondable_flags);
SC_SSP_RES_T *ScSspPairingResBuild(uint16_t accept, const BdAddr *addr, uint8_t trusted, uint8_t add_device);

// Frees the buffers an SC primitive carries (device lists and OOB data
// stay with their receiver only when it keeps them), not the record.
void ScFreePrimitiveBuffers(void *primitive);

// ---- security levels ----

// Write the level word for a profile's setting; 0, or 0x3E when the
// mandatory level was used in place of the setting.
uint8_t scDeriveSecInLevel(uint16_t *out, uint8_t setting, uint8_t mandatory, uint8_t default_level);
// Same choice of level and same return values as the incoming variant, but the bits land in other
// positions, so the two words are not interchangeable.
uint8_t scDeriveSecOutLevel(uint16_t *out, uint8_t setting, uint8_t mandatory, uint8_t default_level);

#ifdef __cplusplus
}
#endif
