#pragma once
// Java helpers of the camera library: its string conversions.

#include "JavaCall.h"

#include <jni.h>

#include <string>

namespace Pelix {

constexpr jint kCameraJniVersion = 0x10004;

// A new Java string of the text's bytes read as GB2312 (a local reference
// the caller owns); null when Java refused it.
jstring ConvertStringToJString(JNIEnv* env, std::string text);
// The string's modified UTF-8 text.
std::string ConvertJStringToString(JNIEnv* env, jstring text);

}  // namespace Pelix
