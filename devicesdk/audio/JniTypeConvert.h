#pragma once
// Java strings made from the bytes of a text read as UTF-8.

#include <jni.h>

#include <string>

class JniTypeConvert {
public:
    static bool InitJni(JNIEnv* env);
    static void DestroyJni(JNIEnv* env);
    // New local references, or null (no text, not set up, or Java refused).
    static jstring CharToJStr(JNIEnv* env, const char* text);
    static jstring CppStrToJStr(JNIEnv* env, std::string text);

    static jclass g_stringClass;
    static jstring g_utf8Charset;
    static jmethodID g_stringInit;
};
