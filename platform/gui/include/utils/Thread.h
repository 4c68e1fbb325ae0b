#pragma once
// A thread object: run() starts it, threadLoop() is called until it returns
// false or an exit is requested. The running thread holds a strong
// reference, so the object lives at least as long as its thread.

#include <cstddef>
#include <cstdint>

#include "utils/Mutex.h"
#include "utils/RefBase.h"

namespace android {

class Thread : virtual public RefBase {
public:
    explicit Thread(bool canCallJava = true);
    ~Thread() override;

    // The priority is a nice value; a failure to apply it is not an error.
    virtual status_t run(const char* name, int32_t priority = 0, size_t stack = 0);
    virtual void requestExit();
    virtual status_t readyToRun();
    status_t requestExitAndWait();
    status_t join();
    bool isRunning() const;

protected:
    bool exitPending() const;

private:
    virtual bool threadLoop() = 0;
    static void Body(sp<Thread> self, const char* name, int32_t priority);

    mutable Mutex m_lock;
    Condition m_exited;
    bool m_running = false;
    bool m_exitPending = false;
    bool m_onOwnThread = false;
};

}  // namespace android
