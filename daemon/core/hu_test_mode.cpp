// Factory test file: a USB stick's "BTAddr.txt" names a phone to connect to
// and a number to dial.
#include <stdio.h>
#include <string.h>

#include "trelk_log.h"
#include <platform/root_path.h>

#include "config_text_codec.h"
#include "hfp_api.h"
#include "hu_commands.h"
#include "hu_events.h"
#include "service_api.h"
#include "startup.h"

namespace {

// Turns the first line of a file into a hands-free connection. entry_test goes on only when
// HfState is 1 and the unit is in test conditions, then tries the paths in order until
// TestMode_file can open one. That line goes to read_test_line, which checks it, stores the
// address and number in the shared test variables and starts the connection.
#define LOGI(...) __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, __VA_ARGS__)
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, __VA_ARGS__)

constexpr const char *kTestFiles[] = {
    "/storage/usbdisk0/BTAddr.txt",    "/storage/usbdisk1/BTAddr.txt",    "/storage/usbdisk2/BTAddr.txt",
    "/storage/usbdisk3/BTAddr.txt",    "/storage/emulated/0/BTAddr.txt",  "/storage/extsd0/BTAddr.txt",
    "/storage/extsd1/BTAddr.txt",      "/mnt/usbhost/Storage00/BTAddr.txt", "/mnt/usbhost/Storage01/BTAddr.txt",
    "/mnt/usbhost/Storage02/BTAddr.txt", "/storage/usb0/BTAddr.txt",      "/storage/usb1/BTAddr.txt",
    "/storage/usb2/BTAddr.txt",
};

constexpr size_t kLineMax = 255;

// A unit is in test conditions when a test child was started (restart state
// 5) or its name asks for the test: an ordinary unit never acts on a stick
// that happens to carry the file.
bool in_test_conditions() {
    if (get_reboot() == TRELK_RESTART_TEST_MODE) return true;
    const char *name = pbap_getLocalName();
    return name != nullptr && strstr(name, "bttest") != nullptr;
}

void read_test_line(const char *line) {
    size_t len = strlen(line);
    if (len == 0) {
        LOGE("%s error: not find File data\n", "TestMode_file");
        return;
    }
    char addr_text[13];
    snprintf(addr_text, sizeof addr_text, "%s", line);
    BdAddr addr{};
    // Characters 0 to 11 are the address, 12 is a separator that is not checked, and the number
    // starts at 13. A line of 20 characters so gives a seven-character number, while 12 or 13
    // characters give an empty one.
    const char *number = len >= 14 ? line + 13 : "";
    bool valid = len >= 12 && str_to_addr(&addr, addr_text) && (len <= 13 || hu_dialable(number, strlen(number)));
    if (!valid) {
        LOGE("%s error: Read test fail data error, [%d]%s", "TestMode_file", static_cast<int>(len), line);
        return;
    }
    // Set before the connection starts, so the values are in place for whatever the connection
    // sets off.
    test_mode_flag = 1;
    test_addr = addr;
    snprintf(test_number, sizeof test_number, "%s", number);
    if (len == 12) {
        LOGI("Addr(%s)", addr_text);
    } else {
        LOGI("Addr(%s), Number(%s)", addr_text, test_number);
    }
    hu_hfp_connect_addr(&addr);
}

}  // namespace

// TRUE means the file could be opened, even if the stack was not ready or the line was rejected,
// so entry_test looks no further.
int TestMode_file(const char *path) {
    FILE *file = fopen(root_path(path).c_str(), "r");
    if (file == nullptr) return FALSE;
    if (!hu_stack_ready()) {
        LOGE("%s error: cur init failed, so return", "TestMode_file");
        fclose(file);
        return TRUE;
    }
    char line[kLineMax + 2] = "";
    if (fgets(line, sizeof line, file) == nullptr) line[0] = '\0';
    line[strcspn(line, "\r\n")] = '\0';
    read_test_line(line);
    fclose(file);
    return TRUE;
}

extern "C" int entry_test(void) {
    uint32_t hf_state = HfState.load();
    if (hf_state != 1 || !in_test_conditions()) {
        LOGI("%s ##############Cur hfp(%d), btinit(%d)", "entry_test", static_cast<int>(hf_state),
             hu_stack_ready() ? 1 : 0);
        return 0;
    }
    for (const char *path : kTestFiles) {
        if (TestMode_file(path)) return 1;
    }
    LOGI("%s ##############Search test file error##############", "entry_test");
    return 0;
}
