// Searches through the device search task: inquiry through the connection
// manager, names from EIR or remote-name requests, duplicates, filters, the
// cache and the end of a search, on a driven clock.
#include <gtest/gtest.h>

#include <string.h>

#include "sd_rig.h"

namespace {

// Under the mask 0x1F00 used by the class filters below, 0x5A020C gives 0x0200 and 0x240404 gives
// 0x0400, so a filter value of 0x0200 takes the first and drops the second.
const uint32_t kPhone = 0x5A020C;   // major class 2
const uint32_t kAudio = 0x240404;   // major class 4

// The lookups read the rig's log anew on each call, and the log grows through a test unless it is
// cleared, so the expected counts are running totals and not what the last step added.
class SdSearch : public ::testing::Test {
protected:
    void SetUp() override { s = sd_rig_start(); }
    void TearDown() override { sd_rig_stop(s); }
    std::vector<const SdRigMessage *> reports(uint16_t q) { return sd_rig_at(q, SD_SEARCH_IND); }
    std::vector<const SdRigMessage *> cm(uint16_t type) { return sd_rig_at(CM_QUEUE, type); }
    Scheduler *s = nullptr;
};

TEST_F(SdSearch, three_devices_give_three_reports_one_name_request_and_close_with_status_1_at_30s) {
    uint16_t a = sd_rig_user_a();
    sd_rig_search(a);
    sd_rig_run(s);
    ASSERT_EQ(cm(CM_INQUIRY_REQ).size(), 1u);
    EXPECT_EQ(cm(CM_INQUIRY_REQ)[0]->as<CM_INQUIRY_REQ_T>()->iac, SD_GIAC);

    BdAddr named = sd_rig_addr(1), plain = sd_rig_addr(2), chatty = sd_rig_addr(3);
    sd_rig_inquiry_result(named, kPhone, -40, eir_name("Alice phone"));
    sd_rig_run(s);
    ASSERT_EQ(reports(a).size(), 1u);  // at once, no name request
    EXPECT_EQ(sd_rig_reported_name(reports(a)[0]), "Alice phone");
    EXPECT_TRUE(cm(CM_READ_REMOTE_NAME_REQ).empty());

    // Without EIR the device has no name to report. The running inquiry is cancelled and one name
    // request goes out; the report has to wait for its answer.
    sd_rig_inquiry_result(plain, kPhone, -50);
    sd_rig_run(s);
    ASSERT_EQ(cm(CM_CANCEL_INQUIRY_REQ).size(), 1u);
    ASSERT_EQ(cm(CM_READ_REMOTE_NAME_REQ).size(), 1u);
    EXPECT_TRUE(bd_addr_eq(&cm(CM_READ_REMOTE_NAME_REQ)[0]->as<CM_QUEUE_ADDR_T>()->bd_addr, &plain));
    sd_rig_name_cfm(plain, 0, "Bob");
    sd_rig_run(s);
    ASSERT_EQ(reports(a).size(), 2u);
    EXPECT_EQ(sd_rig_reported_name(reports(a)[1]), "Bob");
    EXPECT_EQ(cm(CM_INQUIRY_REQ).size(), 2u);  // the search goes on

    // Five answers from a new device and a repeat from one already reported add a single report, 2
    // + 1 = 3, and since both carry names no further name request.
    for (int i = 0; i < 5; i++) sd_rig_inquiry_result(chatty, kPhone, -60, eir_name("Carol"));
    sd_rig_inquiry_result(named, kPhone, -40, eir_name("Alice phone"));
    sd_rig_run(s);
    EXPECT_EQ(reports(a).size(), 3u);
    EXPECT_EQ(cm(CM_READ_REMOTE_NAME_REQ).size(), 1u);

    // 29990000 + 10000 us is the default duration of 30000 ms; the two steps show that the search
    // closes neither before that moment nor after it.
    sd_rig_advance(s, 29990000);
    EXPECT_TRUE(sd_rig_at(a, SD_CLOSE_SEARCH_IND).empty());
    sd_rig_advance(s, 10000);
    auto closes = sd_rig_at(a, SD_CLOSE_SEARCH_IND);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]->as<SD_STATUS_IND_T>()->status, SD_STATUS_DURATION);
    // The first of the two cancels made way for the name request.
    EXPECT_EQ(cm(CM_CANCEL_INQUIRY_REQ).size(), 2u);  // the running inquiry stops with the last client
    EXPECT_EQ(g_sd->state, SD_ST_IDLE);
}

// The connection manager ends the inquiry by itself here, so no cancel is involved. 490 ms must
// pass without a new request and the step to 500 ms must bring it.
TEST_F(SdSearch, inquiry_restarts_500ms_after_it_completes) {
    sd_rig_search(sd_rig_user_a());
    sd_rig_run(s);
    sd_rig_inquiry_cfm();
    sd_rig_run(s);
    sd_rig_advance(s, 490000);
    EXPECT_EQ(cm(CM_INQUIRY_REQ).size(), 1u);
    sd_rig_advance(s, 10000);
    EXPECT_EQ(cm(CM_INQUIRY_REQ).size(), 2u);
}

TEST_F(SdSearch, name_request_times_out_after_5s_and_the_device_stays_unnamed) {
    uint16_t a = sd_rig_user_a();
    // With this flag the requester also hears of devices without a name, which makes the outcome
    // of the time-out visible as a report.
    sd_rig_search(a, SD_FLAG_REPORT_NAMELESS);
    sd_rig_run(s);
    BdAddr quiet = sd_rig_addr(7);
    sd_rig_inquiry_result(quiet, kPhone, -50);
    sd_rig_run(s);
    sd_rig_advance(s, 4990000);
    EXPECT_TRUE(cm(CM_CANCEL_READ_REMOTE_NAME_REQ).empty());
    sd_rig_advance(s, 10000);
    ASSERT_EQ(cm(CM_CANCEL_READ_REMOTE_NAME_REQ).size(), 1u);
    // The answer to the cancel counts as a failure, even when it carries a name.
    sd_rig_name_cfm(quiet, 0, "late");
    sd_rig_run(s);
    // A single answer is enough here: unlike a plain failure, which is asked once more, the
    // time-out leads straight to the report, and the inquiry that stopped for the name starts
    // again.
    ASSERT_EQ(reports(a).size(), 1u);
    EXPECT_EQ(sd_rig_reported_name(reports(a)[0]), "");
    EXPECT_EQ(cm(CM_INQUIRY_REQ).size(), 2u);
}

TEST_F(SdSearch, a_failed_name_is_asked_once_more_then_reported_only_to_nameless_clients) {
    uint16_t a = sd_rig_user_a(), b = sd_rig_user_b();
    sd_rig_search(a);
    sd_rig_search(b, SD_FLAG_REPORT_NAMELESS);
    sd_rig_run(s);
    BdAddr d = sd_rig_addr(8);
    sd_rig_inquiry_result(d, kPhone, -50);
    sd_rig_run(s);
    // Result 1 is a failure. The first one brings a second request, the next one ends the
    // attempts, so the total stays at 2.
    sd_rig_name_cfm(d, 1, "");
    sd_rig_run(s);
    EXPECT_EQ(cm(CM_READ_REMOTE_NAME_REQ).size(), 2u);
    sd_rig_name_cfm(d, 1, "");
    sd_rig_run(s);
    EXPECT_EQ(cm(CM_READ_REMOTE_NAME_REQ).size(), 2u);
    EXPECT_TRUE(reports(a).empty());
    EXPECT_EQ(reports(b).size(), 1u);
    // Its later answers in this search ask nothing more.
    EXPECT_EQ(cm(CM_INQUIRY_REQ).size(), 2u);
    // The inquiry has to be running again for this answer to mean anything, which the count of 2
    // above establishes: one before the name requests and one after them.
    sd_rig_inquiry_result(d, kPhone, -50);
    sd_rig_run(s);
    EXPECT_EQ(cm(CM_READ_REMOTE_NAME_REQ).size(), 2u);
}

TEST_F(SdSearch, class_filter_passes_only_phones) {
    uint16_t a = sd_rig_user_a();
    // Value 0x0200 under mask 0x1F00: the phone's class gives 0x0200 and passes, the speaker's
    // gives 0x0400 and does not.
    sd_rig_search(a, 0, 30000, 0x0200, 0x1F00);
    sd_rig_run(s);
    sd_rig_inquiry_result(sd_rig_addr(1), kAudio, -40, eir_name("Speaker"));
    sd_rig_inquiry_result(sd_rig_addr(2), kPhone, -40, eir_name("Phone"));
    // An unnamed device no client would take is not worth a name request.
    sd_rig_inquiry_result(sd_rig_addr(3), kAudio, -40);
    sd_rig_run(s);
    ASSERT_EQ(reports(a).size(), 1u);
    EXPECT_EQ(sd_rig_reported_name(reports(a)[0]), "Phone");
    EXPECT_TRUE(cm(CM_READ_REMOTE_NAME_REQ).empty());
}

TEST_F(SdSearch, two_requesters_each_get_every_device_once_and_a_cancel_leaves_the_other_searching) {
    uint16_t a = sd_rig_user_a(), b = sd_rig_user_b();
    sd_rig_search(a);
    sd_rig_run(s);
    sd_rig_inquiry_result(sd_rig_addr(1), kPhone, -40, eir_name("One"));
    sd_rig_run(s);
    sd_rig_search(b);  // joins: told of what the search already found
    sd_rig_run(s);
    // The report of device One comes from what the search had stored; no new inquiry result was
    // posted after the second requester joined.
    EXPECT_EQ(reports(b).size(), 1u);
    sd_rig_inquiry_result(sd_rig_addr(2), kPhone, -40, eir_name("Two"));
    sd_rig_run(s);
    EXPECT_EQ(reports(a).size(), 2u);
    EXPECT_EQ(reports(b).size(), 2u);

    sd_rig_post(SD_PRIM, sd_cancel_search_req(a));
    sd_rig_run(s);
    ASSERT_EQ(sd_rig_at(a, SD_CLOSE_SEARCH_IND).size(), 1u);
    EXPECT_EQ(sd_rig_at(a, SD_CLOSE_SEARCH_IND)[0]->as<SD_STATUS_IND_T>()->status, SD_STATUS_CANCELLED);
    // The inquiry is shared, so a requester that leaves must not stop it. Only the cancel from the
    // last one, below, reaches the connection manager.
    EXPECT_TRUE(cm(CM_CANCEL_INQUIRY_REQ).empty());
    sd_rig_post(SD_PRIM, sd_cancel_search_req(b));
    sd_rig_run(s);
    EXPECT_EQ(cm(CM_CANCEL_INQUIRY_REQ).size(), 1u);
}

TEST_F(SdSearch, the_26th_device_reuses_the_first_cache_slot) {
    uint16_t a = sd_rig_user_a();
    sd_rig_search(a);
    sd_rig_run(s);
    // The cache holds 25 records: devices 1 to 25 fill it and device 26 goes round to slot 0.
    // Reports don't depend on the cache, so all 26 are still delivered.
    for (uint32_t n = 1; n <= 26; n++) {
        sd_rig_inquiry_result(sd_rig_addr(n), kPhone, -40, eir_name("dev" + std::to_string(n)));
    }
    sd_rig_run(s);
    EXPECT_EQ(reports(a).size(), 26u);
    BdAddr first = sd_rig_addr(1), last = sd_rig_addr(26);
    EXPECT_TRUE(bd_addr_eq(&g_sd->cache[0].addr, &last));
    sd_rig_post(SD_PRIM, sd_read_remote_name_req(a, &first));
    sd_rig_post(SD_PRIM, sd_read_remote_name_req(a, &last));
    sd_rig_run(s);
    auto names = sd_rig_at(a, SD_READ_REMOTE_NAME_CFM);
    ASSERT_EQ(names.size(), 2u);
    // The answers come in the order of the requests. Device 1 lost its record to device 26 and is
    // no longer found, though this search reported it.
    EXPECT_EQ(names[0]->as<SD_READ_REMOTE_NAME_CFM_T>()->status, SD_STATUS_NOT_FOUND);
    EXPECT_EQ(names[1]->as<SD_READ_REMOTE_NAME_CFM_T>()->status, SD_STATUS_OK);
}

TEST_F(SdSearch, incomplete_uuid_lists_add_service_bits_and_complete_lists_replace_them) {
    uint16_t a = sd_rig_user_a();
    BdAddr d = sd_rig_addr(4);
    // For the UUIDs expected in word 0 the bit is the UUID less 0x1101: 0x1108 gives 7, 0x110A
    // gives 9 and 0x111E gives 29. 0x1200 is bit 0 of word 2. The rows build on each other through
    // the cached record, so their order matters: the complete list in the third also clears the
    // word 2 bit set by the second.
    struct Step {
        uint8_t type;
        std::vector<uint16_t> uuids;
        uint32_t word0, word2;
    } steps[] = {
        {2, {0x1108, 0x111E}, 1u << 7 | 1u << 29, 0},  // headset, hands-free
        {2, {0x1200}, 1u << 7 | 1u << 29, 1u << 0},    // adds PnP information
        {3, {0x110A}, 1u << 9, 0},                     // replaces with audio source
        {3, {0xFFFF}, 1u << 9, 0},                     // nothing in range: kept
    };
    for (const Step &st : steps) {
        // Each row needs a search of its own, ended by the cancel below, because only a device's
        // first answer in a search is taken into its record.
        sd_rig_search(a);
        sd_rig_run(s);
        sd_rig_inquiry_result(d, kPhone, -40, eir_name("svc") + eir_uuid16(st.type, st.uuids));
        sd_rig_run(s);
        const SdDeviceRecord *r = sd_cache_find(&d, nullptr);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->services[0], st.word0);
        EXPECT_EQ(r->services[2], st.word2);
        sd_rig_post(SD_PRIM, sd_cancel_search_req(a));
        sd_rig_run(s);
    }
}

// A peer's names are bounded: 40 characters and a terminator, whatever it sends.
TEST_F(SdSearch, over_long_names_are_cut_to_40_characters) {
    uint16_t a = sd_rig_user_a();
    sd_rig_search(a);
    sd_rig_run(s);
    std::string long_name(200, 'x');
    sd_rig_inquiry_result(sd_rig_addr(1), kPhone, -40, eir_name(long_name));
    BdAddr quiet = sd_rig_addr(2);
    sd_rig_inquiry_result(quiet, kPhone, -40);
    sd_rig_run(s);
    // Filled to the last byte, the array has no terminator, so its size is passed explicitly in
    // place of the default 0.
    char unterminated[CM_LOCAL_NAME_MAX + 1];
    memset(unterminated, 'y', sizeof unterminated);
    sd_rig_name_cfm(quiet, 0, unterminated, sizeof unterminated);
    sd_rig_run(s);
    auto r = reports(a);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(sd_rig_reported_name(r[0]), std::string(40, 'x'));
    EXPECT_EQ(sd_rig_reported_name(r[1]), std::string(40, 'y'));
    const SdDeviceRecord *rec = sd_cache_find(&quiet, nullptr);
    ASSERT_NE(rec, nullptr);
    // strnlen stops at the size of the field, so a name stored without its terminator would give
    // that size and not 40.
    EXPECT_EQ(strnlen(rec->name, sizeof rec->name), 40u);
}

// Running sum of the deltas the allocator hook reports. Back at 0, whatever was taken since the
// reset has been given back.
int32_t g_blocks = 0;
void count_blocks(int32_t delta) { g_blocks += delta; }

TEST_F(SdSearch, a_device_flooding_inquiry_results_does_not_grow_memory) {
    uint16_t a = sd_rig_user_a();
    sd_rig_search(a);
    sd_rig_run(s);
    BdAddr d = sd_rig_addr(9);
    sd_rig_inquiry_result(d, kPhone, -40, eir_name("flood"));
    sd_rig_run(s);
    // Clear the log before counting starts: it holds on to payloads allocated earlier, and
    // releasing them under the hook would pull the sum below 0. It also lets the check for no
    // reports start from an empty log.
    sd_rig_clear_log();
    g_blocks = 0;
    sched_set_alloc_hook(count_blocks);
    for (int i = 0; i < 2000; i++) {
        // Truncated and over-long structures in the response too.
        sd_rig_inquiry_result(d, kPhone, -40, eir_name("renamed") + Bytes(300, 0xFE));
        sd_rig_run(s);
    }
    // Remove the hook before the checks and the teardown, whose own allocations and releases are
    // not part of the measurement.
    sched_set_alloc_hook(nullptr);
    EXPECT_EQ(g_blocks, 0);
    EXPECT_EQ(g_sd->result_count, 1u);
    EXPECT_TRUE(reports(a).empty());
    // Only the first answer of a search counts.
    EXPECT_STREQ(sd_cache_find(&d, nullptr)->name, "flood");
}

TEST_F(SdSearch, results_table_keeps_only_devices_someone_was_told_about) {
    uint16_t a = sd_rig_user_a();
    sd_rig_search(a, 0, 30000, 0x0200, 0x1F00);
    sd_rig_run(s);
    sd_rig_inquiry_result(sd_rig_addr(1), kPhone, -40, eir_name("kept"));
    sd_rig_inquiry_result(sd_rig_addr(2), kAudio, -40, eir_name("dropped"));
    sd_rig_run(s);
    // While the search runs the table also holds the device the filter turned away; it goes when
    // the search ends, and the flags of the one that stays are cleared.
    EXPECT_EQ(g_sd->result_count, 2u);
    sd_rig_post(SD_PRIM, sd_cancel_search_req(a));
    sd_rig_run(s);
    ASSERT_EQ(g_sd->result_count, 1u);
    BdAddr kept = sd_rig_addr(1);
    EXPECT_TRUE(bd_addr_eq(&g_sd->results[0].addr, &kept));
    EXPECT_EQ(g_sd->results[0].flags, 0u);
}

}  // namespace

// Periodic searches collect a period's results, then report them by falling signal.
class SdPeriodic : public SdSearch {
protected:
    // The period is 2000 ms, so advancing the clock by 2000000 us completes one cycle. -128 again
    // lets every signal strength through.
    void start(uint16_t q, uint32_t flags) {
        sd_rig_post(SD_PRIM, sd_search_req(q, flags, 2000, 0, -128, 0, 0, SD_GIAC, 0, 0));
        sd_rig_run(s);
    }
    // Keeps the order in which the reports arrived, so comparing the whole vector also checks the
    // sorting.
    std::vector<std::string> reported_names(uint16_t q) {
        std::vector<std::string> out;
        for (const SdRigMessage *m : reports(q)) out.push_back(sd_rig_reported_name(m));
        return out;
    }
};

TEST_F(SdPeriodic, cycles_repeat_at_the_period_until_cancelled_and_leave_nothing_armed) {
    uint16_t a = sd_rig_user_a();
    start(a, SD_FLAG_KEEP_PERIODIC);
    sd_rig_inquiry_result(sd_rig_addr(1), kPhone, -60, eir_name("Far"));
    sd_rig_inquiry_result(sd_rig_addr(2), kPhone, -40, eir_name("Near"));
    sd_rig_inquiry_result(sd_rig_addr(3), kPhone, -40, eir_name("Near too"));
    sd_rig_run(s);
    EXPECT_TRUE(reports(a).empty());  // collected, not reported yet
    sd_rig_advance(s, 1990000);
    EXPECT_TRUE(reports(a).empty());
    sd_rig_advance(s, 10000);
    // -40 comes before -60, and the two devices at -40 keep the order in which they answered.
    EXPECT_EQ(reported_names(a), (std::vector<std::string>{"Near", "Near too", "Far"}));
    EXPECT_EQ(cm(CM_CANCEL_INQUIRY_REQ).size(), 1u);
    EXPECT_EQ(cm(CM_INQUIRY_REQ).size(), 2u);  // the next cycle

    sd_rig_inquiry_result(sd_rig_addr(4), kAudio, -70, eir_name("Speaker"));
    sd_rig_run(s);
    sd_rig_advance(s, 2000000);
    // Three reports from the first cycle and one from the second: results already reported are not
    // repeated at the end of a later period.
    EXPECT_EQ(reports(a).size(), 4u);
    EXPECT_EQ(cm(CM_INQUIRY_REQ).size(), 3u);
    sd_rig_advance(s, 2000000);  // a cycle without results keeps this client searching
    EXPECT_TRUE(sd_rig_at(a, SD_CLOSE_SEARCH_IND).empty());

    sd_rig_post(SD_PRIM, sd_cancel_search_req(a));
    sd_rig_run(s);
    ASSERT_EQ(sd_rig_at(a, SD_CLOSE_SEARCH_IND).size(), 1u);
    EXPECT_EQ(sd_rig_at(a, SD_CLOSE_SEARCH_IND)[0]->as<SD_STATUS_IND_T>()->status, SD_STATUS_CANCELLED);
    EXPECT_EQ(g_sd->state, SD_ST_IDLE);
    EXPECT_EQ(g_sd->periodic_timer, 0u);
    // Taken after the cancel, so any later inquiry shows up as a difference. The 10 s below cover
    // five periods, and the late result must neither be reported nor wake the search.
    size_t inquiries = cm(CM_INQUIRY_REQ).size();
    sd_rig_inquiry_result(sd_rig_addr(5), kPhone, -30, eir_name("Late"));
    sd_rig_run(s);
    sd_rig_advance(s, 10000000);
    EXPECT_EQ(cm(CM_INQUIRY_REQ).size(), inquiries);
    EXPECT_EQ(reports(a).size(), 4u);
}

TEST_F(SdPeriodic, a_nameless_result_is_named_while_processing_and_the_cycle_ends_the_search_with_64) {
    uint16_t a = sd_rig_user_a();
    start(a, SD_FLAG_NAME_REQUIRED);
    BdAddr quiet = sd_rig_addr(8);
    sd_rig_inquiry_result(quiet, kPhone, -50);
    sd_rig_run(s);
    EXPECT_TRUE(cm(CM_READ_REMOTE_NAME_REQ).empty());  // no names while collecting
    // The end of the period switches from collecting to processing, and only then is the missing
    // name requested.
    sd_rig_advance(s, 2000000);
    ASSERT_EQ(cm(CM_READ_REMOTE_NAME_REQ).size(), 1u);
    sd_rig_name_cfm(quiet, 0, "Quiet");
    sd_rig_run(s);
    EXPECT_EQ(reported_names(a), (std::vector<std::string>{"Quiet"}));
    // Without SD_FLAG_KEEP_PERIODIC the search is over after this cycle, and the timer for the
    // next one must be off as well.
    ASSERT_EQ(sd_rig_at(a, SD_CLOSE_SEARCH_IND).size(), 1u);
    EXPECT_EQ(sd_rig_at(a, SD_CLOSE_SEARCH_IND)[0]->as<SD_STATUS_IND_T>()->status, SD_STATUS_FINISHED);
    EXPECT_EQ(g_sd->state, SD_ST_IDLE);
    EXPECT_EQ(g_sd->periodic_timer, 0u);
}
