#pragma once
// One Java VM per test process, started with -Xcheck:jni; what the VM
// prints (its JNI warnings among it) is kept for the test to check.

#include <jni.h>

#include <string>

namespace test_jvm {

// Starts the VM on first use with the class path; the calling thread stays
// attached.
JNIEnv* Start(const std::string& classPath);
JavaVM* Vm();
// Everything the VM printed so far.
std::string Output();
// System.load of the library: the VM runs its JNI_OnLoad.
void Load(JNIEnv* env, const std::string& path);
// A new object of the class through its empty constructor (a local reference).
jobject New(JNIEnv* env, const char* className);
// Fields and methods of the stand-ins.
void SetInt(JNIEnv* env, jobject obj, const char* field, int value);
void SetBool(JNIEnv* env, jobject obj, const char* field, bool value);
std::string CallString(JNIEnv* env, jobject obj, const char* method);
// Static fields and methods of the stand-ins, by class name.
void SetStaticInt(JNIEnv* env, const char* className, const char* field, int value);
void SetStaticBool(JNIEnv* env, const char* className, const char* field, bool value);
void SetStaticString(JNIEnv* env, const char* className, const char* field, const char* value);
std::string CallStaticString(JNIEnv* env, const char* className, const char* method);
// Java's own view of a string: its UTF-16 text as UTF-8.
std::string JavaText(JNIEnv* env, jstring text);

}  // namespace test_jvm
