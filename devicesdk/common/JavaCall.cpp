/*
 * Gives a thread a Java environment for one scope and holds the checks around calls made in it.
 * The scope undoes just what it set up itself: a thread that was attached before stays attached.
 */
#include "JavaCall.h"

#include <android/log.h>

namespace Pelix {

namespace {
constexpr jint kLocalFrameCapacity = 16;
}

bool IsModifiedUtf8(const std::string& text) {
    size_t i = 0;
    const size_t n = text.size();
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        size_t extra;
        if (c == 0) return true;  // NewStringUTF reads up to here
        if (c < 0x80) {
            extra = 0;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2;
        } else {
            return false;  // continuation byte first, or a four-byte form
        }
        // The sequence must end inside the text: a lead byte 0xE2 at i = 0 with n = 2 gives 0 + 2
        // >= 2, so false, and the loop below stays in range.
        if (i + extra >= n) return false;
        for (size_t k = 1; k <= extra; ++k)
            if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
        i += extra + 1;
    }
    return true;
}

bool JavaCallFailed(JNIEnv* env, const char* tag, const char* op) {
    if (!env->ExceptionCheck()) return false;
    env->ExceptionDescribe();  // prints and clears
    env->ExceptionClear();
    __android_log_print(ANDROID_LOG_ERROR, tag, "%s: java call threw an exception", op);
    return true;
}

JavaCallScope::JavaCallScope(JavaVM* vm, jint version, const char* tag) : vm_(vm) {
    if (vm_ == nullptr) return;
    if (vm_->GetEnv(reinterpret_cast<void**>(&env_), version) != JNI_OK) {
        env_ = nullptr;
        if (vm_->AttachCurrentThread(reinterpret_cast<void**>(&env_), nullptr) != JNI_OK) {
            env_ = nullptr;
            return;
        }
        attached_ = true;
    }
    frame_ = env_->PushLocalFrame(kLocalFrameCapacity) == 0;
    // A failed push leaves an exception pending. Once it is cleared the scope is still usable,
    // just without a frame to pop.
    if (!frame_) JavaCallFailed(env_, tag, "JavaCallScope");
}

JavaCallScope::~JavaCallScope() {
    // The frame goes first, because env_ is no longer valid after the detach.
    if (env_ != nullptr && frame_) env_->PopLocalFrame(nullptr);
    if (attached_) vm_->DetachCurrentThread();
}

}  // namespace Pelix
