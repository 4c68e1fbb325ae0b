#pragma once
// Process services: thread names and the IPC thread pool.

#ifdef __cplusplus
extern "C" {
#endif

// Names the calling thread (cut to 15 characters). Returns 0 or an errno value.
int platform_set_thread_name(const char* name);

// Starts the process's IPC thread pool; nothing to start on this platform.
void platform_start_thread_pool(void);

#ifdef __cplusplus
}
#endif
