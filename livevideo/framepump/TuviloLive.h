#pragma once
// libTuviloLive_jni: the frame pump. On the box's commands, relayed by
// Java, a pump thread per stream takes rendered frames from a named output
// of the renderer's output table and pushes them to the box over the media
// link.

#include <jni.h>
#include <stdint.h>

#include <atomic>

struct OutputBufferInterface;

// The pump's wall clock in milliseconds; empty means the system's. Tests
// drive it.
extern std::atomic<int64_t (*)()> gTuviloLiveClock;

// The natives, as registered on com/velko/birdview/TuviloLive.
void TuviloLive_nativeInitialize(JNIEnv* env, jclass cls, jlong outputInterface, jint cameraMask, jint surfaceFormat,
                                 jint tuviloFormat);
void TuviloLive_nativeOnConnectStatus(JNIEnv* env, jclass cls, jint connected);
void TuviloLive_nativeOnServerCmd(JNIEnv* env, jclass cls, jint cmd, jint dataIndex, jlong time);
void TuviloLive_nativeRelease(JNIEnv* env, jclass cls);

// The output table a number from Java names: the renderer's table in this
// process, or none. The number is never used as an address.
OutputBufferInterface* TuviloLive_FindOutputTable(jlong handle);
