#pragma once
// Calls into Java from any thread of the device SDK: the environment for
// one call, the check after it, and the text rule of NewStringUTF.

#include <jni.h>

#include <string>

namespace Pelix {

// True when the text is well-formed modified UTF-8, which NewStringUTF
// requires (a VM checking JNI aborts on anything else).
bool IsModifiedUtf8(const std::string& text);

// True when the last Java call threw: the exception is logged under the
// tag and cleared, and the caller reports the failure.
bool JavaCallFailed(JNIEnv* env, const char* tag, const char* op);

// The environment of the calling thread for one call into Java: a thread
// that is not attached is attached for the scope and detached after it.
// Local references made inside the scope die with it, so a thread that stays
// attached does not pile them up.
class JavaCallScope {
public:
    // tag: the log tag of a failure to open the scope
    JavaCallScope(JavaVM* vm, jint version, const char* tag);
    ~JavaCallScope();
    JavaCallScope(const JavaCallScope&) = delete;
    JavaCallScope& operator=(const JavaCallScope&) = delete;

    JNIEnv* env() const { return env_; }  // null when no environment could be had

private:
    JavaVM* vm_;
    JNIEnv* env_ = nullptr;
    bool attached_ = false;
    bool frame_ = false;
};

}  // namespace Pelix
