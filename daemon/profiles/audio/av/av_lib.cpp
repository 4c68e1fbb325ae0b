// AV request builders and the release of the buffers AV primitives own.
#include <string.h>

#include "av_prim.h"
#include "stack_util.h"

namespace {

// Allocates AV requests and responses, fills them in, and later frees the buffers they own. The
// helpers in the unnamed namespace each fill one struct layout that several primitives share,
// while the public builders pick the type value and the result code. Variable-length input is
// duplicated, so the caller keeps its own buffer; a media packet is the exception and is taken
// over as given. The type stored in a primitive decides later which field AvFreePrimitiveBuffers
// releases, so type and struct must match. That release has to happen while the primitive itself
// still exists.
AV_STREAM_LABEL_T *stream_label(uint16_t type, uint8_t stream_handle, uint8_t label) {
    auto *r = new_prim<AV_STREAM_LABEL_T>(type);
    r->stream_handle = stream_handle;
    r->label = label;
    return r;
}

AV_STREAM_RESULT_T *stream_result(uint16_t type, uint8_t stream_handle, uint8_t label, uint8_t result) {
    auto *r = new_prim<AV_STREAM_RESULT_T>(type);
    r->stream_handle = stream_handle;
    r->label = label;
    r->result = result;
    return r;
}

// Shared by the set-configuration and reconfigure answers. It attaches no buffer, so neither
// answer needs a case in AvFreePrimitiveBuffers. Success callers pass 0 as category.
AV_CONFIGURATION_RES_T *configuration_res(uint16_t type, uint8_t stream_handle, uint8_t label, uint8_t result,
                                          uint8_t category) {
    auto *r = new_prim<AV_CONFIGURATION_RES_T>(type);
    r->stream_handle = stream_handle;
    r->label = label;
    r->result = result;
    r->category = category;
    return r;
}

// Answers that carry an optional byte block. The block is a private copy that
// AvFreePrimitiveBuffers releases through the data field.
AV_STREAM_RESULT_BLOCK_T *stream_result_block(uint16_t type, uint8_t stream_handle, uint8_t label,
                                              uint8_t result, uint16_t length, const uint8_t *data) {
    auto *r = new_prim<AV_STREAM_RESULT_BLOCK_T>(type);
    r->stream_handle = stream_handle;
    r->label = label;
    r->result = result;
    r->data = static_cast<uint8_t *>(pmemdup_or_null(data, length));
    // Length follows the copy and not the argument: when there is no copy, a length of 20 is
    // stored as 0, so a reader never walks 20 bytes from a null pointer.
    r->length = r->data != nullptr ? length : 0;
    return r;
}

// Shared by the start and suspend answers. The list holds one byte per stream, so count serves
// both as the number of entries and as the number of bytes to copy.
AV_STREAM_LIST_RES_T *stream_list_res(uint16_t type, uint8_t failing_stream, uint8_t label, uint8_t result,
                                      uint8_t count, const uint8_t *list) {
    auto *r = new_prim<AV_STREAM_LIST_RES_T>(type);
    r->label = label;
    r->result = result;
    r->failing_stream = failing_stream;
    r->list = static_cast<uint8_t *>(pmemdup_or_null(list, count));
    // A missing copy forces count to 0, which keeps list and count consistent for whoever loops
    // over them.
    r->count = r->list != nullptr ? count : 0;
    return r;
}

// Looks up the opposite end's role, using the local role as the index: audio source and sink swap,
// and so do video source and sink. The table order therefore has to follow the numeric order of
// the role values.
uint16_t remote_role_of(uint16_t local_role) {
    static constexpr uint16_t kOpposite[AV_ROLE_COUNT] = {AV_ROLE_AUDIO_SINK, AV_ROLE_AUDIO_SOURCE,
                                                          AV_ROLE_VIDEO_SINK, AV_ROLE_VIDEO_SOURCE};
    // The range check keeps the lookup inside the table; a role of AV_ROLE_COUNT or above yields
    // 0.
    return local_role < AV_ROLE_COUNT ? kOpposite[local_role] : 0;
}

}  // namespace

extern "C" AV_ACTIVATE_REQ_T *AvActivateReqBuild(uint16_t queue, uint16_t role) {
    auto *r = new_prim<AV_ACTIVATE_REQ_T>(AV_ACTIVATE_REQ);
    r->queue = queue;
    r->role = role;
    return r;
}

// The device address arrives in two words, lap in one and uap_nap packed in the other. The caller
// names only its own role; the peer's is derived from it.
extern "C" AV_CONNECT_REQ_T *AvConnectReqBuild(uint16_t queue, uint32_t lap, uint32_t uap_nap,
                                               uint16_t local_role) {
    auto *r = new_prim<AV_CONNECT_REQ_T>(AV_CONNECT_REQ);
    r->queue = queue;
    r->bd_addr.lap = lap;
    // The low byte is the UAP and the high 16 bits are the NAP; bits 8 to 15 are dropped. For
    // example, 0x12340056 gives UAP 0x56 and NAP 0x1234.
    r->bd_addr.uap = static_cast<uint8_t>(uap_nap);
    r->bd_addr.nap = static_cast<uint16_t>(uap_nap >> 16);
    r->local_role = local_role;
    r->remote_role = remote_role_of(local_role);
    return r;
}

extern "C" AV_DISCONNECT_REQ_T *AvDisconnectReqBuild(uint8_t connection_id) {
    auto *r = new_prim<AV_DISCONNECT_REQ_T>(AV_DISCONNECT_REQ);
    r->connection_id = connection_id;
    return r;
}

extern "C" AV_GET_CAPABILITIES_REQ_T *AvGetCapabilitiesReqBuild(uint8_t connection_id, uint8_t acp_seid,
                                                                uint8_t label) {
    auto *r = new_prim<AV_GET_CAPABILITIES_REQ_T>(AV_GET_CAPABILITIES_REQ);
    r->connection_id = connection_id;
    r->label = label;
    r->acp_seid = acp_seid;
    return r;
}

// The capabilities are copied, so the caller may reuse or free its buffer after the call. The copy
// belongs to the request and is released under AV_SET_CONFIGURATION_REQ.
extern "C" AV_SET_CONFIGURATION_REQ_T *AvSetConfigurationReqBuild(uint8_t connection_id, uint8_t label,
                                                                  uint8_t acp_seid, uint8_t int_seid,
                                                                  uint16_t length, const uint8_t *caps) {
    auto *r = new_prim<AV_SET_CONFIGURATION_REQ_T>(AV_SET_CONFIGURATION_REQ);
    r->connection_id = connection_id;
    r->label = label;
    r->acp_seid = acp_seid;
    r->int_seid = int_seid;
    r->caps = static_cast<uint8_t *>(pmemdup_or_null(caps, length));
    r->length = r->caps != nullptr ? length : 0;
    return r;
}

extern "C" AV_OPEN_REQ_T *AvOpenReqBuild(uint8_t stream_handle, uint8_t label) {
    return stream_label(AV_OPEN_REQ, stream_handle, label);
}

extern "C" AV_STREAM_QUEUE_REQ_T *AvStreamQueueReqBuild(uint16_t queue) {
    auto *r = new_prim<AV_STREAM_QUEUE_REQ_T>(AV_STREAM_QUEUE_REQ);
    r->queue = queue;
    return r;
}

// Here count is a number of endpoint entries, not bytes, hence the multiplication by the entry
// size for the copy. An answer without a copied list reports 0 entries.
extern "C" AV_DISCOVER_RES_T *AvDiscoverResBuild(uint8_t connection_id, uint8_t label, uint8_t count,
                                                 const AV_SEP_INFO_T *list) {
    auto *r = new_prim<AV_DISCOVER_RES_T>(AV_DISCOVER_RES);
    r->connection_id = connection_id;
    r->label = label;
    r->list = static_cast<AV_SEP_INFO_T *>(pmemdup_or_null(list, count * sizeof(AV_SEP_INFO_T)));
    r->count = r->list != nullptr ? count : 0;
    return r;
}

// Sets no capabilities; the success builder below also starts from this one and then adds them.
extern "C" AV_GET_CAPABILITIES_RES_T *AvGetCapabilitiesRejBuild(uint8_t connection_id, uint8_t label,
                                                                uint8_t error) {
    auto *r = new_prim<AV_GET_CAPABILITIES_RES_T>(AV_GET_CAPABILITIES_RES);
    r->connection_id = connection_id;
    r->label = label;
    r->result = error;
    return r;
}

extern "C" AV_GET_CAPABILITIES_RES_T *AvGetCapabilitiesResBuild(uint8_t connection_id, uint8_t label,
                                                                uint16_t length, const uint8_t *caps) {
    // Reuses the reject builder with the success code, so both outcomes share one primitive type
    // and differ only in result and the attached capabilities.
    AV_GET_CAPABILITIES_RES_T *r = AvGetCapabilitiesRejBuild(connection_id, label, AV_RESULT_SUCCESS);
    r->caps = static_cast<uint8_t *>(pmemdup_or_null(caps, length));
    r->length = r->caps != nullptr ? length : 0;
    return r;
}

extern "C" AV_SET_CONFIGURATION_RES_T *AvSetConfigurationResBuild(uint8_t stream_handle, uint8_t label) {
    return configuration_res(AV_SET_CONFIGURATION_RES, stream_handle, label, AV_RESULT_SUCCESS, 0);
}

extern "C" AV_SET_CONFIGURATION_RES_T *AvSetConfigurationRejBuild(uint8_t stream_handle, uint8_t label,
                                                                  uint8_t error, uint8_t category) {
    return configuration_res(AV_SET_CONFIGURATION_RES, stream_handle, label, error, category);
}

// Passes no data and length 0, so the answer carries just the error.
extern "C" AV_GET_CONFIGURATION_RES_T *AvGetConfigurationRejBuild(uint8_t stream_handle, uint8_t label,
                                                                  uint8_t error) {
    return stream_result_block(AV_GET_CONFIGURATION_RES, stream_handle, label, error, 0, nullptr);
}

extern "C" AV_GET_CONFIGURATION_RES_T *AvGetConfigurationResBuild(uint8_t stream_handle, uint8_t label,
                                                                  uint16_t length, const uint8_t *caps) {
    return stream_result_block(AV_GET_CONFIGURATION_RES, stream_handle, label, AV_RESULT_SUCCESS, length, caps);
}

extern "C" AV_RECONFIGURE_RES_T *AvReconfigureResBuild(uint8_t stream_handle, uint8_t label) {
    return configuration_res(AV_RECONFIGURE_RES, stream_handle, label, AV_RESULT_SUCCESS, 0);
}

extern "C" AV_RECONFIGURE_RES_T *AvReconfigureRejBuild(uint8_t stream_handle, uint8_t label, uint8_t error,
                                                       uint8_t category) {
    return configuration_res(AV_RECONFIGURE_RES, stream_handle, label, error, category);
}

extern "C" AV_OPEN_RES_T *AvOpenRejBuild(uint8_t stream_handle, uint8_t label, uint8_t error) {
    return stream_result(AV_OPEN_RES, stream_handle, label, error);
}

extern "C" AV_OPEN_RES_T *AvOpenResBuild(uint8_t stream_handle, uint8_t label) {
    return stream_result(AV_OPEN_RES, stream_handle, label, AV_RESULT_SUCCESS);
}

// Unlike the success form, this names the stream that caused the refusal alongside the list.
extern "C" AV_START_RES_T *AvStartRejBuild(uint8_t failing_stream, uint8_t label, uint8_t error, uint8_t count,
                                           const uint8_t *list) {
    return stream_list_res(AV_START_RES, failing_stream, label, error, count, list);
}

// There is no failing stream to name, so that field is 0. Handlers should go by result before
// reading it.
extern "C" AV_START_RES_T *AvStartResBuild(uint8_t label, uint8_t count, const uint8_t *list) {
    return stream_list_res(AV_START_RES, 0, label, AV_RESULT_SUCCESS, count, list);
}

extern "C" AV_CLOSE_RES_T *AvCloseRejBuild(uint8_t stream_handle, uint8_t label, uint8_t error) {
    return stream_result(AV_CLOSE_RES, stream_handle, label, error);
}

extern "C" AV_CLOSE_RES_T *AvCloseResBuild(uint8_t stream_handle, uint8_t label) {
    return stream_result(AV_CLOSE_RES, stream_handle, label, AV_RESULT_SUCCESS);
}

extern "C" AV_SUSPEND_RES_T *AvSuspendRejBuild(uint8_t failing_stream, uint8_t label, uint8_t error,
                                               uint8_t count, const uint8_t *list) {
    return stream_list_res(AV_SUSPEND_RES, failing_stream, label, error, count, list);
}

extern "C" AV_SUSPEND_RES_T *AvSuspendResBuild(uint8_t label, uint8_t count, const uint8_t *list) {
    return stream_list_res(AV_SUSPEND_RES, 0, label, AV_RESULT_SUCCESS, count, list);
}

extern "C" AV_ABORT_RES_T *AvAbortResBuild(uint8_t stream_handle, uint8_t label) {
    return stream_label(AV_ABORT_RES, stream_handle, label);
}

extern "C" AV_SECURITY_CONTROL_RES_T *AvSecurityControlResBuild(uint8_t stream_handle, uint8_t label,
                                                                uint16_t length, const uint8_t *data) {
    return stream_result_block(AV_SECURITY_CONTROL_RES, stream_handle, label, AV_RESULT_SUCCESS, length, data);
}

// Takes over the packet instead of copying it: the pointer goes into the request and is freed with
// it, so the caller must not free it afterwards. The caller must leave the first
// AV_RTP_HEADER_BYTES bytes free for the header, because they are overwritten here, and length
// counts them too.
extern "C" AV_STREAM_DATA_REQ_T *AvStreamDataReqBuild(uint8_t stream_handle, uint8_t padding, uint8_t marker,
                                                      uint8_t payload_type, uint32_t timestamp, uint16_t length,
                                                      uint8_t *packet) {
    auto *r = new_prim<AV_STREAM_DATA_REQ_T>(AV_STREAM_DATA_REQ);
    r->stream_handle = stream_handle;
    r->length = length;
    r->packet = packet;
    // A packet too short for the header goes out as given; the manager drops
    // what it cannot number.
    if (packet != nullptr && length >= AV_RTP_HEADER_BYTES) {
        // Clears whatever the caller left there. The sequence number in bytes 2 and 3 is not
        // written below, so it stays 0 at this point.
        memset(packet, 0, AV_RTP_HEADER_BYTES);
        // The top two bits hold RTP version 2, giving 0x80; the padding flag adds 0x20, giving
        // 0xA0.
        packet[0] = padding ? 0xA0 : 0x80;
        // The marker takes bit 7 and the payload type the lower seven. Marker 1 with payload type
        // 96 gives 0xE0; the masks stop larger values from spilling into the other field.
        packet[1] = static_cast<uint8_t>((marker & 1u) << 7 | (payload_type & 0x7Fu));
        // The timestamp goes out in network byte order, high byte first: 0x01020304 becomes 01 02
        // 03 04.
        packet[4] = static_cast<uint8_t>(timestamp >> 24);
        packet[5] = static_cast<uint8_t>(timestamp >> 16);
        packet[6] = static_cast<uint8_t>(timestamp >> 8);
        packet[7] = static_cast<uint8_t>(timestamp);
        // Byte 8 is the top byte of the RTP source identifier, so stream 3 is sent as source
        // 0x03000000.
        packet[8] = stream_handle;
    }
    return r;
}

// The caller passes the size of the complete primitive struct, which must begin with the Primitive
// header because the type is written through it. The type must be the one that belongs to that
// struct, as the release below casts by it.
extern "C" void *AvUpstreamAlloc(uint16_t type, uint32_t size) {
    auto *p = static_cast<Primitive *>(sched_zalloc(size));
    p->type = type;
    return p;
}

// Frees only what the primitive points to, not the primitive itself, and accepts null. The freed
// pointers are not reset, so call it once per primitive. A new primitive type that owns a buffer
// needs a case here, or that buffer leaks.
extern "C" void AvFreePrimitiveBuffers(void *primitive) {
    if (primitive == nullptr) return;
    switch (static_cast<Primitive *>(primitive)->type) {
    case AV_SET_CONFIGURATION_REQ:
        pfree(static_cast<AV_SET_CONFIGURATION_REQ_T *>(primitive)->caps);
        break;
    case AV_RECONFIGURE_REQ:
    case AV_SECURITY_CONTROL_REQ:
    case AV_RECONFIGURE_IND:
    case AV_SECURITY_CONTROL_IND:
        // These four types share one layout, so a single cast reaches the block of each.
        pfree(static_cast<AV_STREAM_BLOCK_T *>(primitive)->data);
        break;
    case AV_START_REQ:
    case AV_SUSPEND_REQ:
    case AV_START_IND:
    case AV_SUSPEND_IND:
        pfree(static_cast<AV_STREAM_LIST_T *>(primitive)->list);
        break;
    case AV_STREAM_DATA_REQ:
        // This is the packet handed to AvStreamDataReqBuild. Code that passes the packet on
        // elsewhere has to clear this field first, or it would be freed here as well.
        pfree(static_cast<AV_STREAM_DATA_REQ_T *>(primitive)->packet);
        break;
    case AV_DISCOVER_RES:
    case AV_DISCOVER_CFM:
        pfree(static_cast<AV_DISCOVER_RES_T *>(primitive)->list);
        break;
    case AV_GET_CAPABILITIES_RES:
    case AV_GET_CAPABILITIES_CFM:
        pfree(static_cast<AV_GET_CAPABILITIES_RES_T *>(primitive)->caps);
        break;
    case AV_GET_CONFIGURATION_RES:
    case AV_SECURITY_CONTROL_RES:
    case AV_SECURITY_CONTROL_CFM:
        pfree(static_cast<AV_STREAM_RESULT_BLOCK_T *>(primitive)->data);
        break;
    case AV_START_RES:
    case AV_SUSPEND_RES:
        pfree(static_cast<AV_STREAM_LIST_RES_T *>(primitive)->list);
        break;
    case AV_SET_CONFIGURATION_IND:
        pfree(static_cast<AV_SET_CONFIGURATION_IND_T *>(primitive)->caps);
        break;
    case AV_STREAM_DATA_IND:
        pfree(static_cast<AV_STREAM_DATA_IND_T *>(primitive)->packet);
        break;
    case AV_GET_CONFIGURATION_CFM:
        // The confirmation has its own struct with a caps field, while the response of the same
        // exchange keeps its bytes in data, so the two cannot share a case.
        pfree(static_cast<AV_GET_CONFIGURATION_CFM_T *>(primitive)->caps);
        break;
    // Types that own no buffer end here, such as the open, close and abort answers built above.
    default:
        break;
    }
}
