#pragma once
// L2CAP core records and the entry points its files share: links over ACL,
// the signalling channel, the data path and the channel machine.
// Scheduler thread only.
#include <stdint.h>

#include "cmn.h"
#include "l2cap_prim.h"
#include "mblk.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

#define L2CAP_CID_SIGNAL 0x0001u
#define L2CAP_CID_CONNECTIONLESS 0x0002u
#define L2CAP_CID_FIRST 0x0040u
#define L2CAP_SIGNAL_MTU 48u
#define L2CAP_CLT_MTU 670u
#define L2CAP_NO_HANDLE 0xFFFFu
#define L2CAP_IDLE_US 250000u
#define L2CAP_RTX_US 10000000u
#define L2CAP_RTX_LAST_US 20000000u
#define L2CAP_ERTX_US 60000000u
#define L2CAP_CONFIG_US 120000000u
#define L2CAP_FLOW_REPORT_AT 25u
// Bytes of continued Configuration Requests one channel takes from a peer.
#define L2CAP_CONFIG_CONTINUATION_MAX 1024u
// Peer Configuration Requests of one channel that may wait for their answer
// (the user's or the transmitter); a peer waits for each answer, so more
// than this is a flood, refused with Command Reject.
#define L2CAP_PEER_CONFIG_BACKLOG 4u
#define L2CAP_PRIVATE_INFO_TYPE 0x8001u

enum L2capSignalCode {
    L2CAP_COMMAND_REJECT = 1,
    L2CAP_CONNECTION_REQ = 2,
    L2CAP_CONNECTION_RSP = 3,
    L2CAP_CONFIGURATION_REQ = 4,
    L2CAP_CONFIGURATION_RSP = 5,
    L2CAP_DISCONNECTION_REQ = 6,
    L2CAP_DISCONNECTION_RSP = 7,
    L2CAP_ECHO_REQ = 8,
    L2CAP_ECHO_RSP = 9,
    L2CAP_INFORMATION_REQ = 10,
    L2CAP_INFORMATION_RSP = 11,
};

enum L2capLinkState { LINK_CLOSED = 0, LINK_CONNECTING, LINK_CONNECTED, LINK_BROADCAST };

enum L2capLinkEvent {
    LE_OPEN = 0,
    LE_INCOMING_ACL,
    LE_OPEN_BROADCAST,
    LE_ACL_OPENED,
    LE_ACL_FAILED,
    LE_CONNECT_REQ,
    LE_CHANNEL_GONE,
    LE_DATA,
    LE_SEND,
    LE_BROADCAST_DATA,
    LE_ACL_CLOSED,
    LE_IDLE,
    LE_CONNECTION_REQ_RECEIVED,
    LE_CHANNEL_DISCONNECTED,
    LE_GROUP_CREATE,
};

enum L2capChannelEvent {
    CE_OUTGOING_CREATED = 0,
    CE_GROUP_CREATED,
    CE_CONN_REQ_RECEIVED,
    CE_DATA_WRITE,
    CE_CONFIG_RSP_OK,
    CE_CONFIG_RSP_OTHER,
    CE_LINK_UP,
    CE_LINK_LOST,
    CE_SECURITY_GRANTED,
    CE_SECURITY_REFUSED,
    CE_CONN_RSP_OK,
    CE_CONN_RSP_REFUSED,
    CE_NO_ANSWER,
    CE_CONN_RSP_PENDING,
    CE_CONFIG_RSP_RECEIVED,
    CE_CONFIG_RSP_CONTINUED,
    CE_DISCONN_RSP_RECEIVED,
    CE_USER_CONNECT_OK,
    CE_USER_CONNECT_PENDING,
    CE_USER_CONNECT_OTHER,
    CE_CONN_REQ_REPEATED,
    CE_CONFIG_COMPLETE,
    CE_REJECT_INVALID_CID,
    CE_CONFIG_TIMER,
    CE_USER_CONFIG_REQ,
    CE_CONFIG_REQ_RECEIVED,
    CE_CONFIG_REQ_CONTINUED,
    CE_USER_DISCONNECT_REQ,
    CE_DISCONN_REQ_RECEIVED,
    CE_GROUP_CLOSED,
    CE_USER_DISCONNECT_RSP,
};

typedef struct L2capSignal {
    struct L2capSignal *next;
    uint8_t code;
    uint8_t identifier;
    uint8_t *bytes;  // code, identifier, u16 length, data
    uint16_t total;
    TimerId timer;
    uint16_t owner_cid;
    uint8_t rtx_left;
    uint8_t ertx_left;
    uint8_t ertx;  // the running timer is the ERTX one
    uint8_t resend;  // a retransmission: goes out like a response
    uint16_t reply_queue;
    uint16_t reply_psm;  // the PSM whose user asked (echo and information)
} L2capSignal;

struct L2capLink;

typedef struct L2capChannel {
    struct L2capChannel *next;
    struct L2capLink *link;
    uint16_t local_cid;
    uint16_t remote_cid;
    uint16_t in_mtu;
    uint16_t out_mtu;
    uint16_t flush_slots;
    L2capFlowSpec *flow_spec;
    uint8_t conn_id;
    uint8_t local_done;
    uint8_t remote_done;
    TimerId config_timer;
    MBLK_T *tx_data;
    uint16_t tx_length;
    L2capSignal *sig_queue;
    uint8_t state;
    QueueId ctrl_queue;
    QueueId data_queue;
    uint16_t psm;
    uint16_t remote_psm;
    uint16_t continuation_bytes;  // of the peer's continued Configuration Request
    uint8_t tx_active;  // its write is the link's frame in progress
    uint8_t peer_configs_unanswered;  // passed to the user, no response from it yet
} L2capChannel;

typedef struct L2capLink {
    L2capChannel *channels;
    struct L2capLink *next;
    uint16_t handle;
    uint8_t state;
    BdAddr addr;
    uint16_t max_packet;
    uint16_t packet_types;
    uint16_t credits;
    uint16_t quota;
    uint16_t outstanding;
    uint8_t next_id;
    L2capSignal *queued;
    L2capSignal *pending;
    MBLK_T *tx_chain;
    uint16_t tx_total;
    uint16_t tx_sent;
    uint16_t tx_cid;
    uint16_t tx_psm;
    uint8_t tx_kind;  // 1 data, 2 signalling request, 3 signalling response
    uint8_t completed;
    uint8_t received;
    TimerId idle_timer;
    uint8_t sharing;  // counted in link_count
    uint16_t served_cid;  // channel served last by the scheduler
} L2capLink;

typedef struct L2capPsmEntry {
    struct L2capPsmEntry *next;
    uint16_t psm;
    QueueId queue;
    uint8_t connectionless;
} L2capPsmEntry;

typedef struct L2capCore {
    L2capLink *links;
    uint16_t acl_length;
    uint16_t acl_total;
    uint16_t pool;
    uint8_t link_count;
    uint8_t host_flow;
    uint16_t unreported;
    uint8_t clt_mode;
    L2capPsmEntry *psms;
    uint16_t next_cid;
    uint16_t channel_count;
    uint8_t register_cfm_sent;
    uint16_t pseudo_handle;
} L2capCore;

extern L2capCore l2cap_core;

enum { TX_NONE = 0, TX_DATA = 1, TX_SIGNAL_REQ = 2, TX_SIGNAL_RSP = 3, TX_CONNECTIONLESS = 4 };

// ---- core (l2cap_core.cpp) ----
void l2cap_link_event(L2capLink *link, uint8_t event, void *arg);
L2capLink *l2cap_link_create(const BdAddr *addr);
L2capLink *l2cap_link_by_addr(const BdAddr *addr);
L2capLink *l2cap_link_by_handle(uint16_t handle);
uint8_t l2cap_link_is_idle(const L2capLink *link, const L2capChannel *except);
// Raises the idle event at once when the link is idle.
void l2cap_link_idle_check(L2capLink *link);
L2capPsmEntry *l2cap_psm_find(uint16_t psm);
QueueId l2cap_psm_queue(uint16_t psm);
// Posts an upstream primitive to queue (its second field), or frees it for 0xFFFF.
void l2cap_send_up(QueueId queue, void *prim);
void *l2cap_up_alloc(uint16_t type, uint32_t size);
void l2cap_acl_close(L2capLink *link, uint8_t reason);

// ---- signalling (l2cap_signal.cpp) ----
// A command record with room for data_length data bytes after its header.
L2capSignal *l2cap_signal_new(uint8_t code, uint8_t identifier, uint16_t data_length);
uint8_t *l2cap_signal_data(L2capSignal *signal);
void l2cap_signal_free(L2capSignal *signal);
void l2cap_send_signal(L2capLink *link, uint16_t owner_cid, L2capSignal *signal);
void l2cap_send_reject(L2capLink *link, uint8_t identifier, uint16_t reason, uint16_t local_cid,
                       uint16_t remote_cid);
// Signals still queued on the link, in order, while the transmitter is free.
void l2cap_send_queued(L2capLink *link);
// Drops every signalling command of the link; pending echoes are confirmed 0xDDDD.
void l2cap_drop_signals(L2capLink *link);
// Forgets a closing channel's requests (responses stay queued).
void l2cap_forget_channel_signals(L2capLink *link, uint16_t cid);
void l2cap_signal_receive(L2capLink *link, const uint8_t *frame, uint16_t length);
void l2cap_request_echo_or_info(void *prim);
void l2cap_restart_ertx(L2capLink *link, uint8_t identifier);

// ---- data path (l2cap_data.cpp) ----
void l2cap_receive_frame(L2capLink *link, MBLK_T *chain);
void l2cap_receive_broadcast(L2capLink *link, MBLK_T *chain);
// Runs the transmitter, then schedules the channels while it is free.
void l2cap_transmit(L2capLink *link);
void l2cap_start_frame(L2capLink *link, uint8_t kind, uint16_t cid, uint16_t psm, MBLK_T *chain);
void l2cap_schedule_channels(L2capLink *link);
// L2CA_DATAWRITE_CFM to the channel's data queue.
void l2cap_write_cfm(const L2capChannel *channel, uint16_t length, uint16_t result);
// Drops the frame in progress (a data frame is confirmed as failed).
void l2cap_drop_frame(L2capLink *link);
void l2cap_share_buffers(L2capLink *link);
void l2cap_release_buffers(L2capLink *link);
void l2cap_completed_packets(void *prim);
void l2cap_flow_delivered(L2capLink *link);
uint16_t l2cap_pseudo_handle(void);

// ---- channel machine (l2cap_channel.cpp) ----
L2capChannel *l2cap_channel_create(L2capLink *link, QueueId queue, uint16_t psm);
// 1 when the state took the event.
uint8_t l2cap_channel_event(L2capChannel *channel, uint8_t event, void *arg);
L2capChannel *l2cap_channel_by_cid(uint16_t local_cid);
L2capChannel *l2cap_channel_on_link(const L2capLink *link, uint16_t local_cid);
L2capChannel *l2cap_channel_by_remote(const L2capLink *link, uint16_t remote_cid);
// Starts the channel's waiting write when the link's transmitter is free.
void l2cap_channel_start_write(L2capChannel *channel);
// Unlinks and frees channels without any report.
void l2cap_channel_discard(L2capChannel *channel);
void l2cap_channel_free_all(L2capLink *link);
// A channel's signalling command: straight to the transmitter when it is free
// and the channel has nothing waiting, else into the channel's queue.
void l2cap_channel_signal(L2capChannel *channel, L2capSignal *signal);
// The peer's Configuration Requests on the channel not yet answered on the
// air: those the user holds and the responses waiting for the transmitter.
uint16_t l2cap_channel_config_backlog(const L2capChannel *channel);
// The user answered one of the peer's Configuration Requests.
void l2cap_channel_config_answered(L2capChannel *channel);

// Parameter blocks of the received-signal events.
typedef struct L2capSigArg {
    uint8_t identifier;
    uint16_t psm;
    uint16_t cid;  // source or destination CID as the event says
    uint16_t flags;
    uint16_t result;
    const uint8_t *options;
    uint16_t options_length;
} L2capSigArg;

// Resources L2CAP holds, for the bad-input tests.
typedef struct L2capCounts {
    uint32_t links;
    uint32_t channels;
    uint32_t signals;
    uint32_t timers;
    uint32_t frames;
} L2capCounts;
void l2cap_counts(L2capCounts *out);

#ifdef __cplusplus
}
#endif
