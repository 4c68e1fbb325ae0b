// Phone codes from the manufacturer and model answers: the lists as data.
#include <gtest/gtest.h>

#include <string.h>

#include "hf_app_quirks.h"

namespace {

// The quirk lookups read an answer up to an explicit byte limit. This one is the text's length
// without its closing zero, so the empty row is passed with limit 0.
int32_t limit(const char *answer) { return static_cast<int32_t>(strlen(answer)); }

// Code 0 means no maker matched. Letter case is ignored, but the name has to fill the data after
// the colon and space: "Apple Inc." and the quoted name both give 0. A carriage return ends the
// data, so "Apple\rSamsung" still gives 16.
TEST(HfQuirks, manufacturer_answer_gives_its_phone_code) {
    const struct {
        const char *answer;
        uint32_t code;
    } cases[] = {
        {": Samsung\r\n", 1},  {": SAMSUNG", 1},         {": samsung\r", 1},  {": lenovo", 2},
        {": HTC", 3},          {": htc", 3},             {": MTK1", 5},       {": Xiaomi", 9},
        {": GiONEE", 10},      {": Meizu", 11},          {": Apple", 16},     {": ORLAMO", 13},
        {": Nokia", 0},        {": Apple Inc.", 0},      {": \"Apple\"", 0},  {"", 0},
        // The name must end the answer's data.
        {": Apple\rSamsung", 16},
    };
    for (const auto &c : cases) EXPECT_EQ(hf_quirk_manufacturer(c.answer, limit(c.answer)), c.code) << c.answer;
}

// The lookup takes the code found so far and returns it unchanged when no row applies. GT-I9000
// turns 1 into 101 but leaves 3 at 3, because that row belongs to maker 1.
TEST(HfQuirks, model_answer_moves_the_code_by_group) {
    const struct {
        uint32_t before;
        const char *answer;
        uint32_t after;
    } cases[] = {
        // First group, unconditional rows.
        {0, ": GT-I5508", 1},       {0, ": vivo X1", 1501},     {0, ": ORLAMO Q7302", 1303},
        {0, ": GT-S5830i", 105},    {0, ": SM-G9350", 106},     {0, ": M9", 1101},
        {0, ": ThL T3", 1201},      {0, ": K418-3000", 1301},   {0, ": V976", 1401},
        {0, ": CO688C", 9901},      {0, ": E15i", 401},         {0, ": C5-00", 1802},
        // Rows for one maker only.
        {1, ": GT-I9000", 101},     {3, ": GT-I9000", 3},       {1, ": GT-I9100G", 103},
        {0, ": GT-I9100G", 0},      {1, ": SCH-i589", 104},     {2, ": SCH-i589", 2},
        {9, ": 2013022", 901},      {9, ": 2013023", 901},      {1, ": 2013023", 1},
        // Motorola phones read their own list, not the second group.
        {8, ": XT910", 801},        {8, ": ME501", 802},        {8, ": ME525+", 803},
        {8, ": G9", 8},             {0, ": XT910", 0},
        // Second group.
        {0, ": DOOV S1", 1702},     {0, ": vivo S7", 1502},     {0, ": vivo S7i(t)", 1502},
        {0, ": DOOV_D3", 1701},     {2, ": Lenovo A789", 201},  {2, ": Lenovo A530", 202},
        {2, ": Lenovo A628t", 203}, {0, ": V6214", 1304},       {0, ": G9", 9902},
        {16, ": iPhone", 16},
    };
    // The code before goes in last, after text and limit, and is printed in front of the answer
    // because the same model appears with several codes.
    for (const auto &c : cases)
        EXPECT_EQ(hf_quirk_model(c.answer, limit(c.answer), c.before), c.after) << c.before << c.answer;
}

}  // namespace
