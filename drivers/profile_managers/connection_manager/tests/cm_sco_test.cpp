// Synchronous links through the connection manager: the candidate words
// from parameter sets and features, the vendor step before every set-up,
// dm_sync_connect with the chosen word, the answers to the profile, the
// peer's requests with the slot rules, and the link-event subscribers.
#include <gtest/gtest.h>

#include <string.h>

#include "cm_link_events.h"
#include "cm_rig.h"
#include "cm_sco.h"
#include "dm_prim.h"
#include "hci.h"

namespace {

const BdAddr kPeer = {0x563412, 0x78, 0x9ABC};
constexpr uint8_t kRecord = 3;
constexpr uint16_t kHandle = 0x0101;

// LMP feature bits as the candidate table names them.
enum : uint8_t { HV2 = 12, HV3 = 13, EV3 = 31, EV4 = 32, EV5 = 33, EDR2 = 45, EDR3 = 46 };

// Turns feature numbers into the bit map: feature n is bit n % 8 of byte n / 8, so EDR2 = 45 sets
// bit 5 (0x20) of byte 5.
struct Features {
    uint8_t bytes[CM_FEATURE_BYTES] = {};
    Features(std::initializer_list<uint8_t> bits) {
        for (uint8_t b : bits) bytes[b / 8] |= static_cast<uint8_t>(1u << (b % 8));
    }
};

// Lays the entries end to end as raw bytes, the form in which EscoCandidateListBuild takes its
// sets, together with a length in bytes.
std::vector<uint8_t> param_list(std::initializer_list<CmScoParamEntry> sets) {
    std::vector<uint8_t> out;
    for (const CmScoParamEntry &e : sets) {
        const auto *p = reinterpret_cast<const uint8_t *>(&e);
        out.insert(out.end(), p, p + sizeof e);
    }
    return out;
}

// Walks the list as a set-up does, first word and then the next, and reads c only after a call has
// reported success. An empty list gives an empty result.
std::vector<uint16_t> words(EscoCandidateList &list) {
    std::vector<uint16_t> out;
    EscoChoice c;
    for (uint8_t ok = EscoCandidateFirst(&list, &c); ok; ok = EscoCandidateNext(&list, &c)) out.push_back(c.packet_type);
    return out;
}

struct CandidateCase {
    const char *what;
    uint16_t packet_types;
    Features local, remote;
    std::vector<uint16_t> expected;
};

TEST(EscoCandidates, words_follow_the_parameter_set_and_both_sides_features) {
    const Features all{HV2, HV3, EV3, EV4, EV5, EDR2, EDR3};
    // The bits in 0x03C0 each forbid one EDR type. 0x0008 has them clear and so allows all four
    // besides EV3, while 0x03F6 has them set and leaves EV5, EV4, HV3 and HV2, giving 0x03E0,
    // 0x03D0, 0x03C4 and 0x03C2. In the third case the missing EDR features remove 0x0340 and
    // 0x0380, but 0x01C0 and 0x02C0 stay.
    const CandidateCase cases[] = {
        {"HV3 only where the phone lacks EV3", 0x03CC, all, Features{HV3, EDR2, EDR3}, {0x03C4}},
        {"EDR types first, each allowing only itself", 0x0008, all, all, {0x01C0, 0x02C0, 0x0340, 0x0380, 0x03C8}},
        {"EDR 2 and 3 Mb/s need both sides", 0x0008, all, Features{EV3}, {0x01C0, 0x02C0, 0x03C8}},
        {"EV5 to HV2 in order of preference", 0x03F6, all, all, {0x03E0, 0x03D0, 0x03C4, 0x03C2}},
        {"nothing allowed: the set is left out", 0x03C1, all, all, {}},
    };
    for (const CandidateCase &k : cases) {
        EscoCandidateList list = {};
        // Only the packet types vary between the cases; the other fields play no part in which
        // words come out.
        const auto bytes = param_list({{k.packet_types, 8000, 8000, 10, 0x0060, 2}});
        const uint8_t kept = EscoCandidateListBuild(&list, bytes.data(), static_cast<uint16_t>(bytes.size()),
                                                    k.local.bytes, k.remote.bytes);
        // The build reports FALSE when no set yields a word, and walking the list must then still
        // end at once, as the next check shows.
        EXPECT_EQ(kept, k.expected.empty() ? FALSE : TRUE) << k.what;
        EXPECT_EQ(words(list), k.expected) << k.what;
        EscoCandidateListFree(&list);
    }
}

TEST(EscoCandidates, next_esco_skips_candidates_with_sco_packet_types) {
    const Features all{HV2, HV3, EV3, EV4, EV5};
    EscoCandidateList list = {};
    // Without EDR features each set yields a single word, so three sets give three candidates. The
    // repeated 1, 2 and 3 mark which set a choice came from.
    const auto bytes = param_list({{0x03C8, 1, 1, 1, 1, 1}, {0x03C4, 2, 2, 2, 2, 2}, {0x03D0, 3, 3, 3, 3, 3}});
    ASSERT_TRUE(EscoCandidateListBuild(&list, bytes.data(), static_cast<uint16_t>(bytes.size()), all.bytes, all.bytes));
    EXPECT_EQ(list.count, 3);
    EscoChoice c;
    ASSERT_TRUE(EscoCandidateFirst(&list, &c));
    EXPECT_EQ(c.tx_bandwidth, 1u);
    // Goes from EV3 (0x03C8) past HV3 (0x03C4) to EV4 (0x03D0). Bandwidth 3 confirms that the air
    // parameters came from the third set along with the word.
    ASSERT_TRUE(EscoCandidateNextEsco(&list, &c));
    EXPECT_EQ(c.packet_type, 0x03D0);
    EXPECT_EQ(c.tx_bandwidth, 3u);
    // Nothing follows the third candidate, so the search for another eSCO word ends with FALSE
    // instead of starting over.
    EXPECT_FALSE(EscoCandidateNextEsco(&list, &c));
    EscoCandidateListFree(&list);
}

class CmSco : public ::testing::Test {
protected:
    void SetUp() override {
        // Echo and responder are set before cm_rig_start, which keeps them, so start-up is
        // answered while it runs.
        cm_rig.relay_echoes = true;
        cm_rig.dm_responder = cm_rig_controller(4, 0x0005);
        s = cm_rig_start();
        cm_rig_cm_ready(s, 4);
        const Features all{HV2, HV3, EV3, EV4, EV5, EDR2, EDR3};
        // Written after start-up, so the candidate words depend on these features and not on what
        // start-up stored.
        memcpy(cmData->dmVar.local_features, all.bytes, CM_FEATURE_BYTES);
        CmAclEntry &e = cmData->aclVar[1];
        e.bd_addr = kPeer;
        // The peer has HV3 and EDR but no EV3, so the set 0x03CC, which allows EV3 and HV3,
        // shrinks to the single word 0x03C4 in the tests below.
        memcpy(e.remote_features, Features{HV3, EDR2, EDR3}.bytes, CM_FEATURE_BYTES);
        CmRfcConnection &r = rec();
        // A connected RFCOMM record is filled in by hand. Its mux 1 and server channel 5 are what
        // the profile's answers name, and its queue decides where confirmations go.
        r.state = connected_s;
        r.bd_addr = kPeer;
        r.mux = 1;
        r.server_channel = 5;
        r.queue = cm_rig_user_a();
        // Taken last, so the start-up messages lie before it and at() shows only what the test
        // itself causes.
        from = cm_rig.log.size();
    }
    void TearDown() override { cm_rig_stop(s); }
    CmRfcConnection &rec() { return cmData->rfcVar.connectionVar[kRecord]; }
    void run() { cm_rig_run(s); }
    std::vector<const CmRigMessage *> at(uint16_t queue) { return cm_rig_at(queue, from); }
    // T must be the struct that belongs to type, because as() casts without a check.
    template <typename T>
    std::vector<const T *> dm_requests(uint16_t type) {
        std::vector<const T *> out;
        for (const CmRigMessage *m : at(DM_QUEUE)) {
            if (m->type == type) out.push_back(m->as<T>());
        }
        return out;
    }
    std::vector<const DM_SYNC_CONNECT_REQ_T *> sync_connects() {
        return dm_requests<DM_SYNC_CONNECT_REQ_T>(DM_SYNC_CONNECT_REQ);
    }
    std::vector<const DM_SYNC_CONNECT_RSP_T *> sync_answers() {
        return dm_requests<DM_SYNC_CONNECT_RSP_T>(DM_SYNC_CONNECT_RSP);
    }
    // Returns copies of the bytes, which stay usable after later messages have made the log grow.
    std::vector<Bytes> vendor_steps() {
        std::vector<Bytes> out;
        for (const CmRigMessage *m : at(HCI_RELAY_QUEUE)) out.push_back(m->vendor_bytes());
        return out;
    }
    // What the RFCOMM request handler does once its checks pass: it holds
    // the DM gate, has reserved the slot and built the list.
    void start_setup(std::initializer_list<CmScoParamEntry> sets, uint8_t slot = 1) {
        const auto bytes = param_list(sets);
        // A failed ASSERT here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(EscoCandidateListBuild(&rec().esco, bytes.data(), static_cast<uint16_t>(bytes.size()),
                                           cmData->dmVar.local_features, cmData->aclVar[1].remote_features));
        cmData->dmVar.gate_busy = TRUE;
        cmData->dmVar.gate_holder_type = CM_SCO_CONNECT_REQ;
        rec().sco_slot = slot;
        // Slots count from 1 and the table from 0, so slot 1 is entry 0. Slot 0 means that none is
        // reserved and leaves the table alone.
        if (slot != 0) cmData->sco_slot_table[slot - 1] = CM_SCO_RESERVED;
        // Called directly, then run() delivers the vendor step, its echo and the DM request that
        // follows. With relay_echoes off the set-up stops after the vendor step.
        cmRfcScoConnectReqHandler(cmData, kRecord);
        run();
    }
    // Also used for DM_SYNC_CONNECT_COMPLETE_IND, which has the same layout. The fixed link
    // details let a test check that they are copied into the profile's confirmation.
    void sync_cfm(uint16_t type, uint8_t status, uint16_t handle) {
        auto *c = static_cast<DM_SYNC_CONNECT_CFM_T *>(sched_zalloc(sizeof(DM_SYNC_CONNECT_CFM_T)));
        c->h.type = type;
        c->h.queue = CM_QUEUE;
        c->status = status;
        c->handle = handle;
        c->bd_addr = kPeer;
        c->link_type = 2;
        c->tx_interval = 12;
        c->retx_window = 2;
        c->rx_len = 60;
        c->tx_len = 60;
        c->air_mode = 2;
        cm_rig_post(DM_PRIM, c);
        run();
    }
    // Fills only the type, the queue and the address, so the connection manager has to find the
    // record by its peer.
    void sync_ind(uint16_t type) {
        auto *c = static_cast<DM_SYNC_CONNECT_IND_T *>(sched_zalloc(sizeof(DM_SYNC_CONNECT_IND_T)));
        c->h.type = type;
        c->h.queue = CM_QUEUE;
        c->bd_addr = kPeer;
        cm_rig_post(DM_PRIM, c);
        run();
    }
    void sync_disconnect_ind(uint16_t handle, uint8_t reason) {
        auto *c = static_cast<DM_SYNC_DISCONNECT_IND_T *>(sched_zalloc(sizeof(DM_SYNC_DISCONNECT_IND_T)));
        c->h.type = DM_SYNC_DISCONNECT_IND;
        c->h.queue = CM_QUEUE;
        c->handle = handle;
        c->reason = reason;
        c->bd_addr = kPeer;
        cm_rig_post(DM_PRIM, c);
        run();
    }
    // Gives the latest match since from, or null if none has arrived, which tests also use to show
    // that no answer was sent yet.
    const CM_SCO_CONNECT_CFM_T *last_cfm(uint16_t type) {
        const CM_SCO_CONNECT_CFM_T *found = nullptr;
        for (const CmRigMessage *m : at(cm_rig_user_a())) {
            if (m->type == type) found = m->as<CM_SCO_CONNECT_CFM_T>();
        }
        return found;
    }
    void subscribe_sync_events() {
        auto *r = static_cast<CM_SET_EVENT_MASK_REQ_T *>(sched_zalloc(sizeof(CM_SET_EVENT_MASK_REQ_T)));
        r->type = CM_SET_EVENT_MASK_REQ;
        // User b subscribes while user a owns the connection, which keeps events and profile
        // answers in separate queues.
        r->queue = cm_rig_user_b();
        r->event_mask = CM_EVENT_SYNC;
        r->options = 0xFFFFFFFF;
        cm_rig_post_request(r);
        run();
    }
    Scheduler *s = nullptr;
    size_t from = 0;
};

TEST_F(CmSco, vendor_step_then_the_chosen_word_then_the_confirmation_with_its_details) {
    subscribe_sync_events();
    // The set asks for 16000, unlike the fixed 8000 for HV3, so the checks can tell which of the
    // two was used.
    start_setup({{0x03CC, 16000, 16000, 12, 0x0060, 1}});
    // Set request of 0x481C: operation 0 (RFCOMM), record 3, no payload.
    ASSERT_EQ(vendor_steps().size(), 1u);
    // Byte 4 is the record and byte 5 the operation, followed by 0x481C with its low byte first.
    // The byte after that is the status, zero in a request.
    EXPECT_EQ(cm_rig_hex(vendor_steps()[0]), "02 00 05 00 03 00 1C 48 00 00");
    auto connects = sync_connects();
    ASSERT_EQ(connects.size(), 1u);
    EXPECT_EQ(connects[0]->packet_type, 0x03C4);
    // HV3 takes the fixed SCO air parameters, not the set's.
    EXPECT_EQ(connects[0]->tx_bdw, 8000u);
    EXPECT_EQ(connects[0]->rx_bdw, 8000u);
    EXPECT_EQ(connects[0]->max_latency, 5);
    EXPECT_EQ(connects[0]->retx_effort, 0);
    EXPECT_EQ(connects[0]->voice_settings, 0x0060);
    // The gate stays held after the request has gone out, until the DM's answer arrives.
    EXPECT_TRUE(cmData->dmVar.gate_busy);

    sync_cfm(DM_SYNC_CONNECT_CFM, 0, kHandle);
    const CM_SCO_CONNECT_CFM_T *cfm = last_cfm(CM_SCO_CONNECT_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->mux, 1);
    EXPECT_EQ(cfm->server_channel, 5);
    EXPECT_EQ(cfm->result, 0);
    EXPECT_EQ(cfm->link.link_type, 2);
    EXPECT_EQ(cfm->link.tx_interval, 12);
    EXPECT_EQ(cfm->link.rx_packet_length, 60);
    EXPECT_EQ(cfm->sco_handle, kHandle);
    EXPECT_EQ(cfm->sco_slot, 1);
    EXPECT_EQ(cfm->origin, CM_SCO_ORIGIN_DM);
    EXPECT_EQ(rec().sco_handle, kHandle);
    // The reservation in entry 0 is replaced by the real handle, and the record holds the same
    // one.
    EXPECT_EQ(cmData->sco_slot_table[0], kHandle);
    // Success ends the need for further candidates, so the list is freed together with the release
    // of the gate.
    EXPECT_EQ(rec().esco.entries, nullptr);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
    EXPECT_EQ(ScoLinkCount(cmData), 1);

    auto events = at(cm_rig_user_b());
    // The confirm of the subscription lies in the same queue, so the link event is looked up from
    // the back.
    ASSERT_FALSE(events.empty());
    const auto *ev = events.back()->as<CM_SYNC_CONNECT_EVENT_IND_T>();
    EXPECT_EQ(ev->type, CM_SYNC_CONNECT_EVENT_IND);
    EXPECT_EQ(ev->handle, kHandle);
    EXPECT_EQ(ev->packet_types, 0x03C4);
    // The event reports the bandwidth of the parameter set, 16000, although the DM was asked for
    // 8000.
    EXPECT_EQ(ev->tx_bandwidth, 16000u);
}

TEST_F(CmSco, a_failed_vendor_step_answers_result_9_and_gives_the_gates_back) {
    // Without the echo the set-up waits at its vendor step, and the test can supply a failing
    // answer itself.
    cm_rig.relay_echoes = false;
    start_setup({{0x03CC, 8000, 8000, 10, 0x0060, 1}});
    ASSERT_EQ(vendor_steps().size(), 1u);
    // The answer is the request with one byte changed, so its operation and record still lead back
    // to the waiting set-up.
    Bytes answer = vendor_steps()[0];
    answer[8] = 1;  // status
    cm_rig_relay_answer(HCI_VENDOR_CLASS, answer);
    run();
    EXPECT_TRUE(sync_connects().empty());
    const CM_SCO_CONNECT_CFM_T *cfm = last_cfm(CM_SCO_CONNECT_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 9);
    EXPECT_EQ(cfm->sco_handle, CM_SCO_NONE);
    EXPECT_EQ(cfm->sco_slot, 0);
    // The slot reserved before the vendor step is given back although no link was ever requested.
    EXPECT_EQ(cmData->sco_slot_table[0], CM_SCO_NONE);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
    // The vendor step holds a gate of its own besides the DM gate, and a failure has to release
    // both.
    EXPECT_FALSE(cmData->passThroughGate.busy);
}

TEST_F(CmSco, a_refused_word_is_followed_by_the_next_until_none_is_left) {
    // The first set supplies the four EDR words, as its EV3 drops out for this peer, and the
    // second set supplies the fifth word.
    start_setup({{0x0008, 8000, 8000, 10, 0x0060, 1}, {0x03C4, 8000, 8000, 10, 0x0060, 1}});
    // The phone has EDR but not EV3: 3-EV5, 2-EV5, 3-EV3, 2-EV3, then HV3.
    const uint16_t expected[] = {0x01C0, 0x02C0, 0x0340, 0x0380, 0x03C4};
    // Each round checks that exactly one more connect was sent and then refuses it. The fifth
    // refusal finds the list empty, so the confirmation appears only after the loop.
    for (size_t i = 0; i < 5; i++) {
        auto connects = sync_connects();
        ASSERT_EQ(connects.size(), i + 1);
        EXPECT_EQ(connects[i]->packet_type, expected[i]);
        EXPECT_EQ(vendor_steps().size(), i + 1) << "every attempt sets the vendor variable first";
        EXPECT_EQ(last_cfm(CM_SCO_CONNECT_CFM), nullptr);
        sync_cfm(DM_SYNC_CONNECT_CFM, 0x1A, 0);
    }
    const CM_SCO_CONNECT_CFM_T *cfm = last_cfm(CM_SCO_CONNECT_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 32);
    // The result is a fixed 32 for a list that ran out, while detail keeps the status of the last
    // refusal.
    EXPECT_EQ(cfm->detail, 0x1A);
    EXPECT_EQ(cfm->sco_handle, CM_SCO_NONE);
    EXPECT_EQ(cmData->sco_slot_table[0], CM_SCO_NONE);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
}

TEST_F(CmSco, a_second_set_up_and_a_second_peer_request_are_refused) {
    start_setup({{0x03CC, 8000, 8000, 10, 0x0060, 1}});
    sync_cfm(DM_SYNC_CONNECT_CFM, 0, kHandle);
    // Moves the view past the first set-up, so the checks below see only what the second one
    // causes.
    from = cm_rig.log.size();

    // Slot 0 keeps the helper from overwriting table entry 0, which now holds the handle of the
    // live link.
    start_setup({{0x03CC, 8000, 8000, 10, 0x0060, 1}}, 0);
    EXPECT_TRUE(sync_connects().empty());
    const CM_SCO_CONNECT_CFM_T *cfm = last_cfm(CM_SCO_CONNECT_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, CM_RESULT_NOT_POSSIBLE);
    EXPECT_EQ(rec().sco_handle, kHandle) << "the link that is up stays";
    // The refused attempt had taken the gate in start_setup, so the refusal must release it or
    // later DM requests would wait for good.
    EXPECT_FALSE(cmData->dmVar.gate_busy);

    sync_ind(DM_SYNC_CONNECT_IND);
    auto answers = sync_answers();
    ASSERT_EQ(answers.size(), 1u);
    // A peer's request meets the same rule: the record already has a link, so the DM gets a
    // rejection.
    EXPECT_EQ(answers[0]->accept, 0);
    EXPECT_EQ(answers[0]->reason, 0x0D);
}

TEST_F(CmSco, an_accepted_peer_link_takes_the_first_free_slot_and_is_confirmed) {
    subscribe_sync_events();
    sync_ind(DM_SYNC_CONNECT_IND);
    // The request is first passed to the profile; the answer to the DM follows only after the
    // profile has responded.
    auto ind = at(cm_rig_user_a());
    ASSERT_EQ(ind.size(), 1u);
    EXPECT_EQ(ind[0]->type, CM_SCO_CONNECT_IND);
    EXPECT_EQ(ind[0]->as<CM_CONN_IND_T>()->server_channel, 5);

    rec().sco_handle = CM_SCO_RESERVED;  // armed by CM_SCO_ACCEPT_CONNECT_REQ
    // An accept uses the packet types and air parameters stored in the record, not a candidate
    // list, so they reappear unchanged in the answer.
    rec().sco_packet_types = 0xFC3F;
    rec().sco_tx_bandwidth = 8000;
    rec().sco_rx_bandwidth = 8000;
    rec().sco_max_latency = 12;
    rec().sco_retx_effort = 2;
    // Marks slot 1 as taken by some other link, so the first free entry is index 1, which the
    // confirmation reports as slot 2.
    cmData->sco_slot_table[0] = 0x0200;
    cm_rig_post_request(CmScoConnectResBuild(1, 5, 255, 1));
    run();
    ASSERT_EQ(vendor_steps().size(), 1u);
    EXPECT_EQ(cm_rig_hex(vendor_steps()[0]), "02 00 05 00 01 02 1C 48 00 00");  // operation 2, ACL entry 1
    auto answers = sync_answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]->accept, 1);
    EXPECT_EQ(answers[0]->packet_type, 0xFC3F);
    EXPECT_EQ(answers[0]->max_latency, 12);
    // The slot is only reserved when the accept goes out, and it gets the handle once the link is
    // complete.
    EXPECT_EQ(cmData->sco_slot_table[1], CM_SCO_RESERVED);
    EXPECT_TRUE(cmData->dmVar.gate_busy);

    // For an accepted link the outcome arrives as a complete indication, and the profile sees it
    // as CM_SCO_ACCEPT_CONNECT_CFM.
    sync_cfm(DM_SYNC_CONNECT_COMPLETE_IND, 0, kHandle);
    const CM_SCO_CONNECT_CFM_T *cfm = last_cfm(CM_SCO_ACCEPT_CONNECT_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 0);
    EXPECT_EQ(cfm->sco_handle, kHandle);
    EXPECT_EQ(cfm->sco_slot, 2);
    EXPECT_EQ(cmData->sco_slot_table[1], kHandle);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
    auto events = at(cm_rig_user_b());
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()->as<CM_SYNC_CONNECT_EVENT_IND_T>()->packet_types, 0xFC3F);

    // The end of the link must reach the profile and the subscriber, and clear both the record's
    // handle and the slot, or neither could be used again.
    sync_disconnect_ind(kHandle, 0x13);
    const auto *gone = at(cm_rig_user_a()).back()->as<CM_SCO_DISCONNECT_IND_T>();
    EXPECT_EQ(gone->type, CM_SCO_DISCONNECT_IND);
    EXPECT_EQ(gone->result, CM_RESULT_LINK_CLOSED);
    EXPECT_EQ(gone->sco_handle, kHandle);
    EXPECT_EQ(rec().sco_handle, CM_SCO_NONE);
    EXPECT_EQ(cmData->sco_slot_table[1], CM_SCO_NONE);
    EXPECT_EQ(at(cm_rig_user_b()).back()->type, CM_SYNC_DISCONNECT_EVENT_IND);
}

TEST_F(CmSco, a_peer_link_with_every_slot_taken_is_rejected_and_frees_the_gate) {
    rec().sco_handle = CM_SCO_RESERVED;
    // Fills the whole table with a foreign handle, so the search for a free slot finds none.
    for (uint16_t &slot : cmData->sco_slot_table) slot = 0x0200;
    cm_rig_post_request(CmScoConnectResBuild(1, 5, 255, 1));
    run();
    // The slot is looked for before the vendor step, so a request that cannot be served never
    // touches the relay.
    EXPECT_TRUE(vendor_steps().empty());
    auto answers = sync_answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0]->accept, 0);
    EXPECT_EQ(answers[0]->reason, 0x0D);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
}

TEST_F(CmSco, an_l2cap_channel_gets_its_link_the_same_way) {
    // Takes the RFCOMM record for the same peer out of the connected state, leaving the L2CAP
    // channel as the only connection to it.
    rec().state = idle_s;
    // Index 6 is arbitrary but must match the record number in the vendor bytes checked below.
    CmL2caConnection &l = cmData->l2caVar.connectVar[6];
    l.state = l2capConnected_s;
    l.bd_addr = kPeer;
    l.cid = 0x0041;
    l.queue = cm_rig_user_a();
    const auto bytes = param_list({{0x03CC, 8000, 8000, 10, 0x0060, 1}});
    ASSERT_TRUE(EscoCandidateListBuild(&l.esco, bytes.data(), static_cast<uint16_t>(bytes.size()),
                                       cmData->dmVar.local_features, cmData->aclVar[1].remote_features));
    cmData->dmVar.gate_busy = TRUE;
    // The holder type names the L2CAP request, unlike start_setup, which enters the RFCOMM one.
    cmData->dmVar.gate_holder_type = CM_L2CA_SCO_CONNECT_REQ;
    cmL2caScoConnectReqHandler(cmData, 6);
    run();
    ASSERT_EQ(vendor_steps().size(), 1u);
    EXPECT_EQ(cm_rig_hex(vendor_steps()[0]), "02 00 05 00 06 01 1C 48 00 00");  // operation 1, record 6
    ASSERT_EQ(sync_connects().size(), 1u);
    EXPECT_EQ(sync_connects()[0]->packet_type, 0x03C4);
    sync_cfm(DM_SYNC_CONNECT_CFM, 0, kHandle);
    auto cfm = at(cm_rig_user_a());
    ASSERT_EQ(cfm.size(), 1u);
    EXPECT_EQ(cfm[0]->type, CM_L2CA_SCO_CONNECT_CFM);
    EXPECT_EQ(cfm[0]->as<CM_L2CA_SCO_CONNECT_CFM_T>()->cid, 0x0041);
    EXPECT_EQ(cfm[0]->as<CM_L2CA_SCO_CONNECT_CFM_T>()->sco_handle, kHandle);
    EXPECT_EQ(l.sco_handle, kHandle);
    EXPECT_FALSE(cmData->dmVar.gate_busy);
}

TEST_F(CmSco, a_new_subscriber_hears_of_live_links_only_not_of_armed_accepts) {
    rec().sco_handle = CM_SCO_RESERVED;
    subscribe_sync_events();
    // Only the confirm of the subscription arrives: CM_SCO_RESERVED marks an armed accept and is
    // not the handle of a link.
    EXPECT_TRUE(at(cm_rig_user_b()).size() == 1u && at(cm_rig_user_b())[0]->type == CM_SET_EVENT_MASK_CFM);
    // With the mask cleared the second request adds the events anew, so live links are reported
    // again.
    cmData->subscribers->event_mask = 0;  // subscribe afresh
    rec().sco_handle = kHandle;
    from = cm_rig.log.size();
    subscribe_sync_events();
    auto events = at(cm_rig_user_b());
    // The confirm comes first and the event for the live link second.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1]->as<CM_SYNC_CONNECT_EVENT_IND_T>()->handle, kHandle);
}

TEST_F(CmSco, a_link_nobody_waits_for_is_closed_and_its_disconnection_frees_the_gate) {
    // The gate is marked as held, but no record has a set-up under way, so the confirmation below
    // finds nobody to take the link.
    cmData->dmVar.gate_busy = TRUE;
    cmData->dmVar.gate_holder_type = CM_SCO_CONNECT_REQ;
    sync_cfm(DM_SYNC_CONNECT_CFM, 0, kHandle);
    auto closes = dm_requests<DM_SYNC_DISCONNECT_REQ_T>(DM_SYNC_DISCONNECT_REQ);
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0]->handle, kHandle);
    EXPECT_EQ(closes[0]->reason, 0x13);
    // Closing the link is a DM operation too, so the gate passes on to it and opens only with the
    // disconnect confirm.
    EXPECT_TRUE(cmData->dmVar.gate_busy);
    auto *c = static_cast<DM_SYNC_DISCONNECT_CFM_T *>(sched_zalloc(sizeof(DM_SYNC_DISCONNECT_CFM_T)));
    c->h.type = DM_SYNC_DISCONNECT_CFM;
    c->h.queue = CM_QUEUE;
    c->handle = kHandle;
    c->bd_addr = kPeer;
    cm_rig_post(DM_PRIM, c);
    run();
    EXPECT_FALSE(cmData->dmVar.gate_busy);
    // The handle was remembered while the close was pending and must be cleared with it.
    EXPECT_EQ(cmData->sco_closing_handle, CM_SCO_NONE);
}

}  // namespace
