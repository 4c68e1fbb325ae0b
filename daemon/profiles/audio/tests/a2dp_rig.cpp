#include "a2dp_rig.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "a2dp_avrcp.h"
#include "av_api.h"
#include "avrcp_app_api.h"
#include "avrcp_manager.h"
#include "avrcp_prim.h"
#include "cm_prim.h"
#include "call_audio_api.h"
#include "cm_answers.h"
#include "config_items.h"
#include "config_settings.h"
#include "config_text_codec.h"
#include "hfp_api.h"
#include "hu_events.h"
#include "local_sockets.h"
#include "sc_app.h"
#include "startup.h"
#include "tasks.h"
#include "watchdog.h"
#include "worker_queue.h"


namespace {

std::atomic<long> g_live_blocks{0};
std::atomic<bool> g_worker_up{false};

void mark_worker_up(TrelkMsgWord, TrelkMsgWord, TrelkMsgWord) { g_worker_up = true; }

void count_blocks(int32_t delta) { g_live_blocks += delta; }
// Scheduler time is only this counter, so a timer does not fire until now_us is moved, however
// long the case really takes.
uint64_t rig_clock() { return a2dp_rig.now_us.load(); }
void call(const std::string &what) { a2dp_rig_call(what); }

// Queue and log are template parameters because the scheduler takes a plain function pointer: each
// pair yields its own handler, with no state to pass in.
template <uint16_t *Queue, std::vector<AvRigMessage> A2dpRig::*Log>
void recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    // Empties the queue in one call and frees nothing: ownership of the payload moves to the log.
    // The type is read through Primitive, so a payload has to begin with one.
    while (sched_fetch(*Queue, &event_class, &payload)) {
        (a2dp_rig.*Log).push_back({*Queue, event_class, static_cast<Primitive *>(payload)->type, payload});
    }
}

// The pointers lead into the log itself, so they hold only until the log grows or is cleared.
std::vector<const AvRigMessage *> of_type(const std::vector<AvRigMessage> &log, uint16_t type) {
    std::vector<const AvRigMessage *> out;
    for (const AvRigMessage &m : log)
        if (m.type == type) out.push_back(&m);
    return out;
}

void register_rig(Scheduler *s) {
    sched_register_task(&AV_QUEUE, nullptr, nullptr, recorder<&AV_QUEUE, &A2dpRig::av>, s, 0);
    // Read once, while the scheduler is being created; setting the flag afterwards changes nothing
    // until the next start.
    if (a2dp_rig.avrcp_manager) {
        sched_register_task(&AVRCP_QUEUE, AvrcpDeinit, AvrcpInit, AvrcpHandler, s, 0);
        sched_register_task(&CM_QUEUE, nullptr, nullptr, recorder<&CM_QUEUE, &A2dpRig::cm>, s, 0);
    } else {
        sched_register_task(&AVRCP_QUEUE, nullptr, nullptr, recorder<&AVRCP_QUEUE, &A2dpRig::avrcp>, s, 0);
    }
    sched_register_task(&A2DP_APP_QUEUE, QuevA2dpDeinit, QuevA2dpInit, QuevA2dpHandler, s, 0);
}

}  // namespace

// ---- the audio sockets ----

extern "C" {
uint8_t a2dp_mute_state = 0;

// Each number becomes eight hex digits: 44100, 2 and 16 give "open0000ac440000000200000010" and a
// newline. The newline stays in the record, while "play" is recorded without one, so comparisons
// must match that.
int socket_sink_open(int32_t rate, int32_t channels, int32_t bits) {
    char line[64];
    snprintf(line, sizeof line, "open%08x%08x%08x\n", static_cast<unsigned>(rate), static_cast<unsigned>(channels),
             static_cast<unsigned>(bits));
    std::lock_guard<std::mutex> hold(a2dp_rig.sockets);
    a2dp_rig.control.push_back(line);
    return 1;
}
int socket_sink_play(void) {
    std::lock_guard<std::mutex> hold(a2dp_rig.sockets);
    a2dp_rig.control.push_back("play");
    return 1;
}
int socket_sink_pause(void) { return 1; }
int socket_sink_stop(void) { return 1; }
// The gate is taken and let go before the sockets are locked. A test holding it therefore stalls
// the worker here and can still lock the sockets and read what was written so far.
int trelk_socket_data_write(const void *bytes, uint32_t length) {
    { std::lock_guard<std::mutex> gate(a2dp_rig.data_gate); }
    std::lock_guard<std::mutex> hold(a2dp_rig.sockets);
    const auto *b = static_cast<const uint8_t *>(bytes);
    a2dp_rig.pcm.insert(a2dp_rig.pcm.end(), b, b + length);
    a2dp_rig.data_writes++;
    return static_cast<int>(length);
}

}

// ---- the rig ----

Scheduler *a2dp_rig_start() {
    // The worker outlives a2dp_rig_stop: it is started once per process and serves each later rig.
    static bool worker_started = false;
    if (!worker_started) {
        trelk_sbc_init_msg();
        // The reader logs its first line on its own thread: a case over
        // before that line raced the log's teardown at exit. One item it
        // has handled shows the line is written.
        trelk_sbc_set_handler(mark_worker_up);
        trelk_sbc_put_message(0, 0, 0);
        for (int i = 0; i < 5000 && !g_worker_up.load(); i++) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        worker_started = true;
    }
    a2dp_rig.now_us = 0;
    a2dp_rig.av.clear();
    a2dp_rig.calls.clear();
    a2dp_rig.hf_connected = 1;
    a2dp_rig.talking = 0;
    a2dp_rig.has_hf = 1;
    a2dp_rig.has_a2dp = 1;
    a2dp_rig.current_addr = {};
    a2dp_rig.stored_last_addr = {};
    // From here on mostly globals of the application and the AVRCP code: they survive the
    // scheduler, so a second start in the same process would otherwise see the previous case's
    // values.
    a2dp_mute_state = 0;
    a2dp_disconnect = 0;
    streaming_state = 0;
    a2dp_rig.music_info.clear();
    avrcpOpen = 0;
    avrcp_connect_tid = 0;
    avrcp_connect_tried = 0;
    avrcp_connect_count = 0;
    avrcp_playstatus_registered = 0;
    avrcp_track_registered = 0;
    avrcp_first_play = 0;
    avrcp_getinfo_tid = 0;
    avrcp_key_info_tid = 0;
    track_info_tid = 0;
    g_phonetype = 0;
    avrcp_metadata_channel_reset();
    {
        std::lock_guard<std::mutex> hold(a2dp_rig.sockets);
        a2dp_rig.control.clear();
        a2dp_rig.pcm.clear();
        a2dp_rig.data_writes = 0;
    }
    // Count, hook and clock are set before the scheduler exists, so whatever it allocates or times
    // while starting already goes through them.
    g_live_blocks = 0;
    sched_set_alloc_hook(count_blocks);
    sched_set_clock_source(rig_clock);
    Scheduler *s = sched_init_with_tasks(0, register_rig);
    // The first run lets the tasks initialise before the confirm arrives. The forget at the end
    // drops what start-up sent, so a test's logs begin empty.
    a2dp_rig_run(s);
    auto *cfm = a2dp_rig_prim<AV_RESULT_CFM_T>(AV_ACTIVATE_CFM);
    cfm->result = 0;
    a2dp_rig_up(cfm);
    a2dp_rig_run(s);
    a2dp_rig_forget();
    return s;
}

// Pending messages are handled and the worker is waited for before the scheduler goes. The
// allocation hook comes out last, so that blocks freed by the teardown and by a2dp_rig_forget are
// still counted.
void a2dp_rig_stop(Scheduler *s) {
    a2dp_rig_run(s);
    a2dp_rig_worker_idle();
    deinit_sched(s);
    free_sched(s);
    a2dp_rig_forget();
    a2dp_rig_worker_idle();
    sched_set_clock_source(nullptr);
    sched_set_alloc_hook(nullptr);
}

void a2dp_rig_run(Scheduler *s) { sched_run_until_idle(s, 10000); }

// Runs the scheduler after each step, so a timer armed by another one can still fire within the
// same call. Time is rounded up to whole steps: 15000 us moves the clock by 20000.
void a2dp_rig_advance(Scheduler *s, uint64_t us) {
    for (uint64_t t = 0; t < us; t += 10000) {
        a2dp_rig.now_us += 10000;
        a2dp_rig_run(s);
    }
}

bool a2dp_rig_worker_idle() {
    // The filter instance is held once by the chain and once per queued packet.
    for (int i = 0; i < 5000; i++) {
        // Read afresh in each round; a missing instance or an empty slot counts as idle.
        A2DP_INSTANCE_T *inst = a2dp_instance;
        SBC_FILTER_T *f = inst != nullptr ? static_cast<SBC_FILTER_T *>(inst->slots[0]) : nullptr;
        if (f == nullptr || f->references.load() == 1) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool a2dp_rig_wait_live_blocks(long blocks) {
    for (int i = 0; i < 5000 && g_live_blocks.load() != blocks; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return g_live_blocks.load() == blocks;
}

long a2dp_rig_live_blocks() { return g_live_blocks.load(); }

// Only queues the primitive; the application sees it at the next a2dp_rig_run.
void a2dp_rig_up(void *primitive) { sched_post(A2DP_APP_QUEUE, AV_PRIM, primitive); }

// Two elements, each a category, a length and its content: category 1 with 0 bytes, then category
// 7 with 6 bytes, whose last two are the bit pools 2 and 0x20 = 32.
Bytes a2dp_rig_sbc_configuration() { return {0x01, 0x00, 0x07, 0x06, 0x00, 0x00, 0x21, 0x15, 0x02, 0x20}; }

void a2dp_rig_connect_ind(Scheduler *s) {
    auto *ind = a2dp_rig_prim<AV_CONNECT_IND_T>(AV_CONNECT_IND);
    ind->connection_id = kA2dpRigConnection;
    ind->bd_addr = kA2dpRigPeer;
    a2dp_rig_up(ind);
    a2dp_rig_run(s);
}

void a2dp_rig_set_configuration_ind(Scheduler *s, uint8_t label, const Bytes &caps) {
    auto *ind = a2dp_rig_prim<AV_SET_CONFIGURATION_IND_T>(AV_SET_CONFIGURATION_IND);
    ind->connection_id = kA2dpRigConnection;
    ind->label = label;
    ind->stream_handle = kA2dpRigStream;
    ind->acp_seid = A2DP_LOCAL_SEID;
    ind->int_seid = 1;
    ind->length = static_cast<uint16_t>(caps.size());
    // One byte more than needed, so that empty caps still ask for a block.
    ind->caps = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(caps.size() + 1)));
    memcpy(ind->caps, caps.data(), caps.size());
    a2dp_rig_up(ind);
    a2dp_rig_run(s);
}

void a2dp_rig_stream_ind(Scheduler *s, uint16_t type, uint8_t label) {
    auto *ind = a2dp_rig_prim<AV_STREAM_LABEL_T>(type);
    ind->stream_handle = kA2dpRigStream;
    ind->label = label;
    a2dp_rig_up(ind);
    a2dp_rig_run(s);
}

void a2dp_rig_list_ind(Scheduler *s, uint16_t type, uint8_t label, const Bytes &handles) {
    auto *ind = a2dp_rig_prim<AV_STREAM_LIST_T>(type);
    ind->label = label;
    ind->count = static_cast<uint8_t>(handles.size());
    ind->list = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(handles.size() + 1)));
    memcpy(ind->list, handles.data(), handles.size());
    a2dp_rig_up(ind);
    a2dp_rig_run(s);
}

// Each step runs to idle before the next is posted, and the three answers stay in the av log.
void a2dp_rig_phone_streams(Scheduler *s) {
    a2dp_rig_connect_ind(s);
    a2dp_rig_set_configuration_ind(s, 1, a2dp_rig_sbc_configuration());
    a2dp_rig_stream_ind(s, AV_OPEN_IND, 2);
    a2dp_rig_list_ind(s, AV_START_IND, 3, {kA2dpRigStream});
}

// The length field has 16 bits, so a packet must stay below 65536 bytes.
void a2dp_rig_post_media(const Bytes &packet) {
    auto *ind = a2dp_rig_prim<AV_STREAM_DATA_IND_T>(AV_STREAM_DATA_IND);
    ind->stream_handle = kA2dpRigStream;
    ind->length = static_cast<uint16_t>(packet.size());
    ind->packet = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(packet.size())));
    memcpy(ind->packet, packet.data(), packet.size());
    a2dp_rig_up(ind);
}

void a2dp_rig_media(Scheduler *s, const Bytes &packet) {
    a2dp_rig_post_media(packet);
    a2dp_rig_run(s);
}

std::vector<const AvRigMessage *> a2dp_rig_sent(uint16_t type) { return of_type(a2dp_rig.av, type); }

std::vector<uint16_t> a2dp_rig_sent_types() {
    std::vector<uint16_t> out;
    for (const AvRigMessage &m : a2dp_rig.av) out.push_back(m.type);
    return out;
}

std::vector<const AvRigMessage *> a2dp_rig_avrcp_sent(uint16_t type) { return of_type(a2dp_rig.avrcp, type); }

// The inner buffers are reached through the payload, so they go first. Pointers handed out earlier
// by a2dp_rig_sent and its siblings dangle after this.
void a2dp_rig_forget() {
    for (const AvRigMessage &m : a2dp_rig.av) {
        AvFreePrimitiveBuffers(m.payload);
        pfree(m.payload);
    }
    a2dp_rig.av.clear();
    for (const AvRigMessage &m : a2dp_rig.avrcp) {
        AvrcpFreePrimitiveBuffers(m.payload);
        pfree(m.payload);
    }
    a2dp_rig.avrcp.clear();
    for (const AvRigMessage &m : a2dp_rig.cm) {
        cm_free_request_buffers(m.type, m.payload);
        pfree(m.payload);
    }
    a2dp_rig.cm.clear();
}

// Copies the bytes, so the result outlives a2dp_rig_forget. It stays empty unless avrcp_manager
// was set, since nothing records CM_QUEUE otherwise.
std::vector<Bytes> a2dp_rig_l2cap_sent() {
    std::vector<Bytes> out;
    for (const AvRigMessage &m : a2dp_rig.cm) {
        if (m.type != CM_L2CA_DATA_REQ) continue;
        const auto *r = m.as<CM_L2CA_DATA_REQ_T>();
        out.emplace_back(r->payload, r->payload + r->length);
    }
    return out;
}

void a2dp_rig_avrcp_up(void *primitive) { sched_post(A2DP_APP_QUEUE, AVRCP_PRIM, primitive); }

A2dpRigLog::A2dpRigLog(const char *test)
    : path((std::filesystem::temp_directory_path() / (std::string(test) + "." + std::to_string(getpid()) + ".log"))
               .string()) {
    // text() returns the whole file, so one left by an earlier process with the same pid has to go
    // first.
    remove(path.c_str());
    setenv("HEADUNIT_LOG", path.c_str(), 1);
}

A2dpRigLog::~A2dpRigLog() {
    unsetenv("HEADUNIT_LOG");
    remove(path.c_str());
}

std::string A2dpRigLog::text() const {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}
