#pragma once
// The AV manager's task instance: its signalling connections, its stream
// records and the lists the signalling and media halves keep in it.

#include <stdint.h>

#include "av_prim.h"
#include "avdtp_packet.h"
#include "cm_prim.h"
#include "cmn.h"
#include "save_queue.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

#define AV_PSM 25u
#define AV_MTU 672u
#define AV_CID_NONE 255u
#define AV_ANSWER_TIMEOUT_US 3000000u
#define AV_IDLE_TIMEOUT_US 5000000u
#define AV_RECORD_RETRY_US 500000u
#define AV_RECORD_RETRIES 10u
#define AV_TX_RING_PLACES 100u
#define AV_DEFAULT_REPORT_INTERVAL 50u

// Link modes as the connection manager reports them (HCI current mode).
enum AvLinkMode {
    AV_MODE_ACTIVE = 0,
    AV_MODE_HOLD = 1,
    AV_MODE_SNIFF = 2,
    AV_MODE_PARK = 3,
};

enum AvManagerState {
    AV_ST_NULL = 0,
    AV_ST_READY = 1,
    AV_ST_CLEANUP = 2,
};

enum AvConnState {
    AV_CONN_FREE = 0,
    AV_CONN_CONNECTING = 1,
    AV_CONN_CANCELLED = 2,
    AV_CONN_CONNECTED = 3,
    AV_CONN_DISCONNECTING = 4,
};

enum AvStreamState {
    AV_STREAM_IDLE = 0,
    AV_STREAM_CONFIGURING = 1,
    AV_STREAM_CONFIGURED = 2,
    AV_STREAM_OPENING = 3,          // this side opens the media channel
    AV_STREAM_OPEN_ACCEPTED = 4,    // waiting for the peer's media channel
    AV_STREAM_STARTED_EARLY = 5,    // start accepted before the media channel came up
    AV_STREAM_OPEN = 6,
    AV_STREAM_STARTING = 7,
    AV_STREAM_STREAMING = 8,
    AV_STREAM_CLOSING = 9,
    AV_STREAM_CLOSED_BY_PEER = 10,
    AV_STREAM_ABORTING = 11,
    AV_STREAM_ABORTED_BY_PEER = 12,
    AV_STREAM_RELEASED_ACCEPTING = 13,  // accept of the media channel being cancelled
    AV_STREAM_RELEASED_OPENING = 14,    // this side's media channel set-up outstanding
};

typedef struct AV_STREAM_T {
    uint32_t state;
    uint8_t remote_seid;
    uint8_t local_seid;
    uint8_t connection_id;
    uint16_t media_cid;  // 0 when none
    uint16_t media_mtu;
    uint8_t label;  // AV_LABEL_NONE when nothing is pending
    uint16_t packet_counter;
    uint8_t preferred_mode;
    CM_L2CA_DATA_REQ_T *ring[AV_TX_RING_PLACES];
    uint8_t write_index;
    uint8_t read_index;
    uint8_t busy;
    uint8_t overflow_reported;
    uint16_t packets_sent;
    TimerId answer_timer;
    // The peer's START that came while this side's media channel was still
    // being opened; answered once the channel is up (owned).
    uint8_t *early_start;
    uint16_t early_start_length;
} AV_STREAM_T;

typedef struct AV_SIGNAL_CONN_T {
    uint32_t state;
    BdAddr bd_addr;
    uint16_t cid;  // AV_CID_NONE when free
    uint16_t mtu;
    uint8_t incoming;
    uint8_t data_outstanding;
    AvPacketQueue tx_queue;
    TimerId answer_timer;     // discover and get capabilities
    SaveQueueChunk *deferred;  // commands waiting for an active link
    TimerId idle_timer;
    uint8_t link_mode;
    uint8_t mode_change_requested;
} AV_SIGNAL_CONN_T;

typedef struct AV_INSTANCE_T {
    uint32_t state;
    uint16_t app_queue;
    uint16_t stream_queue;
    AV_STREAM_T streams[AV_MAX_STREAMS];
    AV_SIGNAL_CONN_T connections[AV_MAX_CONNECTIONS];
    void *current_prim;  // freed by the handler loop unless a handler took it
    SaveQueueChunk *save_queue;
    uint8_t restore;
    AvReassembly reassembly;
    uint8_t deactivation_pending;
    uint8_t retry_count;
    uint8_t accept_outstanding;
    uint8_t activation_count[AV_ROLE_COUNT];
    uint32_t record_handle[AV_ROLE_COUNT];
    uint16_t pending_role;
    TimerId record_timer;  // registration or removal retry
    uint16_t security_in;
    uint16_t security_out;
    uint16_t report_interval;
} AV_INSTANCE_T;

#ifdef __cplusplus
}
#endif
