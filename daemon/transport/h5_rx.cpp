// Receive side of the three-wire link: SLIP decoding, frame checks,
// sequence and acknowledgement numbers, delivery to HCI by channel.

#include <android/log.h>

#include "h5_frame.h"
#include "h5_link_priv.h"
#include "hci.h"

// Each call to h5_rx_putbytes advances a decoder whose state lives in the link, so a frame may
// arrive split at any byte, even inside an escape pair. Decoded bytes gather in rx_buffer, and the
// closing delimiter hands them to frame_check. A call ends after at most one frame and returns the
// bytes it used; the caller offers the rest again. Outcomes reach the transmit side through
// link_flags: the next expected sequence number, an owed acknowledgement and the peer's latest
// acknowledgement.
#define LOG_TAG "trelk"

namespace {

// Channels HCI takes from the controller; anything else is dropped here
// instead of reaching the dispatcher's fatal default.
bool channel_known(uint32_t channel)
{
    switch (channel) {
    case H5_CHAN_ACL:
    case H5_CHAN_SCO:
    case H5_CHAN_HCI_EVT:
    case H5_CHAN_VENDOR_8:
    case H5_CHAN_VENDOR_9:
    case H5_CHAN_VENDOR_13:
        return true;
    default:
        return false;
    }
}

// Leaves link_flags alone, so a dropped frame neither advances the sequence nor makes an
// acknowledgement owed.
void frame_drop(H5_LINK_T *link, H5Event event)
{
    h5_report(event);
    link->rx_state = H5_RX_FRAME_ENDED;
}

void note_peer_ack(H5_LINK_T *link, const uint8_t *frame)
{
    uint16_t ack = (uint16_t)((frame[0] >> 3) & 7u);
    uint16_t stored = (uint16_t)((link->link_flags & H5_FLAG_PEER_ACK_MASK) >> H5_FLAG_PEER_ACK_SHIFT);
    if (ack != stored) {
        link->link_flags = (uint16_t)((link->link_flags & ~H5_FLAG_PEER_ACK_MASK) | (ack << H5_FLAG_PEER_ACK_SHIFT));
        sched_trigger_bg_int2();
    }
}

void frame_check(H5_LINK_T *link)
{
    uint8_t *f = link->rx_buffer;
    uint32_t len = link->rx_len;
    if (len <= 3)
        return frame_drop(link, H5_EVT_SHORT_PAYLOAD);
    // The fourth byte complements the sum of the first three: 40 00 00 BF adds up to FF.
    if (((f[0] + f[1] + f[2] + f[3]) & 0xFFu) != 0xFFu)
        return frame_drop(link, H5_EVT_CHECKSUM);
    bool reliable = (f[0] & 0x80u) != 0;
    uint32_t channel = f[1] & 0x0Fu;
    if ((link->link_flags & H5_FLAG_CHOKE) && (reliable || channel != H5_CHAN_LINK))
        return frame_drop(link, H5_EVT_RX_CHOKE_DISCARD);
    // The length is split over two bytes: with f[1] = 0xB4 and f[2] = 0x12 the channel is 4 and
    // the length 0x12B, 299 bytes.
    uint32_t payload_len = (uint32_t)f[2] << 4 | f[1] >> 4;
    if (payload_len > H5_MAX_PAYLOAD)
        return frame_drop(link, H5_EVT_OVERSIZE_DISCARD);
    bool has_crc = (f[0] & 0x40u) != 0;
    uint32_t expected = 4u + payload_len + (has_crc ? 2u : 0u);
    if (len > expected)
        return frame_drop(link, H5_EVT_SHORT_PAYLOAD);
    if (len < expected)
        return frame_drop(link, H5_EVT_OVERSIZE_DISCARD);
    if (has_crc) {
        uint16_t want = h5_crc_block(f, 4u + payload_len);
        uint16_t got = (uint16_t)(f[len - 2] << 8 | f[len - 1]);
        if (want != got)
            return frame_drop(link, H5_EVT_CRC_ERROR);
    }
    uint32_t expected_seq = (link->link_flags & H5_FLAG_RX_SEQ_MASK) >> H5_FLAG_RX_SEQ_SHIFT;
    if (reliable && (f[0] & 7u) != expected_seq) {
        h5_report(H5_EVT_MISSEQ_DISCARD);
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s error: H5_EVT_MISSEQ_DISCARD seq(%u) expected(%u)",
                            "h5_rx_putbytes", (unsigned)(f[0] & 7u), (unsigned)expected_seq);
        // An out-of-sequence frame is not delivered, but an acknowledgement is still owed so that
        // the peer learns which number is expected. Its own acknowledgement field counts too, as
        // the frame has passed the checks above.
        link->link_flags |= H5_FLAG_ACK_OWED;
        sched_trigger_bg_int2();
        note_peer_ack(link, f);
        link->rx_state = H5_RX_FRAME_ENDED;
        return;
    }
    if (channel == H5_CHAN_LINK && !reliable) {
        h5_le_classify(link, f + 4, payload_len);
    } else if (channel_known(channel)) {
        HCI_RX_RECORD_T record = {f + 4, payload_len};
        hci_rx_dispatch(&record, channel);
    } else if (channel != H5_CHAN_ACK) {
        h5_report(H5_EVT_UNKNOWN_CHANNEL);
        __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, "%s error: H5_EVT_UNKNOWN_CHANNEL chan(%u) rel(%d) len(%u)",
                            "h5_rx_putbytes", (unsigned)channel, reliable ? 1 : 0, (unsigned)payload_len);
    }
    // Reliable frames on unknown channels come through here as well; without the acknowledgement
    // the peer would keep resending them. link_flags is read afresh, which keeps bits changed
    // during delivery. Sequence 7 is followed by 0.
    if (reliable) {
        uint32_t next = (expected_seq + 1u) & 7u;
        link->link_flags = (uint16_t)((link->link_flags & ~H5_FLAG_RX_SEQ_MASK) | (next << H5_FLAG_RX_SEQ_SHIFT));
        link->link_flags |= H5_FLAG_ACK_OWED;
        sched_trigger_bg_int2();
    }
    note_peer_ack(link, f);
    link->rx_state = H5_RX_FRAME_ENDED;
}

}  // namespace

uint32_t h5_rx_putbytes(H5_LINK_T *link, const uint8_t *bytes, uint32_t count)
{
    uint32_t i = 0;
    if (link->rx_state < H5_RX_HUNT || link->rx_state > H5_RX_ESCAPE) {
        h5_report(H5_EVT_RX_BAD_STATE);
        return 0;
    }
    if (count == 0)
        return 0;
    switch (link->rx_state) {
    case H5_RX_HUNT:
        if (bytes[i++] != H5_SLIP_DELIM)
            return i;
        h5_report(H5_EVT_RX_FRAME_START);
        link->rx_state = H5_RX_DELIMITERS;
        break;
    case H5_RX_FRAME_ENDED:
        // The byte after a frame has to be a delimiter. It is not consumed here, since the loop
        // below skips the whole run; any other byte is used up and the hunt begins.
        if (bytes[i] != H5_SLIP_DELIM) {
            link->rx_state = H5_RX_HUNT;
            return i + 1;
        }
        link->rx_state = H5_RX_DELIMITERS;
        break;
    default:
        break;
    }
    if (link->rx_state == H5_RX_DELIMITERS) {
        // Repeated delimiters are skipped, so an empty frame never reaches frame_check.
        while (i < count && bytes[i] == H5_SLIP_DELIM)
            i++;
        if (i == count)
            return i;
        link->rx_state = H5_RX_IN_FRAME;
        link->rx_len = 0;
    }
    while (i < count) {
        uint8_t byte = bytes[i++];
        if (link->rx_state == H5_RX_ESCAPE) {
            switch (byte) {
            case H5_SLIP_ESC_DELIM: byte = H5_SLIP_DELIM; break;
            case H5_SLIP_ESC_ESC: byte = H5_SLIP_ESC; break;
            case H5_SLIP_ESC_XON: byte = 0x11; break;
            case H5_SLIP_ESC_XOFF: byte = 0x13; break;
            default:
                h5_report(H5_EVT_SLIP_ERROR);
                link->rx_state = H5_RX_HUNT;
                return i;
            }
            link->rx_state = H5_RX_IN_FRAME;
        } else if (byte == H5_SLIP_ESC) {
            link->rx_state = H5_RX_ESCAPE;
            continue;
        } else if (byte == H5_SLIP_DELIM) {
            frame_check(link);
            return i;
        }
        // The buffer holds 2044 decoded bytes, and one more abandons the frame. The hunt may then
        // stop at this frame's own closing delimiter; the opening delimiter of the next frame is
        // skipped as a repeat.
        if (link->rx_len >= H5_MAX_FRAME) {
            h5_report(H5_EVT_OVERSIZE_DISCARD);
            link->rx_state = H5_RX_HUNT;
            return i;
        }
        link->rx_buffer[link->rx_len++] = byte;
    }
    return i;
}
