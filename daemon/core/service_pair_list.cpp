// The pair list of the service API: entries of the configuration, at most
// nine, OBD adapters sharing one.
#include <stdio.h>
#include <string.h>

#include <string>

#include <platform/root_path.h>

#include "trelk_log.h"

#include "config.h"
#include "hfp_api.h"
#include "hu_events.h"
#include "sc_app.h"
#include "service_api.h"

namespace {

const char kScDbPath[] = "/data/kvt/sc_db.db";

// The format must take a string, an int, two unsigned values and an unsigned long, in that order,
// as the compiler cannot check it here.
void log_entry_addr(const char *fmt, int32_t index, const BdAddr &a) {
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, fmt, "pbap_deletePairIndex", static_cast<int>(index),
                        static_cast<unsigned>(a.nap), static_cast<unsigned>(a.uap), static_cast<unsigned long>(a.lap));
}

// Changes the instance's copy and the stored total together; setting one alone would make
// pbap_getPairListCount depend on whether an instance exists.
void write_count(uint32_t count) {
    if (g_PbapInst != nullptr) g_PbapInst->pair_count = count;
    trelk_write_configure(e_pairlisttotal, &count, sizeof count);
}

// Stores the raw bytes of the structure, so its layout is part of the stored format.
void write_last_device(const BdAddr &addr) { trelk_write_configure(e_lastdev_addr, &addr, sizeof addr); }

bool read_entry(int32_t index, char name[PAIR_NAME_OUT_SIZE], char addr[PAIR_ADDR_OUT_SIZE]) {
    return get_name_addr_by_index(index, name, addr) != 0;
}

}  // namespace

// The instance's copy comes first; the configuration is read when there is no instance, and a
// failed read counts as an empty list.
extern "C" uint32_t pbap_getPairListCount(void) {
    if (g_PbapInst != nullptr) return g_PbapInst->pair_count;
    uint32_t count = 0;
    if (trelk_read_configure(e_pairlisttotal, &count, sizeof count) != CONFIG_ITEM_OK) count = 0;
    __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s Because g_PbapInst == NULL, so pairlistcount(%d) form bt_conf",
                        "pbap_getPairListCount", static_cast<int>(count));
    return count;
}

extern "C" void pbap_getPairList(void) {
    uint32_t count = pbap_getPairListCount();
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s PairListCount[%d]", "pbap_getPairList",
                        static_cast<int>(count));
    if (test_mode_flag != 0) {
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s because Cur is Test Mode, so return", "pbap_getPairList");
        return;
    }
    // The second bound holds even if the stored total is larger than the list can be.
    for (uint32_t i = 0; i < count && i < CONFIG_PAIR_MAX; ++i) {
        char name[PAIR_NAME_OUT_SIZE] = "";
        char addr[PAIR_ADDR_OUT_SIZE] = "";
        // A skipped entry leaves a gap in the numbers sent: if the second of three cannot be read,
        // records 1 and 3 go out.
        if (!read_entry(static_cast<int32_t>(i), name, addr)) continue;
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s PairList[%d] : addr[%s] name[%s]", "pbap_getPairList",
                            static_cast<int>(i), addr, name);
        BdAddr a{};
        str_to_addr(&a, addr);
        // The upper address part is packed with nap above bit 16 and uap in the low byte: nap
        // 0x1234 and uap 0x56 give 0x12340056.
        int32_t cod = get_remote_device_cod_fromfile(a.lap, (static_cast<uint32_t>(a.nap) << 16) | a.uap);
        send_pair_record(static_cast<int>(i) + 1, cod_to_device_type(static_cast<uint32_t>(cod)), name, addr);
    }
}

// Tries the cases in a fixed order: reuse the shared OBD entry, stop at an address already listed,
// make room in a full list, then append. Without an instance nothing is stored.
extern "C" void pbap_addPairList(const PairEntry *entry, uint8_t obdFlag) {
    if (entry == nullptr || g_PbapInst == nullptr) return;
    char name[PBAP_NAME_BYTES] = "";
    snprintf(name, sizeof name, "%s", entry->name != nullptr ? entry->name : "");
    // Twelve hex digits, four for nap, two for uap and six for lap, plus the terminator.
    char addr_text[13];
    addr_to_str(addr_text, &entry->addr);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s name %s addr %04X%02X%06lX obdFlag(%d)\n", "pbap_addPairList",
                        name, static_cast<unsigned>(entry->addr.nap), static_cast<unsigned>(entry->addr.uap),
                        static_cast<unsigned long>(entry->addr.lap), static_cast<int>(obdFlag));
    int32_t count = static_cast<int32_t>(g_PbapInst->pair_count);
    char old_name[PAIR_NAME_OUT_SIZE];
    char old_addr[PAIR_ADDR_OUT_SIZE];
    if (obdFlag != 0) {
        // OBD adapters share one entry.
        for (int32_t i = 0; i < count; ++i) {
            if (!read_entry(i, old_name, old_addr)) continue;
            __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s obd CurrentNum = %d name %s", "pbap_addPairList",
                                static_cast<int>(i), old_name);
            if (strstr(old_name, "OBDII") != nullptr) {
                // The new adapter's address replaces the old one in place, so the total stays as
                // it is.
                write_name_addr_to_index(i, addr_text, "OBDII");
                return;
            }
        }
        // The fixed name is what the search above looks for, so the next adapter finds this entry.
        snprintf(name, sizeof name, "%s", "OBDII");
    }
    for (int32_t i = 0; i < count; ++i) {
        BdAddr a{};
        if (get_addr_by_index(i, &a) && cmnBdAddrEq(&a, &entry->addr)) {
            __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s the same addr in List", "pbap_addPairList");
            return;
        }
    }
    if (count >= CONFIG_PAIR_MAX) {
        // New entries go to the end, so index 0 is the oldest. In a full list of nine, the rest
        // move down to 0 to 7 and the new device takes index 8.
        pbap_deletePairIndex(0);
        // Read again because the deletion may have lowered the total by one, reset it to 0 after a
        // failed move, or left it unchanged.
        count = static_cast<int32_t>(g_PbapInst->pair_count);
    }
    // The total rises after the entry is written, so a failed write does not make an unwritten
    // slot count.
    if (write_name_addr_to_index(count, addr_text, name)) write_count(static_cast<uint32_t>(count) + 1);
}

// Returns 1 when the entry is gone and 0 on failure. Later entries move down by one, so indexes a
// caller kept from before no longer fit.
extern "C" int pbap_deletePairIndex(int32_t index) {
    if (g_PbapInst == nullptr) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: g_PbapInst==NULL\n", "pbap_deletePairIndex");
        return 0;
    }
    int32_t count = static_cast<int32_t>(g_PbapInst->pair_count);
    if (index < 0 || index >= count) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: index:%d invalid\n", "pbap_deletePairIndex",
                            static_cast<int>(index));
        return 0;
    }
    BdAddr gone{};
    if (!get_addr_by_index(index, &gone)) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: get_addr_by_index error\n", "pbap_deletePairIndex");
        return 0;
    }
    log_entry_addr("%s index %d addr %04X%02X%06lX\n", index, gone);
    // Unpaired before the entries move, so this device loses its pairing even if a move fails.
    unpairBt(&gone);
    // Deleting index 1 of 4 copies entry 2 to 1 and 3 to 2; the old entry 3 stays stored but lies
    // beyond the new total of 3.
    for (int32_t i = index + 1; i < count; ++i) {
        __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s i = %d Count = %d\n", "pbap_deletePairIndex",
                            static_cast<int>(i), static_cast<int>(count));
        char name[PAIR_NAME_OUT_SIZE];
        char addr[PAIR_ADDR_OUT_SIZE];
        if (!read_entry(i, name, addr) || !write_name_addr_to_index(i - 1, addr, name)) {
            __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: error happend,reset count to 0\n",
                                "pbap_deletePairIndex");
            // A move that fails midway can leave a device listed twice or in the wrong place, so
            // the whole list is given up instead of counted on.
            write_count(0);
            write_last_device(BdAddr{});
            return 0;
        }
    }
    write_count(static_cast<uint32_t>(count - 1));
    BdAddr first{};
    // The last device becomes the new first entry, or the zero address when the list is now empty.
    if (count - 1 > 0) get_addr_by_index(0, &first);
    write_last_device(first);
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s repair pairlisttotal is %d OK\n", "pbap_deletePairIndex",
                        static_cast<int>(count - 1));
    return 1;
}

// Does its work without an instance as well, but then returns 0. The entries are not erased; the
// total of 0 takes them out of use.
extern "C" int pbap_deleteAllPairList(void) {
    uint32_t count = pbap_getPairListCount();
    for (uint32_t i = 0; i < count && i < CONFIG_PAIR_MAX; ++i) {
        BdAddr a{};
        // Must come before the total is reset, since the loop takes the addresses from the entries
        // still listed.
        if (get_addr_by_index(static_cast<int32_t>(i), &a)) unpairBt(&a);
    }
    write_count(0);
    write_last_device(BdAddr{});
    std::string path = root_path(kScDbPath);
    // The result is not checked, so a file that does not exist changes nothing for the caller.
    remove(path.c_str());
    return g_PbapInst != nullptr ? 1 : 0;
}

extern "C" int curAddrIsPair(const BdAddr *addr) {
    // Without an instance the answer is no, even if the configuration holds entries.
    if (g_PbapInst == nullptr || addr == nullptr) return FALSE;
    for (int32_t i = 0; i < static_cast<int32_t>(g_PbapInst->pair_count); ++i) {
        BdAddr a{};
        if (get_addr_by_index(i, &a) && cmnBdAddrEq(&a, addr)) {
            __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s the same addr in List", "curAddrIsPair");
            return TRUE;
        }
    }
    __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s the addr isn't in List", "curAddrIsPair");
    return FALSE;
}

