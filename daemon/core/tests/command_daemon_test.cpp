// The real trelkd under a temporary root, driven by the head-unit stand-in on
// its command pty.
#include <gtest/gtest.h>

#include <pty.h>
#include <signal.h>
#include <stdlib.h>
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

    std::string root_, log_;
    pid_t pid_ = -1;
    int uart_master_ = -1, uart_slave_ = -1;
};

TEST_F(Daemon, head_unit_lines_reach_the_command_table_of_the_running_daemon)
{
    std::string link = root_ + "/dev/kvt";
    hu_sim::HeadUnit unit;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (!unit.open(link) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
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

}  // namespace
