// Idle CPU of trelkd (supervisor and child) over 10 s under a temporary root,
// next to an idle `sleep` over the same 10 s. No controller answers on the
// serial line, so the child's guard timer ends it and the supervisor restarts
// it within the window; that work is counted too.
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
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

struct ProcStat {
    long ppid = 0;
    unsigned long long ticks = 0;  // utime + stime + cutime + cstime
};

bool read_stat(pid_t pid, ProcStat *out) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) {
        return false;
    }
    // The command name may hold spaces; fields go on after its ')'.
    size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos) {
        return false;
    }
    std::istringstream fields(line.substr(close_paren + 2));
    std::vector<std::string> f;
    std::string token;
    while (fields >> token) {
        f.push_back(token);
    }
    // f[0] is field 3 (state): ppid is field 4, utime..cstime fields 14..17.
    if (f.size() < 15) {
        return false;
    }
    out->ppid = std::stol(f[1]);
    out->ticks = std::stoull(f[11]) + std::stoull(f[12]) + std::stoull(f[13]) + std::stoull(f[14]);
    return true;
}

// CPU ticks of pid and of its live children (ended children are in its cutime).
unsigned long long tree_ticks(pid_t pid) {
    ProcStat top;
    if (!read_stat(pid, &top)) {
        return 0;
    }
    unsigned long long ticks = top.ticks;
    if (DIR *dir = opendir("/proc")) {
        while (dirent *e = readdir(dir)) {
            char *end = nullptr;
            long child = strtol(e->d_name, &end, 10);
            ProcStat st;
            if (end != e->d_name && *end == '\0' && read_stat(static_cast<pid_t>(child), &st) &&
                st.ppid == pid) {
                ticks += st.ticks;
            }
        }
        closedir(dir);
    }
    return ticks;
}

pid_t spawn(const std::vector<std::string> &args, const std::vector<std::pair<std::string, std::string>> &env) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        for (const auto &[name, value] : env) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        std::vector<char *> argv;
        for (const auto &a : args) {
            argv.push_back(const_cast<char *>(a.c_str()));
        }
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/trelkd-idle-XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/dev/socket");
    std::filesystem::create_directories(root + "/data");

    // A serial line with nobody behind it, so the UART opens and stays quiet.
    int master = -1;
    int slave = -1;
    char slave_name[256] = {};
    if (openpty(&master, &slave, slave_name, nullptr, nullptr) != 0) {
        perror("openpty");
        return 1;
    }

    pid_t daemon = spawn({TRELKD_PATH, slave_name},
                         {{"HEADUNIT_ROOT", root}, {"HEADUNIT_LOG", root + "/trelkd.log"}, {"TRELKD_START_DELAY_MS", "50"}});
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(root + "/dev/socket/kvt_spp") && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!std::filesystem::exists(root + "/dev/socket/kvt_spp")) {
        fprintf(stderr, "trelkd did not create its sockets\n");
        kill(-daemon, SIGKILL);
        waitpid(daemon, nullptr, 0);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past start-up
    pid_t reference = spawn({"sleep", "30"}, {});

    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    unsigned long long daemon_before = tree_ticks(daemon);
    unsigned long long reference_before = tree_ticks(reference);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    unsigned long long daemon_after = tree_ticks(daemon);
    unsigned long long reference_after = tree_ticks(reference);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    kill(-daemon, SIGKILL);
    kill(-reference, SIGKILL);
    waitpid(daemon, nullptr, 0);
    waitpid(reference, nullptr, 0);
    close(master);
    close(slave);
    std::filesystem::remove_all(root);

    double daemon_share = static_cast<double>(daemon_after - daemon_before) / tick / seconds;
    double reference_share = static_cast<double>(reference_after - reference_before) / tick / seconds;
    printf("trelkd idle CPU over %.1f s: %.4f of one core\n", seconds, daemon_share);
    printf("reference idle sleep over %.1f s: %.4f of one core\n", seconds, reference_share);
    if (reference_share > 0) {
        printf("trelkd idle CPU / sleep: %.1f\n", daemon_share / reference_share);
    } else {
        printf("trelkd idle CPU above sleep: %.4f of one core (sleep used no measurable CPU)\n",
               daemon_share - reference_share);
    }
    return 0;
}
