// The vCard decoder over the fixtures, fed in parts split at every byte
// offset: the same events and byte-identical photo files each time.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hfp_api.h"
#include "hu_events.h"
#include "vcard_decoder.h"
#include "vcard_events_test.h"

uint32_t g_phonetype = 0;
std::atomic<uint8_t> g_photo_flag{0};

namespace {

namespace fs = std::filesystem;

// One fixture with the download type and photo setting to decode it under. The lines are the
// recorded events in order: PB, name, type character and number for contacts; PG, call type, name,
// number and date for calls.
struct Case {
    const char *fixture;
    uint32_t type;
    bool photos;
    std::vector<std::string> lines;
    std::vector<std::string> photo_files;  // under data/kvt, each the fixture picture
};

// contacts30.vcf appears twice to show that the download type alone changes M to P, and that no
// photo is written with photos off. Pete's number still gives an event but no file. In the call
// logs an absent name or date leaves an empty field, and the combined log takes the call type from
// each entry: 4 dialled, 5 received, 6 missed.
const std::vector<Case> &cases() {
    static const std::vector<Case> k = {
        {"contacts21.vcf", DOWN_PHONE_CONTACTS, true,
         {"PBGiven   Family|P|+491701234567", "PBGiven   Family|P|03012345",
          "PB\xE5\xBC\xA0\xE4\xB8\x89\xE4\xB8\xB0|P|13800138000", "PB\xE7\x8E\x8B\xE5\xB0\x8F\xE6\x98\x8E|P|+861088886666",
          "PBKeeper   Note|P|+111", "PBEvil Name|P|+222", "PBPaula   Photo|P|+442079460000",
          "PBPaula   Photo|P|+442079460001"},
         {"+442079460000.JPEG"}},
        // Base64 lines not indented, the photo ended by a blank line or by END:VCARD.
        {"contacts21_bare_photo.vcf", DOWN_PHONE_CONTACTS, true,
         {"PBBlank   Bare|P|+441111", "PBBlank   Bare|P|+441112", "PBEnded   Bare|P|+442222"},
         {"+441111.JPEG", "+442222.JPEG"}},
        {"contacts30.vcf", DOWN_SIM_CONTACTS, true,
         {"PBHans   M\xC3\xBCller|M|+4930999", "PBHans   M\xC3\xBCller|M|+4930888",
          "PBHans   M\xC3\xBCller|M|+49(30)1234/5", "PBPete   Path|M|../../etc/x"},
         {"+493012345.JPEG"}},
        {"contacts30.vcf", DOWN_PHONE_CONTACTS, false,
         {"PBHans   M\xC3\xBCller|P|+4930999", "PBHans   M\xC3\xBCller|P|+4930888",
          "PBHans   M\xC3\xBCller|P|+49(30)1234/5", "PBPete   Path|P|../../etc/x"},
         {}},
        {"mch.vcf", DOWN_MISSED, false,
         {"PG6|Missed   Caller|+49171000|20261226T081500", "PG6||08001|20261226T091500"}, {}},
        {"ich.vcf", DOWN_RECEIVED, false,
         {"PG5|Number   Late|+49172111|20261225T200000", "PG5|\xE7\x8E\x8B|+86215555|20261225T210000"}, {}},
        {"och.vcf", DOWN_DIALED, false, {"PG4|Ed   Dial|+49173222|20261224T100000", "PG4|Date   No|+49173333|"}, {}},
        {"cch.vcf", DOWN_COMBINED, false,
         {"PG4|One   A|+15550001|20261223T010101", "PG6|Two   B|+15550002|20261223T020202",
          "PG5|Three   C|+15550003|20261223T030303"},
         {}},
    };
    return k;
}

// A file that cannot be opened reads as an empty string, so a missing photo shows up as a failed
// comparison.
std::string slurp(const fs::path &p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class VcardDecoder : public ::testing::Test {
protected:
    void SetUp() override {
        static int serial = 0;
        // Photos are synced to disk: a memory file system keeps the sweep fast.
        fs::path base = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        // The process id and serial number give each test its own root, so parallel runs and
        // earlier tests cannot leave files in it.
        root_ = base / ("trelk_vcard_" + std::to_string(getpid()) + "_" + std::to_string(serial++));
        fs::create_directories(root_ / "data/kvt");
        setenv("HEADUNIT_ROOT", root_.c_str(), 1);
        g_vcard_events.clear();
        g_phonetype = 0;
    }
    void TearDown() override {
        // Ends any open object while its directory still exists; only then are the globals reset
        // and the files removed.
        vcard_decoder_end_object();
        g_EpbDownType = 0;
        g_photo_flag = 0;
        unsetenv("HEADUNIT_ROOT");
        fs::remove_all(root_);
    }
    void begin(uint32_t type, bool photos) {
        g_EpbDownType = type;
        g_photo_flag = photos ? 1 : 0;
    }
    // Feeds the parts as the worker gets them, each a copy of its own.
    void feed(const std::string &text, const std::vector<size_t> &cuts) {
        size_t from = 0;
        // The text length closes the last part: a cut at 3 in 10 bytes gives 0 to 3 and 3 to 10,
        // and no cuts give one part. Cuts must be ascending, because the part length is an
        // unsigned difference.
        std::vector<size_t> ends = cuts;
        ends.push_back(text.size());
        for (size_t to : ends) {
            std::string part = text.substr(from, to - from);
            handle_data(part.data(), static_cast<uint32_t>(part.size()));
            from = to;
        }
        // Without this, a card or photo left open would run on into the next decode of the same
        // test.
        vcard_decoder_end_object();
    }
    std::vector<std::string> decode(const std::string &text, uint32_t type, bool photos,
                                    const std::vector<size_t> &cuts = {}) {
        begin(type, photos);
        feed(text, cuts);
        return g_vcard_events.take();
    }
    // Searches the whole tree, so a file written outside data/kvt is noticed too. Sorting is
    // needed because directory order is unspecified.
    std::vector<std::string> files_in(const fs::path &dir) const {
        std::vector<std::string> out;
        for (const auto &e : fs::recursive_directory_iterator(dir)) {
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), dir).string());
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    void expect_photos(const Case &c, const std::string &where) {
        // Compares the full file list, so extra files fail as well as missing ones. photo_files
        // must be listed in sorted order to match.
        EXPECT_EQ(files_in(root_), [&] {
            std::vector<std::string> v;
            for (const std::string &f : c.photo_files) v.push_back("data/kvt/" + f);
            return v;
        }()) << where;
        const std::string picture = vcard_fixture("photo.jpg");
        for (const std::string &f : c.photo_files) {
            EXPECT_TRUE(slurp(root_ / "data/kvt" / f) == picture) << f << " differs from the picture, " << where;
            // Removed after checking so that the next decode has to write it again; a leftover
            // from an earlier cut would hide a missing photo.
            fs::remove(root_ / "data/kvt" / f);
        }
    }
    fs::path root_;
};

}  // namespace

TEST_F(VcardDecoder, every_fixture_split_at_every_offset_gives_the_same_events_and_photos) {
    for (const Case &c : cases()) {
        const std::string text = vcard_fixture(c.fixture);
        ASSERT_FALSE(text.empty()) << c.fixture;
        ASSERT_EQ(decode(text, c.type, c.photos), c.lines) << c.fixture << " in one part";
        expect_photos(c, std::string(c.fixture) + " in one part");
        // Cuts run from 1 to size - 1, so neither part is empty. The assertions stop at the first
        // failing offset instead of reporting thousands.
        for (size_t cut = 1; cut < text.size(); ++cut) {
            ASSERT_EQ(decode(text, c.type, c.photos, {cut}), c.lines) << c.fixture << " cut at " << cut;
            // Cases without photos skip the directory scan here. A stray file would stay in place
            // and be caught by the byte-by-byte check at the end.
            if (!c.photo_files.empty()) expect_photos(c, std::string(c.fixture) + " cut at " + std::to_string(cut));
        }
        // Cutting at every offset makes each call carry a single byte, so all state has to survive
        // between calls.
        std::vector<size_t> every;
        for (size_t i = 1; i < text.size(); ++i) every.push_back(i);
        ASSERT_EQ(decode(text, c.type, c.photos, every), c.lines) << c.fixture << " byte by byte";
        expect_photos(c, std::string(c.fixture) + " byte by byte");
    }
}

TEST_F(VcardDecoder, names_are_reordered_and_decoded_as_the_head_unit_shows_them) {
    // The rows pin three layouts: plain names put the given name first with three spaces,
    // quoted-printable names keep family, middle, given with single spaces, and the Chinese name
    // uses that same order with no spaces.
    struct Row {
        const char *line;
        bool qp;
        const char *name;
    } rows[] = {
        {"N:Family;Given;;;", false, "Given   Family"},
        {"N:Solo", false, "Solo"},
        {"N:;;;;", false, ""},
        {"N;ENCODING=QUOTED-PRINTABLE:Fam;Giv;Mid;;", true, "Fam Mid Giv"},
        {"N;CHARSET=UTF-8:\xE7\x8E\x8B;\xE5\xB0\x8F;\xE6\x98\x8E;;", false, "\xE7\x8E\x8B\xE6\x98\x8E\xE5\xB0\x8F"},
        {"N;ENCODING=QUOTED-PRINTABLE:=41=42;=43", true, "AB C"},
        {"N:A=4x1", false, "AA"},
        // Bytes that would end or split an event line are dropped.
        {"N;ENCODING=QUOTED-PRINTABLE:=0DA=0A=FFB", true, "AB"},
    };
    for (const Row &r : rows) {
        char out[PBAP_FIELD_MAX + 1];
        vcard_decode_name(r.line, r.qp, out);
        EXPECT_STREQ(out, r.name) << r.line;
    }
    // At most 64 bytes, never half a character.
    std::string long_cjk = "N;CHARSET=UTF-8:";
    // Thirty characters of 3 bytes make 90 bytes. Twenty-one fit in 63, and a 22nd would end at
    // 66, past the limit of 64.
    for (int i = 0; i < 30; ++i) long_cjk += "\xE7\x8E\x8B";
    char out[PBAP_FIELD_MAX + 1];
    vcard_decode_name(long_cjk.c_str(), false, out);
    EXPECT_EQ(strlen(out), 63u);
}

// The result becomes part of a path, so dots, slashes and letters must not survive. Brackets and
// slashes drop out of an otherwise usable number, and an empty result means there is nothing to
// name a file with.
TEST_F(VcardDecoder, photo_file_names_keep_only_dial_characters) {
    struct Row {
        const char *number;
        const char *file;
    } rows[] = {
        {"+49(30)1234/5", "+493012345"}, {"*31#,1", "*31#,1"}, {"../../etc/x", ""}, {"/tmp/a", ""}, {"", ""},
    };
    for (const Row &r : rows) {
        char out[PBAP_FIELD_MAX + 1];
        vcard_photo_file_name(r.number, out);
        EXPECT_STREQ(out, r.file) << r.number;
    }
}

TEST_F(VcardDecoder, a_number_without_dial_characters_writes_no_photo_file) {
    const std::string picture = "PHOTO;ENCODING=BASE64;JPEG:QUJD\r\n";
    std::vector<std::string> lines = decode("BEGIN:VCARD\r\nN:P;Q;;;\r\nTEL:../x\r\n" + picture + "END:VCARD\r\n",
                                            DOWN_PHONE_CONTACTS, true);
    // The contact is still reported with its number unchanged; only the photo file is withheld.
    EXPECT_EQ(lines, std::vector<std::string>{"PBQ   P|P|../x"});
    EXPECT_TRUE(files_in(root_).empty());
}

TEST_F(VcardDecoder, soft_breaks_join_only_quoted_printable_values) {
    // A plain value and a base64 photo that end in '=' keep the next line.
    const std::string b64 = "QUJDRA==";
    std::vector<std::string> lines =
        decode("BEGIN:VCARD\r\nN:Eq;Ends;;;\r\nTEL:+1\r\nNOTE:x=\r\nTEL:+2\r\nPHOTO;ENCODING=BASE64;JPEG:" + b64 +
                   "\r\nTEL:+3\r\nEND:VCARD\r\n",
               DOWN_PHONE_CONTACTS, true);
    EXPECT_EQ(lines, (std::vector<std::string>{"PBEnds   Eq|P|+1", "PBEnds   Eq|P|+2", "PBEnds   Eq|P|+3"}));
    // The photo is filed under the number read last before it, +2, not under the card's first or
    // final one.
    EXPECT_EQ(slurp(root_ / "data/kvt/+2.JPEG"), "ABCD");
}

TEST_F(VcardDecoder, bad_input_is_dropped_without_crash_or_stray_files) {
    std::string huge = "BEGIN:VCARD\r\nN:" + std::string(5000, 'x') + "\r\nTEL:+5\r\nEND:VCARD\r\n";
    // Has neither a final line break nor END:VCARD, so ending the object must finish the photo:
    // QUJD gives "ABC".
    std::string unterminated = "BEGIN:VCARD\r\nN:Open;Card;;;\r\nTEL:+6\r\nPHOTO;ENCODING=BASE64;JPEG:QUJD";
    // Q and U are 16 and 20, which yield one whole byte, 65 or 'A'. The four bits left over are
    // dropped at the '*'.
    std::string broken_b64 = "BEGIN:VCARD\r\nTEL:+7\r\nPHOTO;ENCODING=BASE64;JPEG:QU*JD\r\n !!!\r\nEND:VCARD\r\n";
    std::string broken_qp = "BEGIN:VCARD\r\nN;ENCODING=QUOTED-PRINTABLE:=G=\r\n=4\r\nTEL:+8\xFF\r\nEND:VCARD\r\n";
    std::string binary;
    // A formula instead of random data, so a failure can be repeated. No events are expected from
    // it; the decoder only has to survive.
    for (int i = 0; i < 4096; ++i) binary.push_back(static_cast<char>((i * 37) ^ (i >> 3)));
    EXPECT_EQ(decode(huge, DOWN_PHONE_CONTACTS, false), std::vector<std::string>{"PB" + std::string(64, 'x') + "|P|+5"})
        << "an over-long name line is cut and the card goes on";
    EXPECT_EQ(decode(unterminated, DOWN_PHONE_CONTACTS, true), std::vector<std::string>{"PBCard   Open|P|+6"});
    EXPECT_EQ(slurp(root_ / "data/kvt/+6.JPEG"), "ABC");
    EXPECT_EQ(decode(broken_b64, DOWN_PHONE_CONTACTS, true), std::vector<std::string>{"PB|P|+7"});
    EXPECT_EQ(slurp(root_ / "data/kvt/+7.JPEG"), "A") << "base64 stops at the first bad character";
    EXPECT_EQ(decode(broken_qp, DOWN_PHONE_CONTACTS, false), std::vector<std::string>{"PB|P|+8"});
    decode(binary, DOWN_PHONE_CONTACTS, true);
    // A line three times the maximum length comes before the binary data, this time through the
    // call log type.
    decode(std::string(PBAP_MAX_LINE_LEN * 3, 'A') + "\n" + binary, DOWN_MISSED, true);
    // Garbage may still produce a photo, but it has to stay below data/kvt.
    for (const std::string &f : files_in(root_)) EXPECT_EQ(f.rfind("data/kvt/", 0), 0u) << f;
}

TEST_F(VcardDecoder, a_projection_phone_names_contacts_by_their_full_name) {
    // With this phone type FN supplies the name whether it comes before or after N, so a later N
    // must not overwrite it. SetUp puts the value back to 0 for the next test.
    g_phonetype = 16;
    EXPECT_EQ(decode("BEGIN:VCARD\r\nN:Fam;Giv;;;\r\nFN:Giv Fam\r\nTEL:+9\r\nEND:VCARD\r\n", DOWN_PHONE_CONTACTS,
                     false),
              std::vector<std::string>{"PBGiv Fam|P|+9"});
    EXPECT_EQ(decode("BEGIN:VCARD\r\nFN:First\r\nN:Fam;Giv;;;\r\nTEL:+9\r\nEND:VCARD\r\n", DOWN_PHONE_CONTACTS,
                     false),
              std::vector<std::string>{"PBFirst|P|+9"});
}
