// The supervisor against scripted children: what restart state each child sees.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "startup_steps.h"

namespace {

// What the children saw, shared with the test process.
struct Record {
    volatile int children;
    volatile uint8_t seen[4];
};

TEST(Supervisor, marks_an_unexpected_end_1_and_keeps_a_state_the_child_left) {
    auto *rec = static_cast<Record *>(
        mmap(nullptr, sizeof(Record), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(rec, MAP_FAILED);
    rec->children = 0;

    pid_t supervisor = fork();
    ASSERT_GE(supervisor, 0);
    if (supervisor == 0) {
        setpgid(0, 0);
        trelk_map_shared_state();
        trelk_supervise();
        // Each child: record the state it starts with, then end as scripted.
        int n = rec->children;
        rec->seen[n] = get_reboot();
        rec->children = n + 1;
        if (n == 0) {
            set_reboot(TRELK_RESTART_BT_CLOSED);  // as the close command does
            _exit(0);
        }
        if (n == 1) {
            set_reboot(TRELK_RESTART_FRESH);  // as the open command does
            raise(SIGKILL);
        }
        pause();
        _exit(0);
    }
    setpgid(supervisor, supervisor);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(6);
    while (rec->children < 3 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(-supervisor, SIGKILL);
    waitpid(supervisor, nullptr, 0);

    ASSERT_EQ(rec->children, 3);
    EXPECT_EQ(rec->seen[0], TRELK_RESTART_FRESH);
    EXPECT_EQ(rec->seen[1], TRELK_RESTART_BT_CLOSED);
    EXPECT_EQ(rec->seen[2], TRELK_RESTART_CRASH);
    munmap(rec, sizeof(Record));
}

}  // namespace
