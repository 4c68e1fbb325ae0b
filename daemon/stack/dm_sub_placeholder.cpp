// Stand-ins for the device manager's security and synchronous-link
// sub-managers until those layers exist; each section goes when its layer
// arrives.
#include <android/log.h>
#include <string.h>

#include "dm_acl.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "dm_sub.h"
#include "hci.h"
#include "hci_event.h"

namespace {

constexpr const char *kTag = "trelk";

void placeholder(const char *what) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s not built yet", what);
}

// Security modes 0 and 1 grant every access at once; the security manager
// proper decides by level, link and bonding.
void grant_access(const DM_SM_ACCESS_REQ_T *r) {
    auto *cfm = static_cast<DM_SM_ACCESS_CFM_T *>(sched_zalloc(sizeof(DM_SM_ACCESS_CFM_T)));
    cfm->type = DM_SM_ACCESS_CFM;
    cfm->phandle = r->queue;
    cfm->bd_addr = r->bd_addr;
    cfm->protocol_id = r->protocol_id;
    cfm->channel = r->channel;
    cfm->incoming = (uint8_t)r->incoming;
    cfm->status = 0;
    cfm->context = r->context;
    cfm->cid = r->cid;
    if (r->queue == SCHED_INVALID_QUEUE) {
        pfree(cfm);
        return;
    }
    sched_post(r->queue, DM_PRIM, cfm);
}

QueueId connectionless_queue = SCHED_INVALID_QUEUE;

}  // namespace

// ===========================================================================
// Security manager
// ===========================================================================

extern "C" void dm_sm_request(void *record) {
    switch (static_cast<Primitive *>(record)->type) {
    case DM_SM_ACCESS_REQ:
        grant_access(static_cast<DM_SM_ACCESS_REQ_T *>(record));
        return;
    case DM_SM_REGISTER_CL_QUEUE_REQ:
        connectionless_queue = static_cast<DM_U16_T *>(record)->value;
        return;
    default:
        placeholder("dm_sm_request");
        return;
    }
}
extern "C" void dm_sm_event(const void *) { placeholder("dm_sm_event"); }
extern "C" void dm_sm_command_complete(uint16_t opcode, uint8_t status, const void *, const void *record) {
    if (opcode == 0x0C20) {
        dm_acl_auth_enable_written(status, static_cast<const DM_U8_T *>(record)->value);
    }
}
extern "C" uint8_t dm_sm_outgoing_auth_level(uint32_t, uint32_t) { return 0; }
extern "C" uint8_t dm_sm_connect_retry(const BdAddr *, uint8_t) { return 0; }
extern "C" uint8_t dm_sm_mode_changing(void) { return 0; }
extern "C" void dm_sm_acl_up(const BdAddr *) {}
extern "C" void dm_sm_acl_gone(const BdAddr *) {}
extern "C" void dm_sm_command_failed(uint16_t, uint8_t, const void *) {}
extern "C" uint8_t dm_sm_take_delete_key(void) { return 0; }
extern "C" void dm_sm_deinit_all(void) { connectionless_queue = SCHED_INVALID_QUEUE; }

// ===========================================================================
// Synchronous links
// ===========================================================================

extern "C" void dm_sync_request(void *) { placeholder("dm_sync_request"); }
extern "C" void dm_sync_event(const void *) { placeholder("dm_sync_event"); }
extern "C" uint8_t dm_sync_is_sync_handle(uint16_t) { return 0; }
extern "C" void dm_sync_command_failed(uint16_t, uint8_t, const void *) {}
extern "C" void dm_sync_reset_all(void) {}
extern "C" void dm_sync_set_limit(uint8_t) {}
extern "C" void dm_sync_link_active(const BdAddr *) {}
