// Head-unit commands of local settings and inquiries of the state.
#include <string.h>

#include "trelk_log.h"

#include "command_table.h"
#include "hfp_api.h"
#include "hu_commands.h"
#include "hu_events.h"
#include "service_api.h"

namespace {

// Changes local settings and answers state inquiries through the send_ events. Setters apply the
// value first and report afterwards, so the event can show the new setting. Several inquiries send
// OK before their event, others after it.
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)

}  // namespace

void ON_INQUIRY_AUTO_CONNECT_ACCETP(const char *) {
    send_auto_settings();
    send_ind("OK");
}

void ON_SET_AUTO_CONNECT_ON_POWER(const char *) {
    // The result is kept while the settings are sent, so the unit gets the current settings even
    // when the reply is ER.
    int result = pbap_setAutoConnect(1);
    send_auto_settings();
    send_ind(result == 1 ? "OK" : "ER");
}

void ON_UNSET_AUTO_CONNECT_ON_POWER(const char *) {
    int result = pbap_setAutoConnect(0);
    send_auto_settings();
    send_ind(result == 1 ? "OK" : "ER");
}

void ON_MODIFY_LOCAL_NAME(const char *arg) {
    // The result is not checked: the name event that follows shows which name is in force.
    pbap_setLocalName(arg);
    send_local_name();
    send_ind("OK");
}

void ON_MODIFY_PIN_CODE(const char *arg) {
    // An empty PIN is refused before it can reach the setter.
    if (arg[0] == '\0') {
        send_ind("ER");
        return;
    }
    // The PIN itself stays out of the log.
    LOGI("%s [%s]", "ON_MODIFY_PIN_CODE", "***");
    // -1 is the failure value; the PIN event goes out only after success.
    if (pbap_setPincode(arg, static_cast<int32_t>(strlen(arg))) == -1) {
        send_ind("ER");
        return;
    }
    send_pin_code();
    send_ind("OK");
}

void ON_SET_AUTO_ANSWER(const char *) {
    // 9 switches auto answer on here and 0 switches it off in ON_UNSET_AUTO_ANSWER.
    uint8_t result = hfp_SetAutoAnswer(9);
    send_auto_settings();
    send_ind(result == 1 ? "OK" : "ER");
}

void ON_UNSET_AUTO_ANSWER(const char *) {
    uint8_t result = hfp_SetAutoAnswer(0);
    send_auto_settings();
    send_ind(result == 1 ? "OK" : "ER");
}

void ON_INQUIRY_PAIR_RECORD(const char *) {
    // Sent with 0 and no name or address, ahead of the pair list itself.
    send_current_addr_name(0, nullptr, nullptr);
    pbap_getPairList();
    send_ind("OK");
}

void ON_INQUIRY_VERSION_DATE(const char *) {
    send_version_date();
    send_ind("OK");
}

void ON_LOCAL_ADDRESS(const char *) {
    send_local_addr();
    send_ind("OK");
}

void ON_INQUIRY_CUR_BT_ADDR(const char *) {
    // The reply precedes the address event, so the event must not be expected before OK.
    send_ind("OK");
    resend_pair_addr();
}

void ON_INQUIRY_CUR_BT_NAME(const char *) {
    send_ind("OK");
    resend_pair_name();
}

void ON_INQUIRY_SIGNEL_BATTERY_VAL(const char *) {
    send_ind("OK");
    send_signal_battery();
}

void ON_INQUIRY_SPP_STATUS(const char *) {
    send_ind("OK");
    // SPP_INDEX_NONE is passed because the inquiry names no particular connection.
    send_spp_state(SPP_INDEX_NONE);
}

void ON_INQUIRY_HID_STATUS(const char *) {
    send_ind("OK");
    send_hid_state();
}

void ON_INQUIRY_PAN_STATUS(const char *) {
    send_ind("OK");
    send_pan_state();
}
