#include "platform/system.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <mutex>

extern char** environ;

namespace {

std::mutex g_hook_mutex;
platform_system_hook_fn g_hook = nullptr;
void* g_hook_ctx = nullptr;

struct Recording {
  std::vector<std::string> commands;
  int result = 0;
};

int record_command(const char* cmd, void* ctx) {
  auto* rec = static_cast<Recording*>(ctx);
  rec->commands.emplace_back(cmd);
  return rec->result;
}

Recording g_recording;

int run_shell(const char* cmd) {
  const char* argv[] = {"sh", "-c", cmd, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
    return -1;
  int status = 0;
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
