// Phone-book downloads from the request to the done event: the phone-book
// application task on the driven scheduler, the stand-in phone-book client
// serving fixture objects in parts, the real phone-book worker thread.
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "cm_prim.h"
#include "config_fixture_test.h"
#include "driven_sched.h"
#include "hfp_api.h"
#include "hu_events.h"
#include "pac_api.h"
#include "pac_stand_in_test.h"
#include "sd_prim.h"
#include "service_api.h"
#include "tasks.h"
#include "vcard_decoder.h"
#include "vcard_download.h"
#include "vcard_events_test.h"
#include "worker_queue.h"

uint32_t g_phonetype = 0;
std::atomic<uint8_t> g_photo_flag{0};

namespace {

uint8_t g_hf_connected = 1;

// Takes the messages off a queue and frees them unread, since these tests look at neither the
// connection manager's nor the search task's requests.
void drop(uint16_t queue) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(queue, &event_class, &payload)) {
        if (event_class == SD_PRIM) sd_free_prim_buffers(payload);
        pfree(payload);
    }
}
void cm_sink(void **) { drop(CM_QUEUE); }
void sd_sink(void **) { drop(SD_QUEUE); }

void register_tasks(Scheduler *s) {
    sched_register_task(&CM_QUEUE, nullptr, nullptr, cm_sink, s, 0);
    sched_register_task(&SD_QUEUE, nullptr, nullptr, sd_sink, s, 0);
    sched_register_task(&PAC_QUEUE, nullptr, nullptr, pac_stand_in_handler, s, 0);
    sched_register_task(&PBAP_APP_QUEUE, QuevPbapDeinit, QuevPbapInit, QuevPbapHandler, s, 0);
}

class PbapDownload : public ConfigRoot {
protected:
    void SetUp() override {
        ConfigRoot::SetUp();
        static bool worker_started = false;
        // The worker is a real thread that outlives a single test, while SetUp() runs for every
        // test and again inside the part-size loop. The static flag lets it start only once in the
        // process.
        if (!worker_started) trelk_phonebook_init_msg();
        worker_started = true;
        // These globals are shared by all tests. Setting them back before the scheduler starts
        // means a test only has to name what it wants different, and has to do so after SetUp().
        g_pac.reset();
        g_vcard_events.clear();
        g_hf_connected = 1;
        g_phonetype = 0;
        g_photo_flag = 0;
        g_pbap_calllog_max = 20;
        sched_.start(register_tasks);
    }
    void TearDown() override {
        sched_.stop();
        // A test may end with a download half done. The type and place live outside the fixture,
        // so they are cleared here, after the scheduler has stopped.
        g_EpbDownType = 0;
        g_nDownloadPlace = 0;
        ConfigRoot::TearDown();
    }
    // Runs the scheduler while the worker decodes, until `done` or 10 s of
    // real time; the driven clock does not move.
    void run_until(const std::function<bool()> &done) {
        // Decoding happens on a real thread and needs real time. As the driven clock stands still
        // meanwhile, a slow machine can't set off the application's 15 s limit. When the deadline
        // passes the function just returns, and the expectations after it report the failure.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            sched_.run();
            usleep(200);
        }
        sched_.run();
    }
    void run_until_done(const char *line) {
        // Both conditions are needed: the line shows that the end was reported, the zero type that
        // the download state has been given up too.
        run_until([&] { return g_vcard_events.count(line) > 0 && g_EpbDownType == 0; });
        // Anything the worker still had would show up now.
        usleep(20000);
        sched_.run();
    }
    std::vector<std::string> expected_book() const {
        // One line for each number, so a contact with several comes several times, like Hans with
        // three. Entries keep the order of the pulls, phone memory before SIM, and the single PC
        // closes the list.
        std::vector<std::string> lines = {
            "PBGiven   Family|P|+491701234567", "PBGiven   Family|P|03012345",
            "PB\xE5\xBC\xA0\xE4\xB8\x89\xE4\xB8\xB0|P|13800138000",
            "PB\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E|P|+861088886666", "PBKeeper   Note|P|+111",
            "PBEvil Name|P|+222", "PBPaula   Photo|P|+442079460000", "PBPaula   Photo|P|+442079460001",
            "PBHans   M\xC3\xBCller|M|+4930999", "PBHans   M\xC3\xBCller|M|+4930888",
            "PBHans   M\xC3\xBCller|M|+49(30)1234/5", "PBPete   Path|M|../../etc/x", "PC"};
        return lines;
    }
    DrivenSched sched_;
};

}  // namespace

extern "C" {
uint8_t hfp_IsConnected(void) { return g_hf_connected; }
void at_send_cmd(const char *) {}
void get_current_addr(BdAddr *out) { *out = BdAddr{0x123456, 0x78, 0x9ABC}; }
void handleScSecLevelPrim(const void *) {}
}

TEST_F(PbapDownload, phone_memory_then_sim_in_parts_of_any_size_gives_every_entry_and_one_done) {
    // Parts of one byte put a boundary inside each multi-byte character and each line break, so
    // text carried over from part to part is tested at every position. The larger sizes deliver
    // many lines at once.
    for (uint32_t part : {1u, 7u, 100u, 4000u, 7936u}) {
        // Called by hand to give each size a new configuration directory, an empty request log and
        // a restarted task. The first call undoes the framework's own SetUp(), and the framework's
        // TearDown() ends the last round.
        TearDown();
        SetUp();
        g_pac.objects = {{"pb.vcf/0", vcard_fixture("contacts21.vcf")}, {"pb.vcf/1", vcard_fixture("contacts30.vcf")}};
        g_pac.part_size = part;
        // Has to come after SetUp(), which clears the flag.
        g_photo_flag = 1;
        ASSERT_EQ(pbap_start(1), 1);
        run_until_done("PC");
        EXPECT_EQ(g_vcard_events.take(), expected_book()) << "parts of " << part;
        // Photos are stored under a phone number. Paula has two, and hers is looked for under the
        // first.
        EXPECT_EQ(slurp(root_ / "data/kvt/+442079460000.JPEG"), vcard_fixture("photo.jpg")) << part;
        EXPECT_EQ(slurp(root_ / "data/kvt/+493012345.JPEG"), vcard_fixture("photo.jpg")) << part;
        // Stops the test here if the log is too short, because the next lines index into it.
        ASSERT_GE(g_pac.requests.size(), 3u);
        EXPECT_EQ(g_pac.requests[0].type, 0);
        const PacRequest &phone = g_pac.requests[1];
        EXPECT_EQ(phone.name + "/" + std::to_string(phone.source), "pb.vcf/0");
        EXPECT_EQ(phone.filter, 0x800088u) << "PHOTO, TEL and the call date";
        EXPECT_EQ(phone.max_count, 65535);
        size_t sim = 0;
        // Adds one for each pull from source 1. Exactly one is expected, so the next-part
        // requests, which are logged under another type, must not turn into a second pull.
        for (const PacRequest &r : g_pac.requests) sim += r.type == 2 && r.source == 1;
        EXPECT_EQ(sim, 1u);
    }
}

TEST_F(PbapDownload, a_call_log_pulls_its_object_with_the_call_log_limit_and_ends_with_one_pe) {
    g_pac.objects = {{"mch.vcf/0", vcard_fixture("mch.vcf")}};
    g_pac.part_size = 50;
    g_pbap_calllog_max = 20;
    ASSERT_EQ(pbap_start(4), 1);
    run_until_done("PE");
    // The second call has no name in its entry; the field stays empty between the bars and the
    // line is still sent.
    EXPECT_EQ(g_vcard_events.take(), (std::vector<std::string>{"PG6|Missed   Caller|+49171000|20261226T081500",
                                                               "PG6||08001|20261226T091500", "PE"}));
    ASSERT_GE(g_pac.requests.size(), 2u);
    EXPECT_EQ(g_pac.requests[1].name, "mch.vcf");
    EXPECT_EQ(g_pac.requests[1].filter, 0x800087u) << "no photos: VERSION, FN, N, TEL and the call date";
    // The limit comes from g_pbap_calllog_max, whereas a contacts pull asks for 65535 entries.
    EXPECT_EQ(g_pac.requests[1].max_count, 20);
}

TEST_F(PbapDownload, downloads_that_cannot_run_end_at_once_with_their_done_event) {
    struct Row {
        const char *name;
        uint8_t hf;
        uint32_t phone_type;
        uint8_t place;
        const char *done;
    } rows[] = {
        {"no hands-free link, contacts", 0, 0, 1, "PC"},
        {"no hands-free link, call log", 0, 0, 3, "PE"},
        {"phone without phone book", 1, 104, 2, "PC"},
        {"phone without phone book, call log", 1, 9903, 6, "PE"},
    };
    // The rows share one fixture run. take() empties the events after each row, and the place has
    // to be back at 0 so that no row leaves a download behind for the next. Places 1 and 2 end
    // with PC, 3 and 6 with PE.
    for (const Row &r : rows) {
        g_hf_connected = r.hf;
        g_phonetype = r.phone_type;
        pbap_start(r.place);
        sched_.run();
        EXPECT_EQ(g_vcard_events.take(), std::vector<std::string>{r.done}) << r.name;
        EXPECT_TRUE(g_pac.requests.empty()) << r.name;
        EXPECT_EQ(g_nDownloadPlace, 0) << r.name;
    }
}

TEST_F(PbapDownload, a_refused_connect_starts_no_pull_and_reports_done_once) {
    g_pac.connect_result = 0x41;
    g_pac.objects = {{"pb.vcf/0", vcard_fixture("contacts21.vcf")}};
    pbap_start(1);
    sched_.run();
    EXPECT_EQ(g_vcard_events.take(), std::vector<std::string>{"PC"});
    // The log holds the connect alone: no pull follows the refusal, and no disconnect either, as
    // there is no connection to close.
    EXPECT_EQ(g_pac.types(), std::vector<uint16_t>{0}) << "nothing is pulled over a refused connection";
    EXPECT_EQ(pbap_get_state(), 0);
}

TEST_F(PbapDownload, an_unanswered_connect_gives_up_after_16_s) {
    g_pac.answer_connect = false;
    pbap_start(5);
    sched_.run();
    // 15900 and 100 ms add up to the 16 s limit, so the first check shows that it doesn't fire
    // early. The log then ends with a disconnect request, which calls off the open connect.
    sched_.advance_ms(15900);
    EXPECT_TRUE(g_vcard_events.take().empty());
    sched_.advance_ms(100);
    EXPECT_EQ(g_vcard_events.take(), std::vector<std::string>{"PE"});
    EXPECT_EQ(g_pac.types(), (std::vector<uint16_t>{0, 12}));
}

TEST_F(PbapDownload, a_phone_that_stops_sending_is_disconnected_after_15_s_with_one_done) {
    g_pac.objects = {{"och.vcf/0", vcard_fixture("och.vcf")}};
    g_pac.part_size = 60;
    // The first part is still served, because it answers the pull itself. The request for the
    // second is logged and stays unanswered.
    g_pac.answer_next = false;
    pbap_start(3);
    run_until([] { return g_pac.types().size() >= 3; });  // connect, pull, the first next-part request
    // run_until() left the driven clock alone, so the 15 s still lie ahead in full: nothing at
    // 14900 ms, the done event at 15000.
    sched_.advance_ms(14900);
    EXPECT_EQ(g_vcard_events.count("PE"), 0u);
    sched_.advance_ms(100);
    EXPECT_EQ(g_vcard_events.count("PE"), 1u);
    sched_.advance_ms(2000);
    EXPECT_EQ(g_vcard_events.count("PE"), 1u) << "the end a second later reports nothing more";
    EXPECT_EQ(g_pac.types().back(), 12);
    EXPECT_EQ(pbap_get_state(), 0);
}

TEST_F(PbapDownload, a_part_that_lies_outside_its_packet_is_dropped) {
    g_pac.objects = {{"och.vcf/0", vcard_fixture("och.vcf")}};
    g_pac.part_size = 4000;
    g_pac.answer_next = false;
    pbap_start(3);
    run_until([] { return g_pac.types().size() >= 3; });
    auto *ind = static_cast<PAC_PULL_IND_T *>(sched_zalloc(sizeof(PAC_PULL_IND_T)));
    ind->type = PAC_PULL_PB_IND;
    ind->body_length = 4000;
    // Offset plus length is 0x80000F90, just past the signed 32-bit range. Added up as a signed
    // int it would turn negative and seem to fit the 16-byte packet, so the range check has to
    // hold for such sums as well.
    ind->body_offset = 0x7FFFFFF0;
    ind->packet_length = 16;
    ind->packet = static_cast<uint8_t *>(sched_zalloc(16));
    sched_post(PBAP_APP_QUEUE, PAC_PRIM, ind);
    // Waits for the entry from the good first part, which shows that dropping the bad one did not
    // harm what was already received.
    run_until([] { return g_vcard_events.count("PG4|Ed   Dial|+49173222|20261224T100000") > 0; });
    sched_.run();
    EXPECT_EQ(g_pac.types().size(), 3u) << "nothing more is asked for the dropped part";
    pbap_disconnect();
    sched_.run();
    EXPECT_EQ(g_vcard_events.take(),
              (std::vector<std::string>{"PG4|Ed   Dial|+49173222|20261224T100000", "PE"}));

    // The next download starts clean: the stopped one's last line is gone.
    g_pac.objects = {{"mch.vcf/0", vcard_fixture("mch.vcf")}};
    // Without this the second download would stall after its first part like the one before.
    g_pac.answer_next = true;
    // A stopped download comes to its end a second after the disconnect, so the clock is moved
    // past that before the next one starts.
    sched_.advance_ms(1000);
    pbap_start(4);
    run_until_done("PE");
    EXPECT_EQ(g_vcard_events.take(), (std::vector<std::string>{"PG6|Missed   Caller|+49171000|20261226T081500",
                                                               "PG6||08001|20261226T091500", "PE"}));
}

TEST_F(PbapDownload, an_obex_challenge_is_answered_with_the_pin_once_and_refused_the_second_time) {
    // Leaving the connect unanswered keeps it open, so both challenges arrive while the connection
    // is still being made.
    g_pac.answer_connect = false;
    pbap_start(1);
    sched_.run();
    auto challenge = [] {
        auto *ind = static_cast<PAC_AUTHENTICATE_IND_T *>(sched_zalloc(sizeof(PAC_AUTHENTICATE_IND_T)));
        ind->type = PAC_AUTHENTICATE_IND;
        ind->one = 1;
        sched_post(PBAP_APP_QUEUE, PAC_PRIM, ind);
    };
    challenge();
    sched_.run();
    EXPECT_EQ(pbap_get_state(), 5);
    ASSERT_EQ(g_pac.types(), (std::vector<uint16_t>{PAC_CONNECT_REQ, PAC_AUTHENTICATE_RES}));
    EXPECT_EQ(g_pac.requests[1].password, "5917") << "the PIN of the configuration";
    challenge();
    sched_.run();
    EXPECT_EQ(pbap_get_state(), 0) << "a second challenge means the PIN was refused";
    ASSERT_EQ(g_pac.types().size(), 3u);
    EXPECT_EQ(g_pac.requests[2].password, "") << "refused without a password";
    // The 16 s limit of the connect runs out here. Its timer must find nothing left to do: a
    // fourth request would be a disconnect for a connection already given up.
    sched_.advance_ms(16000);  // the connect time-out sees no connect under way
    EXPECT_EQ(g_pac.types().size(), 3u);
}

TEST_F(PbapDownload, stopping_a_download_disconnects_the_client_and_reports_done_once) {
    EXPECT_EQ(pbap_download_stop(), 255) << "nothing to stop";
    g_pac.objects = {{"pb.vcf/0", vcard_fixture("contacts21.vcf")}};
    g_pac.part_size = 100;
    g_pac.answer_next = false;
    pbap_start(1);
    run_until([] { return g_pac.types().size() >= 3; });
    EXPECT_EQ(pbap_download_stop(), 1);
    sched_.run();
    EXPECT_EQ(g_pac.requests.back().type, PAC_DISCONNECT_REQ);
    EXPECT_EQ(g_pac.requests.back().flag, 1) << "a connected client says OBEX DISCONNECT first";
    // Longer than both the 15 s and the 16 s limit, so a timer left over from the stopped download
    // would show up as a second PC.
    sched_.advance_ms(20000);
    EXPECT_EQ(g_vcard_events.count("PC"), 1u);
    EXPECT_EQ(pbap_get_state(), 0);
}
