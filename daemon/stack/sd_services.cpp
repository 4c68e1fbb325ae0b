// The device search task's service searches through the shared service
// search: the services of a device (its service bits, then its name) and a
// search for the requester's own UUIDs.
#include <string.h>

#include <vector>

#include "cm_prim.h"
#include "cm_sdc_rfc.h"
#include "sd_core.h"

namespace {

// Appends one node per UUID to the list that start() hands to the shared search; a count of 0
// gives a null list.
CmnListNode *uuid_list(const uint16_t *uuids, uint32_t count) {
    CmnListNode *list = nullptr;
    for (uint32_t i = 0; i < count; i++) cmnSdrCreateUuid16SdrData(&list, uuids[i]);
    return list;
}

// Callers set g_sd->operation before they come here: a refused start runs the result handler
// inside this call, and that handler picks its path by operation. It may therefore return with the
// task already idle again.
void start(CmnListNode *list, const BdAddr &addr) {
    const uint8_t started = cmnSdcRfcSearchStart(nullptr, g_sd->sdc, list, &addr);
    if (started == CMN_SDC_RFC_SENT || started == CMN_SDC_RFC_REPORTED) return;
    // Refused: nothing will answer, so the result is given here.
    sd_service_search_result(nullptr, nullptr, &addr, CMN_SDC_RFC_FAILED, 1, CMN_SDC_RFC_FAILED);
}

// Ends a services request. On failure the requester gets just the status and address, and no
// record is touched. On success the device's record is looked up among the known devices, then in
// the cache, and a cache record is taken if neither has it.
void get_services_done(uint8_t status, bool name_changed) {
    auto *cfm = static_cast<SD_GET_SERVICES_CFM_T *>(sd_up(sizeof(SD_GET_SERVICES_CFM_T), SD_GET_SERVICES_CFM));
    cfm->status = status;
    cfm->bd_addr = g_sd->current;
    if (status == SD_STATUS_OK) {
        bool known = true;
        SdDeviceRecord *r = sd_known_find(&g_sd->current, nullptr);
        if (r == nullptr) {
            known = false;
            r = sd_cache_find(&g_sd->current, nullptr);
            if (r == nullptr) r = sd_cache_take(&g_sd->current, nullptr);
        }
        memcpy(r->services, g_sd->found_services, sizeof r->services);
        // Sent just for a known device; a cache record changes silently.
        if (known) sd_send_update(r);
        cfm->class_of_device = r->cod;
        cfm->info = sd_info_block_build(r, &cfm->info_length);
        cfm->result_flags = sd_result_flags(r, known) | (name_changed ? SD_RESULT_NAME_CHANGED : 0u);
    }
    // The requester is read from the shared state, so the answer is posted before sd_go_idle opens
    // the way for the next request.
    sd_post(g_sd->requester, cfm);
    sd_go_idle();
}

// Reports each different UUID once, then closes with one confirmation. UUIDs 0x1101, 0x1101,
// 0x1103 give two indications. A failed or cancelled search gives the confirmation alone.
void service_search_done(CmnListNode *list, uint16_t result) {
    if (result == CMN_SDC_RFC_SUCCESS) {
        std::vector<uint16_t> told;
        for (uint16_t r = 0; r < cmnListCount(list); r++) {
            uint16_t uuid;
            if (!cmnSdrGetServiceUuid16(list, r, &uuid)) continue;
            bool seen = false;
            for (uint16_t t : told) seen = seen || t == uuid;
            if (seen) continue;
            told.push_back(uuid);
            auto *ind = static_cast<SD_SERVICE_FOUND_IND_T *>(sd_up(sizeof(SD_SERVICE_FOUND_IND_T), SD_SERVICE_FOUND_IND));
            ind->uuid16 = uuid;
            sd_post(g_sd->requester, ind);
        }
    }
    auto *cfm = static_cast<SD_STATUS_IND_T *>(sd_up(sizeof(SD_STATUS_IND_T), SD_SERVICE_SEARCH_CFM));
    cfm->status = result == CMN_SDC_RFC_SUCCESS     ? SD_STATUS_OK
                  : result == CMN_SDC_RFC_CANCELLED ? SD_STATUS_CANCELLED
                                                    : SD_STATUS_FAILED;
    sd_post(g_sd->requester, cfm);
    sd_go_idle();
}

}  // namespace

// Result callback given to cmnSdcRfcInit, also called by start(). It owns the list and frees it on
// every path, so the helpers merely read it.
void sd_service_search_result(void *, CmnListNode *list, const BdAddr *, uint16_t result, uint16_t, uint16_t) {
    if (g_sd == nullptr) {
        cmnListFree(&list, nullptr);
        return;
    }
    if (g_sd->operation == SD_OP_SERVICE_SEARCH) {
        service_search_done(list, result);
    } else if (g_sd->operation == SD_OP_SERVICES || g_sd->operation == SD_OP_SERVICES_CANCELLING) {
        // Cleared first, so bits left by the previous device cannot mix with this one's.
        memset(g_sd->found_services, 0, sizeof g_sd->found_services);
        if (result != CMN_SDC_RFC_SUCCESS) {
            get_services_done(SD_STATUS_FAILED, false);
        } else {
            for (uint16_t r = 0; r < cmnListCount(list); r++) {
                uint16_t uuid;
                uint32_t word, bit;
                if (cmnSdrGetServiceUuid16(list, r, &uuid) && sd_service_bit(uuid, &word, &bit)) {
                    // UUIDs without a service bit are skipped. Word 1 and bit 3 would set 0x8 in
                    // found_services[1].
                    g_sd->found_services[word] |= 1u << bit;
                }
            }
            // Bit 0 of the request's flags skips the name lookup and answers at once.
            if (g_sd->services_flags & 1u) {
                get_services_done(SD_STATUS_OK, false);
            } else {
                // sd_services_name_result accepts a name in this operation alone, and a cancel no
                // longer matches from here on.
                g_sd->operation = SD_OP_SERVICES_NAME;
                sched_post(CM_QUEUE, CM_PRIM, CmReadRemoteNameReqBuild(SD_QUEUE, &g_sd->current));
            }
        }
    }
    cmnListFree(&list, nullptr);
}

void sd_get_services(const SD_GET_SERVICES_REQ_T *req) {
    g_sd->state = SD_ST_BUSY;
    g_sd->operation = SD_OP_SERVICES;
    g_sd->requester = req->queue;
    // Copied because the request is freed once it has been served, long before the result arrives.
    g_sd->current = req->bd_addr;
    g_sd->services_flags = req->flags;
    start(uuid_list(g_sd->service_uuids, g_sd->service_uuid_count), req->bd_addr);
}

void sd_service_search(const SD_SERVICE_SEARCH_REQ_T *req) {
    g_sd->state = SD_ST_BUSY;
    g_sd->operation = SD_OP_SERVICE_SEARCH;
    g_sd->requester = req->queue;
    g_sd->current = req->bd_addr;
    start(uuid_list(req->uuids, req->uuid_count), req->bd_addr);
}

void sd_cancel_services(uint16_t queue, uint8_t operation) {
    if (g_sd->state != SD_ST_BUSY || g_sd->operation != operation || g_sd->requester != queue) return;
    // The changed operation makes a second cancel fail the test above, while the result handler
    // still accepts the answer.
    if (operation == SD_OP_SERVICES) g_sd->operation = SD_OP_SERVICES_CANCELLING;
    cmnSdcRfcCancelSearch(nullptr, g_sd->sdc);
}

// Returns false when no services request is waiting for a name, so the caller knows the
// confirmation was not used here.
bool sd_services_name_result(const CM_READ_REMOTE_NAME_CFM_T *cfm) {
    if (g_sd->state != SD_ST_BUSY || g_sd->operation != SD_OP_SERVICES_NAME) return false;
    bool changed = false;
    if (cfm->result == 0) {
        char name[SD_NAME_MAX + 1];
        sd_copy_name(name, cfm->name, SD_NAME_MAX);
        // Compared before sd_store_name runs; afterwards the record would hold the new name and no
        // change could be seen. A device without a record counts as changed if the name is not
        // empty.
        const SdDeviceRecord *before = sd_known_find(&g_sd->current, nullptr);
        if (before == nullptr) before = sd_cache_find(&g_sd->current, nullptr);
        changed = name[0] != '\0' && (before == nullptr || strcmp(before->name, name) != 0);
        bool known = false;
        if (name[0] != '\0') sd_store_name(&g_sd->current, name, &known);
    }
    // A failed name read still ends in success, because the services were already found.
    get_services_done(SD_STATUS_OK, changed);
    return true;
}
