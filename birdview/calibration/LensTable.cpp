/*
 * Runs a Lua script, turns its Lens entries into records and answers lookups by lens name from
 * them. LoadLensTables fills a separate array, one ReadLens call per entry, and swaps it in at the
 * end, so a load that fails leaves the earlier table in place. The lookups all go through FindLens
 * on that shared static array, which a load deletes, so loading must not overlap with lookups on
 * another thread. GetMaxAngle stands apart: it works from its arguments alone with an NLopt
 * search.
 */
#include "LensTable.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include <LuaContext.h>
#include <nlopt.h>

#include "AdjustCommon.h"
#include "CalibSettings.h"
#include "CameraRecords.h"
#include "FisheyeCamera.h"
#include "TableScript.h"

// Owned array, released with delete[] when a load succeeds. Null goes together with a count of 0,
// so FindLens never dereferences it before the first load.
LensParam* CameraLens::mLensParams = nullptr;
int CameraLens::mLensCount = 0;

namespace {

constexpr float kDefaultFocal = 1000.0f;
constexpr double kFloatMax = std::numeric_limits<float>::max();
// The smallest normal positive float as lower bound puts zero and negative focal lengths out of
// range.
constexpr double kSmallestFocal = std::numeric_limits<float>::min();
// row values are scaled by up to 1000 into floats
constexpr double kRowValueLimit = 1e30;

// A row that is no table reads as its defaults, 0 each; a value that is
// there but unusable refuses the lens.
bool ReadDistortionTable(LuaContext& ctx, const TablePlace& place, LensParam& rec)
{
    int n = PresentArraySize(&ctx);
    std::vector<DistortionItem> rows;
    rows.reserve(n > 0 ? static_cast<size_t>(n) : 0);
    for (int j = 1; j <= n; ++j) {
        double v[4] = {0.0, 0.0, 0.0, 0.0};
        CursorRestore row(&ctx);
        if (ctx.BeginTable(nullptr, j, false)) {
            for (int k = 0; k < 4; ++k) {
                char label[48];
                std::snprintf(label, sizeof(label), "DistortionTable[%d][%d]", j, k + 1);
                if (!ReadTableNumber(&ctx, nullptr, k + 1, place, label, 0.0, -kRowValueLimit,
                                     kRowValueLimit, false, v[k]))
                    return false;
            }
        }
        // Column 1 goes from degrees to radians, so 90 becomes about 1.5708; columns 2 and 3 are
        // scaled by 1000 and column 4 is raised by 1. A row of defaults therefore enters the fit
        // as 0, 0, 0, 1.
        rows.push_back({FiniteFloat(v[0] / 180.0 * 3.1415926536, 0.0f), FiniteFloat(v[1] * 1000.0, 0.0f),
                        FiniteFloat(v[2] * 1000.0, 0.0f), FiniteFloat(v[3] + 1.0, 0.0f)});
    }
    // The fit takes rec.focal, so ReadLens has to store FocalLength before it calls this function.
    CalucateFishParam(rec.focal, rows.data(), static_cast<int>(rows.size()), rec.distortion);
    for (float k : rec.distortion) {
        // Finite rows can still fit to infinity or NaN, and one such coefficient refuses the whole
        // lens.
        if (!std::isfinite(k)) {
            std::printf("lens table %s: %s DistortionTable fits to %g refused\n", place.path,
                        place.entry, static_cast<double>(k));
            return false;
        }
    }
    return true;
}

// With the cursor in the lens's entry; false refuses the lens.
bool ReadLens(LuaContext& ctx, const TablePlace& place, LensParam& rec)
{
    CursorRestore entry(&ctx);
    double focal = kDefaultFocal;
    if (!ReadTableNumber(&ctx, "FocalLength", 0, place, "FocalLength", kDefaultFocal,
                         kSmallestFocal, kFloatMax, false, focal))
        return false;
    rec.focal = static_cast<float>(focal);
    // A DistortionTable wins over a DistortionParam in the same entry. With neither, the four
    // coefficients keep the zeros set by LoadLensTables.
    if (ctx.BeginTable("DistortionTable", 0, false)) return ReadDistortionTable(ctx, place, rec);
    if (ctx.BeginTable("DistortionParam", 0, false)) {
        for (int k = 0; k < 4; ++k) {
            char label[32];
            std::snprintf(label, sizeof(label), "DistortionParam[%d]", k + 1);
            double v = 0.0;
            if (!ReadTableNumber(&ctx, nullptr, k + 1, place, label, 0.0, -kFloatMax, kFloatMax,
                                 false, v))
                return false;
            rec.distortion[k] = static_cast<float>(v);
        }
    }
    return true;
}

}  // namespace

int CameraLens::LoadLensTables(const char* path)
{
    if (path == nullptr) return ADJUST_ERR_BAD_FILE;
    TableScript script;
    if (!script.Run(path)) {
        std::printf("lens table %s cannot be run\n", path);
        return ADJUST_ERR_BAD_FILE;
    }
    LuaContext& ctx = *script.Context();
    if (!ctx.BeginTable("Lens", 0, false)) {
        std::printf("lens table %s has no Lens table\n", path);
        return ADJUST_ERR_BAD_FILE;
    }

    // Entries past the listing's room are cut off.
    const char* names[LENS_TABLE_MAX];
    // Goes in as the capacity of names and afterwards bounds the loop over the listed keys.
    int nameCount = LENS_TABLE_MAX;
    int indexCount = 0;
    ctx.GetTableKeys(names, nullptr, nameCount, indexCount);

    auto* records = new LensParam[nameCount > 0 ? nameCount : 1]();
    int count = 0;
    for (int i = 0; i < nameCount; ++i) {
        if (!ctx.BeginTable(names[i], 0, false)) continue;  // not a lens entry
        // count moves on only after an accepted lens, so a refused one leaves a half-filled slot
        // that the next entry clears and reuses. With A, B, C and B refused, A lands in slot 0, C
        // in slot 1 and count is 2.
        LensParam& rec = records[count];
        rec = LensParam{};
        CopyCameraName(rec.name, LENS_NAME_SIZE, names[i]);
        const bool ok = ReadLens(ctx, TablePlace{"lens", path, names[i]}, rec);
        ctx.EndTable();
        if (ok) ++count;
    }
    ctx.EndTable();

    // The old table goes only once the new one is complete. A Lens table without a usable entry
    // still replaces it, with a count of 0.
    delete[] mLensParams;
    mLensParams = records;
    mLensCount = count;
    return ADJUST_OK;
}

namespace {

// Exact, case-sensitive match; with duplicate names the first record wins.
const LensParam* FindLens(const LensParam* records, int count, const char* name)
{
    if (name == nullptr) return nullptr;
    for (int i = 0; i < count; ++i) {
        if (std::strcmp(records[i].name, name) == 0) return &records[i];
    }
    return nullptr;
}

}  // namespace

float CameraLens::GetLensFocal(const char* name)
{
    const LensParam* rec = FindLens(mLensParams, mLensCount, name);
    return rec != nullptr ? rec->focal : 0.0f;
}

void CameraLens::GetLensDistFactor(const char* name, float* params)
{
    const LensParam* rec = FindLens(mLensParams, mLensCount, name);
    if (rec == nullptr || params == nullptr) return;
    for (int k = 0; k < 4; ++k) params[k] = rec->distortion[k];
}

bool CameraLens::CheckLens(const char* name)
{
    return FindLens(mLensParams, mLensCount, name) != nullptr;
}

namespace {

double HeightObjective(unsigned /*n*/, const double* x, double* grad, void* data)
{
    const float* lens = static_cast<const float*>(data);  // F, k1..k4
    float t = static_cast<float>(x[0]);
    if (grad != nullptr) {
        float t2 = t * t;
        // Slope of F t + k1 t^3 + k2 t^5 + k3 t^7 + k4 t^9. It must stay in step with
        // GetRealHeight, or the search is steered wrongly. NLopt passes a null grad when it needs
        // the value alone.
        grad[0] = lens[0] + 3.0f * lens[1] * t2 + 5.0f * lens[2] * t2 * t2 +
                  7.0f * lens[3] * t2 * t2 * t2 + 9.0f * lens[4] * t2 * t2 * t2 * t2;
    }
    return GetRealHeight(t, lens[0], lens + 1);
}

}  // namespace

float CameraLens::GetMaxAngle(float focal, const float* params)
{
    constexpr float kFallback = 1.57f;
    if (params == nullptr) return kFallback;
    float lens[5] = {focal, params[0], params[1], params[2], params[3]};
    for (float v : lens)
        if (!std::isfinite(v)) return kFallback;

    nlopt_opt opt = nlopt_create(NLOPT_LD_CCSAQ, 1);
    if (opt == nullptr) return kFallback;
    double lower = 1.0;
    double upper = 2.0;
    nlopt_set_lower_bounds(opt, &lower);
    nlopt_set_upper_bounds(opt, &upper);
    nlopt_set_max_objective(opt, HeightObjective, lens);
    nlopt_set_xtol_rel(opt, 1e-10);
    nlopt_set_ftol_abs(opt, 1e-10);
    nlopt_set_force_stop(opt, 0);
    // bounds the search on absurd lens values; a sane lens needs a few dozen
    nlopt_set_maxeval(opt, 500);
    // The search is local and climbs from this start, which has to lie within the bounds 1 and 2.
    double x = 1.57;
    double best = 0.0;
    nlopt_result res = nlopt_optimize(opt, &x, &best);
    nlopt_destroy(opt);
    // Positive codes include stopping at the evaluation limit, so the best angle found by then is
    // still returned; negative codes mean failure.
    return res > 0 ? static_cast<float>(x) : kFallback;
}
