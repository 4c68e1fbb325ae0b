#pragma once
// Log lines of the configuration layer, tag "trelk".

#include <android/log.h>

#define CONFIG_TAG "trelk"
#define CFG_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, CONFIG_TAG, __VA_ARGS__)
#define CFG_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, CONFIG_TAG, __VA_ARGS__)

// The passkey never reaches the log in clear.
inline const char *config_loggable_value(const char *key, const char *value) {
    if (key != nullptr && __builtin_strcmp(key, "passkey") == 0) return "******";
    return value;
}
