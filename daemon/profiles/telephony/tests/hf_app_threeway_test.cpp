// Three-way calling on the driven clock, between recording stand-ins.
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "hf_app_threeway.h"
#include "hf_results_rig.h"

namespace {

using Calls = std::vector<std::string>;

// Checks how a second call is tracked beside a running one: its number, its announcement, the swap
// with the current call and its end. Events go in as phone text, as call list entries or by
// calling the handlers directly, and change both the instance and a set of global flags. What the
// application sends out is recorded as short strings, and hf_results_take returns and empties that
// record, so each comparison sees just the steps since the last take. Delays pass only when the
// test advances the clock, which lets it check the last 10 ms before a deadline.
class HfThreeWay : public ::testing::Test {
protected:
    void SetUp() override {
        hf_results_start();
        inst = &hf_results.inst;
        inst->b_talking = HFP_TALK_TALKING;
        strcpy(inst->current_number, "5550001");
    }
    void TearDown() override { hf_results_stop(); }
    // Puts the instance in the state a waiting notice would leave, without arming the announcement
    // that +CCWA starts. The length is measured after snprintf has cut the number to the field, so
    // the two agree even for an overlong argument.
    void second_call(const char *number) {
        inst->b_call_another = HFP_OTHER_CALL_ACTIVE;
        snprintf(inst->other_number, sizeof inst->other_number, "%s", number);
        inst->other_number_len = static_cast<uint8_t>(strlen(inst->other_number));
    }
    HfpAppInstance *inst = nullptr;
};

TEST_F(HfThreeWay, call_waiting_during_a_call_announces_the_number_a_second_later) {
    hf_results_line("\r\n+CCWA: \"5550002\",129,1\r");
    EXPECT_EQ(inst->b_call_another, HFP_OTHER_CALL_ACTIVE);
    // The notice itself only stops timers 10 and 11; nothing is announced until the full 1000 ms
    // are over.
    EXPECT_EQ(hf_results_take(), (Calls{"cancel:10", "cancel:11"}));
    hf_results_advance_ms(990);
    EXPECT_EQ(hf_results_take(), Calls{});
    hf_results_advance_ms(10);
    EXPECT_EQ(hf_results_take(), Calls{"IE5550002"});
    EXPECT_EQ(FirstSendOtherCallNumber, 1);
    // Without quotes the call is still marked and announced, without number.
    inst->b_call_another = 0;
    // Without this the old 5550002 would still be in the field, and the bare "IE" below could not
    // show that the unquoted number was ignored.
    memset(inst->other_number, 0, sizeof inst->other_number);
    hf_results_line("+CCWA: 5550003\r");
    hf_results_advance_ms(1000);
    EXPECT_EQ(hf_results_take(), (Calls{"cancel:10", "cancel:11", "IE"}));
}

TEST_F(HfThreeWay, second_call_number_keeps_room_for_its_terminator_and_drops_control_bytes) {
    const std::string long_number(60, '4');
    hf_results_line("+CCWA: \"" + long_number + "\",129\r");
    // 60 digits arrive and 49 are kept, which leaves the last byte of the field for the
    // terminator.
    EXPECT_EQ(std::string(inst->other_number), std::string(49, '4'));
    EXPECT_EQ(inst->other_number_len, 49);
    // The literal is split before the 9 because a hex escape takes every hex digit that follows,
    // so "\x019" would be one escape. The number ends at the first control byte: the 9 behind them
    // is lost too, not joined on to 555.
    hf_results_line("+CCWA: \"555\r\n\xFF\x01" "9\",129\r");
    EXPECT_STREQ(inst->other_number, "555");
    hf_results_advance_ms(1000);
    const Calls calls = hf_results_take();
    ASSERT_FALSE(calls.empty());
    // Just the last entry is compared, as the two notices also record timer cancels ahead of it.
    EXPECT_EQ(calls.back(), "IE555");
}

// Follows three numbers through one rotation. Before the entry, current is 127 ones and other is
// 49 twos; the entry brings 127 eights. Afterwards other holds 49 eights, current holds the 49
// twos, and the ones are gone. The announcement carries the new current number, so the move out of
// the other field must come before that field is overwritten.
TEST_F(HfThreeWay, rotating_a_127_character_number_into_the_second_call_field_cuts_it_to_49) {
    const std::string held_number(127, '8');
    const std::string other(49, '2');
    strcpy(inst->current_number, std::string(127, '1').c_str());
    second_call(other.c_str());
    g_cOtherCallFlag = 1;
    // The held call is a third number: O takes it, C the former O.
    EXPECT_EQ(hf_results_clcc(1, 1, held_number), HFP_CLCC_HANDLED);
    EXPECT_EQ(std::string(inst->other_number), std::string(49, '8'));
    EXPECT_EQ(inst->other_number_len, 49);
    EXPECT_EQ(std::string(inst->current_number), other);
    EXPECT_EQ(hf_results_take(), Calls{"IM" + other});
}

// Current starts as 5550001 and other as 5550002. An active entry for 5550002 means the user now
// talks to the second call, so that number becomes current, is announced with IM, and the pending
// transfer wait is cleared. The two later entries show the cases in which the handler leaves the
// decision to its caller.
TEST_F(HfThreeWay, active_entry_swaps_the_current_number_with_the_entrys) {
    second_call("5550002");
    g_cOtherCallFlag = 0;
    g_ctransferwait = 1;
    EXPECT_EQ(hf_results_clcc(2, 0, "5550002"), HFP_CLCC_HANDLED);
    EXPECT_STREQ(inst->current_number, "5550002");
    EXPECT_EQ(hf_results_take(), Calls{"IM5550002"});
    EXPECT_EQ(g_ctransferwait, 0);
    // Before the second call was announced, the entry is a single call's.
    SendOtherCallNumber = 1;
    EXPECT_EQ(hf_results_clcc(1, 0, "5550001"), HFP_CLCC_AS_SINGLE);
    // Not a second call: the single-call rule decides.
    inst->b_call_another = 0;
    EXPECT_EQ(hf_results_clcc(1, 0, "5550001"), HFP_CLCC_NOT_OTHER);
}

// No waiting notice came first, so the list entry alone must mark the second call. The
// announcement is recorded at once, without the one second delay that follows +CCWA.
TEST_F(HfThreeWay, list_entry_of_a_held_second_call_opens_and_announces_it) {
    EXPECT_EQ(hf_results_clcc(2, 5, "5550002"), HFP_CLCC_HANDLED);
    EXPECT_EQ(inst->b_call_another, HFP_OTHER_CALL_ACTIVE);
    EXPECT_EQ(hf_results_take(), Calls{"IE5550002"});
}

TEST_F(HfThreeWay, callheld_decides_which_call_remains_after_one_and_a_half_seconds) {
    const struct {
        uint8_t callheld;
        uint8_t wait_or_hangup;
        Calls calls;
    } cases[] = {
        {0, 1, {"IL5550002", "answer"}},  // the other call was accepted
        {0, 0, {"IN5550002"}},
        {2, 0, {"IN5550002"}},  // the waiting call ended
    };
    for (const auto &c : cases) {
        second_call("5550002");
        // This flag separates the two cases with callheld 0: set, the remaining call is reported
        // with IL and answered; clear, the second call is reported as ended with IN.
        g_cOtherCallWaitOrHangup = c.wait_or_hangup;
        hfp_otherCall_callheld(inst, c.callheld);
        hf_results_advance_ms(1490);
        Calls early = hf_results_take();
        // Only IN and IL are counted, because other entries, such as timer cancels, may be
        // recorded before the deadline.
        EXPECT_EQ(std::count(early.begin(), early.end(), "IN5550002") +
                      std::count(early.begin(), early.end(), "IL5550002"),
                  0);
        hf_results_advance_ms(10);
        Calls calls = hf_results_take();
        // The cancel of timer 12 is taken out so that one expected list per case is enough; the
        // order of what is left still counts.
        calls.erase(std::remove(calls.begin(), calls.end(), "cancel:12"), calls.end());
        EXPECT_EQ(calls, c.calls) << int(c.callheld);
        EXPECT_EQ(inst->b_call_another, 0);
        EXPECT_EQ(inst->other_number[0], '\0');
        hf_results_advance_ms(1000);  // the list query finds no second call
        // Empties the record, so that the output of this query is not counted as early output of
        // the next case.
        hf_results_take();
    }
}

// The hold indicator can be the first sign of a second call. It gives no number, so the call is
// marked at once and the list is requested 1000 ms later; clcc_process then shows that the query
// is under way.
TEST_F(HfThreeWay, callheld_1_without_a_waiting_notice_marks_the_call_and_asks_the_list) {
    hfp_otherCall_callheld(inst, 1);
    EXPECT_EQ(inst->b_call_another, HFP_OTHER_CALL_ACTIVE);
    EXPECT_EQ(g_cOtherCallAccOffOnFlag, 1);
    EXPECT_EQ(hf_results_take(), Calls{"cancel:2"});
    hf_results_advance_ms(1000);
    EXPECT_EQ(hf_results_take(), Calls{"post:at:AT+CLCC\r"});
    EXPECT_EQ(clcc_process, 1);
}

// With phone type 16 and a list query open, an OK without entries is taken to mean that no call is
// left. The second call is closed with IN before the first is reported with status 3, and the
// usual OK handling still runs last.
TEST_F(HfThreeWay, apple_answering_the_list_with_a_bare_ok_ends_both_calls) {
    second_call("5550002");
    g_phonetype = 16;
    clcc_process = 1;
    hf_results_line("\r\nOK\r\n");
    EXPECT_EQ(hf_results_take(), (Calls{"IN5550002", "cancel:12", "status:3:5550001", "at-ok", "pb-ok"}));
    // Another phone's OK only answers the command.
    second_call("5550002");
    g_phonetype = 1;
    hf_results_line("OK");
    EXPECT_EQ(hf_results_take(), (Calls{"at-ok", "pb-ok"}));
}

// The second run finds b_call_another already 0 and records nothing, so a repeated timeout does
// not report the same call twice.
TEST_F(HfThreeWay, a_second_call_left_after_a_hang_up_is_cleared_with_in) {
    second_call("5550002");
    hfp_hangupother_delay_handle();
    EXPECT_EQ(hf_results_take(), Calls{"IN5550002"});
    EXPECT_EQ(inst->b_call_another, 0);
    hfp_hangupother_delay_handle();
    EXPECT_EQ(hf_results_take(), Calls{});
}

TEST_F(HfThreeWay, an_ignored_hold_and_accept_is_sent_once_more_after_2_s) {
    g_ctransferwait = 1;
    hfp_arm_transferwait_timer();
    hf_results_advance_ms(1990);
    EXPECT_EQ(hf_results_take(), Calls{});
    hf_results_advance_ms(10);
    EXPECT_EQ(hf_results_take(), Calls{"post:chld:3"});
    // Answered in time (callheld arrives): nothing.
    hfp_arm_transferwait_timer();
    hfp_otherCall_callheld(inst, 1);
    hf_results_advance_ms(2000);
    // Looks only for the repeated command, since callheld 1 may rightly record other things here,
    // such as the list query sent after 1000 ms.
    for (const std::string &c : hf_results_take()) EXPECT_NE(c, "post:chld:3");
}

TEST_F(HfThreeWay, call_ended_with_a_held_call_asks_the_list_else_reports_hang_up) {
    second_call("5550002");
    g_cOtherCallFlag = 1;
    hfp_otherCall_call0(inst);
    EXPECT_EQ(hf_results_take(), Calls{"post:at:AT+CLCC\r"});
    // The flag is used up by the first call end. That is why the same handler, called again with
    // nothing else changed, reports the hang-up instead of asking the list a second time.
    EXPECT_EQ(g_cOtherCallFlag, 0);
    hfp_otherCall_call0(inst);
    const Calls calls = hf_results_take();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.front(), "status:3:5550001");
}

}  // namespace
