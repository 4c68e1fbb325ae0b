// The head unit's stream end point as initiator: the confirms of the
// commands the application sends, from its own connect to a started stream.
#include <stdlib.h>
#include <string.h>

#include "a2dp_instance.h"
#include "av_api.h"
#include "avdtp_packet.h"
#include "avrcp_app_api.h"
#include "trelk_log.h"

// Drives stream setup from the head unit's side: each successful confirm on that path posts the
// request for the next step. A connect leads to discover, then to capabilities for one remote end
// point at a time, then to set configuration, open and start. The connection record carries
// progress between confirms: the remote end point list and its index, the stream handle and the
// state. The filter chain is opened, started, stopped or closed along the way. A rejected confirm
// is logged and posts nothing, so the sequence stops there. Suspend, close and abort take the
// state back down.
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

namespace {

// Returns a reference, so callers write the flag itself: set_configuration_cfm sets it to 1,
// close_cfm and abort_cfm put it back to 0.
uint8_t &local_in_use(A2DP_INSTANCE_T *inst, const A2DP_CONN_T *c) { return inst->local_in_use[c->local_sep]; }

// Asks about the one end point that remote_index points at, so remote_index must be below
// remote_count. discover_cfm calls it for the first entry, get_capabilities_cfm after moving the
// index on.
void ask_capabilities(A2DP_INSTANCE_T *inst, const A2DP_CONN_T *c) {
    a2dp_post(AvGetCapabilitiesReqBuild(c->connection_id, c->remote_seids[c->remote_index], a2dp_next_label(inst)));
}

void connect_cfm(A2DP_INSTANCE_T *inst, const AV_CONNECT_CFM_T *cfm) {
    if (cfm->result != 0) {
        LOGE("%s error: result=%d\n", "handleAvConnectCfm", cfm->result);
        return;
    }
    // The confirm's connection id is not yet tied to a record, so the instance's current slot
    // takes the new connection. Later steps look it up by id.
    A2DP_CONN_T *c = &inst->conns[inst->current];
    a2dp_connection_up(inst, c, cfm->connection_id, &cfm->bd_addr, false);
    // Our own connection: the phone's end points are found and configured
    // from here, up to a started stream.
    auto *discover = static_cast<AV_DISCOVER_REQ_T *>(sched_zalloc(sizeof(AV_DISCOVER_REQ_T)));
    discover->type = AV_DISCOVER_REQ;
    discover->connection_id = cfm->connection_id;
    discover->label = a2dp_next_label(inst);
    a2dp_post(discover);
}

void discover_cfm(A2DP_INSTANCE_T *inst, const AV_DISCOVER_CFM_T *cfm) {
    A2DP_CONN_T *c = a2dp_conn_by_id(inst, cfm->connection_id);
    // An id without a record takes the same exit as a rejection, which is why this line can log a
    // result of 0.
    if (cfm->result != 0 || c == nullptr) {
        LOGE("%s error: Discover rejected, error code 0x%x (%s)\n", "handleAvDiscoverCfm", cfm->result,
             AvResultName(cfm->result));
        return;
    }
    // AVDTP numbers a source 0 and a sink 1. With role 0 the search is for sources, with any other
    // role for sinks.
    const uint8_t wanted_type = inst->role == 0 ? 0 : 1;
    c->remote_count = 0;
    c->remote_index = 0;
    // Stops at A2DP_REMOTE_SEPS so remote_seids cannot overflow, and treats a missing list as
    // empty. Of an audio source in use, a free audio source and a free video source, role 0 keeps
    // just the second.
    for (uint8_t i = 0; i < cfm->count && cfm->list != nullptr && c->remote_count < A2DP_REMOTE_SEPS; i++) {
        const AV_SEP_INFO_T &sep = cfm->list[i];
        if (sep.in_use == 0 && sep.media_type == 0 && sep.sep_type == wanted_type) {
            c->remote_seids[c->remote_count++] = sep.seid;
        }
    }
    // With no usable end point nothing more is posted, and the connection stays up without a
    // stream.
    if (c->remote_count > 0) {
        ask_capabilities(inst, c);
    }
}

void get_capabilities_cfm(A2DP_INSTANCE_T *inst, const AV_GET_CAPABILITIES_CFM_T *cfm) {
    if (cfm->result != 0) {
        LOGE("%s error: Get capabilities rejected, error code 0x%x (%s)\n", "handleAvGetCapabilitiesCfm",
             cfm->result, AvResultName(cfm->result));
        return;
    }
    A2DP_CONN_T *c = a2dp_conn_by_id(inst, cfm->connection_id);
    if (c == nullptr) {
        return;
    }
    // Lives outside the loop because AvFindCapability takes its address to continue from the last
    // match; resetting it would find the same element again after a continue.
    uint16_t position = 0;
    const uint16_t caps_length = cfm->caps != nullptr ? cfm->length : 0;
    while (const uint8_t *element = AvFindCapability(AVDTP_CAT_MEDIA_CODEC, cfm->caps, caps_length, &position)) {
        uint8_t length = 0;
        // The length byte does not count itself or the category byte, hence the 2: an SBC element
        // with length 6 is passed on as 8 bytes.
        uint8_t *config = filtersRemoteCaps(inst, element, static_cast<uint16_t>(element[1] + 2u), &length);
        // A refused codec element moves on to the next one of the same end point. The next end
        // point comes only when these run out.
        if (config == nullptr) {
            continue;
        }
        if (!filtersRun(inst, FILTER_OPEN)) {
            LOGE("%s error: Error selecting optimal configuration (filter open error)\n", "handleAvGetCapabilitiesCfm");
        }
        // remote_index has not moved since the capabilities were requested, so the seid is the one
        // this answer describes.
        a2dp_post(AvSetConfigurationReqBuild(c->connection_id, a2dp_next_label(inst), c->remote_seids[c->remote_index],
                                             A2DP_LOCAL_SEID, length, config));
        pfree(config);
        return;
    }
    // With two end points the index goes from 0 to 1 and the second is asked; after that it
    // reaches 2 and the search ends in the error below.
    if (++c->remote_index < c->remote_count) {
        ask_capabilities(inst, c);
        return;
    }
    LOGE("%s error: Get capabilities response does not contain supported media/codec type(s)\n",
         "handleAvGetCapabilitiesCfm");
}

void set_configuration_cfm(A2DP_INSTANCE_T *inst, const AV_SET_CONFIGURATION_CFM_T *cfm) {
    if (cfm->result != 0) {
        LOGE("%s error: Set configuration rejected, error code 0x%x (%s)\n", "handleAvSetConfigurationCfm",
             cfm->result, AvResultName(cfm->result));
        return;
    }
    A2DP_CONN_T *c = a2dp_conn_by_id(inst, cfm->connection_id);
    if (c == nullptr) {
        return;
    }
    // open_cfm finds its connection by stream handle, so the handle is stored before the open
    // request goes out.
    c->stream_handle = cfm->stream_handle;
    // A failure here ends the setup before the local end point is marked in use and before an open
    // is requested.
    if (!filtersRun(inst, FILTER_OPEN)) {
        LOGE("%s error: Unable to configure stream end-point (filter open error)\n", "handleAvSetConfigurationCfm");
        return;
    }
    local_in_use(inst, c) = 1;
    a2dp_post(AvOpenReqBuild(cfm->stream_handle, a2dp_next_label(inst)));
}

void open_cfm(A2DP_INSTANCE_T *inst, const AV_OPEN_CFM_T *cfm) {
    if (cfm->result != 0) {
        LOGE("%s error: Open stream rejected, error code 0x%x (%s)\n", "handleAvOpenCfm", cfm->result,
             AvResultName(cfm->result));
        return;
    }
    A2DP_CONN_T *c = a2dp_conn_by_stream(inst, cfm->stream_handle);
    if (c == nullptr) {
        return;
    }
    c->state = A2DP_ST_OPEN;
    // The stream we configured is started by us too.
    auto *start = static_cast<AV_START_REQ_T *>(sched_zalloc(sizeof(AV_START_REQ_T)));
    start->type = AV_START_REQ;
    start->label = a2dp_next_label(inst);
    // The start request takes a list of handles; count has to match the one byte allocated for it.
    start->count = 1;
    start->list = static_cast<uint8_t *>(sched_alloc(1));
    start->list[0] = cfm->stream_handle;
    a2dp_post(start);
}

// The connection is taken from inst->current, not from the confirm, so current must still be the
// one whose start was requested. The suspend, close and abort handlers rely on the same.
void start_cfm(A2DP_INSTANCE_T *inst, const AV_START_CFM_T *cfm) {
    if (cfm->result != 0) {
        LOGE("%s error: Start stream rejected, error code 0x%x (%s)\n", "handleAvStartCfm", cfm->result,
             AvResultName(cfm->result));
        return;
    }
    A2DP_CONN_T *c = &inst->conns[inst->current];
    // The phone's own START, crossing ours, may have started it already.
    if (c->state == A2DP_ST_STREAMING) {
        return;
    }
    c->state = A2DP_ST_STREAMING;
    LOGE("%s error: Stream successfully opened\n", "handleAvStartCfm");
    if (!filtersRun(inst, FILTER_START)) {
        LOGE("%s error: Could not start stream (filter start error)\n", "handleAvStartCfm");
    }
    // Our start is the play state too until the phone's status says
    // otherwise, or play/pause would send PLAY to a phone already playing.
    if (!avrcp_playstatus_registered) {
        send_streaming(1);
    }
}

void suspend_cfm(A2DP_INSTANCE_T *inst, const AV_SUSPEND_CFM_T *cfm) {
    if (cfm->result != 0) {
        LOGE("%s error: Suspend stream rejected, error code 0x%x (%s)\n", "handleAvSuspendCfm", cfm->result,
             AvResultName(cfm->result));
        return;
    }
    A2DP_CONN_T *c = &inst->conns[inst->current];
    // Guards against stopping the filters and reporting a stop for a stream that is not running.
    if (c->state != A2DP_ST_STREAMING) {
        return;
    }
    if (!filtersRun(inst, FILTER_STOP)) {
        LOGE("%s error: Error suspending stream (filter stop error)\n", "handleAvSuspendCfm");
    }
    // An opened and a suspended stream share the state A2DP_ST_OPEN; this flag is what marks the
    // suspended one. Close and abort clear it.
    c->suspended = 1;
    c->state = A2DP_ST_OPEN;
    send_streaming(0);
}

void close_cfm(A2DP_INSTANCE_T *inst, const AV_CLOSE_CFM_T *cfm) {
    if (cfm->result != 0) {
        LOGE("%s error: Close stream rejected, error code 0x%x (%s) \n", "handleAvCloseCfm", cfm->result,
             AvResultName(cfm->result));
        return;
    }
    A2DP_CONN_T *c = &inst->conns[inst->current];
    c->suspended = 0;
    // Only the stream is gone: the state falls back to connected, and a new configuration can
    // follow on the same connection.
    c->state = A2DP_ST_CONNECTED;
    local_in_use(inst, c) = 0;
    LOGE("%s error: Stream closed\n", "handleAvCloseCfm");
}

// Takes no confirm because no result is checked: an abort resets the stream state unconditionally.
void abort_cfm(A2DP_INSTANCE_T *inst) {
    A2DP_CONN_T *c = &inst->conns[inst->current];
    c->suspended = 0;
    c->state = A2DP_ST_CONNECTED;
    local_in_use(inst, c) = 0;
    LOGE("%s error: Connection aborted\n", "handleAvAbortCfm");
    // The flag is cleared with the disconnect, so a second abort does not disconnect AVRCP again.
    if (avrcpOpen) {
        avrcp_disconnect();
        avrcpOpen = 0;
    }
    if (!filtersRun(inst, FILTER_CLOSE)) {
        LOGE("%s error: Error aborting stream (filter close error)\n", "handleAvAbortCfm");
    }
}

void reconfigure_cfm(A2DP_INSTANCE_T *inst, const AV_RECONFIGURE_CFM_T *cfm) {
    if (cfm->result != 0) {
        LOGE("%s error: Reconfigure stream rejected, error code 0x%x (%s)\n", "handleAvReconfigureCfm", cfm->result,
             AvResultName(cfm->result));
        return;
    }
    // The chain is opened again for the changed parameters; the connection's state stays as it
    // was.
    if (!filtersRun(inst, FILTER_OPEN)) {
        LOGE("%s error: Error reconfiguring stream (filter open error)\n", "handleAvReconfigureCfm");
    }
}

void get_configuration_cfm(const AV_GET_CONFIGURATION_CFM_T *cfm) {
    if (cfm->result != 0) {
        LOGE("%s error: Get stream configuration rejected, error code 0x%x b(%s)\n", "handleAvGetConfigurationCfm",
             cfm->result, AvResultName(cfm->result));
        return;
    }
    LOGE("%s error: Remote device reported the current stream configuration:\n", "handleAvGetConfigurationCfm");
}

}  // namespace

// True means the type belongs to this handler, even if the confirm carried a rejection; false
// leaves the primitive for the caller to place elsewhere. No handler frees the primitive, so it
// stays the caller's.
bool a2dp_handle_confirm(A2DP_INSTANCE_T *inst, void *primitive) {
    switch (static_cast<Primitive *>(primitive)->type) {
    case AV_CONNECT_CFM: connect_cfm(inst, static_cast<AV_CONNECT_CFM_T *>(primitive)); return true;
    case AV_DISCOVER_CFM: discover_cfm(inst, static_cast<AV_DISCOVER_CFM_T *>(primitive)); return true;
    case AV_GET_CAPABILITIES_CFM:
        get_capabilities_cfm(inst, static_cast<AV_GET_CAPABILITIES_CFM_T *>(primitive));
        return true;
    case AV_SET_CONFIGURATION_CFM:
        set_configuration_cfm(inst, static_cast<AV_SET_CONFIGURATION_CFM_T *>(primitive));
        return true;
    case AV_OPEN_CFM: open_cfm(inst, static_cast<AV_OPEN_CFM_T *>(primitive)); return true;
    case AV_START_CFM: start_cfm(inst, static_cast<AV_START_CFM_T *>(primitive)); return true;
    case AV_SUSPEND_CFM: suspend_cfm(inst, static_cast<AV_SUSPEND_CFM_T *>(primitive)); return true;
    case AV_CLOSE_CFM: close_cfm(inst, static_cast<AV_CLOSE_CFM_T *>(primitive)); return true;
    case AV_ABORT_CFM: abort_cfm(inst); return true;
    case AV_RECONFIGURE_CFM: reconfigure_cfm(inst, static_cast<AV_RECONFIGURE_CFM_T *>(primitive)); return true;
    case AV_GET_CONFIGURATION_CFM:
        get_configuration_cfm(static_cast<AV_GET_CONFIGURATION_CFM_T *>(primitive));
        return true;
    // Claimed without any action, so that it does not come back to the caller as unknown.
    case AV_SECURITY_CONTROL_CFM: return true;
    default: return false;
    }
}
