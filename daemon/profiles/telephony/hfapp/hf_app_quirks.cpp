// The manufacturer and model lists of known phones, as data.
#include "hf_app_quirks.h"

#include <string.h>

#include "config_text_codec.h"

namespace {

// Two lookups turn a phone's answers into one numeric code. The manufacturer answer gives a
// starting code, and the model answer then refines it through up to two of the three model groups,
// keeping the code wherever no row applies. Within a table the first matching row wins, so row
// order is part of the data. The lookups keep no state: the caller holds the code and passes it in
// again.
constexpr int kNamesPerRow = 3;

// Rows with fewer than three spellings leave the rest null, and any_name skips those.
struct ManufacturerRow {
    const char *names[kNamesPerRow];
    uint32_t code;
};

constexpr ManufacturerRow kManufacturers[] = {
    {{"Samsung", "SAMSUNG", "samsung"}, 1},
    {{"lenovo"}, 2},
    {{"HTC", "htc"}, 3},
    {{"MTK1"}, 5},
    {{"Xiaomi"}, 9},
    {{"GiONEE"}, 10},
    {{"Meizu"}, 11},
    {{"Apple"}, HF_PHONE_APPLE},
    {{"ORLAMO"}, 13},
};

// A model row sets code; with a required code it does so only on a phone of
// that code. In the first group a matching row ends the group either way.
struct ModelRow {
    // Two spellings at most; a missing second one is null.
    const char *names[2];
    uint32_t code;
    uint32_t required;  // 0: any phone
};

constexpr ModelRow kModelsFirst[] = {
    {{"GT-I5508"}, 1, 0},
    {{"GT-I9000"}, 101, HF_PHONE_SAMSUNG},
    {{"vivo X1"}, 1501, 0},
    {{"ORLAMO Q7302"}, 1303, 0},
    {{"GT-I9100G"}, 103, HF_PHONE_SAMSUNG},
    {{"SCH-i589"}, 104, HF_PHONE_SAMSUNG},
    {{"GT-S5830i"}, 105, 0},
    {{"SM-G9350"}, 106, 0},
    {{"2013022", "2013023"}, 901, 9},
    {{"M9"}, 1101, 0},
    {{"ThL T3"}, 1201, 0},
    {{"K418-3000"}, 1301, 0},
    {{"V976"}, 1401, 0},
    {{"CO688C"}, 9901, 0},
    {{"E15i"}, 401, 0},
    {{"C5-00"}, 1802, 0},
};

// Consulted only when the code is still HF_PHONE_MOTOROLA after the first group, and then in place
// of the second group.
constexpr ModelRow kModelsMotorola[] = {
    {{"XT910"}, 801, 0},
    {{"ME501"}, 802, 0},
    {{"ME525+"}, 803, 0},
};

// Runs on the code left by the first group, so a match here replaces what that group set.
constexpr ModelRow kModelsSecond[] = {
    {{"DOOV S1"}, 1702, 0},
    {{"vivo S7", "vivo S7i(t)"}, 1502, 0},
    {{"DOOV_D3"}, 1701, 0},
    {{"Lenovo A789"}, 201, 0},
    {{"Lenovo A530"}, 202, 0},
    {{"Lenovo A628t"}, HF_PHONE_NO_DIAL_RETRY, 0},
    {{"V6214"}, 1304, 0},
    {{"G9"}, 9902, 0},
};

template <size_t N>
bool any_name(const char *const (&names)[N], const char *answer, int32_t limit) {
    for (const char *name : names)
        if (name != nullptr && at_contains(answer, name, limit)) return true;
    return false;
}

template <size_t N>
const ModelRow *first_model(const ModelRow (&rows)[N], const char *answer, int32_t limit) {
    for (const ModelRow &row : rows)
        if (any_name(row.names, answer, limit)) return &row;
    return nullptr;
}

// With GT-I9000, which requires code 1, a phone at code 1 becomes 101 while a phone at code 0
// stays 0. A null row means no match and also keeps the code.
uint32_t apply(const ModelRow *row, uint32_t code) {
    if (row == nullptr || (row->required != 0 && row->required != code)) return code;
    return row->code;
}

}  // namespace

extern "C" uint32_t hf_quirk_manufacturer(const char *answer, int32_t limit) {
    for (const ManufacturerRow &row : kManufacturers)
        if (any_name(row.names, answer, limit)) return row.code;
    return HF_PHONE_UNKNOWN;
}

// No row of the first group yields HF_PHONE_MOTOROLA, so the Motorola group is reached only by a
// phone that came in with that code and was not recoded by the first group.
extern "C" uint32_t hf_quirk_model(const char *answer, int32_t limit, uint32_t code) {
    code = apply(first_model(kModelsFirst, answer, limit), code);
    if (code == HF_PHONE_MOTOROLA) return apply(first_model(kModelsMotorola, answer, limit), code);
    return apply(first_model(kModelsSecond, answer, limit), code);
}
