#pragma once
// Log lines of the media libraries, all under one tag.

#include <android/log.h>

#define MEDIA_TAG "PELIX_MediaDataProc"
#define MEDIA_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, MEDIA_TAG, __VA_ARGS__)
#define MEDIA_LOGW(...) __android_log_print(ANDROID_LOG_WARN, MEDIA_TAG, __VA_ARGS__)
#define MEDIA_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, MEDIA_TAG, __VA_ARGS__)
