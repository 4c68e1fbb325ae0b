#pragma once

// Process-wide lens table ("Lens" in a Lua file): focal length and the four
// fisheye distortion parameters per lens, plus the lens height functions.

constexpr int LENS_NAME_SIZE = 32;
constexpr int LENS_TABLE_MAX = 128;

struct LensParam {
    char name[LENS_NAME_SIZE];
    float focal;
    float distortion[4];
};

class CameraLens {
public:
    // Replaces the table with the file's "Lens" table; a "DistortionTable"
    // is fitted to k1..k4. On a file that cannot be run or has no such table
    // the previous table stays and ADJUST_ERR_BAD_FILE comes back.
    static int LoadLensTables(const char* path);

    // 0 for an unknown lens.
    static float GetLensFocal(const char* name);
    // params untouched for an unknown lens.
    static void GetLensDistFactor(const char* name, float* params);
    static bool CheckLens(const char* name);
    static int GetLensCount() { return mLensCount; }

    // View angle in [1, 2] rad at which the image height peaks; 1.57 when
    // the search fails.
    static float GetMaxAngle(float focal, const float* params);

    static void GetRealHeightByAngle(float& out, float angle, float focal, const float* params);
    static void GetRealHeightByRefHeight(float& out, float refHeight, float focal, const float* params);
    static void GetRefHeightByAngle(float& out, float angle, float focal, const float* params);
    static void GetRefHeightByRealHeight(float& out, float realHeight, float focal, const float* params);
    static void GetAngleByRealHeight(float& out, float realHeight, float focal, const float* params);
    static void GetAngleByRefHeight(float& out, float refHeight, float focal, const float* params);

private:
    static LensParam* mLensParams;
    static int mLensCount;
};
