// Hands-free application task: the instance and its initial values, the
// module state, the lock, the timer slots and the simple queries.
#include "hf_app.h"

#include <string.h>
#include <unistd.h>

#include <mutex>

#include "call_audio_api.h"
#include "dm_lib.h"
#include "hf_app_results.h"
#include "hf_app_threeway.h"
#include "sc_app.h"
#include "tasks.h"
#include "trelk_log.h"

// Runs the hands-free task around one heap instance: init allocates and resets it, the handler
// takes one primitive per call from the queue and routes it by class, and deinit drains the queue
// and frees it. Delayed work goes through numbered timer slots, where a generation count lets a
// late callback see that it is stale. The recursive lock keeps a per-thread depth, so a call-audio
// stop requested under it is carried out only after the outermost release. The queries take the
// same lock and return a fallback value while there is no instance.
HfpAppInstance *g_instData_hfp = nullptr;

uint16_t g_hfp_sco_handle = HF_SCO_HANDLE_NONE;
uint32_t g_phonetype = 0;
uint8_t hfp_connected_sent = 0;
uint8_t uuid_list_owed = 0;
uint8_t hfp_mic_muted = 0;
uint8_t LostFlag = 0;
BdAddr autoaddr = {};
uint8_t ack_flag = 0;
uint8_t connectlast_pending = 0;
uint8_t connect_requested = 0;
uint8_t talking_without_number = 0;
uint8_t ring_started = 0;
uint32_t last_hangup_time = 0;
uint32_t auto_connect_interval = 3;
uint8_t wxflag = 0;
uint8_t hfp_link_supervision = 0;
uint8_t hfp_obd_found = 0;
uint8_t hfp_projection_channel = 0;
TimerId hfp_music_reconnect_tid = 0;

// Voice dial, test mode and the head unit's audio switch: the daemon core's
// flags that this application sets and reads.
uint8_t hfp_voice_dial_active = 0;
uint8_t hfp_audio_transfer_allowed = 0;
uint8_t hfp_early_call_flags[2] = {0, 0};
uint8_t test_mode_flag = 0;
BdAddr test_addr = {};
char test_number[64] = "";

namespace {

// Recursive because the operations call each other, and the slot functions, while they already
// hold it.
std::recursive_mutex g_hfp_mutex;
// How deep this thread holds the lock, and whether it owes a call-audio stop.
thread_local uint32_t g_hfp_depth = 0;
thread_local bool g_audio_stop_owed = false;

// A zero id marks a slot with no timer pending.
TimerId g_tid[HFP_TID_COUNT] = {};
// A callback whose slot was cancelled or re-armed while it waited for the
// lock finds another generation and does nothing.
uint32_t g_tid_gen[HFP_TID_COUNT] = {};
HfpSlotFn g_tid_fn[HFP_TID_COUNT] = {};

void real_sleep(uint32_t seconds) { sleep(seconds); }
HfpSleepFn g_sleep = real_sleep;

// The generation travels inside the pointer argument. If a timer armed as generation 5 waits for
// the lock while the slot is re-armed as 6, the old callback compares 5 with 6 and returns, and
// the new timer stays untouched.
void slot_fired(uint16_t slot, void *gen) {
    HfpLock lock;
    if (slot >= HFP_TID_COUNT || g_tid[slot] == 0 ||
        g_tid_gen[slot] != static_cast<uint32_t>(reinterpret_cast<uintptr_t>(gen)))
        return;
    // Freed before fn runs, so that fn can arm the same slot again; cleared afterwards, it would
    // wipe out the id of the new timer.
    g_tid[slot] = 0;
    HfpSlotFn fn = g_tid_fn[slot];
    if (fn != nullptr) fn();
}

// Has no slot and no generation to check, so fn itself must test whether the state still calls for
// its work.
void one_shot_fired(uint16_t, void *fn) {
    HfpLock lock;
    reinterpret_cast<HfpSlotFn>(fn)();
}

// The text must be a format that takes a string and an integer. The slot arrives signed, so a huge
// unsigned number turns negative and is refused as well.
bool slot_ok(int32_t slot, const char *text) {
    if (slot >= 0 && slot < HFP_TID_COUNT) return true;
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, text, "hfp_tid", static_cast<int>(slot));
    return false;
}

}  // namespace

extern "C" void hfp_lock(void) {
    g_hfp_mutex.lock();
    ++g_hfp_depth;
}

extern "C" void hfp_unlock(void) {
    // The depth is this thread's own, so the result stays valid after the mutex is released. With
    // two nested holds the inner release brings it from 2 to 1 and stops nothing; the outer one
    // reaches 0.
    const bool outermost = --g_hfp_depth == 0;
    g_hfp_mutex.unlock();
    if (outermost && g_audio_stop_owed) {
        // Cleared before the call, so that a lock and unlock on this thread inside apm_stop would
        // not start a second stop.
        g_audio_stop_owed = false;
        apm_stop();
    }
}

// Stopped under the lock, the audio threads would wait out their second on
// it and the capture thread be left behind as if its device hung.
extern "C" void hfp_stop_call_audio(void) {
    if (g_hfp_depth == 0) {
        apm_stop();
        return;
    }
    // Several requests during one hold collapse into a single stop.
    g_audio_stop_owed = true;
}

extern "C" void hfp_set_sleep(HfpSleepFn fn) { g_sleep = fn != nullptr ? fn : real_sleep; }
extern "C" void hfp_sleep(uint32_t seconds) { g_sleep(seconds); }

extern "C" void hfp_arm_tid(uint32_t slot, uint32_t delay_us, HfpSlotFn fn) {
    if (!slot_ok(static_cast<int32_t>(slot), "%s error: number(%d)")) return;
    HfpLock lock;
    if (g_tid[slot] != 0) sched_timer_cancel(g_tid[slot], nullptr, nullptr);
    uint32_t gen = ++g_tid_gen[slot];
    g_tid_fn[slot] = fn;
    g_tid[slot] = sched_timer_add(delay_us, slot_fired, static_cast<uint16_t>(slot),
                                  reinterpret_cast<void *>(static_cast<uintptr_t>(gen)));
}

extern "C" TimerId hfp_after(uint32_t delay_us, HfpSlotFn fn) {
    return sched_timer_add(delay_us, one_shot_fired, 0, reinterpret_cast<void *>(fn));
}

extern "C" void hfp_cancel_tid(uint32_t slot) {
    if (!slot_ok(static_cast<int32_t>(slot), "%s error: number(%d)")) return;
    HfpLock lock;
    // The ring slot is represented by the ring_started flag, not by a timer id, so cancelling it
    // only clears the flag.
    if (slot == HFP_TID_RING) {
        ring_started = 0;
        return;
    }
    if (g_tid[slot] != 0) {
        sched_timer_cancel(g_tid[slot], nullptr, nullptr);
        g_tid[slot] = 0;
    }
    g_tid_gen[slot]++;
}

extern "C" TimerId get_hfp_tid(uint32_t slot) {
    if (!slot_ok(static_cast<int32_t>(slot), "%s error: tid_number(%d)")) return 0;
    HfpLock lock;
    // For the ring slot the result is the flag and not an id that could be cancelled; compare it
    // with zero only.
    TimerId t = slot == HFP_TID_RING ? ring_started : g_tid[slot];
    __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s tid(%d)", "get_hfp_tid", static_cast<int>(t));
    return t;
}

extern "C" void hfp_post(void *request) {
    // A null request is dropped, so a builder's result can be passed straight in.
    if (request != nullptr) sched_post(HF_QUEUE, HF_PRIM, request);
}

extern "C" void hfp_reset_instance(HfpAppInstance *inst) {
    memset(inst, 0, sizeof *inst);
    // Zero would mean HFP_CONN_HF, so "no connection" has to be set explicitly after the memset.
    // The idle call state and the disconnected state are both 0 and need no line of their own.
    inst->currentConnection = HFP_CONN_NONE;
    inst->connections[HFP_CONN_HF].features = 127;
    inst->connections[HFP_CONN_HS].features = 16;
    for (HfpConnSlot &c : inst->connections) {
        c.speaker_gain = HF_GAIN_MAX;
        c.mic_gain = HF_GAIN_MAX;
        c.sco_handle = HF_SCO_HANDLE_NONE;
    }
    inst->battery_level = 5;
    inst->audio_codec = 1;
    inst->queue = HFP_APP_QUEUE;
    hfp_connected_sent = 0;
    uuid_list_owed = 0;
}

// ---- task functions ----

extern "C" void QuevHfpInit(void **slot) {
    HfpLock lock;
    // A repeated init keeps the existing block and only resets its contents.
    if (g_instData_hfp == nullptr) g_instData_hfp = static_cast<HfpAppInstance *>(sched_alloc(sizeof(HfpAppInstance)));
    *slot = g_instData_hfp;
    at_send_init();
    // Must come before the requests below, because it fills in the queue that they pass on.
    hfp_reset_instance(g_instData_hfp);
    hfp_post(HfReadAdpcmSupportReqBuild());
    hfp_post(HfActivateExtReqBuild(g_instData_hfp->queue, 127, 1));
    dm_sync_register(g_instData_hfp->queue, 0);
}

extern "C" void QuevHfpHandler(void **) {
    uint16_t event_class = 0;
    void *prim = nullptr;
    if (!sched_fetch(HFP_APP_QUEUE, &event_class, &prim)) return;
    {
        HfpLock lock;
        // handleHfPrim receives only the instance and finds the primitive through this field.
        if (g_instData_hfp != nullptr) g_instData_hfp->current_prim = prim;
        uint16_t type = prim != nullptr ? static_cast<Primitive *>(prim)->type : 0;
        if (event_class == HF_PRIM && prim != nullptr) {
            // Security confirmations are handled even when there is no instance.
            if (type == HF_SECURITY_IN_CFM || type == HF_SECURITY_OUT_CFM) {
                handleScSecLevelPrim(prim);
            } else if (g_instData_hfp != nullptr) {
                handleHfPrim(g_instData_hfp);
            } else {
                // Without an instance nothing else takes the primitive, so the buffers attached to
                // it are released here; the primitive itself goes at the end.
                HfFreePrimitiveBuffers(prim);
            }
        } else if (event_class == CM_PRIM) {
            __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Free", "handleCmPrim");
        } else if (event_class == 0xFFFF && type == 0) {
            __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s (Environment cleanup indication received)\n",
                                "QuevHfpHandler");
            if (g_instData_hfp != nullptr) hfp_reset_instance(g_instData_hfp);
        } else {
            __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG,
                                "QuevHfpHandler ####### default in eventType 0x%04x #######", event_class);
        }
        // Cleared under the lock before the primitive is freed, so the instance never keeps a
        // dangling pointer.
        if (g_instData_hfp != nullptr) g_instData_hfp->current_prim = nullptr;
    }
    // The one place where the handler frees the primitive, whichever branch ran.
    pfree(prim);
}

extern "C" void QuevHfpDeinit(void **slot) {
    uint16_t event_class = 0;
    void *prim = nullptr;
    // Empties the queue first, since primitives left there would keep their memory.
    while (sched_fetch(HFP_APP_QUEUE, &event_class, &prim)) {
        if (event_class == HF_PRIM && prim != nullptr) HfFreePrimitiveBuffers(prim);
        pfree(prim);
    }
    HfpLock lock;
    pfree(g_instData_hfp);
    g_instData_hfp = nullptr;
    if (slot != nullptr) *slot = nullptr;
}

// ---- queries ----

namespace {
// One field of the instance, or none without it.
uint8_t read_field(uint8_t HfpAppInstance::*field, uint8_t none) {
    HfpLock lock;
    return g_instData_hfp != nullptr ? g_instData_hfp->*field : none;
}
}  // namespace

extern "C" uint8_t hfp_IsTalking(void) { return read_field(&HfpAppInstance::b_talking, 0); }

extern "C" uint8_t hfp_IsConnected(void) {
    HfpLock lock;
    const HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) return 0;
    // Either sign is enough: with b_connect at HFP_DISCONNECTING and the HF connection still
    // current, the answer is still 1.
    return inst->currentConnection == HFP_CONN_HF || inst->currentConnection == HFP_CONN_HS ||
                   inst->b_connect == HFP_CONNECTED
               ? 1
               : 0;
}

extern "C" uint32_t hfp_GetConnectState(void) { return read_field(&HfpAppInstance::b_connect, 0); }

extern "C" uint8_t hfp_GetCurrentConnection(void) {
    return read_field(&HfpAppInstance::currentConnection, HFP_CONN_NONE);
}

extern "C" uint8_t hfp_call_another(void) { return read_field(&HfpAppInstance::b_call_another, 0); }

extern "C" uint8_t getHfpAudio_state(void) {
    HfpLock lock;
    const HfpAppInstance *inst = g_instData_hfp;
    if (inst == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s NULL == g_instData_hfp", "getHfpAudio_state");
        return 2;
    }
    // Also the bounds check for the two-entry connections array below.
    if (inst->currentConnection >= HFP_CONN_NONE) return 2;
    return inst->connections[inst->currentConnection].audio_on == 1 ? 1 : 2;
}

extern "C" void setCurConnectedHfpRemoteName(const char *name) {
    HfpLock lock;
    if (g_instData_hfp == nullptr || name == nullptr) return;
    // The caller's buffer holds 41 bytes; the copy always ends with a NUL.
    strncpy(g_instData_hfp->remote_name, name, HFP_REMOTE_NAME_BYTES - 1);
    g_instData_hfp->remote_name[HFP_REMOTE_NAME_BYTES - 1] = '\0';
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s (%s)", "setCurConnectedHfpRemoteName",
                        g_instData_hfp->remote_name);
}

extern "C" const char *hfp_conn_name(uint8_t index) {
    return index == HFP_CONN_HF ? "HF" : index == HFP_CONN_HS ? "HS" : "None";
}

extern "C" void hfp_number_from_entry(const char *text, char *out, uint32_t cap) {
    out[0] = '\0';
    if (text == nullptr || cap == 0) return;
    const char *q = strchr(text, '"');
    if (q == nullptr) return;
    q++;
    if (!((*q >= '0' && *q <= '9') || *q == '#' || *q == '*' || *q == '+')) return;
    // An entry holding "+491234",145 gives +491234. Without a closing quote, strcspn runs to the
    // end of the text.
    hfp_copy_number(out, cap, q, strcspn(q, "\""));
}
