#pragma once
// Fixed shell commands of the head unit ("sync", "rwrite ...", logcat capture).
// Only fixed strings or text built from validated values may be passed here.

#ifdef __cplusplus
extern "C" {
#endif

// Runs cmd through /bin/sh -c (or the installed hook). Returns the shell's
// exit status, or -1 when it could not be run.
int platform_system(const char* cmd);

// Test hook: while set, platform_system passes cmd to hook and returns its
// result instead of running anything. NULL restores running for real.
typedef int (*platform_system_hook_fn)(const char* cmd, void* ctx);
void platform_system_set_hook(platform_system_hook_fn hook, void* ctx);

#ifdef __cplusplus
}

#include <string>
#include <vector>

// Records every command instead of running it while alive (returns 0 for each).
class PlatformSystemRecorder {
public:
  PlatformSystemRecorder();
  ~PlatformSystemRecorder();
  PlatformSystemRecorder(const PlatformSystemRecorder&) = delete;
  PlatformSystemRecorder& operator=(const PlatformSystemRecorder&) = delete;
  std::vector<std::string> commands() const;
  void clear();
  void set_result(int result);
};
#endif
