// The real trelkd under a temporary root, driven by the head-unit stand-in on
// its command pty.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "hu_sim.h"

namespace {

class Daemon : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/trelkd-hu-XXXXXX";
        root_ = mkdtemp(tmpl);
        std::filesystem::create_directories(root_ + "/dev");
        std::filesystem::create_directories(root_ + "/data");
        log_ = root_ + "/trelkd.log";
        // The simulated controller brings every child up, so a child lives
        // until a command ends it: no guard timer races the test's commands
        // on a busy machine.
        controller_ = spawn({CONTROLLER_SIM_PATH, "--link", root_ + "/dev/ttyS0", "--patch-dir", PATCH_DIR,
                             "--baud", "500000"},
                            {});
        ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(root_ + "/dev/ttyS0"); }));
        pid_ = spawn({TRELKD_PATH},
                     {{"HEADUNIT_ROOT", root_}, {"HEADUNIT_LOG", log_}, {"TRELKD_START_DELAY_MS", "50"}});
    }

    void TearDown() override
    {
        for (pid_t p : {pid_, controller_}) {
            if (p <= 0) continue;
            kill(-p, SIGKILL);
            waitpid(p, nullptr, 0);
        }
        if (!HasFailure()) std::filesystem::remove_all(root_);
    }

    static pid_t spawn(const std::vector<std::string> &args,
                       const std::vector<std::pair<std::string, std::string>> &env)
    {
        pid_t pid = fork();
        if (pid == 0) {
            setpgid(0, 0);
            for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            std::vector<char *> argv;
            for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        if (pid > 0) setpgid(pid, pid);
        return pid;
    }

    // Polls the condition; the deadline only bounds a failing test.
    template <typename Condition>
    static bool wait_until(Condition done, int timeout_ms = kPatienceMs)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    std::string log_text() const
    {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    bool wait_log(const std::string &needle) const
    {
        return wait_until([&] { return log_text().find(needle) != std::string::npos; });
    }

    // The head unit on the command pty, once the daemon made it.
    void open_unit(hu_sim::HeadUnit *unit) const
    {
        wait_until([&] { return unit->open(root_ + "/dev/kvt"); });
    }

    static constexpr int kPatienceMs = 30000;
    std::string root_, log_;
    pid_t pid_ = -1, controller_ = -1;
};

TEST_F(Daemon, head_unit_lines_reach_the_command_table_of_the_running_daemon)
{
    std::string link = root_ + "/dev/kvt";
    hu_sim::HeadUnit unit;
    open_unit(&unit);
    ASSERT_GE(unit.fd(), 0) << log_text();

    // The application opens the pty as whatever user it runs as.
    struct stat st{};
    ASSERT_EQ(stat(link.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666u);

    unit.send_raw("hello\r");
    unit.send_command("DY");
    EXPECT_TRUE(wait_log("on_at_command error: hello  : Unsupported Command")) << log_text();
    EXPECT_TRUE(wait_log("----CMD: [AT#DY]----")) << log_text();
}

// The reset commands end the child; the supervisor's next child starts from
// the restart state they left.
TEST_F(Daemon, reset_commands_restart_the_child_with_their_restart_state)
{
    hu_sim::HeadUnit unit;
    open_unit(&unit);
    ASSERT_GE(unit.fd(), 0) << log_text();
    // A child that leaves state 0 is a plain restart to the supervisor (1);
    // a factory reset asks for 2 unless Bluetooth was closed (3 stays).
    struct Case {
        const char *before;  // sent once the stack is ready, or null
        const char *command;
        const char *next_child;
    } cases[] = {
        {nullptr, "DZ", "trelk_main reboot(2)"},
        {nullptr, "DZ1", "trelk_main reboot(1)"},
        {"PO1", "DZ", "trelk_main reboot(3)"},
    };
    size_t mark = 0;
    auto seen_after = [&](const std::string &needle) {
        size_t at = std::string::npos;
        wait_until([&] { return (at = log_text().find(needle, mark)) != std::string::npos; });
        return at;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        if (c.before != nullptr) {
            ASSERT_NE(seen_after("send_init_state"), std::string::npos) << log_text();
            unit.send_command(c.before);
            ASSERT_TRUE(unit.wait_for("OK", kPatienceMs)) << log_text();
        }
        mark = log_text().size();
        unit.send_command(c.command);
        size_t exit_at = seen_after("ON_RESET_BLUE ExitProcess");
        ASSERT_NE(exit_at, std::string::npos) << log_text();
        mark = exit_at;
        size_t child_at = seen_after("trelk_main reboot(");
        ASSERT_NE(child_at, std::string::npos) << log_text();
        mark = child_at;
        EXPECT_EQ(log_text().compare(child_at, strlen(c.next_child), c.next_child), 0) << log_text();
    }
}

}  // namespace
