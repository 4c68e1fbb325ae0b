/*
 * Tests the typed layer over the ini rows: numbered items read and written by trelk_read_configure
 * and trelk_write_configure, and the list of paired devices kept as numbered name and addr rows.
 * Item calls return 1 for success and 255 for failure, and the caller passes a buffer with its
 * size. Reads start from ini text and writes are checked through the raw rows, so both directions
 * are held against the file format.
 */
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "config_fixture_test.h"

namespace {

// Reads an item into a zeroed buffer and renders what came out.
std::string read_item(ConfigItem item, uint8_t* result, uint32_t size = 64) {
    // One buffer serves the different item types. It is zeroed first, so a failed read shows as 0,
    // empty text or a zero address; size may be set smaller than the buffer to test the limit.
    union {
        BdAddr addr;
        uint32_t u32;
        uint8_t u8;
        char text[64];
    } out;
    std::memset(&out, 0, sizeof out);
    *result = trelk_read_configure(item, &out, size);
    char buf[80];
    switch (item) {
    case e_lastdev_addr:
        std::snprintf(buf, sizeof buf, "%04X:%02X:%06X", out.addr.nap, out.addr.uap, out.addr.lap);
        return buf;
    case e_baudrate:
    case e_autoconnect:
    case e_autoanswer:
    case e_pairlisttotal:
        return std::to_string(out.u32);
    case e_parity:
        return std::to_string(out.u8);
    default:
        return out.text;
    }
}

}  // namespace

TEST_F(ConfigRoot, numbered_items_read_as_stored_or_fail_with_255) {
    // An address needs 4, 2 and 6 hex digits with colons between. 0022580A1B2C00 and
    // 002258:0A1B2CD have the right length of 14 but wrong colons, so length alone is not enough.
    // A 0 is refused for baudrate but valid for autoconnect, where a missing row fails. Parity 255
    // fails like a missing one. lastname succeeds without handing the name out, and items 0 and 12
    // succeed with no output.
    struct Case {
        const char* conf;
        ConfigItem item;
        uint8_t result;
        const char* out;
    } cases[] = {
        {"lastaddr=0022:58:0A1B2C", e_lastdev_addr, 1, "0022:58:0A1B2C"},
        {"lastaddr=0022:58:0A1B2", e_lastdev_addr, 255, "0000:00:000000"},
        {"lastaddr=0022:58:0A1B2CD", e_lastdev_addr, 255, "0000:00:000000"},
        {"lastaddr=0022580A1B2C00", e_lastdev_addr, 255, "0000:00:000000"},
        {"lastaddr=002258:0A1B2CD", e_lastdev_addr, 255, "0000:00:000000"},
        {"", e_lastdev_addr, 255, "0000:00:000000"},
        {"lastname=Phone", e_lastdev_name, 1, ""},
        {"passkey=1234", e_passkey, 1, "1234"},
        {"passkey=", e_passkey, 255, ""},
        {"com=/dev/ttyS1", e_com, 1, "/dev/ttyS1"},
        {"com=tty", e_com, 255, ""},
        {"baudrate=921600", e_baudrate, 1, "921600"},
        {"baudrate=0", e_baudrate, 255, "0"},
        {"", e_baudrate, 255, "0"},
        {"localname=Car", e_localname, 1, "Car"},
        {"localname=", e_localname, 255, ""},
        {"autoconnect=0", e_autoconnect, 1, "0"},
        {"", e_autoconnect, 255, "0"},
        {"autoanswer=9", e_autoanswer, 1, "9"},
        {"", e_autoanswer, 255, "0"},
        {"pairlisttotal=3", e_pairlisttotal, 1, "3"},
        {"", e_pairlisttotal, 255, "0"},
        {"parity=2", e_parity, 1, "2"},
        {"parity=255", e_parity, 255, "0"},
        {"", e_parity, 255, "0"},
        {"", static_cast<ConfigItem>(0), 1, ""},
        {"", static_cast<ConfigItem>(12), 1, ""},
    };
    for (const Case& c : cases) {
        load_ini(std::string("[CONFIGURE]\n") + c.conf + "\n");
        uint8_t result = 0;
        EXPECT_EQ(read_item(c.item, &result), c.out) << c.conf << " item " << c.item;
        EXPECT_EQ(result, c.result) << c.conf << " item " << c.item;
    }
}

TEST_F(ConfigRoot, numbered_item_reads_respect_output_size) {
    load_ini("[CONFIGURE]\npasskey=123456\ncom=/dev/ttyS1\nbaudrate=9600\nlocalname=LongCarName\n");
    uint8_t result;
    // Passkey and com need room for the whole text and its terminator: 123456 fails at 6 bytes and
    // fits at 7, and the ten characters of com fail at 10. localname is cut instead, so five bytes
    // give Long.
    EXPECT_EQ(read_item(e_passkey, &result, 6), "");
    EXPECT_EQ(result, 255);
    EXPECT_EQ(read_item(e_passkey, &result, 7), "123456");
    EXPECT_EQ(result, 1);
    EXPECT_EQ(read_item(e_com, &result, 10), "");
    EXPECT_EQ(result, 255);
    // A four-byte number does not go into two bytes, so the read fails and the value stays 0.
    EXPECT_EQ(read_item(e_baudrate, &result, 2), "0");
    EXPECT_EQ(result, 255);
    EXPECT_EQ(read_item(e_localname, &result, 5), "Long");
    EXPECT_EQ(trelk_read_configure(e_baudrate, nullptr, 4), 255);
    uint32_t v = 7;
    // Size 0 fails too, and the 7 shows that v is left alone.
    EXPECT_EQ(trelk_read_configure(e_baudrate, &v, 0), 255);
    EXPECT_EQ(v, 7u);
}

TEST_F(ConfigRoot, numbered_items_written_read_back) {
    BdAddr addr{0x0A1B2C, 0x58, 0x0022};
    uint32_t baud = 921600, autoconnect = 1;
    // These three items are written from one byte, baudrate and autoconnect from four.
    uint8_t answer = 9, total = 2, parity = 1;
    EXPECT_EQ(trelk_write_configure(e_lastdev_addr, &addr, sizeof addr), 1);
    EXPECT_EQ(trelk_write_configure(e_lastdev_name, "Pixel", 5), 1);
    // The 27 characters are cut to 24 and the write still succeeds, so the caller is not told.
    EXPECT_EQ(trelk_write_configure(e_passkey, "0000-too-long-for-a-passkey", 27), 1);
    EXPECT_EQ(trelk_write_configure(e_com, "/dev/ttyS1", 10), 1);
    EXPECT_EQ(trelk_write_configure(e_baudrate, &baud, 4), 1);
    EXPECT_EQ(trelk_write_configure(e_localname, "Car", 3), 1);
    EXPECT_EQ(trelk_write_configure(e_autoconnect, &autoconnect, 4), 1);
    EXPECT_EQ(trelk_write_configure(e_autoanswer, &answer, 1), 1);
    EXPECT_EQ(trelk_write_configure(e_pairlisttotal, &total, 1), 1);
    EXPECT_EQ(trelk_write_configure(e_parity, &parity, 1), 1);
    // An unknown item is accepted and adds no row, even with a null pointer.
    EXPECT_EQ(trelk_write_configure(static_cast<ConfigItem>(40), nullptr, 0), 1);
    EXPECT_EQ(trelk_write_configure(e_localname, nullptr, 0), 255);
    EXPECT_EQ(ini(),
              "[CONFIGURE]\nlastaddr=0022:58:0A1B2C\nlastname=Pixel\npasskey=0000-too-long-for-a-pass\n"
              "com=/dev/ttyS1\nbaudrate=921600\nlocalname=Car\nautoconnect=1\nautoanswer=9\n"
              "pairlisttotal=2\nparity=1\n");
    // The same last address again leaves the file alone.
    std::filesystem::remove(ini_path());
    EXPECT_EQ(trelk_write_configure(e_lastdev_addr, &addr, sizeof addr), 1);
    EXPECT_FALSE(std::filesystem::exists(ini_path()));
}

TEST_F(ConfigRoot, pair_entries_store_cut_names_and_clear_on_zero_address) {
    uint8_t total = 2;
    // Two entries are counted, which makes 0 and 1 the indexes in use.
    trelk_write_configure(e_pairlisttotal, &total, 1);
    std::string name45(45, 'n');
    // Index 1 picks the rows name1 and addr1. The entry just points at the name, which is cut from
    // 45 to 40 characters.
    PairEntry e{1, {0x0A1B2C, 0x58, 0x0022}, name45.data()};
    EXPECT_EQ(trelk_write_configure(e_pairlist, &e, sizeof e), 1);
    EXPECT_EQ(read2("name1"), std::string(40, 'n'));
    EXPECT_EQ(read2("addr1"), "0022580A1B2C");

    char name[CONFIG_PAIR_NAME_SIZE] = {0};
    PairEntry back{1, {}, name};
    EXPECT_EQ(trelk_read_configure(e_pairlist, &back, sizeof back), 1);
    EXPECT_EQ(back.addr.lap, 0x0A1B2Cu);
    EXPECT_EQ(back.addr.uap, 0x58);
    EXPECT_EQ(back.addr.nap, 0x0022);
    EXPECT_STREQ(name, std::string(40, 'n').c_str());

    PairEntry past{2, {}, nullptr};
    EXPECT_EQ(trelk_read_configure(e_pairlist, &past, sizeof past), 255);
    // A real address needs a name; without one the write is refused.
    PairEntry nameless{1, {1, 2, 3}, nullptr};
    EXPECT_EQ(trelk_write_configure(e_pairlist, &nameless, sizeof nameless), 255);

    // An all-zero address means clearing, and then no name is needed. Both rows stay with empty
    // values, and reading the entry fails from then on.
    PairEntry clear{1, {}, nullptr};
    EXPECT_EQ(trelk_write_configure(e_pairlist, &clear, sizeof clear), 1);
    EXPECT_EQ(trelk_read_configure(e_pairlist, &back, sizeof back), 255);
    EXPECT_NE(ini().find("addr1=\nname1=\n"), std::string::npos);
}

TEST_F(ConfigRoot, pair_list_lookups_and_move_to_first) {
    load_ini(fixture("full.ini"));
    BdAddr a{};
    // The fixture has two entries. The failed calls for 2 and -1 must leave the address of entry 1
    // in place, because get_index_by_addr looks for it afterwards.
    EXPECT_TRUE(get_addr_by_index(1, &a));
    EXPECT_EQ(a.nap, 0x0011);
    EXPECT_EQ(a.uap, 0x22);
    EXPECT_EQ(a.lap, 0x33AABBu);
    EXPECT_FALSE(get_addr_by_index(2, &a));
    EXPECT_FALSE(get_addr_by_index(-1, &a));
    EXPECT_EQ(get_index_by_addr(&a), 1);
    BdAddr unknown{1, 2, 3};
    EXPECT_EQ(get_index_by_addr(&unknown), -1);

    char name[PAIR_NAME_OUT_SIZE], text[PAIR_ADDR_OUT_SIZE];
    EXPECT_TRUE(get_name_addr_by_index(0, name, text));
    EXPECT_STREQ(name, "Pixel 7");
    EXPECT_STREQ(text, "0022580A1B2C");
    char found[CONFIG_TEXT_MAX + 1];
    EXPECT_TRUE(get_name_by_addr(&a, found));
    EXPECT_STREQ(found, "OBDII Reader");
    EXPECT_FALSE(get_name_by_addr(&unknown, found));

    EXPECT_FALSE(move_addr_to_first(0, 0));
    // The second argument packs nap and uap: 0x0011 << 16 | 0x22 = 0x00110022. Entry 1 moves to
    // place 0 and the old entry 0 slides to 1, name and address together. An address that is not
    // listed also gives true, while a zero one gives false.
    EXPECT_TRUE(move_addr_to_first(0x33AABB, 0x0011u << 16 | 0x22));
    EXPECT_EQ(read2("name0"), "OBDII Reader");
    EXPECT_EQ(read2("addr0"), "00112233AABB");
    EXPECT_EQ(read2("name1"), "Pixel 7");
    EXPECT_EQ(read2("addr1"), "0022580A1B2C");
    EXPECT_TRUE(move_addr_to_first(1, 2));  // absent

    EXPECT_TRUE(write_name_addr_to_index(2, "AABBCCDDEEFF", "Tablet"));
    EXPECT_EQ(read2("name2"), "Tablet");
    EXPECT_FALSE(write_name_addr_to_index(-1, "AABBCCDDEEFF", "x"));
    EXPECT_FALSE(write_name_addr_to_index(10, "AABBCCDDEEFF", "x"));
    EXPECT_FALSE(write_name_addr_to_index(3, nullptr, "x"));
    EXPECT_TRUE(write_last_obd_addr_to_config("00112233AABB"));
    EXPECT_EQ(read1("obdaddr"), "00112233AABB");
}

TEST(ConfigObdNames, known_adapters_are_recognised) {
    // The match is case-sensitive and accepts a marker inside a longer name, as in My V-LINK 2;
    // null counts as no match.
    struct Case {
        const char* name;
        int want;
    } cases[] = {
        {"OBDII", 1}, {"My V-LINK 2", 1}, {"ASH-4C-BT", 1}, {"BT_F1x", 1},
        {"obdii", 0}, {"Pixel", 0},        {"", 0},          {nullptr, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(is_obd_name(c.name), c.want) << (c.name ? c.name : "null");
}

// Every key the daemon reads, written together; each is read back the way the
// daemon reads it and must give its own row, whatever other key contains it.
TEST_F(ConfigRoot, every_key_reads_its_own_row_however_keys_overlap) {
    // These helpers return a reader that runs later, so item is captured by value and not by
    // reference.
    auto text_item = [](ConfigItem item) {
        return [item]() {
            char out[64] = {0};
            trelk_read_configure(item, out, sizeof out);
            return std::string(out);
        };
    };
    auto number_item = [](ConfigItem item) {
        return [item]() {
            uint32_t v = 0;
            trelk_read_configure(item, &v, sizeof v);
            return std::to_string(v);
        };
    };
    auto pair_entry = [](int index, bool name) {
        return [index, name]() {
            char n[256] = {0}, a[20] = {0};
            get_name_addr_by_index(index, n, a);
            return std::string(name ? n : a);
        };
    };
    // read runs after all rows are loaded, so each lookup has the other keys around it.
    struct Row {
        uint8_t section;
        std::string key, value;
        std::function<std::string()> read;
    };
    // The 19 settings and two rows per pair entry have to fit into the 40 rows of the table, or
    // the last ones would be dropped and their reads fail. has_hf, has_spp and has_pan hold the
    // opposite of their defaults, so a missed row shows.
    std::vector<Row> rows = {
        // Written first, so a lookup by containment finds it before "bdaddr".
        {1, "obdaddr", "AABBCCDDEEFF", [] { return std::string(); }},
        {1, "bdaddr", "0A1B2C3D4E5F",
         [] {
             // bdaddr is also part of obdaddr, so a plain containment lookup would return the
             // adapter's address here.
             BdAddr a{};
             trelk_read_local_bdaddr(&a);
             char t[13];
             addr_to_str(t, &a);
             return std::string(t);
         }},
        {1, "lastaddr", "0011:22:334455",
         [] {
             BdAddr a{};
             trelk_read_configure(e_lastdev_addr, &a, sizeof a);
             char t[16];
             std::snprintf(t, sizeof t, "%04X:%02X:%06X", a.nap, a.uap, a.lap);
             return std::string(t);
         }},
        {1, "lastname", "Last Phone", [] { return std::string("Last Phone"); }},  // written only
        {1, "passkey", "4321", text_item(e_passkey)},
        {1, "com", "ttyS3", text_item(e_com)},
        {1, "baudrate", "921600", number_item(e_baudrate)},
        {1, "localname", "Car Name", text_item(e_localname)},
        {1, "autoconnect", "3", number_item(e_autoconnect)},
        {1, "autoanswer", "4", number_item(e_autoanswer)},
        {1, "pairlisttotal", "9", number_item(e_pairlisttotal)},
        {1, "parity", "5", [] {
             uint8_t v = 0;
             trelk_read_configure(e_parity, &v, sizeof v);
             return std::to_string(v);
         }},
        {1, "micgain", "2", [] { return std::to_string(trelk_read_micgain()); }},
        {1, "spkgain", "3", [] { return std::to_string(trelk_read_spkgain()); }},
        {1, "has_hf", "0", [] { return std::to_string(get_has_profile(PROFILE_HF)); }},
        {1, "has_a2dp", "0", [] { return std::to_string(get_has_profile(PROFILE_A2DP)); }},
        {1, "has_spp", "0", [] { return std::to_string(get_has_profile(PROFILE_SPP)); }},
        {1, "has_hid", "1", [] { return std::to_string(get_has_profile(PROFILE_HID)); }},
        {1, "has_pan", "1", [] { return std::to_string(get_has_profile(PROFILE_PAN)); }},
    };
    for (int i = 0; i < CONFIG_PAIR_MAX; ++i) {
        char addr[13];
        std::snprintf(addr, sizeof addr, "00112233%04X", i);
        rows.push_back({2, "name" + std::to_string(i), "Phone " + std::to_string(i), pair_entry(i, true)});
        rows.push_back({2, "addr" + std::to_string(i), addr, pair_entry(i, false)});
    }
    std::string configure = "[CONFIGURE]\n", pairs = "[PAIRSTLIST]\n";
    // Appends to one of the two texts in list order, which keeps obdaddr ahead of bdaddr in the
    // file.
    for (const Row& r : rows) (r.section == 1 ? configure : pairs) += r.key + "=" + r.value + "\n";
    load_ini(configure + pairs);
    for (const Row& r : rows) {
        // Present only to mislead the bdaddr lookup; its reader returns an empty string.
        if (r.key == "obdaddr") continue;
        EXPECT_EQ(r.read(), r.value) << r.key;
    }
}
