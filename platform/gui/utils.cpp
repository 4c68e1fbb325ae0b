/*
 * Formats strings and runs Thread objects on detached standard threads. run marks the object as
 * running and starts Body, which calls readyToRun once and then threadLoop until that returns
 * false or an exit is pending. m_lock guards the two state flags, and Body's final broadcast on
 * m_exited wakes join. Body's own sp keeps the object alive until the thread is done.
 */
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "utils/String8.h"
#include "utils/Thread.h"

namespace android {

namespace {
thread_local const Thread* tCurrent = nullptr;
}

String8 String8::format(const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    // The first pass only measures, and it uses up its argument list, hence the copy. A zero
    // length or a format error leaves the result empty.
    int length = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    String8 result;
    if (length > 0) {
        std::vector<char> text(static_cast<size_t>(length) + 1);
        std::vsnprintf(text.data(), text.size(), fmt, args);
        result.m_text.assign(text.data(), static_cast<size_t>(length));
    }
    va_end(args);
    return result;
}

Thread::Thread(bool) {}
Thread::~Thread() = default;

status_t Thread::readyToRun() { return OK; }

status_t Thread::run(const char* name, int32_t priority, size_t)
{
    Mutex::Autolock lock(m_lock);
    if (m_running) return INVALID_OPERATION;
    // Set before the thread starts, so a join right after run waits and a second run is refused.
    // Clearing m_exitPending permits a new run after the last one ended, and drops an exit
    // requested earlier.
    m_running = true;
    m_exitPending = false;
    // Detached: join() waits on m_exited, and the last reference may be
    // dropped on this very thread.
    std::thread(Body, sp<Thread>(this), name, priority).detach();
    return OK;
}

// name arrives as a bare pointer, so its text must stay valid until this thread has read it.
void Thread::Body(sp<Thread> self, const char* name, int32_t priority)
{
    tCurrent = self.get();
    if (name) platform_set_thread_name(name);
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), priority);  // may be refused
    bool go = self->readyToRun() == OK;
    while (go) {
        {
            // The lock is released before threadLoop, which may itself call exitPending or
            // requestExit on this non-recursive mutex.
            Mutex::Autolock lock(self->m_lock);
            if (self->m_exitPending) break;
        }
        go = self->threadLoop();
    }
    {
        Mutex::Autolock lock(self->m_lock);
        self->m_running = false;
        self->m_exited.broadcast();
    }
    tCurrent = nullptr;
}

void Thread::requestExit()
{
    Mutex::Autolock lock(m_lock);
    m_exitPending = true;
}

bool Thread::exitPending() const
{
    Mutex::Autolock lock(m_lock);
    return m_exitPending;
}

bool Thread::isRunning() const
{
    Mutex::Autolock lock(m_lock);
    return m_running;
}

status_t Thread::join()
{
    // A thread that waited for itself here would never clear m_running.
    if (tCurrent == this) return WOULD_BLOCK;
    Mutex::Autolock lock(m_lock);
    while (m_running) m_exited.wait(m_lock);
    return OK;
}

status_t Thread::requestExitAndWait()
{
    requestExit();
    return join();
}

}  // namespace android
