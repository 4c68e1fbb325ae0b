/*
 * Starts one JVM for the whole process and keeps what it prints in memory, so that JNI check
 * warnings can be read as text. Env must succeed before Vm gives a non-null pointer. The JVM
 * prints through capture, which appends to a buffer that Output copies under the same mutex.
 */
#include "avm_jvm.h"

#include <stdarg.h>
#include <stdio.h>

#include <mutex>

namespace {

JavaVM* vm;
JNIEnv* mainEnv;
std::mutex outputMutex;
std::string output;

// A message over 2047 characters is cut to fit, yet the full length is returned, as vfprintf
// would.
jint JNICALL capture(FILE*, const char* format, va_list args) {
    char line[2048];
    const int n = vsnprintf(line, sizeof(line), format, args);
    std::lock_guard<std::mutex> lock(outputMutex);
    output += line;
    return n;
}

}  // namespace

// Later calls ignore classPath and return the first thread's JNIEnv, which is valid only on that
// thread.
JNIEnv* TestJvm::Env(const char* classPath) {
    if (vm != nullptr) {
        return mainEnv;
    }
    // Must outlive JNI_CreateJavaVM, since options[1] points into its buffer.
    std::string cp = std::string("-Djava.class.path=") + classPath;
    JavaVMOption options[4] = {};
    options[0].optionString = const_cast<char*>("-Xcheck:jni");
    options[1].optionString = const_cast<char*>(cp.c_str());
    options[2].optionString = const_cast<char*>("vfprintf");
    options[2].extraInfo = reinterpret_cast<void*>(capture);
    // a crash report goes beside the other temporary files, not into the tree
    options[3].optionString = const_cast<char*>("-XX:ErrorFile=/tmp/avm_test_hs_err_%p.log");
    JavaVMInitArgs args = {};
    args.version = JNI_VERSION_1_8;
    args.nOptions = 4;
    args.options = options;
    args.ignoreUnrecognized = JNI_FALSE;
    void* env = nullptr;
    if (JNI_CreateJavaVM(&vm, &env, &args) != JNI_OK) {
        vm = nullptr;
        return nullptr;
    }
    mainEnv = static_cast<JNIEnv*>(env);
    return mainEnv;
}

JavaVM* TestJvm::Vm() {
    return vm;
}

std::string TestJvm::Output() {
    std::lock_guard<std::mutex> lock(outputMutex);
    return output;
}

std::string TestJvm::TakeException(JNIEnv* env) {
    if (!env->ExceptionCheck()) {
        return "";
    }
    jthrowable t = env->ExceptionOccurred();
    // Cleared first because FindClass and the calls below must not run with an exception pending.
    env->ExceptionClear();
    jclass c = env->FindClass("java/lang/Throwable");
    jmethodID toString = env->GetMethodID(c, "toString", "()Ljava/lang/String;");
    jstring s = static_cast<jstring>(env->CallObjectMethod(t, toString));
    std::string text = "exception";
    if (s != nullptr) {
        const char* chars = env->GetStringUTFChars(s, nullptr);
        text = chars;
        env->ReleaseStringUTFChars(s, chars);
        env->DeleteLocalRef(s);
    }
    // Drops anything toString itself threw; text then stays "exception".
    env->ExceptionClear();
    env->DeleteLocalRef(c);
    env->DeleteLocalRef(t);
    return text;
}
