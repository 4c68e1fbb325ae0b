#pragma once

// Keys of the "CalibInfos" settings tree and guarded readers for values that
// come from Lua files and trees.

#include <cstdint>

#include <LuaContext.h>

namespace calib_keys {
constexpr const char* kRoot = "CalibInfos";
constexpr const char* kImageSize = "ImageSize";
constexpr const char* kCameras = "Cameras";
constexpr const char* kSubCameras = "SubCameras";
constexpr const char* kInternal = "Internal";
constexpr const char* kExternal = "External";
constexpr const char* kMajorPattern = "MajorPattern";
constexpr const char* kMinorPattern = "MinorPattern";
}  // namespace calib_keys

// Leaves every table entered since construction, so each operation puts the
// cursor back where it found it.
class CursorRestore {
public:
    explicit CursorRestore(LuaContext* ctx) : mCtx(ctx), mDepth(ctx->GetTableDepth()) {}
    ~CursorRestore()
    {
        while (mCtx->GetTableDepth() > mDepth) mCtx->EndTable();
    }
    CursorRestore(const CursorRestore&) = delete;
    CursorRestore& operator=(const CursorRestore&) = delete;

private:
    LuaContext* mCtx;
    int mDepth;
};

// A number, or def when it is missing, not a number or not finite.
double ReadFiniteNumber(LuaContext* ctx, const char* key, int index, double def);
// v as a float, or def when it is not finite or beyond float range.
float FiniteFloat(double v, float def);
// ReadFiniteNumber as a float.
float ReadFiniteFloat(LuaContext* ctx, const char* key, int index, float def);
// An integer within [lo, hi], or def when it is missing or outside.
int64_t ReadBoundedInt(LuaContext* ctx, const char* key, int index, int64_t def, int64_t lo,
                       int64_t hi);
// Where a lens or sensor table value sits, for the log line of a refusal.
struct TablePlace {
    const char* kind;   // "lens" or "sensor"
    const char* path;
    const char* entry;  // the lens or sensor name
};
// A value of a lens or sensor table file: def when it is missing. A value
// that is there but is no finite number within [lo, hi] (and integral when
// asked) is refused: false, with a log line naming the file, the entry, the
// key (label) and the value.
bool ReadTableNumber(LuaContext* ctx, const char* key, int index, const TablePlace& place,
                     const char* label, double def, double lo, double hi, bool integral,
                     double& out);
// Array length of the current table, never more than the integer keys it
// holds: a few sparse keys can make Lua report a border near 2^30.
int PresentArraySize(LuaContext* ctx);
