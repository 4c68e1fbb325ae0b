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

// One AT-text indication of the instance's phone; the caller frees the text.
void handleHfAtCmdInd(HfpAppInstance *inst, HF_AT_CMD_IND_T *ind);
// Token of the keyword at the start of text, 255 for none; value is set to
// the first character after the keyword, consumed to the characters read.
uint8_t HfGetAtToken(const char *text, const char **value, uint32_t *consumed);
// Queues "AT+ZRTFN=(6,<codec>)\r".
void sendAudioCodec(uint8_t codec);

#ifdef __cplusplus
}
#endif
