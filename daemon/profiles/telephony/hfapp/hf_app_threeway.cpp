// Three-way calling: which of two calls is active, and the second-call
// events to the head unit.
#include "hf_app_threeway.h"

#include <string.h>

#include "hf_app.h"
#include "hu_events.h"
#include "trelk_log.h"

// Tracks a second call beside the active one and decides, from indicator lines, call waiting lines
// and call list entries, what the head unit is told. Indicator handlers store the hold state and
// arm timers; the delayed list request then brings entries whose numbers are matched against the
// two stored ones. OtherCallFunc is where most paths end: it announces the second call, reports a
// held pair, or closes the second call. The file-level flags carry state between these steps, so a
// change to the order of setting and clearing them changes which event goes out.
#define TW_LOG(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define TW_ERR(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

// Last "callheld" value: 0 nothing held, 1 an active and a held call, 2 a held call alone. The
// callsetup and call handlers also set it to 0, to steer later list entries and OtherCallFunc to
// the one-call-left branch.
uint8_t g_cOtherCallFlag = 0;
// 1 when the call that remains matches the former second call; OtherCallFunc then reports its
// number and answers instead of reporting the second call as ended.
uint8_t g_cOtherCallWaitOrHangup = 0;
// Set when "callheld" 1 arrives with no second call recorded; OtherCallFunc clears it after
// reporting the pair.
uint8_t g_cOtherCallAccOffOnFlag = 0;
// 1 while a second call waits to be announced. Each run of OtherCallFunc past its null check
// clears it, whichever branch was taken.
uint8_t SendOtherCallNumber = 0;
uint8_t FirstSendOtherCallNumber = 0;
// 1 while a hold-and-accept is unconfirmed. Code that reports the new pair clears it, which turns
// the 2 s check into a no-op.
uint8_t g_ctransferwait = 0;
uint8_t clcc_process = 0;
// In these three ids 0 means nothing is pending. Each callback zeroes its own id first, so a later
// cancel does not touch a timer that has already fired.
TimerId othercall_timer = 0;
TimerId othercall_clcc_timer = 0;
TimerId transferwait_timer = 0;

namespace {

constexpr const char *kTag = "[OTHERCALL]";
constexpr uint32_t kOtherCallDelayUs = 1000000;
// Longer than the 1 s list delay on purpose of order: after "callheld" the list is requested at
// 1.0 s and OtherCallFunc runs at 1.5 s, which leaves 0.5 s for entries to set
// g_cOtherCallWaitOrHangup.
constexpr uint32_t kCallheldDelayUs = 1500000;
constexpr uint32_t kClccDelayUs = 1000000;
constexpr uint32_t kTransferWaitUs = 2000000;
constexpr uint8_t kTwoCalls = HFP_OTHER_CALL_ACTIVE;
// Call-handling request: hold the active call and accept the other.
constexpr uint8_t kHoldActiveAcceptOther = 3;

void cancel(TimerId *timer) {
    if (*timer != 0) sched_timer_cancel(*timer, nullptr, nullptr);
    *timer = 0;
}

// Replaces a pending run, so at most one is waiting and the delay counts from the latest event.
void rearm_other_call(uint32_t delay_us) {
    cancel(&othercall_timer);
    othercall_timer = hfp_after(delay_us, OtherCallFunc);
}

// The cancel must come first: OtherCallFunc zeroes the id without cancelling, and the old timer
// would then fire a second time with no way to stop it.
void run_other_call_now() {
    cancel(&othercall_timer);
    OtherCallFunc();
}

void clear_other_number(HfpAppInstance *inst) {
    memset(inst->other_number, 0, sizeof inst->other_number);
    inst->other_number_len = 0;
}

// Exchanges two number fields of different sizes; neither is written past
// its own size (the longer number is cut to fit the shorter field).
void swap_numbers(char *a, size_t a_size, char *b, size_t b_size) {
    // Holds a's old text while a is overwritten. Copying also ends at the first unprintable
    // character, so the exchange can shorten a number.
    char held[HFP_NUMBER_BYTES];
    hfp_copy_number(held, sizeof held, a, strnlen(a, a_size));
    hfp_copy_number(a, a_size, b, strnlen(b, b_size));
    hfp_copy_number(b, b_size, held, strlen(held));
}

// other over the length of reference, as the phone's numbers are compared.
bool same_over(const char *other, const char *reference) {
    // A prefix test, not equality: other "5551234" matches reference "555", but other "555" does
    // not match reference "5551234". An empty reference matches everything.
    return strncmp(other, reference, strlen(reference)) == 0;
}

void set_wait_or_hangup_by(HfpAppInstance *inst, const char *reference, const char *log_text) {
    // log_text is used as a format string and must take two strings and then an integer, in that
    // order.
    g_cOtherCallWaitOrHangup = same_over(inst->other_number, reference) ? 1 : 0;
    if (g_cOtherCallWaitOrHangup == 1) TW_LOG(log_text, "handle_otherCall_clccInd", kTag, g_cOtherCallWaitOrHangup);
}

void log_talking_pair(HfpAppInstance *inst) {
    TW_LOG("%s %s 0 Current Talking Number %s, The Three Number(%s)\n", "handle_otherCall_clccInd", kTag,
           inst->current_number, inst->other_number);
}

// The waiting call was answered and is the active one now.
void answered_waiting(HfpAppInstance *inst) {
    // Without the flag the pair is already known to the head unit or still to be announced, so no
    // call status is sent here.
    if (g_cOtherCallAccOffOnFlag != 1) return;
    TW_LOG("%s %s 1 Current Talking Number (%s), The Three Number(%s)\n", "handle_otherCall_clccInd", kTag,
           inst->current_number, inst->other_number);
    // Incoming goes out before talking because this call was not recorded as a second call when
    // the hold state arrived.
    send_hfp_call_status(TRELK_INCOMING, inst->current_number);
    send_hfp_call_status(TRELK_TALKING, inst->current_number);
}

enum EntryResult { ENTRY_HANDLED, ENTRY_SINGLE_CALL };

// The second call is not announced yet: the entry is a single call's.
bool not_announced_yet() {
    if (SendOtherCallNumber != 1) return false;
    TW_LOG("%s %s: Because Current Not Send The Three Number. So Return FALSE", "handle_otherCall_clccInd", kTag);
    return true;
}

// After the entry's number became the current one: is the remaining call the
// former second call?
void compare_with_second_call(HfpAppInstance *inst) {
    // Example: current "100", second "200", entry "200". The exchange made current "200", which
    // equals the second number, so the flag becomes 1. With entry "100" it becomes 0 and the
    // second call counts as ended.
    log_talking_pair(inst);
    set_wait_or_hangup_by(inst, inst->current_number,
                          "%s %s Current Talking Number is Last Three Number So g_cOtherCallWaitOrHangup(%d)\n");
}

// Takes the entry's number as the current one, whatever the hold state; the caller's buffer then
// holds the former current number. With hold state 2 nothing more happens here.
EntryResult active_entry(HfpAppInstance *inst, char *number, uint32_t number_size) {
    if (not_announced_yet()) return ENTRY_SINGLE_CALL;
    swap_numbers(inst->current_number, sizeof inst->current_number, number, number_size);
    if (g_cOtherCallFlag == 1) {
        answered_waiting(inst);
    } else if (g_cOtherCallFlag == 0) {
        compare_with_second_call(inst);
        // The evaluation happens right here, so the delayed one must not follow.
        cancel(&othercall_timer);
        // A pending hold-and-accept means both calls still exist: the pair is reported and the
        // second-call state stays, where OtherCallFunc would close it.
        if (g_ctransferwait == 1) {
            g_ctransferwait = 0;
            g_cOtherCallWaitOrHangup = 0;
            send_waiting(inst->current_number, inst->other_number);
        } else {
            OtherCallFunc();
        }
    }
    return ENTRY_HANDLED;
}

// Dialling, alerting, incoming and waiting entries; for the first two the
// second call is evaluated at once.
EntryResult setup_entry(HfpAppInstance *inst, char *number, uint32_t number_size, bool evaluate) {
    // With a call held, current_number stays as it is and the entry's number is not used. With
    // hold state 2 the entry has no effect.
    if (g_cOtherCallFlag == 1) {
        answered_waiting(inst);
    } else if (g_cOtherCallFlag == 0) {
        if (not_announced_yet()) return ENTRY_SINGLE_CALL;
        swap_numbers(inst->current_number, sizeof inst->current_number, number, number_size);
        compare_with_second_call(inst);
        // Without evaluation the comparison result stays in g_cOtherCallWaitOrHangup for a later
        // OtherCallFunc.
        if (evaluate) run_other_call_now();
    }
    return ENTRY_HANDLED;
}

EntryResult held_entry(HfpAppInstance *inst, char *number, uint32_t number_size) {
    TW_LOG("%s %s Current Waiting Number %s, g_cOtherCallFlag(%d)\n", "handle_otherCall_clccInd", kTag, number,
           g_cOtherCallFlag);
    if (g_cOtherCallFlag == 1) {
        TW_LOG("%s handle_hf_ClccInd Current Waiting Number %s, g_cOtherCallAccOffOnFlag(%d)\n",
               "handle_otherCall_clccInd", number, g_cOtherCallAccOffOnFlag);
        // A held number other than the stored second one means the calls changed places. Example:
        // current "100", second "200", held entry "100": the first exchange gives second "100",
        // the next gives current "200".
        if (!same_over(inst->other_number, number)) {
            // O takes N, C takes the former O, N the former C.
            swap_numbers(inst->other_number, sizeof inst->other_number, number, number_size);
            swap_numbers(inst->current_number, sizeof inst->current_number, number, number_size);
        }
        // The exchanges replace the text but not its length, so the length is taken again.
        inst->other_number_len = static_cast<uint8_t>(strnlen(inst->other_number, sizeof inst->other_number));
        if (g_cOtherCallAccOffOnFlag == 0) {
            FirstSendOtherCallNumber = 0;
            g_ctransferwait = 0;
            send_waiting(inst->current_number, inst->other_number);
        } else {
            // OtherCallFunc reports the pair here and clears g_cOtherCallAccOffOnFlag, unless an
            // announcement is still due, which it sends first.
            run_other_call_now();
        }
    } else if (g_cOtherCallFlag == 2) {
        TW_LOG("%s %s Current Waiting Number %s, The Three Number(%s)\n", "handle_otherCall_clccInd", kTag, number,
               inst->other_number);
        // Just the held call is left. The result is not acted on here; the OtherCallFunc run armed
        // by "callheld" 2 reads it.
        set_wait_or_hangup_by(inst, number,
                              "%s %s Current Wait Number is Last Three Number So g_cOtherCallWaitOrHangup(%d)\n");
    }
    return ENTRY_HANDLED;
}

}  // namespace

// Copies up to count characters, stops before the first one outside 0x20 to 0x7E and keeps room
// for the terminator: "12345" into 4 bytes gives "123" and returns 3. A size of 0 writes nothing.
extern "C" size_t hfp_copy_number(char *to, size_t size, const char *from, size_t count) {
    size_t n = 0;
    while (n < count && n + 1 < size) {
        const unsigned char c = static_cast<unsigned char>(from[n]);
        if (c < 0x20 || c > 0x7E) break;
        to[n] = static_cast<char>(c);
        ++n;
    }
    // Zeroing the whole rest ends the string and removes the tail of a longer earlier number.
    memset(to + n, 0, size - n);
    return n;
}

// Picks one of three actions, in order of priority: announce a new second call, report an active
// and held pair, or close the second call. With hold state 1 and neither of the first two due, it
// sends nothing.
extern "C" void OtherCallFunc(void) {
    TW_LOG("%s +++++++++++ %s ++++++++++WaitOrHangup[%d] CallFlag[%d] AccOffOnFlag[%d] SendOtherCallNumber[%d]\n",
           "OtherCallFunc", kTag, g_cOtherCallWaitOrHangup, g_cOtherCallFlag, g_cOtherCallAccOffOnFlag,
           SendOtherCallNumber);
    othercall_timer = 0;
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    // Comes first because a freshly announced call can still have hold state 0, which would
    // otherwise take the closing branch below.
    if (SendOtherCallNumber == 1 && inst->b_call_another == kTwoCalls) {
        SendOtherCallNumber = 0;
        if (FirstSendOtherCallNumber == 0) FirstSendOtherCallNumber = 1;
        send_other_incoming(inst->current_number, inst->other_number);
    } else if (g_cOtherCallAccOffOnFlag == 1 && inst->b_call_another == kTwoCalls && g_cOtherCallFlag == 1) {
        FirstSendOtherCallNumber = 0;
        if (g_ctransferwait == 1) g_ctransferwait = 0;
        send_waiting(inst->current_number, inst->other_number);
        g_cOtherCallAccOffOnFlag = 0;
    } else if (g_cOtherCallFlag == 0 || g_cOtherCallFlag == 2) {
        if (inst->b_call_another == kTwoCalls) {
            // 0 means the second call went away. 1 means the former second call is the one left,
            // so its number is reported and it is answered.
            if (g_cOtherCallWaitOrHangup == 0) {
                send_other_call_ended(inst->other_number);
            } else {
                send_other_call_number(inst->other_number);
                hfp_AnswerCall();
            }
        }
        TW_LOG("%s instData->b_call_another = %d must set 0\n", "OtherCallFunc", inst->b_call_another);
        hfp_cancel_tid(HFP_TID_HANGUP_OTHER);
        g_cOtherCallWaitOrHangup = 0;
        g_cOtherCallAccOffOnFlag = 0;
        // Reset after the tests and events above, which still need it; from here on list entries
        // count as single-call ones again.
        inst->b_call_another = 0;
        FirstSendOtherCallNumber = 0;
        cancel(&othercall_clcc_timer);
        // The events above read other_number, so it is cleared last.
        clear_other_number(inst);
    }
    SendOtherCallNumber = 0;
}

// Runs as a timer callback and is also called directly. It requests the call list, whose entries
// come back through hfp_otherCall_clcc.
extern "C" void handle_otherCall_clcc(void) {
    othercall_clcc_timer = 0;
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return;
    if (inst->b_call_another == kTwoCalls) {
        hfp_post(HfClccReqBuild(inst->currentConnection));
        // Marks a list request as under way; hfp_otherCall_clcc clears it when an entry arrives.
        clcc_process = 1;
    }
    TW_LOG("%s anther_call %d clcc_process %d", "handle_otherCall_clcc", inst->b_call_another, clcc_process);
}

// Fallback for a second call that is still recorded after a hang-up request: it is declared ended
// without waiting for the phone. The current call is left alone.
extern "C" void hfp_hangupother_delay_handle(void) {
    HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr || inst->b_call_another != kTwoCalls) return;
    TW_ERR("%s error: b_connect(%d) && b_call_another(%d), set other call zero", "hfp_hangupother_delay_handle",
           inst->b_connect, inst->b_call_another);
    inst->b_call_another = 0;
    // Must precede clear_other_number, which wipes the number this event carries.
    send_other_call_ended(inst->other_number);
    clcc_process = 0;
    g_cOtherCallWaitOrHangup = 0;
    g_cOtherCallAccOffOnFlag = 0;
    cancel(&othercall_clcc_timer);
    clear_other_number(inst);
}

extern "C" void hfp_Phone_Transfer_current_wait_delay_handle(void) {
    transferwait_timer = 0;
    TW_LOG("%s ", "hfp_Phone_Transfer_current_wait_delay_handle");
    if (g_ctransferwait != 1) return;
    TW_ERR("%s error: g_ctransferwait(%d)", "hfp_Phone_Transfer_current_wait_delay_handle", g_ctransferwait);
    // The pair was not reported within 2 s, so the request is posted from here. The timer is not
    // armed again, so this happens once per arming.
    hfp_post(HfCallHandlingReqBuild(kHoldActiveAcceptOther, 0));
}

extern "C" void hfp_arm_transferwait_timer(void) {
    cancel(&transferwait_timer);
    transferwait_timer = hfp_after(kTransferWaitUs, hfp_Phone_Transfer_current_wait_delay_handle);
}

extern "C" void hfp_otherCall_ccwa(HfpAppInstance *inst, const char *text, uint32_t length) {
    if (inst == nullptr || text == nullptr) return;
    // Cuts length at an early NUL, so the searches below stay inside the text.
    length = static_cast<uint32_t>(strnlen(text, length));
    const uint32_t kept = length > 0 ? length - 1 : 0;  // the end mark goes
    TW_LOG("%s BEEP - call waiting...\n", "hfp_otherCall_ccwa");
    TW_LOG("%s on ccwa:payload=:::%.*s\n", "hfp_otherCall_ccwa", static_cast<int>(kept), text);
    inst->b_call_another = kTwoCalls;
    // Both slots' callbacks post a call-end request, which would hit the calls now in progress.
    hfp_cancel_tid(HFP_TID_HANGUP);
    hfp_cancel_tid(HFP_TID_HANGUP_REPEAT);
    TW_LOG("%s The Three Number Call %s, Delay 1s Send Number\n", "hfp_otherCall_ccwa", kTag);
    // Set and armed before the number is parsed, so a line without quotes still leads to an
    // announcement, with whatever other_number holds.
    SendOtherCallNumber = 1;
    rearm_other_call(kOtherCallDelayUs);
    const char *first = static_cast<const char *>(memchr(text, '"', kept));
    if (first == nullptr) {
        TW_LOG("%s ccwa \" not found\n", "hfp_otherCall_ccwa");
        return;
    }
    const char *start = first + 1;
    // The search is limited to the characters before the end mark. For +CCWA: "5551234",129 the
    // text between the two quotes, 5551234, is stored.
    const char *second = static_cast<const char *>(memchr(start, '"', static_cast<size_t>(text + kept - start)));
    if (second == nullptr) {
        TW_LOG("%s ccwa second \" not found\n", "hfp_otherCall_ccwa");
        return;
    }
    inst->other_number_len = static_cast<uint8_t>(
        hfp_copy_number(inst->other_number, sizeof inst->other_number, start, static_cast<size_t>(second - start)));
}

extern "C" void hfp_otherCall_callheld(HfpAppInstance *inst, uint8_t value) {
    if (inst == nullptr) return;
    // The phone has reported a hold state, so the 2 s check is no longer needed.
    cancel(&transferwait_timer);
    g_cOtherCallFlag = value;
    if (value == 0) {
        TW_LOG("%s -----Current Not Wait Number\r\n", "hfp_otherCall_callheld");
        TW_LOG("%s callheld == 0, Enable 1.5s Delay OtherCallFunc\n", "hfp_otherCall_callheld");
        rearm_other_call(kCallheldDelayUs);
    } else if (value == 2) {
        TW_LOG("%s -----Current Only Wait Number\r\n", "hfp_otherCall_callheld");
        TW_LOG("%s callheld == 2, Enable 1.5s Delay OtherCallFunc\n", "hfp_otherCall_callheld");
        rearm_other_call(kCallheldDelayUs);
    } else if (value == 1) {
        g_cOtherCallWaitOrHangup = 0;
        // No call waiting line came before: the second call is recorded here, and the flag makes
        // the list entries report it.
        if (inst->b_call_another == 0) {
            TW_LOG("%s -----The Three Call Incomming, not go BEEP\n", "hfp_otherCall_callheld");
            g_cOtherCallAccOffOnFlag = 1;
            inst->b_call_another = kTwoCalls;
        }
        // Two calls exist, so a pending evaluation must not close the second one.
        cancel(&othercall_timer);
        // That slot's callback would report an outgoing call with number "unknown".
        hfp_cancel_tid(HFP_TID_CLCC);
        TW_LOG("%s -----Current have Wait&New Number\r\n", "hfp_otherCall_callheld");
    }
    // A pending request keeps its deadline, so repeated "callheld" lines cannot push the list
    // back.
    if (othercall_clcc_timer == 0) {
        TW_LOG("%s g_cOtherCallFlag(%d) Start RunDelay 1s handle_otherCall_clcc\n", "hfp_otherCall_callheld",
               g_cOtherCallFlag);
        othercall_clcc_timer = hfp_after(kClccDelayUs, handle_otherCall_clcc);
    }
}

extern "C" void hfp_otherCall_callsetup0(HfpAppInstance *inst) {
    if (inst == nullptr) return;
    TW_LOG("%s callsetup == 0,instData->b_call_another == 3 g_cOtherCallFlag(%d) Enable 1s Delay OtherCallFunc\n",
           "hfp_otherCall_callsetup0", g_cOtherCallFlag);
    if (g_cOtherCallFlag == 0 || g_cOtherCallFlag == 1) {
        TW_LOG("%s g_cOtherCallFlag(%d) Start handle_otherCall_clcc\n", "hfp_otherCall_callsetup0",
               g_cOtherCallFlag);
        // handle_otherCall_clcc forgets the timer id without cancelling, so the timer is stopped
        // before the direct call.
        cancel(&othercall_clcc_timer);
        handle_otherCall_clcc();
        // Makes the entries of the list just requested, and the run armed below, take the
        // one-call-left path.
        if (g_cOtherCallFlag == 1) g_cOtherCallFlag = 0;
    }
    rearm_other_call(kOtherCallDelayUs);
}

extern "C" void hfp_otherCall_call0(HfpAppInstance *inst) {
    if (inst == nullptr) return;
    TW_LOG("%s call == 0,instData->b_call_another == 3 g_cOtherCallFlag(%d)\n", "hfp_otherCall_call0",
           g_cOtherCallFlag);
    // A held call may outlive "call" 0, so the list is requested and OtherCallFunc decides 1 s
    // later. With nothing held, the hang-up of the current call is reported at once.
    if (g_cOtherCallFlag != 0) {
        rearm_other_call(kOtherCallDelayUs);
        hfp_post(HfClccReqBuild(inst->currentConnection));
        g_cOtherCallFlag = 0;
    } else {
        send_hfp_call_status(TRELK_HANGUP, inst->current_number);
    }
}

extern "C" uint8_t hfp_otherCall_clcc(HfpAppInstance *inst, const HF_CLCC_IND_T *entry, char *number) {
    if (inst == nullptr || entry == nullptr || number == nullptr) return HFP_CLCC_NOT_OTHER;
    // Guarantees an end for the strlen and %s uses below; number must therefore have
    // HFP_NUMBER_BYTES writable bytes.
    number[HFP_NUMBER_BYTES - 1] = '\0';
    // A second entry that is held (1) or waiting (5) while no second call is recorded stands in
    // for a missed call waiting line, and is announced without the 1 s delay.
    if (entry->index == 2 && (entry->status == 1 || entry->status == 5) && inst->b_call_another == 0) {
        inst->b_call_another = kTwoCalls;
        TW_LOG("%s cur index == 2, have 2 number, set call_another %d", "hfp_otherCall_clcc", inst->b_call_another);
        inst->other_number_len =
            static_cast<uint8_t>(hfp_copy_number(inst->other_number, sizeof inst->other_number, number, strlen(number)));
        SendOtherCallNumber = 1;
        run_other_call_now();
        return HFP_CLCC_HANDLED;
    }
    clcc_process = 0;
    TW_LOG("%s %s b_call_another(%d)status(0x%02x) number(%s)\n", "hfp_otherCall_clcc", kTag, inst->b_call_another,
           entry->status, number);
    // From here on number is not empty and a second call is recorded, as the entry functions
    // expect.
    if (number[0] == '\0' || inst->b_call_another != kTwoCalls) return HFP_CLCC_NOT_OTHER;
    // The connected event has to reach the head unit before call events.
    if (hfp_connected_sent == 0) send_hfp_connected();
    EntryResult result = ENTRY_HANDLED;
    switch (entry->status) {
    case 0:
    case 2:
    case 3:
    case 4:
    case 5:
        TW_LOG("%s %s Current Talking Number %s, g_cOtherCallFlag(%d)\n", "handle_otherCall_clccInd", kTag, number,
               g_cOtherCallFlag);
        result = entry->status == 0 ? active_entry(inst, number, HFP_NUMBER_BYTES)
                                    : setup_entry(inst, number, HFP_NUMBER_BYTES, entry->status <= 3);
        break;
    case 1: result = held_entry(inst, number, HFP_NUMBER_BYTES); break;
    default: break;
    }
    // A status above 5 changes nothing and still counts as handled.
    return result == ENTRY_SINGLE_CALL ? HFP_CLCC_AS_SINGLE : HFP_CLCC_HANDLED;
}

extern "C" void hfp_cancel_otherCall_clcc_timer(void) { cancel(&othercall_clcc_timer); }
extern "C" void hfp_cancel_othercall_timer(void) { cancel(&othercall_timer); }
extern "C" void hfp_cancel_otherCall_timers(void) {
    // Stops the timers but leaves the flags and the stored second number untouched.
    cancel(&othercall_timer);
    cancel(&othercall_clcc_timer);
    cancel(&transferwait_timer);
}
