// Controller bytes and the passing of time, both from the fuzz input, into
// the link on the real scheduler: the receiver, link establishment, the
// reliable window and the retransmission timer. Whatever arrives, the link
// stays in bounds and usable.
//
// Input: a first byte picking the start state, then records {op, n, bytes}:
//   op 0: the bytes reach the receiver (in the splits the next byte picks)
//   op 1: the clock moves on by (n + 1) ms (no bytes follow)
//   op 2: HCI queues a reliable command of n bytes (at most 32)
//   op 3: HCI queues an unreliable SCO packet

#include <stdint.h>
#include <string.h>

#include "link_sched.h"

namespace {

// What HCI's senders hand the link.
void queue_message(uint8_t channel, bool reliable, const uint8_t *bytes, uint32_t n)
{
    auto *data = static_cast<uint8_t *>(sched_alloc(n + 1));
    memcpy(data, bytes, n);
    auto *msg = static_cast<H5_MSG_T *>(sched_zalloc(sizeof(H5_MSG_T)));
    msg->data = data;
    msg->length = n;
    auto *rec = static_cast<HCI_LINK_TX_T *>(sched_zalloc(sizeof(HCI_LINK_TX_T)));
    rec->msg = msg;
    rec->chan_rel = (uint8_t)(channel | (reliable ? 0x10 : 0));
    h5_queue_tx(rec);
}

void feed(const uint8_t *bytes, uint32_t n, uint8_t split_seed)
{
    // Copied so that reads past the offered bytes are caught.
    uint8_t *piece = new uint8_t[n ? n : 1];
    memcpy(piece, bytes, n);
    uint32_t at = 0;
    while (at < n) {
        uint32_t chunk = 1 + (split_seed = (uint8_t)(split_seed * 33 + 5)) % 97;
        if (chunk > n - at)
            chunk = n - at;
        uint32_t used = h5_rx_putbytes(&h5_link, piece + at, chunk);
        if (used == 0 || used > chunk)
            __builtin_trap();
        at += used;
        link_sched_run();
    }
    delete[] piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    link_sched_reset();
    memset(&h5_link, 0, sizeof(h5_link));
    register_bg_int(2, UartDrv_TxPump);
    h5_link_init(&h5_link);
    if (size > 0 && (data[0] & 1)) {
        h5_link.link_flags &= (uint16_t)~H5_FLAG_CHOKE;
        h5_link.le_state = H5_LE_ACTIVE;
    }
    link_sched_run();
    size_t at = 1;
    while (at + 2 <= size) {
        uint8_t op = data[at] & 3;
        uint32_t n = data[at + 1];
        at += 2;
        if (op == 1) {
            link_sched_advance((n + 1) * 1000u);
            continue;
        }
        if (n > size - at)
            n = (uint32_t)(size - at);
        const uint8_t *arg = data + at;
        switch (op) {
        case 0: feed(arg, n, n ? arg[0] : 7); break;
        case 2: queue_message(H5_CHAN_HCI_CMD, true, arg, n < 32 ? n : 32); break;
        default: {
            uint8_t sco[3 + 8] = {0x01, 0x00, 8};
            memcpy(sco + 3, arg, n < 8 ? n : 8);
            uint8_t *packet = static_cast<uint8_t *>(sched_alloc(sizeof sco));
            memcpy(packet, sco, sizeof sco);
            h5_send_sco(packet);
            link_sched_run();
            break;
        }
        }
        at += n;
        fake_wire.clear();
        fake_hci_rx.clear();
    }
    if (h5_link.rx_state < H5_RX_HUNT || h5_link.rx_state > H5_RX_ESCAPE || h5_link.rx_len > H5_MAX_FRAME)
        __builtin_trap();
    h5_link_deinit(&h5_link);
    return 0;
}
