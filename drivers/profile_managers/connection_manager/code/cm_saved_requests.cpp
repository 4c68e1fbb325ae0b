// Removal of saved requests and indications from the application save queue.
#include "cm_saved_requests.h"

#include <string.h>

#include "l2cap_prim.h"
#include "rfcomm_prim.h"

namespace {

// Without an address nothing matches, so a caller that passes nullptr removes no request.
bool same_addr(const BdAddr &a, const BdAddr *b) { return b != nullptr && cmnBdAddrEq(&a, b); }

// The type picks the structure that msg is read as, so it must be the message's own type. Not
// every argument counts for each type: BNEP compares the address only, and the SDC requests ignore
// channel_or_psm. The tag is written only for the three searches that carry one.
bool request_matches(const void *msg, uint16_t type, uint16_t queue, const BdAddr *addr, uint16_t channel_or_psm,
                     uint8_t *tag) {
    switch (type) {
    case CM_CONNECT_REQ:
    case CM_CONNECT_EXT_REQ: {
        auto *r = static_cast<const CM_CONNECT_REQ_T *>(msg);
        return r->queue == queue && r->local_server_channel == channel_or_psm && same_addr(r->bd_addr, addr);
    }
    case CM_L2CA_CONNECT_REQ: {
        auto *r = static_cast<const CM_L2CA_CONNECT_REQ_T *>(msg);
        return r->queue == queue && r->remote_psm == channel_or_psm && same_addr(r->bd_addr, addr);
    }
    case CM_BNEP_CONNECT_REQ: {
        if (addr == nullptr) return false;
        // This request holds the address as three 16-bit words, so the wanted address is converted
        // to that form before the bytes are compared.
        uint16_t words[3];
        cmnBdAddrToWords(words, addr);
        return memcmp(static_cast<const CM_BNEP_CONNECT_REQ_T *>(msg)->rem_addr, words, sizeof words) == 0;
    }
    case CM_SDC_RFC_SEARCH_REQ:
    case CM_SDC_RFC_UUID128_SEARCH_REQ: {
        auto *r = static_cast<const CM_SDC_UUID_SEARCH_REQ_T *>(msg);
        return r->queue == queue && same_addr(r->bd_addr, addr);
    }
    case CM_SDC_OPEN_REQ: {
        auto *r = static_cast<const CM_QUEUE_ADDR_T *>(msg);
        return r->queue == queue && same_addr(r->bd_addr, addr);
    }
    case CM_SDC_SERVICE_SEARCH_REQ: {
        auto *r = static_cast<const CM_SDC_SERVICE_SEARCH_REQ_T *>(msg);
        return r->queue == queue && same_addr(r->bd_addr, addr);
    }
    case CM_SDC_SEARCH_REQ:
    case CM_SDC_UUID128_SEARCH_REQ:
    case CM_SDC_SEARCH_ATTR_REQ: {
        auto *r = static_cast<const CM_SDC_SEARCH_REQ_T *>(msg);
        if (r->queue != queue || !same_addr(r->bd_addr, addr)) return false;
        *tag = r->search_tag;
        return true;
    }
    default:
        return false;
    }
}

// The number 0xFF is never accepted, so an indication carrying it belongs to no device.
bool mux_of_device(const CmData *cm, uint8_t mux, const BdAddr *addr) {
    for (const CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.mux == mux && r.mux != 0xFF && cmnBdAddrEq(&r.bd_addr, addr)) return true;
    }
    return false;
}

// A connect or start indication names the device itself. The two later RFCOMM indications carry
// only a multiplexer, which is traced to the device through the connection records. Those records
// must therefore still be filled in: clearing one wipes both its multiplexer and its address.
bool indication_of_device(const CmData *cm, uint16_t event_class, const void *msg, const BdAddr *addr) {
    const uint16_t type = static_cast<const Primitive *>(msg)->type;
    if (event_class == L2CAP_PRIM && type == L2CA_CONNECT_IND) {
        return cmnBdAddrEq(&static_cast<const L2CA_CONNECT_IND_T *>(msg)->bd_addr, addr);
    }
    if (event_class != RFCOMM_PRIM) return false;
    if (type == RFC_START_IND) return cmnBdAddrEq(&static_cast<const RFC_START_IND_T *>(msg)->bd_addr, addr);
    if (type == RFC_PARNEG_IND) return mux_of_device(cm, static_cast<const RFC_PARNEG_IND_T *>(msg)->mux, addr);
    if (type == RFC_ESTABLISH_IND) return mux_of_device(cm, static_cast<const RFC_DLC_IND_T *>(msg)->mux, addr);
    return false;
}

}  // namespace

// Removes at most one request, the first that matches, even if the profile has saved the same one
// twice. The tag is 0xFF when nothing was removed or when the removed type carries none.
extern "C" bool cmRemoveSavedRequest(CmData *cm, uint16_t type, uint16_t queue, const BdAddr *addr,
                                     uint16_t channel_or_psm, uint8_t *tag) {
    uint8_t found_tag = 0xFF;
    bool removed = false;
    SaveQueueChunk *kept = nullptr;
    uint16_t event_class = 0;
    void *msg = nullptr;
    // The queue offers no removal from the middle, so it is emptied message by message and
    // everything that stays is saved into a new chain. A removed message is freed here, as nothing
    // else refers to it after the restore.
    while (cmnRestoreMessage(&cm->appGate.save_queue, &event_class, &msg)) {
        if (!removed && event_class == CM_PRIM && static_cast<Primitive *>(msg)->type == type) {
            uint8_t t = 0xFF;
            if (request_matches(msg, type, queue, addr, channel_or_psm, &t)) {
                removed = true;
                found_tag = t;
                cmFreeMessage(event_class, msg);
                continue;
            }
        }
        cmnSaveMessage(&kept, event_class, msg);
    }
    // The old queue is drained by now, so the new chain takes its place; without this step the
    // kept messages would be lost.
    cm->appGate.save_queue = kept;
    if (tag != nullptr) *tag = found_tag;
    return removed;
}

// Unlike cmRemoveSavedRequest, this drops every matching message, using the same drain and
// rebuild. Saved requests of the profiles are kept, because only L2CAP and RFCOMM indications can
// match. It has to run while the device's connection records still hold their multiplexers.
extern "C" void cmPurgeSavedIndications(CmData *cm, const BdAddr *addr) {
    SaveQueueChunk *kept = nullptr;
    uint16_t event_class = 0;
    void *msg = nullptr;
    while (cmnRestoreMessage(&cm->appGate.save_queue, &event_class, &msg)) {
        if (indication_of_device(cm, event_class, msg, addr)) {
            cmFreeMessage(event_class, msg);
        } else {
            cmnSaveMessage(&kept, event_class, msg);
        }
    }
    cm->appGate.save_queue = kept;
}
