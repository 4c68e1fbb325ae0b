/*
 * Wraps a std::string and adds format, a printf-style factory whose arguments the compiler can
 * check against fmt.
 */
#pragma once
#include <cstdarg>
#include <string>

namespace android {

class String8 {
public:
    String8() = default;
    // A null text becomes the empty string, since std::string cannot be built from null.
    String8(const char* text) : m_text(text ? text : "") {}
    static String8 format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
    const char* c_str() const { return m_text.c_str(); }
    const char* string() const { return m_text.c_str(); }
    size_t size() const { return m_text.size(); }
    bool operator==(const String8& other) const { return m_text == other.m_text; }

private:
    std::string m_text;
};

}  // namespace android
