/*
 * Passes error reports and diagnostic lines to static methods of Java classes. ZueventInit stores
 * the VM and a global reference to each class it finds; a class it does not find stays null, and
 * reports to it are dropped while the others go on working. A reporter gets its environment
 * through ReportEnv, looks the method up by name, calls it and clears what it threw, so a Java
 * exception does not reach the native caller. Nothing locks the stored globals, so ZueventInit has
 * to finish before other threads report.
 */
#include "JavaCall.h"
#include "VornDfx.h"

#include <android/log.h>
#include <vornsec.h>

namespace {

constexpr char kTag[] = "VORN_DFX";
constexpr jint kJniVersion = 0x10006;
constexpr size_t kPlogMax = 1024;

JavaVM* s_javaVm = nullptr;
jclass s_ClassPlog = nullptr;
jclass s_ClassZueventAudioError = nullptr;
jclass s_ClassZueventCameraError = nullptr;
jclass s_ClassZueventConnError = nullptr;

// ref is the address of the global that ZueventInit fills, which lets the table itself stay
// constant.
struct ReportClass {
    const char* javaName;
    const char* fieldName;
    jclass* ref;
};

constexpr ReportClass kClasses[] = {
    {"com/orlamo/common/util/dfx/Plog", "s_ClassPlog", &s_ClassPlog},
    {"com/orlamo/common/util/dfx/ZueventAudioError", "s_ClassZueventAudioError", &s_ClassZueventAudioError},
    {"com/orlamo/common/util/dfx/ZueventCameraError", "s_ClassZueventCameraError", &s_ClassZueventCameraError},
    {"com/orlamo/common/util/dfx/ZueventConnError", "s_ClassZueventConnError", &s_ClassZueventConnError},
};

// An environment for one report; detaches on leaving when it attached.
class ReportEnv {
public:
    ReportEnv() : env_(ZueventGetEnv(&attached_)) {}
    ~ReportEnv() {
        // Just an attachment made by this object is undone; a thread that came from Java or was
        // attached further out keeps its environment.
        if (attached_) s_javaVm->DetachCurrentThread();
    }
    JNIEnv* env() const { return env_; }

private:
    // Has to be declared before env_: members are initialized in this order, and the other way
    // round the false here would overwrite the flag ZueventGetEnv had just set.
    bool attached_ = false;
    JNIEnv* env_;
};

void CallStatic(JNIEnv* env, jclass cls, const char* name, const char* sig, const jvalue* args) {
    if (cls == nullptr) return;
    jmethodID method = env->GetStaticMethodID(cls, name, sig);
    if (Pelix::JavaCallFailed(env, kTag, name) || method == nullptr) return;
    env->CallStaticVoidMethodA(cls, method, args);
    Pelix::JavaCallFailed(env, kTag, name);
}

void Report(jclass* cls, const char* name, const char* sig, std::initializer_list<int> values) {
    ReportEnv scope;
    if (scope.env() == nullptr) return;
    // Room for three values at most, and their number has to match sig: {a, b} with "(II)V" fills
    // args[0] and args[1], and args[2] is not read.
    jvalue args[3] = {};
    size_t i = 0;
    for (int v : values) args[i++].i = v;
    CallStatic(scope.env(), *cls, name, sig, args);
}

}  // namespace

JNIEnv* ZueventGetEnv(bool* attached) {
    if (s_javaVm == nullptr) return nullptr;
    JNIEnv* env = nullptr;
    if (s_javaVm->GetEnv(reinterpret_cast<void**>(&env), kJniVersion) == JNI_OK) return env;
    env = nullptr;
    if (s_javaVm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return nullptr;
    // Not written when the thread was attached already, so the caller has to start with false.
    if (attached != nullptr) *attached = true;
    return env;
}

extern "C" void ZueventInit(JNIEnv* env) {
    // The first call that gets a VM is the one that counts: later calls return here and do not
    // look again for classes that were not found.
    if (env == nullptr || s_javaVm != nullptr) return;
    JavaVM* vm = nullptr;
    if (env->GetJavaVM(&vm) != JNI_OK || vm == nullptr) return;
    s_javaVm = vm;
    for (const ReportClass& c : kClasses) {
        // Looked up here and not per report, because on a thread attached from native code
        // FindClass goes through the system class loader, which does not see the app's classes. A
        // global reference is needed since the local one ends with the native call.
        jclass local = env->FindClass(c.javaName);
        if (env->ExceptionCheck()) env->ExceptionClear();  // a missing class is no failure of the load
        if (local == nullptr) {
            __android_log_print(ANDROID_LOG_INFO, kTag, "init %s failed", c.fieldName);
            continue;
        }
        *c.ref = static_cast<jclass>(env->NewGlobalRef(local));
        env->DeleteLocalRef(local);
        __android_log_print(ANDROID_LOG_INFO, kTag, "init %s success", c.fieldName);
    }
}

extern "C" void ZueventAudioReportError(int a, int b) {
    Report(&s_ClassZueventAudioError, "reportError", "(II)V", {a, b});
}

extern "C" void ZueventCameraReportError(int a, int b, int c) {
    Report(&s_ClassZueventCameraError, "reportError", "(III)V", {a, b, c});
}

extern "C" void ZueventConnReportConnError(int a, int b, int c) {
    ReportEnv scope;  // the line and the report share one attachment
    if (scope.env() == nullptr) return;
    // PLogD and Report open a ReportEnv of their own, but find the thread attached by the outer
    // scope and so do not detach it.
    PLogD(kPlogConnError, nullptr, "connection error for stop xklog");
    Report(&s_ClassZueventConnError, "reportConnError", "(III)V", {a, b, c});
}

extern "C" void ZueventConnReportPackageError(int a, int b) {
    Report(&s_ClassZueventConnError, "reportPacakgeError", "(II)V", {a, b});
}

void PLogDCallJava(JNIEnv* env, int logId, const char* text) {
    if (s_ClassPlog == nullptr) return;
    jmethodID method = env->GetStaticMethodID(s_ClassPlog, "d", "(ILjava/lang/String;)V");
    if (Pelix::JavaCallFailed(env, kTag, "PLogD") || method == nullptr) return;
    // NewStringUTF of text that is no modified UTF-8 aborts a VM that checks JNI.
    if (!Pelix::IsModifiedUtf8(text)) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "PLogD: text is no UTF-8, not sent");
        return;
    }
    jstring jtext = env->NewStringUTF(text);
    if (Pelix::JavaCallFailed(env, kTag, "PLogD") || jtext == nullptr) return;
    env->CallStaticVoidMethod(s_ClassPlog, method, static_cast<jint>(logId), jtext);
    Pelix::JavaCallFailed(env, kTag, "PLogD");
    // A thread that stays attached would otherwise gather one reference for each line.
    env->DeleteLocalRef(jtext);
}

extern "C" void PLogD(int logId, const TraceId* trace, const char* text) {
    if (text == nullptr) return;
    ReportEnv scope;
    if (scope.env() == nullptr) return;
    uint64_t chain = ZutraceWrapperGetChainid(trace);
    // Declared outside the block below, since text may point into it until PLogDCallJava returns.
    char area[kPlogMax];
    // Without a chain id the text goes out unchanged. With chain 0x1a2b, "hello" becomes
    // "#KTID:<1a2b>hello"; that prefix takes 12 of the 1024 bytes and the terminator one, which
    // leaves 1011 for the text.
    if (chain != 0) {
        memset_s(area, sizeof area, 0, sizeof area);
        int n = sprintf_s(area, kPlogMax, "#KTID:<%llx>%s", static_cast<unsigned long long>(chain), text);
        if (n < 1) __android_log_print(ANDROID_LOG_ERROR, kTag, "sprintf_s failed, error %d", n);
        text = area;
    }
    PLogDCallJava(scope.env(), logId, text);
}
