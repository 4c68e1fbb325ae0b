/*
 * Declares an opaque handle with a setter and a getter per value type. A caller makes a format,
 * fills it under the AMEDIAFORMAT_KEY names, hands it to a codec's configure and then deletes it.
 * Getters return a bool and pass the value through a pointer, so the result has to be tested
 * before the value is used.
 */
#pragma once
// The platform's media format object: named int32, int64, string and byte
// buffer values describing a stream.

#include <stddef.h>
#include <stdint.h>

#include "media/NdkMediaError.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct AMediaFormat AMediaFormat;

AMediaFormat* AMediaFormat_new(void);
media_status_t AMediaFormat_delete(AMediaFormat* format);
// Text form of every value; valid until the format changes or is deleted.
const char* AMediaFormat_toString(AMediaFormat* format);

// The stored type has to match: asking for the mime string as an int32 gives false.
bool AMediaFormat_getInt32(AMediaFormat* format, const char* name, int32_t* out);
bool AMediaFormat_getInt64(AMediaFormat* format, const char* name, int64_t* out);
bool AMediaFormat_getString(AMediaFormat* format, const char* name, const char** out);
bool AMediaFormat_getBuffer(AMediaFormat* format, const char* name, void** data, size_t* size);
void AMediaFormat_setInt32(AMediaFormat* format, const char* name, int32_t value);
void AMediaFormat_setInt64(AMediaFormat* format, const char* name, int64_t value);
void AMediaFormat_setString(AMediaFormat* format, const char* name, const char* value);
void AMediaFormat_setBuffer(AMediaFormat* format, const char* name, const void* data, size_t size);

// The keys are pointer variables, not literals, so they cannot serve as compile-time constants.
extern const char* AMEDIAFORMAT_KEY_AAC_PROFILE;
extern const char* AMEDIAFORMAT_KEY_BIT_RATE;
extern const char* AMEDIAFORMAT_KEY_CHANNEL_COUNT;
extern const char* AMEDIAFORMAT_KEY_COLOR_FORMAT;
extern const char* AMEDIAFORMAT_KEY_FRAME_RATE;
extern const char* AMEDIAFORMAT_KEY_HEIGHT;
extern const char* AMEDIAFORMAT_KEY_I_FRAME_INTERVAL;
extern const char* AMEDIAFORMAT_KEY_IS_ADTS;
extern const char* AMEDIAFORMAT_KEY_MIME;
extern const char* AMEDIAFORMAT_KEY_SAMPLE_RATE;
extern const char* AMEDIAFORMAT_KEY_WIDTH;
extern const char* AMEDIAFORMAT_KEY_CSD_0;

#ifdef __cplusplus
}
#endif
