// Keyword recogniser of the phone's AT text: a prefix tree walked one
// character at a time, blanks skipped, letters without regard to case.
#include <stddef.h>

#include "hf_app_results.h"

namespace {

struct Keyword {
    const char *text;  // letters in upper case
    uint8_t token;
};

// No keyword is the start of another, so reaching the end of one ends the
// walk.
constexpr Keyword kKeywords[] = {
    {"OK", HF_AT_OK},
    {"ERROR", HF_AT_ERROR},
    {"RING", HF_AT_RING},
    {"+BINP", HF_AT_BINP},
    {"+BRSF", HF_AT_BRSF},
    {"+BVRA", HF_AT_BVRA},
    {"+CCWA", HF_AT_CCWA},
    {"+CHLD", HF_AT_CHLD},
    {"+CLIP:", HF_AT_CLIP},
    {"+CIEV:", HF_AT_CIEV},
    {"+CIND:", HF_AT_CIND},
    {"+CPBR", HF_AT_CPBR},
    {"+CSCS", HF_AT_CSCS},
    {"+CGMI", HF_AT_CGMI},
    {"+CGMM", HF_AT_CGMM},
    {"+ZRT:", HF_AT_ZRT},
    {"+ZRTSMS:", HF_AT_ZRTSMS},
    {"+ZRTGETSMS:", HF_AT_ZRTGETSMS},
    {"+ZRTTXT:", HF_AT_ZRTTXT},
    {"+ZRTSF:", HF_AT_ZRTSF},
    {"+ZRTBATT?", HF_AT_ZRTBATT},
    {"+ZRTFN:", HF_AT_ZRTFN},
};
constexpr size_t kKeywordCount = sizeof kKeywords / sizeof kKeywords[0];
static_assert(kKeywordCount <= 32, "one bit per keyword");

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

uint32_t skip_blanks(const char *text, uint32_t at) {
    while (is_blank(text[at])) ++at;
    return at;
}

// One to three digits; false without any.
bool number(const char *text, uint32_t *at) {
    uint32_t p = skip_blanks(text, *at), digits = 0;
    while (digits < 3 && is_digit(text[p])) {
        ++p;
        ++digits;
    }
    if (digits == 0) return false;
    *at = p;
    return true;
}

// "n,m" after +CIEV:, "(n,m" after +CIND:; reading stops at the first
// character that does not fit.
uint32_t indicator_numbers(const char *text, uint32_t at, bool parenthesis) {
    if (parenthesis) {
        uint32_t p = skip_blanks(text, at);
        if (text[p] != '(') return at;
        at = p + 1;
    }
    if (!number(text, &at)) return at;
    uint32_t p = skip_blanks(text, at);
    if (text[p] != ',') return at;
    uint32_t q = p + 1;
    return number(text, &q) ? q : at;
}

}  // namespace

extern "C" uint8_t HfGetAtToken(const char *text, const char **value, uint32_t *consumed) {
    uint32_t alive = (1u << kKeywordCount) - 1u;
    uint32_t at = 0;
    uint8_t token = HF_AT_NONE;
    if (value != nullptr) *value = text;
    if (consumed != nullptr) *consumed = 0;
    if (text == nullptr) return HF_AT_NONE;
    for (size_t depth = 0; token == HF_AT_NONE; ++depth) {
        at = skip_blanks(text, at);
        const char c = upper(text[at]);
        if (c == '\0') return HF_AT_NONE;
        for (size_t k = 0; k < kKeywordCount; ++k) {
            if ((alive & (1u << k)) == 0) continue;
            if (kKeywords[k].text[depth] != c) {
                alive &= ~(1u << k);
            } else if (kKeywords[k].text[depth + 1] == '\0') {
                token = kKeywords[k].token;
            }
        }
        if (alive == 0) return HF_AT_NONE;
        ++at;
    }
    if (token == HF_AT_CIEV || token == HF_AT_CIND) at = indicator_numbers(text, at, token == HF_AT_CIND);
    if (value != nullptr) *value = text + at;
    if (consumed != nullptr) *consumed = at;
    return token;
}
