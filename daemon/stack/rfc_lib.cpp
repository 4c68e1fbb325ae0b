// RFCOMM request library: each builder allocates the primitive and posts it.
#include <string.h>

#include "rfc_if.h"
#include "rfcomm_core.h"
#include "stack_util.h"

namespace {

// Ownership of the primitive, and of any payload it points to, passes to RFCOMM's queue here, so a
// builder must not touch p afterwards.
void put(void *p) { sched_post(RFC_QUEUE, RFCOMM_PRIM, p); }

void mux_req(uint16_t type, uint8_t mux) {
    auto *p = new_prim<RFC_MUX_REQ_T>(type);
    p->mux = mux;
    put(p);
}

// Both write requests share one layout and differ only in type: d_write confirms RFC_DATASEND_REQ
// and leaves RFC_DATAWRITE_REQ unconfirmed. The length stored here is the caller's figure; d_write
// measures the block chain itself.
void write_req(uint16_t type, uint8_t mux, uint8_t channel, uint16_t credits, uint16_t length, MBLK_T *block) {
    auto *p = new_prim<RFC_DATAWRITE_REQ_T>(type);
    p->mux = mux;
    p->server_channel = channel;
    p->credits = credits;
    p->length = length;
    p->data = block;
    put(p);
}

// Turns a plain buffer into a one-block message without copying. The block owns the buffer from
// then on, so the caller must not free it.
MBLK_T *wrap(uint16_t length, uint8_t *buffer) {
    if (!length) {
        // An empty write still takes the caller's buffer, so it is released here; the null block
        // then makes the request carry credits alone.
        pfree(buffer);
        return nullptr;
    }
    // Size 0 gives a block with no buffer of its own, so setting the pointer below loses nothing.
    MBLK_T *b = mblk_create(0);
    b->buffer = buffer;
    b->data = buffer;
    b->length = length;
    return b;
}

} // namespace

extern "C" {

// Goes to the interface task, unlike the other builders, because that task must note the user's
// queue and put its own in its place before RFCOMM sees the request.
void rfc_if_register_user(QueueId queue, uint16_t value) {
    auto *p = new_prim<RFC_INIT_REQ_T>(RFC_INIT_REQ);
    p->queue = queue;
    p->value = value;
    sched_post(RFC_IF_QUEUE, RFCOMM_PRIM, p);
}

void rfc_register_req(QueueId queue) {
    auto *p = new_prim<RFC_REGISTER_REQ_T>(RFC_REGISTER_REQ);
    p->queue = queue;
    put(p);
}

// device is copied and must not be null; queue is where RFCOMM is to send the replies for this
// multiplexer.
void rfc_start_req(const BdAddr *device, uint16_t remote_psm, const RfcStartParams *params, QueueId queue) {
    auto *p = new_prim<RFC_START_REQ_T>(RFC_START_REQ);
    p->bd_addr = *device;
    p->remote_psm = remote_psm;
    p->baud_code = params ? params->baud_code : RFC_NO_BAUD;
    // Without params the request proposes 127 bytes, while the response below reports 0, meaning
    // none. A frame_size of 0 inside given params is passed on as it is.
    p->max_frame = params ? params->frame_size : RFC_DEFAULT_MAX_FRAME;
    p->queue = queue;
    put(p);
}

void rfc_start_rsp(uint8_t mux, uint8_t accept, const RfcStartParams *params, QueueId queue) {
    auto *p = new_prim<RFC_START_RSP_T>(RFC_START_RSP);
    p->mux = mux;
    p->accept = accept;
    p->baud_code = params ? params->baud_code : RFC_NO_BAUD;
    p->frame_size = params ? params->frame_size : 0;
    p->queue = queue;
    put(p);
}

void rfc_release_req(uint8_t mux) { mux_req(RFC_RELEASE_REQ, mux); }
void rfc_fcon_req(uint8_t mux) { mux_req(RFC_FCON_REQ, mux); }
void rfc_fcoff_req(uint8_t mux) { mux_req(RFC_FCOFF_REQ, mux); }

void rfc_establish_req(uint8_t mux, uint8_t server_channel, uint8_t remote_channel) {
    auto *p = new_prim<RFC_ESTABLISH_REQ_T>(RFC_ESTABLISH_REQ);
    p->mux = mux;
    p->server_channel = server_channel;
    p->remote_channel = remote_channel;
    put(p);
}

void rfc_establish_rsp(uint8_t mux, uint8_t server_channel, uint8_t accept) {
    auto *p = new_prim<RFC_ESTABLISH_RSP_T>(RFC_ESTABLISH_RSP);
    p->mux = mux;
    p->server_channel = server_channel;
    p->accept = accept;
    put(p);
}

void rfc_dlc_release_req(uint8_t mux, uint8_t server_channel) {
    auto *p = new_prim<RFC_DLC_REQ_T>(RFC_DLC_RELEASE_REQ);
    p->mux = mux;
    p->server_channel = server_channel;
    put(p);
}

void rfc_datawrite_req(uint8_t mux, uint8_t server_channel, uint16_t credits, uint16_t length, MBLK_T *block) {
    write_req(RFC_DATAWRITE_REQ, mux, server_channel, credits, length, block);
}

void rfc_datasend_req(uint8_t mux, uint8_t server_channel, uint16_t credits, uint16_t length, MBLK_T *block) {
    write_req(RFC_DATASEND_REQ, mux, server_channel, credits, length, block);
}

void rfc_control_req(uint8_t mux, uint8_t server_channel, uint8_t signals, uint8_t break_length) {
    auto *p = new_prim<RFC_CONTROL_REQ_T>(RFC_CONTROL_REQ);
    p->mux = mux;
    p->server_channel = server_channel;
    p->signals = signals;
    p->break_length = break_length;
    put(p);
}

void rfc_linestatus_req(uint8_t mux, uint8_t server_channel, uint8_t error_flag, uint8_t error_type) {
    auto *p = new_prim<RFC_LINESTATUS_REQ_T>(RFC_LINESTATUS_REQ);
    p->mux = mux;
    p->server_channel = server_channel;
    p->error_flag = error_flag;
    p->error_type = error_type;
    put(p);
}

void rfc_parneg_req(uint8_t mux, uint8_t server_channel, uint8_t remote_channel, const RfcPnParams *params) {
    auto *p = new_prim<RFC_PARNEG_REQ_T>(RFC_PARNEG_REQ);
    p->mux = mux;
    p->server_channel = server_channel;
    p->remote_channel = remote_channel;
    // Copied by value, so the caller's struct may go out of scope after the call; unlike port
    // parameters, these are not optional.
    p->params = *params;
    put(p);
}

void rfc_parneg_rsp(uint8_t mux, uint8_t server_channel, const RfcPnParams *params) {
    auto *p = new_prim<RFC_PARNEG_RSP_T>(RFC_PARNEG_RSP);
    p->mux = mux;
    p->server_channel = server_channel;
    p->params = *params;
    put(p);
}

void rfc_portneg_req(uint8_t mux, uint8_t server_channel, uint8_t remote_channel, uint8_t query,
                     const RfcPortParams *params) {
    auto *p = new_prim<RFC_PORTNEG_REQ_T>(RFC_PORTNEG_REQ);
    p->mux = mux;
    p->server_channel = server_channel;
    p->remote_channel = remote_channel;
    // With nothing to propose the request can only ask, so query is forced to 1. d_send_rpn then
    // sends just the DLCI byte and none of the parameter values.
    p->query = params ? query : 1;
    if (params) {
        p->params = *params;
    }
    put(p);
}

void rfc_portneg_rsp(uint8_t mux, uint8_t server_channel, const RfcPortParams *params) {
    auto *p = new_prim<RFC_PORTNEG_RSP_T>(RFC_PORTNEG_RSP);
    p->mux = mux;
    p->server_channel = server_channel;
    if (params) {
        p->params = *params;
    } else {
        // A response carries the full set of values, so a null params is answered with the
        // defaults instead of unset fields.
        cmnPortParDefault(&p->params);
    }
    put(p);
}

void rfc_test_req(uint8_t mux, uint16_t length, uint8_t *data) {
    auto *p = new_prim<RFC_TEST_REQ_T>(RFC_TEST_REQ);
    p->mux = mux;
    p->length = length;
    p->data = data;
    put(p);
}

// Registers the server channel under the interface task's queue, so that the events of its DLCs
// pass through rfc_if_handler on their way to the user.
void rfc_if_register_req(void) { rfc_register_req(RFC_IF_QUEUE); }

void rfc_if_start_req(const BdAddr *device, uint16_t remote_psm, const RfcStartParams *params) {
    rfc_start_req(device, remote_psm, params, RFC_IF_QUEUE);
}

void rfc_if_start_rsp(uint8_t mux, uint8_t accept, const RfcStartParams *params) {
    rfc_start_rsp(mux, accept, params, RFC_IF_QUEUE);
}

// The wrapper converts the buffer before posting, so RFCOMM sees the same block form as from a
// direct rfc_datawrite_req call.
void rfc_if_datawrite_req(uint8_t mux, uint8_t server_channel, uint16_t credits, uint16_t length, uint8_t *buffer) {
    rfc_datawrite_req(mux, server_channel, credits, length, wrap(length, buffer));
}

void rfc_if_datasend_req(uint8_t mux, uint8_t server_channel, uint16_t credits, uint16_t length, uint8_t *buffer) {
    rfc_datasend_req(mux, server_channel, credits, length, wrap(length, buffer));
}

void rfc_if_release_req(uint8_t mux) { rfc_release_req(mux); }

void rfc_if_establish_req(uint8_t mux, uint8_t server_channel, uint8_t remote_channel) {
    rfc_establish_req(mux, server_channel, remote_channel);
}

void rfc_if_establish_rsp(uint8_t mux, uint8_t server_channel, uint8_t accept) {
    rfc_establish_rsp(mux, server_channel, accept);
}

void rfc_if_dlc_release_req(uint8_t mux, uint8_t server_channel) { rfc_dlc_release_req(mux, server_channel); }

void rfc_if_fcon_req(uint8_t mux) { rfc_fcon_req(mux); }

void rfc_if_fcoff_req(uint8_t mux) { rfc_fcoff_req(mux); }

void rfc_if_control_req(uint8_t mux, uint8_t server_channel, uint8_t signals, uint8_t break_length) {
    rfc_control_req(mux, server_channel, signals, break_length);
}

void rfc_if_parneg_req(uint8_t mux, uint8_t server_channel, uint8_t remote_channel, const RfcPnParams *params) {
    rfc_parneg_req(mux, server_channel, remote_channel, params);
}

void rfc_if_parneg_rsp(uint8_t mux, uint8_t server_channel, const RfcPnParams *params) {
    rfc_parneg_rsp(mux, server_channel, params);
}

void rfc_if_portneg_req(uint8_t mux, uint8_t server_channel, uint8_t remote_channel, uint8_t query,
                        const RfcPortParams *params) {
    rfc_portneg_req(mux, server_channel, remote_channel, query, params);
}

void rfc_if_portneg_rsp(uint8_t mux, uint8_t server_channel, const RfcPortParams *params) {
    rfc_portneg_rsp(mux, server_channel, params);
}

// Releases a primitive with everything it owns, in either direction. A new primitive type that
// carries a pointer to owned memory needs its own case here, or that memory leaks whenever a
// message is dropped.
void rfc_free_prim(void *prim) {
    if (!prim) {
        return;
    }
    // Every primitive begins with its 16-bit type, which is what allows an untyped pointer to be
    // sorted here.
    switch (*static_cast<uint16_t *>(prim)) {
    case RFC_DATAWRITE_REQ:
    case RFC_DATASEND_REQ:
        mblk_free_chain(static_cast<RFC_DATAWRITE_REQ_T *>(prim)->data);
        break;
    case RFC_DATAREAD_IND: {
        // Before rfc_if_handler the payload is in data, afterwards in buffer; releasing both
        // covers either stage, as the handler clears data when it fills buffer.
        auto *p = static_cast<RFC_DATAREAD_IND_T *>(prim);
        mblk_free_chain(p->data);
        pfree(p->buffer);
        break;
    }
    case RFC_TEST_REQ:
        pfree(static_cast<RFC_TEST_REQ_T *>(prim)->data);
        break;
    case RFC_TEST_CFM:
        pfree(static_cast<RFC_TEST_CFM_T *>(prim)->data);
        break;
    // The remaining types hold their values inline, so freeing the primitive itself is enough.
    default:
        break;
    }
    pfree(prim);
}

} // extern "C"
