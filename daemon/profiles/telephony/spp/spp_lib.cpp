// Builders of the serial-port requests and the release of what a record carries.
#include "spp_prim.h"

#include <string.h>

namespace {

// Builds the serial-port request records and releases the buffers that such records point to. Each
// builder takes a zero-allocated record with its type written into the first 16 bits, fills in its
// arguments and returns the record to the caller. SppFreePrimitiveBuffers later reads that leading
// type to decide which pointer to release, so a record struct has to start with it. Fields that a
// builder does not set rely on the allocation being cleared.
template <typename T>
T *new_prim(uint16_t type) {
    auto *p = static_cast<T *>(sched_zalloc(sizeof(T)));
    *reinterpret_cast<uint16_t *>(p) = type;
    return p;
}

SPP_QUEUE_REQ_T *queue_req(uint16_t type, uint16_t queue) {
    auto *r = new_prim<SPP_QUEUE_REQ_T>(type);
    r->queue = queue;
    return r;
}

SPP_CHANNEL_REQ_T *channel_req(uint16_t type, uint8_t channel) {
    auto *r = new_prim<SPP_CHANNEL_REQ_T>(type);
    r->channel = channel;
    return r;
}

}  // namespace

extern "C" SPP_ACTIVATE_REQ_T *SppActivateReqBuild(uint16_t queue, uint16_t timeout, uint8_t modem_status_role,
                                                   const char *name) {
    auto *r = new_prim<SPP_ACTIVATE_REQ_T>(SPP_ACTIVATE_REQ);
    r->queue = queue;
    r->timeout = timeout;
    r->modem_status_role = modem_status_role;
    if (name != nullptr) {
        // strncpy adds no terminator when the name fills the whole limit, so the next line writes
        // one at index SPP_SERVICE_NAME_MAX. The array therefore needs one byte more than the
        // limit; with a limit of 4, "abcdef" would be stored as "abcd".
        strncpy(r->service_name, name, SPP_SERVICE_NAME_MAX);
        r->service_name[SPP_SERVICE_NAME_MAX] = '\0';
    }
    return r;
}

extern "C" SPP_QUEUE_REQ_T *SppDeactivateReqBuild(uint16_t queue) { return queue_req(SPP_DEACTIVATE_REQ, queue); }

extern "C" SPP_CHANNEL_REQ_T *SppDisconnectReqBuild(uint8_t channel) {
    return channel_req(SPP_DISCONNECT_REQ, channel);
}

// Stores the payload pointer without copying the bytes. SppFreePrimitiveBuffers passes that
// pointer to pfree, so it must be a heap block that the caller gives up together with the record.
extern "C" SPP_DATA_REQ_T *SppDataReqBuild(uint8_t channel, uint16_t length, uint8_t *payload) {
    auto *r = new_prim<SPP_DATA_REQ_T>(SPP_DATA_REQ);
    r->channel = channel;
    r->length = length;
    r->payload = payload;
    return r;
}

extern "C" SPP_CHANNEL_REQ_T *SppDataResBuild(uint8_t channel) { return channel_req(SPP_DATA_RES, channel); }

extern "C" SPP_CONTROL_REQ_T *SppControlReqBuild(uint8_t channel, uint8_t modem_status, uint8_t break_signal) {
    auto *r = new_prim<SPP_CONTROL_REQ_T>(SPP_CONTROL_REQ);
    r->channel = channel;
    r->modem_status = modem_status;
    r->break_signal = break_signal;
    return r;
}

extern "C" SPP_PORTNEG_RES_T *SppPortnegResBuild(uint8_t channel, const RfcPortParams *port_params) {
    auto *r = new_prim<SPP_PORTNEG_RES_T>(SPP_PORTNEG_RES);
    r->channel = channel;
    if (port_params != nullptr) {
        r->port_params = *port_params;
    } else {
        // Without caller parameters the response still carries a filled-in set, and nothing in the
        // record marks it as the default.
        cmnPortParDefault(&r->port_params);
    }
    return r;
}

extern "C" SPP_SERVICE_NAME_RES_T *SppServiceNameResBuild(uint32_t accept, uint32_t record_handle) {
    auto *r = new_prim<SPP_SERVICE_NAME_RES_T>(SPP_SERVICE_NAME_RES);
    r->accept = accept;
    r->record_handle = record_handle;
    return r;
}

extern "C" SPP_CONNECT_UUID128_REQ_T *SppConnectReqBuild(uint16_t queue, const BdAddr *addr, uint8_t request_portneg,
                                                         const RfcPortParams *port_params,
                                                         uint8_t modem_status_role,
                                                         const uint8_t uuid[SPP_UUID128_BYTES],
                                                         uint16_t security_level) {
    auto *r = new_prim<SPP_CONNECT_UUID128_REQ_T>(SPP_CONNECT_UUID128_REQ);
    r->connect.queue = queue;
    cmnBdAddrSet(&r->connect.bd_addr, addr);
    r->connect.modem_status_role = modem_status_role;
    r->connect.request_portneg = request_portneg;
    if (port_params != nullptr) {
        r->connect.port_params = *port_params;
        // Set only for parameters that the caller supplied; the default branch leaves it at zero,
        // so the receiver can tell the two apart.
        r->connect.port_params_valid = 1;
    } else {
        cmnPortParDefault(&r->connect.port_params);
    }
    if (uuid != nullptr) memcpy(r->uuid, uuid, SPP_UUID128_BYTES);
    r->security_level = security_level;
    return r;
}

// The queue here is where the answer goes: get_instances in the manager posts its list to it.
extern "C" SPP_QUEUE_REQ_T *SppGetInstancesReqBuild(uint16_t reply_queue) {
    return queue_req(SPP_GET_INSTANCES_REQ, reply_queue);
}

// Releases what a record points to but not the record, which its owner must still pfree
// afterwards. Types without a case are left untouched, so a new record type that owns a buffer
// needs a case here or the buffer leaks.
extern "C" void SppFreePrimitiveBuffers(void *primitive) {
    if (primitive == nullptr) return;
    switch (static_cast<Primitive *>(primitive)->type) {
    case SPP_DATA_REQ: {
        auto *p = static_cast<SPP_DATA_REQ_T *>(primitive);
        pfree(p->payload);
        // Cleared so that a second pass over the same record cannot release this block twice.
        p->payload = nullptr;
        break;
    }
    case SPP_ACTIVATE_RECORD_REQ: {
        auto *p = static_cast<SPP_ACTIVATE_RECORD_REQ_T *>(primitive);
        pfree(p->record);
        p->record = nullptr;
        break;
    }
    case SPP_DATA_IND: {
        auto *p = static_cast<SPP_DATA_IND_T *>(primitive);
        pfree(p->payload);
        p->payload = nullptr;
        break;
    }
    case SPP_SERVICE_NAME_IND: {
        auto *p = static_cast<SPP_SERVICE_NAME_IND_T *>(primitive);
        pfree(p->entries);
        p->entries = nullptr;
        break;
    }
    case SPP_GET_INSTANCES_QID_CFM: {
        auto *p = static_cast<SPP_GET_INSTANCES_QID_CFM_T *>(primitive);
        pfree(p->queues);
        p->queues = nullptr;
        break;
    }
    default:
        break;
    }
}
