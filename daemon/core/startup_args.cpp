// Command line, UART device choice and speeds of start-up.
#include "startup_steps.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "trelk_log.h"
#include <platform/root_path.h>

namespace {

// Turns the command line, a configured speed and an environment variable into the UART path, two
// baud rates and the start delay. trelk_parse_args fills g_serial_path and, for two or three
// arguments, a block that the two baud functions read later. GetSerialIndex may then switch the
// shared path to a ".tmp" sibling, so it belongs after the parsing. Unusable numbers are logged
// and replaced by a default.
constexpr uint32_t kDefaultBaud = 500000;
constexpr uint32_t kLinkStartBaud = 115200;
constexpr uint32_t kMaxBaud = 4000000;
constexpr uint32_t kDefaultStartDelayMs = 4000;

// Cuts text that is too long and keeps the terminator; null becomes an empty string.
void copy_cut(char *to, const char *from) {
    std::snprintf(to, TRELK_PATH_MAX, "%s", from != nullptr ? from : "");
}

}  // namespace

char g_serial_path[TRELK_PATH_MAX] = "/dev/ttyS0";

// One argument sets only the device and leaves the block null; two or three also fill the block,
// with the third argument unread. Any other count keeps the default path.
extern "C" void trelk_parse_args(int argc, char **argv, TrelkArgBlock **block) {
    *block = nullptr;
    copy_cut(g_serial_path, root_path("/dev/ttyS0").c_str());
    if (argc == 2 && argv[1] != nullptr) {
        copy_cut(g_serial_path, argv[1]);
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s argv[1] = [%d]%s\n", "main",
                            static_cast<int>(strlen(argv[1])), argv[1]);
        return;
    }
    if (argc != 3 && argc != 4) {
        if (argc > 4) {
            __android_log_print(ANDROID_LOG_WARN, TRELK_TAG, "%s error: %d arguments, using defaults",
                                "main", argc - 1);
        }
        return;
    }
    // Stays null for the caller when memory runs out, and the path then remains the default.
    auto *b = static_cast<TrelkArgBlock *>(calloc(1, sizeof(TrelkArgBlock)));
    if (b == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: no memory for arguments", "main");
        return;
    }
    copy_cut(b->device, argv[1]);
    copy_cut(b->baud, argv[2]);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s argv[1] = [%d]%s\n", "main",
                        static_cast<int>(strlen(b->device)), b->device);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s argv[2] = [%d]%s\n", "main",
                        static_cast<int>(strlen(b->baud)), b->baud);
    copy_cut(g_serial_path, b->device);
    *block = b;
}

// Returns 0 for "no usable speed"; null and empty text do so without a log line.
extern "C" uint32_t trelk_parse_baud(const char *text) {
    if (text == nullptr || *text == '\0') {
        return 0;
    }
    uint64_t value = 0;
    for (const char *p = text; *p != '\0'; ++p) {
        // Testing the limit before each further digit keeps the value far from overflow.
        // "50000000" stops at its eighth digit, while "5000000" passes the loop and is caught by
        // the check after it.
        if (*p < '0' || *p > '9' || value > kMaxBaud) {
            value = 0;
            break;
        }
        value = value * 10 + static_cast<uint32_t>(*p - '0');
    }
    if (value == 0 || value > kMaxBaud) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: baud rate (%s) invalid, ignored",
                            "trelk_main", text);
        return 0;
    }
    return static_cast<uint32_t>(value);
}

// A block shuts out the configured speed even when its own text is unusable: the result is then
// 500000.
extern "C" uint32_t trelk_reset_baud(const TrelkArgBlock *block, uint32_t configured_baud) {
    uint32_t baud = kDefaultBaud;
    if (block != nullptr) {
        uint32_t given = trelk_parse_baud(block->baud);
        if (given != 0) {
            baud = given;
            __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Set g_ulbaudRate %ld\n", "trelk_main",
                                static_cast<long>(baud));
        }
    } else if (configured_baud != 0) {
        baud = configured_baud;
    }
    return baud;
}

// Differs from trelk_reset_baud for a block without a usable speed: here the result is 115200.
extern "C" uint32_t trelk_operating_baud(const TrelkArgBlock *block, uint32_t configured_baud) {
    if (block != nullptr) {
        // An empty (or unusable) baud text keeps the link speed.
        uint32_t given = trelk_parse_baud(block->baud);
        if (given == 0) {
            return kLinkStartBaud;
        }
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Set g_ulbaudRate %ld\n", "trelk_main",
                            static_cast<long>(given));
        return given;
    }
    return configured_baud != 0 ? configured_baud : kDefaultBaud;
}

extern "C" const char *GetSerialIndex(void) {
    // A path that already contains ".tmp", as after an earlier switch, is kept, so the suffix is
    // not added twice.
    if (strstr(g_serial_path, ".tmp") != nullptr) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s must open (%s) start", "GetSerialIndex",
                            g_serial_path);
        return g_serial_path;
    }
    char tmp_path[128];
    int n = std::snprintf(tmp_path, sizeof tmp_path, "%s.tmp", g_serial_path);
    // snprintf returns the full length it needed: a path of 123 characters plus the suffix just
    // fits, one of 124 does not.
    if (n < 0 || static_cast<size_t>(n) >= sizeof tmp_path) {
        // A cut name would test some other file.
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: (%s) too long for .tmp check",
                            "GetSerialIndex", g_serial_path);
        return g_serial_path;
    }
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s access (%s) start", "GetSerialIndex", tmp_path);
    if (access(tmp_path, F_OK) == 0) {
        // The switch is stored, so later readers of g_serial_path get the ".tmp" path too.
        copy_cut(g_serial_path, tmp_path);
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s access (%s) suceess, so open it",
                            "GetSerialIndex", tmp_path);
    } else {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s access (%s) fail, so open (%s)",
                            "GetSerialIndex", tmp_path, g_serial_path);
    }
    return g_serial_path;
}

extern "C" uint32_t trelk_start_delay_ms(void) {
    const char *text = getenv("TRELKD_START_DELAY_MS");
    if (text == nullptr || *text == '\0') {
        return kDefaultStartDelayMs;
    }
    char *end = nullptr;
    unsigned long ms = strtoul(text, &end, 10);
    // The whole text must be a number up to 4000, so the variable can only shorten the wait: "0"
    // skips it, while "1500x" and "5000" are ignored.
    if (*end != '\0' || ms > kDefaultStartDelayMs) {
        __android_log_print(ANDROID_LOG_WARN, TRELK_TAG, "%s error: TRELKD_START_DELAY_MS=%s ignored",
                            "main", text);
        return kDefaultStartDelayMs;
    }
    return static_cast<uint32_t>(ms);
}
