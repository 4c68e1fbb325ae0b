#pragma once
// The A2DP application task on the real scheduler with a driven clock and
// the real SBC worker thread, between recording stand-ins: the AV manager's
// queue below, the AVRCP manager's queue, the head-unit events, the audio
// control and data sockets, and the hands-free state it reads.

#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "a2dp_instance.h"
#include "av_api.h"
#include "av_rig.h"
#include "avrcp_prim.h"

struct A2dpRig {
    std::atomic<uint64_t> now_us{0};
    std::vector<AvRigMessage> av;     // what reached AV_QUEUE
    std::vector<AvRigMessage> avrcp;  // what reached AVRCP_QUEUE
    // Set before the rig starts: the real AVRCP manager on AVRCP_QUEUE in
    // place of the recorder, with a recorder on the connection manager's.
    bool avrcp_manager = false;
    std::vector<AvRigMessage> cm;  // what reached CM_QUEUE then
    std::vector<MusicInfo> music_info;  // records of the "MI" events
    std::vector<std::string> calls;   // events and neighbour calls, "MA", "hfp_connect_delay 3", ...
    // The hands-free and configuration state the application reads.
    std::atomic<uint8_t> hf_connected{1};
    std::atomic<uint8_t> talking{0};
    uint8_t has_hf = 1;
    uint8_t has_a2dp = 1;
    BdAddr current_addr = {};
    BdAddr stored_last_addr = {};
    // The sockets, written by the worker thread.
    std::mutex sockets;
    // Held by a test, it stops the worker at its next data write.
    std::mutex data_gate;
    std::vector<std::string> control;
    std::vector<uint8_t> pcm;
    uint32_t data_writes = 0;
};
extern A2dpRig a2dp_rig;
void a2dp_rig_call(const std::string &what);

constexpr uint8_t kA2dpRigConnection = 0;
constexpr uint8_t kA2dpRigStream = 1;
extern const BdAddr kA2dpRigPeer;

// The task is created and its activation confirmed: the chain is built.
Scheduler *a2dp_rig_start();
void a2dp_rig_stop(Scheduler *s);
void a2dp_rig_run(Scheduler *s);
void a2dp_rig_advance(Scheduler *s, uint64_t us);  // 10 ms steps
// Waits (real time, bounded) until the worker holds no queued packet.
bool a2dp_rig_worker_idle();
// Heap blocks handed out and not freed since the rig started, and a bounded
// wait for a count (the worker frees what it took on its own thread).
long a2dp_rig_live_blocks();
bool a2dp_rig_wait_live_blocks(long blocks);

// To the application: an AV upstream primitive.
void a2dp_rig_up(void *primitive);
template <typename T>
T *a2dp_rig_prim(uint16_t type) {
    return static_cast<T *>(AvUpstreamAlloc(type, sizeof(T)));
}
// The phone's side up to a streaming stream: connect, the SBC configuration
// (44.1 kHz joint stereo, 16 blocks, 8 subbands, loudness, bit pool 2 to 32),
// open and start.
void a2dp_rig_phone_streams(Scheduler *s);
void a2dp_rig_connect_ind(Scheduler *s);
void a2dp_rig_set_configuration_ind(Scheduler *s, uint8_t label, const Bytes &caps);
void a2dp_rig_stream_ind(Scheduler *s, uint16_t type, uint8_t label);  // open, close, abort
void a2dp_rig_list_ind(Scheduler *s, uint16_t type, uint8_t label, const Bytes &handles);  // start, suspend
void a2dp_rig_media(Scheduler *s, const Bytes &packet);
// Only posts it: the test steps the scheduler itself.
void a2dp_rig_post_media(const Bytes &packet);

// Messages that reached AV_QUEUE of a type, and their types in order.
std::vector<const AvRigMessage *> a2dp_rig_sent(uint16_t type);
std::vector<uint16_t> a2dp_rig_sent_types();
// Requests that reached the AVRCP manager's queue, of a type.
std::vector<const AvRigMessage *> a2dp_rig_avrcp_sent(uint16_t type);
// The bytes of the L2CAP data requests that reached CM_QUEUE.
std::vector<Bytes> a2dp_rig_l2cap_sent();
// Forgets what the queues received.
void a2dp_rig_forget();

// To the application: an AVRCP upstream primitive.
void a2dp_rig_avrcp_up(void *primitive);
template <typename T>
T *a2dp_rig_avrcp_prim(uint16_t type) {
    return static_cast<T *>(AvrcpUpstreamAlloc(type, sizeof(T)));
}

// HEADUNIT_LOG on a file of this process while it lives (ctest runs the
// cases side by side, each in a process of its own); removed afterwards.
struct A2dpRigLog {
    explicit A2dpRigLog(const char *test);
    ~A2dpRigLog();
    std::string text() const;
    std::string path;
};

// The configuration the phone sets.
Bytes a2dp_rig_sbc_configuration();
