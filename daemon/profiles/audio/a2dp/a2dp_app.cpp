// The A2DP sink application task: instance, activation, the music
// operations of the head-unit commands and the music state it reports.
#include <string.h>

#include "a2dp_avrcp.h"
#include "a2dp_instance.h"
#include "av_api.h"
#include "avrcp_app_api.h"
#include "avrcp_prim.h"
#include "call_audio_api.h"
#include "cm_prim.h"
#include "config_items.h"
#include "config_settings.h"
#include "hfp_api.h"
#include "hu_events.h"
#include "local_sockets.h"
#include "sc_app.h"
#include "startup.h"
#include "tasks.h"
#include "trelk_log.h"

#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

// Set by QuevA2dpInit and null again after QuevA2dpDeinit. Functions here that fetch the instance
// from it check for null first.
A2DP_INSTANCE_T *a2dp_instance = nullptr;
std::atomic<uint8_t> a2dp_disconnect{0};
// Last value accepted by send_streaming, where zero means paused or stopped; it serves to drop
// repeated reports.
uint32_t streaming_state = 0;

namespace {

constexpr uint16_t kActivationRetries = 4;
constexpr uint32_t kSecondUs = 1000000;
constexpr uint16_t kCmLinkPolicyType = 0x8062;

enum MusicKey : uint8_t {
    KEY_PLAY = 0x44,
    KEY_PAUSE = 0x46,
    KEY_NEXT = 0x4B,
    KEY_PREVIOUS = 0x4C,
};

// These wrappers give the parameterless functions the signature the scheduler's timers expect.
void run_get_element_attributes(uint16_t, void *) { GetElementAttributescommand(); }
void run_connect_last(uint16_t, void *) { a2dp_Connect_Last(); }
void run_avrcp_delayed_connect(uint16_t, void *) { avrcp_connect_startdelayfunc(); }

void connect_request(A2DP_INSTANCE_T *inst, const BdAddr *addr) {
    // The upper address parts travel in one word, uap in the low half and nap in the high half:
    // uap 0x12 and nap 0x3456 give 0x34560012.
    a2dp_post(AvConnectReqBuild(inst->queue, addr->lap,
                                static_cast<uint32_t>(addr->uap) | static_cast<uint32_t>(addr->nap) << 16,
                                AV_ROLE_AUDIO_SINK));
}

// Play, pause, next and previous: the pass-through key when AVRCP is up,
// otherwise the key is kept for when it comes up.
uint8_t music_key(uint8_t key, uint32_t pending, const char *function) {
    A2DP_INSTANCE_T *inst = a2dp_instance;
    if (inst == nullptr) {
        return 0;
    }
    const bool hf_enabled = get_has_profile(PROFILE_HF) != 0;
    // Without a stream link no key can be sent. If hands-free is enabled it must be connected,
    // otherwise the key is refused; in the other cases the key is remembered and a reconnect to
    // the last device starts in a second. The result is then 0 with hands-free enabled and 1
    // without.
    if (inst->stream_link.load() == 0) {
        if (hf_enabled && hfp_IsConnected() == 0) {
            LOGI("%s Hf not connected\n", function);
            return 0;
        }
        const bool skips = key == KEY_NEXT || key == KEY_PREVIOUS;
        if (skips && !hf_enabled) {
            LOGE("%s error: hf is not enabled", function);
        }
        avrcp_first_play = pending;
        sched_timer_add(kSecondUs, run_connect_last, 0, nullptr);
        return hf_enabled ? 0 : 1;
    }
    if (avrcpOpen != 0) {
        LOGI("%s ", function);
        AvrcpPassThroughReqBuild(inst->queue, 0, 0, key, 2);
        // Play, next and previous can change the track, so its attributes are asked for a second
        // later. That is not needed when track notifications are registered, and a nonzero timer
        // id keeps quick key presses from stacking up requests.
        if (key != KEY_PAUSE && avrcp_key_info_tid == 0 && !avrcp_track_registered) {
            avrcp_key_info_tid = sched_timer_add(kSecondUs, run_get_element_attributes, 0, nullptr);
        }
        return 1;
    }
    avrcp_first_play = pending;
    // After an earlier attempt the AVRCP connect is started at once. Otherwise the timer is
    // cancelled and set again, so several presses leave one pending attempt, a second after the
    // last press, and the last key replaces the earlier ones.
    if (avrcp_connect_tried) {
        avrcp_connect_startdelayfunc();
    } else {
        sched_timer_cancel(avrcp_connect_tid, nullptr, nullptr);
        avrcp_connect_tid = sched_timer_add(kSecondUs, run_avrcp_delayed_connect, 0, nullptr);
    }
    return 0;
}

const char *yes_no(bool v) { return v ? "TRUE" : "FALSE"; }

}  // namespace

void a2dp_post(void *primitive) { sched_post(AV_QUEUE, AV_PRIM, primitive); }

uint8_t a2dp_next_label(A2DP_INSTANCE_T *inst) {
    // Labels run from 0 to 15 and start over: a counter of 15 gives 15, and 16 gives 0.
    const uint8_t label = static_cast<uint8_t>(inst->label_counter % 16);
    inst->label_counter++;
    return label;
}

// Only slots in use can match, so asking for A2DP_NO_CONNECTION, which QuevA2dpInit writes into
// each slot, does not return a free one.
A2DP_CONN_T *a2dp_conn_by_id(A2DP_INSTANCE_T *inst, uint8_t connection_id) {
    for (A2DP_CONN_T &c : inst->conns) {
        if (c.in_use && c.connection_id == connection_id) {
            return &c;
        }
    }
    return nullptr;
}

A2DP_CONN_T *a2dp_conn_by_stream(A2DP_INSTANCE_T *inst, uint8_t stream_handle) {
    for (A2DP_CONN_T &c : inst->conns) {
        if (c.in_use && c.stream_handle == stream_handle) {
            return &c;
        }
    }
    return nullptr;
}

// ---- task ----

void QuevA2dpInit(void **slot) {
    auto *inst = static_cast<A2DP_INSTANCE_T *>(sched_zalloc(sizeof(A2DP_INSTANCE_T)));
    *slot = inst;
    // The global has to be set before startActivate at the end of this function, which reads the
    // instance from here and would return without doing anything on null.
    a2dp_instance = inst;
    inst->queue = A2DP_APP_QUEUE;
    inst->role = 0;
    inst->activation_mode = 0;
    for (uint8_t i = 0; i < A2DP_CONNECTIONS; i++) {
        inst->conns[i].connection_id = A2DP_NO_CONNECTION;
        inst->conns[i].local_sep = i;
    }
    for (uint8_t &seid : inst->local_seid) seid = A2DP_LOCAL_SEID;
    // 96 is the first of the dynamic RTP payload types. The PCM values below are starting values:
    // 48 kHz, stereo, 16 bits.
    inst->rtp_payload_type = 96;
    inst->pcm_channels = 2;
    inst->pcm_rate = 48000;
    inst->pcm_bits = 16;
    inst->media_mtu = A2DP_MEDIA_MTU;
    inst->avrcp_role_setting = 1;
    avrcp_app_init(inst);
    inst->sink_list = a2dp_sink_chain;
    inst->source_list = a2dp_source_chain;
    register_bg_int(7, filtersInterrupt);
    // The stack reports ready a second after the task starts, whether or not
    // a controller ever lets the AV service come up: without it the command
    // channel would refuse every command of a unit without Bluetooth.
    sched_timer_add(kSecondUs, on_stack_init_complete, 0, nullptr);
    a2dp_post(AvStreamQueueReqBuild(inst->queue));
    startActivate();
}

void QuevA2dpHandler(void **slot) {
    auto *inst = static_cast<A2DP_INSTANCE_T *>(*slot);
    uint16_t event_class = 0;
    void *message = nullptr;
    // Takes one message per call and routes it by event class and, for the security confirmations,
    // by primitive type.
    if (!sched_fetch(A2DP_APP_QUEUE, &event_class, &message)) {
        return;
    }
    const uint16_t type = message != nullptr ? static_cast<Primitive *>(message)->type : 0;
    // Security confirmations of both AV and AVRCP go to the shared security handler, so they must
    // be picked out before the general branch of their class.
    if (event_class == AV_PRIM && (type == AV_SECURITY_IN_CFM || type == AV_SECURITY_OUT_CFM)) {
        handleScSecLevelPrim(message);
    } else if (event_class == AV_PRIM) {
        handleAvPrim(inst, message);
    } else if (event_class == AVRCP_PRIM && (type == AVRCP_SECURITY_IN_CFM || type == AVRCP_SECURITY_OUT_CFM)) {
        handleScSecLevelPrim(message);
    } else if (event_class == AVRCP_PRIM) {
        HandleAvrcpPrim(inst, message);
    } else if (event_class == AVRCP_TARGET_NOTIFICATION_CLASS) {
        HandleAvrcpTargetNotification(inst, static_cast<const uint8_t *>(message));
    } else if (event_class == CM_PRIM) {
        if (type != kCmLinkPolicyType) {
            LOGI("%s CM_PRIM message arrived (0x%04X)\n", "QuevA2dpHandler", type);
        }
        CmFreeUpstreamPrimitive(event_class, message);
    } else {
        LOGE("%s error: ####### default in eventType %x #######", "QuevA2dpHandler", event_class);
    }
    // The message itself is released here for each branch, including unknown classes. The handlers
    // above only borrow it: they must neither free it nor keep a pointer to it.
    pfree(message);
}

void QuevA2dpDeinit(void **slot) {
    auto *inst = static_cast<A2DP_INSTANCE_T *>(*slot);
    if (inst == nullptr) {
        return;
    }
    // Filters are closed, then deinitialised, then killed, all while the instance they are handed
    // still exists.
    filtersRun(inst, FILTER_CLOSE);
    filtersRun(inst, FILTER_DEINIT);
    filtersKill(inst);
    uint16_t event_class = 0;
    void *message = nullptr;
    // Messages still queued are drained so they are not lost with the task. Each class first
    // releases what hangs on its primitive, because pfree takes only the message itself.
    while (sched_fetch(A2DP_APP_QUEUE, &event_class, &message)) {
        if (event_class == AV_PRIM) {
            AvFreePrimitiveBuffers(message);
        } else if (event_class == AVRCP_PRIM) {
            AvrcpFreePrimitiveBuffers(message);
        } else if (event_class == CM_PRIM) {
            CmFreeUpstreamPrimitive(event_class, message);
        }
        pfree(message);
    }
    // Cleared before the memory is released, so a later call finds null and returns instead of
    // using a freed instance.
    a2dp_instance = nullptr;
    pfree(inst);
    *slot = nullptr;
}

// ---- activation and connections ----

void startActivate(void) {
    A2DP_INSTANCE_T *inst = a2dp_instance;
    if (inst == nullptr) {
        return;
    }
    // Modes 0 and 1 activate the AV profile, modes 0 and 2 register the AVRCP records. Mode 0, set
    // at init, therefore does both, and a mode above 2 does neither.
    if (inst->activation_mode < 2) {
        a2dp_post(AvActivateReqBuild(inst->queue, inst->role == 0 ? AV_ROLE_AUDIO_SINK : AV_ROLE_AUDIO_SOURCE));
        LOGI("%s Activating A2dp profile for sink streaming", "startActivate");
    }
    if (inst->activation_mode == 0 || inst->activation_mode == 2) {
        avrcp_register_records(inst);
    }
}

void a2dp_handle_activate_cfm(A2DP_INSTANCE_T *inst, const AV_RESULT_CFM_T *cfm) {
    if (cfm->result == 0) {
        inst->av_activated = 1;
        inst->activation_state = 1;
        inst->activation_retries = 0;
        LOGI("%s AV profile activated...\n", "handleAvActivateCfm");
        // The filter chain is built on the first success only; a later activation finds its length
        // nonzero and keeps it.
        if (inst->chain_length == 0) {
            filtersBuild(inst);
        }
        return;
    }
    inst->av_activated = 0;
    inst->activation_state = 0;
    inst->activation_retries++;
    // The counter already includes this failure: the first three failures in a row try again, the
    // fourth gives up and resets the count for a later start. A success resets it as well.
    if (inst->activation_retries < kActivationRetries) {
        LOGE("%s error: Error activating AV profile, code %i - retrying...\n", "handleAvActivateCfm", cfm->result);
        startActivate();
    } else {
        LOGE("%s error: Error activating AV profile, code %i.\n", "handleAvActivateCfm", cfm->result);
        inst->activation_retries = 0;
    }
}

void a2dp_handle_deactivate_cfm(A2DP_INSTANCE_T *inst) {
    inst->av_activated = 0;
    // If the current slot still has a connection id, deactivation leads straight on to a connect
    // request; otherwise activation_state becomes 2, beside 1 for active and 0 for a failed
    // activation.
    if (inst->conns[inst->current].connection_id != A2DP_NO_CONNECTION) {
        startConnecting();
    } else {
        inst->activation_state = 2;
    }
}

void startConnecting(void) {
    A2DP_INSTANCE_T *inst = a2dp_instance;
    if (inst == nullptr) {
        return;
    }
    LOGI("%s Connecting A2dp as sink - please wait", "startConnecting");
    // Uses the peer address stored for the current slot, whereas av_connectband uses next_connect.
    connect_request(inst, &inst->peer[inst->current]);
}

void startDisconnect(void) {
    A2DP_INSTANCE_T *inst = a2dp_instance;
    if (inst == nullptr) {
        return;
    }
    LOGI("%s Disonnecting A2dp - please wait...\n", "startDisconnect");
    // Set before the request is posted, so the flag is already there when the outcome comes back.
    a2dp_disconnect.store(1);
    a2dp_post(AvDisconnectReqBuild(inst->conns[inst->current].connection_id));
}

// ---- operations of the head-unit commands ----

uint8_t a2dp_Connect(const BdAddr *addr) {
    if (get_has_profile(PROFILE_A2DP) == 0) {
        LOGE("%s error: a2dp is not enabled", "a2dp_Connect");
        return 0;
    }
    A2DP_INSTANCE_T *inst = a2dp_instance;
    if (inst == nullptr) {
        return 0;
    }
    if (inst->stream_link.load() != 0) {
        LOGI("%s already connected\n", "a2dp_Connect");
    } else if (addr == nullptr || cmnBdAddrIsZero(addr)) {
        LOGE("%s error: Addr is Zero\n", "a2dp_Connect");
    } else {
        // The target is stored in the instance because av_connectband takes no argument and reads
        // it from there.
        cmnBdAddrCopy(&inst->next_connect, addr);
        av_connectband();
    }
    // A 1 says that the profile is enabled and the task exists, not that a request went out: an
    // existing link and a missing or zero address end here too.
    return 1;
}

void av_connectband(void) {
    A2DP_INSTANCE_T *inst = a2dp_instance;
    if (inst == nullptr) {
        return;
    }
    const BdAddr *a = &inst->next_connect;
    // Without hands-free the request is sent straight away. With it, the request goes out only
    // when there is no stream link and no call in progress; otherwise the states are logged and
    // nothing is scheduled for later.
    if (get_has_profile(PROFILE_HF) == 0) {
        LOGE("%s error: hf is not enabled addr %04X:%02X:%06X\n", "av_connectband", a->nap, a->uap, a->lap);
        connect_request(inst, a);
        return;
    }
    const uint8_t link = inst->stream_link.load();
    const uint8_t call = hfp_IsTalking();
    if (link == 0 && call == 0) {
        LOGI("%s %04X:%02X:%06X", "av_connectband", a->nap, a->uap, a->lap);
        connect_request(inst, a);
        return;
    }
    LOGI("%s hfpState[%s] A2dpState[%s] hfpCall(%s)", "av_connectband", yes_no(hfp_IsConnected() != 0),
         yes_no(link != 0), yes_no(call != 0));
}

void a2dp_Connect_Last(void) {
    // It runs as that timer's callback: the timer is gone.
    hfp_music_reconnect_tid = 0;
    BdAddr addr = {};
    get_current_addr(&addr);
    // The current device is preferred and the stored last device is the fallback. If that is zero
    // as well, a2dp_Connect logs it and sends nothing.
    if (cmnBdAddrIsZero(&addr)) {
        trelk_read_configure(e_lastdev_addr, &addr, sizeof addr);
    }
    LOGI("%s ", "a2dp_Connect_Last");
    a2dp_Connect(&addr);
}

uint8_t a2dp_Disconnect(void) {
    A2DP_INSTANCE_T *inst = a2dp_instance;
    if (inst == nullptr) {
        return 0;
    }
    LOGI("%s ", "a2dp_Disconnect");
    // Returns 1 when a disconnect was requested, which does not mean that the link is down yet,
    // and 0 when there was none to close.
    if (inst->stream_link.load() != 0) {
        startDisconnect();
        return 1;
    }
    LOGI("%s is Aleady disconnected\n", "a2dp_Disconnect");
    return 0;
}

// The second argument is the code left in avrcp_first_play when the key cannot be sent now: 1
// play, 2 pause, 3 next, 4 previous.
uint8_t a2dp_Play(void) { return music_key(KEY_PLAY, 1, "a2dp_Play"); }
uint8_t a2dp_Pause(void) { return music_key(KEY_PAUSE, 2, "a2dp_Pause"); }
uint8_t a2dp_Next(void) { return music_key(KEY_NEXT, 3, "a2dp_Next"); }
uint8_t a2dp_Last(void) { return music_key(KEY_PREVIOUS, 4, "a2dp_Last"); }

void a2dp_GetInfo(void) {
    LOGI("%s ", "a2dp_GetInfo");
    // Drops a delayed query that is still pending, since the attributes are requested right here.
    sched_timer_cancel(track_info_tid, nullptr, nullptr);
    GetElementAttributescommand();
}

uint8_t a2dp_music_background(void) {
    const float factor = 0.3f;
    a2dp_player_setvol(&factor);
    return 0;
}

uint8_t a2dp_music_normal(void) {
    const float factor = 1.0f;
    a2dp_player_setvol(&factor);
    return 0;
}

uint8_t a2dp_set_volume(int32_t level) {
    // The level is a percentage and is converted before dividing, so 30 gives 0.3, the same factor
    // as a2dp_music_background, and not an integer 0. The range is not checked here.
    const float factor = static_cast<float>(level) / 100.0f;
    a2dp_player_setvol(&factor);
    return 0;
}

uint8_t get_a2dp_state(void) {
    A2DP_INSTANCE_T *inst = a2dp_instance;
    // The watchdog thread calls this too; without an instance it reads as not connected.
    return inst != nullptr ? inst->stream_link.load() : 0;
}

uint8_t get_streaming_state(void) { return static_cast<uint8_t>(streaming_state); }

void a2dp_filters_cleanup(void) {
    if (a2dp_instance != nullptr) {
        filtersKill(a2dp_instance);
    }
}

void send_streaming(uint32_t playing) {
    // Only changes are passed on, so the audio sink and the head unit hear of each change once
    // however often the same state is reported.
    if (playing == streaming_state) {
        LOGI("%s the same to last\n", "send_streaming");
        return;
    }
    // Stored before the calls below, so get_streaming_state already gives the new value while they
    // run.
    streaming_state = playing;
    LOGI("%s MusicStatus : %s\n", "send_streaming", playing ? "Play" : "Pause/Stop");
    if (playing == 0) {
        socket_sink_pause();
        send_music_paused();
    } else {
        socket_sink_play();
        send_music_playing();
        // With track notifications registered no query is needed. Otherwise one is set for a
        // second after playback starts, and cancelling the old timer first keeps it to a single
        // pending query.
        if (!avrcp_track_registered) {
            sched_timer_cancel(track_info_tid, nullptr, nullptr);
            track_info_tid = sched_timer_add(kSecondUs, run_get_element_attributes, 0, nullptr);
        }
    }
    send_av_state();
}
