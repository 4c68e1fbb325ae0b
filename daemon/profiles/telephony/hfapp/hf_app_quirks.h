#pragma once
// Phone codes from the phone's manufacturer (+CGMI) and model (+CGMM)
// answers. Other code keys known phone behaviour on these codes.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Codes other code tests.
#define HF_PHONE_UNKNOWN 0u
#define HF_PHONE_SAMSUNG 1u
#define HF_PHONE_MOTOROLA 8u
#define HF_PHONE_APPLE 16u
#define HF_PHONE_TWO_CALL_ENDS 102u
#define HF_PHONE_NO_DIAL_RETRY 203u

// The code of a manufacturer answer: the first listed name that ends the
// answer's data (before CR, NUL or a quote, within limit bytes), else 0.
uint32_t hf_quirk_manufacturer(const char *answer, int32_t limit);
// The code after a model answer, starting from the phone's current code.
uint32_t hf_quirk_model(const char *answer, int32_t limit, uint32_t code);

#ifdef __cplusplus
}
#endif
