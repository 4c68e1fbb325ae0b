// HCI relay task: the connection manager's pass-through and vendor messages.
#include <android/log.h>
#include <string.h>

#include "dm_lib.h"
#include "hci.h"
#include "tasks.h"

namespace {

// Passes messages between the connection manager and the HCI layer, one per handler call.
// Pass-through data is sent down by hci_send_vendor, and vendor data is rewrapped and posted to
// the connection manager's queue. A message is a wrapper plus a separate data buffer, so each path
// has to settle who owns the buffer before the wrapper is freed.
constexpr const char *kTag = "trelk";

void free_message(uint16_t, void *payload) {
    auto *prim = static_cast<HCI_VENDOR_PRIM_T *>(payload);
    // The data pointer is followed only for type 0, the same test the handler applies.
    if (prim != nullptr && prim->type == 0) {
        pfree(prim->data);
    }
    pfree(payload);
}

}  // namespace

// The event class decides how deep the free goes, so it must be the class the message was posted
// with.
extern "C" void hci_free_upstream_message(uint16_t event_class, void *payload) {
    switch (event_class) {
    case DM_PRIM:
        dm_free_up_prim(payload);
        return;
    case L2CAP_PRIM:
        l2ca_free_prim(payload);
        return;
    case HCI_VENDOR_DATA_CLASS:
    case HCI_VENDOR_CLASS:
    case HCI_PASSTHROUGH_CLASS:
        if (payload != nullptr) {
            pfree(static_cast<HCI_VENDOR_PRIM_T *>(payload)->data);
        }
        pfree(payload);
        return;
    default:
        pfree(payload);
        return;
    }
}

extern "C" void hci_relay_init(void **) {}

extern "C" void hci_relay_handler(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    if (!sched_fetch(HCI_RELAY_QUEUE, &event_class, &payload) || payload == nullptr) {
        return;
    }
    auto *prim = static_cast<HCI_VENDOR_PRIM_T *>(payload);
    if (prim->type == 0 && prim->data != nullptr) {
        if (event_class == HCI_PASSTHROUGH_CLASS) {
            const uint8_t *d = prim->data;
            // Bytes 2 and 3 hold a 15-bit count of 16-bit words; the top bit is masked off. With 5
            // and 0x81 this is (5 + 256) * 2 = 522 bytes.
            uint32_t length = ((uint32_t)d[2] + 256u * (d[3] & 0x7Fu)) * 2u;
            // A zero length in the message sets no limit.
            if (prim->length != 0 && length > prim->length) {
                length = prim->length;
            }
            hci_send_vendor(prim->data, length);
        } else if (event_class == HCI_VENDOR_CLASS) {
            // The buffer moves to a new wrapper, so only the old wrapper is freed at the end.
            auto *up = static_cast<HCI_VENDOR_PRIM_T *>(sched_zalloc(sizeof(HCI_VENDOR_PRIM_T)));
            up->type = 0x8000;
            up->data = prim->data;
            up->length = prim->length;
            sched_post(CM_QUEUE, HCI_VENDOR_CLASS, up);
        } else {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: class %u dropped", "hci_relay_handler",
                                event_class);
            pfree(prim->data);
        }
    }
    pfree(prim);
}

extern "C" void hci_relay_deinit(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(HCI_RELAY_QUEUE, &event_class, &payload)) {
        free_message(event_class, payload);
    }
}
