/*
 * Treats the numbered rows "nameN" and "addrN" as a list of paired devices, and offers lookups by
 * index or address and a swap to the front. The list length is a separate setting,
 * "pairlisttotal", which the code here reads but does not change. Each row access locks the table
 * on its own, so a function that touches several rows is not one atomic step.
 */
#include "config_pair_list.h"

#include <cstdio>
#include <cstring>

#include "config_file.h"
#include "config_items.h"
#include "config_log.h"
#include "config_text_codec.h"

namespace {

constexpr uint8_t S2 = CONFIG_SECTION_PAIRLIST;

int32_t pair_count() {
    // A missing count reads as 0, which makes the lookups that depend on it fail.
    return static_cast<int32_t>(trelk_config_read_int(CONFIG_SECTION_CONFIGURE, "pairlisttotal", 0));
}

// Builds a key such as "addr3" and returns the length read, so 0 stands for a missing as well as
// an empty field.
uint32_t read_entry_field(const char *field, int32_t index, char *out, uint32_t size) {
    char key[16];
    std::snprintf(key, sizeof key, "%s%d", field, index);
    return trelk_config_read(S2, key, out, size);
}

bool write_entry_field(const char *field, int32_t index, const char *value) {
    char key[16];
    std::snprintf(key, sizeof key, "%s%d", field, index);
    return trelk_config_write(S2, key, value) == TRUE;
}

}  // namespace

extern "C" int get_addr_by_index(int32_t index, BdAddr *out) {
    if (out == nullptr || index < 0 || index >= pair_count()) return FALSE;
    char text[24];
    if (read_entry_field("addr", index, text, sizeof text) == 0) return FALSE;
    return str_to_addr(out, text);
}

extern "C" int get_name_addr_by_index(int32_t index, char *name, char *addr_text) {
    // The buffers must hold PAIR_NAME_OUT_SIZE and PAIR_ADDR_OUT_SIZE bytes. If only the address
    // is missing, name has already been filled when FALSE is returned.
    if (name == nullptr || addr_text == nullptr || index < 0 || index >= pair_count()) return FALSE;
    if (read_entry_field("name", index, name, PAIR_NAME_OUT_SIZE) == 0) return FALSE;
    return read_entry_field("addr", index, addr_text, PAIR_ADDR_OUT_SIZE) != 0 ? TRUE : FALSE;
}

extern "C" int write_name_addr_to_index(int32_t index, const char *addr_text, const char *name) {
    // "name10" would also answer lookups of "name1": keep to the nine entries.
    if (index < 0 || index >= CONFIG_PAIR_MAX || addr_text == nullptr || name == nullptr) {
        CFG_LOGE("%s error: index %d or text invalid", "write_name_addr_to_index", index);
        return FALSE;
    }
    bool ok = write_entry_field("name", index, name);
    // The write stands before "&& ok" so that the address is still stored when the name failed.
    ok = write_entry_field("addr", index, addr_text) && ok;
    return ok ? TRUE : FALSE;
}

extern "C" int32_t get_index_by_addr(const BdAddr *addr) {
    char want[13];
    if (!addr_to_str(want, addr)) return -1;
    int32_t count = pair_count();
    for (int32_t i = 0; i < count && i < CONFIG_PAIR_MAX; ++i) {
        char stored[24];
        // Compares the 12 address characters, with upper and lower case distinct. If an address is
        // stored twice, the lowest index wins.
        if (read_entry_field("addr", i, stored, sizeof stored) != 0 && std::strncmp(stored, want, 12) == 0) return i;
    }
    return -1;
}

extern "C" int get_name_by_addr(const BdAddr *addr, char *name) {
    if (name == nullptr) return FALSE;
    int32_t index = get_index_by_addr(addr);
    if (index < 0) return FALSE;
    // No size is passed in, so the caller's buffer must hold 101 bytes.
    return read_entry_field("name", index, name, CONFIG_TEXT_MAX + 1) != 0 ? TRUE : FALSE;
}

extern "C" int move_addr_to_first(uint32_t lap, uint32_t uap_nap) {
    BdAddr addr{};
    addr.lap = lap & 0xFFFFFFu;
    // The low byte carries the UAP and the upper half the NAP: 0x12340056 gives 0x56 and 0x1234.
    addr.uap = static_cast<uint8_t>(uap_nap & 0xFF);
    addr.nap = static_cast<uint16_t>(uap_nap >> 16);
    if (addr.lap == 0 && addr.uap == 0 && addr.nap == 0) return FALSE;
    int32_t index = get_index_by_addr(&addr);
    // Index 0 is already first and -1 means not listed; both count as success and change nothing.
    if (index <= 0) return TRUE;
    // All four texts are read before the first write, since the writes overwrite their sources.
    // The two entries trade places and the rest stay put: A, B, C with index 2 becomes C, B, A. A
    // missing field stays "" and is written that way.
    char first_name[CONFIG_TEXT_MAX + 1] = {0}, first_addr[CONFIG_TEXT_MAX + 1] = {0};
    char name[CONFIG_TEXT_MAX + 1] = {0}, text[CONFIG_TEXT_MAX + 1] = {0};
    read_entry_field("name", 0, first_name, sizeof first_name);
    read_entry_field("addr", 0, first_addr, sizeof first_addr);
    read_entry_field("name", index, name, sizeof name);
    read_entry_field("addr", index, text, sizeof text);
    write_entry_field("name", 0, name);
    write_entry_field("addr", 0, text);
    write_entry_field("name", index, first_name);
    write_entry_field("addr", index, first_addr);
    return TRUE;
}

extern "C" int write_last_obd_addr_to_config(const char *addr_text) {
    if (addr_text == nullptr) return FALSE;
    return trelk_config_write(CONFIG_SECTION_CONFIGURE, "obdaddr", addr_text);
}

extern "C" int is_obd_name(const char *name) {
    static constexpr const char *kObdNames[] = {"OBDII", "V-LINK", "ASH-4C-BT", "BT_F1"};
    if (name == nullptr) return FALSE;
    for (const char *marker : kObdNames) {
        // A marker may stand anywhere in the name, but case matters: "My OBDII" matches and
        // "obdii" does not.
        if (std::strstr(name, marker) != nullptr) return TRUE;
    }
    return FALSE;
}
