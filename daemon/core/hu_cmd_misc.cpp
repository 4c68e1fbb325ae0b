// Head-unit commands the unit accepts without an action of its own: profiles
// it does not have and requests it does not support.
#include "trelk_log.h"

#include "command_table.h"
#include "command_channel.h"

namespace {

// Logs the command and its argument, then replies according to the macro that defined the handler:
// nothing, ER or OK. The handlers keep no state, so changing how a command is answered means
// moving it to another macro.
void log_only(const char *function, const char *arg) {
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s %s", function, arg);
}

}  // namespace

// #name makes the handler's own name the log text, so the two cannot differ. No reply is sent.
#define HU_LOG_ONLY(name) \
    void name(const char *arg) { log_only(#name, arg); }
// The head unit learns from ER that nothing was done.
#define HU_NOT_SUPPORTED(name)    \
    void name(const char *arg) {  \
        log_only(#name, arg);     \
        send_ind("ER");           \
    }
// OK here stands for receipt; no action follows.
#define HU_ACCEPTED(name)         \
    void name(const char *arg) {  \
        log_only(#name, arg);     \
        send_ind("OK");           \
    }

HU_NOT_SUPPORTED(ON_FAST_FORWARD)
HU_NOT_SUPPORTED(ON_STOP_FAST_FORWARD)
HU_NOT_SUPPORTED(ON_FAST_BACK)
HU_NOT_SUPPORTED(ON_STOP_FAST_BACK)
HU_NOT_SUPPORTED(ON_READ_NEXT_PHONEBOOK_COUNT)
HU_NOT_SUPPORTED(ON_READ_LAST_PHONEBOOK_COUNT)
HU_NOT_SUPPORTED(ON_PAUSE_PHONEBOOK_DOWN)
HU_NOT_SUPPORTED(ON_PLAY_PHONEBOOK_DOWN)
HU_NOT_SUPPORTED(ON_INQUIRY_SPK_MIC_VAL)
HU_LOG_ONLY(ON_OPP_SEND_FILE)
HU_LOG_ONLY(ON_CONNECT_HID)
HU_LOG_ONLY(ON_CONNECT_HID_LAST)
HU_LOG_ONLY(ON_DISCONNECT_HID)
HU_LOG_ONLY(ON_SEND_KEY)
HU_LOG_ONLY(ON_SET_TOUCH_RESOLUTION)
HU_LOG_ONLY(ON_HID_ADJUST)
HU_LOG_ONLY(ON_UPDATE_PSKEY)
HU_ACCEPTED(ON_HF_CMD)
HU_ACCEPTED(ON_PAN_CONNECT)
HU_ACCEPTED(ON_PAN_DISCONNECT)
HU_ACCEPTED(ON_ACCEPT_ONLY)

void ON_MSG_GET(const char *arg) {
    // Only an empty argument leaves a trace, and neither case gets a reply.
    if (arg[0] == '\0') __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: strlen(data)==0", "ON_MSG_GET");
}
