// Phone-book primitives: the client's builders, what the release functions
// free, and the 16-bit texts of the names.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "obex_text.h"
#include "pac_api.h"
#include "pas_prim.h"

namespace {

// Signed, because it goes below zero when a block handed out before counting began is given back.
long g_live = 0;
void count(int32_t delta) { g_live += delta; }

// Counts the blocks handed out and given back while it lives.
struct BlockCount {
    // The count restarts at zero and the hook is shared, so only one BlockCount may live at a
    // time: a second would reset the first one's count and remove its hook on leaving.
    BlockCount() {
        g_live = 0;
        sched_set_alloc_hook(count);
    }
    ~BlockCount() { sched_set_alloc_hook(nullptr); }
    long live() const { return g_live; }
};

// Gives the bytes as they lie in memory, terminator included, so the tests see the big-endian
// order whatever the host's own order is. "pb" gives (2 + 1) * 2 = 6 bytes.
std::vector<uint8_t> bytes_of(const uint16_t *text) {
    const auto *b = reinterpret_cast<const uint8_t *>(text);
    return std::vector<uint8_t>(b, b + (utf16_strlen(text) + 1) * 2);
}

// The text in a heap block of exactly its length, so a read past the
// terminator shows under the address sanitizer.
struct ExactText {
    // Owns the block and frees it in the destructor, so an object must not be copied.
    explicit ExactText(const std::string &s) : block(new char[s.size() + 1]) { memcpy(block, s.c_str(), s.size() + 1); }
    ~ExactText() { delete[] block; }
    char *block;
};

TEST(PacBuilders, connect_request_keeps_the_password_only_when_asked_and_at_most_18_characters) {
    const BdAddr phone = {0x123456, 0x78, 0x9ABC};
    // The password offered has 21 characters; the expected text ends after the 18th, 'h'.
    PAC_CONNECT_REQ_T *r = PacConnectReqBuild(0x21, 1024, &phone, 1, "0123456789abcdefghijk");
    EXPECT_EQ(r->type, PAC_CONNECT_REQ);
    EXPECT_EQ(r->queue, 0x21);
    EXPECT_EQ(r->max_packet, 1024);
    EXPECT_TRUE(cmnBdAddrEq(&r->server, &phone));
    EXPECT_EQ(r->authenticate, 1);
    EXPECT_STREQ(r->password, "0123456789abcdefgh");
    pfree(r);

    r = PacConnectReqBuild(0x21, 1024, &phone, 0, "secret");
    EXPECT_STREQ(r->password, "") << "without authentication no password travels";
    pfree(r);
}

TEST(PacBuilders, authenticate_response_copies_bounded_password_and_user_id) {
    struct Case {
        const char *password, *user;
        uint16_t length;
        std::string kept_password, kept_user;
    };
    // The bounds differ: 19 password characters are cut to 16, and 24 user id characters to 21.
    // Null for either one gives an empty field.
    const Case cases[] = {
        {nullptr, nullptr, 0, "", ""},
        {"1234", "car", 4, "1234", "car"},
        {"0123456789abcdefXYZ", "0123456789abcdefghijKLMN", 16, "0123456789abcdef", "0123456789abcdefghijK"},
    };
    for (const Case &c : cases) {
        PAC_AUTHENTICATE_RES_T *r = PacAuthenticateResBuild(c.password, c.user);
        EXPECT_EQ(r->type, PAC_AUTHENTICATE_RES);
        EXPECT_EQ(r->password_length, c.length);
        // The password is read by its length, since 16 kept characters need not be followed by a
        // terminator. The user id below is read as a terminated string.
        EXPECT_EQ(std::string(reinterpret_cast<char *>(r->password), r->password_length), c.kept_password);
        // The bytes behind a short password must be zero and not left over from the heap.
        for (size_t i = r->password_length; i < sizeof r->password; i++) EXPECT_EQ(r->password[i], 0);
        EXPECT_EQ(std::string(r->user_id), c.kept_user);
        pfree(r);
    }
}

TEST(PacBuilders, pull_request_takes_the_name_and_copies_the_filter) {
    uint16_t *name = PacUtf8ToUnicode("pb.vcf");
    const uint8_t filter[8] = {0x85, 0x00, 0x00, 0x00, 0x80, 0, 0, 0};
    PAC_PULL_PB_REQ_T *r = PacPullPbReqBuild(name, PAC_STORAGE_SIM, filter, 1, 500, 20);
    EXPECT_EQ(r->type, PAC_PULL_PB_REQ);
    // The pointer itself is compared: the request takes over the caller's block, so the caller
    // must not free the name.
    EXPECT_EQ(r->name, name);
    EXPECT_EQ(r->storage, 1);
    EXPECT_EQ(0, memcmp(r->filter, filter, 8));
    EXPECT_EQ(r->format, 1);
    EXPECT_EQ(r->max_list_count, 500);
    EXPECT_EQ(r->list_start_offset, 20);
    // Counting starts after the name and the request were allocated, so giving back the name alone
    // reads as -1. The request record is still the caller's to free.
    BlockCount blocks;
    PacFreeRequestBuffers(r);
    EXPECT_EQ(blocks.live(), -1) << "the name went with the request's buffers";
    // The pointer is cleared, so the record no longer refers to the freed block.
    EXPECT_EQ(r->name, nullptr);
    pfree(r);

    PAC_DISCONNECT_REQ_T *d = PacDisconnectReqBuild(1);
    EXPECT_EQ(d->type, PAC_DISCONNECT_REQ);
    EXPECT_EQ(d->normal, 1);
    pfree(d);
}

TEST(PacFreeUpstream, frees_the_packets_and_the_realm_of_class_290_and_nothing_else) {
    BlockCount blocks;
    // In each pass the record and its packet add two blocks. The release function must give back
    // the packet and pfree the record for the count to return to zero.
    for (uint16_t type : {PAC_PULL_PB_IND, PAC_PULL_VCARD_LIST_IND, PAC_PULL_VCARD_ENTRY_IND}) {
        auto *ind = static_cast<PAC_PULL_IND_T *>(sched_zalloc(sizeof(PAC_PULL_IND_T)));
        ind->type = type;
        ind->packet = static_cast<uint8_t *>(sched_alloc(40));
        PacFreeUpstreamPrim(PAC_PRIM, ind);
        EXPECT_EQ(ind->packet, nullptr);
        pfree(ind);
    }
    auto *auth = static_cast<PAC_AUTHENTICATE_IND_T *>(sched_zalloc(sizeof(PAC_AUTHENTICATE_IND_T)));
    auth->type = PAC_AUTHENTICATE_IND;
    auth->realm = static_cast<uint8_t *>(sched_alloc(4));
    PacFreeUpstreamPrim(PAC_PRIM, auth);
    pfree(auth);
    // The realm's pointer is not looked at, so this count is what shows that its block was freed.
    EXPECT_EQ(blocks.live(), 0);

    // A connect confirm carries nothing; a record of the same type under
    // another class is not the client's.
    auto *cfm = static_cast<PAC_CONNECT_CFM_T *>(sched_alloc(sizeof(PAC_CONNECT_CFM_T)));
    cfm->type = PAC_CONNECT_CFM;
    cfm->result = 0x20;
    cfm->packet_size = 1000;
    PacFreeUpstreamPrim(PAC_PRIM, cfm);
    // The fields must come through unchanged, which shows that the confirm's contents are not
    // taken for a pointer to free.
    EXPECT_EQ(cfm->result, 0x20);
    EXPECT_EQ(cfm->packet_size, 1000);
    pfree(cfm);
    auto *other = static_cast<PAC_PULL_IND_T *>(sched_zalloc(sizeof(PAC_PULL_IND_T)));
    other->type = PAC_PULL_PB_IND;
    other->packet = static_cast<uint8_t *>(sched_alloc(8));
    PacFreeUpstreamPrim(CM_PRIM, other);
    // The type alone would match, so it is the class CM_PRIM that keeps the packet. The test then
    // has to free the block itself.
    EXPECT_NE(other->packet, nullptr);
    pfree(other->packet);
    pfree(other);
    EXPECT_EQ(blocks.live(), 0);
}

TEST(PasFreeBuffers, frees_every_packet_an_indication_carries_and_the_data_of_a_data_answer) {
    BlockCount blocks;
    // The records have different types, so the lambda treats each as plain bytes: the type goes
    // into the first two, and the packet pointer is written and read back at the offset given. A
    // new indication needs only its type, size and offset.
    auto one = [](uint16_t type, size_t size, size_t packet_at) {
        auto *p = static_cast<uint8_t *>(sched_zalloc(static_cast<uint32_t>(size)));
        memcpy(p, &type, 2);
        void *packet = sched_alloc(16);
        memcpy(p + packet_at, &packet, sizeof packet);
        // No event class is passed here, so the record's type is what tells where the packet
        // pointer is.
        PasFreePrimBuffers(p);
        void *after = nullptr;
        memcpy(&after, p + packet_at, sizeof after);
        EXPECT_EQ(after, nullptr) << "type " << type;
        pfree(p);
    };
    one(PAS_DATA_RES, sizeof(PAS_DATA_RES_T), offsetof(PAS_DATA_RES_T, data));
    one(PAS_PULL_PB_IND, sizeof(PAS_PULL_PB_IND_T), offsetof(PAS_PULL_PB_IND_T, packet));
    one(PAS_PB_SIZE_IND, sizeof(PAS_PB_SIZE_IND_T), offsetof(PAS_PB_SIZE_IND_T, packet));
    one(PAS_SET_FOLDER_IND, sizeof(PAS_NAME_IND_T), offsetof(PAS_NAME_IND_T, packet));
    one(PAS_VCARD_LIST_SIZE_IND, sizeof(PAS_NAME_IND_T), offsetof(PAS_NAME_IND_T, packet));
    one(PAS_PULL_VCARD_LIST_IND, sizeof(PAS_PULL_VCARD_LIST_IND_T), offsetof(PAS_PULL_VCARD_LIST_IND_T, packet));
    one(PAS_PULL_MCH_LIST_IND, sizeof(PAS_PULL_MCH_LIST_IND_T), offsetof(PAS_PULL_MCH_LIST_IND_T, packet));
    one(PAS_PULL_VCARD_ENTRY_IND, sizeof(PAS_PULL_VCARD_ENTRY_IND_T), offsetof(PAS_PULL_VCARD_ENTRY_IND_T, packet));
    one(PAS_ABORT_IND, sizeof(PAS_ABORT_IND_T), offsetof(PAS_ABORT_IND_T, packet));
    EXPECT_EQ(blocks.live(), 0);
}

TEST(Utf8ToUnicode, converts_one_two_and_three_byte_characters_to_big_endian_units) {
    struct Case {
        const char *utf8;
        std::vector<uint8_t> want;
    };
    // The two-byte C3 BC gives 3 * 64 + 0x3C = 0x00FC. The three-byte E5 BC A0 gives 0x5000 +
    // 0x0F00 + 0x20 = 0x5F20. Each becomes one unit, high byte first.
    const Case cases[] = {
        {"", {0, 0}},
        {"pb", {0, 'p', 0, 'b', 0, 0}},
        {"J\xC3\xBCrgen", {0, 'J', 0x00, 0xFC, 0, 'r', 0, 'g', 0, 'e', 0, 'n', 0, 0}},
        {"\xE5\xBC\xA0\xE4\xB8\x89", {0x5F, 0x20, 0x4E, 0x09, 0, 0}},
    };
    for (const Case &c : cases) {
        ExactText text(c.utf8);
        uint16_t *u = PacUtf8ToUnicode(text.block);
        EXPECT_EQ(bytes_of(u), c.want) << c.utf8;
        pfree(u);
    }
    // Null gives null and not an empty text, unlike "", which gives a block holding just the
    // terminator.
    EXPECT_EQ(PacUtf8ToUnicode(nullptr), nullptr);
}

TEST(Utf8ToUnicode, a_lead_byte_without_its_continuation_bytes_becomes_a_replacement_and_reads_no_further) {
    struct Case {
        const char *utf8;
        std::vector<uint8_t> want;
    };
    // A broken character uses up only its lead byte and conversion goes on with the next one. So
    // E5 BC gives two replacements, one for the lead and one for the stray BC, while the Z after
    // C3 is kept.
    const Case cases[] = {
        {"a\xE5", {0, 'a', 0xFF, 0xFD, 0, 0}},          // cut before both continuation bytes
        {"a\xE5\xBC", {0, 'a', 0xFF, 0xFD, 0xFF, 0xFD, 0, 0}},  // cut before the last
        {"\xC3", {0xFF, 0xFD, 0, 0}},
        {"\xC3Z", {0xFF, 0xFD, 0, 'Z', 0, 0}},          // the next byte is no continuation
        {"\xE5Zq", {0xFF, 0xFD, 0, 'Z', 0, 'q', 0, 0}},
    };
    for (const Case &c : cases) {
        ExactText text(c.utf8);
        uint16_t *u = PacUtf8ToUnicode(text.block);
        EXPECT_EQ(bytes_of(u), c.want) << testing::PrintToString(std::string(c.utf8));
        pfree(u);
    }
}

TEST(ObexText, lengths_copies_joins_searches_and_compares_ignoring_ascii_case) {
    uint16_t ascii[16];
    // The return value counts bytes with the terminator, (8 + 1) * 2 = 18, whereas
    // obexUtf16ByteLen below leaves the terminator out and gives 16.
    EXPECT_EQ(obexAsciiToUtf16(ascii, "telecom/"), 18u);
    EXPECT_EQ(bytes_of(ascii), (std::vector<uint8_t>{0, 't', 0, 'e', 0, 'l', 0, 'e', 0, 'c', 0, 'o', 0, 'm', 0, '/', 0, 0}));
    EXPECT_EQ(utf16_strlen(ascii), 8u);
    EXPECT_EQ(obexUtf16ByteLen(ascii), 16u);
    EXPECT_EQ(utf16_strlen(nullptr), 0u);

    uint16_t *name = PacUtf8ToUnicode("SIM1/telecom/pb.vcf");
    uint16_t *pb = PacUtf8ToUnicode("pb.vcf");
    // Each join gives a new block that the caller frees, and its inputs stay usable: ascii, pb and
    // sim are all read again below.
    uint16_t *joined = obexUtf16Join(ascii, pb);
    uint16_t *sim = PacUtf8ToUnicode("SIM1/");
    uint16_t *both = obexUtf16Join(sim, joined);
    EXPECT_TRUE(obexUtf16Equal(both, name));
    const uint16_t *at = obexUtf16FindLast(name, ascii);
    ASSERT_NE(at, nullptr);
    // Offsets are in 16-bit units: "SIM1/" is 5 long, and "telecom/" is 8, so at + 8 is where the
    // file name starts.
    EXPECT_EQ(at - name, 5);
    EXPECT_TRUE(obexUtf16Equal(at + 8, pb));
    uint16_t *twice = PacUtf8ToUnicode("telecom/telecom/x");
    // The folder name stands at 0 and again at 8.
    EXPECT_EQ(obexUtf16FindLast(twice, ascii) - twice, 8) << "the last occurrence";
    EXPECT_EQ(obexUtf16FindLast(pb, ascii), nullptr);

    uint16_t *upper = PacUtf8ToUnicode("PB.VCF");
    uint16_t *shorter = PacUtf8ToUnicode("pb.vc");
    uint16_t *umlaut_small = PacUtf8ToUnicode("\xC3\xBC");  // U+00FC
    uint16_t *umlaut_big = PacUtf8ToUnicode("\xC3\x9C");    // U+00DC
    EXPECT_TRUE(obexUtf16Equal(pb, upper));
    EXPECT_FALSE(obexUtf16Equal(pb, shorter));
    // The two code points differ by 0x20 just as 'a' and 'A' do, so folding by that bit without
    // checking for a letter of ASCII would wrongly make them equal.
    EXPECT_FALSE(obexUtf16Equal(umlaut_small, umlaut_big)) << "only ASCII letters fold";
    // The first five units match apart from case. The sixth sets 'F' against the terminator of the
    // shorter text, so a count of 6 fails.
    EXPECT_TRUE(obexUtf16EqualN(upper, shorter, 5));
    EXPECT_FALSE(obexUtf16EqualN(upper, shorter, 6));

    // The joined name needs 5 + 8 + 6 units and a terminator, 20 of the 32.
    uint16_t copy[32];
    obexUtf16Copy(copy, sim);
    obexUtf16Append(copy, joined);
    EXPECT_TRUE(obexUtf16Equal(copy, name));
    for (uint16_t *p : {name, pb, joined, sim, both, twice, upper, shorter, umlaut_small, umlaut_big}) pfree(p);
}

}  // namespace
