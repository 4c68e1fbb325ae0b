// Stand-ins for the device manager's sub-managers (ACL links, security,
// synchronous links) and L2CAP's receive entry until those layers exist. The
// ACL part keeps just a handle-to-address table from the link events so
// that commands addressed by device reach the controller; each section goes
// when its layer arrives.
#include <android/log.h>
#include <string.h>

#include "dm_core.h"
#include "dm_lib.h"
#include "dm_sub.h"
#include "hci.h"
#include "hci_event.h"

namespace {

constexpr const char *kTag = "trelk";

struct AclLink {
    bool used;
    uint16_t handle;
    BdAddr addr;
};
AclLink links[MAX_NO_OF_ACL_CONNECTIONS];

void placeholder(const char *what) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s not built yet", what);
}

}  // namespace

// ===========================================================================
// ACL manager
// ===========================================================================

extern "C" void dm_acl_reset_all(uint8_t) { memset(links, 0, sizeof links); }
extern "C" void dm_acl_deinit_all(void) { memset(links, 0, sizeof links); }

extern "C" uint8_t dm_acl_handle_of(const BdAddr *addr, uint16_t *handle) {
    for (const AclLink &l : links) {
        if (l.used && bd_addr_eq(&l.addr, addr)) {
            *handle = l.handle;
            return 1;
        }
    }
    return 0;
}

extern "C" uint8_t dm_acl_addr_of(uint16_t handle, BdAddr *addr) {
    for (const AclLink &l : links) {
        if (l.used && l.handle == (handle & 0x0FFF)) {
            *addr = l.addr;
            return 1;
        }
    }
    bd_addr_zero(addr);
    return 0;
}

extern "C" void dm_acl_traffic(uint16_t) {}
extern "C" void dm_acl_cache_fill_remote_name(void *) {}
extern "C" void dm_acl_cache_update(const BdAddr *, uint8_t, uint8_t, uint16_t) {}
extern "C" void dm_acl_cache_update_clock(const BdAddr *, uint16_t) {}

extern "C" uint8_t dm_acl_link_policy_request(void *record) {
    // Until the ACL manager keeps link modes, mode requests go out plainly.
    uint16_t type = static_cast<Primitive *>(record)->type;
    if (type == 0x080B) {
        return dm_hci_send(record);
    }
    if (type == 0x080D) {
        placeholder("dm_acl_link_policy_request");
        return 0;
    }
    return dm_hci_send_by_addr(record);
}

extern "C" void dm_acl_request(void *) { placeholder("dm_acl_request"); }

extern "C" uint8_t dm_acl_event(const void *event) {
    const auto *h = static_cast<const HCI_EV_HEADER_T *>(event);
    if (h->event_code == HCI_EV_CONNECTION_COMPLETE) {
        const auto *c = static_cast<const HCI_EV_CONN_COMPLETE_T *>(event);
        if (c->status != 0) {
            return 0;
        }
        for (AclLink &l : links) {
            if (!l.used) {
                l = {true, (uint16_t)(c->handle & 0x0FFF), c->bd_addr};
                break;
            }
        }
    } else if (h->event_code == HCI_EV_DISCONNECTION_COMPLETE) {
        const auto *d = static_cast<const HCI_EV_DISCONNECT_COMPLETE_T *>(event);
        for (AclLink &l : links) {
            if (d->status == 0 && l.used && l.handle == (d->handle & 0x0FFF)) {
                l = {};
            }
        }
    }
    return 0;
}

extern "C" void dm_acl_command_failed(uint16_t opcode, uint8_t status, const void *record) {
    if (opcode >= 0x0803 && opcode <= 0x0806) {
        dm_answer_failed(record, status);
    }
}

extern "C" uint8_t dm_acl_is_connecting(const BdAddr *) { return 0; }
extern "C" void dm_acl_flow_control_changed(uint8_t) {}

extern "C" void dm_acl_completed_packets(void *event) {
    auto *ev = static_cast<HCI_EV_NUM_COMPLETED_PACKETS_T *>(event);
    for (auto *&b : ev->pairs) {
        pfree(b);
        b = nullptr;
    }
}

extern "C" void dm_acl_ready(uint16_t acl_length, uint16_t acl_packets, uint8_t first) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s acl %u x %u first %u (ACL manager not built yet)",
                        "dm_acl_ready", acl_length, acl_packets, first);
}

extern "C" void dm_acl_local_features(const uint8_t *) {}
extern "C" void dm_acl_set_bt_version(uint8_t) {}

// ===========================================================================
// Security manager
// ===========================================================================

extern "C" void dm_sm_request(void *) { placeholder("dm_sm_request"); }
extern "C" void dm_sm_event(const void *) { placeholder("dm_sm_event"); }
extern "C" void dm_sm_command_complete(uint16_t, uint8_t, const void *, const void *) {}
extern "C" void dm_sm_command_failed(uint16_t, uint8_t, const void *) {}
extern "C" uint8_t dm_sm_take_delete_key(void) { return 0; }
extern "C" void dm_sm_deinit_all(void) {}

// ===========================================================================
// Synchronous links
// ===========================================================================

extern "C" void dm_sync_request(void *) { placeholder("dm_sync_request"); }
extern "C" void dm_sync_event(const void *) { placeholder("dm_sync_event"); }
extern "C" uint8_t dm_sync_is_sync_handle(uint16_t) { return 0; }
extern "C" void dm_sync_command_failed(uint16_t, uint8_t, const void *) {}
extern "C" void dm_sync_reset_all(void) {}
extern "C" void dm_sync_set_limit(uint8_t) {}
