#pragma once
// The process's IPC state; its thread pool serves the audio clients.

#include <utils/RefBase.h>

namespace android {

class ProcessState : public RefBase {
public:
    static sp<ProcessState> self();
    void startThreadPool();
    bool threadPoolStarted() const { return m_started; }

private:
    ProcessState() = default;
    bool m_started = false;
};

}  // namespace android
