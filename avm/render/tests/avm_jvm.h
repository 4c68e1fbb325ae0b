#pragma once
// An in-process Java VM for the tests of native methods: created once with
// -Xcheck:jni and the test classes on its class path; everything the VM
// prints goes through a hook into a buffer, so a test can ask whether the
// checks warned.

#include <jni.h>

#include <string>

class TestJvm {
public:
    // The VM of the process, created on the first call on the calling thread
    // (which stays attached); null when it cannot be created.
    static JNIEnv* Env(const char* classPath);
    static JavaVM* Vm();
    // What the VM printed so far.
    static std::string Output();
    // Text of a pending exception, cleared; empty when there was none.
    static std::string TakeException(JNIEnv* env);
};
