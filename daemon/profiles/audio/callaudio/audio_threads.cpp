// The call's playback thread on an audio track and capture thread on an
// audio record, 10 ms stereo frames each way at 8000 Hz; the call volume.
#include "call_audio.h"

#include <dirent.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <binder/ProcessState.h>
#include <media/AudioRecord.h>
#include <media/AudioTrack.h>
#include <platform/root_path.h>
#include <platform/thread.h>

#include "hfp_api.h"
#include "trelk_log.h"

using android::AudioRecord;
using android::AudioTrack;
using android::sp;

uint32_t g_sco_mute = 0;

namespace {

constexpr uint32_t kRate = 8000;
constexpr size_t kStereoBytes = 2 * APM_FRAME_BYTES;
constexpr int kStopRetries = 11;
// What a stop gives each thread in all, and when within it a thread that
// has not ended gets its device stopped under it.
constexpr auto kStopGrace = std::chrono::seconds(1);
constexpr auto kUnblockAfter = std::chrono::milliseconds(500);

#define TH_LOGD(...) __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, __VA_ARGS__)
#define TH_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

// One audio thread. A thread that outlives its stop (a device that does not
// return) is left to end by itself: its generation is then stale, and it
// holds its own references to what it uses.
struct AudioThread {
    std::atomic<uint8_t> running{0};
    std::atomic<uint8_t> alive{0};
    std::atomic<bool> exited{true};
    std::atomic<uint32_t> generation{0};
    std::thread thread;

    bool should_run(uint32_t gen) const { return running.load() != 0 && generation.load() == gen; }
    // The thread's last word; a thread left to end on its own says nothing.
    void finish(uint32_t gen, bool clear_alive) {
        if (generation.load() != gen) return;
        if (clear_alive) alive = 0;
        exited = true;
    }
};

AudioThread g_play, g_record;
std::mutex g_objects_lock;  // the two audio objects below
sp<AudioTrack> g_call_track;
sp<AudioRecord> g_call_record;
std::atomic<int> mediaserver_pid{0};
std::atomic<float> g_music_volume{1.0f};

sp<AudioTrack> call_track() {
    std::lock_guard<std::mutex> guard(g_objects_lock);
    return g_call_track;
}

// Sleeps ms in 10 ms steps while the thread is to run.
void nap(const AudioThread &t, uint32_t gen, int ms) {
    for (int waited = 0; waited < ms && t.should_run(gen); waited += 10) usleep(10000);
}

sp<AudioTrack> create_track(uint32_t gen) {
    while (g_play.should_run(gen)) {
        size_t frames = 0;
        if (AudioTrack::getMinFrameCount(&frames, AUDIO_STREAM_ALARM, kRate) != android::OK) frames = 0;
        sp<AudioTrack> track = new AudioTrack(AUDIO_STREAM_ALARM, kRate, AUDIO_FORMAT_PCM_16_BIT,
                                              AUDIO_CHANNEL_OUT_STEREO, frames, AUDIO_OUTPUT_FLAG_NONE, nullptr,
                                              nullptr, APM_FRAME_SAMPLES, AUDIO_SESSION_ALLOCATE,
                                              AudioTrack::TRANSFER_DEFAULT, android::AttributionSourceState{},
                                              nullptr, 1.0f);
        if (track == nullptr) {
            TH_LOGE("%s error: AudioTrack return NULL\n", "playThread");
        } else if (track->initCheck() != android::OK) {
            TH_LOGE("%s error: audioTrack init error:%d\n", "playThread", static_cast<int>(track->initCheck()));
        } else {
            TH_LOGD("%s new audioTrack rate(%d) count(%d) type(%d) frameCount(%d),frameSize(%d)", "playThread",
                    static_cast<int>(track->getSampleRate()), static_cast<int>(frames),
                    static_cast<int>(track->streamType()), static_cast<int>(track->frameCount()),
                    static_cast<int>(track->frameSize()));
            // A thread given up while it made the track keeps it to itself.
            std::lock_guard<std::mutex> guard(g_objects_lock);
            if (g_play.generation.load() == gen) g_call_track = track;
            return track;
        }
        nap(g_play, gen, 100);
    }
    return nullptr;
}

void playThread(uint32_t gen) {
    platform_set_thread_name("playThread");
    g_play.alive = 1;
    sp<AudioTrack> track = call_track();
    if (track == nullptr) track = create_track(gen);
    if (track != nullptr) {
        track->start();
        TH_LOGD("%s audioTrack start", "playThread");
        track->setVolume(0.0f, 0.0f);
        std::atomic_ref<uint32_t>(g_sco_mute).store(1);
        TH_LOGD("%s audioTrack g_sco_mute %d s", "playThread", 1);
        TH_LOGD("%s start", "playThread");
        alignas(int16_t) uint8_t mono[APM_FRAME_BYTES];
        int16_t stereo[2 * APM_FRAME_SAMPLES];
        while (g_play.should_run(gen)) {
            audio_out(mono, APM_FRAME_BYTES);
            const auto *s = reinterpret_cast<const int16_t *>(mono);
            for (int i = 0; i < APM_FRAME_SAMPLES; ++i) stereo[2 * i] = stereo[2 * i + 1] = s[i];
            // A track that did not start returns at once: keep the frame's time.
            if (track->write(stereo, kStereoBytes) < 0) usleep(10000);
        }
        track->stop();
        for (int retry = 1; !track->stopped() && retry <= kStopRetries; ++retry) {
            TH_LOGD("%s start(%d)", "playThread", retry);
            track->stop();
        }
        if (!track->stopped()) {
            TH_LOGE("%s error: audioTrack->stopped error return\n", "playThread");
            g_play.finish(gen, false);
            return;
        }
    }
    TH_LOGD("%s stoped", "playThread");
    g_play.finish(gen, true);
}

sp<AudioRecord> create_record(uint32_t gen) {
    while (g_record.should_run(gen)) {
        size_t frames = 0;
        if (AudioRecord::getMinFrameCount(&frames, kRate, AUDIO_FORMAT_PCM_16_BIT, AUDIO_CHANNEL_IN_STEREO) !=
            android::OK)
            frames = 0;
        sp<AudioRecord> record = new AudioRecord(AUDIO_SOURCE_MIC, kRate, AUDIO_FORMAT_PCM_16_BIT,
                                                 AUDIO_CHANNEL_IN_STEREO, android::AttributionSourceState{}, frames,
                                                 nullptr);
        if (record == nullptr) {
            TH_LOGE("%s error: audioRecord == NULL", "recordThread");
        } else if (record->initCheck() != android::OK) {
            TH_LOGE("%s error: audioRecord.initCheck error:%d\n", "recordThread",
                    static_cast<int>(record->initCheck()));
        } else {
            TH_LOGD("%s audioRecord rate(%d) count(%d) source(%d) frameCount(%d),frameSize(%d)", "recordThread",
                    static_cast<int>(record->getSampleRate()), static_cast<int>(frames),
                    static_cast<int>(record->inputSource()), static_cast<int>(record->frameCount()),
                    static_cast<int>(record->frameSize()));
            return record;
        }
        nap(g_record, gen, 100);
    }
    return nullptr;
}

// A created and started record, or null once the thread is to stop.
sp<AudioRecord> open_record(uint32_t gen) {
    while (g_record.should_run(gen)) {
        TH_LOGD("%s ################################audioRecord Start", "recordThread");
        sp<AudioRecord> record = create_record(gen);
        if (record == nullptr) return nullptr;
        android::status_t status = record->start();
        for (int retry = 0; status != android::OK && status != android::INVALID_OPERATION && retry < kStopRetries;
             ++retry) {
            usleep(10000);
            status = record->start();
        }
        if (status != android::OK) {
            TH_LOGE("%s error: audioRecord->start() err(%d)", "recordThread", static_cast<int>(status));
            nap(g_record, gen, 500);
            continue;
        }
        TH_LOGD("%s ################################audioRecord End", "recordThread");
        std::lock_guard<std::mutex> guard(g_objects_lock);
        if (g_record.generation.load() == gen) g_call_record = record;
        return record;
    }
    return nullptr;
}

void recordThread(uint32_t gen) {
    platform_set_thread_name("recordThread");
    g_record.alive = 1;
    uint8_t talking = hfp_IsTalking();
    if (talking == 2) {
        TH_LOGD("%s ################################OUT CALLING wait 1s to starting........", "recordThread");
        nap(g_record, gen, 1000);
    } else {
        TH_LOGD("%s ################################cur talking(%d) .......", "recordThread", talking);
    }
    sp<AudioRecord> record = open_record(gen);
    if (record != nullptr) {
        TH_LOGD("%s start", "recordThread");
        int16_t stereo[2 * APM_FRAME_SAMPLES];
        int16_t near[APM_FRAME_SAMPLES];
        int16_t reference[APM_FRAME_SAMPLES];
        while (g_record.should_run(gen)) {
            ssize_t n = record->read(stereo, kStereoBytes);
            // A thread given up in its device feeds nothing to the next call's engine.
            if (!g_record.should_run(gen)) break;
            if (n != static_cast<ssize_t>(kStereoBytes)) {
                TH_LOGE("%s recordlen(%d) != IN_SIMPLE_FRAMES_STEREOSIZE(%d)", "recordThread", static_cast<int>(n),
                        static_cast<int>(kStereoBytes));
                if (n < 0) usleep(10000);
                continue;
            }
            for (int i = 0; i < APM_FRAME_SAMPLES; ++i) {
                near[i] = stereo[2 * i];
                reference[i] = stereo[2 * i + 1];
            }
            audio_in(near, reference, APM_FRAME_BYTES);
        }
        record->stop();
        for (int retry = 1;; ++retry) {
            usleep(10000);
            if (record->stopped()) break;
            if (retry > kStopRetries) {
                TH_LOGE("%s error: audioRecord->stopped error return\n", "recordThread");
                g_record.finish(gen, false);
                return;
            }
            TH_LOGD("%s start (%d) stop(%d)", "recordThread", retry, static_cast<int>(record->stopped()));
            record->stop();
        }
        std::lock_guard<std::mutex> guard(g_objects_lock);
        if (g_call_record == record) g_call_record.clear();
    }
    TH_LOGD("%s stoped", "recordThread");
    g_record.finish(gen, true);
}

// Drops the audio objects of a media server that is gone: both, as the
// capture side starts first and would otherwise hide the change from the track.
void check_mediaserver(const char *function) {
    int pid = find_pid_by_name("mediaserver");
    if (pid == mediaserver_pid.load()) return;
    mediaserver_pid = pid;
    TH_LOGD("%s new mediaserver:%d", function, pid);
    std::lock_guard<std::mutex> guard(g_objects_lock);
    g_call_track.clear();
    g_call_record.clear();
}

int start_thread(AudioThread &t, void (*body)(uint32_t), const char *function) {
    if (t.running.load() != 0) {
        TH_LOGD("%s error: Already start", function);
        return 0;
    }
    check_mediaserver(function);
    if (t.thread.joinable()) t.thread.join();
    uint32_t gen = t.generation.load() + 1;
    t.generation = gen;
    t.running = 1;
    t.exited = false;
    t.thread = std::thread(body, gen);
    return 0;
}

// Gives the thread its second to end, all waits included; joins it once it
// has, so nothing the thread uses is freed under it. A thread still in its
// device half-way gets the device stopped under it; one that stays there is
// left to end on its own with what it holds (abandon drops the shared
// object it used, which the next call must not share with it).
void stop_thread(AudioThread &t, const char *join_line, void (*unblock)(), void (*abandon)()) {
    if (t.running.load() != 1) return;
    t.running = 0;
    const auto start = std::chrono::steady_clock::now();
    bool unblocked = false;
    while (t.alive.load() == 1 && std::chrono::steady_clock::now() - start < kStopGrace) {
        if (!unblocked && !t.exited.load() && std::chrono::steady_clock::now() - start >= kUnblockAfter) {
            unblocked = true;
            unblock();
        }
        usleep(10000);
    }
    if (t.alive.load() == 1) {
        TH_LOGD(join_line, "hfp_audio_stop");
        t.alive = 0;
    }
    if (!t.thread.joinable()) return;
    if (t.exited.load()) {
        t.thread.join();
        return;
    }
    TH_LOGE("%s error: thread blocked in its device, left to end", "hfp_audio_stop");
    t.generation = t.generation.load() + 1;
    t.thread.detach();
    abandon();
}

void unblock_track() {
    sp<AudioTrack> t = call_track();
    if (t != nullptr) t->stop();
}

void abandon_track() {
    std::lock_guard<std::mutex> guard(g_objects_lock);
    g_call_track.clear();
}

void abandon_record() {
    std::lock_guard<std::mutex> guard(g_objects_lock);
    g_call_record.clear();
}

void unblock_record() {
    sp<AudioRecord> r;
    {
        std::lock_guard<std::mutex> guard(g_objects_lock);
        r = g_call_record;
    }
    if (r != nullptr) r->stop();
}

}  // namespace

extern "C" int hfp_audio_track(void) { return start_thread(g_play, playThread, "hfp_audio_track"); }

extern "C" int hfp_audio_record(void) { return start_thread(g_record, recordThread, "hfp_audio_record"); }

extern "C" void hfp_audio_stop(void) {
    TH_LOGD("%s start", "hfp_audio_stop");
    if (g_play.running.load() == 1) {
        sp<AudioTrack> t = call_track();
        if (t != nullptr) t->setVolume(0.0f, 0.0f);
    }
    stop_thread(g_play, "%s pthread_join playthread", unblock_track, abandon_track);
    stop_thread(g_record, "%s pthread_join recordthread", unblock_record, abandon_record);
    TH_LOGD("%s end", "hfp_audio_stop");
}

extern "C" int32_t hfp_audio_write(const void *buffer, uint32_t len) {
    sp<AudioTrack> t = call_track();
    if (t == nullptr) return 0;
    return static_cast<int32_t>(t->write(buffer, len));
}

extern "C" void hfp_audio_vol(const float *volume) {
    sp<AudioTrack> t = call_track();
    uint8_t audio = getHfpAudio_state();
    if (t == nullptr || audio != 1) {
        TH_LOGE("%s error:  NULL == audioTrack ||  HfpAudio(%d)", "hfp_audio_vol", audio);
        return;
    }
    TH_LOGD("%s : %f", "hfp_audio_vol", static_cast<double>(*volume));
    t->setVolume(*volume, *volume);
}

// The daemon plays no music track of its own: the factor is kept for one.
extern "C" void a2dp_player_setvol(const float *volume) {
    g_music_volume = *volume;
    TH_LOGD("%s audioTrack == NULL volume to %f", "a2dp_player_setvol", static_cast<double>(*volume));
}

extern "C" int find_pid_by_name(const char *name) {
    std::string proc = root_path("/proc");
    DIR *dir = opendir(proc.c_str());
    if (dir == nullptr) return 0;
    int pid = 0;
    while (struct dirent *entry = readdir(dir)) {
        if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
        std::string path = proc + "/" + entry->d_name + "/status";
        FILE *f = fopen(path.c_str(), "r");
        if (f == nullptr) continue;
        char line[49] = {0};
        char word[49] = {0};
        bool match = fgets(line, sizeof line, f) != nullptr && sscanf(line, "%*s %48s", word) == 1 &&
                     strcmp(word, name) == 0;
        fclose(f);
        if (match) {
            pid = atoi(entry->d_name);
            break;
        }
    }
    closedir(dir);
    return pid;
}

extern "C" void audio_threads_release(void) {
    hfp_audio_stop();
    std::lock_guard<std::mutex> guard(g_objects_lock);
    g_call_track.clear();
    g_call_record.clear();
    mediaserver_pid = 0;
}

extern "C" void start_binder_thread_pool(void) { android::ProcessState::self()->startThreadPool(); }
