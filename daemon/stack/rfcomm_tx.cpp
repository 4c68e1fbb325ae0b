// RFCOMM transmitter: frames wait in per-DLC queues (DLCI 0 first) and go to
// L2CAP one at a time, round-robin over the DLCs.
#include <string.h>

#include "l2ca_lib.h"
#include "rfcomm_core.h"
#include "rfcomm_frame.h"

namespace {

// Copies the bytes, so callers may pass buffers on their own stack.
MBLK_T *bytes_block(const uint8_t *bytes, uint16_t n) {
    MBLK_T *b = mblk_create(n);
    memcpy(b->buffer, bytes, n);
    b->length = n;
    return b;
}

// The queue owns the chain from here on. The record is allocated zeroed, so a frame appended at
// the tail already ends the list.
void queue_frame(RfcTxQueue *q, MBLK_T *chain, RfcDlc *confirm, uint8_t front) {
    auto *f = static_cast<RfcTxFrame *>(sched_zalloc(sizeof(RfcTxFrame)));
    f->chain = chain;
    f->confirm = confirm;
    if (front) {
        f->next = q->head;
        q->head = f;
        if (!q->tail) {
            q->tail = f;
        }
    } else if (q->tail) {
        q->tail->next = f;
        q->tail = f;
    } else {
        q->head = q->tail = f;
    }
}

RfcTxFrame *pop(RfcTxQueue *q) {
    RfcTxFrame *f = q->head;
    if (f) {
        q->head = f->next;
        // Without this the tail would still point at the popped frame, and the next append would
        // write to freed memory.
        if (!q->head) {
            q->tail = nullptr;
        }
    }
    return f;
}

// The peer's flow-off flag holds frames back just when credit flow is not in use; with credits it
// is not looked at here.
bool may_serve(const RfcMux *m, const RfcDlc *d) {
    return d->frames.head && (m->credit_flow || !d->remote_fc);
}

RfcDlc *next_dlc(RfcMux *m) {
    if (!m->dlcs) {
        return nullptr;
    }
    // Starts behind the DLC served last and wraps, so with DLCs A, B, C and the cursor on B the
    // order is C, A, B. The cursor is dereferenced, so it must be null or a DLC still in the list.
    RfcDlc *start = m->tx_cursor && m->tx_cursor->next ? m->tx_cursor->next : m->dlcs;
    RfcDlc *d = start;
    do {
        if (may_serve(m, d)) {
            return d;
        }
        d = d->next ? d->next : m->dlcs;
    } while (d != start);
    return nullptr;
}

} // namespace

// The initiator sets the C/R bit in its commands and the other side clears it. Responses use the
// opposite value, so an initiator sends SABM with 1 and UA with 0.
uint8_t rfc_command_cr(const RfcMux *m) { return m->initiator ? 1 : 0; }

void rfc_send_control_frame(RfcMux *m, uint8_t dlci, uint8_t control) {
    const uint8_t is_response = control == RFC_CTL_UA || control == RFC_CTL_DM;
    const uint8_t cr = is_response ? !rfc_command_cr(m) : rfc_command_cr(m);
    // Address, control, one length byte and FCS; -1 means no credit field.
    uint8_t frame[4];
    rfc_build_frame(frame, sizeof frame, dlci, cr, control, -1, nullptr, 0);
    queue_frame(&m->control, bytes_block(frame, 4), nullptr, 0);
    rfc_tx_run(m);
}

// The cr argument goes into the command's own type byte. The frame around it is built with the
// command C/R value even when it carries a response.
void rfc_send_command(RfcMux *m, uint8_t type, uint8_t cr, const uint8_t *values, uint16_t length) {
    uint8_t info[3 + 255];
    if (length > 255) {
        length = 255;
    }
    const uint16_t n = rfc_build_command(info, sizeof info, type, cr, values, length);
    uint8_t frame[RFC_MAX_HEADER + sizeof info + 1];
    const uint16_t total = rfc_build_frame(frame, sizeof frame, 0, rfc_command_cr(m), RFC_CTL_UIH, -1, info, n);
    queue_frame(&m->control, bytes_block(frame, total), nullptr, 0);
    rfc_tx_run(m);
}

// Takes over data, which may be null for a frame of credits alone. Negative credits mean no credit
// field, while 0 still selects the credit form. The FCS covers the header and not the data, so it
// can be computed before the data is linked in.
void rfc_send_uih(RfcDlc *d, MBLK_T *data, int credits, uint8_t confirm, uint8_t front) {
    RfcMux *m = d->multiplexer;
    const uint16_t length = data ? mblk_length(data) : 0;
    uint8_t header[RFC_MAX_HEADER];
    const uint8_t control = credits >= 0 ? RFC_CTL_UIH_CREDIT : RFC_CTL_UIH;
    const uint16_t h = rfc_build_header(header, d->dlci, rfc_command_cr(m), control, length, credits);
    const uint8_t fcs = rfc_header_fcs(header, h);
    // The user's block is linked between header and FCS, not copied.
    MBLK_T *chain = bytes_block(header, h);
    if (data) {
        mblk_append(&chain, data);
    }
    mblk_append(&chain, bytes_block(&fcs, 1));
    queue_frame(&d->frames, chain, confirm ? d : nullptr, front);
    rfc_tx_run(m);
}

// One frame is in flight at a time. Whoever clears tx_busy has to call this again, or the queued
// frames stay where they are.
void rfc_tx_run(RfcMux *m) {
    if (m->tx_busy || !m->l2cap_cid) {
        return;
    }
    RfcTxFrame *f = pop(&m->control);
    if (!f) {
        RfcDlc *d = next_dlc(m);
        if (!d) {
            return;
        }
        m->tx_cursor = d;
        f = pop(&d->frames);
    }
    m->tx_busy = 1;
    // The DLC that wants a confirmation once this frame is done, or null.
    m->tx_current = f->confirm;
    l2ca_datawrite_req(m->l2cap_cid, 0, f->chain);
    // Just the queue record is freed; the chain was given to L2CAP.
    pfree(f);
}

// Discards waiting frames without confirming them; a frame already given to L2CAP is not affected.
void rfc_tx_drop(RfcTxQueue *q) {
    while (RfcTxFrame *f = pop(q)) {
        mblk_free_chain(f->chain);
        pfree(f);
    }
}
