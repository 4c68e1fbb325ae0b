#pragma once
// The phone's AT text that the hands-free manager passes up: keyword
// recognition and the handling of each keyword.

#include <stdint.h>

#include "hf_prim.h"

struct HfpAppInstance;

#ifdef __cplusplus
extern "C" {
#endif

// Keyword tokens of the recogniser.
enum HfAtToken {
    HF_AT_OK = 0,
    HF_AT_ERROR,
    HF_AT_RING,
    HF_AT_BINP,
    HF_AT_BRSF,
    HF_AT_BVRA,
    HF_AT_CCWA,
    HF_AT_CHLD,
    HF_AT_CLIP,
    HF_AT_CIEV,
    HF_AT_CIND,
    HF_AT_CPBR,
    HF_AT_CSCS,
    HF_AT_CGMI,
    HF_AT_CGMM,
    HF_AT_ZRT,
    HF_AT_ZRTSMS,
    HF_AT_ZRTGETSMS,
    HF_AT_ZRTTXT,
    HF_AT_ZRTSF,
    HF_AT_ZRTBATT,
    HF_AT_ZRTFN,
    HF_AT_NONE = 255,
};

// The keyword at the start of text (NUL-terminated): its token or
// HF_AT_NONE. value gets the first character after the keyword (after the
// two numbers of +CIEV: and +CIND:), consumed the characters read.
uint8_t HfGetAtToken(const char *text, const char **value, uint32_t *consumed);

// One HF_AT_CMD_IND for the instance; the caller frees the text.
void handleHfAtCmdInd(HfpAppInstance *inst, const HF_AT_CMD_IND_T *indication);

// Queues "AT+ZRTFN=(6,<codec>)\r".
void sendAudioCodec(uint8_t codec);

#ifdef __cplusplus
}
#endif
