#pragma once
// RFCOMM's records and the functions its files share: the multiplexers on
// their L2CAP channels, the DLCs inside them and the transmitter.

#include <stdint.h>

#include "cmn.h"
#include "mblk.h"
#include "rfcomm_prim.h"
#include "scheduler.h"

#define RFC_PSM 3u
#define RFC_MAX_CHANNELS 30u
#define RFC_MAX_DLCS 30u
#define RFC_MAX_MUXES 254u
#define RFC_DEFAULT_MAX_FRAME 127u
#define RFC_DEFAULT_PEER_FRAME 667u
#define RFC_RESPONSE_US 60000000u
#define RFC_GUARD_US 5000000u

struct RfcDlc;

struct RfcTxFrame {
    RfcTxFrame *next;
    RfcDlc *confirm;  // owner of a data send, else null
    MBLK_T *chain;
};

// Frame queue; the control channel's record is the first in a mux's list.
struct RfcTxQueue {
    RfcTxFrame *head;
    RfcTxFrame *tail;
};

enum RfcDlcFlag : uint8_t {
    RFC_DLC_PN_SENT = 0x01,
    RFC_DLC_PN_RECEIVED = 0x02,
    RFC_DLC_SEC_OUT = 0x04,
    RFC_DLC_SEC_IN = 0x08,
    RFC_DLC_SABM_SENT = 0x10,
    RFC_DLC_WAIT_USER = 0x20,
    RFC_DLC_OPEN = 0x40,
};

enum RfcDlcTimer : uint8_t { RFC_T_SABM, RFC_T_PN, RFC_T_RPN, RFC_T_MSC, RFC_T_RLS, RFC_T_COUNT };

struct RfcMux;

struct RfcDlc {
    RfcDlc *next;
    RfcTxQueue frames;
    uint8_t server_channel;
    uint8_t dlci;
    RfcMux *multiplexer;
    QueueId owner_queue;
    uint32_t security_id;
    uint16_t frame_size;
    uint8_t cl;
    uint16_t credits;
    uint32_t remote_fc;
    uint8_t state;
    uint8_t flags;
    TimerId timers[RFC_T_COUNT];
    uint32_t rpn_pending;
    uint32_t msc_pending;
    uint8_t priority;
    uint8_t sabm_held;  // a SABM came before the user answered the PN
};

struct RfcMux {
    RfcMux *next;
    uint8_t mux_id;
    uint16_t l2cap_cid;
    uint8_t l2cap_id;
    uint8_t l2cap_id_valid;
    QueueId user_queue;
    uint8_t baud_code;
    uint16_t max_frame;
    uint8_t peer_baud_code;
    uint16_t peer_max_frame;
    uint8_t collision;
    uint8_t local_cfg_done, remote_cfg_done;
    uint8_t state;
    uint8_t initiator;
    uint8_t credit_flow;
    uint8_t pn_done;
    uint8_t tx_busy;
    RfcDlc *tx_cursor;
    RfcDlc *tx_current;
    uint8_t dlc_count;
    TimerId timer, test_timer;
    RfcTxQueue control;  // DLCI 0's frames
    RfcDlc *dlcs;
    BdAddr addr;
    uint8_t freed;       // set while an action ends the multiplexer
};

// Parameter block of a multiplexer or DLC event.
struct RfcEvent {
    const void *prim;     // request or L2CAP primitive, when one raised it
    const uint8_t *values;
    uint16_t value_length;
    uint8_t reason;
    uint8_t cr;
    MBLK_T *data;         // received UIH data or a write's block (taken by the action)
    uint16_t credits;
};

enum RfcMuxEvent : uint8_t {
    MUX_EV_START = 0, MUX_EV_L2CAP_IN = 1, MUX_EV_WRITE_CFM = 2, MUX_EV_L2CAP_GONE = 3, MUX_EV_UA = 4,
    MUX_EV_DISC = 5, MUX_EV_GUARD = 6, MUX_EV_CONNECT_FAILED = 7, MUX_EV_CONNECTED = 8, MUX_EV_PENDING = 9,
    MUX_EV_RELEASE = 10, MUX_EV_SABM = 11, MUX_EV_START_RSP = 12, MUX_EV_ESTABLISH = 13, MUX_EV_PN_REQ = 14,
    MUX_EV_RPN_REQ = 15, MUX_EV_TEST_REQ = 16, MUX_EV_ACCEPTED = 17, MUX_EV_REFUSED = 18, MUX_EV_CONFIG_IND = 19,
    MUX_EV_CONFIG_CFM = 20, MUX_EV_CONFIG_FAILED = 21, MUX_EV_DONE_INITIATOR = 22, MUX_EV_DONE_RESPONDER = 23,
    MUX_EV_TEST_TIMEOUT = 24, MUX_EV_SABM_TIMEOUT = 25, MUX_EV_DLC_TIMEOUT = 26, MUX_EV_TIMEOUT_27 = 27,
    MUX_EV_DM = 28, MUX_EV_END_TIMEOUT = 29, MUX_EV_RELEASE_30 = 30, MUX_EV_SABM_NEW_DLC = 31,
    MUX_EV_LOST_FRAME = 32, MUX_EV_PN_NEW_DLC = 33, MUX_EV_RPN_NEW_DLC = 34, MUX_EV_TEST_RSP = 35,
};

enum RfcDlcEvent : uint8_t {
    DLC_EV_PN_REQ = 0, DLC_EV_PN_CMD = 1, DLC_EV_RPN_REQ = 2, DLC_EV_RPN_CMD = 3, DLC_EV_ESTABLISH = 4,
    DLC_EV_SABM = 5, DLC_EV_RPN_RSP = 6, DLC_EV_RPN_RSP_RX = 7, DLC_EV_DISC = 8, DLC_EV_DM = 9,
    DLC_EV_RELEASE = 10, DLC_EV_PN_RSP = 11, DLC_EV_WRITE = 13, DLC_EV_CONTROL = 14, DLC_EV_LINESTATUS = 15,
    DLC_EV_RSP_TIMEOUT = 16, DLC_EV_SABM_TIMEOUT = 17, DLC_EV_PN_RSP_RX = 18, DLC_EV_NEGOTIATED = 19,
    DLC_EV_UA = 20, DLC_EV_DM_WAIT_UA = 21, DLC_EV_SEC_OK = 22, DLC_EV_SEC_REFUSED = 23, DLC_EV_COMPLETE = 24,
    DLC_EV_ACCEPT = 25, DLC_EV_REFUSE = 26, DLC_EV_DATA = 27, DLC_EV_MSC_CMD = 28, DLC_EV_MSC_RSP = 29,
    DLC_EV_RLS_CMD = 30, DLC_EV_UA_DISC = 33,
};

// Process-wide state.
struct RfcState {
    QueueId user_queue;
    uint16_t init_value;
    uint8_t channel_count;
    QueueId channels[RFC_MAX_CHANNELS];
    RfcMux *muxes;
    uint16_t mux_count;
    uint32_t next_security_id;
};
extern RfcState rfc_state;

// Multiplexers (rfcomm_mux.cpp).
RfcMux *rfc_mux_by_id(uint8_t mux_id);
RfcMux *rfc_mux_by_cid(uint16_t cid);
void rfc_mux_event(RfcMux *m, uint8_t event, RfcEvent *ev);
QueueId rfc_channel_owner(uint8_t server_channel);  // SCHED_INVALID_QUEUE when unregistered
RfcDlc *rfc_dlc_by_channel(RfcMux *m, uint8_t server_channel);
RfcDlc *rfc_dlc_by_dlci(RfcMux *m, uint8_t dlci);
RfcDlc *rfc_dlc_create(RfcMux *m, uint8_t server_channel, uint8_t dlci);
void rfc_dlc_free(RfcDlc *d);
uint8_t rfc_outgoing_dlci(const RfcMux *m, uint8_t remote_channel);

// Frames out (rfcomm_tx.cpp).
void rfc_send_control_frame(RfcMux *m, uint8_t dlci, uint8_t control);  // SABM, UA, DM, DISC
void rfc_send_command(RfcMux *m, uint8_t type, uint8_t cr, const uint8_t *values, uint16_t length);
// UIH for a DLC: data (one block, may be null) and credits (-1 none).
void rfc_send_uih(RfcDlc *d, MBLK_T *data, int credits, uint8_t confirm, uint8_t front);
void rfc_tx_run(RfcMux *m);
void rfc_tx_drop(RfcTxQueue *q);
// Command C/R: 1 from the initiator's commands; responses the opposite.
uint8_t rfc_command_cr(const RfcMux *m);

// Frames in (rfcomm_rx.cpp); takes the chain.
void rfc_receive(RfcMux *m, MBLK_T *chain);

// DLCs (rfcomm_dlc.cpp).
void rfc_dlc_event(RfcDlc *d, uint8_t event, RfcEvent *ev);
void rfc_dlc_security_result(const BdAddr *addr, uint32_t security_id, uint8_t status);

// Upstream.
void *rfc_up_alloc(uint16_t type, uint32_t size);
void rfc_up_post(QueueId queue, void *prim);
void rfc_dlc_ind(RfcDlc *d, uint16_t type, uint8_t result);
