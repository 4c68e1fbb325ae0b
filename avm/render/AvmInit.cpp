/*
 * Brings the view block from its start values to a drawable state in 17 timed steps on the GL
 * thread. The steps share nothing but the block and the globals, and later ones read what earlier
 * ones wrote: calibration gives the area, the area gives the model and flat-view sizes, and the
 * meshes are built before their buffers. Shader programs come last, driven by tables that pair
 * each record with its sources and location names. A failed program does not stop the sequence; it
 * only turns the final result into -1.
 */
#include "AvmInit.h"

#include "AvmCalibration.h"
#include "AvmConfig.h"
#include "AvmFiles.h"
#include "AvmGeometry.h"
#include "AvmGl.h"
#include "AvmShaders.h"
#include "CameraParams.h"
#include "ScreenLayout.h"
#include "ViewParam.h"

#include <string.h>
#include <unistd.h>

#include <chrono>
#include <iterator>

double AvmInitStepMicros[kAvmInitSteps];

namespace {

// Resets only the fields listed here. The caller must already have set cameraLayout, which decides
// the margin trims below; texture names and the files path survive a repeated start-up.
void startValues(ViewParam& p, int32_t width, int32_t height) {
    p.newCarLayout = 0;
    p.carResetPending = 0;
    p.ldwThreadStarted = 0;
    p.ldwFrameReady = 0;
    p.failedCamera = 0;
    p.startlineFrameWanted = 0;
    p.startlineFrameReady = 0;
    p.cmdFlag[91] = 0;
    p.cmdFlag[78] = 0;
    p.carByIndex = 0;
    p.cmdFlag[15] = 0;
    p.demoMode = 0;
    p.birdViewInset = 0;
    p.rotationByCommand = 0;
    p.sidePictureSet = 0;
    p.trackStyle = 0;
    p.screenWidth = width;
    p.screenHeight = height;
    p.aspectStretch = 0.1f;
    p.fps = 50;
    p.singleViewMode = 1;
    p.cmdFlag[21] = 1;
    p.cmdFlag[22] = 1;
    p.frontTrackEnabled = 1;
    p.rearTrackEnabled = 1;
    p.sideTrackOn = 0;
    p.radarMode = 0;
    p.notifyCmd1 = 0;
    p.carBottomIndex = 1;
    p.flatScaleOn = 1;
    p.bowlScaleOn = 1;
    p.calibRefLength = 520.0f;
    p.calibRefLimit = 560;
    p.lr2Offset = lr_offset_angle[AvmPresetRow()][0];
    p.lr2Angle = lr_offset_angle[AvmPresetRow()][1];
    p.frontOffsetY = 30.0f;
    p.rearOffsetY = 30.0f;
    p.frontScale = 97.0f;
    p.rearScale = 97.0f;
    p.cmdFlag[72] = 0;
    p.frontOffsetX = 0;
    p.rearOffsetX = 0;
    p.lr2ViewAngle = 70.0f;
    // modelRecords subtracts these from the area: with an areaWidth of 400 the bowl is 390 wide,
    // or the full 400 in layout 4.
    p.marginTrimL = p.cameraLayout == 4 ? 0 : 8;
    p.marginTrimW = p.cameraLayout == 4 ? 0 : 10;
    p.carBottomReload = 0;
    p.plateReload = 0;
    p.cmdFlag[73] = 0;
    p.layoutMode81 = 0;
    p.layoutMode82 = 1;
    p.cmdFlag[83] = 1;
    for (int i = 0; i < 24; i++) {
        // Entries 0 to 3 become -1, 4 to 7 become 100 and 8 to 23 become 0.
        p.tirePressure[i] = i < 4 ? -1 : (i < 8 ? 100 : 0);
    }
    p.tirePressureOn = 0;
    p.tirePressureAllOn = 0;
    p.animationNotify = 0;
    p.cmdFlag[77] = 1;
    p.flatCacheStale = 0;
    p.narrowCacheStale = 0;
    p.cmdFlag[90] = 0;
    p.vboUpdatePending = 0;
    // The size is that of the destination, so ImagesPoints must hold at least as many floats as
    // CalibPoints.
    memcpy(p.CalibPoints, ImagesPoints, sizeof(p.CalibPoints));
}

// A nonzero result from loadParams ends the step; calibration from the built-in points runs only
// when it returns 0.
void cameraParameters(ViewParam& p) {
    if (loadParams(p.CalibBlock) != 0) {
        return;
    }
    AvmCalibrateFromBuiltInPoints();
}

// Must follow cameraParameters, because the area is taken from the first two entries of
// CalibBlock.
void vehicleState(ViewParam& p) {
    p.areaLength = p.CalibBlock[0];
    p.areaWidth = p.CalibBlock[1];
    p.tireAngle = 0;
    p.trackDirection = 0;
    p.trackInSingleView = 0;
    p.trackIn3dView = 0;
    p.cmd2Value = 0;
    memset(p.doorOpen, 0, sizeof(p.doorOpen));
    memset(p.radarFront, 0, sizeof(p.radarFront));
    memset(p.radarRear, 0, sizeof(p.radarRear));
    p.carTopDirty = 1;
    p.carIndex = 1;
    p.carColor = 2;
    p.cmd6Value = -1;
}

// Writes the values to consecutive slots from first on and leaves the others as they were. Nothing
// checks the end of the array, so first plus the number of values must fit.
void setSteps(int32_t* steps, int first, std::initializer_list<int32_t> values) {
    for (int32_t v : values) {
        steps[first++] = v;
    }
}

// Fills models 1 to 5; models[0] is not touched. Needs the trims from startValues and the area
// from vehicleState.
void modelRecords(ViewParam& p) {
    const int32_t* cb = p.CalibBlock;
    for (int t = 1; t <= 5; t++) {
        ModelParam& m = p.models[t];
        m.shapeRadius = 700.0f;
        m.frontSeamSlope = 0.26794919f;
        m.rearSeamSlope = 0.26794919f;
        m.frontSeamOffset = t == 1 ? 125.4486f : 10.0f;
        m.rearSeamOffset = m.frontSeamOffset;
    }
    ModelParam& bowl = p.models[1];
    bowl.eyeX = 400.0f;
    bowl.eyeY = 550.0f;
    bowl.eyeZ = 500.0f;
    bowl.eyePitch = 15.0f;
    bowl.eyeYaw = 0;
    bowl.lookAtZ = -120.0f;
    bowl.shapeDepth = 90.0f;
    bowl.shapeHeight = 200.0f;
    setSteps(bowl.meshSteps, 0, {12, 10, 1, 1, 6, 7, 13, 6, 12, 1, 16, 20, 6, 12, 7, 13, 8, 7, 13, 6, 12});
    bowl.width = p.areaWidth - p.marginTrimW;
    bowl.length = p.areaLength - p.marginTrimL;
    bowl.rotationIndex = 0;
    bowl.rotationTarget = 0;
    bowl.rotationNotified = -1;
    bowl.rotationStep = 1;
    bowl.sideViewAngle = 0;
    bowl.sideViewTarget = 0;
    bowl.sideViewLast = -1;
    bowl.carModelScaleX = bowl.carModelScaleY = bowl.carModelScaleZ = 1.0f;

    for (int t = 2; t <= 3; t++) {
        ModelParam& m = p.models[t];
        // The model number doubles as the CalibBlock index: model 2 takes its depth from cb[2],
        // model 3 from cb[3].
        m.shapeDepth = (float)cb[t];
        m.shapeHeight = 350.0f;
        // Eleven values fill slots 3 to 13 and the next call fills 16 to 20. Slots 0 to 2, 14 and
        // 15 are not set here.
        setSteps(m.meshSteps, 3, {1, 15, 5, 25, 10, 22, 1, 15, 25, 10, 22});
        setSteps(m.meshSteps, 16, {8, 5, 25, 10, 22});
        m.width = cb[1];
        m.length = (int32_t)(cb[0] - 80.0);
    }
    for (int t = 4; t <= 5; t++) {
        ModelParam& m = p.models[t];
        m.shapeDepth = 90.0f;
        m.shapeHeight = 200.0f;
        m.meshSteps[0] = 12;
        setSteps(m.meshSteps, 3, {1, 6, 7, 13, 6, 12, 1, 30, 20, 6, 12, 7, 13, 8, 7, 13, 6, 12});
        m.width = 40;
        m.length = (int32_t)(cb[0] + 400.0);
    }
}

// Sizes the flat view to the proportions of the bird viewport, so it has to run after the
// viewports are laid out. With areaLength 900, viewMargin 50, areaWidth 200 and a ratio of 0.5, A
// is 500, sideMargin 150, halfLength 600 and halfWidth 300.
void flatView(ViewParam& p) {
    double A = p.areaLength * 0.5 + p.viewMargin;
    // A viewport without height falls back to a ratio of 1 instead of dividing by zero.
    float r = p.birdViewport[3] > 0 ? p.birdViewport[2] / p.birdViewport[3] : 1.0f;
    p.sideMargin = (float)(A * r - p.areaWidth * 0.5);
    p.flat.halfLength = (float)(A * 1.2);
    p.flat.halfWidth = r * p.flat.halfLength;
    p.flat.frontSeamOffset = 65.566299f;
    p.flat.rearSeamOffset = 60.333221f;
    p.flat.frontSeamSlope = 0.36397022f;
    p.flat.rearSeamSlope = 0.26794919f;
    p.flatScaleX = p.flatScaleY = p.flatScaleZ = 1.0f;
    p.carTopScaleX = p.carTopScaleY = 1.0f;
    setSteps(p.flatMeshSteps, 0, {10, 8, 15, 10, 30, 15, 8, 15});
}

void viewAspects(ViewParam& p) {
    AvmUpdateAspects();
    p.bowlFovY = p.fovSetting;
    p.view5FovY = p.fovSetting;
    p.viewMode = 0;
    p.leftCarTexLoaded = 0;
    p.doorTexLoaded = 0;
}

// Starts from a level of 0.5 with no per-camera correction, then lets GetPicLuma run when the
// cameras are replaced by pictures. SetLuma later overwrites the level, offsets and ramps.
void brightness(ViewParam& p) {
    p.lumaAll = 0.5f;
    memset(p.lumaOffsets, 0, sizeof(p.lumaOffsets));
    memset(p.lumaRamps, 0, sizeof(p.lumaRamps));
    if (p.pictureTextures != 0) {
        GetPicLuma();
    }
    AvmGetLumaRect(p.lumaRects);
}

// startValues cleared both flags, so only a step in between can have raised them. The files are
// removed before build() runs again, and a file that is already absent does no harm because the
// result of unlink is ignored.
void staleCaches(ViewParam& p) {
    if (p.flatCacheStale == 1) {
        unlink(AvmFilesPath("/common/data.bin").c_str());
        unlink(AvmFilesPath("/common/data2d.bin").c_str());
    }
    if (p.narrowCacheStale == 1) {
        unlink(AvmFilesPath("/common/dataL.bin").c_str());
        unlink(AvmFilesPath("/common/dataR.bin").c_str());
    }
    if (p.flatCacheStale == 1 || p.narrowCacheStale == 1) {
        build();
        // GenVbo has already run in step 12, so the rebuilt meshes are only marked here for a
        // later buffer update.
        p.vboUpdatePending = 1;
    }
}

void seamCoefficients(ViewParam&) {
    GetShaderValue();
    for (int t = 1; t <= 5; t++) {
        GetShaderValue3D(t);
    }
}

void singleViews(ViewParam&) {
    buildSingleView();
    buildSingleViewNarrow();
}

// Program records: sources and the names of their locations, in order.
struct Location {
    const char* name;
    // True looks the name up as a vertex attribute and enables its array; false looks it up as a
    // uniform.
    bool attribute;
};
// The record is a pointer to member, so the table can be constant and be applied to whichever
// block is passed in. The sources are held by address and read only when the program is built.
struct ProgramSpec {
    ShaderProgramRec ViewParam::*record;
    const char* const* vertex;
    const char* const* fragment;
    // The position of a name is its index in the record's loc array. Unused entries at the end
    // have a null name, which stops the lookup loop.
    Location locations[kProgramLocations];
};
const ProgramSpec kPrograms[] = {
    {&ViewParam::singleProg, &shader_single_vert, &shader_single_frag,
     {{"u_matProj", false}, {"a_vPosition", true}, {"a_vTexCoord", true}, {"texture_External", false},
      {"bPicture", false}, {"lumaAll", false}}},
    {&ViewParam::singlePicProg, &shader_single_vert, &shader_single_frag_pic,
     {{"u_matProj", false}, {"a_vPosition", true}, {"a_vTexCoord", true}, {"texture", false},
      {"bPicture", false}, {"lumaAll", false}}},
    {&ViewParam::colorProg, &shader_vert_color, &shader_frag_color,
     {{"u_matProj", false}, {"a_vPosition", true}, {"luma", false}}},
    {&ViewParam::carProg, &shader_car_vert, &shader_car_frag,
     {{"vPosition", true}, {"vCoord", true}, {"vTexture", false}, {"vTextureAlpha", false},
      {"vMatrix", false}, {"PkmFlag", false}, {"AlphaFlag", false}, {"AlphaValue", false}}},
};

// Describes a pair of programs that share one vertex shader: the first samples one texture, the
// second blends in texture2 as well.
struct StitchSpec {
    StitchProgramSet ViewParam::*set;
    const char* const* fragment[2];
    const char* texture1;
    const char* texture2;
};
// The picture set must stay at index 1, because compilePrograms skips that index when no pictures
// are used.
const StitchSpec kStitchSets[] = {
    {&ViewParam::stitchExt, {&shader_360_frag1_v3, &shader_360_frag2_v3}, "texture1_Ext", "texture2_Ext"},
    {&ViewParam::stitchPic, {&shader_360_frag1_luma_pic, &shader_360_frag2_luma_pic}, "texture1", "texture2"},
};
// Listed in the order of the STITCH_ indices. The null entry keeps the place of STITCH_TEXTURE1,
// whose name differs between the two sets and is filled in by takeLocations.
constexpr const char* kStitchNames[STITCH_LOCATIONS] = {
    "u_matView", "u_matProj", "a_vPosition", "a_vTexCoord1", "mergeArray",
    "lumaArray", "bPicture", "part_index", nullptr, "bMirrorFlag",
};

GLint locationOf(GLuint program, const char* name, bool attribute) {
    if (!attribute) {
        return glGetUniformLocation(program, name);
    }
    GLint at = glGetAttribLocation(program, name);
    // A name that is not active in the program gives -1, which must not be cast to an unsigned
    // index. Enabled arrays belong to the GL context, not to the program.
    if (at >= 0) {
        glEnableVertexAttribArray((GLuint)at);
    }
    return at;
}

// Carries the build results from compilePrograms to takeLocations. Flags start false, so a program
// that was never attempted is skipped like a failed one, but only an attempted one can clear ok.
struct ProgramsBuilt {
    bool records[std::size(kPrograms)] = {};
    bool stitch[2][2] = {};
    bool ok = true;
};

// Builds every program into its record. A program that did not build keeps
// its locations at -1 and fails start-up: drawing with program 0 and -1
// locations would show nothing while the library counted as ready.
void compilePrograms(ViewParam& p, ProgramsBuilt& b) {
    bool* built = b.records;
    for (size_t i = 0; i < std::size(kPrograms); i++) {
        ShaderProgramRec& rec = p.*kPrograms[i].record;
        // LoadShaders2 leaves the program alone when a shader does not compile, so without this
        // reset a repeated start-up could keep an old name.
        rec.program = 0;
        for (GLint& loc : rec.loc) {
            loc = -1;
        }
        built[i] = LoadShaders2(*kPrograms[i].vertex, *kPrograms[i].fragment, &rec.program) == 1;
    }
    for (int s = 0; s < 2; s++) {
        StitchProgramSet& set = p.*kStitchSets[s].set;
        for (int k = 0; k < 2; k++) {
            set.program[k] = 0;
            for (GLint& loc : set.loc[k]) {
                loc = -1;
            }
        }
        set.texture2 = -1;
        set.a_vTexCoord2 = -1;
        // Without picture textures the second set stays at program 0 and locations -1, and this
        // does not count as a failure.
        if (s == 1 && p.pictureTextures != 1) {
            continue;
        }
        for (int k = 0; k < 2; k++) {
            b.stitch[s][k] = LoadShaders2(shader_360_vert, *kStitchSets[s].fragment[k], &set.program[k]) == 1;
            // The build above has already run when ok is combined, so one failure does not keep
            // the remaining programs from being built.
            b.ok = b.ok && b.stitch[s][k];
        }
    }
    for (bool one : b.records) {
        b.ok = b.ok && one;
    }
    if (!b.ok) {
        AVM_LOGE("---------AvmInit: shader programs failed, library not ready");
    }
}

// Programs that did not build keep the -1 locations they were given in compilePrograms.
void takeLocations(ViewParam& p, const ProgramsBuilt& b) {
    for (size_t i = 0; i < std::size(kPrograms); i++) {
        ShaderProgramRec& rec = p.*kPrograms[i].record;
        if (!b.records[i]) {
            continue;
        }
        for (int l = 0; l < kProgramLocations && kPrograms[i].locations[l].name != nullptr; l++) {
            rec.loc[l] = locationOf(rec.program, kPrograms[i].locations[l].name, kPrograms[i].locations[l].attribute);
        }
    }
    for (int s = 0; s < 2; s++) {
        StitchProgramSet& set = p.*kStitchSets[s].set;
        for (int k = 0; k < 2; k++) {
            if (!b.stitch[s][k]) {
                continue;
            }
            for (int l = 0; l < STITCH_LOCATIONS; l++) {
                const char* name = l == STITCH_TEXTURE1 ? kStitchSets[s].texture1 : kStitchNames[l];
                bool attribute = l == STITCH_A_POSITION || l == STITCH_A_TEXCOORD1;
                set.loc[k][l] = locationOf(set.program[k], name, attribute);
            }
        }
        // Only the second program of a set has the second texture and its coordinates.
        if (b.stitch[s][1]) {
            set.texture2 = locationOf(set.program[1], kStitchSets[s].texture2, false);
            set.a_vTexCoord2 = locationOf(set.program[1], "a_vTexCoord2", true);
        }
    }
}

}  // namespace

// Needs the block from AvmAllocViewParam and a current GL context. The last two arguments are
// ignored.
int32_t AvmInit(int32_t width, int32_t height, int32_t, int32_t) {
    ViewParam* block = pViewParam;
    if (block == nullptr) {
        return -9;
    }
    ViewParam& p = *block;
    ProgramsBuilt programs;
    using Clock = std::chrono::steady_clock;
    auto mark = Clock::now();
    // Stores the time since the previous mark under n - 1 and moves the mark, so step(3) puts the
    // duration of vehicleState into entry 2. Each call must directly follow the work it measures.
    auto step = [&mark](int n) {
        auto now = Clock::now();
        AvmInitStepMicros[n - 1] = std::chrono::duration<double, std::micro>(now - mark).count();
        mark = now;
    };

    startValues(p, width, height);
    step(1);
    cameraParameters(p);
    step(2);
    vehicleState(p);
    step(3);
    modelRecords(p);
    step(4);
    AvmLayoutViewports();
    step(5);
    // Has to come after startValues, which would otherwise overwrite any field the settings share
    // with it.
    AvmReadConfig();
    step(6);
    AvmUpdateNarrowSourceRect();
    step(7);
    flatView(p);
    step(8);
    viewAspects(p);
    step(9);
    build();
    step(10);
    brightness(p);
    step(11);
    GenVbo();
    step(12);
    staleCaches(p);
    step(13);
    seamCoefficients(p);
    step(14);
    singleViews(p);
    step(15);
    compilePrograms(p, programs);
    step(16);
    takeLocations(p, programs);
    step(17);
    return programs.ok ? 1 : -1;
}
