// The real trelkd under a temporary root: what it makes, and how the
// supervisor brings back a child that ended.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Runs the real program as a separate process. SetUp builds the root and a silent serial port, a
// test adds properties or an ini and then calls start(), and from there it follows the daemon
// through its log, its links under the root and /proc. What the daemon should find at start-up has
// to be in place before start().
class Trelkd : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/trelkd-root-XXXXXX";
        root_ = mkdtemp(tmpl);
        std::filesystem::create_directories(root_ + "/dev/socket");
        std::filesystem::create_directories(root_ + "/data");
        log_ = root_ + "/trelkd.log";
        open_silent_controller();
    }

    void TearDown() override {
        // The test may have ended before start(). A pid of -1 must not get here, since negating it
        // would address process 1.
        if (pid_ > 0) {
            // The whole group at once: with only the child killed, the supervisor would start
            // another one. The root is removed after that, when the supervisor no longer writes to
            // it.
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (controller_ >= 0) {
            close(controller_);
        }
        std::filesystem::remove_all(root_);
    }

    // A serial port with no controller behind it: "/dev/ttyS0" is a pty whose
    // other end never answers.
    void open_silent_controller() {
        controller_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(controller_, 0);
        // grantpt and unlockpt have to come before the slave can be opened by the daemon.
        ASSERT_EQ(grantpt(controller_), 0);
        ASSERT_EQ(unlockpt(controller_), 0);
        ASSERT_EQ(symlink(ptsname(controller_), tty().c_str()), 0);
    }

    std::string tty() const { return root_ + "/dev/ttyS0"; }

    // One file per property, named after it, holding the value as given. No newline is added, so a
    // test that wants one includes it.
    void set_property(const std::string &name, const std::string &value) {
        std::filesystem::create_directories(root_ + "/data/property");
        std::ofstream(root_ + "/data/property/" + name) << value;
    }

    // Starts trelkd in its own process group so that teardown reaches every child.
    void start(std::vector<std::string> args = {}, const char *delay_ms = "50") {
        // The child sets up its environment and arguments on its own copies, so nothing of it
        // shows in the test process.
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            setpgid(0, 0);
            setenv("HEADUNIT_ROOT", root_.c_str(), 1);
            setenv("HEADUNIT_LOG", log_.c_str(), 1);
            // Null means the built-in delay, so an inherited variable has to be removed as well.
            if (delay_ms != nullptr) {
                setenv("TRELKD_START_DELAY_MS", delay_ms, 1);
            } else {
                unsetenv("TRELKD_START_DELAY_MS");
            }
            std::vector<char *> argv = {const_cast<char *>("trelkd")};
            for (auto &a : args) {
                // The case tables are built before a root exists, so they write "@tty" and the
                // real path is filled in here.
                if (a == "@tty") {
                    a = tty();
                }
                argv.push_back(a.data());
            }
            argv.push_back(nullptr);
            execv(TRELKD_PATH, argv.data());
            _exit(127);
        }
        // The child makes the same call; doing it here too means the group exists before a test
        // can reach TearDown.
        setpgid(pid_, pid_);
    }

    std::string log_text() const {
        std::ifstream in(log_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Counts occurrences, not lines. The search goes on one character further, so overlapping
    // matches count too: "aa" is found twice in "aaa".
    static size_t count(const std::string &text, const std::string &needle) {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
            ++n;
        }
        return n;
    }

    // Waits until the log holds `times` lines with the needle.
    bool wait_for(const std::string &needle, double seconds, size_t times = 1) {
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        // Searches the whole log from the start each time, so a message written before the call
        // counts at once. To wait for a later event, a test needs a text that only this event
        // writes, such as "reboot(1)" after "reboot(0)", or a higher count.
        while (Clock::now() < deadline) {
            if (count(log_text(), needle) >= times) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // Lists the direct children of the supervisor by reading the parent pid from each process's
    // stat file.
    std::vector<pid_t> children() const {
        std::vector<pid_t> out;
        DIR *proc = opendir("/proc");
        while (dirent *e = proc != nullptr ? readdir(proc) : nullptr) {
            // Names such as "self" give 0 and are skipped.
            pid_t p = static_cast<pid_t>(atoi(e->d_name));
            if (p <= 0) {
                continue;
            }
            std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
            std::string line;
            std::getline(stat, line);
            // The last ')' ends the command name, which may itself hold brackets or spaces. A
            // process that has just gone leaves an empty line and is skipped here.
            size_t close_paren = line.rfind(')');
            if (close_paren == std::string::npos) {
                continue;
            }
            std::istringstream rest(line.substr(close_paren + 2));
            char state;
            pid_t ppid;
            rest >> state >> ppid;
            // A child that has ended but is not yet reaped has state Z. Leaving it out keeps it
            // from being counted next to its replacement.
            if (ppid == pid_ && state != 'Z') {
                out.push_back(p);
            }
        }
        if (proc != nullptr) {
            closedir(proc);
        }
        return out;
    }

    // Gives "" when the link is missing, so the "/dev/pts/" prefix checks fail by themselves. The
    // length comes from n because readlink adds no terminator.
    std::string link_target(const std::string &fixed) const {
        char buf[256] = "";
        ssize_t n = readlink((root_ + fixed).c_str(), buf, sizeof buf - 1);
        return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
    }

    std::string root_;
    std::string log_;
    pid_t pid_ = -1;
    // Held open for the whole test: closing the master would hang up the serial port instead of
    // leaving it silent.
    int controller_ = -1;
};

TEST_F(Trelkd, default_start_makes_ptys_and_ini_and_waits_4_s) {
    // Taken before the launch, so the measured time contains the full delay.
    auto started = Clock::now();
    start({}, nullptr);
    ASSERT_TRUE(wait_for("main sleep 4 s", 10)) << log_text();
    // 100 ms below the nominal 4 s, as slack for timer differences.
    EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(3900));
    std::string log = log_text();
    EXPECT_LT(log.find("main Bluetooth Start"), log.find("main sleep 4 s"));

    EXPECT_EQ(link_target("/dev/kvt").rfind("/dev/pts/", 0), 0u) << link_target("/dev/kvt");
    EXPECT_EQ(link_target("/dev/rf_serial").rfind("/dev/pts/", 0), 0u);
    // The two links must lead to different ptys, not to one shared by both.
    EXPECT_NE(link_target("/dev/kvt"), link_target("/dev/rf_serial"));

    struct stat st;
    ASSERT_EQ(stat((root_ + "/data/kvt/bt_conf.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    // The head-unit application gets a raw line: no echo, no line editing.
    int app = open((root_ + "/dev/kvt").c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(app, 0);
    struct termios tio;
    ASSERT_EQ(tcgetattr(app, &tio), 0);
    // With ISIG on, a control byte in the data could raise a signal; with ICANON, reads would wait
    // for a line end.
    EXPECT_EQ(tio.c_lflag & (ECHO | ICANON | ISIG), 0u);
    // Output processing could turn "\n" into "\r\n" on the way to the daemon.
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    close(app);
}

TEST_F(Trelkd, link_mode_2_names_the_second_pty_qy_bt_serial) {
    // The newline is part of the value, as a file written with echo would have it, and must not
    // spoil the match.
    set_property("persist.sys.hn.link", "2\n");
    start();
    ASSERT_TRUE(wait_for("trelk_main reboot(0)", 8)) << log_text();
    EXPECT_EQ(link_target("/dev/qy_bt_serial").rfind("/dev/pts/", 0), 0u);
    EXPECT_FALSE(std::filesystem::is_symlink(root_ + "/dev/rf_serial"));
}

TEST_F(Trelkd, child_without_controller_ends_after_guard_and_returns_with_state_1) {
    std::filesystem::create_directories(root_ + "/data/kvt");
    // Written before the start, since preparing the data folder keeps an existing ini. The second
    // child is expected to use this speed for its reset.
    std::ofstream(root_ + "/data/kvt/bt_conf.ini") << "[CONFIGURE]\nbaudrate=921600\n";
    start();
    ASSERT_TRUE(wait_for("trelk_main reboot(0)", 8)) << log_text();
    // The four waits follow one child into the next: started, given up by the guard, restart
    // logged, successor running with state 1. Each has its own time limit.
    ASSERT_TRUE(wait_for("Because Bt FW is patch error, so reset", 8)) << log_text();
    ASSERT_TRUE(wait_for("main trelk_main exit,restarting", 4)) << log_text();
    ASSERT_TRUE(wait_for("trelk_main reboot(1)", 4)) << log_text();

    std::string log = log_text();
    size_t restart = log.find("main trelk_main exit,restarting");
    // The follower resets the controller before it picks the device for the link.
    size_t follower = log.find("trelk_main reboot(1)", restart);
    // Searching from the follower's first line keeps similar lines of the first child out of the
    // comparison. Positions in the log stand for order in time.
    size_t reset = log.find("UartDrv_sendhci_reset", follower);
    ASSERT_NE(reset, std::string::npos) << log;
    EXPECT_LT(reset, log.find("GetSerialIndex access", follower));
    // ... at the configured operating speed, then the link starts at 115200.
    size_t at_operating = log.find(tty() + ":921600", follower);
    ASSERT_NE(at_operating, std::string::npos) << log;
    EXPECT_LT(at_operating, log.find(tty() + ":115200", follower));
    // Before the restart no reset may appear: it belongs to a start that follows a failed child,
    // not to the first one.
    EXPECT_EQ(count(log.substr(0, restart), "UartDrv_sendhci_reset"), 0u);
    // The stack-ready step ran in the first child before the guard fired.
    EXPECT_LT(log.find("send_init_state"), log.find("Because Bt FW is patch error"));
}

TEST_F(Trelkd, killed_child_is_replaced_and_ptys_stay) {
    start();
    ASSERT_TRUE(wait_for("trelk_main reboot(0)", 8)) << log_text();
    std::string kvt = link_target("/dev/kvt");
    std::vector<pid_t> first = children();
    ASSERT_EQ(first.size(), 1u);

    // A positive pid hits the child alone. The group must not be signalled here, because the
    // supervisor has to survive to replace it.
    ASSERT_EQ(kill(first[0], SIGKILL), 0);
    ASSERT_TRUE(wait_for("ended by signal 9", 4)) << log_text();
    ASSERT_TRUE(wait_for("trelk_main reboot(1)", 4)) << log_text();
    std::vector<pid_t> second = children();
    ASSERT_EQ(second.size(), 1u);
    // A different pid shows that this is a new process and not the old one still listed.
    EXPECT_NE(second[0], first[0]);
    // The link names the same slave as before, so a restart does not give the application a new
    // pty.
    EXPECT_EQ(link_target("/dev/kvt"), kvt);
}

TEST_F(Trelkd, child_without_command_pty_exits_and_is_restarted_once_a_second) {
    // Takes away the folder the pty links go into, so making them fails with -3, the same code
    // that open_ptms gives for a missing folder.
    std::filesystem::remove_all(root_ + "/dev");
    start();
    ASSERT_TRUE(wait_for("get_ptmfs_fd return -3", 30)) << log_text();
    // Four restarts, then their pace from the log's own times: a busy
    // machine only slows them, a restart at full speed would take no time.
    const std::string restarting = "main trelk_main exit,restarting";
    ASSERT_TRUE(wait_for(restarting, 60, 4)) << log_text();
    const std::string log = log_text();
    std::vector<double> at;
    for (size_t pos = log.find(restarting); pos != std::string::npos; pos = log.find(restarting, pos + 1)) {
        // Steps back to the start of the line holding the match, where the time stands. Without a
        // newline before it, the match is in the first line, which starts at 0.
        size_t line = log.rfind('\n', pos);
        line = line == std::string::npos ? 0 : line + 1;
        int h = 0, m = 0;
        double sec = 0;
        // Month and day are read and dropped and do not count in the result, hence 3. "01-02
        // 10:00:03.250 ..." gives 10, 0 and 3.25.
        ASSERT_EQ(sscanf(log.c_str() + line, "%*d-%*d %d:%d:%lf", &h, &m, &sec), 3) << log.substr(line, 40);
        // Seconds since midnight: 10:00:03.25 becomes 36003.25.
        at.push_back(h * 3600.0 + m * 60.0 + sec);
    }
    ASSERT_GE(at.size(), 4u);
    // Four entries span three pauses of a second, nominally 3 s; 2.5 leaves half a second of
    // slack. There is no upper limit, so a slow machine passes.
    EXPECT_GE(at[3] - at[0], 2.5) << "three restarts after the first, each a second after the child before";
}

// What stands where the ini belongs.
enum class IniKind { none, folder, fifo, bad_baud };

// One kind of bad input, with the rest left normal. A null link_property writes no property file,
// and a null expected_log means that reaching the child is the whole check.
struct BadInputCase {
    const char *name;
    std::vector<std::string> args;
    IniKind ini;
    const char *link_property;
    const char *expected_log;  // why start-up fell back, or null
};

// Trelkd is a plain fixture, so the parameter comes in through the interface class and the start,
// log and teardown helpers are reused as they are.
class TrelkdBadInput : public Trelkd, public ::testing::WithParamInterface<BadInputCase> {};

TEST_P(TrelkdBadInput, start_up_falls_back_and_reaches_the_child) {
    const BadInputCase &c = GetParam();
    std::string ini = root_ + "/data/kvt/bt_conf.ini";
    std::filesystem::create_directories(root_ + "/data/kvt");
    // The odd entry is made before the start, so the daemon meets it where it would otherwise
    // create or read the ini. With IniKind::none the folder stays empty.
    if (c.ini == IniKind::folder) {
        std::filesystem::create_directories(ini);
    } else if (c.ini == IniKind::fifo) {
        ASSERT_EQ(mkfifo(ini.c_str(), 0666), 0);
    } else if (c.ini == IniKind::bad_baud) {
        std::ofstream(ini) << "[CONFIGURE]\nbaudrate=1\n";
    }
    if (c.link_property != nullptr) {
        set_property("persist.sys.hn.link", c.link_property);
    }
    start(c.args);
    // This line comes from the first child, so the supervisor got past the bad input and forked.
    ASSERT_TRUE(wait_for("trelk_main reboot(0)", 8)) << log_text();
    if (c.expected_log != nullptr) {
        // the child may log why it fell back after its reboot line
        EXPECT_TRUE(wait_for(c.expected_log, 8)) << log_text();
    }
    EXPECT_EQ(link_target("/dev/kvt").rfind("/dev/pts/", 0), 0u);
    // Exactly one child is alive: start-up ended neither without one nor with two side by side.
    EXPECT_EQ(children().size(), 1u);
}

// The cases cover the command line, the ini and the property in turn. The count in "5 arguments"
// leaves out the program name. In the last case the value is the bytes 0xFF and 0x01 followed by
// "garbage", since the escape ends at the "g", which is no hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, TrelkdBadInput,
    ::testing::Values(
        BadInputCase{"too_many_arguments", {"a", "b", "c", "d", "e"}, IniKind::none, nullptr,
                     "5 arguments, using defaults"},
        BadInputCase{"baud_not_a_number", {"@tty", "fast"}, IniKind::none, nullptr,
                     "baud rate (fast) invalid"},
        BadInputCase{"empty_baud", {"@tty", ""}, IniKind::none, nullptr, nullptr},
        BadInputCase{"ini_unreadable", {}, IniKind::folder, nullptr, nullptr},
        // A FIFO would hold the child in open() for ever.
        BadInputCase{"ini_is_a_fifo", {}, IniKind::fifo, nullptr, "bt_conf.ini is not a regular file, refused"},
        BadInputCase{"ini_baud_not_a_port_speed", {}, IniKind::bad_baud, nullptr,
                     "baudrate 1 in the ini not supported, default used"},
        BadInputCase{"odd_link_property", {}, IniKind::none, "\xff\x01garbage", nullptr}),
    [](const ::testing::TestParamInfo<BadInputCase> &info) { return std::string(info.param.name); });

}  // namespace
