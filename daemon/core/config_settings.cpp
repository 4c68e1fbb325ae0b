/*
 * Settings come from three sources: the ini table through the trelk_config calls, system
 * properties, and files under the root_path folders. Profile switches and the link mode are cached
 * in atomics after the first read, while gain levels are read from the table on each call. Reading
 * a gain level does not put it into effect: trelk_apply_gains must be called to update the
 * globals. The local address is made and stored when the table has no usable one, and the debug
 * capture starts at most once while its flag stays set.
 */
#include "config_settings.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include <platform/properties.h>
#include <platform/root_path.h>
#include <platform/system.h>

#include "config_file.h"
#include "config_log.h"
#include "config_text_codec.h"
#include "data_file.h"
#include "startup.h"

namespace {

// One on/off setting: its ini key, the value in use, and the value taken when the key is absent.
// While cached holds PROFILE_NOT_READ the table has not been consulted yet, so a row with a null
// key must start with another value or a null key would be looked up.
struct ProfileSwitch {
    const char *key;
    std::atomic<uint32_t> cached;
    uint32_t default_value;
};

// Row 4 is the OPP switch: no key, always 0.
ProfileSwitch g_profile_switches[PROFILE_SWITCH_ROWS] = {
    {"has_hf", PROFILE_NOT_READ, 1},  {"has_a2dp", PROFILE_NOT_READ, 1}, {"has_spp", PROFILE_NOT_READ, 1},
    {"has_hid", PROFILE_NOT_READ, 0}, {nullptr, 0, 0},                   {"has_pan", PROFILE_NOT_READ, 0},
};

// Indexed by gain level 0 to 3. The two tables differ at levels 2 and 3: level 2 leaves the
// microphone at 1.0 but raises the speaker to 2.4.
constexpr float kMicFactors[] = {0.8f, 1.0f, 1.0f, 2.2f};
constexpr float kSpkFactors[] = {0.8f, 1.0f, 2.4f, 2.8f};

constexpr const char *kWhitelistPath = "/data/kvt/bt_whitelist.ini";
constexpr const char *kDebugDir = "/data/media/0/trelkdebug";
constexpr long long kDebugLogMax = 50000000;
// As the btsnoop capture: what the stack logs is for the owner only.
constexpr mode_t kDebugLogMode = 0600;
// Larger than any list of addresses the head unit keeps.
constexpr long long kWhitelistMax = 1 << 20;

// The capture command is run by the shell: its path may hold nothing the shell reads as syntax.
bool shell_safe_path(const std::string &path) {
    if (path.empty()) return false;
    for (char c : path) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                  c == '.' || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Inquiry access codes: no device address may use these LAPs.
constexpr uint32_t kReservedLapFirst = 0x9E8B00;
constexpr uint32_t kReservedLapLast = 0x9E8B3F;
// Bits of the address's most significant byte (the top of the NAP).
constexpr uint16_t kLocallyAdministered = 0x0200;
constexpr uint16_t kGroupAddress = 0x0100;

// Fills six bytes from the kernel's random source and draws all of them again if the LAP falls in
// the reserved inquiry range, so the loop ends only with an address a device may use.
BdAddr random_local_addr() {
    BdAddr addr{};
    for (;;) {
        uint8_t b[6] = {};
        size_t got = 0;
        while (got < sizeof b) {
            ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
            // A short read keeps what arrived and asks for the rest; an interrupted call returns
            // -1, leaves got as it was and is simply repeated.
            if (n > 0) got += static_cast<size_t>(n);
        }
        // Clearing the group bit and setting the local bit marks a single device with a
        // self-assigned address. For example, bytes 01 34 give 0x0134, then 0x0034, then 0x0234.
        addr.nap = static_cast<uint16_t>(((b[0] << 8 | b[1]) & ~kGroupAddress) | kLocallyAdministered);
        addr.uap = b[2];
        addr.lap = static_cast<uint32_t>(b[3] << 16 | b[4] << 8 | b[5]);
        if (addr.lap < kReservedLapFirst || addr.lap > kReservedLapLast) return addr;
    }
}

}  // namespace

uint32_t g_mic_gain_level = 1;
uint32_t g_spk_gain_level = 1;
float g_mic_gain_factor = 1.0f;
float g_spk_gain_factor = 1.0f;

// Returns the cached value, or reads the table on first use and caches the result, default
// included. A later edit of the ini file is therefore not seen until reset_has_profile_cache runs.
// An index outside the table reads as switched off.
extern "C" uint32_t get_has_profile(uint32_t index) {
    if (index >= PROFILE_SWITCH_ROWS) return 0;
    ProfileSwitch &row = g_profile_switches[index];
    uint32_t v = row.cached.load();
    if (v != PROFILE_NOT_READ) return v;
    // 255 is passed as the fallback to tell an absent key from a stored 0; only then does the
    // row's own default apply.
    v = trelk_config_read_int(CONFIG_SECTION_CONFIGURE, row.key, 255);
    if (v == 255) v = row.default_value;
    row.cached.store(v);
    return v;
}

// Updates the cache first, so readers see the new value even if the table write fails. The cache
// keeps value as given, while the table receives just "1" or "0".
extern "C" void set_has_profile(uint32_t index, uint32_t value) {
    if (index >= PROFILE_SWITCH_ROWS) return;
    ProfileSwitch &row = g_profile_switches[index];
    row.cached.store(value);
    if (row.key != nullptr) trelk_config_write(CONFIG_SECTION_CONFIGURE, row.key, value ? "1" : "0");
}

extern "C" void reset_has_profile_cache(void) {
    for (ProfileSwitch &row : g_profile_switches) {
        // A row without a key is left alone: marking it unread would send get_has_profile to the
        // table with a null key.
        if (row.key != nullptr) row.cached.store(PROFILE_NOT_READ);
    }
}

extern "C" uint32_t trelk_read_micgain(void) {
    uint32_t level = trelk_config_read_int(CONFIG_SECTION_CONFIGURE, "micgain", 1);
    CFG_LOGD("%s Cur Bt micgain(%d)", "trelk_read_micgain", level);
    return level;
}

extern "C" uint32_t trelk_read_spkgain(void) {
    uint32_t level = trelk_config_read_int(CONFIG_SECTION_CONFIGURE, "spkgain", 1);
    CFG_LOGD("%s Cur Bt spkgain(%d)", "trelk_read_spkgain", level);
    return level;
}

extern "C" int trelk_write_micgain(int32_t level) {
    int r = trelk_config_write_int(CONFIG_SECTION_CONFIGURE, "micgain", level);
    CFG_LOGD("%s Set Bt micgain(%d)(%d)", "trelk_write_micgain", level, r);
    return r;
}

extern "C" int trelk_write_spkgain(int32_t level) {
    int r = trelk_config_write_int(CONFIG_SECTION_CONFIGURE, "spkgain", level);
    CFG_LOGD("%s Set Bt spkgain(%d)(%d)", "trelk_write_spkgain", level, r);
    return r;
}

// Levels are stored even when they are out of range, but a factor changes only for levels 0 to 3.
// After levels 2 and 3, the factors are 1.0 and 2.8; a following microphone level of 7 leaves its
// factor at 1.0. The bound also keeps the array index valid.
extern "C" void trelk_apply_gains(uint32_t mic_level, uint32_t spk_level) {
    g_mic_gain_level = mic_level;
    g_spk_gain_level = spk_level;
    if (mic_level < 4) g_mic_gain_factor = kMicFactors[mic_level];
    if (spk_level < 4) g_spk_gain_factor = kSpkFactors[spk_level];
}

namespace {

// The property read through the platform; a store that cannot be read is
// logged with the command the device runs and reads as unset.
std::string read_property(const char *name) {
    std::string value;
    if (!platform_getprop_read(name, &value)) {
        std::string command = std::string("getprop ") + name;
        CFG_LOGE("######################################%s error", command.c_str());
        value.clear();
    }
    return value;
}

// Only the first character decides, so "2" and "20" both give 2. An unset, unreadable or unknown
// value gives 0, the same as an explicit '0', and differs only in the log line.
uint32_t link_mode_from_property() {
    std::string value = read_property("persist.sys.hn.link");
    char c = value.empty() ? '\0' : value[0];
    switch (c) {
    case '2':
        CFG_LOGD("######################################Cur carplay switch Qylink5");
        return 2;
    case '1':
        CFG_LOGD("######################################Cur carplay switch Qylink3");
        return 1;
    case '0':
        CFG_LOGD("######################################Cur carplay switch SD");
        return 0;
    default:
        CFG_LOGD("######################################Cur carplay switch default SD");
        return 0;
    }
}

// Read once: the mode decides which pty and sockets exist, so every layer
// must see the value start-up saw.
std::atomic<int> g_link_mode{-1};

}  // namespace

extern "C" uint32_t trelk_read_link_mode(void) {
    int mode = g_link_mode.load();
    if (mode < 0) {
        int read = static_cast<int>(link_mode_from_property());
        // When two threads make the first call together, only one exchange succeeds. Loading again
        // afterwards gives both the stored winner, even if the property changed between their
        // reads.
        g_link_mode.compare_exchange_strong(mode, read);
        mode = g_link_mode.load();
    }
    return static_cast<uint32_t>(mode);
}

extern "C" void trelk_forget_link_mode(void) { g_link_mode.store(-1); }

extern "C" uint8_t trelk_read_noaec(void) {
    std::string value = read_property("persist.hn.noaec");
    // Only a leading '1' turns echo cancellation off; an unset or unreadable property leaves it
    // on.
    if (!value.empty() && value[0] == '1') {
        CFG_LOGD("######################################Cur BT AEC CLOSE");
        return 2;
    }
    return 0;
}

// Accepts the stored address only when it parses as twelve hex digits. Otherwise it makes a random
// one, which is valid in out whether or not the store below succeeds.
extern "C" void trelk_read_local_bdaddr(BdAddr *out) {
    char text[32] = {};
    if (trelk_config_read_key(CONFIG_SECTION_CONFIGURE, CONFIG_LOCAL_ADDR_KEY, text, sizeof text) != 0 &&
        str_to_addr(out, text)) {
        return;
    }
    *out = random_local_addr();
    addr_to_str(text, out);
    CFG_LOGE("%s error: no usable %s, made %s", "trelk_read_local_bdaddr", CONFIG_LOCAL_ADDR_KEY, text);
    // Storing the new address lets the next start find it under the same key, so the unit keeps
    // its identity towards paired phones.
    trelk_config_write(CONFIG_SECTION_CONFIGURE, CONFIG_LOCAL_ADDR_KEY, text);
}

// Returns 1 only when the list was read, is not empty and does not contain the address. A listed
// address gives 0, and so does a missing, unreadable or empty list, or an empty address: callers
// must not take 0 as proof of a listing.
extern "C" int is_switch_whitelist(const char *addr_text) {
    std::string path = root_path(kWhitelistPath);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    CFG_LOGD("#####################Cur %s size(%lld)", path.c_str(), static_cast<long long>(st.st_size));
    if (addr_text == nullptr || addr_text[0] == '\0') return 0;
    int fd = data_file_open("is_switch_whitelist", path.c_str(), O_RDONLY, 0);
    if (fd < 0) return 0;
    std::string text;
    char buf[4096];
    // The whole file is gathered before searching, so an address split between two reads is still
    // found. The limit is tested before each read, so the text can exceed it by at most one buffer
    // less a byte.
    while (static_cast<long long>(text.size()) < kWhitelistMax) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (text.empty()) return 0;
    // The list is searched for the address as given and in lower case. Given "00AB", it finds
    // "00AB" or "00ab", but not the mixed "00Ab". The match is plain containment, with no regard
    // to line or field borders.
    std::string lower = addr_text;
    for (char &c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (text.find(addr_text) != std::string::npos || text.find(lower) != std::string::npos) {
        CFG_LOGD("%s ######################cur whitelist(%s) find cur addr(%s)", "is_switch_whitelist", path.c_str(),
                 addr_text);
        return 0;
    }
    return 1;
}

// Prepares the folder and log file, starts logcat in the background and sets the debug flag last.
// Each early return on an error leaves the flag clear, so a later call can try again.
extern "C" void trelk_debug_enable(void) {
    uint8_t flag = get_btdebug();
    if (flag) {
        CFG_LOGD("#####################Entry Bt_debug Already %d", flag);
        return;
    }
    std::string dir = root_path(kDebugDir);
    std::error_code ec;
    if (!std::filesystem::is_directory(dir, ec)) {
        std::filesystem::create_directories(dir, ec);
        // The explicit chmod is needed because the process umask may have removed permission bits
        // when the folder was created.
        if (ec || ::chmod(dir.c_str(), 0777) != 0) {
            CFG_LOGE("%s error: #####################Create %s failed", "trelk_debug_enable", dir.c_str());
            return;
        }
    }
    std::string file = dir + "/trelklog.txt";
    struct stat st {};
    // The size is checked only here, before a capture starts; a running capture can grow past the
    // limit.
    if (::stat(file.c_str(), &st) == 0 && st.st_size > kDebugLogMax) {
        CFG_LOGD("#####################Because %s > 50000000 Delete", file.c_str());
        ::unlink(file.c_str());
        platform_system("sync");
    }
    if (!shell_safe_path(file)) {
        CFG_LOGE("%s error: log path %s refused", "trelk_debug_enable", file.c_str());
        return;
    }
    // The >> keeps earlier captures, and the closing & lets the shell return at once, as logcat
    // runs on without end and would otherwise block the caller.
    std::string cmd = "logcat -v time -s trelk DEBUG >> " + file + " &";
    // Made here, with the capture's owner-only mode, before the shell appends
    // to it; a link planted under its name is refused.
    int fd = data_file_open("trelk_debug_enable", file.c_str(), O_WRONLY | O_CREAT | O_APPEND, kDebugLogMode);
    if (fd < 0) return;
    ::fchmod(fd, kDebugLogMode);
    ::close(fd);
    platform_system(cmd.c_str());
    CFG_LOGD("#####################Entry Bt_debug mode: %s", cmd.c_str());
    set_btdebug(1);
}
