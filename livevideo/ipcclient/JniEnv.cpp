// JNI environments for the client's native threads: a thread attached here
// keeps its environment in a thread-local key whose destructor detaches it.
#include <pthread.h>

#include <atomic>

#include "tuvilo_ipc_client.h"

namespace {

std::atomic<JavaVM*> g_vm{nullptr};
pthread_key_t g_envKey;
pthread_once_t g_keyOnce = PTHREAD_ONCE_INIT;

// Runs at the end of a thread whose key is still set, that is, one attached here and not detached
// by hand.
void android_key_cleanup(void* env) {
    JavaVM* vm = g_vm.load();
    if (env != nullptr && vm != nullptr) vm->DetachCurrentThread();
}

void make_key() { pthread_key_create(&g_envKey, android_key_cleanup); }

}  // namespace

extern "C" {

// Must run before kx_get_jni_env can succeed: it supplies the VM and creates the key, once even if
// called again.
void kx_set_jvm(JavaVM* vm) {
    g_vm = vm;
    pthread_once(&g_keyOnce, make_key);
}

JavaVM* kx_get_jvm(void) { return g_vm.load(); }

// Sets attached to 1 only when this call attached the thread. Just that caller should detach; a
// thread that already had an environment may have Java code running on it.
JNIEnv* kx_get_jni_env(int* attached) {
    if (attached != nullptr) *attached = 0;
    JavaVM* vm = g_vm.load();
    if (vm == nullptr) return nullptr;
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) == JNI_OK && env != nullptr) return env;
    env = static_cast<JNIEnv*>(pthread_getspecific(g_envKey));
    if (env != nullptr) return env;
    if (vm->AttachCurrentThread(reinterpret_cast<void**>(&env), nullptr) != JNI_OK) return nullptr;
    pthread_setspecific(g_envKey, env);
    if (attached != nullptr) *attached = 1;
    return env;
}

// Unlike kx_get_jni_env it never attaches, so a purely native thread gets null.
JNIEnv* kx_get_java_env(void) {
    JavaVM* vm = g_vm.load();
    JNIEnv* env = nullptr;
    if (vm == nullptr || vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return nullptr;
    return env;
}

void kx_detach_jni_env(JNIEnv* env) {
    JavaVM* vm = g_vm.load();
    if (env == nullptr || vm == nullptr) return;
    // The key must not detach a second time when the thread ends.
    if (pthread_getspecific(g_envKey) != nullptr) pthread_setspecific(g_envKey, nullptr);
    vm->DetachCurrentThread();
}

// Returns 1 if an exception was pending, after logging and clearing it. The local reference is
// deleted because a native thread may run long without returning to Java, which would free it.
int check_exception(JNIEnv* env) {
    if (env == nullptr || !env->ExceptionCheck()) return 0;
    jthrowable error = env->ExceptionOccurred();
    env->ExceptionDescribe();
    env->ExceptionClear();
    if (error != nullptr) env->DeleteLocalRef(error);
    return 1;
}

}  // extern "C"
