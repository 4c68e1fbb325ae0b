// SDP server record database: the own record, registration and removal.
#include <string.h>

#include "sdp_elem.h"
#include "sdp_server.h"

namespace {

// ServiceClassIDList {0x1000}, VersionNumberList {0x0100}, ServiceDatabaseState.
constexpr uint8_t kOwnRecord[24] = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x10, 0x00,
                                    0x09, 0x02, 0x00, 0x35, 0x03, 0x09, 0x01, 0x00,
                                    0x09, 0x02, 0x01, 0x0A, 0x00, 0x00, 0x00, 0x01};
constexpr uint16_t kStateOffset = 20;

// Singly linked list in registration order. After sdp_db_init the head is the own record with
// handle 0, so a null g_head means there is no database, and register and unregister requests are
// then refused.
SdpRecord *g_head, *g_tail;
uint32_t g_next_handle;
uint16_t g_server_mtu = SDP_MIN_MTU;

// Takes over data, which sdp_db_free or sds_unregister later releases. The handle attribute (ID
// 0x0000, then a 32-bit unsigned value) sits apart from data in handle_attr, so length doesn't
// count it. The list ends properly because zeroed memory leaves next null.
SdpRecord *new_record(uint32_t handle, uint8_t *data, uint16_t length) {
    auto *r = static_cast<SdpRecord *>(sched_zalloc(sizeof(SdpRecord)));
    static constexpr uint8_t kHead[4] = {0x09, 0x00, 0x00, 0x0A};
    memcpy(r->handle_attr, kHead, 4);
    sdp_put_u32(r->handle_attr + 4, handle);
    r->data = data;
    r->length = length;
    return r;
}

// Rewrites the ServiceDatabaseState value inside the own record, so the count and the record can't
// drift apart. It starts at 1; one registration and one removal make it 3. Needs a non-null
// g_head.
void bump_db_state() {
    uint8_t *v = g_head->data + kStateOffset;
    sdp_put_u32(v, sdp_get_u32(v) + 1);
}

void reply(uint16_t queue, uint16_t type, uint32_t handle, uint16_t result) {
    auto *cfm = static_cast<SDS_HANDLE_CFM_T *>(sched_zalloc(sizeof(SDS_HANDLE_CFM_T)));
    cfm->type = type;
    cfm->queue = queue;
    cfm->handle = handle;
    cfm->result = result;
    sched_post(queue, SDP_PRIM, cfm);
}

}  // namespace

extern "C" void sdp_db_init(void) {
    sdp_db_free();
    // A heap copy is needed because bump_db_state writes into it and sdp_db_free releases it with
    // pfree.
    auto *own = static_cast<uint8_t *>(sched_alloc(sizeof kOwnRecord));
    memcpy(own, kOwnRecord, sizeof kOwnRecord);
    g_head = g_tail = new_record(0, own, sizeof kOwnRecord);
    g_next_handle = SDP_FIRST_HANDLE;
    g_server_mtu = SDP_MIN_MTU;
}

extern "C" void sdp_db_free(void) {
    while (g_head != nullptr) {
        SdpRecord *next = g_head->next;
        pfree(g_head->data);
        pfree(g_head);
        g_head = next;
    }
    g_tail = nullptr;
}

extern "C" const SdpRecord *sdp_db_first(void) { return g_head; }

extern "C" uint32_t sdp_record_handle(const SdpRecord *record) {
    return sdp_get_u32(record->handle_attr + 4);
}

extern "C" const SdpRecord *sdp_db_find(uint32_t handle) {
    for (const SdpRecord *r = g_head; r != nullptr; r = r->next) {
        if (sdp_record_handle(r) == handle) return r;
    }
    return nullptr;
}

extern "C" uint32_t sdp_db_state(void) { return g_head ? sdp_get_u32(g_head->data + kStateOffset) : 0; }

// Owns req->record from here on: it is either linked into the list or freed on refusal. The caller
// must not free it again, as sdp_free_prim on the same request would. A refusal reports the next
// handle without using it up.
extern "C" void sds_register(const SDS_REGISTER_REQ_T *req) {
    if (g_head == nullptr || req->record == nullptr ||
        !sdp_record_wellformed(req->record, req->length)) {
        pfree(req->record);
        reply(req->queue, SDS_REGISTER_CFM, g_next_handle, 1);
        return;
    }
    uint32_t handle = g_next_handle++;
    SdpRecord *r = new_record(handle, req->record, req->length);
    g_tail->next = r;
    g_tail = r;
    bump_db_state();
    reply(req->queue, SDS_REGISTER_CFM, handle, 0);
}

extern "C" void sds_unregister(const SDS_UNREGISTER_REQ_T *req) {
    // Handles below SDP_FIRST_HANDLE are refused, which protects the own record and lets the loop
    // start at the second node with a valid prev.
    if (req->handle < SDP_FIRST_HANDLE || g_head == nullptr) {
        reply(req->queue, SDS_UNREGISTER_CFM, req->handle, 1);
        return;
    }
    for (SdpRecord *prev = g_head, *r = g_head->next; r != nullptr; prev = r, r = r->next) {
        if (sdp_record_handle(r) != req->handle) continue;
        prev->next = r->next;
        // Without this step the next registration would link onto the freed node.
        if (g_tail == r) g_tail = prev;
        pfree(r->data);
        pfree(r);
        bump_db_state();
        reply(req->queue, SDS_UNREGISTER_CFM, req->handle, 0);
        return;
    }
    reply(req->queue, SDS_UNREGISTER_CFM, req->handle, 1);
}

extern "C" void sds_config(uint16_t mtu) {
    // A smaller value is ignored and the previous MTU stays.
    if (mtu >= SDP_MIN_MTU) g_server_mtu = mtu;
}

extern "C" uint16_t sdp_server_mtu(void) { return g_server_mtu; }
