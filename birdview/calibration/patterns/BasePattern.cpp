/*
 * Drives camera calibration from a settings tree in Lua: camera records and pattern numbers are
 * imported into members, fitted there and exported back. The automatic, batch, manual and tuning
 * entry points share the camera list and the external and internal records, which are indexed by
 * camera id. AdjustOneCamera does detection and fitting for the automatic and batch runs, and
 * merging follows once the cameras have succeeded. The camera list must be read before
 * ImportParams, which also keeps the tree in mContext; stored pattern pixels are read and written
 * through that pointer.
 */
#include "BasePattern.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "AdjustUtilities.h"
#include "CalibSettings.h"
#include "PatternManager.h"

using namespace calib_keys;

namespace {

constexpr int kLuaTable = 5;

// Moves the cursor to a camera's entry; ids count from 0, Lua entries from 1, so camera 2 is entry
// 3. On failure the cursor may stop halfway, which is why the callers hold a CursorRestore.
bool EnterCameraEntry(LuaContext* ctx, int camera)
{
    return camera >= 0 && camera < ADJUST_MAX_CAMERAS && ctx->BeginTable(kRoot, 0, false) &&
           ctx->BeginTable(kCameras, 0, false) && ctx->BeginTable(nullptr, camera + 1, false);
}

// Replaces a camera's stored pixel list under key with count entries of x and y. Null pixels leave
// an empty list, which is how the Clear methods work.
void UpdatePixels(LuaContext* ctx, int camera, const char* key, const Vector2f* pixels, int count)
{
    if (ctx == nullptr) return;
    CursorRestore scope(ctx);
    if (!EnterCameraEntry(ctx, camera)) return;
    // Dropping the old list first keeps its tail from surviving: 4 points written over 12 would
    // otherwise leave 8 old ones.
    ctx->SetNil(key, 0);
    if (!ctx->BeginTable(key, 0, true)) return;
    for (int i = 0; pixels != nullptr && i < count; ++i) {
        if (!ctx->BeginTable(nullptr, i + 1, true)) continue;
        ctx->SetNumber(nullptr, 1, pixels[i].x);
        ctx->SetNumber(nullptr, 2, pixels[i].y);
        ctx->EndTable();
    }
}

// Returns the number of stored points, at most capacity. out may be null to get just that number.
// An entry that is no table still takes its place as a default point, so later points keep their
// index.
int RetrievePixels(LuaContext* ctx, int camera, const char* key, Vector2f* out, int capacity)
{
    if (ctx == nullptr) return 0;
    CursorRestore scope(ctx);
    if (!EnterCameraEntry(ctx, camera) || !ctx->BeginTable(key, 0, false)) return 0;
    int n = PresentArraySize(ctx);
    if (n > capacity) n = capacity;
    for (int i = 0; i < n; ++i) {
        Vector2f p;
        if (ctx->BeginTable(nullptr, i + 1, false)) {
            p.x = ReadFiniteFloat(ctx, nullptr, 1, 0.0f);
            p.y = ReadFiniteFloat(ctx, nullptr, 2, 0.0f);
            ctx->EndTable();
        }
        if (out != nullptr) out[i] = p;
    }
    return n;
}

Vector2f PixelAt(LuaContext* ctx, int camera, const char* key, int index)
{
    Vector2f p;
    if (ctx == nullptr || index < 0) return p;
    CursorRestore scope(ctx);
    if (!EnterCameraEntry(ctx, camera) || !ctx->BeginTable(key, 0, false) ||
        !ctx->BeginTable(nullptr, index + 1, false))
        return p;
    p.x = ReadFiniteFloat(ctx, nullptr, 1, 0.0f);
    p.y = ReadFiniteFloat(ctx, nullptr, 2, 0.0f);
    return p;
}

// Turns a region given as fractions x, y, width, height into pixels inside the picture. In 1280 x
// 720, {0.5, 0.25, 0.75, 0.5} gives x 640, y 180, h 360 and w 960, which is then cut to 640. A
// product that is not finite counts as 0.
void Window(const float* region, const CameraInternal& in, int& x, int& y, int& w, int& h)
{
    auto part = [](float f, int size) {
        float v = f * static_cast<float>(size);
        return std::isfinite(v) ? static_cast<int>(v) : 0;
    };
    x = part(region[0], in.width);
    y = part(region[1], in.height);
    w = part(region[2], in.width);
    h = part(region[3], in.height);
    // a region reaching past the picture is cut to it
    if (x < 0) x = 0;
    if (y < 0) y = 0;
    if (x > in.width) x = in.width;
    if (y > in.height) y = in.height;
    // The size is cut after the origin is settled, since the room left depends on x and y.
    if (w > in.width - x) w = in.width - x;
    if (h > in.height - y) h = in.height - y;
    if (w < 0) w = 0;
    if (h < 0) h = 0;
}

}  // namespace

BasePattern::BasePattern()
{
    for (CameraExternal& ex : mCameraExternals) ex = CameraExternal{};
    std::memset(mCameraInternals, 0, sizeof(mCameraInternals));
    std::memset(mCameraIds, 0, sizeof(mCameraIds));
}

// Handing the name back lets a variable be initialised by the registration itself.
const char* BasePattern::RegistPattern(const char* name, PatternFactory factory)
{
    PatternManager::GetInstance()->RegistPattern(name, factory);
    return name;
}

void BasePattern::ReadPatternParams(LuaContext* ctx)
{
    // numbers past the sixteenth are left out; missing or non-finite ones
    // read as 0, and so do all of them without the table: the pattern must
    // not keep the numbers of the tree it calibrated before
    float params[kMaxParams] = {};
    if (ctx->BeginTable("PatternParams", 0, false)) {
        int n = PresentArraySize(ctx);
        for (int i = 0; i < n && i < kMaxParams; ++i) params[i] = ReadFiniteFloat(ctx, nullptr, i + 1, 0.0f);
        ctx->EndTable();
    }
    ParseParams(params);
}

// Loads the pattern numbers and the records of the cameras listed in mCameraIds, so that list and
// mCameraCount must be current. mContext is set even when ctx is null, and the stored pixels then
// become unreachable. Without the root table the records are still requested, but the pattern
// numbers stay as they were.
void BasePattern::ImportParams(LuaContext* ctx, bool useDefaults)
{
    mContext = ctx;
    if (ctx == nullptr) return;
    {
        CursorRestore scope(ctx);
        if (ctx->BeginTable(kRoot, 0, false)) {
            mDetectFromPrevious = ctx->GetBoolean("DetectFromPrevious", 0, false);
            ReadPatternParams(ctx);
        }
    }
    mMaxCameraId = 0;
    for (int i = 0; i < mCameraCount; ++i) {
        int id = mCameraIds[i];
        if (!ValidCamera(id)) continue;
        if (id > mMaxCameraId) mMaxCameraId = id;
        mCameraExternals[id] = AdjustUtilities::GetCameraExternal(id, ctx);
        mCameraInternals[id] = AdjustUtilities::GetCameraInternal(id, ctx, useDefaults);
    }
}

// The one-camera form of ImportParams; it leaves mDetectFromPrevious, mMaxCameraId and the other
// cameras' records as they are.
void BasePattern::ImportParam(LuaContext* ctx, int camera)
{
    mContext = ctx;
    if (ctx == nullptr || !ValidCamera(camera)) return;
    {
        CursorRestore scope(ctx);
        if (ctx->BeginTable(kRoot, 0, false)) ReadPatternParams(ctx);
    }
    mCameraExternals[camera] = AdjustUtilities::GetCameraExternal(camera, ctx);
    mCameraInternals[camera] = AdjustUtilities::GetCameraInternal(camera, ctx, true);
}

void BasePattern::WriteFrameValues(LuaContext* ctx)
{
    Vector3f blank = GetBlankRectSize();
    float front = GetFrontPosition();
    CursorRestore scope(ctx);
    if (!ctx->BeginTable(kRoot, 0, false)) return;
    if (ctx->BeginTable("BlankArea", 0, true)) {
        // BlankArea holds z first and x second.
        ctx->SetNumber(nullptr, 1, blank.z);
        ctx->SetNumber(nullptr, 2, blank.x);
        ctx->EndTable();
    }
    // truncation toward zero; a value an int cannot hold is not written
    if (std::isfinite(front) && std::fabs(front) < 2.0e9f)
        ctx->SetInt("FrontEdge", 0, static_cast<int64_t>(front));
}

// Writes back the listed cameras whose bit is set in mExportMask, then the frame values. Setting
// mExported stops GenerateTuningPoint and the value-based tuning from importing again over the
// records in memory.
void BasePattern::ExportParams(LuaContext* ctx)
{
    if (ctx == nullptr) return;
    for (int i = 0; i < mCameraCount; ++i) {
        int id = mCameraIds[i];
        if (!ValidCamera(id) || (mExportMask & (1u << id)) == 0) continue;
        AdjustUtilities::SetCameraExternal(&mCameraExternals[id], id, ctx);
        AdjustUtilities::SetCameraInternal(&mCameraInternals[id], id, ctx);
    }
    WriteFrameValues(ctx);
    mExported = true;
}

void BasePattern::ExportParam(LuaContext* ctx, int camera)
{
    if (ctx == nullptr || !ValidCamera(camera)) return;
    AdjustUtilities::SetCameraExternal(&mCameraExternals[camera], camera, ctx);
    AdjustUtilities::SetCameraInternal(&mCameraInternals[camera], camera, ctx);
    WriteFrameValues(ctx);
}

// Detects and fits the major points of one camera and then, if the pattern has them, its minor
// points. With skipUnused a camera without major points succeeds before its picture is looked at.
// Counts are held to kMaxPoints, the size of the local buffers; too few points found hands the
// decision to the PointsMissing methods.
int BasePattern::AdjustOneCamera(const unsigned char* view, int stride, int id, bool skipUnused)
{
    int major = GetMajorPointCount(id);
    if (skipUnused && major == 0) return ADJUST_OK;
    if (major > kMaxPoints) major = kMaxPoints;
    const CameraInternal& in = mCameraInternals[id];
    // the picture must hold the camera's rows: a stride below its width
    // or no picture at all would read outside what the caller gave
    if (view == nullptr || stride < static_cast<int>(in.width)) return ADJUST_ERR_BAD_VALUE;

    Vector2f buffer[kMaxPoints] = {};
    float region[4] = {};
    GetMajorDetectRegion(id, region);
    int x, y, w, h;
    Window(region, in, x, y, w, h);
    int n = DetectMajorPattern(view, stride, id, x, y, w, h, buffer, mDetectFromPrevious);
    if (n > kMaxPoints) n = kMaxPoints;
    if (n < major) return AdjustMajorPointsMissing(id);
    // Pixels are stored before the fit, so they stay in the tree even if the fit fails. The tree
    // gets major points, the fit gets all n.
    UpdateMajorPatternPixel(id, buffer, major);
    int s = AdjustMajorPattern(id, buffer, n);
    if (s != ADJUST_OK) return s;

    int minor = GetMinorPointCount(id);
    if (minor > kMaxPoints) minor = kMaxPoints;
    if (minor > 0) {
        Vector2f buffer2[kMaxPoints] = {};
        int m = DetectMinorPattern(view, stride, id, buffer2);
        if (m < minor) return AdjustMinorPointsMissing(id);
        UpdateMinorPatternPixel(id, buffer2, minor);
        s = AdjustMinorPattern(id, buffer2, minor);
        if (s != ADJUST_OK) return s;
    }
    return ADJUST_OK;
}

// Reads the camera list, imports, fits the cameras both listed and chosen in cameraMask, and
// exports if the fit succeeds. On failure the camera records are not written back, though pixels
// stored along the way remain.
int BasePattern::AutoAdjustCameras(const unsigned char* const* views, int stride, LuaContext* ctx,
                                   unsigned int cameraMask)
{
    if (ctx == nullptr) return ADJUST_ERR_NO_SETTINGS;
    mCameraCount = AdjustUtilities::GetCameraCount(ctx, mCameraIds);
    unsigned int present = 0;
    for (int i = 0; i < mCameraCount; ++i)
        if (ValidCamera(mCameraIds[i])) present |= 1u << mCameraIds[i];
    ImportParams(ctx, true);
    unsigned int mask = present & cameraMask;
    int status = AutoAdjustCameras(views, stride, mask);
    if (status == ADJUST_OK) {
        // Narrowed for this one export so that cameras outside the mask keep their entries, then
        // opened again for the other entry points.
        mExportMask = mask;
        ExportParams(ctx);
        mExportMask = ~0u;
    }
    return status;
}

// The first failing camera ends the run, and no merge takes place then. Null views act as a null
// picture for each selected camera.
int BasePattern::AutoAdjustCameras(const unsigned char* const* views, int stride, unsigned int mask)
{
    for (int i = 0; i < mCameraCount; ++i) {
        int id = mCameraIds[i];
        if (!ValidCamera(id) || (mask & (1u << id)) == 0) continue;
        int s = AdjustOneCamera(views != nullptr ? views[id] : nullptr, stride, id, true);
        if (s != ADJUST_OK) return s;
    }
    if (GetMergePointCount() != 0) MergeExternals();
    return ADJUST_OK;
}

// Fits from recorded frame files that hold the cameras' pictures side by side. It does not import,
// so the records of the earlier import are the starting point. Frame size and picture positions
// come from the tree; the overload below reads the files.
int BasePattern::BatchAdjustCameras(const char* const* files, int fileCount, LuaContext* ctx,
                                    unsigned int cameraMask)
{
    // without a tree, or without an earlier import to fit from, there are
    // no frame size, offsets or camera records
    if (ctx == nullptr || mContext == nullptr) return ADJUST_ERR_NO_SETTINGS;
    mCameraCount = AdjustUtilities::GetCameraCount(ctx, mCameraIds);
    unsigned int present = 0;
    for (int i = 0; i < mCameraCount; ++i)
        if (ValidCamera(mCameraIds[i])) present |= 1u << mCameraIds[i];
    unsigned int mask = present & cameraMask;

    int64_t w = 0;
    int64_t h = 0;
    int offsets[ADJUST_MAX_CAMERAS] = {};
    bool hasOffset[ADJUST_MAX_CAMERAS] = {};
    {
        CursorRestore scope(ctx);
        if (!ctx->BeginTable(kRoot, 0, false)) return ADJUST_ERR_NO_SETTINGS;
        if (ctx->BeginTable(kImageSize, 0, false)) {
            w = ReadBoundedInt(ctx, nullptr, 1, 0, 0, 65535);
            h = ReadBoundedInt(ctx, nullptr, 2, 0, 0, 65535);
            ctx->EndTable();
        }
        if (ctx->BeginTable("CameraOffsets", 0, false)) {
            for (int i = 1; i <= ADJUST_MAX_CAMERAS; ++i) {
                if (ctx->GetType(nullptr, i) != kLuaTable || !ctx->BeginTable(nullptr, i, false))
                    continue;
                float fx = ReadFiniteFloat(ctx, nullptr, 1, 0.0f);
                float fy = ReadFiniteFloat(ctx, nullptr, 2, 0.0f);
                ctx->EndTable();
                // Offsets are fractions of the frame, turned into one index into its pixels. For a
                // 1280 x 1440 frame, fx 0.5 and fy 0.5 give 921600 + 640 = 922240, which the check
                // below splits into column 640 and row 720. Entry i belongs to camera i - 1.
                float off = fy * static_cast<float>(h) * static_cast<float>(w) +
                            static_cast<float>(w) * fx;
                // The negated comparison also drops a NaN; the camera then has no offset and is
                // refused below if selected.
                if (!(off >= 0.0f) || off > static_cast<float>(w * h)) continue;
                offsets[i - 1] = static_cast<int>(off);
                hasOffset[i - 1] = true;
            }
        }
    }
    if (w <= 0 || h <= 0) return ADJUST_ERR_BAD_VALUE;
    // every selected camera's picture must lie inside the frame
    for (int i = 0; i < mCameraCount; ++i) {
        int id = mCameraIds[i];
        if (!ValidCamera(id) || (mask & (1u << id)) == 0) continue;
        const CameraInternal& in = mCameraInternals[id];
        if (!hasOffset[id]) return ADJUST_ERR_BAD_VALUE;
        // a picture past the right edge would wrap into the next rows
        int64_t column = offsets[id] % w, row = offsets[id] / w;
        if (column + in.width > w || row + in.height > h) return ADJUST_ERR_BAD_VALUE;
    }
    int status = BatchAdjustCameras(files, fileCount, static_cast<int>(w), static_cast<int>(h),
                                    offsets, mask);
    if (status == ADJUST_OK) ExportParams(ctx);
    return status;
}

// Runs the selected cameras over the frames in turn. The records carry over, so a frame starts
// from what the previous one left. offsets is indexed by camera id, and the pictures must lie
// inside stride x rows, which the caller has checked.
int BasePattern::BatchAdjustCameras(const char* const* files, int fileCount, int stride, int rows,
                                    const int* offsets, unsigned int mask)
{
    if (files == nullptr || offsets == nullptr || stride <= 0 || rows <= 0) return ADJUST_ERR_BAD_VALUE;
    std::vector<unsigned char> buffer(static_cast<size_t>(stride) * static_cast<size_t>(rows));
    int status = ADJUST_OK;
    bool anyFrame = false;
    for (int f = 0; f < fileCount; ++f) {
        if (files[f] == nullptr) continue;
        std::FILE* fp = std::fopen(files[f], "rb");
        if (fp == nullptr) continue;
        // One element is one row, so got counts whole rows; bytes past the last row are ignored.
        size_t got = std::fread(buffer.data(), static_cast<size_t>(stride), static_cast<size_t>(rows), fp);
        std::fclose(fp);
        // a short file would leave the previous frame's rows behind
        if (got != static_cast<size_t>(rows)) continue;
        anyFrame = true;
        int s = ADJUST_OK;
        for (int i = 0; i < mCameraCount; ++i) {
            int id = mCameraIds[i];
            if (!ValidCamera(id) || (mask & (1u << id)) == 0) continue;
            s = AdjustOneCamera(buffer.data() + offsets[id], stride, id, false);
            // A failure ends this frame but not the run. The status returned is that of the last
            // camera tried, so a later good frame replaces an earlier failure.
            status = s;
            if (s != ADJUST_OK) break;
        }
        if (s == ADJUST_OK && GetMergePointCount() != 0) MergeExternals();
    }
    // without one whole frame nothing was calibrated, and nothing is exported
    return anyFrame ? status : ADJUST_ERR_BAD_FILE;
}

// The camera list and records are read at step 0 alone, so that later steps continue from values
// already adjusted. restart goes back to step 0.
int BasePattern::GenerateManualImage(const unsigned char* const* views, int stride, LuaContext* ctx,
                                     unsigned char* image, int& width, int& height,
                                     Vector2f* points, int& count, bool restart)
{
    if (restart) mManualStep = 0;
    if (mManualStep == 0) {
        mCameraCount = AdjustUtilities::GetCameraCount(ctx, mCameraIds);
        ImportParams(ctx, true);
    }
    return GenerateManualImage(views, stride, image, width, height, points, count);
}

// Any status other than ADJUST_OK goes back without a merge or export, leaving the tree's camera
// records as they were.
int BasePattern::ManualAdjustCamera(const unsigned char* const* views, int stride, LuaContext* ctx,
                                    const Vector2f* points, int count)
{
    int s = ManualAdjust(views, stride, points, count);
    if (s == ADJUST_OK) {
        MergeExternals();
        ExportParams(ctx);
    }
    return s;
}

// Like GenerateManualImage, but for one camera and with its own step counter: the import happens
// at step 0, later steps keep the partly tuned record.
int BasePattern::GenerateTuningImage(const unsigned char* view, int stride, LuaContext* ctx,
                                     int camera, unsigned char* image, int& width, int& height,
                                     Vector2f* points, int& count, bool restart)
{
    if (!ValidCamera(camera)) return ADJUST_ERR_BAD_VALUE;
    mContext = ctx;
    if (restart) mTuningStep = 0;
    if (mTuningStep == 0) {
        mCameraCount = AdjustUtilities::GetCameraCount(ctx, mCameraIds);
        ImportParam(ctx, camera);
    }
    return GenerateTuningImage(view, stride, camera, image, width, height, points, count);
}

// Merging can change the externals of other cameras, so it is followed by a full export; without
// merge points the tuned camera alone is written.
void BasePattern::ExportTuned(LuaContext* ctx, int camera)
{
    if (GetMergePointCount() != 0) {
        MergeExternals();
        ExportParams(ctx);
    } else {
        ExportParam(ctx, camera);
    }
}

// ADJUST_ERR_MORE_STEPS moves on to the next step without exporting. Another failure keeps the
// step so it can be repeated, and success returns to step 0 and exports.
int BasePattern::TuningAdjustCamera(const unsigned char* view, int stride, LuaContext* ctx,
                                    int camera, const Vector2f* points, int count)
{
    if (!ValidCamera(camera)) return ADJUST_ERR_BAD_VALUE;
    int s = TuningAdjust(view, stride, camera, points, count);
    if (s == ADJUST_ERR_MORE_STEPS) {
        ++mTuningStep;
        return s;
    }
    if (s != ADJUST_OK) return s;
    mTuningStep = 0;
    ExportTuned(ctx, camera);
    return ADJUST_OK;
}

// Until something has been exported through ExportParams, each call reads the tree afresh;
// afterwards the records in memory count.
int BasePattern::GenerateTuningPoint(LuaContext* ctx, int camera, Vector3f* points, int& count)
{
    if (!ValidCamera(camera)) return ADJUST_ERR_BAD_VALUE;
    if (!mExported) {
        mCameraCount = AdjustUtilities::GetCameraCount(ctx, mCameraIds);
        ImportParams(ctx, false);
    }
    return GenerateTuningPoint(camera, points, count);
}

int BasePattern::TuningAdjustCamera(LuaContext* ctx, int camera, const float* values, int count)
{
    if (!ValidCamera(camera)) return ADJUST_ERR_BAD_VALUE;
    if (!mExported) {
        mCameraCount = AdjustUtilities::GetCameraCount(ctx, mCameraIds);
        ImportParams(ctx, false);
    }
    int s = TuningAdjust(camera, values, count);
    if (s == ADJUST_OK) ExportTuned(ctx, camera);
    return s;
}

// Unlike the overload taking values, this one does not import and works on the records already in
// memory.
int BasePattern::TuningAdjustCamera(LuaContext* ctx, int camera, const Vector3f* points, int count)
{
    if (!ValidCamera(camera)) return ADJUST_ERR_BAD_VALUE;
    int s = TuningAdjust(camera, points, count);
    if (s == ADJUST_OK) ExportTuned(ctx, camera);
    return s;
}

// These and the pixel methods below go through mContext, so without an imported tree they do
// nothing or return empty results.
void BasePattern::ClearMajorPatternPixel(int camera) { UpdatePixels(mContext, camera, kMajorPattern, nullptr, 0); }
void BasePattern::ClearMinorPatternPixel(int camera) { UpdatePixels(mContext, camera, kMinorPattern, nullptr, 0); }

void BasePattern::UpdateMajorPatternPixel(int camera, const Vector2f* pixels, int count)
{
    UpdatePixels(mContext, camera, kMajorPattern, pixels, count);
}

void BasePattern::UpdateMinorPatternPixel(int camera, const Vector2f* pixels, int count)
{
    UpdatePixels(mContext, camera, kMinorPattern, pixels, count);
}

int BasePattern::RetrieveMajorPatternPixel(int camera, Vector2f* out, int capacity) const
{
    return RetrievePixels(mContext, camera, kMajorPattern, out, capacity);
}

int BasePattern::RetrieveMinorPatternPixel(int camera, Vector2f* out, int capacity) const
{
    return RetrievePixels(mContext, camera, kMinorPattern, out, capacity);
}

Vector2f BasePattern::GetMajorPatternPixel(int camera, int index) const
{
    return PixelAt(mContext, camera, kMajorPattern, index);
}

Vector2f BasePattern::GetMinorPatternPixel(int camera, int index) const
{
    return PixelAt(mContext, camera, kMinorPattern, index);
}

// Copies a camera's picture into image without the padding between rows: at a width of 1280 and a
// stride of 2048, row 1 moves from byte 2048 to byte 1280. The size is set first, so a call with a
// null image serves to ask for it. image must hold width x height bytes.
void BasePattern::GenerateFullImage(const unsigned char* view, int stride,
                                    const CameraInternal* internal, unsigned char* image,
                                    int& width, int& height) const
{
    if (internal == nullptr) return;
    width = internal->width;
    height = internal->height;
    if (view == nullptr || image == nullptr) return;
    for (int r = 0; r < height; ++r)
        std::memcpy(image + static_cast<size_t>(r) * width, view + static_cast<size_t>(r) * stride,
                    static_cast<size_t>(width));
}
