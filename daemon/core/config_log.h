#pragma once
// Log lines of the configuration layer.

#include "trelk_log.h"

#define CFG_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, __VA_ARGS__)
#define CFG_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

// The passkey never reaches the log in clear.
inline const char *config_loggable_value(const char *key, const char *value) {
    if (key == nullptr) return value;
    if (__builtin_strcmp(key, "passkey") == 0 || __builtin_strcmp(key, "defaultpin") == 0 ||
        __builtin_strcmp(key, "obdpin") == 0) {
        return "******";
    }
    return value;
}
