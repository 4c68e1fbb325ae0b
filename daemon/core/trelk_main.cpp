// The daemon child: every service in its fixed order, then the scheduler loop.
#include <pthread.h>

#include "trelk_log.h"

#include "av_api.h"
#include "call_audio_api.h"
#include "command_channel.h"
#include "config.h"
#include "local_sockets.h"
#include "scheduler.h"
#include "service_api.h"
#include "startup_steps.h"
#include "uart_drv.h"
#include "watchdog.h"
#include "worker_queue.h"

namespace {

constexpr uint32_t kLinkStartBaud = 115200;
constexpr uint32_t kPatchGuardUs = 3000000;

// A failed create is only logged, and the daemon goes on without its watchdog. The thread is
// detached because nothing joins it.
void start_watchdog() {
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, watch_dog_thread, nullptr);
    if (rc != 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: create watchdog thread error %d",
                            "trelk_main", rc);
        return;
    }
    pthread_detach(thread);
}

}  // namespace

// 0 means that no guard is pending; both the firing and the cancelling path put it back to 0.
TimerId g_patch_guard_timer = 0;

// Runs when nobody has called trelk_cancel_patch_guard within 3 s of the arming in trelk_main. The
// id is cleared first, since a timer that has fired must not be cancelled later.
extern "C" void trelk_patch_guard_fired(uint16_t, void *) {
    __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "Because Bt FW is patch error, so reset");
    g_patch_guard_timer = 0;
    trelk_exit_process("trelk_patch_guard_fired");
}

// Can be called repeatedly: once the guard has fired or been cancelled, the id is 0 and nothing
// happens.
extern "C" void trelk_cancel_patch_guard(void) {
    if (g_patch_guard_timer != 0) {
        sched_timer_cancel(g_patch_guard_timer, nullptr, nullptr);
        g_patch_guard_timer = 0;
    }
}

extern "C" void on_stack_init_complete(uint16_t, void *) {
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s", "on_stack_init_complete");
    send_init_state();
}

// 0 stands for "no usable setting", both when the item cannot be read and when the port has no
// constant for its speed. trelk_main passes that 0 on as it is.
extern "C" uint32_t trelk_configured_baud(void) {
    uint32_t baud = 0;
    if (trelk_read_configure(e_baudrate, &baud, sizeof baud) != CONFIG_ITEM_OK) {
        return 0;
    }
    // A speed the port cannot run would reach the controller's configuration.
    if (uart_speed_constant(baud) == 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: baudrate %u in the ini not supported, default used",
                            "trelk_main", static_cast<unsigned>(baud));
        return 0;
    }
    return baud;
}

// With a block the speeds are worked out from it and the configured value is passed as 0; the ini
// is consulted for the speed only when block is null.
extern "C" void trelk_main(TrelkArgBlock *block) {
    trelk_config_init();
    // A command channel that does not start is logged but does not stop the remaining services.
    if (trelk_command_start() != 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: command channel not started", "trelk_main");
    }
    // Both queues are set up before the scheduler loop runs, because downloads started from it
    // register their handler and post to the phone-book queue.
    trelk_phonebook_init_msg();
    trelk_sbc_init_msg();
    trelk_socket_start();

    uint8_t aec = trelk_read_noaec();
    trelk_apply_gains(trelk_read_micgain(), trelk_read_spkgain());
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG,
                        "#########################AEC(%d) MICGAIN(%d)(%f) SPKGAIN(%d)(%f)", aec,
                        static_cast<int>(g_mic_gain_level), static_cast<double>(g_mic_gain_factor),
                        static_cast<int>(g_spk_gain_level), static_cast<double>(g_spk_gain_factor));

    start_binder_thread_pool();
    Scheduler *scheduler = init_sched(0);

    GetSerialIndex();
    uint8_t reboot = get_reboot();
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s reboot(%d)", "trelk_main", reboot);
    if (reboot != TRELK_RESTART_FRESH) {
        // A controller left at the operating speed must be reset at that speed.
        g_ulbaudRate = trelk_reset_baud(block, block == nullptr ? trelk_configured_baud() : 0);
        UartDrv_sendhci_reset(g_ulbaudRate, g_serial_path);
    }

    GetSerialIndex();
    // The reset above may have left the operating speed here. The link starts at 115200, and the
    // global takes the operating speed only after UartDrv_LinkStart has returned.
    g_ulbaudRate = kLinkStartBaud;
    UartDrv_LinkStart(kLinkStartBaud, g_serial_path);
    g_ulbaudRate = trelk_operating_baud(block, block == nullptr ? trelk_configured_baud() : 0);

    g_patch_guard_timer = sched_timer_add(kPatchGuardUs, trelk_patch_guard_fired, 0, nullptr);
    start_watchdog();

    // Control stays here while the daemon works; what follows is the shutdown. The link is stopped
    // while the scheduler still exists, and the scheduler is freed only after its deinit.
    sched(scheduler);

    a2dp_filters_cleanup();
    UartDrv_LinkStop();
    deinit_sched(scheduler);
    free_sched(scheduler);
    trelk_socket_stop();
}
