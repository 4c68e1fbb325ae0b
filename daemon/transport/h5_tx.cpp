// Transmit pump of the three-wire link: a resumable framing sequence that
// writes SLIP-escaped packets straight into 2038-byte output buffers.

#include "h5_frame.h"
#include "h5_link_priv.h"
#include "uart_drv.h"

namespace {

// The pump fills one output buffer with as many packets as fit, and tx_step records which part of
// the current packet comes next. choose_packet frees acknowledged messages and describes the next
// packet in the cur_ fields; out_put then escapes it byte by byte. A full buffer goes to the
// driver and the pump returns, to resume at the same byte on its next run. Reliable messages sit
// in a ring indexed by sequence number and stay there until acknowledged, while unreliable ones
// are freed once framed.
enum : uint8_t { CUR_RELIABLE = 0x01, CUR_BUILTIN = 0x02 };

constexpr uint8_t no_bytes[1] = {0};

// Holds for queued messages as well as built-in ones, since choose_packet stores the channel in
// the high nibble for both.
inline uint32_t cur_channel(const H5_LINK_T *link) { return link->cur_builtin >> 4; }

// False when the buffer is full; an escape pair may be split across two buffers.
bool out_put(H5_LINK_T *link, uint8_t byte, bool raw)
{
    // out_flush leaves out_size at 0, which makes the next byte open a new buffer.
    if (link->out_size == 0) {
        link->out_size = H5_OUT_BUFFER_SIZE;
        link->out_used = 0;
    }
    if (link->escape_pending != 0) {
        if (link->out_used == link->out_size)
            return false;
        link->out_buffer[link->out_used++] = link->escape_pending;
        link->escape_pending = 0;
    }
    if (link->out_used == link->out_size)
        return false;
    if (raw) {
        link->out_buffer[link->out_used++] = byte;
        return true;
    }
    // Comes after the room check, so a byte refused by a full buffer and offered again enters the
    // CRC once. The CRC covers the unescaped value.
    if (link->link_flags & H5_FLAG_CRC_ON)
        link->crc = h5_crc_update(link->crc, byte);
    if (byte == H5_SLIP_DELIM || byte == H5_SLIP_ESC) {
        uint8_t second = byte == H5_SLIP_DELIM ? H5_SLIP_ESC_DELIM : H5_SLIP_ESC_ESC;
        // With one byte of room left, the escape byte takes it and the second byte opens the next
        // buffer. The result is still true because the input byte has been consumed.
        link->out_buffer[link->out_used++] = H5_SLIP_ESC;
        if (link->out_used == link->out_size)
            link->escape_pending = second;
        else
            link->out_buffer[link->out_used++] = second;
    } else {
        link->out_buffer[link->out_used++] = byte;
    }
    return true;
}

void out_flush(H5_LINK_T *link)
{
    if (link->out_used > 0) {
        uint32_t sent = 0;
        UartDrv_Tx(link->out_buffer, link->out_used, &sent);
    }
    link->out_used = 0;
    link->out_size = 0;
}

void release_acked(H5_LINK_T *link)
{
    uint32_t unacked = (link->rel_write - link->rel_oldest) & 7u;
    if (unacked == 0)
        return;
    uint32_t peer_ack = (link->link_flags & H5_FLAG_PEER_ACK_MASK) >> H5_FLAG_PEER_ACK_SHIFT;
    // The peer's number names the next packet it expects, so the one before it is the last
    // received. With rel_oldest 6, rel_write 1 and peer_ack 0, slots 6 and 7 are freed and slot 0
    // stays. A peer_ack of 6 gives 8, more than the 3 outstanding, and frees nothing.
    uint32_t a = (peer_ack - 1u) & 7u;
    uint32_t freed = ((a - link->rel_oldest) & 7u) + 1u;
    if (freed > unacked)
        return;
    // If rel_next points into the freed range it has to move up to the new oldest slot, or an
    // emptied slot would be framed.
    bool next_freed = ((link->rel_next - link->rel_oldest) & 7u) < freed;
    for (uint32_t i = 0; i < freed; i++) {
        H5_SLOT_T &slot = link->rel[link->rel_oldest];
        h5_free_msg(slot.msg);
        slot.msg = nullptr;
        link->rel_oldest = (link->rel_oldest + 1) & 7u;
    }
    if (next_freed)
        link->rel_next = link->rel_oldest;
    // The timer keeps running while other reliable packets are unacknowledged.
    if (link->rel_oldest == link->rel_write && link->retransmit_timer != 0) {
        sched_timer_cancel(link->retransmit_timer, nullptr, nullptr);
        link->retransmit_timer = 0;
    }
}

void take_builtin(H5_LINK_T *link, const uint8_t *bytes, uint32_t length, uint32_t channel)
{
    link->cur_flags = CUR_BUILTIN;
    link->cur_builtin_bytes = bytes;
    link->cur_len = length;
    link->cur_builtin = (uint8_t)(channel << 4);
    link->cur_msg = nullptr;
}

bool choose_packet(H5_LINK_T *link)
{
    struct { uint16_t flag; const uint8_t *bytes; uint32_t length; } const link_msgs[] = {
        {H5_FLAG_SEND_SYNC, h5_msg_sync, 2},
        {H5_FLAG_SEND_SYNC_RESP, h5_msg_sync_resp, 2},
        {H5_FLAG_SEND_CONFIG, h5_msg_config, 3},
        {H5_FLAG_SEND_CONFIG_RESP, h5_msg_config_resp, 2},
    };
    // Acknowledged messages are released only here, between packets, so a message that is half
    // framed cannot be freed under the pump.
    release_acked(link);
    bool choked = (link->link_flags & H5_FLAG_CHOKE) != 0;
    if (link->link_flags & H5_FLAG_LINK_MSGS) {
        // One link message is taken per call, in table order, and its flag is cleared at once.
        // These go out even while the link is choked.
        for (const auto &m : link_msgs) {
            if (link->link_flags & m.flag) {
                link->link_flags &= (uint16_t)~m.flag;
                take_builtin(link, m.bytes, m.length, H5_CHAN_LINK);
                return true;
            }
        }
    }
    // Data waits while the link is choked: the controller would drop it.
    uint32_t unacked = (link->rel_write - link->rel_oldest) & 7u;
    if (!choked && link->unrel[link->unrel_index].msg != nullptr) {
        H5_SLOT_T &slot = link->unrel[link->unrel_index];
        link->cur_flags = 0;
        link->cur_msg = slot.msg;
        link->cur_len = slot.msg->length;
        link->cur_builtin = (uint8_t)(slot.channel << 4);
        // The slot stays occupied until the last payload byte is framed; the pump uses this index
        // to empty it.
        link->cur_unrel_slot = link->unrel_index;
        link->unrel_index ^= 1u;
    } else if (!choked && ((link->rel_next - link->rel_oldest) & 7u) < unacked) {
        uint32_t seq = link->rel_next;
        H5_SLOT_T &slot = link->rel[seq];
        // The sequence number sits in bits 2-4: number 5 gives 0x15.
        link->cur_flags = (uint8_t)(CUR_RELIABLE | (seq << 2));
        link->cur_msg = slot.msg;
        // A message framed before must start again from its first byte when it is retransmitted.
        link->cur_msg->offset = 0;
        link->cur_len = slot.msg->length;
        link->cur_builtin = (uint8_t)(slot.channel << 4);
        link->rel_next = (link->rel_next + 1) & 7u;
        // Each reliable packet restarts the timer, so the delay runs from the latest one chosen.
        if (link->retransmit_timer != 0)
            sched_timer_cancel(link->retransmit_timer, nullptr, nullptr);
        link->retransmit_timer = sched_timer_add(link->retransmit_us, h5_retransmit_timeout, 0, link);
    } else if (link->link_flags & H5_FLAG_ACK_OWED) {
        take_builtin(link, no_bytes, 0, H5_CHAN_ACK);
    } else {
        return false;
    }
    if (!(link->cur_flags & CUR_BUILTIN) && link->cur_len > H5_MAX_TX_MESSAGE)
        sched_panic(19);
    return true;
}

}  // namespace

void h5_tx_pump(H5_LINK_T *link)
{
    for (;;) {
        switch (link->tx_step) {
        case 0:
            if (!choose_packet(link)) {
                out_flush(link);
                return;
            }
            link->tx_step = 1;
            [[fallthrough]];
        case 1:
            if (!out_put(link, H5_SLIP_DELIM, true))
                goto full;
            link->crc = H5_CRC_INIT;
            link->link_flags |= H5_FLAG_CRC_ON;
            link->tx_step = 2;
            [[fallthrough]];
        case 2: {
            // The acknowledgement number is read when the byte is written, so it includes frames
            // received since the packet was chosen. For expected number 3 and reliable sequence 5
            // the byte is 0xDD. The owed flag is cleared only once the byte is in the buffer.
            uint8_t rx_seq = (uint8_t)((link->link_flags & H5_FLAG_RX_SEQ_MASK) >> H5_FLAG_RX_SEQ_SHIFT);
            uint8_t byte0 = (uint8_t)(0x40u | (rx_seq << 3));
            if (link->cur_flags & CUR_RELIABLE)
                byte0 = (uint8_t)(byte0 | 0x80u | ((link->cur_flags >> 2) & 7u));
            if (!out_put(link, byte0, false))
                goto full;
            link->link_flags &= (uint16_t)~H5_FLAG_ACK_OWED;
            link->hdr_sum = byte0;
            link->tx_step = 3;
        }
            [[fallthrough]];
        case 3: {
            // Channel 2 with 299 bytes (0x12B) gives 0xB2 here and 0x12 in the next step.
            uint8_t byte1 = (uint8_t)(cur_channel(link) | (link->cur_len & 0xFu) << 4);
            if (!out_put(link, byte1, false))
                goto full;
            link->hdr_sum = (uint8_t)(link->hdr_sum + byte1);
            link->tx_step = 4;
        }
            [[fallthrough]];
        case 4: {
            uint8_t byte2 = (uint8_t)((link->cur_len & 0xFFFu) >> 4);
            if (!out_put(link, byte2, false))
                goto full;
            link->hdr_sum = (uint8_t)(link->hdr_sum + byte2);
            link->tx_step = 5;
        }
            [[fallthrough]];
        case 5:
            // After DD B2 12 the sum is 0xA1, so 0x5E follows and the four bytes add up to 0xFF.
            if (!out_put(link, (uint8_t)(~link->hdr_sum & 0xFFu), false))
                goto full;
            link->tx_step = 6;
            [[fallthrough]];
        case 6:
            if (link->cur_flags & CUR_BUILTIN) {
                while ((link->cur_builtin & 0x0Fu) < link->cur_len) {
                    if (!out_put(link, link->cur_builtin_bytes[link->cur_builtin & 0x0Fu], false))
                        goto full;
                    link->cur_builtin++;
                }
            } else {
                H5_MSG_T *msg = link->cur_msg;
                while (msg->offset < msg->length) {
                    if (!out_put(link, msg->data[msg->offset], false))
                        goto full;
                    msg->offset++;
                }
                if (!(link->cur_flags & CUR_RELIABLE)) {
                    h5_free_msg(msg);
                    link->unrel[link->cur_unrel_slot].msg = nullptr;
                    link->cur_msg = nullptr;
                }
            }
            // The CRC is switched off before its own two bytes are written, which would otherwise
            // alter it. They are still escaped like payload.
            link->link_flags &= (uint16_t)~H5_FLAG_CRC_ON;
            link->crc = h5_crc_reverse(link->crc);
            link->tx_step = 7;
            [[fallthrough]];
        case 7:
            if (!out_put(link, (uint8_t)(link->crc >> 8), false))
                goto full;
            link->tx_step = 8;
            [[fallthrough]];
        case 8:
            if (!out_put(link, (uint8_t)(link->crc & 0xFFu), false))
                goto full;
            link->tx_step = 9;
            [[fallthrough]];
        case 9:
            if (!out_put(link, H5_SLIP_DELIM, true))
                goto full;
            link->tx_step = 0;
            continue;
        default:
            link->tx_step = 0;
            continue;
        }
    full:
        // Resume on the next run of the vector; nothing else would raise it.
        out_flush(link);
        sched_trigger_bg_int2();
        return;
    }
}
