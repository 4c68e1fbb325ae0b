// Music through the whole daemon: trelkd on the simulated controller, whose
// scripted phone pages it as an audio source, pairs, opens PSM 25,
// configures, opens and starts its stream and sends SBC media. The AV
// manager over the real connection manager and L2CAP and the A2DP
// application answer every step, the head-unit simulator's audio client
// reads the format and play lines, and tshark decodes the controller's
// capture of the signalling and media with nothing malformed.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hu_audio.h"
#include "sim_run_command.h"

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string> &args, const std::vector<std::pair<std::string, std::string>> &env) {
    pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);
        for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    setpgid(pid, pid);
    return pid;
}

void stop(pid_t pid) {
    if (pid <= 0) return;
    kill(-pid, SIGTERM);
    for (int i = 0; i < 50 && waitpid(pid, nullptr, WNOHANG) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void run_phone_stream(const char *script, size_t signals) {
    char tmpl[] = "/tmp/a2dp-daemon-XXXXXX";
    const std::string root = mkdtemp(tmpl);
    std::filesystem::create_directories(root + "/dev/socket");
    std::filesystem::create_directories(root + "/data/kvt");
    std::ofstream(root + "/data/kvt/bt_conf.ini") << "[CONFIGURE]\nbdaddr=112233445566\n";
    // The phone pages the unit once its stack is up and PSM 25 registered:
    // the test makes the phone's start file when the daemon says so.
    const std::string phone_start = root + "/phone.start";
    const pid_t controller =
        spawn({CONTROLLER_SIM_PATH, "--link", root + "/dev/ttyS0", "--patch-dir", PATCH_DIR, "--baud", "500000",
               "--btsnoop", root + "/controller.cap", "--summary", root + "/summary.txt", "--phone-script",
               script, "--phone-start-file", phone_start},
              {});
    const auto by = Clock::now() + std::chrono::seconds(10);
    while (!std::filesystem::exists(root + "/dev/ttyS0") && Clock::now() < by)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const pid_t daemon = spawn({TRELKD_PATH}, {{"HEADUNIT_ROOT", root},
                                               {"HEADUNIT_LOG", root + "/trelkd.log"},
                                               {"TRELKD_START_DELAY_MS", "50"}});
    // Stack up and security mode set: a phone linking in before that is left hanging.
    auto ready = [&] {
        const std::string log = file_text(root + "/trelkd.log");
        return log.find("on_stack_init_complete") != std::string::npos &&
               log.find("SC_SET_SECURITY_MODE_CFM") != std::string::npos;
    };
    for (const auto end = Clock::now() + std::chrono::seconds(30); !ready() && Clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ofstream{phone_start};
    setenv("HEADUNIT_ROOT", root.c_str(), 1);
    hu_sim::AudioClient client;
    const bool connected = client.connect(10000);
    const bool played = connected && client.wait_for_line("play", 15000);
    const std::vector<std::string> lines = client.lines();
    // The play line may overtake the last answers and media on the link.
    const std::regex finished("phone: step ([0-9]+) of \\1,");
    std::string summary = file_text(root + "/summary.txt");
    for (const auto end = Clock::now() + std::chrono::seconds(5);
         !std::regex_search(summary, finished) && Clock::now() < end;
         summary = file_text(root + "/summary.txt"))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    client.close();
    unsetenv("HEADUNIT_ROOT");
    stop(daemon);
    stop(controller);

    EXPECT_TRUE(connected);
    EXPECT_TRUE(std::regex_search(summary, finished)) << "script played to its end\n" << summary;
    EXPECT_EQ(summary.find("phone problem"), std::string::npos) << summary;
    EXPECT_TRUE(played);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "open0000ac440000000200000010");
    EXPECT_EQ(lines.back(), "play0000ac440000000200000010");
    const std::string cap = root + "/controller.cap";
    EXPECT_EQ(line_count(tshark_matching(cap, "btavdtp.signal_id")), signals) << tshark_matching(cap, "btavdtp");
    EXPECT_EQ(line_count(tshark_matching(cap, "sbc")), 3u) << "media decoded as SBC";
    EXPECT_EQ(tshark_matching(cap, "_ws.malformed || _ws.expert.severity == error"), "");
    if (!::testing::Test::HasFailure()) std::filesystem::remove_all(root);
}

// A phone that first asks bit pools beyond the sink's is refused with the
// codec error and streams once it keeps to them.
TEST(A2dpDaemon, trelkd_pairs_answers_every_step_of_the_phones_stream_and_reports_it_playing) {
    const struct {
        const char *script;
        size_t signals;  // AVDTP signal packets in the capture
    } cases[] = {{"a2dp_source", 10}, {"a2dp_source_beyond_the_sink", 12}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.script);
        run_phone_stream(c.script, c.signals);
    }
}

}  // namespace
