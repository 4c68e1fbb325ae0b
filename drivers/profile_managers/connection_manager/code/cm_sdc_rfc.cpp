// The shared service search: search, then every wanted attribute of every
// record found, then close; one result per started search.
#include "cm_sdc_rfc.h"

#include <android/log.h>
#include <string.h>

#include <vector>

#include "cm_prim.h"

namespace {

constexpr const char *kTag = "trelk";
constexpr uint16_t kAttributeMax = 1012;
constexpr uint16_t kMaxRecords = 255;

void post_cm(void *request) { sched_post(CM_QUEUE, CM_PRIM, request); }

void post_close(const CmnSdcRfcInstance *inst) { post_cm(CmSdcCloseReqBuild(inst->queue)); }

// The address is copied to the stack because the search data that holds it is freed before the
// callback runs. The search pointer is already null by then, so the owner may start a new search
// from inside the callback. A list passed in must first be detached from the search's results, or
// it would be freed here.
void report(void *context, CmnSdcRfcInstance *inst, CmnListNode *list, uint16_t code) {
    const BdAddr addr = inst->search->bd_addr;
    cmnSdcRfcFreeSearchData(inst, inst->search);
    inst->search = nullptr;
    inst->callback(context, list, &addr, code, 1, code);
}

// False both for a record that carries no result yet and for one whose result is nonzero.
// search_ind relies on this to spot records still waiting for a handle, and search_cfm to drop
// those that never got one.
bool found(CmnListNode *list, uint16_t record) {
    uint16_t result;
    return cmnSdrGetResult(list, record, &result) && result == 0;
}

bool uuid_matches(CmnListNode *list, uint16_t record, uint16_t kind, const void *uuid) {
    if (kind == CMN_SDR_UUID_32) {
        uint32_t u;
        return cmnSdrGetUuid32(list, record, &u) && u == *static_cast<const uint32_t *>(uuid);
    }
    uint8_t u[16];
    return cmnSdrGetUuid128(list, record, u) && memcmp(u, uuid, 4) == 0;
}

// The records found for one UUID, one handle each.
void search_ind(CmnSdcRfcSearchData *d, uint16_t kind, const void *uuid, const uint32_t *handles, uint16_t count) {
    if (d->uuid_kind != kind || handles == nullptr || count == 0) return;
    uint16_t first;
    const bool known = kind == CMN_SDR_UUID_32
                           ? cmnSdrFindRecordByUuid32(d->results, *static_cast<const uint32_t *>(uuid), &first)
                           : cmnSdrFindRecordByUuid128(d->results, static_cast<const uint8_t *>(uuid), &first);
    if (!known) return;
    // The results already hold one record for this UUID, so count - 1 copies are added: three
    // handles need two more. The total is read after that, so that the loop below also reaches the
    // copies.
    for (uint16_t i = 1; i < count; i++) cmnSdrAppendEmptyCopy(&d->results, first);
    const uint16_t n = cmnListCount(d->results);
    for (uint16_t h = 0; h < count; h++) {
        for (uint16_t r = 0; r < n; r++) {
            if (uuid_matches(d->results, r, kind, uuid) && !found(d->results, r)) {
                cmnSdrSetHandle(d->results, r, handles[h]);
                // One handle fills one record. The next handle then passes over it, because found
                // is now true, and takes the next free record of the same UUID.
                break;
            }
        }
    }
}

// From the current record on, the first one to read: a handle, at least
// one attribute and a readable first attribute ID.
void next_attribute_step(CmnSdcRfcInstance *inst) {
    CmnSdcRfcSearchData *d = inst->search;
    // The position lives in the search data, so each call resumes at the record attribute_cfm
    // moved on to. With two records of two attributes the requests go out as 0/0, 0/1, 1/0, 1/1,
    // one at a time, and then the close.
    for (; d->record < d->record_count; d->record++) {
        uint32_t handle;
        uint16_t id;
        const uint16_t attrs = cmnSdrGetNumOfAttributes(d->results, d->record);
        if (!found(d->results, d->record) || !cmnSdrGetHandle(d->results, d->record, &handle) || attrs == 0 ||
            !cmnSdrGetAttributeId(d->results, d->record, 0, &id)) {
            continue;
        }
        d->state = CMN_SDC_RFC_READING;
        d->handle = handle;
        d->attribute = 0;
        d->attribute_count = attrs;
        post_cm(CmSdcAttributeReqBuild(handle, id, kAttributeMax));
        return;
    }
    // Nothing is left to read, which is also the case when no record was found at all. CLOSING is
    // what makes close_ind report success, so it must be set before the close indication is
    // handled.
    d->state = CMN_SDC_RFC_CLOSING;
    post_close(inst);
}

void search_cfm(CmnSdcRfcInstance *inst) {
    CmnSdcRfcSearchData *d = inst->search;
    // The cancel came while the search was running. The state stays CANCELLING, so the close
    // indication that follows reports the cancellation.
    if (d->state == CMN_SDC_RFC_CANCELLING) {
        post_close(inst);
        return;
    }
    // Walking backwards keeps a removal from shifting records not yet checked. r runs from the
    // count down to 1 and the index is r - 1, so three records are visited as 2, 1, 0 and the
    // unsigned counter never wraps.
    for (uint16_t r = cmnListCount(d->results); r > 0; r--) {
        if (!found(d->results, (uint16_t)(r - 1))) d->results = cmnListRemoveAt(d->results, (uint16_t)(r - 1));
    }
    d->record_count = cmnListCount(d->results);
    d->record = 0;
    next_attribute_step(inst);
}

void attribute_cfm(CmnSdcRfcInstance *inst, CM_SDC_ATTRIBUTE_CFM_T *cfm) {
    CmnSdcRfcSearchData *d = inst->search;
    if (d->state == CMN_SDC_RFC_CANCELLING) {
        post_close(inst);
        return;
    }
    if (d->state != CMN_SDC_RFC_READING) return;
    // A failed read is not fatal: its bytes are left unset and reading goes on with the next
    // attribute.
    if (cfm->result == 0) {
        cmnSdrSetAttributeBytes(d->results, d->record, d->attribute, cfm->attributes, cfm->length);
    }
    d->attribute++;
    uint16_t id;
    // An unreadable ID ends this record early, and its remaining attributes are not requested.
    if (d->attribute < d->attribute_count && cmnSdrGetAttributeId(d->results, d->record, d->attribute, &id)) {
        post_cm(CmSdcAttributeReqBuild(d->handle, id, kAttributeMax));
        return;
    }
    d->record++;
    next_attribute_step(inst);
}

// The state at the time of the close decides the result. A close that arrives while still
// searching or reading was not requested here and counts as a failure, and the partial results are
// freed.
uint8_t close_ind(void *context, CmnSdcRfcInstance *inst) {
    CmnSdcRfcSearchData *d = inst->search;
    if (d->state == CMN_SDC_RFC_CLOSING) {
        CmnListNode *list = d->results;
        // Detached so that report does not free the list it hands to the owner.
        d->results = nullptr;
        report(context, inst, list, CMN_SDC_RFC_SUCCESS);
    } else if (d->state == CMN_SDC_RFC_CANCELLING) {
        report(context, inst, nullptr, CMN_SDC_RFC_CANCELLED);
    } else {
        __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s #%d SDC_SEARCH_FAILED", "cmnSdcRfcCloseIndHandler", __LINE__);
        report(context, inst, nullptr, CMN_SDC_RFC_FAILED);
    }
    return 1;
}

bool table_type(uint16_t type) {
    return type == CM_SDC_SEARCH_IND || type == CM_SDC_SEARCH_CFM || type == CM_SDC_ATTRIBUTE_CFM ||
           type == CM_SDC_CLOSE_IND;
}

}  // namespace

// The zeroed memory leaves search null, which means that no search is running. A null callback is
// accepted here but makes cmnSdcRfcSearchStart refuse.
CmnSdcRfcInstance *cmnSdcRfcInit(CmnSdcRfcCallback callback, QueueId queue) {
    auto *inst = static_cast<CmnSdcRfcInstance *>(sched_zalloc(sizeof(CmnSdcRfcInstance)));
    inst->queue = queue;
    inst->callback = callback;
    return inst;
}

// A search in progress is dropped without a callback. The owner's pointer is cleared, so a second
// call does nothing.
void cmnSdcRfcDeinit(CmnSdcRfcInstance **instance) {
    if (instance == nullptr || *instance == nullptr) return;
    cmnSdcRfcFreeSearchData(*instance, (*instance)->search);
    pfree(*instance);
    *instance = nullptr;
}

void cmnSdcRfcFreeSearchData(CmnSdcRfcInstance *instance, CmnSdcRfcSearchData *data) {
    if (data == nullptr) return;
    cmnListFree(&data->requests, nullptr);
    cmnListFree(&data->results, nullptr);
    pfree(data);
    if (instance != nullptr && instance->search == data) instance->search = nullptr;
}

uint8_t cmnSdcRfcSearchStart(void *context, CmnSdcRfcInstance *instance, CmnListNode *requestList,
                             const BdAddr *addr) {
    if (instance == nullptr) {
        cmnListFree(&requestList, nullptr);
        return CMN_SDC_RFC_REPORTED;
    }
    // Mended: a refusal has its own code; it shared 0 with "sent", so an
    // owner waited for a result that never came.
    if (instance->search != nullptr || instance->callback == nullptr || addr == nullptr) {
        cmnListFree(&requestList, nullptr);
        return CMN_SDC_RFC_REFUSED;
    }
    auto *d = static_cast<CmnSdcRfcSearchData *>(sched_zalloc(sizeof(CmnSdcRfcSearchData)));
    d->state = CMN_SDC_RFC_CREATED;
    d->bd_addr = *addr;
    d->requests = requestList;
    instance->search = d;
    const uint16_t count = cmnListCount(requestList);
    // The first record sets the UUID kind for the whole list, and every record is then read as
    // that kind. An empty list gives 0 and ends as a bad request.
    const uint16_t kind = count > 0 ? cmnSdrGetUuidKind(requestList, 0) : 0;
    const uint32_t uuid_bytes = kind == CMN_SDR_UUID_32 ? 4 : 16;
    std::vector<uint8_t> uuids;
    // The count is narrowed to uint8_t when the request is built, so 256 would turn into 0.
    bool readable = count > 0 && count <= kMaxRecords && kind != 0;
    for (uint16_t r = 0; readable && r < count; r++) {
        uint8_t u[16];
        uint32_t u32;
        if (kind == CMN_SDR_UUID_32 ? cmnSdrGetUuid32(requestList, r, &u32) : cmnSdrGetUuid128(requestList, r, u)) {
            if (kind == CMN_SDR_UUID_32) memcpy(u, &u32, 4);
            // The results start as a mirror of the request: the same UUIDs and attribute IDs, with
            // no handle yet. Attributes go to the last record, the one just created.
            cmnSdrCreateEmptySdrData(&d->results, kind, u);
            const uint16_t attrs = cmnSdrGetNumOfAttributes(requestList, r);
            const uint16_t last = (uint16_t)(cmnListCount(d->results) - 1);
            for (uint16_t a = 0; a < attrs; a++) {
                uint16_t id;
                if (cmnSdrGetAttributeId(requestList, r, a, &id)) cmnSdrAddAttribute(d->results, last, id);
            }
            uuids.insert(uuids.end(), u, u + uuid_bytes);
        } else {
            readable = false;
        }
    }
    if (!readable) {
        // The callback runs before this function returns, and the request list is freed along with
        // the search data.
        report(context, instance, nullptr, CMN_SDC_RFC_BAD_REQUEST);
        return CMN_SDC_RFC_REPORTED;
    }
    d->uuid_kind = kind;
    if (kind == CMN_SDR_UUID_32) {
        std::vector<uint32_t> list(count);
        memcpy(list.data(), uuids.data(), count * 4u);
        post_cm(CmSdcRfcSearchReqBuild(instance->queue, addr, list.data(), (uint8_t)count));
    } else {
        post_cm(CmSdcRfcUuid128SearchReqBuild(instance->queue, addr, uuids.data(), (uint8_t)count));
    }
    d->state = CMN_SDC_RFC_SEARCHING;
    return CMN_SDC_RFC_SENT;
}

// Checks the type alone, so the caller must already know that the message comes from the
// connection manager. The types accepted are the ones cmnSdcRfcPrimHandler acts on.
bool cmnSdcRfcIsOwnPrim(const void *prim) {
    if (prim == nullptr) return false;
    const uint16_t type = static_cast<const Primitive *>(prim)->type;
    return type == CM_SDC_UUID128_SEARCH_IND || table_type(type);
}

// Returns 1 once the close indication has been handled, and also when there is no primitive or no
// search. While the search goes on it returns 0.
uint8_t cmnSdcRfcPrimHandler(void *context, CmnSdcRfcInstance *instance, void *prim) {
    if (prim == nullptr) return 1;
    if (instance == nullptr || instance->search == nullptr) {
        // A late primitive can arrive after the search has ended, and its buffers still have to be
        // freed.
        CmFreeUpstreamPrimitive(CM_PRIM, prim);
        return 1;
    }
    CmnSdcRfcSearchData *d = instance->search;
    uint8_t result = 0;
    switch (static_cast<const Primitive *>(prim)->type) {
    case CM_SDC_SEARCH_IND: {
        const auto *ind = static_cast<const CM_SDC_SEARCH_IND_T *>(prim);
        search_ind(d, CMN_SDR_UUID_32, &ind->uuid, ind->handles, ind->count);
        break;
    }
    case CM_SDC_UUID128_SEARCH_IND: {
        const auto *ind = static_cast<const CM_SDC_UUID128_SEARCH_IND_T *>(prim);
        search_ind(d, CMN_SDR_UUID_128, ind->uuid, ind->handles, ind->count);
        break;
    }
    case CM_SDC_SEARCH_CFM:
        search_cfm(instance);
        break;
    case CM_SDC_ATTRIBUTE_CFM:
        attribute_cfm(instance, static_cast<CM_SDC_ATTRIBUTE_CFM_T *>(prim));
        break;
    case CM_SDC_CLOSE_IND:
        result = close_ind(context, instance);
        break;
    default:
        break;
    }
    // After a close indication d points to freed memory, so it must not be read from here on.
    CmFreeUpstreamPrimitive(CM_PRIM, prim);
    return result;
}

// Returns 1 when there is nothing to wait for. After 0 the search data stays in place until the
// close indication, which reports the cancellation through the callback.
uint8_t cmnSdcRfcCancelSearch(void *, CmnSdcRfcInstance *instance) {
    if (instance == nullptr || instance->search == nullptr) return 1;
    CmnSdcRfcSearchData *d = instance->search;
    switch (d->state) {
    case CMN_SDC_RFC_CREATED:
        return 1;
    case CMN_SDC_RFC_SEARCHING:
    case CMN_SDC_RFC_READING:
        post_cm(d->uuid_kind == CMN_SDR_UUID_32 ? CmSdcRfcCancelSearchReqBuild(instance->queue, &d->bd_addr)
                                                : CmSdcRfcCancelUuid128SearchReqBuild(instance->queue, &d->bd_addr));
        d->state = CMN_SDC_RFC_CANCELLING;
        return 0;
    // The close request is already on its way, so nothing more is posted. Changing the state is
    // enough for close_ind to discard the finished list and report a cancellation.
    case CMN_SDC_RFC_CLOSING:
        d->state = CMN_SDC_RFC_CANCELLING;
        return 0;
    // Already cancelling: a repeated call sends no second request.
    default:
        return 0;
    }
}
