// libFuzzer target: received packets of every HCI channel through
// hci_rx_dispatch into the device manager's tasks on the real scheduler (the
// stack tests' harness), with requests from above and the passing of time
// from the input, so that command credits, the three command lists, link
// loss, the ACL manager and the chip timer all run. A security manager is
// set up as the daemon's is (mode 4, services registered, pairing
// configured, a bonded phone known), and the table's requests answer its
// questions, so that the access and pairing machine runs too.
//
// Input: records {op, n, bytes}:
//   op 0-4: n bytes received on channel 4 (event), 2 (ACL), 8, 13 (vendor), 3 (SCO)
//   op 5:   the clock moves on by (n + 1) ms (no bytes follow)
//   op 6:   request n % 16 of the table below from an upper layer for the
//           phone of bit 4, bit 5 choosing between two forms (no bytes follow)
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "dm_acl.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "dm_prim.h"
#include "dm_sm.h"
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

const uint8_t kKey[16] = {0x10, 0x32, 0x54, 0x76, 0x98, 0xBA, 0xDC, 0xFE, 1, 2, 3, 4, 5, 6, 7, 8};
const uint8_t kPin[4] = {'1', '2', '3', '4'};

void access(const BdAddr *a, uint32_t protocol, uint32_t channel, uint32_t incoming) {
    auto *r = static_cast<DM_SM_ACCESS_REQ_T *>(sched_zalloc(sizeof(DM_SM_ACCESS_REQ_T)));
    r->type = DM_SM_ACCESS_REQ;
    r->queue = L2CAP_DM_QUEUE;
    r->bd_addr = *a;
    r->protocol_id = protocol;
    r->channel = channel;
    r->incoming = incoming;
    r->cid = 0x0040;
    sched_post(DM_QUEUE, DM_PRIM, r);
}

void request(uint8_t which) {
    const BdAddr *a = &kPhones[(which >> 4) & 1];
    const bool other = (which & 0x20) != 0;
    switch (which & 15) {
    case 0: dm_hci_read_remote_version_information(a, nullptr); break;
    case 1: dm_hci_sniff_mode(a, 800, 400, 4, 1, nullptr); break;
    case 2: dm_hci_read_clock(a, 1, nullptr); break;
    case 3: dm_hci_read_rssi(a, nullptr); break;
    case 4: dm_hci_remote_name_request(a, nullptr); break;
    case 5: dm_hci_read_local_version(nullptr); break;
    case 6: dm_hci_write_scan_enable(3, nullptr); break;
    case 7: dm_hci_read_remote_extended_features(a, 1, nullptr); break;
    case 8: access(a, 0, other ? 0x0001 : 0x0019, 1); break;  // SDP or AVDTP, incoming
    case 9:
        if (other) dm_sm_remove_device(a, nullptr);
        else access(a, 1, 2, 0);  // RFCOMM channel 2, outgoing
        break;
    case 10:
        if (other) dm_sm_bonding_cancel(a, 1, nullptr);
        else dm_sm_bond(a, nullptr);
        break;
    case 11:
        if (other) dm_sm_authenticate(a, nullptr);
        else dm_sm_encrypt(a, 1, nullptr);
        break;
    case 12:
        if (other) dm_sm_io_capability_request_neg_rsp(a, 0x18, nullptr);
        else dm_sm_io_capability_request_rsp(a, 1, 0, 0x03, nullptr, nullptr, nullptr);
        break;
    case 13:
        if (other) dm_hci_user_confirmation_request_negative_reply(a, nullptr);
        else dm_hci_user_confirmation_request_reply(a, nullptr);
        break;
    case 14: dm_sm_pin_request_rsp(a, sizeof kPin, other ? nullptr : kPin, nullptr); break;
    default:
        if (other) dm_sm_authorise_rsp(a, 1, 2, 1, 1, nullptr);
        else dm_sm_link_key_request_rsp(a, (which & 0x40) ? kKey : nullptr, nullptr);
        break;
    }
}

// The daemon's security set-up: mode 4 (its simple-pairing write answered),
// pairing configured, the services' levels, the second phone bonded.
void security_setup(StackHarness &h) {
    dm_sm_set_sec_mode(4, 0, nullptr);
    h.run();
    h.event({0x0E, 4, 5, 0x56, 0x0C, 0});
    dm_sm_configure(0, SEC_CONFIG_AUTO_ACCEPT, nullptr);
    dm_sm_register(0, 0x0001, 1, 0x0000, 0x0001, nullptr);  // SDP: open
    dm_sm_register(0, 0x0019, 1, 0x0202, 0x0019, nullptr);  // AVDTP: authenticated, encrypted
    dm_sm_register(1, 2, 1, SEC_IN_AUTHORISE | SEC_IN_AUTHENTICATE | SEC_IN_ENCRYPT, 0x0003, nullptr);
    dm_sm_register_outgoing(&kPhones[0], 1, 2, 0x0838, 0x0003, nullptr);
    auto *d = static_cast<DM_SM_ADD_DEVICE_REQ_T *>(sched_zalloc(sizeof(DM_SM_ADD_DEVICE_REQ_T)));
    d->type = DM_SM_ADD_DEVICE_REQ;
    d->bd_addr = kPhones[1];
    d->update_trust = 1;
    d->trusted = 1;
    d->key_present = 1;
    memcpy(d->key, kKey, sizeof kKey);
    sched_post(DM_QUEUE, DM_PRIM, d);
    h.run();
    fake_link_sent.clear();
    fake_up.clear();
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
    security_setup(h);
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
    // The links end while the scheduler still runs, so that what their end
    // tells the layers above (failed accesses, pairing given up) is delivered
    // rather than posted into a scheduler being taken down.
    // (A link still being made fails to connect instead.)
    for (int round = 0; round < 4 && dm_acl_links() != nullptr; round++) {
        std::vector<std::vector<uint8_t>> ends;
        for (AclLink *l = dm_acl_links(); l != nullptr; l = l->next) {
            ends.push_back({0x05, 4, 0, (uint8_t)(l->handle & 0xFF), (uint8_t)(l->handle >> 8), 0x13});
            std::vector<uint8_t> failed = {0x03, 11, 0x04, 0, 0};
            const std::vector<uint8_t> a = addr_bytes(l->addr);
            failed.insert(failed.end(), a.begin(), a.end());
            failed.insert(failed.end(), {1, 0});
            ends.push_back(failed);
        }
        for (const auto &e : ends) h.event(e);
    }
    return 0;
}
