/*
 * Tests the start-up of the surround view: a first start has to calibrate the cameras and store
 * the result, a later one has to read it back. The cases put parameter and settings files under an
 * AvmTestRoot, run AvmInit with a screen size, and then compare the global block behind
 * pViewParam, the GL programs and the bytes left on disk. That block is shared by the whole
 * process, so request fields such as the screen preset are set before AvmInit is called. The
 * fixture makes a GL context current first, because start-up builds shader programs.
 */
#include "AvmGl.h"
#include "AvmGlobals.h"
#include "AvmInit.h"
#include "CameraParams.h"
#include "ViewParam.h"
#include "avm_test_root.h"

#include <platform/render_pbuffer_context.h>

#include <gtest/gtest.h>

#include <math.h>

#include <thread>

// Mesa's GL driver keeps allocations to the end of the process that are not
// ours to free.
extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace {

class AvmStart : public ::testing::Test {
protected:
    // A fatal assertion in SetUp keeps the test body from running, so a machine without the
    // context gives this one message instead of a string of GL failures.
    void SetUp() override { ASSERT_TRUE(gl.IsCurrent()) << "no surfaceless EGL context"; }
    RenderPbufferContext gl{64, 64};
};

// Where the calibration copies lie, as paths inside the test root. The doubled slash in the third
// names the same file as a single slash would.
const char* const kPlaces[3] = {"/sdcard/avm/params.bin", "/sdcard/.avm/params.bin", "/data/files//common/params.bin"};

TEST_F(AvmStart, fresh_root_calibrates_writes_three_copies_and_sets_the_defaults) {
    AvmTestRoot root;
    ViewParam& p = *pViewParam;
    // Other cases set this field of the shared block to 20, 24 or 99; zero keeps the values
    // expected below independent of them.
    p.screenPreset = 0;
    ASSERT_EQ(AvmInit(1024, 600, 0, 0), 1);

    // Length 523 and width 190 of the calibration area, then 57 and 85, which the table below
    // finds again as shapeDepth of models 2 and 3.
    const int32_t block[10] = {523, 190, 57, 85, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 10; i++) {
        EXPECT_EQ(p.CalibBlock[i], block[i]) << i;
    }
    // the cameras calibrated from the built-in points, in three like copies
    for (const char* place : kPlaces) {
        EXPECT_EQ(root.read(place).size(), 648u) << place;
        EXPECT_EQ(root.read(place), root.read(kPlaces[0])) << place;
    }

    // Integers and floats are widened to double so that one loop can compare them. Several values
    // follow from others: models[1] is 515 long and 180 wide, the area of 523 by 190 less the
    // trims 8 and 10, and flat.halfLength is (523 / 2 + 220) * 1.2 = 577.8.
    const struct {
        const char* name;
        double got, want;
    } fields[] = {
        {"areaLength", (double)p.areaLength, 523}, {"areaWidth", (double)p.areaWidth, 190},
        {"screenWidth", (double)p.screenWidth, 1024}, {"screenHeight", (double)p.screenHeight, 600},
        {"aspectStretch", p.aspectStretch, 0.1f}, {"fps", (double)p.fps, 50},
        {"singleViewMode", (double)p.singleViewMode, 1}, {"frontTrackEnabled", (double)p.frontTrackEnabled, 1},
        {"carBottomIndex", (double)p.carBottomIndex, 1}, {"flatScaleOn", (double)p.flatScaleOn, 1},
        {"calibRefLength", p.calibRefLength, 520}, {"calibRefLimit", (double)p.calibRefLimit, 560},
        {"lr2Offset", (double)p.lr2Offset, 50}, {"lr2Angle", (double)p.lr2Angle, 28},
        {"lr2ViewAngle", p.lr2ViewAngle, 70}, {"frontScale", p.frontScale, 97}, {"rearOffsetY", p.rearOffsetY, 30},
        {"marginTrimL", (double)p.marginTrimL, 8}, {"marginTrimW", (double)p.marginTrimW, 10},
        {"layoutMode82", (double)p.layoutMode82, 1}, {"tirePressure[0]", (double)p.tirePressure[0], -1},
        {"tirePressure[7]", (double)p.tirePressure[7], 100}, {"tirePressure[8]", (double)p.tirePressure[8], 0},
        {"carTopDirty", (double)p.carTopDirty, 1}, {"carIndex", (double)p.carIndex, 1},
        {"carColor", (double)p.carColor, 2}, {"cmd6Value", (double)p.cmd6Value, -1},
        {"models[1].width", (double)p.models[1].width, 180}, {"models[1].length", (double)p.models[1].length, 515},
        {"models[1].eyeY", p.models[1].eyeY, 550}, {"models[1].lookAtZ", p.models[1].lookAtZ, -120},
        {"models[1].rotationNotified", (double)p.models[1].rotationNotified, -1},
        {"models[1].sideViewLast", (double)p.models[1].sideViewLast, -1},
        {"models[1].meshSteps[20]", (double)p.models[1].meshSteps[20], 12},
        {"models[2].shapeDepth", p.models[2].shapeDepth, 57}, {"models[3].shapeDepth", p.models[3].shapeDepth, 85},
        {"models[2].shapeHeight", p.models[2].shapeHeight, 350}, {"models[3].length", (double)p.models[3].length, 443},
        {"models[3].meshSteps[13]", (double)p.models[3].meshSteps[13], 22},
        {"models[4].length", (double)p.models[4].length, 923}, {"models[5].width", (double)p.models[5].width, 40},
        {"models[4].meshSteps[10]", (double)p.models[4].meshSteps[10], 30},
        {"models[1].frontSeamOffset", p.models[1].frontSeamOffset, 125.4486f},
        {"models[5].rearSeamOffset", p.models[5].rearSeamOffset, 10},
        {"flat.frontSeamSlope", p.flat.frontSeamSlope, 0.36397022f},
        {"flat.halfLength", p.flat.halfLength, 577.8f}, {"flat.halfWidth", p.flat.halfWidth, 340.6794},
        {"sideMargin", p.sideMargin, 188.8995}, {"flatMeshSteps[4]", (double)p.flatMeshSteps[4], 30},
        {"viewMargin", p.viewMargin, 220}, {"fovSetting", p.fovSetting, 53}, {"bowlFovY", p.bowlFovY, 53},
        {"mainAspect", p.mainAspect, 668.0 / 597}, {"sideAspect", p.sideAspect, 1022.0 / 597},
        {"leftRect[0]", p.leftRect[0], 0.45f}, {"narrowRect[12]", p.narrowRect[12], 0.45f},
        {"lumaAll", p.lumaAll, 0.5f}, {"CalibPoints[64]", p.CalibPoints[64], 560},
        {"cmdFlag[21]", (double)p.cmdFlag[21], 1}, {"cmdFlag[77]", (double)p.cmdFlag[77], 1},
        {"cmdFlag[83]", (double)p.cmdFlag[83], 1}, {"vboUpdatePending", (double)p.vboUpdatePending, 0},
    };
    for (const auto& f : fields) {
        // The tolerance covers float rounding and expected values written with few digits, such as
        // 340.6794.
        EXPECT_NEAR(f.got, f.want, 1e-3) << f.name;
    }

    // video programs only: pictureTextures 0 leaves the picture set empty
    EXPECT_NE(p.stitchExt.program[0], 0u);
    EXPECT_NE(p.stitchExt.program[1], 0u);
    EXPECT_EQ(p.stitchPic.program[0], 0u);
    EXPECT_EQ(p.stitchPic.program[1], 0u);
    for (const ShaderProgramRec* rec : {&p.singleProg, &p.singlePicProg, &p.colorProg, &p.carProg}) {
        EXPECT_NE(rec->program, 0u);
    }
    EXPECT_GE(p.stitchExt.loc[1][STITCH_MERGE_ARRAY], 0);
    EXPECT_GE(p.stitchExt.loc[0][STITCH_A_POSITION], 0);
    EXPECT_GE(p.stitchExt.loc[1][STITCH_TEXTURE1], 0);
    EXPECT_GE(p.stitchExt.texture2, 0);
    EXPECT_GE(p.stitchExt.a_vTexCoord2, 0);
    EXPECT_GE(p.singleProg.loc[SINGLE_TEXTURE], 0);
    EXPECT_GE(p.colorProg.loc[COLOR_LUMA], 0);
    EXPECT_GE(p.carProg.loc[CAR_V_MATRIX], 0);
    // GL holds an error until it is read, so this one look covers the GL calls of the start-up
    // before it.
    EXPECT_EQ(glGetError(), (GLenum)GL_NO_ERROR);

    // the second start reads that calibration and calibrates nothing
    const std::vector<unsigned char> before = root.read(kPlaces[0]);
    const std::string log = std::string("/tmp/avm_init_test_") + std::to_string(getpid()) + ".log";
    // The log is switched on for the second start alone, so a calibration line found in it could
    // not stem from the first.
    setenv("HEADUNIT_LOG", log.c_str(), 1);
    EXPECT_EQ(AvmInit(1024, 600, 0, 0), 1);
    unsetenv("HEADUNIT_LOG");
    std::ifstream in(log);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    unlink(log.c_str());
    // The log has to show the load and lack the calibration's line. The unchanged bytes then show
    // that the stored copy did not change either.
    EXPECT_NE(text.find("---loadParams from:"), std::string::npos) << text;
    EXPECT_EQ(text.find("------MinRms"), std::string::npos) << text;
    EXPECT_EQ(root.read(kPlaces[0]), before);
}

TEST_F(AvmStart, picture_mode_and_layout_4) {
    AvmTestRoot root;
    pViewParam->pictureTextures = 1;
    pViewParam->cameraLayout = 4;
    ASSERT_EQ(AvmInit(1280, 720, 0, 0), 1);
    EXPECT_NE(pViewParam->stitchPic.program[0], 0u);
    EXPECT_NE(pViewParam->stitchPic.program[1], 0u);
    EXPECT_GE(pViewParam->stitchPic.texture2, 0);
    // Layout 4 takes the area untrimmed, where the default start takes 8 off the length and 10 off
    // the width.
    EXPECT_EQ(pViewParam->models[1].width, pViewParam->areaWidth);
    EXPECT_EQ(pViewParam->models[1].length, pViewParam->areaLength);
}

// A well-formed parameter file whose numbers differ from camera to camera, so that a mix-up shows:
// camera 3 has 310 + 3 = 313 as the first entry of its matrix. What is not set here stays zero
// through the empty braces.
CameraParamsFile soundFile() {
    CameraParamsFile f{};
    for (int c = 0; c < 4; c++) {
        const double K[9] = {310.0 + c, 0, 641, 0, 305.0 + c, 359, 0, 0, 1};
        memcpy(f.intrinsic[c], K, sizeof(K));
        f.distortion[c][0] = 0.01 * c;
        f.rotation[c][0] = 1.5 + c;
        f.translation[c][2] = -100.0 - c;
    }
    const int32_t block[10] = {600, 250, 60, 70, 1, 20, 440, 0, 1, 0};
    memcpy(f.calibBlock, block, sizeof(block));
    return f;
}

// The bytes of the struct serve as the file's content, so a file read back can be compared with
// them directly.
std::vector<unsigned char> bytesOf(const CameraParamsFile& f) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(&f);
    return std::vector<unsigned char>(b, b + sizeof(f));
}

TEST_F(AvmStart, a_short_first_copy_falls_back_and_the_good_copy_is_kept) {
    AvmTestRoot root;
    const std::vector<unsigned char> good = bytesOf(soundFile());
    // With 300 of 648 bytes the first copy is too short and the second is absent, so the third has
    // to be used. Afterwards the third is unchanged, the short one is still 300 bytes long and the
    // absent one was not created: a start that finds a good copy writes none.
    root.write(kPlaces[0], std::vector<unsigned char>(good.begin(), good.begin() + 300));
    root.write(kPlaces[2], good);
    ASSERT_EQ(AvmInit(1024, 600, 0, 0), 1);
    EXPECT_EQ(root.read(kPlaces[2]), good);
    EXPECT_EQ(root.read(kPlaces[0]).size(), 300u);
    EXPECT_FALSE(root.exists(kPlaces[1]));
    EXPECT_EQ(pViewParam->CalibBlock[0], 600);
    EXPECT_EQ(pViewParam->areaWidth, 250);
    EXPECT_EQ(f_intrinsic_matrixArray[3](0, 0), 313.0);
}

TEST_F(AvmStart, steps_see_the_values_of_earlier_steps) {
    AvmTestRoot root;
    root.write(kPlaces[1], bytesOf(soundFile()));
    // The settings file: sixteen floats for four rectangles in bytes 0 to 63, the margin at 64,
    // the field of view at 68, then two integers at 72 and 76. The rest stays zero.
    std::vector<unsigned char> config(108, 0);
    const float rects[16] = {0.1f, 0.1f, 0.8f, 0.8f, 0.1f, 0.1f, 0.8f, 0.8f,
                             0.4f, 0.1f, 0.55f, 0.7f, 0.1f, 0.1f, 0.5f, 0.7f};
    memcpy(config.data(), rects, sizeof(rects));
    const float margin = 300, fov = 60;
    const int32_t offset = 11, angle = 12;
    memcpy(&config[64], &margin, 4);
    memcpy(&config[68], &fov, 4);
    memcpy(&config[72], &offset, 4);
    memcpy(&config[76], &angle, 4);
    root.write("/data/files/common/config.bin", config);
    pViewParam->screenPreset = 20;
    ASSERT_EQ(AvmInit(768, 1024, 0, 0), 1);
    ViewParam& p = *pViewParam;
    EXPECT_EQ(p.models[2].shapeDepth, 60);  // parameter file before the models
    EXPECT_EQ(p.models[4].length, 1000);
    EXPECT_EQ(p.lr2Offset, 11);  // settings after the preset
    EXPECT_EQ(p.lr2Angle, 12);
    EXPECT_FLOAT_EQ(p.narrowRect[12], 0.4f + 0.55f - 0.5f);  // narrow rectangles after the settings
    EXPECT_EQ(p.bowlFovY, 60);
    EXPECT_EQ(p.view5FovY, 60);
    // A = 600 / 2 + 300 = 600 joins the length from the parameter file with the margin from the
    // settings. It gives a half length of 720 and a side margin of 600 * 1.5 - 125 = 775, which a
    // step run too early would miss.
    const double A = 600 * 0.5 + 300;  // flat view after the viewports and the settings
    EXPECT_NEAR(p.flat.halfLength, A * 1.2, 1e-3);
    EXPECT_NEAR(p.sideMargin, A * (768.0 / 512) - 125, 1e-3);
    EXPECT_FLOAT_EQ(p.mainAspect, 768.0f / 510);
    EXPECT_EQ(p.fullViewport[3], 1024);
}

TEST_F(AvmStart, hostile_settings_and_odd_screens_start_without_a_crash) {
    // Screens of zero and one pixel test the divisions by width and height, 20000 tests the large
    // end, and 24 and 99 test the choice of a preset.
    const struct {
        int w, h, preset;
    } screens[] = {{0, 0, 0}, {1, 1, 0}, {1, 1, 24}, {20000, 20000, 0}, {1024, 600, 99}};
    for (const auto& s : screens) {
        AvmTestRoot root;
        std::vector<unsigned char> junk(108, 0xff);  // every float a NaN
        root.write("/data/files/common/config.bin", junk);
        pViewParam->screenPreset = s.preset;
        EXPECT_EQ(AvmInit(s.w, s.h, 0, 0), 1);
        // The NaN margin has to give way to the default of 220, and the sizes derived from the
        // settings must be finite, since a NaN let through would spread into them.
        EXPECT_EQ(pViewParam->viewMargin, 220);
        EXPECT_TRUE(std::isfinite(pViewParam->sideMargin));
        EXPECT_TRUE(std::isfinite(pViewParam->flat.halfWidth));
        EXPECT_TRUE(std::isfinite(pViewParam->mainAspect));
    }
}

TEST_F(AvmStart, shader_failures_are_reported) {
    // An arbitrary mark: a failed build has to leave the caller's handle as it was.
    GLuint program = 12345;
    EXPECT_EQ(LoadShaders2("void main() { gl_Position = vec4(0.0); }", "this is not glsl", &program), 0);
    EXPECT_EQ(program, 12345u);
    EXPECT_EQ(LoadShaders2("not glsl either", "void main() {}", &program), 0);
    EXPECT_EQ(program, 12345u);
    GLuint shader = glCreateShader(GL_VERTEX_SHADER);
    EXPECT_EQ(CompileShader2(nullptr, shader), 0);
    EXPECT_EQ(CompileShader("/nonexistent/shader.vert", shader), 0);
    // a directory opens but cannot be read: nothing is compiled
    EXPECT_EQ(CompileShader("/tmp", shader), 0);
    glDeleteShader(shader);

    AvmTestRoot root;
    // CompileShader opens the path as given, so it gets the place on disk and not the path inside
    // the root.
    const std::string path = root.path("/ok.vert");
    root.write("/ok.vert", std::vector<unsigned char>{'v', 'o', 'i', 'd', ' ', 'm', 'a', 'i', 'n', '(', ')', '{', '}'});
    shader = glCreateShader(GL_VERTEX_SHADER);
    EXPECT_EQ(CompileShader(path.c_str(), shader), 1);
    glDeleteShader(shader);
}

TEST_F(AvmStart, textures_are_linear_and_clamped) {
    GLuint ids[3] = {};
    // GL's own default for the minifying filter uses mipmaps, and a texture without them would
    // then count as incomplete. Hence the filters and wraps are read back one by one.
    EXPECT_EQ(CreateTexture(ids, 3), 1);
    const GLenum params[][2] = {{GL_TEXTURE_MIN_FILTER, GL_LINEAR}, {GL_TEXTURE_MAG_FILTER, GL_LINEAR},
                                {GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE}, {GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE}};
    for (GLuint id : ids) {
        ASSERT_NE(id, 0u);
        glBindTexture(GL_TEXTURE_2D, id);
        for (const auto& p : params) {
            GLint value = 0;
            glGetTexParameteriv(GL_TEXTURE_2D, p[0], &value);
            EXPECT_EQ((GLenum)value, p[1]) << std::hex << p[0];
        }
    }
    glDeleteTextures(3, ids);
}

TEST_F(AvmStart, start_up_off_the_gl_thread_is_not_ready) {
    AvmTestRoot root;
    // Zero is neither success (1) nor the expected refusal (-1), so a thread that stored nothing
    // would show.
    int32_t result = 0;
    // no context on this thread: every program fails to build
    std::thread offThread([&result] { result = AvmInit(1024, 600, 0, 0); });
    offThread.join();
    EXPECT_EQ(result, -1);
    // -1 is GL's own answer for a location that was not found. The fields must hold it and not an
    // index left over from an earlier start.
    EXPECT_EQ(pViewParam->stitchExt.loc[0][STITCH_A_POSITION], -1);
    EXPECT_EQ(pViewParam->singleProg.loc[SINGLE_A_POSITION], -1);
}

TEST(AvmBeforeInit, entries_without_a_block_refuse_or_default) {
    // The pointer is taken away for one call and put back at once, since other cases of the
    // process use the block. A plain TEST is enough, because AvmInit refuses with -9 when there is
    // no block to fill.
    ViewParam* saved = pViewParam;
    pViewParam = nullptr;
    EXPECT_EQ(AvmInit(1024, 600, 0, 0), -9);
    pViewParam = saved;
    // a second start-up keeps the block it has
    ViewParam* block = AvmAllocViewParam();
    EXPECT_EQ(AvmAllocViewParam(), block);
    EXPECT_NE(GetTickCount(), 0u);
}

}  // namespace
