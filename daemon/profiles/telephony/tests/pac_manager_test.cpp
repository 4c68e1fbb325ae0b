// The phone-book client manager between recording stand-ins on a driven
// clock: registration and the saved connect, the service search and RFCOMM
// connection, OBEX CONNECT with and without authentication, pulls in parts,
// limits, abort sequences, disconnects and broken servers.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "obex_text.h"
#include "pac_rig.h"

namespace {

using Trace = std::vector<std::string>;

// Renders a message type in the form pac_rig_trace gives it, so traces can be compared as lists of
// strings. A 16-bit type takes at most four hex digits, so "cm:" plus digits and terminator needs
// 8 of the 16 bytes.
std::string cm(uint16_t type) {
    char s[16];
    snprintf(s, sizeof s, "cm:%04X", type);
    return s;
}
std::string app(uint16_t type) {
    char s[16];
    snprintf(s, sizeof s, "app:%04X", type);
    return s;
}

// Computes the digest apart from the manager, so the authentication tests do not check its code
// against itself. EVP_Digest sets n to the true length, 16 for MD5, and only that part of the
// larger buffer is returned.
Bytes md5_of(const Bytes &input) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), out, &n, EVP_md5(), nullptr);
    return Bytes(out, out + n);
}

// Gives the bytes of the converted text as they lie in memory, with the two-byte terminator, so
// they can be held directly against a name header. "telecom" makes 8 units, 16 bytes. The
// converter's buffer belongs to the caller and is freed once copied.
Bytes utf16(const char *text) {
    uint16_t *u = PacUtf8ToUnicode(text);
    const auto *b = reinterpret_cast<const uint8_t *>(u);
    Bytes out(b, b + (utf16_strlen(u) + 1) * 2);
    pfree(u);
    return out;
}

// The header with the id in an OBEX packet, or empty.
Bytes header_of(const Bytes &packet, uint8_t kind, uint8_t id) {
    uint16_t length = 0;
    // Offset 0 can stand for "not found" because a packet starts with its opcode, never with a
    // header. The bytes returned still begin with the header's id and two-byte length, which is
    // why callers skip 3 bytes to reach a text value.
    uint16_t at = ObexFindHeader(kind, packet.data(), id, &length);
    return at != 0 ? Bytes(packet.begin() + at, packet.begin() + at + length) : Bytes{};
}

// Each test gets a newly started rig, and the manager's traffic collects in the shared
// pac_rig.log. Tests that loop over cases stop the rig and assign a new one to s themselves, so
// TearDown has to work on whatever s holds last.
class PacManager : public ::testing::Test {
  protected:
    Scheduler *s = nullptr;
    void SetUp() override { s = pac_rig_start(); }
    void TearDown() override { pac_rig_stop(s); }
    // The log only grows while a test runs, so its present size serves as a starting index: handed
    // to the trace, sent and at helpers, it hides all earlier messages.
    size_t mark() const { return pac_rig.log.size(); }
    // Plays the application's side. Requests are allocated from the scheduler's heap and handed
    // over here; the tests do not free or reuse them afterwards.
    void post(void *request) { pac_rig_post(s, PAC_PRIM, request); }
    void up(void *upstream) { pac_rig_cm(s, upstream); }
    // Plays one full server turn. The data confirm for the manager's last packet comes first,
    // since the manager may hold back its next packet until then, as the abort test shows; only
    // then does the server's packet arrive.
    void answer(const Bytes &packet) {
        up(pac_rig_data_cfm());
        up(pac_rig_data_ind(packet));
    }
    void pull(const char *name, uint16_t storage = 0, uint16_t max = 0xFFFF, uint16_t start = 0) {
        // The one non-zero filter byte is first here and last in the packet, so the parameter
        // check in the storage test also catches a filter sent in the wrong byte order.
        const uint8_t filter[8] = {0x85, 0, 0, 0, 0, 0, 0, 0};
        post(PacPullPbReqBuild(name ? PacUtf8ToUnicode(name) : nullptr, storage, filter, 0, max, start));
    }
    // Serves the requests that carry nothing but their type, such as continue, abort, cancel and
    // the back and root folder changes.
    void request(uint16_t type) {
        auto *r = static_cast<PAC_TYPE_ONLY_T *>(sched_zalloc(sizeof(PAC_TYPE_ONLY_T)));
        r->type = type;
        post(r);
    }
    uint8_t last_result(uint16_t type) {
        const PacRigMessage *m = pac_rig_last(pac_rig_app(), type);
        // 0xEE marks a confirm that never came. No test expects that value, so a missing message
        // fails the comparison instead of dereferencing null.
        return m ? m->as<PAC_RESPONSE_CFM_T>()->response : 0xEE;
    }
};

TEST_F(PacManager, registers_its_record_and_a_channel_and_runs_a_connect_asked_for_before) {
    // The record request goes out at start, without any request from the application, and nothing
    // follows it until it is confirmed.
    ASSERT_EQ(pac_rig_trace(), Trace{cm(CM_SDS_REGISTER_REQ)});
    auto *reg = pac_rig.log[0].as<CM_SDS_REGISTER_REQ_T>();
    const std::string name = "Phonebook Access PCE";
    // The record is compared byte for byte. The 0x14 that ends this part is the length of the name
    // appended next, 20 characters, so a changed name needs that byte changed too.
    Bytes want = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x2E, 0x09, 0x01, 0x00, 0x25, 0x14};
    want.insert(want.end(), name.begin(), name.end());
    want.insert(want.end(), {0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x30, 0x09, 0x01, 0x00});
    EXPECT_EQ(Bytes(reg->record, reg->record + reg->length), want);

    BdAddr phone = pac_rig_phone();
    post(PacConnectReqBuild(pac_rig_app(), 1024, &phone, 0, nullptr));
    EXPECT_EQ(pac_rig_trace(1), Trace{}) << "saved until registered";
    // Registration takes two steps, each started by the confirm of the one before: the accepted
    // record leads to the channel request, and the granted channel releases the saved connect. The
    // server channel then doubles as the search tag.
    up(pac_rig_sds_register_cfm(0));
    ASSERT_EQ(pac_rig_trace(1), Trace{cm(CM_REGISTER_REQ)});
    auto *channel = pac_rig.log[1].as<CM_REGISTER_REQ_T>();
    ASSERT_EQ(channel->count, 1);
    EXPECT_EQ(channel->channels[0], 0x112Fu);
    up(pac_rig_register_cfm(kRigChannel));
    ASSERT_EQ(pac_rig_trace(2), Trace{cm(CM_SDC_SEARCH_REQ)}) << "the saved connect runs";
    auto *search = pac_rig.log[2].as<CM_SDC_SEARCH_REQ_T>();
    EXPECT_EQ(search->search_tag, kRigChannel);
    EXPECT_EQ(static_cast<uint32_t *>(search->uuids)[0], 0x112Fu);
    EXPECT_TRUE(cmnBdAddrEq(&search->bd_addr, &phone));
}

TEST_F(PacManager, a_refused_record_is_registered_again_but_not_for_ever) {
    // The request made at start counts as the first attempt. Thirty refusals could bring out up to
    // 31 requests, so the test shows that the retries stop only while PAC_RECORD_ATTEMPTS is below
    // 31.
    for (int i = 0; i < 30; i++) up(pac_rig_sds_register_cfm(1));
    EXPECT_EQ(pac_rig_at(CM_QUEUE, CM_SDS_REGISTER_REQ).size(), PAC_RECORD_ATTEMPTS);
}

TEST_F(PacManager, search_rfcomm_and_obex_connect_with_the_pbap_target_give_the_usable_size) {
    pac_rig_registered(s);
    size_t from = mark();
    // The null password means the CONNECT carries no challenge of our own, and 0x0400 is the
    // packet size that must reappear in the CONNECT's bytes below.
    pac_rig_open_channel(s, nullptr, 0x0400);
    auto *connect = pac_rig_last(CM_QUEUE, CM_CONNECT_REQ)->as<CM_CONNECT_REQ_T>();
    EXPECT_EQ(connect->local_server_channel, kRigChannel);
    EXPECT_EQ(connect->record_handle, kRigHandle);
    EXPECT_EQ(connect->max_frame_size, 1012);
    EXPECT_EQ(connect->security_level, g_pac->security_out);
    EXPECT_EQ(pac_rig_last(CM_QUEUE, CM_CONTROL_REQ)->as<CM_CONTROL_REQ_T>()->modem_status, cmnModemStatusMap(10, 2));
    std::vector<Bytes> sent = pac_rig_sent(from);
    ASSERT_EQ(sent.size(), 1u);
    // The length 0x1A is 26: 7 bytes of fixed CONNECT fields, with 0x0400 as the maximum packet
    // size, and a 19-byte target header made of 3 bytes of id and length and the 16-byte UUID.
    Bytes want = {0x80, 0x00, 0x1A, 0x10, 0x00, 0x04, 0x00, 0x46, 0x00, 0x13};
    want.insert(want.end(), kObexPbapUuid, kObexPbapUuid + 16);
    EXPECT_EQ(sent[0], want);

    answer(pac_rig_connect_response(0xA0, 65535));
    auto *cfm = pac_rig_last(pac_rig_app(), PAC_CONNECT_CFM)->as<PAC_CONNECT_CFM_T>();
    EXPECT_EQ(cfm->result, PAC_RESULT_SUCCESS);
    // The server's 65535 is not taken as it stands: 16322 is 62 below 16384, the same margin that
    // turns 300 into 238 in the size-limit test.
    EXPECT_EQ(cfm->packet_size, 16322);
}

TEST_F(PacManager, broken_connect_responses_close_the_channel_and_confirm_the_connect_as_failed) {
    struct Case {
        const char *what;
        Bytes response;
        // A response that is malformed or lacks a needed part gives 0. A refusal by the server
        // gives its code without the top bit, so 0xC3 becomes 0x43.
        uint8_t result;
    };
    const Case cases[] = {
        {"maximum of 200", pac_rig_connect_response(0xA0, 200), 0},
        {"no connection id", pac_rig_connect_response(0xA0, 4096, false), 0},
        {"no who", pac_rig_connect_response(0xA0, 4096, true, false), 0},
        {"forbidden", pac_rig_connect_response(0xC3, 4096), 0x43},
        {"shorter than its fields", pac_rig_response(0xA0, {0x10}), 0},
    };
    for (const Case &c : cases) {
        // Each case ends with its channel closed, so a new rig keeps one case's log and state from
        // deciding the next.
        pac_rig_stop(s);
        s = pac_rig_start();
        pac_rig_open_channel(s);
        size_t from = mark();
        answer(c.response);
        // The received data is acknowledged before the channel is closed, and the application
        // hears nothing yet: its confirm waits for the disconnect indication.
        EXPECT_EQ(pac_rig_trace(from), (Trace{cm(CM_DATA_RES), cm(CM_DISCONNECT_REQ)})) << c.what;
        up(pac_rig_disconnect_ind(0));
        const PacRigMessage *cfm = pac_rig_last(pac_rig_app(), PAC_CONNECT_CFM);
        ASSERT_NE(cfm, nullptr) << c.what;
        EXPECT_EQ(cfm->as<PAC_CONNECT_CFM_T>()->result, c.result) << c.what;
    }
}

TEST_F(PacManager, search_and_rfcomm_failures_confirm_1_and_a_lost_link_while_connecting_8) {
    pac_rig_registered(s);
    BdAddr phone = pac_rig_phone();
    // Three attempts run on one rig, so each failure must also bring the manager back to a state
    // that accepts the next connect. They fail in turn at the search, at the RFCOMM connect, and
    // with the channel up but no OBEX answer received.
    post(PacConnectReqBuild(pac_rig_app(), 1024, &phone, 0, nullptr));
    up(pac_rig_close_ind(1));
    EXPECT_EQ(pac_rig_last(pac_rig_app(), PAC_CONNECT_CFM)->as<PAC_CONNECT_CFM_T>()->result, 1);
    post(PacConnectReqBuild(pac_rig_app(), 1024, &phone, 0, nullptr));
    up(pac_rig_close_ind(0));
    up(pac_rig_connect_cfm(4));
    EXPECT_EQ(pac_rig_last(pac_rig_app(), PAC_CONNECT_CFM)->as<PAC_CONNECT_CFM_T>()->result, 1);
    post(PacConnectReqBuild(pac_rig_app(), 1024, &phone, 0, nullptr));
    up(pac_rig_close_ind(0));
    up(pac_rig_connect_cfm(0));
    up(pac_rig_disconnect_ind(0));
    EXPECT_EQ(pac_rig_last(pac_rig_app(), PAC_CONNECT_CFM)->as<PAC_CONNECT_CFM_T>()->result, 8);
    // One confirm for each attempt: none is lost and none is sent twice.
    EXPECT_EQ(pac_rig_at(pac_rig_app(), PAC_CONNECT_CFM).size(), 3u);
}

TEST_F(PacManager, a_pull_names_the_storage_and_comes_in_parts_then_confirms_with_the_sizes) {
    pac_rig_connected(s);
    size_t from = mark();
    pull("pb.vcf", PAC_STORAGE_SIM, 500, 20);
    std::vector<Bytes> sent = pac_rig_sent(from);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0][0], 0x83);
    Bytes name = header_of(sent[0], OBEX_KIND_BY_OPCODE, OBEX_HDR_NAME);
    Bytes want = utf16("SIM1/telecom/pb.vcf");
    ASSERT_GE(name.size(), 3u);
    EXPECT_EQ(Bytes(name.begin() + 3, name.end()), want);
    Bytes type = header_of(sent[0], OBEX_KIND_BY_OPCODE, OBEX_HDR_TYPE);
    // The explicit length of 15 takes in the terminating zero, which belongs to the type header; a
    // plain string literal would drop it and the comparison would fail.
    EXPECT_EQ(std::string(type.begin() + 3, type.end()), std::string("x-bt/phonebook", 15));
    // The length 0x18 is 24: 3 bytes of id and length, 10 for the filter, 3 for the format, 4 for
    // the maximum count and 4 for the start offset. The count of 500 appears as 0x01F4 and the
    // offset of 20 as 0x0014.
    Bytes params = header_of(sent[0], OBEX_KIND_BY_OPCODE, OBEX_HDR_APP_PARAMS);
    EXPECT_EQ(params, (Bytes{0x4C, 0x00, 0x18, 0x06, 0x08, 0, 0, 0, 0, 0, 0, 0, 0x85, 0x07, 0x01, 0x00, 0x04, 0x02,
                             0x01, 0xF4, 0x05, 0x02, 0x00, 0x14}));
    uint32_t id = 0;
    EXPECT_NE(ObexFindConnectionId(OBEX_KIND_BY_OPCODE, sent[0].data(), &id), 0);
    EXPECT_EQ(id, 7u);

    // The phone's storage: "telecom/" alone; no start offset when 0.
    answer(pac_rig_response(0xA0, pac_rig_body(true, "")));
    // The empty end of body just answered has finished the first pull, so a second one can start
    // on the same session.
    from = mark();
    pull("pb.vcf", 0);
    sent = pac_rig_sent(from);
    ASSERT_EQ(sent.size(), 1u);
    name = header_of(sent[0], OBEX_KIND_BY_OPCODE, OBEX_HDR_NAME);
    EXPECT_EQ(Bytes(name.begin() + 3, name.end()), utf16("telecom/pb.vcf"));
    // The low byte of the header length: 24 less the 4 bytes of the start offset is 20, or 0x14.
    EXPECT_EQ(header_of(sent[0], OBEX_KIND_BY_OPCODE, OBEX_HDR_APP_PARAMS)[2], 0x14);

    from = mark();
    // Two parameters in 3 + 4 + 3 = 10 bytes: 0x012C is 300 and the last byte is 3. They come only
    // with the first part, so the manager has to keep them until the final confirm.
    Bytes sizes = {0x4C, 0x00, 0x0A, 0x08, 0x02, 0x01, 0x2C, 0x09, 0x01, 0x03};
    Bytes first = sizes;
    Bytes b1 = pac_rig_body(false, "BEGIN:VCARD\r\n");
    first.insert(first.end(), b1.begin(), b1.end());
    answer(pac_rig_response(0x90, first));
    // The application sets the pace. Each part is held until it asks to continue, and only then
    // does the next GET go out. After the final 0xA0 there is nothing left to fetch, so the
    // continue brings the confirm instead.
    request(PAC_PULL_PB_CONTINUE_REQ);
    answer(pac_rig_response(0x90, pac_rig_body(false, "FN:Ann\r\n")));
    request(PAC_PULL_PB_CONTINUE_REQ);
    answer(pac_rig_response(0xA0, pac_rig_body(true, "END:VCARD\r\n")));
    request(PAC_PULL_PB_CONTINUE_REQ);
    std::string joined;
    for (const PacRigMessage *m : pac_rig_at(pac_rig_app(), PAC_PULL_PB_IND, from)) {
        auto *ind = m->as<PAC_PULL_IND_T>();
        EXPECT_EQ(ind->packet_length, obexPacketLength(ind->packet));
        // The indication carries the whole OBEX packet, with the offset and length of the body
        // inside it. Joining those slices must give back the text without header bytes or gaps.
        joined.append(reinterpret_cast<char *>(ind->packet + ind->body_offset), ind->body_length);
    }
    EXPECT_EQ(joined, "BEGIN:VCARD\r\nFN:Ann\r\nEND:VCARD\r\n");
    EXPECT_EQ(pac_rig_sent(from).size(), 2u) << "two continue GETs; the last continue is answered at home";
    // A continue GET repeats neither name nor parameters: 3 bytes of opcode and length and the
    // 5-byte connection id header make 8.
    EXPECT_EQ(pac_rig_sent(from)[0], (Bytes{0x83, 0x00, 0x08, 0xCB, 0, 0, 0, 7}));
    auto *cfm = pac_rig_last(pac_rig_app(), PAC_PULL_PB_CFM)->as<PAC_PULL_CFM_T>();
    EXPECT_EQ(cfm->response, PAC_RESULT_SUCCESS);
    EXPECT_EQ(cfm->phonebook_size, 300);
    EXPECT_EQ(cfm->new_missed_calls, 3);
    request(PAC_PULL_PB_CONTINUE_REQ);
    // The count is 2 because the pull's own confirm lies in the same range of the log.
    EXPECT_EQ(pac_rig_at(pac_rig_app(), PAC_PULL_PB_CFM, from).size(), 2u) << "a late continue is answered 0x20";
}

TEST_F(PacManager, an_empty_end_of_body_confirms_at_once_and_other_codes_end_the_pull) {
    pac_rig_connected(s);
    size_t from = mark();
    pull("pb.vcf");
    answer(pac_rig_response(0xA0, pac_rig_body(true, "")));
    // With no body there is nothing for the application to continue from, so the confirm must come
    // without an indication and without a continue request.
    EXPECT_TRUE(pac_rig_at(pac_rig_app(), PAC_PULL_PB_IND, from).empty());
    EXPECT_EQ(pac_rig_last(pac_rig_app(), PAC_PULL_PB_CFM)->as<PAC_PULL_CFM_T>()->response, 0x20);
    pull("pb.vcf");
    answer(pac_rig_response(0xC4));
    EXPECT_EQ(pac_rig_last(pac_rig_app(), PAC_PULL_PB_CFM)->as<PAC_PULL_CFM_T>()->response, 0x44);
    // A Continue without a body asks again at once.
    from = mark();
    pull("pb.vcf");
    answer(pac_rig_response(0x90));
    EXPECT_EQ(pac_rig_sent(from).size(), 2u);
}

TEST_F(PacManager, requests_over_the_usable_size_or_without_a_name_are_refused_without_touching_the_session) {
    pac_rig_connected(s, 300);  // usable: 300 - 62 = 238
    ASSERT_EQ(g_pac->packet_size, 238);
    size_t from = mark();
    // A missing name is refused with 0x44, the same value a server's 0xC4 gives, so the
    // application cannot tell the two apart by the code.
    pull(nullptr);
    EXPECT_EQ(pac_rig_last(pac_rig_app(), PAC_PULL_PB_CFM)->as<PAC_PULL_CFM_T>()->response, 0x44);
    std::string long_name(115, 'n');  // 16-bit "telecom/" + 115 units + terminator: 248 + 5 bytes
    pull(long_name.c_str());
    EXPECT_EQ(pac_rig_last(pac_rig_app(), PAC_PULL_PB_CFM)->as<PAC_PULL_CFM_T>()->response, 0x4D);
    auto *list = static_cast<PAC_PULL_VCARD_LIST_REQ_T *>(sched_zalloc(sizeof(PAC_PULL_VCARD_LIST_REQ_T)));
    list->type = PAC_PULL_VCARD_LIST_REQ;
    list->name = PacUtf8ToUnicode("pb");
    // The search value alone, 250 bytes, is already over the usable 238, whatever the other
    // headers take.
    list->search_value = cmnStrDup(std::string(250, 's').c_str());
    post(list);
    EXPECT_EQ(pac_rig_last(pac_rig_app(), PAC_PULL_VCARD_LIST_CFM)->as<PAC_PULL_CFM_T>()->response, 0x4D);
    auto *folder = static_cast<PAC_SET_FOLDER_REQ_T *>(sched_zalloc(sizeof(PAC_SET_FOLDER_REQ_T)));
    folder->type = PAC_SET_FOLDER_REQ;
    // 120 characters and the terminator make 121 units or 242 bytes, just over the usable 238. The
    // limit therefore has to be checked on the converted size, not on the number of characters.
    folder->name = PacUtf8ToUnicode(std::string(120, 'f').c_str());
    post(folder);
    EXPECT_EQ(last_result(PAC_SET_FOLDER_CFM), 0x4D);
    EXPECT_TRUE(pac_rig_sent(from).empty()) << "nothing went to the server";
    pull("pb.vcf");
    EXPECT_EQ(pac_rig_sent(from).size(), 1u) << "the session goes on";
}

TEST_F(PacManager, set_path_forms_and_their_confirms) {
    pac_rig_connected(s);
    size_t from = mark();
    auto *folder = static_cast<PAC_SET_FOLDER_REQ_T *>(sched_zalloc(sizeof(PAC_SET_FOLDER_REQ_T)));
    folder->type = PAC_SET_FOLDER_REQ;
    folder->name = PacUtf8ToUnicode("telecom");
    post(folder);
    answer(pac_rig_response(0xA0));
    // The next request is sent only after the answer to the one before. The 0xC4 given here must
    // not end the session, because the root request still has to go out.
    request(PAC_SET_BACK_FOLDER_REQ);
    answer(pac_rig_response(0xC4));
    request(PAC_SET_ROOT_FOLDER_REQ);
    answer(pac_rig_response(0xA0));
    std::vector<Bytes> sent = pac_rig_sent(from);
    ASSERT_EQ(sent.size(), 3u);
    // 0x1D is 29 bytes: 5 for the fixed SETPATH fields, 5 for the connection id and 19 for the
    // name header, which is 3 bytes plus the 16 of "telecom" with its terminator.
    Bytes telecom = {0x85, 0x00, 0x1D, 0x02, 0x00, 0xCB, 0, 0, 0, 7, 0x01, 0x00, 0x13};
    Bytes name = utf16("telecom");
    telecom.insert(telecom.end(), name.begin(), name.end());
    EXPECT_EQ(sent[0], telecom);
    // Going back and going to the root differ in the flags and in the name: going back leaves the
    // name header out, while the root form sends an empty one of 3 bytes, which makes 13 instead
    // of 10.
    EXPECT_EQ(sent[1], (Bytes{0x85, 0x00, 0x0A, 0x03, 0x00, 0xCB, 0, 0, 0, 7}));
    EXPECT_EQ(sent[2], (Bytes{0x85, 0x00, 0x0D, 0x02, 0x00, 0xCB, 0, 0, 0, 7, 0x01, 0x00, 0x03}));
    EXPECT_EQ(last_result(PAC_SET_FOLDER_CFM), 0x20);
    EXPECT_EQ(last_result(PAC_SET_BACK_FOLDER_CFM), 0x44);
    EXPECT_EQ(last_result(PAC_SET_ROOT_FOLDER_CFM), 0x20);
}

TEST_F(PacManager, abort_sequences_confirm_once_or_close_the_channel) {
    // An abort during a GET can bring two answers, one for the GET and one for the ABORT. Each
    // case lists the codes that arrive, the time that then passes, and what must have happened by
    // that moment.
    struct Case {
        const char *what;
        std::vector<uint8_t> answers;
        uint64_t wait_us;
        size_t confirms;
        bool closed;
        // Differs from confirms only where success came alone and the second is not yet over: 0
        // confirms at 0.9 s, 1 afterwards.
        size_t confirms_later;  // once every timer has run
    };
    const Case cases[] = {
        {"the GET's error, then success", {0xC3, 0xA0}, 0, 1, false, 1},
        {"success alone: confirmed a second later", {0xA0}, 1000000, 1, false, 1},
        {"success alone, before the second", {0xA0}, 900000, 0, false, 1},
        {"success then the GET's late answer", {0xA0, 0x90}, 0, 1, false, 1},
        {"two errors", {0xC3, 0xC0}, 0, 0, true, 0},
        {"no answer in 5 s", {}, 5000000, 0, true, 0},
    };
    for (const Case &c : cases) {
        pac_rig_stop(s);
        s = pac_rig_start();
        pac_rig_connected(s);
        pull("pb.vcf");
        size_t from = mark();
        request(PAC_ABORT_REQ);
        EXPECT_TRUE(pac_rig_sent(from).empty()) << c.what << ": waits for the GET's data confirm";
        // This confirms the GET. The ABORT must not overtake it, so it goes out only now, and its
        // own data confirm comes with the first answer below.
        up(pac_rig_data_cfm());
        ASSERT_EQ(pac_rig_sent(from).size(), 1u) << c.what;
        EXPECT_EQ(pac_rig_sent(from)[0], (Bytes{0xFF, 0x00, 0x08, 0xCB, 0, 0, 0, 7})) << c.what;
        for (uint8_t code : c.answers) answer(pac_rig_response(code));
        pac_rig_advance(s, c.wait_us);
        EXPECT_EQ(pac_rig_at(pac_rig_app(), PAC_ABORT_CFM).size(), c.confirms) << c.what;
        EXPECT_EQ(!pac_rig_at(CM_QUEUE, CM_DISCONNECT_REQ, from).empty(), c.closed) << c.what;
        // Six more seconds outlast both the one-second and the five-second wait, so a timer left
        // running would show up as a second confirm or a second disconnect request.
        pac_rig_advance(s, 6000000);
        EXPECT_EQ(pac_rig_at(pac_rig_app(), PAC_ABORT_CFM).size(), c.confirms_later) << c.what;
        EXPECT_EQ(pac_rig_at(CM_QUEUE, CM_DISCONNECT_REQ, from).size(), c.closed ? 1u : 0u) << c.what;
    }
}

TEST_F(PacManager, the_server_challenge_is_answered_with_md5_of_its_nonce_and_the_password) {
    pac_rig_open_channel(s);
    Bytes nonce(16);
    for (int i = 0; i < 16; i++) nonce[i] = static_cast<uint8_t>(0x30 + i);
    // The header length 0x18 is 24: 3 bytes of id and length, 18 for the nonce with its tag and
    // length, and 3 for the options.
    Bytes challenge = {0x4D, 0x00, 0x18, 0x00, 0x10};
    challenge.insert(challenge.end(), nonce.begin(), nonce.end());
    challenge.insert(challenge.end(), {0x01, 0x01, 0x01});  // options: send the user id
    size_t from = mark();
    // 0xC1 with a challenge is not taken as a failed connect: the channel stays open and the
    // application is asked for the password.
    answer(pac_rig_connect_response(0xC1, 0x1000, false, false, challenge));
    const PacRigMessage *ind = pac_rig_last(pac_rig_app(), PAC_AUTHENTICATE_IND);
    ASSERT_NE(ind, nullptr);
    BdAddr phone = pac_rig_phone();
    EXPECT_TRUE(cmnBdAddrEq(&ind->as<PAC_AUTHENTICATE_IND_T>()->server, &phone));
    EXPECT_EQ(ind->as<PAC_AUTHENTICATE_IND_T>()->one, 1);
    post(PacAuthenticateResBuild("0000", "headunit"));
    std::vector<Bytes> sent = pac_rig_sent(from);
    ASSERT_EQ(sent.size(), 1u);
    Bytes response = header_of(sent[0], OBEX_KIND_CONNECT, OBEX_HDR_AUTH_RESPONSE);
    // The digest covers the nonce, a colon and the password, 21 bytes here. The user id is not
    // part of it and travels in a field of its own.
    Bytes input = nonce;
    input.push_back(':');
    input.insert(input.end(), {'0', '0', '0', '0'});
    // 0x1F is 31: 3 bytes of id and length, 18 for the digest with its tag and length, and 10 for
    // the eight-letter user id with its own.
    Bytes want = {0x4E, 0x00, 0x1F, 0x00, 0x10};
    Bytes digest = md5_of(input);
    want.insert(want.end(), digest.begin(), digest.end());
    want.insert(want.end(), {0x01, 0x08, 'h', 'e', 'a', 'd', 'u', 'n', 'i', 't'});
    EXPECT_EQ(response, want);
    // The answer to the challenge is a complete new CONNECT, so it has to name the target service
    // again.
    EXPECT_FALSE(header_of(sent[0], OBEX_KIND_CONNECT, OBEX_HDR_TARGET).empty());
    answer(pac_rig_connect_response(0xA0, 0x1000));
    EXPECT_EQ(pac_rig_last(pac_rig_app(), PAC_CONNECT_CFM)->as<PAC_CONNECT_CFM_T>()->result, 0x20);
}

TEST_F(PacManager, our_challenge_needs_the_server_digest_of_our_nonce_and_a_wrong_one_closes_the_channel) {
    for (bool right : {true, false}) {
        pac_rig_stop(s);
        s = pac_rig_start();
        size_t from = mark();
        pac_rig_open_channel(s, "8461");
        // The nonce is chosen by the manager, so the test must read it from the packet sent. The
        // header's 21 bytes are 5 of framing and the 16 of the nonce.
        Bytes connect = pac_rig_sent(from).at(0);
        Bytes challenge = header_of(connect, OBEX_KIND_CONNECT, OBEX_HDR_AUTH_CHALLENGE);
        ASSERT_EQ(challenge.size(), 21u);
        EXPECT_EQ(Bytes(challenge.begin(), challenge.begin() + 5), (Bytes{0x4D, 0x00, 0x15, 0x00, 0x10}));
        Bytes input(challenge.begin() + 5, challenge.end());
        input.push_back(':');
        // The wrong run changes only the last digit of the password. Everything else in the
        // response is acceptable, success code included, so the digest alone decides the outcome.
        input.insert(input.end(), {'8', '4', '6', static_cast<uint8_t>(right ? '1' : '2')});
        Bytes digest = md5_of(input);
        Bytes response = {0x4E, 0x00, 0x15, 0x00, 0x10};
        response.insert(response.end(), digest.begin(), digest.end());
        from = mark();
        answer(pac_rig_connect_response(0xA0, 0x1000, true, true, response));
        if (right) {
            EXPECT_EQ(pac_rig_last(pac_rig_app(), PAC_CONNECT_CFM)->as<PAC_CONNECT_CFM_T>()->result, 0x20);
            continue;
        }
        EXPECT_EQ(pac_rig_trace(from), (Trace{cm(CM_DATA_RES), cm(CM_DISCONNECT_REQ)}));
        up(pac_rig_disconnect_ind(0));
        // The server said success, so this 0x41 is the manager's own verdict, and it too is
        // reported only after the channel has gone down.
        EXPECT_EQ(pac_rig_last(pac_rig_app(), PAC_CONNECT_CFM)->as<PAC_CONNECT_CFM_T>()->result, 0x41);
    }
}

TEST_F(PacManager, over_long_packets_and_endless_empty_continues_end_the_session) {
    pac_rig_connected(s);
    pull("pb.vcf");
    size_t from = mark();
    up(pac_rig_data_cfm());
    // Only 4 bytes arrive but the length field announces 65535. The manager must give up on the
    // announced length and not wait for the rest; one more packet goes out before the close.
    up(pac_rig_data_ind(Bytes{0x90, 0xFF, 0xFF, 0x48}));  // beyond the receive limit
    EXPECT_EQ(pac_rig_trace(from), (Trace{cm(CM_DATA_RES), cm(CM_DATA_REQ), cm(CM_DISCONNECT_REQ)}));
    up(pac_rig_disconnect_ind(0));
    // The session was already confirmed as connected, so its end is reported as a disconnect and
    // not as a failed connect.
    EXPECT_NE(pac_rig_last(pac_rig_app(), PAC_DISCONNECT_IND), nullptr);
    EXPECT_EQ(g_pac->state, static_cast<uint32_t>(PAC_ST_IDLE));

    pac_rig_stop(s);
    s = pac_rig_start();
    pac_rig_connected(s);
    pull("pb.vcf");
    from = mark();
    // The bound of 100 makes a missing limit fail the checks below instead of looping for ever.
    // Since the mark was taken after the pull, its first GET is not in the count.
    for (int i = 0; i < 100 && pac_rig_at(CM_QUEUE, CM_DISCONNECT_REQ, from).empty(); i++) answer(pac_rig_response(0x90));
    EXPECT_EQ(pac_rig_sent(from).size(), PAC_EMPTY_CONTINUES_MAX);
    EXPECT_EQ(pac_rig_at(CM_QUEUE, CM_DISCONNECT_REQ, from).size(), 1u);
}

TEST_F(PacManager, disconnect_says_obex_disconnect_first_and_its_answer_closes_the_channel) {
    pac_rig_connected(s);
    size_t from = mark();
    post(PacDisconnectReqBuild(1));
    EXPECT_EQ(pac_rig_sent(from), (std::vector<Bytes>{{0x81, 0x00, 0x08, 0xCB, 0, 0, 0, 7}}));
    answer(pac_rig_response(0xA0));
    EXPECT_EQ(pac_rig_at(CM_QUEUE, CM_DISCONNECT_REQ, from).size(), 1u);
    // A disconnect indication does not always mean the channel is gone: after reason 21 the
    // manager keeps its state and repeats the request, and only the indication with 0 is passed on
    // to the application.
    up(pac_rig_disconnect_ind(21));
    EXPECT_EQ(pac_rig_at(CM_QUEUE, CM_DISCONNECT_REQ, from).size(), 2u) << "reason 21 asks again";
    up(pac_rig_disconnect_ind(0));
    EXPECT_EQ(pac_rig_trace(pac_rig.log.size() - 1), Trace{app(PAC_DISCONNECT_IND)});
    post(PacDisconnectReqBuild(0));  // idle: nothing to do
}

TEST_F(PacManager, cancel_by_phase_confirms_13) {
    pac_rig_registered(s);
    BdAddr phone = pac_rig_phone();
    // During the search.
    post(PacConnectReqBuild(pac_rig_app(), 1024, &phone, 0, nullptr));
    request(PAC_CANCEL_CONNECT_REQ);
    EXPECT_NE(pac_rig_last(CM_QUEUE, CM_SDC_CANCEL_SEARCH_REQ), nullptr);
    // The search reports success although it was cancelled. The manager has to remember the cancel
    // and confirm 13 instead of going on to the RFCOMM connect.
    up(pac_rig_close_ind(0));
    EXPECT_EQ(pac_rig_last(pac_rig_app(), PAC_CONNECT_CFM)->as<PAC_CONNECT_CFM_T>()->result, 13);
    // During the RFCOMM connect; the channel comes up all the same and is closed.
    post(PacConnectReqBuild(pac_rig_app(), 1024, &phone, 0, nullptr));
    up(pac_rig_close_ind(0));
    request(PAC_CANCEL_CONNECT_REQ);
    EXPECT_NE(pac_rig_last(CM_QUEUE, CM_CANCEL_CONNECT_REQ), nullptr);
    size_t from = mark();
    up(pac_rig_connect_cfm(0));
    EXPECT_EQ(pac_rig_trace(from), Trace{cm(CM_DISCONNECT_REQ)});
    up(pac_rig_disconnect_ind(0));
    EXPECT_EQ(pac_rig_last(pac_rig_app(), PAC_CONNECT_CFM)->as<PAC_CONNECT_CFM_T>()->result, 13);
    // Two cancelled attempts, two confirms: neither the cancel request nor the late success of the
    // channel adds one.
    EXPECT_EQ(pac_rig_at(pac_rig_app(), PAC_CONNECT_CFM).size(), 2u);
}

TEST_F(PacManager, a_saved_connect_cancelled_before_registration_confirms_8) {
    BdAddr phone = pac_rig_phone();
    post(PacConnectReqBuild(pac_rig_app(), 1024, &phone, 0, nullptr));
    request(PAC_CANCEL_CONNECT_REQ);
    // Nothing had been asked of the Bluetooth stack yet, so there is no answer to wait for and the
    // confirm comes at once, with 8 and not the 13 of a running connect.
    EXPECT_EQ(pac_rig_last(pac_rig_app(), PAC_CONNECT_CFM)->as<PAC_CONNECT_CFM_T>()->result, 8);
    size_t from = mark();
    pac_rig_registered(s);
    // The cancel must also drop the saved request, or finishing the registration would still start
    // its search.
    EXPECT_TRUE(pac_rig_at(CM_QUEUE, CM_SDC_SEARCH_REQ, from).empty());
}

TEST_F(PacManager, link_power_sniffs_after_two_idle_seconds_and_park_asks_for_active) {
    pac_rig_connected(s);
    size_t from = mark();
    // The two steps bracket the limit: nothing at 1.99 s, exactly one request at 2.01 s.
    pac_rig_advance(s, 1990000);
    EXPECT_TRUE(pac_rig_at(CM_QUEUE, CM_MODE_CHANGE_REQ, from).empty());
    pac_rig_advance(s, 20000);
    ASSERT_EQ(pac_rig_at(CM_QUEUE, CM_MODE_CHANGE_REQ, from).size(), 1u);
    EXPECT_EQ(pac_rig_last(CM_QUEUE, CM_MODE_CHANGE_REQ)->as<CM_MODE_CHANGE_REQ_T>()->mode, 2);
    // The manager learns the link's real mode from this indication, not from its own request; the
    // wake-up before the next pull depends on it.
    up(pac_rig_mode_ind(2));
    from = mark();
    pull("pb.vcf");
    EXPECT_EQ(pac_rig_trace(from)[0], cm(CM_MODE_CHANGE_REQ)) << "a request wakes the link first";
    up(pac_rig_mode_ind(3));
    EXPECT_EQ(pac_rig_last(CM_QUEUE, CM_MODE_CHANGE_REQ)->as<CM_MODE_CHANGE_REQ_T>()->mode, 0);

    from = mark();
    RfcPortParams peer = {1, 2, 3, 4, 5, 6, 7, 8, 0x1234};
    up(pac_rig_portneg_ind(1, peer));
    // With 1 the manager answers with its own parameters, with 0 it returns the peer's. The 0 and
    // 0x3FFF expected below occur nowhere in peer, so an echo cannot pass for the manager's own
    // values.
    up(pac_rig_portneg_ind(0, peer));
    auto answers = pac_rig_at(CM_QUEUE, CM_PORTNEG_RES, from);
    ASSERT_EQ(answers.size(), 2u);
    const RfcPortParams &ours = answers[0]->as<CM_PORTNEG_RES_T>()->port_params;
    EXPECT_EQ(ours.baud_rate, 7);
    EXPECT_EQ(ours.flow_control, 0);
    EXPECT_EQ(ours.parameter_mask, 0x3FFF);
    EXPECT_EQ(answers[1]->as<CM_PORTNEG_RES_T>()->port_params.parameter_mask, 0x1234);
}

TEST_F(PacManager, security_derives_the_outgoing_word_in_any_state) {
    // The request is posted while the record is still unconfirmed, so the answer cannot depend on
    // registration or a connection. It goes to the queue named in the request.
    auto *req = static_cast<PAC_SECURITY_OUT_REQ_T *>(sched_zalloc(sizeof(PAC_SECURITY_OUT_REQ_T)));
    req->type = PAC_SECURITY_OUT_REQ;
    req->queue = pac_rig_app();
    req->setting = 3;  // no mode: 62
    post(req);
    EXPECT_EQ(pac_rig_last(pac_rig_app(), PAC_SECURITY_OUT_CFM)->as<PAC_SECURITY_OUT_CFM_T>()->result, 62);
}

}  // namespace
