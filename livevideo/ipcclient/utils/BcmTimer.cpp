// Timer module: a pool of timers and one list of armed timers by expiry,
// served by a thread of the module's own (no process-wide signal, so it can
// live in a process that hosts a Java VM).
#include <android/log.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "tuvilo_ipc_utils.h"

// Hands out timers from a fixed pool and fires them on one thread that the module starts for
// itself. Arming a timer puts it in a list sorted by expiry; the thread sleeps until the head is
// due, takes it off, puts it back if it repeats, and runs the callback with the lock released. The
// module's mutex guards the pool, the list and the flags, and a change that can alter what the
// thread waits for notifies the condition variable. Module init comes first, then create, connect
// and settime.
#define LOG_TAG "TUVILO_IPC_CLIENT"

using Clock = std::chrono::steady_clock;

struct bcm_timer {
    bcm_timer_module* module = nullptr;
    bool taken = false;
    bool armed = false;
    bcm_timer_cb fn = nullptr;
    int arg = 0;
    // Steady-clock time, so setting the wall clock does not move an armed timer.
    Clock::time_point expiry{};
    // Zero means one-shot: Run then leaves the timer off the list after it fires.
    std::chrono::microseconds interval{0};
};

struct bcm_timer_module {
    std::mutex lock;
    std::condition_variable changed;
    // Sized once at init and not resized later, because timer ids and the armed list are pointers
    // to its elements.
    std::vector<bcm_timer> pool;
    std::list<bcm_timer*> armed;  // by expiry
    std::chrono::microseconds granularity{1};
    // Counts nested disables. Above zero nothing fires, yet timers can still be armed and their
    // expiry still passes.
    int disabled = 0;
    bool stop = false;
    bool deleteOnExit = false;  // cleaned up from one of its callbacks
    std::thread thread;

    // The caller holds the lock. A timer goes behind those of equal expiry, so timers due at the
    // same moment fire in the order they were armed.
    void Insert(bcm_timer* t) {
        auto it = armed.begin();
        while (it != armed.end() && (*it)->expiry <= t->expiry) ++it;
        armed.insert(it, t);
        t->armed = true;
    }
    void Remove(bcm_timer* t) {
        armed.remove(t);
        t->armed = false;
    }
    void Run();
};

// Holds the lock except while waiting and during a callback. Each wake-up goes back to the top and
// looks at the state afresh, so a spurious wake-up or a new, earlier head needs no special case.
void bcm_timer_module::Run() {
    std::unique_lock<std::mutex> g(lock);
    while (!stop) {
        if (disabled > 0 || armed.empty()) {
            changed.wait(g);
            continue;
        }
        // A head due in less than half a granularity fires now too.
        const auto now = Clock::now() + granularity / 2;
        bcm_timer* head = armed.front();
        // With a granularity of 4000 us, a head due in 1500 us is taken now and one due in 2500 us
        // is waited for.
        if (head->expiry > now) {
            changed.wait_until(g, head->expiry);
            continue;
        }
        armed.pop_front();
        head->armed = false;
        if (head->interval.count() > 0) {
            // Counted from the planned expiry, not from now, so lateness does not add up; periods
            // missed during a slow callback fire back to back. Re-arming before the call lets the
            // callback cancel or reset its own timer.
            head->expiry += head->interval;
            Insert(head);
        }
        // Copied under the lock, since connect or delete may change them once it is released.
        bcm_timer_cb fn = head->fn;
        int arg = head->arg;
        if (fn == nullptr) continue;
        // The mutex is not recursive, and the callback may call settime, cancel or cleanup, which
        // lock it.
        g.unlock();
        fn(head, arg);
        g.lock();
    }
}

extern "C" int bcm_timer_module_init(int n, bcm_timer_module_id* module) {
    if (module == nullptr || n < 1) return -1;
    auto* m = new (std::nothrow) bcm_timer_module;
    if (m == nullptr) return -1;
    m->pool.resize(static_cast<size_t>(n));
    for (bcm_timer& t : m->pool) t.module = m;
    timespec res{};
    clock_getres(CLOCK_MONOTONIC, &res);
    // Rounded up to whole microseconds: 1 ns gives (1 + 999) / 1000 = 1, and 4000000 ns gives
    // 4000.
    const long us = res.tv_sec * 1000000L + (res.tv_nsec + 999) / 1000;
    m->granularity = std::chrono::microseconds(us > 0 ? us : 1);
    try {
        m->thread = std::thread([m] {
            m->Run();
            // Run has returned and let go of the mutex by now, so the module that holds it can be
            // destroyed.
            if (m->deleteOnExit) delete m;
        });
    } catch (const std::system_error&) {
        delete m;
        return -1;
    }
    *module = m;
    return 0;
}

extern "C" int bcm_timer_module_cleanup(bcm_timer_module_id module) {
    if (module == nullptr) return 0;
    // A thread cannot join itself, so a cleanup from a callback leaves the deletion to the thread.
    // From elsewhere the join waits for a running callback to end. Timer ids die with the module
    // in both cases.
    const bool fromCallback = module->thread.get_id() == std::this_thread::get_id();
    {
        std::lock_guard<std::mutex> g(module->lock);
        module->stop = true;
        module->deleteOnExit = fromCallback;
    }
    module->changed.notify_all();
    if (fromCallback) {
        module->thread.detach();  // the thread frees the module as it ends
        return 0;
    }
    if (module->thread.joinable()) module->thread.join();
    delete module;
    return 0;
}

// Disables nest: two calls with on = 0 need two with a non-zero value before timers fire again. An
// extra enable leaves the count at zero.
extern "C" int bcm_timer_module_enable(bcm_timer_module_id module, int on) {
    if (module == nullptr) return -1;
    {
        std::lock_guard<std::mutex> g(module->lock);
        if (on) {
            if (module->disabled > 0) --module->disabled;
        } else {
            ++module->disabled;
        }
        module->changed.notify_all();
    }
    return 0;
}

extern "C" int bcm_timer_create(bcm_timer_module_id module, bcm_timer_id* timer) {
    if (module == nullptr || timer == nullptr) return -1;
    std::lock_guard<std::mutex> g(module->lock);
    for (bcm_timer& t : module->pool) {
        if (t.taken) continue;
        // Clears what an earlier user of the slot left, the module pointer too, which is why that
        // is set again.
        t = bcm_timer{};
        t.module = module;
        t.taken = true;
        *timer = &t;
        return 0;
    }
    __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "bcm_timer_create: all %zu timers in use", module->pool.size());
    return -1;
}

extern "C" int bcm_timer_connect(bcm_timer_id timer, bcm_timer_cb fn, int arg) {
    if (timer == nullptr) return -1;
    std::lock_guard<std::mutex> g(timer->module->lock);
    timer->fn = fn;
    timer->arg = arg;
    return 0;
}

extern "C" int bcm_timer_settime(bcm_timer_id timer, const struct itimerspec* spec) {
    if (timer == nullptr || spec == nullptr) return -1;
    bcm_timer_module* m = timer->module;
    {
        std::lock_guard<std::mutex> g(m->lock);
        if (!timer->taken) return -1;
        if (timer->armed) m->Remove(timer);
        // Cut to whole microseconds, so a value below 1000 ns becomes 0 and only disarms the
        // timer.
        const int64_t value = int64_t{spec->it_value.tv_sec} * 1000000 + spec->it_value.tv_nsec / 1000;
        const int64_t interval = int64_t{spec->it_interval.tv_sec} * 1000000 + spec->it_interval.tv_nsec / 1000;
        if (value >= 1) {
            const int64_t step = m->granularity.count();
            // Rounded up to a multiple of the granularity: with a step of 4000, 5000 us gives 8999
            // / 4000 = 2 steps, or 8000 us.
            timer->expiry = Clock::now() + std::chrono::microseconds((value + step - 1) / step * step);
            timer->interval = std::chrono::microseconds(interval > 0 ? interval : 0);
            m->Insert(timer);
        }
        // Under the lock: a callback may free the module once it is let go.
        m->changed.notify_all();
    }
    return 0;
}

extern "C" int bcm_timer_gettime(bcm_timer_id, struct itimerspec*) { return -1; }

// Keeps the slot and the callback, so settime can arm the timer again. A callback already taken
// off the list may still run after this returns.
extern "C" int bcm_timer_cancel(bcm_timer_id timer) {
    if (timer == nullptr) return -1;
    bcm_timer_module* m = timer->module;
    {
        std::lock_guard<std::mutex> g(m->lock);
        if (timer->armed) m->Remove(timer);
        // Under the lock: a callback may free the module once it is let go.
        m->changed.notify_all();
    }
    return 0;
}

// The slot goes back to the pool and the next create may hand out the same pointer, so the id must
// not be used again.
extern "C" int bcm_timer_delete(bcm_timer_id timer) {
    if (timer == nullptr) return -1;
    bcm_timer_module* m = timer->module;
    {
        std::lock_guard<std::mutex> g(m->lock);
        if (timer->armed) m->Remove(timer);
        timer->taken = false;
        timer->fn = nullptr;
        // Under the lock: a callback may free the module once it is let go.
        m->changed.notify_all();
    }
    return 0;
}

extern "C" int bcm_timer_change_expirytime(struct itimerspec* dst, const struct itimerspec* src) {
    if (dst == nullptr || src == nullptr) return -1;
    *dst = *src;
    // Nanoseconds become microseconds, so 5000000 turns into 5000. With dst equal to src each
    // field is still divided just once.
    dst->it_interval.tv_nsec = src->it_interval.tv_nsec / 1000;
    dst->it_value.tv_nsec = src->it_value.tv_nsec / 1000;
    return 0;
}

// Wall-clock microseconds cut to 32 bits, which wrap about every 71 minutes; take differences in
// unsigned arithmetic and only over shorter spans.
extern "C" uint32_t uclock(void) {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<uint32_t>(static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec));
}
