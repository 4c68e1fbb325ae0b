// Stand-ins for the layers around the transport: HCI, bring-up, start-up.

#include "bringup.h"
#include "hci.h"
#include "hu_events.h"
#include "link_sched.h"

std::vector<RxPacket> fake_hci_rx;
void (*fake_hci_rx_hook)(HCI_RX_RECORD_T *record, uint32_t channel) = nullptr;
int fake_bringup_starts = 0;

extern "C" {

uint32_t bt_chip_type = 0x8761A;
uint32_t bt_patch_state = 0;

void hci_rx_dispatch(HCI_RX_RECORD_T *record, uint32_t channel)
{
    // Copied before the hook runs, so the entry does not depend on what the hook does with the
    // record.
    fake_hci_rx.push_back({channel, std::vector<uint8_t>(record->data, record->data + record->length)});
    if (fake_hci_rx_hook)
        fake_hci_rx_hook(record, channel);
}

// Counts the calls instead of sending commands, so a transport test sees when bring-up would
// begin.
void bringup_start(void) { fake_bringup_starts++; }

}  // extern "C"

void send_uart_ready(void) {}
