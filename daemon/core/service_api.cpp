// Local settings, device search and the requests of the service API.
#include "service_api.h"

#include <stdio.h>
#include <string.h>

#include "trelk_log.h"

#include "cm_prim.h"
#include "config.h"
#include "hfp_api.h"
#include "sd_prim.h"

namespace {

// Returned by pbap_getLocalName while the stack is not ready or no instance exists; empty until a
// configuration read fills it.
char g_local_name_buffer[PBAP_NAME_BYTES] = "";
// Keeps the last value given to pbap_setAutoConnect, so that pbap_getAutoConnect has an answer
// without an instance.
uint32_t g_auto_connect = 0;

void post_cm(void *request) {
    if (request != nullptr) sched_post(CM_QUEUE, CM_PRIM, request);
}

constexpr uint32_t kGeneralInquiry = 0x9E8B33;
// Slots of the hands-free timer table; a non-zero id in the connect slot is taken as a connection
// being made.
constexpr uint32_t kHfpSearchSlot = 5;
constexpr uint32_t kHfpConnectSlot = 7;

// Goes back through connecting_searchStart, which checks the connect slot again, so the wait
// repeats each second until the slot is free.
void connecting_search_fired(uint16_t, void *) { connecting_searchStart(); }

}  // namespace

extern "C" void pbap_post_search(uint32_t duration_ms) {
    if (g_PbapInst == nullptr) return;
    sched_post(SD_QUEUE, SD_PRIM,
               sd_search_req(g_PbapInst->own_queue, 0, 0, duration_ms, -128, 0, 0, kGeneralInquiry, 0, 0));
}

extern "C" void connecting_searchStart(void) {
    if (get_hfp_tid(kHfpConnectSlot) != 0) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Because cur connecting, so delay 1s check Search device....",
                            "connecting_searchStart");
        // The timer counts in microseconds: 1000000 is the one second named in the log line.
        sched_timer_add(1000000, connecting_search_fired, 0, nullptr);
        return;
    }
    // A delayed search asks for 20 seconds, a direct one from searchStart for 30.
    pbap_post_search(20000);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Search device Start. Please wait .....\n",
                        "connecting_searchStart");
}

extern "C" int searchStart(void) {
    if (g_PbapInst == nullptr) return -1;
    if (g_PbapInst->searching != 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: Cur Already Searching", "searchStart");
        return 1;
    }
    g_PbapInst->search_count = 0;
    // Set before the search is posted or delayed, so a second call during the one-second wait
    // already stops at the check above.
    g_PbapInst->searching = 1;
    hfp_cancel_tid(kHfpSearchSlot);
    // Old results are wiped before both ways out, so get_search_addr and get_search_name cannot
    // return devices of the previous search.
    memset(g_PbapInst->search_addr, 0, sizeof g_PbapInst->search_addr);
    memset(g_PbapInst->search_name, 0, sizeof g_PbapInst->search_name);
    if (get_hfp_tid(kHfpConnectSlot) != 0) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Because cur connecting, so delay 1s check Search device....",
                            "searchStart");
        // The search is put off, not dropped: connecting_searchStart posts it once the connect
        // slot is free, and the caller gets the same 1 as for a direct start.
        sched_timer_add(1000000, connecting_search_fired, 0, nullptr);
        disconnect_lastaddr_handle();
        return 1;
    }
    pbap_post_search(30000);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Search device Start. Please wait .....\n", "searchStart");
    return 1;
}

// Asks the device-search task to cancel and returns at once. The searching flag stays set here, so
// until it is cleared get_search_state still reports a search and searchStart begins no new one.
extern "C" int searchStop(void) {
    if (g_PbapInst == nullptr) return -1;
    if (g_PbapInst->searching != 0) {
        g_PbapInst->search_count = PBAP_SEARCH_MAX;
        sched_post(SD_QUEUE, SD_PRIM, sd_cancel_search_req(g_PbapInst->own_queue));
    }
    return 1;
}

extern "C" void pbap_readLocalBdAddr(void) {
    if (g_PbapInst == nullptr) return;
    post_cm(CmReadLocalBdAddrReqBuild(g_PbapInst->own_queue));
}

// A return of 1 means that the request was handed on, not that the name is known yet.
extern "C" int pbap_readRemoteName(const BdAddr *addr) {
    if (g_PbapInst == nullptr || addr == nullptr || cmnBdAddrIsZero(addr)) return -1;
    post_cm(CmReadRemoteNameReqBuild(g_PbapInst->own_queue, addr));
    return 1;
}

// The result points into the instance or into a static buffer that the next call without an
// instance overwrites; callers must not free it.
extern "C" char *pbap_getPinCode(void) {
    if (g_PbapInst != nullptr) return g_PbapInst->pin;
    static char pin[PBAP_PIN_BYTES];
    memset(pin, 0, sizeof pin);
    // Reading one byte less than the buffer holds leaves the last zero in place as terminator.
    trelk_read_configure(e_passkey, pin, sizeof pin - 1);
    return pin;
}

extern "C" char *pbap_getLocalName(void) {
    // Until the ready flag is set, neither the instance nor the configuration is consulted.
    if (__atomic_load_n(&g_bBtInitFlag, __ATOMIC_ACQUIRE) == 0) {
        __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s because cur bt initing, so skip get localname",
                            "pbap_getLocalName");
        return g_local_name_buffer;
    }
    if (g_PbapInst != nullptr) return g_PbapInst->local_name;
    trelk_read_configure(e_localname, g_local_name_buffer, sizeof g_local_name_buffer);
    return g_local_name_buffer;
}

extern "C" uint8_t pbap_getAutoConnect(void) {
    return g_PbapInst != nullptr ? g_PbapInst->auto_connect : static_cast<uint8_t>(g_auto_connect);
}

extern "C" BdAddr get_search_addr(int32_t index) {
    // Results are counted from 1; anything else would read outside the nine.
    if (g_PbapInst == nullptr || index < 1 || index > PBAP_SEARCH_MAX) return BdAddr{};
    // Result 1 is slot 0 and result 9 is slot 8.
    return g_PbapInst->search_addr[index - 1];
}

extern "C" void get_search_name(const BdAddr *addr, char *name) {
    if (addr == nullptr || name == nullptr) return;
    if (g_PbapInst != nullptr) {
        for (uint32_t i = 0; i < PBAP_SEARCH_MAX; i++) {
            if (cmnBdAddrEq(&g_PbapInst->search_addr[i], addr)) {
                // The whole field is copied whatever the name's length, so the caller's buffer
                // needs room for all 41 bytes.
                memcpy(name, g_PbapInst->search_name[i], PBAP_NAME_BYTES);
                name[PBAP_NAME_BYTES - 1] = '\0';
                return;
            }
        }
    }
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s  not find name", "get_search_name");
}

extern "C" uint8_t get_search_state(void) { return g_PbapInst != nullptr ? g_PbapInst->searching : 0; }

extern "C" int pbap_setPincode(const char *pin, int32_t len) {
    // The PIN comes with its length and needs no terminator; 16 characters are refused because the
    // last byte of the field is kept for the zero.
    if (pin == nullptr || len < 1 || len > PBAP_PIN_BYTES - 1) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: len(%d) > MAXPINLEN(%d), so return",
                            "pbap_setPincode", static_cast<int>(len), PBAP_PIN_BYTES);
        return -1;
    }
    if (g_PbapInst == nullptr) {
        trelk_write_configure(e_passkey, pin, len);
        return 1;
    }
    // The length is compared as well, so changing 1234 to 12 is not mistaken for the same PIN.
    if (g_PbapInst->pin_length == len && memcmp(g_PbapInst->pin, pin, static_cast<size_t>(len)) == 0) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s same pin code!\n", "pbap_setPincode");
        return -1;
    }
    // Without clearing, 1234 set after 567890 would read back as 123490.
    memset(g_PbapInst->pin, 0, sizeof g_PbapInst->pin);
    memcpy(g_PbapInst->pin, pin, static_cast<size_t>(len));
    g_PbapInst->pin_length = static_cast<uint8_t>(len);
    trelk_write_configure(e_passkey, pin, len);
    return 1;
}

extern "C" int pbap_setLocalName(const char *name) {
    size_t len = name != nullptr ? strlen(name) : 0;
    if (name == nullptr || len < 1 || len > PBAP_NAME_BYTES - 1) return -1;
    if (strstr(name, "ERR(") != nullptr) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s because cur name is %s, so return", "pbap_setLocalName",
                            name);
        return -1;
    }
    // Without an instance the name goes to the configuration alone, and the result of that write
    // decides the return value.
    if (g_PbapInst == nullptr) {
        return trelk_write_configure(e_localname, name, static_cast<int32_t>(len)) == CONFIG_ITEM_OK ? 1 : -1;
    }
    if (strcmp(g_PbapInst->local_name, name) == 0) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s same local name", "pbap_setLocalName");
        return -1;
    }
    snprintf(g_PbapInst->local_name, sizeof g_PbapInst->local_name, "%s", name);
    if (trelk_write_configure(e_localname, name, static_cast<int32_t>(len)) != CONFIG_ITEM_OK) return -1;
    // Sent after the configuration has accepted the name, so a failed write leaves the
    // controller's name alone.
    post_cm(CmSetLocalNameReqBuild(g_PbapInst->own_queue, name));
    return 1;
}

extern "C" int pbap_setAutoConnect(uint8_t value) {
    // Stored ahead of the instance check, so the getter also returns the new value when no
    // instance exists.
    g_auto_connect = value;
    if (g_PbapInst != nullptr) {
        if (g_PbapInst->auto_connect == value) return 1;
        g_PbapInst->auto_connect = value;
    }
    // The configuration item is a 32-bit word, so the byte is widened before its address is
    // passed.
    uint32_t word = value;
    trelk_write_configure(e_autoconnect, &word, sizeof word);
    return 1;
}
