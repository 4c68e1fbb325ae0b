// Device manager: controller set-up after the patch download, the chip-alive
// timer, local features, buffer sizes and the version level.
#include <android/log.h>
#include <string.h>

#include <platform/system.h>

#include "bringup.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "dm_prim.h"
#include "dm_sub.h"
#include "hci.h"

namespace {

constexpr const char *kTag = "trelk";

// Host-side receive limits. A padding byte follows sco_length, so acl_packets sits at offset 6 and
// the struct is not a byte image of the command's 7 parameter bytes.
struct HostBufferSizeRecord {  // 0x0C33
    uint16_t type;
    uint16_t acl_length;
    uint8_t sco_length;
    uint16_t acl_packets;
    uint16_t sco_packets;
};

void send_type_only(uint16_t opcode) {
    auto *r = static_cast<DM_TYPE_ONLY_T *>(sched_zalloc(sizeof(DM_TYPE_ONLY_T)));
    r->type = opcode;
    dm_hci_send(r);
}

// Passing &r makes dm_hci_set_event_mask hand the record back instead of posting it to the DM
// queue, so the mask reaches dm_hci_send within this call.
void send_event_mask(uint32_t low, uint32_t high) {
    DM_HCI_SET_EVENT_MASK_T *r = nullptr;
    dm_hci_set_event_mask(low, high, &r);
    dm_hci_send(r);
}

// Reports dm_bt_version, the level in force rather than the one asked for, so after a refusal the
// receiver sees the old level beside the error status.
void answer_version(uint8_t status) {
    auto *up = static_cast<uint8_t *>(dm_up_alloc(0x0003, 6));
    up[4] = dm_state.dm_bt_version;
    up[5] = status;
    dm_send_up_prim(up);
}

}  // namespace

// Keeps re-arming itself until bt_patch_state is 2. The handle is cleared first because this timer
// has already fired; otherwise dm_controller_init would try to cancel it.
extern "C" void timed_QZV_Chip_Active(uint16_t, void *) {
    dm_state.dm_chip_timer = 0;
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s %s: %d", "timed_QZV_Chip_Active", "timed_QZV_Chip_Active",
                        (int)bt_patch_state);
    if (bt_patch_state == 2) {
        if (!dm_state.dm_ctrl_init_done) {
            dm_controller_init();
        }
        return;
    }
    if (bt_patch_state == 0) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s Because Cur patch idle , so control reset io %d",
                            "timed_QZV_Chip_Active", dm_state.dm_reset_line_level);
        // dm_reset_line_level holds the level to write next, so idle passes alternate: with 1
        // stored, this pass writes 1 and stores 0, and the next writes 0 and stores 1.
        const char *cmd = dm_state.dm_reset_line_level == 1 ? "rwrite /sys/class/sensor_i2c/bt 1"
                                                            : "rwrite /sys/class/sensor_i2c/bt 0";
        __android_log_print(ANDROID_LOG_ERROR, kTag, "%s %s", "timed_QZV_Chip_Active", cmd);
        platform_system(cmd);
        dm_state.dm_reset_line_level = dm_state.dm_reset_line_level == 1 ? 0 : 1;
    }
    dm_state.dm_chip_timer = sched_timer_add(DM_CHIP_TIMER_US, timed_QZV_Chip_Active, 0, nullptr);
}

extern "C" void dm_controller_init(void) {
    if (dm_state.dm_chip_timer != 0) {
        sched_timer_cancel(dm_state.dm_chip_timer, nullptr, nullptr);
        dm_state.dm_chip_timer = 0;
    }
    const uint8_t report = 1;
    dm_send_raw_command(0x0C5B, 1, &report);
    send_type_only(0x1005);
    auto *hb = static_cast<HostBufferSizeRecord *>(sched_zalloc(sizeof(HostBufferSizeRecord)));
    hb->type = 0x0C33;
    hb->acl_length = DM_HOST_ACL_LENGTH;
    hb->sco_length = DM_HOST_SCO_LENGTH;
    hb->acl_packets = DM_HOST_ACL_PACKETS;
    hb->sco_packets = DM_HOST_SCO_PACKETS;
    dm_hci_send(hb);
    send_type_only(0x1003);
    send_event_mask(DM_EVENT_MASK_LOW, DM_EVENT_MASK_HIGH);
    // Set once the commands are handed over, not when they are answered; dm_ready waits for
    // dm_buffer_size.
    dm_state.dm_ctrl_init_done = true;
}

// A new bring-up: the controller forgot its set-up, every command and every
// link, so the links are closed here as after a reset.
extern "C" void dm_controller_restart(void) {
    hci_release_acl_slots();
    dm_sync_reset_all();
    dm_acl_reset_all(0x16);
    // With dm_ctrl_init_done false again, the timer callback repeats the set-up once the patch
    // state is 2. dm_ready_reported is left alone, so no second register confirmation follows.
    dm_state.dm_ctrl_init_done = false;
    dm_state.dm_ready = false;
    dm_state.dm_hci_cmd_credits = 1;
    dm_free_command_lists();
    if (dm_state.dm_chip_timer == 0) {
        dm_state.dm_chip_timer = sched_timer_add(DM_CHIP_TIMER_US, timed_QZV_Chip_Active, 0, nullptr);
    }
}

extern "C" void dm_local_features(uint8_t status, const uint8_t f[8]) {
    if (status != 0) {
        return;
    }
    dm_state.role_switch_supported = (f[0] & 0x20) != 0;
    dm_state.encryption_supported = (f[0] & 0x04) != 0;
    dm_state.non_flushable_supported = (f[6] & 0x40) != 0;
    // The base 0x0038 is present whatever the features say. With f[0] = 0x03 and f[1] = 0x30 all
    // four additions apply and the result is 0xCCF8.
    uint16_t types = 0x0038;
    if (f[0] & 0x01) types |= 0x0C00;
    if (f[0] & 0x02) types |= 0xC000;
    if (f[1] & 0x10) types |= 0x0040;
    if (f[1] & 0x20) types |= 0x0080;
    dm_state.acl_packet_types = types;
    // Every masked bit must be set: f[6] = 0x51 lacks 0x08 and fails. The result decides whether
    // dm_set_bt_version_req accepts level 2.
    dm_state.dm_ctrl_ssp_capable = (f[6] & 0x59) == 0x59 && (f[5] & 0x06) == 0x06 && (f[7] & 0x03) == 0x03;
    dm_acl_local_features(f);
}

extern "C" void dm_buffer_size(uint8_t status, uint16_t acl_length, uint16_t acl_packets) {
    if (status != 0) {
        return;
    }
    // One link packet carries at most this much ACL payload.
    if (acl_length > HCI_ACL_PACKET_MAX) {
        acl_length = HCI_ACL_PACKET_MAX;
    }
    dm_state.dm_acl_buf_len = acl_length;
    dm_state.dm_acl_buf_num = acl_packets;
    dm_state.dm_ready = true;
    // The register confirmation goes out for the first good answer alone; after a restart
    // dm_acl_ready still runs, with 0 as its last argument.
    bool first = !dm_state.dm_ready_reported;
    if (first) {
        dm_state.dm_ready_reported = true;
        dm_send_register_cfm();
    }
    dm_acl_ready(acl_length, acl_packets, first ? 1 : 0);
}

extern "C" void dm_set_bt_version_req(uint8_t level) {
    // Level 0 asks for the level in force again; if that is 0 too, the request ends in the refusal
    // below.
    if (level == 0) {
        level = dm_state.dm_bt_version;
    }
    dm_state.dm_bt_version_req = level;
    if (level == 1) {
        send_event_mask(DM_EVENT_MASK_LOW, DM_EVENT_MASK_HIGH_20);
    } else if (level == 2 && dm_state.dm_ctrl_ssp_capable) {
        send_event_mask(DM_EVENT_MASK_LOW, DM_EVENT_MASK_HIGH);
    } else {
        dm_state.dm_bt_version_req = 0;
        answer_version(0x11);
    }
}

// Completes dm_set_bt_version_req: the requested level takes effect once the controller has
// accepted the mask, and a failure keeps the old one.
extern "C" void dm_event_mask_answered(uint8_t status) {
    if (status == 0) {
        dm_state.dm_bt_version = dm_state.dm_bt_version_req;
        dm_acl_set_bt_version(dm_state.dm_bt_version);
    }
    dm_state.dm_bt_version_req = 0;
    answer_version(status);
}
