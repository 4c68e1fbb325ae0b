// Stand-ins for the layers that are not written yet, one section per layer.
// Task handlers log and free what they receive; operations log and report
// "nothing there". Each layer deletes its own section when it arrives.
#include "not_built_yet.h"

#include "trelk_log.h"

#include "av_api.h"
#include "avrcp_app_api.h"
#include "call_audio_api.h"
#include "cmn.h"
#include "command_channel.h"
#include "config_items.h"
#include "h5_link.h"
#include "hci.h"
#include "local_sockets.h"
#include "spp_api.h"
#include "startup.h"
#include "tasks.h"
#include "uart_drv.h"
#include "worker_queue.h"


namespace {

void not_built(const char *function) {
    __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s not built yet", function);
}

// Takes the running task's next message and frees it with what it carries
// (HCI's vendor data, the device manager's blocks).
void drop_message(const char *function) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    if (!sched_fetch(sched_current_task(), &event_class, &payload)) {
        return;
    }
    unsigned type = payload != nullptr ? static_cast<Primitive *>(payload)->type : 0xFFFFu;
    __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s not built yet: dropped class %u type 0x%04X",
                        function, static_cast<unsigned>(event_class), type);
    hci_free_upstream_message(event_class, payload);
}

}  // namespace

#define NOT_BUILT_TASK_FN(name) \
    void name(void **) { not_built(#name); }
#define NOT_BUILT_HANDLER(name) \
    void name(void **) { drop_message(#name); }

// ===========================================================================
// Audio: AVRCP, call audio
// ===========================================================================




