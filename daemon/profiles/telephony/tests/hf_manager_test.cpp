// The hands-free manager between recording stand-ins: its channels and
// records, the requests it keeps until it can act, the routing of requests
// and connection-manager primitives to the two connections, the outgoing
// search, the vendor pass-through, deactivation and clean-up.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>

#include <string>
#include <vector>

#include "hf_rig.h"
#include "tasks.h"

namespace {

class HfManager : public ::testing::Test {
  protected:
    void SetUp() override { s_ = hf_rig_start(); }
    // The blocks are counted after the rig has stopped, so what the manager holds until its own
    // clean-up does not count as a leak. This makes each test a leak check too: a message dropped
    // without freeing its payload fails here even if the test body passed.
    void TearDown() override {
        hf_rig_stop(s_);
        EXPECT_EQ(hf_rig.live_blocks, 0) << "blocks left behind";
    }
    void run() { hf_rig_run(s_); }
    // Runs the scheduler after posting, so the manager has dealt with the message by the time this
    // returns. The payload is given away with the post; a test that needs something from it must
    // read it beforehand.
    void post(uint16_t event_class, void *p) {
        hf_rig_post(event_class, p);
        run();
    }
    // Takes the manager through channel reservation, activation and both record confirms, then
    // empties the log and the calls so that a test sees just the traffic it causes itself.
    void listening() {
        hf_rig_ready(s_);
        hf_rig_activate(s_);
        ASSERT_EQ(hf_rig.mgr->state, HF_MGR_ACTIVATED);
        hf_rig_clear();
        hf_rig.calls.clear();
    }
    Scheduler *s_ = nullptr;
};

// Copies the requested numbers out of the message so that a failed comparison prints both lists.
// It trusts count to match the array behind channels.
std::vector<uint32_t> list_of(const CM_REGISTER_REQ_T *r) { return std::vector<uint32_t>(r->channels, r->channels + r->count); }

// The two requests are not sent together: before the rig answers the first there is exactly one in
// the log, and the second follows the answer. Each carries a single Bluetooth service class,
// 0x111F for the hands-free gateway and then 0x1112 for the headset gateway.
TEST_F(HfManager, reserves_the_gateway_channels_one_after_the_other) {
    auto first = hf_rig_at(CM_QUEUE, CM_REGISTER_REQ);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(list_of(first[0]->as<CM_REGISTER_REQ_T>()), std::vector<uint32_t>{0x111F});
    EXPECT_EQ(first[0]->as<CM_REGISTER_REQ_T>()->queue, HF_QUEUE);
    hf_rig_ready(s_);
    auto both = hf_rig_at(CM_QUEUE, CM_REGISTER_REQ);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(list_of(both[1]->as<CM_REGISTER_REQ_T>()), std::vector<uint32_t>{0x1112});
    EXPECT_EQ(hf_rig.mgr->hf->server_channel, kHfChannel);
    EXPECT_EQ(hf_rig.mgr->hs->server_channel, kHsChannel);
    EXPECT_EQ(hf_rig.mgr->state, HF_MGR_IDLE);
}

TEST_F(HfManager, activation_registers_both_records_then_listens_on_both_channels) {
    hf_rig_ready(s_);
    // Remembers where the log stands, so that the trace below leaves out the channel reservations
    // made before the activation.
    const size_t mark = hf_rig.log.size();
    hf_rig_activate(s_);
    EXPECT_EQ(hf_rig_trace(mark), (std::vector<std::string>{"cm:0067", "cm:0067", "cm:004C"}));
    EXPECT_EQ(hf_rig.calls, (std::vector<std::string>{"hf-reset", "hf-offer"}));
    auto *a = hf_rig_last(CM_QUEUE, CM_CONNECT_ACCEPT_REQ)->as<CM_CONNECT_ACCEPT_REQ_T>();
    EXPECT_EQ(a->class_of_device, 0x200404u);
    EXPECT_EQ(a->server_channel, kHsChannel);
    EXPECT_EQ(a->service_id, 0x1108);
    EXPECT_EQ(a->max_frame_size, 1012);
    EXPECT_EQ(a->timeout_s, 0);
    EXPECT_EQ(a->security_level, hf_rig.mgr->security_in);
    EXPECT_EQ(hf_rig.mgr->hf->record_handle, kHfRecord);
    EXPECT_EQ(hf_rig.mgr->hs->record_handle, kHsRecord);
    EXPECT_EQ(hf_rig.mgr->extended, 1);
    EXPECT_EQ(hf_rig.mgr->app_queue, hf_rig_app());
}

TEST_F(HfManager, records_carry_the_channels_the_features_and_the_volume_flag) {
    hf_rig_ready(s_);
    hf_rig_post(HF_PRIM, HfActivateExtReqBuild(hf_rig_app(), 0xFF, 1));
    run();
    // One confirm is enough to see both records, because the headset record is sent once the
    // hands-free one has been answered.
    hf_rig_record_cfm(s_, CM_SDS_REGISTER_CFM, 0, kHfRecord);
    ASSERT_EQ(hf_rig.records.size(), 2u);
    const Bytes &hf = hf_rig.records[0].second;
    const Bytes &hs = hf_rig.records[1].second;
    ASSERT_EQ(hf.size(), 67u);
    ASSERT_EQ(hs.size(), 58u);
    // Both records carry their server channel at byte 27. The features fill the last two bytes of
    // the hands-free record, high byte first: 0xFF & 31 is 31, so byte 65 is 0 and byte 66 is 31.
    // The headset's volume flag is its last byte, 57.
    EXPECT_EQ(hf[27], kHfChannel);
    EXPECT_EQ(hf[65], 0);
    EXPECT_EQ(hf[66], 0xFF & 31) << "only the low five feature bits fit the record";
    EXPECT_EQ(hs[27], kHsChannel);
    EXPECT_EQ(hs[57], 1);
}

// Start-up requests wait in the save queue and are handled, oldest first,
// once the manager can act on them.
TEST_F(HfManager, requests_before_the_channels_are_kept_and_handled_in_order) {
    post(HF_PRIM, HfActivateExtReqBuild(hf_rig_app(), 127, 1));
    // The second argument packs the upper address parts, the UAP in the low half and the NAP in
    // the high half: a UAP of 0x78 and a NAP of 0x9ABC give 0x9ABC0078. The address comparison
    // below shows that the manager unpacks them again.
    post(HF_PRIM, HfServiceConnectReqBuild(kPhone.lap, kPhone.uap | uint32_t(kPhone.nap) << 16));
    EXPECT_TRUE(hf_rig_at(CM_QUEUE, CM_SDS_REGISTER_REQ).empty());
    hf_rig_ready(s_);
    EXPECT_EQ(hf_rig_at(CM_QUEUE, CM_SDS_REGISTER_REQ).size(), 1u) << "the activation went first";
    EXPECT_TRUE(hf_rig_at(CM_QUEUE, CM_SDC_SEARCH_REQ).empty()) << "the connect waits for the listening";
    hf_rig_record_cfm(s_, CM_SDS_REGISTER_CFM, 0, kHfRecord);
    hf_rig_record_cfm(s_, CM_SDS_REGISTER_CFM, 0, kHsRecord);
    auto search = hf_rig_at(CM_QUEUE, CM_SDC_SEARCH_REQ);
    ASSERT_EQ(search.size(), 1u);
    auto *r = search[0]->as<CM_SDC_SEARCH_REQ_T>();
    EXPECT_TRUE(cmnBdAddrEq(&r->bd_addr, &kPhone));
    ASSERT_EQ(r->count, 2);
    // One search asks for both gateway kinds, with hands-free named before headset.
    EXPECT_EQ(static_cast<uint32_t *>(r->uuids)[0], 0x111Fu);
    EXPECT_EQ(static_cast<uint32_t *>(r->uuids)[1], 0x1112u);
    EXPECT_EQ(r->search_tag, 0);
}

// Mended: a connection manager that refuses every record was asked again
// on every confirm, for ever.
TEST_F(HfManager, record_registration_gives_up_after_three_refusals_and_still_listens) {
    hf_rig_ready(s_);
    post(HF_PRIM, HfActivateExtReqBuild(hf_rig_app(), 127, 1));
    // The limit of 20 keeps the test finite should the manager never stop asking. With three tries
    // for each of two records the loop ends after six refusals.
    size_t answered = 0;
    while (answered < 20 && hf_rig.mgr->state != HF_MGR_ACTIVATED) {
        hf_rig_record_cfm(s_, CM_SDS_REGISTER_CFM, 19, 0);
        answered++;
    }
    EXPECT_EQ(hf_rig_at(CM_QUEUE, CM_SDS_REGISTER_REQ).size(), 6u) << "three tries of each record";
    EXPECT_EQ(hf_rig.mgr->state, HF_MGR_ACTIVATED);
    EXPECT_EQ(hf_rig_at(CM_QUEUE, CM_CONNECT_ACCEPT_REQ).size(), 1u);
    // The hands-free accept is still offered, and offered last: a missing record does not keep the
    // unit from taking links.
    EXPECT_EQ(hf_rig.calls.back(), "hf-offer");
    EXPECT_FALSE(hf_rig.mgr->hf->record_registered);
    EXPECT_FALSE(hf_rig.mgr->hs->record_registered);
}

// The record lengths tell which record was sent: 67 bytes for hands-free, 58 for headset. The
// sequence 67, 67, 58 shows that a refusal repeats the same record before the manager moves on to
// the next.
TEST_F(HfManager, a_refused_record_is_tried_again_and_a_later_success_counts) {
    hf_rig_ready(s_);
    post(HF_PRIM, HfActivateExtReqBuild(hf_rig_app(), 127, 1));
    hf_rig_record_cfm(s_, CM_SDS_REGISTER_CFM, 19, 0);
    hf_rig_record_cfm(s_, CM_SDS_REGISTER_CFM, 0, kHfRecord);
    hf_rig_record_cfm(s_, CM_SDS_REGISTER_CFM, 0, kHsRecord);
    auto regs = hf_rig_at(CM_QUEUE, CM_SDS_REGISTER_REQ);
    ASSERT_EQ(regs.size(), 3u);
    EXPECT_EQ(regs[0]->as<CM_SDS_REGISTER_REQ_T>()->length, 67);
    EXPECT_EQ(regs[1]->as<CM_SDS_REGISTER_REQ_T>()->length, 67);
    EXPECT_EQ(regs[2]->as<CM_SDS_REGISTER_REQ_T>()->length, 58);
    EXPECT_TRUE(hf_rig.mgr->hf->record_registered);
    EXPECT_EQ(hf_rig.mgr->state, HF_MGR_ACTIVATED);
}

// Which connection each request reaches while the manager listens.
TEST_F(HfManager, requests_go_to_the_connection_their_selector_names) {
    listening();
    auto audio = [](uint8_t on, uint8_t selector) {
        auto *r = static_cast<HF_AUDIO_REQ_T *>(HfUpstreamAlloc(HF_AUDIO_REQ, sizeof(HF_AUDIO_REQ_T)));
        r->on = on;
        r->selector = selector;
        return r;
    };
    // The text is a scheduler block of its own that goes with the request, so it must not be a
    // literal. Four bytes are copied to include the terminator, while the length passed is the
    // three characters before it.
    auto text = [](uint8_t selector) {
        auto *t = static_cast<char *>(sched_alloc(4));
        memcpy(t, "AT\r", 4);
        return HfAtCmdReqBuild(3, t, selector);
    };
    struct Case {
        const char *name;
        void *request;
        std::vector<std::string> calls;
    };
    // An expected line gives the event class and then the request's type in four hex digits. Audio
    // off has none because the manager handles it without the connection. The call-end request
    // takes no selector and still goes to hands-free. Selector 5 matches neither connection, so
    // that text is dropped and its block must still be freed.
    std::vector<Case> cases = {
        {"disconnect hf", HfDisconnectReqBuild(0), {"hf:270:0002"}},
        {"answer hf", HfAnswerReqBuild(0), {"hf:270:0005"}},
        {"audio on hf", audio(1, 0), {"hf:270:0004"}},
        {"audio off hf is the manager's", audio(0, 0), {}},
        {"at text hf", text(0), {"hf:270:0008"}},
        {"call handling", HfCallHandlingReqBuild(1, 0), {"hf:270:0009"}},
        {"call end", HfCallEndReqBuild(), {"hf:270:000D"}},
        {"accept res hf", HfAudioAcceptResBuild(0, 1, 2), {"hf:270:000E"}},
        {"at text on neither", text(5), {}},
        {"activation while listening", HfActivateExtReqBuild(hf_rig_app(), 1, 1), {}},
    };
    // Only the calls are compared here. What a request makes the manager send to other queues is
    // left to the tests of that request.
    for (Case &c : cases) {
        hf_rig.calls.clear();
        post(HF_PRIM, c.request);
        EXPECT_EQ(hf_rig.calls, c.calls) << c.name;
    }
    // The headset answers its own: an AT text reaches its data path.
    hf_rig.calls.clear();
    // The state is set by hand to stand for a headset link that is up, so that the text is let
    // through to the data path.
    hf_rig.mgr->hs->state = HS_ST_CONNECTED;
    post(HF_PRIM, text(1));
    EXPECT_EQ(hf_rig.calls, std::vector<std::string>{"at:1:AT\r"});
    // Types without a cell are freed without effect.
    auto *odd = static_cast<HF_TYPE_ONLY_T *>(HfUpstreamAlloc(19, sizeof(HF_AT_CMD_REQ_T)));
    hf_rig.calls.clear();
    // The calls alone would not show a message sent to another queue, so the log length is
    // compared as well.
    const size_t mark = hf_rig.log.size();
    post(HF_PRIM, odd);
    EXPECT_TRUE(hf_rig.calls.empty());
    EXPECT_EQ(hf_rig.log.size(), mark);
}

// Which connection each connection-manager primitive reaches while the
// manager listens: by the server channel it names, by the registration
// running, by the record handle.
TEST_F(HfManager, connection_manager_primitives_go_to_the_connection_of_their_channel) {
    listening();
    hf_rig.mgr->hs->state = HS_ST_CONNECTING;  // a headset link that answers everything below
    struct Case {
        const char *name;
        // A maker instead of a finished message: each primitive is built in its own turn of the
        // loop and handed over at once, so the table itself owns no scheduler blocks.
        std::function<void *()> make;
        std::string to;  // "hf", "hs" or "" for neither
    };
    // Serves both the data confirm and the SCO connect indication, as their cases differ in
    // nothing but type and server channel.
    auto conn = [](uint16_t type, uint8_t channel) {
        return [=]() -> void * {
            auto *c = hf_rig_cm<CM_CONN_IND_T>(type);
            c->mux = 1;
            c->server_channel = channel;
            return c;
        };
    };
    auto disc = [](uint8_t channel) {
        return [=]() -> void * {
            auto *d = hf_rig_cm<CM_DISCONNECT_IND_T>(CM_DISCONNECT_IND);
            d->server_channel = channel;
            d->result = 21;
            return d;
        };
    };
    auto accept = [](uint8_t channel) {
        return [=]() -> void * {
            auto *a = hf_rig_cm<CM_CONNECT_ACCEPT_CFM_T>(CM_CONNECT_ACCEPT_CFM);
            a->local_server_channel = channel;
            a->result = 1;
            return a;
        };
    };
    // The removal is reported as refused. It goes to the connection whose record handle it names,
    // and a handle that matches neither record must have no effect at all.
    auto unregister = [](uint32_t handle) {
        return [=]() -> void * {
            auto *u = hf_rig_cm<CM_SDS_REGISTER_CFM_T>(CM_SDS_UNREGISTER_CFM);
            u->handle = handle;
            u->result = 1;
            return u;
        };
    };
    auto search_cfm = [](uint16_t search_type) {
        return [=]() -> void * {
            auto *c = hf_rig_cm<CM_SDC_SEARCH_CFM_T>(CM_SDC_SEARCH_CFM);
            c->search_type = search_type;
            return c;
        };
    };
    const std::vector<Case> cases = {
        // The record search of a connected link carries no tag of ours.
        {"search cfm of a connected link's record", search_cfm(0xFFFF), "hf"},
        {"data cfm on the hands-free channel", conn(CM_DATA_CFM, kHfChannel), "hf"},
        {"data cfm on the headset channel", conn(CM_DATA_CFM, kHsChannel), "hs"},
        {"data cfm on another channel", conn(CM_DATA_CFM, 9), ""},
        {"sco connect ind, hands-free", conn(CM_SCO_CONNECT_IND, kHfChannel), "hf"},
        {"sco connect ind, headset", conn(CM_SCO_CONNECT_IND, kHsChannel), "hs"},
        {"disconnect, hands-free", disc(kHfChannel), "hf"},
        {"disconnect, headset", disc(kHsChannel), "hs"},
        {"accept cfm, hands-free", accept(kHfChannel), "hf"},
        {"record removed, hands-free", unregister(kHfRecord), "hf"},
        {"record removed, headset", unregister(kHsRecord), "hs"},
        {"record removed, neither", unregister(0x777), ""},
    };
    for (const Case &c : cases) {
        hf_rig.calls.clear();
        hf_rig_clear();
        void *p = c.make();
        // The type is read before the post, because the message belongs to the manager afterwards.
        const uint16_t type = static_cast<Primitive *>(p)->type;
        post(CM_PRIM, p);
        char hf_line[32];
        snprintf(hf_line, sizeof hf_line, "hf:260:%04X", type);
        if (c.to == "hf") {
            EXPECT_EQ(hf_rig.calls, std::vector<std::string>{hf_line}) << c.name;
        } else if (c.to == "hs") {
            // The headset has no such line to compare. It is recognised by two things together: no
            // call starts with "hf:", and the primitive had some visible effect in the log or the
            // calls. The colon matters, since lines such as "hf-arm" are not deliveries and are
            // not counted.
            EXPECT_EQ(std::count_if(hf_rig.calls.begin(), hf_rig.calls.end(),
                                    [](const std::string &l) { return l.rfind("hf:", 0) == 0; }),
                      0)
                << c.name;
            EXPECT_FALSE(hf_rig.log.empty() && hf_rig.calls.empty()) << c.name << ": the headset did nothing";
        } else {
            EXPECT_TRUE(hf_rig.calls.empty()) << c.name;
            EXPECT_TRUE(hf_rig.log.empty()) << c.name;
        }
    }
}

// An exit handler cannot be taken back once registered, so this flag decides whether the handler
// does anything.
bool g_exit_is_a_fault = false;
// Turns an exit() made by the manager into a failure status; an exit with status 0 in the middle
// of a test could otherwise pass for success. It uses _exit because calling exit() again from
// within an exit handler is undefined.
void exit_during_test() {
    if (!g_exit_is_a_fault) return;
    fprintf(stderr, "the manager ended the process\n");
    _exit(3);
}

// Mended: a second connect while the hands-free connection is busy (a
// head-unit connect racing an incoming link) ended the daemon.
TEST_F(HfManager, a_connect_while_the_connection_is_busy_fails_that_attempt_only) {
    // The static initialiser registers the handler once per process, even when the test is
    // repeated.
    static const int registered = atexit(exit_during_test);
    (void)registered;
    g_exit_is_a_fault = true;
    listening();
    // The busy states are set directly, with no link behind them. In each one the request must
    // start no search, produce a single failure carrying the requested address, so the application
    // can tell which attempt it was, and leave the state as it was.
    for (uint8_t busy : {HF_CONN_SERVICE_SEARCH, HF_CONN_CONNECT, HF_CONN_CONNECTED}) {
        hf_rig_clear();
        hf_rig.mgr->hf->state = busy;
        post(HF_PRIM, HfServiceConnectReqBuild(kPhone.lap, kPhone.uap | uint32_t(kPhone.nap) << 16));
        EXPECT_TRUE(hf_rig_at(CM_QUEUE, CM_SDC_SEARCH_REQ).empty());
        auto ind = hf_rig_at(hf_rig_app(), HF_SERVICE_CONNECT_IND);
        ASSERT_EQ(ind.size(), 1u) << "state " << int(busy);
        EXPECT_EQ(ind[0]->as<HF_SERVICE_CONNECT_IND_T>()->result, HF_RESULT_CONNECT_ATTEMPT_FAILED);
        EXPECT_EQ(ind[0]->as<HF_SERVICE_CONNECT_IND_T>()->selector, HF_SELECTOR_HF);
        EXPECT_TRUE(cmnBdAddrEq(&ind[0]->as<HF_SERVICE_CONNECT_IND_T>()->bd_addr, &kPhone));
        EXPECT_EQ(hf_rig.mgr->hf->state, busy) << "the busy connection is left alone";
    }
    // A search already running is busy too.
    hf_rig.mgr->hf->state = HF_CONN_IDLE;
    // The connection is idle again here, so the second refusal rests on the search that this first
    // request started. The log is emptied in between, which leaves only the second request's
    // failure to count.
    post(HF_PRIM, HfServiceConnectReqBuild(kPhone.lap, 0));
    hf_rig_clear();
    post(HF_PRIM, HfServiceConnectReqBuild(kPhone.lap, 0));
    EXPECT_TRUE(hf_rig_at(CM_QUEUE, CM_SDC_SEARCH_REQ).empty());
    EXPECT_EQ(hf_rig_at(hf_rig_app(), HF_SERVICE_CONNECT_IND).size(), 1u);
    // The handler also runs when the test program ends normally, so it is disarmed before the test
    // returns.
    g_exit_is_a_fault = false;
}

TEST_F(HfManager, the_search_reads_the_first_gateway_record_or_reports_its_failure) {
    listening();
    post(HF_PRIM, HfServiceConnectReqBuild(kPhone.lap, kPhone.uap | uint32_t(kPhone.nap) << 16));
    auto *ind = hf_rig_cm<CM_SDC_SEARCH_IND_T>(CM_SDC_SEARCH_IND);
    ind->uuid = 0x111F;
    ind->count = 2;
    // The handles are a separate block, eight bytes for two 32-bit values, and go to the manager
    // along with the indication.
    ind->handles = static_cast<uint32_t *>(sched_alloc(8));
    ind->handles[0] = 0x20001;
    ind->handles[1] = 0x20002;
    post(CM_PRIM, ind);
    EXPECT_EQ(hf_rig.mgr->hf->record_count, 2);
    EXPECT_EQ(hf_rig.mgr->hf->first_record, 0x20001u);
    // The confirm ends the search. The manager then asks for an attribute of the first record
    // found, 0x20001, the second being merely counted, and the hands-free connection takes over in
    // its service-search state as an outgoing link.
    post(CM_PRIM, hf_rig_cm<CM_SDC_SEARCH_CFM_T>(CM_SDC_SEARCH_CFM));
    auto attr = hf_rig_at(CM_QUEUE, CM_SDC_ATTRIBUTE_REQ);
    ASSERT_EQ(attr.size(), 1u);
    EXPECT_EQ(attr[0]->as<CM_SDC_ATTRIBUTE_REQ_T>()->record_handle, 0x20001u);
    EXPECT_EQ(attr[0]->as<CM_SDC_ATTRIBUTE_REQ_T>()->attribute, 0x0311);
    EXPECT_EQ(attr[0]->as<CM_SDC_ATTRIBUTE_REQ_T>()->max_bytes, 75);
    EXPECT_EQ(hf_rig.mgr->hf->state, HF_CONN_SERVICE_SEARCH);
    EXPECT_EQ(hf_rig.mgr->hf->origin, HF_ORIGIN_OUTGOING);
    EXPECT_TRUE(cmnBdAddrEq(&hf_rig.mgr->hf->bd_addr, &kPhone));
    EXPECT_FALSE(hf_rig.mgr->search_in_progress);

    // A search that found nothing is reported with the searched address.
    hf_rig.mgr->hf->state = HF_CONN_IDLE;
    // The first half left a count of 2. It is cleared by hand along with the state, so that the
    // second search starts with nothing found.
    hf_rig.mgr->hf->record_count = 0;
    post(HF_PRIM, HfServiceConnectReqBuild(0x42, 0));
    hf_rig_clear();
    auto *close = hf_rig_cm<CM_SDC_CLOSE_IND_T>(CM_SDC_CLOSE_IND);
    close->result = 22;
    post(CM_PRIM, close);
    // A close without a preceding search indication means that nothing was found. The manager
    // sends one more request to the connection manager before it tells the application. The report
    // passes on result 22 and uses the search selector, as neither gateway kind was established.
    EXPECT_EQ(hf_rig_trace(), (std::vector<std::string>{"cm:0066", "app:8002"}));
    auto *failed = hf_rig_last(hf_rig_app(), HF_SERVICE_CONNECT_IND)->as<HF_SERVICE_CONNECT_IND_T>();
    EXPECT_EQ(failed->result, 22);
    EXPECT_EQ(failed->selector, HF_SELECTOR_SEARCH);
    EXPECT_EQ(failed->bd_addr.lap, 0x42u);
    EXPECT_FALSE(hf_rig.mgr->search_in_progress);
}

// Builds the reply as six 16-bit words, low byte first, 12 bytes in all. The sequence is at offset
// 4, the variable at 6, the status at 8 and the first value at 10; 0x2859 becomes the bytes 59 28.
Bytes vendor_reply(uint16_t sequence, uint16_t variable, uint16_t status, uint16_t first) {
    Bytes b;
    for (uint16_t w : {uint16_t(0), uint16_t(9), sequence, variable, status, first}) {
        b.push_back(uint8_t(w));
        b.push_back(uint8_t(w >> 8));
    }
    return b;
}

// Posts without running the scheduler, so several replies can be queued and then handled in order
// by one run. The bytes are a block of their own that goes with the confirm.
void post_reply(const Bytes &b) {
    auto *cfm = hf_rig_cm<CM_BYTES_CFM_T>(CM_HCI_PASSTHROUGH_CFM);
    cfm->bytes = static_cast<uint8_t *>(sched_alloc(static_cast<uint32_t>(b.size())));
    memcpy(cfm->bytes, b.data(), b.size());
    cfm->length = static_cast<uint16_t>(b.size());
    hf_rig_post(CM_PRIM, cfm);
}

TEST_F(HfManager, wideband_support_comes_from_the_controller_reply_of_the_current_sequence) {
    listening();
    post(HF_PRIM, HfReadAdpcmSupportReqBuild());
    auto ask = hf_rig_at(CM_QUEUE, CM_HCI_PASSTHROUGH_REQ);
    ASSERT_EQ(ask.size(), 1u);
    const uint8_t *q = ask[0]->as<CM_BYTES_REQ_T>()->bytes;
    // The request has the same word layout as the replies: bytes 4 and 5 are sequence 0, and bytes
    // 6 and 7 are the variable 0x2859.
    EXPECT_EQ(Bytes(q, q + 18), (Bytes{0, 0, 9, 0, 0, 0, 0x59, 0x28, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Wrong sequence, bad status, a short reply: no effect.
    post_reply(vendor_reply(1, 0x2859, 0, 1));
    post_reply(vendor_reply(0, 0x2859, 3, 1));
    // Four bytes end just before the sequence word, so the length has to be checked before any
    // field is read.
    post_reply(Bytes{0, 0, 9, 0});
    run();
    EXPECT_TRUE(hf_rig_at(hf_rig_app(), HF_GET_C2C_ADPCM_LOCAL_SUPPORTED_IND).empty());
    post_reply(vendor_reply(0, 0x2859, 0, 1));
    run();
    auto got = hf_rig_at(hf_rig_app(), HF_GET_C2C_ADPCM_LOCAL_SUPPORTED_IND);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]->as<HF_VALUE_IND_T>()->value, 1);
    // The sequence advances with the accepted reply. The ignored ones cannot have moved it, or the
    // good reply, which also carries 0, would not have matched. A repeat of the old reply no
    // longer matches either.
    EXPECT_EQ(hf_rig.mgr->passthrough_seq, 1);
    EXPECT_EQ(hf_rig.mgr->adpcm_supported, 1);
}

// A codec change re-arms the hands-free accept with that codec, unless an
// audio link is up.
TEST_F(HfManager, codec_requests_keep_the_codec_and_arm_the_accept_without_a_link) {
    listening();
    post(HF_PRIM, HfAudioCodecReqBuild(0, 3));
    EXPECT_EQ(hf_rig.mgr->hf->codec, 3);
    EXPECT_EQ(hf_rig.calls, std::vector<std::string>{"hf-arm"});
    hf_rig.calls.clear();
    // A handle stands for an audio link that is up. The new codec is still stored, but nothing is
    // armed or sent while that link lasts.
    hf_rig.mgr->hf->sco_handle = 0x101;
    post(HF_PRIM, HfAudioCodecReqBuild(0, 1));
    EXPECT_TRUE(hf_rig.calls.empty());
    EXPECT_TRUE(hf_rig.log.empty());
    EXPECT_EQ(hf_rig.mgr->hf->codec, 1);
}

// The hands-free record refused again and again after a link: the unit
// listens without it and the application hears the link is gone.
TEST_F(HfManager, a_record_refused_after_a_link_is_given_up_and_the_unit_listens_again) {
    listening();
    HfConnection *hf = hf_rig.mgr->hf;
    // These fields describe a hands-free link that has just ended: its record was withdrawn for
    // the link and has to be registered again, and the reason for the loss is kept until the
    // application can be told.
    hf->record_registered = 0;
    hf->record_released = 1;
    hf->loss_reason = 0x13;
    HfManagerRegisterRecord(hf_rig.mgr, HF_REG_HF_PENDING);
    hf_rig.calls.clear();
    for (int i = 0; i < 3; i++) hf_rig_record_cfm(s_, CM_SDS_REGISTER_CFM, 19, 0);
    // The first two refusals are passed on to the connection. The third is not: the manager gives
    // up, resets the connection and offers the accept without a record. The application then gets
    // one disconnect with the stored reason, 0x13, not the registration's result of 19.
    EXPECT_EQ(hf_rig.calls, (std::vector<std::string>{"hf:260:8015", "hf:260:8015", "hf-reset", "hf-offer"}));
    auto gone = hf_rig_at(hf_rig_app(), HF_DISCONNECT_IND);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0]->as<HF_DISCONNECT_IND_T>()->reason, 0x13);
    EXPECT_EQ(hf_rig.mgr->reg_step, HF_REG_NONE);
}

TEST_F(HfManager, security_answers_go_to_the_reply_queue_and_cops_goes_to_the_connection) {
    // Not yet activated: the security setting is answered in the idle state, and the answer goes
    // to the queue named in the request, not to the application's.
    hf_rig_ready(s_);
    auto *sec = static_cast<HF_SECURITY_REQ_T *>(HfUpstreamAlloc(HF_SECURITY_OUT_REQ, sizeof(HF_SECURITY_REQ_T)));
    sec->reply_queue = hf_rig_reply();
    sec->setting = 9;  // mode 1 takes the default
    post(HF_PRIM, sec);
    auto cfm = hf_rig_at(hf_rig_reply(), HF_SECURITY_OUT_CFM);
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0]->as<HF_VALUE_IND_T>()->value, 0);
    hf_rig_activate(s_);
    hf_rig.calls.clear();
    auto *cops = static_cast<HF_COPS_SET_REQ_T *>(HfUpstreamAlloc(HF_COPS_SET_REQ, sizeof(HF_COPS_SET_REQ_T)));
    // Mode and format are the ASCII digits as they stand in the AT command, not numbers.
    cops->mode = '3';
    cops->format = '0';
    post(HF_PRIM, cops);
    // The manager notes the step and hands the operator setting to the connection as type 0008,
    // the type that an AT text request has in the routing test.
    EXPECT_EQ(hf_rig.mgr->hf->slc_step, HF_SLC_COPS_SET);
    EXPECT_EQ(hf_rig.calls, std::vector<std::string>{"hf:270:0008"});
}

TEST_F(HfManager, audio_off_without_a_link_is_reported_at_once_and_with_one_the_link_is_released) {
    listening();
    // Neither audio request in this test sets on or selector. Both rely on a new request being
    // zero-filled, which reads as audio off for hands-free.
    auto *off = static_cast<HF_AUDIO_REQ_T *>(HfUpstreamAlloc(HF_AUDIO_EXT_REQ, sizeof(HF_AUDIO_EXT_REQ_T)));
    off->packet_types = 0x38F;
    post(HF_PRIM, off);
    auto report = hf_rig_at(hf_rig_app(), HF_AUDIO_EXT_IND);
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0]->as<HF_AUDIO_EXT_IND_T>()->audio_on, 0);
    EXPECT_EQ(hf_rig.mgr->hf->packet_types, 0x38F);
    hf_rig.mgr->hf->sco_handle = 0x101;
    hf_rig_clear();
    post(HF_PRIM, HfUpstreamAlloc(HF_AUDIO_REQ, sizeof(HF_AUDIO_REQ_T)));
    EXPECT_EQ(hf_rig_trace(), std::vector<std::string>{"cm:0004"});
    // With a link up the log holds the release alone: the application is not told yet, and the
    // pending mark records that an audio change is still outstanding.
    EXPECT_EQ(hf_rig.mgr->hf->audio_pending, 1);
}

// Deactivation while listening: each connection's accept is cancelled and
// its record removed (a removal refused twice is tried a third time), then
// the application hears that the manager is done.
TEST_F(HfManager, deactivation_cancels_both_accepts_and_removes_both_records) {
    listening();
    post(HF_PRIM, HfUpstreamAlloc(HF_DEACTIVATE_REQ, sizeof(HF_TYPE_ONLY_T)));
    // Plays the connection manager's answer to a cancelled accept, which names its connection by
    // server channel.
    auto cancel = [&](uint8_t channel) {
        auto *c = hf_rig_cm<CM_CANCEL_CONNECT_ACCEPT_CFM_T>(CM_CANCEL_CONNECT_ACCEPT_CFM);
        c->server_channel = channel;
        post(CM_PRIM, c);
    };
    // The answers must come in this order, because the manager finishes hands-free, from cancel to
    // record removal, before it starts on the headset.
    cancel(kHfChannel);
    hf_rig_record_cfm(s_, CM_SDS_UNREGISTER_CFM, 1, kHfRecord);
    hf_rig_record_cfm(s_, CM_SDS_UNREGISTER_CFM, 0, kHfRecord);
    cancel(kHsChannel);
    hf_rig_record_cfm(s_, CM_SDS_UNREGISTER_CFM, 1, kHsRecord);
    hf_rig_record_cfm(s_, CM_SDS_UNREGISTER_CFM, 1, kHsRecord);
    hf_rig_record_cfm(s_, CM_SDS_UNREGISTER_CFM, 1, kHsRecord);
    // Read in steps: cancel (004D), then a removal (0068) and one retry for hands-free; cancel,
    // then three removals for the headset; and the application's confirm (8000) last, sent even
    // though the headset record could not be removed.
    EXPECT_EQ(hf_rig_trace(), (std::vector<std::string>{"cm:004D", "cm:0068", "cm:0068", "cm:004D", "cm:0068",
                                                        "cm:0068", "cm:0068", "app:8000"}));
    EXPECT_EQ(hf_rig.mgr->state, HF_MGR_IDLE);
    EXPECT_FALSE(hf_rig.mgr->hf->record_registered);
    EXPECT_TRUE(hf_rig.mgr->hs->record_registered) << "three refusals leave the record where it is";
    // Activated again, only the missing record is registered.
    hf_rig_clear();
    post(HF_PRIM, HfActivateExtReqBuild(hf_rig_app(), 127, 1));
    auto regs = hf_rig_at(CM_QUEUE, CM_SDS_REGISTER_REQ);
    ASSERT_EQ(regs.size(), 1u);
    // A length of 67 marks the hands-free record. The headset record is still registered from
    // before, so registering it again would duplicate it.
    EXPECT_EQ(regs[0]->as<CM_SDS_REGISTER_REQ_T>()->length, 67);
}

TEST_F(HfManager, deactivation_with_a_link_up_closes_it_first) {
    listening();
    HfConnection *hf = hf_rig.mgr->hf;
    // The link is made by hand. Both requests in the trace go out at once, and the manager stays
    // in its deactivating state until the closing is answered.
    hf->state = HF_CONN_CONNECTED;
    hf->link_id = 1;
    post(HF_PRIM, HfUpstreamAlloc(HF_DEACTIVATE_REQ, sizeof(HF_TYPE_ONLY_T)));
    EXPECT_EQ(hf_rig_trace(), (std::vector<std::string>{"cm:0074", "cm:004E"}));
    EXPECT_EQ(hf_rig.mgr->state, HF_MGR_DEACTIVATING);
    // Data still arriving is acknowledged and dropped.
    auto *data = hf_rig_cm<CM_DATA_IND_T>(CM_DATA_IND);
    data->mux = 1;
    data->server_channel = kHfChannel;
    data->length = 4;
    // The payload is a block of its own, counted by length and not terminated. Dropping the data
    // still has to free it, or the count at the end of the test is off.
    data->payload = static_cast<uint8_t *>(sched_alloc(4));
    memcpy(data->payload, "OK\r\n", 4);
    hf_rig_clear();
    post(CM_PRIM, data);
    EXPECT_EQ(hf_rig_trace(), std::vector<std::string>{"cm:007D"});
    EXPECT_TRUE(hf_rig.calls.empty());
}

// The application's queue is gone: with nothing connected everything is
// reset at once, and the manager can be activated again.
TEST_F(HfManager, the_end_of_the_applications_queue_resets_the_manager) {
    listening();
    // The notice is two 16-bit fields, which is why four bytes are allocated; the queue that ended
    // is the second one.
    struct {
        uint16_t type;
        uint16_t queue;
    } *gone = static_cast<decltype(gone)>(sched_zalloc(4));
    gone->queue = hf_rig_app();
    post(0xFFFF, gone);
    EXPECT_EQ(hf_rig.mgr->state, HF_MGR_IDLE);
    EXPECT_EQ(hf_rig.mgr->app_queue, SCHED_INVALID_QUEUE);
    // The reset keeps the reserved channel, so the activation below works without reserving
    // channels again.
    EXPECT_EQ(hf_rig.mgr->hf->server_channel, kHfChannel);
    // Another queue's end is not the application's.
    hf_rig_activate(s_);
    // Queue 99 is not the one the application registered with, so the active manager must ignore
    // this notice.
    auto *other = static_cast<decltype(gone)>(sched_zalloc(4));
    other->queue = 99;
    post(0xFFFF, other);
    EXPECT_EQ(hf_rig.mgr->state, HF_MGR_ACTIVATED);
}

}  // namespace
