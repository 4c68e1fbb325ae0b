#pragma once
// Java Surfaces of native windows. Here a Java android.view.Surface holds in
// "mNativeObject" a handle that this layer hands out and looks up again.

#include <jni.h>

#include <system/window.h>

// A new local reference to a Java Surface over window, or null (window
// null, class missing: the exception is cleared).
jobject ANativeWindow_toSurface(JNIEnv* env, ANativeWindow* window);
// The window of a Java Surface made by ANativeWindow_toSurface, or null
// for any other handle. The window lives as long as the process keeps it.
ANativeWindow* ANativeWindow_fromSurface(JNIEnv* env, jobject surface);
