// Authentication, encryption and authorisation on the rig, the user
// questions (the name read, the 28 s timer) and out-of-band data.
#include "cm_sc_prim.h"
#include "dm_prim.h"
#include "sc_fixture.h"

namespace {

using ScSecurity = ScProcedures;

// The flag after the address is 1 for success, which the tests see as result 0, and 0 for failure,
// which they see as result 2.
void authenticate_cfm(ScRig &rig, const BdAddr &a, uint8_t ok) { rig.dm_up(0x2C1A, addr_bytes(a) + Bytes{ok}); }

// The queue field names where the confirmation goes, so the answer is looked for on SC_APP_QUEUE.
// The scheduler takes the allocated request over once it is posted.
SC_QUEUE_ADDR_REQ_T *authenticate_req(const BdAddr &a) {
    auto *r = static_cast<SC_QUEUE_ADDR_REQ_T *>(sched_zalloc(sizeof(SC_QUEUE_ADDR_REQ_T)));
    r->type = SC_AUTHENTICATE_REQ;
    r->queue = SC_APP_QUEUE;
    r->bd_addr = a;
    return r;
}

SC_ENCRYPT_REQ_T *encrypt_req(const BdAddr &a, uint32_t mode) {
    auto *r = static_cast<SC_ENCRYPT_REQ_T *>(sched_zalloc(sizeof(SC_ENCRYPT_REQ_T)));
    r->type = SC_ENCRYPT_REQ;
    r->queue = SC_APP_QUEUE;
    r->mode = mode;
    r->bd_addr = a;
    return r;
}

// Lays out the address, the protocol and the channel as two 32-bit values, and a final 1 that
// marks the request as incoming.
Bytes authorise_fields(const BdAddr &a, uint32_t protocol, uint32_t channel) {
    return addr_bytes(a) + le32(protocol) + le32(channel) + Bytes{1};
}

// Success with a stored key must yield the authenticate confirmation alone. A bond indication here
// would tell the user about a pairing that did not take place.
TEST_F(ScSecurity, authentication_with_an_existing_key_reports_no_failed_bond) {
    store(kPhone, 5);
    request(authenticate_req(kPhone));
    EXPECT_EQ(rig.cm_types(), std::vector<uint16_t>{CM_SM_AUTHENTICATE_REQ});
    // The link key request arrives in the middle of the authentication and has to be answered from
    // the database with a key, not with a null pointer.
    rig.dm_up(0x2C16, addr_bytes(kPhone));
    auto *key = last<CM_SM_LINK_KEY_REQUEST_RES_T>(CM_QUEUE, CM_SM_LINK_KEY_REQUEST_RES);
    ASSERT_NE(key, nullptr);
    EXPECT_NE(key->key, nullptr);
    authenticate_cfm(rig, kPhone, 1);
    EXPECT_EQ(types_at(SC_APP_QUEUE), std::vector<uint16_t>{SC_AUTHENTICATE_CFM});
    EXPECT_EQ(last<SC_AUTHENTICATE_CFM_T>(SC_APP_QUEUE, SC_AUTHENTICATE_CFM)->result, 0u);
    expect_idle_and_clean();

    rig.clear();
    // In this round no key request comes and the authentication fails. The user gets two messages
    // in a fixed order, the bond indication and then the confirmation, both with result 2.
    request(authenticate_req(kPhone));
    authenticate_cfm(rig, kPhone, 0);
    EXPECT_EQ(types_at(SC_APP_QUEUE), (std::vector<uint16_t>{SC_BOND_IND, SC_AUTHENTICATE_CFM}));
    EXPECT_EQ(last<SC_BOND_CFM_T>(SC_APP_QUEUE, SC_BOND_IND)->result, 2);
    EXPECT_EQ(last<SC_AUTHENTICATE_CFM_T>(SC_APP_QUEUE, SC_AUTHENTICATE_CFM)->result, 2u);
}

// No key is stored, so the authentication turns into a pairing. The application asked for no bond,
// which is why the outcome arrives as SC_BOND_IND beside the authenticate confirmation.
TEST_F(ScSecurity, authentication_that_pairs_stores_the_accepted_bond) {
    request(authenticate_req(kPhone));
    io_request(kPhone);
    io_response(kPhone, 1, 3);
    user_confirmation(kPhone, 8);
    answer_name("Car Phone");
    request(ScSspCompareResBuild(1, &kPhone, 0, 1));
    // The key of type 5 is delivered before the authentication ends. The test checks the database
    // after that end, when the accepted bond must have left the key there.
    key_notification(kPhone, 5);
    authenticate_cfm(rig, kPhone, 1);
    EXPECT_EQ(last<SC_BOND_CFM_T>(SC_APP_QUEUE, SC_BOND_IND)->result, 0);
    EXPECT_EQ(last<SC_AUTHENTICATE_CFM_T>(SC_APP_QUEUE, SC_AUTHENTICATE_CFM)->result, 0u);
    EXPECT_EQ(stored_type(kPhone), 5);
    expect_idle_and_clean();
}

// Covers three paths in turn: no key with a successful authentication, no key with a failed one,
// and a stored key. The log is cleared between them because the type lists and counts cover
// everything recorded since the last clear.
TEST_F(ScSecurity, encryption_authenticates_first_without_a_stored_key) {
    request(encrypt_req(kPhone, 1));
    EXPECT_EQ(rig.cm_types(), std::vector<uint16_t>{CM_SM_AUTHENTICATE_REQ});
    authenticate_cfm(rig, kPhone, 1);
    auto *enc = last<CM_SM_ENCRYPT_REQ_T>(CM_QUEUE, CM_SM_ENCRYPT_REQ);
    ASSERT_NE(enc, nullptr);
    EXPECT_EQ(enc->encrypt, 1);
    EXPECT_TRUE(cmnBdAddrEq(&enc->bd_addr, &kPhone));
    // The two bytes after the address are success and the new encryption state. Here 1, 1 gives
    // result 0 with encrypted 1, while 0, 0 further down gives result 31.
    rig.dm_up(0x2C1B, addr_bytes(kPhone) + Bytes{1, 1});
    auto *cfm = last<SC_ENCRYPTION_CFM_T>(SC_APP_QUEUE, SC_ENCRYPTION_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 0);
    EXPECT_EQ(cfm->encrypted, 1);
    expect_idle_and_clean();

    // A failed authentication encrypts nothing.
    rig.clear();
    // The first round brought no key notification, so the phone still has no stored key and
    // authentication goes first again.
    request(encrypt_req(kPhone, 1));
    authenticate_cfm(rig, kPhone, 0);
    EXPECT_EQ(count(CM_QUEUE, CM_SM_ENCRYPT_REQ), 0u);
    EXPECT_EQ(last<SC_ENCRYPTION_CFM_T>(SC_APP_QUEUE, SC_ENCRYPTION_CFM)->result, 2);

    // With a key it encrypts at once; a refusal of the controller is 31.
    rig.clear();
    store(kPhone, 4);
    request(encrypt_req(kPhone, 1));
    EXPECT_EQ(rig.cm_types(), std::vector<uint16_t>{CM_SM_ENCRYPT_REQ});
    rig.dm_up(0x2C1B, addr_bytes(kPhone) + Bytes{0, 0});
    EXPECT_EQ(last<SC_ENCRYPTION_CFM_T>(SC_APP_QUEUE, SC_ENCRYPTION_CFM)->result, 31);
}

TEST_F(ScSecurity, a_trusted_device_is_authorised_at_once_and_others_are_asked) {
    // The last argument marks the record as trusted. That is enough for a grant without a name
    // read, as the zero count on SD_QUEUE shows.
    store(kStranger, 5, 1);
    rig.dm_up(0x2C19, authorise_fields(kStranger, 1, 5));
    auto *granted = last<CM_SM_AUTHORISE_RES_T>(CM_QUEUE, CM_SM_AUTHORISE_RES);
    ASSERT_NE(granted, nullptr);
    EXPECT_EQ(granted->granted, 1);
    EXPECT_EQ(count(SD_QUEUE, SD_READ_REMOTE_NAME_REQ), 0u);
    rig.clear();

    // The service is registered for protocol 1 and channel 5, the pair the next authorisation
    // names. That match is how the indication comes to carry service 0x111E.
    request(ScRegisterReqBuild(0x111E, 5, 0, 1, 0));
    rig.dm_up(0x2C19, authorise_fields(kPhone, 1, 5));
    // Device search has no name: the controller is asked for it.
    answer_name(nullptr);
    EXPECT_EQ(scData->ui_state, UI_RNR);
    // The name is the last thing the question waits for. Once this confirmation arrives, the
    // indication goes out with the late name in it.
    auto *name = static_cast<CM_READ_REMOTE_NAME_CFM_T *>(sched_zalloc(sizeof(CM_READ_REMOTE_NAME_CFM_T)));
    name->type = CM_READ_REMOTE_NAME_CFM;
    name->bd_addr = kPhone;
    snprintf(name->name, sizeof name->name, "Named Late");
    rig.post(CM_PRIM, name);
    auto *ind = last<SC_AUTHORISE_IND_T>(SC_APP_QUEUE, SC_AUTHORISE_IND);
    ASSERT_NE(ind, nullptr);
    EXPECT_EQ(ind->service_id, 0x111E);
    EXPECT_STREQ(ind->name, "Named Late");
    request(ScAuthoriseResBuild(1, &kPhone));
    auto *res = last<CM_SM_AUTHORISE_RES_T>(CM_QUEUE, CM_SM_AUTHORISE_RES);
    EXPECT_EQ(res->granted, 1);
    // The reply must repeat the channel and protocol of the request, so both have to survive the
    // name read and the user's answer.
    EXPECT_EQ(res->channel, 5u);
    EXPECT_EQ(res->protocol_id, 1u);
    expect_idle_and_clean();
}

// The question is parked as one pending entry while the bond runs. The bond then fails with result
// 2, yet the entry is still replayed, so the controller ends in the authorisation state and not in
// idle.
TEST_F(ScSecurity, an_authorisation_during_a_local_bond_waits_for_its_end) {
    request(ScBondReqBuild(SC_APP_QUEUE, &kPhone));
    rig.dm_up(0x2C19, authorise_fields(kPhone, 1, 5));
    EXPECT_EQ(scPendingCount(scData), 1u);
    bonding_cfm(kPhone, 1);
    EXPECT_EQ(last<SC_BOND_CFM_T>(SC_APP_QUEUE, SC_BOND_CFM)->result, 2);
    EXPECT_EQ(scData->state, SC_ST_AUTHORISATION);
    EXPECT_EQ(scPendingCount(scData), 0u);
}

// The phone asks for authorisation while it pairs, then its link goes: the
// postponed question goes with it and is not asked once the bond ended.
TEST_F(ScSecurity, an_authorisation_postponed_by_a_phone_bond_goes_with_the_phone_link) {
    acl_opened(kPhone, 0);
    io_request(kPhone);
    // An IO capability request without a bond of our own puts the controller into remote bonding,
    // the state that postpones the authorisation below.
    ASSERT_EQ(scData->state, SC_ST_REMOTE_BONDING);
    rig.dm_up(0x2C19, authorise_fields(kPhone, 1, 5));
    EXPECT_EQ(scPendingCount(scData), 1u);
    // Clearing first makes the null checks below speak about what follows the loss of the link,
    // not about earlier messages.
    rig.clear();
    acl_closed(kPhone);
    EXPECT_EQ(scPendingCount(scData), 0u);
    EXPECT_EQ(last<CM_SM_AUTHORISE_RES_T>(CM_QUEUE, CM_SM_AUTHORISE_RES), nullptr);
    EXPECT_EQ(last<SC_AUTHORISE_IND_T>(SC_APP_QUEUE, SC_AUTHORISE_IND), nullptr);
    expect_idle_and_clean();
}

// A user's refusal settles both things at once: the bond fails and the parked authorisation is
// denied without a question. This differs from a bond that fails in the controller, after which
// the parked question is still asked.
TEST_F(ScSecurity, a_refused_just_works_bond_refuses_the_waiting_authorisation) {
    request(ScBondReqBuild(SC_APP_QUEUE, &kPhone));
    io_request(kPhone);
    io_response(kPhone, 3, 0);
    rig.dm_up(0x2C19, authorise_fields(kPhone, 1, 5));
    key_notification(kPhone, 4);
    // Status 0 means the controller finished the pairing, but the outcome still depends on the
    // user. The refusal below turns it into result 2, and the key of type 4 is not stored.
    bonding_cfm(kPhone, 0);
    answer_name("Car Phone");
    request(ScSspJustworksResBuild(0, &kPhone, 0, 1));
    EXPECT_EQ(last<SC_BOND_CFM_T>(SC_APP_QUEUE, SC_BOND_CFM)->result, 2);
    EXPECT_EQ(last<CM_SM_AUTHORISE_RES_T>(CM_QUEUE, CM_SM_AUTHORISE_RES)->granted, 0);
    EXPECT_EQ(scPendingCount(scData), 0u);
    EXPECT_EQ(stored_type(kPhone), -1);
    expect_idle_and_clean();
}

// No answer within 28 s gives the negative reply of the question.
TEST_F(ScSecurity, an_unanswered_question_times_out_after_28_s) {
    struct Case {
        const char *question;
        uint16_t negative;
    } cases[] = {{"compare", CM_SM_USER_CONFIRMATION_REQUEST_NEG_RES},
                 {"passkey", CM_SM_USER_PASSKEY_REQUEST_NEG_RES},
                 {"authorise", CM_SM_AUTHORISE_RES}};
    // The clock runs on from case to case, which does no harm because advance_us counts from the
    // present time. The log has to be cleared, since each count expects exactly one negative
    // reply.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.question);
        rig.clear();
        const std::string q = c.question;
        if (q == "authorise") {
            rig.dm_up(0x2C19, authorise_fields(kPhone, 1, 5));
        } else {
            request(ScBondReqBuild(SC_APP_QUEUE, &kPhone));
            io_request(kPhone);
            io_response(kPhone, 1, 3);
            if (q == "compare") user_confirmation(kPhone, 5);
            if (q == "passkey") passkey_request(kPhone);
        }
        answer_name("Slow Phone");
        // Posting does not move the clock, so the whole 28 s still lies ahead here. After 27.9 s
        // nothing may have been sent, and the next 0.1 s brings the total to 28.0 s and the one
        // reply.
        rig.advance_us(27900000);
        EXPECT_EQ(count(CM_QUEUE, c.negative), 0u);
        rig.advance_us(100000);
        EXPECT_EQ(count(CM_QUEUE, c.negative), 1u);
        EXPECT_EQ(scData->ui_timer, 0u);
        if (q == "authorise") {
            // A grant and a refusal share one message type, so the count alone would not tell them
            // apart.
            EXPECT_EQ(last<CM_SM_AUTHORISE_RES_T>(CM_QUEUE, CM_SM_AUTHORISE_RES)->granted, 0);
        } else {
            // The timeout answers only the question. The bond itself ends when the controller
            // reports its failure.
            bonding_cfm(kPhone, 1);
            EXPECT_EQ(last<SC_BOND_CFM_T>(SC_APP_QUEUE, SC_BOND_CFM)->result, 2);
        }
        expect_idle_and_clean();
    }
}

TEST_F(ScSecurity, a_question_whose_name_is_known_goes_out_without_a_name_read) {
    auto *flags = ScBondableModeReqBuild(2);  // ask about IO capabilities first
    request(flags);
    request(ScBondReqBuild(SC_APP_QUEUE, &kPhone));
    io_request(kPhone);
    answer_name("Car Phone");
    ASSERT_NE(last<SC_SSP_IND_T>(SC_APP_QUEUE, SC_SSP_PAIRING_IND), nullptr);
    // The IO capability reply is held back until the user agrees to pair, so its count goes from 0
    // to 1 across the response below.
    EXPECT_EQ(count(CM_QUEUE, CM_SM_IO_CAPABILITY_REQUEST_RES), 0u);
    request(ScSspPairingResBuild(1, &kPhone, 0, 1));
    EXPECT_EQ(count(CM_QUEUE, CM_SM_IO_CAPABILITY_REQUEST_RES), 1u);
    io_response(kPhone, 1, 3);
    user_confirmation(kPhone, 5);
    // The one name read belongs to the pairing question. The compare question takes the name from
    // the same procedure, so the count stays at 1.
    EXPECT_EQ(count(SD_QUEUE, SD_READ_REMOTE_NAME_REQ), 1u);
    auto *q = last<SC_SSP_IND_T>(SC_APP_QUEUE, SC_SSP_COMPARE_IND);
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q->name, "Car Phone");
}

TEST_F(ScSecurity, out_of_band_data_goes_into_the_reply_and_the_local_data_to_the_requester) {
    // The remote data is handed over before the bond starts, because it has to be there when the
    // IO capability request is answered.
    auto *oob = static_cast<SC_REMOTE_OOB_DATA_REQ_T *>(sched_zalloc(sizeof(SC_REMOTE_OOB_DATA_REQ_T)));
    oob->type = SC_REMOTE_OOB_DATA_REQ;
    oob->bd_addr = kPhone;
    memset(oob->hash, 0xA1, 16);
    memset(oob->rand, 0xB2, 16);
    request(oob);
    request(ScBondReqBuild(SC_APP_QUEUE, &kPhone));
    io_request(kPhone);
    auto *reply = last<CM_SM_IO_CAPABILITY_RES_T>(CM_QUEUE, CM_SM_IO_CAPABILITY_REQUEST_RES);
    ASSERT_NE(reply, nullptr);
    EXPECT_EQ(reply->oob_present, 1);
    EXPECT_EQ(reply->oob_hash[0], 0xA1);
    EXPECT_EQ(reply->oob_rand[15], 0xB2);
    io_response(kPhone, 1, 3, 1);
    // With out-of-band data on both sides no user question is answered in this test, and the bond
    // goes straight on to the key.
    EXPECT_EQ(scData->msg_type, MSG_TYPE_OOB);
    key_notification(kPhone, 5);
    bonding_cfm(kPhone, 0);
    EXPECT_EQ(last<SC_BOND_CFM_T>(SC_APP_QUEUE, SC_BOND_CFM)->result, 0);
    EXPECT_EQ(stored_type(kPhone), 5);
    EXPECT_TRUE(cmnBdAddrIsZero(&scData->oob_addr));  // used once
    expect_idle_and_clean();

    rig.clear();
    request(ScReadLocalOobDataReqBuild(SC_APP_QUEUE));
    EXPECT_EQ(rig.cm_types(), std::vector<uint16_t>{CM_READ_LOCAL_OOB_DATA_REQ});
    // This event holds pointers to two separate 16-byte buffers, so it is built as its struct
    // instead of as flat bytes through dm_up.
    auto *e = static_cast<DM_SM_READ_LOCAL_OOB_DATA_CFM_T *>(sched_zalloc(sizeof(DM_SM_READ_LOCAL_OOB_DATA_CFM_T)));
    e->type = 0x2C1F;
    e->oob_hash_c = static_cast<uint8_t *>(sched_zalloc(16));
    e->oob_rand_r = static_cast<uint8_t *>(sched_zalloc(16));
    e->oob_hash_c[0] = 0x77;
    rig.post(DM_PRIM, e);
    auto *cfm = last<SC_READ_LOCAL_OOB_DATA_CFM_T>(SC_APP_QUEUE, SC_READ_LOCAL_OOB_DATA_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->status, 0u);
    ASSERT_NE(cfm->hash, nullptr);
    EXPECT_EQ(cfm->hash[0], 0x77);
    EXPECT_EQ(cfm->hash_length, 16u);
    EXPECT_EQ(scData->state, SC_ST_IDLE);
}

}  // namespace
