// Stand-in for L2CAP's receive entry until L2CAP exists: frames are dropped.
#include "hci.h"

extern "C" void l2cap_receive_acl(void *record) {
    auto *f = static_cast<HCI_ACL_FRAME_T *>(record);
    mblk_free_chain(f->frame);
    pfree(f);
}
