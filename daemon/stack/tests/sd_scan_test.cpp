// Scan clients: cycles of general inquiry on the driven clock, reports with
// the scan flag, and searches that take the radio from a cycle.
#include <gtest/gtest.h>

#include "sd_rig.h"

namespace {

// Each helper posts one request and runs the scheduler before returning, so a test can read the
// log straight after the call.
struct SdScan : ::testing::Test {
    void SetUp() override { s = sd_rig_start(); }
    void TearDown() override { sd_rig_stop(s); }
    // Pause and window are in milliseconds while sd_rig_advance takes microseconds: 1000 and 2000
    // here make a period of 3000000 on the driven clock.
    void start_scan(uint16_t q, uint32_t pause_ms, uint32_t window_ms) {
        auto *req = static_cast<SD_START_SCAN_REQ_T *>(sched_zalloc(sizeof(SD_START_SCAN_REQ_T)));
        req->type = SD_START_SCAN_REQ;
        req->queue = q;
        req->pause_ms = pause_ms;
        req->window_ms = window_ms;
        // The lowest 8-bit signal strength, so no result falls below the threshold.
        req->rssi_threshold = -128;
        sd_rig_post(SD_PRIM, req);
        sd_rig_run(s);
    }
    void stop_scan(uint16_t q) {
        auto *req = static_cast<SD_QUEUE_ONLY_T *>(sched_zalloc(sizeof(SD_QUEUE_ONLY_T)));
        req->type = SD_STOP_SCAN_REQ;
        req->queue = q;
        sd_rig_post(SD_PRIM, req);
        sd_rig_run(s);
    }
    size_t inquiries() { return sd_rig_at(CM_QUEUE, CM_INQUIRY_REQ).size(); }
    Scheduler *s = nullptr;
};

uint8_t status_of(const SdRigMessage *m) { return m->as<SD_STATUS_IND_T>()->status; }

TEST_F(SdScan, cycles_last_the_window_and_start_every_window_plus_pause_reporting_each_device_once_a_cycle) {
    uint16_t a = sd_rig_user_a();
    start_scan(a, 1000, 2000);
    // A second start from a queue that already scans is answered BUSY and starts no second
    // inquiry.
    start_scan(a, 1000, 2000);
    auto cfms = sd_rig_at(a, SD_START_SCAN_CFM);
    ASSERT_EQ(cfms.size(), 2u);
    EXPECT_EQ(status_of(cfms[0]), SD_STATUS_OK);
    EXPECT_EQ(status_of(cfms[1]), SD_STATUS_BUSY);
    ASSERT_EQ(inquiries(), 1u);
    EXPECT_EQ(sd_rig_at(CM_QUEUE, CM_INQUIRY_REQ)[0]->as<CM_INQUIRY_REQ_T>()->iac, SD_GIAC);

    BdAddr d = sd_rig_addr(1);
    sd_rig_inquiry_result(d, 0x5A020C, -40, eir_name("Scanned"));
    sd_rig_run(s);
    auto r = sd_rig_at(a, SD_SEARCH_IND);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0]->as<SD_SEARCH_IND_T>()->result_flags & SD_RESULT_SCAN, SD_RESULT_SCAN);

    // Stops 10 ms short of the 2 s window; the single clock step after it reaches the end, which
    // pins the cancel to that moment.
    sd_rig_advance(s, 1990000);
    EXPECT_TRUE(sd_rig_at(CM_QUEUE, CM_CANCEL_INQUIRY_REQ).empty());
    sd_rig_advance(s, 10000);
    EXPECT_EQ(sd_rig_at(CM_QUEUE, CM_CANCEL_INQUIRY_REQ).size(), 1u);
    EXPECT_EQ(g_sd->state, SD_ST_IDLE);
    // The next start is due at 2000 + 1000 = 3000 ms, and this stops at 2990 ms.
    sd_rig_advance(s, 990000);
    EXPECT_EQ(inquiries(), 1u);
    sd_rig_advance(s, 10000);
    EXPECT_EQ(inquiries(), 2u);
    // A new cycle tells of the device again.
    sd_rig_inquiry_result(d, 0x5A020C, -40, eir_name("Scanned"));
    sd_rig_run(s);
    EXPECT_EQ(sd_rig_at(a, SD_SEARCH_IND).size(), 2u);

    stop_scan(a);
    stop_scan(a);
    auto stops = sd_rig_at(a, SD_STOP_SCAN_CFM);
    ASSERT_EQ(stops.size(), 2u);
    EXPECT_EQ(status_of(stops[0]), SD_STATUS_OK);
    EXPECT_EQ(status_of(stops[1]), SD_STATUS_BUSY);
    // One cancel came from the end of the first window and one from the first stop, which caught
    // the second cycle running; the second stop adds none.
    EXPECT_EQ(sd_rig_at(CM_QUEUE, CM_CANCEL_INQUIRY_REQ).size(), 2u);
    // Longer than three periods of 3 s, so a timer left armed would show as a third inquiry.
    sd_rig_advance(s, 10000000);
    EXPECT_EQ(inquiries(), 2u);
}

TEST_F(SdScan, a_search_during_a_cycle_ends_the_cycle_and_runs_after_it) {
    uint16_t a = sd_rig_user_a(), b = sd_rig_user_b();
    start_scan(a, 1000, 5000);
    sd_rig_search(b);
    sd_rig_run(s);
    EXPECT_EQ(sd_rig_at(CM_QUEUE, CM_CANCEL_INQUIRY_REQ).size(), 1u);
    ASSERT_EQ(inquiries(), 2u);
    EXPECT_TRUE(g_sd->clients != nullptr && g_sd->clients->active);
    sd_rig_inquiry_result(sd_rig_addr(2), 0x5A020C, -40, eir_name("Found"));
    sd_rig_run(s);
    auto to_b = sd_rig_at(b, SD_SEARCH_IND);
    ASSERT_EQ(to_b.size(), 1u);
    EXPECT_EQ(to_b[0]->as<SD_SEARCH_IND_T>()->result_flags & SD_RESULT_SCAN, 0u);
    EXPECT_TRUE(sd_rig_at(a, SD_SEARCH_IND).empty());
    // The next cycle waits for the search to end.
    sd_rig_advance(s, 2000000);
    // 2 s outlasts the 1 s pause but not the search's default 30 s, so a third inquiry here would
    // be a cycle breaking into the search.
    EXPECT_EQ(inquiries(), 2u);
}

}  // namespace
