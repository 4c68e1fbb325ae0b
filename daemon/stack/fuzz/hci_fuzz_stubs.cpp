// What the HCI receive code calls around it, reduced for fuzzing: memory is
// malloc, posts free what they carry, sends are dropped.
#include <stdlib.h>
#include <string.h>

#include <stdexcept>

#include "cmn.h"
#include "h5_link.h"
#include "hci.h"
#include "hci_event.h"
#include "scheduler.h"

// Stands in for the allocator, scheduler and senders around the HCI receive code, releasing
// handed-over buffers at once so that nothing queues up. The queue numbers must stay distinct,
// because sched_post picks how to free a payload by queue and class.
uint16_t DM_QUEUE = 0, CM_QUEUE = 1, DM_HCI_UP_QUEUE = 2, HCI_RELAY_QUEUE = 3;
unsigned fuzz_frames_delivered = 0;

extern "C" {
void *sched_alloc(uint32_t size) {
    // A zero size still yields a real block, and failure aborts, so callers never see null.
    void *p = malloc(size != 0 ? size : 1);
    if (p == nullptr) abort();
    return p;
}
void *sched_zalloc(uint32_t size) {
    void *p = sched_alloc(size);
    memset(p, 0, size != 0 ? size : 1);
    return p;
}
void pfree(void *p) { free(p); }
void sched_panic(uint32_t) { abort(); }
uint32_t sched_post(QueueId queue, uint16_t event_class, void *payload) {
    if (queue == DM_HCI_UP_QUEUE && event_class == HCI_ACL_CLASS) {
        auto *f = static_cast<HCI_ACL_FRAME_T *>(payload);
        fuzz_frames_delivered++;
        mblk_free_chain(f->frame);
        pfree(f);
    } else if (queue == DM_HCI_UP_QUEUE) {
        hci_event_free(payload);
    } else {
        // Any other queue is taken to carry a vendor primitive, whose data is a separate
        // allocation and goes first.
        auto *v = static_cast<HCI_VENDOR_PRIM_T *>(payload);
        pfree(v->data);
        pfree(v);
    }
    return 1;
}
void save_snoop(uint8_t, const uint8_t *, uint32_t, uint8_t) {}
void onHciEvt(const uint8_t *, uint32_t) {}
void h5_queue_tx(HCI_LINK_TX_T *r) {
    // Freed from the inside out, since each pointer is reached through the next block.
    pfree(r->msg->data);
    pfree(r->msg);
    pfree(r);
}
void h5_send_sco(uint8_t *p) { pfree(p); }
uint8_t hci_call_event_tap(const uint8_t *) { return 0; }
uint8_t dm_hci_send(void *record) {
    pfree(record);
    return 1;
}
uint8_t get_reboot(void) { return 0; }
void get_current_addr(BdAddr *out) { memset(out, 0, sizeof *out); }
// Connected, so the abort-on-status-0x0B path is not taken.
uint8_t hfp_IsConnected(void) { return 1; }
BdAddr spp_connected_addr = {};
// Throwing keeps the caller from carrying on as if the exit had returned.
void trelk_exit_process(const char *function) { throw std::runtime_error(function); }
}
