// The headset connection between recording stand-ins: an incoming link
// reported connected without any AT exchange, the headset record withdrawn
// while a link is up, the button flow that moves audio, volume, the park
// mode holding requests, the outgoing connection and a phone that closes
// in the middle of the set-up.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "hf_rig.h"
#include "tasks.h"

namespace {

// Shared by the link, its audio and its data, so the messages the helpers build all refer to the
// same connection.
constexpr uint8_t kMux = 1;

// Each test starts from a manager that is already listening and then plays two roles by hand: the
// connection manager, through the helpers that post CM_PRIM messages, and the application, through
// HF_PRIM requests. Results are read from the message log, from the recorded AT calls and from the
// headset connection's own fields.
class Headset : public ::testing::Test {
  protected:
    // The order matters: the channel registrations are answered first, then the activation and its
    // two record registrations. The log and the calls are emptied last, so index 0 in a test's log
    // is the first message that the test itself caused.
    void SetUp() override {
        s_ = hf_rig_start();
        hf_rig_ready(s_);
        hf_rig_activate(s_);
        hf_rig_clear();
        hf_rig.calls.clear();
    }
    // The rig keeps logged payloads until it stops, so the block count is compared with zero after
    // the stop and not before it.
    void TearDown() override {
        hf_rig_stop(s_);
        EXPECT_EQ(hf_rig.live_blocks, 0) << "blocks left behind";
    }
    void run() { hf_rig_run(s_); }
    // Running the scheduler right after the post lets a test check the outcome on its next line.
    // The payload is handed over with the message, and the tests do not free it.
    void post(uint16_t event_class, void *p) {
        hf_rig_post(event_class, p);
        run();
    }
    HsConnection *hs() { return hf_rig.mgr->hs; }
    bool headset_record_listed() {
        for (const auto &r : hf_rig.records)
            if (r.second.size() == 58) return true;
        return false;
    }
    // Picks the commands written to AT path 1 and cuts off the five-character prefix:
    // "at:1:AT+CKPD=200\r" becomes "AT+CKPD=200\r". Entries such as "at-cfm:1" and "at-in:1:OK" do
    // not start with "at:1:" and are skipped.
    std::vector<std::string> at_sent() {
        std::vector<std::string> out;
        for (const std::string &c : hf_rig.calls)
            if (c.rfind("at:1:", 0) == 0) out.push_back(c.substr(5));
        return out;
    }
    // Plays the answer to the accept that the manager keeps open on the headset channel. The
    // connection is not complete after this: the manager first asks for its record to be
    // withdrawn.
    void accept_link(uint8_t result = 0) {
        auto *c = hf_rig_cm<CM_CONNECT_ACCEPT_CFM_T>(CM_CONNECT_ACCEPT_CFM);
        c->bd_addr = kPhone;
        c->result = result;
        c->mux = kMux;
        c->local_server_channel = kHsChannel;
        c->max_frame_size = 127;
        post(CM_PRIM, c);
    }
    // An incoming link, its record withdrawn: connected.
    void connected() {
        accept_link();
        hf_rig_record_cfm(s_, CM_SDS_UNREGISTER_CFM, 0, kHsRecord);
        // An ASSERT in a helper ends the helper and not the test that called it, so a failure here
        // is followed by further failures in the test body.
        ASSERT_EQ(hs()->state, HS_ST_CONNECTED);
        // Emptying the log here drops the audio accept request made during the set-up, so a later
        // count of such requests sees new ones alone. It also releases the logged payloads, so
        // pointers taken from them must not be used afterwards.
        hf_rig_clear();
        hf_rig.calls.clear();
    }
    // Plays the phone opening audio against the accept request that waits since the connection.
    // The link type and air mode are set so that a test can find them again in the report to the
    // application.
    void sco_accepted(uint16_t handle, uint8_t result = 0) {
        auto *c = hf_rig_cm<CM_SCO_CONNECT_CFM_T>(CM_SCO_ACCEPT_CONNECT_CFM);
        c->mux = kMux;
        c->server_channel = kHsChannel;
        c->result = result;
        c->sco_handle = handle;
        c->link.link_type = 2;
        c->link.air_mode = 2;
        post(CM_PRIM, c);
    }
    // The handle is read from the connection at the time of the call, so this belongs after
    // sco_accepted(), while the connection still holds the handle of an open audio link.
    void sco_down(uint8_t reason = 0x16) {
        auto *d = hf_rig_cm<CM_SCO_DISCONNECT_IND_T>(CM_SCO_DISCONNECT_IND);
        d->mux = kMux;
        d->server_channel = kHsChannel;
        d->result = reason;
        d->sco_handle = hs()->sco_handle;
        post(CM_PRIM, d);
    }
    // The reason given here is the one that the application's disconnect indication is expected to
    // carry.
    void link_down(uint8_t reason) {
        auto *d = hf_rig_cm<CM_DISCONNECT_IND_T>(CM_DISCONNECT_IND);
        d->mux = kMux;
        d->server_channel = kHsChannel;
        d->result = reason;
        post(CM_PRIM, d);
    }
    // The text travels in a second block beside the message, without its terminating zero. Both
    // blocks pass to the receiver, and the count in TearDown shows whether both were freed.
    void phone_says(const char *text) {
        auto *d = hf_rig_cm<CM_DATA_IND_T>(CM_DATA_IND);
        d->mux = kMux;
        d->server_channel = kHsChannel;
        d->length = static_cast<uint16_t>(strlen(text));
        d->payload = static_cast<uint8_t *>(sched_alloc(d->length));
        memcpy(d->payload, text, d->length);
        post(CM_PRIM, d);
    }
    // Builds the request without posting it. The selector directs it to the headset connection
    // instead of the hands-free one.
    HF_AUDIO_EXT_REQ_T *audio(uint8_t on) {
        auto *r = static_cast<HF_AUDIO_EXT_REQ_T *>(HfUpstreamAlloc(HF_AUDIO_EXT_REQ, sizeof(HF_AUDIO_EXT_REQ_T)));
        r->on = on;
        r->selector = HF_SELECTOR_HS;
        return r;
    }
    // Gives the on and off values in the order the application received them since the log was
    // last cleared, and checks on the way that each report names the headset.
    std::vector<uint8_t> audio_reports() {
        std::vector<uint8_t> out;
        for (auto *m : hf_rig_at(hf_rig_app(), HF_AUDIO_EXT_IND)) {
            EXPECT_EQ(m->as<HF_AUDIO_EXT_IND_T>()->selector, HF_SELECTOR_HS);
            out.push_back(m->as<HF_AUDIO_EXT_IND_T>()->audio_on);
        }
        return out;
    }
    Scheduler *s_ = nullptr;
};

TEST_F(Headset, an_incoming_link_is_reported_connected_without_any_at_exchange) {
    accept_link();
    EXPECT_EQ(hf_rig_trace(), std::vector<std::string>{"cm:0068"});
    EXPECT_EQ(hf_rig.log[0].as<CM_SDS_UNREGISTER_REQ_T>()->handle, kHsRecord);
    EXPECT_EQ(hs()->state, HS_ST_CONNECTING);
    hf_rig_clear();
    // The second stage hangs on this confirm: once the record is gone, the manager asks the
    // connection manager for two things, the first being an accept for audio, and then tells the
    // application.
    hf_rig_record_cfm(s_, CM_SDS_UNREGISTER_CFM, 0, kHsRecord);
    EXPECT_EQ(hf_rig_trace(), (std::vector<std::string>{"cm:0073", "cm:007E", "app:8002"}));
    auto *accept = hf_rig.log[0].as<CM_SCO_ACCEPT_CONNECT_REQ_T>();
    EXPECT_EQ(accept->packet_types, 0x38F);
    EXPECT_EQ(accept->tx_bandwidth, 8000u);
    EXPECT_EQ(accept->rx_bandwidth, 8000u);
    EXPECT_EQ(accept->max_latency, 0xFFFF);
    EXPECT_EQ(accept->voice_settings, 0x60);
    EXPECT_EQ(accept->retx_effort, 0xFF);
    EXPECT_EQ(accept->server_channel, kHsChannel);
    EXPECT_EQ(accept->mux, kMux);
    // Index 2 is the application's message, after the two requests to the connection manager in
    // the trace above. No search and no AT exchange took place, so the gateway features stay 0.
    auto *ind = hf_rig.log[2].as<HF_SERVICE_CONNECT_IND_T>();
    EXPECT_EQ(ind->result, 0);
    EXPECT_EQ(ind->selector, HF_SELECTOR_HS);
    EXPECT_STREQ(ind->service_name, "Audio Gateway");
    EXPECT_TRUE(cmnBdAddrEq(&ind->bd_addr, &kPhone));
    EXPECT_EQ(ind->ag_features, 0u);
    EXPECT_TRUE(at_sent().empty());
    EXPECT_EQ(hs()->state, HS_ST_CONNECTED);
    EXPECT_EQ(hs()->at->max_frame_size, 127);
}

TEST_F(Headset, the_headset_record_is_withdrawn_while_a_link_is_up_and_returns_after) {
    ASSERT_TRUE(headset_record_listed());
    connected();
    EXPECT_FALSE(headset_record_listed());
    EXPECT_EQ(hf_rig.records.size(), 1u) << "the hands-free record stays";
    link_down(0x13);
    // The order is record first, report second: the manager asks for the registration and holds
    // the disconnect indication until it is confirmed.
    EXPECT_EQ(hf_rig_trace(), std::vector<std::string>{"cm:0067"});
    EXPECT_TRUE(hf_rig_at(hf_rig_app(), HF_DISCONNECT_IND).empty()) << "reported once the record is back";
    // The new handle differs from kHsRecord on purpose. Finding 0x10009 in the connection
    // afterwards shows that it was taken from this confirm and is not left over from the first
    // registration.
    hf_rig_record_cfm(s_, CM_SDS_REGISTER_CFM, 0, 0x10009);
    EXPECT_TRUE(headset_record_listed());
    auto gone = hf_rig_at(hf_rig_app(), HF_DISCONNECT_IND);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0]->as<HF_DISCONNECT_IND_T>()->selector, HF_SELECTOR_HS);
    EXPECT_EQ(gone[0]->as<HF_DISCONNECT_IND_T>()->reason, 0x13);
    // Without a fresh accept on the headset channel no further phone could connect, so exactly one
    // must follow the return of the record.
    auto offer = hf_rig_at(CM_QUEUE, CM_CONNECT_ACCEPT_REQ);
    ASSERT_EQ(offer.size(), 1u);
    EXPECT_EQ(offer[0]->as<CM_CONNECT_ACCEPT_REQ_T>()->server_channel, kHsChannel);
    EXPECT_EQ(offer[0]->as<CM_CONNECT_ACCEPT_REQ_T>()->class_of_device, 0x200404u);
    EXPECT_EQ(hs()->state, HS_ST_IDLE);
    EXPECT_EQ(hs()->record_handle, 0x10009u);
    EXPECT_EQ(hs()->link_id, HF_LINK_NONE);
}

// The button moves audio: a press asks the phone, the phone's (e)SCO link
// or its release answers it.
TEST_F(Headset, the_button_moves_audio_to_the_unit_and_back) {
    connected();
    // Answering a call sends the same button command as an audio request but does not count as a
    // pending audio press. The audio request below is therefore sent at once, although the OK to
    // this one is still awaited.
    post(HF_PRIM, HfAnswerReqBuild(HF_SELECTOR_HS));
    EXPECT_EQ(at_sent(), std::vector<std::string>{"AT+CKPD=200\r"});
    EXPECT_EQ(hs()->at->expected_ok, 1);
    hf_rig.calls.clear();
    post(HF_PRIM, audio(1));
    EXPECT_EQ(at_sent(), std::vector<std::string>{"AT+CKPD=200\r"});
    EXPECT_EQ(hs()->press_pending, 1);
    // The same command asks for audio and gives it back, so a second press before the phone has
    // acted could undo the first. The repeated request is absorbed and the count of commands stays
    // at 1.
    post(HF_PRIM, audio(1));
    EXPECT_EQ(at_sent().size(), 1u) << "one press at a time";
    // The opened link settles the press. The phone has sent no OK in this test, and press_pending
    // still returns to 0.
    sco_accepted(0x101);
    EXPECT_EQ(hs()->state, HS_ST_AUDIO);
    EXPECT_EQ(hs()->sco_handle, 0x101);
    EXPECT_EQ(hs()->press_pending, 0);
    auto on = hf_rig_last(hf_rig_app(), HF_AUDIO_EXT_IND)->as<HF_AUDIO_EXT_IND_T>();
    EXPECT_EQ(on->audio_on, 1);
    EXPECT_EQ(on->handle, 0x101);
    EXPECT_EQ(on->link_type, 2);
    EXPECT_EQ(on->air_mode, 2);
    hf_rig.calls.clear();
    hf_rig_clear();
    // Turning audio off sends no command of its own kind, just another press. The application
    // hears of the change when the phone releases the link.
    post(HF_PRIM, audio(0));
    EXPECT_EQ(at_sent(), std::vector<std::string>{"AT+CKPD=200\r"});
    sco_down();
    EXPECT_EQ(hs()->state, HS_ST_CONNECTED);
    EXPECT_EQ(hs()->sco_handle, HF_SCO_HANDLE_NONE);
    EXPECT_EQ(audio_reports(), std::vector<uint8_t>{0});
    EXPECT_EQ(hf_rig_at(CM_QUEUE, CM_SCO_ACCEPT_CONNECT_REQ).size(), 1u) << "ready for the next link";
}

// The user changed their mind while the phone was acting on a press: the
// link the phone opens is handed back with another press.
TEST_F(Headset, audio_the_user_no_longer_wants_is_pressed_away_again) {
    connected();
    post(HF_PRIM, audio(1));
    // The first press is still open, so this request changes what the user wants without a second
    // command going out yet.
    post(HF_PRIM, audio(0));
    // The link opens against the user's latest wish. The state follows the link and becomes
    // HS_ST_AUDIO, but the application gets no "on" report; the second press goes out instead, and
    // the release below brings the one report, 0.
    sco_accepted(0x102);
    EXPECT_EQ(at_sent(), (std::vector<std::string>{"AT+CKPD=200\r", "AT+CKPD=200\r"}));
    EXPECT_EQ(hs()->state, HS_ST_AUDIO);
    EXPECT_TRUE(audio_reports().empty());
    sco_down();
    EXPECT_EQ(audio_reports(), std::vector<uint8_t>{0});
    EXPECT_EQ(hs()->press_pending, 0);
    EXPECT_EQ(hs()->state, HS_ST_CONNECTED);
}

TEST_F(Headset, an_incoming_audio_link_is_offered_to_the_application_in_extended_mode) {
    connected();
    auto *ind = hf_rig_cm<CM_CONN_IND_T>(CM_SCO_CONNECT_IND);
    ind->mux = kMux;
    ind->server_channel = kHsChannel;
    post(CM_PRIM, ind);
    auto offered = hf_rig_at(hf_rig_app(), HF_AUDIO_ACCEPT_IND);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0]->as<HF_AUDIO_ACCEPT_IND_T>()->selector, HF_SELECTOR_HS);
    // The two bytes are different so that a swap of slot and accept flag on the way to the
    // connection manager would show.
    post(HF_PRIM, HfAudioAcceptResBuild(HF_SELECTOR_HS, 0x11, 0x22));
    auto res = hf_rig_at(CM_QUEUE, CM_SCO_CONNECT_RES);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0]->as<CM_SCO_CONNECT_RES_T>()->sco_slot, 0x11);
    EXPECT_EQ(res[0]->as<CM_SCO_CONNECT_RES_T>()->accept_flag, 0x22);
    EXPECT_EQ(res[0]->as<CM_SCO_CONNECT_RES_T>()->server_channel, kHsChannel);
    // The next request is answered with the stored bytes at once.
    hf_rig_clear();
    // A second request does not reach the application again: the trace holds one message, to the
    // connection manager. The mux is left 0 by the zero fill, so the channel is what ties this
    // request to the headset.
    ind = hf_rig_cm<CM_CONN_IND_T>(CM_SCO_CONNECT_IND);
    ind->server_channel = kHsChannel;
    post(CM_PRIM, ind);
    EXPECT_EQ(hf_rig_trace(), std::vector<std::string>{"cm:0036"});
}

TEST_F(Headset, gains_are_sent_as_two_digits_and_capped_at_fifteen) {
    connected();
    auto gain = [](uint16_t type, uint8_t value) {
        auto *r = static_cast<HF_GAIN_REQ_T *>(HfUpstreamAlloc(type, sizeof(HF_GAIN_REQ_T)));
        r->gain = value;
        r->selector = HF_SELECTOR_HS;
        return r;
    };
    // A gain of 20 is above the range and goes out as 15, while 7 is padded to "07". Each command
    // awaits its own OK, which brings expected_ok to 2.
    post(HF_PRIM, gain(HF_SPEAKER_GAIN_REQ, 20));
    post(HF_PRIM, gain(HF_MIC_GAIN_REQ, 7));
    EXPECT_EQ(at_sent(), (std::vector<std::string>{"AT+VGS=15\r", "AT+VGM=07\r"}));
    EXPECT_EQ(hs()->at->expected_ok, 2);
}

// In park mode requests wait and the link is woken; once it is active
// again they go out in their order.
TEST_F(Headset, requests_wait_while_the_link_is_parked) {
    connected();
    auto mode = [&](uint8_t m) {
        auto *ind = hf_rig_cm<CM_MODE_CHANGE_IND_T>(CM_MODE_CHANGE_IND);
        ind->mode = m;
        ind->server_channel = kHsChannel;
        post(CM_PRIM, ind);
    };
    mode(HF_LINK_PARK);
    EXPECT_EQ(hs()->state, HS_ST_PARK);
    auto status = hf_rig_last(hf_rig_app(), HF_STATUS_IND)->as<HF_STATUS_IND_T>();
    EXPECT_EQ(status->status, HF_LINK_PARK);
    EXPECT_EQ(status->selector, HF_SELECTOR_HS);
    hf_rig_clear();
    // The press is held back. What goes out instead is a request to bring the link to active mode.
    post(HF_PRIM, HfAnswerReqBuild(HF_SELECTOR_HS));
    EXPECT_TRUE(at_sent().empty());
    EXPECT_EQ(hf_rig_trace(), std::vector<std::string>{"cm:0050"});
    EXPECT_EQ(hf_rig.log[0].as<CM_MODE_CHANGE_REQ_T>()->mode, HF_LINK_ACTIVE);
    // It is the reported mode change, not the request for it, that lets the held press out.
    mode(HF_LINK_ACTIVE);
    EXPECT_EQ(hs()->state, HS_ST_CONNECTED);
    EXPECT_EQ(at_sent(), std::vector<std::string>{"AT+CKPD=200\r"});
}

// A headset-only phone: the search finds its headset gateway, the unit's
// accept and record make way, it connects and the phone's OK to the button
// completes the connection.
TEST_F(Headset, an_outgoing_connection_to_a_headset_gateway_completes_on_the_phones_ok) {
    // The address is passed in two words: the LAP alone, then the UAP in the low bits with the NAP
    // above it, here 0x78 | 0x9ABC << 16 = 0x9ABC0078.
    post(HF_PRIM, HfServiceConnectReqBuild(kPhone.lap, kPhone.uap | uint32_t(kPhone.nap) << 16));
    auto *found = hf_rig_cm<CM_SDC_SEARCH_IND_T>(CM_SDC_SEARCH_IND);
    found->uuid = 0x1112;
    found->count = 1;
    // The handle list is a block of its own, four bytes for one handle, and passes to the manager
    // with the message. The handle 0x30001 must come back in the connect request.
    found->handles = static_cast<uint32_t *>(sched_alloc(4));
    found->handles[0] = 0x30001;
    post(CM_PRIM, found);
    post(CM_PRIM, hf_rig_cm<CM_SDC_SEARCH_CFM_T>(CM_SDC_SEARCH_CFM));
    hf_rig_clear();
    // The connection begins when the search link has closed. From here each step waits for the
    // confirm of the one before: cancel the accept, withdraw the record, then connect.
    post(CM_PRIM, hf_rig_cm<CM_SDC_CLOSE_IND_T>(CM_SDC_CLOSE_IND));
    EXPECT_EQ(hs()->state, HS_ST_CONNECTING);
    EXPECT_EQ(hf_rig_trace(), std::vector<std::string>{"cm:004D"});
    auto *cancelled = hf_rig_cm<CM_CANCEL_CONNECT_ACCEPT_CFM_T>(CM_CANCEL_CONNECT_ACCEPT_CFM);
    cancelled->server_channel = kHsChannel;
    post(CM_PRIM, cancelled);
    hf_rig_record_cfm(s_, CM_SDS_UNREGISTER_CFM, 0, kHsRecord);
    auto connect = hf_rig_at(CM_QUEUE, CM_CONNECT_REQ);
    ASSERT_EQ(connect.size(), 1u);
    auto *c = connect[0]->as<CM_CONNECT_REQ_T>();
    EXPECT_EQ(c->local_server_channel, kHsChannel);
    EXPECT_EQ(c->record_handle, 0x30001u);
    EXPECT_EQ(c->max_frame_size, 1012);
    EXPECT_EQ(c->security_level, hf_rig.mgr->security_out);
    EXPECT_TRUE(cmnBdAddrEq(&c->bd_addr, &kPhone));
    EXPECT_EQ(hf_rig_at(CM_QUEUE, CM_SDC_RELEASE_RESOURCES_REQ).size(), 1u);
    auto *cfm = hf_rig_cm<CM_CONNECT_CFM_T>(CM_CONNECT_CFM);
    cfm->mux = kMux;
    cfm->local_server_channel = kHsChannel;
    cfm->max_frame_size = 127;
    // The zero-filled result means success, yet the application is told nothing so far. The unit
    // sends a button press and takes the phone's OK as the sign that the gateway answers.
    post(CM_PRIM, cfm);
    EXPECT_EQ(at_sent(), std::vector<std::string>{"AT+CKPD=200\r"});
    EXPECT_TRUE(hf_rig_at(hf_rig_app(), HF_SERVICE_CONNECT_IND).empty());
    phone_says("\r\nOK\r\n");
    auto ind = hf_rig_at(hf_rig_app(), HF_SERVICE_CONNECT_IND);
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0]->as<HF_SERVICE_CONNECT_IND_T>()->result, 0);
    EXPECT_EQ(ind[0]->as<HF_SERVICE_CONNECT_IND_T>()->selector, HF_SELECTOR_HS);
    EXPECT_EQ(hs()->state, HS_ST_CONNECTED);
    EXPECT_EQ(hs()->at->expected_ok, 0);
}

TEST_F(Headset, a_failed_outgoing_connection_reports_failure_and_leaves_the_unit_listening) {
    // Setting the state and address directly skips the search, so the test starts at the point
    // where the accept is being cancelled.
    hs()->state = HS_ST_CONNECTING;
    hs()->bd_addr = kPhone;
    auto *cancelled = hf_rig_cm<CM_CANCEL_CONNECT_ACCEPT_CFM_T>(CM_CANCEL_CONNECT_ACCEPT_CFM);
    cancelled->server_channel = kHsChannel;
    post(CM_PRIM, cancelled);
    hf_rig_record_cfm(s_, CM_SDS_UNREGISTER_CFM, 0, kHsRecord);
    auto *cfm = hf_rig_cm<CM_CONNECT_CFM_T>(CM_CONNECT_CFM);
    cfm->local_server_channel = kHsChannel;
    cfm->result = 7;
    post(CM_PRIM, cfm);
    // The connection is idle as soon as the attempt fails, while the record still has to be
    // registered again.
    EXPECT_EQ(hs()->state, HS_ST_IDLE);
    hf_rig_record_cfm(s_, CM_SDS_REGISTER_CFM, 0, 0x10009);
    auto ind = hf_rig_at(hf_rig_app(), HF_SERVICE_CONNECT_IND);
    // The failure is told through the connect indication, once. A disconnect indication would be
    // wrong here, as the application was never told of a connection.
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0]->as<HF_SERVICE_CONNECT_IND_T>()->result, HF_RESULT_CONNECT_ATTEMPT_FAILED);
    EXPECT_EQ(ind[0]->as<HF_SERVICE_CONNECT_IND_T>()->selector, HF_SELECTOR_HS);
    EXPECT_TRUE(hf_rig_at(hf_rig_app(), HF_DISCONNECT_IND).empty());
    EXPECT_TRUE(headset_record_listed());
    EXPECT_EQ(hf_rig_at(CM_QUEUE, CM_CONNECT_ACCEPT_REQ).size(), 1u);
}

// Mended: a phone that closed the link while its record was being withdrawn
// left the unit without its headset record for good.
TEST_F(Headset, a_phone_that_closes_in_the_middle_of_the_set_up_leaves_the_unit_as_before) {
    post(HF_PRIM, HfDisconnectReqBuild(HF_SELECTOR_HS));  // nothing to disconnect yet
    accept_link();
    // Data arrives while the record's withdrawal is still unconfirmed. The check of rx_buffer at
    // the end shows that nothing of it stays behind.
    phone_says("AT+CKPD=200\r");
    // Here the application is told at once, unlike after a completed connection, where the report
    // waits for the record. The withdrawal is still under way, so the registration cannot start
    // yet.
    link_down(0x13);
    auto gone = hf_rig_at(hf_rig_app(), HF_DISCONNECT_IND);
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0]->as<HF_DISCONNECT_IND_T>()->reason, 0x13);
    EXPECT_EQ(hs()->state, HS_ST_IDLE);
    // The late confirm finds the connection already idle. It has to lead to a new registration and
    // must not carry on with the connection.
    hf_rig_record_cfm(s_, CM_SDS_UNREGISTER_CFM, 0, kHsRecord);
    EXPECT_EQ(hf_rig_at(CM_QUEUE, CM_SDS_REGISTER_REQ).size(), 1u) << "the withdrawn record comes back";
    hf_rig_record_cfm(s_, CM_SDS_REGISTER_CFM, 0, 0x1000A);
    EXPECT_TRUE(headset_record_listed());
    EXPECT_EQ(hs()->record_handle, 0x1000Au);
    EXPECT_TRUE(hs()->record_registered);
    EXPECT_EQ(hf_rig_at(hf_rig_app(), HF_DISCONNECT_IND).size(), 1u) << "reported once";
    // A registration step left open, or a receive buffer left allocated, would be carried into the
    // next phone's connection.
    EXPECT_EQ(hf_rig.mgr->reg_step, HF_REG_NONE);
    EXPECT_EQ(hs()->at->rx_buffer, nullptr);
    // ...and the next phone is taken.
    accept_link();
    EXPECT_EQ(hs()->state, HS_ST_CONNECTING);
}

}  // namespace
