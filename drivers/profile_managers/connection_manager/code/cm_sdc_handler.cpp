// Connection manager: service searches for the profiles through the SDP
// client, the search cache that later connects read their channels from,
// the user's attribute requests, close, cancel and release.
#include <android/log.h>
#include <string.h>

#include "cm_dispatch.h"
#include "cm_dm_side.h"
#include "cm_param_cache.h"
#include "cm_sc_prim.h"
#include "cm_sdc.h"
#include "cm_sdp_element.h"
#include "dm_lib.h"
#include "sdp_lib.h"

namespace {

constexpr const char *kModule = "drivers/profile_managers/connection_manager/code/cm_sdc_handler";
constexpr const char *kTag = "trelk";

// Stands in for the tag of searches whose request has none. Close indications carry just the low
// byte, so the user sees 255.
constexpr uint16_t kNoTag = 0xFFFF;
constexpr uint16_t kMaxRecords = 64;
constexpr uint16_t kOwnAttributeMax = 112;
// These phases are also the SDP attribute numbers: examine_record and own_attribute_cfm put them
// straight into attribute_request. They stand for the service class list, the protocol descriptor
// list and the additional protocol descriptor lists.
constexpr uint16_t kPhaseClassList = 1;
constexpr uint16_t kPhaseProtocolList = 4;
constexpr uint16_t kPhaseAdditionalLists = 13;
constexpr uint8_t kNoChannel = 0xFF;
constexpr uint8_t kLayerNone = 0;
constexpr uint8_t kLayerSdp = 3;
constexpr uint8_t kReasonNone = 255;
constexpr uint8_t kResultSearchFailed = 22;

CmSdcVar &var(CmData *cm) { return cm->sdcVar; }

// The bytes 00 01 00 0A give 0x0001000A. Each shifted byte is widened to unsigned first, so a top
// byte of 0x80 or more does not shift into a sign bit.
uint32_t be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// With one of these results the whole search is given up and the connection closed. Other failures
// cost just the UUID or the record that was being asked for.
bool closes_search(uint16_t sdp_result) {
    return sdp_result == 18 || sdp_result == 19 || sdp_result == 20 || sdp_result == 26;
}

void free_sets(CmSdcSearchEntry *e) {
    if (e->results == nullptr) return;
    // uuid_count is also the length of the results array, so it must not change after
    // start_search. Sets that were not filled hold null pointers from the zeroed allocation.
    for (uint16_t i = 0; i < e->uuid_count; i++) {
        pfree(e->results[i].handles);
        pfree(e->results[i].channels);
        pfree(e->results[i].valid);
    }
    pfree(e->results);
    e->results = nullptr;
}

CmSdcSearchEntry *entry_of(CmData *cm, uint16_t queue, const BdAddr &addr) {
    // Queue and device address together are the key. start_search refuses a second entry with the
    // same pair, so the first match is the only one.
    for (CmSdcSearchEntry *e = var(cm).cache; e != nullptr; e = e->next) {
        if (e->queue == queue && cmnBdAddrEq(&e->bd_addr, &addr)) return e;
    }
    return nullptr;
}

void send_close_ind(uint16_t queue, uint16_t tag, const BdAddr &addr, uint16_t result, uint8_t reason,
                    uint8_t layer) {
    auto *ind = static_cast<CM_SDC_CLOSE_IND_T *>(cmUpAlloc(CM_SDC_CLOSE_IND, sizeof(CM_SDC_CLOSE_IND_T)));
    // The tag is cut to its low byte, and the second identifier field carries the layer that the
    // reason belongs to.
    ind->search_id_1 = (uint8_t)tag;
    ind->search_id_2 = layer;
    ind->bd_addr = addr;
    ind->result = result;
    ind->reason = reason;
    cmSendUp(queue, ind);
}

// Just asks for the close. The search stays current until close_search_ind reports to the user and
// calls end_search, so callers return after this without cleaning up themselves.
void close_connection() { sdc_close_search_req(CM_QUEUE); }

void post_queue_addr(uint16_t type, const BdAddr &addr) {
    auto *req = static_cast<CM_QUEUE_ADDR_T *>(sched_zalloc(sizeof(CM_QUEUE_ADDR_T)));
    req->type = type;
    req->queue = CM_QUEUE;
    req->bd_addr = addr;
    cm_post_self(req);
}

// Looks for a connected RFCOMM, L2CAP or BNEP connection to the device. start_search then asks for
// active mode before the SDP connection is opened.
bool has_connected_link(const CmData *cm, const BdAddr &addr) {
    for (const CmRfcConnection &r : cm->rfcVar.connectionVar) {
        if (r.state == connected_s && cmnBdAddrEq(&r.bd_addr, &addr)) return true;
    }
    for (const CmL2caConnection &r : cm->l2caVar.connectVar) {
        if (r.state == l2capConnected_s && cmnBdAddrEq(&r.bd_addr, &addr)) return true;
    }
    for (const CmBnepConnection &r : cm->bnepVar.connectVar) {
        if (r.state == bnepConnected_s && cmnBdAddrEq(&r.bd_addr, &addr)) return true;
    }
    return false;
}

void open_now(CmData *cm) {
    CmSdcVar &s = var(cm);
    // opening separates the connection phase from later requests: open_search_cfm accepts its
    // confirm just while it is set, and a cancel in that phase aborts the connection attempt
    // instead of waiting for an answer.
    s.outstanding = 1;
    s.opening = 1;
    CM_SET_STATE(kModule, s.state, sdcSearch_s);
    sdc_open_search_req(CM_QUEUE, &s.current->bd_addr);
}

// The entry takes over the request's list (whichever one is set).
void start_search(CmData *cm, CmSdcSearchEntry proto, uint16_t tag) {
    // proto arrives by value but its list pointers are owned from here on: either they are freed
    // in the refusal below or they move into the cache entry. The application gate is held on
    // entry and stays held until end_search, except after a refusal.
    CmSdcVar &s = var(cm);
    if (entry_of(cm, proto.queue, proto.bd_addr) != nullptr || (!proto.open_only && proto.uuid_count == 0)) {
        // A second search of the same user for the device while its result
        // is cached; an empty list would search UUID "-1", an empty pattern nothing.
        pfree(proto.uuids32);
        pfree(proto.uuids128);
        pfree(proto.pattern);
        CM_SET_STATE(kModule, s.state, idle_s);
        send_close_ind(proto.queue, tag, proto.bd_addr, CM_RESULT_NOT_POSSIBLE, kReasonNone, kLayerNone);
        cmReleaseAppGate();
        return;
    }
    auto *e = static_cast<CmSdcSearchEntry *>(sched_zalloc(sizeof(CmSdcSearchEntry)));
    *e = proto;
    e->next = nullptr;
    // A search that just opens the connection has no UUIDs and so no result sets;
    // cmSdcCachedChannel and free_sets both allow for the null pointer.
    if (e->uuid_count > 0) {
        e->results = static_cast<CmSdcResultSet *>(sched_zalloc(e->uuid_count * (uint32_t)sizeof(CmSdcResultSet)));
    }
    // New entries go to the end of the list, so older ones are found first.
    CmSdcSearchEntry **tail = &s.cache;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = e;
    s.current = e;
    s.queue = e->queue;
    // The address is kept apart from the entry because cmSdcKeepAclDone compares with this copy.
    s.bd_addr = e->bd_addr;
    s.tag = tag;
    // UUIDs are searched from the last to the first while the result sets fill from the front.
    // With three UUIDs the indexes run 2, 1, 0 and their results land in sets 0, 1, 2.
    s.uuid_index = e->uuid_count > 0 ? (uint8_t)(e->uuid_count - 1) : 0;
    s.result_index = 0;
    s.record_index = 0;
    s.attr_phase = 0;
    s.found = 0;
    s.cancelled = 0;
    // An existing link is first brought to active mode, and a device with cached parameters has
    // them handled first. Both wait in sdcSearchInit_s until cmSdcLinkReady opens the connection.
    // Without either, it opens at once.
    if (has_connected_link(cm, e->bd_addr)) {
        CM_SET_STATE(kModule, s.state, sdcSearchInit_s);
        cm_post_mode_change_internal(CM_MODE_ACTIVE, CM_KIND_SEARCH, 0);
    } else if (cm_param_cache_find(&cm->dmVar, &e->bd_addr) != nullptr) {
        CM_SET_STATE(kModule, s.state, sdcSearchInit_s);
        cm->dmVar.op_owner = CM_OWNER_SEARCH;
        cm->dmVar.op_secondary = 0;
        post_queue_addr(CM_CACHE_PARAMS_INTERNAL_REQ, e->bd_addr);
    } else {
        open_now(cm);
    }
}

// Ends the search in progress: the entry leaves the cache unless kept.
void end_search(CmData *cm, bool keep_entry) {
    CmSdcVar &s = var(cm);
    // The entry is removed while current still points to it. A kept entry stays in the cache for
    // cmSdcCachedChannel until it is released or the cache is freed.
    if (!keep_entry && s.current != nullptr) cmSdcRemoveEntry(cm, s.current);
    s.current = nullptr;
    s.outstanding = 0;
    s.opening = 0;
    s.keep_acl = 0;
    CM_SET_STATE(kModule, s.state, idle_s);
    // Comes last, so that a waiting search finds the state idle and no current entry.
    cmReleaseAppGate();
}

void service_search(CmData *cm) {
    CmSdcVar &s = var(cm);
    CmSdcSearchEntry *e = s.current;
    uint8_t *pattern;
    uint16_t length;
    // Whichever list is set decides the form of the pattern; the entry constructors set one of
    // them at most.
    if (e->uuids32 != nullptr) {
        length = 7;
        pattern = static_cast<uint8_t *>(sched_alloc(length));
        const uint32_t u = e->uuids32[s.uuid_index];
        // A sequence of five bytes holding one 32-bit UUID, high byte first: 0x1101 becomes 35 05
        // 1A 00 00 11 01.
        const uint8_t bytes[7] = {0x35, 0x05, 0x1A, (uint8_t)(u >> 24), (uint8_t)(u >> 16), (uint8_t)(u >> 8),
                                  (uint8_t)u};
        memcpy(pattern, bytes, length);
    } else if (e->uuids128 != nullptr) {
        length = 19;
        pattern = static_cast<uint8_t *>(sched_alloc(length));
        // The header announces 17 bytes: the type byte 1C and the sixteen bytes of the UUID, which
        // are copied in stored order.
        pattern[0] = 0x35;
        pattern[1] = 0x11;
        pattern[2] = 0x1C;
        memcpy(pattern + 3, e->uuids128 + CM_UUID128_BYTES * s.uuid_index, CM_UUID128_BYTES);
    } else {
        length = e->pattern_length;
        // The pattern is copied because the entry keeps its own, which cmSdcRemoveEntry frees
        // later.
        pattern = static_cast<uint8_t *>(sched_alloc(length));
        memcpy(pattern, e->pattern, length);
    }
    s.outstanding = 1;
    sdc_service_search_req(CM_QUEUE, &e->bd_addr, length, pattern, kMaxRecords);
}

void attribute_request(CmData *cm, uint32_t handle, uint16_t attribute, uint16_t max_bytes) {
    CmSdcVar &s = var(cm);
    auto *list = static_cast<uint8_t *>(sched_alloc(5));
    // A sequence of three bytes with one 16-bit attribute number: attribute 4 becomes 35 03 09 00
    // 04.
    list[0] = 0x35;
    list[1] = 0x03;
    list[2] = 0x09;
    list[3] = (uint8_t)(attribute >> 8);
    list[4] = (uint8_t)attribute;
    // Shared by the record examination and the user's own requests. The flag admits one answer in
    // attribute_cfm and holds off a further user request until then.
    s.outstanding = 1;
    sdc_service_attribute_req(CM_QUEUE, &s.current->bd_addr, handle, 5, list, max_bytes);
}

CmSdcResultSet *current_set(CmData *cm) {
    CmSdcVar &s = var(cm);
    // Null once the sets are used up, and also for an entry without UUIDs; callers have to check
    // before they read a record.
    return s.result_index < s.current->uuid_count ? &s.current->results[s.result_index] : nullptr;
}

void send_service_search_cfm(CmData *cm, uint16_t count, const uint32_t *handles, uint8_t result,
                             uint16_t sdp_result) {
    auto *cfm = static_cast<CM_SDC_SERVICE_SEARCH_CFM_T *>(
        cmUpAlloc(CM_SDC_SERVICE_SEARCH_CFM, sizeof(CM_SDC_SERVICE_SEARCH_CFM_T)));
    cfm->count = count;
    // With no records the handle pointer is not set and nothing is copied, so handles may be null
    // when count is 0.
    if (count > 0) {
        cfm->handles = static_cast<uint32_t *>(sched_alloc(count * 4u));
        memcpy(cfm->handles, handles, count * 4u);
    }
    cfm->result = result;
    cfm->sdp_result = sdp_result;
    cfm->failed = result == 0 ? 0 : 3;
    cmSendUp(var(cm).current->queue, cfm);
}

void send_search_ind(CmData *cm, const CmSdcResultSet &set) {
    CmSdcVar &s = var(cm);
    CmSdcSearchEntry *e = s.current;
    // The user gets a copy, because the set itself stays in the cache entry. set_done calls this
    // just for a set with at least one record left.
    auto *handles = static_cast<uint32_t *>(sched_alloc(set.count * 4u));
    memcpy(handles, set.handles, set.count * 4u);
    if (e->uuids128 != nullptr) {
        auto *ind = static_cast<CM_SDC_UUID128_SEARCH_IND_T *>(
            cmUpAlloc(CM_SDC_UUID128_SEARCH_IND, sizeof(CM_SDC_UUID128_SEARCH_IND_T)));
        memcpy(ind->uuid, e->uuids128 + CM_UUID128_BYTES * s.uuid_index, CM_UUID128_BYTES);
        ind->handles = handles;
        ind->count = set.count;
        ind->search_tag = (uint8_t)s.tag;
        ind->bd_addr = e->bd_addr;
        cmSendUp(e->queue, ind);
        return;
    }
    auto *ind = static_cast<CM_SDC_SEARCH_IND_T *>(cmUpAlloc(CM_SDC_SEARCH_IND, sizeof(CM_SDC_SEARCH_IND_T)));
    // uuid_index has not moved on yet, so it still names the UUID these records were found for.
    ind->uuid = e->uuids32[s.uuid_index];
    ind->handles = handles;
    ind->count = set.count;
    ind->search_tag = (uint8_t)s.tag;
    ind->bd_addr = e->bd_addr;
    cmSendUp(e->queue, ind);
}

void next_uuid_or_finish(CmData *cm) {
    CmSdcVar &s = var(cm);
    // The index is lowered before the search starts, so it names the UUID being searched until
    // that answer has been dealt with. Index 0 is the last one.
    if (s.uuid_index > 0) {
        s.uuid_index--;
        service_search(cm);
        return;
    }
    // Mended: the first result set belongs to the last UUID searched; a
    // search whose last UUID found nothing but an earlier one did is still
    // confirmed, or its cache entry would be dropped with the results.
    if (s.found) {
        // The connection stays open in this state: the user may now send attribute requests, or
        // close the search.
        CM_SET_STATE(kModule, s.state, sdcAttr_s);
        auto *cfm = static_cast<CM_SDC_SEARCH_CFM_T *>(cmUpAlloc(CM_SDC_SEARCH_CFM, sizeof(CM_SDC_SEARCH_CFM_T)));
        cfm->search_type = s.tag;
        cfm->bd_addr = s.current->bd_addr;
        cmSendUp(s.current->queue, cfm);
        return;
    }
    // Nothing was found for the whole list. The state is still sdcSearch_s, so close_search_ind
    // reports the failure to the user.
    close_connection();
}

void set_done(CmData *cm) {
    CmSdcVar &s = var(cm);
    CmSdcResultSet *set = current_set(cm);
    if (set != nullptr) {
        uint16_t kept = 0;
        // Moves the valid records to the front in place. With three records marked 0, 1, 1 the
        // second and third move to places 0 and 1 and the count becomes 2. kept cannot pass i, so
        // no unread record is overwritten.
        for (uint16_t i = 0; i < set->count; i++) {
            if (!set->valid[i]) continue;
            set->handles[kept] = set->handles[i];
            set->channels[kept] = set->channels[i];
            set->valid[kept] = 1;
            kept++;
        }
        set->count = kept;
        if (kept > 0) {
            s.found = 1;
            send_search_ind(cm, *set);
        }
    }
    // The set is used up even if it ended empty, so the sets stay in the order of the searches.
    s.result_index++;
    next_uuid_or_finish(cm);
}

// Examines the current record, or ends the set after the last one.
void examine_record(CmData *cm) {
    CmSdcVar &s = var(cm);
    CmSdcResultSet *set = current_set(cm);
    // A set without records comes straight here and is finished without an attribute request.
    if (set == nullptr || s.record_index >= set->count) {
        set_done(cm);
        return;
    }
    // The class list is checked first because an SDP search also returns records that mention the
    // UUID in some other attribute.
    s.attr_phase = kPhaseClassList;
    attribute_request(cm, set->handles[s.record_index], kPhaseClassList, kOwnAttributeMax);
}

void next_record(CmData *cm) {
    var(cm).record_index++;
    examine_record(cm);
}

bool searching(const CmData *cm) {
    const CmSdcVar &s = cm->sdcVar;
    // A cancelled search no longer counts as running, so its answers lead to a close instead of
    // the next request.
    return s.current != nullptr && s.state == sdcSearch_s && !s.cancelled;
}

// ---- SDP client answers ----

void open_search_cfm(CmData *cm) {
    CmSdcVar &s = var(cm);
    const auto *cfm = static_cast<const SDC_QUEUE_RESULT_T *>(cm->currentMessage);
    if (s.current == nullptr || !s.opening) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s open confirm without search, dropped", "cmSdcOpenSearchCfmHandler");
        return;
    }
    CmSdcSearchEntry *e = s.current;
    // Posted whether the open worked or not, before the result is looked at.
    post_queue_addr(CM_CACHE_REFRESH_INTERNAL_REQ, e->bd_addr);
    s.outstanding = 0;
    s.opening = 0;
    if (cfm->result == 0) {
        // The cancel came too late to stop the connection, so it is closed again; close_search_ind
        // then reports the cancellation.
        if (!searching(cm)) {
            close_connection();
        } else if (e->open_only) {
            // For a plain open the search ends here and the user's attribute requests become
            // possible.
            CM_SET_STATE(kModule, s.state, sdcAttr_s);
            auto *up = static_cast<CM_SDC_OPEN_CFM_T *>(cmUpAlloc(CM_SDC_OPEN_CFM, sizeof(CM_SDC_OPEN_CFM_T)));
            up->bd_addr = e->bd_addr;
            cmSendUp(e->queue, up);
        } else {
            service_search(cm);
        }
        return;
    }
    // A failed open is reported and ended right here, without a close request. After a cancel the
    // user gets CM_RESULT_CANCELLED rather than the failure that the cancel brought about.
    if (!s.cancelled) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s #%d SDC_SEARCH_FAILED", "cmSdcOpenSearchCfmHandler", __LINE__);
        send_close_ind(e->queue, s.tag, e->bd_addr, kResultSearchFailed, cfm->result, kLayerSdp);
    } else {
        s.cancelled = 0;
        send_close_ind(e->queue, s.tag, e->bd_addr, CM_RESULT_CANCELLED, kReasonNone, kLayerNone);
    }
    end_search(cm, false);
}

void service_search_cfm(CmData *cm) {
    CmSdcVar &s = var(cm);
    auto *cfm = static_cast<SDC_SERVICE_SEARCH_CFM_T *>(cm->currentMessage);
    if (s.current == nullptr || !s.outstanding) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s search confirm without search, dropped", "cmSdcServiceSearchCfmHandler");
        return;
    }
    s.outstanding = 0;
    // A cancel that found this request under way left the close to its answer, which is this one.
    if (!searching(cm)) {
        close_connection();
        return;
    }
    CmSdcSearchEntry *e = s.current;
    const bool pattern_search = e->pattern != nullptr;
    if (cfm->result == 0) {
        // The peer's count is trusted only as far as the bytes carry it.
        uint16_t count = cfm->handles == nullptr ? 0 : cfm->records;
        // Each handle takes four bytes, so a count of 5 with 10 bytes is cut to 2 handles.
        if (count > cfm->length / 4) count = (uint16_t)(cfm->length / 4);
        CmSdcResultSet *set = current_set(cm);
        if (set == nullptr) {
            close_connection();
            return;
        }
        if (count > 0) {
            set->handles = static_cast<uint32_t *>(sched_alloc(count * 4u));
            set->channels = static_cast<uint8_t *>(sched_alloc(count));
            // Records start as not valid and without a channel; own_attribute_cfm has to confirm a
            // record, or set_done drops it.
            set->valid = static_cast<uint8_t *>(sched_zalloc(count));
            memset(set->channels, kNoChannel, count);
            for (uint16_t i = 0; i < count; i++) set->handles[i] = be32(cfm->handles + 4 * i);
        }
        set->count = count;
        if (pattern_search) {
            // A pattern search is confirmed even with no records, and its handles are not examined
            // further. Moving to sdcAttr_s leaves the connection open for the user's attribute
            // requests.
            send_service_search_cfm(cm, count, set->handles, 0, 255);
            s.result_index++;
            CM_SET_STATE(kModule, s.state, sdcAttr_s);
            return;
        }
        // Starts over for each set, since the index counts within the current one.
        s.record_index = 0;
        examine_record(cm);
        return;
    }
    if (pattern_search) {
        // The user is told first, then the connection closes. The close indication follows
        // separately from close_search_ind.
        send_service_search_cfm(cm, 0, nullptr, cmSdcResultFromSdp(cfm->result), cfm->result);
        close_connection();
        return;
    }
    if (closes_search(cfm->result)) {
        close_connection();
        return;
    }
    // Other errors count as an empty result for this UUID: its set keeps a count of 0 and the next
    // UUID is tried.
    s.result_index++;
    next_uuid_or_finish(cm);
}

// The class list or the protocol list of the record being examined.
void own_attribute_cfm(CmData *cm, const SDC_SERVICE_ATTRIBUTE_CFM_T *cfm) {
    CmSdcVar &s = var(cm);
    CmSdcSearchEntry *e = s.current;
    CmSdcResultSet *set = current_set(cm);
    // record_index must still name a record of the set, because the arrays below are indexed with
    // it.
    if (set == nullptr || s.record_index >= set->count) {
        close_connection();
        return;
    }
    if (closes_search(cfm->result)) {
        close_connection();
        return;
    }
    const uint16_t r = s.record_index;
    // A record takes one or two rounds. The first answer settles the class; for a channel search a
    // match leads to a second request, whose answer settles the channel. An error in either round
    // leaves the record not valid, and the search goes on.
    if (cfm->result == 0 && s.attr_phase == kPhaseClassList) {
        bool match;
        if (e->uuids32 != nullptr) {
            match = cmnSdpFindServiceClassUuid16(cfm->length, cfm->list, (uint16_t)e->uuids32[s.uuid_index]) >= 0;
        } else {
            match = cmnSdpMatchServiceClass128(cfm->length, cfm->list, e->uuids128 + CM_UUID128_BYTES * s.uuid_index);
        }
        // A channel search needs more than the class, so the record is not marked valid yet. The
        // phase picks the attribute to ask for and, when the answer comes, the function that reads
        // it.
        if (match && e->kind == 1) {
            s.attr_phase = e->additional ? kPhaseAdditionalLists : kPhaseProtocolList;
            attribute_request(cm, set->handles[r], s.attr_phase, kOwnAttributeMax);
            return;
        }
        set->valid[r] = match ? 1 : 0;
    } else if (cfm->result == 0) {
        const uint8_t channel = s.attr_phase == kPhaseAdditionalLists
                                    ? cmnSdpGetAdditionalRfcommChannel(cfm->length, cfm->list)
                                    : cmnSdpGetRfcommChannel(cfm->length, cfm->list);
        // Values below 255 are stored as the channel. Without one the record stays not valid, even
        // though its class matched.
        if (channel < kNoChannel) {
            set->channels[r] = channel;
            set->valid[r] = 1;
        }
    }
    next_record(cm);
}

void attribute_cfm(CmData *cm) {
    CmSdcVar &s = var(cm);
    auto *cfm = static_cast<SDC_SERVICE_ATTRIBUTE_CFM_T *>(cm->currentMessage);
    if (s.current == nullptr || !s.outstanding) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s attribute confirm without request, dropped", "cmSdcAttributeCfmHandler");
        return;
    }
    s.outstanding = 0;
    CmSdcSearchEntry *e = s.current;
    // In this state the request was the user's, so the answer is passed up as it is, errors
    // included. In sdcSearch_s it belongs to the record examination instead.
    if (s.state == sdcAttr_s) {
        auto *up = static_cast<CM_SDC_ATTRIBUTE_CFM_T *>(cmUpAlloc(CM_SDC_ATTRIBUTE_CFM, sizeof(CM_SDC_ATTRIBUTE_CFM_T)));
        up->attributes = cfm->list;  // the user frees them
        // The list now belongs to the user's message. Clearing the pointer keeps sdp_free_prim in
        // cmSdpUpstreamHandler from freeing it as well.
        cfm->list = nullptr;
        up->length = up->attributes != nullptr ? cfm->length : 0;
        up->result = cmSdcResultFromSdp(cfm->result);
        up->search_tag = (uint8_t)s.tag;
        up->bd_addr = e->bd_addr;
        up->sdp_result = cfm->result;
        up->layer = kLayerSdp;
        cmSendUp(e->queue, up);
        // cancel_search_req did not close while this answer was outstanding, so it is done now.
        if (s.cancelled) close_connection();
        return;
    }
    if (s.state == sdcSearch_s && s.cancelled) {
        close_connection();
        return;
    }
    if (searching(cm)) own_attribute_cfm(cm, cfm);
}

void close_search_ind(CmData *cm) {
    CmSdcVar &s = var(cm);
    const auto *ind = static_cast<const SDC_QUEUE_RESULT_T *>(cm->currentMessage);
    CmSdcSearchEntry *e = s.current;
    if (e == nullptr) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s close without search, dropped", "cmSdcCloseSearchIndHandler");
        return;
    }
    bool keep = false;
    // A channel search that the user closed is the one case that keeps its entry, so that later
    // connects can read the channels. If it was cancelled as well, the held ACL is given back and
    // the entry goes.
    if (e->kind == 1 && s.state == sdcClose_s) {
        if (s.cancelled) {
            if (e->acl_held) dm_acl_close(&e->bd_addr, nullptr);
            s.cancelled = 0;
        } else {
            keep = true;
        }
        send_close_ind(e->queue, s.tag, e->bd_addr, CM_RESULT_SUCCESS, kReasonNone, kLayerNone);
    } else {
        uint16_t result;
        // The result follows from how the end came about: a cancel comes first, then a close the
        // user asked for, and what is left is a connection that ended during the search.
        if (s.cancelled) {
            result = CM_RESULT_CANCELLED;
            s.cancelled = 0;
        } else if (s.state == sdcClose_s) {
            result = CM_RESULT_SUCCESS;
        } else {
            result = kResultSearchFailed;
            __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s #%d SDC_SEARCH_FAILED", "cmSdcCloseSearchIndHandler", __LINE__);
        }
        send_close_ind(e->queue, s.tag, e->bd_addr, result, ind->result, kLayerSdp);
    }
    end_search(cm, keep);
}

// ---- requests ----

template <typename T>
T *request(CmData *cm) {
    return static_cast<T *>(cm->currentMessage);
}

CmSdcSearchEntry entry_for(uint16_t queue, const BdAddr &addr) {
    // The entry starts zeroed, so the lists that a request does not set stay null; service_search
    // relies on that to choose the pattern form.
    CmSdcSearchEntry e{};
    e.queue = queue;
    e.bd_addr = addr;
    return e;
}

// 95 and 97: the plain UUID searches.
void uuid_search_req(CmData *cm) {
    auto *req = request<CM_SDC_UUID_SEARCH_REQ_T>(cm);
    CmSdcSearchEntry e = entry_for(req->queue, req->bd_addr);
    if (req->type == CM_SDC_RFC_UUID128_SEARCH_REQ) {
        e.uuids128 = static_cast<uint8_t *>(req->uuids);
    } else {
        e.uuids32 = static_cast<uint32_t *>(req->uuids);
    }
    // A missing list counts as zero UUIDs whatever the request says, and start_search then refuses
    // it.
    e.uuid_count = req->uuids != nullptr ? req->count : 0;
    // The entry owns the list now; clearing the pointer keeps the request from being a second
    // owner. kind stays 0, so the entry leaves the cache when the search ends.
    req->uuids = nullptr;
    start_search(cm, e, kNoTag);
}

// 99, 100 and 101: the channel searches, kept in the cache.
void channel_search_req(CmData *cm) {
    auto *req = request<CM_SDC_SEARCH_REQ_T>(cm);
    CmSdcSearchEntry e = entry_for(req->queue, req->bd_addr);
    if (req->type == CM_SDC_UUID128_SEARCH_REQ) {
        e.uuids128 = static_cast<uint8_t *>(req->uuids);
    } else {
        e.uuids32 = static_cast<uint32_t *>(req->uuids);
    }
    e.uuid_count = req->uuids != nullptr ? req->count : 0;
    // Makes own_attribute_cfm fetch channels and lets close_req keep the ACL and the entry after
    // the close.
    e.kind = 1;
    // With this set, the channel is read from the additional protocol lists instead of the main
    // one.
    e.additional = req->type == CM_SDC_SEARCH_ATTR_REQ;
    req->uuids = nullptr;
    start_search(cm, e, req->search_tag);
}

// 96: one pass with the user's own pattern.
void pattern_search_req(CmData *cm) {
    auto *req = request<CM_SDC_SERVICE_SEARCH_REQ_T>(cm);
    CmSdcSearchEntry e = entry_for(req->queue, req->bd_addr);
    e.pattern = req->pattern;
    e.pattern_length = req->pattern != nullptr ? req->length : 0;
    // A count of 1 gives the pattern search one result set and one pass at index 0, although it
    // has no UUID list.
    e.uuid_count = e.pattern_length > 0 ? 1 : 0;  // one pass, none without a pattern
    req->pattern = nullptr;
    start_search(cm, e, kNoTag);
}

// 98: the connection opens for the user's attribute requests.
void open_req(CmData *cm) {
    auto *req = request<CM_QUEUE_ADDR_T>(cm);
    CmSdcSearchEntry e = entry_for(req->queue, req->bd_addr);
    // Exempts the entry from the refusal of empty searches in start_search.
    e.open_only = 1;
    start_search(cm, e, kNoTag);
}

// 102 (application gate).
void release_resources_req(CmData *cm) {
    auto *req = request<CM_SDC_RELEASE_RESOURCES_REQ_T>(cm);
    CmSdcSearchEntry *e = entry_of(cm, req->queue, req->bd_addr);
    // The entry of a running search is left alone, because its answers still refer to it. The
    // confirm goes out whether or not something was removed.
    if (e != nullptr && e != var(cm).current) {
        if (e->acl_held) dm_acl_close(&e->bd_addr, nullptr);
        cmSdcRemoveEntry(cm, e);
    }
    cmReleaseAppGate();
    auto *cfm = static_cast<CM_SDC_RELEASE_RESOURCES_CFM_T *>(
        cmUpAlloc(CM_SDC_RELEASE_RESOURCES_CFM, sizeof(CM_SDC_RELEASE_RESOURCES_CFM_T)));
    cfm->flag = req->flag;
    cfm->bd_addr = req->bd_addr;
    cmSendUp(req->queue, cfm);
}

// 131 (direct).
void cancel_search_req(CmData *cm) {
    auto *req = request<CM_SDC_CANCEL_SEARCH_REQ_T>(cm);
    CmSdcVar &s = var(cm);
    CmSdcSearchEntry *e = s.current;
    // The request is either running or still waiting. It is the running one when type, queue and
    // device all match the holder of the application gate.
    if (cm->appGate.busy && cm->appGate.holder_type == req->search_type && e != nullptr &&
        e->queue == req->queue && cmnBdAddrEq(&e->bd_addr, &req->bd_addr) && s.state != idle_s) {
        // Marks the search, and the next answer then ends it. A close is sent here just when the
        // user's session is idle and no answer would come; otherwise the handler of the
        // outstanding answer closes.
        s.cancelled = 1;
        if (s.state == sdcAttr_s && !s.outstanding) {
            close_connection();
        } else if (s.state == sdcSearch_s && s.opening) {
            // The link is still being set up, so the attempt itself is aborted; open_search_cfm
            // reports the result.
            dm_hci_create_connection_cancel(&e->bd_addr, nullptr);
        }
        return;
    }
    // Replaced when a waiting channel search is found, so that its close indication carries the
    // user's own tag. Plain UUID searches have none and keep this value.
    uint16_t tag = kNoTag;
    const uint16_t type = req->search_type;
    const uint16_t queue = req->queue;
    const BdAddr addr = req->bd_addr;
    const bool removed = cm_save_queue_remove(&cm->appGate.save_queue, [&](const void *m) {
        const auto *p = static_cast<const Primitive *>(m);
        if (p->type != type) return false;
        if (type == CM_SDC_SEARCH_REQ || type == CM_SDC_UUID128_SEARCH_REQ || type == CM_SDC_SEARCH_ATTR_REQ) {
            const auto *r = static_cast<const CM_SDC_SEARCH_REQ_T *>(m);
            if (r->queue != queue || !cmnBdAddrEq(&r->bd_addr, &addr)) return false;
            tag = r->search_tag;
            return true;
        }
        if (type == CM_SDC_RFC_SEARCH_REQ || type == CM_SDC_RFC_UUID128_SEARCH_REQ) {
            const auto *r = static_cast<const CM_SDC_UUID_SEARCH_REQ_T *>(m);
            return r->queue == queue && cmnBdAddrEq(&r->bd_addr, &addr);
        }
        // Other request types are not taken out of the waiting queue, a pattern search or a plain
        // open among them.
        return false;
    });
    // The request had not started, so there is no cache entry to remove, and the gate belongs to a
    // different request and is not released.
    if (removed) send_close_ind(queue, tag, addr, CM_RESULT_CANCELLED, kReasonNone, kLayerNone);
}

// 132 (direct): only while the connection is open for the user.
void attribute_req(CmData *cm) {
    auto *req = request<CM_SDC_ATTRIBUTE_REQ_T>(cm);
    CmSdcVar &s = var(cm);
    // One request at a time: the answer carries nothing that is compared with the request, so a
    // second one under way could not be told apart.
    if (s.current == nullptr || s.state != sdcAttr_s || s.cancelled || s.outstanding) {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s attribute request outside an open search, dropped",
                            "cmSdcAttributeReqHandler");
        return;
    }
    attribute_request(cm, req->record_handle, req->attribute, req->max_bytes);
}

// 133 (direct).
void close_req(CmData *cm) {
    CmSdcVar &s = var(cm);
    if (s.current == nullptr || s.state != sdcAttr_s || s.cancelled) return;
    // Set before the connection goes, so that close_search_ind takes the end as asked for and
    // reports success.
    CM_SET_STATE(kModule, s.state, sdcClose_s);
    if (s.current->kind == 0) {
        close_connection();
        return;
    }
    // A channel search keeps the ACL for the connect that follows: the CM
    // becomes a user of the link before the SDP connection goes.
    s.keep_acl = 1;
    // The close waits for the device manager's answer; cmSdcKeepAclDone carries on from there.
    CmSmAclOpenReqSend(CM_QUEUE, &s.current->bd_addr);
}

const CmHandlerRow kRows[] = {
    {CM_SDC_RFC_SEARCH_REQ, uuid_search_req},
    {CM_SDC_SERVICE_SEARCH_REQ, pattern_search_req},
    {CM_SDC_RFC_UUID128_SEARCH_REQ, uuid_search_req},
    {CM_SDC_OPEN_REQ, open_req},
    {CM_SDC_SEARCH_REQ, channel_search_req},
    {CM_SDC_UUID128_SEARCH_REQ, channel_search_req},
    {CM_SDC_SEARCH_ATTR_REQ, channel_search_req},
    {CM_SDC_RELEASE_RESOURCES_REQ, release_resources_req},
    {CM_SDC_CANCEL_SEARCH_REQ, cancel_search_req},
    {CM_SDC_ATTRIBUTE_REQ, attribute_req},
    {CM_SDC_CLOSE_REQ, close_req},
};

}  // namespace

extern "C" CmHandlerRows cmSdcRequestRows(void) {
    // Static because the returned rows point into it. This file fills 11 of the 16 places, which
    // leaves 5 for the record handlers; a longer list needs a larger array.
    static CmHandlerRow rows[16];
    const CmHandlerRow *lists[] = {kRows, cm_sds_rows};
    const uint32_t counts[] = {sizeof kRows / sizeof kRows[0], cm_sds_row_count};
    return cmGatherRows(lists, counts, 2, rows, 16);
}

extern "C" uint8_t cmSdcResultFromSdp(uint16_t r) {
    // Results without a case of their own, 18, 19 and 20 among them, become 39.
    switch (r) {
    case 0: return 0;
    case 16: return 42;
    case 17: return 37;
    case 21: case 22: return 38;
    case 23: return 43;
    case 24: case 25: case 26: return 36;
    case 27: return 41;
    case 28: return 40;
    default: return 39;
    }
}

extern "C" uint8_t cmSdcCachedChannel(const CmData *cm, uint16_t queue, const BdAddr *addr, uint32_t handle) {
    for (const CmSdcSearchEntry *e = cm->sdcVar.cache; e != nullptr; e = e->next) {
        // Entries without result sets, such as those of a plain open, are passed over.
        if (e->queue != queue || !cmnBdAddrEq(&e->bd_addr, addr) || e->results == nullptr) continue;
        for (uint16_t i = 0; i < e->uuid_count; i++) {
            const CmSdcResultSet &set = e->results[i];
            for (uint16_t j = 0; j < set.count; j++) {
                // The first match wins. The channel may itself be 255, since a pattern search
                // stores handles without looking up channels.
                if (set.handles[j] == handle) return set.channels[j];
            }
        }
        return kNoChannel;
    }
    return kNoChannel;
}

extern "C" void cmSdcRemoveEntry(CmData *cm, CmSdcSearchEntry *entry) {
    // Walks the links rather than the entries, so the head of the list needs no special case. An
    // entry that is not in the list is left untouched and not freed.
    for (CmSdcSearchEntry **at = &cm->sdcVar.cache; *at != nullptr; at = &(*at)->next) {
        if (*at != entry) continue;
        *at = entry->next;
        // Clears the running search's pointer too, or later answers would reach freed memory.
        if (cm->sdcVar.current == entry) cm->sdcVar.current = nullptr;
        free_sets(entry);
        pfree(entry->uuids32);
        pfree(entry->uuids128);
        pfree(entry->pattern);
        pfree(entry);
        return;
    }
}

extern "C" void cmSdcAclClosed(CmData *cm, const BdAddr *addr) {
    // Goes through the whole list, because several queues may hold an entry for the same device.
    for (CmSdcSearchEntry *e = cm->sdcVar.cache; e != nullptr; e = e->next) {
        if (cmnBdAddrEq(&e->bd_addr, addr)) e->acl_held = 0;
    }
}

extern "C" bool cmSdcKeepAclDone(CmData *cm, const BdAddr *addr, uint8_t success) {
    CmSdcVar &s = cm->sdcVar;
    // False tells the caller that the answer was not meant for a closing search.
    if (!s.keep_acl || s.state != sdcClose_s || !cmnBdAddrEq(&s.bd_addr, addr)) return false;
    s.keep_acl = 0;
    // A failed open just means that the link is not marked as held; the SDP connection is closed
    // in both cases and the search ends normally.
    if (success) {
        s.acl_held = 1;
        if (s.current != nullptr) s.current->acl_held = 1;
    }
    close_connection();
    return true;
}

extern "C" void cmSdcLinkReady(CmData *cm) {
    CmSdcVar &s = cm->sdcVar;
    // The signal may come when no search is being prepared; opening then would start from a
    // missing entry or disturb a running search.
    if (s.state != sdcSearchInit_s || s.current == nullptr) return;
    open_now(cm);
}

extern "C" void cmSdpUpstreamHandler(CmData *cm) {
    // The handlers borrow the message during the switch. Afterwards it is taken over from the CM
    // and freed through the SDP library, so a handler that keeps a buffer must clear its pointer
    // first, as attribute_cfm does.
    switch (static_cast<const Primitive *>(cm->currentMessage)->type) {
    case SDC_SERVICE_SEARCH_CFM:
        service_search_cfm(cm);
        break;
    case SDC_SERVICE_ATTRIBUTE_CFM:
        attribute_cfm(cm);
        break;
    case SDC_OPEN_SEARCH_CFM:
        open_search_cfm(cm);
        break;
    case SDC_CLOSE_SEARCH_IND:
        close_search_ind(cm);
        break;
    case SDS_REGISTER_CFM:
        cm_sds_register_cfm(cm);
        break;
    case SDS_UNREGISTER_CFM:
        cm_sds_unregister_cfm(cm);
        break;
    default:
        break;
    }
    // The buffers the answer still carries were not taken.
    sdp_free_prim(cmKeepCurrentMessage(cm));
}

extern "C" void cmSdcDeinit(CmData *cm) {
    while (cm->sdcVar.cache != nullptr) cmSdcRemoveEntry(cm, cm->sdcVar.cache);
    for (TimerId &t : cm->sdcVar.sds_timers) {
        if (t == 0) continue;
        void *pending = nullptr;
        // A cancelled timer hands back the message it would have delivered, which has to be freed
        // here. If the cancel fails, nothing is freed. The identifier is cleared either way, since
        // 0 marks an unused timer.
        if (sched_timer_cancel(t, nullptr, &pending)) pfree(pending);
        t = 0;
    }
}
