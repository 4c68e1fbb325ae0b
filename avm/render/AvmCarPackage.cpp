// Car packages: unpacking, installing through a temporary folder, and the
// selection of an installed car.
#include "AvmCarPackage.h"

#include "AvmCarPictures.h"
#include "AvmFiles.h"
#include "AvmGeometry.h"
#include "AvmJni.h"
#include "ViewParam.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <vector>

namespace {

constexpr uint8_t kMarker[4] = {0x11, 0x22, 0x33, 0x44};
// Must be at least kPackageDataMax + 4, because UnpackFiles reads a record's data and its marker
// into this buffer in one go.
constexpr size_t kRecordBuffer = 0x100000;

// Closes the file on every return path. unique_ptr does not call the deleter for a null pointer,
// so a failed fopen needs no special case.
struct FileCloser {
    void operator()(FILE* f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// READ_NOTHING is kept apart from READ_SHORT because the end of the file is a proper end only
// where a new record would begin.
enum ReadResult { READ_WHOLE, READ_NOTHING, READ_SHORT };

ReadResult readExactly(FILE* f, void* into, size_t n) {
    const size_t got = n == 0 ? 0 : fread(into, 1, n, f);
    if (got == n) {
        return READ_WHOLE;
    }
    return got == 0 ? READ_NOTHING : READ_SHORT;
}

// Lengths are stored with the lowest byte first, whatever the byte order of the machine: 10 01 00
// 00 in hex is 0x110, or 272. On failure *r tells the caller whether the file had ended or was
// cut.
bool readLength(FILE* f, uint32_t* n, ReadResult* r) {
    uint8_t b[4];
    *r = readExactly(f, b, 4);
    *n = (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    return *r == READ_WHOLE;
}

// Creates one level only, so the parent must exist. A failure is not reported here and shows when
// something is opened inside the directory.
void ensureDirectory(const std::string& dir) {
    if (access(dir.c_str(), F_OK) != 0) {
        mkdir(dir.c_str(), 0755);
    }
}

// Size of the file, or -1 when there is none.
long fileSize(const std::string& path) {
    struct stat st;
    // A directory or other special file under this name counts as missing too.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        return -1;
    }
    return (long)st.st_size;
}

std::string carFolder(const std::string& unpackDir, const std::string& car) {
    return unpackDir + "/" + car;
}

// The geometry file and the last wheel picture of the car in folder: their
// sizes, and whether both are there and whole. Install and selection hold a
// car to the same test.
bool carComplete(const std::string& folder, long* params, long* wheel) {
    *params = fileSize(folder + "//params.bin");
    *wheel = fileSize(folder + "//tires//right_30//f5.meg");
    return *params > kCarParamsMinSize && *wheel > kCarWheelMinSize;
}

// Moves every entry of from into to, replacing entries of the same name.
bool moveEntries(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    // All entries are listed before the first is moved, because renaming during the iteration
    // could make it skip or repeat entries.
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
        entries.push_back(it->path());
    }
    if (ec) {
        return false;
    }
    int n = 0;
    for (const fs::path& e : entries) {
        const fs::path target = fs::path(to) / e.filename();
        // The entry being replaced is set aside first: a directory cannot be renamed over one that
        // is not empty, and the old one can be put back if the move fails. It is parked in from,
        // which the caller deletes afterwards.
        const fs::path old = fs::path(from) / (".replaced-" + std::to_string(n++));
        // symlink_status looks at the link itself, so a link whose target is gone still counts as
        // an existing entry.
        const bool had = fs::exists(fs::symlink_status(target, ec));
        if (had) {
            fs::rename(target, old, ec);
            if (ec) {
                return false;
            }
        }
        fs::rename(e, target, ec);
        if (ec) {
            if (had) {
                // Only the entry in hand is put back; entries moved before it stay in their new
                // place.
                fs::rename(old, target, ec);
            }
            return false;
        }
        if (had) {
            fs::remove_all(old, ec);
        }
    }
    return true;
}

void removeTree(const std::string& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// Unpacks a package among the installed cars without selecting it; that takes a second AvmSetCar
// call with another mode. Gives 1 on success, -1 for a bad name or missing package, -2 when the
// package or the unpack folder cannot be opened or made, and -4 for a damaged or incomplete
// package or a failed move.
int32_t install(ViewParam& p, const std::string& car) {
    std::string path, package;
    if (!car.empty() && car[0] == '/') {
        path = AvmDevicePath(car.c_str());
        package = car.substr(car.rfind('/') + 1);
    } else {
        if (!AvmNameStaysInside(car)) {
            AVM_LOGE("---------loadcar %s failed!bad name.", car.c_str());
            return -1;
        }
        path = AvmFilesPath(("common//" + car).c_str());
        package = car;
    }
    // the car's folder is named by the package's name without its extension
    const std::string name = package.size() > 4 ? package.substr(0, package.size() - 4) : std::string();
    // The last four characters are dropped as the extension: "suv.pkg" gives "suv", while a name
    // of four characters or fewer gives an empty name and is refused here. The length test leaves
    // room for the terminator in carName.
    if (!AvmNameStaysInside(name) || name.find('/') != std::string::npos || name.size() >= sizeof(p.carName)) {
        AVM_LOGE("---------loadcar %s failed!bad name.", car.c_str());
        return -1;
    }
    if (access(path.c_str(), F_OK) != 0) {
        AVM_LOGE("---------loadcar %s failed!file not exist.", car.c_str());
        return -1;
    }
    const std::string unpackDir = AvmFilesPath("/.tmp/");
    ensureDirectory(unpackDir);
    // unpacked beside the installed cars and moved in only when whole, so a
    // failed install leaves no half-written car
    std::string temp = unpackDir + ".install-XXXXXX";
    // mkdtemp replaces the X's in the string itself, so temp holds the real folder name from here
    // on. Being inside unpackDir, the folder is on the same file system in the usual case, which
    // the later renames need.
    if (mkdtemp(&temp[0]) == nullptr) {
        AVM_LOGE("---------loadcar %s failed!no unpack folder.", car.c_str());
        return -2;
    }
    // The slash is required, since UnpackFiles joins destination and record name without a
    // separator.
    const int unpacked = UnpackFiles(path.c_str(), (temp + "/").c_str());
    if (unpacked != 1) {
        removeTree(temp);
        return unpacked;
    }
    long params = 0, wheel = 0;
    // The package has to contain a folder of its own name: "suv.pkg" must unpack to "suv". Checked
    // before the move, so an incomplete package leaves the installed car untouched.
    if (!carComplete(carFolder(temp, name), &params, &wheel)) {
        AVM_LOGE("---------loadcar failed! %s,%ld,%ld", name.c_str(), params, wheel);
        removeTree(temp);
        return -4;
    }
    const bool moved = moveEntries(temp, unpackDir);
    removeTree(temp);
    if (!moved) {
        AVM_LOGE("---------loadcar failed! %s,not moved into place", name.c_str());
        return -4;
    }
    return 1;
}

// Angle i owns the texture pair 2 * i and 2 * i + 1, for example 10 and 11 for angle 5. The second
// is filled only in the old layout with command flag 77 set.
void loadAnglesAtOnce(ViewParam& p, int count) {
    p.preloadAngles = 1;
    memset(p.anglePictureLoaded, 0, sizeof(p.anglePictureLoaded));
    for (int i = 0; i < count && i < kCarAngles; i++) {
        if (p.newCarLayout == 1) {
            load_textureAll2((int)p.anglePictureTexture[2 * i], i);
        } else {
            char path[600];
            snprintf(path, sizeof(path), "%s%s/%s/color/all/%d.meg", p.filesPath, ".tmp", p.carName, i);
            LoadTextureFunc(path, p.anglePictureTexture[2 * i], 1);
            if (p.cmdFlag[77] == 1) {
                snprintf(path, sizeof(path), "%s%s/%s/color/all/%d_xxxxx.meg", p.filesPath, ".tmp", p.carName, i);
                LoadTextureFunc(path, p.anglePictureTexture[2 * i + 1], 1);
                p.anglePictureLoaded[2 * i + 1] = 1;
            }
        }
        p.anglePictureLoaded[2 * i] = 1;
    }
}

int32_t select(ViewParam& p, const std::string& car, int32_t mode) {
    // a car is one folder right under .tmp/
    if (!AvmNameStaysInside(car) || car.find('/') != std::string::npos || car.size() >= sizeof(p.carName)) {
        AVM_LOGE("---------set car %s failed!car not exist.", car.c_str());
        return -5;
    }
    long params = 0, wheel = 0;
    const bool complete = carComplete(carFolder(AvmFilesPath(".tmp/"), car), &params, &wheel);
    AVM_LOGI("---------set car %s,%ld,%ld", car.c_str(), params, wheel);
    if (!complete) {
        AVM_LOGE("---------set car %s failed!car not exist.", car.c_str());
        return -5;
    }
    // The name is stored only after the checks, so a refused car leaves the current selection as
    // it was. It must precede the layout test, AvmCalScale and the angle loading, which find the
    // car's files through the view parameters.
    snprintf(p.carName, sizeof(p.carName), "%s", car.c_str());
    p.carTopDirty = 1;
    memset(p.sidePictureLoaded, 0, sizeof(p.sidePictureLoaded));
    p.currentAngleLoaded = 0;
    p.models[1].rotationStep = 1;
    p.newCarLayout = AvmFileExists(AvmCarFile("%s%s/%s/color/a/1.meg")) ? 1 : 0;
    p.commonTextureLoaded[7] = 0;
    AvmCalScale();
    // Before the first frame the mode decides whether angles are loaded right here. Afterwards the
    // mode has no effect, and this call only clears the loaded marks and requests a reset.
    if (p.firstFrameDrawn == 0) {
        if (mode == 0) {
            p.preloadAngles = 0;
        } else {
            // 24 angles for each mode step above 2: mode 2 loads none, mode 3 loads 24, and higher
            // modes stop at kCarAngles.
            loadAnglesAtOnce(p, (mode - 2) * 24);
        }
    } else {
        p.carResetPending = 1;
        memset(p.sidePictureLoaded, 0, sizeof(p.sidePictureLoaded));
        p.leftCarTexLoaded = 0;
        p.doorTexLoaded = 0;
        p.flashCounter = 0;
    }
    return 1;
}

}  // namespace

// Splits the name at both kinds of slash and refuses any part that is exactly "..": "a/../b"
// fails, while "a..b" passes. The backslash counts because UnpackFiles later turns it into a
// directory separator.
bool AvmNameStaysInside(const std::string& name) {
    // A zero byte is refused because c_str() would end the path there, so the name opened would
    // differ from the one checked.
    if (name.empty() || name.find('\0') != std::string::npos || name[0] == '/' || name[0] == '\\') {
        return false;
    }
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find_first_of("/\\", start);
        if (end == std::string::npos) {
            end = name.size();
        }
        if (name.compare(start, end - start, "..") == 0) {
            return false;
        }
        start = end + 1;
    }
    return true;
}

// A package is a plain run of records: name length, name, data length, data, marker. A 7-byte name
// with 100 bytes of data takes 4 + 7 + 4 + 100 + 4 = 119 bytes. Gives 1 when the file ends exactly
// between records, -2 when it cannot be opened and -4 for a bad record; files already written
// stay, and the caller has to remove them.
int UnpackFiles(const char* packagePath, const char* destination) {
    AVM_LOGI("load car:%s", packagePath);
    File f(fopen(packagePath, "rb"));
    if (!f) {
        AVM_LOGE("load car %s failed!can not open file.", packagePath);
        return -2;
    }
    fseek(f.get(), 0, SEEK_END);
    AVM_LOGI("load car:len:%ld", ftell(f.get()));
    fseek(f.get(), 0, SEEK_SET);
    std::vector<uint8_t> buffer(kRecordBuffer);
    const std::string dest = destination;
    for (;;) {
        uint32_t n = 0, m = 0;
        ReadResult r;
        if (!readLength(f.get(), &n, &r)) {
            if (r == READ_NOTHING) {
                AVM_LOGI("load car,read %s end!", packagePath);
                return 1;
            }
            AVM_LOGE("load car,%s cut short.", packagePath);
            return -4;
        }
        // The length comes from the file, so it is bounded before memory is allocated for the
        // name.
        if (n > kPackageNameMax) {
            return -4;
        }
        std::string name(n, '\0');
        // a package cut inside a record is a bad record, not an end
        if (readExactly(f.get(), &name[0], n) != READ_WHOLE || !readLength(f.get(), &m, &r)) {
            AVM_LOGE("load car,%s cut short.", packagePath);
            return -4;
        }
        if (m > kPackageDataMax) {
            return -4;
        }
        if (readExactly(f.get(), buffer.data(), m + 4) != READ_WHOLE) {
            AVM_LOGE("load car,%s cut short.", packagePath);
            return -4;
        }
        if (memcmp(buffer.data() + m, kMarker, 4) != 0) {
            AVM_LOGE("load car,%s crc error.", name.c_str());
            return -4;
        }
        // names that reach outside the destination wrote anywhere
        if (!AvmNameStaysInside(name)) {
            AVM_LOGE("load car,%s bad name.", packagePath);
            return -4;
        }
        // Each backslash becomes a slash and the path before it is created, parents first:
        // "suv\tires\f5.meg" makes "suv", then "suv/tires". A forward slash already in the name
        // creates no directory.
        for (size_t i = 0; i < name.size(); i++) {
            if (name[i] == '\\') {
                name[i] = '/';
                ensureDirectory(dest + name.substr(0, i));
            }
        }
        File out(fopen((dest + name).c_str(), "wb"));
        if (!out || fwrite(buffer.data(), 1, m, out.get()) != m) {
            AVM_LOGE("load car,%s not written.", name.c_str());
        }
    }
}

int32_t AvmSetCar(const char* car, int32_t mode) {
    if (pViewParam == nullptr || car == nullptr) {
        return -9;
    }
    ViewParam& p = *pViewParam;
    AVM_LOGI("---------SetCar:%s,mode:%d", car, mode);
    int32_t result = -9;
    // Mode 1 installs, 0 and 2 to 10 select, and anything else leaves the result at -9.
    if (mode >= 0 && mode <= 10) {
        result = mode == 1 ? install(p, car) : select(p, car, mode);
    }
    AVM_LOGI("---------SetCar:out");
    return result;
}
