// The real trelkd under a temporary root: its sockets come up with start-up,
// take junk without a crash and still bind a bridge client afterwards.
#include <gtest/gtest.h>

#include <errno.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

class TrelkdSockets : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/trelkd-sockets-XXXXXX";
        // mkdtemp replaces the X characters in place, so it needs a writable array.
        root_ = mkdtemp(tmpl);
        std::filesystem::create_directories(root_ + "/dev/socket");
        std::filesystem::create_directories(root_ + "/data");
        // The slave's name becomes trelkd's only argument. The test keeps both ends open until
        // TearDown, so the line does not hang up under the daemon.
        ASSERT_EQ(openpty(&master_, &slave_, slave_name_, nullptr, nullptr), 0);
        pid_ = fork();
        ASSERT_GE(pid_, 0);
        if (pid_ == 0) {
            // Parent and child both set the group, since either may run first; whichever does, the
            // group exists by the time TearDown kills it.
            setpgid(0, 0);
            setenv("HEADUNIT_ROOT", root_.c_str(), 1);
            setenv("HEADUNIT_LOG", (root_ + "/trelkd.log").c_str(), 1);
            setenv("TRELKD_START_DELAY_MS", "50", 1);
            execl(TRELKD_PATH, "trelkd", slave_name_, static_cast<char *>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and stream buffers
            // inherited from the test program.
            _exit(127);
        }
        setpgid(pid_, pid_);
    }

    void TearDown() override {
        if (pid_ > 0) {
            // The negative number addresses the whole process group, so processes started by
            // trelkd go too. The guard matters: with pid_ at -1 the target would be process 1.
            // Waiting afterwards makes sure the daemon is gone before its files are removed.
            kill(-pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(master_);
        close(slave_);
        std::filesystem::remove_all(root_);
    }

    std::string log_text() const {
        std::ifstream in(root_ + "/trelkd.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    // Each look reads the whole log, so a line written before the call counts as found.
    bool wait_for_log(const std::string &needle, double seconds) const {
        auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
        while (Clock::now() < deadline) {
            if (log_text().find(needle) != std::string::npos) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    int client(const char *name) const {
        int fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        std::string p = root_ + "/dev/socket/" + name;
        memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        // A listener thread may not be listening yet right after start-up.
        auto deadline = Clock::now() + std::chrono::seconds(2);
        while (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            // A refused connection means the socket file exists without a listener yet. Other
            // errors, such as a missing file, give up at once with -1.
            if (errno != ECONNREFUSED || Clock::now() >= deadline) {
                close(fd);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return fd;
    }

    std::string root_;
    int master_ = -1;
    int slave_ = -1;
    char slave_name_[256] = {};
    pid_t pid_ = -1;
};

TEST_F(TrelkdSockets, sockets_take_junk_and_still_bind_a_bridge_client) {
    ASSERT_TRUE(wait_for_log("spp_socket_thread tid=", 10)) << log_text();
    struct stat st;
    for (const char *name : {"kvt_control", "kvt_data", "kvt_spp"}) {
        ASSERT_EQ(stat((root_ + "/dev/socket/" + name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0666u) << name;
    }

    // A fixed seed makes the junk the same on each run.
    std::mt19937 rng(7);
    for (int i = 0; i < 30; ++i) {
        // The target changes with i % 3 and the content with i % 2, so each socket gets both
        // random bytes and zeros: control gets random bytes at i = 0 and zeros at i = 3.
        int fd = client(i % 3 == 0 ? "kvt_control" : i % 3 == 1 ? "kvt_data" : "kvt_spp");
        ASSERT_GE(fd, 0);
        std::string junk(1 + rng() % 100, '\0');
        if (i % 2 == 0) {
            for (char &c : junk) c = static_cast<char>(rng());
        }
        // The daemon may already have hung up; without the flag the signal would end the test.
        send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        close(fd);
    }
    // Five characters of a twelve-character address, then silence on an open connection: an
    // unfinished client must not hold up the next one.
    int half = client("kvt_spp");
    send(half, "00112", 5, MSG_NOSIGNAL);

    // Closed junk clients hold their records until the bridge reaps them, so
    // a client refused meanwhile is tried again.
    int fd = -1;
    bool bound = false;
    for (int attempt = 0; attempt < 20 && !bound; ++attempt) {
        if (fd >= 0) close(fd);
        fd = client("kvt_spp");
        ASSERT_GE(fd, 0);
        send(fd, "001122AABBCC", 12, MSG_NOSIGNAL);
        // Twenty attempts of 0.2 seconds bound the wait to about four seconds.
        bound = wait_for_log("spp_socket connect succeed,addr is:001122AABBCC", 0.2);
    }
    EXPECT_TRUE(bound) << log_text();
    EXPECT_TRUE(wait_for_log("spp error addr:", 2));
    // The bind alone would not reveal a crash followed by a restart, so the log is searched for
    // one as well.
    EXPECT_EQ(log_text().find("ended by signal"), std::string::npos) << log_text();
    close(fd);
    close(half);
}

}  // namespace
