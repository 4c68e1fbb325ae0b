// Bluetooth on and off and the stack-ready step of the service API.
#include <string.h>

#include "trelk_log.h"

#include "av_api.h"
#include "cm_prim.h"
#include "hfp_api.h"
#include "hu_events.h"
#include "service_api.h"
#include "startup.h"

namespace {

void post_cm(void *request) {
    if (request != nullptr) sched_post(CM_QUEUE, CM_PRIM, request);
}

// Scans off in steps on timed events: the scheduler thread never sleeps.
void deactive_finish(uint16_t, void *) {
    hfp_disconnect();
    // Posts 1, 1 where bluetooth_active posts 0, 0. The fixed application queue takes the
    // instance's place, so the request goes out without one too.
    post_cm(CmWriteScanEnableReqBuild(g_PbapInst != nullptr ? g_PbapInst->own_queue : PBAP_APP_QUEUE, 1, 1));
}

void deactive_after_a2dp(uint16_t, void *) {
    // Streaming is checked once: if it still runs, the last step follows two seconds later without
    // another check.
    if (get_streaming_state() != 0) {
        sched_timer_add(2000000, deactive_finish, 0, nullptr);
        return;
    }
    deactive_finish(0, nullptr);
}

}  // namespace

extern "C" int bluetooth_isActive(void) { return g_PbapInst != nullptr ? g_PbapInst->active : -1; }

extern "C" int bluetooth_active(void) {
    if (g_PbapInst == nullptr) return -1;
    int result = 1;
    if (g_PbapInst->active == 0) {
        post_cm(CmWriteScanEnableReqBuild(g_PbapInst->own_queue, 0, 0));
        g_PbapInst->active = 1;
    } else {
        // An open Bluetooth gives -1, yet the call still restarts the automatic connection below.
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Because Cur is Active, so hfp_connect_auto",
                            "bluetooth_active");
        result = -1;
    }
    auto_connect_interval = 3;
    hfp_connect_auto();
    return result;
}

// Starts the shutdown chain and returns 1 before it has finished. At the longest, one second
// passes after the music disconnect and two more while streaming goes on, so the hands-free link
// is dropped after about three seconds.
extern "C" int bluetooth_deactive(void) {
    if (g_PbapInst == nullptr || g_PbapInst->active == 0) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Because Cur is DeActive! so return", "bluetooth_deactive");
        return -1;
    }
    // Cleared at once, so a second close does not start a second chain.
    g_PbapInst->active = 0;
    if (a2dp_Disconnect() != 0) {
        sched_timer_add(1000000, deactive_after_a2dp, 0, nullptr);
    } else {
        deactive_after_a2dp(0, nullptr);
    }
    return 1;
}

extern "C" void send_init_state(void) {
    // Read once, so the connection choice here and the extra sends at the end use the same value.
    uint8_t reboot = get_reboot();
    if (reboot == 3 && g_PbapInst != nullptr && g_PbapInst->active != 0) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s SetDeactive", "send_init_state");
        bluetooth_deactive();
    } else if (pbap_getAutoConnect() == 1 && reboot != 2 && reboot != 5) {
        hfp_connect_auto();
    } else {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s cancel hfp_connect_auto, auto(%d) reboot(%d)",
                            "send_init_state", static_cast<int>(pbap_getAutoConnect()), static_cast<int>(reboot));
    }
    // The connection choice above runs on each call; the announcements below go out on the first
    // one alone.
    if (__atomic_load_n(&g_bBtInitFlag, __ATOMIC_ACQUIRE) != 0) return;
    // Set before the sends, so pbap_getLocalName no longer takes its not-ready branch while they
    // run. The release store pairs with the acquire loads of the flag.
    __atomic_store_n(&g_bBtInitFlag, 1, __ATOMIC_RELEASE);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s stack ready", "send_init_state");
    send_bt_status();
    resend_pair_name();
    resend_pair_addr();
    send_local_name();
    send_local_addr();
    send_pin_code();
    send_auto_settings();
    send_hf_disconnected();
    send_av_disconnected();
    send_search_done();
    if (reboot == 5) {
        send_version_date();
        entry_test();
    }
}

