// Entry of received ACL frames into L2CAP: the link by handle, then the
// link machine; alone in its file so tests of the layers below can take
// frames themselves.
#include <android/log.h>

#include "dm_acl.h"
#include "hci.h"
#include "l2cap_core.h"

namespace {

constexpr const char *kTag = "trelk";
constexpr uint16_t kBoundaryContinue = 0x1000;
constexpr uint16_t kBroadcastFlags = 0xC000;

}  // namespace

extern "C" void l2cap_receive_acl(void *record) {
    auto *f = static_cast<HCI_ACL_FRAME_T *>(record);
    MBLK_T *chain = f->frame;
    uint16_t flags = f->handle_flags;
    pfree(f);
    L2capLink *link = l2cap_link_by_handle(flags & 0x0FFF);
    if (link == nullptr) {
        mblk_free_chain(chain);
        return;
    }
    if (l2cap_core.host_flow && link->received < 0xFF) {
        link->received++;
    }
    if ((flags & 0x3000) == kBoundaryContinue) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag,
                            "%s error: (hci_flags & HCI_PKT_BOUNDARY_FLAG_CONT) != 0", "CH_Data_Ind");
        mblk_free_chain(chain);
        return;
    }
    l2cap_link_event(link, (flags & kBroadcastFlags) ? LE_BROADCAST_DATA : LE_DATA, chain);
}
