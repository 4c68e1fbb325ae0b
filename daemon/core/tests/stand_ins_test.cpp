// The stand-ins of layers not written yet, inside the daemon's own task
// table: whatever reaches them is freed with everything it carries.
#include <gtest/gtest.h>
#include <malloc.h>
#include <stdlib.h>

#include <vector>

#include "hci.h"
#include "scheduler.h"
#include "tasks.h"

namespace {

uint64_t driven_clock() { return 0; }

size_t heap_in_use() { return mallinfo2().uordblks; }

TEST(StandIns, free_the_vendor_data_that_hci_posts_on_channels_8_and_13) {
    setenv("HEADUNIT_LOG", "/dev/null", 1);
    sched_set_clock_source(driven_clock);
    Scheduler *s = init_sched(0);
    sched_run_until_idle(s, 1000);
    // 128 words of vendor data each: the word count at offset 2 (channel 8)
    // or 0 (channel 13).
    std::vector<uint8_t> ch8(256, 0x5A), ch13(256, 0xA5);
    ch8[2] = 128, ch8[3] = 0;
    ch13[0] = 128, ch13[1] = 0;
    const size_t before = heap_in_use();
    for (int i = 0; i < 200; i++) {
        HCI_RX_RECORD_T r8{ch8.data(), (uint32_t)ch8.size()};
        hci_rx_dispatch(&r8, H5_CHAN_VENDOR_8);
        HCI_RX_RECORD_T r13{ch13.data(), (uint32_t)ch13.size()};
        hci_rx_dispatch(&r13, H5_CHAN_VENDOR_13);
        sched_run_until_idle(s, 1000);
    }
    // 100 KiB would stay behind if only the records were freed.
    EXPECT_LT(heap_in_use(), before + 8 * 1024);
    deinit_sched(s);
    free_sched(s);
    sched_set_clock_source(nullptr);
    unsetenv("HEADUNIT_LOG");
}

}  // namespace
