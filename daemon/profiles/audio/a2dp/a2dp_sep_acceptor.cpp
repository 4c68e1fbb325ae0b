// The head unit's stream end point as acceptor: the phone's signalling
// connection, its discovery, capability, configuration, open, start,
// suspend, close and abort commands, and the media it streams.
#include <string.h>

#include "a2dp_instance.h"
#include "av_api.h"
#include "avdtp_packet.h"
#include "avrcp_app_api.h"
#include "config_items.h"
#include "config_text_codec.h"
#include "hfp_api.h"
#include "hu_events.h"
#include "startup.h"
#include "trelk_log.h"

// Answers the remote device's stream commands and passes its media to the filter chain.
// handleAvPrim receives each AV primitive, a2dp_handle_indication picks the handler by type, and
// the handler finds the connection record, checks it, drives the filters and posts an accept or a
// reject. A record goes from CONNECTED through OPEN to STREAMING and back, while local_in_use
// marks its end point as taken. The stream handle stored by set_configuration_ind is the key by
// which later commands find the record. Whatever buffers a handler leaves in the primitive are
// freed at the end by handleAvPrim.
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

namespace {

// Stands in stream_handle while a record has no stream.
constexpr uint8_t kNoStream = 0xFF;
constexpr uint32_t kAvrcpDisconnectDelayUs = 1000000;

// Gives avrcp_disconnect the signature that the timer callback needs; both arguments are unused.
void run_avrcp_disconnect(uint16_t, void *) { avrcp_disconnect(); }

// The element at *position of a capability block, or null at its end or
// where an element runs past it.
const uint8_t *next_element(const uint8_t *caps, uint16_t length, uint16_t *position) {
    // An element is a category byte, a length byte and then that many bytes of body, so at least
    // two bytes must remain.
    if (caps == nullptr || *position + 2u > length) {
        return nullptr;
    }
    const uint8_t *element = caps + *position;
    // With length 10 and *position 2, a body of 6 ends at 2 + 2 + 6 = 10 and is accepted; with
    // length 9 it would be refused. *position only advances for a whole element, and the caller's
    // loop ends on null.
    if (*position + 2u + element[1] > length) {
        return nullptr;
    }
    *position = static_cast<uint16_t>(*position + 2u + element[1]);
    return element;
}

// The category named in a reject when no particular element is to blame; 0 for an empty block.
uint8_t first_category(const uint8_t *caps, uint16_t length) {
    return caps != nullptr && length > 0 ? caps[0] : 0;
}

uint8_t local_seid_of(const A2DP_INSTANCE_T *inst, const A2DP_CONN_T *c) { return inst->local_seid[c->local_sep]; }
// Returns a reference, so callers both test the flag and assign to it through this call.
uint8_t &local_in_use(A2DP_INSTANCE_T *inst, const A2DP_CONN_T *c) { return inst->local_in_use[c->local_sep]; }

}  // namespace

void a2dp_connection_up(A2DP_INSTANCE_T *inst, A2DP_CONN_T *c, uint8_t connection_id, const BdAddr *peer,
                        bool cancel_hf_timers) {
    c->in_use = 1;
    c->state = A2DP_ST_CONNECTED;
    c->connection_id = connection_id;
    // The record may have served an earlier connection; a handle is only valid again once
    // set_configuration_ind or the like stores one.
    c->stream_handle = kNoStream;
    c->suspended = 0;
    c->opened_by_peer = 0;
    // The pointer difference gives the index, so c must point into inst->conns. The peer address
    // is kept under the same index.
    const uint8_t index = static_cast<uint8_t>(c - inst->conns);
    cmnBdAddrCopy(&inst->peer[index], peer);
    char text[16] = "";
    addr_to_str(text, peer);
    LOGI("%s %s", "a2dpConnected", text);
    // A failure is logged but does not end the connection: the steps below still run.
    if (!filtersRun(inst, FILTER_INIT)) {
        LOGE("%s error: Error initialising filters!\n", "a2dpConnected");
    }
    inst->stream_link.store(1);
    a2dp_disconnect.store(0);
    if (cancel_hf_timers) {
        hfp_cancel_tid(6);
        hfp_cancel_tid(7);
    }
    send_av_connected();
    if (hfp_IsConnected() == 0) {
        // The upper address parts are packed into one word: uap 0x5B and nap 0x0002 give
        // 0x0002005B. The cast comes before the shift, so it is done on an unsigned 32-bit value.
        set_current_addr(peer->lap, static_cast<uint32_t>(peer->uap) | static_cast<uint32_t>(peer->nap) << 16);
        trelk_write_configure(e_lastdev_addr, peer, sizeof *peer);
        LOGI("%s a2dp connected,connect hfp delay 3 seconds", "a2dpConnected");
        // Hands-free is started from here only when it is not already connected, and after a
        // delay, not at once.
        hfp_connect_delay(3);
    }
    // An AVRCP channel that is already open is left alone.
    if (avrcpOpen == 0) {
        avrcp_connect_startdelay(2000);
    }
}

namespace {

void connect_ind(A2DP_INSTANCE_T *inst, const AV_CONNECT_IND_T *ind) {
    for (uint8_t i = 0; i < A2DP_CONNECTIONS; i++) {
        if (!inst->conns[i].in_use) {
            // Must be set before a2dp_connection_up, whose filtersRun call skips the chain in the
            // source role when current is not 0.
            inst->current = i;
            a2dp_connection_up(inst, &inst->conns[i], ind->connection_id, &ind->bd_addr, true);
            return;
        }
    }
    inst->stream_link.store(0);
    send_av_disconnected();
}

void disconnect_ind(A2DP_INSTANCE_T *inst, const AV_DISCONNECT_IND_T *ind) {
    // The SBC worker reads this flag without a lock, so it is cleared ahead of the filter teardown
    // below.
    inst->stream_link.store(0);
    A2DP_CONN_T *c = a2dp_conn_by_id(inst, ind->connection_id);
    if (c != nullptr) {
        local_in_use(inst, c) = 0;
        // Frees the record for the next connect_ind, which takes the first one not in use.
        c->in_use = 0;
        c->state = A2DP_ST_IDLE;
        c->connection_id = A2DP_NO_CONNECTION;
        c->stream_handle = kNoStream;
        // AVRCP is taken down by a timer one second later, not within this handler.
        sched_timer_add(kAvrcpDisconnectDelayUs, run_avrcp_disconnect, 0, nullptr);
        c->suspended = 0;
        LOGI("%s Disconnected AV : %d\n", "handleAvDisconnectInd", ind->connection_id);
        // Close has to come before deinit, which run_one accepts only from INITIALISED or IDLE.
        // Close also stops filters that are still started.
        if (!filtersRun(inst, FILTER_CLOSE)) {
            LOGE("%s error: Error disconnecting (filter close error)\n", "handleAvDisconnectInd");
        }
        if (!filtersRun(inst, FILTER_DEINIT)) {
            LOGE("%s error: Error initialising filters!\n", "handleAvDisconnectInd");
        }
    } else {
        LOGE("%s error: Unknown AV connection was disconnected...\n", "handleAvDisconnectInd");
    }
    // From here on the steps also run for an unknown connection id: activation is started again if
    // it is down, and the listeners are told that streaming and the connection are over.
    if (inst->av_activated == 0) {
        LOGI("%s Activating connection...\n", "handleAvDisconnectInd");
        startActivate();
    }
    send_streaming(0);
    send_av_disconnected();
    LOGI("%s Disconnect result for connection %i: %i\n", "handleAvDisconnectInd", ind->connection_id, ind->reason);
}

void discover_ind(A2DP_INSTANCE_T *inst, const AV_DISCOVER_IND_T *ind) {
    // If no end point is free, the last one, index 3, is reported with its in-use flag set, so the
    // answer holds one end point in either case.
    uint8_t sep = A2DP_LOCAL_SEPS - 1;
    for (uint8_t i = 0; i < A2DP_LOCAL_SEPS; i++) {
        if (!inst->local_in_use[i]) {
            sep = i;
            break;
        }
    }
    // The last value is the end point type in AVDTP's coding, 1 for a sink and 0 for a source,
    // which is the reverse of inst->role.
    const AV_SEP_INFO_T info = {inst->local_seid[sep], inst->local_in_use[sep], 0,
                                static_cast<uint8_t>(inst->role == 0 ? 1 : 0)};
    a2dp_post(AvDiscoverResBuild(ind->connection_id, ind->label, 1, &info));
}

void get_capabilities_ind(A2DP_INSTANCE_T *inst, const AV_GET_CAPABILITIES_IND_T *ind) {
    A2DP_CONN_T *c = a2dp_conn_by_id(inst, ind->connection_id);
    // The asked end point must be the one this connection's record points to; any other id is
    // rejected, even if it is in local_seid.
    if (c == nullptr || local_seid_of(inst, c) != ind->acp_seid) {
        a2dp_post(AvGetCapabilitiesRejBuild(ind->connection_id, ind->label, AV_BAD_ACP_SEID));
        return;
    }
    uint8_t length = 0;
    uint8_t *caps = filtersGetCaps(inst, &length);
    a2dp_post(AvGetCapabilitiesResBuild(ind->connection_id, ind->label, length, caps));
    // filtersGetCaps hands the block over, so it is freed here once the response has been built.
    pfree(caps);
}

void set_configuration_ind(A2DP_INSTANCE_T *inst, const AV_SET_CONFIGURATION_IND_T *ind) {
    A2DP_CONN_T *c = a2dp_conn_by_id(inst, ind->connection_id);
    const uint8_t first = first_category(ind->caps, ind->length);
    if (c == nullptr) {
        // Left unanswered, the manager's stream record would stay taken for
        // good: rejected, it is released.
        LOGE("%s error: Invalid connection ID\n", "handleAvSetConfigurationInd");
        a2dp_post(AvSetConfigurationRejBuild(ind->stream_handle, ind->label, AV_BAD_STATE, first));
        return;
    }
    // Stored before the checks, and set back to kNoStream at the end if the configuration is
    // rejected.
    c->stream_handle = ind->stream_handle;
    uint8_t error = 0;
    uint8_t category = first;
    if (ind->acp_seid != local_seid_of(inst, c)) {
        error = AV_BAD_ACP_SEID;
    } else if (local_in_use(inst, c)) {
        error = AV_SEP_IN_USE;
    } else {
        uint16_t position = 0;
        bool codec_set = false;
        // Elements are taken in order and the first bad one ends the loop, leaving its category
        // for the reject. The codec element goes to the codec filter; other categories are only
        // checked, not applied.
        while (const uint8_t *element = next_element(ind->caps, ind->length, &position)) {
            const bool codec = element[0] == AVDTP_CAT_MEDIA_CODEC;
            error = codec ? filtersSetConfig(inst, element, 0) : AvCheckCapability(element);
            if (error != 0) {
                category = element[0];
                break;
            }
            codec_set = codec_set || codec;
        }
        // Without a whole codec element (none, or one running past the
        // block) the stream would play a configuration never agreed.
        if (error == 0 && !codec_set) {
            error = AV_INVALID_CODEC_TYPE;
            category = AVDTP_CAT_MEDIA_CODEC;
        }
        // The filters open only after the whole block has passed. If that fails, the reject names
        // the block's first category, since no single element was at fault.
        if (error == 0 && !filtersRun(inst, FILTER_OPEN)) {
            error = AV_BAD_MEDIA_TRANSPORT_FORMAT;
        }
    }
    if (error == 0) {
        // Set only on acceptance: after a reject the end point stays free, and the peer can try
        // another configuration without getting AV_SEP_IN_USE.
        local_in_use(inst, c) = 1;
        a2dp_post(AvSetConfigurationResBuild(ind->stream_handle, ind->label));
        return;
    }
    a2dp_post(AvSetConfigurationRejBuild(ind->stream_handle, ind->label, error, category));
    LOGE("%s error: Configuration has been rejected (Error code: 0x%x)\n", "handleAvSetConfigurationInd", error);
    c->stream_handle = kNoStream;
}

void get_configuration_ind(A2DP_INSTANCE_T *inst, const AV_GET_CONFIGURATION_IND_T *ind) {
    A2DP_CONN_T *c = a2dp_conn_by_stream(inst, ind->stream_handle);
    // A stream without an accepted configuration has nothing to report, so the end point must be
    // in use.
    if (c == nullptr || !local_in_use(inst, c)) {
        a2dp_post(AvGetConfigurationRejBuild(ind->stream_handle, ind->label, AV_BAD_ACP_SEID));
        return;
    }
    uint8_t length = 0;
    uint8_t *config = filtersGetConfig(inst, &length);
    a2dp_post(AvGetConfigurationResBuild(ind->stream_handle, ind->label, length, config));
    pfree(config);
}

// Changes an existing stream, so unlike set_configuration_ind it needs the end point to be in use
// already.
void reconfigure_ind(A2DP_INSTANCE_T *inst, const AV_RECONFIGURE_IND_T *ind) {
    A2DP_CONN_T *c = a2dp_conn_by_stream(inst, ind->stream_handle);
    uint8_t error = 0;
    if (c == nullptr) {
        error = AV_BAD_ACP_SEID;
    } else if (!local_in_use(inst, c)) {
        error = AV_SEP_NOT_IN_USE;
    } else {
        uint16_t position = 0;
        while (error == 0) {
            const uint8_t *element = next_element(ind->data, ind->length, &position);
            if (element == nullptr) {
                break;
            }
            // The transport belongs to the stream's basic setup and cannot be renegotiated here.
            if (element[0] == AVDTP_CAT_MEDIA_TRANSPORT) {
                error = AV_INVALID_CAPABILITIES;
            } else if (element[0] == AVDTP_CAT_MEDIA_CODEC) {
                // The codec filter's own error code is replaced by one general code.
                error = filtersSetConfig(inst, element, 0) != 0 ? AV_UNSUPPORTED_CONFIGURATION : 0;
            } else if (element[0] >= AVDTP_CAT_REPORTING && element[0] <= AVDTP_CAT_MULTIPLEXING) {
                // In AVDTP's numbering this range is 2 to 6, so reporting, recovery and content
                // protection are refused as unsupported, while 0 or 8 falls through to the bad
                // category error.
                error = AV_UNSUPPORTED_CONFIGURATION;
            } else {
                error = AV_BAD_SERV_CATEGORY;
            }
        }
        // The open operation runs again on a chain that is already open. run_one refuses it for a
        // started filter, so in the sink role a reconfiguration during streaming ends in a reject.
        if (error == 0 && !filtersRun(inst, FILTER_OPEN)) {
            error = AV_BAD_MEDIA_TRANSPORT_FORMAT;
        }
    }
    if (error == 0) {
        LOGE("%s error: Reconfiguration parameters OK, sending accept response\n", "handleAvReconfigureInd");
        a2dp_post(AvReconfigureResBuild(ind->stream_handle, ind->label));
        return;
    }
    LOGE("%s error: Reconfiguration parameters not accepted, sending reject response\n", "handleAvReconfigureInd");
    a2dp_post(AvReconfigureRejBuild(ind->stream_handle, ind->label, error, first_category(ind->data, ind->length)));
}

void open_ind(A2DP_INSTANCE_T *inst, const AV_OPEN_IND_T *ind) {
    A2DP_CONN_T *c = a2dp_conn_by_stream(inst, ind->stream_handle);
    if (c == nullptr) {
        a2dp_post(AvOpenRejBuild(ind->stream_handle, ind->label, AV_BAD_ACP_SEID));
        return;
    }
    a2dp_post(AvOpenResBuild(ind->stream_handle, ind->label));
    // start_ind accepts only records in this state, so a start without an open before it is
    // rejected.
    c->state = A2DP_ST_OPEN;
    c->opened_by_peer = 1;
    local_in_use(inst, c) = 1;
    LOGI("%s Received request to open stream\n", "handleAvOpenInd");
}

void start_ind(A2DP_INSTANCE_T *inst, const AV_START_IND_T *ind) {
    // The first pass only checks and opens; no record changes state until the whole list has
    // passed. One bad handle thus rejects the command for all of its streams.
    for (uint8_t i = 0; i < ind->count; i++) {
        const uint8_t handle = ind->list[i];
        A2DP_CONN_T *c = a2dp_conn_by_stream(inst, handle);
        uint8_t error = 0;
        if (c == nullptr) {
            error = AV_BAD_ACP_SEID;
        } else if (c->state != A2DP_ST_OPEN) {
            // This also covers a stream that is already running: STREAMING is not OPEN.
            error = AV_BAD_STATE;
        } else if (!filtersRun(inst, FILTER_OPEN)) {
            LOGE("%s error: Unable to configure local stream end-point (filter open error)\n", "handleAvStartInd");
            error = AV_BAD_MEDIA_TRANSPORT_FORMAT;
        }
        if (error != 0) {
            a2dp_post(AvStartRejBuild(handle, ind->label, error, ind->count, ind->list));
            return;
        }
    }
    a2dp_post(AvStartResBuild(ind->label, ind->count, ind->list));
    for (uint8_t i = 0; i < ind->count; i++) {
        // The lookup needs no null test, since the first pass has found a record for each handle
        // in the list.
        a2dp_conn_by_stream(inst, ind->list[i])->state = A2DP_ST_STREAMING;
    }
    // The start has already been accepted and the records are STREAMING, so a filter failure is
    // only logged.
    if (!filtersRun(inst, FILTER_START)) {
        LOGE("%s error: Unable to start stream (filter start error)\n", "handleAvStartInd");
    }
    LOGI("%s Stream started\n", "handleAvStartInd");
    // With play status registered over AVRCP, the streaming event is not sent from here.
    if (avrcp_playstatus_registered) {
        LOGI("%s because avrcp connected ,so the a2dp play return", "handleAvStartInd");
        return;
    }
    send_streaming(1);
}

void close_ind(A2DP_INSTANCE_T *inst, const AV_CLOSE_IND_T *ind) {
    A2DP_CONN_T *c = a2dp_conn_by_stream(inst, ind->stream_handle);
    if (c == nullptr) {
        a2dp_post(AvCloseRejBuild(ind->stream_handle, ind->label, AV_BAD_ACP_SEID));
        return;
    }
    c->suspended = 0;
    // Frees the end point, so that a later set_configuration_ind on this connection is not refused
    // with AV_SEP_IN_USE.
    local_in_use(inst, c) = 0;
    a2dp_post(AvCloseResBuild(ind->stream_handle, ind->label));
    // Back to CONNECTED, not IDLE: the signalling connection remains and the peer can configure a
    // new stream.
    c->state = A2DP_ST_CONNECTED;
    // A close during streaming is fine, as run_one stops started filters first. The filters stay
    // initialised; deinit waits for disconnect_ind.
    if (!filtersRun(inst, FILTER_CLOSE)) {
        LOGE("%s error: Error closing stream (filter stop error)\n", "handleAvCloseInd");
    }
}

void suspend_ind(A2DP_INSTANCE_T *inst, const AV_SUSPEND_IND_T *ind) {
    // As in start_ind, the whole list is checked before anything changes, so a reject leaves the
    // records and the filters as they were.
    for (uint8_t i = 0; i < ind->count; i++) {
        const uint8_t handle = ind->list[i];
        A2DP_CONN_T *c = a2dp_conn_by_stream(inst, handle);
        // An unknown handle gives the end point error, a known stream that is not running gives
        // the state error, and 0 lets the loop go on.
        const uint8_t error = c == nullptr ? AV_BAD_ACP_SEID : c->state != A2DP_ST_STREAMING ? AV_BAD_STATE : 0;
        if (error != 0) {
            a2dp_post(AvSuspendRejBuild(handle, ind->label, error, ind->count, ind->list));
            return;
        }
    }
    if (!filtersRun(inst, FILTER_STOP)) {
        LOGE("%s error: Error suspending stream (filter stop error)\n", "handleAvSuspendInd");
    }
    a2dp_post(AvSuspendResBuild(ind->label, ind->count, ind->list));
    for (uint8_t i = 0; i < ind->count; i++) {
        A2DP_CONN_T *c = a2dp_conn_by_stream(inst, ind->list[i]);
        // OPEN and not CONNECTED: the end point and its configuration are kept, so a new start
        // command is enough to resume.
        c->state = A2DP_ST_OPEN;
        c->suspended = 0;
    }
    send_streaming(0);
}

void abort_ind(A2DP_INSTANCE_T *inst, const AV_ABORT_IND_T *ind) {
    inst->stream_link.store(0);
    // The record is looked up first but tested only after the answer, so an unknown handle is
    // answered as well.
    A2DP_CONN_T *c = a2dp_conn_by_stream(inst, ind->stream_handle);
    // An abort cannot be refused: the manager's stream waits for this answer.
    a2dp_post(AvAbortResBuild(ind->stream_handle, ind->label));
    if (c == nullptr) {
        return;
    }
    // The record ends as after close_ind: the end point is free, and the signalling connection is
    // still there for a new configuration.
    c->suspended = 0;
    local_in_use(inst, c) = 0;
    c->state = A2DP_ST_CONNECTED;
    if (!filtersRun(inst, FILTER_CLOSE)) {
        LOGE("%s error: Error aborting stream (filter close error)\n", "handleAvAbortInd");
    }
    LOGE("%s error: handleAvAbortInd Connection aborted\n", "handleAvAbortInd");
}

void security_control_ind(A2DP_INSTANCE_T *, const AV_SECURITY_CONTROL_IND_T *ind) {
    // The received data is sent back unchanged as the response; it is not interpreted.
    a2dp_post(AvSecurityControlResBuild(ind->stream_handle, ind->label, ind->length, ind->data));
}

void stream_data_ind(A2DP_INSTANCE_T *inst, AV_STREAM_DATA_IND_T *ind) {
    // Only a sink takes media in. On the early returns the packet stays in the primitive, and
    // handleAvPrim frees it with the other buffers.
    if (inst->role != 0) {
        return;
    }
    A2DP_CONN_T *c = a2dp_conn_by_stream(inst, ind->stream_handle);
    if (c == nullptr || c->state != A2DP_ST_STREAMING || ind->packet == nullptr) {
        return;
    }
    uint8_t *packet = ind->packet;
    // Without this, handleAvPrim would free the packet a second time, because filtersProcess
    // consumes it even when the chain is empty.
    ind->packet = nullptr;  // the chain owns it now
    filtersProcess(inst, packet, ind->length);
}

void buffer_level_ind(A2DP_INSTANCE_T *inst, const AV_BUFFER_LEVEL_IND_T *ind) {
    // Counts 0 to 7 and starts over, so 7 is followed by 0.
    inst->buffer_level_counter = static_cast<uint8_t>((inst->buffer_level_counter + 1) % 8);
    filtersBufferLevel(inst, ind->value);
}

// For example, 1000 is stored as 672, while 512 stays 512.
void mtu_size_ind(A2DP_INSTANCE_T *inst, const AV_MTU_SIZE_IND_T *ind) {
    // Every value above the channel MTU is stored as the channel MTU.
    inst->media_mtu = static_cast<uint16_t>(ind->value > A2DP_MEDIA_MTU ? A2DP_MEDIA_MTU : ind->value);
}

}  // namespace

// True means the type was dealt with here, even if the handler rejected the command; false lets
// handleAvPrim offer the primitive to a2dp_handle_confirm.
bool a2dp_handle_indication(A2DP_INSTANCE_T *inst, void *primitive) {
    switch (static_cast<Primitive *>(primitive)->type) {
    case AV_CONNECT_IND: connect_ind(inst, static_cast<AV_CONNECT_IND_T *>(primitive)); return true;
    case AV_DISCONNECT_IND: disconnect_ind(inst, static_cast<AV_DISCONNECT_IND_T *>(primitive)); return true;
    case AV_DISCOVER_IND: discover_ind(inst, static_cast<AV_DISCOVER_IND_T *>(primitive)); return true;
    case AV_GET_CAPABILITIES_IND:
        get_capabilities_ind(inst, static_cast<AV_GET_CAPABILITIES_IND_T *>(primitive));
        return true;
    case AV_SET_CONFIGURATION_IND:
        set_configuration_ind(inst, static_cast<AV_SET_CONFIGURATION_IND_T *>(primitive));
        return true;
    case AV_GET_CONFIGURATION_IND:
        get_configuration_ind(inst, static_cast<AV_GET_CONFIGURATION_IND_T *>(primitive));
        return true;
    case AV_RECONFIGURE_IND: reconfigure_ind(inst, static_cast<AV_RECONFIGURE_IND_T *>(primitive)); return true;
    case AV_OPEN_IND: open_ind(inst, static_cast<AV_OPEN_IND_T *>(primitive)); return true;
    case AV_START_IND: start_ind(inst, static_cast<AV_START_IND_T *>(primitive)); return true;
    case AV_CLOSE_IND: close_ind(inst, static_cast<AV_CLOSE_IND_T *>(primitive)); return true;
    case AV_SUSPEND_IND: suspend_ind(inst, static_cast<AV_SUSPEND_IND_T *>(primitive)); return true;
    case AV_ABORT_IND: abort_ind(inst, static_cast<AV_ABORT_IND_T *>(primitive)); return true;
    case AV_SECURITY_CONTROL_IND:
        security_control_ind(inst, static_cast<AV_SECURITY_CONTROL_IND_T *>(primitive));
        return true;
    case AV_STREAM_DATA_IND: stream_data_ind(inst, static_cast<AV_STREAM_DATA_IND_T *>(primitive)); return true;
    case AV_BUFFER_LEVEL_IND: buffer_level_ind(inst, static_cast<AV_BUFFER_LEVEL_IND_T *>(primitive)); return true;
    case AV_MTU_SIZE_IND: mtu_size_ind(inst, static_cast<AV_MTU_SIZE_IND_T *>(primitive)); return true;
    case AV_STATUS_IND:
    // These need no action, but returning true keeps them from being logged as unhandled.
    case AV_STREAM_QUEUE_CFM: return true;
    case AV_ACTIVATE_CFM: a2dp_handle_activate_cfm(inst, static_cast<AV_RESULT_CFM_T *>(primitive)); return true;
    case AV_DEACTIVATE_CFM: a2dp_handle_deactivate_cfm(inst); return true;
    default: return false;
    }
}

void handleAvPrim(A2DP_INSTANCE_T *inst, void *primitive) {
    const uint16_t type = static_cast<Primitive *>(primitive)->type;
    // The tests run from left to right: the null check on inst guards both handlers, and the
    // confirm side is asked only when the indication side did not know the type.
    const bool known = type >= AV_CONNECT_IND && type <= AV_STREAM_QUEUE_CFM && inst != nullptr &&
                       (a2dp_handle_indication(inst, primitive) || a2dp_handle_confirm(inst, primitive));
    if (!known) {
        LOGI("%s Unhandled AV primitive: 0x%04x,\n", "handleAvPrim", type);
    }
    // Runs for handled and unhandled primitives alike, so a handler that passes a buffer on must
    // null its pointer first, as stream_data_ind does.
    AvFreePrimitiveBuffers(primitive);
}
