#pragma once
// vCard download: pulls of the phone book and the call histories through the
// phone-book client, fed part by part to the decoder on the phone-book
// worker thread, ended by exactly one "PC" or "PE".

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Worker message: kind, spare byte, data length, data, two zero bytes.
#define PBAP_DOWN_DATA_MAX 7936
enum { PBAP_MSG_END = 0, PBAP_MSG_DATA = 1, PBAP_MSG_NEXT = 2 };
typedef struct PbapDownMsg {
    uint8_t kind;
    uint8_t download;  // which download it belongs to
    uint16_t length;
    uint8_t data[PBAP_DOWN_DATA_MAX + 2];
} PbapDownMsg;

// 1 started (or ended at once without a client connection), 255 refused
// while a download runs.
int pbap_UpdatePhoneContacts(void);
int pbap_UpdateSIMContacts(void);
int pbap_UpdateCallog(uint32_t type);
void pbap_download_start(uint32_t type);
void pbap_DownCmd(const char *name, uint8_t source, uint16_t maxCount);
// One part of the pulled object: len bytes at offset of data.
void pbap_downloop(const uint8_t *data, uint32_t len, uint32_t offset);
void pbap_downover(void);
void pbap_abort_handle(void);
void pbap_connectfail(void);
void pbap_SetDownplace(uint32_t type);
uint32_t pbap_GetDownplace(void);
void pbap_vCardUninit(void);
void pbap_down_timeout(void);
// The worker's handler; the message is a PbapDownMsg it frees.
void pbap_down_handler(uintptr_t message);

#ifdef __cplusplus
}
#endif
