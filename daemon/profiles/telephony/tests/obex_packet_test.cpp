// OBEX packets and headers: the finders bounded by the packet and the
// header, the builders and sizes, the application parameters, MIME types,
// authentication against an independent MD5, and the connection's
// reassembly and sliced sending over recorded data requests.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <string.h>

#include <string>
#include <vector>

#include "cm_prim.h"
#include "obex_conn.h"
#include "obex_packet.h"
#include "obex_text.h"
#include "pac_api.h"
#include "tasks.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The bytes in a heap block of exactly their length.
struct Exact {
    // The heap block has no spare bytes, so a finder that reads one byte too far leaves the block
    // and a memory checker can catch it. Empty input still gets one byte, which keeps the pointer
    // valid. The struct owns the block and is used as a local, not copied.
    explicit Exact(const Bytes &b) : p(new uint8_t[b.empty() ? 1 : b.size()]) { memcpy(p, b.data(), b.size()); }
    ~Exact() { delete[] p; }
    uint8_t *p;
};

// Writes the total size into bytes 1 and 2, high byte first, so b needs at least three bytes. A
// packet of 38 bytes gets 0x00, 0x26.
Bytes with_length(Bytes b) {
    b[1] = static_cast<uint8_t>(b.size() >> 8);
    b[2] = static_cast<uint8_t>(b.size());
    return b;
}

// OpenSSL works out the expected digest, so the code under test is not compared with itself.
Bytes md5_of(const Bytes &input) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), out, &n, EVP_md5(), nullptr);
    return Bytes(out, out + n);
}

TEST(ObexFind, finds_each_header_after_the_fields_of_its_packet_kind) {
    // GET: Connection ID, Name "pb", Type, Application Parameters.
    const Bytes get = with_length({0x83, 0, 0, 0xCB, 0, 0, 0, 7, 0x01, 0x00, 0x09, 0, 'p', 0, 'b', 0, 0, 0x42, 0x00,
                                   0x0E, 'x', '-', 'b', 't', '/', 'v', 'C', 'a', 'r', 'D', 0, 0x4C, 0x00, 0x07, 0x04,
                                   0x02, 0x01, 0xF4});
    // The headers start at offset 3 and follow one another: Connection ID at 3 (5 bytes), Name at
    // 8 (9 bytes), Type at 17 (14 bytes), Application Parameters at 31 (7 bytes), which makes 38
    // in all.
    Exact p(get);
    uint16_t length = 0;
    uint32_t id = 0;
    EXPECT_EQ(ObexFindConnectionId(OBEX_KIND_BY_OPCODE, p.p, &id), 3);
    EXPECT_EQ(id, 7u);
    EXPECT_EQ(ObexFindName(OBEX_KIND_BY_OPCODE, p.p, &length), 8);
    EXPECT_EQ(length, 9);
    EXPECT_EQ(ObexFindType(OBEX_KIND_BY_OPCODE, p.p, &length), 17);
    EXPECT_EQ(ObexTypeIndex(OBEX_KIND_BY_OPCODE, p.p), 20) << "letter case does not matter";
    uint16_t count = 0;
    // The value bytes 0x01, 0xF4 are read high byte first and give 500.
    EXPECT_TRUE(ObexGetMaxListCount(p.p, &count));
    EXPECT_EQ(count, 500);
    // 0 means "not found". It cannot be mistaken for a position, because every packet starts with
    // its opcode and length.
    EXPECT_EQ(ObexFindWho(OBEX_KIND_BY_OPCODE, p.p, &length), 0);

    // CONNECT response: headers from offset 7; SETPATH request: from 5.
    const Bytes connect = with_length({0xA0, 0, 0, 0x10, 0, 0x03, 0xE8, 0xCB, 0, 0, 0, 1});
    Exact c(connect);
    EXPECT_EQ(ObexFindConnectionId(OBEX_KIND_CONNECT, c.p, &id), 7);
    // Read as headers from offset 3, the CONNECT fields look like a three-byte header at 3, a
    // five-byte one at 6 and a cut one at 11. The real Connection ID at 7 is stepped over, so the
    // caller must name the right packet kind.
    EXPECT_EQ(ObexFindConnectionId(OBEX_KIND_RESPONSE, c.p, &id), 0) << "its fields are no header";
    // SETPATH has two more field bytes before its headers, which puts the Name at 5. A length of 3
    // is a header without any text.
    const Bytes setpath = with_length({0x85, 0, 0, 0x02, 0x00, 0x01, 0x00, 0x03});
    Exact sp(setpath);
    EXPECT_EQ(ObexFindName(OBEX_KIND_BY_OPCODE, sp.p, &length), 5);
    EXPECT_EQ(length, 3);
}

TEST(ObexFind, stops_at_headers_that_run_past_the_packet_or_do_not_advance) {
    struct Case {
        const char *what;
        Bytes packet;  // the length field is the packet's own
    };
    // The lengths are written by hand, without with_length(), because the mismatch is the point.
    // In the first case a header at offset 3 claims 0x40 = 64 bytes in a packet of 8; in the
    // second a length of 2 would not even cover the header's own three bytes.
    const Case cases[] = {
        {"name longer than the packet", {0x83, 0x00, 0x08, 0x01, 0x00, 0x40, 0, 'a'}},
        {"name length below 3", {0x83, 0x00, 0x08, 0x42, 0x00, 0x02, 0x01, 0x00}},
        {"length field cut", {0x83, 0x00, 0x05, 0x42, 0x00}},
        {"four-byte value cut", {0x83, 0x00, 0x06, 0xCB, 0x00, 0x00}},
        {"packet length beyond the header area", {0x83, 0x00, 0x03}},
    };
    for (const Case &c : cases) {
        Exact p(c.packet);
        uint16_t length = 0;
        uint32_t id = 0;
        // Three finders run over each packet, since one cut header must stop the search whichever
        // header is wanted.
        EXPECT_EQ(ObexFindName(OBEX_KIND_BY_OPCODE, p.p, &length), 0) << c.what;
        EXPECT_EQ(ObexFindConnectionId(OBEX_KIND_BY_OPCODE, p.p, &id), 0) << c.what;
        EXPECT_EQ(ObexTypeIndex(OBEX_KIND_BY_OPCODE, p.p), 0) << c.what;
    }
}

TEST(ObexAppParams, triples_are_read_within_their_header_and_fixed_sizes_must_match) {
    struct Case {
        const char *what;
        Bytes params;  // the Application Parameters header, length included
        bool count_found;
        uint16_t count;
    };
    // Each triple is a tag, a length and a value. In the second case the count stands behind ten
    // bytes of filter: 3 + 10 + 4 = 17 = 0x11. In the third the header claims 6 bytes but the
    // triple needs 7, so it is refused although the bytes are there. A count must be exactly two
    // bytes long.
    const Case cases[] = {
        {"count", {0x4C, 0x00, 0x07, 0x04, 0x02, 0x01, 0x00}, true, 256},
        {"count behind a filter", {0x4C, 0x00, 0x11, 0x06, 0x08, 1, 2, 3, 4, 5, 6, 7, 8, 0x04, 0x02, 0xFF, 0xFF}, true, 0xFFFF},
        {"triple past the header's end", {0x4C, 0x00, 0x06, 0x04, 0x02, 0x01, 0x00}, false, 0},
        {"triple length past the header, packet goes on", {0x4C, 0x00, 0x05, 0x04, 0x09, 0x01, 0x00, 0x00}, false, 0},
        {"count of one byte", {0x4C, 0x00, 0x06, 0x04, 0x01, 0x07}, false, 0},
        {"header of three bytes", {0x4C, 0x00, 0x03}, false, 0},
    };
    for (const Case &c : cases) {
        // with_length() sets the packet's length alone. The header keeps the length given in its
        // case, so the two limits can disagree.
        Bytes b = {0xA0, 0, 0};
        b.insert(b.end(), c.params.begin(), c.params.end());
        Exact p(with_length(b));
        uint16_t count = 0;
        EXPECT_EQ(ObexGetMaxListCount(p.p, &count) != 0, c.count_found) << c.what;
        if (c.count_found) {
            EXPECT_EQ(count, c.count) << c.what;
        }
    }
}

TEST(ObexAppParams, writers_add_each_triple_to_the_low_length_byte_and_the_filter_goes_most_significant_first) {
    uint8_t buf[64];
    // In memory the filter has its lowest byte first: bit 23 is bit 7 of byte 2. On the wire the
    // bytes are reversed, so 0x88 from byte 0 comes last and 0x80 from byte 2 comes third from the
    // end.
    uint8_t filter[8] = {};
    filter[0] = 1 << 3 | 1 << 7;  // bits 3 and 7
    filter[2] = 1 << 7;           // bit 23
    // The writers get the header's start as well as the write position, because each adds its
    // triple's size to the length byte at buf[2]. The high byte stays 0, so a header built this
    // way has to stay within 255 bytes.
    uint8_t *at = ObexPutAppParamsStart(buf);
    uint8_t *f = at;
    at = ObexPutFilter(buf, at, filter);
    EXPECT_EQ(Bytes(f, at), (Bytes{0x06, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x88}));
    at = ObexPutFormat(buf, at, 1);
    at = ObexPutMaxListCount(buf, at, 0xFFFF);
    at = ObexPutListStartOffset(buf, at, 20);
    at = ObexPutSearchValue(buf, at, "Ann");
    EXPECT_EQ(buf[1], 0);
    // The sum is 3 for the start, 10 for the filter, 3 for the format, 4 each for count and
    // offset, and 6 for the search value: 30 bytes.
    EXPECT_EQ(buf[2], at - buf);
    // The written header is wrapped in a GET and read back, so writers and readers must agree on
    // tags, sizes and byte order.
    Bytes packet = {0x83, 0, 0};
    packet.insert(packet.end(), buf, at);
    Exact p(with_length(packet));
    uint8_t back[8], format = 0;
    uint16_t start = 0, offset = 0;
    uint8_t search_length = 0;
    ASSERT_TRUE(ObexGetFilter(p.p, back));
    EXPECT_EQ(0, memcmp(back, filter, 8));
    EXPECT_TRUE(ObexGetFormat(p.p, &format));
    EXPECT_EQ(format, 1);
    EXPECT_TRUE(ObexGetListStartOffset(p.p, &start));
    EXPECT_EQ(start, 20);
    ASSERT_TRUE(ObexGetSearchValue(p.p, &offset, &search_length));
    // The length of 4 covers the three letters and the terminating zero. The offset counts from
    // the start of the packet, not of the header.
    EXPECT_EQ(search_length, 4);
    EXPECT_STREQ(reinterpret_cast<char *>(p.p + offset), "Ann");
    uint16_t size = 0;
    EXPECT_FALSE(ObexGetPhonebookSize(p.p, &size));
}

TEST(ObexBuild, headers_and_their_sizes) {
    uint8_t buf[96];
    uint16_t *name = PacUtf8ToUnicode("pb");
    // The writer returns the position after its last byte, so the range from buf to that pointer
    // is exactly what it wrote.
    EXPECT_EQ(Bytes(buf, ObexPutName(buf, name)), (Bytes{0x01, 0x00, 0x09, 0, 'p', 0, 'b', 0, 0}));
    EXPECT_EQ(ObexNameSize(name), 9);
    // A null name gives a bare header of three bytes and not a terminated empty string; the size
    // function has to agree.
    EXPECT_EQ(Bytes(buf, ObexPutName(buf, nullptr)), (Bytes{0x01, 0x00, 0x03}));
    EXPECT_EQ(ObexNameSize(nullptr), 3);
    pfree(name);
    EXPECT_EQ(Bytes(buf, ObexPutType(buf, "x-bt/vcard")),
              (Bytes{0x42, 0x00, 0x0E, 'x', '-', 'b', 't', '/', 'v', 'c', 'a', 'r', 'd', 0}));
    // 3 bytes of header, 10 characters and the terminating zero. The empty type below has no
    // terminator and stays at 3.
    EXPECT_EQ(ObexTypeSize("x-bt/vcard"), 14);
    EXPECT_EQ(Bytes(buf, ObexPutType(buf, "")), (Bytes{0x42, 0x00, 0x03}));
    Bytes target = {0x46, 0x00, 0x13, 0x79, 0x61, 0x35, 0xF0, 0xF0, 0xC5, 0x11, 0xD8,
                    0x09, 0x66, 0x08, 0x00, 0x20, 0x0C, 0x9A, 0x66};
    EXPECT_EQ(Bytes(buf, ObexPutTarget(buf)), target);
    EXPECT_EQ(Bytes(buf, ObexPutDescription(buf, "Hi")), (Bytes{0x05, 0x00, 0x09, 0, 'H', 0, 'i', 0, 0}));

    uint8_t nonce[16];
    for (int i = 0; i < 16; i++) nonce[i] = static_cast<uint8_t>(i);
    const uint8_t realm[] = {0x00, 'c', 'a', 'r'};
    uint8_t *end = ObexPutAuthChallenge(buf, nonce, 1, 0x01, realm, sizeof realm);
    EXPECT_EQ(end - buf, ObexAuthChallengeSize(1, sizeof realm));
    // The nonce takes 3 + 2 + 16 = 21 bytes including the header, the options 2 + 1 and the realm
    // 2 + 4. Without options and realm, 21 remain.
    EXPECT_EQ(end - buf, 21 + 3 + 6);
    EXPECT_EQ(obexGet16(buf + 1), end - buf);
    EXPECT_EQ(ObexPutAuthChallenge(buf, nonce, 0, 0, nullptr, 0) - buf, 21);
    const uint8_t user[] = {'h', 'u'};
    end = ObexPutAuthResponse(buf, nonce, user, sizeof user, nonce);
    EXPECT_EQ(end - buf, ObexAuthResponseSize(1, 2));
    // The digest with the header makes 21 bytes, the nonce 2 + 16 and the user id 2 + 2. The nonce
    // array also serves as the digest, since just the layout counts here.
    EXPECT_EQ(end - buf, 21 + 18 + 4);
    EXPECT_EQ(obexGet16(buf + 1), end - buf);
}

TEST(ObexMime, table_indexes_compare_text_and_terminator_ignoring_letter_case) {
    struct Case {
        Bytes text;
        uint8_t index;
    };
    auto t = [](const char *s, bool terminated = true) {
        Bytes b(s, s + strlen(s));
        if (terminated) b.push_back(0);
        return b;
    };
    // A match needs the whole text and its terminator. "x-bt/vcard" without the zero gives 0, and
    // so does "x-bt/vcardx", which merely begins like a table entry.
    const Case cases[] = {
        {t("x-bt/phonebook"), 18}, {t("x-bt/vcard-listing"), 19}, {t("X-BT/VCARD"), 20},
        {t("text/x-vcard"), 1},    {t("x-bt/img-monitoring"), 16}, {t("x-bt/vcard", false), 0},
        {t("x-bt/vcardx"), 0},     {t(""), 0},
    };
    for (const Case &c : cases) {
        Exact p(c.text);
        EXPECT_EQ(ObexMimeIndex(p.p, static_cast<uint16_t>(c.text.size())), c.index);
    }
}

TEST(ObexAuth, digest_is_md5_of_nonce_colon_password) {
    uint8_t nonce[16];
    for (int i = 0; i < 16; i++) nonce[i] = static_cast<uint8_t>(0xA0 + i);
    const char *password = "1234";
    uint8_t digest[16];
    ObexDigest(nonce, reinterpret_cast<const uint8_t *>(password), 4, digest);
    // The reference input is 16 + 1 + 4 = 21 bytes: the raw nonce, a colon and the password
    // without a terminator.
    Bytes input(nonce, nonce + 16);
    input.push_back(':');
    input.insert(input.end(), password, password + 4);
    EXPECT_EQ(Bytes(digest, digest + 16), md5_of(input));
    EXPECT_TRUE(ObexDigestCheck(nonce, reinterpret_cast<const uint8_t *>(password), 4, digest));
    EXPECT_FALSE(ObexDigestCheck(nonce, reinterpret_cast<const uint8_t *>("1235"), 4, digest));
    // Inputs around the 55- and 64-byte block edges.
    for (size_t n : {0u, 1u, 55u, 56u, 63u, 64u, 65u, 200u}) {
        // MD5 appends one marker byte and an eight-byte length. 55 + 1 + 8 fills a block of 64
        // exactly, while 56 bytes already need a second block.
        Bytes data(n, 0x5A);
        uint8_t out[16];
        obexMd5(data.data(), static_cast<uint32_t>(n), out);
        EXPECT_EQ(Bytes(out, out + 16), md5_of(data)) << n;
    }
}

TEST(ObexAuth, nonces_come_from_the_random_source_not_the_clock) {
    // With the scheduler's clock standing still a clock-made nonce repeats.
    sched_set_clock_source([]() -> uint64_t { return 1000000; });
    uint8_t a[16], b[16];
    ObexMakeNonce(a);
    ObexMakeNonce(b);
    // The clock source is put back before the check, so the frozen clock does not outlast this
    // test.
    sched_set_clock_source(nullptr);
    EXPECT_NE(0, memcmp(a, b, 16));
}

TEST(ObexAuth, challenge_and_response_parse_only_sound_triples_into_their_fixed_buffers) {
    const Bytes nonce16(16, 0x11), digest16(16, 0x22);
    auto challenge = [](const Bytes &triples) {
        // A response packet has its headers at offset 3. The header's length is its triples plus
        // 3, written in one byte: a lone nonce triple of 18 bytes gives 21.
        Bytes b = {0xC1, 0, 0, 0x4D, 0, static_cast<uint8_t>(triples.size() + 3)};
        b.insert(b.end(), triples.begin(), triples.end());
        return with_length(b);
    };
    auto triple = [](uint8_t tag, const Bytes &v) {
        Bytes t = {tag, static_cast<uint8_t>(v.size())};
        t.insert(t.end(), v.begin(), v.end());
        return t;
    };
    auto join = [](std::initializer_list<Bytes> parts) {
        Bytes out;
        for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
        return out;
    };
    struct ChallengeCase {
        const char *what;
        Bytes triples;
        bool ok;
        uint8_t options;
    };
    // One bad triple makes the whole challenge fail, even behind a good nonce. The 17-byte nonce
    // would not fit the 16-byte buffer, and a challenge without a nonce leaves nothing to answer.
    const ChallengeCase challenges[] = {
        {"nonce", triple(0, nonce16), true, 0},
        {"nonce, options, realm", join({triple(0, nonce16), triple(1, {1}), triple(2, {0, 'x'})}), true, 1},
        {"options of two bytes", join({triple(0, nonce16), triple(1, {1, 1})}), false, 0},
        {"unknown tag", join({triple(0, nonce16), triple(7, {1})}), false, 0},
        {"nonce of 17 bytes", triple(0, Bytes(17, 0x11)), false, 0},
        {"no nonce", triple(1, {1}), false, 0},
    };
    for (const ChallengeCase &c : challenges) {
        Exact p(challenge(c.triples));
        // The options start at 9 so that the first case proves something: a challenge without an
        // options triple must set them to 0.
        uint8_t nonce[16] = {}, options = 9;
        const uint8_t *realm = nullptr;
        uint16_t realm_length = 0;
        EXPECT_EQ(ObexParseAuthChallenge(OBEX_KIND_RESPONSE, p.p, nonce, &options, &realm, &realm_length) != 0, c.ok)
            << c.what;
        if (c.ok) {
            EXPECT_EQ(Bytes(nonce, nonce + 16), nonce16) << c.what;
            EXPECT_EQ(options, c.options) << c.what;
        }
    }

    auto response = [](const Bytes &triples) {
        // This is a CONNECT request, whose four field bytes put the header at offset 7; the parser
        // is therefore called with OBEX_KIND_CONNECT.
        Bytes b = {0x80, 0, 0, 0x10, 0, 0x01, 0x00, 0x4E, 0, static_cast<uint8_t>(triples.size() + 3)};
        b.insert(b.end(), triples.begin(), triples.end());
        return with_length(b);
    };
    struct ResponseCase {
        const char *what;
        Bytes triples;
        bool ok;
        uint8_t user_length;
    };
    // A user id of 20 bytes just fills the buffer and 21 would run over it. Nonce and digest must
    // be exactly 16 bytes, so a nonce of 15 is refused too.
    const ResponseCase responses[] = {
        {"digest", triple(0, digest16), true, 0},
        {"digest, user id of 20, nonce", join({triple(0, digest16), triple(1, Bytes(20, 'u')), triple(2, nonce16)}), true, 20},
        {"user id of 21", join({triple(0, digest16), triple(1, Bytes(21, 'u'))}), false, 0},
        {"nonce of 15", join({triple(0, digest16), triple(2, Bytes(15, 1))}), false, 0},
        {"digest of 40 bytes", triple(0, Bytes(40, 0x22)), false, 0},
    };
    for (const ResponseCase &c : responses) {
        Exact p(response(c.triples));
        // The buffers have exactly the largest sizes allowed. The user id gets no terminator, so
        // its length is the only way to know where it ends.
        uint8_t digest[16] = {}, nonce[16] = {}, user[20] = {}, has_nonce = 0, user_length = 0;
        EXPECT_EQ(ObexParseAuthResponse(OBEX_KIND_CONNECT, p.p, digest, nonce, &has_nonce, user, &user_length) != 0,
                  c.ok)
            << c.what;
        if (c.ok) {
            EXPECT_EQ(Bytes(digest, digest + 16), digest16) << c.what;
            EXPECT_EQ(user_length, c.user_length) << c.what;
        }
    }
}

// ---- the connection over recorded data requests ----

std::vector<Bytes> g_sent;

// Stands in for the connection manager: it empties its queue, and each data request becomes one
// entry in g_sent. It does not confirm anything, so a test calls ObexSendNext() itself and decides
// when the next slice may go.
void cm_recorder(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(CM_QUEUE, &event_class, &payload)) {
        auto *req = static_cast<CM_DATA_REQ_T *>(payload);
        // A data request carries its bytes in a second block, which the receiver has to free along
        // with the message.
        if (req->type == CM_DATA_REQ) {
            g_sent.emplace_back(req->payload, req->payload + req->length);
            pfree(req->payload);
        }
        pfree(payload);
    }
}

class ObexConnection : public ::testing::Test {
  protected:
    Scheduler *s = nullptr;
    ObexConn conn{};
    void SetUp() override {
        g_sent.clear();
        // The recorder is the one task on this scheduler, registered as the handler of the
        // connection manager's queue.
        s = sched_init_with_tasks(0, [](Scheduler *sch) {
            sched_register_task(&CM_QUEUE, nullptr, nullptr, cm_recorder, sch, 0);
        });
        sched_run_until_idle(s, 100);
        ObexConnReset(&conn);
        conn.mux = 1;
        conn.server_channel = 2;
    }
    void TearDown() override {
        // The connection is released first and the scheduler then runs once more, so requests
        // still queued reach the recorder and are freed before the scheduler goes away.
        ObexConnFree(&conn);
        sched_run_until_idle(s, 100);
        deinit_sched(s);
        free_sched(s);
    }
    // The copy passes to ObexReceive() and is not freed here. Running the scheduler afterwards
    // brings a refusal, if there is one, into g_sent before the caller looks.
    uint8_t receive(const Bytes &data, uint8_t **packet, uint16_t *length) {
        auto *copy = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(data.size() + 1)));
        memcpy(copy, data.data(), data.size());
        uint8_t r = ObexReceive(&conn, packet, length, static_cast<uint16_t>(data.size()), copy);
        sched_run_until_idle(s, 100);
        return r;
    }
};

TEST_F(ObexConnection, a_3000_byte_response_in_three_parts_is_handed_out_once_after_the_third) {
    // The limit has to be above the announced 3000 bytes, or the first part would already be
    // refused.
    conn.receive_limit = 4096;
    Bytes whole(3000);
    // Multiplying by 7 gives a byte pattern that repeats after 256 positions. The parts are 1000
    // bytes long, no multiple of 256, so a swapped or lost part shows in the comparison.
    for (size_t i = 0; i < whole.size(); i++) whole[i] = static_cast<uint8_t>(i * 7);
    whole[0] = 0xA0, whole[1] = 3000 >> 8, whole[2] = 3000 & 0xFF;
    uint8_t *packet = nullptr;
    uint16_t length = 0;
    EXPECT_EQ(receive(Bytes(whole.begin(), whole.begin() + 1000), &packet, &length), OBEX_RX_PARTIAL);
    EXPECT_EQ(receive(Bytes(whole.begin() + 1000, whole.begin() + 2000), &packet, &length), OBEX_RX_PARTIAL);
    Bytes last(whole.begin() + 2000, whole.end());
    last.insert(last.end(), {0xDE, 0xAD});  // beyond the packet: dropped
    ASSERT_EQ(receive(last, &packet, &length), OBEX_RX_PACKET);
    EXPECT_EQ(length, 3000);
    EXPECT_EQ(Bytes(packet, packet + length), whole);
    // A completed packet belongs to the caller, who frees it.
    pfree(packet);
    EXPECT_TRUE(g_sent.empty());
}

TEST_F(ObexConnection, packets_over_the_limit_or_under_three_bytes_are_refused_with_bad_request) {
    uint8_t *packet = nullptr;
    uint16_t length = 0;
    // A CONNECT announcing more than the limit of 255.
    EXPECT_EQ(receive({0x80, 0x01, 0x00, 0x10, 0x00, 0xFF, 0xFF}, &packet, &length), OBEX_RX_REFUSED);
    ASSERT_EQ(g_sent.size(), 1u);
    // A refused CONNECT gets the CONNECT fields and a description: 3 + 4 + 33 = 40 = 0x28. The
    // description is 3 bytes of header and 15 two-byte characters, counting the terminator.
    const Bytes invalid = {0xC0, 0x00, 0x28, 0x10, 0x00, 0x03, 0xF4, 0x05, 0x00, 0x21, 0, 'I', 0, 'N', 0, 'V', 0,
                           'A',  0,    'L',  0,    'I',  0,    'D',  0,    ' ',  0,    'l', 0, 'e', 0, 'n', 0, 'g', 0,
                           't',  0,    'h',  0,    0};
    EXPECT_EQ(g_sent[0], invalid);
    ObexSendNext(&conn);  // its data confirm
    // Any other packet gets the three-byte answer.
    EXPECT_EQ(receive({0x83, 0x01, 0x00, 0x01}, &packet, &length), OBEX_RX_REFUSED);
    ObexSendNext(&conn);
    // Three ways to be too short: an announced length of 2, one of 0, and a packet of two bytes
    // whose length field is itself cut.
    for (const Bytes &short_one : {Bytes{0x83, 0x00, 0x02}, Bytes{0x83, 0x00, 0x00}, Bytes{0x83, 0x00}}) {
        EXPECT_EQ(receive(short_one, &packet, &length), OBEX_RX_REFUSED);
        // Each answer is confirmed before the next packet comes in, so the sender is free again
        // for the next refusal.
        ObexSendNext(&conn);
    }
    ASSERT_EQ(g_sent.size(), 5u);
    for (size_t i = 1; i < 5; i++) EXPECT_EQ(g_sent[i], (Bytes{0xC0, 0x00, 0x03}));
}

TEST_F(ObexConnection, a_2500_byte_packet_leaves_in_slices_of_1012_each_after_the_previous_confirm) {
    Bytes whole(2500, 0x42);
    // 2500 is 0x09C4, which goes into the length field as 0x09, 0xC4.
    whole[0] = 0xA0, whole[1] = 2500 >> 8, whole[2] = 2500 & 0xFF;
    auto *packet = static_cast<uint8_t *>(sched_alloc(2500));
    memcpy(packet, whole.data(), 2500);
    EXPECT_TRUE(ObexSend(&conn, 2500, packet));
    sched_run_until_idle(s, 100);
    auto *second = static_cast<uint8_t *>(sched_alloc(3));
    EXPECT_FALSE(ObexSend(&conn, 3, second)) << "one packet at a time";
    std::vector<size_t> sizes;
    for (int i = 0; i < 3; i++) {
        sched_run_until_idle(s, 100);
        // One more slice per round shows that a slice waits for the confirm of the one before. The
        // sizes add up: 1012 + 1012 + 476 = 2500.
        ASSERT_EQ(g_sent.size(), static_cast<size_t>(i + 1));
        sizes.push_back(g_sent.back().size());
        ObexSendNext(&conn);
    }
    sched_run_until_idle(s, 100);
    EXPECT_EQ(sizes, (std::vector<size_t>{1012, 1012, 476}));
    Bytes joined;
    for (const Bytes &b : g_sent) joined.insert(joined.end(), b.begin(), b.end());
    EXPECT_EQ(joined, whole);
    // The third confirm finds nothing left to send and makes the connection ready for a new
    // packet.
    EXPECT_TRUE(conn.ready);
    // Queued while a request is out, a short packet goes whole at the confirm.
    EXPECT_TRUE(ObexSendResponse(&conn, 0xA0));
    // The call succeeds, but the count stays at 4 until the first response is confirmed. The
    // packet is 8 bytes: 3 of header and 5 of Connection ID.
    EXPECT_TRUE(ObexSendConnIdResponse(&conn, 0x90, 5));
    sched_run_until_idle(s, 100);
    ASSERT_EQ(g_sent.size(), 4u);
    ObexSendNext(&conn);
    sched_run_until_idle(s, 100);
    ASSERT_EQ(g_sent.size(), 5u);
    EXPECT_EQ(g_sent[4], (Bytes{0x90, 0x00, 0x08, 0xCB, 0, 0, 0, 5}));
}

TEST_F(ObexConnection, connect_responses_carry_the_slice_size_connection_id_and_who) {
    // The code 0x20 goes out as 0xA0 and 0x40 as 0xC0: these two functions add the final bit 0x80
    // themselves.
    ObexSendConnectResponse(&conn, nullptr, 16, kObexPbapUuid, 0x0102, 0x20);
    ObexSendNext(&conn);
    ObexSendConnectError(&conn, 0x40, "Target missing");
    ObexSendNext(&conn);
    ObexSendConnectError(&conn, 0x40, nullptr);
    sched_run_until_idle(s, 100);
    ASSERT_EQ(g_sent.size(), 3u);
    // The length 0x1F = 31 is 3 + 4 field bytes, 5 for the Connection ID and 19 for Who. The slice
    // size of 1012 appears as 0x03, 0xF4.
    Bytes want = {0xA0, 0x00, 0x1F, 0x10, 0x00, 0x03, 0xF4, 0xCB, 0, 0, 1, 2, 0x4A, 0x00, 0x13};
    want.insert(want.end(), kObexPbapUuid, kObexPbapUuid + 16);
    EXPECT_EQ(g_sent[0], want);
    Exact p(g_sent[1]);
    EXPECT_EQ(p.p[0], 0xC0);
    uint16_t length = 0;
    uint16_t at = ObexFindDescription(OBEX_KIND_CONNECT, p.p, &length);
    ASSERT_NE(at, 0);
    uint16_t *text = PacUtf8ToUnicode("Target missing");
    // The 3 skips the header's id and length. The 14 characters and the terminator make 30 bytes,
    // and comparing them as raw bytes also checks the byte order.
    EXPECT_EQ(Bytes(p.p + at + 3, p.p + at + length), Bytes(reinterpret_cast<uint8_t *>(text),
                                                              reinterpret_cast<uint8_t *>(text) + 30));
    pfree(text);
    // Without a text the description is left out altogether, not sent empty, and 7 bytes remain.
    EXPECT_EQ(g_sent[2], (Bytes{0xC0, 0x00, 0x07, 0x10, 0x00, 0x03, 0xF4}));
}

}  // namespace
