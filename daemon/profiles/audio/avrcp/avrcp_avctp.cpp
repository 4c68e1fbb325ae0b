// AV/C frames on the AVCTP channel: metadata fragmentation of long
// vendor-dependent frames, AVCTP fragmentation to the channel MTU, one data
// request outstanding per channel, reassembly of received fragments and
// the classification of each complete frame into an upstream primitive.
#include <string.h>

#include "avrcp_manager.h"
#include "avrcp_metadata.h"
#include "trelk_log.h"

namespace {

// Carries AV/C frames over a connection's AVCTP channel. On the way out a command is counted under
// its transaction label, a long metadata frame is split into pieces, and the result is cut into
// AVCTP packets that are posted or queued while a request is outstanding. On the way in packets
// are joined in the connection's rx state, the frame is classified by its opcode, and a response
// is matched against the label counts before it is posted upstream. avrcpDataSent has to run after
// each finished request, or the queue stops moving.
constexpr uint32_t kMaxPackets = 255;
// Offsets count from AVCTP byte 0: three bytes of AVCTP header, the command or response code at 3,
// the opcode here at 5, and in vendor-dependent frames the company id at 6 to 8.
constexpr uint8_t kOpcodeAt = 5;
constexpr uint8_t kPduAt = 9;
constexpr uint8_t kMetadataTypeAt = 10;
constexpr uint32_t kMetadataFrameMin = 11;
constexpr uint8_t kOpGroupNavigation = 0x7E;

void dropped(const char *why, unsigned value) {
    __android_log_print(ANDROID_LOG_WARN, TRELK_TAG, "AVRCP: %s (%u), dropped", why, value);
}

uint32_t company_at(const uint8_t *frame, uint32_t at) {
    return static_cast<uint32_t>(frame[at] << 16 | frame[at + 1] << 8 | frame[at + 2]);
}

// Takes over bytes. avrcpDataSent sets ready again only when the queue is empty, so a direct send
// does not overtake packets already waiting.
void send_packet(AvrcpConnection *c, uint8_t *bytes, uint16_t length) {
    if (c->ready) {
        c->ready = 0;
        avrcpPostCm(CmL2caDataReqBuild(c->cid, length, bytes));
        return;
    }
    auto *node = static_cast<AvrcpTxNode *>(sched_zalloc(sizeof(AvrcpTxNode)));
    node->length = length;
    node->bytes = bytes;
    AvrcpTxNode **at = &c->tx_queue;
    while (*at != nullptr) at = &(*at)->next;
    *at = node;
}

// One AV/C frame (kept by the caller) onto the channel.
void send_avctp(AvrcpConnection *c, const uint8_t *frame, uint32_t length) {
    uint8_t *packets[kMaxPackets];
    uint16_t lengths[kMaxPackets];
    // The fragmenter copies, so the frame stays the caller's while the packets pass to send_packet
    // in order. On 0 it has allocated nothing and the loop below does not run.
    const uint32_t n = avrcpAvctpFragment(frame, length, c->mtu, packets, lengths, kMaxPackets);
    if (n == 0) dropped("frame too long for the channel", length);
    for (uint32_t i = 0; i < n; i++) send_packet(c, packets[i], lengths[i]);
}

// Long metadata frames go out as start, continue and end frames of at
// most 502 parameter bytes, each declaring its own parameter length as
// the peer's reassembly expects.
void send_metadata(AvrcpConnection *c, uint8_t *frame, uint32_t length) {
    const uint8_t *payload = frame + AVRCP_FRAME_HEADER_BYTES;
    const uint32_t payload_length = length > AVRCP_FRAME_HEADER_BYTES ? length - AVRCP_FRAME_HEADER_BYTES : 0;
    const uint32_t count = AvrcpMetadataFragmentCount(payload_length);
    if (count == 1) {
        // Written into the caller's own buffer; a frame shorter than 11 bytes has no packet type
        // byte and goes out as it is.
        if (length >= kMetadataFrameMin) frame[kMetadataTypeAt] = AVRCP_PACKET_SINGLE;
        send_avctp(c, frame, length);
        return;
    }
    for (uint32_t i = 0; i < count; i++) {
        AVRCP_DATA_T *piece = AvrcpMetadataFragmentBuild(payload, payload_length, i);
        if (piece == nullptr) break;
        const uint32_t n = AVRCP_FRAME_HEADER_BYTES + piece->length;
        auto *bytes = static_cast<uint8_t *>(sched_alloc(n));
        // The header is repeated in front of each piece, because the peer receives every piece as
        // a frame of its own under the same label.
        memcpy(bytes, frame, AVRCP_FRAME_HEADER_BYTES);
        memcpy(bytes + AVRCP_FRAME_HEADER_BYTES, piece->data, piece->length);
        AvrcpDataFree(piece);
        send_avctp(c, bytes, n);
        pfree(bytes);
    }
}

// A command opens its label until its final answer; the continuation
// requests of a fragmented answer belong to the command already open.
void note_command(AvrcpConnection *c, const uint8_t *frame, uint32_t length, bool metadata) {
    if (metadata && length > kPduAt &&
        (frame[kPduAt] == AVRCP_PDU_REQUEST_CONTINUING || frame[kPduAt] == AVRCP_PDU_ABORT_CONTINUING))
        return;
    // The top four bits are the label. Stopping at 0xFF keeps the count from wrapping to 0, which
    // would make answer_expected refuse answers still due.
    uint8_t &open = c->outstanding[frame[0] >> 4];
    if (open < 0xFF) open++;
}

// False for a response whose label no command opened.
bool answer_expected(AvrcpConnection *c, const uint8_t *frame, uint32_t length) {
    // The opcode is read below without a length check, so deliver has to classify first, which
    // turns away frames of five bytes or fewer.
    uint8_t &open = c->outstanding[frame[0] >> 4];
    if (open == 0) return false;
    const uint8_t code = frame[3] & 0x0F;
    const bool more_follows = frame[kOpcodeAt] == AVRCP_OP_VENDOR_DEPENDENT && length >= kMetadataFrameMin &&
                              ((frame[kMetadataTypeAt] & 3) == AVRCP_PACKET_START ||
                               (frame[kMetadataTypeAt] & 3) == AVRCP_PACKET_CONTINUE);
    // Interim answers and start or continue pieces leave the label open. A command answered by an
    // interim and then a final response takes the count through 1, 1, 0.
    if (code != AVRCP_RSP_INTERIM && !more_follows) open--;
    return true;
}

void deliver(AVRCP_INSTANCE_T *a, AvrcpConnection *c, const uint8_t *frame, uint32_t length) {
    const uint16_t type = avrcpClassify(frame, length);
    if (type == 0) {
        dropped("frame without a known opcode", length > kOpcodeAt ? frame[kOpcodeAt] : length);
        return;
    }
    if ((frame[0] & AVCTP_RESPONSE_BIT) && !answer_expected(c, frame, length)) {
        dropped("response to no command, label", frame[0] >> 4);
        return;
    }
    avrcpPostFrameInd(a, AvrcpFrameIndBuild(type, frame, length, c->index));
}

}  // namespace

uint32_t avrcpAvctpFragment(const uint8_t *frame, uint32_t length, uint16_t mtu, uint8_t **packets,
                            uint16_t *lengths, uint32_t capacity) {
    if (frame == nullptr || length < 3 || length > 0xFFFF || capacity == 0) return 0;
    if (length <= mtu) {
        packets[0] = static_cast<uint8_t *>(sched_alloc(length));
        memcpy(packets[0], frame, length);
        lengths[0] = static_cast<uint16_t>(length);
        return 1;
    }
    if (mtu < 4) return 0;
    // For 100 bytes and an MTU of 48, n = 145 / 46 = 3. The total is the 99 bytes behind byte 0
    // plus headers of 2, 1 and 1, so 103, and p = 105 / 3 = 35: packets of 35, 35 and 33 bytes.
    const uint32_t n = (length + mtu - 3) / (mtu - 2);
    const uint32_t total = length + n;
    const uint32_t p = (total + n - 1) / n;
    // The last test keeps a header byte and at least one frame byte for the end packet, and the
    // unsigned size below from wrapping.
    if (n > kMaxPackets || n > capacity || total < (n - 1) * p + 2) return 0;
    const uint8_t head = frame[0] & ~AVCTP_TYPE_MASK;
    uint32_t offset = 1;
    for (uint32_t i = 0; i < n; i++) {
        const uint32_t size = i + 1 < n ? p : total - (n - 1) * p;
        auto *out = static_cast<uint8_t *>(sched_alloc(size));
        uint32_t at = 1;
        if (i == 0) {
            out[0] = head | AVCTP_START << 2;
            out[1] = static_cast<uint8_t>(n);
            at = 2;
        } else {
            out[0] = head | (i + 1 < n ? AVCTP_CONTINUE : AVCTP_END) << 2;
        }
        memcpy(out + at, frame + offset, size - at);
        offset += size - at;
        packets[i] = out;
        lengths[i] = static_cast<uint16_t>(size);
    }
    return n;
}

void avrcpReassemblyDrop(AvrcpReassembly *rx) {
    pfree(rx->buffer);
    *rx = AvrcpReassembly{};
}

// Returns null until a frame is whole. A single packet comes back as the caller's own buffer with
// owned 0; a joined frame comes back with owned 1, for the caller to free.
const uint8_t *avrcpAvctpReassemble(AvrcpReassembly *rx, const uint8_t *packet, uint16_t length,
                                    uint16_t *frame_length, uint8_t *owned) {
    *owned = 0;
    *frame_length = 0;
    if (packet == nullptr || length == 0) return nullptr;
    const uint8_t type = (packet[0] & AVCTP_TYPE_MASK) >> 2;
    const uint8_t label = packet[0] >> 4;
    if (type == AVCTP_SINGLE) {
        *frame_length = length;
        return packet;
    }
    if (type == AVCTP_START) {
        if (rx->buffer != nullptr) {
            dropped("fragmented frame cut short by a new start, packets", rx->received);
            avrcpReassemblyDrop(rx);
        }
        const uint32_t announced = length >= 2 ? packet[1] : 0;
        // Start length times count is room enough when no later packet is longer than the start:
        // 35 * 3 = 105 for a frame of 100 bytes. The 16-bit offsets set the limit of 0xFFFF.
        const uint32_t size = static_cast<uint32_t>(length) * announced;
        if (length < 3 || announced < 2 || size > 0xFFFF) {
            dropped("start packet with a hostile length or count", announced);
            return nullptr;
        }
        rx->buffer = static_cast<uint8_t *>(sched_alloc(size));
        rx->buffer[0] = packet[0] & ~AVCTP_TYPE_MASK;
        memcpy(rx->buffer + 1, packet + 2, length - 2u);
        rx->write_offset = static_cast<uint16_t>(length - 1);
        rx->first_length = length;
        rx->received = 1;
        rx->announced = static_cast<uint16_t>(announced);
        rx->size = static_cast<uint16_t>(size);
        rx->label = label;
        return nullptr;
    }
    const bool end = type == AVCTP_END;
    const uint32_t fill = rx->write_offset + (length - 1u);
    const char *fault = nullptr;
    // The buffer is tested first because the other fields mean nothing without one. With 3
    // announced, the second packet must be a continue and the third the end; a continue must also
    // leave space in the buffer.
    if (rx->buffer == nullptr) {
        fault = "fragment without a start, packet type";
    } else if (rx->label != label) {
        fault = "fragment of another transaction, label";
    } else if (end && rx->received + 1u != rx->announced) {
        fault = "end before the announced count, packet type";
    } else if (!end && rx->received + 1u >= rx->announced) {
        fault = "continuation beyond the announced count, packet type";
    } else if (end ? fill > rx->size : fill >= rx->size) {
        fault = "fragment overflowing its frame, packet type";
    }
    if (fault != nullptr) {
        dropped(fault, rx->buffer != nullptr && rx->label != label ? label : type);
        // One bad fragment costs the whole frame, and its later fragments are then dropped for
        // want of a start.
        avrcpReassemblyDrop(rx);
        return nullptr;
    }
    memcpy(rx->buffer + rx->write_offset, packet + 1, length - 1u);
    rx->write_offset = static_cast<uint16_t>(fill);
    rx->received++;
    if (!end) return nullptr;
    const uint8_t *frame = rx->buffer;
    *frame_length = rx->write_offset;
    *owned = 1;
    // Taking the buffer out first lets the drop reset the state without freeing the frame being
    // returned.
    rx->buffer = nullptr;
    avrcpReassemblyDrop(rx);
    return frame;
}

uint16_t avrcpClassify(const uint8_t *frame, uint32_t length) {
    if (frame == nullptr || length <= kOpcodeAt) return 0;
    const bool command = (frame[0] & AVCTP_RESPONSE_BIT) == 0;
    uint16_t command_type = 0;
    switch (frame[kOpcodeAt]) {
    case AVRCP_OP_VENDOR_DEPENDENT:
        command_type = length >= 9 && company_at(frame, 6) == AVRCP_COMPANY_BT_SIG ? AVRCP_METADATA_CMD_IND
                                                                                  : AVRCP_VENDOR_DEPEND_COMMAND_IND;
        break;
    case AVRCP_OP_PASS_THROUGH:
        // Bit 7 is masked off so that press and release both match. The company id sits at 8 to
        // 10, behind the length byte at 7, hence the 11 bytes; a shorter frame counts as a plain
        // pass-through.
        command_type = length >= 11 && (frame[6] & 0x7F) == kOpGroupNavigation &&
                               company_at(frame, 8) == AVRCP_COMPANY_BT_SIG
                           ? AVRCP_GROUP_NAVIGATION_CMD_IND
                           : AVRCP_PASS_THROUGH_CMD_IND;
        break;
    case AVRCP_OP_SUBUNIT_INFO: command_type = AVRCP_SUBUNIT_INFO_CMD_IND; break;
    case AVRCP_OP_UNIT_INFO: command_type = AVRCP_UNIT_INFO_CMD_IND; break;
    default: return 0;
    }
    if (command) return command_type;
    switch (command_type) {
    case AVRCP_METADATA_CMD_IND: return AVRCP_METADATA_CFM;
    case AVRCP_VENDOR_DEPEND_COMMAND_IND: return AVRCP_VENDOR_DEPEND_CFM;
    case AVRCP_GROUP_NAVIGATION_CMD_IND: return AVRCP_GROUP_NAVIGATION_CFM;
    case AVRCP_PASS_THROUGH_CMD_IND: return AVRCP_PASS_THROUGH_CFM;
    case AVRCP_SUBUNIT_INFO_CMD_IND: return AVRCP_SUBUNIT_INFO_CFM;
    default: return AVRCP_UNIT_INFO_CFM;
    }
}

void avrcpTxQueueFree(AvrcpConnection *c) {
    while (c->tx_queue != nullptr) {
        AvrcpTxNode *node = c->tx_queue;
        c->tx_queue = node->next;
        pfree(node->bytes);
        pfree(node);
    }
}

void avrcpSendFrame(AVRCP_INSTANCE_T *a, AVRCP_FRAME_REQ_T *req) {
    AvrcpConnection *c = avrcpConnectionOfIndex(a, req->connection);
    if (c == nullptr || c->channel_state != AVRCP_CH_CONNECTED || req->frame == nullptr ||
        req->length < AVRCP_INVALID_PROFILE_FRAME_BYTES)
        return;
    const bool metadata = req->type == AVRCP_METADATA_COMMAND_REQ || req->type == AVRCP_METADATA_RESPONSE_REQ;
    const bool command = req->type == AVRCP_COMMAND_REQ || req->type == AVRCP_METADATA_COMMAND_REQ;
    // Counted before sending, and once however many pieces and packets the frame becomes, since
    // one final answer closes it.
    if (command) note_command(c, req->frame, req->length, metadata);
    if (metadata) {
        send_metadata(c, req->frame, req->length);
    } else {
        send_avctp(c, req->frame, req->length);
    }
}

void avrcpDataSent(AVRCP_INSTANCE_T *a, CM_L2CA_CID_RESULT_T *cfm) {
    AvrcpConnection *c = avrcpConnectionOfCid(a, cfm->cid);
    if (c == nullptr) return;
    AvrcpTxNode *node = c->tx_queue;
    if (node == nullptr) {
        c->ready = 1;
        return;
    }
    // ready stays 0, as this packet is now the outstanding one. Its bytes go with the request, so
    // only the node is freed.
    c->tx_queue = node->next;
    avrcpPostCm(CmL2caDataReqBuild(c->cid, node->length, node->bytes));
    pfree(node);
}

void avrcpDataReceived(AVRCP_INSTANCE_T *a, CM_L2CA_DATA_IND_T *ind) {
    AvrcpConnection *c = avrcpConnectionOfCid(a, ind->cid);
    if (c == nullptr || c->channel_state != AVRCP_CH_CONNECTED) return;
    uint16_t length = 0;
    uint8_t owned = 0;
    const uint8_t *frame = avrcpAvctpReassemble(&c->rx, ind->payload, ind->length, &length, &owned);
    if (frame == nullptr) return;
    deliver(a, c, frame, length);
    // A single-packet frame lies in ind->payload and is left alone. A joined one goes as soon as
    // deliver returns, so nothing posted may still point into it.
    if (owned) pfree(const_cast<uint8_t *>(frame));
}
