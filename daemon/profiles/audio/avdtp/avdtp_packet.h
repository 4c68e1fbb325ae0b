#pragma once
// AVDTP signalling packets shared by the acceptor and initiator halves:
// header bytes, cutting a message into signal packets for the channel's
// MTU, joining the peer's fragments, the per-connection transmit queue and
// the service capability walkers.

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    AVDTP_DISCOVER = 1,
    AVDTP_GET_CAPABILITIES = 2,
    AVDTP_SET_CONFIGURATION = 3,
    AVDTP_GET_CONFIGURATION = 4,
    AVDTP_RECONFIGURE = 5,
    AVDTP_OPEN = 6,
    AVDTP_START = 7,
    AVDTP_CLOSE = 8,
    AVDTP_SUSPEND = 9,
    AVDTP_ABORT = 10,
    AVDTP_SECURITY_CONTROL = 11,
};

// Packet type, bits 3-2 of byte 0.
enum { AVDTP_PKT_SINGLE = 0, AVDTP_PKT_START = 1, AVDTP_PKT_CONTINUE = 2, AVDTP_PKT_END = 3 };
// Message type, bits 1-0 of byte 0.
enum { AVDTP_MSG_COMMAND = 0, AVDTP_MSG_GENERAL_REJECT = 1, AVDTP_MSG_ACCEPT = 2, AVDTP_MSG_REJECT = 3 };

// Service capability categories.
enum {
    AVDTP_CAT_MEDIA_TRANSPORT = 1,
    AVDTP_CAT_REPORTING = 2,
    AVDTP_CAT_RECOVERY = 3,
    AVDTP_CAT_CONTENT_PROTECTION = 4,
    AVDTP_CAT_HEADER_COMPRESSION = 5,
    AVDTP_CAT_MULTIPLEXING = 6,
    AVDTP_CAT_MEDIA_CODEC = 7,
};

#define AVDTP_ANY_CATEGORY 0xFFFF

// A peer's fragmented message is joined up to this many bytes; a start
// packet may announce at most 255 packets, and no more are taken.
#define AV_REASSEMBLY_MAX_BYTES 2048u

static inline uint8_t avdtp_label(uint8_t byte0) { return (uint8_t)(byte0 >> 4); }
static inline uint8_t avdtp_packet_type(uint8_t byte0) { return (uint8_t)((byte0 >> 2) & 3); }
static inline uint8_t avdtp_message_type(uint8_t byte0) { return (uint8_t)(byte0 & 3); }
static inline uint8_t avdtp_signal(uint8_t byte1) { return (uint8_t)(byte1 & 0x3F); }
static inline uint8_t avdtp_seid(uint8_t seid_byte) { return (uint8_t)(seid_byte >> 2); }

// A packet in a first-in, first-out chain; the node owns the packet.
typedef struct AvPacketNode {
    struct AvPacketNode *next;
    uint16_t length;
    uint8_t *packet;
} AvPacketNode;

typedef struct AvPacketQueue {
    AvPacketNode *head;
    AvPacketNode *tail;
} AvPacketQueue;

void avPacketQueuePush(AvPacketQueue *queue, uint8_t *packet, uint16_t length);
// TRUE with the oldest packet (now the caller's); FALSE when empty.
bool avPacketQueuePop(AvPacketQueue *queue, uint8_t **packet, uint16_t *length);
bool avPacketQueueEmpty(const AvPacketQueue *queue);
void avPacketQueueFree(AvPacketQueue *queue);

// Appends the signal packets of one message to out: the message itself when
// it fits the MTU, else a start packet announcing the count, continue packets
// and an end packet. Takes over the message; returns the number of packets,
// 0 when the message cannot be cut for this MTU (it is freed).
uint16_t avSignalFragment(uint8_t *message, uint16_t length, uint16_t mtu, AvPacketQueue *out);

// One channel's fragments being joined.
typedef struct AvReassemblyEntry {
    struct AvReassemblyEntry *next;
    uint16_t cid;
    uint16_t length;     // bytes of the fragments held
    uint8_t announced;   // signal packets the start packet announced
    uint8_t count;       // fragments held
    AvPacketQueue fragments;
} AvReassemblyEntry;

typedef struct AvReassembly {
    AvReassemblyEntry *head;
} AvReassembly;

// Takes over a packet received on a signalling channel. TRUE with a whole
// message (single, or the join of start + continue + end; now the caller's)
// in *message; FALSE when the packet was stored or dropped.
bool avReassemblyTake(AvReassembly *list, uint16_t cid, uint8_t *packet, uint16_t length, uint8_t **message,
                      uint16_t *message_length);
// Forgets the channel's unfinished message.
void avReassemblyDrop(AvReassembly *list, uint16_t cid);
void avReassemblyFree(AvReassembly *list);

// Walks a capability block from *position: with a category, the first element
// of that category (position left behind it); with AVDTP_ANY_CATEGORY, the
// element after the one at the position. Null at the end of the block or
// where an element runs past it.
const uint8_t *AvFindCapability(uint16_t category, const uint8_t *caps, uint16_t length, uint16_t *position);
// The AVDTP error for one element of a configuration, 0 when acceptable.
uint8_t AvCheckCapability(const uint8_t *element);

#define AVDTP_RTP_HEADER_BYTES 12u
// A media packet whose RTP header (version 2, its contributing sources,
// extension and padding) lies inside it.
bool avMediaHeaderSound(const uint8_t *packet, uint16_t length);

#ifdef __cplusplus
}
#endif
