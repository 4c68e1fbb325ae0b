#pragma once
// HCI layer: senders on the link channels, the receive dispatch with ACL
// reassembly, and the relay task for vendor traffic. Scheduler thread only.
#include <stdint.h>

#include "h5_link.h"
#include "mblk.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

#define MAX_NO_OF_ACL_CONNECTIONS 7u
#define HCI_COMMAND_PACKET_MAX 258u
#define HCI_ACL_PACKET_MAX 1022u  // payload one link packet can carry
// Largest L2CAP frame the host reassembles: the largest local MTU any layer
// configures (BNEP asks for 1691), far below the 16-bit block length.
#define HCI_L2CAP_MTU_MAX 1691u
#define HCI_SEND_FAILED 31u

typedef struct HCI_ACL_SLOT_T {
    uint16_t expected;
    uint16_t received;
    MBLK_T *frame;
    uint16_t handle;
    uint8_t in_use;
} HCI_ACL_SLOT_T;

// Sent up with class 5: the handle word with boundary flags 2, the whole frame.
typedef struct HCI_ACL_FRAME_T {
    uint16_t handle_flags;
    MBLK_T *frame;
} HCI_ACL_FRAME_T;

// Vendor upstream primitive (type 0x8000, 0x1000 for channel 9).
typedef struct HCI_VENDOR_PRIM_T {
    uint16_t type;
    uint8_t *data;
    uint32_t length;
} HCI_VENDOR_PRIM_T;

// Senders: the link owns the data afterwards; all return TRUE.
uint8_t hci_send_command(uint8_t *packet, uint32_t length);
// Builds the command packet from opcode and parameters, then sends it.
uint8_t hci_send_raw_command(uint16_t opcode, uint8_t length, const uint8_t *parameters);
uint8_t hci_send_acl(uint8_t *packet, uint32_t length);
uint8_t hci_send_sco(uint8_t *packet);
uint8_t hci_send_vendor(uint8_t *message, uint32_t length);
uint8_t hci_link_send(uint32_t channel, uint32_t reliable, uint8_t *data, uint32_t length);

// 0 or HCI_SEND_FAILED; the primitive stays with the caller.
uint8_t hci_send_dm_command(void *primitive);
// 0 or HCI_SEND_FAILED; the frame stays with the caller.
uint8_t hci_send_acl_frame(uint16_t handle_flags, uint16_t length, MBLK_T *frame);

void hci_register_upper(QueueId queue);
void hci_release_acl_slots(void);
void hciDisconnectAllConnection(void);
void HandleHciEvent(HCI_RX_RECORD_T *record);
// The link's upward entry: one received packet of a channel.
void hci_rx_dispatch(HCI_RX_RECORD_T *record, uint32_t channel);
// ACL reassembly of one received ACL packet (handle, length, data).
void hci_acl_receive(const uint8_t *packet, uint32_t length);
// Slot table, for the device manager and tests.
HCI_ACL_SLOT_T *hci_acl_slots(void);

// Packing (the device manager's command records into HCI command packets).
uint8_t hci_fill_param_length(void *primitive);
uint8_t hci_pack_command(void *primitive, uint8_t *packet);
// 1 with the connection handle when the command's record carries one (its
// packed form starts with the handle); 0 for commands that name no link.
uint8_t hci_command_handle(const void *primitive, uint16_t *handle);

// Frees a message the lower stack posts upward together with what it
// carries: device-manager and L2CAP primitives with their blocks and chains,
// vendor primitives with their data; any other class as a bare record.
void hci_free_upstream_message(uint16_t event_class, void *payload);

// Relay task.
void hci_relay_init(void **instance);
void hci_relay_handler(void **instance);
void hci_relay_deinit(void **instance);

#ifdef __cplusplus
}
#endif
