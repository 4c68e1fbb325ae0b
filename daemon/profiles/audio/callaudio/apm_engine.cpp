// Call-audio engine: SCO payloads to the play pool and from the record pool
// on the scheduler thread, echo cancellation of each captured frame on the
// capture thread, the mixer gains of a call and the unmute after a second.
#include "call_audio.h"

#include <string.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <mutex>

#include <webrtc/modules/audio_processing/include/audio_processing.h>
#include <webrtc/modules/interface/module_common_types.h>

#include "config_settings.h"
#include "hfp_api.h"
#include "hu_commands.h"
#include "pcm_pool.h"
#include "scheduler.h"
#include "trelk_log.h"

// Joins the Bluetooth link to the audio device through two pools. Downlink payloads go through
// apm_farend into the play pool and out by audio_out; captured frames go through audio_in, where
// they are cleaned, into the record pool and out by apm_nearend. apm_start only prepares a
// session: the audio threads are started by the first apm_farend. Until the first captured frame
// arrives, both directions carry filler. The four paths share the session and a few atomic flags,
// and apm_stop undoes the mixer changes before it drops the session.
#define APM_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, __VA_ARGS__)
#define APM_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

namespace {

constexpr uint32_t kMicControl = 191;
constexpr uint32_t kSpkControl = 192;
constexpr uint32_t kAecResetSeconds = 180;
// Scales the echo reference before analysis: a sample of 10000 becomes 6000.
constexpr float kReferenceGain = 0.6f;
constexpr float kSpkFactors[] = {0.8f, 1.0f, 2.4f, 2.8f};

struct MixerLevel {
    int32_t value;
    const char *name;
};
// Indexed by g_mic_gain_level, and the same entry serves both mixer controls. LARGE and MAX set
// the same value and differ only in the log.
constexpr MixerLevel kMixerLevels[] = {{5, "LOW"}, {6, "NORMAL"}, {7, "LARGE"}, {7, "MAX"}};

// The audio-processing instance and the pools of one session. The audio
// threads hold it while they work on a frame, so a stop frees nothing a
// thread still uses (the thread that lets go last frees it).
struct ApmSession {
    webrtc::AudioProcessing *apm = nullptr;
    PCM_POOL_T *record_pool = nullptr;
    PCM_POOL_T *play_pool = nullptr;
    int analog_level = 0;
    ~ApmSession() {
        delete apm;
        free(record_pool);
        free(play_pool);
    }
};

struct RateCounter {
    uint32_t bytes = 0;
    uint32_t last_us = 0;
};

// The value found before the call's first change, valid only while changed is true.
struct SavedControl {
    int32_t value = 0;
    bool changed = false;
};

std::mutex g_session_lock;
std::shared_ptr<ApmSession> g_session;
std::atomic<bool> apm_started{false};
// Set when the start entry fails. apm_farend then refuses payloads at once and retries from its
// per-second report, not on each payload.
std::atomic<bool> apm_start_failed{false};
// Set by the first captured frame and cleared by apm_stop; it gates both pools in apm_farend,
// apm_nearend and audio_out.
std::atomic<bool> apm_record_ready{false};
std::atomic<bool> apm_reset_pending{false};
std::atomic<uint32_t> apm_seconds{0};
std::atomic<uint8_t> g_aec_mode{0};
// Borrowed from the caller of apm_start and still used in apm_stop, so the table must outlive the
// session.
APM_HK_T *g_hooks = nullptr;
APM_HK_T g_hook_table;
SavedControl g_saved[2];  // 191, 192
RateCounter g_rate_capture, g_rate_downlink, g_rate_uplink, g_rate_playback;

// Hands out a counted reference taken under the lock, so the caller can go on using the session
// after apm_stop has reset the global. Null means no session; callers must check.
std::shared_ptr<ApmSession> session() {
    std::lock_guard<std::mutex> guard(g_session_lock);
    return g_session;
}

// Adds len to the counter; true (with the per-second line logged) when a
// second or more has passed since its last report.
bool rate_tick(RateCounter &c, uint32_t len, const char *format) {
    c.bytes += len;
    uint32_t now = sched_time_now();
    // Unsigned subtraction survives the clock's wrap: from 4294967000 to 1000704 the difference is
    // 1001000, so the report is due.
    if (now - c.last_us < 1000000u) return false;
    APM_LOGD(format, static_cast<int>(c.bytes));
    c.bytes = 0;
    c.last_us = now;
    return true;
}

webrtc::AudioProcessing *create_processing() {
    using webrtc::AudioProcessing;
    AudioProcessing *apm = AudioProcessing::Create();
    if (apm == nullptr) return nullptr;
    // Input, output and reference are all 8000 Hz mono, which must agree with what make_frame puts
    // in each frame.
    apm->Initialize(8000, 8000, 8000, AudioProcessing::kMono, AudioProcessing::kMono, AudioProcessing::kMono);
    apm->level_estimator()->Enable(false);
    apm->high_pass_filter()->Enable(true);
    apm->echo_cancellation()->enable_metrics(false);
    apm->echo_cancellation()->enable_drift_compensation(false);
    apm->echo_cancellation()->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression);
    apm->echo_cancellation()->Enable(true);
    apm->noise_suppression()->set_level(webrtc::NoiseSuppression::kVeryHigh);
    apm->noise_suppression()->Enable(true);
    apm->gain_control()->set_analog_level_limits(0, 127);
    apm->gain_control()->set_mode(webrtc::GainControl::kAdaptiveDigital);
    apm->gain_control()->Enable(true);
    return apm;
}

// Copies the samples, so ProcessStream can work in place without touching the caller's buffer. The
// source must hold APM_FRAME_SAMPLES samples.
void make_frame(webrtc::AudioFrame *frame, const int16_t *samples) {
    frame->sample_rate_hz_ = 8000;
    frame->num_channels_ = 1;
    frame->samples_per_channel_ = APM_FRAME_SAMPLES;
    memcpy(frame->data_, samples, APM_FRAME_BYTES);
}

// Remembers the old value only after a successful change. A control already at the wanted level is
// neither written nor marked, so restore_mixer leaves it alone.
void set_mixer_level(uint32_t control, const char *kind, SavedControl &saved, const MixerLevel &level) {
    int current = mixerGetValue(0, control);
    if (current == level.value) {
        APM_LOGD("######################%s %s(%d) same", level.name, kind, current);
        return;
    }
    APM_LOGD("######################%s %s(%d)(%d)", level.name, kind, current, level.value);
    // A card without the control has nothing to restore later.
    if (current < 0) return;
    if (mixerSetValue(0, control, level.value) != 0) return;
    // Only the first change saves: going from 3 to 5 and then to 7 still restores 3.
    if (!saved.changed) saved.value = current;
    saved.changed = true;
}

// Runs once per downlink report, about a second apart. The playback thread mutes its track and
// stores 1, so the next report takes it to 0, raises the volume and sets the mixer; a stored 3
// would take three reports. At 0 it does nothing, so the gains are applied once per countdown.
void unmute_countdown() {
    // The variable is a plain integer that the playback thread also writes, hence the atomic view.
    std::atomic_ref<uint32_t> mute(g_sco_mute);
    uint32_t left = mute.load();
    if (left == 0) return;
    APM_LOGD("######################g_sco_mute %d", static_cast<int>(left));
    mute.store(left - 1);
    if (left - 1 != 0) return;
    float volume = 1.0f;
    hfp_audio_vol(&volume);
    if (g_mic_gain_level < 4) {
        const MixerLevel &level = kMixerLevels[g_mic_gain_level];
        set_mixer_level(kMicControl, "mic", g_saved[0], level);
        set_mixer_level(kSpkControl, "spk", g_saved[1], level);
    }
}

void restore_mixer() {
    const uint32_t controls[] = {kMicControl, kSpkControl};
    for (int i = 0; i < 2; ++i) {
        if (g_saved[i].changed) mixerSetValue(0, controls[i], g_saved[i].value);
        // Clearing the mark keeps a second stop from writing an old value over a later setting.
        g_saved[i].changed = false;
    }
}

// Start entry of the session's table: 0 when it started (a missing table or
// entry counts as started).
int32_t call_start_entry() {
    if (g_hooks == nullptr || g_hooks->start == nullptr) return 0;
    return g_hooks->start(g_hooks->context);
}

// Capture goes first, and playback is started only if that succeeded. Both calls only launch
// threads, so success does not mean that the devices are open.
int32_t harnel7862_android12_apm_start(uint32_t) {
    APM_LOGD("harnel7862_android12_apm_start S");
    int32_t r = hfp_audio_record();
    if (r == 0) r = hfp_audio_track();
    APM_LOGD("harnel7862_android12_apm_start E");
    return r;
}

int32_t harnel7862_android12_apm_stop(uint32_t) {
    APM_LOGD("harnel7862_android12_apm_stop S");
    hfp_audio_stop();
    APM_LOGD("harnel7862_android12_apm_stop E");
    return 0;
}

int32_t hook_write(uint32_t, const void *buffer, uint32_t length) { return hfp_audio_write(buffer, length); }

}  // namespace

extern "C" int32_t apm_get_aec_delay(void) { return g_trelk_aecdelay; }

// Refills one static table, so a pointer returned earlier sees the new contents as well.
extern "C" APM_HK_T *apm_hooks_init(uint32_t context) {
    g_hook_table = APM_HK_T{};
    g_hook_table.context = context;
    g_hook_table.start = harnel7862_android12_apm_start;
    g_hook_table.stop = harnel7862_android12_apm_stop;
    g_hook_table.get_aec_delay = apm_get_aec_delay;
    g_hook_table.write = hook_write;
    return &g_hook_table;
}

// Replaces the processing instance of the current session, so the session must be published first.
// If creation fails the pointer stays null, and audio_in passes frames on without processing.
extern "C" void aec_init(void) {
    APM_LOGD("Aec gain(%d) mic(%f) spk(%f) delay(%d) aec(%d) noice(%d) gainlevel(%d)",
             static_cast<int>(g_mic_gain_level), static_cast<double>(g_mic_gain_factor),
             static_cast<double>(g_spk_gain_factor), static_cast<int>(g_trelk_aecdelay), 1, 3, 1);
    std::shared_ptr<ApmSession> s = session();
    if (s == nullptr) return;
    delete s->apm;
    s->apm = create_processing();
}

// Throws away what the canceller has learned and starts with a fresh instance. audio_in calls it
// between frames, on the thread that uses the instance.
extern "C" void aec_reset(void) {
    std::shared_ptr<ApmSession> s = session();
    if (s == nullptr || s->apm == nullptr) {
        APM_LOGD("aec_reset NULL == apm So return");
        return;
    }
    APM_LOGD("############################aec_reset start");
    delete s->apm;
    // aec_init deletes the pointer again, so it must be null by now to avoid a double free.
    s->apm = nullptr;
    aec_init();
    APM_LOGD("############################aec_reset end");
}

// Scales in place with saturation: at a factor of 2.4, 20000 gives 48000 and is held at 32767.
// Fractions are cut toward zero.
extern "C" void apm_apply_gain(int16_t samples[APM_FRAME_SAMPLES], float factor) {
    if (factor == 1.0f) return;
    for (int i = 0; i < APM_FRAME_SAMPLES; ++i) {
        float v = static_cast<float>(samples[i]) * factor;
        // Clamping must come before the cast, because converting an out-of-range float to int16_t
        // is undefined.
        if (v > 32767.0f) v = 32767.0f;
        if (v < -32768.0f) v = -32768.0f;
        samples[i] = static_cast<int16_t>(v);
    }
}

// Sets up a session but leaves apm_started false; the first apm_farend starts the audio. A call on
// a running session with a live instance changes nothing and ignores the new table. If the audio
// runs without an instance, it is stopped and set up anew.
extern "C" int32_t apm_start(APM_HK_T *hooks) {
    {
        std::shared_ptr<ApmSession> s = session();
        if (apm_started && s != nullptr && s->apm != nullptr) {
            APM_LOGD("apm_start true == started &&  NULL != apm So error");
            return 0;
        }
    }
    if (apm_started) {
        APM_LOGD("%s true == started So stop audio", "apm_start");
        // Must use the old table, before g_hooks is replaced below.
        if (g_hooks != nullptr && g_hooks->stop != nullptr) g_hooks->stop(g_hooks->context);
        apm_started = false;
    }
    g_hooks = hooks;
    if (g_spk_gain_level < 4) g_spk_gain_factor = kSpkFactors[g_spk_gain_level];
    g_aec_mode = trelk_read_noaec();
    auto fresh = std::make_shared<ApmSession>();
    fresh->record_pool = newPool(APM_POOL_BYTES);
    fresh->play_pool = newPool(APM_POOL_BYTES);
    {
        std::lock_guard<std::mutex> guard(g_session_lock);
        g_session = fresh;
    }
    aec_init();
    apm_start_failed = false;
    apm_reset_pending = false;
    uint32_t now = sched_time_now();
    // Starting from now rather than 0 makes the first report cover a full second.
    for (RateCounter *c : {&g_rate_capture, &g_rate_downlink, &g_rate_uplink, &g_rate_playback}) *c = {0, now};
    apm_dump_start();
    apm_seconds = 0;
    APM_LOGD("apm_start end");
    return 0;
}

// Does nothing when there is neither a session nor started audio. Otherwise it stops the audio
// threads through the table before dropping the session.
extern "C" int32_t apm_stop(void) {
    APM_LOGD("stop start");
    if (!apm_started && session() == nullptr) {
        APM_LOGD("apm_stop false == started error && NULL == apm\n");
        return 0;
    }
    // Gives a start that is still under way up to 20 waits of 10 ms, 200 ms in all, then stops
    // regardless.
    for (int i = 0; i < 20 && !apm_started; ++i) {
        APM_LOGD("apm_stop Because start false, wait (%d)ms", (i + 1) * 10);
        usleep(10000);
    }
    apm_started = false;
    // Cancels a pending unmute, which would otherwise set the mixer again after the restore below.
    std::atomic_ref<uint32_t>(g_sco_mute).store(0);
    usleep(1000);
    restore_mixer();
    if (g_hooks != nullptr && g_hooks->stop != nullptr) g_hooks->stop(g_hooks->context);
    {
        // A thread still on a frame keeps the session until it lets go.
        std::lock_guard<std::mutex> guard(g_session_lock);
        g_session.reset();
    }
    apm_dump_stop();
    apm_record_ready = false;
    apm_start_failed = false;
    APM_LOGD("stop end");
    return 0;
}

// Takes one downlink payload. It returns 0 once capture is running, even if the pool refuses the
// data, and -1 when the audio could not be started or no frame has been captured yet. In that last
// case the caller's buffer is overwritten with filler.
extern "C" int32_t apm_farend(uint8_t *payload, uint32_t len) {
    if (rate_tick(g_rate_downlink, len, "######################o(s) %d byte/s")) {
        // A second of the phone's voice shows the link is alive.
        hfp_link_supervision = 0;
        unmute_countdown();
        // The retry after a failed start, at most once per report; without it the flag would block
        // the call until the next apm_start.
        if (apm_start_failed) {
            APM_LOGD("%s: start_flag: %d", "PrintPlaySrcDataSpeed", static_cast<int>(apm_started.load()));
            if (call_start_entry() == 0) {
                apm_started = true;
                apm_start_failed = false;
            }
        }
    }
    if (!apm_started) {
        if (apm_start_failed) return -1;
        if (call_start_entry() != 0) {
            APM_LOGE("apm_farend  apm_hk_start error\n");
            apm_start_failed = true;
            return -1;
        }
        apm_started = true;
    }
    std::shared_ptr<ApmSession> s = session();
    if (apm_record_ready && s != nullptr) {
        if (pushPool(s->play_pool, payload, len) < 0) APM_LOGE("apm_farend PushPlayData err.\n");
        return 0;
    }
    APM_LOGD("apm_farend RecordData Zero(%d), So Free PlayData", static_cast<int>(apm_record_ready.load()));
    memset(payload, 0xFF, len);
    return -1;
}

// Fills one uplink payload and returns len whatever happens, so the link has something to send.
// The filler 0xFF reads as 16-bit samples of -1, practically silence.
extern "C" uint32_t apm_nearend(uint8_t *payload, uint32_t len) {
    memset(payload, 0xFF, len);
    rate_tick(g_rate_uplink, len, "######################r(d) %d byte/s");
    std::shared_ptr<ApmSession> s = session();
    if (apm_record_ready && s != nullptr) {
        // The pool's header belongs to its lock: the result is what is logged.
        int got = popPool(s->record_pool, payload, len);
        if (got < 0) {
            APM_LOGE("nearend_fd[READ] GetRecordData err(%d)\n", got);
            // Overwrites whatever the failed pop left in the payload.
            memset(payload, 0xFF, len);
        }
    } else {
        APM_LOGD("apm_nearend Because Reciev RecordData Zero, So Free RecordData");
    }
    return len;
}

// Handles one 10 ms frame on the capture thread: near is the microphone, reference the played
// signal. The reference is analysed before the microphone frame is processed, so the canceller
// knows the echo to look for.
extern "C" void audio_in(const int16_t near[APM_FRAME_SAMPLES], const int16_t reference[APM_FRAME_SAMPLES],
                         uint32_t len) {
    std::shared_ptr<ApmSession> s = session();
    if (s == nullptr) return;
    apm_record_ready = true;
    if (rate_tick(g_rate_capture, len, "######################r(s) %d byte/s")) {
        uint32_t seconds = ++apm_seconds;
        // Fires at 180, 360 and so on counted seconds; the reset itself waits until this frame has
        // been processed.
        if (seconds % kAecResetSeconds == 0) apm_reset_pending = true;
    }
    // Mode 0 feeds the reference and processes, mode 2 passes the microphone through untouched,
    // and other values process without a reference. The mic gain applies in all of them.
    const uint8_t mode = g_aec_mode;
    webrtc::AudioFrame frame;
    if (mode == 0 && s->apm != nullptr) {
        int16_t far[APM_FRAME_SAMPLES];
        memcpy(far, reference, APM_FRAME_BYTES);
        apm_apply_gain(far, kReferenceGain);
        apm_dump_write(APM_DUMP_AEC_PLAY, far, APM_FRAME_BYTES);
        make_frame(&frame, far);
        int r = s->apm->AnalyzeReverseStream(&frame);
        if (r != 0) APM_LOGE("%s error: anlayze  : %d\n", "audio_in", r);
    }
    make_frame(&frame, near);
    apm_dump_write(APM_DUMP_AEC_RECORD, near, APM_FRAME_BYTES);
    if (mode != 2 && s->apm != nullptr) {
        // The library expects the delay anew before each ProcessStream while echo cancellation is
        // on.
        s->apm->set_stream_delay_ms(apm_get_aec_delay());
        s->apm->gain_control()->set_stream_analog_level(s->analog_level);
        int r = s->apm->ProcessStream(&frame);
        if (r != 0) APM_LOGD("process : %d\n", r);
        // Carried over to the next frame, as the gain control expects its last level back.
        s->analog_level = s->apm->gain_control()->stream_analog_level();
    }
    // The exchange consumes the request, so one request gives one reset. The frame holds its own
    // samples and is not affected by the new instance.
    if (apm_reset_pending.exchange(false)) aec_reset();
    int16_t *out = frame.data_;
    apm_apply_gain(out, g_mic_gain_factor);
    if (pushPool(s->record_pool, reinterpret_cast<uint8_t *>(out), APM_FRAME_BYTES) < 0) {
        APM_LOGE("audio_in PushRecordData err.so clean pool\n");
        // Drops the backlog so that later frames can go in; the current frame is lost too.
        cleanPool(s->record_pool);
    }
    apm_dump_write(APM_DUMP_RECORD, out, APM_FRAME_BYTES);
}

// Fills the buffer on each path, since the playback thread writes it to the track without looking
// at the result. Returns 1 for call audio, and 0 for zeros after a failed pop or filler before
// capture is running.
extern "C" int audio_out(uint8_t *buffer, uint32_t len) {
    rate_tick(g_rate_playback, len, "######################o(d) %d byte/s");
    std::shared_ptr<ApmSession> s = session();
    if (apm_record_ready && s != nullptr) {
        int got = popPool(s->play_pool, buffer, len);
        if (got < 0) {
            memset(buffer, 0, len);
            APM_LOGD("GetPlayData err(%d) abort(%d)\n", got, 0);
            return 0;
        }
        apm_dump_write(APM_DUMP_PLAY, buffer, len);
        return 1;
    }
    memset(buffer, 0xFF, len);
    APM_LOGD("audio_out RecordData Zero(%d) So Free PlayData", static_cast<int>(apm_record_ready.load()));
    return 0;
}
