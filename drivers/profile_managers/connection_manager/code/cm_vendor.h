#pragma once
// The connection manager's vendor messages: the start-up probe exchange,
// the pass-through gate (class 10 through the HCI relay) and the
// vendor-channel gate (class 17).

#include <stdint.h>

#include "cm_data.h"

#ifdef __cplusplus
extern "C" {
#endif

// Vendor message: five u16 words {type, length in words, sequence,
// variable, status}, then the payload.
typedef struct CmVendorMessage {
    uint16_t type;
    uint16_t length_words;
    uint16_t sequence;
    uint16_t variable;
    uint16_t status;
    const uint8_t *payload;  // null unless the status is 0
    uint32_t payload_bytes;  // what the message holds after the five words
} CmVendorMessage;

#define CM_VENDOR_QUERY 0u
#define CM_VENDOR_SET 2u
#define CM_VENDOR_HEADER_BYTES 10u

// Parses bytes; false when they are shorter than the header or than the
// length word says (a length word longer than the bytes is not trusted).
bool cmVendorParse(const uint8_t *bytes, uint32_t length, CmVendorMessage *out);

// Vendor location values of a controller revision; false when unlisted.
bool cmVendorLocations(uint16_t revision, uint16_t values[3]);

void cmVendorSendProbeA(void);
// The local version answer during start-up: stores the HCI version and
// either starts the location query or writes the page timeout.
void cmVendorStartupVersion(CmData *cm, uint8_t status, uint8_t hci_version, uint16_t revision);

void cmPassThroughReqHandler(CmData *cm);
void cmVendorChannelReqHandler(CmData *cm);
// Class-10 answers: start-up steps while globalState is 12, else 0x8042.
void cmPassThroughAnswerHandler(CmData *cm);
// Class-17 answers: 0x8043 to the requester.
void cmVendorChannelAnswerHandler(CmData *cm);
// 0x8042 of a pass-through the CM sent itself.
void cmOwnPassThroughAnswer(CmData *cm);

// Times the 500 ms location query is sent again while the controller
// reports too small a value, before start-up goes on with the page timeout.
#define CM_VENDOR_QUERY_REPEATS 6u
#define CM_STARTUP_PAGE_TIMEOUT 12000u

#ifdef __cplusplus
}
#endif
