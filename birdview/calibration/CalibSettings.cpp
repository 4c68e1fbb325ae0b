/*
 * Moves camera records between C++ structs and the Lua settings tree, and rescales the tree's
 * pixel values when a frame size changes. The tree is walked with one cursor held in the
 * LuaContext, so a table that was entered has to be left again. The camera operations create a
 * CursorRestore before entering a table and can then return from any depth, while the small
 * helpers pair their own calls. Numbers pass through guarded readers that put a default in place
 * of a wrong type or an unusable value. Reading a camera's internals also draws on the lens and
 * sensor tables that Initialize loads.
 */
#include "CalibSettings.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "AdjustUtilities.h"
#include "LensTable.h"
#include "SensorTable.h"

using namespace calib_keys;

namespace {

constexpr int kLuaNil = 0;
constexpr int kLuaNumber = 3;
constexpr int kLuaString = 4;
constexpr int kLuaTable = 5;
constexpr int64_t kMaxPixelSize = 65535;  // PixelSize is kept in 16 bits
constexpr int64_t kMaxFrameSize = std::numeric_limits<int32_t>::max();
// Entries 1 to 32 of a list are rescaled; gaps among them are stepped over, and later entries keep
// their values.
constexpr int kScaledEntries = 32;

// With the cursor in "CalibInfos": enters the camera's entry of "Cameras",
// else of "SubCameras". True with two tables entered.
bool EnterCamera(LuaContext* ctx, int camera)
{
    // Camera ids count from 0 and Lua entries from 1; the upper bound keeps camera + 1 from
    // overflowing.
    if (camera < 0 || camera >= std::numeric_limits<int>::max()) return false;
    for (const char* list : {kCameras, kSubCameras}) {
        if (!ctx->BeginTable(list, 0, false)) continue;
        if (ctx->BeginTable(nullptr, camera + 1, false)) return true;
        // The list was entered, so it must be left before the next name is looked up beside it.
        ctx->EndTable();
    }
    return false;
}

// A missing table leaves out as it was, while a missing or non-finite component inside it becomes
// 0.
void ReadVector(LuaContext* ctx, const char* key, Vector3f& out)
{
    if (!ctx->BeginTable(key, 0, false)) return;
    out.x = ReadFiniteFloat(ctx, nullptr, 1, 0.0f);
    out.y = ReadFiniteFloat(ctx, nullptr, 2, 0.0f);
    out.z = ReadFiniteFloat(ctx, nullptr, 3, 0.0f);
    ctx->EndTable();
}

void WriteVector(LuaContext* ctx, const char* key, const Vector3f& v)
{
    if (!ctx->BeginTable(key, 0, false)) return;
    ctx->SetNumber(nullptr, 1, v.x);
    ctx->SetNumber(nullptr, 2, v.y);
    ctx->SetNumber(nullptr, 3, v.z);
    ctx->EndTable();
}

// Scales the numbers [1] and [2] of the table at key (when they are numbers).
void ScalePair(LuaContext* ctx, const char* key, int index, double sx, double sy)
{
    if (!ctx->BeginTable(key, index, false)) return;
    if (ctx->GetType(nullptr, 1) == kLuaNumber) ctx->SetNumber(nullptr, 1, ctx->GetNumber(nullptr, 1) * sx);
    if (ctx->GetType(nullptr, 2) == kLuaNumber) ctx->SetNumber(nullptr, 2, ctx->GetNumber(nullptr, 2) * sy);
    ctx->EndTable();
}

void ScalePatternPixels(LuaContext* ctx, const char* key, double sx, double sy)
{
    if (!ctx->BeginTable(key, 0, false)) return;
    int n = PresentArraySize(ctx);
    for (int i = 1; i <= n; ++i) ScalePair(ctx, nullptr, i, sx, sy);
    ctx->EndTable();
}

void ScaleInternalPixels(LuaContext* ctx, double sx, double sy)
{
    ScalePair(ctx, "Center", 0, sx, sy);
    ScalePair(ctx, "DefaultCenter", 0, sx, sy);
    ScalePair(ctx, "Tangent", 0, sx, sy);
    ScalePair(ctx, "DefaultTangent", 0, sx, sy);
}

// Rounds to the nearest integer, halves up: 5 * 0.5 + 0.5 gives 3. Callers pass no negative size,
// so truncating acts as floor.
int64_t ScaledSize(int64_t size, double factor)
{
    return static_cast<int64_t>(std::trunc(factor * static_cast<double>(size) + 0.5));
}

// Sizes outside the 16-bit range are absurd and left as they are.
void ScalePixelSize(LuaContext* ctx, double sx, double sy)
{
    if (!ctx->BeginTable("PixelSize", 0, false)) return;
    // -1 lies outside the accepted range and so marks a missing or refused size; 0 is a real value
    // and stays 0.
    int64_t w = ReadBoundedInt(ctx, nullptr, 1, -1, 0, kMaxPixelSize);
    int64_t h = ReadBoundedInt(ctx, nullptr, 2, -1, 0, kMaxPixelSize);
    if (w >= 0) ctx->SetInt(nullptr, 1, ScaledSize(w, sx));
    if (h >= 0) ctx->SetInt(nullptr, 2, ScaledSize(h, sy));
    ctx->EndTable();
}

}  // namespace

double ReadFiniteNumber(LuaContext* ctx, const char* key, int index, double def)
{
    // Checked first, so a string that looks like a number counts as missing instead of being
    // converted.
    if (ctx->GetType(key, index) != kLuaNumber) return def;
    double v = ctx->GetNumber(key, index, def);
    return std::isfinite(v) ? v : def;
}

float FiniteFloat(double v, float def)
{
    // The range is tested before the cast, since converting a double beyond float range is
    // undefined; 1e39 gives def.
    if (!std::isfinite(v) || std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()))
        return def;
    return static_cast<float>(v);
}

float ReadFiniteFloat(LuaContext* ctx, const char* key, int index, float def)
{
    return FiniteFloat(ReadFiniteNumber(ctx, key, index, def), def);
}

int64_t ReadBoundedInt(LuaContext* ctx, const char* key, int index, int64_t def, int64_t lo,
                       int64_t hi)
{
    if (ctx->GetType(key, index) != kLuaNumber) return def;
    // The fraction is dropped before the range test, so 1920.7 reads as 1920 and -0.5 passes a
    // lower bound of 0. The cast comes last because it is undefined for values that int64_t cannot
    // hold.
    double v = std::trunc(ctx->GetNumber(key, index, 0.0));
    if (!std::isfinite(v) || v < static_cast<double>(lo) || v > static_cast<double>(hi)) return def;
    return static_cast<int64_t>(v);
}

// Stricter than the readers above: a bad value is reported instead of replaced, and with integral
// set a fraction is refused, not cut. out is written only when the result is true, and def is
// taken as given, without a test against lo and hi.
bool ReadTableNumber(LuaContext* ctx, const char* key, int index, const TablePlace& place,
                     const char* label, double def, double lo, double hi, bool integral,
                     double& out)
{
    const int type = ctx->GetType(key, index);
    if (type == kLuaNil) {
        out = def;
        return true;
    }
    char text[48];
    if (type == kLuaNumber) {
        const double v = ctx->GetNumber(key, index, 0.0);
        if (std::isfinite(v) && v >= lo && v <= hi && (!integral || v == std::trunc(v))) {
            out = v;
            return true;
        }
        std::snprintf(text, sizeof(text), "%.9g", v);
    } else if (type == kLuaString) {
        std::snprintf(text, sizeof(text), "\"%.40s\"", ctx->GetString(key, index, ""));
    } else {
        std::snprintf(text, sizeof(text), "a value of Lua type %d", type);
    }
    std::printf("%s table %s: %s %s = %s refused\n", place.kind, place.path, place.entry, label,
                text);
    return false;
}

int PresentArraySize(LuaContext* ctx)
{
    int border = ctx->GetTableArraySize();
    int nameCount = 0;
    int indexCount = 0;
    ctx->GetTableKeys(nullptr, nullptr, nameCount, indexCount);
    return border < indexCount ? border : indexCount;
}

// Both loaders run even if the first fails, so a bad lens file does not keep the sensor table from
// loading; the lens error then takes precedence.
int AdjustUtilities::Initialize(const char* lensFile, const char* sensorFile)
{
    int lens = CameraLens::LoadLensTables(lensFile);
    int sensor = CameraSensor::LoadSensorTables(sensorFile);
    return lens != ADJUST_OK ? lens : sensor;
}

// Asks for the key counts first, then fetches the integer keys into a buffer of that size. Sparse
// lists work: keys 1, 3 and 4 give ids 0, 2 and 3. With ids null the cameras are just counted,
// still up to capacity.
int AdjustUtilities::GetCameraCount(LuaContext* ctx, int* ids, int capacity)
{
    if (ctx == nullptr) return 0;
    CursorRestore restore(ctx);
    if (!ctx->BeginTable(kRoot, 0, false) || !ctx->BeginTable(kCameras, 0, false)) return 0;

    int nameCount = 0;
    int indexCount = 0;
    ctx->GetTableKeys(nullptr, nullptr, nameCount, indexCount);
    std::vector<int> keys(static_cast<size_t>(indexCount > 0 ? indexCount : 0));
    nameCount = 0;
    ctx->GetTableKeys(nullptr, keys.data(), nameCount, indexCount);

    // Only entries that are tables are cameras; ids past capacity are cut.
    int found = 0;
    for (int i = 0; i < indexCount && found < capacity; ++i) {
        int key = keys[static_cast<size_t>(i)];
        if (key < 1 || ctx->GetType(nullptr, key) != kLuaTable) continue;
        if (ids != nullptr) ids[found] = key - 1;
        ++found;
    }
    return found;
}

// A camera that cannot be entered gives the zeroed record. The order of steps matters: PixelSize
// comes before the centre, which falls back to half of it, and focal and distortion come before
// the maximum angle and height derived from them.
CameraInternal AdjustUtilities::GetCameraInternal(int camera, LuaContext* ctx, bool useDefaults)
{
    CameraInternal in;
    std::memset(&in, 0, sizeof(in));
    if (ctx == nullptr) return in;
    CursorRestore restore(ctx);
    if (!ctx->BeginTable(kRoot, 0, false) || !EnterCamera(ctx, camera)) return in;
    if (!ctx->BeginTable(kInternal, 0, false)) return in;

    CopyCameraName(in.sensor, CAMERA_NAME_SIZE, ctx->GetString("Sensor", 0, ""));
    CopyCameraName(in.lens, CAMERA_NAME_SIZE, ctx->GetString("Lens", 0, ""));
    if (ctx->BeginTable("PixelSize", 0, false)) {
        in.width = static_cast<uint16_t>(ReadBoundedInt(ctx, nullptr, 1, 0, 0, kMaxPixelSize));
        in.height = static_cast<uint16_t>(ReadBoundedInt(ctx, nullptr, 2, 0, 0, kMaxPixelSize));
        ctx->EndTable();
    }
    in.mirror = ctx->GetBoolean("Mirror", 0, true) ? 1 : 0;

    // A missing scale means 1 for the defaults, the lens as its table has it, but 0 otherwise,
    // which leaves a named lens with focal, maxAngle and maxHeight at 0.
    double scale;
    const char* centerKey = "Center";
    if (useDefaults) {
        scale = ReadFiniteNumber(ctx, "DefaultScale", 0, 1.0);
        if (ctx->GetType("DefaultCenter", 0) == kLuaTable) centerKey = "DefaultCenter";
    } else {
        scale = ReadFiniteNumber(ctx, "Scale", 0, 0.0);
    }
    if (ctx->BeginTable(centerKey, 0, false)) {
        in.centerX = ReadFiniteFloat(ctx, nullptr, 1, 0.0f);
        in.centerY = ReadFiniteFloat(ctx, nullptr, 2, 0.0f);
        ctx->EndTable();
    } else {
        in.centerX = static_cast<float>(in.width * 0.5);
        in.centerY = static_cast<float>(in.height * 0.5);
    }

    CameraSensor::GetSensorSize(in.sensor, in.sensorWidth, in.sensorHeight);

    if (in.lens[0] != '\0') {
        // A named lens overrides the tree's own "Focal" and "DistorParam". One scale multiplies
        // focal and distortion, so their ratio stays that of the lens table: a table focal of 1200
        // at scale 0.5 gives 600.
        in.focal = FiniteFloat(scale * CameraLens::GetLensFocal(in.lens), 0.0f);
        CameraLens::GetLensDistFactor(in.lens, in.distorParam);
        for (float& k : in.distorParam) k = FiniteFloat(k * scale, 0.0f);
    } else if (useDefaults) {
        // The key is picked by presence, so a "DefaultFocal" that is there but is no number yields
        // 1400, not "Focal". distorParam stays zero in this branch.
        const char* focalKey = ctx->GetType("DefaultFocal", 0) != kLuaNil ? "DefaultFocal" : "Focal";
        in.focal = ReadFiniteFloat(ctx, focalKey, 0, 1400.0f);
    } else {
        in.focal = ReadFiniteFloat(ctx, "Focal", 0, 0.0f);
        if (ctx->BeginTable("DistorParam", 0, false)) {
            for (int k = 0; k < 4; ++k)
                in.distorParam[k] = ReadFiniteFloat(ctx, nullptr, k + 1, 0.0f);
            ctx->EndTable();
        }
    }

    if (in.focal > 0.0f && std::isfinite(in.focal)) {
        in.maxAngle = CameraLens::GetMaxAngle(in.focal, in.distorParam);
        CameraLens::GetRealHeightByAngle(in.maxHeight, in.maxAngle, in.focal, in.distorParam);
    }
    return in;
}

CameraExternal AdjustUtilities::GetCameraExternal(int camera, LuaContext* ctx)
{
    CameraExternal ex{};
    if (ctx == nullptr) return ex;
    CursorRestore restore(ctx);
    if (!ctx->BeginTable(kRoot, 0, false) || !EnterCamera(ctx, camera)) return ex;
    if (!ctx->BeginTable(kExternal, 0, false)) return ex;
    ReadVector(ctx, "CameraPos", ex.CameraPos);
    ReadVector(ctx, "CameraUp", ex.CameraUp);
    ReadVector(ctx, "LookatPos", ex.LookatPos);
    return ex;
}

// Writes the centre, then either the scale or focal and distortion; names, size and mirror in the
// tree are untouched. An unknown camera is no error: nothing is written and ADJUST_OK comes back.
int AdjustUtilities::SetCameraInternal(const CameraInternal* internal, int camera, LuaContext* ctx)
{
    if (ctx == nullptr || internal == nullptr) return ADJUST_OK;
    CursorRestore restore(ctx);
    if (!ctx->BeginTable(kRoot, 0, false) || !EnterCamera(ctx, camera)) return ADJUST_OK;
    if (!ctx->BeginTable(kInternal, 0, false)) return ADJUST_OK;

    if (ctx->BeginTable("Center", 0, false)) {
        ctx->SetNumber(nullptr, 1, internal->centerX);
        ctx->SetNumber(nullptr, 2, internal->centerY);
        ctx->EndTable();
    }
    char lens[CAMERA_NAME_SIZE];
    CopyCameraName(lens, CAMERA_NAME_SIZE, internal->lens);  // the record's field may lack its end
    if (lens[0] != '\0') {
        float lensFocal = CameraLens::GetLensFocal(lens);
        if (!(lensFocal > 0.0f) || !std::isfinite(lensFocal)) return ADJUST_ERR_BAD_VALUE;
        // Undoes the multiplication in GetCameraInternal: focal 600 with a table focal of 1200
        // stores 0.5. The record's distortion is not stored, as a read derives it from the lens
        // table and this scale.
        ctx->SetNumber("Scale", 0, static_cast<double>(internal->focal / lensFocal));
        return ADJUST_OK;
    }
    ctx->SetNumber("Focal", 0, internal->focal);
    if (ctx->BeginTable("DistorParam", 0, true)) {
        for (int k = 0; k < 4; ++k) ctx->SetNumber(nullptr, k + 1, internal->distorParam[k]);
        ctx->EndTable();
    }
    return ADJUST_OK;
}

void AdjustUtilities::SetCameraExternal(const CameraExternal* external, int camera, LuaContext* ctx)
{
    if (ctx == nullptr || external == nullptr) return;
    CursorRestore restore(ctx);
    if (!ctx->BeginTable(kRoot, 0, false) || !EnterCamera(ctx, camera)) return;
    if (!ctx->BeginTable(kExternal, 0, false)) return;
    WriteVector(ctx, "CameraPos", external->CameraPos);
    WriteVector(ctx, "LookatPos", external->LookatPos);
    WriteVector(ctx, "CameraUp", external->CameraUp);
}

bool AdjustUtilities::AdjustImageSize(LuaContext* ctx, int width, int height)
{
    if (ctx == nullptr) return false;
    CursorRestore restore(ctx);
    if (!ctx->BeginTable(kRoot, 0, false)) return true;
    if (width <= 0 || height <= 0) return false;

    // Without a known old size there is no scale factor: nothing changes.
    if (!ctx->BeginTable(kImageSize, 0, false)) return false;
    int64_t w0 = ReadBoundedInt(ctx, nullptr, 1, 0, 0, kMaxFrameSize);
    int64_t h0 = ReadBoundedInt(ctx, nullptr, 2, 0, 0, kMaxFrameSize);
    if ((w0 == width && h0 == height) || w0 <= 0 || h0 <= 0) return false;
    // w0 and h0 already hold the old size, so it can be overwritten; a repeated call with the same
    // size then finds nothing to do. Going from 1280 to 1920 wide makes sx 1.5, and a centre at
    // 640 moves to 960.
    ctx->SetInt(nullptr, 1, width);
    ctx->SetInt(nullptr, 2, height);
    ctx->EndTable();

    const double sx = static_cast<double>(width) / static_cast<double>(w0);
    const double sy = static_cast<double>(height) / static_cast<double>(h0);
    for (const char* list : {kCameras, kSubCameras}) {
        if (!ctx->BeginTable(list, 0, false)) continue;
        for (int i = 1; i <= kScaledEntries; ++i) {
            if (!ctx->BeginTable(nullptr, i, false)) continue;
            if (ctx->BeginTable(kInternal, 0, false)) {
                ScaleInternalPixels(ctx, sx, sy);
                // width and height belong to the combined frame, not to one camera, so PixelSize
                // is scaled rather than set.
                ScalePixelSize(ctx, sx, sy);
                ctx->EndTable();
            }
            ScalePatternPixels(ctx, kMajorPattern, sx, sy);
            ScalePatternPixels(ctx, kMinorPattern, sx, sy);
            ctx->EndTable();
        }
        ctx->EndTable();
    }
    return true;
}

// index is the entry's own position from 1, not a camera id from 0. width and height are the new
// size of this one camera, so PixelSize is set to them directly and "ImageSize" stays as it is.
bool AdjustUtilities::AdjustImageSize(LuaContext* ctx, int index, int width, int height)
{
    if (ctx == nullptr) return false;
    CursorRestore restore(ctx);
    if (!ctx->BeginTable(kRoot, 0, false)) return false;
    if (width <= 0 || height <= 0) return false;

    bool changed = false;
    for (const char* list : {kCameras, kSubCameras}) {
        // Brings the cursor back to the root table at the end of each pass, whichever continue
        // ends it and however deep it got; the next list is looked up from there.
        CursorRestore listScope(ctx);
        if (!ctx->BeginTable(list, 0, false) || !ctx->BeginTable(nullptr, index, false)) continue;
        if (!ctx->BeginTable(kInternal, 0, false)) continue;
        if (!ctx->BeginTable("PixelSize", 0, false)) continue;
        int64_t w0 = ReadBoundedInt(ctx, nullptr, 1, 0, 0, kMaxPixelSize);
        int64_t h0 = ReadBoundedInt(ctx, nullptr, 2, 0, 0, kMaxPixelSize);
        // Returns changed, not false, because an entry of "Cameras" may have been rescaled in the
        // pass before.
        if (w0 == width && h0 == height) return changed;
        if (w0 <= 0 || h0 <= 0) continue;  // no old size to scale from
        ctx->SetInt(nullptr, 1, width);
        ctx->SetInt(nullptr, 2, height);
        ctx->EndTable();
        changed = true;

        const double sx = static_cast<double>(width) / static_cast<double>(w0);
        const double sy = static_cast<double>(height) / static_cast<double>(h0);
        ScaleInternalPixels(ctx, sx, sy);
        ctx->EndTable();
        ScalePatternPixels(ctx, kMajorPattern, sx, sy);
        ScalePatternPixels(ctx, kMinorPattern, sx, sy);
    }
    return changed;
}
