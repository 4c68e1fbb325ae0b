/*
 * Keeps a process-wide table of camera sensors read from a Lua file and uses it to convert between
 * offsets on the sensor and picture pixels. LoadSensorTables runs the script, checks the entries
 * and swaps in the new table; the conversions then find their sensor by name through CheckSensor.
 * Until a table is loaded the lookups find nothing and the conversions leave their outputs alone.
 */
#include "SensorTable.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>

#include <LuaContext.h>

#include "AdjustCommon.h"
#include "CalibSettings.h"
#include "CameraRecords.h"
#include "TableScript.h"

SensorParam* CameraSensor::m_sensorParams = nullptr;
int CameraSensor::mSensorCount = 0;

namespace {

// The camera records keep picture sizes in 16 bits; a sensor of more cells
// than any picture has is a typing error.
constexpr double kMaxCells = 65535.0;
constexpr double kFloatMax = std::numeric_limits<float>::max();
// The smallest normal float, so that a pitch accepted as a double cannot become 0 when it is
// stored as a float.
constexpr double kSmallestPitch = std::numeric_limits<float>::min();

// With the cursor in the sensor's entry; false refuses the sensor. Missing
// values read as 0, which no grid can use, so they are refused too.
bool ReadSensor(LuaContext& ctx, const TablePlace& place, SensorParam& rec)
{
    static const char* const kLabels[4] = {"cols", "rows", "pitchX", "pitchY"};
    double v[4];
    for (int k = 0; k < 4; ++k) {
        const bool cells = k < 2;
        if (!ReadTableNumber(&ctx, nullptr, k + 1, place, kLabels[k], 0.0,
                             cells ? 1.0 : kSmallestPitch, cells ? kMaxCells : kFloatMax, cells,
                             v[k]))
            return false;
        if (v[k] == 0.0) {
            std::printf("sensor table %s: %s %s = missing refused\n", place.path, place.entry,
                        kLabels[k]);
            return false;
        }
    }
    rec.cols = static_cast<int32_t>(v[0]);
    rec.rows = static_cast<int32_t>(v[1]);
    rec.pitchX = static_cast<float>(v[2]);
    rec.pitchY = static_cast<float>(v[3]);
    return true;
}

}  // namespace

int CameraSensor::LoadSensorTables(const char* path)
{
    if (path == nullptr) return ADJUST_ERR_BAD_FILE;
    TableScript script;
    if (!script.Run(path)) {
        std::printf("sensor table %s cannot be run\n", path);
        return ADJUST_ERR_BAD_FILE;
    }
    LuaContext& ctx = *script.Context();
    if (!ctx.BeginTable("Sensor", 0, false)) {
        std::printf("sensor table %s has no Sensor table\n", path);
        return ADJUST_ERR_BAD_FILE;
    }

    // Entries past the listing's room are cut off.
    const char* names[SENSOR_TABLE_MAX];
    int nameCount = SENSOR_TABLE_MAX;
    int indexCount = 0;
    ctx.GetTableKeys(names, nullptr, nameCount, indexCount);

    auto* records = new SensorParam[nameCount > 0 ? nameCount : 1]();
    int count = 0;
    for (int i = 0; i < nameCount; ++i) {
        const TablePlace place{"sensor", path, names[i]};
        if (!ctx.BeginTable(names[i], 0, false)) {
            std::printf("sensor table %s: %s is no table of four values, refused\n", path, names[i]);
            continue;
        }
        SensorParam& rec = records[count];
        // A refused sensor does not advance count, so this slot may still hold its values and is
        // cleared first.
        rec = SensorParam{};
        CopyCameraName(rec.name, SENSOR_NAME_SIZE, names[i]);
        bool ok = ReadSensor(ctx, place, rec);
        ctx.EndTable();
        if (ok) ++count;
    }
    ctx.EndTable();

    // The old table is freed once the new one is complete. Pointers that CheckSensor returned
    // earlier point into it and end here.
    delete[] m_sensorParams;
    m_sensorParams = records;
    mSensorCount = count;
    return ADJUST_OK;
}

const SensorParam* CameraSensor::CheckSensor(const char* name)
{
    if (name == nullptr) return nullptr;
    for (int i = 0; i < mSensorCount; ++i) {
        if (std::strcmp(m_sensorParams[i].name, name) == 0) return &m_sensorParams[i];
    }
    return nullptr;
}

const SensorParam* CameraSensor::GetSensorSize(const char* name, float& width, float& height)
{
    const SensorParam* rec = CheckSensor(name);
    if (rec == nullptr) return nullptr;
    width = rec->pitchX * static_cast<float>(rec->cols);
    height = rec->pitchY * static_cast<float>(rec->rows);
    return rec;
}

namespace {

// A grid that would divide by zero (no cells, no pitch, no picture) is
// refused instead of producing infinities.
const SensorParam* UsableSensor(const char* name, int width, int height)
{
    const SensorParam* rec = CameraSensor::CheckSensor(name);
    if (rec == nullptr || width <= 0 || height <= 0) return nullptr;
    // Written as !(pitch > 0), the test refuses a NaN pitch as well.
    if (rec->cols <= 0 || rec->rows <= 0 || !(rec->pitchX > 0.0f) || !(rec->pitchY > 0.0f))
        return nullptr;
    return rec;
}

}  // namespace

// Divides by the pitch to get sensor cells, scales cells to pixels and adds the centre. With
// pitchX 0.003, 1280 cols, a width of 640 and cx 320, an sx of 0.3 is 100 cells, 50 pixels and so
// x = 370.
bool CameraSensor::PositionToPixel(float& px, float& py, float sx, float sy, float cx, float cy,
                                   bool mirror, int width, int height, const char* sensor,
                                   bool clamp)
{
    const SensorParam* rec = UsableSensor(sensor, width, height);
    if (rec == nullptr) return false;
    float x = sx / rec->pitchX * static_cast<float>(width) / static_cast<float>(rec->cols) + cx;
    float y = sy / rec->pitchY * static_cast<float>(height) / static_cast<float>(rec->rows) + cy;
    const float maxX = static_cast<float>(width - 1);
    const float maxY = static_cast<float>(height - 1);
    // Judged before clamping, so the result tells where the point really fell even if px and py
    // are pulled to the border. They are written in both cases.
    bool inside = x >= 0.0f && y >= 0.0f && x <= maxX && y <= maxY;
    if (clamp) {
        if (x < 0.0f) x = 0.0f;
        if (x > maxX) x = maxX;
        if (y < 0.0f) y = 0.0f;
        if (y > maxY) y = maxY;
    }
    // Mirroring comes after clamping and maps 0..width - 1 onto itself: at a width of 640, 370
    // becomes 269.
    if (mirror) x = (static_cast<float>(width) - x) - 1.0f;
    px = x;
    py = y;
    return inside;
}

// Undoes the mirroring first and then the scaling, so pixel 269 of the mirrored example returns to
// 370 and to 0.3. y is taken as cy - py, so sy must be negated before it goes back into
// PositionToPixel.
void CameraSensor::PixelToPosition(float& sx, float& sy, float px, float py, float cx, float cy,
                                   bool mirror, int width, int height, const char* sensor)
{
    const SensorParam* rec = UsableSensor(sensor, width, height);
    if (rec == nullptr) return;
    float x = mirror ? (static_cast<float>(width) - px) - 1.0f : px;
    sx = (x - cx) * rec->pitchX / static_cast<float>(width) * static_cast<float>(rec->cols);
    sy = (cy - py) * rec->pitchY / static_cast<float>(height) * static_cast<float>(rec->rows);
}
