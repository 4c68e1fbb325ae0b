// RFCOMM connection records of the connection manager: setting up and
// clearing, the lookups, and the multiplexer and DLC closes.
#include <string.h>

#include "cm_dm_side.h"
#include "cm_policy.h"
#include "cm_rfc.h"
#include "cm_sco.h"
#include "cm_rfc_data.h"
#include "rfc_if.h"
#include "sco_hook.h"

namespace {

// Returns the lowest matching index. The predicates are lambdas without captures, so that they
// convert to a plain function pointer; what they compare against is passed through a and b, whose
// meaning is up to each caller.
uint8_t find(const CmData *cm, bool (*matches)(const CmRfcConnection &, uint8_t, uint8_t), uint8_t a, uint8_t b) {
    for (uint8_t i = 0; i < CM_RFC_RECORDS; i++) {
        if (matches(cm->rfcVar.connectionVar[i], a, b)) return i;
    }
    return CM_RFC_NOT_FOUND;
}

}  // namespace

// An index outside the table gives nullptr, so callers can pass on a lookup result and test only
// the pointer.
extern "C" CmRfcConnection *cmRfcRecord(CmData *cm, uint8_t index) {
    return index < CM_RFC_RECORDS ? &cm->rfcVar.connectionVar[index] : nullptr;
}

// The record must lie inside connectionVar, since the index is a pointer difference. It is the
// inverse of cmRfcRecord.
extern "C" uint8_t cmRfcIndexOf(const CmData *cm, const CmRfcConnection *r) {
    if (r == nullptr) return CM_RFC_NOT_FOUND;
    return static_cast<uint8_t>(r - cm->rfcVar.connectionVar);
}

// Returns the record to the free state and releases what it owns: timer, event tap, candidate
// list, held messages and receive ring. The SCO slot is only zeroed, so cmRfcFreeScoSlot has to
// run before this. The queue is left as it was.
extern "C" void cmRfcClearRecord(CmData *cm, CmRfcConnection *r) {
    // A timer left running would later fire on whatever record took the slot.
    if (r->accept_timer != 0) {
        sched_timer_cancel(r->accept_timer, nullptr, nullptr);
        r->accept_timer = 0;
    }
    r->accept_timer_armed = 0;
    r->server_channel = CM_RFC_NO_CHANNEL;
    r->remote_server_channel = CM_RFC_NO_CHANNEL;
    if (r->sco_handle != 0xFFFF) {
        // The tap is found by its handle, so it is removed before the handle is overwritten.
        hci_clear_event_tap(r->sco_handle);
        r->sco_handle = 0xFFFF;
    }
    r->mux = CM_RFC_NO_MUX;
    r->state = idle_s;
    r->current_mode = 0;
    r->wanted_mode = 0;
    r->frame_size = 0;
    r->portneg_wanted = 0;
    r->sco_slot = 0;
    r->class_of_device = 0;
    EscoCandidateListFree(&r->esco);
    cmnBdAddrZero(&r->bd_addr);
    if (r->held_data_req != nullptr) {
        cmFreeMessage(CM_PRIM, r->held_data_req);
        r->held_data_req = nullptr;
    }
    cmRfcDataDropQueued(r);
    // Every slot is visited, not just those between ring_read and ring_write, and emptied so that
    // no freed indication can be reached through the ring again.
    for (RFC_DATAREAD_IND_T *&slot : r->ring) {
        rfc_free_prim(slot);
        slot = nullptr;
    }
    r->ring_read = 0;
    r->ring_write = 0;
    rfc_free_prim(r->held_control_ind);
    r->held_control_ind = nullptr;
    (void)cm;
}

// Fills a record found free. State, multiplexer, SCO handle and timer are not written here, so the
// record must have been cleared before, and the caller sets the state and multiplexer it needs.
extern "C" void cmRfcSetUpRecord(CmData *cm, CmRfcConnection *r, uint16_t queue, uint8_t server_channel,
                                 uint8_t remote_channel, const BdAddr *addr, uint16_t max_frame_size_plus_one) {
    r->queue = queue;
    r->server_channel = server_channel;
    r->remote_server_channel = remote_channel;
    if (addr != nullptr) {
        r->bd_addr = *addr;
    } else {
        cmnBdAddrZero(&r->bd_addr);
    }
    r->max_frame_size = max_frame_size_plus_one;
    r->sniff = cm->dmVar.default_sniff;
    r->park = cm->dmVar.default_park;
    r->link_settings_tail[0] = 0;
    r->link_settings_tail[1] = 0xFF;
    r->profile_ready = 1;
    r->rx_flow_on = 1;
    r->tx_allowed = 1;
    r->credits_owed = 0;
    r->ring_read = 0;
    r->ring_write = 0;
}

// The server channel alone decides whether a record is free. A record just taken must get its
// channel before the next search, or it would be handed out twice.
extern "C" uint8_t cmRfcFindFree(const CmData *cm) {
    return find(cm, [](const CmRfcConnection &r, uint8_t, uint8_t) { return r.server_channel == CM_RFC_NO_CHANNEL; },
                0, 0);
}

extern "C" uint8_t cmRfcFindByChannelMux(const CmData *cm, uint8_t server_channel, uint8_t mux) {
    return find(
        cm, [](const CmRfcConnection &r, uint8_t ch, uint8_t m) { return r.server_channel == ch && r.mux == m; },
        server_channel, mux);
}

// A listening record has no multiplexer yet and carries CM_RFC_LISTENING_MUX in its place, so the
// ordinary channel and multiplexer lookup finds it.
extern "C" uint8_t cmRfcFindListening(const CmData *cm, uint8_t server_channel) {
    return cmRfcFindByChannelMux(cm, server_channel, CM_RFC_LISTENING_MUX);
}

// Free records are not excluded, so CM_RFC_NO_MUX would match one of them. Pass the number of an
// actual multiplexer.
extern "C" uint8_t cmRfcFindByMux(const CmData *cm, uint8_t mux) {
    return find(cm, [](const CmRfcConnection &r, uint8_t m, uint8_t) { return r.mux == m; }, mux, 0);
}

// Numbers below CM_RFC_LISTENING_MUX are taken as real multiplexers, so a record that only listens
// on the channel is passed over.
extern "C" uint8_t cmRfcFindLiveMuxOnChannel(const CmData *cm, uint8_t server_channel) {
    return find(
        cm,
        [](const CmRfcConnection &r, uint8_t ch, uint8_t) {
            return r.server_channel == ch && r.mux < CM_RFC_LISTENING_MUX;
        },
        server_channel, 0);
}

extern "C" uint8_t cmRfcFindCancelTimer(const CmData *cm, uint8_t server_channel) {
    return find(
        cm,
        [](const CmRfcConnection &r, uint8_t ch, uint8_t) {
            return r.server_channel == ch && r.state == cancelTimer_s;
        },
        server_channel, 0);
}

// The answer is inverted: 1 means that the search found no such record, which is also the case
// when nothing uses the multiplexer.
extern "C" uint8_t cmRfcNoAcceptFinalOnMux(const CmData *cm, uint8_t mux) {
    return find(
               cm,
               [](const CmRfcConnection &r, uint8_t m, uint8_t) {
                   return r.server_channel != CM_RFC_NO_CHANNEL && r.mux == m && r.state == connectAcceptFinal_s;
               },
               mux, 0) == CM_RFC_NOT_FOUND;
}

// With records on multiplexer 2 for channels 3 and 5, asking for multiplexer 2 and channel 3 gives
// 0 because of channel 5. It gives 1 once that record is gone, and also when no record uses the
// multiplexer at all.
extern "C" uint8_t cmRfcMuxOnlyOnChannel(const CmData *cm, uint8_t mux, uint8_t server_channel) {
    return find(
               cm,
               [](const CmRfcConnection &r, uint8_t m, uint8_t ch) {
                   return r.server_channel != CM_RFC_NO_CHANNEL && r.mux == m && r.server_channel != ch;
               },
               mux, server_channel) == CM_RFC_NOT_FOUND;
}

// Looks through the RFCOMM, L2CAP and BNEP tables, since all three share the device's link.
// Records still connecting or already releasing do not count, so a record in release_s can ask
// about the others.
extern "C" uint8_t cmRfcDeviceHasConnection(const CmData *cm, const BdAddr *addr) {
    for (const CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.state == connected_s && cmnBdAddrEq(&r.bd_addr, addr)) return 1;
    }
    for (const CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (r.state == l2capConnected_s && cmnBdAddrEq(&r.bd_addr, addr)) return 1;
    }
    for (const CmBnepConnection &r : cm->bnepVar.connectVar) {
        if (r.state == bnepConnected_s && cmnBdAddrEq(&r.bd_addr, addr)) return 1;
    }
    return 0;
}

// The slot number is zeroed along with the release, so that a second call for the record does not
// give back a slot that may by then belong to another.
extern "C" void cmRfcFreeScoSlot(CmData *cm, CmRfcConnection *r) {
    cmScoSlotFree(cm, r->sco_slot);
    r->sco_slot = 0;
}

extern "C" void cmRfcSetResult(CmData *cm, uint8_t result, uint8_t reason, uint8_t layer) {
    cm->rfcVar.result = result;
    cm->rfcVar.reason = reason;
    cm->rfcVar.layer = layer;
}

// Besides asking for the release, this notes the channel in the ACL entry. dlc_release_ind
// compares against it to tell our own close, which drops an unused multiplexer at once, from the
// peer's.
extern "C" void cmRfcCloseDlc(CmData *cm, uint8_t mux, uint8_t server_channel) {
    rfc_if_dlc_release_req(mux, server_channel);
    for (CmAclEntry &e : cm->aclVar) {
        if (!cmnBdAddrIsZero(&e.bd_addr) && e.rfc_mux == mux) e.rfc_closing_channel = server_channel;
    }
}

// The ACL entry lets go of the multiplexer at once and does not wait for RFC_RELEASE_IND, so a
// lookup by this number no longer finds the device. Connection records that still name the
// multiplexer are not changed here.
extern "C" void cmRfcReleaseMux(CmData *cm, uint8_t mux) {
    rfc_if_release_req(mux);
    for (CmAclEntry &e : cm->aclVar) {
        if (cmnBdAddrIsZero(&e.bd_addr) || e.rfc_mux != mux) continue;
        e.rfc_mux = CM_RFC_NO_MUX;
        e.rfc_closing_channel = CM_RFC_NO_CHANNEL;
        // A linger timer for this multiplexer has nothing left to do and is stopped with it.
        if (e.release_timer != 0) {
            sched_timer_cancel(e.release_timer, nullptr, nullptr);
            e.release_timer = 0;
        }
    }
}

// The record is in connected_s before the held messages are delivered, so whatever handles them
// already sees a finished connection.
extern "C" void cmRfcConnected(CmData *cm, CmRfcConnection *r) {
    CM_SET_STATE("drivers/profile_managers/connection_manager/code/cm_rfc_maintenance_handler", r->state, connected_s);
    cmPolicyMasterRoleIfNeeded(cm, &r->bd_addr);
    cmRfcDeliverHeld(cm, r);
}
