/*
 * Turns a calibration Lua file into tables indexed by camera id and answers pixel, texture and
 * world conversions from them. Update runs the file in a restricted interpreter, gathers the
 * listed ids, then reads each camera's internals and externals and derives its direction, right
 * vector and view correction. The correction uses what SetSideRemapped stored, so that call has to
 * come before Update. The two size setters rescale centres and sizes but leave the derived
 * correction as it was until the next Update. Most conversions index the tables without a range
 * check.
 */
#include "ConfigInstance.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <android/log.h>

#include "AdjustUtilities.h"
#include "LuaContext.h"
#include "VideoTexture.h"

namespace {

// Degrees per radian, 180 / pi.
constexpr float kDegrees = 57.2957763671875f;
const char kTag[] = "BirdviewModule";
// A calibration file is a table of numbers: a run this long is a loop.
constexpr int kHookEvery = 1000;
// Spent in steps of kHookEvery: 20000000 / 1000 means the 20000th hook call stops the file.
constexpr int kInstructionLimit = 20000000;

void CountInstructions(lua_State* state, lua_Debug*)
{
    // A Lua hook receives no user argument, so Update puts the address of its counter in the
    // state's extra space.
    int* left = static_cast<int*>(*static_cast<void**>(lua_getextraspace(state)));
    if (left && (*left -= kHookEvery) <= 0) luaL_error(state, "calibration file runs too long");
}

bool ValidCamera(int camera)
{
    return camera >= 0 && camera < ConfigInstance::kMaxCameras;
}

// Drops the ids past the 32 cameras; returns how many stay.
int KeepValid(int* ids, int count)
{
    // The kept ids move to the front in their old order and whatever lies behind the returned
    // count is leftover: {0, 40, 3} returns 2 and begins 0, 3.
    return static_cast<int>(std::remove_if(ids, ids + count, [](int id) { return !ValidCamera(id); }) - ids);
}

// Elements 1 and 2 of the table at key of the current table.
bool ReadPair(LuaContext& lua, const char* key, int index, double& first, double& second)
{
    // On false neither output is written, so callers may read them only after true.
    if (!lua.BeginTable(key, index, false)) return false;
    first = lua.GetNumber(nullptr, 1, 0.0);
    second = lua.GetNumber(nullptr, 2, 0.0);
    lua.EndTable();
    return true;
}

// (1, 0, 0) turned by theta degrees about Z, then by phi degrees about X.
Vector3f MappedAxis(float theta, float phi)
{
    // Theta 90 with phi 0 gives (0, 1, 0); theta 90 with phi 90 gives (0, 0, 1). With theta 0 the
    // axis stays (1, 0, 0) whatever phi is.
    const double t = theta / 180.0 * M_PI, f = phi / 180.0 * M_PI;
    Vector3f a(static_cast<float>(std::cos(t)), static_cast<float>(std::sin(t)), 0.0f);
    a.Normalize();
    Vector3f b(a.x, static_cast<float>(a.y * std::cos(f) - a.z * std::sin(f)),
               static_cast<float>(a.y * std::sin(f) + a.z * std::cos(f)));
    return b.Normalize();
}

}  // namespace

ConfigInstance* ConfigInstance::GetInstance()
{
    static ConfigInstance instance;
    return &instance;
}

ConfigInstance::ConfigInstance()
{
    std::fill(std::begin(m_sideLongtitude), std::end(m_sideLongtitude), false);
    std::fill(std::begin(m_externals), std::end(m_externals), CameraExternal{});
    std::memset(m_internals, 0, sizeof(m_internals));
    std::fill(std::begin(m_directions), std::end(m_directions), Vector3f());
    std::fill(std::begin(m_rights), std::end(m_rights), Vector3f());
    std::fill(std::begin(m_pixelOffsets), std::end(m_pixelOffsets), Vector2f());
    std::fill(std::begin(m_remapDirections), std::end(m_remapDirections), Vector3f());
    std::fill(std::begin(m_remapBiases), std::end(m_remapBiases), Vector2f());
    std::fill(std::begin(m_mappedCenters), std::end(m_mappedCenters), Vector2f());
    std::fill(std::begin(m_mappedOffsets), std::end(m_mappedOffsets), Vector2f());
    std::fill(std::begin(m_mappedAxes), std::end(m_mappedAxes), Vector3f());
    std::fill(std::begin(m_mappedSides), std::end(m_mappedSides), Vector3f());
    m_calibRectSize = Vector2f();
    std::fill(std::begin(m_mainCameras), std::end(m_mainCameras), 0);
    m_mainCameraCount = 0;
    m_frontPosition = 0.0f;
    // Zero stands for "no full size known": TiledSize then returns false and UpdateFullImageSize
    // stores the new size without rescaling.
    m_fullImageWidth = 0;
    m_fullImageHeight = 0;
}

void ConfigInstance::Update(const char* path)
{
    // A settings tree: the libraries of the settings interface, nothing
    // that reaches files or the system.
    LuaContext lua;
    lua.OpenLibraries(LuaContext::LIB_BASE | LuaContext::LIB_TABLE | LuaContext::LIB_STRING | LuaContext::LIB_MATH);
    // the file is data: no chunk it builds may run either
    lua.SetNil("load", 0);
    // Must stay alive as long as the hook is set, since the hook writes to it through the stored
    // pointer.
    int instructionsLeft = kInstructionLimit;
    *static_cast<void**>(lua_getextraspace(lua.GetState())) = &instructionsLeft;
    lua_sethook(lua.GetState(), CountInstructions, LUA_MASKCOUNT, kHookEvery);
    if (path) lua.DoFile(path);
    // Only running the file is counted. The reads below work with the hook off, and it can't reach
    // the counter once this function has returned.
    lua_sethook(lua.GetState(), nullptr, 0, 0);

    int ids[kMaxCameras];
    // The ids index fixed arrays of 32 from here on, so those outside 0..31 are dropped before any
    // use. The main cameras get the same treatment in place, which lets GetCameraPos use them
    // unchecked.
    int count = KeepValid(ids, AdjustUtilities::GetCameraCount(&lua, ids, kMaxCameras));
    m_mainCameraCount = KeepValid(m_mainCameras, AdjustUtilities::GetCameraCount(&lua, m_mainCameras, kMaxCameras));

    if (lua.BeginTable("CalibInfos", 0, false)) {
        if (lua.BeginTable("SubCameras", 0, false)) {
            int names = 0, keys = 0;
            // Called without arrays, this yields only the counts; keys then tells the loop below
            // how many entries to look for. In the second call room goes in as the capacity and is
            // read back as the number of integer keys stored.
            lua.GetTableKeys(nullptr, nullptr, names, keys);
            int indexes[kMaxCameras];
            int room = kMaxCameras;
            names = 0;
            lua.GetTableKeys(nullptr, indexes, names, room);
            // probing stops at the largest integer key, so keys whose value
            // is not a table cannot keep it going
            const int last = room > 0 ? std::min(indexes[room - 1], kMaxCameras) : 0;
            // Lua indexes start at 1 and camera ids at 0: tables at keys 1 and 3 add the ids 0 and
            // 2. They are appended behind the ids already in the list, and the count test keeps
            // the array from overflowing.
            for (int index = 1, found = 0; index <= last && found < keys && count < kMaxCameras; ++index) {
                if (lua.GetType(nullptr, index) != LUA_TTABLE) continue;
                ++found;
                if (ValidCamera(index - 1)) ids[count++] = index - 1;
            }
            lua.EndTable();
        }
        // Covers the sub cameras too, as their ids were added above. A camera without an entry
        // keeps the offset it had.
        for (int i = 0; i < count; ++i) {
            double x, y;
            if (lua.BeginTable("CameraOffsets", 0, false)) {
                if (ReadPair(lua, nullptr, ids[i] + 1, x, y)) m_pixelOffsets[ids[i]] = Vector2f(float(x), float(y));
                lua.EndTable();
            }
        }
        // Without this table the earlier full size stays in force.
        if (lua.BeginTable("ImageSize", 0, false)) {
            m_fullImageWidth = static_cast<int>(lua.GetInt(nullptr, 1, 0));
            m_fullImageHeight = static_cast<int>(lua.GetInt(nullptr, 2, 0));
            lua.EndTable();
        }
        double width, length;
        if (ReadPair(lua, "BlankArea", 0, width, length)) {
            // Rounds a positive length to the nearest ten: 1234 gives 123.9, cut to 123, so 1230;
            // 1235 gives 124, so 1240.
            auto tens = [](double v) { return static_cast<float>(std::trunc(v / 10 + 0.5) * 10); };
            m_calibRectSize = Vector2f(tens(width), tens(length));
        }
        m_frontPosition = static_cast<float>(lua.GetNumber("FrontEdge", 0, 0.0));
        lua.EndTable();
    }

    // Starts after CalibInfos is closed, so the readers begin at the same table level as
    // GetCameraCount did.
    for (int i = 0; i < count; ++i) {
        const int id = ids[i];
        m_internals[id] = AdjustUtilities::GetCameraInternal(id, &lua, false);
        m_externals[id] = AdjustUtilities::GetCameraExternal(id, &lua);
        // Order matters from here: the right vector is the cross product of this direction and the
        // camera's up vector, and UpdateMappedSide needs the internals, the externals and the full
        // image size already read.
        m_directions[id] = (m_externals[id].LookatPos - m_externals[id].CameraPos).Normalized();
        m_rights[id] = (m_directions[id] ^ m_externals[id].CameraUp).Normalized();
        UpdateMappedSide(id);
    }
}

// Projects a point 1000 units along the stored direction into the picture, shifts that pixel by
// the bias and turns its angles into the axis of the corrected view. It then probes the top and
// bottom rows to find the offset that the mapping methods add or subtract.
void ConfigInstance::UpdateMappedSide(int id)
{
    const Vector3f r = m_remapDirections[id];
    // Written as a negation so that a NaN length also counts as no correction. The zero centre is
    // what the mapping methods test, so the old axis and side are not used.
    if (!(r.Length() > 0.0f)) {
        m_mappedCenters[id] = Vector2f();
        m_mappedOffsets[id] = Vector2f();
        return;
    }
    const CameraInternal& in = m_internals[id];
    bool ok = false;
    const Vector3f aim = m_externals[id].CameraPos + r * 1000.0f;
    const Vector2f p = AdjustUtilities::GetCameraPixel(&in, &m_externals[id], aim, &ok);
    const Vector2f b = m_remapBiases[id];
    // A bias shorter than 1 is a fraction of the full image, a longer one is in pixels: (0.1, 0)
    // with a full width of 1920 shifts by 192, (12, 0) by 12. While the full size is 0 a fraction
    // shifts nothing.
    m_mappedCenters[id] = b.Length() < 1.0f
                              ? p + Vector2f(b.x * m_fullImageWidth, b.y * m_fullImageHeight)
                              : p + b;

    float theta = 0, phi = 0;
    AdjustUtilities::GetCameraPixelAngle(&in, m_mappedCenters[id], theta, phi);
    // The angles arrive in radians and MappedAxis takes degrees, hence the factor.
    const Vector3f axis = MappedAxis(theta * kDegrees, phi * kDegrees);
    m_mappedAxes[id] = axis;
    m_mappedSides[id] = (axis ^ Vector3f(0, 1, 0)).Normalized();

    // the column of the corrected view's centre, kept inside the picture
    const float column = std::clamp(std::trunc(m_mappedCenters[id].x), 0.0f,
                                    std::max(0.0f, static_cast<float>(in.width) - 1.0f));
    bool okTop = false, okBottom = false;
    const Vector2f top = AdjustUtilities::GetUnmappedPixel(&in, Vector2f(column, 0), axis, m_mappedSides[id], &okTop);
    const Vector2f bottom = AdjustUtilities::GetUnmappedPixel(
        &in, Vector2f(column, static_cast<float>(in.height) - 1.0f), axis, m_mappedSides[id], &okBottom);
    // With both rows found, the offset is half the distance between them less half the picture:
    // top.y 100 and bottom.y 1300 at height 1080 give 600 - 540 = 60. With one row found, only y
    // moves, by that row's distance from its own edge: bottom.y 1100 gives 1100 - 1080 + 1 = 21.
    if (okTop && okBottom) {
        m_mappedOffsets[id] = Vector2f((bottom.x - top.x) * 0.5f - in.width * 0.5f,
                                       (bottom.y - top.y) * 0.5f - in.height * 0.5f);
    } else if (okTop) {
        m_mappedOffsets[id] = Vector2f(0, top.y);
    } else if (okBottom) {
        m_mappedOffsets[id] = Vector2f(0, bottom.y - in.height + 1);
    }
}

void ConfigInstance::SetSideRemapped(int camera, const Vector3f& direction, const Vector2f& bias)
{
    if (!ValidCamera(camera)) return;
    m_remapDirections[camera] = direction.Normalized();
    m_remapBiases[camera] = bias;
}

void ConfigInstance::SetSideLongtitude(int camera, bool longed)
{
    if (ValidCamera(camera)) m_sideLongtitude[camera] = longed;
}

// Sizes are stored in 16 bits, so width and height have to lie in 0..65535.
bool ConfigInstance::UpdateCameraSize(int camera, int width, int height)
{
    if (!ValidCamera(camera)) return false;
    CameraInternal& in = m_internals[camera];
    if (in.width == width && in.height == height) return false;
    // a camera the file gave no size has no centre to rescale
    if (in.width > 0) in.centerX = in.centerX * width / in.width;
    if (in.height > 0) in.centerY = in.centerY * height / in.height;
    // Stored only after the centres, whose rescaling divides by the old size: centerX 640 at width
    // 1280 becomes 960 at width 1920.
    in.width = static_cast<uint16_t>(width);
    in.height = static_cast<uint16_t>(height);
    return true;
}

bool ConfigInstance::UpdateFullImageSize(int width, int height)
{
    if (width == 0 || height == 0 || (width == m_fullImageWidth && height == m_fullImageHeight)) return false;
    const int oldWidth = m_fullImageWidth, oldHeight = m_fullImageHeight;
    // Stored before the early return below, so the first known size is recorded even though
    // nothing is rescaled.
    m_fullImageWidth = width;
    m_fullImageHeight = height;
    // without an old size there is nothing to rescale from
    if (oldWidth <= 0 || oldHeight <= 0) return true;
    const double sx = double(width) / oldWidth, sy = double(height) / oldHeight;
    // Runs over all 32 entries, listed or not; an entry of size zero stays zero. Going from 1280
    // to 1920 makes sx 1.5, so a camera 640 wide becomes 960.
    for (CameraInternal& in : m_internals) {
        in.centerX = static_cast<float>(in.centerX * sx);
        in.centerY = static_cast<float>(in.centerY * sy);
        in.width = static_cast<uint16_t>(std::lround(in.width * sx));
        in.height = static_cast<uint16_t>(std::lround(in.height * sy));
    }
    return true;
}

Vector3f ConfigInstance::GetCameraPos(int camera, bool* ok) const
{
    if (ok) *ok = false;
    if (camera >= 0) {
        if (!ValidCamera(camera)) return Vector3f();
        if (ok) *ok = true;
        return m_externals[camera].CameraPos;
    }
    // Also keeps the average below from dividing by zero.
    if (m_mainCameraCount <= 0) {
        __android_log_print(ANDROID_LOG_ERROR, kTag, "GetCameraPos: no main camera to average");
        return Vector3f();
    }
    Vector3f sum;
    for (int i = 0; i < m_mainCameraCount; ++i) sum += m_externals[m_mainCameras[i]].CameraPos;
    if (ok) *ok = true;
    return sum / static_cast<float>(m_mainCameraCount);
}

// On false width and height are left unwritten, so a caller has to supply its own values.
bool ConfigInstance::TiledSize(float& width, float& height) const
{
    // without a full size a tiled picture has no texture space to map into
    if (!VideoTextureManager::GetInstance()->IsTiledInput() || m_fullImageWidth <= 0 || m_fullImageHeight <= 0)
        return false;
    width = static_cast<float>(m_fullImageWidth);
    height = static_cast<float>(m_fullImageHeight);
    return true;
}

Vector2f ConfigInstance::WorldToCameraPixel(const Vector3f& point, int camera, bool* ok) const
{
    return AdjustUtilities::GetCameraPixel(&m_internals[camera], &m_externals[camera], point, ok);
}

Vector2f ConfigInstance::CameraPixelToCameraCoord(const Vector2f& pixel, int camera) const
{
    const CameraInternal& in = m_internals[camera];
    if (in.width == 0 || in.height == 0) return Vector2f();
    // The half addresses the middle of the pixel: pixel 0 of a picture 1280 wide maps to 0.5 /
    // 1280, not to the edge.
    return Vector2f((pixel.x + 0.5f) / in.width, (pixel.y + 0.5f) / in.height);
}

Vector2f ConfigInstance::CameraCoordToCameraPixel(const Vector2f& coord, int camera) const
{
    // Gives a continuous position, with no half pixel involved: 0.5 at width 1280 is 640.
    return Vector2f(coord.x * m_internals[camera].width, coord.y * m_internals[camera].height);
}

Vector2f ConfigInstance::CameraPixelToPixel(const Vector2f& pixel, int camera) const
{
    float width, height;
    if (!TiledSize(width, height)) return pixel;
    // Offsets are fractions of the full picture, so they stay valid when its size changes. At
    // width 1920 an offset of 0.5 moves pixel 10 to 970.
    const Vector2f offset = m_pixelOffsets[camera];
    return pixel + Vector2f(std::trunc(offset.x * width + 0.5f), std::trunc(offset.y * height + 0.5f));
}

Vector2f ConfigInstance::CameraPixelToTexcoord(const Vector2f& pixel, int camera) const
{
    const Vector2f p = CameraPixelToPixel(pixel, camera);
    float width, height;
    // The divisor has to match the space p is in: the full picture when tiled, the camera's own
    // size otherwise. Tiled, pixel 970 of 1920 gives 970.5 / 1920.
    if (!TiledSize(width, height)) {
        width = m_internals[camera].width;
        height = m_internals[camera].height;
        if (width <= 0 || height <= 0) return Vector2f();
    }
    return Vector2f((p.x + 0.5f) / width, (p.y + 0.5f) / height);
}

Vector3f ConfigInstance::CameraPixelToWorld(const Vector2f& pixel, float height, int camera) const
{
    return AdjustUtilities::GetPosition(&m_internals[camera], m_externals[camera].CameraPos, m_directions[camera],
                                        m_rights[camera], pixel, height);
}

Vector3f ConfigInstance::CameraPixelToDome(const Vector2f& pixel, float distance, int camera) const
{
    // Argument order alone selects the GetPosition overload: distance before pixel here, pixel
    // before height in CameraPixelToWorld. Swapping the two still compiles and changes the
    // meaning.
    return AdjustUtilities::GetPosition(&m_internals[camera], m_externals[camera].CameraPos, m_directions[camera],
                                        m_rights[camera], distance, pixel);
}

float ConfigInstance::CameraPixelToAngle(const Vector2f& pixel, int camera) const
{
    float theta = 0, phi = 0;
    AdjustUtilities::GetCameraPixelAngle(&m_internals[camera], pixel, theta, phi);
    // Left in radians, unlike the value UpdateMappedSide hands to MappedAxis; phi is dropped.
    return theta;
}

Vector2f ConfigInstance::CameraPixelToMappedPixel(const Vector2f& pixel, int camera, bool* ok) const
{
    // The longitude flag wins over a view correction. With neither, the pixel comes back unchanged
    // and ok is not written, so a caller must initialise it.
    if (m_sideLongtitude[camera]) return AdjustUtilities::GetLongedPixel(&m_internals[camera], pixel, ok);
    if (m_mappedCenters[camera].Length() > 0)
        return AdjustUtilities::GetMappedPixel(&m_internals[camera], pixel, m_mappedAxes[camera], m_mappedSides[camera],
                                               ok) +
               m_mappedOffsets[camera];
    return pixel;
}

Vector2f ConfigInstance::MappedPixelToCameraPixel(const Vector2f& pixel, int camera, bool* ok) const
{
    if (m_sideLongtitude[camera]) return AdjustUtilities::GetUnlongedPixel(&m_internals[camera], pixel, ok);
    // Undoes CameraPixelToMappedPixel in reverse order: the offset added last there comes off
    // first here. A change to one needs the same change in the other.
    if (m_mappedCenters[camera].Length() > 0)
        return AdjustUtilities::GetUnmappedPixel(&m_internals[camera], pixel - m_mappedOffsets[camera],
                                                 m_mappedAxes[camera], m_mappedSides[camera], ok);
    return pixel;
}

Vector2f ConfigInstance::FouceCameralToLonged(const Vector2f& pixel, int camera, bool* ok) const
{
    // Ignores the camera's longitude flag, as does FouceLongedToCameral; CameraPixelToMappedPixel
    // obeys it.
    return AdjustUtilities::GetLongedPixel(&m_internals[camera], pixel, ok);
}

Vector2f ConfigInstance::FouceLongedToCameral(const Vector2f& pixel, int camera, bool* ok) const
{
    return AdjustUtilities::GetUnlongedPixel(&m_internals[camera], pixel, ok);
}

Vector2f ConfigInstance::GetCameraSensorSize(int camera) const
{
    return Vector2f(m_internals[camera].sensorWidth, m_internals[camera].sensorHeight);
}

void ConfigInstance::GetCameraDistortion(int camera, float out[4]) const
{
    for (int i = 0; i < 4; ++i) out[i] = m_internals[camera].distorParam[i];
}

Vector2f ConfigInstance::GetCameraCenter(int camera) const
{
    return Vector2f(m_internals[camera].centerX, m_internals[camera].centerY);
}

Vector2f ConfigInstance::GetMappedCenter(int camera) const
{
    // The longitude mapping adds no offset, so its centre is the camera's own.
    return m_sideLongtitude[camera] ? GetCameraCenter(camera) : GetCameraCenter(camera) + m_mappedOffsets[camera];
}

Vector2f ConfigInstance::GetCameraImageSize(int camera) const
{
    return Vector2f(m_internals[camera].width, m_internals[camera].height);
}

bool ConfigInstance::IsMainCamera(int camera) const
{
    // Searches only the first m_mainCameraCount entries, as those behind are leftovers. The id is
    // compared and never used as an index, so any value may be passed.
    return std::find(m_mainCameras, m_mainCameras + m_mainCameraCount, camera) != m_mainCameras + m_mainCameraCount;
}

float ConfigInstance::GetLengthScalar() const
{
    static const struct {
        float below, unit;
    } kUnits[] = {{500, 0.1f}, {750, 0.15f}, {1000, 0.2f}, {1500, 0.3f}, {2500, 0.5f}, {7500, 1.0f}, {12500, 2.0f}};
    // The bounds ascend and the first one above the length wins, so a length equal to a bound
    // takes the next unit: 990 gives 0.2, 1000 gives 0.3, and 12500 or more falls through to 3.
    for (const auto& u : kUnits) {
        if (m_calibRectSize.y < u.below) return u.unit;
    }
    return 3.0f;
}
