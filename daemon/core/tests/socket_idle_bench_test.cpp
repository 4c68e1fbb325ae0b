// Idle CPU of trelkd (supervisor and child) over 10 s under a temporary root,
// next to an idle `sleep` over the same 10 s. The daemon runs on the
// simulated controller, is measured once its stack is ready, and the window
// ends well before the watchdog gives up on the unanswered address probe.
#include <dirent.h>
#include <fcntl.h>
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

// Sample of one process, filled by read_stat. The tick sum includes cutime and cstime, so the time
// of a child that ended and was waited for stays in its parent's total instead of dropping out
// between two samples.
struct ProcStat {
    long ppid = 0;
    unsigned long long ticks = 0;  // utime + stime + cutime + cstime
};

// Writes *out only after all the checks have passed, so a false return leaves it as it was. False
// is an ordinary result here: a process may end between the listing of /proc and the opening of
// its stat file.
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
    // Skips the ')' and the space after it. For "42 (a b) S 1 ..." the first token is "S" and the
    // second "1", whatever the name holds.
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
    // The index is the field number minus three, so utime (14) is f[11] and cstime (17) is f[14],
    // the highest index read and the reason for the minimum of 15 tokens.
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
        // Looks one level down: a process counts when its parent is pid itself, so grandchildren
        // are left out until they are reaped into a child's cutime.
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

// Starts a program in a process group of its own, numbered like its pid, so that kill(-pid) later
// reaches the program and whatever it forks. The environment pairs are set after the fork and
// leave the caller's environment alone.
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
        // execvp finds the end of the arguments by this null. The pointers before it lead into
        // args, which stays alive until the exec.
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        // Reached only when the exec failed. _exit keeps the copied stdio buffers and exit
        // handlers of the parent from running a second time.
        _exit(127);
    }
    // Done on both sides of the fork, so the group exists whichever process runs first. If the
    // child has already called exec, this call fails, but by then the child has set the group
    // itself.
    setpgid(pid, pid);
    return pid;
}

}  // namespace

int main() {
    char tmpl[] = "/tmp/trelkd-idle-XXXXXX";
    std::string root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/dev/socket");
    std::filesystem::create_directories(root + "/data");

    pid_t controller = spawn({CONTROLLER_SIM_PATH, "--link", root + "/dev/ttyS0", "--patch-dir", PATCH_DIR,
                              "--baud", "500000"},
                             {});
    // One deadline for both waits below: if the device link takes 4 s to appear, about 6 s are
    // left for the stack.
    auto ready_by = Clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(root + "/dev/ttyS0") && Clock::now() < ready_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    pid_t daemon = spawn({TRELKD_PATH, root + "/dev/ttyS0"},
                         {{"HEADUNIT_ROOT", root}, {"HEADUNIT_LOG", root + "/trelkd.log"}, {"TRELKD_START_DELAY_MS", "50"}});
    // Reads the whole log again on each call. A log that does not exist yet reads as empty text
    // and gives false.
    auto log_has = [&](const char *text) {
        std::ifstream in(root + "/trelkd.log");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str().find(text) != std::string::npos;
    };
    while (!log_has("on_stack_init_complete") && Clock::now() < ready_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Asked again because the loop above also ends when the deadline passes.
    if (!log_has("on_stack_init_complete")) {
        fprintf(stderr, "trelkd did not report a ready stack on the simulated controller\n");
        kill(-daemon, SIGKILL);
        kill(-controller, SIGKILL);
        waitpid(daemon, nullptr, 0);
        waitpid(controller, nullptr, 0);
        return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // past start-up
    // Sleeps longer than the 10 s window, so it is still there for the second reading.
    pid_t reference = spawn({"sleep", "30"}, {});

    const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
    unsigned long long daemon_before = tree_ticks(daemon);
    unsigned long long reference_before = tree_ticks(reference);
    auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(10));
    unsigned long long daemon_after = tree_ticks(daemon);
    unsigned long long reference_after = tree_ticks(reference);
    // The real elapsed time is the divisor, since a sleep may last longer than asked.
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    // Has to be read before the root, and the log in it, is removed below. A restart only marks
    // the printed figure; it does not fail the run.
    bool restarted = log_has("main trelk_main exit,restarting");
    kill(-daemon, SIGKILL);
    kill(-reference, SIGKILL);
    kill(-controller, SIGKILL);
    waitpid(daemon, nullptr, 0);
    waitpid(reference, nullptr, 0);
    waitpid(controller, nullptr, 0);
    std::filesystem::remove_all(root);

    // Ticks to seconds to a share of one core: with 100 ticks per second, 5 ticks over 10 s give
    // 0.05 s / 10 s = 0.005.
    double daemon_share = static_cast<double>(daemon_after - daemon_before) / tick / seconds;
    double reference_share = static_cast<double>(reference_after - reference_before) / tick / seconds;
    printf("trelkd idle CPU over %.1f s, stack ready on the simulated controller%s: %.4f of one core\n",
           seconds, restarted ? " (a child restarted: figure not idle)" : "", daemon_share);
    printf("reference idle sleep over %.1f s: %.4f of one core\n", seconds, reference_share);
    // A sleeping process may well use less than one tick, which gives a share of 0, so the ratio
    // is printed only when there is something to divide by.
    if (reference_share > 0) {
        printf("trelkd idle CPU / sleep: %.1f\n", daemon_share / reference_share);
    } else {
        printf("trelkd idle CPU above sleep: %.4f of one core (sleep used no measurable CPU)\n",
               daemon_share - reference_share);
    }
    return 0;
}
