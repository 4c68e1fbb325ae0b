// Head-unit commands of pairing, connecting, the pair list, device search,
// reset and Bluetooth on and off.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "trelk_log.h"
#include <platform/root_path.h>

#include "av_api.h"
#include "cm_prim.h"
#include "command_table.h"
#include "config_pair_list.h"
#include "config_settings.h"
#include "config_text_codec.h"
#include "hfp_api.h"
#include "hu_commands.h"
#include "hu_events.h"
#include "sc_app.h"
#include "service_api.h"
#include "startup.h"

namespace {

// Translates pairing and connection commands into stack calls, after turning the argument into a
// device address. An argument may be empty, a one-digit list position or a twelve-character
// address, and its length decides which is meant. Commands that restart the process store the
// restart mode with set_reboot before trelk_exit_process, since the next child depends on it.
// g_bt_closed and that mode change together in open_bluetooth and close_bluetooth, which the
// CarPlay commands share.
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

void post_scan_enable(uint8_t inquiry_scan_off, uint8_t page_scan_off) {
    // Without a phone-book instance the application queue is named as the sender. If no request
    // could be built, nothing is posted.
    uint16_t queue = g_PbapInst != nullptr ? g_PbapInst->own_queue : PBAP_APP_QUEUE;
    void *request = CmWriteScanEnableReqBuild(queue, inquiry_scan_off, page_scan_off);
    if (request != nullptr) sched_post(CM_QUEUE, CM_PRIM, request);
}

bool is_index_digit(char c) { return c >= '1' && c <= '9'; }

// "SC" and "DC": the last device, pair entry n, or an address.
void connect_hfp_command(const char *function, const char *arg, const char *addr_log,
                         const char *convert_log) {
    // The length picks the meaning: 0 is the last device, 1 a pair-list position, anything longer
    // an address text.
    size_t len = strlen(arg);
    if (len == 0) {
        hfp_connect_last();
        send_ind("OK");
        return;
    }
    BdAddr addr{};
    if (len == 1) {
        if (!hu_pair_entry_addr(function, arg[0], &addr)) {
            send_ind("ER");
            return;
        }
    } else {
        // Both formats come from the caller and must take exactly two strings, the function name
        // and the argument.
        LOGI(addr_log, function, arg);
        if (!str_to_addr(&addr, arg)) {
            LOGE(convert_log, function, arg);
            send_ind("ER");
            return;
        }
    }
    // From here OK means the connection was requested, not that it is up.
    hu_hfp_connect_addr(&addr);
    send_ind("OK");
}

// Bluetooth switched on again, and the next child starts with it on.
void open_bluetooth() {
    // The flag and the restart mode are set before the stack is activated, and the status goes out
    // last so that it follows the change.
    g_bt_closed = 0;
    set_reboot(TRELK_RESTART_FRESH);
    bluetooth_active();
    send_bt_status();
}

// Bluetooth switched off, and a later child comes up with it off.
void close_bluetooth() {
    // Sends no status itself: ON_CLOSE_BT does so afterwards, while ON_CARPLAY_CONNECT does not.
    g_bt_closed = 1;
    set_reboot(TRELK_RESTART_BT_CLOSED);
    bluetooth_deactive();
}

// A terminator is no digit, so a text shorter than count returns false before the loop reads past
// its end.
bool all_digits(const char *text, size_t count) {
    for (size_t i = 0; i < count; i++) {
        if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
}

}  // namespace

// The digit counts from 1 but the list from 0: '3' gives index 3 and reads entry 2. The address in
// out may be used only after true.
bool hu_pair_entry_addr(const char *function, char digit, BdAddr *out) {
    // Entries are counted from 1: "0" and anything beyond 9 name none.
    int index = is_index_digit(digit) ? digit - '0' : -1;
    char name[PAIR_NAME_OUT_SIZE] = "";
    char addr_text[PAIR_ADDR_OUT_SIZE] = "";
    if (index < 0 || !get_name_addr_by_index(index - 1, name, addr_text)) {
        LOGE("%s error: get addr by index:%d", function, index);
        return false;
    }
    // A Bluetooth address has 6 bytes, written here as 12 hex digits without separators.
    if (strlen(addr_text) != 12) {
        LOGE("%s error: addr:%s\n", function, addr_text);
        return false;
    }
    if (!str_to_addr(out, addr_text)) {
        LOGE("%s error: convert %s to addr error\n", function, addr_text);
        return false;
    }
    return true;
}

// Both states are read before the music link is dropped, because dropping it can change them.
// Below state 3 the hands-free link is left alone. Otherwise the waits add up: one step if a
// disconnect was started, two more if music was streaming, so at most three before hfp_disconnect.
void hu_disconnect_a2dp_then_hfp(void) {
    uint32_t hf_state = HfState.load();
    uint8_t streaming = get_streaming_state();
    uint8_t started = a2dp_Disconnect();
    if (hf_state < 3) return;
    if (started != 0) hu_sleep(1);
    if (streaming != 0) hu_sleep(2);
    hfp_disconnect();
}

void ON_START_PAIR(const char *arg) {
    // Holds the first 12 characters and the terminator, which cuts the address off from a PIN that
    // follows it.
    char addr_text[13];
    snprintf(addr_text, sizeof addr_text, "%s", arg);
    BdAddr addr{};
    // The length test comes first, so a short argument is never converted.
    bool valid = strlen(arg) >= 12 && str_to_addr(&addr, addr_text);
    if (strlen(arg) <= 12) {
        if (!valid) {
            LOGE("%s error: START_PAIR addr:%s error\n", "ON_START_PAIR", arg);
            send_ind("ER");
            return;
        }
        pairBt(&addr, nullptr);
        send_ind("OK");
        return;
    }
    // Address and PIN: no reply, and the PIN never reaches the log.
    if (!valid) {
        LOGE("%s error: START_PAIR addr:%s error\n", "ON_START_PAIR", addr_text);
        return;
    }
    // An argument of 16 characters is 12 of address and 4 of PIN; this buffer fits those 4 and the
    // terminator.
    char pin[5];
    snprintf(pin, sizeof pin, "%s", arg + 12);
    pairBt(&addr, pin);
    memset(pin, 0, sizeof pin);
}

void ON_PAIR_MODE(const char *) {
    post_scan_enable(0, 0);
    send_ind("OK");
}

void ON_CANCEL_PAIR_MOD(const char *) {
    post_scan_enable(0, 1);
    send_ind("OK");
}

void ON_CONNECT_HFP(const char *arg) {
    connect_hfp_command("ON_CONNECT_HFP", arg, "%s %s", "%s error: convert %s to addr error\n");
}

void ON_CONNECT_DEVICE(const char *arg) {
    connect_hfp_command("ON_CONNECT_DEVICE", arg, "%s addr:%s", "%s error: convert %s to addr");
}

void ON_DISCONNECT_HFP(const char *) {
    hfp_disconnect();
    LOGE("%s error: ", "ON_DISCONNECT_HFP");
    send_ind("ER");
}

void ON_DISCONNECT_DEVICE(const char *) {
    hu_disconnect_a2dp_then_hfp();
    send_ind("OK");
}

// An empty argument or "0" clears the whole list, one digit from 1 to 9 deletes that entry, and 12
// characters name a device by address.
void ON_DELETE_PAIR_LIST(const char *arg) {
    size_t len = strlen(arg);
    if (len == 0 || strcmp(arg, "0") == 0) {
        // The disconnect comes before the deletion, while the list still holds the entry it may
        // need.
        disconnect_if_current(-1);
        pbap_deleteAllPairList();
        send_ind("OK");
        return;
    }
    if (len == 1) {
        if (!is_index_digit(arg[0])) {
            LOGE("%s error: index:%s invalid", "ON_DELETE_PAIR_LIST", arg);
            send_ind("ER");
            return;
        }
        // Converts the position to the list's count from 0: '1' becomes 0 and '9' becomes 8.
        int index = arg[0] - '1';
        disconnect_if_current(index);
        send_ind(pbap_deletePairIndex(index) == 1 ? "OK" : "ER");
        return;
    }
    BdAddr addr{};
    if (len != 12 || !str_to_addr(&addr, arg)) {
        LOGE("%s error: convert str:%s to tmpAddr", "ON_DELETE_PAIR_LIST", arg);
        send_ind("ER");
        return;
    }
    int32_t index = get_index_by_addr(&addr);
    // A valid address that is not in the pair list ends here with ER.
    if (index < 0) {
        send_ind("ER");
        return;
    }
    send_ind(pbap_deletePairIndex(index) == 1 ? "OK" : "ER");
}

void ON_INQUIRY_HFP_STATUS(const char *) {
    // Set even when the stack is not ready, so the question is remembered. In that case the
    // command returns without a reply.
    g_hfp_state_asked = 1;
    if (!hu_stack_ready()) return;
    send_hf_state();
    resend_pair_name();
    resend_pair_addr();
    send_local_name();
    send_local_addr();
    send_pin_code();
    send_auto_settings();
    send_ind("OK");
}

// "1" restarts the process and keeps the stored files. An empty argument is the factory reset
// below. Any other text only disconnects and gets no reply.
void ON_RESET_BLUE(const char *arg) {
    if (strcmp(arg, "1") == 0) {
        LOGI("Entry reset bluetooth");
        set_reboot(TRELK_RESTART_FRESH);
        trelk_exit_process("ON_RESET_BLUE");
    }
    hu_disconnect_a2dp_then_hfp();
    if (arg[0] != '\0') return;
    // Factory reset: forget every device and setting, start afresh.
    pbap_deleteAllPairList();
    uint8_t reboot = get_reboot();
    // A restart mode of Bluetooth off or test mode survives the reset; overwriting it would lose
    // that state in the next child.
    if (reboot != TRELK_RESTART_BT_CLOSED && reboot != TRELK_RESTART_TEST_MODE) set_reboot(TRELK_RESTART_RESET);
    unlink(root_path("/data/kvt/bt_conf.ini").c_str());
    unlink(root_path("/data/kvt/sc_db.db").c_str());
    // A damaged key file set aside may still hold keys: they go with the rest.
    unlink(root_path("/data/kvt/sc_db.db.bad").c_str());
    trelk_exit_process("ON_RESET_BLUE");
}

void ON_START_DISCOVERY(const char *) {
    const char *name = pbap_getLocalName();
    // entry_test runs only if the local name contains "bttest". The search is reported as done
    // before the process restarts in test mode.
    if (name != nullptr && strstr(name, "bttest") != nullptr && entry_test() == 1) {
        send_search_done();
        set_reboot(TRELK_RESTART_TEST_MODE);
        trelk_exit_process("ON_START_DISCOVERY");
    }
    if (!hu_stack_ready()) {
        // The head unit gets the end of a search that never started, in place of OK.
        send_search_done();
        return;
    }
    searchStart();
    send_ind("OK");
}

void ON_STOP_DISCOVERY(const char *) {
    searchStop();
    send_ind("OK");
}

void ON_PAIR_DEVICE(const char *arg) {
    LOGI("%s %s", "ON_PAIR_DEVICE", arg);
    BdAddr addr{};
    if (!str_to_addr(&addr, arg)) return;
    char name[PBAP_NAME_BYTES] = "";
    get_search_name(&addr, name);
    LOGE("%s error: find name(%s)", "ON_PAIR_DEVICE", name);
    // The name found by the search decides: an OBD adapter is paired without a PIN from the
    // command, any other device gets a hands-free connection.
    if (is_obd_name(name)) {
        // Marked before pairing starts, so the mark is in place when pairing events arrive.
        sc_app_set_obd_pairing();
        pairBt(&addr, nullptr);
    } else {
        hu_hfp_connect_addr(&addr);
    }
    send_ind("OK");
}

void ON_CONNECT_SEARCH_RESULT(const char *arg) {
    size_t len = strlen(arg);
    if (len == 0) {
        hfp_connect_last();
        send_ind("OK");
        return;
    }
    // Results are counted from 1 to 9; anything else names no device.
    BdAddr addr{};
    // addr starts as zero and stays so for a bad argument, so one zero test covers both that and
    // an empty search result. The digit is passed on counted from 1, unlike the pair list.
    if (len == 1 && is_index_digit(arg[0])) addr = get_search_addr(arg[0] - '0');
    if (cmnBdAddrIsZero(&addr)) {
        LOGE("%s error: search result %s invalid", "ON_CONNECT_SEARCH_RESULT", arg);
        send_ind("ER");
        return;
    }
    hu_hfp_connect_addr(&addr);
    send_ind("OK");
}

void ON_OPEN_BT(const char *) {
    hu_sleep(2);
    open_bluetooth();
    send_ind("OK");
}

void ON_CLOSE_BT(const char *) {
    close_bluetooth();
    send_bt_status();
    send_ind("OK");
}

void ON_CARPLAY_CONNECT(const char *) {
    if (g_bt_closed != 0) {
        LOGI("%s Already Close BT, so return", "ON_CARPLAY_CONNECT");
    } else {
        close_bluetooth();
    }
    send_ind("OK");
}

void ON_CARPLAY_DISCONNECT(const char *) {
    // Both the flag and the stack must say Bluetooth is on; if they disagree it is opened again.
    if (g_bt_closed == 0 && bluetooth_isActive() == 1) {
        LOGI("%s Already Open BT, so return", "ON_CARPLAY_DISCONNECT");
    } else {
        hu_sleep(1);
        open_bluetooth();
        send_hf_state();
    }
    send_ind("OK");
}

// An empty argument asks for the switches. Otherwise 10 characters are needed, the first 7 of them
// digits: a start of "10" sets row 0 to 1 and row 1 to 0.
void ON_SET_PROFILE_ENABLED(const char *arg) {
    if (arg[0] == '\0') {
        send_profile_switches();
        return;
    }
    if (strlen(arg) != 10 || !all_digits(arg, 7)) {
        LOGE("%s error: %s", "ON_SET_PROFILE_ENABLED", arg);
        return;
    }
    // PROFILE_SWITCH_ROWS must not exceed the 7 digits checked above.
    for (uint32_t row = 0; row < PROFILE_SWITCH_ROWS; row++) set_has_profile(row, static_cast<uint32_t>(arg[row] - '0'));
    send_profile_switches();
    // The new switches are sent before the exit, as nothing can be reported after it.
    trelk_exit_process("ON_SET_PROFILE_ENABLED");
}
