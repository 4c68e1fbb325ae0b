/*
 * Lets a Condition wait on a Mutex that its caller has already locked. Autolock holds the mutex
 * for a scope; the waits borrow the same native mutex, give it up while asleep and hold it again
 * on return. The lock is not recursive, so its holder must not lock it again.
 */
#pragma once
// Mutex and Condition over the standard library's.

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "utils/Errors.h"

namespace android {

class Mutex {
public:
    status_t lock() { m_mutex.lock(); return OK; }
    void unlock() { m_mutex.unlock(); }
    status_t tryLock() { return m_mutex.try_lock() ? OK : WOULD_BLOCK; }
    std::mutex& native() { return m_mutex; }

    class Autolock {
    public:
        explicit Autolock(Mutex& mutex) : m_lock(mutex) { m_lock.lock(); }
        ~Autolock() { m_lock.unlock(); }
        Autolock(const Autolock&) = delete;
        Autolock& operator=(const Autolock&) = delete;

    private:
        Mutex& m_lock;
    };

private:
    std::mutex m_mutex;
};

class Condition {
public:
    // The caller holds mutex.
    status_t wait(Mutex& mutex)
    {
        // adopt_lock takes over the caller's lock without locking again, and release() below lets
        // go without unlocking, so the caller still holds mutex afterwards. Wakeups can be
        // spurious, so callers wait in a loop on their own condition.
        std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
        m_cond.wait(lock);
        lock.release();
        return OK;
    }
    status_t waitRelative(Mutex& mutex, nsecs_t reltime)
    {
        std::unique_lock<std::mutex> lock(mutex.native(), std::adopt_lock);
        auto r = m_cond.wait_for(lock, std::chrono::nanoseconds(reltime));
        lock.release();
        return r == std::cv_status::timeout ? TIMED_OUT : OK;
    }
    void signal() { m_cond.notify_one(); }
    void broadcast() { m_cond.notify_all(); }

private:
    std::condition_variable m_cond;
};

}  // namespace android
