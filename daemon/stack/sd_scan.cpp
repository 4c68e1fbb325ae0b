// Scan clients: cycles of general inquiry that last a window and start
// every window + pause (the smallest of all clients'), reporting each device
// once a cycle to every scan client whose filters it passes.
#include <string.h>

#include "dm_lib.h"
#include "sd_core.h"

namespace {

// Runs the scan clients' shared inquiry cycles from a single timer. The timer alternates between
// cycle_start, which clears the devices' scan_reported marks and starts an inquiry, and
// sd_scan_end_cycle, which closes the window and leads into the pause. While scan_cycle is set,
// the search code treats the scan as an active user of the inquiry and passes found devices to
// sd_scan_report. The first client starts the cycles and the last one to leave cancels the timer.
void scan_answer(uint16_t queue, uint16_t type, uint8_t status) {
    auto *cfm = static_cast<SD_STATUS_IND_T *>(sd_up(sizeof(SD_STATUS_IND_T), type));
    cfm->status = status;
    sd_post(queue, cfm);
}

SdScanClient *scan_find(uint16_t queue) {
    for (SdScanClient *c = g_sd->scan_clients; c != nullptr; c = c->next) {
        if (c->queue == queue) return c;
    }
    return nullptr;
}

// Only class bits set in class_mask are compared. With value 0x0200 and mask 0x1F00, class
// 0x5A020C passes, as the masked difference is 0, while 0x240404 leaves 0x0600 and fails. A mask
// of 0 accepts any class.
bool scan_passes(const SdScanClient *c, uint32_t cod, int8_t rssi, bool known) {
    if (known && (c->flags & SD_FLAG_NO_KNOWN)) return false;
    return ((cod ^ c->class_value) & c->class_mask) == 0 && rssi >= c->rssi_threshold;
}

// An empty list yields UINT32_MAX, so callers make sure there is a client before arming a timer
// with it.
uint32_t smallest(uint32_t SdScanClient::*field) {
    uint32_t v = UINT32_MAX;
    for (SdScanClient *c = g_sd->scan_clients; c != nullptr; c = c->next) {
        if (c->*field < v) v = c->*field;
    }
    return v;
}

void cycle_timer(uint16_t, void *);

void arm(uint32_t ms) {
    // There is one scan timer, so a pending one is replaced and not left to fire as well.
    if (g_sd->scan_timer != 0) sched_timer_cancel(g_sd->scan_timer, nullptr, nullptr);
    g_sd->scan_timer = sched_timer_add(ms * 1000u, cycle_timer, 0, nullptr);
}

void cycle_start() {
    if (g_sd->state != SD_ST_IDLE) {
        arm(smallest(&SdScanClient::pause_ms));  // busy: the next turn
        return;
    }
    // This must be set before sd_start_inquiry, which widens the inquiry to SD_GIAC because of it.
    g_sd->scan_cycle = 1;
    for (uint32_t i = 0; i < g_sd->cache_capacity; i++) g_sd->cache[i].scan_reported = 0;
    for (SdKnownPage *page = g_sd->known; page != nullptr; page = page->next) {
        for (SdDeviceRecord &r : page->records) r.scan_reported = 0;
    }
    sd_start_inquiry();
    arm(smallest(&SdScanClient::window_ms));
}

void cycle_timer(uint16_t, void *) {
    // The timer has fired, so its id is dropped before arm could try to cancel it.
    g_sd->scan_timer = 0;
    if (g_sd->scan_clients == nullptr) return;
    if (g_sd->scan_cycle) {
        sd_scan_end_cycle();
        arm(smallest(&SdScanClient::pause_ms));
    } else {
        cycle_start();
    }
}

}  // namespace

void sd_start_scan(const SD_START_SCAN_REQ_T *req) {
    // The queue identifies the client, so a second scan from the same queue is refused and the
    // first keeps its settings.
    if (scan_find(req->queue) != nullptr) {
        scan_answer(req->queue, SD_START_SCAN_CFM, SD_STATUS_BUSY);
        return;
    }
    auto *c = static_cast<SdScanClient *>(sched_zalloc(sizeof(SdScanClient)));
    c->queue = req->queue;
    c->pause_ms = req->pause_ms == 0 ? SD_SCAN_PAUSE_MS : req->pause_ms;
    if (c->pause_ms > SD_MAX_DURATION_MS) c->pause_ms = SD_MAX_DURATION_MS;
    c->window_ms = req->window_ms == 0 ? SD_SCAN_WINDOW_MS : req->window_ms;
    if (c->window_ms > SD_MAX_DURATION_MS) c->window_ms = SD_MAX_DURATION_MS;
    c->flags = req->flags;
    c->rssi_threshold = req->rssi_threshold;
    c->class_value = req->class_value;
    c->class_mask = req->class_mask;
    c->next = g_sd->scan_clients;
    g_sd->scan_clients = c;
    scan_answer(req->queue, SD_START_SCAN_CFM, SD_STATUS_OK);
    // If a window or a pause is already under way, the new client simply joins it.
    if (!g_sd->scan_cycle && g_sd->scan_timer == 0) cycle_start();
}

void sd_stop_scan(uint16_t queue) {
    // Walking the links and not the nodes lets the head be removed like any other client.
    SdScanClient **link = &g_sd->scan_clients;
    while (*link != nullptr && (*link)->queue != queue) link = &(*link)->next;
    if (*link == nullptr) {
        scan_answer(queue, SD_STOP_SCAN_CFM, SD_STATUS_BUSY);
        return;
    }
    SdScanClient *c = *link;
    *link = c->next;
    pfree(c);
    scan_answer(queue, SD_STOP_SCAN_CFM, SD_STATUS_OK);
    if (g_sd->scan_clients != nullptr) return;
    if (g_sd->scan_timer != 0) sched_timer_cancel(g_sd->scan_timer, nullptr, nullptr);
    g_sd->scan_timer = 0;
    // The client list is empty by now, so ending the cycle does not arm another pause.
    if (g_sd->scan_cycle) sd_scan_end_cycle();
}

void sd_scan_end_cycle() {
    if (!g_sd->scan_cycle) return;
    // Cleared first, because sd_stop_searching_if_done counts a running cycle as a reason to go
    // on. The inquiry continues if a search client is still active.
    g_sd->scan_cycle = 0;
    sd_stop_searching_if_done();
    // The next cycle follows the pause, whoever ended this one.
    if (g_sd->scan_clients != nullptr && g_sd->scan_timer == 0) arm(smallest(&SdScanClient::pause_ms));
}

bool sd_scan_passes(uint32_t cod, int8_t rssi) {
    if (!g_sd->scan_cycle) return false;
    for (SdScanClient *c = g_sd->scan_clients; c != nullptr; c = c->next) {
        // Passing false for known leaves SD_FLAG_NO_KNOWN out of this test; sd_scan_report applies
        // it later.
        if (scan_passes(c, cod, rssi, false)) return true;
    }
    return false;
}

void sd_scan_report(SdDeviceRecord *r, bool known, int8_t rssi, bool nameless_only) {
    if (!g_sd->scan_cycle || r->scan_reported) return;
    for (SdScanClient *c = g_sd->scan_clients; c != nullptr; c = c->next) {
        if (nameless_only && !(c->flags & SD_FLAG_REPORT_NAMELESS)) continue;
        if (!scan_passes(c, r->cod, rssi, known)) continue;
        // Set inside the loop without leaving it, so the other clients still get this report. A
        // device no client accepted stays unmarked and may be reported later in the cycle.
        r->scan_reported = 1;
        auto *ind = static_cast<SD_SEARCH_IND_T *>(sd_up(sizeof(SD_SEARCH_IND_T), SD_SEARCH_IND));
        bd_addr_copy(&ind->bd_addr, &r->addr);
        ind->class_of_device = r->cod;
        ind->rssi = rssi;
        // Every indication gets its own block, since the receiver takes over the buffer.
        ind->info = sd_info_block_build(r, &ind->info_length);
        ind->result_flags = sd_result_flags(r, known) | SD_RESULT_SCAN;
        sd_post(c->queue, ind);
    }
}

void sd_free_scan_clients() {
    while (g_sd->scan_clients != nullptr) {
        SdScanClient *next = g_sd->scan_clients->next;
        pfree(g_sd->scan_clients);
        g_sd->scan_clients = next;
    }
    if (g_sd->scan_timer != 0) sched_timer_cancel(g_sd->scan_timer, nullptr, nullptr);
    g_sd->scan_timer = 0;
}
