#pragma once
// The A2DP sink application's instance, its filter chain and the SBC
// filters: what the task, the stream end point and the filters share.

#include <pthread.h>
#include <stdint.h>

#include <atomic>

#include "av_prim.h"
#include "cmn.h"
#include "sbc_codec.h"
#include "scheduler.h"
#include "worker_queue.h"

#define A2DP_CONNECTIONS 2u
#define A2DP_LOCAL_SEPS 4u
#define A2DP_REMOTE_SEPS 4u
#define A2DP_MAX_FILTERS 10u
#define A2DP_LOCAL_SEID 2u
#define A2DP_MEDIA_MTU 672u
#define A2DP_NO_CONNECTION 255u

enum A2dpConnState {
    A2DP_ST_IDLE = 0,
    A2DP_ST_CONNECTED = 2,
    A2DP_ST_OPEN = 3,
    A2DP_ST_STREAMING = 4,
};

// Filter kind flags.
#define FILTER_PRODUCER 0x01u
#define FILTER_CONSUMER 0x02u
#define FILTER_ENCODER 0x04u
#define FILTER_DECODER 0x08u
#define FILTER_ANY 0x10u

enum FilterState {
    FILTER_IDLE = 0,
    FILTER_INITIALISED = 1,
    FILTER_OPENED = 2,
    FILTER_STARTED = 3,
};

enum FilterOpcode {
    FILTER_INIT = 0,
    FILTER_DEINIT = 1,
    FILTER_OPEN = 2,
    FILTER_CLOSE = 3,
    FILTER_START = 4,
    FILTER_STOP = 5,
};

struct A2DP_INSTANCE_T;
struct AV_FILTER_T;

// The operations of one filter kind, in slot order.
typedef struct AV_FILTER_OPS_T {
    uint8_t (*init)(void **slot, AV_FILTER_T *descriptor);
    uint8_t (*deinit)(void **slot);
    uint8_t (*open)(void **slot);
    uint8_t (*close)(void **slot);
    uint8_t (*start)(void **slot);
    uint8_t (*stop)(void **slot);
    uint8_t (*process)(uint8_t index, A2DP_INSTANCE_T *chain, uint8_t owns_data, uint8_t *data, uint16_t length);
    uint8_t *(*get_config)(void **slot, uint8_t *length);
    uint8_t (*set_config)(void **slot, const uint8_t *element, uint8_t flags);
    uint8_t *(*get_caps)(void **slot, uint8_t *length);
    uint8_t *(*remote_caps)(void **slot, const uint8_t *element, uint16_t element_length, uint8_t *length);
    void (*buffer_level)(void **slot, uint16_t level);
    void (*spare)(void);
    uint8_t (*setup)(void **slot, uint8_t option, char *text);
} AV_FILTER_OPS_T;

typedef struct AV_FILTER_T {
    const char *name;
    uint8_t kind;
    uint8_t reserved[2];
    uint8_t state;
    void *instance;
    const AV_FILTER_OPS_T *ops;
} AV_FILTER_T;

typedef struct A2DP_CONN_T {
    uint8_t connection_id;  // AV connection id, 255 when none
    uint32_t state;
    uint8_t suspended;
    uint8_t in_use;
    uint8_t opened_by_peer;
    uint8_t local_sep;
    uint8_t stream_handle;
    uint8_t remote_index;
    uint8_t remote_count;
    uint8_t remote_seids[A2DP_REMOTE_SEPS];
} A2DP_CONN_T;

enum A2dpAvrcpSlotState {
    AVRCP_SLOT_IDLE = 0,
    AVRCP_SLOT_CONNECTING = 1,
    AVRCP_SLOT_CONNECTED = 2,
};

// One AVCTP channel of the AVRCP side, beside the A2DP connection record of
// the same index.
typedef struct A2DP_AVRCP_SLOT_T {
    uint8_t connection;  // AVRCP connection index, 255 when none
    uint32_t state;
    uint8_t in_use;
    BdAddr peer;
} A2DP_AVRCP_SLOT_T;

typedef struct A2DP_INSTANCE_T {
    uint16_t queue;
    uint8_t role;  // 0 sink, 1 source
    uint16_t activation_mode;
    uint8_t current;
    uint8_t av_activated;
    uint16_t activation_retries;
    uint8_t activation_state;  // 0 failed, 1 activated, 2 deactivated
    A2DP_CONN_T conns[A2DP_CONNECTIONS];
    uint8_t local_seid[A2DP_LOCAL_SEPS];
    uint8_t local_in_use[A2DP_LOCAL_SEPS];
    uint8_t label_counter;

    AV_FILTER_T *chain[A2DP_MAX_FILTERS];
    void *slots[A2DP_MAX_FILTERS];
    uint8_t chain_length;
    const char *const *source_list;
    const char *const *sink_list;

    uint32_t rtp_timestamp;
    uint8_t rtp_payload_type;
    uint8_t buffer_level_counter;

    uint8_t pcm_channels;
    uint16_t pcm_rate;
    uint8_t pcm_bits;
    uint16_t media_mtu;

    // 0 target record only, 1 controller record only, 2 target then controller.
    uint8_t avrcp_role_setting;
    uint8_t avrcp_activated;
    uint16_t avrcp_version;
    A2DP_AVRCP_SLOT_T avrcp_slots[A2DP_CONNECTIONS];
    BdAddr peer[A2DP_CONNECTIONS];
    BdAddr next_connect;
    // Read by the SBC worker and the command threads without a lock.
    std::atomic<uint8_t> stream_link;
} A2DP_INSTANCE_T;

typedef struct SBC_FILTER_T {
    uint8_t caps[4];
    uint8_t channel_mode;
    uint8_t allocation;  // 1 SNR, 0 loudness
    SBC_CODEC_T *codec;
    uint16_t sample_rate;
    uint8_t blocks;
    uint8_t subbands;
    uint8_t bitpool;
    uint8_t min_bitpool;
    uint8_t max_bitpool;
    uint8_t peer_min_bitpool;
    uint8_t peer_max_bitpool;
    uint16_t frame_length;
    uint8_t channels;
    uint16_t frames_per_packet;
    uint16_t pcm_bytes_per_frame;
    uint16_t mtu;
    uint32_t sample_counter;
    AV_FILTER_T *descriptor;
    // The worker decodes under the lock; the scheduler thread takes it to
    // reconfigure. The last of the chain and the queued packets frees the
    // instance, so a teardown never frees it under the worker.
    pthread_mutex_t lock;
    std::atomic<int32_t> references;
    std::atomic<uint8_t> retired;
} SBC_FILTER_T;

extern A2DP_INSTANCE_T *a2dp_instance;
// Set while the application disconnects; the SBC path drops media meanwhile.
extern std::atomic<uint8_t> a2dp_disconnect;
extern uint32_t streaming_state;

// ---- filter chain ----
extern AV_FILTER_T av_source_transmitter;
extern AV_FILTER_T av_sink_terminator;
extern AV_FILTER_T sbc_encoder_filter;
extern AV_FILTER_T sbc_decoder_filter;
extern const char *const a2dp_sink_chain[];
extern const char *const a2dp_source_chain[];

void filtersBuild(A2DP_INSTANCE_T *inst);
uint8_t filtersCheck(A2DP_INSTANCE_T *inst);
uint8_t filtersRun(A2DP_INSTANCE_T *inst, uint8_t opcode);
void filtersKill(A2DP_INSTANCE_T *inst);
uint8_t *filtersGetConfig(A2DP_INSTANCE_T *inst, uint8_t *length);
uint8_t filtersSetConfig(A2DP_INSTANCE_T *inst, const uint8_t *element, uint8_t flags);
uint8_t *filtersGetCaps(A2DP_INSTANCE_T *inst, uint8_t *length);
uint8_t *filtersRemoteCaps(A2DP_INSTANCE_T *inst, const uint8_t *element, uint16_t element_length,
                           uint8_t *length);
void filtersBufferLevel(A2DP_INSTANCE_T *inst, uint16_t level);
// Hands a packet (owned) to the first filter.
uint8_t filtersProcess(A2DP_INSTANCE_T *inst, uint8_t *data, uint16_t length);
// Background interrupt 7: the first filter runs without data.
void filtersInterrupt(void);
// The next filter's process operation, or 1 at the end of the chain.
uint8_t filterPassOn(uint8_t index, A2DP_INSTANCE_T *chain, uint8_t owns_data, uint8_t *data, uint16_t length);

// ---- SBC filters ----
uint8_t sbc_process_decode(uint8_t index, A2DP_INSTANCE_T *chain, uint8_t owns_data, uint8_t *data,
                           uint16_t length);
uint8_t sbc_process_encode(uint8_t index, A2DP_INSTANCE_T *chain, uint8_t owns_data, uint8_t *data,
                           uint16_t length);
// The SBC worker queue's handler: decodes one queued media packet.
void sbc_func(TrelkMsgWord filter, TrelkMsgWord length, TrelkMsgWord packet);
// Drops one reference; the last frees the codec state and the instance.
void sbc_filter_release(SBC_FILTER_T *filter);
// Packets dropped by the gate, for the log every hundredth.
extern std::atomic<uint32_t> sbc_dropped_packets;

// ---- application ----
uint8_t a2dp_next_label(A2DP_INSTANCE_T *inst);
void a2dp_post(void *primitive);  // to AV_QUEUE
void startActivate(void);
void startConnecting(void);
void startDisconnect(void);
void handleAvPrim(A2DP_INSTANCE_T *inst, void *primitive);
void a2dp_handle_activate_cfm(A2DP_INSTANCE_T *inst, const AV_RESULT_CFM_T *cfm);
void a2dp_handle_deactivate_cfm(A2DP_INSTANCE_T *inst);
// The record of an AV connection id or of a stream handle, or null.
A2DP_CONN_T *a2dp_conn_by_id(A2DP_INSTANCE_T *inst, uint8_t connection_id);
A2DP_CONN_T *a2dp_conn_by_stream(A2DP_INSTANCE_T *inst, uint8_t stream_handle);
// Stream end point: indications from the phone and confirms of our commands.
bool a2dp_handle_indication(A2DP_INSTANCE_T *inst, void *primitive);
bool a2dp_handle_confirm(A2DP_INSTANCE_T *inst, void *primitive);
// A signalling connection is up, the phone's or our own: the record, the
// chain's init and what follows on the other profiles.
void a2dp_connection_up(A2DP_INSTANCE_T *inst, A2DP_CONN_T *c, uint8_t connection_id, const BdAddr *peer,
                        bool cancel_hf_timers);
