// Signal packets: cutting, joining, queueing, and the capability walkers.
#include "avdtp_packet.h"

#include <string.h>

#include "scheduler.h"
#include "trelk_log.h"

// Turns outgoing AVDTP messages into packets that fit a channel's MTU and joins a peer's fragments
// again, with one kind of linked packet queue serving both directions. Packets move by ownership:
// a caller that hands one to the queue, the cutter or the joiner must not touch it afterwards.
// Unfinished messages wait in a list keyed by channel id until the end packet, a broken limit, a
// new start or an explicit drop. The capability walkers and the media header check keep no state
// and borrow the caller's bytes.
#define AV_LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

void avPacketQueuePush(AvPacketQueue *queue, uint8_t *packet, uint16_t length)
{
    AvPacketNode *node = (AvPacketNode *)sched_alloc(sizeof *node);
    node->next = nullptr;
    node->length = length;
    node->packet = packet;
    if (queue->tail)
        queue->tail->next = node;
    else
        queue->head = node;
    queue->tail = node;
}

bool avPacketQueuePop(AvPacketQueue *queue, uint8_t **packet, uint16_t *length)
{
    AvPacketNode *node = queue->head;
    if (!node)
        return false;
    // Tail has to be cleared along with the last node, or the next push would link onto a freed
    // node and leave head null.
    queue->head = node->next;
    if (!queue->head)
        queue->tail = nullptr;
    *packet = node->packet;
    *length = node->length;
    pfree(node);
    return true;
}

bool avPacketQueueEmpty(const AvPacketQueue *queue) { return queue->head == nullptr; }

void avPacketQueueFree(AvPacketQueue *queue)
{
    uint8_t *packet;
    uint16_t length;
    while (avPacketQueuePop(queue, &packet, &length))
        pfree(packet);
}

static uint8_t *fragment_of(uint8_t byte0, uint8_t packet_type, const uint8_t *bytes, uint16_t count,
                            uint16_t *length)
{
    uint8_t *f = (uint8_t *)sched_alloc(1u + count);
    f[0] = (uint8_t)((byte0 & 0xF3) | packet_type << 2);
    memcpy(f + 1, bytes, count);
    *length = (uint16_t)(1u + count);
    return f;
}

uint16_t avSignalFragment(uint8_t *message, uint16_t length, uint16_t mtu, AvPacketQueue *out)
{
    if (length <= mtu) {
        avPacketQueuePush(out, message, length);
        return 1;
    }
    // Every packet repeats byte 0, so each carries mtu - 1 bytes of the
    // message behind it. The count is the packets actually sent: rounding
    // down and adding one would announce one too many when the length is a
    // multiple of mtu - 1, and peers that count wait for a packet never sent.
    const uint32_t payload = mtu > 2 ? mtu - 1u : 0;
    // With 100 bytes and an MTU of 48, payload is 47 and this gives (100 + 46) / 47 = 3: the start
    // covers 47 bytes of the message, a continue packet 47 and the end packet 6.
    const uint32_t packets = payload ? (length + payload - 1) / payload : 0;
    // An MTU of 2 or less leaves packets at 0, and more than 255 would not fit the one-byte count
    // in the start packet.
    if (packets < 2 || packets > 255) {
        AV_LOGE("%s signal of %u bytes cannot be cut for MTU %u\n", __func__, length, mtu);
        pfree(message);
        return 0;
    }
    uint16_t flen;
    uint8_t *start = (uint8_t *)sched_alloc(mtu);
    start[0] = (uint8_t)((message[0] & 0xF3) | AVDTP_PKT_START << 2);
    start[1] = (uint8_t)packets;
    // Two header bytes leave room for mtu - 2, but byte 0 has gone out too, so the message
    // advances by mtu - 1, as with a continue packet.
    memcpy(start + 2, message + 1, mtu - 2u);
    avPacketQueuePush(out, start, mtu);
    uint32_t at = mtu - 1u;
    uint32_t remaining = length - at;
    // When exactly mtu - 1 bytes are left they fit the end packet, so the loop stops below mtu. It
    // leaves at least one byte for that packet.
    while (remaining >= mtu) {
        uint8_t *f = fragment_of(message[0], AVDTP_PKT_CONTINUE, message + at, mtu - 1u, &flen);
        avPacketQueuePush(out, f, flen);
        at += mtu - 1u;
        remaining -= mtu - 1u;
    }
    uint8_t *end = fragment_of(message[0], AVDTP_PKT_END, message + at, (uint16_t)remaining, &flen);
    avPacketQueuePush(out, end, flen);
    pfree(message);
    return (uint16_t)packets;
}

// Returns the link that points at the channel's entry, or the null link at the end of the list, so
// a caller can unhook an entry without knowing its predecessor.
static AvReassemblyEntry **entry_link(AvReassembly *list, uint16_t cid)
{
    AvReassemblyEntry **link = &list->head;
    while (*link && (*link)->cid != cid)
        link = &(*link)->next;
    return link;
}

static void entry_remove(AvReassemblyEntry **link)
{
    AvReassemblyEntry *entry = *link;
    *link = entry->next;
    avPacketQueueFree(&entry->fragments);
    pfree(entry);
}

void avReassemblyDrop(AvReassembly *list, uint16_t cid)
{
    AvReassemblyEntry **link = entry_link(list, cid);
    if (*link)
        entry_remove(link);
}

void avReassemblyFree(AvReassembly *list)
{
    while (list->head)
        entry_remove(&list->head);
}

// Byte 0 of the start packet, its bytes behind the count, then every later
// fragment behind its byte 0.
static uint8_t *join(AvReassemblyEntry *entry, uint16_t *length)
{
    // Each fragment sheds one byte: the start its count, the later ones their repeated byte 0.
    // Fragments of 48, 48 and 7 bytes give 103 - 3 = 100.
    const uint32_t total = entry->length - entry->count;
    uint8_t *message = (uint8_t *)sched_alloc(total);
    uint32_t at = 0;
    bool first = true;
    for (AvPacketNode *n = entry->fragments.head; n; n = n->next) {
        if (first) {
            message[0] = (uint8_t)(n->packet[0] & 0xF3);
            memcpy(message + 1, n->packet + 2, n->length - 2u);
            at = n->length - 1u;
            first = false;
        } else {
            memcpy(message + at, n->packet + 1, n->length - 1u);
            at += n->length - 1u;
        }
    }
    *length = (uint16_t)total;
    return message;
}

bool avReassemblyTake(AvReassembly *list, uint16_t cid, uint8_t *packet, uint16_t length, uint8_t **message,
                      uint16_t *message_length)
{
    if (length == 0) {
        pfree(packet);
        return false;
    }
    const uint8_t type = avdtp_packet_type(packet[0]);
    // A whole message goes back in the buffer it came in, and an unfinished one on the same
    // channel stays as it is.
    if (type == AVDTP_PKT_SINGLE) {
        *message = packet;
        *message_length = length;
        return true;
    }
    AvReassemblyEntry **link = entry_link(list, cid);
    if (type == AVDTP_PKT_START) {
        // A new start gives up the channel's unfinished message, which keeps the list at one entry
        // per channel.
        if (*link)
            entry_remove(link);
        if (length < 2 || packet[1] < 2) {
            pfree(packet);
            return false;
        }
        // The entry must start zeroed: the push below relies on a null tail to make this packet
        // the head.
        AvReassemblyEntry *entry = (AvReassemblyEntry *)sched_zalloc(sizeof *entry);
        entry->cid = cid;
        entry->announced = packet[1];
        entry->count = 1;
        entry->length = length;
        avPacketQueuePush(&entry->fragments, packet, length);
        entry->next = list->head;
        list->head = entry;
        return false;
    }
    AvReassemblyEntry *entry = *link;
    if (!entry) {
        pfree(packet);
        return false;
    }
    // A peer that sends more than it announced, or more than any signal
    // needs, loses the whole message rather than growing the list.
    if (entry->count >= entry->announced || (uint32_t)entry->length + length > AV_REASSEMBLY_MAX_BYTES) {
        AV_LOGE("%s fragmented signal on channel 0x%04x dropped: over its limit\n", __func__, cid);
        entry_remove(link);
        pfree(packet);
        return false;
    }
    avPacketQueuePush(&entry->fragments, packet, length);
    entry->count++;
    entry->length = (uint16_t)(entry->length + length);
    if (type == AVDTP_PKT_CONTINUE)
        return false;
    *message = join(entry, message_length);
    entry_remove(link);
    return true;
}

// In a block of 01 00 07 06 and six more bytes, category 7 from position 0 returns the element at
// 2 and leaves the position at 10, while AVDTP_ANY_CATEGORY returns the same element and leaves it
// at 2. On null the position is unchanged.
const uint8_t *AvFindCapability(uint16_t category, const uint8_t *caps, uint16_t length, uint16_t *position)
{
    uint32_t at = *position;
    if (category == AVDTP_ANY_CATEGORY) {
        if (at + 2 > length)
            return nullptr;
        at += caps[at + 1] + 2u;
        if (at + 2 > length || at + 2u + caps[at + 1] > length)
            return nullptr;
        *position = (uint16_t)at;
        return caps + at;
    }
    while (at + 2 <= length) {
        const uint8_t *element = caps + at;
        const uint32_t next = at + 2u + element[1];
        if (next > length)
            return nullptr;
        at = next;
        if (element[0] == category) {
            *position = (uint16_t)at;
            return element;
        }
    }
    return nullptr;
}

uint8_t AvCheckCapability(const uint8_t *element)
{
    switch (element[0]) {
    case AVDTP_CAT_MEDIA_TRANSPORT:
        return element[1] == 0 ? 0 : 0x23;
    case AVDTP_CAT_REPORTING:
    case AVDTP_CAT_RECOVERY:
    case AVDTP_CAT_HEADER_COMPRESSION:
    case AVDTP_CAT_MULTIPLEXING:
        return 0x29;
    case AVDTP_CAT_CONTENT_PROTECTION:
        return element[1] < 3 ? 0x27 : 0;
    case AVDTP_CAT_MEDIA_CODEC:
        return 0;
    default:
        return 0x17;
    }
}

bool avMediaHeaderSound(const uint8_t *p, uint16_t length)
{
    if (!p || length < AVDTP_RTP_HEADER_BYTES || (p[0] >> 6) != 2)
        return false;
    // The low four bits count contributing sources of four bytes each. One source and an extension
    // of two words give 12 + 4 + 4 + 8 = 28 header bytes.
    uint32_t header = AVDTP_RTP_HEADER_BYTES + 4u * (p[0] & 0x0F);
    if (header > length)
        return false;
    if (p[0] & 0x10) {
        if (header + 4 > length)
            return false;
        header += 4u + 4u * (uint32_t)(p[header + 2] << 8 | p[header + 3]);
        if (header > length)
            return false;
    }
    if (p[0] & 0x20) {
        // The last byte counts the padding including itself, so 0 cannot be right. Padding may
        // reach back to the header, which leaves an empty payload.
        const uint8_t padding = p[length - 1];
        if (padding == 0 || header + padding > length)
            return false;
    }
    return true;
}
