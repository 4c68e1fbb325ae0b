// The hands-free application between a recorder on the manager's queue and
// recording head-unit events, on a driven clock: the AT sender, calls,
// the call checks, connection supervision and reconnection.
#include <gtest/gtest.h>

#include <string.h>

#include <atomic>
#include <thread>

#include "hf_app_rig.h"

namespace {

using Strings = std::vector<std::string>;

// Used for audio going up and down alike, so both indications name the same link.
constexpr uint16_t kScoHandle = 0x0101;

// Starts a fresh rig around each test and offers filtered views of its records. A typical test
// brings the phone up with hf_app_rig_connect, acts through the application's functions or posted
// indications, moves the driven clock to just before and just after a deadline, and compares the
// lists. These keep growing until hf_app_rig_clear, so an expected list covers everything since
// the last clear.
class HfApp : public ::testing::Test {
protected:
    void SetUp() override { hf_app_rig_start(); }
    void TearDown() override { hf_app_rig_stop(); }

    HfAppRig &rig = hf_app_rig;
    // from counts entries of the whole manager record, requests included, and not AT commands
    // alone.
    Strings at(size_t from = 0) { return hf_app_rig_select(rig.hf, "at:", from); }
    // type is the primitive's four hex digits. Being a prefix, it also finds call handling
    // requests, which carry a request number behind it.
    Strings requests(const char *type) { return hf_app_rig_select(rig.hf, std::string("req:") + type); }
    Strings events() { return hf_app_rig_select(rig.events, ""); }
    // The call events only (no audio place, state or ring lines).
    Strings call_events() {
        Strings out;
        // "IR" and "ID" are compared by their first two characters because the number follows in
        // brackets.
        for (const std::string &e : events())
            if (e == "IC" || e == "IG" || e == "IF" || e.compare(0, 2, "IR") == 0 || e.compare(0, 2, "ID") == 0)
                out.push_back(e);
        return out;
    }
};

// ---- AT sender ----

TEST_F(HfApp, at_commands_leave_one_by_one_each_after_the_ok_of_the_previous) {
    hf_app_rig_connect();
    at_send_cmd("AT+A\r");
    at_send_cmd("AT+B\r");
    at_send_cmd("AT+C\r");
    hf_app_rig_run();
    EXPECT_EQ(at(), (Strings{"at:AT+A\r"}));
    hf_app_rig_ok();
    EXPECT_EQ(at(), (Strings{"at:AT+A\r", "at:AT+B\r"}));
    hf_app_rig_ok();
    EXPECT_EQ(at(), (Strings{"at:AT+A\r", "at:AT+B\r", "at:AT+C\r"}));
    // Busy although the queue is empty: the third command has left but still lacks its answer.
    EXPECT_EQ(at_sender_busy(), 1);
    hf_app_rig_ok();
    EXPECT_EQ(at_sender_busy(), 0);
}

TEST_F(HfApp, a_phone_that_never_answers_gets_each_command_two_seconds_after_the_previous) {
    hf_app_rig_connect();
    at_send_cmd("AT+A\r");
    at_send_cmd("AT+B\r");
    at_send_cmd("AT+C\r");
    hf_app_rig_run();
    // Checks both sides of each deadline: one command at 1990 ms, two at 2010, still two at 3990,
    // three at 4010. The second wait counts from the second command's departure.
    hf_app_rig_advance_ms(1990);
    EXPECT_EQ(at().size(), 1u);
    hf_app_rig_advance_ms(20);
    EXPECT_EQ(at().size(), 2u);
    hf_app_rig_advance_ms(1980);
    EXPECT_EQ(at().size(), 2u);
    hf_app_rig_advance_ms(20);
    EXPECT_EQ(at(), (Strings{"at:AT+A\r", "at:AT+B\r", "at:AT+C\r"}));
}

// In driven time, the cancel and C fall at 1500 ms. The check at 3400 is past the 2000 at which
// A's timer would have released D; C's own timer releases it at 3500, before the check at 3600.
TEST_F(HfApp, a_cancel_drops_the_queue_and_the_next_command_leaves_at_once_with_a_fresh_timer) {
    hf_app_rig_connect();
    at_send_cmd("AT+A\r");
    at_send_cmd("AT+B\r");
    hf_app_rig_advance_ms(1500);
    at_sender_cancel();
    EXPECT_EQ(at_sender_queued(), 0u);
    at_send_cmd("AT+C\r");
    at_send_cmd("AT+D\r");
    hf_app_rig_run();
    EXPECT_EQ(at(), (Strings{"at:AT+A\r", "at:AT+C\r"}));
    // The first command's timer would have run out at 2 s: it is gone.
    hf_app_rig_advance_ms(1900);
    EXPECT_EQ(at().size(), 2u);
    hf_app_rig_advance_ms(200);
    EXPECT_EQ(at(), (Strings{"at:AT+A\r", "at:AT+C\r", "at:AT+D\r"}));
}

TEST_F(HfApp, commands_while_the_phone_is_not_connected_are_dropped) {
    at_send_cmd("AT+A\r");
    hf_app_rig_run();
    EXPECT_EQ(at_sender_queued(), 0u);
    EXPECT_TRUE(at().empty());
}

TEST_F(HfApp, answers_to_commands_never_sent_change_nothing) {
    hf_app_rig_connect();
    // Answers with nothing outstanding must not be saved up as credit, or B would leave together
    // with A.
    hf_app_rig_ok();
    hf_app_rig_ok();
    at_send_cmd("AT+A\r");
    at_send_cmd("AT+B\r");
    hf_app_rig_run();
    EXPECT_EQ(at(), (Strings{"at:AT+A\r"}));
}

TEST_F(HfApp, an_answer_before_the_next_command_has_left_does_not_send_the_one_after_it) {
    hf_app_rig_connect();
    at_send_cmd("AT+X\r");
    at_send_cmd("AT+A\r");
    at_send_cmd("AT+B\r");
    hf_app_rig_run();
    // X is already recorded at this point, so at(mark) shows just what leaves later.
    const size_t mark = rig.hf.size();
    // X's answer on a command thread: A is taken, and its post waits for
    // the hands-free lock the scheduler thread holds in its handler.
    hfp_lock();
    std::thread answer([] { at_sender_ok(); });
    while (at_sender_queued() != 1) std::this_thread::yield();
    // Meanwhile the handler takes an unsolicited OK.
    at_sender_ok();
    // The lock has to be released before the join, because the answering thread needs it to finish
    // its post.
    hfp_unlock();
    answer.join();
    hf_app_rig_run();
    EXPECT_EQ(at(mark), (Strings{"at:AT+A\r"}));
    // This is A's own answer, and it is the one that releases B. The unsolicited OK earlier must
    // not have done so.
    hf_app_rig_ok();
    EXPECT_EQ(at(mark), (Strings{"at:AT+A\r", "at:AT+B\r"}));
}

// ---- service connection ----

TEST_F(HfApp, a_headset_link_gets_no_hands_free_commands_and_its_ring_is_an_incoming_call) {
    hf_app_rig_service_connect(HF_SELECTOR_HS);
    hf_app_rig_advance_ms(300);
    // A command for a headset link is dropped rather than queued, so it cannot leave later either.
    at_send_cmd("AT+CLCC\r");
    hf_app_rig_run();
    EXPECT_EQ(at(), Strings{});
    EXPECT_EQ(at_sender_queued(), 0u);
    // Without call indicators the ring is the call: its number unknown.
    hf_app_rig_ring(HF_SELECTOR_HS);
    hf_app_rig_ring(HF_SELECTOR_HS);
    EXPECT_EQ(hf_app_rig_select(rig.events, "ID"), Strings{"ID[0000]"});
    EXPECT_EQ(hf_app_rig_select(rig.events, "VR1"), Strings{"VR1"});
    EXPECT_EQ(hfp_AnswerCall(), 1);
    hf_app_rig_run();
    EXPECT_EQ(requests("0005").size(), 1u);
}


TEST_F(HfApp, the_service_connection_sends_the_start_up_commands_and_reports_connected) {
    hf_app_rig_hfp_connect();
    EXPECT_EQ(requests("0003").size(), 1u);
    EXPECT_EQ(hfp_GetConnectState(), 2u);
    hf_app_rig_service_connect();
    // The commands leave one at a time, so the full list appears only after the answers have
    // released it.
    for (int i = 0; i < 6; i++) hf_app_rig_ok();
    EXPECT_EQ(at(), (Strings{"at:AT+CGMI\r", "at:AT+CGMM\r", "at:AT+CSCS?\r", "at:AT+NREC=0\r", "at:AT+CSCS=?\r",
                             "at:AT+CLIP=1\r"}));
    EXPECT_EQ(hfp_IsConnected(), 1);
    EXPECT_TRUE(hf_app_rig_select(rig.events, "IB").empty());
    // The connected state holds at once, but its report to the head unit waits 200 ms.
    hf_app_rig_advance_ms(200);
    EXPECT_EQ(hf_app_rig_select(rig.events, "IB").size(), 1u);
    // The address is written as NAP, UAP, LAP, so 0x9ABC, 0x78 and 0x123456 join to 9ABC78123456.
    EXPECT_EQ(hf_app_rig_select(rig.events, "JH"), (Strings{"JH[9ABC78123456]"}));
    EXPECT_EQ(hf_app_rig_select(rig.events, "UU").size(), 7u);
    // A second connected report for the same link sends nothing.
    size_t before = rig.events.size();
    send_hfp_connect_status(&kRigPhone, nullptr, TRELK_HF_CONNECTED);
    EXPECT_EQ(rig.events.size(), before);
}

// ---- calls ----

TEST_F(HfApp, an_outgoing_call_from_dial_to_hang_up) {
    hf_app_rig_connect();
    hfp_Dail("0123456789", 10);
    hf_app_rig_run();
    EXPECT_EQ(at(), (Strings{"at:ATD0123456789;\r"}));
    hf_app_rig_ok();
    hf_app_rig_ciev("callsetup", 2);
    // The dialled number is reported when the phone confirms the call set-up, not when the dial is
    // sent.
    EXPECT_EQ(events(), (Strings{"IC", "IR[0123456789]", "T1"}));
    EXPECT_EQ(hfp_IsTalking(), HFP_TALK_OUTGOING);
    hf_app_rig_clear();
    hf_app_rig_ciev("call", 1);
    EXPECT_EQ(events(), (Strings{"IG", "T1"}));
    EXPECT_EQ(hfp_IsTalking(), HFP_TALK_TALKING);
    hf_app_rig_clear();
    hfp_HangUp();
    hf_app_rig_run();
    EXPECT_EQ(requests("000D").size(), 1u);
    hf_app_rig_ciev("call", 0);
    EXPECT_EQ(call_events(), (Strings{"IF"}));
    EXPECT_EQ(hfp_IsTalking(), 0);
    // The dial supervision was stopped by the call set-up.
    hf_app_rig_clear();
    // 13 s outlasts the dial retry at 3 s, its end at 6 s and the 12 s call end check, so a timer
    // left running would show here.
    hf_app_rig_advance_ms(13000);
    EXPECT_TRUE(call_events().empty());
    EXPECT_EQ(requests("000D").size(), 0u);
}

TEST_F(HfApp, an_incoming_call_without_caller_identity_is_reported_unknown_after_12_s) {
    hf_app_rig_connect();
    hf_app_rig_ciev("callsetup", 1);
    EXPECT_TRUE(call_events().empty());
    // By 600 ms the phone has been asked twice for its current calls. The steps after this reach
    // 11.9 s with nothing reported and 12.1 s with the unknown caller.
    hf_app_rig_advance_ms(600);
    EXPECT_EQ(at(), (Strings{"at:AT+CLCC\r", "at:AT+CLCC\r"}));
    hf_app_rig_advance_ms(11300);
    EXPECT_TRUE(call_events().empty());
    hf_app_rig_advance_ms(200);
    EXPECT_EQ(call_events(), (Strings{"ID[Unknown]"}));
}

TEST_F(HfApp, a_current_call_entry_gives_the_incoming_number_before_the_12_s_check) {
    hf_app_rig_connect();
    hf_app_rig_ciev("callsetup", 1);
    hf_app_rig_clcc(1, 4, "\"+4930123\",145");
    EXPECT_EQ(call_events(), (Strings{"ID[+4930123]"}));
    // Runs past the 12 s check, which must not add an unknown caller to the number already given.
    hf_app_rig_advance_ms(13000);
    EXPECT_EQ(call_events(), (Strings{"ID[+4930123]"}));
}

TEST_F(HfApp, an_outgoing_call_the_phone_started_without_number) {
    struct Case {
        const char *what;
        bool entry;  // the phone answers the current-call query
        uint64_t wait_ms;
        Strings reported;
    };
    const Case cases[] = {
        {"number from the current-call list", true, 1000, {"IC", "IR[0777]"}},
        {"no list: unknown after the 6 s calling check", false, 6100, {"IC", "IR[unknown]"}},
        {"no list: nothing before the check", false, 5800, {}},
    };
    for (const Case &c : cases) {
        // Each row needs a phone with no call yet and its timers at zero, so the rig is restarted.
        hf_app_rig_stop();
        hf_app_rig_start();
        hf_app_rig_connect();
        hf_app_rig_ciev("callsetup", 2);
        // Nothing while the 200 ms check for a number runs.
        EXPECT_TRUE(call_events().empty()) << c.what;
        hf_app_rig_advance_ms(250);
        if (c.entry) hf_app_rig_clcc(1, 2, "\"0777\",129");
        // wait_ms counts from the call set-up, and 250 ms of it are already used. The last two
        // rows stand on both sides of the 6 s check, at 5.8 and 6.1 s.
        hf_app_rig_advance_ms(c.wait_ms - 250);
        EXPECT_EQ(call_events(), c.reported) << c.what;
    }
}

TEST_F(HfApp, a_call_active_before_its_number_is_reported_outgoing_then_talking_by_the_first_entry) {
    hf_app_rig_connect();
    hf_app_rig_ciev("call", 1);
    EXPECT_TRUE(call_events().empty()) << "no number to report yet";
    EXPECT_EQ(hfp_IsTalking(), HFP_TALK_TALKING);
    hf_app_rig_advance_ms(600);
    EXPECT_EQ(at(), (Strings{"at:AT+CLCC\r", "at:AT+CLCC\r"}));
    // An entry with status 0 is a call already active, so the owed outgoing report and the talking
    // report come out together, in that order.
    hf_app_rig_clcc(1, 0, "\"0777\",129");
    EXPECT_EQ(call_events(), (Strings{"IC", "IR[0777]", "IG"}));
    hf_app_rig_clear();
    hf_app_rig_clcc(1, 0, "\"0777\",129");
    EXPECT_EQ(call_events(), (Strings{"IG"})) << "the outgoing report was owed once";
}

TEST_F(HfApp, a_dial_the_phone_does_not_progress_is_sent_again_at_3_s_and_given_up_at_6_s) {
    hf_app_rig_connect();
    hfp_Dail("555", 3);
    // The checks fall at 2.99 and 3.01 s around the second dial, then at 5.99 and 6.01 s around
    // giving up.
    hf_app_rig_advance_ms(2990);
    EXPECT_EQ(at(), (Strings{"at:ATD555;\r"}));
    hf_app_rig_advance_ms(20);
    EXPECT_EQ(at(), (Strings{"at:ATD555;\r", "at:ATD555;\r"}));
    hf_app_rig_advance_ms(2980);
    EXPECT_TRUE(call_events().empty());
    hf_app_rig_advance_ms(20);
    EXPECT_EQ(call_events(), (Strings{"IF"}));
    EXPECT_EQ(hfp_IsTalking(), 0);
    // A new dial is accepted again.
    hfp_Dail("556", 3);
    // Longer than the 2 s an unanswered command can hold the sender, but short of the new dial's
    // own retry at 3 s.
    hf_app_rig_advance_ms(2100);
    EXPECT_EQ(at().back(), "at:ATD556;\r");
}

TEST_F(HfApp, a_dial_while_one_is_pending_is_refused) {
    hf_app_rig_connect();
    hfp_Dail("555", 3);
    hfp_Dail("666", 3);
    // By 2.5 s the sender would have let a queued second dial go, as its wait is 2 s, while the
    // first dial's retry at 3 s is still to come. The single command therefore proves the refusal.
    hf_app_rig_advance_ms(2500);
    EXPECT_EQ(at(), (Strings{"at:ATD555;\r"}));
}

TEST_F(HfApp, a_long_dial_number_is_cut_keeping_the_command_end_also_in_the_retry) {
    hf_app_rig_connect();
    std::string number(100, '7');
    hfp_Dail(number.c_str(), static_cast<uint8_t>(number.size()));
    // Past the 3 s retry, so both commands are compared. With "ATD", 58 digits, the semicolon and
    // the carriage return, each has 63 characters.
    hf_app_rig_advance_ms(3100);
    const std::string expected = "at:ATD" + std::string(58, '7') + ";\r";
    EXPECT_EQ(at(), (Strings{expected, expected}));
}

TEST_F(HfApp, dial_numbers_with_control_bytes_or_at_syntax_are_refused) {
    hf_app_rig_connect();
    // One bad byte refuses the whole number; the digits in front of it are not dialled. A line end
    // or semicolon would let the rest be read as a further command.
    for (const char *number : {"012\r\nATH", "012;ATH", "01\"2", "0\xff"}) {
        hfp_Dail(number, static_cast<uint8_t>(strlen(number)));
        hf_app_rig_run();
    }
    EXPECT_TRUE(at().empty());
    // A refused dial must not leave an outgoing call pending, which would block the next one.
    EXPECT_EQ(hfp_IsTalking(), 0);
}

TEST_F(HfApp, a_second_hang_up_half_a_second_later_posts_nothing) {
    hf_app_rig_connect();
    hf_app_rig_ciev("callsetup", 1);
    hf_app_rig_clcc(1, 4, "\"0123\",129");
    hfp_HangUp();
    hf_app_rig_advance_ms(500);
    // Half a second is well before the 3 s repeat, so a second request here could only come from
    // this call.
    hfp_HangUp();
    hf_app_rig_run();
    EXPECT_EQ(requests("000D").size(), 1u);
}

TEST_F(HfApp, a_call_end_the_phone_ignores_is_sent_again_at_3_s_and_reported_ended_at_12_s) {
    hf_app_rig_connect();
    hf_app_rig_ciev("callsetup", 1);
    hf_app_rig_clcc(1, 4, "\"0123\",129");
    hf_app_rig_clear();
    hfp_HangUp();
    // One repeat by 3.1 s, no end reported at 11.9 s, and at 12.1 s a third request together with
    // the reported end, even though the phone never confirmed it.
    hf_app_rig_advance_ms(3100);
    EXPECT_EQ(requests("000D").size(), 2u);
    hf_app_rig_advance_ms(8800);
    EXPECT_TRUE(call_events().empty());
    hf_app_rig_advance_ms(200);
    EXPECT_EQ(requests("000D").size(), 3u);
    EXPECT_EQ(call_events(), (Strings{"IF"}));
}

TEST_F(HfApp, auto_answer_answers_a_ringing_call_after_its_delay) {
    hf_app_rig_connect();
    // A delay of 11 is refused with 255, while 3 is accepted and written to the configuration.
    EXPECT_EQ(hfp_SetAutoAnswer(11), 255);
    EXPECT_EQ(hfp_SetAutoAnswer(3), 1);
    EXPECT_EQ(rig.stored_autoanswer, 3u);
    hf_app_rig_ciev("callsetup", 1);
    hf_app_rig_clcc(1, 4, "\"0123\",129");
    hf_app_rig_ring();
    EXPECT_EQ(hf_app_rig_select(rig.events, "VR1").size(), 1u);
    hf_app_rig_ring();
    // The call is still unanswered at 2.9 s and answered by 3.1 s. Two rings lead to one answer
    // request.
    hf_app_rig_advance_ms(2900);
    EXPECT_TRUE(requests("0005").empty());
    hf_app_rig_advance_ms(200);
    EXPECT_EQ(requests("0005").size(), 1u);
}

TEST_F(HfApp, call_audio_starts_the_engine_and_the_sco_receiver_and_stops_them) {
    hf_app_rig_connect();
    hf_app_rig_ciev("callsetup", 1);
    hf_app_rig_clcc(1, 4, "\"0123\",129");
    hf_app_rig_audio(true, kScoHandle);
    EXPECT_EQ(hf_app_rig_select(rig.calls, "apm_start").size(), 1u);
    EXPECT_EQ(hf_app_rig_select(rig.calls, "sco_tap").size(), 1u);
    EXPECT_EQ(getHfpAudio_state(), 1);
    // The engine and receiver start with the indication itself; the event that the sound is in the
    // car is checked after a further 600 ms.
    hf_app_rig_advance_ms(600);
    EXPECT_EQ(hf_app_rig_select(rig.events, "T0").size(), 1u);
    hf_app_rig_audio(false, kScoHandle);
    EXPECT_EQ(hf_app_rig_select(rig.calls, "apm_stop").size(), 1u);
    EXPECT_EQ(hf_app_rig_select(rig.calls, "sco_untap").size(), 1u);
    EXPECT_EQ(getHfpAudio_state(), 2);
    EXPECT_EQ(events().back(), "T1");
}

TEST_F(HfApp, call_audio_stops_after_the_application_lets_go_of_its_lock) {
    // The rows are plain function pointers, which the lambdas can become because they capture
    // nothing.
    struct Row {
        const char *name;
        void (*end)();
    } rows[] = {
        {"audio off", [] { hf_app_rig_audio(false, kScoHandle); }},
        {"link lost with audio on", [] {
             auto *ind = static_cast<HF_DISCONNECT_IND_T *>(
                 HfUpstreamAlloc(HF_DISCONNECT_IND, sizeof(HF_DISCONNECT_IND_T)));
             ind->reason = 0x17;
             hf_app_rig_post(ind);
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        hf_app_rig_connect();
        hf_app_rig_audio(true, kScoHandle);
        row.end();
        EXPECT_EQ(hf_app_rig_select(rig.calls, "apm_stop").size(), 1u);
        // apm_stop in the rig starts a thread that needs the application's lock and records this
        // entry when it cannot get it within two seconds. An empty list means the handler had let
        // go before stopping the engine.
        EXPECT_EQ(hf_app_rig_select(rig.calls, "stop_under_lock"), Strings{});
        hf_app_rig_stop();
        // Leaves a started rig behind, for the next row or for TearDown to stop.
        hf_app_rig_start();
    }
}

TEST_F(HfApp, audio_coming_up_while_a_call_end_is_pending_sends_the_call_end_again_after_1_s) {
    hf_app_rig_connect();
    hf_app_rig_ciev("callsetup", 1);
    hf_app_rig_clcc(1, 4, "\"0123\",129");
    hfp_HangUp();
    hf_app_rig_audio(true, kScoHandle);
    // No second request after 0.9 s, one after 1.1 s: the audio brings the repeat forward from its
    // usual 3 s.
    hf_app_rig_advance_ms(900);
    EXPECT_EQ(requests("000D").size(), 1u);
    hf_app_rig_advance_ms(200);
    EXPECT_EQ(requests("000D").size(), 2u);
}

// ---- bad input ----

TEST_F(HfApp, indications_for_calls_that_do_not_exist_report_nothing) {
    hf_app_rig_connect();
    hf_app_rig_ciev("call", 0);
    hf_app_rig_ciev("callsetup", 0);
    hf_app_rig_ciev("callheld", 0);
    hf_app_rig_ciev("nosuchindicator", 1);
    hf_app_rig_ciev("callsetup", 9);
    // Outlasts the 3, 6 and 12 s call checks, so one started by a bad indication would have
    // reported something.
    hf_app_rig_advance_ms(13000);
    EXPECT_TRUE(call_events().empty());
    EXPECT_EQ(hfp_IsTalking(), 0);
}

TEST_F(HfApp, a_number_with_control_bytes_never_reaches_an_event_line) {
    hf_app_rig_connect();
    hf_app_rig_ciev("callsetup", 1);
    // If the line end passed through, the text behind it would read as a call end event of its
    // own. The number is cut there and 0123 remains.
    hf_app_rig_clcc(1, 4, "\"0123\r\nIF\xff\",129");
    ASSERT_FALSE(call_events().empty());
    for (const std::string &e : events()) {
        EXPECT_EQ(e.find_first_of("\r\n\xff"), std::string::npos) << e;
    }
    EXPECT_EQ(call_events(), (Strings{"ID[0123]"}));
}

// ---- connection supervision and reconnection ----

TEST_F(HfApp, automatic_reconnection_backs_off_3_12_48_120_120_seconds) {
    rig.stored_last = kRigPhone;
    hfp_connect_auto();
    std::vector<uint64_t> delays;
    uint64_t last = DrivenSched::now_us();
    for (int attempt = 0; attempt < 5; attempt++) {
        size_t before = requests("0003").size();
        // The 200 s bound ends the loop when no request comes. Steps of 100 ms can overshoot a
        // deadline slightly, and the division to whole seconds below drops that.
        while (requests("0003").size() == before && DrivenSched::now_us() - last < 200000000ull)
            hf_app_rig_advance_ms(100);
        delays.push_back((DrivenSched::now_us() - last) / 1000000);
        last = DrivenSched::now_us();
        // The failed result starts the next wait. Each wait is four times the last, 3, 12, 48, and
        // the 192 that would follow is held at 120.
        hf_app_rig_service_connect(HF_SELECTOR_HF, HF_RESULT_CONNECT_ATTEMPT_FAILED);
    }
    EXPECT_EQ(delays, (std::vector<uint64_t>{3, 12, 48, 120, 120}));
}

TEST_F(HfApp, a_lost_link_reconnects_after_6_s) {
    hf_app_rig_connect();
    auto *ind = static_cast<HF_DISCONNECT_IND_T *>(HfUpstreamAlloc(HF_DISCONNECT_IND, sizeof(HF_DISCONNECT_IND_T)));
    ind->reason = 0x17;
    hf_app_rig_post(ind);
    EXPECT_EQ(hfp_IsConnected(), 0);
    EXPECT_EQ(hf_app_rig_select(rig.events, "IA").size(), 1u);
    rig.stored_last = kRigPhone;
    // Still quiet 5.9 s after the loss, and one connect request by 6.1 s.
    hf_app_rig_advance_ms(5900);
    EXPECT_TRUE(requests("0003").empty());
    hf_app_rig_advance_ms(200);
    EXPECT_EQ(requests("0003").size(), 1u);
}

TEST_F(HfApp, a_connect_while_disconnecting_reconnects_once_the_disconnection_completes) {
    hf_app_rig_connect();
    EXPECT_EQ(hfp_disconnect(), 1);
    // 255 says the connection cannot start now, but the wish is kept: the request follows about a
    // second after the disconnection is indicated.
    EXPECT_EQ(hf_app_rig_hfp_connect(), 255);
    auto *ind = static_cast<HF_DISCONNECT_IND_T *>(HfUpstreamAlloc(HF_DISCONNECT_IND, sizeof(HF_DISCONNECT_IND_T)));
    hf_app_rig_post(ind);
    EXPECT_TRUE(requests("0003").empty());
    hf_app_rig_advance_ms(1100);
    EXPECT_EQ(requests("0003").size(), 1u);
}

TEST_F(HfApp, a_service_connection_result_before_30_s_stops_the_connect_supervision) {
    hf_app_rig_connect();
    // Past the 30 s limit. A supervision still running would call the rig's exit function and end
    // the whole test process.
    hf_app_rig_advance_ms(31000);
    EXPECT_EQ(hfp_IsConnected(), 1);
}

using HfAppDeathTest = HfApp;

TEST_F(HfAppDeathTest, a_connection_attempt_without_result_ends_the_process_after_30_s) {
    // The block runs in a child process. Its "still running" line proves the exit did not come
    // before 29.9 s, and exit code 3 would show that the limit passed without one. The dots in the
    // pattern stand for the brackets around the values.
    EXPECT_EXIT(
        {
            hf_app_rig_hfp_connect();
            hf_app_rig_advance_ms(29900);
            fprintf(stderr, "still running\n");
            hf_app_rig_advance_ms(200);
            fprintf(stderr, "never here\n");
            _exit(3);
        },
        ::testing::ExitedWithCode(0),
        "still running\n.*hfp_query_connect_delay_handle ExitProcess reboot.1. last.123456.");
}

TEST_F(HfAppDeathTest, a_disconnection_without_indication_ends_the_process_after_16_s) {
    // The line printed at 15.9 s and the exit before 16.1 s enclose the limit. The reboot value
    // here is 2, where a connection without result leaves 1.
    EXPECT_EXIT(
        {
            hf_app_rig_connect();
            hfp_disconnect();
            hf_app_rig_advance_ms(15900);
            fprintf(stderr, "still running\n");
            hf_app_rig_advance_ms(200);
            _exit(3);
        },
        ::testing::ExitedWithCode(0), "still running\n.*hfp_query_disconnect_delay_handle ExitProcess reboot.2.");
}

// ---- threads ----

// The driven clock stands still while the reader runs: only the application
// is shared between the two threads.
TEST_F(HfApp, operations_on_a_command_thread_beside_the_scheduler_thread) {
    // The two threads interleave differently on each run, so no event list is compared. The test
    // shows that dials, hang-ups and queries beside incoming indications neither block each other
    // nor lose the connection.
    hf_app_rig_connect();
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::thread reader([&] {
        while (!stop) {
            hfp_Dail("0123", 4);
            for (int i = 0; i < 50; i++) {
                (void)hfp_IsTalking();
                (void)hfp_call_another();
                (void)getHfpAudio_state();
            }
            hfp_HangUp();
            hfp_TransmitDTMFCode('5');
            at_send_cmd("AT+CIND?\r");
            rounds++;
        }
    });
    while (rounds == 0) std::this_thread::yield();
    // Starts once the reader has finished a round, so the indications really run beside its calls.
    // The OK in each round lets queued commands move on, as the driven clock gives them no timeout
    // here.
    for (int i = 0; i < 300; i++) {
        hf_app_rig_ciev("callsetup", 2);
        hf_app_rig_ciev("call", 1);
        hf_app_rig_ok();
        hf_app_rig_ciev("call", 0);
        hf_app_rig_run();
    }
    // Has to be set before the join, since the reader loops until it sees it.
    stop = true;
    reader.join();
    // Lets the call checks left over from the last round, up to 12 s long, run out before the
    // connection is tested.
    hf_app_rig_advance_ms(15000);
    EXPECT_EQ(hfp_IsConnected(), 1);
}

}  // namespace
