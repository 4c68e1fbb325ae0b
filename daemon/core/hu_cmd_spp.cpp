// Head-unit commands of the serial-port links and the phone-link state.
#include <stdlib.h>
#include <string.h>

#include "trelk_log.h"

#include "command_table.h"
#include "config_settings.h"
#include "config_text_codec.h"
#include "hfp_api.h"
#include "hu_commands.h"
#include "hu_events.h"
#include "spp_api.h"
#include "startup.h"

namespace {

#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

// Bounds both the disconnect-all loop and the digit check in ON_SPP_DISCONNECT, so the two always
// agree on which indexes exist.
constexpr uint8_t kSppInstances = 3;
// 32 hex digits make 16 bytes, the size of the uuid buffer in ON_CONNECT_SPP_ADDRESS.
constexpr size_t kUuidHexMax = 32;
constexpr uint32_t kProjectionPhoneType = 16;

// Services of a projection-link phone, reported to the box in this order.
constexpr const char *kProjectionUuids[] = {
    "0000113200001000800000805F9B34FB", "0000111600001000800000805F9B34FB",
    "020303021D19415F86F222A2106A0A77", "00000000DECAFADEDECADEAFDECACAFE",
    "0000110E00001000800000805F9B34FB", "0000110F00001000800000805F9B34FB",
    "0000110C00001000800000805F9B34FB", "0000110A00001000800000805F9B34FB",
    "0000112F00001000800000805F9B34FB", "0000111F00001000800000805F9B34FB",
    "0000120300001000800000805F9B34FB", "0000100000001000800000805F9B34FB",
};

// True means the handler has to return at once. Only an error line is logged then; the head unit
// gets no reply.
bool not_ready(const char *function) {
    if (hu_stack_ready()) return false;
    LOGE("%s FALSE == g_bBtInitFlag", function);
    return true;
}

}  // namespace

// The length of arg picks the form. Empty means the current address, 1 to 12 characters are an
// address alone, and 13 or more are 12 address characters followed by a service UUID in hex. So 16
// characters split into 12 for the address and 4 for the UUID.
void ON_CONNECT_SPP_ADDRESS(const char *arg) {
    if (not_ready("ON_CONNECT_SPP_ADDRESS")) return;
    size_t len = strlen(arg);
    BdAddr addr{};
    if (len == 0) {
        get_current_addr(&addr);
        // Has to be set before connect_spp: send_spp_connect stores the index of the new link only
        // while it finds SPP_INDEX_PENDING here.
        g_cur_spp_index = SPP_INDEX_PENDING;
        connect_spp(&addr);
        return;
    }
    if (len >= 13) {
        char addr_text[13];
        // arg runs on into the UUID, so the address is copied out and given its own terminator
        // before str_to_addr reads it as a string.
        memcpy(addr_text, arg, 12);
        addr_text[12] = '\0';
        if (!str_to_addr(&addr, addr_text)) {
            LOGE("%s error: connect to spp addr error\n", "ON_CONNECT_SPP_ADDRESS");
            send_ind("ER");
            return;
        }
        const char *uuid_hex = arg + 12;
        size_t uuid_len = len - 12;
        uint8_t uuid[16] = {};
        // The length test comes first, so more than 32 digits never reach the converter.
        if (uuid_len > kUuidHexMax || !hexstr_to_bytes(uuid, sizeof uuid, uuid_hex, static_cast<uint32_t>(uuid_len))) {
            LOGE("%s error: connect to spp uuid(%s) error\n", "ON_CONNECT_SPP_ADDRESS", uuid_hex);
            send_ind("ER");
            return;
        }
        LOGI("%s #%d ", "ON_CONNECT_SPP_ADDRESS", __LINE__);
        connect_spp_uuid(&addr, uuid);
        send_ind("OK");
        return;
    }
    LOGI("%s %s", "ON_CONNECT_SPP_ADDRESS", arg);
    if (!str_to_addr(&addr, arg)) {
        LOGE("%s error: connect to spp addr error\n", "ON_CONNECT_SPP_ADDRESS");
        send_ind("ER");
        return;
    }
    connect_spp(&addr);
    send_ind("OK");
}

void ON_SPP_SEND_DATA(const char *arg) {
    if (not_ready("ON_SPP_SEND_DATA")) return;
    size_t len = strlen(arg);
    // Two hex digits make one byte, so an odd length cannot be whole data. It is logged and
    // dropped without a reply.
    if (len % 2 != 0) {
        LOGE("%s error: cur strlen(%d), so return", "ON_SPP_SEND_DATA", static_cast<int>(len));
        return;
    }
    if (len == 0) return;
    uint8_t *bytes = static_cast<uint8_t *>(malloc(len / 2));
    if (bytes == nullptr) return;
    if (!hexstr_to_bytes(bytes, static_cast<uint32_t>(len / 2), arg, static_cast<uint32_t>(len))) {
        // Counts the valid digits in front of the first bad one, which is its position: "41G2"
        // logs 2.
        size_t bad = strspn(arg, "0123456789abcdefABCDEF");
        LOGE("%s error: spp data :invalid data %d\n", "ON_SPP_SEND_DATA", static_cast<int>(bad));
        send_ind("ER");
    } else {
        send_lastspp_data(static_cast<uint32_t>(len / 2), bytes);
    }
    free(bytes);
}

void ON_SPP_DISCONNECT(const char *arg) {
    if (not_ready("ON_SPP_DISCONNECT")) return;
    if (arg[0] == '\0') {
        // The single results are not looked at, since an instance may have no link; the reply is
        // OK in any case.
        for (uint8_t instance = 0; instance < kSppInstances; instance++) disconnect_spp(instance);
        hu_sleep(1);
        send_ind("OK");
        return;
    }
    // Instances are 0 to 2; any other index names no link.
    if (strlen(arg) != 1 || arg[0] < '0' || arg[0] >= '0' + kSppInstances) {
        LOGE("%s error: spp data :invalid index %d\n", "ON_SPP_DISCONNECT", static_cast<int>(arg[0]));
        send_ind("ER");
        return;
    }
    // '2' - '0' gives instance 2. The check above keeps the result within 0 to 2.
    uint8_t result = disconnect_spp(static_cast<uint8_t>(arg[0] - '0'));
    hu_sleep(1);
    send_ind(result == 1 ? "OK" : "ER");
}

void ON_INQUIRY_CUR_BT_INFO(const char *) {
    if (not_ready("ON_INQUIRY_CUR_BT_INFO")) return;
    bool spp_up = spp_IsConnected() != 0;
    if (trelk_read_link_mode() == 2) {
        LOGI("%s qy50: spp(%d) user(%d)", "ON_INQUIRY_CUR_BT_INFO", spp_up ? 1 : 0, static_cast<int>(spp_link_kind));
        if (spp_up && spp_link_kind != 0) {
            send_qy50_carplay_connected();
            send_ind("OK");
        } else if (HfState.load() < 3) {
            // Below 3 there is no hands-free link. send_hf_disconnected also sets HfState back to
            // 1 and clears the kept outgoing number.
            send_ind("ER");
            send_hf_disconnected();
        } else {
            send_ind("OK");
        }
        return;
    }
    if (HfState.load() < 3) {
        send_ind("ER");
        send_hf_disconnected();
        return;
    }
    // Repeats the connection to the phone-link side only and leaves HfState alone.
    // send_hf_connected would set it to 3 and so lose a running call, which is 4 to 6.
    send_hf_connected_tocarplay();
    resend_pair_addr();
    resend_pair_name();
    // Start and end are sent for other phone types too, so the box sees an empty list instead of
    // none.
    send_uuid_start();
    if (g_phonetype == kProjectionPhoneType) {
        for (const char *uuid : kProjectionUuids) send_uuid(uuid);
    }
    send_uuid_end();
    if (spp_link_kind == 2 && spp_up) send_androidauto_connect();
    send_ind("OK");
}
