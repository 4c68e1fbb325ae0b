// Car packages written by the tools' package writer: the record limits, the
// folders a name makes, names that would leave the car folders, installs that
// fail part way, and the selection of an installed car.
#include "AvmCarPackage.h"
#include "AvmCarPictures.h"
#include "AvmGeometry.h"
#include "ViewParam.h"
#include "avm_test_root.h"

#include <CarPackageWriter.h>

#include <gtest/gtest.h>

extern "C" const char* __asan_default_options() {
    return "detect_leaks=0";
}

namespace {

namespace fs = std::filesystem;

// Relative to the test root. The trailing slash matters because names are appended to it directly.
const std::string kUnpack = "/data/files/.tmp/";

// The end marker keeps the record's default value. Tests that need a broken package overwrite one
// of its bytes afterwards.
CarPackageRecord record(const std::string& name, size_t size, uint8_t fill = 0x5A) {
    CarPackageRecord r;
    r.name = name;
    r.data.assign(size, fill);
    return r;
}

// The records of a complete car: its geometry file and last wheel picture.
std::vector<CarPackageRecord> completeCar(const std::string& name, uint8_t fill = 0x5A) {
    // Names use backslashes, which the unpacker turns into folders. The first two records are what
    // makes a car complete, and their sizes lie well above the limits tested below. The top
    // picture is optional.
    return {record(name + "\\params.bin", 3808, fill), record(name + "\\tires\\right_30\\f5.meg", 600, fill),
            record(name + "\\color\\top\\top0000.meg", 100, fill)};
}

// Every file under the root, relative to it.
std::set<std::string> filesUnder(const AvmTestRoot& root) {
    // Cutting off the root leaves paths that start with a slash. Folders are not listed, so two
    // sets compare files only.
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root.dir)) {
        if (e.is_regular_file()) {
            out.insert(e.path().string().substr(root.dir.size()));
        }
    }
    return out;
}

class AvmPackage : public ::testing::Test {
protected:
    void SetUp() override {
        pViewParam->areaLength = 523, pViewParam->areaWidth = 190;
        // unpack() calls UnpackFiles directly, so the target folder is made here beforehand.
        fs::create_directories(root.path(kUnpack));
    }
    // Unpacks records into the unpack folder; the package lies in common/.
    int unpack(const std::vector<CarPackageRecord>& records) {
        root.write("/data/files/common/p.car", CarPackageBytes(records));
        return UnpackFiles(root.path("/data/files/common/p.car").c_str(), root.path(kUnpack).c_str());
    }
    // Stores the package in common/, where a bare name is looked up, and then calls AvmSetCar in
    // its install mode, 1.
    int install(const std::string& name, const std::vector<CarPackageRecord>& records) {
        root.write("/data/files/common/" + name, CarPackageBytes(records));
        return AvmSetCar(name.c_str(), 1);
    }
    AvmTestRoot root;
};

TEST_F(AvmPackage, record_limits_and_the_end_of_the_package) {
    struct Case {
        const char* what;
        std::vector<CarPackageRecord> records;
        int result;
    };
    CarPackageRecord badMarker = record("m.meg", 8);
    // The damaged record comes second in its package, so a sound record before it must not turn
    // the result into a success.
    badMarker.marker[3] = 0x45;
    // The prefix and extension add 6 characters to the run of n, so 250 gives a name of 256 and
    // 251 gives 257. Name and data limits are both tested at the last accepted size and one above
    // it.
    const Case cases[] = {
        {"name of 256", {record("d\\" + std::string(250, 'n') + ".meg", 4)}, 1},
        {"name of 257", {record("d\\" + std::string(251, 'n') + ".meg", 4)}, -4},
        {"data of 0xFFFFC", {record("big.meg", 0xFFFFC)}, 1},
        {"data of 0xFFFFD", {record("big.meg", 0xFFFFD)}, -4},
        {"wrong end marker", {record("a.meg", 8), badMarker}, -4},
        {"empty package", {}, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unpack(c.records), c.result) << c.what;
    }
    EXPECT_EQ(root.read(kUnpack + "d/" + std::string(250, 'n') + ".meg").size(), 4u);
    // The oversized package used this same name after the accepted one. Finding the accepted size
    // shows that the refused record did not replace the file.
    EXPECT_EQ(root.read(kUnpack + "big.meg").size(), 0xFFFFCu);
    // A package that cannot be found gives -2, apart from the -4 for a malformed one.
    EXPECT_EQ(UnpackFiles(root.path("/data/files/common/none.car").c_str(), root.path(kUnpack).c_str()), -2);
}

TEST_F(AvmPackage, a_package_cut_inside_a_record_is_refused) {
    const std::vector<uint8_t> whole = CarPackageBytes({record("a.meg", 10), record("b.meg", 10)});
    // A record is a 4-byte field, the name, a 4-byte field, the data and a 4-byte end marker, here
    // 27 bytes. The cuts fall in the second record's first field at 29, in its name at 34, in its
    // data size at 38, and one byte before the end of its marker.
    const size_t first = 4 + 5 + 4 + 10 + 4;
    for (size_t cut : {first + 2, first + 4 + 3, first + 4 + 5 + 2, whole.size() - 1}) {
        root.write("/data/files/common/cut.car", std::vector<uint8_t>(whole.begin(), whole.begin() + (long)cut));
        EXPECT_EQ(UnpackFiles(root.path("/data/files/common/cut.car").c_str(), root.path(kUnpack).c_str()), -4)
            << "cut at " << cut;
    }
    root.write("/data/files/common/cut.car", std::vector<uint8_t>(whole.begin(), whole.begin() + (long)first));
    EXPECT_EQ(UnpackFiles(root.path("/data/files/common/cut.car").c_str(), root.path(kUnpack).c_str()), 1)
        << "a package ending right after a marker is whole";
}

TEST_F(AvmPackage, backslashes_make_folders_and_slashes_do_not) {
    EXPECT_EQ(unpack({record("a\\b\\c.meg", 3), record("x/y.meg", 3)}), 1);
    EXPECT_TRUE(fs::is_directory(root.path(kUnpack + "a")));
    EXPECT_TRUE(fs::is_directory(root.path(kUnpack + "a/b")));
    EXPECT_EQ(root.read(kUnpack + "a/b/c.meg").size(), 3u);
    // The package as a whole is still accepted, but a forward slash in a name creates no folder.
    EXPECT_FALSE(fs::exists(root.path(kUnpack + "x")));
}

TEST_F(AvmPackage, names_that_leave_the_folder_are_refused) {
    // The explicit length of 22 keeps the bytes behind the embedded NUL; built from a plain C
    // string, the name would be just "ok". A final ".." is refused even where the path would stay
    // inside the folder, and so is an empty name.
    const std::string names[] = {"..\\outside.meg",   "a\\..\\..\\outside.meg", "a/../../outside.meg",
                                 "/outside.meg",      "\\outside.meg",          "..",
                                 std::string("ok\0/../../outside.meg", 22), "a\\b\\..",
                                 ""};
    const std::set<std::string> before = filesUnder(root);
    for (const std::string& name : names) {
        EXPECT_EQ(unpack({record(name, 5)}), -4) << name;
    }
    std::set<std::string> after = filesUnder(root);
    // unpack() writes this package file itself, and it was not there when the first list was
    // taken.
    after.erase("/data/files/common/p.car");
    EXPECT_EQ(after, before);
    // a ".." inside a name part is an ordinary name
    EXPECT_EQ(unpack({record("a..b.meg", 5)}), 1);
    // the host's car names are held to the same rule
    for (const char* car : {"../x.car", "..\\x.car", "a\\..\\..\\x.car"}) {
        EXPECT_EQ(AvmSetCar(car, 1), -1) << car;
    }
    // In mode 0 the name must be that of a single installed folder, so separators, "..", and an
    // empty name give -5, the same answer as for a car that is not installed.
    for (const char* car : {"..", "../common", "a/b", "a\\b", "", "/abs"}) {
        EXPECT_EQ(AvmSetCar(car, 0), -5) << car;
    }
}

TEST_F(AvmPackage, install_by_name_or_path_and_the_limits_of_a_complete_car) {
    EXPECT_EQ(install("x.car", completeCar("x")), 1);
    EXPECT_EQ(root.read(kUnpack + "x/params.bin").size(), 3808u);
    EXPECT_STREQ(pViewParam->carName, "") << "installing does not select";
    // an absolute path names the package itself
    root.write("/sdcard/y.bin", CarPackageBytes(completeCar("y")));
    EXPECT_EQ(AvmSetCar("/sdcard/y.bin", 1), 1);
    EXPECT_TRUE(root.exists(kUnpack + "y/tires/right_30/f5.meg"));
    EXPECT_EQ(AvmSetCar("/sdcard/none.bin", 1), -1);
    EXPECT_EQ(AvmSetCar("none.car", 1), -1);

    struct Case {
        const char* what;
        size_t params, wheel;  // 0: missing
        int result;
    };
    // The geometry file must be larger than 1024 bytes and the wheel picture larger than 512. The
    // first row holds the smallest sizes accepted, and the last two rows are one byte below them.
    const Case cases[] = {
        {"whole", 1025, 513, 1},          {"no geometry file", 0, 600, -4}, {"no wheel picture", 3808, 0, -4},
        {"short geometry", 1024, 600, -4}, {"short wheel", 3808, 512, -4},
    };
    for (const Case& c : cases) {
        std::vector<CarPackageRecord> records = {record("z\\color\\top\\top.meg", 10)};
        if (c.params > 0) {
            records.push_back(record("z\\params.bin", c.params));
        }
        if (c.wheel > 0) {
            records.push_back(record("z\\tires\\right_30\\f5.meg", c.wheel));
        }
        // Without this, files of the case before could complete a car whose own package lacks
        // them.
        fs::remove_all(root.path(kUnpack + "z"));
        EXPECT_EQ(install("z.car", records), c.result) << c.what;
        // install and selection agree on what a complete car is
        EXPECT_EQ(AvmSetCar("z", 0), c.result == 1 ? 1 : -5) << c.what;
        EXPECT_EQ(root.exists(kUnpack + "z"), c.result == 1) << c.what << ": half-installed car left";
    }
}

TEST_F(AvmPackage, a_failed_install_leaves_the_installed_car_as_it_was) {
    // The fill bytes 0x11, 0x22 and 0x33 tell which of the installs a params.bin on disk came
    // from.
    ASSERT_EQ(install("x.car", completeCar("x", 0x11)), 1);
    const std::set<std::string> before = filesUnder(root);
    std::vector<CarPackageRecord> bad = completeCar("x", 0x22);
    // The broken record follows a complete car, so the failure comes when the new files have
    // already been read.
    bad.push_back(record("x\\extra.meg", 5));
    bad.back().marker[0] = 0;
    EXPECT_EQ(install("x.car", bad), -4);
    std::vector<CarPackageRecord> slip = completeCar("x", 0x22);
    // The first ".." cancels x and the other two climb above the folder being unpacked into.
    slip.push_back(record("x\\..\\..\\..\\escape.meg", 5));
    EXPECT_EQ(install("x.car", slip), -4);
    std::set<std::string> after = filesUnder(root);
    after.erase("/data/files/common/x.car");
    std::set<std::string> expected = before;
    expected.erase("/data/files/common/x.car");
    EXPECT_EQ(after, expected);
    EXPECT_EQ(root.read(kUnpack + "x/params.bin")[0], 0x11);
    // a good package replaces the car whole
    std::vector<CarPackageRecord> next = completeCar("x", 0x33);
    // Index 2 is the optional top picture. The car stays complete without it, while merging new
    // files over the old folder would leave the old picture behind.
    next.erase(next.begin() + 2);
    EXPECT_EQ(install("x.car", next), 1);
    EXPECT_EQ(root.read(kUnpack + "x/params.bin")[0], 0x33);
    EXPECT_FALSE(root.exists(kUnpack + "x/color/top/top0000.meg")) << "files of the old car stayed";
    for (const auto& e : fs::directory_iterator(root.path(kUnpack))) {
        // rfind with position 0 matches only at the start of the name, so this looks for entries
        // beginning with ".install".
        EXPECT_EQ(e.path().filename().string().rfind(".install", 0), std::string::npos) << "unpack folder left";
    }
}

TEST_F(AvmPackage, selection_modes_before_and_after_the_first_frame) {
    ASSERT_EQ(install("x.car", completeCar("x")), 1);
    // These lie outside the mode range and give -9 although the car is installed; 0 and 10 are
    // accepted further down.
    for (int mode : {11, -1, 1000}) {
        EXPECT_EQ(AvmSetCar("x", mode), -9) << mode;
    }
    ViewParam& p = *pViewParam;
    p.cmdFlag[77] = 1;
    p.sidePictureLoaded[3] = 1;
    p.currentAngleLoaded = 1;
    EXPECT_EQ(AvmSetCar("x", 6), 1);
    EXPECT_STREQ(p.carName, "x");
    EXPECT_EQ(p.carTopDirty, 1);
    EXPECT_EQ(p.sidePictureLoaded[3], 0);
    EXPECT_EQ(p.currentAngleLoaded, 0);
    EXPECT_EQ(p.newCarLayout, 0);
    EXPECT_EQ(p.preloadAngles, 1);
    // Each angle has two entries. Selecting in mode 6 marks both for the first 96 angles and
    // clears the rest.
    for (int i = 0; i < kCarAngles; i++) {
        EXPECT_EQ(p.anglePictureLoaded[2 * i], i < 96 ? 1 : 0) << i;
        EXPECT_EQ(p.anglePictureLoaded[2 * i + 1], i < 96 ? 1 : 0) << i;
    }
    EXPECT_EQ(AvmSetCar("x", 0), 1);
    EXPECT_EQ(p.preloadAngles, 0);
    // once frames are drawn the pictures are forgotten on the next frame
    p.firstFrameDrawn = 1;
    p.preloadAngles = 1;
    p.leftCarTexLoaded = p.doorTexLoaded = 1;
    p.flashCounter = 7;
    EXPECT_EQ(AvmSetCar("x", 10), 1);
    EXPECT_EQ(p.carResetPending, 1);
    EXPECT_EQ(p.preloadAngles, 1);
    // One sum checks that both loaded flags and the flash counter, which stood at 7, went back to
    // 0.
    EXPECT_EQ(p.leftCarTexLoaded + p.doorTexLoaded + p.flashCounter, 0);
    // a car that is not there keeps the one selected
    EXPECT_EQ(AvmSetCar("w", 0), -5);
    EXPECT_STREQ(p.carName, "x");
}

}  // namespace
