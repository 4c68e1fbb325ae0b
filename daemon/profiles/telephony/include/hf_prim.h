#pragma once
// Hands-free primitives (class HF_PRIM): the requests the hands-free
// application posts to HF_QUEUE (types 0 to 18; 20 the manager posts to
// itself), the indications and confirms the manager posts back (0x8000 on)
// and the request builders. Fields follow the type in order, with natural
// alignment. A text pointer inside a record belongs to the receiver, which
// frees it with the record (HfFreePrimitiveBuffers).

#include <stdint.h>

#include "cmn.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

// Which connection a record concerns.
#define HF_SELECTOR_HF 0u
#define HF_SELECTOR_HS 1u
// A failed outgoing search names neither connection.
#define HF_SELECTOR_SEARCH 2u

#define HF_LAST_REQUEST 18u
#define HF_SERVICE_NAME_MAX 40u    // characters; the NUL follows
#define HF_INDICATOR_NAME_MAX 20u  // characters; the NUL follows
#define HF_CALL_HANDLING_TEXT_MAX 20u
#define HF_GAIN_MAX 15u
#define HF_SCO_HANDLE_NONE 0xFFFFu
#define HF_STATUS_DISCONNECTED 171u

// HF supported features (AT+BRSF and the hands-free record).
#define HF_FEATURE_THREE_WAY_CALLING 0x02u
#define HF_FEATURE_REMOTE_VOLUME 0x10u

enum HfPrimType {
    HF_DEACTIVATE_REQ = 0,
    HF_ACTIVATE_REQ = 1,
    HF_DISCONNECT_REQ = 2,
    HF_SERVICE_CONNECT_REQ = 3,
    HF_AUDIO_REQ = 4,
    HF_ANSWER_REQ = 5,
    HF_SPEAKER_GAIN_REQ = 6,
    HF_MIC_GAIN_REQ = 7,
    HF_AT_CMD_REQ = 8,
    HF_CALL_HANDLING_REQ = 9,
    HF_COPS_SET_REQ = 10,
    HF_ACTIVATE_EXT_REQ = 11,
    HF_AUDIO_EXT_REQ = 12,
    HF_CALL_END_REQ = 13,
    HF_AUDIO_ACCEPT_RES = 14,
    HF_SECURITY_IN_REQ = 15,
    HF_SECURITY_OUT_REQ = 16,
    HF_AUDIO_CODEC_REQ = 17,
    HF_READ_ADPCM_SUPPORT_REQ = 18,
    HF_RESTORE_REQ = 20,

    HF_DEACTIVATE_CFM = 0x8000,
    HF_DISCONNECT_IND = 0x8001,
    HF_SERVICE_CONNECT_IND = 0x8002,
    HF_AUDIO_IND = 0x8003,
    HF_SPEAKER_GAIN_IND = 0x8004,
    HF_MIC_GAIN_IND = 0x8005,
    HF_RING_IND = 0x8006,
    HF_AT_CMD_IND = 0x8007,
    HF_STATUS_IND = 0x8008,
    HF_CIEV_IND = 0x8009,
    HF_CALL_HANDLING_IND = 0x800A,
    HF_CLCC_IND = 0x800B,
    HF_SUBSCRIBER_NUMBER_IND = 0x800C,
    HF_RESPONSE_AND_HOLD_IND = 0x800D,
    HF_CME_ERROR_IND = 0x800E,
    HF_COPS_IND = 0x800F,
    HF_AUDIO_EXT_IND = 0x8010,
    HF_AUDIO_ACCEPT_IND = 0x8011,
    HF_SECURITY_IN_CFM = 0x8012,
    HF_SECURITY_OUT_CFM = 0x8013,
    HF_SET_C2C_AUDIO_CODEC_IND = 0x8014,
    HF_GET_C2C_ADPCM_LOCAL_SUPPORTED_IND = 0x8015,
    HF_INBAND_RING_IND = 0x8016,
};

// Service-connect results besides the connection manager's own.
enum HfConnectResult {
    HF_RESULT_SUCCESS = 0,
    HF_RESULT_CONNECT_ATTEMPT_FAILED = 7,
    HF_RESULT_SEARCH_FAILED = 22,
};

// HF_DISCONNECT_IND reason when the link went during the set-up.
#define HF_REASON_LINK_LOST 15u

// ---- requests ----

typedef struct HF_TYPE_ONLY_T {  // 0, 13, 18, 20; 0x8000
    uint16_t type;
} HF_TYPE_ONLY_T;

typedef struct HF_ACTIVATE_REQ_T {  // 1, 11
    uint16_t type;
    uint16_t app_queue;
    uint32_t features;
    uint32_t hs_volume_control;  // the low byte is used
} HF_ACTIVATE_REQ_T;

typedef struct HF_SELECTOR_REQ_T {  // 2, 5
    uint16_t type;
    uint8_t selector;
} HF_SELECTOR_REQ_T;

typedef struct HF_SERVICE_CONNECT_REQ_T {
    uint16_t type;
    BdAddr bd_addr;
} HF_SERVICE_CONNECT_REQ_T;

typedef struct HF_AUDIO_REQ_T {
    uint16_t type;
    uint8_t on;
    uint16_t packet_types;
    uint32_t tx_bandwidth;
    uint32_t rx_bandwidth;
    uint16_t max_latency;
    uint16_t voice_settings;
    uint8_t retx_effort;
    uint8_t selector;
} HF_AUDIO_REQ_T;

// HF_AUDIO_REQ_T's fields in the same places, then the two answer bytes.
typedef struct HF_AUDIO_EXT_REQ_T {
    uint16_t type;
    uint8_t on;
    uint16_t packet_types;
    uint32_t tx_bandwidth;
    uint32_t rx_bandwidth;
    uint16_t max_latency;
    uint16_t voice_settings;
    uint8_t retx_effort;
    uint8_t selector;
    uint8_t answer1;
    uint8_t answer2;
} HF_AUDIO_EXT_REQ_T;

typedef struct HF_GAIN_REQ_T {  // 6, 7
    uint16_t type;
    uint8_t gain;  // 0-15; more is sent as 15
    uint8_t selector;
} HF_GAIN_REQ_T;

typedef struct HF_AT_CMD_REQ_T {
    uint16_t type;
    uint16_t length;
    char *text;  // no terminator needed; the receiver's
    uint8_t selector;
} HF_AT_CMD_REQ_T;

typedef struct HF_CALL_HANDLING_REQ_T {
    uint16_t type;
    uint8_t request;     // 0-6
    uint8_t call_index;  // 0-99
} HF_CALL_HANDLING_REQ_T;

typedef struct HF_COPS_SET_REQ_T {
    uint16_t type;
    uint8_t mode;    // a character
    uint8_t format;  // a character
    uint8_t selector;
} HF_COPS_SET_REQ_T;

typedef struct HF_AUDIO_ACCEPT_RES_T {
    uint16_t type;
    uint8_t selector;
    uint8_t answer1;
    uint8_t answer2;
} HF_AUDIO_ACCEPT_RES_T;

typedef struct HF_SECURITY_REQ_T {  // 15, 16
    uint16_t type;
    uint16_t reply_queue;
    uint16_t setting;
} HF_SECURITY_REQ_T;

typedef struct HF_AUDIO_CODEC_REQ_T {
    uint16_t type;
    uint8_t connection;
    uint8_t codec;  // 0, 1 narrow band; 2 wideband at 2000 bytes/s; 3 and above at 4000
} HF_AUDIO_CODEC_REQ_T;

// ---- upstream primitives ----

typedef struct HF_DISCONNECT_IND_T {
    uint16_t type;
    uint8_t selector;
    uint8_t reason;
} HF_DISCONNECT_IND_T;

typedef struct HF_SERVICE_CONNECT_IND_T {
    uint16_t type;
    uint8_t result;
    uint32_t ag_features;  // HF only, else 0
    uint8_t network;       // HF only
    char service_name[HF_SERVICE_NAME_MAX + 1];
    BdAddr bd_addr;
    uint8_t selector;
} HF_SERVICE_CONNECT_IND_T;

typedef struct HF_AUDIO_IND_T {
    uint16_t type;
    uint8_t audio_on;
    uint16_t handle;  // the SCO handle, HF_SCO_HANDLE_NONE for none
    uint8_t selector;
    uint8_t link_type;
} HF_AUDIO_IND_T;

// HF_AUDIO_IND_T's fields in the same places, then the air mode.
typedef struct HF_AUDIO_EXT_IND_T {
    uint16_t type;
    uint8_t audio_on;
    uint16_t handle;
    uint8_t selector;
    uint8_t link_type;  // 0 SCO, 2 eSCO
    uint8_t air_mode;   // 0 when no link came up
} HF_AUDIO_EXT_IND_T;

typedef struct HF_GAIN_IND_T {  // 0x8004, 0x8005
    uint16_t type;
    uint8_t gain;
    uint8_t selector;
} HF_GAIN_IND_T;

typedef struct HF_SELECTOR_IND_T {  // 0x8006, 0x8011
    uint16_t type;
    uint8_t selector;
} HF_SELECTOR_IND_T;

typedef struct HF_AT_CMD_IND_T {
    uint16_t type;
    uint16_t length;
    char *text;  // one response, NUL-terminated; the receiver's
    uint8_t selector;
} HF_AT_CMD_IND_T;

typedef struct HF_STATUS_IND_T {
    uint16_t type;
    uint8_t status;  // 0 active, 1 hold, 2 sniff, 3 park, 171 disconnected
    uint8_t selector;
} HF_STATUS_IND_T;

typedef struct HF_CIEV_IND_T {
    uint16_t type;
    char name[HF_INDICATOR_NAME_MAX + 1];  // without its quotes
    uint8_t value;
} HF_CIEV_IND_T;

typedef struct HF_CALL_HANDLING_IND_T {
    uint16_t type;
    char text[HF_CALL_HANDLING_TEXT_MAX + 1];  // "(" to ")"
    uint8_t reserved;
} HF_CALL_HANDLING_IND_T;

typedef struct HF_CLCC_IND_T {
    uint16_t type;
    uint8_t index;
    uint8_t direction;
    uint8_t status;
    uint8_t mode;
    uint8_t multiparty;
    uint32_t number_size;  // characters plus 1, 0 when absent
    char *number;          // quotes as received, NUL-terminated
    uint32_t type_length;
    char *type_text;  // not terminated
} HF_CLCC_IND_T;

typedef struct HF_SUBSCRIBER_NUMBER_IND_T {
    uint16_t type;
    uint32_t number_size;  // characters plus 1, 0 when empty
    char *number;          // quotes as received, NUL-terminated
    uint32_t type_size;
    char *type_text;
    uint8_t service;  // the character after the fourth comma, 0 without a third comma
} HF_SUBSCRIBER_NUMBER_IND_T;

typedef struct HF_VALUE_IND_T {  // 0x800D, 0x800E, 0x8012, 0x8013, 0x8015
    uint16_t type;
    uint8_t value;
} HF_VALUE_IND_T;

typedef struct HF_COPS_IND_T {
    uint16_t type;
    uint8_t success;  // 1 when mode, format and name were found
    uint8_t mode;
    uint8_t format;
    uint8_t name_size;  // characters plus 1
    char *name;         // quotes included, NUL-terminated
} HF_COPS_IND_T;

typedef struct HF_SET_C2C_AUDIO_CODEC_IND_T {
    uint16_t type;
    uint8_t set;  // 1
    uint8_t codec;
} HF_SET_C2C_AUDIO_CODEC_IND_T;

typedef struct HF_INBAND_RING_IND_T {
    uint16_t type;
    uint8_t value;
    uint8_t selector;
} HF_INBAND_RING_IND_T;

typedef HF_TYPE_ONLY_T HF_DEACTIVATE_REQ_T;
typedef HF_TYPE_ONLY_T HF_CALL_END_REQ_T;
typedef HF_TYPE_ONLY_T HF_READ_ADPCM_SUPPORT_REQ_T;
typedef HF_TYPE_ONLY_T HF_RESTORE_REQ_T;
typedef HF_ACTIVATE_REQ_T HF_ACTIVATE_EXT_REQ_T;
typedef HF_SELECTOR_REQ_T HF_DISCONNECT_REQ_T;
typedef HF_SELECTOR_REQ_T HF_ANSWER_REQ_T;
typedef HF_GAIN_REQ_T HF_SPEAKER_GAIN_REQ_T;
typedef HF_GAIN_REQ_T HF_MIC_GAIN_REQ_T;
typedef HF_SECURITY_REQ_T HF_SECURITY_IN_REQ_T;
typedef HF_SECURITY_REQ_T HF_SECURITY_OUT_REQ_T;
typedef HF_TYPE_ONLY_T HF_DEACTIVATE_CFM_T;
typedef HF_GAIN_IND_T HF_SPEAKER_GAIN_IND_T;
typedef HF_GAIN_IND_T HF_MIC_GAIN_IND_T;
typedef HF_SELECTOR_IND_T HF_RING_IND_T;
typedef HF_SELECTOR_IND_T HF_AUDIO_ACCEPT_IND_T;
typedef HF_VALUE_IND_T HF_RESPONSE_AND_HOLD_IND_T;
typedef HF_VALUE_IND_T HF_CME_ERROR_IND_T;
typedef HF_VALUE_IND_T HF_SECURITY_CFM_T;
typedef HF_VALUE_IND_T HF_GET_C2C_ADPCM_LOCAL_SUPPORTED_IND_T;

// ---- request builders: allocate and fill; the caller posts with
// sched_post(HF_QUEUE, HF_PRIM, record) ----

HF_ACTIVATE_REQ_T *HfActivateExtReqBuild(uint16_t app_queue, uint32_t features, uint32_t hs_volume_control);
// The address as two words: the LAP, then the UAP in the low byte and the
// NAP in the high half.
HF_SERVICE_CONNECT_REQ_T *HfServiceConnectReqBuild(uint32_t lap, uint32_t uap_nap);
HF_SELECTOR_REQ_T *HfDisconnectReqBuild(uint8_t selector);
HF_TYPE_ONLY_T *HfCallEndReqBuild(void);
HF_SELECTOR_REQ_T *HfAnswerReqBuild(uint8_t selector);
HF_AUDIO_ACCEPT_RES_T *HfAudioAcceptResBuild(uint8_t selector, uint8_t answer1, uint8_t answer2);
// Takes over text (a sched_alloc block).
HF_AT_CMD_REQ_T *HfAtCmdReqBuild(uint16_t length, char *text, uint8_t selector);
HF_CALL_HANDLING_REQ_T *HfCallHandlingReqBuild(uint8_t request, uint8_t call_index);
// AT-text requests with a text of their own: "AT+COPS=<mode>,<format>\r",
// "AT+COPS?\r", "AT+CLCC\r" (NUL-terminated, the length without the NUL).
HF_AT_CMD_REQ_T *HfCopsSetReqBuild(uint8_t mode, uint8_t format, uint8_t selector);
HF_AT_CMD_REQ_T *HfCopsQueryReqBuild(uint8_t selector);
HF_AT_CMD_REQ_T *HfClccReqBuild(uint8_t selector);
HF_AUDIO_CODEC_REQ_T *HfAudioCodecReqBuild(uint8_t connection, uint8_t codec);
HF_TYPE_ONLY_T *HfReadAdpcmSupportReqBuild(void);

// A zero-filled upstream primitive of size bytes with its type set.
void *HfUpstreamAlloc(uint16_t type, uint32_t size);
// Frees the texts a class-HF_PRIM record carries (and clears their
// pointers); the record stays the caller's.
void HfFreePrimitiveBuffers(void *primitive);

#ifdef __cplusplus
}
#endif
