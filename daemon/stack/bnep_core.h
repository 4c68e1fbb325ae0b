#pragma once
// BNEP task records and the functions its files share: the connections on
// their L2CAP channels, the packet parser, control packets, the receive and
// transmit paths.

#include <stdint.h>

#include "bnep_prim.h"
#include "mblk.h"
#include "scheduler.h"

#define BNEP_PSM 15u
#define BNEP_MTU 1691u
#define BNEP_LISTENER_SLOTS 5u
#define BNEP_SETUP_ATTEMPTS 3u
#define BNEP_SETUP_RETRY_US 10000000u
#define BNEP_SETUP_WAIT_US 30000000u
#define BNEP_TX_MAX_ENTRIES 7u      // a frame is queued while at most this many wait
#define BNEP_TX_MAX_FORWARDED 1u    // the same for a frame from another connection
#define BNEP_ETHER_8021Q 0x8100u

// Packet types (bits 0-6 of the first byte; bit 7: extension headers follow).
enum BnepPacketType : uint8_t {
    BNEP_GENERAL_ETHERNET = 0,
    BNEP_CONTROL = 1,
    BNEP_COMPRESSED_ETHERNET = 2,
    BNEP_COMPRESSED_SOURCE_ONLY = 3,
    BNEP_COMPRESSED_DEST_ONLY = 4,
};
#define BNEP_EXTENSION_BIT 0x80u

enum BnepControlType : uint8_t {
    BNEP_CONTROL_NOT_UNDERSTOOD = 0,
    BNEP_SETUP_REQUEST = 1,
    BNEP_SETUP_RESPONSE = 2,
    BNEP_FILTER_NET_TYPE_SET = 3,
    BNEP_FILTER_NET_TYPE_RESPONSE = 4,
    BNEP_FILTER_MULTI_ADDR_SET = 5,
    BNEP_FILTER_MULTI_ADDR_RESPONSE = 6,
};

// Setup response codes.
#define BNEP_SETUP_OK 0x0000u
#define BNEP_SETUP_BAD_DESTINATION 0x0001u
#define BNEP_SETUP_BAD_SOURCE 0x0002u
#define BNEP_SETUP_BAD_UUID_SIZE 0x0003u
#define BNEP_SETUP_NOT_ALLOWED 0x0004u
#define BNEP_FILTER_UNSUPPORTED 0x0001u

// Connection state word: bits 0-2 the phase, then marks.
enum : uint16_t {
    BNEP_PHASE_MASK = 0x0007,
    BNEP_PHASE_CONFIG = 1,
    BNEP_PHASE_SETUP = 2,
    BNEP_PHASE_CONNECTED = 3,
    BNEP_ST_FORCED = 0x0008,
    BNEP_ST_WRITING = 0x0010,
    BNEP_ST_OURS = 0x0020,
    BNEP_ST_HALF_DONE = 0x0040,
    BNEP_ST_MTU_SEEN = 0x0080,
    BNEP_ST_REFUSED = 0x0100,
    BNEP_ST_FAILING = 0x0200,
    BNEP_ST_BY_USER = 0x0400,
    BNEP_ST_ATTEMPTS_SHIFT = 11,
    BNEP_ST_ATTEMPTS_MASK = 0x1800,
};

// Connect flag bit 13: no role switch for the connection's PANU.
#define BNEP_FLAG_NO_SWITCH 0x2000u

// Where a frame goes when no connection takes it (or after the last one).
enum : uint8_t { BNEP_TO_LISTENERS = 0x01, BNEP_TO_USER = 0x02 };

// A frame on its way to several connections in turn.
struct BnepForward {
    uint16_t source_cid;  // 0: a local frame
    uint16_t ether_type;  // as sent (0x8100 for a tagged frame)
    uint16_t inner_type;  // for local delivery
    uint16_t dst[3];
    uint16_t src[3];
    MBLK_T *payload;      // extension headers, the tag, the data
    uint16_t strip;       // bytes of extension headers and tag before the data
    uint8_t extension;
    uint8_t deliver;      // BNEP_TO_*
};

struct BnepTxEntry {
    BnepTxEntry *next;
    MBLK_T *frame;
    BnepForward *forward;  // the descriptor the frame was made for, or null
};

struct BnepConnection {
    BnepConnection *next;
    BnepTxEntry *tx;
    BnepForward *in_flight;
    uint16_t cid;  // 0 while our channel opens
    uint32_t flags;
    uint16_t state;
    uint16_t rem_addr[3];
    TimerId timer;
    uint16_t rem_role, loc_role;  // of our setup request
};

struct BnepListener {
    QueueId queue;
    uint16_t ether_type;
    uint16_t addr[3];  // first word BNEP_NO_ADDRESS: free
};

struct BnepState {
    uint16_t loc_role;
    QueueId user_queue;
    uint16_t rem_role;
    BnepConnection *connections;
    uint32_t flags;
    uint16_t loc_addr[3];
    BnepListener listeners[BNEP_LISTENER_SLOTS];
};

extern BnepState bnep_state;

// ---- packet parser (no state; every length checked against the packet) ----

struct BnepPacket {
    uint8_t type;
    uint8_t extension;
    uint8_t has_dst, has_src;
    uint16_t dst[3];
    uint16_t src[3];
    uint16_t ether_type;
    uint16_t control_at;    // the control packet of a control type
    uint16_t control_length;
    uint16_t ext_at;        // first extension header
    uint16_t payload_at;    // after the extension headers
};

struct BnepExtension {
    uint8_t type;  // bits 0-6
    uint16_t data_at;
    uint8_t length;
};

// 1 when the packet's header, control packet and extension headers fit.
uint8_t bnep_parse_packet(const uint8_t *p, uint16_t length, BnepPacket *out);
// Bytes of the control packet at p: 0 when shorter than it declares,
// BNEP_CONTROL_UNKNOWN for a type the task does not know.
#define BNEP_CONTROL_UNKNOWN 0xFFFFu
uint16_t bnep_control_length(const uint8_t *p, uint16_t length);
// Steps through the extension headers of [at, end): 1 with the next one.
uint8_t bnep_next_extension(const uint8_t *p, uint16_t end, uint16_t *at, BnepExtension *out);

// ---- connections (bnep_channel.cpp) ----
BnepConnection *bnep_find_cid(uint16_t cid);
BnepConnection *bnep_find_peer(const uint16_t addr[3]);
uint8_t bnep_setup_in_progress(void);
uint16_t bnep_phase(const BnepConnection *c);
void bnep_set_phase(BnepConnection *c, uint16_t phase);
void bnep_close_channel(BnepConnection *c);
void bnep_connected(BnepConnection *c);
void bnep_report_connect(BnepConnection *c, uint16_t status);
void bnep_l2cap_upstream(void *prim);
// A record marked opened by us (cid 0) and the L2CAP connect request.
void bnep_open_channel(uint32_t flags, const uint16_t addr[3]);
void bnep_free_connections(void);

inline uint16_t bnep_be16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// ---- control packets (bnep_control.cpp) ----
// Flag bits that allow a role on the local and on the remote side (0 for
// what is not a role).
uint32_t bnep_local_role_bit(uint16_t role);
uint32_t bnep_remote_role_bit(uint16_t role);
// Serves one control packet; what bnep_control_length gave is already checked.
void bnep_control(BnepConnection *c, const uint8_t *p, uint16_t length);
void bnep_send_setup_request(BnepConnection *c);

// ---- frames (bnep_frame.cpp) ----
void bnep_receive(BnepConnection *c, MBLK_T *chain);
// Queues a frame (the header in front) for the channel; frees it when the
// queue is full. 1 when taken.
uint8_t bnep_tx_frame(BnepConnection *c, MBLK_T *frame, BnepForward *forward, uint32_t limit);
void bnep_send_control(BnepConnection *c, const uint8_t *bytes, uint16_t length);
void bnep_write_cfm(BnepConnection *c);
// Offers the descriptor to the connections from start on; after the last
// it is delivered locally and freed.
void bnep_forward_next(BnepForward *f, BnepConnection *start);
void bnep_forward_free(BnepForward *f);
// The requests' frames are taken over.
void bnep_serve_data_req(BNEP_DATA_REQ_T *req);
void bnep_serve_extended_data_req(BNEP_DATA_REQ_T *req);
void bnep_serve_send_req(BNEP_SEND_REQ_T *req);
// Local delivery of a received or forwarded frame (data after strip bytes).
void bnep_deliver_local(uint16_t source_cid, uint16_t ether_type, const uint16_t dst[3],
                        const uint16_t src[3], MBLK_T *frame, uint8_t deliver);

// ---- task (bnep_task.cpp) ----
void bnep_post_user(void *prim);
void bnep_tell_listeners(uint16_t type, uint16_t rem_role, uint16_t loc_role);
