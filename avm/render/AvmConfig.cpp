/*
 * Loads and stores the user's view adjustments through one table that gives each file value its
 * place in the state block, its type and its fallback. Reading and saving both walk that table in
 * order, so a value's position in the table is its position in the file. Reading always leaves
 * each field set, from the file or from its default. Saving copies the fields into one buffer and
 * hands it over for an atomic replace.
 */
#include "AvmConfig.h"

#include "AvmFiles.h"
#include "ScreenLayout.h"
#include "ViewParam.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <string>

namespace {

// AvmFilesPath adds no separator, so the slash before "common" has to come from the end of
// filesPath.
constexpr const char* kConfigFile = "common/config.bin";

enum class Fallback { Value, PresetOffset, PresetAngle };

// One row of the file. The address is found through a function because the block is only reached
// through a pointer at run time. The member value counts only for Fallback::Value; the two preset
// kinds look up their number when the default is applied.
struct ConfigField {
    void* (*where)(ViewParam&);
    bool isInt;
    Fallback fallback;
    float value;
};

#define AVM_FLOAT_FIELD(expr, def) {[](ViewParam& p) -> void* { return &(expr); }, false, Fallback::Value, def}

// File order.
const ConfigField kConfigFields[kAvmConfigValues] = {
    AVM_FLOAT_FIELD(p.frontRect[0], 0.15f), AVM_FLOAT_FIELD(p.frontRect[1], 0.05f),
    AVM_FLOAT_FIELD(p.frontRect[2], 0.7f), AVM_FLOAT_FIELD(p.frontRect[3], 0.9f),
    AVM_FLOAT_FIELD(p.rearRect[0], 0.15f), AVM_FLOAT_FIELD(p.rearRect[1], 0.05f),
    AVM_FLOAT_FIELD(p.rearRect[2], 0.7f), AVM_FLOAT_FIELD(p.rearRect[3], 0.9f),
    AVM_FLOAT_FIELD(p.leftRect[0], 0.45f), AVM_FLOAT_FIELD(p.leftRect[1], 0.2f),
    AVM_FLOAT_FIELD(p.leftRect[2], 0.5f), AVM_FLOAT_FIELD(p.leftRect[3], 0.78f),
    AVM_FLOAT_FIELD(p.rightRect[0], 0.05f), AVM_FLOAT_FIELD(p.rightRect[1], 0.2f),
    AVM_FLOAT_FIELD(p.rightRect[2], 0.5f), AVM_FLOAT_FIELD(p.rightRect[3], 0.78f),
    AVM_FLOAT_FIELD(p.viewMargin, 220.0f),
    AVM_FLOAT_FIELD(p.fovSetting, 53.0f),
    {[](ViewParam& p) -> void* { return &p.lr2Offset; }, true, Fallback::PresetOffset, 0},
    {[](ViewParam& p) -> void* { return &p.lr2Angle; }, true, Fallback::PresetAngle, 0},
    AVM_FLOAT_FIELD(p.lr2ViewAngle, 70.0f),
    AVM_FLOAT_FIELD(p.frontScale, 97.0f),
    AVM_FLOAT_FIELD(p.frontOffsetX, 0.0f),
    AVM_FLOAT_FIELD(p.frontOffsetY, 30.0f),
    AVM_FLOAT_FIELD(p.rearScale, 97.0f),
    AVM_FLOAT_FIELD(p.rearOffsetX, 0.0f),
    AVM_FLOAT_FIELD(p.rearOffsetY, 30.0f),
};

#undef AVM_FLOAT_FIELD

// The pointer type written must match the field: the preset fallbacks store an int32_t, the plain
// one a float. A new row that pairs isInt with Fallback::Value would put float bits into an
// integer.
void applyDefault(ViewParam& p, const ConfigField& field) {
    void* at = field.where(p);
    switch (field.fallback) {
        case Fallback::PresetOffset:
            *static_cast<int32_t*>(at) = lr_offset_angle[AvmPresetRow()][0];
            break;
        case Fallback::PresetAngle:
            *static_cast<int32_t*>(at) = lr_offset_angle[AvmPresetRow()][1];
            break;
        case Fallback::Value:
            *static_cast<float*>(at) = field.value;
            break;
    }
}

}  // namespace

void AvmReadConfig() {
    if (pViewParam == nullptr) {
        return;
    }
    ViewParam& p = *pViewParam;
    std::string path = AvmFilesPath(kConfigFile);
    FILE* in = fopen(path.c_str(), "rb");
    // Once false this stays false, so a missing file and a short one take the same path. With a
    // 50-byte file the first 12 values (48 bytes) are read, the 13th gets only 2 bytes, and values
    // 13 to 27 take defaults.
    bool streamGood = in != nullptr;
    // A field that was cut short or is not a number takes its default, and so
    // does every field after the stream failed; a short file used to leave
    // the unread rectangles at 0.
    for (const ConfigField& field : kConfigFields) {
        unsigned char raw[4];
        streamGood = streamGood && fread(raw, 1, sizeof(raw), in) == sizeof(raw);
        if (!streamGood) {
            applyDefault(p, field);
            continue;
        }
        if (field.isInt) {
            memcpy(field.where(p), raw, sizeof(raw));
            continue;
        }
        float value;
        memcpy(&value, raw, sizeof(raw));
        // A NaN or infinity replaces only its own field; the stream is still in step, so the next
        // value is read normally.
        if (isfinite(value)) {
            *static_cast<float*>(field.where(p)) = value;
        } else {
            applyDefault(p, field);
        }
    }
    if (in != nullptr) {
        fclose(in);
    }
}

int32_t AvmSaveConfig() {
    if (pViewParam == nullptr) {
        return -9;
    }
    unsigned char image[kAvmConfigValues * 4];
    for (int i = 0; i < kAvmConfigValues; i++) {
        // Copies raw bits, which suits the integer and the float fields alike and matches how
        // AvmReadConfig takes them back.
        memcpy(image + 4 * i, kConfigFields[i].where(*pViewParam), 4);
    }
    std::string path = AvmFilesPath(kConfigFile);
    AvmFileBlock block{image, sizeof(image)};
    if (!AvmWriteFileAtomic(path, &block, 1)) {
        return 0;
    }
    AVM_LOGI("---------CMD_CONFIG_SAVE:%s ", path.c_str());
    return 1;
}
