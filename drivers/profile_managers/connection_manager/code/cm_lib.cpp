// Connection-manager request builders, the eSCO parameter list helpers, the
// result folds and the release of upstream primitives' buffers.
#include <string.h>

#include "cm_prim.h"
#include "stack_util.h"

namespace {

// Shared by the three search cancels. search_type holds the primitive number of the request to be
// cancelled, so it must match the builder that started the search.
CM_SDC_CANCEL_SEARCH_REQ_T *cancel_search(uint16_t queue, const BdAddr *addr, uint16_t search_type) {
    auto *r = new_prim<CM_SDC_CANCEL_SEARCH_REQ_T>(CM_SDC_CANCEL_SEARCH_REQ);
    r->queue = queue;
    cmnBdAddrSet(&r->bd_addr, addr);
    r->search_type = search_type;
    return r;
}

// Common body for requests that carry just a queue and a device address; the type alone tells them
// apart, so a caller passing the wrong type gets a well-formed but different request.
CM_QUEUE_ADDR_T *queue_addr(uint16_t type, uint16_t queue, const BdAddr *addr) {
    auto *r = new_prim<CM_QUEUE_ADDR_T>(type);
    r->queue = queue;
    cmnBdAddrSet(&r->bd_addr, addr);
    return r;
}

// Common body for requests whose only parameter is the queue.
CM_QUEUE_ONLY_T *queue_only(uint16_t type, uint16_t queue) {
    auto *r = new_prim<CM_QUEUE_ONLY_T>(type);
    r->queue = queue;
    return r;
}

}  // namespace

// CmScoParamListAdd copies sizeof(CmScoParamEntry) bytes but advances by CM_SCO_PARAM_ENTRY_BYTES,
// and CmScoParamListAlloc sizes the buffer by the same constant. If the two differed, entries
// would overlap or leave gaps, and the last copy could run past the buffer.
static_assert(sizeof(CmScoParamEntry) == CM_SCO_PARAM_ENTRY_BYTES, "eSCO entries are 20 bytes");

// Many controller statuses fold into few results, so the original status cannot be recovered from
// the result. For example 0x0C, 0x21 and 0x24 all become CM_RESULT_NOT_POSSIBLE, while an unlisted
// 0x05 becomes CM_RESULT_OTHER_ERROR.
extern "C" uint8_t CmFoldHciStatus(uint8_t status) {
    switch (status) {
    case 0x00: return CM_RESULT_SUCCESS;
    case 0x0C: case 0x21: case 0x24: return CM_RESULT_NOT_POSSIBLE;
    case 0x03: return 30;
    default: return CM_RESULT_OTHER_ERROR;
    }
}

// Differs from CmFoldHciStatus in two values: 0x02 gives CM_RESULT_NOTHING_TO_DO and 0x07 gives
// 33, where the other fold returns CM_RESULT_OTHER_ERROR for both. The two are therefore not
// interchangeable.
extern "C" uint8_t CmFoldIacStatus(uint8_t status) {
    switch (status) {
    case 0x00: return CM_RESULT_SUCCESS;
    case 0x02: return CM_RESULT_NOTHING_TO_DO;
    case 0x03: return 30;
    case 0x07: return 33;
    case 0x0C: case 0x21: case 0x24: return CM_RESULT_NOT_POSSIBLE;
    default: return CM_RESULT_OTHER_ERROR;
    }
}

extern "C" CM_SET_LOCAL_NAME_REQ_T *CmSetLocalNameReqBuild(uint16_t queue, const char *name) {
    auto *r = new_prim<CM_SET_LOCAL_NAME_REQ_T>(CM_SET_LOCAL_NAME_REQ);
    r->queue = queue;
    // A null name is accepted and leaves the field as new_prim made it. Otherwise the copy is
    // bounded by the size of the field inside the primitive, so the caller's string is not needed
    // after the call.
    if (name != nullptr) {
        cmnStrNCpyZero(r->name, name, sizeof r->name);
    }
    return r;
}

extern "C" CM_QUEUE_ADDR_T *CmReadRemoteNameReqBuild(uint16_t queue, const BdAddr *addr) {
    return queue_addr(CM_READ_REMOTE_NAME_REQ, queue, addr);
}

// The parameter list is handed over by pointer, not copied, so it must stay valid after this
// returns. CmScoParamListAlloc and CmScoParamListAdd produce a list in the expected form, and
// list_size should be the size that belongs to it.
extern "C" CM_SCO_CONNECT_REQ_T *CmScoConnectReqBuild(uint16_t queue, uint8_t sco_slot, uint8_t flag,
                                                      uint8_t *param_list, uint16_t list_size, uint8_t mux,
                                                      uint8_t server_channel) {
    auto *r = new_prim<CM_SCO_CONNECT_REQ_T>(CM_SCO_CONNECT_REQ);
    r->queue = queue;
    r->sco_slot = sco_slot;
    r->flag = flag;
    r->mux = mux;
    r->server_channel = server_channel;
    r->param_list_size = list_size;
    r->param_list = param_list;
    return r;
}

// Replaces only packet types, latency and retransmission effort; bandwidth and voice settings are
// not part of a renegotiation. The link is named by mux and server channel, not by a synchronous
// handle.
extern "C" CM_SCO_RENEGOTIATE_REQ_T *CmScoRenegotiateReqBuild(uint16_t queue, uint8_t mux,
                                                              uint8_t server_channel, uint16_t packet_types,
                                                              uint16_t max_latency, uint8_t retx_effort) {
    auto *r = new_prim<CM_SCO_RENEGOTIATE_REQ_T>(CM_SCO_RENEGOTIATE_REQ);
    r->queue = queue;
    r->mux = mux;
    r->server_channel = server_channel;
    r->packet_types = packet_types;
    r->max_latency = max_latency;
    r->retx_effort = retx_effort;
    return r;
}

// Uses the same layout as CmScoCancelAcceptConnectReqBuild. The primitive type decides whether a
// link is closed or an armed accept is withdrawn.
extern "C" CM_QUEUE_CONN_T *CmScoDisconnectReqBuild(uint16_t queue, uint8_t mux, uint8_t server_channel) {
    auto *r = new_prim<CM_QUEUE_CONN_T>(CM_SCO_DISCONNECT_REQ);
    r->queue = queue;
    r->mux = mux;
    r->server_channel = server_channel;
    return r;
}

extern "C" CM_QUEUE_ADDR_T *CmRoleDiscoveryReqBuild(uint16_t queue, const BdAddr *addr) {
    return queue_addr(CM_ROLE_DISCOVERY_REQ, queue, addr);
}

extern "C" CM_QUEUE_ONLY_T *CmReadLocalBdAddrReqBuild(uint16_t queue) {
    return queue_only(CM_READ_LOCAL_BD_ADDR_REQ, queue);
}

// Both flags are passed on unchanged and have an "off" sense by name, so a caller thinking in
// terms of "enable" has to invert its values first.
extern "C" CM_WRITE_SCAN_ENABLE_REQ_T *CmWriteScanEnableReqBuild(uint16_t queue, uint8_t inquiry_scan_off,
                                                                 uint8_t page_scan_off) {
    auto *r = new_prim<CM_WRITE_SCAN_ENABLE_REQ_T>(CM_WRITE_SCAN_ENABLE_REQ);
    r->queue = queue;
    r->inquiry_scan_off = inquiry_scan_off;
    r->page_scan_off = page_scan_off;
    return r;
}

extern "C" CM_QUEUE_ONLY_T *CmReadLocalVersionReqBuild(uint16_t queue) {
    return queue_only(CM_READ_LOCAL_VERSION_REQ, queue);
}

// The access code travels as a 32-bit value and is not range-checked here.
extern "C" CM_WRITE_IAC_REQ_T *CmWriteIacReqBuild(uint16_t queue, uint32_t iac) {
    auto *r = new_prim<CM_WRITE_IAC_REQ_T>(CM_WRITE_IAC_REQ);
    r->queue = queue;
    r->iac = iac;
    return r;
}

// Carries no queue, unlike the connect request: the answer is tied to the connection by mux and
// server channel alone.
extern "C" CM_SCO_CONNECT_RES_T *CmScoConnectResBuild(uint8_t mux, uint8_t server_channel, uint8_t slot,
                                                      uint8_t accept_flag) {
    auto *r = new_prim<CM_SCO_CONNECT_RES_T>(CM_SCO_CONNECT_RES);
    r->mux = mux;
    r->server_channel = server_channel;
    r->sco_slot = slot;
    r->accept_flag = accept_flag;
    return r;
}

extern "C" CM_SET_EIR_DATA_REQ_T *CmSetEirDataReqBuild(uint16_t queue, uint16_t placement, uint8_t length,
                                                       const uint8_t *bytes) {
    auto *r = new_prim<CM_SET_EIR_DATA_REQ_T>(CM_SET_EIR_DATA_REQ);
    r->queue = queue;
    r->placement = placement;
    // Both conditions must hold, so an empty or null input leaves length and data as new_prim made
    // them. Otherwise the bytes are duplicated and the caller keeps its own buffer.
    if (length != 0 && bytes != nullptr) {
        r->length = length;
        r->data = static_cast<uint8_t *>(pmemdup_or_null(bytes, length));
    }
    return r;
}

extern "C" CM_QUEUE_ADDR_T *CmReadRemoteFeaturesReqBuild(uint16_t queue, const BdAddr *addr) {
    return queue_addr(CM_READ_REMOTE_FEATURES_REQ, queue, addr);
}

extern "C" CM_REGISTER_REQ_T *CmRegisterReqBuild(uint16_t queue, const uint32_t *channels, uint8_t count) {
    auto *r = new_prim<CM_REGISTER_REQ_T>(CM_REGISTER_REQ);
    r->queue = queue;
    // The channel numbers are 32 bits wide, hence four bytes each: a count of 3 copies 12 bytes.
    // The copy belongs to the request, so the caller's array may be on the stack.
    r->channels = static_cast<uint32_t *>(pmemdup_or_null(channels, count * 4u));
    // The count follows the copy, not the argument. If there is no copy the count is 0, so a
    // reader looping over count never touches a null array.
    r->count = r->channels != nullptr ? count : 0;
    return r;
}

// Most arguments are stored unchecked. record_handle and local_server_channel are both carried,
// and param_mask is stored even when no port parameters are given, so a caller must keep the mask
// consistent with what it passes.
extern "C" CM_CONNECT_REQ_T *CmConnectReqBuild(uint16_t queue, uint8_t local_server_channel,
                                               uint32_t record_handle, uint16_t max_frame_size,
                                               uint8_t portneg_flag, uint8_t second_portneg_flag,
                                               const RfcPortParams *port_params, uint16_t param_mask,
                                               uint16_t security_level, const BdAddr *addr) {
    auto *r = new_prim<CM_CONNECT_REQ_T>(CM_CONNECT_REQ);
    r->queue = queue;
    r->local_server_channel = local_server_channel;
    r->record_handle = record_handle;
    r->max_frame_size = max_frame_size;
    r->portneg_flag = portneg_flag;
    r->second_portneg_flag = second_portneg_flag;
    // The parameters are copied by value, so the caller's structure can go away. Null keeps the
    // contents new_prim left there.
    if (port_params != nullptr) {
        r->port_params = *port_params;
    }
    r->param_mask = param_mask;
    r->security_level = security_level;
    cmnBdAddrSet(&r->bd_addr, addr);
    return r;
}

// No device address is part of this request; the accept is identified by the server channel, which
// CmCancelConnectAcceptReqBuild must repeat to withdraw it.
extern "C" CM_CONNECT_ACCEPT_REQ_T *CmConnectAcceptReqBuild(uint16_t queue, uint32_t class_of_device,
                                                            uint16_t timeout_s, uint16_t max_frame_size,
                                                            uint8_t server_channel, uint16_t security_level,
                                                            uint16_t service_id) {
    auto *r = new_prim<CM_CONNECT_ACCEPT_REQ_T>(CM_CONNECT_ACCEPT_REQ);
    r->timeout_s = timeout_s;
    r->max_frame_size = max_frame_size;
    r->server_channel = server_channel;
    r->security_level = security_level;
    r->queue = queue;
    r->class_of_device = class_of_device;
    r->service_id = service_id;
    return r;
}

extern "C" CM_CANCEL_CONNECT_ACCEPT_REQ_T *CmCancelConnectAcceptReqBuild(uint16_t queue,
                                                                        uint8_t server_channel) {
    auto *r = new_prim<CM_CANCEL_CONNECT_ACCEPT_REQ_T>(CM_CANCEL_CONNECT_ACCEPT_REQ);
    r->server_channel = server_channel;
    r->queue = queue;
    return r;
}

// No queue is carried: the connection is identified by mux and server channel.
extern "C" CM_CONN_T *CmDisconnectReqBuild(uint8_t mux, uint8_t server_channel) {
    auto *r = new_prim<CM_CONN_T>(CM_DISCONNECT_REQ);
    r->mux = mux;
    r->server_channel = server_channel;
    return r;
}

extern "C" CM_MODE_CHANGE_REQ_T *CmModeChangeReqBuild(uint8_t mux, uint8_t server_channel, uint8_t mode) {
    auto *r = new_prim<CM_MODE_CHANGE_REQ_T>(CM_MODE_CHANGE_REQ);
    r->mux = mux;
    r->server_channel = server_channel;
    r->mode = mode;
    return r;
}

extern "C" CM_L2CA_REGISTER_REQ_T *CmL2caRegisterReqBuild(uint16_t queue, uint16_t psm,
                                                          const uint32_t *options, uint8_t count) {
    auto *r = new_prim<CM_L2CA_REGISTER_REQ_T>(CM_L2CA_REGISTER_REQ);
    r->queue = queue;
    r->psm = psm;
    // Each option is a 32-bit word, so 2 options copy 8 bytes. As in CmRegisterReqBuild, the count
    // drops to 0 when no copy exists.
    r->options = static_cast<uint32_t *>(pmemdup_or_null(options, count * 4u));
    r->count = r->options != nullptr ? count : 0;
    return r;
}

extern "C" CM_L2CA_CONNECT_REQ_T *CmL2caConnectReqBuild(uint16_t queue, const BdAddr *addr,
                                                        uint16_t local_psm, uint16_t remote_psm, uint16_t mtu,
                                                        uint16_t security_level) {
    auto *r = new_prim<CM_L2CA_CONNECT_REQ_T>(CM_L2CA_CONNECT_REQ);
    r->queue = queue;
    cmnBdAddrSet(&r->bd_addr, addr);
    r->local_psm = local_psm;
    r->remote_psm = remote_psm;
    r->mtu = mtu;
    // The flush timeout is not a parameter: connect and accept requests both fix it at 0xFFFF. A
    // caller needing another value would have to change the field after building.
    r->flush_timeout = 0xFFFF;
    r->security_level = security_level;
    return r;
}

extern "C" CM_L2CA_CONNECT_ACCEPT_REQ_T *CmL2caConnectAcceptReqBuild(uint16_t queue, uint16_t psm,
                                                                     uint32_t class_of_device,
                                                                     uint16_t security_level, uint16_t mtu,
                                                                     uint16_t service_id) {
    auto *r = new_prim<CM_L2CA_CONNECT_ACCEPT_REQ_T>(CM_L2CA_CONNECT_ACCEPT_REQ);
    r->queue = queue;
    r->psm = psm;
    r->class_of_device = class_of_device;
    r->security_level = security_level;
    r->mtu = mtu;
    r->flush_timeout = 0xFFFF;
    r->service_id = service_id;
    return r;
}

// Only the PSM identifies the accept to be withdrawn, so it must be the one given to
// CmL2caConnectAcceptReqBuild.
extern "C" CM_QUEUE_PSM_T *CmL2caCancelConnectAcceptReqBuild(uint16_t queue, uint16_t psm) {
    auto *r = new_prim<CM_QUEUE_PSM_T>(CM_L2CA_CANCEL_CONNECT_ACCEPT_REQ);
    r->queue = queue;
    r->psm = psm;
    return r;
}

extern "C" CM_CID_T *CmL2caDisconnectReqBuild(uint16_t cid) {
    auto *r = new_prim<CM_CID_T>(CM_L2CA_DISCONNECT_REQ);
    r->cid = cid;
    return r;
}

// Shares CM_ID_MODE_T with the BNEP builder below. Here the id field holds an L2CAP channel id,
// there it holds a BNEP id; only the primitive type tells a receiver which one it is.
extern "C" CM_ID_MODE_T *CmL2caModeChangeReqBuild(uint16_t cid, uint8_t mode) {
    auto *r = new_prim<CM_ID_MODE_T>(CM_L2CA_MODE_CHANGE_REQ);
    r->id = cid;
    r->mode = mode;
    return r;
}

extern "C" CM_ID_MODE_T *CmBnepModeChangeReqBuild(uint16_t id, uint8_t mode) {
    auto *r = new_prim<CM_ID_MODE_T>(CM_BNEP_MODE_CHANGE_REQ);
    r->id = id;
    r->mode = mode;
    return r;
}

namespace {

// Body of the two untagged searches. uuid_bytes is the width of one entry, since the list may hold
// 32-bit or 128-bit values: 3 short ones copy 3 * 4 = 12 bytes. The receiver learns the width from
// the type, so type and width must be passed as a matching pair.
CM_SDC_UUID_SEARCH_REQ_T *uuid_search(uint16_t type, uint16_t queue, const BdAddr *addr, const void *uuids,
                                      uint8_t count, uint32_t uuid_bytes) {
    auto *r = new_prim<CM_SDC_UUID_SEARCH_REQ_T>(type);
    r->queue = queue;
    cmnBdAddrSet(&r->bd_addr, addr);
    r->uuids = pmemdup_or_null(uuids, count * uuid_bytes);
    r->count = r->uuids != nullptr ? count : 0;
    return r;
}

// Same copying and count rule as uuid_search, on a different layout that also carries a tag. The
// tag is stored as given.
CM_SDC_SEARCH_REQ_T *tagged_search(uint16_t type, uint16_t queue, const BdAddr *addr, const void *uuids,
                                   uint8_t count, uint32_t uuid_bytes, uint8_t tag) {
    auto *r = new_prim<CM_SDC_SEARCH_REQ_T>(type);
    r->queue = queue;
    r->search_tag = tag;
    cmnBdAddrSet(&r->bd_addr, addr);
    r->uuids = pmemdup_or_null(uuids, count * uuid_bytes);
    r->count = r->uuids != nullptr ? count : 0;
    return r;
}

}  // namespace

// The count is in UUIDs, not bytes; the width of 4 is supplied here.
extern "C" CM_SDC_UUID_SEARCH_REQ_T *CmSdcRfcSearchReqBuild(uint16_t queue, const BdAddr *addr,
                                                            const uint32_t *uuids, uint8_t count) {
    return uuid_search(CM_SDC_RFC_SEARCH_REQ, queue, addr, uuids, count, 4);
}

// The 128-bit UUIDs lie back to back in one byte array, so uuids must hold count *
// CM_UUID128_BYTES bytes.
extern "C" CM_SDC_UUID_SEARCH_REQ_T *CmSdcRfcUuid128SearchReqBuild(uint16_t queue, const BdAddr *addr,
                                                                   const uint8_t *uuids, uint8_t count) {
    return uuid_search(CM_SDC_RFC_UUID128_SEARCH_REQ, queue, addr, uuids, count, CM_UUID128_BYTES);
}

extern "C" CM_SDC_SEARCH_REQ_T *CmSdcSearchReqBuild(uint16_t queue, const BdAddr *addr, const uint32_t *uuids,
                                                    uint8_t count, uint8_t search_tag) {
    return tagged_search(CM_SDC_SEARCH_REQ, queue, addr, uuids, count, 4, search_tag);
}

extern "C" CM_SDC_SEARCH_REQ_T *CmSdcUuid128SearchReqBuild(uint16_t queue, const BdAddr *addr,
                                                           const uint8_t *uuids, uint8_t count,
                                                           uint8_t search_tag) {
    return tagged_search(CM_SDC_UUID128_SEARCH_REQ, queue, addr, uuids, count, CM_UUID128_BYTES, search_tag);
}

extern "C" CM_SDC_RELEASE_RESOURCES_REQ_T *CmSdcReleaseResourcesReqBuild(uint16_t queue, const BdAddr *addr,
                                                                         uint8_t flag) {
    auto *r = new_prim<CM_SDC_RELEASE_RESOURCES_REQ_T>(CM_SDC_RELEASE_RESOURCES_REQ);
    r->queue = queue;
    cmnBdAddrSet(&r->bd_addr, addr);
    r->flag = flag;
    return r;
}

// The record is not duplicated, unlike the UUID and channel lists: the request keeps the caller's
// pointer, so the buffer must not be on the stack or freed after the build.
extern "C" CM_SDS_REGISTER_REQ_T *CmSdsRegisterReqBuild(uint16_t queue, uint8_t *record, uint16_t length) {
    auto *r = new_prim<CM_SDS_REGISTER_REQ_T>(CM_SDS_REGISTER_REQ);
    r->queue = queue;
    r->record = record;
    r->length = length;
    return r;
}

extern "C" CM_SDS_UNREGISTER_REQ_T *CmSdsUnregisterReqBuild(uint16_t queue, uint32_t handle) {
    auto *r = new_prim<CM_SDS_UNREGISTER_REQ_T>(CM_SDS_UNREGISTER_REQ);
    r->queue = queue;
    r->handle = handle;
    return r;
}

// The buffer is kept by pointer, and its length is not an argument but is read from the buffer
// itself. A non-null buffer must therefore have at least four readable bytes.
extern "C" CM_BYTES_REQ_T *CmHciPassThroughReqBuild(uint16_t queue, uint8_t *bytes) {
    auto *r = new_prim<CM_BYTES_REQ_T>(CM_HCI_PASSTHROUGH_REQ);
    r->queue = queue;
    r->bytes = bytes;
    if (bytes != nullptr) {
        // Bytes 2 and 3 form a little-endian count of 16-bit words, doubled to get bytes. With
        // bytes[2] = 0x05 and bytes[3] = 0x01 the count is 0x0105 = 261 words, so length is 522.
        r->length = static_cast<uint16_t>(2u * (bytes[2] | bytes[3] << 8));
    }
    return r;
}

extern "C" CM_INQUIRY_REQ_T *CmInquiryReqBuild(uint16_t queue, uint32_t iac) {
    auto *r = new_prim<CM_INQUIRY_REQ_T>(CM_INQUIRY_REQ);
    r->queue = queue;
    r->iac = iac;
    return r;
}

extern "C" CM_QUEUE_ONLY_T *CmCancelInquiryReqBuild(uint16_t queue) {
    return queue_only(CM_CANCEL_INQUIRY_REQ, queue);
}

// Carries one parameter set only, where the connect request carries a list of alternatives. An
// accept states what it will take and does not need a fallback order.
extern "C" CM_SCO_ACCEPT_CONNECT_REQ_T *CmScoAcceptConnectReqBuild(uint16_t queue, uint8_t mux,
                                                                   uint8_t server_channel, uint16_t packet_types,
                                                                   uint32_t tx_bandwidth, uint32_t rx_bandwidth,
                                                                   uint16_t max_latency, uint16_t voice_settings,
                                                                   uint8_t retx_effort) {
    auto *r = new_prim<CM_SCO_ACCEPT_CONNECT_REQ_T>(CM_SCO_ACCEPT_CONNECT_REQ);
    r->queue = queue;
    r->mux = mux;
    r->server_channel = server_channel;
    r->packet_types = packet_types;
    r->tx_bandwidth = tx_bandwidth;
    r->rx_bandwidth = rx_bandwidth;
    r->max_latency = max_latency;
    r->voice_settings = voice_settings;
    r->retx_effort = retx_effort;
    return r;
}

extern "C" CM_QUEUE_CONN_T *CmScoCancelAcceptConnectReqBuild(uint16_t queue, uint8_t mux,
                                                             uint8_t server_channel) {
    auto *r = new_prim<CM_QUEUE_CONN_T>(CM_SCO_CANCEL_ACCEPT_CONNECT_REQ);
    r->queue = queue;
    r->mux = mux;
    r->server_channel = server_channel;
    return r;
}

// The payload pointer is stored, not copied, so no data is moved here, and the buffer must remain
// valid for whoever handles the request.
extern "C" CM_L2CA_DATA_REQ_T *CmL2caDataReqBuild(uint16_t cid, uint16_t length, uint8_t *payload) {
    auto *r = new_prim<CM_L2CA_DATA_REQ_T>(CM_L2CA_DATA_REQ);
    r->cid = cid;
    r->length = length;
    r->payload = payload;
    return r;
}

// RFCOMM counterpart of the L2CAP data request, with the same payload rule; the connection is
// named by mux and server channel instead of a channel id.
extern "C" CM_DATA_REQ_T *CmDataReqBuild(uint8_t mux, uint8_t server_channel, uint16_t length,
                                         uint8_t *payload) {
    auto *r = new_prim<CM_DATA_REQ_T>(CM_DATA_REQ);
    r->mux = mux;
    r->server_channel = server_channel;
    r->length = length;
    r->payload = payload;
    return r;
}

// Only names the connection; there is no length or status, so it cannot say which data it answers.
extern "C" CM_CONN_T *CmDataResBuild(uint8_t mux, uint8_t server_channel) {
    auto *r = new_prim<CM_CONN_T>(CM_DATA_RES);
    r->mux = mux;
    r->server_channel = server_channel;
    return r;
}

extern "C" CM_CONTROL_REQ_T *CmControlReqBuild(uint8_t mux, uint8_t server_channel, uint8_t modem_status,
                                               uint8_t break_signal) {
    auto *r = new_prim<CM_CONTROL_REQ_T>(CM_CONTROL_REQ);
    r->mux = mux;
    r->server_channel = server_channel;
    r->modem_status = modem_status;
    r->break_signal = break_signal;
    return r;
}

// Null port parameters still build a response, with that field as new_prim made it.
extern "C" CM_PORTNEG_RES_T *CmPortnegResBuild(uint8_t mux, uint8_t server_channel,
                                               const RfcPortParams *port_params) {
    auto *r = new_prim<CM_PORTNEG_RES_T>(CM_PORTNEG_RES);
    r->server_channel = server_channel;
    r->mux = mux;
    if (port_params != nullptr) {
        r->port_params = *port_params;
    }
    return r;
}

// This cancel names CM_SDC_SEARCH_REQ; the two RFCOMM variants below name their own request types,
// one for each UUID width.
extern "C" CM_SDC_CANCEL_SEARCH_REQ_T *CmSdcCancelSearchReqBuild(uint16_t queue, const BdAddr *addr) {
    return cancel_search(queue, addr, CM_SDC_SEARCH_REQ);
}

extern "C" CM_SDC_CANCEL_SEARCH_REQ_T *CmSdcRfcCancelSearchReqBuild(uint16_t queue, const BdAddr *addr) {
    return cancel_search(queue, addr, CM_SDC_RFC_SEARCH_REQ);
}

extern "C" CM_SDC_CANCEL_SEARCH_REQ_T *CmSdcRfcCancelUuid128SearchReqBuild(uint16_t queue,
                                                                          const BdAddr *addr) {
    return cancel_search(queue, addr, CM_SDC_RFC_UUID128_SEARCH_REQ);
}

// Has neither queue nor address: the service record handle is the only thing that ties the request
// to a search result.
extern "C" CM_SDC_ATTRIBUTE_REQ_T *CmSdcAttributeReqBuild(uint32_t record_handle, uint16_t attribute,
                                                          uint16_t max_bytes) {
    auto *r = new_prim<CM_SDC_ATTRIBUTE_REQ_T>(CM_SDC_ATTRIBUTE_REQ);
    r->record_handle = record_handle;
    r->attribute = attribute;
    r->max_bytes = max_bytes;
    return r;
}

extern "C" CM_QUEUE_ONLY_T *CmSdcCloseReqBuild(uint16_t queue) { return queue_only(CM_SDC_CLOSE_REQ, queue); }

// Repeats the queue, local channel and address of the connect request, since no connection id is
// available to name an attempt in progress.
extern "C" CM_CANCEL_CONNECT_REQ_T *CmCancelConnectReqBuild(uint16_t queue, uint8_t local_server_channel,
                                                            const BdAddr *addr) {
    auto *r = new_prim<CM_CANCEL_CONNECT_REQ_T>(CM_CANCEL_CONNECT_REQ);
    r->queue = queue;
    r->local_server_channel = local_server_channel;
    cmnBdAddrSet(&r->bd_addr, addr);
    // The request being cancelled is recorded by its primitive number, in the same manner as
    // search_type in the search cancels.
    r->cancel_type = CM_CONNECT_REQ;
    return r;
}

extern "C" CM_L2CA_CANCEL_CONNECT_REQ_T *CmL2caCancelConnectReqBuild(uint16_t queue, const BdAddr *addr,
                                                                     uint16_t psm) {
    auto *r = new_prim<CM_L2CA_CANCEL_CONNECT_REQ_T>(CM_L2CA_CANCEL_CONNECT_REQ);
    r->queue = queue;
    cmnBdAddrSet(&r->bd_addr, addr);
    r->psm = psm;
    return r;
}

extern "C" CM_QUEUE_ADDR_T *CmCancelReadRemoteNameReqBuild(uint16_t queue, const BdAddr *addr) {
    return queue_addr(CM_CANCEL_READ_REMOTE_NAME_REQ, queue, addr);
}

// The primitive sent is CM_ACL_DETACH_EXT_REQ, although the structure and builder lack the "EXT";
// a handler must be looked up under that type.
extern "C" CM_ACL_DETACH_REQ_T *CmAclDetachReqBuild(uint16_t queue, const BdAddr *addr, uint32_t flags) {
    auto *r = new_prim<CM_ACL_DETACH_REQ_T>(CM_ACL_DETACH_EXT_REQ);
    r->queue = queue;
    cmnBdAddrSet(&r->bd_addr, addr);
    r->flags = flags;
    return r;
}

// First step of building a list: reserves room for count entries and starts the fill position at
// 0. A count of 3 gives size 60; a count of 0 gives a null list and size 0. The largest count,
// 255, needs 5100 bytes, so the 16-bit size cannot overflow.
extern "C" void CmScoParamListAlloc(uint8_t **list, uint16_t *used_bytes, uint16_t *size, uint8_t count) {
    uint32_t bytes = count * CM_SCO_PARAM_ENTRY_BYTES;
    *list = bytes != 0 ? static_cast<uint8_t *>(sched_zalloc(bytes)) : nullptr;
    *used_bytes = 0;
    *size = static_cast<uint16_t>(bytes);
}

// Appends one entry at *used_bytes and moves that position on by 20: the second call writes at
// offset 20 and leaves 40. The buffer size is not known here, so it must be called no more often
// than the count given to CmScoParamListAlloc.
extern "C" void CmScoParamListAdd(uint8_t *list, uint16_t *used_bytes, uint16_t packet_types,
                                  uint32_t tx_bandwidth, uint32_t rx_bandwidth, uint16_t max_latency,
                                  uint16_t voice_settings, uint8_t retx_effort) {
    CmScoParamEntry e = {};
    e.packet_types = packet_types;
    e.tx_bandwidth = tx_bandwidth;
    e.rx_bandwidth = rx_bandwidth;
    e.max_latency = max_latency;
    e.voice_settings = voice_settings;
    e.retx_effort = retx_effort;
    // The entry is assembled locally and copied as bytes, so the list position needs no particular
    // alignment.
    memcpy(list + *used_bytes, &e, sizeof e);
    *used_bytes = static_cast<uint16_t>(*used_bytes + CM_SCO_PARAM_ENTRY_BYTES);
}

// Frees the separate buffer that hangs off a received primitive, not the primitive itself, which
// stays with the caller. Pointers are nulled after the free so that the primitive holds no stale
// address. A new upstream primitive that owns a buffer needs a case here, or its buffer leaks.
extern "C" void CmFreeUpstreamPrimitive(uint16_t event_class, void *primitive) {
    // Type numbers are only meaningful within their event class, so a primitive of another class
    // must not reach the casts below.
    if (event_class != CM_PRIM || primitive == nullptr) {
        return;
    }
    switch (static_cast<Primitive *>(primitive)->type) {
    case CM_HCI_PASSTHROUGH_CFM:
    // Both confirms are read through one structure, so they must keep the same layout up to the
    // bytes pointer.
    case CM_VENDOR_CHANNEL_CFM: {
        auto *p = static_cast<CM_BYTES_CFM_T *>(primitive);
        pfree(p->bytes);
        p->bytes = nullptr;
        break;
    }
    case CM_SERVICE_REGISTERED_IND: {
        auto *p = static_cast<CM_SERVICE_REGISTERED_IND_T *>(primitive);
        pfree(p->services);
        p->services = nullptr;
        break;
    }
    // Service search confirms and the two search indications each own a handle array, but in
    // different structures, hence a separate cast for each.
    case CM_SDC_SERVICE_SEARCH_CFM: {
        auto *p = static_cast<CM_SDC_SERVICE_SEARCH_CFM_T *>(primitive);
        pfree(p->handles);
        p->handles = nullptr;
        break;
    }
    case CM_SDC_ATTRIBUTE_CFM: {
        auto *p = static_cast<CM_SDC_ATTRIBUTE_CFM_T *>(primitive);
        pfree(p->attributes);
        p->attributes = nullptr;
        break;
    }
    case CM_SDC_SEARCH_IND: {
        auto *p = static_cast<CM_SDC_SEARCH_IND_T *>(primitive);
        pfree(p->handles);
        p->handles = nullptr;
        break;
    }
    case CM_SDC_UUID128_SEARCH_IND: {
        auto *p = static_cast<CM_SDC_UUID128_SEARCH_IND_T *>(primitive);
        pfree(p->handles);
        p->handles = nullptr;
        break;
    }
    case CM_L2CA_CONNECTIONLESS_DATA_IND:
    // Connectionless and channel data share this structure. A handler that wants to keep the
    // payload must take the pointer and null the field before this function runs.
    case CM_L2CA_DATA_IND: {
        auto *p = static_cast<CM_L2CA_DATA_IND_T *>(primitive);
        pfree(p->payload);
        p->payload = nullptr;
        break;
    }
    case CM_DATA_IND: {
        auto *p = static_cast<CM_DATA_IND_T *>(primitive);
        pfree(p->payload);
        p->payload = nullptr;
        break;
    }
    case CM_BNEP_EXTENDED_DATA_IND: {
        auto *p = static_cast<CM_BNEP_EXTENDED_DATA_IND_T *>(primitive);
        pfree(p->data);
        p->data = nullptr;
        break;
    }
    // Only the extended inquiry data is separate storage to release; the rest of the result goes
    // with the primitive.
    case CM_INQUIRY_RESULT_IND: {
        auto *p = static_cast<CM_INQUIRY_RESULT_IND_T *>(primitive);
        pfree(p->eir);
        p->eir = nullptr;
        break;
    }
    // Other types are left untouched, so calling this for a primitive without a listed buffer has
    // no effect.
    default:
        break;
    }
}
