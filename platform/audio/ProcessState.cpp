/*
 * Hands out the process's single ProcessState, created by the first self() under a lock, and
 * passes its first startThreadPool() on to the platform.
 */
#include <binder/ProcessState.h>

#include <mutex>

#include <platform/thread.h>

namespace android {

sp<ProcessState> ProcessState::self() {
    static std::mutex lock;
    static sp<ProcessState> the;
    std::lock_guard<std::mutex> guard(lock);
    if (the == nullptr) the = new ProcessState();
    return the;
}

void ProcessState::startThreadPool() {
    if (m_started) return;
    m_started = true;
    platform_start_thread_pool();
}

}  // namespace android
