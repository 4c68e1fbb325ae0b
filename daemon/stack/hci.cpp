// HCI layer: senders on the link channels, the receive dispatch, ACL
// reassembly and the event path to bring-up and the device manager.
#include "hci.h"

#include <android/log.h>
#include <string.h>

#include "bringup.h"
#include "btsnoop.h"
#include "cmn.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "hci_event.h"
#include "hfp_api.h"
#include "sco_hook.h"
#include "spp_api.h"
#include "startup.h"

namespace {

// Outgoing command, ACL and vendor packets are flat buffers handed to the H5 transmit queue
// through hci_link_send, while SCO goes straight to h5_send_sco. Incoming packets enter at
// hci_rx_dispatch, which checks them and routes them by channel. Connection events claim and free
// entries in acl_slots, and ACL fragments are joined in the slot whose handle matches, so data for
// a handle without a slot is dropped. Finished frames and unpacked events are posted to
// upper_queue, which hci_register_upper sets.
constexpr const char *kTag = "trelk";
constexpr uint8_t kReasonRemoteUserTerminated = 0x13;

HCI_ACL_SLOT_T acl_slots[MAX_NO_OF_ACL_CONNECTIONS];
QueueId upper_queue = SCHED_INVALID_QUEUE;

// Little-endian read that needs no alignment: bytes 2A 20 give 0x202A. The caller must have
// checked that two bytes are there.
uint16_t get_u16(const uint8_t *p) { return (uint16_t)(p[0] | p[1] << 8); }

HCI_ACL_SLOT_T *slot_of(uint16_t handle) {
    for (HCI_ACL_SLOT_T &s : acl_slots) {
        // Both sides are masked because the word from the air carries flags in its top four bits,
        // and the stored handle does too once a first fragment has been taken: 0x202A and 0x102A
        // both mean handle 0x02A.
        if (s.in_use && (s.handle & 0x0FFF) == (handle & 0x0FFF)) {
            return &s;
        }
    }
    return nullptr;
}

// Drops a half-built frame along with the slot. The chain must be freed before the reset, which
// clears the only pointer to it and marks the slot unused.
void free_slot(HCI_ACL_SLOT_T *s) {
    mblk_free_chain(s->frame);
    *s = HCI_ACL_SLOT_T{};
}

// Disconnect built here: {type, handle, address, reason} as the packer wants it.
struct DisconnectRecord {
    uint16_t type;
    uint16_t handle;
    BdAddr bd_addr;
    uint8_t reason;
};

void send_disconnect(uint16_t handle) {
    auto *r = static_cast<DisconnectRecord *>(sched_zalloc(sizeof(DisconnectRecord)));
    // Opcode of HCI Disconnect. The address field stays zero from sched_zalloc; the link is named
    // by its handle alone.
    r->type = 0x0406;
    r->handle = handle & 0x0FFF;
    r->reason = kReasonRemoteUserTerminated;
    dm_hci_send(r);
}

// Posts a copy of the data, so the receive record need not outlive the call. The receiver gets two
// allocations to free, the primitive and its data.
uint8_t post_vendor(uint16_t type, const uint8_t *data, uint32_t length, uint16_t event_class,
                    QueueId queue) {
    auto *prim = static_cast<HCI_VENDOR_PRIM_T *>(sched_zalloc(sizeof(HCI_VENDOR_PRIM_T)));
    prim->type = type;
    prim->data = static_cast<uint8_t *>(sched_alloc(length));
    memcpy(prim->data, data, length);
    prim->length = length;
    sched_post(queue, event_class, prim);
    return TRUE;
}

// Expects an event with status 0. A refused link gets a disconnect request and no slot, so ACL
// data that still arrives on it is ignored; the event itself is still passed up by HandleHciEvent.
void on_connection_complete(const HCI_EV_CONN_COMPLETE_T *ev) {
    if (get_reboot() == TRELK_RESTART_BT_CLOSED) {
        __android_log_print(ANDROID_LOG_ERROR, kTag,
                            "%s error: bt closed state get connection complete,disconnect it",
                            "HandleHciEvent");
        send_disconnect(ev->handle);
        return;
    }
    if (hfp_IsConnected()) {
        BdAddr current = {};
        get_current_addr(&current);
        // While hands-free is connected, a new link is accepted only from the current device or
        // from the address SPP is connected to.
        if (!cmnBdAddrEq(&ev->bd_addr, &current) && !cmnBdAddrEq(&ev->bd_addr, &spp_connected_addr)) {
            __android_log_print(ANDROID_LOG_ERROR, kTag,
                                "%s error: because cur addr(%04X:%02X:%06X) != already addr(%04X:%02X:%06X), so disconnect",
                                "HandleHciEvent", ev->bd_addr.nap, ev->bd_addr.uap, ev->bd_addr.lap,
                                current.nap, current.uap, current.lap);
            send_disconnect(ev->handle);
            return;
        }
    }
    for (HCI_ACL_SLOT_T &s : acl_slots) {
        if (!s.in_use) {
            // Cleared first so that no expected length or frame pointer from an earlier link
            // carries over into reassembly.
            s = HCI_ACL_SLOT_T{};
            s.in_use = 1;
            s.handle = ev->handle;
            return;
        }
    }
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "%s error: createHciAclInstanceData > MAX_NO_OF_ACL_CONNECTIONS", "HandleHciEvent");
}

}  // namespace

extern "C" uint8_t hci_link_send(uint32_t channel, uint32_t reliable, uint8_t *data, uint32_t length) {
    auto *msg = static_cast<H5_MSG_T *>(sched_zalloc(sizeof(H5_MSG_T)));
    msg->data = data;
    msg->length = length;
    auto *rec = static_cast<HCI_LINK_TX_T *>(sched_zalloc(sizeof(HCI_LINK_TX_T)));
    rec->msg = msg;
    // Packs both values into one byte, channel in bits 0 to 3 and reliability in bits 4 to 6:
    // channel 13 with reliable 1 gives 0x1D.
    rec->chan_rel = (uint8_t)((channel & 0x0F) | ((reliable & 0x07) << 4));
    h5_queue_tx(rec);
    return TRUE;
}

extern "C" uint8_t hci_send_command(uint8_t *packet, uint32_t length) {
    // The snoop copy is taken before sending, since the link owns the buffer once it is queued.
    save_snoop(1, packet, length, SNOOP_DIR_TO_CONTROLLER);
    return hci_link_send(H5_CHAN_HCI_CMD, 1, packet, length);
}

extern "C" uint8_t hci_send_raw_command(uint16_t opcode, uint8_t length, const uint8_t *parameters) {
    auto *packet = static_cast<uint8_t *>(sched_alloc(3u + length));
    packet[0] = (uint8_t)opcode;
    packet[1] = (uint8_t)(opcode >> 8);
    packet[2] = length;
    // The guard lets a command without parameters pass a null pointer.
    if (length > 0) {
        memcpy(packet + 3, parameters, length);
    }
    return hci_send_command(packet, 3u + length);
}

extern "C" uint8_t hci_send_acl(uint8_t *packet, uint32_t length) {
    save_snoop(2, packet, length, SNOOP_DIR_TO_CONTROLLER);
    return hci_link_send(H5_CHAN_ACL, 1, packet, length);
}

extern "C" uint8_t hci_send_sco(uint8_t *packet) {
    h5_send_sco(packet);
    return TRUE;
}

extern "C" uint8_t hci_send_vendor(uint8_t *message, uint32_t length) {
    return hci_link_send(H5_CHAN_VENDOR_13, 1, message, length);
}

extern "C" uint8_t hci_send_dm_command(void *primitive) {
    // The maximum is 3 header bytes plus 255 parameter bytes, so the one-byte length in packet[2]
    // cannot describe more than the buffer holds.
    auto *packet = static_cast<uint8_t *>(sched_zalloc(HCI_COMMAND_PACKET_MAX));
    if (!hci_pack_command(primitive, packet)) {
        pfree(packet);
        return HCI_SEND_FAILED;
    }
    hci_send_command(packet, 3u + packet[2]);
    return 0;
}

extern "C" uint8_t hci_send_acl_frame(uint16_t handle_flags, uint16_t length, MBLK_T *frame) {
    uint32_t total = 4u + length;
    auto *packet = static_cast<uint8_t *>(sched_alloc(total));
    packet[0] = (uint8_t)handle_flags;
    packet[1] = (uint8_t)(handle_flags >> 8);
    packet[2] = (uint8_t)length;
    packet[3] = (uint8_t)(length >> 8);
    // The chain is flattened behind the 4-byte ACL header. If it holds fewer bytes than length
    // claims, nothing is sent and the buffer, still owned here, is freed.
    if (mblk_copy_out(frame, 0, packet + 4, length) < length) {
        pfree(packet);
        return HCI_SEND_FAILED;
    }
    hci_send_acl(packet, total);
    return 0;
}

// Until this runs, HandleHciEvent keeps the slots up to date but frees events instead of posting
// them. Pending frames are not freed here; hci_release_acl_slots does that.
extern "C" void hci_register_upper(QueueId queue) {
    for (HCI_ACL_SLOT_T &s : acl_slots) {
        s.in_use = 0;
        s.frame = nullptr;
    }
    upper_queue = queue;
}

extern "C" void hci_release_acl_slots(void) {
    for (HCI_ACL_SLOT_T &s : acl_slots) {
        free_slot(&s);
    }
}

extern "C" HCI_ACL_SLOT_T *hci_acl_slots(void) { return acl_slots; }

// Only requests the disconnects. Each slot stays in use until its Disconnection Complete event
// with status 0 reaches HandleHciEvent.
extern "C" void hciDisconnectAllConnection(void) {
    for (HCI_ACL_SLOT_T &s : acl_slots) {
        if (s.in_use) {
            __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s  disconnect handle(0x%04x)",
                                "hciDisconnectAllConnection", s.handle & 0x0FFF);
            send_disconnect(s.handle);
        }
    }
}

extern "C" void hci_acl_receive(const uint8_t *packet, uint32_t length) {
    if (length < 4) {
        return;
    }
    uint16_t handle_word = get_u16(packet);
    uint32_t data_len = get_u16(packet + 2);
    // The header's length is capped at what really arrived, so the copies below stay inside the
    // packet.
    if (data_len > length - 4) {
        data_len = length - 4;
    }
    const uint8_t *data = packet + 4;
    HCI_ACL_SLOT_T *s = slot_of(handle_word);
    if (s == nullptr) {
        return;
    }
    // Boundary flags 2 mark the first fragment of an L2CAP frame; other values are taken as
    // continuations.
    if (((handle_word >> 12) & 0x3) == 2) {
        // A new start discards an unfinished frame. This comes before the early returns, so after
        // a rejected start the continuations find no frame and are dropped too.
        mblk_free_chain(s->frame);
        s->frame = nullptr;
        s->received = 0;
        if (data_len < 4) {
            return;
        }
        uint16_t expected = get_u16(data);
        // A frame larger than any local MTU cannot be meant for us, and a
        // peer length near 65535 would overflow the block length.
        if (expected > HCI_L2CAP_MTU_MAX) {
            return;
        }
        s->expected = expected;
        s->frame = mblk_alloc((uint16_t)(expected + 4));
        // The block holds the 4-byte L2CAP header plus the payload, while received counts payload
        // only. With expected 100 and a first fragment of 27 bytes, the block is 104 bytes and
        // received becomes 23. The check for 4 bytes above keeps this subtraction from wrapping.
        uint32_t copied = data_len < expected + 4u ? data_len : expected + 4u;
        memcpy(mblk_data_ptr(s->frame), data, copied);
        s->received = (uint16_t)(copied - 4);
        s->handle = handle_word;
    } else {
        if (s->frame == nullptr) {
            return;
        }
        // Bytes beyond the announced length are cut off: with 23 of 100 received, a fragment of 80
        // bytes adds only 77. received never exceeds expected, so room cannot wrap.
        uint32_t room = (uint32_t)s->expected - s->received;
        uint32_t copied = data_len < room ? data_len : room;
        memcpy(mblk_data_ptr(s->frame) + 4 + s->received, data, copied);
        s->received = (uint16_t)(s->received + copied);
    }
    // Also true at once for a frame with an empty payload, which goes up as its bare header.
    if (s->received >= s->expected) {
        auto *up = static_cast<HCI_ACL_FRAME_T *>(sched_zalloc(sizeof(HCI_ACL_FRAME_T)));
        up->handle_flags = (uint16_t)((s->handle & 0x0FFF) | 0x2000);
        up->frame = s->frame;
        // The frame now belongs to the receiver; clearing the pointer keeps the next start
        // fragment or a disconnect from freeing it again.
        s->frame = nullptr;
        s->received = 0;
        sched_post(upper_queue, HCI_ACL_CLASS, up);
    }
}

extern "C" void HandleHciEvent(HCI_RX_RECORD_T *record) {
    void *ev = hci_event_unpack(record->data, record->length);
    auto *h = static_cast<HCI_EV_HEADER_T *>(ev);
    if (h->event_code == HCI_EV_DISCONNECTION_COMPLETE) {
        auto *d = static_cast<HCI_EV_DISCONNECT_COMPLETE_T *>(ev);
        if (d->status == 0) {
            if (HCI_ACL_SLOT_T *s = slot_of(d->handle)) {
                // Freed before the event is posted, so the slot is already available when the
                // upper layer learns of the disconnect.
                free_slot(s);
            }
        }
    } else if (h->event_code == HCI_EV_CONNECTION_COMPLETE) {
        auto *c = static_cast<HCI_EV_CONN_COMPLETE_T *>(ev);
        if (c->status == 0) {
            on_connection_complete(c);
        }
    }
    // With no receiver registered, the record and its blocks have to be freed here.
    if (upper_queue == SCHED_INVALID_QUEUE) {
        hci_event_free(ev);
        return;
    }
    sched_post(upper_queue, HCI_EVENT_CLASS, ev);
}

extern "C" void hci_rx_dispatch(HCI_RX_RECORD_T *record, uint32_t channel) {
    if (record == nullptr || record->length == 0) {
        return;
    }
    const uint8_t *p = record->data;
    const uint32_t len = record->length;
    switch (channel) {
    case H5_CHAN_ACL:
        save_snoop(2, p, len, SNOOP_DIR_FROM_CONTROLLER);
        hci_acl_receive(p, len);
        break;
    case H5_CHAN_SCO:
        // The hook copies as many bytes as the length byte says.
        if (len < 3 || 3u + p[2] > len) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: sco length %u > %u", "hci_rx_dispatch",
                                len >= 3 ? 3u + p[2] : 3u, len);
            break;
        }
        hci_call_event_tap(p);
        break;
    case H5_CHAN_HCI_EVT:
        save_snoop(4, p, len, SNOOP_DIR_FROM_CONTROLLER);
        onHciEvt(p, len);
        HandleHciEvent(record);
        break;
    case H5_CHAN_VENDOR_8: {
        // The size is a count of 16-bit words at byte 2. A count of 6 in a 14-byte record forwards
        // 12 bytes; a count of 0 is dropped silently. Doubling in 32 bits cannot overflow.
        uint32_t words = len >= 4 ? get_u16(p + 2) : 0;
        if (words != 0 && words * 2 <= len) {
            post_vendor(0x8000, p, words * 2, HCI_VENDOR_CLASS, CM_QUEUE);
        } else if (words != 0) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: vendor length %u > %u",
                                "hci_rx_dispatch", words * 2, len);
        }
        break;
    }
    case H5_CHAN_VENDOR_9:
        // No task takes controller vendor data: dropped.
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s vendor data (%u bytes) dropped",
                            "hci_rx_dispatch", len);
        break;
    case H5_CHAN_VENDOR_13: {
        // Same check as for channel 8, but here the word count sits at byte 0 and the data goes
        // out under the pass-through class.
        uint32_t words = len >= 2 ? get_u16(p) : 0;
        if (words != 0 && words * 2 <= len) {
            post_vendor(0x8000, p, words * 2, HCI_PASSTHROUGH_CLASS, CM_QUEUE);
        } else if (words != 0) {
            __android_log_print(ANDROID_LOG_ERROR, kTag, "%s error: vendor length %u > %u",
                                "hci_rx_dispatch", words * 2, len);
        }
        break;
    }
    default:
        sched_panic(7);
    }
}
