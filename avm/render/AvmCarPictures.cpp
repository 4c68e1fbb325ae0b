// Car pictures: read, composed on the CPU and uploaded as RGBA textures.
#include "AvmCarPictures.h"

#include "AvmFiles.h"
#include "AvmGeometry.h"
#include "AvmGlobals.h"
#include "AvmJni.h"
#include "ViewParam.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <stdio.h>
#include <string.h>

namespace {

// The length is bounded by the array, so a name that fills carName without an ending NUL is still
// read within it.
std::string carName(const ViewParam& p) {
    return std::string(p.carName, strnlen(p.carName, sizeof(p.carName)));
}

std::string topPath(const char* name) {
    char path[1024];
    get_top_name(path, sizeof(path), name);
    return path;
}

// Side 0 is the left side (angle 130), 1 the right (angle 158).
cv::Mat& sideBase(int side) {
    // The base is read once and then kept in the shared DestL or DestR until its loaded flag is
    // cleared. Callers receive the kept picture itself and must clone it before pasting, or
    // wheels, lights and doors would pile up on it.
    ViewParam& p = *pViewParam;
    cv::Mat& base = side == 0 ? DestL : DestR;
    int32_t& loaded = side == 0 ? p.leftCarTexLoaded : p.doorTexLoaded;
    if (loaded == 0) {
        base = AvmReadCarPicture(AvmCarFile(side == 0 ? "%s%s//%s//color//a//130.meg" : "%s%s//%s//color//a//158.meg"));
        // Set even when the read failed: a missing file leaves the base empty and is not tried
        // again while the flag stays 1.
        loaded = 1;
    }
    return base;
}

void pasteLight(cv::Mat& picture, int side) {
    const cv::Mat light = AvmReadCarPicture(AvmCarFile(side == 0 ? "%s%s//%s//lights//left_light//4.meg"
                                                                 : "%s%s//%s//lights//right_light//5.meg"));
    if (light.empty()) {
        AVM_LOGE("---------load_textureLR,load failed!");
        return;
    }
    // A row of carLampsOffset has four entries, of which x and y are the first two: side 0 uses
    // entries 16 and 17, side 1 uses 44 and 45.
    const int row = side == 0 ? 4 : 11;
    AvmPastePicture(picture, light, carLampsOffset[4 * row], carLampsOffset[4 * row + 1]);
}

// Door picture of the open doors: 0, 1, 4 for doors 0 and 2, else 2, 3, 5
// for doors 1 and 3; -1 with every door shut.
int doorPicture(const int32_t* d) {
    // Doors 0 and 2 are looked at first, so with doors 0 and 1 open the result is 0, the picture
    // of door 0 alone.
    if (d[0] != 0 || d[2] != 0) {
        return d[0] != 0 && d[2] != 0 ? 4 : d[0] != 0 ? 0 : 1;
    }
    if (d[1] != 0 || d[3] != 0) {
        return d[1] != 0 && d[3] != 0 ? 5 : d[1] != 0 ? 2 : 3;
    }
    return -1;
}

int uploaded(int texture, const cv::Mat& picture) {
    // With nothing to upload the texture keeps its former content, and -1 tells the caller so.
    if (picture.empty()) {
        return -1;
    }
    AvmUploadPicture((GLuint)texture, picture);
    return texture;
}

}  // namespace

cv::Mat AvmReadCarPicture(const std::string& path) {
    // Unchanged reading keeps the alpha channel, which the paste functions rely on, but it also
    // lets through other depths and channel counts, so both are brought to one form below.
    cv::Mat raw = cv::imread(path, cv::IMREAD_UNCHANGED);
    if (raw.empty()) {
        return raw;
    }
    if (raw.depth() != CV_8U) {
        cv::Mat eight;
        // 16-bit samples are scaled down by 256: 32768 becomes 128, and 65535 gives 255.99, which
        // saturates at 255. Other depths are only rounded and saturated.
        raw.convertTo(eight, CV_8U, raw.depth() == CV_16U ? 1.0 / 256 : 1.0);
        raw = eight;
    }
    // pasting and upload read four bytes a pixel: pictures without alpha
    // are opaque, and the channels keep their order in the file
    cv::Mat rgba;
    switch (raw.channels()) {
        case 4:
            return raw;
        case 3:
            cv::cvtColor(raw, rgba, cv::COLOR_BGR2BGRA);
            return rgba;
        case 1:
            cv::cvtColor(raw, rgba, cv::COLOR_GRAY2BGRA);
            return rgba;
        // Any other channel count is treated like an unreadable file.
        default:
            return cv::Mat();
    }
}

void AvmPastePicture(cv::Mat& base, const cv::Mat& pic, int x, int y) {
    // An empty cv::Mat has another type than CV_8UC4, so empty pictures also end here.
    if (base.type() != CV_8UC4 || pic.type() != CV_8UC4) {
        return;
    }
    // offsets come from the car's geometry file: only the overlap is pasted
    const cv::Rect into = cv::Rect(x, y, pic.cols, pic.rows) & cv::Rect(0, 0, base.cols, base.rows);
    // With x = -3 and a picture 10 wide, the overlap starts at column 0 and is 7 wide, and c - x
    // reads source columns 3 to 9. Without an overlap the rectangle is empty and the loop does not
    // run.
    for (int r = into.y; r < into.y + into.height; r++) {
        const cv::Vec4b* from = pic.ptr<cv::Vec4b>(r - y);
        cv::Vec4b* to = base.ptr<cv::Vec4b>(r);
        for (int c = into.x; c < into.x + into.width; c++) {
            const cv::Vec4b& px = from[c - x];
            // Pixels are replaced, not blended: a half transparent pixel brings its own alpha into
            // base.
            if (px[3] != 0) {
                to[c] = px;
            }
        }
    }
}

void AvmPasteDoor(cv::Mat& base, const cv::Mat& pic, int x, int y) {
    if (base.type() != CV_8UC4 || pic.type() != CV_8UC4) {
        return;
    }
    for (int r = 0; r < pic.rows; r++) {
        const int row = y + r;
        if (row < 0 || row >= base.rows) {
            continue;
        }
        const cv::Vec4b* from = pic.ptr<cv::Vec4b>(r);
        // -1 marks a row without a visible pixel. For alphas 0, 9, 0, 7, 0 the span is 1 to 3, and
        // the transparent pixel at 2 is copied too, so it cuts through to base's alpha instead of
        // leaving the shut door visible there.
        int first = -1, last = -1;
        for (int c = 0; c < pic.cols; c++) {
            if (from[c][3] != 0) {
                first = first < 0 ? c : first;
                last = c;
            }
        }
        if (first < 0) {
            continue;
        }
        cv::Vec4b* to = base.ptr<cv::Vec4b>(row);
        for (int c = first; c <= last; c++) {
            const int col = x + c;
            if (col >= 0 && col < base.cols) {
                to[col] = from[c];
            }
        }
    }
}

void AvmUploadPicture(GLuint texture, const cv::Mat& rgba) {
    if (rgba.empty() || rgba.type() != CV_8UC4) {
        return;
    }
    // glTexImage2D reads the rows back to back, so a picture with gaps between its rows, such as a
    // part of a larger one, is first copied into one block.
    const cv::Mat whole = rgba.isContinuous() ? rgba : rgba.clone();
    glBindTexture(GL_TEXTURE_2D, texture);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, whole.cols, whole.rows, 0, GL_RGBA, GL_UNSIGNED_BYTE, whole.data);
}

std::string AvmCarFile(const char* format, int a, int b) {
    // Unused numbers are harmless, since printf ignores surplus arguments. A format with two
    // numbers takes a before b, and a path beyond 1023 characters is cut off.
    const ViewParam& p = *pViewParam;
    const std::string name = carName(p);
    char path[1024];
    // every format names the files path, ".tmp/" and the car first
    snprintf(path, sizeof(path), format, p.filesPath, ".tmp/", name.c_str(), a, b);
    return AvmDevicePath(path);
}

void get_top_name(char* buffer, size_t size, const char* name) {
    const ViewParam& p = *pViewParam;
    char path[1024];
    snprintf(path, sizeof(path), "%s%s//%s//color//top//%s", p.filesPath, ".tmp/", carName(p).c_str(), name);
    snprintf(buffer, size, "%s", AvmDevicePath(path).c_str());
}

cv::Mat AvmComposeTop() {
    const int32_t* d = pViewParam->doorOpen;
    const int open = (d[0] != 0) + (d[1] != 0) + (d[2] != 0) + (d[3] != 0);
    const auto readOr0000 = [](const char* name) {
        // A missing variant falls back to the picture with all doors shut. The result is empty
        // only if that one cannot be read either.
        cv::Mat m = AvmReadCarPicture(topPath(name));
        return m.empty() ? AvmReadCarPicture(topPath("top0000.meg")) : m;
    };
    char name[32];
    // No door, one door or all four have a picture of their own; two or three open doors are put
    // together from two halves.
    if (open <= 1 || open == 4) {
        snprintf(name, sizeof(name), "top%d%d%d%d.meg", d[0] != 0, d[1] != 0, d[2] != 0, d[3] != 0);
        return readOr0000(name);
    }
    // the left half shows doors 0 and 2, the right half doors 1 and 3
    static const char* const kLeft[2][2] = {{"top0000.meg", "top0010.meg"}, {"top1000.meg", "top1111.meg"}};
    static const char* const kRight[2][2] = {{"top0000.meg", "top0001.meg"}, {"top0100.meg", "top1111.meg"}};
    // With doors 0, 1 and 2 open, the left half comes from top1111.meg and the right half from
    // top0100.meg.
    cv::Mat picture = readOr0000(kLeft[d[0] != 0][d[2] != 0]);
    const cv::Mat right = readOr0000(kRight[d[1] != 0][d[3] != 0]);
    // If one half cannot be read, the other picture is shown whole; if neither can, the result is
    // empty.
    if (picture.empty() || right.empty()) {
        return picture.empty() ? right : picture;
    }
    // An odd width gives the extra column to the right half: 101 columns split into 50 and 51. The
    // part is also clipped to the right picture, which may be smaller.
    const int half = picture.cols / 2;
    const cv::Rect part = cv::Rect(half, 0, picture.cols - half, picture.rows) & cv::Rect(0, 0, right.cols, right.rows);
    right(part).copyTo(picture(part));
    return picture;
}

int AvmSteeringClass(int side, double steerAngle) {
    // The cast drops the fraction, so 9.9 counts as 9 and gives class 10. The sign is turned for
    // side 1: an angle of 12 gives class 20 on side 0 and 0 on side 1, as negative values have no
    // steered pictures.
    int a = (int)steerAngle;
    if (side != 0) {
        a = -a;
    }
    if (a >= 5 && a < 10) {
        return 10;
    }
    if (a >= 10 && a < 15) {
        return 20;
    }
    if (a >= 15 && a <= 30) {
        return 30;
    }
    return 0;
}

cv::Mat AvmComposeSide(int side, int wheelFrame, int lightPhase) {
    const cv::Mat& base = sideBase(side);
    if (base.empty()) {
        return cv::Mat();
    }
    // The wheels and lights go onto a copy, which keeps the cached base clean for the next frame.
    cv::Mat picture = base.clone();
    // The class picks the folder and the frame picks the file: class 20 with frame 3 on side 0
    // reads tires//left_20//f3.meg. The rear wheel does not steer and has one folder per side.
    const int wheelClass = AvmSteeringClass(side, pViewParam->tireAngle);
    const std::string front =
        wheelClass == 0
            ? AvmCarFile(side == 0 ? "%s%s//%s//tires//left//f%d.meg" : "%s%s//%s//tires//right//f%d.meg", wheelFrame)
            : AvmCarFile(side == 0 ? "%s%s//%s//tires//left_%d//f%d.meg" : "%s%s//%s//tires//right_%d//f%d.meg",
                         wheelClass, wheelFrame);
    const std::string rear =
        AvmCarFile(side == 0 ? "%s%s//%s//tires//left//b%d.meg" : "%s%s//%s//tires//right//b%d.meg", wheelFrame);
    // Positions in carTiresOffsetCur, four entries per wheel, with x and y first.
    const int frontAt = side == 0 ? 0 : 8, rearAt = side == 0 ? 4 : 12;
    const std::string* files[2] = {&front, &rear};
    const int at[2] = {frontAt, rearAt};
    for (int i = 0; i < 2; i++) {
        const cv::Mat wheel = AvmReadCarPicture(*files[i]);
        // A missing wheel is skipped, and the rest of the picture is still composed.
        if (wheel.empty()) {
            AVM_LOGE("---------load_textureLR,load failed!");
            continue;
        }
        AvmPastePicture(picture, wheel, carTiresOffsetCur[at[i]], carTiresOffsetCur[at[i] + 1]);
    }
    if (lightPhase == 1) {
        pasteLight(picture, side);
    }
    return picture;
}

cv::Mat AvmComposeDoors(int view, int lightPhase) {
    cv::Mat picture;
    if (view == 0) {
        picture = AvmReadCarPicture(topPath("top0000.meg"));
    } else if (view == 1 || view == 2) {
        const cv::Mat& base = sideBase(view - 1);
        picture = base.empty() ? cv::Mat() : base.clone();
    }
    // This also stops a view outside 0 to 2, whose picture was never filled, before view is used
    // as an index into kFolders.
    if (picture.empty()) {
        return picture;
    }
    const int k = doorPicture(pViewParam->doorOpen);
    if (k >= 0) {
        static const char* const kFolders[3] = {"%s%s//%s//color//door//top//d%d.meg",
                                                "%s%s//%s//color//door//left//d%d.meg",
                                                "%s%s//%s//color//door//right//d%d.meg"};
        const cv::Mat door = AvmReadCarPicture(AvmCarFile(kFolders[view], k));
        if (door.empty()) {
            AVM_LOGE("---------load_textureLR door,load failed!");
        } else {
            // carDoorsOffset holds six rows per view: left from 0, right from 6, top from 12. View
            // 2 with door picture 3 uses row 9, entries 36 and 37.
            const int row = (view == 0 ? 12 : view == 1 ? 0 : 6) + k;
            AvmPasteDoor(picture, door, carDoorsOffset[4 * row], carDoorsOffset[4 * row + 1]);
        }
    }
    // Lights are pasted after the door, so they stay on top of it.
    if (view != 0 && lightPhase == 1) {
        pasteLight(picture, view - 1);
    }
    return picture;
}

int load_texture_top(int texture) {
    return uploaded(texture, AvmComposeTop());
}

int load_texture_top2(int texture) {
    return uploaded(texture, AvmReadCarPicture(topPath("top.meg")));
}

int load_textureLR(int side, int wheelFrame, int lightPhase, int texture) {
    return uploaded(texture, AvmComposeSide(side, wheelFrame, lightPhase));
}

int load_texture_doors(int view, int lightPhase, int texture) {
    return uploaded(texture, AvmComposeDoors(view, lightPhase));
}

int load_textureAll2(int texture, int index) {
    const cv::Mat picture = AvmReadCarPicture(AvmCarFile("%s%s%s/color/a/%d.meg", index));
    // An unreadable picture is not uploaded, yet the texture is returned all the same and keeps
    // its former content.
    AvmUploadPicture((GLuint)texture, picture);
    return texture;
}

int load_textureAll(int texture) {
    return load_textureAll2(texture, pViewParam->models[1].rotationIndex);
}

int resetCarModle() {
    ViewParam& p = *pViewParam;
    static const uint8_t kTwoByTwo[16] = {};
    for (int i = 0; i < kCarAngles; i++) {
        // Each angle has two slots. The even one only loses its loaded flag, while the odd one may
        // also give up its texture storage.
        p.anglePictureLoaded[2 * i] = 0;
        if (p.anglePictureLoaded[2 * i + 1] == 1) {
            if (p.newCarLayout == 1) {
                // Uploading 2 by 2 pixels releases the large picture but keeps the texture name
                // valid for the next load. It needs the GL context current on this thread.
                glBindTexture(GL_TEXTURE_2D, p.anglePictureTexture[2 * i + 1]);
                glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, kTwoByTwo);
            }
            p.anglePictureLoaded[2 * i + 1] = 0;
        }
    }
    return 0;
}
