#pragma once
// Device manager core: request dispatch, HCI command flow (credits and the
// wait, sent and pending lists), event conversion, controller set-up and the
// chip-alive timer. Three scheduler tasks share this state.
#include <stdint.h>

#include "cmn.h"
#include "scheduler.h"

#ifdef __cplusplus
extern "C" {
#endif

#define DM_CHIP_TIMER_US 100000u
#define DM_HOST_ACL_LENGTH 1021u
#define DM_HOST_SCO_LENGTH 60u
#define DM_HOST_ACL_PACKETS 100u
#define DM_HOST_SCO_PACKETS 16u
#define DM_EVENT_MASK_LOW 0xFFFFFFFFu
#define DM_EVENT_MASK_HIGH 0x1DBFFFFFu
#define DM_EVENT_MASK_HIGH_20 0x00001FFFu
#define DM_STATUS_UNKNOWN_CONNECTION 0x02u
#define DM_STATUS_UNKNOWN_COMMAND 0x01u

typedef struct DmCmdEntry {
    struct DmCmdEntry *next;
    void *record;
} DmCmdEntry;

typedef struct DmState {
    QueueId dm_user_queue;
    uint16_t dm_hci_cmd_credits;
    DmCmdEntry *dm_cmd_wait_list;
    DmCmdEntry *dm_cmd_sent_list;
    DmCmdEntry *dm_cmd_pending_list;
    uint8_t dm_bt_version;
    uint8_t dm_bt_version_req;
    bool dm_ctrl_ssp_capable;
    bool dm_ready;
    bool dm_ready_reported;
    bool dm_ctrl_init_done;
    uint16_t dm_acl_buf_len;
    uint16_t dm_acl_buf_num;
    TimerId dm_chip_timer;
    uint8_t dm_reset_line_level;
    bool dm_ack_logged;
    // From the local features.
    bool role_switch_supported;
    bool encryption_supported;
    bool non_flushable_supported;
    uint16_t acl_packet_types;
} DmState;

extern DmState dm_state;

// Tasks.
void dm_init(void **instance);
void dm_handler(void **instance);
void dm_deinit(void **instance);
void dm_hci_up_handler(void **instance);
void dm_hci_up_deinit(void **instance);

// For the sub-managers.
void dm_send_up_prim(void *prim);
uint8_t dm_send_up_prim_checked(void *prim);
void dm_send_register_cfm(void);
uint8_t dm_hci_send(void *record);
uint8_t dm_hci_send_by_addr(void *record);
uint8_t dm_hci_unhandled(void *record);
// Allocates a zeroed upstream record of size bytes with its type and queue.
void *dm_up_alloc(uint16_t type, uint32_t size);
// The same for any destination queue, and its post: 0 (nothing posted, the
// caller keeps the record) when the queue is not registered.
void *dm_prim_alloc(uint16_t type, QueueId queue, uint32_t size);
uint8_t dm_post_prim(QueueId queue, void *prim);

// Request dispatch of one DM request (the record is taken).
void dm_dispatch_request(void *record);
// One HCI event record from the HCI layer (taken).
void dm_hci_event(void *event);
// Answers a command that was not sent (or lost with its link) with status
// in its upstream form; 1 when an answer went up.
uint8_t dm_answer_failed(const void *record, uint8_t status);
// Command Complete conversion of one answered command.
void dm_command_complete(const void *record, uint8_t status, void *ret);
void dm_command_status_failed(const void *record, uint8_t status);
// Fails every listed command of the handle (link gone).
void dm_fail_commands_of_handle(uint16_t handle);

// The three command lists.
// Sends the oldest waiting command when a credit is there (after an answer).
void dm_release_waiting(void);
// Takes the oldest sent command of this opcode out of the sent list, or null.
void *dm_take_sent(uint16_t opcode);
void dm_make_pending(void *record);
// 0 the pending list, 1 the sent list, 2 the wait list.
DmCmdEntry **dm_list_ref(int which);

// Controller start-up.
void timed_QZV_Chip_Active(uint16_t value, void *pointer);
void dm_controller_init(void);
void dm_controller_restart(void);
// Frees every waiting, sent and pending command record.
void dm_free_command_lists(void);
void dm_local_features(uint8_t status, const uint8_t features[8]);
void dm_buffer_size(uint8_t status, uint16_t acl_length, uint16_t acl_packets);
void dm_set_bt_version_req(uint8_t level);
void dm_event_mask_answered(uint8_t status);

// Raw HCI command packets (the controller set-up's own).
uint8_t dm_send_raw_command(uint16_t opcode, uint8_t length, const uint8_t *parameters);

#ifdef __cplusplus
}
#endif
