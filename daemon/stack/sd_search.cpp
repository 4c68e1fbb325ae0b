// Searches: the clients and their filters, inquiries through the connection
// manager, the results table, remote-name requests with their time-out,
// reports and the end of a client's search.
#include <string.h>

#include "cm_prim.h"
#include "dm_lib.h"
#include "sd_core.h"

namespace {

// Serves many search clients from one shared inquiry. Each inquiry result updates the results
// table and a device record, then is reported, kept for the end of a periodic cycle, or followed
// by a remote-name request that interrupts the inquiry until sd_name_result resumes it.
// g_sd->operation tells which answer is awaited, and answers that do not fit it are dropped. The
// clients' mark arrays run parallel to the cache, the known devices and the results table, so they
// must grow and move with them. When the last user ends, sd_stop_searching_if_done winds
// everything down.
bool any_active(const SdSearchClient *except = nullptr) {
    if (g_sd->scan_cycle) return true;
    for (SdSearchClient *c = g_sd->clients; c != nullptr; c = c->next) {
        if (c->active && c != except) return true;
    }
    return false;
}

// Bits outside class_mask are ignored, so a mask of 0 accepts any class, and a threshold of -128
// accepts any strength an int8_t can hold.
bool filter_passes(const SdSearchClient *c, uint32_t cod, int8_t rssi) {
    return ((cod ^ c->class_value) & c->class_mask) == 0 && rssi >= c->rssi_threshold;
}

// The index is written only on a match and may be null when the caller does not need it.
SdResult *result_find(const BdAddr *addr, uint32_t *index) {
    for (uint32_t i = 0; i < g_sd->result_count; i++) {
        if (bd_addr_eq(&g_sd->results[i].addr, addr)) {
            if (index) *index = i;
            return &g_sd->results[i];
        }
    }
    return nullptr;
}

// Growing moves the table, so pointers to entries obtained before this call must not be used after
// it.
SdResult *result_append(const BdAddr *addr, uint32_t *index) {
    if (g_sd->result_count == g_sd->result_capacity) {
        uint32_t capacity = g_sd->result_capacity + SD_RESULTS_BLOCK;
        auto *table = static_cast<SdResult *>(sched_zalloc(capacity * sizeof(SdResult)));
        if (g_sd->results) memcpy(table, g_sd->results, g_sd->result_count * sizeof(SdResult));
        pfree(g_sd->results);
        g_sd->results = table;
        // The clients' marks are resized while result_capacity still holds the old size, which
        // tells how much of them to copy.
        sd_clients_grow_results(g_sd->result_capacity, capacity);
        g_sd->result_capacity = capacity;
    }
    *index = g_sd->result_count++;
    SdResult *r = &g_sd->results[*index];
    // prune_results lowers the count without wiping the entries above it, so a reused slot can
    // hold old flags.
    memset(r, 0, sizeof *r);
    bd_addr_copy(&r->addr, addr);
    return r;
}

// Replaces a mark array and keeps the marks that fit; added slots start at zero. With null marks
// it simply allocates, and a size of 0 still gets one byte.
uint8_t *grow_marks(uint8_t *marks, uint32_t old_size, uint32_t new_size) {
    auto *grown = static_cast<uint8_t *>(sched_zalloc(new_size ? new_size : 1));
    if (marks != nullptr) memcpy(grown, marks, old_size < new_size ? old_size : new_size);
    pfree(marks);
    return grown;
}

}  // namespace

void sd_start_inquiry() {
    // One inquiry serves everyone, so it is limited only if neither a scan cycle nor a listed
    // client calls for the general code.
    uint32_t lap = g_sd->scan_cycle ? SD_GIAC : SD_LIAC;
    for (SdSearchClient *c = g_sd->clients; c != nullptr; c = c->next) {
        if (c->lap == SD_GIAC) lap = SD_GIAC;
    }
    sched_post(CM_QUEUE, CM_PRIM, CmInquiryReqBuild(SD_QUEUE, lap));
    g_sd->operation = SD_OP_INQUIRY;
    g_sd->state = SD_ST_SEARCHING;
}

namespace {

// This only posts the cancel. The caller has to change operation, which is what makes late results
// be ignored.
void cancel_inquiry() { sched_post(CM_QUEUE, CM_PRIM, CmCancelInquiryReqBuild(SD_QUEUE)); }

void name_timeout(uint16_t, void *) {
    g_sd->name_timer = 0;
    if (g_sd->operation != SD_OP_NAME) return;
    // The search does not move on yet. The answer to the cancelled read ends this state in
    // sd_name_result, which then treats the name as not obtained.
    g_sd->operation = SD_OP_NAME_CANCELLING;
    sched_post(CM_QUEUE, CM_PRIM, CmCancelReadRemoteNameReqBuild(SD_QUEUE, &g_sd->current));
}

void request_name() {
    g_sd->operation = SD_OP_NAME;
    // sd_name_result clears the timer before a retry, so the second attempt gets the full time-out
    // again.
    if (g_sd->name_timer == 0) {
        g_sd->name_timer = sched_timer_add(g_sd->name_timeout_ms * 1000u, name_timeout, 0, nullptr);
    }
    sched_post(CM_QUEUE, CM_PRIM, CmReadRemoteNameReqBuild(SD_QUEUE, &g_sd->current));
}

void restart_inquiry(uint16_t, void *) {
    g_sd->restart_timer = 0;
    // The search may have ended or taken up other work during the delay.
    if (g_sd->operation == SD_OP_NONE && g_sd->state == SD_ST_SEARCHING) sd_start_inquiry();
}

void cancel_timer(TimerId *id) {
    if (*id != 0) sched_timer_cancel(*id, nullptr, nullptr);
    *id = 0;
}

// The results table keeps only the devices some client was told about.
void prune_results() {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < g_sd->result_count; i++) {
        bool told = false;
        for (SdSearchClient *c = g_sd->clients; c != nullptr; c = c->next) {
            told = told || (c->result_marks[i] & SD_MARK_REPORTED);
        }
        if (!told) continue;
        // Entries and marks move down together to keep their indexes equal. If only the third of
        // three entries was reported, it moves from index 2 to 0, and so does each client's mark
        // for it.
        g_sd->results[kept] = g_sd->results[i];
        // Dropping the flags lets the device be counted as new in the next inquiry.
        g_sd->results[kept].flags = 0;
        for (SdSearchClient *c = g_sd->clients; c != nullptr; c = c->next) c->result_marks[kept] = c->result_marks[i];
        kept++;
    }
    for (SdSearchClient *c = g_sd->clients; c != nullptr; c = c->next) {
        // Marks above the kept entries would otherwise apply to whatever device is appended there
        // next.
        memset(c->result_marks + kept, 0, g_sd->result_capacity - kept);
    }
    g_sd->result_count = kept;
    // With the table gone, marks are null until result_append allocates both again, so users of
    // result_marks have to test for null.
    if (kept == 0) {
        pfree(g_sd->results);
        g_sd->results = nullptr;
        g_sd->result_capacity = 0;
        for (SdSearchClient *c = g_sd->clients; c != nullptr; c = c->next) {
            pfree(c->result_marks);
            c->result_marks = nullptr;
        }
    }
}

// Ends the search but keeps the client in the list with its marks, so callers may go on walking
// the list, and a later search with SD_FLAG_KEEP_REPORTED can skip devices already sent.
void end_client(SdSearchClient *c, uint8_t status) {
    auto *ind = static_cast<SD_STATUS_IND_T *>(sd_up(sizeof(SD_STATUS_IND_T), SD_CLOSE_SEARCH_IND));
    ind->status = status;
    sd_post(c->queue, ind);
    // This must precede sd_stop_searching_if_done, which would otherwise count this client as
    // still searching.
    c->active = 0;
    c->results = 0;
    c->class_value = 0;
    c->class_mask = 0;
    c->rssi_threshold = -128;
    cancel_timer(&c->duration_timer);
    sd_stop_searching_if_done();
}

}  // namespace

// Does nothing while a client or a scan cycle is active, so it can be called after any of them
// ends.
void sd_stop_searching_if_done() {
    if (any_active()) return;
    cancel_timer(&g_sd->restart_timer);
    switch (g_sd->operation) {
    case SD_OP_INQUIRY:
        cancel_inquiry();
        // No answer is waited for; results still on their way are dropped because operation is no
        // longer SD_OP_INQUIRY.
        g_sd->operation = SD_OP_NONE;
        break;
    case SD_OP_NAME:
        cancel_timer(&g_sd->name_timer);
        sched_post(CM_QUEUE, CM_PRIM, CmCancelReadRemoteNameReqBuild(SD_QUEUE, &g_sd->current));
        // The read still has an answer to come, so going idle is left to sd_name_result.
        g_sd->operation = SD_OP_STOPPING;
        break;
    // name_timeout has already posted the cancel, so only the follow-up changes.
    case SD_OP_NAME_CANCELLING:
        g_sd->operation = SD_OP_STOPPING;
        break;
    default:
        break;
    }
    cancel_timer(&g_sd->periodic_timer);
    // periodic_process sees this change after a report and stops serving results.
    g_sd->periodic = 0;
    prune_results();
    if (g_sd->operation == SD_OP_NONE) sd_go_idle();
}

namespace {

void duration_elapsed(uint16_t, void *pointer) {
    auto *c = static_cast<SdSearchClient *>(pointer);
    // The timer is spent, so end_client must not find its id and cancel it.
    c->duration_timer = 0;
    if (c->active) end_client(c, SD_STATUS_DURATION);
}

void periodic_fired(uint16_t, void *);

void arm_periodic(uint32_t period_ms) {
    // The period has no upper limit, so the product needs 64 bits: 5000000 ms gives 5000000000 us,
    // more than 32 bits hold.
    g_sd->periodic_timer = sched_timer_add(static_cast<uint64_t>(period_ms) * 1000u, periodic_fired, 0, nullptr);
}

void configure(SdSearchClient *c, const SD_SEARCH_REQ_T *req) {
    // The period belongs to the whole search, so it is set only when no other client, scan cycle
    // or periodic timer is at work. A client that joins later shares the running one.
    if (!any_active(c) && g_sd->periodic_timer == 0) {
        g_sd->periodic = req->period_ms != 0 ? 1 : 0;
        g_sd->period_ms = req->period_ms;
        g_sd->results_taken = 0;
        if (req->period_ms != 0) arm_periodic(req->period_ms);
    }
    c->flags = (req->flags & SD_FLAG_USE_CONFIGURED) ? c->configured_flags : req->flags;
    // Without this flag a new search starts afresh and repeats devices the client was told about
    // earlier.
    if (!(c->flags & SD_FLAG_KEEP_REPORTED)) {
        memset(c->cache_marks, 0, g_sd->cache_capacity);
        if (c->known_marks) memset(c->known_marks, 0, g_sd->known_pages * SD_KNOWN_PAGE);
        if (c->result_marks) memset(c->result_marks, 0, g_sd->result_capacity);
    }
    c->name_required = (c->flags & SD_FLAG_NAME_REQUIRED) != 0;
    c->report_nameless = (c->flags & SD_FLAG_REPORT_NAMELESS) != 0;
    c->report_known = (c->flags & SD_FLAG_NO_KNOWN) == 0;
    c->class_value = req->class_value;
    c->class_mask = req->class_mask;
    c->rssi_threshold = req->rssi_threshold;
    c->lap = req->lap;
    c->results = 0;
    c->active = 1;
    // With no duration the search runs until it is cancelled, reaches its maximum or finishes a
    // periodic cycle.
    if (req->duration_ms != 0) {
        uint32_t ms = req->duration_ms < SD_MAX_DURATION_MS ? req->duration_ms : SD_MAX_DURATION_MS;
        cancel_timer(&c->duration_timer);
        c->duration_timer = sched_timer_add(ms * 1000u, duration_elapsed, 0, c);
    }
}

bool results_mark(const SdSearchClient *c, const BdAddr *addr, uint32_t *index) {
    return result_find(addr, index) != nullptr && c->result_marks != nullptr;
}

// Sends the record to every active client whose filters it passes; with
// nameless_only, to those that take nameless devices alone.
void report(SdDeviceRecord *r, bool known, bool nameless_only) {
    uint32_t index = 0;
    SdResult *entry = result_find(&r->addr, &index);
    // The strength is copied out because end_client below can prune the table and leave entry
    // pointing at other data. A device with no entry counts as -128, which passes only the lowest
    // threshold.
    int8_t rssi = entry ? entry->rssi : -128;
    uint32_t slot = 0, known_index = 0;
    uint8_t *marks_of = nullptr;
    if (known) {
        // The lookup is made for the index, which selects the device's byte in each client's
        // marks.
        sd_known_find(&r->addr, &known_index);
    } else {
        sd_cache_find(&r->addr, &slot);
    }
    for (SdSearchClient *c = g_sd->clients; c != nullptr; c = c->next) {
        if (!c->active) continue;
        // In state 1 a periodic cycle is still collecting, so the other clients wait for
        // periodic_process.
        if (g_sd->periodic == 1 && !(c->flags & SD_FLAG_REPORT_WHILE_COLLECTING)) continue;
        if (known && !c->report_known) continue;
        if (nameless_only && !c->report_nameless) continue;
        if (!filter_passes(c, r->cod, rssi)) continue;
        // Set even if this client already has the device, since sd_search_join replays records by
        // this flag.
        r->reported = 1;
        marks_of = known ? &c->known_marks[known_index] : &c->cache_marks[slot];
        // Each client gets a device once, however often its record is reported.
        if (*marks_of) continue;
        *marks_of = 1;
        auto *ind = static_cast<SD_SEARCH_IND_T *>(sd_up(sizeof(SD_SEARCH_IND_T), SD_SEARCH_IND));
        bd_addr_copy(&ind->bd_addr, &r->addr);
        ind->class_of_device = r->cod;
        ind->rssi = rssi;
        ind->info = sd_info_block_build(r, &ind->info_length);
        ind->result_flags = sd_result_flags(r, known);
        sd_post(c->queue, ind);
        // This mark makes prune_results keep the entry and periodic_process pass over it for this
        // client.
        if (entry && results_mark(c, &r->addr, &index)) c->result_marks[index] |= SD_MARK_REPORTED;
        c->results++;
        // A maximum of 0 means no limit. Ending comes after the mark is set, because it may prune
        // the table.
        if (c->maximum != 0 && c->results >= c->maximum) end_client(c, SD_STATUS_MAX_RESULTS);
    }
    sd_scan_report(r, known, rssi, nameless_only);
}

bool some_client_needs_names() {
    for (SdSearchClient *c = g_sd->clients; c != nullptr; c = c->next) {
        if (c->active && c->name_required) return true;
    }
    return false;
}

// Decides whether a name request is worth interrupting the inquiry for, so scan clients count too.
bool some_client_passes(uint32_t cod, int8_t rssi) {
    for (SdSearchClient *c = g_sd->clients; c != nullptr; c = c->next) {
        if (c->active && filter_passes(c, cod, rssi)) return true;
    }
    return sd_scan_passes(cod, rssi);
}

void free_eir(CM_INQUIRY_RESULT_IND_T *ind) {
    pfree(ind->eir);
    ind->eir = nullptr;
}

// The end of a periodic cycle: clients that asked for more cycles start the next one.
void periodic_cycle_end() {
    for (SdSearchClient *c = g_sd->clients; c != nullptr; c = c->next) {
        if (c->active && !(c->flags & SD_FLAG_KEEP_PERIODIC)) end_client(c, SD_STATUS_FINISHED);
    }
    // If the last client has just ended, end_client has already stopped the search and nothing may
    // be armed again.
    if (!any_active()) return;
    g_sd->periodic = 1;
    g_sd->results_taken = 0;
    cancel_timer(&g_sd->periodic_timer);
    arm_periodic(g_sd->period_ms);
    // The inquiry may still be running when the period ended without results, and then it simply
    // carries on.
    if (g_sd->operation == SD_OP_NONE) sd_start_inquiry();
}

// The waiting result with the strongest signal, the earliest of equals.
SdResult *next_waiting() {
    SdResult *best = nullptr;
    for (uint32_t i = 0; i < g_sd->result_count; i++) {
        SdResult *r = &g_sd->results[i];
        // The strict comparison keeps the first of equals: among -70, -50 and -50 the second entry
        // is chosen.
        if ((r->flags & SD_ENTRY_WAITING) && (best == nullptr || r->rssi > best->rssi)) best = r;
    }
    return best;
}

// Serves the cycle's results one at a time; a name request pauses it until its answer.
void periodic_process() {
    for (SdResult *entry = next_waiting(); entry != nullptr; entry = next_waiting()) {
        // Cleared before anything else, so that when sd_name_result calls back after a name
        // request, the loop goes on with the next entry.
        entry->flags &= ~SD_ENTRY_WAITING;
        // The position in the table is also the position in each client's result_marks.
        uint32_t index = static_cast<uint32_t>(entry - g_sd->results);
        SdDeviceRecord *r = sd_known_find(&entry->addr, nullptr);
        bool known = r != nullptr;
        if (!known) r = sd_cache_find(&entry->addr, nullptr);
        bool wanted = false, need_name = false;
        for (SdSearchClient *c = g_sd->clients; c != nullptr; c = c->next) {
            if (!c->active || !filter_passes(c, entry->cod, entry->rssi)) continue;
            if (c->result_marks != nullptr && (c->result_marks[index] & SD_MARK_REPORTED)) continue;
            wanted = true;
            bool lacks_name = !(entry->flags & SD_ENTRY_NAME_KNOWN) && (r == nullptr || r->name[0] == '\0');
            // With no record there is nothing to report from, so a name is requested;
            // sd_store_name then creates the record.
            if ((c->name_required && lacks_name) || (c->flags & SD_FLAG_REPORT_WHILE_COLLECTING) || r == nullptr) {
                need_name = true;
            }
        }
        if (!wanted) continue;
        if (need_name) {
            bd_addr_copy(&g_sd->current, &entry->addr);
            request_name();
            return;
        }
        report(r, known, false);
        if (g_sd->periodic != 2) return;  // the last client ended on its maximum
    }
    periodic_cycle_end();
}

void periodic_fired(uint16_t, void *) {
    g_sd->periodic_timer = 0;
    if (g_sd->periodic != 1) return;
    if (g_sd->operation == SD_OP_INQUIRY && g_sd->results_taken != 0) {
        g_sd->results_taken = 0;
        cancel_inquiry();
        g_sd->operation = SD_OP_NONE;
        // Set before serving, because report holds most clients back while the value is 1 and the
        // loop runs on only while it is 2.
        g_sd->periodic = 2;
        periodic_process();
        return;
    }
    periodic_cycle_end();
}


}  // namespace

// A known device is updated in place and the change is sent on; any other device gets a cache
// record. The caller learns through known which index and marks apply.
SdDeviceRecord *sd_store_name(const BdAddr *addr, const char *name, bool *known) {
    SdDeviceRecord *r = sd_known_find(addr, nullptr);
    *known = r != nullptr;
    if (r != nullptr) {
        sd_copy_name(r->name, name, SD_NAME_MAX);
        sd_send_update(r);
        return r;
    }
    uint32_t slot = 0;
    r = sd_cache_take(addr, &slot);
    sd_copy_name(r->name, name, SD_NAME_MAX);
    SdResult *entry = result_find(addr, nullptr);
    // A cache record without a class takes it from the inquiry result, so class filters have
    // something to compare.
    if (r->cod == 0 && entry != nullptr) r->cod = entry->cod;
    return r;
}

// Finds the queue's client or appends an inactive one, so the result is not null. Its mark arrays
// are sized to the tables as they stand now and follow later growth through the grow functions.
SdSearchClient *sd_client_get(uint16_t queue) {
    SdSearchClient **link = &g_sd->clients;
    for (SdSearchClient *c = g_sd->clients; c != nullptr; c = c->next) {
        if (c->queue == queue) return c;
        link = &c->next;
    }
    auto *c = static_cast<SdSearchClient *>(sched_zalloc(sizeof(SdSearchClient)));
    c->queue = queue;
    c->rssi_threshold = -128;
    c->cache_marks = static_cast<uint8_t *>(sched_zalloc(g_sd->cache_capacity));
    c->known_marks = grow_marks(nullptr, 0, g_sd->known_pages * SD_KNOWN_PAGE);
    if (g_sd->result_capacity) c->result_marks = grow_marks(nullptr, 0, g_sd->result_capacity);
    *link = c;
    return c;
}

void sd_clients_grow_results(uint32_t old_capacity, uint32_t new_capacity) {
    for (SdSearchClient *c = g_sd->clients; c != nullptr; c = c->next) {
        c->result_marks = grow_marks(c->result_marks, old_capacity, new_capacity);
    }
}

void sd_clients_grow_known(uint32_t old_slots, uint32_t new_slots) {
    for (SdSearchClient *c = g_sd->clients; c != nullptr; c = c->next) {
        c->known_marks = grow_marks(c->known_marks, old_slots, new_slots);
    }
}

void sd_search_start(const SD_SEARCH_REQ_T *req) {
    SdSearchClient *c = sd_client_get(req->queue);
    // A second request from a client that is still searching is ignored and gets no indication.
    if (c->active) return;
    // This has to come before configure makes the client active. While others search, the marks
    // stay, since sd_search_join depends on them.
    if (!any_active()) sd_clear_reported_marks();
    configure(c, req);
    sd_start_inquiry();
}

// Adds a client without starting an inquiry, by replaying the devices already reported in this
// search. The replay goes through report for all clients, but their own marks keep the others from
// getting a device twice.
void sd_search_join(const SD_SEARCH_REQ_T *req) {
    SdSearchClient *c = sd_client_get(req->queue);
    if (c->active) return;
    configure(c, req);
    for (uint32_t i = 0; i < g_sd->cache_capacity; i++) {
        if (g_sd->cache[i].reported) report(&g_sd->cache[i], false, false);
    }
    for (uint32_t i = 0; i < g_sd->known_pages * SD_KNOWN_PAGE; i++) {
        SdDeviceRecord *r = sd_known_at(i);
        if (r->reported) report(r, true, false);
    }
}

void sd_cancel_search(uint16_t queue) {
    for (SdSearchClient *c = g_sd->clients; c != nullptr; c = c->next) {
        // A queue with no active search gets no answer.
        if (c->queue == queue && c->active) end_client(c, SD_STATUS_CANCELLED);
    }
}

void sd_inquiry_result(void *primitive) {
    auto *ind = static_cast<CM_INQUIRY_RESULT_IND_T *>(primitive);
    // Results can still arrive after the inquiry was cancelled, for instance during a name
    // request.
    if (g_sd->state != SD_ST_SEARCHING || g_sd->operation != SD_OP_INQUIRY) {
        free_eir(ind);
        return;
    }
    uint32_t index = 0;
    SdResult *entry = result_find(&ind->bd_addr, &index);
    if (entry == nullptr) entry = result_append(&ind->bd_addr, &index);
    // A device answers many times in one inquiry; only its first answer counts.
    if (entry->flags & SD_ENTRY_SEEN) {
        free_eir(ind);
        return;
    }
    // In a periodic search the entry also waits to be served in order of strength when the period
    // ends.
    entry->flags |= SD_ENTRY_SEEN | (g_sd->periodic ? SD_ENTRY_WAITING : 0);
    entry->rssi = static_cast<int8_t>(ind->rssi);
    entry->cod = ind->class_of_device;
    g_sd->results_taken++;
    // request_name and the cancel messages take their address from here.
    bd_addr_copy(&g_sd->current, &ind->bd_addr);

    uint32_t slot = 0;
    SdDeviceRecord *r = sd_known_find(&ind->bd_addr, nullptr);
    bool known = r != nullptr;
    if (!known) r = sd_cache_take(&ind->bd_addr, &slot);
    SdEirContent eir;
    memset(&eir, 0, sizeof eir);
    if (ind->eir != nullptr && ind->eir_length != 0) {
        sd_eir_parse(ind->eir, ind->eir_length, &eir);
        if (eir.has_name) {
            sd_copy_name(r->name, eir.name, SD_NAME_MAX);
            // Tells periodic_process that the name came with this inquiry, so no request is needed
            // for it.
            entry->flags |= SD_ENTRY_NAME_KNOWN;
        }
        // A partial service list can only add to what is known, while a complete one replaces it.
        // With 0x1 stored and 0x4 received, the word becomes 0x5 if partial and 0x4 if complete.
        if (eir.incomplete) {
            for (int w = 0; w < 4; w++) r->services[w] |= eir.services[w];
        } else if (eir.any_service) {
            memcpy(r->services, eir.services, sizeof r->services);
        }
    }
    if (!known) {
        r->cod = ind->class_of_device;
    } else if (r->cod != ind->class_of_device) {
        r->cod = ind->class_of_device;
        sd_send_update(r);
    }
    // A stored name may be out of date, so a client that requires names causes a new request
    // unless this answer carried one.
    bool need_name = r->name[0] == '\0' || (some_client_needs_names() && !eir.has_name);
    if (need_name) {
        // In a periodic search the request is left to periodic_process. Devices already reported,
        // or that no one would accept, do not interrupt the inquiry.
        if (!r->reported && g_sd->periodic == 0 && some_client_passes(r->cod, entry->rssi)) {
            cancel_inquiry();
            request_name();
        }
    } else {
        report(r, known, false);
    }
    free_eir(ind);
}

void sd_inquiry_end() {
    if (g_sd->state != SD_ST_SEARCHING || g_sd->operation != SD_OP_INQUIRY) return;
    // The next inquiry starts after a short delay, and restart_inquiry checks this value to see
    // that nothing else began meanwhile.
    g_sd->operation = SD_OP_NONE;
    cancel_timer(&g_sd->restart_timer);
    g_sd->restart_timer = sched_timer_add(SD_INQUIRY_RESTART_US, restart_inquiry, 0, nullptr);
}

void sd_name_result(void *primitive) {
    auto *cfm = static_cast<CM_READ_REMOTE_NAME_CFM_T *>(primitive);
    // The service lookup reads names too, so it gets the first chance to claim the answer.
    if (sd_services_name_result(cfm)) return;
    if (g_sd->state != SD_ST_SEARCHING) return;
    cancel_timer(&g_sd->name_timer);
    // This is the answer sd_stop_searching_if_done was waiting for; its content no longer matters.
    if (g_sd->operation == SD_OP_STOPPING) {
        g_sd->operation = SD_OP_NONE;
        sd_go_idle();
        return;
    }
    if (g_sd->operation != SD_OP_NAME && g_sd->operation != SD_OP_NAME_CANCELLING) return;
    // Result 1 is tried once more, but not after a time-out, when operation has already changed.
    if (cfm->result == 1 && g_sd->operation == SD_OP_NAME && !g_sd->name_retried) {
        g_sd->name_retried = 1;
        request_name();
        return;
    }
    bool ok = g_sd->operation == SD_OP_NAME && cfm->result == 0;
    // Cleared before report, because a client ending there would otherwise cancel a read that has
    // already been answered.
    g_sd->operation = SD_OP_NONE;
    g_sd->name_retried = 0;
    // The peer's name field need not end inside the record.
    char name[SD_NAME_MAX + 1];
    sd_copy_name(name, cfm->name, SD_NAME_MAX);
    bool known = false;
    if (ok && name[0] != '\0') {
        SdDeviceRecord *r = sd_store_name(&g_sd->current, name, &known);
        report(r, known, false);
    } else {
        SdDeviceRecord *r = sd_known_find(&g_sd->current, nullptr);
        known = r != nullptr;
        if (r == nullptr) r = sd_cache_find(&g_sd->current, nullptr);
        // Without a new name the device goes only to clients that accept nameless devices.
        if (r != nullptr) report(r, known, true);
    }
    // The report may have ended the last client and taken the search out of this state, so
    // resuming needs a fresh check.
    if (g_sd->state != SD_ST_SEARCHING || g_sd->operation != SD_OP_NONE || !any_active()) return;
    if (g_sd->periodic == 2) {
        periodic_process();
    } else {
        sd_start_inquiry();
    }
}

void sd_free_clients() {
    while (g_sd->clients != nullptr) {
        SdSearchClient *next = g_sd->clients->next;
        // The duration timer holds a pointer to this client, so it must be cancelled before the
        // client is freed.
        cancel_timer(&g_sd->clients->duration_timer);
        pfree(g_sd->clients->cache_marks);
        pfree(g_sd->clients->known_marks);
        pfree(g_sd->clients->result_marks);
        pfree(g_sd->clients);
        g_sd->clients = next;
    }
    cancel_timer(&g_sd->restart_timer);
    cancel_timer(&g_sd->name_timer);
    cancel_timer(&g_sd->periodic_timer);
}
