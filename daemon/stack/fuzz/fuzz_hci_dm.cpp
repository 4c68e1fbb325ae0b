// libFuzzer target: received packets of every HCI channel through
// hci_rx_dispatch into the device manager's tasks on the real scheduler (the
// stack tests' harness), with requests from above and the passing of time
// from the input, so that command credits, the three command lists, link
// loss, the ACL manager and the chip timer all run.
//
// Input: records {op, n, bytes}:
//   op 0-4: n bytes received on channel 4 (event), 2 (ACL), 8, 13 (vendor), 3 (SCO)
//   op 5:   the clock moves on by (n + 1) ms (no bytes follow)
//   op 6:   request n % 8 of the table below from an upper layer (no bytes follow)
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "dm_acl.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "hci.h"
#include "hci_fakes.h"
#include "scheduler.h"

// Bring-up is over before the inputs start; L2CAP (its own target) only
// takes the frames and hears of incoming links.
extern "C" {
uint32_t bt_patch_state = 2;
void onHciEvt(const uint8_t *, uint32_t) {}
void l2cap_receive_acl(void *record) {
    auto *f = static_cast<HCI_ACL_FRAME_T *>(record);
    mblk_free_chain(f->frame);
    pfree(f);
}
void l2cap_incoming_acl(const DM_ACL_INCOMING_IND_T *) {}
}

namespace {

// The connected hands-free phone and a second one.
const BdAddr kPhones[2] = {{0x030201, 0x04, 0x0605}, {0x0B0A09, 0x0C, 0x0E0D}};

void request(uint8_t which) {
    const BdAddr *a = &kPhones[(which >> 3) & 1];
    switch (which & 7) {
    case 0: dm_hci_read_remote_version_information(a, nullptr); break;
    case 1: dm_hci_sniff_mode(a, 800, 400, 4, 1, nullptr); break;
    case 2: dm_hci_read_clock(a, 1, nullptr); break;
    case 3: dm_hci_read_rssi(a, nullptr); break;
    case 4: dm_hci_remote_name_request(a, nullptr); break;
    case 5: dm_hci_read_local_version(nullptr); break;
    case 6: dm_hci_write_scan_enable(3, nullptr); break;
    default: dm_hci_read_remote_extended_features(a, 1, nullptr); break;
    }
}

constexpr uint32_t kChannels[] = {H5_CHAN_HCI_EVT, H5_CHAN_ACL, H5_CHAN_VENDOR_8, H5_CHAN_VENDOR_13,
                                  H5_CHAN_SCO};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    bt_patch_state = 2;  // the chip timer sets the controller up instead of pulsing its reset line
    StackHarness h;
    // The first phone is the connected hands-free device: its links get
    // reassembly, and status 0x0B does not restart the daemon.
    fake_hfp_connected = 1;
    fake_current_addr = kPhones[0];
    size_t at = 0;
    while (at + 2 <= size) {
        uint8_t op = data[at] % 7;
        uint32_t n = data[at + 1];
        at += 2;
        if (op == 5) {
            h.advance_us((n + 1) * 1000u);
        } else if (op == 6) {
            request((uint8_t)n);
        } else {
            if (n > size - at) n = (uint32_t)(size - at);
            // Copied so that reads past the received bytes are caught.
            uint8_t *packet = new uint8_t[n ? n : 1];
            memcpy(packet, data + at, n);
            HCI_RX_RECORD_T record{packet, n};
            hci_rx_dispatch(&record, kChannels[op]);
            delete[] packet;
            at += n;
        }
        h.run();
        fake_link_sent.clear();
        fake_up.clear();
    }
    return 0;
}
