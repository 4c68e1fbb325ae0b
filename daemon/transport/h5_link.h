#pragma once
// Three-wire UART link between HCI and the UART driver: SLIP framing, packet
// header and CRC, the reliable window, link establishment. Scheduler thread only.

#include <stdint.h>

#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

#define H5_MAX_PAYLOAD 2038u
#define H5_MAX_FRAME (4u + H5_MAX_PAYLOAD + 2u)
#define H5_OUT_BUFFER_SIZE 2038u
#define H5_MAX_TX_MESSAGE 1026u
#define H5_WINDOW 4u
#define H5_RETRANSMIT_US 250000u
#define H5_LE_TIMER_US 10000u

// Link channels (packet types).
enum {
    H5_CHAN_ACK = 0,
    H5_CHAN_HCI_CMD = 1,
    H5_CHAN_ACL = 2,
    H5_CHAN_SCO = 3,
    H5_CHAN_HCI_EVT = 4,
    H5_CHAN_VENDOR_8 = 8,
    H5_CHAN_VENDOR_9 = 9,
    H5_CHAN_VENDOR_13 = 13,
    H5_CHAN_LINK = 15,
};

// link_flags bits
#define H5_FLAG_CHOKE 0x0001u
#define H5_FLAG_SEND_SYNC 0x0002u
#define H5_FLAG_SEND_SYNC_RESP 0x0004u
#define H5_FLAG_SEND_CONFIG 0x0008u
#define H5_FLAG_SEND_CONFIG_RESP 0x0010u
#define H5_FLAG_LINK_MSGS 0x001Eu
#define H5_FLAG_RX_SEQ_SHIFT 5
#define H5_FLAG_RX_SEQ_MASK 0x00E0u
#define H5_FLAG_ACK_OWED 0x0100u
#define H5_FLAG_PEER_ACK_SHIFT 9
#define H5_FLAG_PEER_ACK_MASK 0x0E00u
#define H5_FLAG_CRC_ON 0x4000u

typedef enum H5Event {
    H5_EVT_INIT_START = 1,
    H5_EVT_INIT_DONE = 2,
    H5_EVT_LE_SYNCED = 3,
    H5_EVT_LE_ACTIVE = 4,
    H5_EVT_LE_SYNC_LOST = 5,
    H5_EVT_RX_BAD_STATE = 6,
    H5_EVT_RX_FRAME_START = 7,
    H5_EVT_SLIP_ERROR = 8,
    H5_EVT_RX_CHOKE_DISCARD = 9,
    H5_EVT_TX_CHOKE_DISCARD = 10,
    H5_EVT_TX_WINDOW_FULL = 11,
    H5_EVT_OVERSIZE_DISCARD = 12,
    H5_EVT_MISSEQ_DISCARD = 13,
    H5_EVT_CHECKSUM = 14,
    H5_EVT_SHORT_PAYLOAD = 15,
    H5_EVT_UNKNOWN_CHANNEL = 16,
    H5_EVT_CRC_ERROR = 17,
} H5Event;

enum {
    H5_LE_UNINITIALISED = 0,
    H5_LE_INITIALISED = 1,
    H5_LE_ACTIVE = 2,
};

enum {
    H5_RX_HUNT = 1,
    H5_RX_FRAME_ENDED = 2,
    H5_RX_DELIMITERS = 3,
    H5_RX_IN_FRAME = 4,
    H5_RX_ESCAPE = 5,
};

// A message handed to the link; the link frees data and descriptor (data first).
typedef struct H5_MSG_T {
    uint8_t *data;
    uint32_t length;
    uint32_t reserved0;
    uint32_t offset;  // read offset while framing
    uint32_t reserved1;
} H5_MSG_T;

// Pending-send record of HCI: chan_rel holds the channel in bits 0-3 and the
// reliable flag in bits 4-6.
typedef struct HCI_LINK_TX_T {
    struct HCI_LINK_TX_T *next;
    H5_MSG_T *msg;
    uint8_t chan_rel;
} HCI_LINK_TX_T;

// What the link hands up: valid only during the hci_rx_dispatch call.
typedef struct HCI_RX_RECORD_T {
    uint8_t *data;
    uint32_t length;
} HCI_RX_RECORD_T;

typedef struct H5_SLOT_T {
    H5_MSG_T *msg;
    uint8_t channel;
} H5_SLOT_T;

typedef struct H5_LINK_T {
    // transmit
    uint32_t tx_step;
    uint32_t cur_len;
    uint8_t cur_flags;  // bit 0 reliable, bit 1 built-in, bits 2-4 sequence
    H5_MSG_T *cur_msg;
    const uint8_t *cur_builtin_bytes;
    uint8_t cur_builtin;  // high nibble channel, low nibble bytes framed
    uint32_t cur_unrel_slot;
    H5_SLOT_T rel[8];
    uint32_t rel_write;
    uint32_t rel_oldest;
    uint32_t rel_next;
    H5_SLOT_T unrel[2];
    uint32_t unrel_index;
    uint8_t hdr_sum;
    uint16_t crc;
    uint8_t escape_pending;  // 0, or the second byte of a split escape pair
    uint32_t out_used;
    uint32_t out_size;
    uint8_t out_buffer[H5_OUT_BUFFER_SIZE];
    // receive
    uint32_t rx_state;
    uint32_t rx_len;
    uint8_t rx_buffer[H5_MAX_FRAME];
    // shared
    uint16_t link_flags;
    uint32_t le_state;
    TimerId sync_timer;
    TimerId config_timer;
    TimerId retransmit_timer;
    uint32_t retransmit_us;
    HCI_LINK_TX_T *pending_head;
    HCI_LINK_TX_T *pending_tail;
} H5_LINK_T;

extern H5_LINK_T h5_link;

// Event hook: logs; set h5_event_hook to observe the events in tests.
typedef void (*H5EventHook)(H5Event event);
extern H5EventHook h5_event_hook;

void h5_link_init(H5_LINK_T *link);
void h5_link_deinit(H5_LINK_T *link);
bool h5_sendmsg(H5_LINK_T *link, H5_MSG_T *msg, uint32_t channel, uint32_t reliable);
void h5_queue_tx(HCI_LINK_TX_T *record);
void h5_send_pending(void);
void h5_send_sco(uint8_t *packet);  // takes the packet
void h5_tx_pump(H5_LINK_T *link);
uint32_t h5_rx_putbytes(H5_LINK_T *link, const uint8_t *bytes, uint32_t count);
void h5_retransmit_timeout(uint16_t value, void *pointer);
void UartDrv_TxPump(void);

#ifdef __cplusplus
}
#endif
