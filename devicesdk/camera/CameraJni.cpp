/*
 * Converts text between C++ and Java in both directions, checking for a Java exception after the
 * steps that can raise one. The encodings differ by direction: bytes going to Java are read as
 * GB2312, text coming from Java arrives as modified UTF-8. Plain ASCII is the same in both.
 */
#include "CameraJni.h"

#include <android/log.h>

namespace Pelix {

jstring ConvertStringToJString(JNIEnv* env, std::string text) {
    jclass stringClass = env->FindClass("java/lang/String");
    if (JavaCallFailed(env, "FrameQuarry", "ConvertStringToJString") || stringClass == nullptr) return nullptr;
    jstring result = nullptr;
    // This is the constructor String(byte[], String charsetName). NewStringUTF would not do for
    // the text itself, because it expects modified UTF-8.
    jmethodID init = env->GetMethodID(stringClass, "<init>", "([BLjava/lang/String;)V");
    if (!JavaCallFailed(env, "FrameQuarry", "ConvertStringToJString") && init != nullptr) {
        // The size is passed on its own, so zero bytes inside the text are kept and an empty text
        // becomes an empty Java string, not null.
        jbyteArray bytes = env->NewByteArray(static_cast<jsize>(text.size()));
        if (!JavaCallFailed(env, "FrameQuarry", "ConvertStringToJString") && bytes != nullptr) {
            env->SetByteArrayRegion(bytes, 0, static_cast<jsize>(text.size()),
                                    reinterpret_cast<const jbyte*>(text.data()));
            jstring charset = env->NewStringUTF("GB2312");
            if (!JavaCallFailed(env, "FrameQuarry", "ConvertStringToJString") && charset != nullptr) {
                result = static_cast<jstring>(env->NewObject(stringClass, init, bytes, charset));
                if (JavaCallFailed(env, "FrameQuarry", "ConvertStringToJString")) result = nullptr;
                env->DeleteLocalRef(charset);
            }
            env->DeleteLocalRef(bytes);
        }
    }
    env->DeleteLocalRef(stringClass);
    return result;
}

std::string ConvertJStringToString(JNIEnv* env, jstring text) {
    if (text == nullptr) return {};
    const char* chars = env->GetStringUTFChars(text, nullptr);
    if (chars == nullptr) {
        JavaCallFailed(env, "FrameQuarry", "ConvertJStringToString");
        return {};
    }
    // The copy has to be made before the release, which ends the life of chars.
    std::string result(chars);
    env->ReleaseStringUTFChars(text, chars);
    return result;
}

}  // namespace Pelix
