#pragma once
// Three-way calling: the second call beside the active one, its number in
// other_number, and the events "IE", "IM", "IL" and "IN".

#include <stdint.h>

#include "hf_app.h"
#include "hf_prim.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

extern uint8_t g_cOtherCallFlag;
extern uint8_t g_cOtherCallWaitOrHangup;
extern uint8_t g_cOtherCallAccOffOnFlag;
extern uint8_t SendOtherCallNumber;
extern uint8_t FirstSendOtherCallNumber;
extern uint8_t g_ctransferwait;
extern uint8_t clcc_process;
extern TimerId othercall_timer;
extern TimerId othercall_clcc_timer;
extern TimerId transferwait_timer;

void OtherCallFunc(void);
void handle_otherCall_clcc(void);
// Slot 12's callback (the slot is already free when it runs).
void hfp_hangupother_delay_handle(void);
void hfp_Phone_Transfer_current_wait_delay_handle(void);

// Entry points of the single-call handling. All run under the application's
// lock on the scheduler thread (the operations' ones on their caller's).
void hfp_otherCall_callheld(HfpAppInstance *inst, uint8_t value);
// "callsetup" 0 while b_call_another is 3 and a call exists.
void hfp_otherCall_callsetup0(HfpAppInstance *inst);
// "call" 0 while b_call_another is 3.
void hfp_otherCall_call0(HfpAppInstance *inst);
// The phone's "+CCWA" line, length characters, the last one its end mark.
void hfp_otherCall_ccwa(HfpAppInstance *inst, const char *text, uint32_t length);

// What the single-call step does with a current-call entry after
// hfp_otherCall_clcc looked at it.
enum {
    HFP_CLCC_NOT_OTHER = 0,  // not a second-call entry: the single-call rule
    HFP_CLCC_HANDLED = 1,    // handled: the single-call step only while talking_without_number
    HFP_CLCC_AS_SINGLE = 2,  // to be treated as a single call
};
// number: the entry's number (HFP_NUMBER_BYTES, at most 127 characters); the
// function may exchange its contents with current_number or other_number.
uint8_t hfp_otherCall_clcc(HfpAppInstance *inst, const HF_CLCC_IND_T *ind, char *number);

// The timers of the second call.
void hfp_cancel_otherCall_clcc_timer(void);  // the second-call list timer
void hfp_cancel_othercall_timer(void);       // pending OtherCallFunc
void hfp_cancel_otherCall_timers(void);      // all three
// The 2 s hold-and-accept check after hfp_HoldCurrentAcceptWait.
void hfp_arm_transferwait_timer(void);

#ifdef __cplusplus
}
#endif
