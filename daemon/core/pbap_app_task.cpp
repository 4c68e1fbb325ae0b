// The phone-book application task: owner of the service API's instance and
// receiver of the connection manager's name and address answers.
#include <stdio.h>
#include <string.h>

#include "trelk_log.h"

#include "cm_prim.h"
#include "config.h"
#include "hfp_api.h"
#include "hu_events.h"
#include "pac_api.h"
#include "sd_prim.h"
#include "service_api.h"
#include "startup.h"
#include "tasks.h"
#include "watchdog.h"

namespace {

// Gives the phone-book application its life cycle and its message loop. QuevPbapInit fills the
// instance from the configuration, publishes it as g_PbapInst and asks the connection manager to
// set the name and read the address. QuevPbapHandler then takes one message per call, sends it by
// class to the connection, search or phone-book handler and frees it afterwards, so handlers copy
// what they want to keep. Search results gather in the instance until the search closes, with one
// repeat if the first round found nothing. QuevPbapDeinit empties the queue and releases the
// instance.
constexpr const char *kFn = "pbapAppHandler";

// Fills the name from the configuration or a fallback. The parameter is really a pointer, so
// sizeof would give the pointer's size; the length has to be written as PBAP_NAME_BYTES.
void load_local_name(char name[PBAP_NAME_BYTES]) {
    memset(name, 0, PBAP_NAME_BYTES);
    const char *fallback = g_ind_table[IND_DEFAULT_DEVICENAME] != nullptr ? g_ind_table[IND_DEFAULT_DEVICENAME]
                                                                          : "CarKit_trelk";
    if (trelk_read_configure(e_localname, name, PBAP_NAME_BYTES) != CONFIG_ITEM_OK || name[0] == '\0') {
        snprintf(name, PBAP_NAME_BYTES, "%s", fallback);
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s read Config.ini IND_DEFAULT_DEVICENAME [%s]",
                            "QuevPbapInit", name);
    } else if (strstr(name, "ERR(") != nullptr) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s because cur name(%s), so set default name(%s)",
                            "QuevPbapInit", name, fallback);
        snprintf(name, PBAP_NAME_BYTES, "%s", fallback);
        // Only a stored name with the "ERR(" mark is replaced in the configuration too; a missing
        // or empty one is replaced in memory alone.
        trelk_write_configure(e_localname, name, static_cast<int32_t>(strlen(name)));
    }
}

void on_remote_name(const CM_READ_REMOTE_NAME_CFM_T *cfm) {
    char addr_text[13];
    addr_to_str(addr_text, &cfm->bd_addr);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s CM_READ_REMOTE_NAME_CFM, (%s)(%04x:%02x:%06lx)", kFn,
                        cfm->name, static_cast<unsigned>(cfm->bd_addr.nap), static_cast<unsigned>(cfm->bd_addr.uap),
                        static_cast<unsigned long>(cfm->bd_addr.lap));
    int32_t index = get_index_by_addr(&cfm->bd_addr);
    char stored[PAIR_NAME_OUT_SIZE] = "";
    char stored_addr[PAIR_ADDR_OUT_SIZE] = "";
    // The pair list is written only for a known address whose name has changed, which spares a
    // write at each name answer. The current name below is set in either case.
    if (index >= 0 && get_name_addr_by_index(index, stored, stored_addr) && strcmp(stored, cfm->name) != 0) {
        write_name_addr_to_index(index, addr_text, cfm->name);
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s write index(%d) newname(%s)", kFn,
                            static_cast<int>(index), cfm->name);
    }
    setCurConnectedHfpRemoteName(cfm->name);
}

// The watchdog's probe: the controller still answers.
void on_local_addr(const CM_ADDR_CFM_T *cfm) {
    BdAddr *local = get_local_addr();
    // The same answer serves the start-up request and the watchdog, so the address is stored and
    // announced only when it differs from the known one.
    if (local != nullptr && !cmnBdAddrEq(local, &cfm->bd_addr)) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s CM_READ_LOCAL_BD_ADDR_CFM, %04x:%02x:%06lx", kFn,
                            static_cast<unsigned>(cfm->bd_addr.nap), static_cast<unsigned>(cfm->bd_addr.uap),
                            static_cast<unsigned long>(cfm->bd_addr.lap));
        *local = cfm->bd_addr;
        send_local_addr();
    }
    uint32_t failures = g_localaddr_fail_count;
    if (failures != 0) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "watchdog success (%d)(%d)", static_cast<int>(failures),
                            static_cast<int>(g_watchdog_counter.load()));
        g_localaddr_fail_count = 0;
    }
}

void handle_cm(Primitive *p) {
    switch (p->type) {
    case CM_READ_REMOTE_NAME_CFM:
        on_remote_name(reinterpret_cast<CM_READ_REMOTE_NAME_CFM_T *>(p));
        break;
    case CM_READ_LOCAL_BD_ADDR_CFM:
        on_local_addr(reinterpret_cast<CM_ADDR_CFM_T *>(p));
        break;
    // Confirms that need no action; listed so that they are not logged as unknown.
    case CM_SET_LOCAL_NAME_CFM:
    case CM_WRITE_LINK_SUPERV_TIMEOUT_CFM:
    case CM_WRITE_COD_CFM:
    case CM_WRITE_SCAN_ENABLE_CFM:
        break;
    default:
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s unknown pbap CM_PRIM %x", kFn,
                            static_cast<unsigned>(p->type));
        break;
    }
}

constexpr uint32_t kCarKitType = 4;

void on_search_ind(const SD_SEARCH_IND_T *ind) {
    PbapInst *inst = g_PbapInst;
    char addr_text[13];
    addr_to_str(addr_text, &ind->bd_addr);
    char name[PBAP_NAME_BYTES] = "";
    char *eir_name = nullptr;
    if (ind->info != nullptr && sd_eir_get_name(ind->info, ind->info_length, &eir_name) > 0 && eir_name != nullptr) {
        // Copied before the pfree below, which releases the name taken from the device's extended
        // inquiry response. A device without such a name is shown by its address.
        snprintf(name, sizeof name, "%s", eir_name);
    }
    pfree(eir_name);
    if (name[0] == '\0') snprintf(name, sizeof name, "%s", addr_text);
    uint32_t type = cod_to_device_type(ind->class_of_device);
    // Other car kits are kept off the list, unless is_obd_name accepts the name. This is why the
    // name has to be settled before the filter.
    if (type == kCarKitType && !is_obd_name(name)) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG,
                            "%s because cur device(addr(%s) name(%s)) is carket, so skip send to app", kFn, addr_text,
                            name);
        return;
    }
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s SD_SEARCH count[%d] type[%d] addr(%s) name(%s)", kFn,
                        static_cast<int>(inst->search_count), static_cast<int>(type), addr_text, name);
    // With the table full the search is cancelled and the result dropped; the test also keeps the
    // slot index below PBAP_SEARCH_MAX.
    if (inst->search_count >= PBAP_SEARCH_MAX) {
        sched_post(SD_QUEUE, SD_PRIM, sd_cancel_search_req(inst->own_queue));
        return;
    }
    // A device may report more than once during one search; only its first report gets a slot and
    // is sent.
    for (uint32_t i = 0; i < inst->search_count; ++i) {
        if (cmnBdAddrEq(&inst->search_addr[i], &ind->bd_addr)) return;
    }
    // The count before the increment is the free slot, the count after it the number sent: the
    // third device goes to slot 2 and is announced as 3.
    uint32_t slot = inst->search_count;
    inst->search_addr[slot] = ind->bd_addr;
    memcpy(inst->search_name[slot], name, sizeof name);
    inst->search_count = slot + 1;
    send_search_result(static_cast<int>(inst->search_count), name, addr_text, static_cast<int>(type));
}

void search_done(PbapInst *inst) {
    send_search_done();
    inst->searching = 0;
    // Emptying the count is enough for the next search: entries beyond it are not read.
    inst->search_count = 0;
}

// Timer callback, 1 s after an empty first round. The instance may have been released in the
// meantime, hence the null test.
void search_restart(uint16_t, void *) {
    PbapInst *inst = g_PbapInst;
    if (inst == nullptr) return;
    if (inst->search_count >= PBAP_SEARCH_MAX) {
        search_done(inst);
        return;
    }
    // The value 2 marks the repeat. on_search_closed starts a repeat only from 1, so an empty
    // second round ends the search instead of looping.
    inst->searching = 2;
    pbap_post_search(10000);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "The Second Search device Start. Please wait .....\n");
}

void on_search_closed(const SD_STATUS_IND_T *ind) {
    PbapInst *inst = g_PbapInst;
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s SD_CLOSE_SEARCH_IND %d %d", kFn, static_cast<int>(ind->status),
                        static_cast<int>(inst->search_count));
    if (inst->searching == 1 && inst->search_count == 0) {
        sched_timer_add(1000000, search_restart, 0, nullptr);
        return;
    }
    search_done(inst);
}

void handle_sd(Primitive *p) {
    switch (p->type) {
    case SD_SEARCH_IND:
        on_search_ind(reinterpret_cast<SD_SEARCH_IND_T *>(p));
        break;
    case SD_CLOSE_SEARCH_IND:
        on_search_closed(reinterpret_cast<SD_STATUS_IND_T *>(p));
        break;
    default:
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s ####### Unhandled sdPrim: %x received\n", kFn,
                            static_cast<unsigned>(p->type));
        break;
    }
}

}  // namespace

void QuevPbapInit(void **instance) {
    auto *inst = static_cast<PbapInst *>(sched_zalloc(sizeof(PbapInst)));
    *instance = inst;
    inst->active = 1;
    inst->own_queue = PBAP_APP_QUEUE;
    uint32_t count = 0;
    if (trelk_read_configure(e_pairlisttotal, &count, sizeof count) != CONFIG_ITEM_OK) count = 0;
    uint32_t auto_connect = 0;
    if (trelk_read_configure(e_autoconnect, &auto_connect, sizeof auto_connect) != CONFIG_ITEM_OK) auto_connect = 0;
    // The extra zero bytes behind the read limit keep the text terminated even if the stored
    // passkey fills all PBAP_PIN_BYTES.
    char pin[PBAP_PIN_BYTES + 4] = "";
    if (trelk_read_configure(e_passkey, pin, PBAP_PIN_BYTES) != CONFIG_ITEM_OK || pin[0] == '\0') {
        char fallback[CONFIG_PIN_MAX + 1];
        trelk_read_default_pin(fallback);
        snprintf(pin, sizeof pin, "%s", fallback);
    }
    size_t length = strnlen(pin, PBAP_PIN_BYTES - 1);
    inst->pin_length = static_cast<uint8_t>(length);
    // Copies no terminator: it is already there, because the instance was allocated zeroed and the
    // length stops at PBAP_PIN_BYTES - 1.
    memcpy(inst->pin, pin, length);
    memset(pin, 0, sizeof pin);
    load_local_name(inst->local_name);
    inst->auto_connect = static_cast<uint8_t>(auto_connect);
    // A stored total above the list's capacity is cut down to CONFIG_PAIR_MAX.
    inst->pair_count = count > CONFIG_PAIR_MAX ? CONFIG_PAIR_MAX : count;
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s pairlist(%d) autoconnect(%d) localname(%s)", "QuevPbapInit",
                        static_cast<int>(inst->pair_count), static_cast<int>(inst->auto_connect), inst->local_name);
    // Published only after the fields are filled, so that whoever finds the pointer set finds a
    // complete instance.
    g_PbapInst = inst;
    sched_post(CM_QUEUE, CM_PRIM, CmSetLocalNameReqBuild(inst->own_queue, inst->local_name));
    sched_post(CM_QUEUE, CM_PRIM, CmReadLocalBdAddrReqBuild(inst->own_queue));
}

void QuevPbapHandler(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    if (!sched_fetch(PBAP_APP_QUEUE, &event_class, &payload)) return;
    if (payload == nullptr) return;
    if (event_class == CM_PRIM) {
        handle_cm(static_cast<Primitive *>(payload));
        if (event_class == SD_PRIM) sd_free_prim_buffers(payload);
        // Buffers that hang on the primitive are freed first, since finding them takes the
        // primitive itself; pfree then releases the block. The other classes keep the same order.
        CmFreeUpstreamPrimitive(event_class, payload);
        pfree(payload);
        return;
    }
    if (event_class == SD_PRIM) {
        handle_sd(static_cast<Primitive *>(payload));
        sd_free_prim_buffers(payload);
        pfree(payload);
        return;
    }
    if (event_class == PAC_PRIM) {
        pbap_handle_pac(static_cast<Primitive *>(payload));
        PacFreeUpstreamPrim(event_class, payload);
        pfree(payload);
        return;
    }
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s ####### default in pbapAppHandler %x,\n", kFn,
                        static_cast<unsigned>(event_class));
    pfree(payload);
}

// Messages still queued own memory, so each is fetched and freed as in the handler, but without
// being acted on.
void QuevPbapDeinit(void **instance) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(PBAP_APP_QUEUE, &event_class, &payload)) {
        if (event_class == SD_PRIM) sd_free_prim_buffers(payload);
        if (event_class == PAC_PRIM) PacFreeUpstreamPrim(event_class, payload);
        CmFreeUpstreamPrimitive(event_class, payload);
        pfree(payload);
    }
    // Cleared before the memory is freed: timer callbacks such as search_restart and
    // pbap_disconnect_delay test this pointer and return on null.
    g_PbapInst = nullptr;
    if (*instance != nullptr && static_cast<PbapInst *>(*instance)->listing_file != nullptr) {
        fclose(static_cast<PbapInst *>(*instance)->listing_file);
    }
    pfree(*instance);
    *instance = nullptr;
}
