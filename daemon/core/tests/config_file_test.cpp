/*
 * Checks the configuration store through its text file: rows enter by load_ini or
 * trelk_config_write, live in a table in memory, and are compared as keys and as the bytes of the
 * file. trelk_config_init plays the restart, dropping the table and loading the file again. Each
 * test has its own root, so it may delete the file or put a directory, link or fifo in its place.
 */
#include <sys/stat.h>

#include <functional>
#include <vector>

#include "config_fixture_test.h"

namespace {

// Gives each row its section number in front, so a=1 under [CONFIGURE] becomes 1:a=1. Lines ahead
// of the first header are dropped, as section is still 0.
std::string rows_of(const std::string& text) {
    std::string rows;
    uint8_t section = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line == "[CONFIGURE]") section = 1;
        else if (line == "[PAIRSTLIST]") section = 2;
        else if (section) rows += std::to_string(section) + ":" + line + "\n";
    }
    return rows;
}

}  // namespace

TEST_F(ConfigRoot, fixture_files_round_trip_row_by_row) {
    for (const char* name : {"full.ini", "configure_only.ini"}) {
        std::string original = fixture(name);
        load_ini(original);
        std::istringstream rows(rows_of(original));
        for (std::string row; std::getline(rows, row);) {
            uint8_t section = static_cast<uint8_t>(row[0] - '0');
            size_t eq = row.find('=');
            // In 1:a=1 the equals sign is at index 3, so the key starts at 2 and is 3 - 2 = 1
            // long.
            std::string key = row.substr(2, eq - 2);
            EXPECT_EQ(read(section, key.c_str()), row.substr(eq + 1)) << name << " " << key;
        }
        ASSERT_TRUE(update_config_file());
        EXPECT_EQ(ini(), original) << name;
    }
}

TEST_F(ConfigRoot, full_table_of_longest_rows_reads_back_after_restart) {
    for (int i = 0; i < CONFIG_TABLE_ROWS; ++i) {
        // Both texts are too long and get cut. The index stands in front, where it survives the
        // cut; the keys, then equally long, cannot contain one another, which matters as a lookup
        // accepts a containing key.
        std::string key = "k" + std::to_string(i) + std::string(CONFIG_TEXT_MAX, 'k');
        std::string value = std::to_string(i) + std::string(CONFIG_TEXT_MAX, 'v');
        ASSERT_TRUE(trelk_config_write(i % 2 ? CONFIG_SECTION_PAIRLIST : CONFIG_SECTION_CONFIGURE, key.c_str(),
                                       value.c_str()));
    }
    EXPECT_FALSE(trelk_config_write(CONFIG_SECTION_CONFIGURE, "one_more", "x"));
    trelk_config_init();
    for (int i = 0; i < CONFIG_TABLE_ROWS; ++i) {
        std::string key = ("k" + std::to_string(i) + std::string(CONFIG_TEXT_MAX, 'k')).substr(0, CONFIG_TEXT_MAX);
        std::string value = (std::to_string(i) + std::string(CONFIG_TEXT_MAX, 'v')).substr(0, CONFIG_TEXT_MAX);
        EXPECT_EQ(read(i % 2 ? CONFIG_SECTION_PAIRLIST : CONFIG_SECTION_CONFIGURE, key.c_str()), value) << i;
    }
    EXPECT_EQ(read1("one_more"), "");
}

TEST_F(ConfigRoot, line_breaks_in_a_value_never_make_keys_or_sections) {
    // CR and LF each become one space, hence the two spaces after Evil. The header text then stays
    // inside a value line and cannot open a section on reload.
    ASSERT_TRUE(trelk_config_write(1, "lastname", "Evil\r\n[PAIRSTLIST]\naddr0=112233445566\n"));
    ASSERT_TRUE(trelk_config_write(1, "localname", "Car[PAIRSTLIST]"));
    trelk_config_init();
    EXPECT_EQ(read1("lastname"), "Evil  [PAIRSTLIST] addr0=112233445566 ");
    EXPECT_EQ(read1("localname"), "Car[PAIRSTLIST]");
    EXPECT_EQ(read2("addr0"), "");
    EXPECT_EQ(ini(), "[CONFIGURE]\nlastname=Evil  [PAIRSTLIST] addr0=112233445566 \nlocalname=Car[PAIRSTLIST]\n");
    for (const char* key : {"", "a=b", "a\nb", "a\rb"}) EXPECT_FALSE(trelk_config_write(1, key, "v")) << key;
    EXPECT_FALSE(trelk_config_write(1, nullptr, "v"));
    EXPECT_FALSE(trelk_config_write(1, "k", nullptr));
    EXPECT_FALSE(trelk_config_write(0, "k", "v"));
}

TEST_F(ConfigRoot, pair_list_without_configure_survives_next_write) {
    load_ini(fixture("pairlist_only.ini"));
    EXPECT_EQ(read2("addr0"), "0022580A1B2C");
    ASSERT_TRUE(trelk_config_write(1, "localname", "Car"));
    EXPECT_EQ(ini(), "[CONFIGURE]\nlocalname=Car\n" + fixture("pairlist_only.ini"));
}

TEST_F(ConfigRoot, lookup_matches_contained_key_and_write_replaces_only_equal_key) {
    // A read keeps to its section and takes the first key that contains the text, so xaddr1
    // answers for addr1 in section 2.
    load_ini("[CONFIGURE]\naddr1=conf\n[PAIRSTLIST]\nxaddr1=first\naddr1=second\n");
    EXPECT_EQ(read2("addr1"), "first");
    EXPECT_EQ(read1("addr1"), "conf");
    ASSERT_TRUE(trelk_config_write(2, "xaddr1", "changed"));
    EXPECT_EQ(ini(), "[CONFIGURE]\naddr1=conf\n[PAIRSTLIST]\nxaddr1=changed\naddr1=second\n");
    // An equal key moves to the written section.
    ASSERT_TRUE(trelk_config_write(2, "addr1", "moved"));
    // The write changed the first equal key, the row from [CONFIGURE], in place and moved it to
    // section 2. The second addr1 stays, and [CONFIGURE] loses its header with its last row.
    EXPECT_EQ(ini(), "[PAIRSTLIST]\naddr1=moved\nxaddr1=changed\naddr1=second\n");
}

TEST_F(ConfigRoot, same_value_written_twice_rewrites_once) {
    ASSERT_TRUE(trelk_config_write(1, "autoconnect", "1"));
    // With the file gone, its return shows a rewrite: an equal value succeeds without one, a
    // changed value writes the file.
    std::filesystem::remove(ini_path());
    ASSERT_TRUE(trelk_config_write(1, "autoconnect", "1"));
    EXPECT_FALSE(std::filesystem::exists(ini_path()));
    ASSERT_TRUE(trelk_config_write(1, "autoconnect", "0"));
    EXPECT_EQ(ini(), "[CONFIGURE]\nautoconnect=0\n");
}

TEST_F(ConfigRoot, failed_rewrite_keeps_old_file_and_changes_table) {
    load_ini("[CONFIGURE]\nlocalname=Old\n");
    // A directory under the temporary name makes the rewrite fail. The write still returns true
    // because the table took the value; update_config_file reports the failure.
    std::filesystem::create_directory(ini_path().string() + ".tmp");
    EXPECT_TRUE(trelk_config_write(1, "localname", "New"));
    EXPECT_EQ(read1("localname"), "New");
    EXPECT_EQ(ini(), "[CONFIGURE]\nlocalname=Old\n");
    EXPECT_FALSE(update_config_file());
}

TEST_F(ConfigRoot, numbers_parse_like_atoi_with_defaults) {
    load_ini("[CONFIGURE]\nbaudrate=921600\nempty=\nword=abc\nneg=-5\n");
    EXPECT_EQ(trelk_config_read_int(1, "baudrate", 7), 921600u);
    EXPECT_EQ(trelk_config_read_int(1, "empty", 7), 7u);
    EXPECT_EQ(trelk_config_read_int(1, "missing", 7), 7u);
    EXPECT_EQ(trelk_config_read_int(1, nullptr, 7), 7u);
    // Text without leading digits gives 0; the default is for an empty value, a missing key or a
    // null key.
    EXPECT_EQ(trelk_config_read_int(1, "word", 7), 0u);
    ASSERT_TRUE(trelk_config_write_int(1, "neg", -5));
    EXPECT_EQ(read1("neg"), "0");
    // Four bytes hold 921 and the terminator; the result counts the characters copied.
    char small[4];
    EXPECT_EQ(trelk_config_read(1, "baudrate", small, sizeof small), 3u);
    EXPECT_STREQ(small, "921");
    EXPECT_EQ(trelk_config_read(1, "baudrate", small, 0), 0u);
}

TEST_F(ConfigRoot, malformed_files_load_what_is_sound_and_never_crash) {
    static const char kBinary[] = "[CONFIGURE]\n\0\xff=\x01\n\xfe\xfd\n";
    // An empty expected value means the row was not loaded. After a malformed line rows are
    // skipped up to the next header, so b is lost while the later pair row still loads.
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::pair<std::string, std::string>> want;  // section-1 rows; "2:" prefix for pair rows
    } cases[] = {
        {"empty file", "", {}},
        {"no header", "lastname=x\n", {{"lastname", ""}}},
        {"empty key ends section", "[CONFIGURE]\na=1\n=2\nb=3\n[PAIRSTLIST]\nname0=P\n",
         {{"a", "1"}, {"b", ""}, {"2:name0", "P"}}},
        {"line without = ends section", "[CONFIGURE]\na=1\njunk\nb=3\n", {{"a", "1"}, {"b", ""}}},
        {"last line without LF", "[CONFIGURE]\na=1\nb=2", {{"a", "1"}, {"b", "2"}}},
        {"CRLF lines", "[CONFIGURE]\r\na=1\r\n", {{"a", "1"}}},
        {"long key and value cut",
         "[CONFIGURE]\n" + std::string(300, 'k') + "=" + std::string(300, 'v') + "\n",
         {{std::string(CONFIG_TEXT_MAX, 'k'), std::string(CONFIG_TEXT_MAX, 'v')}}},
        {"binary", std::string(kBinary, sizeof kBinary - 1), {}},
        {"huge value line", "[CONFIGURE]\na=" + std::string(1 << 20, 'x'), {{"a", std::string(CONFIG_TEXT_MAX, 'x')}}},
    };
    for (const Case& c : cases) {
        load_ini(c.text);
        for (const auto& [key, value] : c.want) {
            if (key.rfind("2:", 0) == 0)
                EXPECT_EQ(read2(key.substr(2).c_str()), value) << c.what;
            else
                EXPECT_EQ(read1(key.c_str()), value) << c.what;
        }
    }
    // More rows than the table holds: the first 40 stay.
    std::string many = "[CONFIGURE]\n";
    for (int i = 0; i < 60; ++i) many += "key" + std::to_string(i) + "=" + std::to_string(i) + "\n";
    load_ini(many);
    // key39 is the fortieth row, counting from key0.
    EXPECT_EQ(read1("key39"), "39");
    EXPECT_EQ(read1("key40"), "");
}

TEST_F(ConfigRoot, missing_or_unreadable_file_gives_empty_table) {
    load_ini("[CONFIGURE]\na=1\n");
    std::filesystem::remove(ini_path());
    // The row was loaded above, so the empty answer shows that init clears the table even without
    // a file.
    trelk_config_init();
    EXPECT_EQ(read1("a"), "");
    std::filesystem::create_directory(ini_path());
    trelk_config_init();
    EXPECT_EQ(read1("a"), "");
    EXPECT_EQ(trelk_config_read_int(1, "micgain", 1), 1u);
}

TEST_F(ConfigRoot, loader_carries_mute_across_restart) {
    g_test_a2dpmute = 1;
    trelk_config_init();
    EXPECT_EQ(a2dp_mute_state, 1);
}

TEST_F(ConfigRoot, passkey_never_reaches_the_log) {
    std::string log = (root_ / "trelk.log").string();
    setenv("HEADUNIT_LOG", log.c_str(), 1);
    const char pin[] = "86420135";
    trelk_write_configure(e_passkey, pin, 8);
    trelk_config_init();
    char out[20] = {0};
    EXPECT_EQ(trelk_read_configure(e_passkey, out, sizeof out), CONFIG_ITEM_OK);
    unsetenv("HEADUNIT_LOG");
    EXPECT_STREQ(out, "86420135");
    std::string text = slurp(log);
    // Finding the word proves that these calls were logged, so the missing digits below mean
    // something.
    EXPECT_NE(text.find("passkey"), std::string::npos);
    EXPECT_EQ(text.find("86420135"), std::string::npos);
}

TEST_F(ConfigRoot, random_files_load_and_rewrite_to_a_fixed_point) {
    // The NUL inside counts as a character, as the size comes from sizeof less the terminator.
    static const char kAlphabet[] = "ab=[]\r\n\n\n\0CONFIGURE PAIRSTLIST\xff";
    static const char* kPieces[] = {"[CONFIGURE]\n", "[PAIRSTLIST]\n", "name0=", "addr0=", "=", "\n"};
    uint32_t seed = 12345;
    // The fixed seed brings a failing round back when the same build runs again; values range from
    // 0 to 32767.
    auto next = [&seed] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7FFF; };
    for (int round = 0; round < 300; ++round) {
        std::string text;
        size_t pieces = next() % 40;
        for (size_t i = 0; i < pieces; ++i) {
            if (next() % 3 == 0) text += kPieces[next() % 6];
            else text += std::string(next() % 12, kAlphabet[next() % (sizeof kAlphabet - 1)]);
        }
        load_ini(text);
        ASSERT_TRUE(update_config_file()) << round;
        // The first load may drop or cut rows, so its rewrite is the reference that a second load
        // and rewrite must reproduce.
        std::string first = ini();
        trelk_config_init();
        ASSERT_TRUE(update_config_file()) << round;
        EXPECT_EQ(ini(), first) << round;
    }
}

// The data folder is writable by every user: nothing planted in it is
// followed, waited on or changed.
TEST_F(ConfigRoot, planted_links_and_fifos_are_refused_and_their_targets_kept) {
    auto victim = root_ / "victim.txt";
    struct Case {
        const char* name;
        std::function<void()> plant;
    } cases[] = {
        {"ini is a link", [&] { std::filesystem::create_symlink(victim, ini_path()); }},
        {"temporary file is a link",
         [&] { std::filesystem::create_symlink(victim, ini_path().string() + ".tmp"); }},
        {"ini is a fifo", [&] { ASSERT_EQ(mkfifo(ini_path().c_str(), 0666), 0); }},
    };
    for (const Case& c : cases) {
        // Clears what the last case planted; remove deletes a link, not its target. Owner-only
        // rights on the victim then make a changed mode show, like changed text.
        std::filesystem::remove(ini_path());
        std::filesystem::remove(ini_path().string() + ".tmp");
        put(victim, "secret\n");
        std::filesystem::permissions(victim, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        c.plant();
        // A plain open of a fifo for reading waits for a writer, and there is none, so a loader
        // that waited would hang here.
        std::string log = logged([] {
            trelk_config_init();
            trelk_config_write(CONFIG_SECTION_CONFIGURE, "localname", "Car");
        });
        EXPECT_EQ(slurp(victim), "secret\n") << c.name;
        EXPECT_EQ(std::filesystem::status(victim).permissions(),
                  std::filesystem::perms::owner_read | std::filesystem::perms::owner_write)
            << c.name;
        EXPECT_NE(log.find("refused"), std::string::npos) << c.name << "\n" << log;
        EXPECT_EQ(read1("localname"), "Car") << c.name;
    }
}
