// The phone-book server manager between recording stand-ins on a driven
// clock: the channel and the record of an activation, the CONNECT checks
// (target, sizes, authentication), the virtual folders and the
// classification of GETs into indications, the application's answers, and
// deactivation.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "obex_text.h"
#include "pac_rig.h"
#include "pas_instance.h"
#include "tasks.h"

namespace {

// Differs from kRigChannel, so a 9 in the record, the accept request or the connection id must
// have come from the register confirmation.
constexpr uint8_t kServerChannel = 9;

// Gives the bytes as the conversion leaves them in memory, with the two zero bytes at the end:
// "pb.vcf" becomes 14 bytes. The converted string is a separate allocation and is freed after
// copying.
Bytes utf16(const char *text) {
    uint16_t *u = PacUtf8ToUnicode(text);
    const auto *b = reinterpret_cast<const uint8_t *>(u);
    Bytes out(b, b + (utf16_strlen(u) + 1) * 2);
    pfree(u);
    return out;
}

Bytes with_length(Bytes b) {
    b[1] = static_cast<uint8_t>(b.size() >> 8);
    b[2] = static_cast<uint8_t>(b.size());
    return b;
}

// The length covers the three header bytes and the terminator, so "pb.vcf" gives 14 + 3 = 17.
Bytes name_header(const char *text) {
    Bytes n = utf16(text);
    Bytes h = {0x01, static_cast<uint8_t>((n.size() + 3) >> 8), static_cast<uint8_t>(n.size() + 3)};
    h.insert(h.end(), n.begin(), n.end());
    return h;
}

// The 4 added to the text length is the three header bytes and the closing zero: "x-bt/phonebook"
// has 14 characters and gives 18. Only the low length byte is filled, so the type must stay under
// 252 characters.
Bytes type_header(const char *type) {
    Bytes h = {0x42, 0, static_cast<uint8_t>(strlen(type) + 4)};
    h.insert(h.end(), type, type + strlen(type) + 1);
    return h;
}

// An empty target leaves the Target header out altogether. A header that is present but empty has
// to be passed through extra instead.
Bytes connect_request(uint16_t max, const Bytes &target, const Bytes &extra = {}) {
    Bytes b = {0x80, 0, 0, 0x10, 0x00, static_cast<uint8_t>(max >> 8), static_cast<uint8_t>(max)};
    if (!target.empty()) {
        b.insert(b.end(), {0x46, 0x00, static_cast<uint8_t>(target.size() + 3)});
        b.insert(b.end(), target.begin(), target.end());
    }
    b.insert(b.end(), extra.begin(), extra.end());
    return with_length(b);
}

Bytes pbap_uuid() { return Bytes(kObexPbapUuid, kObexPbapUuid + 16); }

// The request starts zeroed, so a field the test does not set, such as connection_id, goes out as
// 0. Posting hands the memory over.
template <typename T>
T *request(uint16_t type) {
    auto *r = static_cast<T *>(sched_zalloc(sizeof(T)));
    r->type = type;
    return r;
}

// The helpers build on each other: listening, then channel, then connected, each starting from a
// fresh rig. A test that needs a second fresh rig stops the current one and stores the new
// scheduler in s, since TearDown stops whatever s holds.
class PasManager : public ::testing::Test {
  protected:
    Scheduler *s = nullptr;
    void SetUp() override { s = pac_rig_start(true); }
    void TearDown() override { pac_rig_stop(s); }
    // A position in the log, to look only at what comes after it. Restarting the rig empties the
    // log, so a mark must be taken again afterwards.
    size_t mark() const { return pac_rig.log.size(); }
    void post(void *r) { pac_rig_post(s, PAS_PRIM, r); }
    void up(void *upstream) { pac_rig_cm(s, upstream); }
    // The data confirmation goes up first, so a response still waiting for one is finished before
    // the next packet arrives. It is sent even before the first CONNECT, when nothing is
    // outstanding.
    void client(const Bytes &packet) {
        up(pac_rig_data_cfm());
        up(pac_rig_data_ind(packet));
    }
    // The channel is confirmed before activation because the service record carries the channel
    // number. The last confirmation accepts the record, after which the manager waits for a
    // connection.
    void listening() {
        auto *reg = static_cast<CM_REGISTER_CFM_T *>(pac_rig_register_cfm(kServerChannel));
        up(reg);
        auto *act = request<PAS_ACTIVATE_REQ_T>(PAS_ACTIVATE_REQ);
        act->queue = pac_rig_app();
        // The two bytes are expected back at the end of the record: 0x01 as the value of attribute
        // 0x0311 and 0x03 as that of 0x0314.
        act->record_values = 0x0301;
        post(act);
        up(pac_rig_sds_register_cfm(0));
    }
    void channel() {
        listening();
        up(pac_rig_accept_cfm(0, kServerChannel));
    }
    // Connected: the client's CONNECT indicated and answered with success.
    void connected() {
        channel();
        client(connect_request(0x2000, pbap_uuid()));
        auto *res = request<PAS_CONNECT_RES_T>(PAS_CONNECT_RES);
        // The manager chose this id when it indicated the CONNECT, so it is read from the instance
        // rather than made up here.
        res->connection_id = g_pas->connection_id;
        res->max_packet = 0x1000;
        // Response codes are given without the final bit; 0x20 goes out as 0xA0.
        res->response = 0x20;
        post(res);
        // Confirms the CONNECT response, so a test starts with nothing left in flight.
        up(pac_rig_data_cfm());
    }
    // Returns an empty packet if nothing was sent, so a caller that indexes the result must be
    // sure of a response.
    Bytes last_sent() {
        std::vector<Bytes> sent = pac_rig_sent();
        return sent.empty() ? Bytes{} : sent.back();
    }
    const PacRigMessage *last_up(uint16_t type) { return pac_rig_last(pac_rig_app(), type); }
};

TEST_F(PasManager, activation_registers_the_78_byte_record_with_its_channel_and_accepts) {
    // This request comes from the manager's start in SetUp, before any activation, and is
    // therefore the first entry in the log.
    EXPECT_EQ(pac_rig.log[0].type, CM_REGISTER_REQ);
    EXPECT_EQ(pac_rig.log[0].as<CM_REGISTER_REQ_T>()->channels[0], 0x112Eu);
    size_t from = mark();
    listening();
    auto regs = pac_rig_at(CM_QUEUE, CM_SDS_REGISTER_REQ, from);
    ASSERT_EQ(regs.size(), 1u);
    auto *reg = regs[0]->as<CM_SDS_REGISTER_REQ_T>();
    ASSERT_EQ(reg->length, 78);
    const Bytes record(reg->record, reg->record + reg->length);
    // Attribute 0x0001 holds a three-byte sequence with the 16-bit UUID 0x112F, the same service
    // the accept request names further down.
    EXPECT_EQ(Bytes(record.begin(), record.begin() + 8), (Bytes{0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x2F}));
    // The channel is the one part of the record known only at run time; it must be the 9 from the
    // register confirmation.
    EXPECT_EQ(record[24], kServerChannel);
    EXPECT_EQ(std::string(record.begin() + 48, record.begin() + 68), "Phonebook Access PSE");
    EXPECT_EQ(Bytes(record.end() - 10, record.end()), (Bytes{0x09, 0x03, 0x11, 0x08, 0x01, 0x09, 0x03, 0x14, 0x08, 0x03}));
    auto *accept = pac_rig_last(CM_QUEUE, CM_CONNECT_ACCEPT_REQ)->as<CM_CONNECT_ACCEPT_REQ_T>();
    EXPECT_EQ(accept->class_of_device, 0x100000u);
    EXPECT_EQ(accept->max_frame_size, 1012);
    EXPECT_EQ(accept->server_channel, kServerChannel);
    EXPECT_EQ(accept->service_id, 0x112F);
    EXPECT_EQ(accept->security_level, g_pas->security_in);
}

TEST_F(PasManager, a_refused_record_is_registered_again_but_not_for_ever) {
    up(pac_rig_register_cfm(kServerChannel));
    auto *act = request<PAS_ACTIVATE_REQ_T>(PAS_ACTIVATE_REQ);
    act->queue = pac_rig_app();
    post(act);
    // A non-zero result is a refusal. There are more refusals than allowed attempts, so a manager
    // that never gave up would have sent 31 requests.
    for (int i = 0; i < 30; i++) up(pac_rig_sds_register_cfm(2));
    EXPECT_EQ(pac_rig_at(CM_QUEUE, CM_SDS_REGISTER_REQ).size(), PAS_RECORD_ATTEMPTS);
}

TEST_F(PasManager, connect_checks_opcode_sizes_and_target_and_tells_the_packet_size_for_answers) {
    // A null description means that only the response code is compared.
    struct Case {
        const char *what;
        Bytes request;
        uint8_t code;
        const char *description;
    };
    // 254 is the largest maximum that must be refused, as OBEX asks for at least 255. The empty
    // target is a bare three-byte 0x46 header passed through extra, because connect_request drops
    // an empty target.
    const Case cases[] = {
        {"not a CONNECT", with_length({0x83, 0, 0}), 0xC3, nullptr},
        {"maximum under 255", connect_request(254, pbap_uuid()), 0xC0, "INVALID max packet length"},
        {"no target", connect_request(0x1000, {}), 0xC0, "Target missing"},
        {"empty target", connect_request(0x1000, {}, {0x46, 0x00, 0x03}), 0xC0, "Target missing"},
        {"another target", connect_request(0x1000, {0xBB, 0x58, 0x2B, 0x40, 0x42, 0x0C}), 0xC0, "Target missing"},
    };
    for (const Case &c : cases) {
        // Each case gets a fresh rig, so a response or indication can only come from its own
        // CONNECT.
        pac_rig_stop(s);
        s = pac_rig_start(true);
        channel();
        client(c.request);
        Bytes sent = last_sent();
        ASSERT_FALSE(sent.empty()) << c.what;
        EXPECT_EQ(sent[0], c.code) << c.what;
        if (c.description != nullptr) {
            uint16_t length = 0;
            // The result is the offset of the header in the packet, with 0 for not found, which no
            // header can have. The length includes the three header bytes, so the text lies
            // between at + 3 and at + length.
            uint16_t at = ObexFindDescription(OBEX_KIND_CONNECT, sent.data(), &length);
            ASSERT_NE(at, 0) << c.what;
            EXPECT_EQ(Bytes(sent.begin() + at + 3, sent.begin() + at + length), utf16(c.description)) << c.what;
        }
        // A refused CONNECT must not reach the application.
        EXPECT_EQ(last_up(PAS_CONNECT_IND), nullptr) << c.what;
    }
    // A leading part of the target is enough; 40,000 is answered for with 16,368.
    pac_rig_stop(s);
    s = pac_rig_start(true);
    channel();
    client(connect_request(40000, {0x79, 0x61, 0x35, 0xF0}));
    const PacRigMessage *ind = last_up(PAS_CONNECT_IND);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->as<PAS_CONNECT_IND_T>()->packet_size, 16368);
    // The mux goes in the top byte and the server channel in the lowest: mux 1 and channel 9 give
    // 0x01000009.
    EXPECT_EQ(ind->as<PAS_CONNECT_IND_T>()->connection_id, static_cast<uint32_t>(kRigMux) << 24 | kServerChannel);
}

TEST_F(PasManager, a_connect_answer_carries_connection_id_and_who_and_too_long_ones_are_refused) {
    connected();
    // 0x1F is 31 bytes: 7 fixed, 5 for the connection id and 19 for Who. The maximum is the 0x1000
    // from the application's answer, not the 0x2000 the client offered.
    Bytes want = {0xA0, 0x00, 0x1F, 0x10, 0x00, 0x10, 0x00, 0xCB, kRigMux, 0, 0, kServerChannel, 0x4A, 0x00, 0x13};
    want.insert(want.end(), kObexPbapUuid, kObexPbapUuid + 16);
    EXPECT_EQ(pac_rig_sent().back(), want);
    EXPECT_EQ(g_pas->state, static_cast<uint32_t>(PAS_ST_CONNECTED));
    // What the client may send is bounded by the maximum the application announced.
    EXPECT_EQ(g_pas->obex.receive_limit, 0x1000);

    pac_rig_stop(s);
    s = pac_rig_start(true);
    channel();
    client(connect_request(0x2000, pbap_uuid()));
    auto *res = request<PAS_CONNECT_RES_T>(PAS_CONNECT_RES);
    // With connection id and Who the answer takes 31 bytes, so it cannot fit in 20.
    res->max_packet = 20;  // shorter than the answer itself
    res->response = 0x20;
    post(res);
    EXPECT_EQ(last_sent()[0], 0xCD);
    EXPECT_NE(g_pas->state, static_cast<uint32_t>(PAS_ST_CONNECTED));
}

TEST_F(PasManager, phone_book_gets_are_classified_by_name_storage_and_list_count) {
    // The sim value is compared only for the phone-book pull and the missed-call size, the two
    // types read back below.
    struct Case {
        const char *what;
        const char *name;
        int max;  // -1: no MaxListCount
        uint16_t type;
        uint8_t sim;
    };
    const Case cases[] = {
        {"missed-call size", "telecom/mch.vcf", 0, PAS_MCH_SIZE_IND, 0},
        {"SIM phone book", "SIM1/telecom/pb.vcf", 500, PAS_PULL_PB_IND, 1},
        {"phone book without a count", "telecom/pb.vcf", -1, PAS_PULL_PB_IND, 0},
        {"phone book size", "telecom/pb.vcf", 0, PAS_PB_SIZE_IND, 0},
        {"missed calls in any case", "telecom/Mch.vcf", 10, PAS_PULL_MCH_IND, 0},
        {"SIM missed-call size", "SIM1/telecom/mch.vcf", 0, PAS_MCH_SIZE_IND, 1},
    };
    for (const Case &c : cases) {
        pac_rig_stop(s);
        s = pac_rig_start(true);
        connected();
        // 0x83 is GET with the final bit; the length is filled in once the headers are in place.
        Bytes get = {0x83, 0, 0};
        Bytes n = name_header(c.name), t = type_header("x-bt/phonebook");
        get.insert(get.end(), n.begin(), n.end());
        get.insert(get.end(), t.begin(), t.end());
        if (c.max >= 0) {
            // One application parameter: tag 0x04, two bytes, big-endian. 500 becomes 0x01, 0xF4,
            // and the header has 3 + 4 = 7 bytes.
            get.insert(get.end(), {0x4C, 0x00, 0x07, 0x04, 0x02, static_cast<uint8_t>(c.max >> 8),
                                   static_cast<uint8_t>(c.max)});
        }
        // Taken after connecting, so that the indication of the CONNECT stays out of the search.
        size_t from = mark();
        client(with_length(get));
        auto ups = pac_rig_at(pac_rig_app(), c.type, from);
        ASSERT_EQ(ups.size(), 1u) << c.what;
        if (c.type == PAS_PULL_PB_IND) {
            auto *ind = ups[0]->as<PAS_PULL_PB_IND_T>();
            EXPECT_EQ(ind->sim, c.sim) << c.what;
            // A missing count reads as 0xFFFF, while a count of 0 is a different request and
            // arrives as a size indication.
            EXPECT_EQ(ind->max_list_count, c.max >= 0 ? c.max : 0xFFFF) << c.what;
            // The application gets the packet and an offset into it. The offset must skip telecom/
            // and also a leading SIM1/, leaving the UTF-16 name with its terminator.
            const Bytes rest = utf16("pb.vcf");
            EXPECT_EQ(Bytes(ind->packet + ind->name_offset, ind->packet + ind->name_offset + rest.size()), rest)
                << c.what << ": the name behind telecom/";
        }
        if (c.type == PAS_MCH_SIZE_IND) {
            EXPECT_EQ(ups[0]->as<PAS_MCH_SIZE_IND_T>()->sim, c.sim) << c.what;
        }
    }
}

TEST_F(PasManager, bad_gets_are_answered_0xc0_and_the_session_goes_on) {
    connected();
    struct Case {
        const char *what;
        Bytes headers;
    };
    Bytes nameless_pb = type_header("x-bt/phonebook");
    Bytes outside = name_header("pb.vcf");
    Bytes t = type_header("x-bt/phonebook");
    outside.insert(outside.end(), t.begin(), t.end());
    // The header length of 7 is right for two UTF-16 characters, but the closing zero character is
    // missing.
    Bytes unterminated = {0x01, 0x00, 0x07, 0x00, 'p', 0x00, 'b'};
    unterminated.insert(unterminated.end(), t.begin(), t.end());
    Bytes other = name_header("x");
    Bytes ot = type_header("x-bt/message");
    other.insert(other.end(), ot.begin(), ot.end());
    const Case cases[] = {
        {"phone book without a name", nameless_pb},
        {"name without telecom/", outside},
        {"name not ended by zero", unterminated},
        {"unknown type", other},
    };
    // The cases share one connection on purpose: each bad GET has to leave the session fit to
    // answer the next one.
    for (const Case &c : cases) {
        Bytes get = {0x83, 0, 0};
        get.insert(get.end(), c.headers.begin(), c.headers.end());
        client(with_length(get));
        // The refusal is a bare three-byte packet without a connection id or a description.
        EXPECT_EQ(last_sent(), (Bytes{0xC0, 0x00, 0x03})) << c.what;
    }
    client(with_length({0x87, 0, 0}));
    EXPECT_EQ(last_sent(), (Bytes{0xC0, 0x00, 0x03})) << "unknown opcode";
    EXPECT_EQ(g_pas->state, static_cast<uint32_t>(PAS_ST_CONNECTED));
}

TEST_F(PasManager, listings_without_a_count_ask_for_the_size_and_mch_asks_for_missed_calls) {
    connected();
    // Returns the type of the last message to the application after the GET, or 0 if there was
    // none. The count is sent as a single low byte, so max must not exceed 255.
    auto listing = [&](const char *name, int max) {
        Bytes get = {0x83, 0, 0};
        Bytes n = name_header(name), t = type_header("x-bt/vcard-listing");
        get.insert(get.end(), n.begin(), n.end());
        get.insert(get.end(), t.begin(), t.end());
        if (max >= 0) get.insert(get.end(), {0x4C, 0x00, 0x07, 0x04, 0x02, 0x00, static_cast<uint8_t>(max)});
        size_t from = mark();
        client(with_length(get));
        auto trace = pac_rig_trace(from);
        // Searched backwards, because requests to the connection manager may stand among the
        // application's messages. An entry such as "app:0080" gives 0x80.
        for (auto it = trace.rbegin(); it != trace.rend(); ++it)
            if (it->rfind("app:", 0) == 0) return std::stoi(it->substr(4), nullptr, 16);
        return 0;
    };
    // The size requests are left unanswered here, yet the next listing still counts as a new GET.
    // Only a pull leaves one in progress, which is why the order of these four calls matters.
    EXPECT_EQ(listing("pb", -1), PAS_VCARD_LIST_SIZE_IND);
    EXPECT_EQ(listing("mch", 0), PAS_MCH_LIST_SIZE_IND);
    EXPECT_EQ(listing("pb", 20), PAS_PULL_VCARD_LIST_IND);
    EXPECT_EQ(listing("pb", 20), PAS_GET_CONTINUE_IND) << "a GET while one is in progress";
}

TEST_F(PasManager, setpath_moves_in_the_folder_tree_and_an_empty_name_goes_to_the_root) {
    connected();
    // A null name leaves the Name header out, and an empty string sends a header without text.
    // Returns the folder the manager is in afterwards.
    auto setpath = [&](uint8_t flags, const char *name) {
        Bytes b = {0x85, 0, 0, flags, 0x00};
        if (name != nullptr) {
            Bytes n = name_header(name);
            // name_header would add a terminator and give 5 bytes; an empty name has only the
            // three header bytes.
            if (name[0] == '\0') n = {0x01, 0x00, 0x03};
            b.insert(b.end(), n.begin(), n.end());
        }
        client(with_length(b));
        return g_pas->folder;
    };
    // Flag value 2 means do not create a folder. The upper-case name must still match telecom.
    EXPECT_EQ(setpath(2, "TELECOM"), PAS_FOLDER_TELECOM);
    // The text begins after the 3-byte packet head, the flags and constants bytes and the 3-byte
    // Name header: 3 + 2 + 3 = 8.
    EXPECT_EQ(last_up(PAS_SET_FOLDER_IND)->as<PAS_NAME_IND_T>()->name_offset, 8);
    EXPECT_EQ(setpath(2, "mch"), PAS_FOLDER_MCH);
    // A name that is not a child folder leaves the position as it was.
    EXPECT_EQ(setpath(2, "nowhere"), PAS_FOLDER_MCH);
    // Bit 0 of the flags asks for the parent, so 3 without a name goes from mch back up to
    // telecom.
    EXPECT_EQ(setpath(3, nullptr), PAS_FOLDER_TELECOM);
    EXPECT_NE(last_up(PAS_SET_BACK_FOLDER_IND), nullptr);
    EXPECT_EQ(setpath(2, "pb"), PAS_FOLDER_PB);
    EXPECT_EQ(setpath(2, ""), PAS_FOLDER_ROOT);
    EXPECT_NE(last_up(PAS_SET_ROOT_FOLDER_IND), nullptr);
    EXPECT_EQ(setpath(2, "telecom"), PAS_FOLDER_TELECOM);
    // Without the parent bit, a missing name leads to the root just as an empty one does.
    EXPECT_EQ(setpath(2, nullptr), PAS_FOLDER_ROOT);
}

TEST_F(PasManager, application_answers_become_responses_and_data_ends_the_get) {
    connected();
    Bytes get = {0x83, 0, 0};
    Bytes n = name_header("telecom/pb.vcf"), t = type_header("x-bt/phonebook");
    get.insert(get.end(), n.begin(), n.end());
    get.insert(get.end(), t.begin(), t.end());
    client(with_length(get));
    auto *size = request<PAS_MCH_SIZE_RES_T>(PAS_MCH_SIZE_RES);
    size->connection_id = g_pas->connection_id;
    size->phonebook_size = 300;
    size->new_missed_calls = 2;
    size->response = 0x20;
    post(size);
    up(pac_rig_data_cfm());
    // 0x12 is 18 bytes: 3 for the packet head, 5 for the connection id and 10 for the parameters.
    // Tag 0x08 carries 300 as 0x01, 0x2C and tag 0x09 the 2 new missed calls in one byte.
    EXPECT_EQ(last_sent(), (Bytes{0xA0, 0x00, 0x12, 0xCB, kRigMux, 0, 0, kServerChannel, 0x4C, 0x00, 0x0A, 0x08, 0x02,
                                  0x01, 0x2C, 0x09, 0x01, 0x02}));
    auto *data = request<PAS_DATA_RES_T>(PAS_DATA_RES);
    data->connection_id = g_pas->connection_id;
    data->final = 1;
    data->response = 0x20;
    data->length = 4;
    // The data travels in an allocation of its own, which is handed over together with the
    // request.
    data->data = static_cast<uint8_t *>(sched_alloc(4));
    memcpy(data->data, "BEGI", 4);
    post(data);
    up(pac_rig_data_cfm());
    // The last piece goes out as End of Body (0x49): 4 bytes of data and 3 of header make 7, and
    // the packet head brings it to 10. The connection id is not repeated here.
    EXPECT_EQ(last_sent(), (Bytes{0xA0, 0x00, 0x0A, 0x49, 0x00, 0x07, 'B', 'E', 'G', 'I'}));
    EXPECT_EQ(g_pas->get_in_progress, 0);
    auto *refused = request<PAS_RESPONSE_RES_T>(PAS_PULL_PB_RES);
    // Deliberately not the id of this session: the error response carries the id the application
    // gave, and 0x44 goes out as 0xC4.
    refused->connection_id = 5;
    refused->response = 0x44;
    post(refused);
    EXPECT_EQ(last_sent(), (Bytes{0xC4, 0x00, 0x08, 0xCB, 0, 0, 0, 5}));
}

TEST_F(PasManager, a_challenge_of_ours_needs_the_client_digest_of_our_nonce) {
    channel();
    // The password has to be there before the client's CONNECT, since that is the packet the
    // manager answers with a challenge.
    auto *auth = request<PAS_AUTHENTICATE_REQ_T>(PAS_AUTHENTICATE_REQ);
    auth->password_length = 4;
    // Copied without a terminator; password_length tells where it ends.
    memcpy(auth->password, "1234", 4);
    post(auth);
    client(connect_request(0x2000, pbap_uuid()));
    Bytes unauthorized = last_sent();
    // 28 bytes are the 7 fixed ones and a challenge header of 21: 3 header bytes, tag 0x00 with
    // its length 0x10, and the 16-byte nonce, which therefore starts at offset 12.
    ASSERT_EQ(unauthorized.size(), 28u);
    EXPECT_EQ(Bytes(unauthorized.begin(), unauthorized.begin() + 12),
              (Bytes{0xC1, 0x00, 0x1C, 0x10, 0x00, 0x40, 0x00, 0x4D, 0x00, 0x15, 0x00, 0x10}));
    // The application hears nothing of the connection until the client has proved that it knows
    // the password.
    EXPECT_EQ(last_up(PAS_CONNECT_IND), nullptr);
    uint8_t nonce[16], digest[16];
    // The nonce is made by the manager, so the digest can only be worked out from the packet it
    // sent.
    memcpy(nonce, unauthorized.data() + 12, 16);
    ObexDigest(nonce, reinterpret_cast<const uint8_t *>("1234"), 4, digest);
    Bytes response = {0x4E, 0x00, 0x15, 0x00, 0x10};
    response.insert(response.end(), digest, digest + 16);
    // The client repeats its CONNECT on the same channel, now with the digest; the manager must
    // still hold the nonce it sent.
    client(connect_request(0x2000, pbap_uuid(), response));
    EXPECT_NE(last_up(PAS_AUTHENTICATED_IND), nullptr);
    EXPECT_NE(last_up(PAS_CONNECT_IND), nullptr);
}

TEST_F(PasManager, the_client_challenge_waits_for_the_password_then_the_answer_carries_our_digest) {
    channel();
    Bytes nonce(16, 0x5A);
    // 0x18 is 24 bytes: 3 of header, 18 for the tagged nonce and 3 for the options, tag 0x01 with
    // the value 0.
    Bytes challenge = {0x4D, 0x00, 0x18, 0x00, 0x10};
    challenge.insert(challenge.end(), nonce.begin(), nonce.end());
    challenge.insert(challenge.end(), {0x01, 0x01, 0x00});
    client(connect_request(0x2000, pbap_uuid(), challenge));
    auto *res = request<PAS_CONNECT_RES_T>(PAS_CONNECT_RES);
    res->max_packet = 0x1000;
    res->response = 0x20;
    size_t from = mark();
    post(res);
    // The application has already accepted, but the success response is held back because its
    // digest cannot be made without the password.
    EXPECT_TRUE(pac_rig_sent(from).empty());
    ASSERT_NE(last_up(PAS_AUTHENTICATE_IND), nullptr);
    // The builder is shared with the client side, so the type is set afterwards to the one the
    // server manager expects.
    PAS_AUTHENTICATE_RES_T *password = PacAuthenticateResBuild("0000", "car");
    password->type = PAS_AUTHENTICATE_RES;
    post(password);
    Bytes sent = last_sent();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent[0], 0xA0);
    uint16_t length = 0;
    uint16_t at = ObexFindAuthResponse(OBEX_KIND_CONNECT, sent.data(), &length);
    ASSERT_NE(at, 0);
    uint8_t digest[16];
    ObexDigest(nonce.data(), reinterpret_cast<const uint8_t *>("0000"), 4, digest);
    // The digest follows the three header bytes, its tag and its length byte, hence at + 5 to at +
    // 21.
    EXPECT_EQ(Bytes(sent.begin() + at + 5, sent.begin() + at + 21), Bytes(digest, digest + 16));
    // 3 + 2 + 16 = 21 leaves no room for anything but the digest, although "car" was supplied with
    // the password.
    EXPECT_EQ(length, 21) << "no user id: the client's options did not ask for it";
}

TEST_F(PasManager, abort_disconnect_and_a_lost_channel) {
    connected();
    // The Description header holds "no" in UTF-16 with its terminator: 3 + 4 + 2 = 9 bytes. Its
    // text begins at offset 6, after the packet head and the header's own three bytes.
    Bytes abort = {0xFF, 0, 0, 0x05, 0x00, 0x09, 0, 'n', 0, 'o', 0, 0};
    client(with_length(abort));
    const PacRigMessage *ind = last_up(PAS_ABORT_IND);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->as<PAS_ABORT_IND_T>()->description_offset, 6);
    EXPECT_EQ(last_sent(), (Bytes{0xA0, 0x00, 0x03}));
    client(with_length({0x81, 0, 0}));
    EXPECT_NE(last_up(PAS_DISCONNECT_IND), nullptr);
    // An OBEX DISCONNECT ends the session but not the RFCOMM channel, so the state goes back to
    // where a CONNECT is awaited.
    EXPECT_EQ(g_pas->state, static_cast<uint32_t>(PAS_ST_CHANNEL));

    pac_rig_stop(s);
    s = pac_rig_start(true);
    connected();
    size_t from = mark();
    up(pac_rig_disconnect_ind(0));
    auto drops = pac_rig_at(pac_rig_app(), PAS_DISCONNECT_IND, from);
    ASSERT_EQ(drops.size(), 1u);
    // A lost channel reaches the application as the same indication as a DISCONNECT; this special
    // id, in place of the connection's own, tells the two apart.
    EXPECT_EQ(drops[0]->as<PAS_DISCONNECT_IND_T>()->connection_id, PAS_CONNECTION_DROPPED);
    EXPECT_EQ(pac_rig_at(CM_QUEUE, CM_CONNECT_ACCEPT_REQ, from).size(), 1u) << "listens again";
}

// Deactivation goes in steps, each waiting for the confirmation of the one before: cancel the
// accept, remove the record, then tell the application. The test supplies these confirmations one
// by one.
TEST_F(PasManager, deactivation_cancels_the_accept_and_removes_the_record) {
    listening();
    size_t from = mark();
    post(request<PAS_TYPE_ONLY_T>(PAS_DEACTIVATE_REQ));
    EXPECT_NE(pac_rig_last(CM_QUEUE, CM_CANCEL_CONNECT_ACCEPT_REQ), nullptr);
    // The rig has no builder for this confirmation, so it is made by hand from zeroed scheduler
    // memory.
    auto *cancelled = static_cast<CM_CANCEL_CONNECT_ACCEPT_CFM_T *>(sched_zalloc(sizeof(CM_CANCEL_CONNECT_ACCEPT_CFM_T)));
    cancelled->type = CM_CANCEL_CONNECT_ACCEPT_CFM;
    up(cancelled);
    EXPECT_EQ(pac_rig_at(CM_QUEUE, CM_SDS_UNREGISTER_REQ, from).size(), 1u);
    auto *removed = static_cast<CM_SDS_REGISTER_CFM_T *>(pac_rig_sds_register_cfm(0));
    // Removing a record is confirmed with the same layout as registering one, so only the type is
    // changed.
    removed->type = CM_SDS_UNREGISTER_CFM;
    up(removed);
    EXPECT_NE(last_up(PAS_DEACTIVATE_CFM), nullptr);
    EXPECT_EQ(g_pas->state, static_cast<uint32_t>(PAS_ST_IDLE));
}

}  // namespace
