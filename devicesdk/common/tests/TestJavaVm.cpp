/*
 * Runs a Java VM inside the test process and wraps the JNI steps a test needs: loading a library,
 * making objects, setting fields and calling methods that return strings. Start creates the VM
 * once and keeps it in g_vm; the other helpers take the environment it returns. Lookups by name
 * and Java calls are followed by Check, which turns a Java exception into a C++ one. The helpers
 * delete their local references themselves, as the thread stays attached and no return to Java
 * would free them.
 */
#include "TestJavaVm.h"

#include <stdarg.h>
#include <stdio.h>

#include <mutex>
#include <stdexcept>

namespace test_jvm {

namespace {

// The VM may print from threads of its own while the test reads the text.
std::mutex g_outputLock;
std::string g_output;
JavaVM* g_vm = nullptr;

jint JNICALL KeepOutput(FILE*, const char* format, va_list ap) {
    char text[4096];
    // Longer messages are cut to 4095 characters plus the terminator, but n is the full length: a
    // message of 5000 characters stores 4095 and returns 5000.
    int n = vsnprintf(text, sizeof text, format, ap);
    std::lock_guard<std::mutex> guard(g_outputLock);
    g_output += text;
    return n;
}

// Has to run before the next JNI step: few JNI functions may be called with an exception pending,
// and a failed lookup would pass a null class or id on.
void Check(JNIEnv* env, const char* what) {
    if (env->ExceptionCheck()) {
        env->ExceptionDescribe();
        throw std::runtime_error(what);
    }
}

}  // namespace

JNIEnv* Start(const std::string& classPath) {
    JNIEnv* env = nullptr;
    // Once the VM runs, classPath is ignored. The environment is that of the calling thread, and
    // null if that thread is not attached.
    if (g_vm != nullptr) {
        g_vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_8);
        return env;
    }
    // The option points into this string, so it has to live until JNI_CreateJavaVM has returned.
    std::string cp = "-Djava.class.path=" + classPath;
    JavaVMOption options[4] = {};
    options[0].optionString = const_cast<char*>(cp.c_str());
    options[1].optionString = const_cast<char*>("-Xcheck:jni");
    options[2].optionString = const_cast<char*>("vfprintf");
    options[2].extraInfo = reinterpret_cast<void*>(KeepOutput);
    options[3].optionString = const_cast<char*>("-XX:-UsePerfData");  // no files of its own in /tmp
    JavaVMInitArgs args{};
    args.version = JNI_VERSION_1_8;
    args.nOptions = 4;
    args.options = options;
    // An option the VM does not know makes the creation fail, and so throws below, instead of
    // being dropped silently.
    args.ignoreUnrecognized = JNI_FALSE;
    if (JNI_CreateJavaVM(&g_vm, reinterpret_cast<void**>(&env), &args) != JNI_OK) {
        throw std::runtime_error("JNI_CreateJavaVM failed");
    }
    return env;
}

JavaVM* Vm() { return g_vm; }

std::string Output() {
    std::lock_guard<std::mutex> guard(g_outputLock);
    return g_output;
}

void Load(JNIEnv* env, const std::string& path) {
    jclass system = env->FindClass("java/lang/System");
    Check(env, "System");
    jmethodID load = env->GetStaticMethodID(system, "load", "(Ljava/lang/String;)V");
    Check(env, "System.load");
    jstring jpath = env->NewStringUTF(path.c_str());
    Check(env, "System.load");
    // System.load wants an absolute path; a library that cannot be loaded raises an
    // UnsatisfiedLinkError, which the Check below reports.
    env->CallStaticVoidMethod(system, load, jpath);
    Check(env, "System.load");
    env->DeleteLocalRef(jpath);
    env->DeleteLocalRef(system);
}

jobject New(JNIEnv* env, const char* className) {
    jclass cls = env->FindClass(className);
    Check(env, className);
    jmethodID init = env->GetMethodID(cls, "<init>", "()V");
    Check(env, className);
    jobject obj = env->NewObject(cls, init);
    Check(env, className);
    env->DeleteLocalRef(cls);
    return obj;
}

void SetInt(JNIEnv* env, jobject obj, const char* field, int value) {
    jclass cls = env->GetObjectClass(obj);
    // The type is part of the lookup: a field of the right name that is not an int is not found,
    // and Check throws with the field's name.
    jfieldID id = env->GetFieldID(cls, field, "I");
    Check(env, field);
    env->SetIntField(obj, id, value);
    env->DeleteLocalRef(cls);
}

void SetBool(JNIEnv* env, jobject obj, const char* field, bool value) {
    jclass cls = env->GetObjectClass(obj);
    jfieldID id = env->GetFieldID(cls, field, "Z");
    Check(env, field);
    env->SetBooleanField(obj, id, value ? JNI_TRUE : JNI_FALSE);
    env->DeleteLocalRef(cls);
}

std::string CallString(JNIEnv* env, jobject obj, const char* method) {
    jclass cls = env->GetObjectClass(obj);
    jmethodID id = env->GetMethodID(cls, method, "()Ljava/lang/String;");
    Check(env, method);
    auto text = static_cast<jstring>(env->CallObjectMethod(obj, id));
    Check(env, method);
    std::string result = JavaText(env, text);
    env->DeleteLocalRef(text);
    env->DeleteLocalRef(cls);
    return result;
}

namespace {

template <typename Set>
void SetStatic(JNIEnv* env, const char* className, const char* field, const char* sig, Set set) {
    jclass cls = env->FindClass(className);
    Check(env, className);
    // This lookup also initializes the class, so its static initializer has run before the value
    // is set and cannot overwrite it later.
    jfieldID id = env->GetStaticFieldID(cls, field, sig);
    Check(env, field);
    set(cls, id);
    Check(env, field);
    env->DeleteLocalRef(cls);
}

}  // namespace

void SetStaticInt(JNIEnv* env, const char* className, const char* field, int value) {
    SetStatic(env, className, field, "I", [&](jclass c, jfieldID id) { env->SetStaticIntField(c, id, value); });
}

void SetStaticBool(JNIEnv* env, const char* className, const char* field, bool value) {
    SetStatic(env, className, field, "Z",
              [&](jclass c, jfieldID id) { env->SetStaticBooleanField(c, id, value ? JNI_TRUE : JNI_FALSE); });
}

void SetStaticString(JNIEnv* env, const char* className, const char* field, const char* value) {
    SetStatic(env, className, field, "Ljava/lang/String;", [&](jclass c, jfieldID id) {
        jstring text = env->NewStringUTF(value);
        env->SetStaticObjectField(c, id, text);
        // The static field now keeps the string alive, so the local reference can go.
        env->DeleteLocalRef(text);
    });
}

std::string CallStaticString(JNIEnv* env, const char* className, const char* method) {
    jclass cls = env->FindClass(className);
    Check(env, className);
    jmethodID id = env->GetStaticMethodID(cls, method, "()Ljava/lang/String;");
    Check(env, method);
    auto text = static_cast<jstring>(env->CallStaticObjectMethod(cls, id));
    Check(env, method);
    std::string result = JavaText(env, text);
    env->DeleteLocalRef(text);
    env->DeleteLocalRef(cls);
    return result;
}

std::string JavaText(JNIEnv* env, jstring text) {
    if (text == nullptr) return "(null)";
    // Through Java's own UTF-8 encoder, not the modified UTF-8 of JNI.
    jclass cls = env->GetObjectClass(text);
    // The two encodings differ outside the basic plane: U+1F600 is the four bytes F0 9F 98 80
    // here, but two surrogates of three bytes each in modified UTF-8. U+0000 is one byte here and
    // two there.
    jmethodID getBytes = env->GetMethodID(cls, "getBytes", "(Ljava/lang/String;)[B");
    Check(env, "getBytes");
    jstring utf8 = env->NewStringUTF("UTF-8");
    Check(env, "getBytes");
    auto bytes = static_cast<jbyteArray>(env->CallObjectMethod(text, getBytes, utf8));
    Check(env, "getBytes");
    // Sized from the array, not from a terminator, so zero bytes inside the text survive and an
    // empty string gives an empty result.
    std::string result(static_cast<size_t>(env->GetArrayLength(bytes)), '\0');
    env->GetByteArrayRegion(bytes, 0, static_cast<jsize>(result.size()), reinterpret_cast<jbyte*>(result.data()));
    Check(env, "getBytes");
    env->DeleteLocalRef(bytes);
    env->DeleteLocalRef(utf8);
    env->DeleteLocalRef(cls);
    return result;
}

}  // namespace test_jvm

// Under ThreadSanitizer: the VM is not instrumented and syncs in ways the
// sanitizer cannot see (its own locks in freshly cleared memory, safepoints),
// so what it reports inside the VM is left out; the library's own memory is
// touched by instrumented code only and stays checked.
extern "C" const char* __tsan_default_suppressions() {
    // One suppression to a line: the first ignores intercepted calls made from the VM's library,
    // the second drops race reports with that library in the stack.
    return "called_from_lib:libjvm.so\n"
           "race:libjvm.so\n";
}

// Under LeakSanitizer: the VM keeps what it allocates for the life of the
// process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libjvm.so\n"; }
