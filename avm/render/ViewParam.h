#pragma once
// The AVM library's one state block and its records. Init allocates the block
// zero-filled once; AvmInit gives it its start values.

#include <GLES2/gl2.h>
#include <stdint.h>

#include <atomic>

// Sectors of every mesh: 0 front, 1 rear, 2 left, 3 right, 4 front-left,
// 5 front-right, 6 rear-left, 7 rear-right. Corner sectors carry two
// texture-coordinate slots, so there are twelve slots.
constexpr int kSectors = 8;
constexpr int kTexSlots = 12;
constexpr int kMergeCount = 46;

struct FlatModel {
    int32_t texCoordCount[kSectors];
    int32_t vertexCount[kSectors];
    int32_t indexCount[kSectors];
    float* vertexData[kSectors];
    float* texCoordData[kTexSlots];
    uint16_t* indexData[kSectors];
    GLuint vertexBuffer[kSectors];
    GLuint indexBuffer[kSectors];
    GLuint texCoordBuffer[kTexSlots];
    float mergeArray[kMergeCount];
    float halfWidth;
    float halfLength;
    float frontSeamOffset;
    float rearSeamOffset;
    float frontSeamSlope;
    float rearSeamSlope;
};

struct ModelParam {
    int32_t texCoordCount[kSectors];
    int32_t vertexCount[kSectors];
    int32_t indexCount[kSectors];
    int32_t altIndexCount[kSectors];
    float* vertexData[kSectors];
    float* texCoordData[kTexSlots];
    uint16_t* indexData[kSectors];
    GLuint vertexBuffer[kSectors];
    GLuint indexBuffer[kSectors];
    GLuint texCoordBuffer[kTexSlots];
    float mergeArray[kMergeCount];
    float eyeX, eyeY, eyeZ;
    float eyePitch;
    float eyeYaw;
    float lookAtZ;
    float shapeRadius;
    float shapeDepth;
    float shapeHeight;
    int32_t meshSteps[21];
    float frontSeamOffset, rearSeamOffset;
    float frontSeamSlope, rearSeamSlope;
    int32_t width, length;
    int32_t rotationIndex;
    int32_t rotationTarget;
    int32_t rotationNotified;
    int32_t rotationStep;
    int32_t animationRunning;
    int32_t sideViewAngle, sideViewTarget, sideViewLast;
    int32_t rotationRunning;
    float carModelScaleX, carModelScaleY, carModelScaleZ;
};

// Locations of one stitching program, in the order of StitchLocationNames.
enum StitchLocation {
    STITCH_U_MAT_VIEW,
    STITCH_U_MAT_PROJ,
    STITCH_A_POSITION,
    STITCH_A_TEXCOORD1,
    STITCH_MERGE_ARRAY,
    STITCH_LUMA_ARRAY,
    STITCH_B_PICTURE,
    STITCH_PART_INDEX,
    STITCH_TEXTURE1,
    STITCH_B_MIRROR,
    STITCH_LOCATIONS
};

// [0] the one-camera program, [1] the two-camera program of the corners.
struct StitchProgramSet {
    GLuint program[2];
    GLint loc[2][STITCH_LOCATIONS];
    GLint texture2;  // second sampler of [1]
    GLint a_vTexCoord2;
};

// A program and the locations its users need, in the order of its record's
// location table (AvmShaders.h).
constexpr int kProgramLocations = 8;
struct ShaderProgramRec {
    GLuint program;
    GLint loc[kProgramLocations];
};

enum SingleLocation { SINGLE_U_MAT_PROJ, SINGLE_A_POSITION, SINGLE_A_TEXCOORD, SINGLE_TEXTURE, SINGLE_B_PICTURE, SINGLE_LUMA_ALL };
enum ColorLocation { COLOR_U_MAT_PROJ, COLOR_A_POSITION, COLOR_LUMA };
enum CarLocation { CAR_V_POSITION, CAR_V_COORD, CAR_V_TEXTURE, CAR_V_TEXTURE_ALPHA, CAR_V_MATRIX, CAR_PKM_FLAG, CAR_ALPHA_FLAG, CAR_ALPHA_VALUE };

class AvmTrack;

// Flags of the command switch that start-up sets and that have no name of
// their own, indexed by command number.
constexpr int kCommandFlags = 96;

struct ViewParam {
    int32_t areaWidth, areaLength;
    double tireAngle;
    int32_t trackDirection;
    int32_t trackInSingleView, trackIn3dView;
    int32_t cmd2Value;
    int32_t doorOpen[4];
    int32_t carTopDirty;
    int32_t radarFront[4], radarRear[4];
    int32_t carIndex;
    int32_t carColor;
    int32_t cmd6Value;

    FlatModel flat;
    float flatScaleX, flatScaleY, flatScaleZ;
    float carTopScaleX, carTopScaleY;
    float viewMargin;
    float sideMargin;
    int32_t flatMeshSteps[8];

    ModelParam models[6];  // [1]..[5]; [0] unused so that the index is the model type

    int32_t pictureTextures;
    StitchProgramSet stitchExt;
    StitchProgramSet stitchPic;
    ShaderProgramRec singleProg, singlePicProg, colorProg, carProg;
    AvmTrack* track;
    float birdViewport[4], mainViewport[4], sideViewport[4], fullViewport[4];
    float frontRect[4], rearRect[4], leftRect[4], rightRect[4];
    float narrowRect[32];
    int32_t viewMode;
    char filesPath[256];
    char carName[128];
    float lumaOffsets[5];
    float lumaAll;
    float lumaRamps[5];
    int32_t lumaRects[32];
    int32_t vboUpdatePending;
    int32_t CalibBlock[10];
    float CalibPoints[96];
    int32_t leftCarTexLoaded, doorTexLoaded;
    float mainAspect;
    float bowlFovY;
    float sideAspect;
    float fovSetting;
    float view5FovY;
    int32_t carByIndex;
    int32_t carPlatePresent, carTop2Present;
    int32_t demoMode;
    int32_t birdViewInset;
    int32_t cameraLayout;
    int32_t screenWidth, screenHeight;
    int32_t frontTrackEnabled, rearTrackEnabled;
    int32_t rotationByCommand;
    int32_t sidePictureSet;
    float aspectStretch;
    int32_t fps;
    int32_t carBottomIndex;
    int32_t carDoorsPresent;
    int32_t trackStyle;
    int32_t flatScaleOn, bowlScaleOn;
    int32_t sideTrackOn;
    float calibRefLength;
    int32_t calibRefLimit;
    int32_t radarMode;
    int32_t notifyCmd1;
    int32_t marginTrimL, marginTrimW;
    int32_t carBottomReload, plateReload;
    int32_t tirePressure[24];
    int32_t tirePressureOn, tirePressureAllOn;
    int32_t animationNotify;
    int32_t flatCacheStale;
    int32_t screenTop;
    int32_t screenPreset;
    int32_t layoutMode81, layoutMode82;
    int32_t lr2Offset, lr2Angle;
    float lr2ViewAngle;
    float frontScale, rearScale;
    float frontOffsetX, rearOffsetX;
    float frontOffsetY, rearOffsetY;
    int32_t narrowCacheStale;
    int32_t failedCamera;
    // hand-shakes with the start-line detection and the lane thread
    std::atomic<int32_t> startlineFrameWanted, startlineFrameReady;
    std::atomic<int32_t> ldwThreadStarted, ldwFrameReady;
    // lane-line results of the start-line detection: edge 2(k-1) and
    // 2(k-1)+1 are the left and right edges of lane line k, (x1, y1, x2, y2)
    float laneEdges[12][4];
    int32_t laneEdgeFound[12];
    float laneWidthSum[6];
    int32_t laneWidthCount[6];
    int32_t laneMinWidthPx, laneMaxWidthPx, laneMaxShiftPx;
    int32_t laneShortLengthPx, laneLongLengthPx;
    int32_t singleViewMode;
    int32_t newCarLayout;
    int32_t carResetPending;

    int32_t cmdFlag[kCommandFlags];

    // Drawing side: textures, matrices of the current pass, frame state.
    GLuint cameraTexture;
    GLuint commonTexture[20];
    GLuint radarPictureTexture[6];
    GLuint radarWallTexture[3];
    GLuint tyreLabelTexture[4];
    uint16_t tyreLabelDrawn[4];
    uint16_t commonTextureLoaded[20];
    GLuint sidePictureTexture[12];
    uint16_t sidePictureLoaded[12];
    GLuint currentAnglePair[2];
    uint16_t currentAngleLoaded;
    GLuint anglePictureTexture[384];
    int32_t anglePictureLoaded[384];
    int32_t preloadAngles;
    float viewMatrix[16];
    float projMatrix[16];
    float overlayMatrix[16];
    uint32_t frameCount;
    int32_t firstFrameDrawn;
    int32_t panCurrent, panTarget, panStart;
    int32_t wheelFrame;
    int32_t flashCounter, lightPhase;
    int32_t wheelSteps;  // wheel frames turned, modulo 6
    GLuint laneViewTexture[2];
};

// The block; null until Init allocates it.
extern ViewParam* pViewParam;

// Built-in calibration points, camera pixels (x, y).
extern const float ImagesPointsIni[64];
extern const float ImagesPoints[96];

// The block, allocated zero-filled on the first call and kept for the life
// of the process: a second start-up reuses it instead of leaking another.
ViewParam* AvmAllocViewParam();
