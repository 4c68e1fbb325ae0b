#pragma once
// The AT data path of the hands-free and headset connections: AT text cut
// into frames with one data request outstanding per link, received bytes
// collected into whole responses, each response turned into a token and
// then into an upstream primitive or a step of the service-level set-up.

#include <stdint.h>

#include "hf_instance.h"

#ifdef __cplusplus
extern "C" {
#endif

// What the recogniser reports for one response.
enum HfResultToken {
    HF_TOKEN_BRSF = 4,
    HF_TOKEN_BTRH = 8,
    HF_TOKEN_CHLD = 10,
    HF_TOKEN_CIEV = 16,
    HF_TOKEN_CIND_TEST = 17,
    HF_TOKEN_CIND = 18,
    HF_TOKEN_CLCC = 23,
    HF_TOKEN_CME_ERROR = 26,
    HF_TOKEN_CNUM = 29,
    HF_TOKEN_COPS = 32,
    HF_TOKEN_VGM = 34,
    HF_TOKEN_VGS = 35,
    HF_TOKEN_OK = 50,
    HF_TOKEN_ERROR = 51,
    HF_TOKEN_RING = 52,
    HF_TOKEN_BSIR = 55,
    HF_TOKEN_OTHER = 255,
};

// Bytes kept while no response is whole; beyond it they are dropped.
#define HF_AT_RX_LIMIT 4096u

// Empties the link: ready, counters 0, receive buffer and waiting requests freed.
void HfAtLinkReset(AtLink *link);

// Sends AT text on the HF (selector 0) or HS (selector 1) link; takes text over.
void HfAtWrite(HfManagerInstance *mgr, uint16_t length, char *text, uint8_t selector);
// A copy of a C string sent with HfAtWrite.
void HfAtWriteText(HfManagerInstance *mgr, const char *text, uint8_t selector);
// CM_DATA_CFM of a link: the next waiting request leaves.
void HfAtDataCfm(HfManagerInstance *mgr, uint8_t link_id, uint8_t server_channel);
// CM_DATA_IND of a link: a credit back, then the bytes; takes the payload over.
void HfAtDataInd(HfManagerInstance *mgr, uint8_t link_id, uint8_t server_channel, uint16_t length,
                 uint8_t *payload);

// The token of one response and its number where the token carries one
// (-1 otherwise).
uint8_t HfAtRecognise(const char *text, uint16_t length, int32_t *value);
// One response of the selected connection: the set-up step or an upstream
// primitive; takes the NUL-terminated copy over.
void HfAtDispatch(HfManagerInstance *mgr, char *text, uint16_t length, uint8_t selector);

// Set-up helpers: one HF_CIEV_IND per value of a +CIND read answer; the
// +CIND test description (from its opening parenthesis to the end of the
// line) as a new text; HF_CALL_HANDLING_IND with the +CHLD list.
void HfAtIndicatorValues(HfManagerInstance *mgr, const char *text);
char *HfAtIndicatorDescription(const char *text);
void HfAtCallHandling(HfManagerInstance *mgr, const char *text);

// The N-th indicator name (from 1) of a +CIND test description into name
// (HF_INDICATOR_NAME_MAX + 1 bytes); false when there is none.
int HfAtIndicatorName(const char *description, uint32_t index, char *name);

#ifdef __cplusplus
}
#endif
