/*
 * Checks the settings tree held by a LuaContext, finds the pattern it names and forwards the
 * caller's buffers to that pattern. The image, point and manual calls run ValidateParam first and
 * hand back its error code unchanged, so the lookup that follows is used without a null test. The
 * TuningAdjustCamera overloads skip the check and test the lookup instead. State lives in the
 * context's table cursor, which validation unwinds before a pattern is called.
 */
#include "CalibrationInterface.h"

#include "AdjustCommon.h"
#include "BasePattern.h"
#include "CalibSettings.h"
#include "LensTable.h"
#include "PatternManager.h"
#include "SensorTable.h"

using namespace calib_keys;

namespace {

// Type codes as GetType reports them; they match Lua's own LUA_TTABLE and LUA_TSTRING.
constexpr int kLuaTable = 5;
constexpr int kLuaString = 4;

// Stops at the first failure and leaves the tables opened so far open, so it must be called
// through ValidateParam, which closes them.
int Validate(LuaContext* ctx)
{
    if (!ctx->BeginTable(kRoot, 0, false)) return ADJUST_ERR_NO_SETTINGS;
    const char* type = ctx->GetType("PatternType", 0) == kLuaString ? ctx->GetString("PatternType", 0) : nullptr;
    if (PatternManager::GetInstance()->GetPattern(type) == nullptr) return ADJUST_ERR_NO_PATTERN;
    if (!ctx->BeginTable(kCameras, 0, false)) return ADJUST_ERR_NO_SETTINGS;
    int n = PresentArraySize(ctx);
    // Lua arrays count from 1. A slot that is not a table is skipped rather than rejected, so gaps
    // between cameras, and an empty camera list, pass.
    for (int i = 1; i <= n; ++i) {
        if (ctx->GetType(nullptr, i) != kLuaTable) continue;
        ctx->BeginTable(nullptr, i, false);
        if (!ctx->BeginTable(kInternal, 0, false)) return ADJUST_ERR_NO_PATTERN;
        const char* sensor = ctx->GetType("Sensor", 0) == kLuaString ? ctx->GetString("Sensor", 0) : nullptr;
        if (sensor == nullptr || CameraSensor::CheckSensor(sensor) == nullptr) return ADJUST_ERR_NO_SENSOR;
        // a lens the table lacks would give focal 0, which the export divides by
        const char* lens = ctx->GetType("Lens", 0) == kLuaString ? ctx->GetString("Lens", 0) : nullptr;
        // Unlike the sensor, the lens is optional: a missing, non-string or empty name passes.
        if (lens != nullptr && lens[0] != '\0' && !CameraLens::CheckLens(lens)) return ADJUST_ERR_NO_LENS;
        // Closes "Internal" and then the camera entry, so that index i + 1 is looked up in the
        // camera list again.
        ctx->EndTable();
        ctx->EndTable();
    }
    return ADJUST_OK;
}

// Gives null for a null context or a tree without the root table, so a caller that has not
// validated must test the result.
BasePattern* PatternOf(LuaContext* ctx)
{
    if (ctx == nullptr) return nullptr;
    CursorRestore restore(ctx);
    if (!ctx->BeginTable(kRoot, 0, false)) return nullptr;
    const char* type = ctx->GetType("PatternType", 0) == kLuaString ? ctx->GetString("PatternType", 0) : nullptr;
    BasePattern* pattern = PatternManager::GetInstance()->GetPattern(type);
    return pattern;
}

}  // namespace

int CalibrationInterface::ValidateParam(LuaContext* ctx)
{
    if (ctx == nullptr) return ADJUST_ERR_NO_SETTINGS;
    int result = Validate(ctx);
    // Validate returns with anything from no table open (root missing) to four (bad sensor or
    // lens), so the unwinding is done here for all outcomes.
    ctx->EndAllTable();
    return result;
}

int CalibrationInterface::GetSupportFunction(LuaContext* ctx)
{
    int v = ValidateParam(ctx);
    if (v != ADJUST_OK) return v;
    // Validation has just found a pattern for this same type, hence no null test before the call.
    return PatternOf(ctx)->GetSupportedFuction();
}

int CalibrationInterface::AutoCalibrateCameras(const unsigned char* const* views, int stride,
                                               LuaContext* ctx, unsigned int cameraMask)
{
    int v = ValidateParam(ctx);
    if (v != ADJUST_OK) return v;
    return PatternOf(ctx)->AutoAdjustCameras(views, stride, ctx, cameraMask);
}

// ADJUST_OK here says only that the settings passed and the pattern was run. When validation
// fails, width, height and count keep the caller's values.
int CalibrationInterface::GenerateManualImage(const unsigned char* const* views, int stride,
                                              LuaContext* ctx, unsigned char* image, int& width,
                                              int& height, Vector2f* points, int& count,
                                              bool restart)
{
    int v = ValidateParam(ctx);
    if (v != ADJUST_OK) return v;
    PatternOf(ctx)->GenerateManualImage(views, stride, ctx, image, width, height, points, count, restart);
    return ADJUST_OK;
}

int CalibrationInterface::GenerateTuningImage(const unsigned char* view, int stride,
                                              LuaContext* ctx, int camera, unsigned char* image,
                                              int& width, int& height, Vector2f* points,
                                              int& count, bool restart)
{
    int v = ValidateParam(ctx);
    if (v != ADJUST_OK) return v;
    PatternOf(ctx)->GenerateTuningImage(view, stride, ctx, camera, image, width, height, points,
                                        count, restart);
    return ADJUST_OK;
}

int CalibrationInterface::GenerateTuningPoint(LuaContext* ctx, int camera, Vector3f* points, int& count)
{
    int v = ValidateParam(ctx);
    if (v != ADJUST_OK) return v;
    PatternOf(ctx)->GenerateTuningPoint(ctx, camera, points, count);
    return ADJUST_OK;
}

// Unlike the two Generate image calls, this one returns the pattern's own result once validation
// has passed.
int CalibrationInterface::ManualAdjustCamera(const unsigned char* const* views, int stride,
                                             LuaContext* ctx, const Vector2f* points, int count)
{
    int v = ValidateParam(ctx);
    if (v != ADJUST_OK) return v;
    return PatternOf(ctx)->ManualAdjustCamera(views, stride, ctx, points, count);
}

// The tuning forms run without validation; a tree naming no registered
// pattern gets -2 instead of a call on nothing.
int CalibrationInterface::TuningAdjustCamera(LuaContext* ctx, int camera, const float* values, int count)
{
    BasePattern* pattern = PatternOf(ctx);
    // A null context or a missing root table also ends here, as a missing pattern; ValidateParam
    // would report those as ADJUST_ERR_NO_SETTINGS.
    if (pattern == nullptr) return ADJUST_ERR_NO_PATTERN;
    return pattern->TuningAdjustCamera(ctx, camera, values, count);
}

int CalibrationInterface::TuningAdjustCamera(const unsigned char* view, int stride, LuaContext* ctx,
                                             int camera, const Vector2f* points, int count)
{
    BasePattern* pattern = PatternOf(ctx);
    if (pattern == nullptr) return ADJUST_ERR_NO_PATTERN;
    return pattern->TuningAdjustCamera(view, stride, ctx, camera, points, count);
}

int CalibrationInterface::TuningAdjustCamera(LuaContext* ctx, int camera, const Vector3f* points, int count)
{
    BasePattern* pattern = PatternOf(ctx);
    if (pattern == nullptr) return ADJUST_ERR_NO_PATTERN;
    return pattern->TuningAdjustCamera(ctx, camera, points, count);
}
