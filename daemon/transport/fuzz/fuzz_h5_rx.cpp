// Random controller bytes, fed in random splits, into the link's receiver.
// Whatever arrives, the receiver stays in bounds and the link stays usable.

#include <stdint.h>
#include <string.h>

#include "fake_sched.h"

static void reset_link()
{
    fake_sched_reset();
    memset(&h5_link, 0, sizeof(h5_link));
    register_bg_int(2, UartDrv_TxPump);
    h5_link_init(&h5_link);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    reset_link();
    // First byte picks the link state, so data reaches HCI delivery too.
    if (size > 0 && (data[0] & 1)) {
        h5_link.link_flags &= (uint16_t)~H5_FLAG_CHOKE;
        h5_link.le_state = H5_LE_ACTIVE;
    }
    size_t at = 1;
    size_t split_seed = size > 1 ? data[1] : 7;
    while (at < size) {
        size_t chunk = 1 + (split_seed = split_seed * 33 + 5) % 97;
        if (chunk > size - at)
            chunk = size - at;
        if (chunk > 2038)
            chunk = 2038;
        // Copy so that reads past the offered bytes are caught.
        uint8_t *piece = new uint8_t[chunk];
        memcpy(piece, data + at, chunk);
        uint32_t used = 0;
        while (used < chunk) {
            uint32_t n = h5_rx_putbytes(&h5_link, piece + used, (uint32_t)(chunk - used));
            if (n == 0 || n > chunk - used)
                __builtin_trap();
            used += n;
        }
        delete[] piece;
        at += chunk;
        fake_sched_run();
        fake_wire.clear();
        fake_hci_rx.clear();
    }
    if (h5_link.rx_state < H5_RX_HUNT || h5_link.rx_state > H5_RX_ESCAPE || h5_link.rx_len > H5_MAX_FRAME)
        __builtin_trap();
    h5_link_deinit(&h5_link);
    return 0;
}
