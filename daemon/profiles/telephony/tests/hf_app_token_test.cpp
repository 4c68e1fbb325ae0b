// The keyword recogniser of the phone's AT text, as a table of lines.
#include <gtest/gtest.h>

#include <string>

#include "hf_app_results.h"

namespace {

// Runs the keyword recogniser over a table of lines and checks the token, the place where the
// value starts and the number of characters consumed. Each row is independent, as the recogniser
// gets a fresh pointer and count every time. Rows without a token end after the token check.
struct Case {
    const char *line;
    uint8_t token;
    const char *rest;  // what value points at; null: no token
};

// Keywords differ in how much they take. +BRSF leaves its colon in the rest, while +CLIP needs the
// colon and takes it, and +ZRTBATT matches only with its question mark. +CIEV reads at most three
// digits per number, so "1234,1" stops after 123 and leaves "4,1".
TEST(HfAtToken, recognises_every_keyword_in_any_case_with_blanks) {
    const Case cases[] = {
        {"OK", HF_AT_OK, ""},
        {"\r\nok\r\n", HF_AT_OK, "\r\n"},
        {"  O k", HF_AT_OK, ""},
        {"ERROR", HF_AT_ERROR, ""},
        {"\r\nerror", HF_AT_ERROR, ""},
        {"RING", HF_AT_RING, ""},
        {"+BINP: \"123\"", HF_AT_BINP, ": \"123\""},
        {"+BRSF: 871", HF_AT_BRSF, ": 871"},
        {"+bvra:1", HF_AT_BVRA, ":1"},
        {"+CCWA: \"5551\",129", HF_AT_CCWA, ": \"5551\",129"},
        {"+CHLD: (0,1,2)", HF_AT_CHLD, ": (0,1,2)"},
        {"+CLIP: \"5551234\",129", HF_AT_CLIP, " \"5551234\",129"},
        {"+ C L I P :\"1\"", HF_AT_CLIP, "\"1\""},
        {"+CPBR: 1,\"a\"", HF_AT_CPBR, ": 1,\"a\""},
        {"+CSCS: (\"UTF-8\")", HF_AT_CSCS, ": (\"UTF-8\")"},
        {"+CGMI: Apple", HF_AT_CGMI, ": Apple"},
        {"+cgmm: M9", HF_AT_CGMM, ": M9"},
        {"+ZRT: x", HF_AT_ZRT, " x"},
        {"+ZRTSMS: 3,\"5\"", HF_AT_ZRTSMS, " 3,\"5\""},
        {"+zrtgetsms: t", HF_AT_ZRTGETSMS, " t"},
        {"+ZRTTXT: t", HF_AT_ZRTTXT, " t"},
        {"+ZRTSF: 1", HF_AT_ZRTSF, " 1"},
        {"+ZRTBATT?", HF_AT_ZRTBATT, ""},
        {"+ZRTFN: (6,2)", HF_AT_ZRTFN, " (6,2)"},
        // The two indicator keywords take their two numbers with them.
        {"+CIEV: 2,1\r", HF_AT_CIEV, "\r"},
        {"+CIEV:12 , 345,9", HF_AT_CIEV, ",9"},
        {"+CIEV: 1234,1", HF_AT_CIEV, "4,1"},
        {"+CIEV: 2", HF_AT_CIEV, ""},
        {"+CIEV: 2;1", HF_AT_CIEV, ";1"},
        {"+CIND: (1,0)", HF_AT_CIND, ")"},
        {"+CIND: 1,0", HF_AT_CIND, " 1,0"},
        // No token.
        {"+CLIP \"5551234\"", HF_AT_NONE, nullptr},
        {"+CLI", HF_AT_NONE, nullptr},
        {"+ZRTBATT", HF_AT_NONE, nullptr},
        {"+ZRTBATT=", HF_AT_NONE, nullptr},
        {"+ZRTX:", HF_AT_NONE, nullptr},
        {"O", HF_AT_NONE, nullptr},
        {"OX", HF_AT_NONE, nullptr},
        {"+CME ERROR: 3", HF_AT_NONE, nullptr},
        {"", HF_AT_NONE, nullptr},
        {"\r\n", HF_AT_NONE, nullptr},
        {"\xFFOK", HF_AT_NONE, nullptr},
    };
    for (const Case &c : cases) {
        const char *value = nullptr;
        // No line in the table is 99 characters long, so a count the recogniser failed to write
        // cannot pass by chance.
        uint32_t consumed = 99;
        EXPECT_EQ(HfGetAtToken(c.line, &value, &consumed), c.token) << c.line;
        if (c.rest == nullptr) continue;
        EXPECT_STREQ(value, c.rest) << c.line;
        // The count must agree with the pointer: "+BRSF: 871" has 10 characters and its rest ":
        // 871" has 5, so 5 were consumed.
        EXPECT_EQ(consumed, std::string(c.line).size() - std::string(c.rest).size()) << c.line;
    }
}

}  // namespace
