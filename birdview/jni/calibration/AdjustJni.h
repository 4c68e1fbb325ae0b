#pragma once
// The calibration screens' natives on com/velko/birdview/BVAdjustManager.

#include <jni.h>

#include <cstddef>

#include <LuaContext.h>

namespace adjust_jni {

constexpr int kViews = 32;

// Cuts the camera views out of the combined frame as the settings'
// "CalibInfos" "ImageSize" and "CameraOffsets" place them. Returns the row
// stride W, or -1 when the frame (length bytes) is shorter than W x H or an
// offset would start a view outside it.
int initializeSourceArray(const unsigned char** views, const unsigned char* frame, size_t length,
                          LuaContext* settings);

}  // namespace adjust_jni

int register_com_velko_birdview_BVAdjustManager(JNIEnv* env);
