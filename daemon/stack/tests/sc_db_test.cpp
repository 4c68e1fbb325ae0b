/*
 * Checks the link key database through its scDb calls and through the raw bytes of its file. Each
 * test gets its own directory, which HEADUNIT_ROOT points the database at, so that variable has to
 * be set before the first call. The file is a 4-byte version word followed by slots of 89 bytes,
 * and the sizes and offsets in the tests follow from that. Some tests write the file directly to
 * present damage or another version, others block the change from outside and then compare the
 * file with its earlier bytes.
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "sc_db.h"

namespace {

// Only the LAP differs between test devices; UAP and NAP must match those in rec, which builds the
// record for the same device.
BdAddr addr(uint32_t lap) { return BdAddr{lap, 0x5A, 0x1234}; }

// The record is zeroed first because tests also use its raw bytes, and the unused rest of the name
// has to be the same each time. The valid field stays 0 here; the write sets it to 1.
ScDbRecord rec(uint32_t lap, uint8_t key_byte) {
    ScDbRecord r;
    memset(&r, 0, sizeof r);
    r.lap = lap;
    r.uap = 0x5A;
    r.nap = 0x1234;
    r.key_length = 16;
    memset(r.link_key, key_byte, sizeof r.link_key);
    snprintf(r.name, sizeof r.name, "phone-%x", lap);
    r.key_type = 4;
    return r;
}

class ScDb : public ::testing::Test {
protected:
    // Process number and counter together keep directories apart, both between tests in one run
    // and between runs at the same time.
    void SetUp() override {
        static int serial = 0;
        root_ = std::filesystem::temp_directory_path() /
                ("trelk_scdb_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
        std::filesystem::create_directories(root_ / "data/kvt");
        setenv("HEADUNIT_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        // An unfinished walk is closed before its directory is removed.
        scDbWalkClose();
        unsetenv("HEADUNIT_ROOT");
        std::filesystem::remove_all(root_);
    }
    std::filesystem::path db() const { return root_ / "data/kvt/sc_db.db"; }
    std::filesystem::path beside(const char *suffix) const { return root_ / ("data/kvt/sc_db.db" + std::string(suffix)); }
    // Reads the file past the database code. A missing file gives an empty string.
    std::string bytes() const {
        std::ifstream in(db(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    // Replaces the content directly, with no lock and no temporary file, to plant whatever a test
    // needs.
    void put(const std::string &b) const { std::ofstream(db(), std::ios::binary) << b; }
    void store(std::initializer_list<uint32_t> laps) const {
        for (uint32_t lap : laps) {
            BdAddr a = addr(lap);
            ScDbRecord r = rec(lap, 0x11);
            ASSERT_TRUE(scDbWrite(&a, &r));
        }
    }
    std::filesystem::path root_;
};

// Lists the LAPs in slot order, which lets tests see where a record was placed as well as whether
// it exists.
std::vector<uint32_t> walk() {
    std::vector<uint32_t> laps;
    ScDbRecord r;
    for (bool more = scDbReadFirst(&r); more; more = scDbReadNext(&r)) {
        laps.push_back(r.lap);
    }
    return laps;
}

TEST_F(ScDb, file_is_version_word_then_whole_slots_owner_only) {
    for (uint32_t lap = 1; lap <= 3; ++lap) {
        BdAddr a = addr(lap);
        ScDbRecord r = rec(lap, 0x11);
        ASSERT_TRUE(scDbWrite(&a, &r));
        // One, two and three records make 93, 182 and 271 bytes.
        EXPECT_EQ(bytes().size(), 4u + 89u * lap);
    }
    struct stat st;
    ASSERT_EQ(stat(db().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3}), walk());
}

TEST_F(ScDb, rewrite_replaces_in_place_and_freed_slot_is_reused) {
    for (uint32_t lap = 1; lap <= 3; ++lap) {
        BdAddr a = addr(lap);
        ScDbRecord r = rec(lap, 0x11);
        ASSERT_TRUE(scDbWrite(&a, &r));
    }
    BdAddr two = addr(2);
    ScDbRecord again = rec(2, 0x22);
    ASSERT_TRUE(scDbWrite(&two, &again));
    // The size is unchanged, so the second key replaced the first and did not add a slot.
    EXPECT_EQ(bytes().size(), 4u + 89u * 3);
    ScDbRecord got;
    ASSERT_TRUE(scDbRead(&two, &got));
    EXPECT_EQ(got.link_key[0], 0x22);
    EXPECT_EQ(got.valid, 1);

    scDbRemove(&two);
    EXPECT_FALSE(scDbRead(&two, &got));
    // Slot 2 starts at 4 + 89 = 93.
    EXPECT_EQ(bytes().substr(4 + 89, 89), std::string(89, '\0'));  // no key stays behind
    EXPECT_EQ((std::vector<uint32_t>{1, 3}), walk());

    BdAddr nine = addr(9);
    ScDbRecord r9 = rec(9, 0x99);
    ASSERT_TRUE(scDbWrite(&nine, &r9));
    EXPECT_EQ(bytes().size(), 4u + 89u * 3);
    // Record 9 stands between 1 and 3, in the slot that record 2 left; the file did not grow.
    EXPECT_EQ((std::vector<uint32_t>{1, 9, 3}), walk());
}

TEST_F(ScDb, wrong_version_reads_empty_and_next_write_recreates) {
    std::string old(4, '\0');
    old[0] = 0x02;  // 0xFFFF0002
    old[2] = old[3] = '\xff';
    ScDbRecord stale = rec(1, 0x11);
    old.append(reinterpret_cast<const char *>(&stale), 89);
    put(old);
    ScDbRecord got;
    BdAddr one = addr(1);
    EXPECT_FALSE(scDbRead(&one, &got));
    EXPECT_TRUE(walk().empty());

    BdAddr two = addr(2);
    ScDbRecord r2 = rec(2, 0x22);
    ASSERT_TRUE(scDbWrite(&two, &r2));
    // 93 bytes is one slot, so the record from the other version was dropped and not carried
    // along.
    EXPECT_EQ(bytes().size(), 4u + 89u);
    EXPECT_EQ(bytes().substr(0, 4), std::string("\x01\x00\xff\xff", 4));
    EXPECT_EQ((std::vector<uint32_t>{2}), walk());
}

// Fixes the layout byte for byte, as files already written depend on it. Within a slot: LAP at 0,
// UAP at 4, a zero byte, NAP at 6, valid at 8, key length at 9, key at 10, name at 26, class at
// 67, services at 71, trusted at 87 and key type at 88. Numbers are stored low byte first.
TEST_F(ScDb, record_bytes_sit_at_their_offsets) {
    ScDbRecord r;
    memset(&r, 0, sizeof r);
    r.lap = 0x00ABCDEF;
    r.uap = 0x5A;
    r.nap = 0x1234;
    r.key_length = 16;
    for (int i = 0; i < 16; ++i) {
        r.link_key[i] = static_cast<uint8_t>(0xA0 + i);
    }
    strcpy(r.name, "Car");
    r.cod = 0x005A020C;
    r.known_services[0] = 0x11223344;
    r.known_services[3] = 0x55667788;
    r.trusted = 1;
    r.key_type = 5;
    BdAddr a = {0x00ABCDEF, 0x5A, 0x1234};
    ASSERT_TRUE(scDbWrite(&a, &r));

    std::string want("\x01\x00\xff\xff", 4);
    // The explicit length keeps the zero bytes inside the literal. The ninth byte, valid, is 1
    // although the record was passed with 0.
    want += std::string("\xef\xcd\xab\x00" "\x5a" "\x00" "\x34\x12" "\x01" "\x10", 10);
    for (int i = 0; i < 16; ++i) {
        want += static_cast<char>(0xA0 + i);
    }
    // The name takes 41 bytes, 3 of text and 38 zeros.
    want += std::string("Car", 3) + std::string(38, '\0');
    want += std::string("\x0c\x02\x5a\x00", 4);
    want += std::string("\x44\x33\x22\x11", 4) + std::string(8, '\0') + std::string("\x88\x77\x66\x55", 4);
    want += std::string("\x01\x05", 2);
    ASSERT_EQ(want.size(), 4u + 89u);
    EXPECT_EQ(bytes(), want);
}

TEST_F(ScDb, truncated_last_record_ends_walk_and_next_write_repairs) {
    BdAddr one = addr(1);
    ScDbRecord r1 = rec(1, 0x11);
    ASSERT_TRUE(scDbWrite(&one, &r1));
    ScDbRecord r2 = rec(2, 0x22);
    std::string b = bytes();
    // 50 of 89 bytes leave a file of 143 bytes whose last slot is incomplete.
    b.append(reinterpret_cast<const char *>(&r2), 50);  // a write cut short
    put(b);

    EXPECT_EQ((std::vector<uint32_t>{1}), walk());
    BdAddr two = addr(2);
    ScDbRecord got;
    EXPECT_FALSE(scDbRead(&two, &got));

    ASSERT_TRUE(scDbWrite(&one, &r1));  // in place, the tail is cut
    EXPECT_EQ(bytes().size(), 4u + 89u);
    put(b);
    BdAddr three = addr(3);
    ScDbRecord r3 = rec(3, 0x33);
    // The new record goes where the incomplete one began, giving two whole slots, 182 bytes.
    ASSERT_TRUE(scDbWrite(&three, &r3));
    EXPECT_EQ(bytes().size(), 4u + 89u * 2);
    EXPECT_EQ((std::vector<uint32_t>{1, 3}), walk());
}

// A path that is not a regular file must be neither followed nor replaced, and opening the FIFO
// must not block for lack of another end, or the test would hang.
TEST_F(ScDb, a_link_or_fifo_planted_as_the_file_is_refused_and_left_alone) {
    std::filesystem::path target = root_ / "elsewhere";
    std::ofstream(target) << "keep";
    struct Plant {
        const char *name;
        void (*make)(const std::filesystem::path &db, const std::filesystem::path &target);
    } plants[] = {
        {"link", [](const std::filesystem::path &db, const std::filesystem::path &t) {
             std::filesystem::create_symlink(t, db);
         }},
        {"fifo", [](const std::filesystem::path &db, const std::filesystem::path &) {
             ASSERT_EQ(mkfifo(db.c_str(), 0666), 0);
         }},
    };
    for (const Plant &p : plants) {
        SCOPED_TRACE(p.name);
        // Removing a symbolic link takes away the link and leaves its target, so the text in the
        // target file survives between rows.
        std::filesystem::remove(db());
        p.make(db(), target);
        BdAddr one = addr(1);
        ScDbRecord r1 = rec(1, 0x11);
        errno = ENOENT;  // what an earlier call may have left
        EXPECT_FALSE(scDbWrite(&one, &r1));
        // ENOENT would mean that there is no file, and removing from a missing file counts as
        // success. A leftover value must not be taken for that.
        errno = ENOENT;
        EXPECT_FALSE(scDbRemove(&one));
        // symlink_status looks at the link itself; a check that followed it would find the regular
        // file behind it.
        EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(db())));
        std::ifstream in(target);
        std::string s;
        in >> s;
        EXPECT_EQ(s, "keep");
    }
}

// A data partition gone read-only or full: the change is refused, said so,
// and the file is as it was.
TEST_F(ScDb, changes_that_cannot_reach_the_disk_fail_and_leave_the_file) {
    struct Fault {
        const char *name;
        void (*make)(const std::filesystem::path &tmp);
        void (*undo)(const std::filesystem::path &tmp);
    } faults[] = {
        {"temporary file cannot be made",
         [](const std::filesystem::path &tmp) { std::filesystem::create_directories(tmp / "full"); },
         [](const std::filesystem::path &tmp) { std::filesystem::remove_all(tmp); }},
        {"file size limit",
         [](const std::filesystem::path &) {
             // Exceeding the limit raises SIGXFSZ, which by default ends the process; ignored, it
             // lets the write fail with an error. Only the soft limit is lowered to 100 bytes,
             // less than the 271 of three records, so it can be raised again afterwards.
             signal(SIGXFSZ, SIG_IGN);
             rlimit small = {100, RLIM_INFINITY};
             setrlimit(RLIMIT_FSIZE, &small);
         },
         [](const std::filesystem::path &) {
             rlimit none = {RLIM_INFINITY, RLIM_INFINITY};
             setrlimit(RLIMIT_FSIZE, &none);
         }},
    };
    for (const Fault &f : faults) {
        SCOPED_TRACE(f.name);
        std::filesystem::remove(db());
        store({1, 2, 3});
        const std::string before = bytes();
        BdAddr two = addr(2), nine = addr(9);
        ScDbRecord r9 = rec(9, 0x99), got;

        f.make(beside(".tmp"));
        EXPECT_FALSE(scDbRemove(&two));
        EXPECT_FALSE(scDbWrite(&nine, &r9));
        f.undo(beside(".tmp"));
        EXPECT_EQ(bytes(), before);
        EXPECT_TRUE(scDbRead(&two, &got)) << "the key is still answered, so the removal must not say done";
        EXPECT_FALSE(std::filesystem::exists(beside(".tmp")));

        // With the fault gone the same removal has to work, so the failed attempts left nothing
        // behind that blocks it.
        EXPECT_TRUE(scDbRemove(&two));
        EXPECT_FALSE(scDbRead(&two, &got));
    }
    BdAddr absent = addr(7);
    EXPECT_TRUE(scDbRemove(&absent)) << "nothing of it is stored";
    std::filesystem::remove(db());
    EXPECT_TRUE(scDbRemove(&absent));
}

TEST_F(ScDb, a_change_replaces_the_file_so_an_open_reader_keeps_the_old_one_whole) {
    store({1, 2});
    const std::string before = bytes();
    // The descriptor is opened before the changes and stays with the old file, even after another
    // one has taken over the name.
    int held = open(db().c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    BdAddr two = addr(2);
    ScDbRecord again = rec(2, 0x22);
    ASSERT_TRUE(scDbWrite(&two, &again));
    ASSERT_TRUE(scDbRemove(&two));
    // One byte more than the old size is requested, so that growth of the old file would show as
    // well.
    std::string seen(before.size() + 1, '\0');
    ssize_t n = pread(held, seen.data(), seen.size(), 0);
    close(held);
    ASSERT_GE(n, 0);
    seen.resize(static_cast<size_t>(n));
    EXPECT_EQ(seen, before) << "the old file was written in place";
    EXPECT_EQ(walk(), std::vector<uint32_t>{1});
    EXPECT_FALSE(std::filesystem::exists(beside(".tmp")));
    struct stat st;
    ASSERT_EQ(stat(db().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Content that cannot be recognised is moved to .bad before a new file is started. A whole version
// word with another number is recognised, and that file is replaced without a copy.
TEST_F(ScDb, a_damaged_file_is_kept_aside_and_another_version_is_replaced) {
    const ScDbRecord stale = rec(1, 0x11);
    const std::string slot(reinterpret_cast<const char *>(&stale), 89);
    struct Row {
        const char *name;
        std::string old;
        bool kept;
    } rows[] = {
        {"cut inside its version word", std::string("\x01\x00\xff", 3), true},
        {"zeroed version word", std::string(4, '\0') + slot, true},
        {"not a key file", "[CONFIGURE]\nbdaddr=112233445566\n", true},
        {"another version", std::string("\x02\x00\xff\xff", 4) + slot, false},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.name);
        // Clears the copy kept for the previous row, which would otherwise pass for this one's.
        std::filesystem::remove(beside(".bad"));
        put(r.old);
        BdAddr two = addr(2);
        ScDbRecord r2 = rec(2, 0x22);
        ASSERT_TRUE(scDbWrite(&two, &r2));
        EXPECT_EQ(bytes().substr(0, 4), std::string("\x01\x00\xff\xff", 4));
        EXPECT_EQ(walk(), std::vector<uint32_t>{2});
        ASSERT_EQ(std::filesystem::exists(beside(".bad")), r.kept);
        if (r.kept) {
            std::ifstream in(beside(".bad"), std::ios::binary);
            std::stringstream ss;
            ss << in.rdbuf();
            EXPECT_EQ(ss.str(), r.old);
        }
    }
}

// Changes have to give up while another holder has the lock; waiting for it would hang this test,
// as the holder is the test itself.
TEST_F(ScDb, a_second_writer_holding_the_lock_keeps_changes_out) {
    store({1});
    const std::string before = bytes();
    // Opened without O_CREAT, so the lock file has to exist already from the first write.
    int other = open(beside(".lock").c_str(), O_RDWR);
    ASSERT_GE(other, 0);
    // A flock lock belongs to the open file description, so this one shuts out the database's own
    // descriptor even within the same process.
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    BdAddr one = addr(1), two = addr(2);
    ScDbRecord r2 = rec(2, 0x22);
    EXPECT_FALSE(scDbWrite(&two, &r2));
    EXPECT_FALSE(scDbRemove(&one));
    EXPECT_EQ(bytes(), before);
    // Closing the descriptor releases the lock.
    close(other);
    EXPECT_TRUE(scDbWrite(&two, &r2));
    EXPECT_TRUE(scDbRemove(&one));
    EXPECT_EQ(walk(), std::vector<uint32_t>{2});
}

}  // namespace
