// RFCOMM receive path: one L2CAP block per frame, checked, then handed to
// the multiplexer (DLCI 0 and its control commands) or to a DLC.
#include <android/log.h>
#include <string.h>

#include "l2ca_lib.h"
#include "rfcomm_core.h"
#include "rfcomm_frame.h"
#include "stack_util.h"

namespace {

constexpr const char *kTag = "trelk";

// The frame as one block, whatever the chain looked like.
MBLK_T *one_block(MBLK_T *chain) {
    // Null and a single block come back as they are, without a copy. A longer chain is copied and
    // freed, so in both cases the caller owns just the result and must not touch the old chain.
    if (!chain || !chain->next) {
        return chain;
    }
    const uint16_t n = mblk_length(chain);
    MBLK_T *b = mblk_create(n);
    mblk_copy_out(chain, 0, b->buffer, n);
    b->length = n;
    mblk_free_chain(chain);
    return b;
}

// The byte is sent back as received, flag bits included, so the peer can tell which of its
// commands was not supported. The NSC itself goes out as a response (cr 0).
void send_nsc(RfcMux *m, uint8_t type_byte) {
    rfc_send_command(m, RFC_CMD_NSC, 0, &type_byte, 1);
}

void report_mux(RfcMux *m, uint16_t type) {
    auto *p = static_cast<RFC_MUX_IND_T *>(rfc_up_alloc(type, sizeof(RFC_MUX_IND_T)));
    p->mux = m->mux_id;
    rfc_up_post(m->user_queue, p);
}

// A DLC command or response: its DLCI byte names the DLC.
void dlc_command(RfcMux *m, const RfcCommand &c, const uint8_t *v, uint8_t cmd_event, uint8_t rsp_event,
                 uint8_t new_dlc_event) {
    // PN carries the DLCI as a plain number in the low six bits; the other commands carry it in
    // address form above two flag bits. DLCI 6 is therefore 0x06 in a PN and 0x1B in an MSC.
    const uint8_t dlci = c.type == RFC_CMD_PN ? static_cast<uint8_t>(v[0] & 0x3F) : rfc_dlci_of_byte(v[0]);
    // DLCI 0 is the multiplexer's own channel and 1 is reserved, so neither can name a DLC.
    if (dlci == 0 || dlci == 1 || dlci > RFC_MAX_DLCI) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "rfcomm: command %02x names DLCI %u: dropped", c.type, dlci);
        return;
    }
    RfcEvent ev{};
    ev.values = v;
    ev.value_length = c.value_length;
    ev.cr = c.cr;
    // A multiplexer event has no DLC to point to, so the DLCI travels in the reason field.
    ev.reason = dlci;
    if (RfcDlc *d = rfc_dlc_by_dlci(m, dlci)) {
        // An RLS response just ends the wait for it: the timer is cancelled if one runs (0 means
        // none) and no event is raised.
        if (c.type == RFC_CMD_RLS && !c.cr) {
            d->timers[RFC_T_RLS] ? (void)sched_timer_cancel(d->timers[RFC_T_RLS], nullptr, nullptr) : (void)0;
            d->timers[RFC_T_RLS] = 0;
            return;
        }
        rfc_dlc_event(d, c.cr ? cmd_event : rsp_event, &ev);
        return;
    }
    // 0xFF marks a command that cannot introduce a DLC. PN and RPN may arrive before the SABM of
    // their DLC, so they go to the multiplexer instead.
    if (c.cr && new_dlc_event != 0xFF) {
        rfc_mux_event(m, new_dlc_event, &ev);
        return;
    }
    // Reached by a response, or by an MSC or RLS command, for a DLC that does not exist; the DM
    // tells the peer so.
    rfc_send_control_frame(m, dlci, RFC_CTL_DM);
}

void control_command(RfcMux *m, const uint8_t *info, uint16_t length) {
    RfcCommand c{};
    if (!rfc_parse_command(info, length, &c)) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "rfcomm: malformed control command dropped");
        return;
    }
    // The values stay inside the received block, which rfc_receive frees after this returns, so an
    // event handler must copy what it wants to keep.
    const uint8_t *v = info + c.value_offset;
    const uint16_t n = c.value_length;
    switch (c.type) {
    case RFC_CMD_PN:
        if (n == RFC_PN_LENGTH) {
            dlc_command(m, c, v, DLC_EV_PN_CMD, DLC_EV_PN_RSP_RX, MUX_EV_PN_NEW_DLC);
            return;
        }
        break;
    case RFC_CMD_MSC:
        // The DLCI and the signals, with an optional third byte for a break.
        if (n == 2 || n == 3) {
            dlc_command(m, c, v, DLC_EV_MSC_CMD, DLC_EV_MSC_RSP, 0xFF);
            return;
        }
        break;
    case RFC_CMD_RPN:
        // One byte is the DLCI alone and asks for the current port settings; eight bytes are the
        // DLCI and seven bytes of settings.
        if (n == 1 || n == 8) {
            dlc_command(m, c, v, DLC_EV_RPN_CMD, DLC_EV_RPN_RSP_RX, MUX_EV_RPN_NEW_DLC);
            return;
        }
        break;
    case RFC_CMD_RLS:
        if (n == 2) {
            // The response event can be 0xFF because dlc_command deals with RLS responses before
            // it would use it.
            dlc_command(m, c, v, DLC_EV_RLS_CMD, 0xFF, 0xFF);
            return;
        }
        break;
    case RFC_CMD_TEST:
        if (c.cr) {
            if (m->state == 6) {
                rfc_send_command(m, RFC_CMD_TEST, 0, v, n);
            }
        } else {
            RfcEvent ev{};
            ev.values = v;
            ev.value_length = n;
            rfc_mux_event(m, MUX_EV_TEST_RSP, &ev);
        }
        return;
    case RFC_CMD_FCON:
    case RFC_CMD_FCOFF:
        // Credit flow control replaces FCon and FCoff, so they are refused as unsupported once it
        // is in use.
        if (m->credit_flow) {
            send_nsc(m, info[0]);
        } else if (c.cr) {
            rfc_send_command(m, c.type, 0, nullptr, 0);
            report_mux(m, c.type == RFC_CMD_FCON ? RFC_FCON_IND : RFC_FCOFF_IND);
        }
        return;
    case RFC_CMD_NSC:
        if (n >= 1) {
            auto *p = static_cast<RFC_NSC_IND_T *>(rfc_up_alloc(RFC_NSC_IND, sizeof(RFC_NSC_IND_T)));
            p->mux = m->mux_id;
            // The low two bits are flags. A refused PN command comes as 0x83, which gives type
            // 0x20 and cr 1.
            p->command_type = static_cast<uint8_t>(v[0] >> 2);
            p->cr = static_cast<uint16_t>((v[0] >> 1) & 1);
            rfc_up_post(m->user_queue, p);
            return;
        }
        break;
    default:
        // Answering a response would let two sides bounce NSCs for ever.
        if (c.cr) {
            send_nsc(m, info[0]);
        }
        return;
    }
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "rfcomm: command %02x with %u value bytes dropped", c.type, n);
}

void control_frame(RfcMux *m, const RfcFrame &f, const uint8_t *bytes) {
    RfcEvent ev{};
    switch (rfc_frame_type(f.control)) {
    // The mask takes out the poll/final bit, 0x10, so SABM 0x3F becomes 0x2F and is compared
    // without that bit.
    case RFC_CTL_SABM & 0xEF: rfc_mux_event(m, MUX_EV_SABM, &ev); break;
    case RFC_CTL_UA & 0xEF: rfc_mux_event(m, MUX_EV_UA, &ev); break;
    case RFC_CTL_DM & 0xEF:
        // In state 4 a DM is passed on as an event of its own. In other states it ends the
        // multiplexer, so the L2CAP channel is closed before the state machine hears that it is
        // gone.
        if (m->state != 4 && m->l2cap_cid) {
            l2ca_disconnect_req(m->l2cap_cid);  // the channel goes with the multiplexer
        }
        rfc_mux_event(m, m->state == 4 ? MUX_EV_DM : MUX_EV_L2CAP_GONE, &ev);
        break;
    case RFC_CTL_DISC & 0xEF: rfc_mux_event(m, MUX_EV_DISC, &ev); break;
    default: control_command(m, bytes + f.info_offset, f.info_length); break;
    }
}

// Takes over the block: each path frees it or hands it to the DLC.
void dlc_frame(RfcMux *m, const RfcFrame &f, MBLK_T *block) {
    const uint8_t type = rfc_frame_type(f.control);
    RfcDlc *d = rfc_dlc_by_dlci(m, f.dlci);
    RfcEvent ev{};
    ev.reason = f.dlci;
    if (!d) {
        // The DLCI is the server channel times two plus a direction bit, so DLCIs 6 and 7 both
        // belong to channel 3. A SABM opens a new DLC when that channel has an owner; other frames
        // get a DM, except a DM, which would otherwise be answered without end.
        if (type == (RFC_CTL_SABM & 0xEF) && rfc_channel_owner(static_cast<uint8_t>(f.dlci >> 1)) != SCHED_INVALID_QUEUE) {
            rfc_mux_event(m, MUX_EV_SABM_NEW_DLC, &ev);
        } else if (type != (RFC_CTL_DM & 0xEF)) {
            rfc_send_control_frame(m, f.dlci, RFC_CTL_DM);
        }
        mblk_free(block);
        return;
    }
    switch (type) {
    case RFC_CTL_SABM & 0xEF: rfc_dlc_event(d, DLC_EV_SABM, &ev); break;
    case RFC_CTL_UA & 0xEF:
        // The same UA frame answers a SABM in state 5 and a DISC in state 8; in other states it is
        // ignored.
        if (d->state == 5) {
            rfc_dlc_event(d, DLC_EV_UA, &ev);
        } else if (d->state == 8) {
            rfc_dlc_event(d, DLC_EV_UA_DISC, &ev);
        }
        break;
    case RFC_CTL_DM & 0xEF:
        // Replaces the DLCI set above, since from here the field holds the reason for the release.
        ev.reason = RFC_DM_RECEIVED;
        rfc_dlc_event(d, d->state == 5 ? DLC_EV_DM_WAIT_UA : DLC_EV_DM, &ev);
        break;
    case RFC_CTL_DISC & 0xEF: rfc_dlc_event(d, DLC_EV_DISC, &ev); break;
    default:
        // The block keeps its buffer; only its window moves past header and FCS.
        block->offset = static_cast<uint16_t>(block->offset + f.info_offset);
        block->length = f.info_length;
        ev.data = block;
        ev.credits = f.credits;
        // For data, cr says whether a credit field was present, so a frame granting zero credits
        // differs from one without the field.
        ev.cr = f.has_credits;
        // The event owns the block now. Clearing the pointer keeps the last line from freeing it a
        // second time.
        block = nullptr;
        rfc_dlc_event(d, DLC_EV_DATA, &ev);
        mblk_free(ev.data);  // left when the DLC did not take it
        break;
    }
    mblk_free(block);
}

} // namespace

// Takes ownership of the chain in every case. Control frames are handled in place and their block
// is freed here, while dlc_frame disposes of the block it is given.
void rfc_receive(RfcMux *m, MBLK_T *chain) {
    MBLK_T *b = one_block(chain);
    if (!b) {
        return;
    }
    const uint8_t *bytes = mblk_data_ptr(b);
    RfcFrame f{};
    const RfcFrameCheck check = rfc_parse_frame(bytes, b->length, &f);
    if (check != RFC_FRAME_OK) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "rfcomm: frame of %u bytes dropped (check %u)", b->length, check);
        mblk_free(b);
        return;
    }
    if (f.dlci == 0) {
        control_frame(m, f, bytes);
        mblk_free(b);
        return;
    }
    dlc_frame(m, f, b);
}
