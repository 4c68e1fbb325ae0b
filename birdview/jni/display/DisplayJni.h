#pragma once
// The birdview display's natives on com/velko/birdview/BVDisplayManager:
// the process's one renderer, its events back to Java and its output table.

#include <jni.h>

#include "BirdviewModule.h"

namespace display_jni {

// Copies the Java VehicleState into record (zeroed first): arrays beyond
// the record's lengths are cut, shorter or null ones leave zeros.
void FillVehicleState(JNIEnv* env, jobject state, VehicleState* record);

}  // namespace display_jni

int register_com_velko_birdview_BVDisplayManager(JNIEnv* env);
// Exported for a detection feed; Java has no method bound to it.
extern "C" void com_velko_birdview_BVDisplayManager_native_updateDetectObjects(JNIEnv* env, jobject thiz,
                                                                                jstring name, jobjectArray objects);
