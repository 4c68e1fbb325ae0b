// The ptys, the data folder and the restart state shared across children.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "startup_steps.h"

namespace {

// Gives each test its own root with an empty data folder. HEADUNIT_ROOT points the start-up code
// there, and it has to be set before the code under test builds a path.
class StartupFiles : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/startup-files-XXXXXX";
        root_ = mkdtemp(tmpl);
        std::filesystem::create_directories(root_ + "/data");
        setenv("HEADUNIT_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("HEADUNIT_ROOT");
        std::filesystem::remove_all(root_);
    }
    std::string root_;
};

// Collects what a non-blocking descriptor delivers. Up to 50 reads are made, with 2 ms after an
// empty one, so silence costs about 100 ms and returns "". Once bytes have come, the first read
// without data ends the loop. A blocking descriptor would hang here.
std::string read_some(int fd) {
    char buf[256];
    std::string out;
    for (int tries = 0; tries < 50; ++tries) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
            continue;
        }
        if (!out.empty()) {
            break;
        }
        usleep(2000);
    }
    return out;
}

TEST_F(StartupFiles, pty_passes_bytes_unchanged_and_echoes_nothing) {
    std::string link = root_ + "/kvt";
    int master = open_ptms(link.c_str());
    ASSERT_GE(master, 0);

    char target[128] = "";
    // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
    ASSERT_GT(readlink(link.c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(std::string(target).rfind("/dev/pts/", 0), 0u) << target;
    struct stat st;
    // stat follows the link, so this is the mode of the pty slave itself.
    ASSERT_EQ(stat(link.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    int app = open(link.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(app, 0);
    // An event line with a name holding erase, kill and 0xFF bytes.
    const std::string event = std::string("\r\nMM car\x7f\x15\xff\r\n");
    // 0x7f and 0x15 are the usual erase and kill characters: a terminal left in line mode would
    // act on them instead of passing them on, and would turn "\r" into "\n".
    ASSERT_EQ(write(master, event.data(), event.size()), static_cast<ssize_t>(event.size()));
    EXPECT_EQ(read_some(app), event);

    const std::string command = "AT#CA\r";
    ASSERT_EQ(write(app, command.data(), command.size()), static_cast<ssize_t>(command.size()));
    EXPECT_EQ(read_some(master), command);  // no echo of the event line before it

    // Once the application has closed the slave, the daemon still reads
    // "nothing yet", not a hang-up.
    close(app);
    char byte;
    // On Linux a master gives EIO once no slave is open any more. EAGAIN means the read loop of
    // the daemon can simply carry on.
    EXPECT_EQ(read(master, &byte, 1), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(master);
}

TEST_F(StartupFiles, pty_link_that_cannot_be_made_gives_minus_3) {
    EXPECT_EQ(open_ptms((root_ + "/no-such-dir/kvt").c_str()), -3);
}

TEST_F(StartupFiles, data_folder_and_ini_made_with_modes_and_existing_ini_kept) {
    trelk_prepare_data_dir();
    struct stat st;
    ASSERT_EQ(stat((root_ + "/data/kvt").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // The full 0777 must come out whatever the umask; a plain mkdir under umask 022 would leave
    // 0755.
    EXPECT_EQ(st.st_mode & 0777, 0777u);
    ASSERT_EQ(stat((root_ + "/data/kvt/bt_conf.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_EQ(st.st_size, 0);

    std::ofstream(root_ + "/data/kvt/bt_conf.ini") << "[CONFIGURE]\nbaudrate=921600\n";
    // Narrowed on purpose, so the second run has to widen the mode again while keeping the
    // content.
    chmod((root_ + "/data/kvt/bt_conf.ini").c_str(), 0600);
    trelk_prepare_data_dir();
    ASSERT_EQ(stat((root_ + "/data/kvt/bt_conf.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);
    EXPECT_GT(st.st_size, 0);
}

// Anyone may write in the data folder: a planted link never passes the
// folder's modes on to the file it names.
TEST_F(StartupFiles, planted_ini_link_is_refused_and_its_target_keeps_its_mode) {
    std::string victim = root_ + "/victim";
    std::ofstream(victim) << "root only";
    chmod(victim.c_str(), 0600);
    std::filesystem::create_directories(root_ + "/data/kvt");
    ASSERT_EQ(symlink(victim.c_str(), (root_ + "/data/kvt/bt_conf.ini").c_str()), 0);
    trelk_prepare_data_dir();
    struct stat st;
    ASSERT_EQ(stat(victim.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // lstat looks at the link itself: it must still be there, neither followed nor replaced by a
    // file.
    ASSERT_EQ(lstat((root_ + "/data/kvt/bt_conf.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST(SharedState, restart_state_written_by_a_child_is_seen_by_the_supervisor) {
    // Must come before the fork: parent and child then share the same memory, while ordinary
    // globals would become separate copies.
    ASSERT_TRUE(trelk_map_shared_state());
    EXPECT_EQ(get_reboot(), 0);
    set_btdebug(1);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        set_reboot(TRELK_RESTART_BT_CLOSED);
        // Carries the answer back: the mute flag becomes 1 only if the child saw the debug value
        // set by the parent, so the check on it below covers both directions.
        set_a2dpmute(get_btdebug() == 1 ? 1 : 0);
        // Leaves without running the rest of the test program in the child.
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(get_reboot(), TRELK_RESTART_BT_CLOSED);
    EXPECT_EQ(get_a2dpmute(), 1);

    a2dp_mute_off();
    // Switching the mute off clears the process's own variable and the shared copy together.
    EXPECT_EQ(a2dp_mute_state, 0);
    EXPECT_EQ(get_a2dpmute(), 0);
}

}  // namespace
