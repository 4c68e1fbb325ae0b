#include "platform/thread.h"

#include <pthread.h>

#include <cerrno>
#include <cstring>

extern "C" int platform_set_thread_name(const char* name) {
  if (name == nullptr) return EINVAL;
  // The kernel keeps 15 characters and refuses longer names outright.
  char cut[16];
  std::strncpy(cut, name, sizeof cut - 1);
  cut[sizeof cut - 1] = '\0';
  return pthread_setname_np(pthread_self(), cut);
}

extern "C" void platform_start_thread_pool(void) {}
