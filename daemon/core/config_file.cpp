/*
 * Holds the ini settings in a fixed table in memory and keeps the file in step with it.
 * trelk_config_init() has to run first, because it clears the table before it parses the file into
 * it. Reads then search the table alone, while a write that changes something updates or appends
 * one row and rewrites the whole file. One mutex guards the table and the rewriting, and the
 * public functions take it before they touch either.
 */
#include "config_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>

#include <platform/root_path.h>

#include "config_log.h"
#include "data_file.h"
#include "scheduler.h"
#include "service_api.h"
#include "startup.h"

namespace {

constexpr const char *kConfigPath = "/data/kvt/bt_conf.ini";
constexpr std::string_view kConfigureHeader = "[CONFIGURE]";
constexpr std::string_view kPairListHeader = "[PAIRSTLIST]";
// 40 rows of 100-character keys and values fit well inside this, so every
// row the table holds is read back.
constexpr size_t kConfigFileMax = 16384;

// Used rows lie without gaps from row 0, and the first empty key marks the end, so the loops stop
// there. Setting a value to "" keeps the key and its row.
ConfigEntry g_config_table[CONFIG_TABLE_ROWS];
std::mutex g_config_mutex;

// The target needs CONFIG_TEXT_MAX + 1 bytes. A text of 130 characters keeps its first 100, with
// the NUL at to[100].
void copy_cut(char *to, std::string_view from) {
    size_t n = from.size() < CONFIG_TEXT_MAX ? from.size() : CONFIG_TEXT_MAX;
    std::memcpy(to, from.data(), n);
    to[n] = '\0';
}

bool row_empty(const ConfigEntry &row) { return row.key[0] == '\0'; }

// A remote device name ends up in a value: a line break in it must never
// start a new line in the file.
void blank_line_breaks(char *value) {
    for (char *p = value; *p; ++p) {
        if (*p == '\r' || *p == '\n') *p = ' ';
    }
}

// Parses the lines of one file. Headers count only as whole lines, so no
// value can open a section.
void parse_config_text(std::string_view data) {
    // A first pass looks only for headers, since has_pairs selects the error numbers used below
    // and a text without a header must not touch the table.
    bool has_configure = false, has_pairs = false;
    for (size_t pos = 0; pos <= data.size();) {
        size_t eol = data.find('\n', pos);
        std::string_view line = data.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == kConfigureHeader) has_configure = true;
        if (line == kPairListHeader) has_pairs = true;
        // The last line may lack a line break, so the end is found here and not by the loop
        // condition.
        if (eol == std::string_view::npos) break;
        pos = eol + 1;
    }
    if (!has_configure && !has_pairs) {
        if (!data.empty()) CFG_LOGE("%s error: no section in %s", "trelk_config_init", kConfigPath);
        return;
    }

    // Error numbers by section; a missing '=' logs one more than an empty key. [CONFIGURE] gives 1
    // and 2 when a pair section exists, otherwise 5 and 6, and the pair section gives 3 and 4.
    int key_err[3] = {0, has_pairs ? 1 : 5, 3};
    int rows = 0;
    uint8_t section = CONFIG_SECTION_NONE;
    bool stopped = false, dropped = false;
    for (size_t pos = 0; pos < data.size();) {
        size_t eol = data.find('\n', pos);
        std::string_view line = data.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
        pos = eol == std::string_view::npos ? data.size() : eol + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line == kConfigureHeader || line == kPairListHeader) {
            section = line == kConfigureHeader ? CONFIG_SECTION_CONFIGURE : CONFIG_SECTION_PAIRLIST;
            stopped = false;
            continue;
        }
        // After a malformed line the rest of its section is skipped, until the next header clears
        // stopped.
        if (section == CONFIG_SECTION_NONE || stopped || line.empty()) continue;
        // The first '=' splits the line, so "a=b=c" gives key "a" and value "b=c". Spaces are kept
        // on both sides.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) {
            CFG_LOGE("%s error: %d get value err", "trelk_config_init", key_err[section] + 1);
            stopped = true;
            continue;
        }
        if (eq == 0) {
            CFG_LOGE("%s error: %d get key err", "trelk_config_init", key_err[section]);
            stopped = true;
            continue;
        }
        if (rows >= CONFIG_TABLE_ROWS) {
            if (!dropped) CFG_LOGE("%s error: more than %d rows, rest dropped", "trelk_config_init", CONFIG_TABLE_ROWS);
            dropped = true;
            continue;
        }
        // The row is filled in place but counts only once rows is incremented. If the key turns
        // out empty, the next line reuses the same row and no gap arises.
        ConfigEntry &row = g_config_table[rows];
        copy_cut(row.key, line.substr(0, eq));
        copy_cut(row.value, line.substr(eq + 1));
        blank_line_breaks(row.value);
        // A NUL inside the key would read as an empty row.
        if (row_empty(row)) continue;
        row.section = section;
        rows++;
    }
}

// write() may take only part of the text, so each round goes on from done. An interrupted call is
// repeated.
bool write_all(int fd, const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

// Caller holds g_config_mutex. Written to a temporary file and renamed, so a
// crash mid-write leaves the old file whole.
bool rewrite_config_file_locked() {
    // New rows are appended whatever their section, so the two sections can be mixed in the table.
    // Collecting them separately puts each under a single header.
    std::string configure, pairs;
    for (const ConfigEntry &row : g_config_table) {
        if (row_empty(row)) break;
        std::string *text = row.section == CONFIG_SECTION_CONFIGURE ? &configure
                            : row.section == CONFIG_SECTION_PAIRLIST ? &pairs
                                                                     : nullptr;
        if (text == nullptr) continue;
        text->append(row.key).append("=").append(row.value).append("\n");
    }
    std::string file;
    if (!configure.empty()) file.append(kConfigureHeader).append("\n").append(configure);
    if (!pairs.empty()) file.append(kPairListHeader).append("\n").append(pairs);

    std::string path = root_path(kConfigPath);
    // The temporary file sits beside the real one, because rename() replaces a file in one step
    // only within the same file system.
    std::string tmp = path + ".tmp";
    // Whatever is left under the temporary name (a planted link too) goes;
    // the new file is then made by this call alone.
    struct stat st;
    if (::lstat(tmp.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        CFG_LOGE("%s error: %s is not a regular file, refused and removed", "update_config_file", tmp.c_str());
    }
    ::unlink(tmp.c_str());
    int fd = data_file_open("update_config_file", tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
        CFG_LOGE("%s error: open /data/kvt/bt_conf.inierror", "update_config_file");
        return false;
    }
    // The data must reach the disk before the rename; otherwise a crash could leave the new name
    // on incomplete contents.
    bool ok = write_all(fd, file) && ::fsync(fd) == 0;
    ::fchmod(fd, 0666);
    // A late write error can show up at close(), so the rename waits for its result too.
    if (::close(fd) != 0) ok = false;
    if (ok && ::rename(tmp.c_str(), path.c_str()) != 0) ok = false;
    if (!ok) {
        ::unlink(tmp.c_str());
        CFG_LOGE("%s error: write %s failed", "update_config_file", kConfigPath);
    }
    return ok;
}

}  // namespace

// The mute state is fetched before the file is opened, so a missing file does not prevent it. The
// table is cleared early as well: if the open fails it stays empty, and integer reads return their
// defaults.
extern "C" void trelk_config_init(void) {
    // A mute set before a restart stays in force.
    a2dp_mute_state = get_a2dpmute();

    std::lock_guard<std::mutex> lock(g_config_mutex);
    std::memset(g_config_table, 0, sizeof g_config_table);
    std::string path = root_path(kConfigPath);
    int fd = data_file_open("trelk_config_init", path.c_str(), O_RDONLY, 0);
    if (fd < 0) {
        CFG_LOGE("%s error: open /data/kvt/bt_conf.inierror", "trelk_config_init");
        return;
    }
    // A full table needs at most 40 * (100 + 1 + 100 + 1) = 8080 bytes plus 25 for the two header
    // lines. Bytes beyond the buffer are not read.
    std::string data(kConfigFileMax, '\0');
    size_t n = 0;
    while (n < data.size()) {
        ssize_t got = ::read(fd, data.data() + n, data.size() - n);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) CFG_LOGE("%s error: read %s failed", "trelk_config_init", kConfigPath);
        // Zero means end of file. After a read error the bytes received so far are still parsed.
        if (got <= 0) break;
        n += static_cast<size_t>(got);
    }
    ::close(fd);
    data.resize(n);
    parse_config_text(data);
    for (const ConfigEntry &row : g_config_table) {
        if (row_empty(row)) break;
        CFG_LOGD("%s section:%d key:%s value:%s", "trelk_config_init", row.section, row.key,
                 config_loggable_value(row.key, row.value));
    }
}

namespace {

// Returns the number of characters copied, without the NUL. A result of 0 can mean a missing key
// or an empty value; out is left untouched in the first case and set to "" in the second. The
// first matching row decides, even if its value is empty.
uint32_t read_row(const char *function, uint8_t section, const char *needle, bool exact, char *out,
                  uint32_t size) {
    if (needle == nullptr || out == nullptr || size == 0) return 0;
    // Locked as well, so a reader never sees half of a replaced value.
    std::lock_guard<std::mutex> lock(g_config_mutex);
    for (const ConfigEntry &row : g_config_table) {
        if (row_empty(row)) break;
        if (row.section != section) continue;
        // Without exact, the needle "name" fits both "lastname" and "localname", and the lower row
        // wins.
        if (exact ? std::strcmp(row.key, needle) != 0 : std::strstr(row.key, needle) == nullptr) continue;
        size_t n = std::strlen(row.value);
        // A value too long for the buffer is cut: "hello" with size 4 gives "hel" and returns 3.
        if (n > size - 1) n = size - 1;
        std::memcpy(out, row.value, n);
        out[n] = '\0';
        // Masking goes by the stored key, as the needle may be just a part of "passkey".
        CFG_LOGD("%s section:%d key:%s value:%s", function, section, row.key,
                 config_loggable_value(row.key, out));
        return static_cast<uint32_t>(n);
    }
    CFG_LOGE("%s error: key:%s not found", function, needle);
    return 0;
}

}  // namespace

extern "C" uint32_t trelk_config_read(uint8_t section, const char *needle, char *out, uint32_t size) {
    return read_row("trelk_config_read", section, needle, false, out, size);
}

extern "C" uint32_t trelk_config_read_key(uint8_t section, const char *key, char *out, uint32_t size) {
    return read_row("trelk_config_read_key", section, key, true, out, size);
}

extern "C" int trelk_config_write(uint8_t section, const char *key, const char *value) {
    if (key == nullptr || value == nullptr) {
        CFG_LOGE("%s error: key or value NULL", "trelk_config_write");
        return FALSE;
    }
    CFG_LOGD("%s section:%d key:%s value:%s", "trelk_config_write", section, key, config_loggable_value(key, value));
    // An empty key would mark the end of the table, and '=' or a line break in a key would split
    // the line differently on the next load.
    if (key[0] == '\0' || std::strpbrk(key, "=\r\n") != nullptr ||
        (section != CONFIG_SECTION_CONFIGURE && section != CONFIG_SECTION_PAIRLIST)) {
        CFG_LOGE("%s error: key:%s invalid", "trelk_config_write", key);
        return FALSE;
    }
    // The value is cut and cleaned before the comparison below, so an overlong value written twice
    // equals its stored form and causes no second rewrite.
    ConfigEntry wanted{};
    copy_cut(wanted.key, key);
    copy_cut(wanted.value, value);
    blank_line_breaks(wanted.value);

    std::lock_guard<std::mutex> lock(g_config_mutex);
    for (ConfigEntry &row : g_config_table) {
        // Reached only after all used rows have been compared, so the key is new and this row
        // directly follows the last used one.
        if (row_empty(row)) {
            row = wanted;
            row.section = section;
            rewrite_config_file_locked();
            return TRUE;
        }
        if (std::strcmp(row.key, wanted.key) != 0) continue;
        if (std::strcmp(row.value, wanted.value) == 0) {
            CFG_LOGD("%s same key and value", "trelk_config_write");
            return TRUE;
        }
        std::memcpy(row.value, wanted.value, sizeof row.value);
        row.section = section;
        rewrite_config_file_locked();
        return TRUE;
    }
    // A full table refuses new keys only; existing ones can still be changed.
    CFG_LOGE("%s error: table full, key:%s dropped", "trelk_config_write", key);
    return FALSE;
}

// The default covers a missing or empty value, not bad text: "abc" gives 0. The key is looked up
// as a substring, as in trelk_config_read().
extern "C" uint32_t trelk_config_read_int(uint8_t section, const char *key, uint32_t default_value) {
    if (key == nullptr) return default_value;
    char buf[64];
    if (trelk_config_read(section, key, buf, sizeof buf) == 0) return default_value;
    return static_cast<uint32_t>(std::atoi(buf));
}

extern "C" int trelk_config_write_int(uint8_t section, const char *key, int32_t value) {
    char buf[16];
    // Negative numbers are stored as "0". The largest value, 2147483647, has 10 digits and fits
    // the buffer.
    std::snprintf(buf, sizeof buf, "%d", value < 0 ? 0 : value);
    return trelk_config_write(section, key, buf);
}

extern "C" int update_config_file(void) {
    std::lock_guard<std::mutex> lock(g_config_mutex);
    // The helper relies on the lock taken here and must not lock again, since std::mutex is not
    // recursive.
    return rewrite_config_file_locked() ? TRUE : FALSE;
}
