#pragma once
// The phone's AT text for the hands-free application: result codes and
// unsolicited lines, the phone quirk lists (g_phonetype) and the codec
// exchange.

#include <stdint.h>

#include "hf_app.h"
#include "hf_prim.h"

#ifdef __cplusplus
extern "C" {
#endif

// Keyword tokens of HfGetAtToken.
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

// One AT-text indication of the instance's phone; the caller frees the text.
void handleHfAtCmdInd(HfpAppInstance *inst, HF_AT_CMD_IND_T *ind);
// Token of the keyword at the start of text (NUL-terminated), HF_AT_NONE for
// none; value is set to the first character after the keyword (after the two
// numbers of "+CIEV:" and "+CIND:"), consumed to the characters read.
uint8_t HfGetAtToken(const char *text, const char **value, uint32_t *consumed);
// Queues "AT+ZRTFN=(6,<codec>)\r".
void sendAudioCodec(uint8_t codec);

#ifdef __cplusplus
}
#endif
