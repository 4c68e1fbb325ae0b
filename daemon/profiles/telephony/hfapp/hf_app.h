#pragma once
// Hands-free application: the one instance that describes the connected
// phone and its calls, the module state, the timer slots, the task
// functions (QuevHfpInit/QuevHfpHandler/QuevHfpDeinit in tasks.h) and every
// operation the rest of the daemon calls (hfp_api.h holds the ones the core
// calls; this header adds the application's own).
//
// Threads: the call-control operations run on the command-reader threads,
// the task handler and the timer callbacks on the scheduler thread. One
// recursive lock (HfpLock) guards the instance and the module state; every
// operation, the handler and each timer callback hold it. The AT sender's
// own mutex is never held while this lock is taken.

#include <stddef.h>
#include <stdint.h>

#include "at_sender.h"
#include "cmn.h"
#include "hf_prim.h"
#include "hfp_api.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

#define HFP_CONN_HF 0u
#define HFP_CONN_HS 1u
#define HFP_CONN_NONE 2u

#define HFP_REMOTE_NAME_BYTES 41
#define HFP_NUMBER_BYTES 128
#define HFP_OTHER_NUMBER_BYTES 50
// "ATD%s;\r" is formatted into this many bytes.
#define HFP_DIAL_CMD_BYTES 64

// b_talking
enum {
    HFP_TALK_IDLE = 0,
    HFP_TALK_TALKING = 1,
    HFP_TALK_OUTGOING = 2,
    HFP_TALK_INCOMING = 3,
};
// b_connect
enum {
    HFP_DISCONNECTED = 0,
    HFP_CONNECTED = 1,
    HFP_CONNECTING = 2,
    HFP_DISCONNECTING = 3,
};
// send_hfp_call_status
enum {
    TRELK_OUTGOING = 1,
    TRELK_TALKING = 2,
    TRELK_HANGUP = 3,
    TRELK_INCOMING = 4,
};
// send_hfp_audio_status
enum {
    TRELK_AUDIO_LOCAL = 5,
    TRELK_AUDIO_REMOTE = 6,
};
// send_hfp_connect_status
enum {
    TRELK_HF_DISCONNECTED = 0,
    TRELK_HF_CONNECTED = 1,
    TRELK_HF_CONNECTING = 2,
};
#define HFP_OTHER_CALL_ACTIVE 3u  // b_call_another while a second call exists

typedef struct HfpConnSlot {
    uint32_t connected;
    BdAddr addr;
    uint8_t audio_on;
    uint8_t inband_ring;
    uint8_t speaker_gain;
    uint8_t mic_gain;
    uint32_t features;
    uint16_t sco_handle;
} HfpConnSlot;

typedef struct HfpAppInstance {
    HfpConnSlot connections[2];
    uint8_t currentConnection;
    void *current_prim;
    uint16_t queue;
    uint8_t battery_level;
    uint32_t ag_features;
    uint8_t audio_codec;
    char remote_name[HFP_REMOTE_NAME_BYTES];
    uint32_t remote_cod;
    char current_number[HFP_NUMBER_BYTES];
    uint8_t b_talking;
    uint8_t auto_answer;
    uint8_t b_connect;
    uint8_t b_rehuangup_call;
    uint8_t b_dail_fail;
    uint8_t b_call_another;
    uint8_t other_number_len;
    char other_number[HFP_OTHER_NUMBER_BYTES];
} HfpAppInstance;

extern HfpAppInstance *g_instData_hfp;

// ---- module state ----
extern uint16_t g_hfp_sco_handle;
extern uint8_t hfp_connected_sent;
extern uint8_t uuid_list_owed;
extern uint8_t LostFlag;
extern BdAddr autoaddr;
extern uint8_t connectlast_pending;
extern uint8_t connect_requested;
extern uint8_t talking_without_number;
extern uint8_t ring_started;
extern uint32_t last_hangup_time;
extern uint8_t wxflag;
// The device search found an OBD adapter at the address being connected.
extern uint8_t hfp_obd_found;
// Projection channel of phone-link box mode: 0 none, 1 connecting, 2 up.
extern uint8_t hfp_projection_channel;

// ---- timer slots ----
#define HFP_TID_COUNT 15
enum {
    HFP_TID_RING = 0,
    HFP_TID_CLIP = 1,
    HFP_TID_CLCC = 2,
    HFP_TID_CONNECTED = 4,
    HFP_TID_CONNECT_LAST = 5,
    HFP_TID_DISCONNECT = 6,
    HFP_TID_CONNECT = 7,
    HFP_TID_DIAL = 8,
    HFP_TID_AUTO_ANSWER = 9,
    HFP_TID_HANGUP = 10,
    HFP_TID_HANGUP_REPEAT = 11,
    HFP_TID_HANGUP_OTHER = 12,
    HFP_TID_WX = 14,
};
#define HFP_CLIP_DELAY_S 12u
#define HFP_CLCC_DELAY_S 6u
#define HFP_CONNECTED_DELAY_US 200000u
#define HFP_DISCONNECT_SUPERVISION_S 16u
#define HFP_CONNECT_SUPERVISION_S 30u
#define HFP_DIAL_SUPERVISION_S 6u
#define HFP_DIAL_RETRY_US 3000000u
#define HFP_ANSWER_REPEAT_US 1000000u
#define HFP_HANGUP_SUPERVISION_S 12u
#define HFP_HANGUP_OTHER_US 3000000u
#define HFP_WX_CHECK_US 200000u
#define HFP_HANGUP_GUARD_US 999999u

typedef void (*HfpSlotFn)(void);
// Arms slot n with fn after delay_us; the slot is freed before fn runs, and
// fn runs under the application's lock. An earlier timer of the slot is
// cancelled first.
void hfp_arm_tid(uint32_t slot, uint32_t delay_us, HfpSlotFn fn);
// A one-shot outside the slots; fn runs under the application's lock.
TimerId hfp_after(uint32_t delay_us, HfpSlotFn fn);

// ---- the lock ----
void hfp_lock(void);
void hfp_unlock(void);
// Stops the call audio (apm_stop) once this thread lets go of the lock, at
// once when it holds none: the capture thread's first step takes the lock.
void hfp_stop_call_audio(void);

// Waits of the operations (seconds); tests replace it.
typedef void (*HfpSleepFn)(uint32_t seconds);
void hfp_set_sleep(HfpSleepFn fn);
void hfp_sleep(uint32_t seconds);

// ---- task and instance ----
void hfp_reset_instance(HfpAppInstance *inst);
void handleHfPrim(HfpAppInstance *inst);
// Posts an HF request to the manager.
void hfp_post(void *request);

// ---- operations besides hfp_api.h ----
uint8_t hfp_AnswerCall(void);
uint8_t hfp_GetCurrentConnection(void);
void hfp_ring(void);
void hfp_ringstop(void);
void test_reset_bt(void);
// Slot 9: answers after the auto-answer delay (armed on a ring).
void hfp_arm_auto_answer(uint8_t seconds);
// "ATD<number>;\r" cut so that ";\r" always ends it.
void hfp_format_dial(char out[HFP_DIAL_CMD_BYTES], const char *number);

// ---- reporting ----
void send_hfp_call_status(uint32_t status, const char *number);
void send_hfp_audio_status(uint32_t status);
void send_hfp_connect_status(const BdAddr *addr, const char *name, uint32_t state);
void send_hfp_connected(void);
// "US", the service list of the phone kind (g_phonetype), "UE".
void send_hfp_service_list(void);
// Opens the phone-link box's serial channel on the projection phone, unless
// it is already connecting or up (logged under the caller's name).
void hfp_open_projection_channel(const char *caller);

// ---- call checks and timer callbacks ----
void hfp_query_clcc_delay(uint32_t seconds);
void hfp_clcc(void);
void hfp_Query_clcc_delay_talking(void);
void hfp_Query_clcc_delay_calling(void);
void hfp_query_clip_delay(uint32_t seconds);
void hfp_Query_clip_delay_handle(void);
void hfp_query_dail_handle(void);
void hfp_query_DiaiTimeOut_process(void);
void hfp_answer_delay_handle(void);
void hfp_hangup_query_delay(uint32_t seconds);
void hfp_hangupdelay_delay_handle(void);
void hfp_hangup_delay_handle(void);
void hfp_reject_process(void);
void hfp_audio_on_report(void);
void wx_callsetup_process(void);
void hfp_query_connect_delay_handle(void);
void hfp_query_disconnect_delay_handle(void);

// The connection's name in log lines: "HF", "HS" or "None".
const char *hfp_conn_name(uint8_t index);
// The number of a current-call entry: after the first double quote when a
// digit, '#', '*' or '+' follows, up to the next quote, at most cap - 1
// characters; control bytes end it. Empty when there is none.
void hfp_number_from_entry(const char *text, char *out, uint32_t cap);
// Copies at most count characters of a phone's number into a field of size
// bytes, cut to leave room for the terminator and zero-filled after it; a
// control byte ends the number, so it never reaches an event line. Returns
// the characters kept.
size_t hfp_copy_number(char *to, size_t size, const char *from, size_t count);

#ifdef __cplusplus
}

// The address as the two words of the configuration and request builders.
inline uint32_t hfp_uap_nap(const BdAddr &a) {
    return static_cast<uint32_t>(a.uap) | static_cast<uint32_t>(a.nap) << 16;
}
inline bool hfp_addr_zero(const BdAddr &a) { return a.lap == 0 && a.uap == 0 && a.nap == 0; }
// The current connection's call audio is up.
inline bool hfp_audio_on(const HfpAppInstance *inst) {
    return inst->currentConnection < HFP_CONN_NONE && inst->connections[inst->currentConnection].audio_on == 1;
}

// Holds the application's lock for a scope.
struct HfpLock {
    HfpLock() { hfp_lock(); }
    ~HfpLock() { hfp_unlock(); }
    HfpLock(const HfpLock &) = delete;
    HfpLock &operator=(const HfpLock &) = delete;
};
#endif
