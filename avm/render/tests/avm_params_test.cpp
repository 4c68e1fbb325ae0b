/*
 * Checks how camera calibration is loaded from and saved to three places, against files written by
 * a separate Python script. The fixture makes a full, a short and a corrupt file for each place
 * once, and the tests lay them out in an AvmTestRoot of their own. Loading fills the working
 * camera arrays and a block of ten integers, while saving starts from the fresh arrays. These
 * arrays are global, so tests put known values or sentinels into them before a call. A file's seed
 * is its place index plus one, so the values found afterwards tell which copy was used.
 */
#include "AvmGlobals.h"
#include "CameraParams.h"
#include "ViewParam.h"
#include "avm_test_root.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>

#include <map>

namespace {

// Listed in the order loading prefers them, so the index is also the priority. POSIX treats the
// doubled slash in the last path as a single one.
const char* const kPlaces[3] = {"/sdcard/avm/params.bin", "/sdcard/.avm/params.bin", "/data/files//common/params.bin"};

// The values the writer script puts into a file of the given seed.
double scriptDouble(int seed, int i) {
    return seed * 1000 + i * 0.5 + 0.25;
}
// Only entries 0, 1, 4 and 8 depend on the seed. The index must be 0 to 9, as it is not checked.
int32_t scriptInt(int seed, int i) {
    const int32_t v[10] = {seed * 10 + 1, seed * 5 + 1, 57, 85, seed % 5, 0, 440, 7, seed % 2, 9};
    return v[i];
}

std::vector<unsigned char> scriptFile(int seed, const char* kind) {
    // The process id keeps test runs going on at the same time from sharing a file.
    std::string out = "/tmp/avm_params_" + std::to_string(getpid()) + "_" + kind + std::to_string(seed);
    std::string cmd = std::string("python3 ") + AVM_PARAMS_WRITER + " " + out + " " + std::to_string(seed) + " " + kind;
    // An ASSERT cannot be used in a function that returns a value, so a failing script is recorded
    // here and the function goes on.
    EXPECT_EQ(system(cmd.c_str()), 0) << cmd;
    std::ifstream in(out, std::ios::binary);
    std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)), {});
    remove(out.c_str());
    return bytes;
}

// Every double of a calibration set in file order.
double* setValue(std::vector<cv::Matx33d>& K, std::vector<cv::Vec4d>& D, std::vector<cv::Vec3d>& om,
                 std::vector<cv::Vec3d>& T, int i) {
    // Four cameras give 36 matrix values, 16 distortion values, 12 in om and 12 in T, 76 in total.
    // Each condition subtracts the part already passed, so i = 50 becomes 14 and lands on D[3][2].
    // The index must be 0 to 75.
    if (i < 36) return &K[i / 9].val[i % 9];
    if ((i -= 36) < 16) return &D[i / 4][i % 4];
    if ((i -= 16) < 12) return &om[i / 3][i % 3];
    i -= 12;
    return &T[i / 3][i % 3];
}
// The set that loading fills and that a save also brings up to date.
double* working(int i) {
    return setValue(f_intrinsic_matrixArray, f_distortion_coeffsArray, f_omc, f_Tc, i);
}
// The set that saving takes its values from.
double* fresh(int i) {
    return setValue(m_intrinsic_matrixArray, distortion_coeffsArray, omc, Tc, i);
}

// The script's doubles start above 1000 and its integers never reach 4242 for seeds 1 to 3, so a
// sentinel still in place proves that nothing was written there.
constexpr double kSentinel = -7.5;
constexpr int32_t kSentinelInt = 4242;

void fillWorkingSentinel(int32_t* block) {
    for (int i = 0; i < 76; i++) {
        *working(i) = kSentinel;
    }
    for (int i = 0; i < 10; i++) {
        block[i] = kSentinelInt;
    }
}

// The order matters because the load test casts the numbers 0 to 3 to these states.
enum State { ABSENT, FULL, SHORT, CORRUPT };

class AvmParams : public ::testing::Test {
protected:
    // Runs once for the suite, since each file needs its own Python process. Each place gets a
    // different kind of corruption.
    static void SetUpTestSuite() {
        const char* corrupt[3] = {"nan", "focal", "block"};
        for (int place = 0; place < 3; place++) {
            files()[{place, FULL}] = scriptFile(place + 1, "full");
            files()[{place, SHORT}] = scriptFile(place + 1, "short");
            files()[{place, CORRUPT}] = scriptFile(place + 1, corrupt[place]);
        }
    }
    // A static inside the function is built on first use and shared by the suite. The key is the
    // place index and the state.
    static std::map<std::pair<int, int>, std::vector<unsigned char>>& files() {
        static std::map<std::pair<int, int>, std::vector<unsigned char>> f;
        return f;
    }
};

TEST_F(AvmParams, load_takes_the_first_whole_sound_copy_in_place_order) {
    // 76 doubles and 10 integers make 608 + 40 = 648 bytes. The short file stops after three
    // integers, at 608 + 12 = 620.
    ASSERT_EQ((files()[{0, FULL}].size()), 648u);
    ASSERT_EQ((files()[{0, SHORT}].size()), 620u);
    for (int combo = 0; combo < 64; combo++) {
        // The combination is read as three base-4 digits, one per place. 27 gives CORRUPT, SHORT
        // and FULL, so the full copy in the last place must win with seed 3.
        const State states[3] = {State(combo % 4), State(combo / 4 % 4), State(combo / 16)};
        SCOPED_TRACE("states " + std::to_string(states[0]) + std::to_string(states[1]) + std::to_string(states[2]));
        AvmTestRoot root;
        for (int place = 0; place < 3; place++) {
            if (states[place] != ABSENT) {
                root.write(kPlaces[place], files()[{place, states[place]}]);
            }
        }
        int32_t block[10];
        fillWorkingSentinel(block);
        int32_t result = loadParams(block);

        int fullAt = -1, shortAt = -1;
        // Counting down leaves the lowest place in each variable. A full copy is preferred even
        // when a short one lies in an earlier place.
        for (int place = 2; place >= 0; place--) {
            if (states[place] == FULL) fullAt = place;
            if (states[place] == SHORT) shortAt = place;
        }
        if (fullAt >= 0) {
            EXPECT_EQ(result, 1);
            for (int i = 0; i < 76; i++) ASSERT_EQ(*working(i), scriptDouble(fullAt + 1, i)) << i;
            for (int i = 0; i < 10; i++) ASSERT_EQ(block[i], scriptInt(fullAt + 1, i)) << i;
        } else if (shortAt >= 0) {
            // the cameras and the first three block values of the short copy
            EXPECT_EQ(result, 0);
            for (int i = 0; i < 76; i++) ASSERT_EQ(*working(i), scriptDouble(shortAt + 1, i)) << i;
            for (int i = 0; i < 10; i++) ASSERT_EQ(block[i], i < 3 ? scriptInt(shortAt + 1, i) : kSentinelInt) << i;
        } else {
            EXPECT_EQ(result, 0);
            for (int i = 0; i < 76; i++) ASSERT_EQ(*working(i), kSentinel) << i;
            for (int i = 0; i < 10; i++) ASSERT_EQ(block[i], kSentinelInt) << i;
        }
        // Loading must not alter the files, and this includes the short and corrupt ones it passes
        // over.
        for (int place = 0; place < 3; place++) {
            if (states[place] != ABSENT) {
                EXPECT_EQ(root.read(kPlaces[place]), (files()[{place, states[place]}])) << "place " << place;
            }
        }
    }
}

TEST_F(AvmParams, a_copy_marked_nominal_is_no_calibration) {
    // A marked file is a full one with the marker bytes added at the end, so the calibration
    // values in it are unchanged.
    auto marked = [](int place) {
        std::vector<unsigned char> b = files()[{place, FULL}];
        b.insert(b.end(), kNominalParamsMarker, kNominalParamsMarker + sizeof(kNominalParamsMarker));
        return b;
    };
    struct Case {
        const char* what;
        bool markedFirst, realHidden;
        int32_t result;
        int valuesOf;  // seed of the place whose values are in force
    };
    // A marked copy alone still supplies its cameras and whole block, but the result is 0. An
    // unmarked copy in a later place is preferred to it, so the second case ends with the values
    // of seed 2.
    const Case cases[] = {
        {"only a marked copy", true, false, 0, 1},
        {"a marked copy before a real one", true, true, 1, 2},
        {"the same copy unmarked", false, false, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        AvmTestRoot root;
        root.write(kPlaces[0], c.markedFirst ? marked(0) : files()[{0, FULL}]);
        if (c.realHidden) {
            root.write(kPlaces[1], files()[{1, FULL}]);
        }
        int32_t block[10];
        fillWorkingSentinel(block);
        EXPECT_EQ(loadParams(block), c.result);
        for (int i = 0; i < 76; i++) ASSERT_EQ(*working(i), scriptDouble(c.valuesOf, i)) << i;
        for (int i = 0; i < 10; i++) ASSERT_EQ(block[i], scriptInt(c.valuesOf, i)) << i;
    }

    // only the save after a nominal fresh set marks its copies
    AvmTestRoot root;
    int32_t block[10];
    for (int i = 0; i < 76; i++) *fresh(i) = scriptDouble(1, i);
    for (int i = 0; i < 10; i++) block[i] = scriptInt(1, i);
    AvmMarkFreshSetNominal();
    saveParams(block, 1);
    for (const char* place : kPlaces) EXPECT_EQ(root.read(place), marked(0)) << place;
    // The mark applies to one save only, so the same call again writes plain files.
    saveParams(block, 1);
    for (const char* place : kPlaces) EXPECT_EQ(root.read(place), (files()[{0, FULL}])) << place;
}

TEST_F(AvmParams, save_writes_the_script_layout_to_every_place_and_makes_the_fresh_set_work) {
    AvmTestRoot root;
    int32_t block[10];
    for (int i = 0; i < 76; i++) *fresh(i) = scriptDouble(2, i);
    for (int i = 0; i < 10; i++) block[i] = scriptInt(2, i);
    fillWorkingSentinel(block);
    // fillWorkingSentinel overwrites the block as well, so its values have to be set again before
    // saving.
    for (int i = 0; i < 10; i++) block[i] = scriptInt(2, i);
    saveParams(block, 1);
    const std::vector<unsigned char> want = files()[{1, FULL}];
    for (const char* place : kPlaces) {
        EXPECT_EQ(root.read(place), want) << place;
        EXPECT_FALSE(root.exists(std::string(place) + ".tmp"));
    }
    for (int i = 0; i < 76; i++) ASSERT_EQ(*working(i), scriptDouble(2, i)) << i;
}

TEST_F(AvmParams, save_without_all_copies_leaves_the_hidden_copy) {
    struct Case {
        bool hiddenDirBefore;
        bool oldHiddenCopy;
    };
    // With 0 as second argument the hidden folder is made if needed, but the copy in it is neither
    // created nor replaced. An older copy there keeps its seed 1 values while the other two places
    // get seed 3.
    for (Case c : {Case{false, false}, Case{true, true}}) {
        AvmTestRoot root;
        if (c.hiddenDirBefore) {
            std::filesystem::create_directories(root.path("/sdcard/.avm"));
        }
        if (c.oldHiddenCopy) {
            root.write(kPlaces[1], files()[{0, FULL}]);
        }
        int32_t block[10];
        for (int i = 0; i < 76; i++) *fresh(i) = scriptDouble(3, i);
        for (int i = 0; i < 10; i++) block[i] = scriptInt(3, i);
        saveParams(block, 0);
        EXPECT_EQ(root.read(kPlaces[0]), (files()[{2, FULL}]));
        EXPECT_EQ(root.read(kPlaces[2]), (files()[{2, FULL}]));
        EXPECT_TRUE(std::filesystem::is_directory(root.path("/sdcard/.avm")));
        EXPECT_EQ(root.exists(kPlaces[1]), c.oldHiddenCopy);
        if (c.oldHiddenCopy) {
            EXPECT_EQ(root.read(kPlaces[1]), (files()[{0, FULL}]));
        }
    }
}

TEST_F(AvmParams, a_write_that_fails_midway_keeps_the_old_copies) {
    AvmTestRoot root;
    for (int place = 0; place < 3; place++) {
        // The old copies are 648 bytes long, so they have to be written before the size limit is
        // lowered.
        root.write(kPlaces[place], files()[{place, FULL}]);
    }
    int32_t block[10];
    for (int i = 0; i < 76; i++) *fresh(i) = scriptDouble(3, i);
    for (int i = 0; i < 10; i++) block[i] = scriptInt(3, i);
    // files may grow to 100 bytes only: every write stops part-way
    struct rlimit old;
    getrlimit(RLIMIT_FSIZE, &old);
    // Going over the limit raises SIGXFSZ, whose default action ends the process. When it is
    // ignored, the write fails with an error that the code can handle.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // Only the soft limit is lowered, because an unprivileged process could not raise the hard
    // limit again.
    small.rlim_cur = 100;
    setrlimit(RLIMIT_FSIZE, &small);
    saveParams(block, 1);
    // Restored before the checks, since the limit covers the whole process and later tests write
    // larger files.
    setrlimit(RLIMIT_FSIZE, &old);
    for (int place = 0; place < 3; place++) {
        EXPECT_EQ(root.read(kPlaces[place]), (files()[{place, FULL}])) << place;
        EXPECT_FALSE(root.exists(std::string(kPlaces[place]) + ".tmp"));
    }
}

TEST_F(AvmParams, hostile_files_and_missing_block_never_crash) {
    AvmTestRoot root;
    // a directory in the first place, an empty file in the second, noise in the third
    std::filesystem::create_directories(root.path(kPlaces[0]));
    root.write(kPlaces[1], {});
    std::vector<unsigned char> noise(5000);
    // The cast keeps the low 8 bits, so the noise is the same on each run: i = 2 gives 269, stored
    // as 13.
    for (size_t i = 0; i < noise.size(); i++) noise[i] = (unsigned char)(i * 131 + 7);
    root.write(kPlaces[2], noise);
    int32_t block[10];
    fillWorkingSentinel(block);
    EXPECT_EQ(loadParams(block), 0);
    EXPECT_EQ(loadParams(nullptr), 0);
    saveParams(nullptr, 1);

    // The pointer is global, so it is put back for the tests that follow. EXPECT does not leave
    // the function on failure, so the restoring line is still reached.
    ViewParam* saved = pViewParam;
    pViewParam = nullptr;
    EXPECT_EQ(loadParams(block), 0);
    saveParams(block, 1);
    pViewParam = saved;
}

}  // namespace
