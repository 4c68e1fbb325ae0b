// trelkd's main: what must survive a child, then the supervisor takes over.
#include "startup_steps.h"

#include <errno.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "trelk_log.h"
#include <platform/root_path.h>

#include "config_settings.h"

// Prepares what has to exist before the first child, then hands over to the supervisor. Both ptys
// are opened first, the second under a path chosen by the link mode. The restart state is set only
// after the shared bytes are mapped, because it is stored in them. When trelk_supervise returns,
// trelk_main runs with the block parsed at the start, and the process exits after it.
extern "C" int trelk_startup(int argc, char **argv) {
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Bluetooth Start", "main");

    TrelkArgBlock *block = nullptr;
    trelk_parse_args(argc, argv, &block);

    uint32_t link_mode = trelk_read_link_mode();
    g_ptmfs_fd = open_ptms(root_path("/dev/kvt").c_str());
    g_serial_ptmfs_fd =
        open_ptms(root_path(link_mode == 2 ? "/dev/qy_bt_serial" : "/dev/rf_serial").c_str());

    trelk_map_shared_state();
    set_reboot(TRELK_RESTART_FRESH);
    set_btdebug(0);

    trelk_prepare_data_dir();

    uint32_t delay_ms = trelk_start_delay_ms();
    trelk_sleep_ms(delay_ms);
    // Whole seconds are logged as such: 4000 gives "sleep 4 s", 1500 gives "sleep 1500 ms".
    if (delay_ms % 1000 == 0) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s sleep %d s", "main",
                            static_cast<int>(delay_ms / 1000));
    } else {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s sleep %d ms", "main",
                            static_cast<int>(delay_ms));
    }

    struct stat st;
    if (stat(root_path("/data/media/0/trelkdebug").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        trelk_debug_enable();
    } else {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "##############CHECK DUMPFILE EMPTY##############");
    }

    trelk_supervise();

    trelk_main(block);
    trelk_exit_process("main");
}
