// The real trelkd under a temporary root, driven by the head-unit stand-in on
// its command pty.
#include <gtest/gtest.h>

#include <pty.h>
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
        // A silent serial port stands in for the controller, so each child
        // lives until its patch-download guard ends it.
        ASSERT_EQ(openpty(&uart_master_, &uart_slave_, nullptr, nullptr, nullptr), 0);
        std::filesystem::create_symlink(ptsname(uart_master_), root_ + "/dev/ttyS0");
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            setpgid(0, 0);
            setenv("HEADUNIT_ROOT", root_.c_str(), 1);
            setenv("HEADUNIT_LOG", log_.c_str(), 1);
            setenv("TRELKD_START_DELAY_MS", "50", 1);
            execl(TRELKD_PATH, "trelkd", (char *)nullptr);
            _exit(127);
        }
        setpgid(pid_, pid_);
    }

    void TearDown() override
    {
        if (pid_ > 0) {
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        std::filesystem::remove_all(root_);
        close(uart_master_);
        close(uart_slave_);
    }

    std::string log_text() const
    {
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    bool wait_log(const std::string &needle, int timeout_ms) const
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            if (log_text().find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // The head unit on the command pty, once the daemon made it.
    void open_unit(hu_sim::HeadUnit *unit) const
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!unit->open(root_ + "/dev/kvt") && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    std::string root_, log_;
    pid_t pid_ = -1;
    int uart_master_ = -1, uart_slave_ = -1;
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
    EXPECT_TRUE(wait_log("on_at_command error: hello  : Unsupported Command", 8000)) << log_text();
    EXPECT_TRUE(wait_log("----CMD: [AT#DY]----", 8000)) << log_text();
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
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(8);
        while (std::chrono::steady_clock::now() < until) {
            size_t at = log_text().find(needle, mark);
            if (at != std::string::npos) return at;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::string::npos;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.command);
        if (c.before != nullptr) {
            ASSERT_NE(seen_after("send_init_state"), std::string::npos) << log_text();
            unit.send_command(c.before);
            ASSERT_TRUE(unit.wait_for("OK", 8000)) << log_text();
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
