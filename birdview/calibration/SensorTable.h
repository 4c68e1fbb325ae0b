#pragma once

// Process-wide sensor table ("Sensor" in a Lua file) and the sensor's pixel
// grid: offsets on the sensor <-> picture pixels.

#include <cstdint>

constexpr int SENSOR_NAME_SIZE = 256;
constexpr int SENSOR_TABLE_MAX = 128;

struct SensorParam {
    char name[SENSOR_NAME_SIZE];
    int32_t cols;
    int32_t rows;
    float pitchX;
    float pitchY;
};

class CameraSensor {
public:
    CameraSensor() {}
    ~CameraSensor() {}

    // Replaces the table with the file's "Sensor" table. On a file that
    // cannot be run or has no such table the previous table stays and
    // ADJUST_ERR_BAD_FILE comes back.
    static int LoadSensorTables(const char* path);

    // The record of exactly that name, or null.
    static const SensorParam* CheckSensor(const char* name);
    // width = pitchX x cols, height = pitchY x rows; both untouched and null
    // for an unknown name.
    static const SensorParam* GetSensorSize(const char* name, float& width, float& height);

    // Sensor offset (y as the picture's y, callers negate an upward y) to
    // pixel. True when the pixel is inside the picture; clamp pulls it onto
    // the border. Unknown sensor or an unusable grid: false, nothing written.
    static bool PositionToPixel(float& px, float& py, float sx, float sy, float cx, float cy,
                                bool mirror, int width, int height, const char* sensor,
                                bool clamp);
    // Pixel to sensor offset, y upward. Unknown sensor or an unusable grid:
    // nothing written.
    static void PixelToPosition(float& sx, float& sy, float px, float py, float cx, float cy,
                                bool mirror, int width, int height, const char* sensor);

    static int GetSensorCount() { return mSensorCount; }

private:
    static SensorParam* m_sensorParams;
    static int mSensorCount;
};
