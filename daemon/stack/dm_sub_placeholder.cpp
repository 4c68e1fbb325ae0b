// Stand-in for the device manager's synchronous-link sub-manager until that
// layer exists.
#include <android/log.h>
#include <string.h>

#include "dm_acl.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "dm_sub.h"
#include "hci.h"
#include "hci_event.h"

namespace {

constexpr const char *kTag = "trelk";

// Leaves a debug line naming the call, so a request or event dropped here still shows in the log.
void placeholder(const char *what) {
    __android_log_print(ANDROID_LOG_DEBUG, kTag, "%s not built yet", what);
}

}  // namespace

// ===========================================================================
// Synchronous links
// ===========================================================================

extern "C" void dm_sync_request(void *) { placeholder("dm_sync_request"); }
extern "C" void dm_sync_event(const void *) { placeholder("dm_sync_event"); }
// Answers 0 for every handle, so none is claimed as a synchronous link.
extern "C" uint8_t dm_sync_is_sync_handle(uint16_t) { return 0; }
// This call and those below neither act nor log, as no link state is kept here.
extern "C" void dm_sync_command_failed(uint16_t, uint8_t, const void *) {}
extern "C" void dm_sync_reset_all(void) {}
extern "C" void dm_sync_set_limit(uint8_t) {}
extern "C" void dm_sync_link_active(const BdAddr *) {}
