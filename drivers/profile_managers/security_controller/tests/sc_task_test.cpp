/*
 * Drives the controller from start-up through its databases, service table and settings, and
 * checks both the requests it sends and its internal state. Each test gets a fresh rig that is
 * started but not yet idle; to_idle() supplies the missing answers, and tests about early
 * behaviour leave it out or call it late. Messages go in through the rig, and the replies are read
 * back from its log. As that log keeps growing, tests clear it before they compare whole lists of
 * requests.
 */
#include <gtest/gtest.h>
#include <string.h>

#include "cm_prim.h"
#include "sc_db.h"
#include "sc_rig.h"

namespace {

const BdAddr kPhone{0x0A0B0C, 0x0D, 0x0E0F};
const BdAddr kStranger{0x00C0FF, 0xEE, 0x1234};

class ScTask : public ::testing::Test {
protected:
    void SetUp() override { rig.start(); }
    void TearDown() override { rig.stop(); }

    // Writes a record straight into the key database, past the controller. The key bytes count up
    // from key_byte, so 0xA0 gives 0xA0 to 0xAF and a test can tell whose key came back. The rest
    // of the record is zero, so the device is not marked as trusted.
    void store(const BdAddr &a, uint8_t key_type, uint8_t key_byte) {
        ScDbRecord r;
        memset(&r, 0, sizeof r);
        r.lap = a.lap;
        r.uap = a.uap;
        r.nap = a.nap;
        r.key_length = 16;
        for (int i = 0; i < 16; i++) r.link_key[i] = static_cast<uint8_t>(key_byte + i);
        snprintf(r.name, sizeof r.name, "phone");
        r.key_type = key_type;
        ASSERT_TRUE(scDbWrite(&a, &r));
    }
    // The request must come from the scheduler's allocator, because posting hands it over.
    void request(void *r) { rig.post(SC_PRIM, r); }
    // Returns the newest match, so a second reply of the same type can be read without clearing
    // the log. The result is null when there is none, and it must not be used after a clear.
    template <typename T>
    const T *last_cm(uint16_t type) const {
        const T *found = nullptr;
        for (const ScRigMessage *m : rig.at(CM_QUEUE)) {
            if (m->type == type) found = m->as<T>();
        }
        return found;
    }
    ScRig rig;
};

TEST_F(ScTask, start_up_on_a_version_3_controller_sets_mode_2_and_reaches_idle) {
    // These two requests are sent by start-up itself, before any answer has been given.
    EXPECT_EQ(rig.cm_types(), (std::vector<uint16_t>{CM_SM_SET_DEFAULT_SECURITY_REQ, CM_READ_LOCAL_VERSION_REQ}));
    EXPECT_EQ(last_cm<CM_SM_U16_REQ_T>(CM_SM_SET_DEFAULT_SECURITY_REQ)->value, 0);
    EXPECT_EQ(last_cm<CM_QUEUE_ONLY_T>(CM_READ_LOCAL_VERSION_REQ)->queue, SC_QUEUE);
    rig.clear();

    rig.to_idle(3);

    EXPECT_EQ(rig.cm_types(), (std::vector<uint16_t>{CM_READ_LOCAL_BD_ADDR_REQ, CM_SM_SET_SEC_MODE_REQ,
                                                     CM_SM_CONFIGURE_REQ, CM_SM_REGISTER_REQ}));
    auto *mode = last_cm<CM_SM_SET_SEC_MODE_REQ_T>(CM_SM_SET_SEC_MODE_REQ);
    // HCI version 3 gives security mode 2, while version 4 in the next test gives mode 4.
    EXPECT_EQ(mode->mode, 2);
    EXPECT_EQ(mode->mode3_enc, 1);
    auto *cfg = last_cm<CM_SM_CONFIGURE_REQ_T>(CM_SM_CONFIGURE_REQ);
    EXPECT_EQ(cfg->pairing_level, 2);
    EXPECT_EQ(cfg->config, 13);
    auto *reg = last_cm<CM_SM_REGISTER_REQ_T>(CM_SM_REGISTER_REQ);
    EXPECT_EQ(reg->protocol_id, 0u);
    EXPECT_EQ(reg->channel, 3u);
    EXPECT_EQ(reg->outgoing_ok, 1);
    EXPECT_EQ(reg->security_level, 0x0900);
    EXPECT_EQ(scData->state, SC_ST_IDLE);
    EXPECT_EQ(scData->host_level, 2);
    // The cast makes the temporary address something whose address can be taken. It lives until
    // the end of the full expression, which is long enough for the comparison.
    EXPECT_TRUE(cmnBdAddrEq(&scData->local_addr, &(const BdAddr &)BdAddr{0x112233, 0x44, 0x5566}));
}

TEST_F(ScTask, a_simple_pairing_controller_keeps_mode_4) {
    rig.to_idle(4);
    EXPECT_EQ(last_cm<CM_SM_SET_SEC_MODE_REQ_T>(CM_SM_SET_SEC_MODE_REQ)->mode, 4);
}

// All three start-up answers are repeated once the controller is idle. Handling them again would
// resend the configuration, so no request may appear and the state must not move.
TEST_F(ScTask, start_up_answers_in_the_wrong_state_are_dropped) {
    rig.to_idle(3);
    rig.clear();
    auto *v = static_cast<CM_READ_LOCAL_VERSION_CFM_T *>(sched_zalloc(sizeof(CM_READ_LOCAL_VERSION_CFM_T)));
    v->type = CM_READ_LOCAL_VERSION_CFM;
    v->hci_version = 3;
    rig.post(CM_PRIM, v);
    auto *a = static_cast<CM_ADDR_CFM_T *>(sched_zalloc(sizeof(CM_ADDR_CFM_T)));
    a->type = CM_READ_LOCAL_BD_ADDR_CFM;
    rig.post(CM_PRIM, a);
    rig.dm_up(0x2C13, {2, 1, 1});
    EXPECT_TRUE(rig.cm_types().empty());
    EXPECT_EQ(scData->state, SC_ST_IDLE);
}

TEST_F(ScTask, a_late_answer_to_an_ended_procedure_is_freed_unhandled) {
    // Registers an expected answer by hand, standing for a procedure that is still waiting on
    // device search.
    scAwaitAnswer(scData, SD_PRIM, 0x8000);
    rig.dm_up(0x2C13, {2, 1, 1});  // the reset ends what waited for it
    // The entry outlives the procedure on purpose: it is how the late answer is recognised. Its
    // arrival uses the entry up and takes the count from 1 to 0.
    EXPECT_EQ(scWaitingCount(scData), 1u);
    auto *late = static_cast<Primitive *>(sched_zalloc(64));
    late->type = 0x8000;
    rig.post(SD_PRIM, late);
    EXPECT_EQ(scWaitingCount(scData), 0u);
}

TEST_F(ScTask, link_key_request_is_answered_from_the_key_database) {
    store(kPhone, 4, 0xA0);
    rig.to_idle(4);
    rig.clear();

    rig.dm_up(0x2C16, addr_bytes(kPhone));
    auto *known = last_cm<CM_SM_LINK_KEY_REQUEST_RES_T>(CM_SM_LINK_KEY_REQUEST_RES);
    ASSERT_NE(known, nullptr);
    EXPECT_TRUE(cmnBdAddrEq(&known->bd_addr, &kPhone));
    ASSERT_NE(known->key, nullptr);
    for (int i = 0; i < 16; i++) EXPECT_EQ(known->key[i], 0xA0 + i) << i;

    // An unknown device still gets a reply, with a null key as the negative answer. Silence would
    // leave the key request open.
    rig.dm_up(0x2C16, addr_bytes(kStranger));
    auto *unknown = last_cm<CM_SM_LINK_KEY_REQUEST_RES_T>(CM_SM_LINK_KEY_REQUEST_RES);
    EXPECT_TRUE(cmnBdAddrEq(&unknown->bd_addr, &kStranger));
    EXPECT_EQ(unknown->key, nullptr);
}

TEST_F(ScTask, mode_4_key_request_gives_a_key_only_when_it_is_strong_enough) {
    const BdAddr kAuthPhone{0x777777, 0x77, 0x7777};
    store(kPhone, 4, 0x10);      // unauthenticated
    store(kAuthPhone, 5, 0x40);  // authenticated
    rig.to_idle(4);
    struct Case {
        BdAddr addr;
        uint8_t protection;
        uint8_t key_type;  // 254: negative
        uint8_t first_key_byte;
    } cases[] = {
        {kPhone, 1, 254, 0},  // protection asked, unauthenticated key kept
        {kPhone, 0, 4, 0x10},
        {kAuthPhone, 1, 5, 0x40},
        {kStranger, 0, 254, 0},
    };
    for (const Case &c : cases) {
        rig.clear();
        Bytes f = addr_bytes(c.addr);
        // The address takes 8 bytes and the class of device the next 4, so the protection flag
        // lands at offset 12 of the fields.
        f.resize(12, 0);  // class of device
        f.push_back(c.protection);
        f.push_back(0);
        f.push_back(1);
        rig.dm_up(0x2C26, f);
        auto *r = last_cm<CM_SM_LINK_KEY_REPLY_T>(CM_SM_SSP_LINK_KEY_REPLY_REQ);
        ASSERT_NE(r, nullptr);
        EXPECT_TRUE(cmnBdAddrEq(&r->bd_addr, &c.addr));
        EXPECT_EQ(r->key_type, c.key_type) << c.addr.lap << " protection " << int(c.protection);
        if (c.key_type == 254) {
            EXPECT_EQ(r->key, nullptr);
        } else {
            ASSERT_NE(r->key, nullptr);
            EXPECT_EQ(r->key[0], c.first_key_byte);
        }
    }
}

// Before idle the controller cannot ask the user, yet each question needs an answer. The PIN
// request gets length 0, the IO capability request a negative reply with 0x38, and the
// authorisation a refusal.
TEST_F(ScTask, questions_before_idle_are_refused) {
    rig.clear();
    rig.dm_up(0x2C17, addr_bytes(kPhone));
    Bytes io = addr_bytes(kPhone);
    rig.dm_up(0x2C22, io);
    Bytes auth = addr_bytes(kPhone);
    auth.resize(8, 0);
    for (uint8_t b : {0, 0, 0, 0, 3, 0, 0, 0, 1}) auth.push_back(b);  // L2CAP, channel 3, incoming
    rig.dm_up(0x2C19, auth);
    EXPECT_EQ(rig.cm_types(), (std::vector<uint16_t>{CM_SM_PIN_REQUEST_RES, CM_SM_IO_CAPABILITY_REQUEST_NEG_RES,
                                                     CM_SM_AUTHORISE_RES}));
    EXPECT_EQ(last_cm<CM_SM_PIN_REQUEST_RES_T>(CM_SM_PIN_REQUEST_RES)->pin_length, 0);
    EXPECT_EQ(last_cm<CM_SM_ADDR_U8_REQ_T>(CM_SM_IO_CAPABILITY_REQUEST_NEG_RES)->value, 0x38);
    auto *a = last_cm<CM_SM_AUTHORISE_RES_T>(CM_SM_AUTHORISE_RES);
    EXPECT_EQ(a->granted, 0);
    // The refusal still repeats the channel and direction of the request it answers.
    EXPECT_EQ(a->channel, 3u);
    EXPECT_EQ(a->incoming, 1);
}

// Entries are kept per protocol in chunks of 20. The counts are taken after every request, so
// index 19 shows the state after the 20th registration and index 20 after the 21st.
TEST_F(ScTask, service_table_grows_a_chunk_after_20_and_frees_emptied_chunks) {
    rig.to_idle(4);
    rig.clear();
    std::vector<uint32_t> chunks;
    for (uint32_t ch = 1; ch <= 21; ch++) {
        request(ScRegisterReqBuild(0x1100 + ch, ch, 1, 1, 0x0123));
        chunks.push_back(scSecurityChunkCount(1));
    }
    EXPECT_EQ(chunks[19], 1u);
    EXPECT_EQ(chunks[20], 2u);
    EXPECT_EQ(scSecurityChunkCount(0), 0u);
    // Channel 21 sits in the second chunk, so the lookup has to walk past the full first one to
    // find 0x1115. The same channel under protocol 0 yields 0, as the tables are separate.
    EXPECT_EQ(scSecurityLookup(1, 21), 0x1100 + 21);
    EXPECT_EQ(scSecurityLookup(0, 21), 0);
    EXPECT_EQ(rig.cm_types(), std::vector<uint16_t>(21, CM_SM_REGISTER_REQ));
    auto *reg = last_cm<CM_SM_REGISTER_REQ_T>(CM_SM_REGISTER_REQ);
    EXPECT_EQ(reg->protocol_id, 1u);
    EXPECT_EQ(reg->channel, 21u);
    EXPECT_EQ(reg->security_level, 0x0123);
    rig.clear();

    chunks.clear();
    // Removal in ascending order empties the first chunk while channel 21 still lives in the
    // second. After 19 removals both chunks remain, after 20 one, and after 21 none.
    for (uint32_t ch = 1; ch <= 21; ch++) {
        request(ScUnregisterReqBuild(1, ch));
        chunks.push_back(scSecurityChunkCount(1));
    }
    EXPECT_EQ(chunks[18], 2u);
    EXPECT_EQ(chunks[19], 1u);  // the first chunk emptied: the head moves on
    EXPECT_EQ(chunks[20], 0u);
    EXPECT_EQ(scSecurityLookup(1, 21), 0);
    EXPECT_EQ(rig.cm_types(), std::vector<uint16_t>(21, CM_SM_UNREGISTER_REQ));
    auto *unreg = last_cm<CM_SM_UNREGISTER_REQ_T>(CM_SM_UNREGISTER_REQ);
    EXPECT_EQ(unreg->protocol_id, 1u);
    EXPECT_EQ(unreg->channel, 21u);
}

TEST_F(ScTask, a_freed_entry_is_reused_before_a_new_chunk) {
    rig.to_idle(4);
    // Exactly 20 entries fill the first chunk, so one more would need a second chunk unless the
    // slot freed by channel 5 is used again.
    for (uint32_t ch = 1; ch <= 20; ch++) request(ScRegisterReqBuild(0x1000, ch, 0, 0, 0));
    request(ScUnregisterReqBuild(0, 5));
    request(ScRegisterReqBuild(0x2000, 99, 0, 0, 0));
    EXPECT_EQ(scSecurityChunkCount(0), 1u);
    EXPECT_EQ(scSecurityLookup(0, 99), 0x2000);
}

TEST_F(ScTask, requests_that_wait_for_idle_are_replayed_in_order_after_start_up) {
    // Neither request can run yet, so both are parked. The unregister request is first and has to
    // stay first when they are replayed.
    request(ScUnregisterReqBuild(1, 7));
    request(ScBondReqBuild(SC_APP_QUEUE, &kPhone));
    EXPECT_EQ(scPendingCount(scData), 2u);
    rig.clear();

    rig.to_idle(4);

    const std::vector<uint16_t> cm = rig.cm_types();
    // The size is checked first because size() - 2 would wrap around on a shorter list. Only the
    // tail is compared, since the start-up requests come before it.
    ASSERT_GE(cm.size(), 2u);
    EXPECT_EQ(cm[cm.size() - 2], CM_SM_UNREGISTER_REQ);
    EXPECT_EQ(cm.back(), CM_SM_SSP_BONDING_REQ);  // the bond runs now
    EXPECT_EQ(scData->state, SC_ST_LOCAL_POST_LISBON_BONDING);
    EXPECT_EQ(scPendingCount(scData), 0u);
    EXPECT_EQ(scData->replay_posted, 0);
}

// The controller is not brought to idle here, so the test also shows that these requests take
// effect during start-up.
TEST_F(ScTask, settings_out_of_range_are_ignored_and_activate_moves_the_user) {
    EXPECT_EQ(scData->user_queue, HFP_APP_QUEUE);
    request(ScActivateReqBuild(SC_APP_QUEUE));
    EXPECT_EQ(scData->user_queue, SC_APP_QUEUE);
    struct Case {
        uint16_t type;
        uint8_t value;
        // The rows build on each other: IO capability 3 is taken and 4 ignored, then requirement 5
        // is taken and 6 ignored. Every row states both settings, so a request that changed the
        // wrong one would fail too.
        uint8_t io_cap, auth_req;
    } cases[] = {{SC_SET_IO_CAPABILITY_REQ, 3, 3, 4},
                 {SC_SET_IO_CAPABILITY_REQ, 4, 3, 4},
                 {SC_SET_AUTH_REQUIREMENTS_REQ, 5, 3, 5},
                 {SC_SET_AUTH_REQUIREMENTS_REQ, 6, 3, 5}};
    for (const Case &c : cases) {
        auto *r = static_cast<SC_U8_REQ_T *>(sched_zalloc(sizeof(SC_U8_REQ_T)));
        r->type = c.type;
        r->value = c.value;
        request(r);
        EXPECT_EQ(scData->local_io_cap, c.io_cap);
        EXPECT_EQ(scData->local_auth_req, c.auth_req);
    }
}

TEST_F(ScTask, connected_list_follows_acl_events_and_a_missing_key_drops_the_record) {
    store(kPhone, 4, 0x10);
    rig.to_idle(4);
    Bytes opened = addr_bytes(kPhone);
    // Padding with zeros to 20 bytes leaves the status at offset 16 as 0, which counts as a
    // successful open.
    opened.resize(20, 0);  // incoming, class of device, status 0
    rig.dm_up(0x3004, opened);
    EXPECT_TRUE(cmnBdAddrEq(&scData->connected[0], &kPhone));
    rig.dm_up(0x3005, addr_bytes(kPhone));
    EXPECT_TRUE(cmnBdAddrIsZero(&scData->connected[0]));

    // A failed open with this status must remove the stored key, since the phone can no longer use
    // it. The device must not enter the connected list either.
    opened[16] = 6;  // the phone reports its key missing
    rig.dm_up(0x3004, opened);
    ScDbRecord r;
    // The read comes first so that the uninitialised record is looked at only after it has been
    // filled.
    EXPECT_FALSE(scDbRead(&kPhone, &r) && r.valid == 1);
    EXPECT_TRUE(cmnBdAddrIsZero(&scData->connected[0]));
}

TEST_F(ScTask, device_list_comes_in_batches_of_the_asked_size) {
    for (uint32_t i = 1; i <= 3; i++) store(BdAddr{i, 1, 1}, 4, 0);
    rig.to_idle(4);
    rig.clear();
    // The size is given in bytes, here room for two records. Three devices therefore come as an
    // indication with 2 and a closing confirmation with 1, whose total is 3.
    request(ScReadDeviceListReqBuild(SC_APP_QUEUE, 2 * sizeof(ScDeviceRecord)));
    auto app = rig.at(SC_APP_QUEUE);
    ASSERT_EQ(app.size(), 2u);
    EXPECT_EQ(app[0]->type, SC_DEVICE_LIST_IND);
    EXPECT_EQ(app[0]->as<SC_DEVICE_LIST_IND_T>()->count, 2u);
    auto *cfm = app[1]->as<SC_DEVICE_LIST_CFM_T>();
    EXPECT_EQ(cfm->total, 3u);
    EXPECT_EQ(cfm->count, 1u);
    ASSERT_NE(cfm->records, nullptr);
    // The batches follow the order of storing, so the leftover record is the third device.
    EXPECT_EQ(cfm->records[0].bd_addr.lap, 3u);
    EXPECT_STREQ(cfm->records[0].name, "phone");
}

TEST_F(ScTask, device_updates_change_only_bonded_records) {
    store(kPhone, 4, 0x10);
    rig.to_idle(4);
    const uint32_t services[4] = {0x11, 0, 0, 0};
    // The same update goes to a bonded and to an unknown device. It must change the name and the
    // trust of the first and leave no trace of the second.
    request(ScUpdateDeviceReqBuild(SD_QUEUE, &kPhone, "car phone", 0x5A020C, services, 1));
    request(ScUpdateDeviceReqBuild(SD_QUEUE, &kStranger, "stranger", 0x5A020C, services, 1));
    ScDbRecord r;
    ASSERT_TRUE(scDbRead(&kPhone, &r));
    EXPECT_STREQ(r.name, "car phone");
    EXPECT_EQ(r.trusted, 1);
    EXPECT_EQ(r.link_key[0], 0x10);  // the key stays
    // No record appears for a device never bonded: it would answer the
    // next key request with sixteen zero bytes.
    EXPECT_FALSE(scDbRead(&kStranger, &r));
    rig.clear();
    rig.dm_up(0x2C16, addr_bytes(kStranger));
    EXPECT_EQ(last_cm<CM_SM_LINK_KEY_REQUEST_RES_T>(CM_SM_LINK_KEY_REQUEST_RES)->key, nullptr);
}

}  // namespace
