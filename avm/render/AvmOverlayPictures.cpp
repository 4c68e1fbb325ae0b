// Plate and tyre-pressure pictures composed from the installed glyph sheets.
#include "AvmGeometry.h"

#include "AvmFiles.h"
#include "ViewParam.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <string.h>

namespace {

std::string plateDir() {
    return AvmFilesPath("common/plate/");
}
std::string pressureDir() {
    return AvmFilesPath("common/pressure/");
}

// Copies glyph `from` of the sheet to `to` on the canvas when it lies inside both.
bool copyGlyph(const cv::Mat& sheet, const cv::Rect& from, cv::Mat& canvas, cv::Point to) {
    const cv::Rect into(to, from.size());
    // Intersecting with the picture shrinks a rectangle that sticks out, so equality means it lies
    // fully inside.
    if ((from & cv::Rect(0, 0, sheet.cols, sheet.rows)) != from ||
        (into & cv::Rect(0, 0, canvas.cols, canvas.rows)) != into) {
        return false;
    }
    // The target is a view of the canvas. copyTo writes through it only when size and type match,
    // otherwise it would allocate a new picture and leave the canvas untouched; callers therefore
    // check the types first.
    sheet(from).copyTo(canvas(into));
    return true;
}

// Glyph number of a plate character: digits 0..9, letters 10..35; -1 for
// anything else.
int plateGlyph(char c) {
    // Both cases share a glyph: 'C' and 'c' give 12.
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'Z') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

// Composes a plate from one glyph of the "simple" sheet, chosen by firstGlyph, and six or seven
// from the "number" sheet, chosen by text. The type selects both sheets and the background colour.
// A failure is logged and leaves the previous plate.png in place.
void genPlate(int firstGlyph, const char* text, int type) {
    if (pViewParam == nullptr || text == nullptr) {
        return;
    }
    // the host's text is converted in a copy of our own: it may be a
    // constant, shorter than a plate, or hold bytes that are not glyphs
    char glyphs[8] = {};
    const size_t length = strnlen(text, 8);
    // Exactly seven characters select the long plate, which has one glyph more and a wider canvas.
    const int isLong = length == 7 ? 1 : 0;
    if (length < 6) {
        AVM_LOGE("------genPlate: plate text too short");
        return;
    }
    for (int i = 0; i < 6 + isLong; i++) {
        int g = plateGlyph(text[i]);
        if (g < 0) {
            AVM_LOGE("------genPlate: plate text not letters and digits");
            return;
        }
        glyphs[i] = (char)g;
    }
    const std::string dir = plateDir();
    char name[64];
    snprintf(name, sizeof(name), "/simple%d.bin", type);
    cv::Mat first = cv::imread(dir + name, cv::IMREAD_UNCHANGED);
    snprintf(name, sizeof(name), "/number%d.bin", type);
    cv::Mat letters = cv::imread(dir + name, cv::IMREAD_UNCHANGED);
    if (first.empty() || letters.empty() || first.type() != CV_8UC3 || letters.type() != CV_8UC3) {
        AVM_LOGE("------genPlate: glyph sheets missing");
        return;
    }
    // OpenCV keeps blue first
    const cv::Scalar colour = type == 0 ? cv::Scalar(134, 0, 6) : type == 1 ? cv::Scalar(0, 204, 255)
                                                                           : cv::Scalar(108, 216, 80);
    // Glyphs advance by 73, so the long canvas is 650 wide: its last glyph starts at 203 + 73 * 5
    // = 568 and ends at 638.
    cv::Mat canvas(184, 577 + 73 * isLong, CV_8UC3, colour);
    bool ok = firstGlyph >= 0 && copyGlyph(first, {76 * firstGlyph, 0, 76, 146}, canvas, {16, 19});
    ok = ok && copyGlyph(letters, {70 * glyphs[0], 0, 70, 130}, canvas, {92, 28});
    for (int i = 0; ok && i <= 4 + isLong; i++) {
        ok = copyGlyph(letters, {70 * glyphs[i + 1], 0, 70, 130}, canvas, {203 + 73 * i, 28});
    }
    if (!ok) {
        AVM_LOGE("------genPlate: glyph outside its sheet");
        return;
    }
    cv::Mat plate;
    // Long plates come out 87 pixels wide and short ones 80; GetPicSize() recognises a long plate
    // by that width.
    cv::resize(canvas, plate, cv::Size(80 + 7 * isLong, 25), 0, 0, cv::INTER_AREA);
    cv::imwrite(dir + "/plate.png", plate);
}

void AvmGenPlate(int firstGlyph, const char* text, int type) {
    genPlate(firstGlyph, text, type);
}

// Writes pressure.png and returns 1, or returns -1 without writing when the pictures are
// unsuitable or the pressure is outside 0 to 999.
int genTirePressure(int pressure, int pressureAlert, int temperature, int temperatureAlert, int status) {
    if (pViewParam == nullptr) {
        return -1;
    }
    const std::string dir = pressureDir();
    if (!AvmFileExists(dir + "/background.bin") || !AvmFileExists(dir + "/number.bin")) {
        return -1;
    }
    cv::Mat back = cv::imread(dir + "/background.bin", cv::IMREAD_UNCHANGED);
    cv::Mat sheet = cv::imread(dir + "/number.bin", cv::IMREAD_UNCHANGED);
    // glyphs are copied pixel for pixel: both must be four-channel, large enough
    if (back.type() != CV_8UC4 || sheet.type() != CV_8UC4 || back.cols < 568 || back.rows < 342 ||
        sheet.cols < 1260 || sheet.rows < 260 || pressure < 0 || pressure > 999) {
        return -1;
    }
    // The sheet has 70-pixel columns and two rows 130 high, the second for alerts. The size test
    // above covers the farthest glyph, 1190 + 70 = 1260, and the farthest targets, 498 + 70 = 568
    // and 212 + 130 = 342, so the result of the copy is not needed.
    auto glyph = [&](int sheetX, int width, int row, int x, int y) {
        copyGlyph(sheet, {sheetX, row * 130, width, 130}, back, {x, y});
    };
    int row = pressureAlert > 0 ? 1 : 0;
    // Digits are right-aligned: 235 fills x 30, 103 and 176, while 35 leaves the first place
    // empty.
    if (pressure >= 100) {
        glyph(70 * (pressure / 100), 70, row, 30, 28);
    }
    if (pressure >= 10) {
        glyph(70 * (pressure / 10 % 10), 70, row, 103, 28);
    }
    glyph(70 * (pressure % 10), 70, row, 176, 28);
    glyph(700, 210, row, 279, 28);
    if (status >= 1 && status <= 3) {
        // Status 1 to 3 picks columns 13 to 15.
        glyph(70 * (12 + status), 70, row, 498, 28);
    }
    if (temperature >= -98 && temperature <= 98) {
        row = temperatureAlert > 0 ? 1 : 0;
        int t = temperature;
        // The sign takes the hundreds place: -7 draws it at 30 and the 7 at 176, with nothing at
        // 103.
        if (t < 0) {
            glyph(1120, 70, row, 30, 212);
            t = -t;
        }
        if (t >= 10) {
            glyph(70 * (t / 10), 70, row, 103, 212);
        }
        glyph(70 * (t % 10), 70, row, 176, 212);
        glyph(1190, 70, row, 279, 212);
        if (temperatureAlert > 0) {
            glyph(980, 70, row, 352, 212);
        }
    }
    cv::Mat out;
    cv::resize(back, out, cv::Size(80, 50), 0, 0, cv::INTER_AREA);
    cv::imwrite(dir + "/pressure.png", out);
    return 1;
}

// Returns 1 for a long plate as genPlate() writes it, and 0 for a short or unreadable one. The
// argument is ignored.
int GetPicSize(char*) {
    const std::string path = plateDir() + "plate.png";
    cv::Mat plate = cv::imread(path, cv::IMREAD_UNCHANGED);
    if (plate.empty()) {
        AVM_LOGI("------GetPicSize fail,%s", path.c_str());
        return 0;
    }
    AVM_LOGI("------GetPicSize ok,%d", plate.cols);
    return plate.cols == 87 ? 1 : 0;
}

int AvmGetPicSize(char* unused) {
    int result = GetPicSize(unused);
    if (result == 1 && carPlateCordCur[0] < 23) {
        // The array holds two quads of four xyz corners, so a step of 3 touches only x. Each x
        // moves 2 away from zero: 20 becomes 22 and -20 becomes -22.
        for (int i = 0; i < 24; i += 3) {
            carPlateCordCur[i] += carPlateCordCur[i] > 0 ? 2.0f : -2.0f;
        }
    }
    return result;
}
