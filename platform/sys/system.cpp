/*
 * Runs a command line through /bin/sh and returns its exit status, unless a hook is set, which
 * then receives the command and supplies the result. The hook is consulted first, so the check for
 * absent tools applies only to real runs. PlatformSystemRecorder installs a hook that fills one
 * shared recording; g_hook_mutex guards the hook, its context and that recording.
 */
#include "platform/system.h"

#include <android/log.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>

extern char** environ;

namespace {

std::mutex g_hook_mutex;
platform_system_hook_fn g_hook = nullptr;
void* g_hook_ctx = nullptr;

struct Recording {
  std::vector<std::string> commands;
  int result = 0;
};

// Runs with g_hook_mutex already held by platform_system, so it must not lock it again.
int record_command(const char* cmd, void* ctx) {
  auto* rec = static_cast<Recording*>(ctx);
  rec->commands.emplace_back(cmd);
  return rec->result;
}

// Shared by all recorders: a second one wipes the first's commands, and destroying either removes
// the hook, so keep one alive at a time.
Recording g_recording;

// The head unit's own tools (the controller reset line's "rwrite") are not on
// this machine: such a command is logged once per tool and answered 127, as
// the shell would, without starting one.
bool tool_present(const std::string& tool) {
  if (tool.find('/') != std::string::npos) return access(tool.c_str(), X_OK) == 0;
  const char* path = getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t start = 0;
  // For "/usr/bin:/bin" (13 characters) start goes 0, 9, 14, and 14 ends the loop.
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && access((dir + "/" + tool).c_str(), X_OK) == 0) return true;
    start = end + 1;
  }
  return false;
}

// Judges the whole line by its first word, so anything after a ";" is skipped along with an absent
// tool.
bool tool_missing(const char* cmd) {
  std::string text(cmd);
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return false;
  // For a one-word command the length comes out huge and substr cuts it to the end of the text.
  std::string tool = text.substr(begin, text.find_first_of(" \t", begin) - begin);
  static const std::set<std::string> kShellWords = {"sync", "echo", "cd", "exit", "true", ":"};
  if (kShellWords.count(tool) != 0 || tool_present(tool)) return false;
  static std::mutex reported_mutex;
  static std::set<std::string> reported;
  std::lock_guard<std::mutex> lock(reported_mutex);
  if (reported.insert(tool).second) {
    __android_log_print(ANDROID_LOG_WARN, "platform", "%s: %s is not on this machine, not run",
                        "platform_system", tool.c_str());
  }
  return true;
}

int run_shell(const char* cmd) {
  if (tool_missing(cmd)) return 127;
  const char* argv[] = {"sh", "-c", cmd, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
    return -1;
  int status = 0;
  // A signal can interrupt the wait; giving up then would leave the child unreaped.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

extern "C" int platform_system(const char* cmd) {
  if (cmd == nullptr) return -1;
  {
    std::lock_guard<std::mutex> lock(g_hook_mutex);
    // The hook is called under the lock, so it must not call platform_system or
    // platform_system_set_hook itself.
    if (g_hook) return g_hook(cmd, g_hook_ctx);
  }
  return run_shell(cmd);
}

extern "C" void platform_system_set_hook(platform_system_hook_fn hook, void* ctx) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_hook = hook;
  g_hook_ctx = ctx;
}

PlatformSystemRecorder::PlatformSystemRecorder() {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_recording = Recording{};
  g_hook = record_command;
  g_hook_ctx = &g_recording;
}

PlatformSystemRecorder::~PlatformSystemRecorder() {
  platform_system_set_hook(nullptr, nullptr);
}

std::vector<std::string> PlatformSystemRecorder::commands() const {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  return g_recording.commands;
}

void PlatformSystemRecorder::clear() {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_recording.commands.clear();
}

void PlatformSystemRecorder::set_result(int result) {
  std::lock_guard<std::mutex> lock(g_hook_mutex);
  g_recording.result = result;
}
