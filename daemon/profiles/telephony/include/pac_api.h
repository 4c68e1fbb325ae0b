#pragma once
// Phone-book client: request builders and upstream messages.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BdAddr BdAddr;

enum {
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

// Two-byte requests of the phone-book application: next part of ...
enum {
    PAC_PULL_PB_RES = 3,
    PAC_PULL_VCARD_LIST_RES = 8,
    PAC_PULL_VCARD_ENTRY_RES = 10,
};

void *PacConnectReqBuild(uint16_t queue, const BdAddr *address, uint16_t maxPacket,
                         uint8_t authenticate, const char *password);
void *PacAuthenticateResBuild(const char *password, const char *userId);
void *PacPullPbReqBuild(const uint16_t *name, uint8_t source, const uint8_t filter[8],
                        uint8_t format, uint16_t maxCount, uint16_t listStart);
void *PacDisconnectReqBuild(uint8_t normal);
uint16_t *PacUtf8ToUnicode(const char *text);
void PacFreeUpstreamPrim(uint16_t event_class, void *prim);

#ifdef __cplusplus
}
#endif
