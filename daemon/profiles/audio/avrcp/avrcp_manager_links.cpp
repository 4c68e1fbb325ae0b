// The AVRCP manager's AVCTP channels: connect, cancel, disconnect, the
// channel events of the connection manager, the connection records, and
// the search for the peer's controller and target records.
#include <string.h>

#include "avrcp_manager.h"
#include "cm_sdp_element.h"
#include "trelk_log.h"

namespace {

// Carries each AVCTP channel from request to close, with one record per peer in the instance's
// connection list. A connect request or an accepted incoming channel creates a record, and
// connection manager events move its channel_state on until a close or a failed connect frees it.
// A request that is taken up posts a message and changes state; its answer goes up when the
// matching event arrives. A connect that needs the listen withdrawn first is parked in
// pending_action and resumed by the accept events. Once a channel is up, one search at a time
// reads the peers' records.
constexpr uint8_t kModeSniff = 2;
constexpr uint8_t kModePark = 3;

// Callers look here before adding a record, which is what keeps the list at one record per peer.
AvrcpConnection *connection_of_peer(AVRCP_INSTANCE_T *a, const BdAddr *peer) {
    for (AvrcpConnection *c = a->connections; c != nullptr; c = c->next) {
        if (cmnBdAddrEq(&c->peer, peer)) return c;
    }
    return nullptr;
}

// Finds the newest record in the given state, because new records are linked in at the head.
AvrcpConnection *connection_in(AVRCP_INSTANCE_T *a, uint8_t state) {
    for (AvrcpConnection *c = a->connections; c != nullptr; c = c->next) {
        if (c->channel_state == state) return c;
    }
    return nullptr;
}

// Picks the lowest index that no record holds, so a number is reused after its record is freed:
// with 0 and 2 taken the answer is 1. The loop relies on the list holding fewer than 256 records.
uint8_t free_index(AVRCP_INSTANCE_T *a) {
    for (uint8_t index = 0;; index++) {
        bool used = false;
        for (AvrcpConnection *c = a->connections; c != nullptr; c = c->next) used = used || c->index == index;
        if (!used) return index;
    }
}

// The record counts against connection_limit from here on, even while it is still connecting. Its
// cid stays 0 until the caller has a channel for it.
AvrcpConnection *new_connection(AVRCP_INSTANCE_T *a, const BdAddr *peer, uint8_t state) {
    auto *c = static_cast<AvrcpConnection *>(sched_zalloc(sizeof(AvrcpConnection)));
    c->peer = *peer;
    c->psm = AVRCP_PSM;
    // Has to come before the record is linked in, since its own zeroed index would otherwise make
    // 0 look taken.
    c->index = free_index(a);
    c->channel_state = state;
    // Leaves a search due, which avrcpStartWantedSearch picks up once the record is connected.
    c->search_state = AVRCP_SEARCH_WANTED;
    c->ready = 1;
    c->next = a->connections;
    a->connections = c;
    a->connection_count++;
    return c;
}

void log_attempt_failed(int line) {
    __android_log_print(ANDROID_LOG_WARN, TRELK_TAG, "%s #%d CONNECT_ATTEMPT_FAILED", "AvrcpManager", line);
}

void send_connect(AVRCP_INSTANCE_T *a, AvrcpConnection *c) {
    avrcpPostCm(CmL2caConnectReqBuild(AVRCP_QUEUE, &c->peer, AVRCP_PSM, AVRCP_PSM, AVRCP_MTU, a->security_out));
}

// Tells the observer that a channel came up (1) or went down (0). An observer that is also the
// answer queue is skipped, as it already gets the connect and disconnect messages.
void channel_status(AVRCP_INSTANCE_T *a, uint8_t state, uint8_t index) {
    if (a->observer == AVRCP_NO_QUEUE || a->observer == a->answer_queue) return;
    auto *ind = static_cast<AVRCP_CHANNEL_STATUS_IND_T *>(
        AvrcpUpstreamAlloc(AVRCP_CHANNEL_STATUS_IND, sizeof(AVRCP_CHANNEL_STATUS_IND_T)));
    ind->state = state;
    ind->connection = index;
    avrcpPostTo(a->observer, ind);
}

// The caller must have set channel_state, cid, mtu and incoming first: they choose the message,
// fill it, and let the search below accept this record. A channel the peer opened is announced as
// an indication, one opened from here answers the connect request.
void channel_up(AVRCP_INSTANCE_T *a, AvrcpConnection *c) {
    if (c->incoming) {
        auto *ind = static_cast<AVRCP_CONNECT_IND_T *>(AvrcpUpstreamAlloc(AVRCP_CONNECT_IND, sizeof(AVRCP_CONNECT_IND_T)));
        ind->peer = c->peer;
        ind->mtu = c->mtu;
        ind->connection = c->index;
        avrcpPostTo(a->answer_queue, ind);
    } else {
        avrcpSendConnectCfm(a, a->answer_queue, AVRCP_RESULT_SUCCESS, &c->peer, c->mtu, c->index);
    }
    channel_status(a, 1, c->index);
    avrcpPostCm(CmL2caModeChangeReqBuild(c->cid, kModeSniff));
    // The peer's records are read once the channel is up.
    avrcpStartWantedSearch(a);
}

// Marking the search done before cancelling it makes avrcpSearchResult drop a result that still
// arrives for this peer.
void cancel_search_of(AVRCP_INSTANCE_T *a, AvrcpConnection *c) {
    if (c->search_state != AVRCP_SEARCH_RUNNING) return;
    c->search_state = AVRCP_SEARCH_DONE;
    cmnSdcRfcCancelSearch(a, a->search);
}

// Listens again only while somebody has the service activated and a slot is free. It is called
// wherever an accept was used up or a record was freed.
void listen_when_wanted(AVRCP_INSTANCE_T *a) {
    if (a->listening != AVRCP_LISTENING && a->activation_count > 0 && a->connection_count < a->connection_limit)
        avrcpListen(a);
}

// Resumes a connect that waited for the listen to end. The request is found by its state alone, so
// nothing is sent if the record has left the connecting state in the meantime.
void connect_pending(AVRCP_INSTANCE_T *a) {
    AvrcpConnection *c = connection_in(a, AVRCP_CH_CONNECTING);
    if (c != nullptr) send_connect(a, c);
}

// The version element that follows the UUID of a protocol or profile in
// its descriptor list; 0 when there is none.
uint16_t version_after(const uint8_t *bytes, uint16_t length, uint16_t uuid) {
    uint32_t at = 0, size = 0, header = 0, value = 0;
    uint8_t type = 0;
    // Finds the UUID element and measures it, so that the next step can move past it.
    if (!cmnSdpFindUuid16(length, bytes, uuid, &at) || !cmnSdpNextElement(length, bytes, at, &type, &size, &header))
        return 0;
    // Header and payload are both skipped: a UUID with 1 header byte and 2 value bytes moves the
    // position by 3.
    at += header + size;
    // Only an unsigned integer counts as a version; an element of another type, or the end of the
    // bytes, yields 0.
    if (!cmnSdpNextElement(length, bytes, at, &type, &size, &header) || type != SDP_TYPE_UINT ||
        !cmnSdpReadElementValue(length, bytes, at, &value))
        return 0;
    return static_cast<uint16_t>(value);
}

// Returns a pointer into the list, valid only as long as the list is. The length is written only
// on success, so callers must test the pointer before using it.
const uint8_t *attribute_bytes(CmnListNode *list, uint16_t record, uint16_t id, uint16_t *length) {
    const uint16_t n = cmnSdrGetNumOfAttributes(list, record);
    for (uint16_t i = 0; i < n; i++) {
        uint16_t found = 0;
        uint16_t size = 0;
        if (!cmnSdrGetAttributeId(list, record, i, &found) || found != id) continue;
        const uint8_t *at = cmnSdrGetAttribute(list, record, i, &size);
        // The first attribute with this ID decides; if it is too short to hold its header, no
        // later one is tried.
        if (at == nullptr || size < CMN_SDR_ATTRIBUTE_HEADER) return nullptr;
        *length = static_cast<uint16_t>(size - CMN_SDR_ATTRIBUTE_HEADER);
        return at + CMN_SDR_ATTRIBUTE_HEADER;
    }
    return nullptr;
}

// The text of a text attribute (its ID element, then the text element), copied.
char *text_copy(CmnListNode *list, uint16_t record, uint16_t id) {
    uint16_t length = 0;
    const uint8_t *b = attribute_bytes(list, record, id, &length);
    const uint8_t *text = nullptr;
    uint16_t n = 0, element = 0;
    // Skips the 3 bytes of the ID element; a shorter attribute has no text and gives null, like a
    // missing one.
    if (b == nullptr || length < 3 || !cmnSdrGetTextElement(b + 3, length - 3u, &text, &n, &element)) return nullptr;
    // One byte more than the text, because the element's text carries no terminator of its own.
    auto *copy = static_cast<char *>(sched_alloc(n + 1u));
    memcpy(copy, text, n);
    copy[n] = '\0';
    return copy;
}

// Fills one half of the features indication. What the peer's record lacks keeps the value it had
// in info.
void read_record(CmnListNode *list, uint16_t record, uint16_t service_class, AVRCP_RECORD_INFO_T *info) {
    // A non-zero class also marks this half as filled, which avrcpSearchResult uses to ignore a
    // second record of the same class.
    info->service_class = service_class;
    uint16_t length = 0;
    const uint8_t *protocols = attribute_bytes(list, record, 0x0004, &length);
    if (protocols != nullptr) info->avctp_version = version_after(protocols, length, 0x0017);
    const uint8_t *profiles = attribute_bytes(list, record, 0x0009, &length);
    if (profiles != nullptr) info->version = version_after(profiles, length, AVRCP_PROFILE_ID);
    uint32_t features = 0;
    if (cmnSdrFindAttributeUint(list, record, 0x0311, &features)) info->features = static_cast<uint16_t>(features);
    // Both names are heap copies that travel with the indication, because the result list is freed
    // when avrcpSearchResult ends.
    info->provider_name = text_copy(list, record, 0x0102);
    info->service_name = text_copy(list, record, 0x0100);
}

}  // namespace

// A failed connect is reported with mtu 0 and AVRCP_NO_CONNECTION, since index 0 is a valid
// connection. The peer is copied into the message.
void avrcpSendConnectCfm(AVRCP_INSTANCE_T *, uint16_t queue, uint8_t result, const BdAddr *peer, uint16_t mtu,
                         uint8_t index) {
    auto *cfm = static_cast<AVRCP_CONNECT_CFM_T *>(AvrcpUpstreamAlloc(AVRCP_CONNECT_CFM, sizeof(AVRCP_CONNECT_CFM_T)));
    cfm->result = result;
    cfm->peer = *peer;
    cfm->mtu = mtu;
    cfm->connection = index;
    avrcpPostTo(queue, cfm);
}

// Records without a channel have cid 0 and are never matched, so an event carrying cid 0 cannot
// hit one that is still connecting.
AvrcpConnection *avrcpConnectionOfCid(AVRCP_INSTANCE_T *a, uint16_t cid) {
    for (AvrcpConnection *c = a->connections; c != nullptr; c = c->next) {
        if (c->cid != 0 && c->cid == cid) return c;
    }
    return nullptr;
}

AvrcpConnection *avrcpConnectionOfIndex(AVRCP_INSTANCE_T *a, uint8_t index) {
    for (AvrcpConnection *c = a->connections; c != nullptr; c = c->next) {
        if (c->index == index) return c;
    }
    return nullptr;
}

// Walks the links rather than the records, so removing the head needs no special case. Queued
// sends and a half-received message go with the record; a pointer that is not in the list changes
// nothing.
void avrcpFreeConnection(AVRCP_INSTANCE_T *a, AvrcpConnection *connection) {
    for (AvrcpConnection **at = &a->connections; *at != nullptr; at = &(*at)->next) {
        if (*at != connection) continue;
        *at = connection->next;
        avrcpTxQueueFree(connection);
        avrcpReassemblyDrop(&connection->rx);
        pfree(connection);
        // The guard keeps the count from wrapping below zero, which would block further
        // connections.
        if (a->connection_count > 0) a->connection_count--;
        return;
    }
}

// Refusals are answered at once and leave no record behind: no registered service record, a peer
// that already has a connection, or no free slot. Otherwise the manager stays busy until the
// connection manager answers.
void avrcpConnect(AVRCP_INSTANCE_T *a, AVRCP_CONNECT_REQ_T *req) {
    // Later events are answered to this queue too, even if this request is refused.
    a->answer_queue = req->queue;
    if (a->target_handle == 0 && a->controller_handle == 0) {
        avrcpSendConnectCfm(a, req->queue, AVRCP_RESULT_NO_RECORD, &req->peer, 0, AVRCP_NO_CONNECTION);
        return;
    }
    if (connection_of_peer(a, &req->peer) != nullptr) {
        log_attempt_failed(__LINE__);
        avrcpSendConnectCfm(a, req->queue, AVRCP_RESULT_CONNECT_FAILED, &req->peer, 0, AVRCP_NO_CONNECTION);
        return;
    }
    if (a->connection_count >= a->connection_limit) {
        avrcpSendConnectCfm(a, req->queue, AVRCP_RESULT_NO_FREE_CONNECTION, &req->peer, 0, AVRCP_NO_CONNECTION);
        return;
    }
    AvrcpConnection *c = new_connection(a, &req->peer, AVRCP_CH_CONNECTING);
    a->state = AVRCP_ST_BUSY;
    // The new record took the last slot, so the outstanding accept must be withdrawn before
    // connecting. With a limit of 1, the count goes from 0 to 1 here and the connect is sent by
    // avrcpAcceptCancelled, or by avrcpChannelAccepted if the withdrawal came too late.
    if (a->connection_count >= a->connection_limit && a->listening == AVRCP_LISTENING) {
        a->pending_action = AVRCP_PENDING_CONNECT;
        a->listening = AVRCP_NOT_LISTENING;
        avrcpPostCm(CmL2caCancelConnectAcceptReqBuild(AVRCP_QUEUE, AVRCP_PSM));
        return;
    }
    send_connect(a, c);
}

// What happens depends on how far the connect got: still saved, under way, or already connected. A
// record that is cancelling or disconnecting is left to finish.
void avrcpCancelConnect(AVRCP_INSTANCE_T *a, AVRCP_CANCEL_CONNECT_REQ_T *req) {
    AvrcpConnection *c = connection_of_peer(a, &req->peer);
    if (c == nullptr) {
        // A connect still waiting in the save queue is taken out and answered.
        SaveQueueChunk *kept = nullptr;
        uint16_t event_class = 0;
        void *saved = nullptr;
        bool dropped = false;
        // Empties the queue completely and saves every other message again in the order it came
        // out. Only the first matching connect is removed.
        while (cmnRestoreMessage(&a->save_queue, &event_class, &saved)) {
            auto *p = static_cast<AVRCP_CONNECT_REQ_T *>(saved);
            // The event class is tested before the message is read as a connect request, since the
            // queue can hold messages of other classes.
            if (!dropped && event_class == AVRCP_PRIM && p->type == AVRCP_CONNECT_REQ &&
                cmnBdAddrEq(&p->peer, &req->peer)) {
                dropped = true;
                pfree(saved);
            } else {
                cmnSaveMessage(&kept, event_class, saved);
            }
        }
        a->save_queue = kept;
        // Without a match there was nothing to cancel, and no confirm is sent.
        if (dropped)
            avrcpSendConnectCfm(a, req->queue, AVRCP_RESULT_CONNECT_CANCELLED, &req->peer, 0, AVRCP_NO_CONNECTION);
        return;
    }
    // The record stays until the connection manager reports back: avrcpChannelOpened confirms the
    // cancel if the connect failed, avrcpChannelClosed if it had succeeded and was then
    // disconnected.
    if (c->channel_state == AVRCP_CH_CONNECTING) {
        avrcpPostCm(CmL2caCancelConnectReqBuild(AVRCP_QUEUE, &c->peer, AVRCP_PSM));
        c->channel_state = AVRCP_CH_CANCELLING;
    } else if (c->channel_state == AVRCP_CH_CONNECTED) {
        cancel_search_of(a, c);
        avrcpPostCm(CmL2caDisconnectReqBuild(c->cid));
        c->channel_state = AVRCP_CH_DISCONNECTING;
        a->state = AVRCP_ST_BUSY;
    }
}

void avrcpDisconnect(AVRCP_INSTANCE_T *a, AVRCP_DISCONNECT_REQ_T *req) {
    AvrcpConnection *c = avrcpConnectionOfIndex(a, static_cast<uint8_t>(req->connection));
    // An unknown index, or a channel that is not fully up, is ignored without an answer.
    if (c == nullptr || c->channel_state != AVRCP_CH_CONNECTED) return;
    cancel_search_of(a, c);
    avrcpPostCm(CmL2caDisconnectReqBuild(c->cid));
    c->channel_state = AVRCP_CH_DISCONNECTING;
    a->state = AVRCP_ST_BUSY;
}

// Handles the end of one accept. A channel is kept for a new peer when a slot is free and the
// service is activated, or for a peer that is being connected to at the same moment; any other
// channel is disconnected.
void avrcpChannelAccepted(AVRCP_INSTANCE_T *a, CM_L2CA_CONNECT_CFM_T *cfm) {
    // One accept yields one answer, so it is used up even on success and listen_when_wanted has to
    // post a new one.
    a->listening = AVRCP_NOT_LISTENING;
    if (cfm->result == CM_RESULT_SUCCESS) {
        AvrcpConnection *c = connection_of_peer(a, &cfm->bd_addr);
        if (c == nullptr && a->connection_count < a->connection_limit && a->activation_count > 0) {
            c = new_connection(a, &cfm->bd_addr, AVRCP_CH_CONNECTED);
            c->incoming = 1;
            c->cid = cfm->cid;
            c->mtu = cfm->mtu;
            channel_up(a, c);
        } else if (c != nullptr && c->channel_state == AVRCP_CH_CONNECTING) {
            // Both sides connected at once: the peer's channel is kept.
            avrcpPostCm(CmL2caCancelConnectReqBuild(AVRCP_QUEUE, &c->peer, AVRCP_PSM));
            c->channel_state = AVRCP_CH_CONNECTED;
            // Makes channel_up announce the channel as incoming. If the withdrawn connect is
            // answered afterwards, avrcpChannelOpened finds the record connected and reports that
            // attempt as failed.
            c->incoming = 1;
            c->cid = cfm->cid;
            c->mtu = cfm->mtu;
            channel_up(a, c);
        } else {
            avrcpPostCm(CmL2caDisconnectReqBuild(cfm->cid));
        }
    }
    listen_when_wanted(a);
    // Reached when withdrawing the accept failed because it was already being answered. A waiting
    // deactivation has left activation_count at 0, so the lines above neither kept a new peer's
    // channel nor listened again.
    if (a->pending_action == AVRCP_PENDING_DEACTIVATE_AFTER_ACCEPT) {
        a->pending_action = AVRCP_PENDING_NONE;
        avrcpSendDeactivateCfm(a, AVRCP_RESULT_SUCCESS);
        avrcpGoIdle(a);
    } else if (a->pending_action == AVRCP_PENDING_CONNECT_AFTER_ACCEPT) {
        a->pending_action = AVRCP_PENDING_NONE;
        connect_pending(a);
    }
}

// Success and a missing channel both mean that no accept is left, so the parked deactivation or
// connect can go on.
void avrcpAcceptCancelled(AVRCP_INSTANCE_T *a, CM_L2CA_CANCEL_CONNECT_ACCEPT_CFM_T *cfm) {
    if (cfm->result == CM_RESULT_SUCCESS || cfm->result == CM_RESULT_NO_SUCH_CHANNEL) {
        if (a->pending_action == AVRCP_PENDING_DEACTIVATE) {
            a->pending_action = AVRCP_PENDING_NONE;
            avrcpSendDeactivateCfm(a, AVRCP_RESULT_SUCCESS);
            avrcpGoIdle(a);
        } else if (a->pending_action == AVRCP_PENDING_CONNECT) {
            a->pending_action = AVRCP_PENDING_NONE;
            connect_pending(a);
        }
        return;
    }
    // The accept is still outstanding: its answer finishes the action.
    if (a->pending_action == AVRCP_PENDING_CONNECT) {
        a->pending_action = AVRCP_PENDING_CONNECT_AFTER_ACCEPT;
    } else if (a->pending_action != AVRCP_PENDING_NONE) {
        a->pending_action = AVRCP_PENDING_DEACTIVATE_AFTER_ACCEPT;
    }
}

// Takes the answer to a connect sent from here. The record may have changed since the request, so
// its state decides what the result means.
void avrcpChannelOpened(AVRCP_INSTANCE_T *a, CM_L2CA_CONNECT_CFM_T *cfm) {
    AvrcpConnection *c = connection_of_peer(a, &cfm->bd_addr);
    const bool success = cfm->result == CM_RESULT_SUCCESS;
    if (c == nullptr) {
        // No record claims this channel, so it is closed instead of being left open.
        if (success) avrcpPostCm(CmL2caDisconnectReqBuild(cfm->cid));
    } else if (c->channel_state == AVRCP_CH_CONNECTED || c->channel_state == AVRCP_CH_DISCONNECTING) {
        // The record already has a channel, usually from the peer connecting first. A second one
        // is closed, but not when the cid is the one in use.
        if (success && cfm->cid != c->cid) avrcpPostCm(CmL2caDisconnectReqBuild(cfm->cid));
        log_attempt_failed(__LINE__);
        avrcpSendConnectCfm(a, a->answer_queue, AVRCP_RESULT_CONNECT_FAILED, &cfm->bd_addr, 0, AVRCP_NO_CONNECTION);
    } else if (c->channel_state == AVRCP_CH_CANCELLING) {
        if (success) {
            // Storing the cid lets avrcpChannelClosed find this record and confirm the cancel from
            // there.
            c->cid = cfm->cid;
            avrcpPostCm(CmL2caDisconnectReqBuild(cfm->cid));
        } else {
            // Copied out because the record is freed before the confirm is built.
            BdAddr peer = c->peer;
            avrcpFreeConnection(a, c);
            avrcpSendConnectCfm(a, a->answer_queue, AVRCP_RESULT_CONNECT_CANCELLED, &peer, 0, AVRCP_NO_CONNECTION);
        }
    } else if (success) {
        c->cid = cfm->cid;
        c->mtu = cfm->mtu;
        c->channel_state = AVRCP_CH_CONNECTED;
        channel_up(a, c);
    } else {
        BdAddr peer = c->peer;
        uint8_t result = AVRCP_RESULT_CONNECT_FAILED;
        if (cfm->result == CM_RESULT_NO_FREE_RECORD) {
            result = AVRCP_RESULT_NO_FREE_CONNECTION;
        } else {
            log_attempt_failed(__LINE__);
        }
        avrcpFreeConnection(a, c);
        avrcpSendConnectCfm(a, a->answer_queue, result, &peer, 0, AVRCP_NO_CONNECTION);
        // The freed slot may allow listening again, for instance after avrcpConnect withdrew the
        // accept to use the last slot.
        listen_when_wanted(a);
    }
    avrcpGoIdle(a);
}

// The state shows who ended the channel: a disconnecting record was closed from here and reports a
// local reason, a connected one passes on the reason received, and a cancelling one confirms the
// cancelled connect.
void avrcpChannelClosed(AVRCP_INSTANCE_T *a, CM_L2CA_CID_RESULT_T *ind) {
    AvrcpConnection *c = avrcpConnectionOfCid(a, ind->cid);
    if (c == nullptr) return;
    // Kept aside because the status message goes out after the record is freed.
    const uint8_t index = c->index;
    switch (c->channel_state) {
    case AVRCP_CH_CONNECTED:
    case AVRCP_CH_CONNECTING: {
        auto *up = static_cast<AVRCP_DISCONNECT_IND_T *>(
            AvrcpUpstreamAlloc(AVRCP_DISCONNECT_IND, sizeof(AVRCP_DISCONNECT_IND_T)));
        up->reason = ind->result;
        up->connection = index;
        avrcpPostTo(a->answer_queue, up);
        break;
    }
    case AVRCP_CH_DISCONNECTING: {
        auto *up = static_cast<AVRCP_DISCONNECT_IND_T *>(
            AvrcpUpstreamAlloc(AVRCP_DISCONNECT_IND, sizeof(AVRCP_DISCONNECT_IND_T)));
        up->reason = AVRCP_REASON_LOCAL;
        up->connection = index;
        avrcpPostTo(a->answer_queue, up);
        avrcpGoIdle(a);
        break;
    }
    case AVRCP_CH_CANCELLING:
        avrcpSendConnectCfm(a, a->answer_queue, AVRCP_RESULT_CONNECT_CANCELLED, &c->peer, 0, AVRCP_NO_CONNECTION);
        avrcpGoIdle(a);
        break;
    default:
        break;
    }
    // Has to precede the free, as it reads and writes the record.
    cancel_search_of(a, c);
    avrcpFreeConnection(a, c);
    channel_status(a, 0, index);
    // Runs after the free so that the lowered count is seen.
    listen_when_wanted(a);
}

// A channel put into park is asked back to sniff, the mode channel_up requested; other modes are
// left alone.
void avrcpModeChanged(AVRCP_INSTANCE_T *a, CM_L2CA_MODE_CHANGE_IND_T *ind) {
    AvrcpConnection *c = avrcpConnectionOfCid(a, ind->cid);
    if (c != nullptr && ind->mode == kModePark) avrcpPostCm(CmL2caModeChangeReqBuild(c->cid, kModeSniff));
}

// Starts at most one search per call, for the first connected record that still wants one. Others
// keep their wish until a later call.
void avrcpStartWantedSearch(AVRCP_INSTANCE_T *a) {
    if (a->search_running) return;
    for (AvrcpConnection *c = a->connections; c != nullptr; c = c->next) {
        if (c->channel_state != AVRCP_CH_CONNECTED || c->search_state != AVRCP_SEARCH_WANTED) continue;
        CmnListNode *list = nullptr;
        static const uint16_t kClasses[2] = {AVRCP_SERVICE_TARGET, AVRCP_SERVICE_CONTROLLER};
        static const uint16_t kAttributes[5] = {0x0004, 0x0009, 0x0311, 0x0102, 0x0100};
        // The list position r ties the attributes to their class: record 0 asks for the target,
        // record 1 for the controller.
        for (uint16_t r = 0; r < 2; r++) {
            cmnSdrCreateUuid16SdrData(&list, kClasses[r]);
            for (uint16_t id : kAttributes) cmnSdrAddAttribute(list, r, id);
        }
        // Set before the start, because avrcpSearchResult only accepts a result for a record whose
        // search is running.
        c->search_state = AVRCP_SEARCH_RUNNING;
        a->search_running = 1;
        // A search that cannot be sent counts as done and is not repeated for this connection.
        if (cmnSdcRfcSearchStart(a, a->search, list, &c->peer) != CMN_SDC_RFC_SENT) {
            c->search_state = AVRCP_SEARCH_DONE;
            a->search_running = 0;
        }
        return;
    }
}

// Runs when a search ends, well or badly. If the connection is gone or its search was cancelled,
// only the result list is freed.
void avrcpSearchResult(void *context, CmnListNode *results, const BdAddr *addr, uint16_t result, uint16_t,
                       uint16_t) {
    auto *a = static_cast<AVRCP_INSTANCE_T *>(context);
    AvrcpConnection *c = a != nullptr ? connection_of_peer(a, addr) : nullptr;
    if (c != nullptr && c->search_state == AVRCP_SEARCH_RUNNING) {
        c->search_state = AVRCP_SEARCH_DONE;
        auto *ind = static_cast<AVRCP_REMOTE_FEATURES_IND_T *>(
            AvrcpUpstreamAlloc(AVRCP_REMOTE_FEATURES_IND, sizeof(AVRCP_REMOTE_FEATURES_IND_T)));
        ind->peer = c->peer;
        // A failed search still sends the indication, with no records read into it.
        const uint16_t records = result == CMN_SDC_RFC_SUCCESS ? cmnListCount(results) : 0;
        for (uint16_t r = 0; r < records; r++) {
            uint16_t uuid = 0;
            uint32_t handle = 0;
            if (!cmnSdrGetServiceUuid16(results, r, &uuid) || !cmnSdrGetHandle(results, r, &handle) || handle == 0)
                continue;
            AVRCP_RECORD_INFO_T *info = uuid == AVRCP_SERVICE_TARGET       ? &ind->target
                                        : uuid == AVRCP_SERVICE_CONTROLLER ? &ind->controller
                                                                           : nullptr;
            // The first usable record of each class wins. The test relies on service_class
            // starting at 0 in a new indication.
            if (info == nullptr || info->service_class != 0) continue;
            read_record(results, r, uuid, info);
        }
        avrcpPostTo(a->answer_queue, ind);
    }
    cmnListFree(&results, nullptr);
}
