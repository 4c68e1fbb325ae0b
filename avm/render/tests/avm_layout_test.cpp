/*
 * Checks how a screen size becomes a preset row and a set of viewports, and how the settings block
 * is read from and written to config.bin. The tests work through the global pViewParam: they set
 * its screen fields or put a file in place, call the function, then read the fields back. The
 * preset row has to be set before AvmSetScreen, which picks the layout by it, and before
 * AvmReadConfig, which takes the defaults of two integers from it.
 */
#include "AvmConfig.h"
#include "ScreenLayout.h"
#include "ViewParam.h"
#include "avm_test_root.h"

#include <gtest/gtest.h>

#include <limits.h>
#include <math.h>

namespace {

struct Rect {
    float x, y, w, h;
};

// Compares exactly, without a tolerance: the expected viewports are whole pixels, so a fraction
// left by a missing truncation would fail here.
void expectRect(const float* got, Rect want, const char* what) {
    EXPECT_EQ(got[0], want.x) << what;
    EXPECT_EQ(got[1], want.y) << what;
    EXPECT_EQ(got[2], want.w) << what;
    EXPECT_EQ(got[3], want.h) << what;
}

TEST(AvmScreen, preset_is_the_nearest_aspect_and_ties_keep_the_earlier_row) {
    AvmTestRoot root;
    // The table holds 1024 x 600 in rows 0 and 19 and 768 x 1024 in rows 20 and 39, so the first
    // and fourth cases are true ties and must give 0 and 20. Sizes of 0 and INT_MAX must still
    // give a row.
    const struct {
        int w, h, row;
    } cases[] = {
        {1024, 600, 0}, {1280, 720, 1}, {1920, 1080, 1}, {768, 1024, 20}, {1000, 1000, 24},
        {600, 600, 24}, {1280, 480, 2}, {1920, 720, 2}, {1024, 768, 10}, {800, 1280, 21},
        {1080, 1650, 27}, {1920, 1200, 3}, {1, 1, 24}, {0, 600, 22}, {600, 0, 0}, {0, 0, 20},
        {INT_MAX, 1, 0}, {1, INT_MAX, 22},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AvmGetScreenIndex(c.w, c.h), c.row) << c.w << "x" << c.h;
    }
}

TEST(AvmScreen, viewports_of_both_layouts) {
    AvmTestRoot root;
    // With layout 1 the bird view is on the left. For 1024 x 600 it starts at 2 and is 352 wide,
    // the main view starts at 2 + 352 + 2 = 356 and takes the remaining 668. Layout 0 puts the
    // bird view at 1024 - 352 = 672. The top shifts all three views, while the inset moves only
    // the main view down and shortens it: y = 3 + 10 + 20 = 33, height 597 - 20 = 577.
    const struct {
        int w, h, top, inset, mode82;
        Rect bird, main, side;
    } cases[] = {
        {1024, 600, 0, 0, 1, {2, 3, 352, 597}, {356, 3, 668, 597}, {2, 3, 1022, 597}},
        {1024, 600, 0, 0, 0, {672, 0, 352, 600}, {0, 0, 670, 600}, {0, 0, 1024, 600}},
        {1024, 600, 10, 20, 1, {2, 13, 352, 597}, {356, 33, 668, 577}, {2, 13, 1022, 597}},
        {1024, 600, 10, 20, 0, {672, 10, 352, 600}, {0, 30, 670, 580}, {0, 10, 1024, 600}},
        {1280, 720, 0, 0, 1, {2, 3, 440, 717}, {444, 3, 836, 717}, {2, 3, 1278, 717}},
        {1920, 1080, 0, 0, 1, {2, 3, 660, 1077}, {664, 3, 1256, 1077}, {2, 3, 1918, 1077}},
        {1000, 500, 0, 0, 1, {2, 3, 343, 497}, {347, 3, 653, 497}, {2, 3, 998, 497}},
    };
    for (const auto& c : cases) {
        pViewParam->screenPreset = AvmGetScreenIndex(c.w, c.h);
        pViewParam->screenWidth = c.w;
        pViewParam->screenHeight = c.h;
        pViewParam->screenTop = c.top;
        pViewParam->birdViewInset = c.inset;
        pViewParam->layoutMode82 = c.mode82;
        pViewParam->fullViewport[2] = 77;  // landscape leaves the whole-screen viewport alone
        AvmSetScreen();
        expectRect(pViewParam->birdViewport, c.bird, "bird");
        expectRect(pViewParam->mainViewport, c.main, "main");
        expectRect(pViewParam->sideViewport, c.side, "side");
        EXPECT_EQ(pViewParam->fullViewport[2], 77);
        EXPECT_FLOAT_EQ(pViewParam->mainAspect, c.main.w / c.main.h);
        EXPECT_FLOAT_EQ(pViewParam->sideAspect, c.side.w / c.side.h);
    }
    // portrait: bird view on the upper half, whatever layout 82 says
    for (int mode82 : {0, 1}) {
        pViewParam->screenPreset = 20;
        pViewParam->screenWidth = 768;
        // An odd height shows the integer division: 1025 / 2 = 512 for the bird view, then a gap
        // of 2 and 510 rows of main view end at 1024, so the last row belongs to the full viewport
        // only.
        pViewParam->screenHeight = 1025;
        pViewParam->layoutMode82 = mode82;
        AvmSetScreen();
        expectRect(pViewParam->birdViewport, {0, 0, 768, 512}, "bird");
        expectRect(pViewParam->mainViewport, {0, 514, 768, 510}, "main");
        expectRect(pViewParam->sideViewport, {0, 514, 768, 510}, "side");
        expectRect(pViewParam->fullViewport, {0, 0, 768, 1025}, "full");
    }
}

TEST(AvmScreen, every_preset_row_lays_out_its_own_screen) {
    AvmTestRoot root;
    for (int row = 0; row < kScreenPresets; row++) {
        for (int mode82 : {0, 1}) {
            const int w = lr_offset_angle[row][2], h = lr_offset_angle[row][3];
            pViewParam->screenPreset = row;
            pViewParam->screenWidth = w;
            pViewParam->screenHeight = h;
            pViewParam->screenTop = 0;
            pViewParam->birdViewInset = 0;
            pViewParam->layoutMode82 = mode82;
            AvmSetScreen();
            const float* bird = pViewParam->birdViewport;
            const float* main = pViewParam->mainViewport;
            SCOPED_TRACE("row " + std::to_string(row) + " layout " + std::to_string(mode82));
            EXPECT_EQ(pViewParam->lr2Offset, lr_offset_angle[row][0]);
            EXPECT_EQ(pViewParam->lr2Angle, lr_offset_angle[row][1]);
            // The row number decides the layout, not the shape of the screen: row 24 is 768 x 720
            // and still stacks its views. The sum below equals h only for even heights, as h / 2
            // is taken twice.
            if (row > 19) {
                EXPECT_EQ(bird[3] + 2 + main[3], h);
                EXPECT_EQ(main[1], h / 2 + 2);
                EXPECT_EQ(bird[2], w);
            } else if (mode82 == 1) {
                // The bird view takes 352 of 1024 parts of the width, truncated: a width of 1000
                // gives 343.75 and so 343.
                EXPECT_EQ(bird[2], (int)(w * 352.0 / 1024));
                EXPECT_EQ(main[0], bird[0] + bird[2] + 2);
                EXPECT_EQ(main[0] + main[2], w);
            } else {
                EXPECT_EQ(bird[0] + bird[2], w);
                EXPECT_EQ(main[2] + 2 + bird[2], w);
            }
        }
    }
    // Each entry is a row number followed by that row's four columns: offset, angle, width and
    // height. They pin the table itself, which the loop above only compares with what AvmSetScreen
    // copied.
    const int32_t spot[][5] = {{0, 50, 28, 1024, 600}, {10, 42, 22, 1024, 768}, {19, 50, 28, 1024, 600},
                               {24, 90, 44, 768, 720}, {27, 61, 32, 1080, 1650}, {39, 67, 36, 768, 1024}};
    for (const auto& s : spot) {
        for (int i = 0; i < 4; i++) {
            EXPECT_EQ(lr_offset_angle[s[0]][i], s[i + 1]) << "row " << s[0];
        }
    }
}

TEST(AvmScreen, odd_screens_and_rows_give_empty_viewports_not_a_crash) {
    AvmTestRoot root;
    const struct {
        int w, h, preset;
    } cases[] = {{0, 0, 0}, {1, 1, 0}, {1, 1, 25}, {0, 0, 30}, {100000, 100000, 0}, {INT_MAX / 2, 3, 0},
                 {1024, 600, -1}, {1024, 600, 40}, {1024, 600, INT_MAX}, {-5, -5, 0}};
    for (const auto& c : cases) {
        pViewParam->screenWidth = c.w;
        pViewParam->screenHeight = c.h;
        pViewParam->screenPreset = c.preset;
        pViewParam->layoutMode82 = 1;
        AvmSetScreen();
        // On a screen smaller than the margins and gaps a plain subtraction would go below zero,
        // so sizes have to be clamped. The aspects must stay finite too, although a viewport may
        // have no height to divide by.
        for (const float* r : {pViewParam->birdViewport, pViewParam->mainViewport, pViewParam->sideViewport}) {
            EXPECT_GE(r[2], 0);
            EXPECT_GE(r[3], 0);
        }
        EXPECT_TRUE(std::isfinite(pViewParam->mainAspect));
        EXPECT_TRUE(std::isfinite(pViewParam->sideAspect));
    }
    // an invalid row counts as row 0
    EXPECT_EQ(pViewParam->lr2Offset, 50);
    // Without a parameter block the calls must return quietly, and saving reports -9, which
    // differs from the 0 of a failed write. The global is put back because the rest of the process
    // shares it.
    ViewParam* saved = pViewParam;
    pViewParam = nullptr;
    AvmSetScreen();
    AvmUpdateNarrowSourceRect();
    AvmReadConfig();
    EXPECT_EQ(AvmSaveConfig(), -9);
    pViewParam = saved;
}

TEST(AvmScreen, narrow_rectangles_from_the_side_rectangles) {
    AvmTestRoot root;
    const float left[4] = {0.45f, 0.2f, 0.5f, 0.78f}, right[4] = {0.05f, 0.2f, 0.5f, 0.78f};
    memcpy(pViewParam->leftRect, left, sizeof(left));
    memcpy(pViewParam->rightRect, right, sizeof(right));
    AvmUpdateNarrowSourceRect();
    // Eight rectangles of x, y, width, height: left and right, the same two swapped, then four
    // times the span covering both. The left one runs from 0.45 to 0.95 and the right one from
    // 0.05 to 0.55, so the span starts at 0.05 and is 0.9 wide.
    const float want[32] = {
        0.45f, 0.2f, 0.5f, 0.78f, 0.05f, 0.2f, 0.5f, 0.78f,
        0.05f, 0.2f, 0.5f, 0.78f, 0.45f, 0.2f, 0.5f, 0.78f,
        0.05f, 0.2f, 0.9f, 0.78f, 0.05f, 0.2f, 0.9f, 0.78f,
        0.05f, 0.2f, 0.9f, 0.78f, 0.05f, 0.2f, 0.9f, 0.78f,
    };
    for (int i = 0; i < 32; i++) {
        EXPECT_NEAR(pViewParam->narrowRect[i], want[i], 1e-6) << i;
    }
}

// File values: distinct from every default.
constexpr float kFileFloat[27] = {0.11f, 0.12f, 0.61f, 0.81f, 0.21f, 0.22f, 0.62f, 0.82f, 0.31f,
                                  0.32f, 0.41f, 0.71f, 0.01f, 0.02f, 0.42f, 0.72f, 250.0f, 60.0f,
                                  0, 0, 65.0f, 90.0f, 5.0f, 25.0f, 91.0f, -5.0f, 20.0f};
// These two integers fill slots 18 and 19 of the block, where the float tables only hold zeros as
// placeholders.
constexpr int32_t kFileOffset = 77, kFileAngle = 33;
constexpr float kDefault[27] = {0.15f, 0.05f, 0.7f, 0.9f, 0.15f, 0.05f, 0.7f, 0.9f, 0.45f, 0.2f, 0.5f, 0.78f,
                                0.05f, 0.2f, 0.5f, 0.78f, 220.0f, 53.0f, 0, 0, 70.0f, 97.0f, 0.0f, 30.0f,
                                97.0f, 0.0f, 30.0f};

// Builds a complete file of 27 four-byte slots, 108 bytes in native byte order. The integers are
// copied last, over the float zeros at bytes 72 and 76.
std::vector<unsigned char> configImage() {
    std::vector<unsigned char> bytes(108);
    for (int i = 0; i < 27; i++) {
        memcpy(&bytes[4 * i], &kFileFloat[i], 4);
    }
    memcpy(&bytes[72], &kFileOffset, 4);
    memcpy(&bytes[76], &kFileAngle, 4);
    return bytes;
}

// The 27 values of the block in file order.
void blockValues(float* f, int32_t* offset, int32_t* angle) {
    const ViewParam& p = *pViewParam;
    const float* rects[4] = {p.frontRect, p.rearRect, p.leftRect, p.rightRect};
    for (int r = 0; r < 4; r++) {
        for (int i = 0; i < 4; i++) f[4 * r + i] = rects[r][i];
    }
    const float rest[] = {p.viewMargin, p.fovSetting, 0, 0, p.lr2ViewAngle, p.frontScale, p.frontOffsetX,
                          p.frontOffsetY, p.rearScale, p.rearOffsetX, p.rearOffsetY};
    memcpy(f + 16, rest, sizeof(rest));
    *offset = p.lr2Offset;
    *angle = p.lr2Angle;
}

TEST(AvmSettings, each_field_read_whole_is_kept_and_the_rest_default) {
    // The lengths lie on and around field ends: -1 means no file, 3 cuts the first float short, 75
    // and 76 are either side of the end of the offset, and 200 adds zero bytes behind the block
    // that must be ignored.
    const int lengths[] = {-1, 0, 3, 20, 64, 68, 72, 75, 76, 80, 104, 108, 200};
    for (int length : lengths) {
        SCOPED_TRACE("file length " + std::to_string(length));
        AvmTestRoot root;
        pViewParam->screenPreset = 3;  // 47, 25
        if (length >= 0) {
            std::vector<unsigned char> bytes = configImage();
            bytes.resize(length);
            root.write("/data/files/common/config.bin", bytes);
        }
        AvmReadConfig();
        float got[27];
        int32_t offset, angle;
        blockValues(got, &offset, &angle);
        for (int i = 0; i < 27; i++) {
            if (i == 18 || i == 19) continue;
            // Field i ends at byte 4 * (i + 1), so a file of 20 bytes supplies fields 0 to 4 and
            // leaves the others at their defaults.
            bool read = 4 * (i + 1) <= length;
            EXPECT_EQ(got[i], read ? kFileFloat[i] : kDefault[i]) << "field " << i;
        }
        // The offset ends at byte 76 and the angle at byte 80. Their defaults come from preset row
        // 3, not from a fixed table.
        EXPECT_EQ(offset, 76 <= length ? kFileOffset : 47);
        EXPECT_EQ(angle, 80 <= length ? kFileAngle : 25);
    }
}

TEST(AvmSettings, values_that_are_not_numbers_take_their_defaults) {
    AvmTestRoot root;
    std::vector<unsigned char> bytes = configImage();
    const float nan = NAN, inf = INFINITY;
    memcpy(&bytes[0], &nan, 4);  // frontRect x
    memcpy(&bytes[64], &inf, 4);  // viewMargin
    memcpy(&bytes[104], &nan, 4);  // rearOffsetY
    root.write("/data/files/common/config.bin", bytes);
    AvmReadConfig();
    // A bad value costs only its own field: the neighbours at slots 1 and 25 still come from the
    // file.
    EXPECT_EQ(pViewParam->frontRect[0], 0.15f);
    EXPECT_EQ(pViewParam->frontRect[1], kFileFloat[1]);
    EXPECT_EQ(pViewParam->viewMargin, 220.0f);
    EXPECT_EQ(pViewParam->rearOffsetY, 30.0f);
    EXPECT_EQ(pViewParam->rearOffsetX, kFileFloat[25]);
}

TEST(AvmSettings, command_60_writes_the_fields_in_file_order) {
    AvmTestRoot root;
    std::vector<unsigned char> image = configImage();
    root.write("/data/files/common/config.bin", image);
    AvmReadConfig();
    // The file is removed first, so that the one compared below can only come from the save. The
    // missing .tmp file shows that no intermediate file stays behind.
    std::filesystem::remove(root.path("/data/files/common/config.bin"));
    EXPECT_EQ(AvmSaveConfig(), 1);
    EXPECT_EQ(root.read("/data/files/common/config.bin"), image);
    EXPECT_FALSE(root.exists("/data/files/common/config.bin.tmp"));
    // no files directory: nothing written, nothing reported but the result
    std::filesystem::remove_all(root.path("/data/files/common"));
    EXPECT_EQ(AvmSaveConfig(), 0);
}

}  // namespace
