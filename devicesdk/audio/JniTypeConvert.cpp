/*
 * Hands a text's bytes and a charset name to a java.lang.String constructor, which avoids
 * NewStringUTF and its need for modified UTF-8. InitJni caches the class, the charset name and the
 * constructor id in statics, and until they are set the conversions give null. The class and
 * charset are global references, so they stay usable after the setup call ends and on other
 * threads.
 */
#include "JniTypeConvert.h"

#include "JavaCall.h"

#include <string.h>

namespace {
constexpr char kTag[] = "VirtualAudioJni";
}

jclass JniTypeConvert::g_stringClass = nullptr;
jstring JniTypeConvert::g_utf8Charset = nullptr;
jmethodID JniTypeConvert::g_stringInit = nullptr;

bool JniTypeConvert::InitJni(JNIEnv* env) {
    jclass cls = env->FindClass("java/lang/String");
    if (Pelix::JavaCallFailed(env, kTag, "InitJni") || cls == nullptr) return false;
    g_stringClass = static_cast<jclass>(env->NewGlobalRef(cls));
    env->DeleteLocalRef(cls);
    jstring charset = env->NewStringUTF("UTF-8");
    if (Pelix::JavaCallFailed(env, kTag, "InitJni") || charset == nullptr) {
        env->DeleteGlobalRef(g_stringClass);
        g_stringClass = nullptr;
        return false;
    }
    g_utf8Charset = static_cast<jstring>(env->NewGlobalRef(charset));
    env->DeleteLocalRef(charset);
    g_stringInit = env->GetMethodID(g_stringClass, "<init>", "([BLjava/lang/String;)V");
    if (Pelix::JavaCallFailed(env, kTag, "InitJni")) g_stringInit = nullptr;
    return true;
}

void JniTypeConvert::DestroyJni(JNIEnv* env) {
    if (g_stringClass != nullptr) env->DeleteGlobalRef(g_stringClass);
    if (g_utf8Charset != nullptr) env->DeleteGlobalRef(g_utf8Charset);
    g_stringClass = nullptr;
    g_utf8Charset = nullptr;
}

jstring JniTypeConvert::CharToJStr(JNIEnv* env, const char* text) {
    if (text == nullptr || g_stringClass == nullptr || g_utf8Charset == nullptr || g_stringInit == nullptr)
        return nullptr;
    // Counted in bytes, not characters: the UTF-8 text "é" makes an array of 2 bytes and a Java
    // string of length 1.
    auto len = static_cast<jsize>(strlen(text));
    jbyteArray bytes = env->NewByteArray(len);
    if (Pelix::JavaCallFailed(env, kTag, "CharToJStr") || bytes == nullptr) return nullptr;
    env->SetByteArrayRegion(bytes, 0, len, reinterpret_cast<const jbyte*>(text));
    auto result = static_cast<jstring>(env->NewObject(g_stringClass, g_stringInit, bytes, g_utf8Charset));
    if (Pelix::JavaCallFailed(env, kTag, "CharToJStr")) result = nullptr;
    env->DeleteLocalRef(bytes);
    return result;
}

jstring JniTypeConvert::CppStrToJStr(JNIEnv* env, std::string text) {
    // Empty text comes back as null, not as an empty Java string, so a caller sees it as a failed
    // conversion.
    if (text.empty()) return nullptr;
    return CharToJStr(env, text.c_str());
}
