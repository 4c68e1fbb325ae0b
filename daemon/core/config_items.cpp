/*
 * Converts numbered configuration items between the caller's typed buffers and the text rows of
 * the ini table. The two public functions check the arguments and switch on the item, and each
 * case fixes the key and the type that the untyped pointer must point to. Helpers do the parsing
 * and formatting and turn the table's results into CONFIG_ITEM_OK or CONFIG_ITEM_FAIL. Writes go
 * through the table's write functions, so a changed value also triggers a rewrite of the file.
 */
#include "config_items.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config_file.h"
#include "config_log.h"
#include "config_text_codec.h"
#include "scheduler.h"
#include "service_api.h"

namespace {

constexpr uint8_t S1 = CONFIG_SECTION_CONFIGURE;
constexpr uint8_t S2 = CONFIG_SECTION_PAIRLIST;

// A number under a [CONFIGURE] key; false when the key is missing or empty.
bool read_number(const char *key, uint32_t *value) {
    char buf[64];
    if (trelk_config_read(S1, key, buf, sizeof buf) == 0) return false;
    *value = static_cast<uint32_t>(std::atoi(buf));
    return true;
}

// Needs room for four bytes and leaves out untouched on failure. With zero_is_missing a stored "0"
// fails like an absent key, which is how the baud rate is read.
uint8_t read_u32_item(const char *key, void *out, uint32_t size, bool zero_is_missing) {
    uint32_t v = 0;
    if (size < sizeof(uint32_t) || !read_number(key, &v) || (zero_is_missing && v == 0)) return CONFIG_ITEM_FAIL;
    std::memcpy(out, &v, sizeof v);
    return CONFIG_ITEM_OK;
}

// "NAP:UAP:LAP", split from the right as the stored text may carry leading zeros in any part.
uint8_t read_last_addr(BdAddr *out, uint32_t size) {
    if (size < sizeof(BdAddr)) return CONFIG_ITEM_FAIL;
    char buf[48] = {0};
    // The result is not checked here: a missing key leaves the zeroed buffer empty, and the length
    // test below rejects it.
    trelk_config_read(S1, "lastaddr", buf, sizeof buf);
    CFG_LOGD("%s e_lastdev_addr: %s", "trelk_read_configure", buf);
    size_t n = std::strlen(buf);
    // Four, two and six hex digits plus two colons make 14, the form write_last_addr() produces.
    if (n != 14) {
        CFG_LOGE("%s error: badaddr:%s len=%d", "trelk_read_configure", buf, static_cast<int>(n));
        return CONFIG_ITEM_FAIL;
    }
    // Each part is cut off with a NUL so that the next search finds the colon before it.
    // "1234:56:789ABC" gives lap "789ABC", then uap "56", and leaves "1234" in buf for nap.
    char *lap = std::strrchr(buf, ':');
    if (lap == nullptr) {
        CFG_LOGE("%s error: badaddr:%s no ':'", "trelk_read_configure", buf);
        return CONFIG_ITEM_FAIL;
    }
    *lap++ = '\0';
    char *uap = std::strrchr(buf, ':');
    if (uap == nullptr) {
        CFG_LOGE("%s error: badaddr:%s no ':'", "trelk_read_configure", buf);
        return CONFIG_ITEM_FAIL;
    }
    *uap++ = '\0';
    out->lap = static_cast<uint32_t>(std::strtoul(lap, nullptr, 16)) & 0xFFFFFFu;
    out->uap = static_cast<uint8_t>(std::strtoul(uap, nullptr, 16));
    out->nap = static_cast<uint16_t>(std::strtoul(buf, nullptr, 16));
    return CONFIG_ITEM_OK;
}

// The entry is input and output at once: the caller sets index and, if the name is wanted, points
// name at CONFIG_PAIR_NAME_SIZE bytes. A null name skips that lookup and reads the address alone.
uint8_t read_pair_entry(PairEntry *entry, uint32_t size) {
    if (size < sizeof(PairEntry)) return CONFIG_ITEM_FAIL;
    // The index has to be below both the fixed limit and the current list count, so at most 0 to 8
    // pass and the key ends in one digit.
    if (entry->index >= CONFIG_PAIR_MAX || entry->index >= pbap_getPairListCount()) return CONFIG_ITEM_FAIL;
    char key[16];
    if (entry->name != nullptr) {
        std::snprintf(key, sizeof key, "name%d", entry->index);
        if (trelk_config_read(S2, key, entry->name, CONFIG_PAIR_NAME_SIZE) == 0) return CONFIG_ITEM_FAIL;
    }
    char addr[24];
    std::snprintf(key, sizeof key, "addr%d", entry->index);
    // An entry cleared by write_pair_entry() holds an empty address, which reads as 0 characters
    // and fails here.
    if (trelk_config_read(S2, key, addr, sizeof addr) == 0) return CONFIG_ITEM_FAIL;
    return str_to_addr(&entry->addr, addr) ? CONFIG_ITEM_OK : CONFIG_ITEM_FAIL;
}

// Text item read into a buffer of 20: copied only when shorter than size.
uint8_t read_short_text(const char *key, uint32_t min_len, void *out, uint32_t size) {
    char buf[20];
    uint32_t n = trelk_config_read(S1, key, buf, sizeof buf);
    // A text that does not fit is refused, not cut: "1234" needs a size of at least 5, as its NUL
    // is copied too.
    if (n == 0 || n < min_len || n >= size) return CONFIG_ITEM_FAIL;
    std::memcpy(out, buf, n + 1);
    return CONFIG_ITEM_OK;
}

// The input needs no NUL within length, because strnlen() stops at whichever comes first. With
// length 30 and cap 24 at most 24 characters are stored, and a negative length stores an empty
// text. The cap must stay at or below 24 to leave room for the NUL in buf.
uint8_t write_text(const char *key, const void *in, int32_t length, int32_t cap) {
    char buf[25] = {0};
    int32_t n = length < 0 ? 0 : length;
    if (n > cap) n = cap;
    n = static_cast<int32_t>(strnlen(static_cast<const char *>(in), static_cast<size_t>(n)));
    std::memcpy(buf, in, static_cast<size_t>(n));
    buf[n] = '\0';
    return trelk_config_write(S1, key, buf) ? CONFIG_ITEM_OK : CONFIG_ITEM_FAIL;
}

uint8_t write_last_addr(const BdAddr *addr) {
    char text[24];
    // The fixed widths keep the text at 14 characters, which read_last_addr() insists on. Without
    // the mask, a lap above 24 bits would print more than six digits and could not be read back.
    std::snprintf(text, sizeof text, "%04X:%02X:%06lX", addr->nap, addr->uap,
                  static_cast<unsigned long>(addr->lap & 0xFFFFFFu));
    CFG_LOGD("%s e_lastdev_addr: %s", "trelk_write_configure", text);
    BdAddr stored{};
    // Numbers are compared, not texts, so a stored address in lower case also counts as equal. If
    // nothing valid is stored, the read fails and the new address is written.
    if (read_last_addr(&stored, sizeof stored) == CONFIG_ITEM_OK && stored.lap == (addr->lap & 0xFFFFFFu) &&
        stored.uap == addr->uap && stored.nap == addr->nap) {
        CFG_LOGE("%s error: e_lastdev_addr: because Cur connect Addr is The last addr, so return",
                 "trelk_write_configure");
        return CONFIG_ITEM_OK;
    }
    return trelk_config_write(S1, "lastaddr", text) ? CONFIG_ITEM_OK : CONFIG_ITEM_FAIL;
}

uint8_t write_pair_entry(const PairEntry *entry) {
    if (entry->index >= CONFIG_PAIR_MAX) return CONFIG_ITEM_FAIL;
    char addr_key[16], name_key[16];
    std::snprintf(addr_key, sizeof addr_key, "addr%d", entry->index);
    std::snprintf(name_key, sizeof name_key, "name%d", entry->index);
    const BdAddr &a = entry->addr;
    // A zero address clears the entry: both values become empty while their rows stay in the
    // table. The name is not needed for this, so it is checked only afterwards.
    if (a.lap == 0 && a.uap == 0 && a.nap == 0) {
        bool ok = trelk_config_write(S2, addr_key, "") && trelk_config_write(S2, name_key, "");
        return ok ? CONFIG_ITEM_OK : CONFIG_ITEM_FAIL;
    }
    if (entry->name == nullptr) return CONFIG_ITEM_FAIL;
    char addr[16], name[41];
    addr_to_str(addr, &a);
    // The stored name is cut to 40 characters by the size of the buffer.
    std::snprintf(name, sizeof name, "%s", entry->name);
    bool ok = trelk_config_write(S2, addr_key, addr) && trelk_config_write(S2, name_key, name);
    return ok ? CONFIG_ITEM_OK : CONFIG_ITEM_FAIL;
}

// Takes a single byte from the caller, although autoanswer and pairlisttotal are read back as four
// bytes. Callers need different buffer types for the two directions.
uint8_t write_byte(const char *key, const void *in) {
    return trelk_config_write_int(S1, key, *static_cast<const uint8_t *>(in)) ? CONFIG_ITEM_OK : CONFIG_ITEM_FAIL;
}

uint8_t write_u32(const char *key, const void *in) {
    uint32_t v;
    std::memcpy(&v, in, sizeof v);
    // Values above 2147483647 turn negative in this cast, and trelk_config_write_int() then stores
    // "0".
    return trelk_config_write_int(S1, key, static_cast<int32_t>(v)) ? CONFIG_ITEM_OK : CONFIG_ITEM_FAIL;
}

}  // namespace

extern "C" uint8_t trelk_read_configure(ConfigItem item, void *out, uint32_t size) {
    // Unknown items and the last device name report success without touching out, even if out is
    // null.
    if (item < e_lastdev_addr || item > e_parity || item == e_lastdev_name) return CONFIG_ITEM_OK;
    if (out == nullptr || size == 0) {
        CFG_LOGE("%s error: item %d out==NULL or size 0", "trelk_read_configure", item);
        return CONFIG_ITEM_FAIL;
    }
    switch (item) {
    case e_lastdev_addr:
        return read_last_addr(static_cast<BdAddr *>(out), size);
    case e_passkey:
        return read_short_text("passkey", 1, out, size);
    case e_com:
        return read_short_text("com", 4, out, size);
    case e_baudrate:
        return read_u32_item("baudrate", out, size, true);
    case e_localname:
        // Unlike the passkey, a long local name is cut to size and still succeeds.
        return trelk_config_read(S1, "localname", static_cast<char *>(out), size) ? CONFIG_ITEM_OK
                                                                                  : CONFIG_ITEM_FAIL;
    case e_autoconnect:
        return read_u32_item("autoconnect", out, size, false);
    case e_autoanswer: {
        if (size < sizeof(uint32_t)) return CONFIG_ITEM_FAIL;
        uint8_t r = read_u32_item("autoanswer", out, size, false);
        // This item leaves a defined 0 in out even when the read fails. The size test above comes
        // first so that four bytes can be cleared.
        if (r != CONFIG_ITEM_OK) std::memset(out, 0, sizeof(uint32_t));
        return r;
    }
    case e_pairlist:
        return read_pair_entry(static_cast<PairEntry *>(out), size);
    case e_pairlisttotal:
        return read_u32_item("pairlisttotal", out, size, false);
    case e_parity: {
        uint32_t v = 0;
        // A stored 255 is reported as a failure, just like a missing value.
        if (!read_number("parity", &v) || v == 255) return CONFIG_ITEM_FAIL;
        *static_cast<uint8_t *>(out) = static_cast<uint8_t>(v);
        return CONFIG_ITEM_OK;
    }
    default:
        return CONFIG_ITEM_OK;
    }
}

// Only the passkey and com items use length. The two device names must end in a NUL, and for the
// other items in must point to a complete value of the type its case reads.
extern "C" uint8_t trelk_write_configure(ConfigItem item, const void *in, int32_t length) {
    if (item < e_lastdev_addr || item > e_parity) return CONFIG_ITEM_OK;
    if (in == nullptr) {
        CFG_LOGE("%s error: item %d in==NULL", "trelk_write_configure", item);
        return CONFIG_ITEM_FAIL;
    }
    switch (item) {
    case e_lastdev_addr:
        return write_last_addr(static_cast<const BdAddr *>(in));
    case e_lastdev_name:
        return trelk_config_write(S1, "lastname", static_cast<const char *>(in)) ? CONFIG_ITEM_OK : CONFIG_ITEM_FAIL;
    case e_localname:
        return trelk_config_write(S1, "localname", static_cast<const char *>(in)) ? CONFIG_ITEM_OK : CONFIG_ITEM_FAIL;
    case e_passkey:
        return write_text("passkey", in, length, 24);
    case e_com:
        return write_text("com", in, length, 24);
    case e_baudrate:
        return write_u32("baudrate", in);
    case e_autoconnect:
        return write_u32("autoconnect", in);
    case e_autoanswer:
        return write_byte("autoanswer", in);
    case e_pairlisttotal:
        return write_byte("pairlisttotal", in);
    case e_parity:
        return write_byte("parity", in);
    case e_pairlist:
        return write_pair_entry(static_cast<const PairEntry *>(in));
    default:
        return CONFIG_ITEM_OK;
    }
}
