// Bonding on the rig: the device manager's events of local, remote and
// re-bonding as a phone's controller makes them, the user's answers, what
// is stored and reported; debonding; a phone that misbehaves.
#include <filesystem>

#include "cm_sc_prim.h"
#include "sc_fixture.h"

namespace {

using ScBond = ScProcedures;

// One-letter names keep the association table below readable as a matrix.
constexpr uint8_t J = MSG_TYPE_JUSTWORKS, C = MSG_TYPE_COMPARE, P = MSG_TYPE_PASSKEY, N = MSG_TYPE_NOTIFICATION;

// question is the message type that scData must hold once both sides' capabilities are known.
struct ModelCase {
    uint8_t local_io, remote_io, remote_auth;
    uint8_t question;
};

// Every pair of the association model with protection asked, and a few
// without.
std::vector<ModelCase> model_cases() {
    // Rows are the local capability and columns the remote one, in the Bluetooth order: display
    // only, display with yes/no, keyboard only, neither. table[2][0] is P because the local side
    // types what the remote shows; table[0][2] is N because the roles are swapped.
    const uint8_t table[4][4] = {{J, J, N, J}, {J, C, N, J}, {P, P, P, J}, {J, J, J, J}};
    std::vector<ModelCase> cases;
    for (uint8_t l = 0; l < 4; l++) {
        // Requirement 3 is odd, and the lowest bit is what asks for protection against a man in
        // the middle.
        for (uint8_t r = 0; r < 4; r++) cases.push_back({l, r, 3, table[l][r]});
    }
    // These three have the lowest bit clear, so no side asks for protection and the result is just
    // works even for 1 and 1, which gives a comparison in the table.
    cases.push_back({1, 1, 2, J});
    cases.push_back({2, 0, 4, J});
    cases.push_back({0, 2, 0, J});
    return cases;
}

TEST_F(ScBond, local_simple_pairing_follows_the_association_model_to_a_stored_bond) {
    for (const ModelCase &c : model_cases()) {
        SCOPED_TRACE(testing::Message() << "local " << int(c.local_io) << " remote " << int(c.remote_io) << " auth "
                                        << int(c.remote_auth));
        // The bond stored by the previous case has to go, or its key would be there to answer the
        // link key request below.
        scDbRemove(&kPhone);
        auto *io = static_cast<SC_U8_REQ_T *>(sched_zalloc(sizeof(SC_U8_REQ_T)));
        io->type = SC_SET_IO_CAPABILITY_REQ;
        io->value = c.local_io;
        request(io);
        rig.clear();

        request(ScBondReqBuild(SC_APP_QUEUE, &kPhone));
        ASSERT_EQ(rig.cm_types(), std::vector<uint16_t>{CM_SM_SSP_BONDING_REQ});
        rig.dm_up(0x2C26, addr_bytes(kPhone) + Bytes(4, 0) + Bytes{0, 1, 1});
        EXPECT_EQ(last<CM_SM_LINK_KEY_REPLY_T>(CM_QUEUE, CM_SM_SSP_LINK_KEY_REPLY_REQ)->key_type,
                  CM_SM_KEY_TYPE_NONE);  // a new key is made
        io_request(kPhone);
        auto *reply = last<CM_SM_IO_CAPABILITY_RES_T>(CM_QUEUE, CM_SM_IO_CAPABILITY_REQUEST_RES);
        ASSERT_NE(reply, nullptr);
        EXPECT_EQ(reply->io_capability, c.local_io);
        // The local side asks for bonding without protection (4, lowest bit clear), so the phone's
        // requirements alone decide between the table and just works.
        EXPECT_EQ(reply->auth_requirements, 4);
        io_response(kPhone, c.remote_io, c.remote_auth);
        EXPECT_EQ(scData->msg_type, c.question);

        // The controller asks what the model asks; just works it does alone.
        const bool protected_model = c.question != J;
        // The controller's request comes before the phone's name is known. The question therefore
        // goes out after answer_name, and has to carry the value received earlier.
        if (c.question == C) user_confirmation(kPhone, 314159);
        if (c.question == P) passkey_request(kPhone);
        if (c.question == N) passkey_notification(kPhone, 271828);
        pairing_finished(kPhone, 0);
        if (protected_model) {
            answer_name("Car Phone");
            const uint16_t ind = c.question == C ? SC_SSP_COMPARE_IND
                                 : c.question == P ? SC_SSP_PASSKEY_IND
                                                   : SC_SSP_NOTIFICATION_IND;
            auto *q = last<SC_SSP_IND_T>(SC_APP_QUEUE, ind);
            ASSERT_NE(q, nullptr);
            EXPECT_STREQ(q->name, "Car Phone");
            EXPECT_EQ(q->cod, kPhoneCod);
            EXPECT_EQ(q->remote_auth_req, c.remote_auth);
            if (c.question == C) EXPECT_EQ(q->value, 314159u);
            if (c.question == N) EXPECT_EQ(q->value, 271828u);
            if (c.question == C) request(ScSspCompareResBuild(1, &kPhone, 1, 1));
            if (c.question == P) request(ScPasskeyResBuild(1, &kPhone, 1, 1, 6, (const uint8_t *)"004711"));
            if (c.question == N) request(ScSspNotificationResBuild(1, &kPhone, 1, 1));
            if (c.question == C) EXPECT_EQ(rig.cm_types().back(), CM_SM_USER_CONFIRMATION_REQUEST_RES);
            if (c.question == P) {
                auto *pk = last<CM_SM_USER_PASSKEY_RES_T>(CM_QUEUE, CM_SM_USER_PASSKEY_REQUEST_RES);
                ASSERT_NE(pk, nullptr);
                // The user's text "004711" goes to the controller as the number 4711, so leading
                // zeros must not change the value.
                EXPECT_EQ(pk->passkey, 4711u);
            }
        }
        // Key type 5 is an authenticated key, made with the user's help; type 4 is an
        // unauthenticated one, as just works produces.
        key_notification(kPhone, protected_model ? 5 : 4);
        bonding_cfm(kPhone, 0);
        if (!protected_model) {
            // Kept only after the user's just-works answer.
            EXPECT_EQ(stored_type(kPhone), -1);
            // For just works the name is read after the bonding confirm, since the question is
            // asked only then. The record and the final confirm wait for the answer.
            answer_name("Car Phone");
            ASSERT_NE(last<SC_SSP_IND_T>(SC_APP_QUEUE, SC_SSP_JUSTWORKS_IND), nullptr);
            request(ScSspJustworksResBuild(1, &kPhone, 1, 1));
        }
        auto *cfm = last<SC_BOND_CFM_T>(SC_APP_QUEUE, SC_BOND_CFM);
        ASSERT_NE(cfm, nullptr);
        EXPECT_EQ(cfm->result, 0);
        EXPECT_EQ(cfm->flag, 1u);
        EXPECT_EQ(stored_type(kPhone), protected_model ? 5 : 4);
        ScDbRecord r;
        ASSERT_TRUE(scDbRead(&kPhone, &r));
        EXPECT_STREQ(r.name, "Car Phone");
        EXPECT_EQ(r.cod, kPhoneCod);
        EXPECT_EQ(r.trusted, 1);
        EXPECT_EQ(r.link_key[0], 0xB0);
        auto *ind = last<SC_BOND_CFM_T>(SD_QUEUE, SC_BOND_IND);
        ASSERT_NE(ind, nullptr);
        EXPECT_EQ(ind->result, 0);
        // Dedicated bonding keeps the link while the phone's user types.
        EXPECT_EQ(count(CM_QUEUE, CM_ACL_DETACH_EXT_REQ), 0u);
        expect_idle_and_clean();
    }
    // Neither the value to compare nor the PIN is written in clear.
    const std::string log = log_text();
    // The last two strings are the hexadecimal forms of the compared and the shown number: 314159
    // is 0x4CB2F and 271828 is 0x425D4.
    for (const char *secret : {"314159", "004711", "271828", "4CB2F", "425D4"}) {
        EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    }
}

// Here the phone starts the pairing, so there is no bonding confirm from the device manager. The
// key notification alone stores the record and ends the procedure, and success is still reported
// as SC_BOND_CFM.
TEST_F(ScBond, legacy_pin_pairing_by_the_phone_stores_its_combination_key) {
    acl_opened(kPhone, 0);
    pin_request(kPhone);
    answer_name("Old Phone");
    auto *q = last<SC_PASSKEY_IND_T>(SC_APP_QUEUE, SC_PASSKEY_IND);
    ASSERT_NE(q, nullptr);
    EXPECT_STREQ(q->name, "Old Phone");
    EXPECT_EQ(q->cod, kPhoneCod);
    request(ScPasskeyResBuild(1, &kPhone, 0, 1, 4, (const uint8_t *)"5917"));
    auto *pin = last<CM_SM_PIN_REQUEST_RES_T>(CM_QUEUE, CM_SM_PIN_REQUEST_RES);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->pin_length, 4);
    EXPECT_EQ(memcmp(pin->pin, "5917", 4), 0);
    // The accepted PIN starts the guard timer, which ends the pairing if no key follows.
    EXPECT_NE(scData->guard_timer, 0u);

    key_notification(kPhone, 0);
    EXPECT_EQ(stored_type(kPhone), 0);
    auto *cfm = last<SC_BOND_CFM_T>(SC_APP_QUEUE, SC_BOND_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 0);
    EXPECT_EQ(last<SC_BOND_CFM_T>(SD_QUEUE, SC_BOND_IND)->result, 0);
    expect_idle_and_clean();
    EXPECT_EQ(log_text().find("5917"), std::string::npos);
}

// A length of 0 is how a refused PIN request looks to the connection manager, as the bondable-mode
// test checks. An accepted but empty PIN must differ from that, hence length 1 with a zero byte.
TEST_F(ScBond, an_empty_pin_goes_as_one_zero_byte) {
    pin_request(kPhone);
    answer_name("Old Phone");
    request(ScPasskeyResBuild(1, &kPhone, 0, 1, 0, nullptr));
    auto *pin = last<CM_SM_PIN_REQUEST_RES_T>(CM_QUEUE, CM_SM_PIN_REQUEST_RES);
    ASSERT_NE(pin, nullptr);
    EXPECT_EQ(pin->pin_length, 1);
    EXPECT_EQ(pin->pin[0], 0);
}

// A wrong PIN: the phone drops the link, or never sends a key.
TEST_F(ScBond, a_failed_pin_pairing_stores_nothing_and_reports_the_failure) {
    // Result 61 is kept for the user's own refusal. A lost link and an expired guard both report
    // 2.
    struct Case {
        const char *how;
        uint16_t pin_accept;
        int end;  // 0 link lost, 1 guard expires, 2 refused
        uint16_t result;
    } cases[] = {{"link lost", 1, 0, 2}, {"no key within 30 s", 1, 1, 2}, {"user refused", 0, 2, 61}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        rig.clear();
        acl_opened(kPhone, 0);
        pin_request(kPhone);
        answer_name("Old Phone");
        request(ScPasskeyResBuild(c.pin_accept, &kPhone, 0, 1, 4, (const uint8_t *)"0000"));
        if (c.end == 0) acl_closed(kPhone);
        if (c.end == 1) {
            // The clock stops at 29 s to show that the guard has not fired early; the next second
            // brings it to exactly 30 s.
            rig.advance_us(29000000);
            EXPECT_EQ(count(SC_APP_QUEUE, SC_BOND_IND), 0u);
            rig.advance_us(1000000);
        }
        auto *ind = last<SC_BOND_CFM_T>(SC_APP_QUEUE, SC_BOND_IND);
        ASSERT_NE(ind, nullptr);
        EXPECT_EQ(ind->result, c.result);
        EXPECT_EQ(count(SC_APP_QUEUE, SC_BOND_CFM), 0u);
        // A key after the end makes no bond.
        key_notification(kPhone, 0);
        EXPECT_EQ(stored_type(kPhone), -1);
        expect_idle_and_clean();
        // Closes the link opened at the top of the loop, so each case starts from the same state.
        // After "link lost" it is a second close, which must do no harm.
        acl_closed(kPhone);
    }
}

TEST_F(ScBond, bondable_modes_decide_what_a_phone_may_start) {
    // A duration of 0 sets the mode for good, as both current and default. Any other duration is
    // temporary, and the default returns when it has run out.
    auto mode = [&](uint32_t duration_us, uint32_t m) {
        auto *r = static_cast<SC_SET_BONDABLE_MODE_REQ_T *>(sched_zalloc(sizeof(SC_SET_BONDABLE_MODE_REQ_T)));
        r->type = SC_SET_BONDABLE_MODE_REQ;
        r->duration_us = duration_us;
        r->mode = m;
        request(r);
    };
    mode(0, 1);
    EXPECT_EQ(last<SC_BONDABLE_MODE_IND_T>(SC_APP_QUEUE, SC_BONDABLE_MODE_IND)->mode, 1);
    // Mode 1 turns away a pairing that the phone starts: the PIN request gets an empty answer, the
    // capability request a negative one, and the state stays idle.
    pin_request(kPhone);
    EXPECT_EQ(last<CM_SM_PIN_REQUEST_RES_T>(CM_QUEUE, CM_SM_PIN_REQUEST_RES)->pin_length, 0);
    io_request(kPhone);
    EXPECT_EQ(last<CM_SM_ADDR_U8_REQ_T>(CM_QUEUE, CM_SM_IO_CAPABILITY_REQUEST_NEG_RES)->value, 0x18);
    EXPECT_EQ(scData->state, SC_ST_IDLE);

    // Only pairings without bonding, for 10 s; then bondable again.
    mode(10000000, 2);
    // Requirement 3 includes bonding and is ignored in mode 2. Requirement 1 asks for protection
    // without bonding and starts a remote pairing.
    io_response(kPhone, 1, 3);
    EXPECT_EQ(scData->state, SC_ST_IDLE);
    io_response(kPhone, 1, 1);
    EXPECT_EQ(scData->state, SC_ST_REMOTE_BONDING);
    acl_closed(kPhone);
    rig.clear();
    // After 10 s the default set at the start, mode 1, is announced and current again.
    rig.advance_us(10000000);
    EXPECT_EQ(last<SC_BONDABLE_MODE_IND_T>(SC_APP_QUEUE, SC_BONDABLE_MODE_IND)->mode, 1);
    EXPECT_EQ(scData->bondable, 1);
    rig.clear();
    mode(0, 1);  // already both current and default
    EXPECT_EQ(count(SC_APP_QUEUE, SC_BONDABLE_MODE_IND), 0u);
}

TEST_F(ScBond, phone_started_simple_pairing_ends_with_the_key_notification) {
    // The phone's authentication requirements: general bonding (5), or
    // dedicated bonding (3), where the phone's user is still typing the
    // passkey when it is shown and the link must stay.
    for (uint8_t auth : {5, 3}) {
        SCOPED_TRACE(testing::Message() << "phone's requirements " << int(auth));
        rig.clear();
        scDbRemove(&kPhone);
        acl_opened(kPhone, 0);
        io_request(kPhone);
        EXPECT_EQ(scData->state, SC_ST_REMOTE_BONDING);
        auto *reply = last<CM_SM_IO_CAPABILITY_RES_T>(CM_QUEUE, CM_SM_IO_CAPABILITY_REQUEST_RES);
        ASSERT_NE(reply, nullptr);
        // When the phone starts, the local reply does not ask for protection: the lowest bit is
        // clear.
        EXPECT_EQ(reply->auth_requirements & 1, 0);
        io_response(kPhone, 2, auth);
        passkey_notification(kPhone, 99);
        answer_name("Typing Phone");
        // Accepting the shown passkey settles the user's part, although the phone's user may still
        // be typing. Whether a detach follows at this point depends on the phone's requirements.
        request(ScSspNotificationResBuild(1, &kPhone, 0, 1));
        auto *detach = last<CM_ACL_DETACH_REQ_T>(CM_QUEUE, CM_ACL_DETACH_EXT_REQ);
        if (auth == 5) {
            // Not a dedicated bonding: the link goes once nothing uses it.
            ASSERT_NE(detach, nullptr);
            EXPECT_EQ(detach->flags, 0xFFFFFFFFu);
        } else {
            EXPECT_EQ(detach, nullptr);
        }
        pairing_finished(kPhone, 0);
        // The finished pairing alone is not enough; the key notification stores the bond and ends
        // the procedure.
        key_notification(kPhone, 5);
        EXPECT_EQ(stored_type(kPhone), 5);
        EXPECT_EQ(last<SC_BOND_CFM_T>(SC_APP_QUEUE, SC_BOND_CFM)->result, 0);
        expect_idle_and_clean();
        // The link must be closed before the second round opens it again for the same phone.
        acl_closed(kPhone);
    }
}

// The status is translated when the pairing fails before a question: 0x05 gives 18. Once the user
// has been asked, the same 0x05 gives the general failure 2.
TEST_F(ScBond, a_failed_phone_pairing_reports_the_mapped_status) {
    struct Case {
        uint8_t status;
        bool asked;
        uint16_t result;
    } cases[] = {{0x05, false, 18}, {0x37, false, 67}, {0x38, false, 68}, {0x06, false, 31}, {0x05, true, 2}};
    for (const Case &c : cases) {
        rig.clear();
        io_request(kPhone);
        io_response(kPhone, 1, 3);
        if (c.asked) user_confirmation(kPhone, 1);
        pairing_finished(kPhone, c.status);
        auto *ind = last<SC_BOND_CFM_T>(SC_APP_QUEUE, SC_BOND_IND);
        ASSERT_NE(ind, nullptr);
        EXPECT_EQ(ind->result, c.result) << int(c.status);
        expect_idle_and_clean();
    }
}

TEST_F(ScBond, debug_keys_are_not_kept_as_bonds) {
    request(ScBondReqBuild(SC_APP_QUEUE, &kPhone));
    io_request(kPhone);
    io_response(kPhone, 1, 3);
    user_confirmation(kPhone, 1);
    answer_name("Debug Phone");
    request(ScSspCompareResBuild(1, &kPhone, 0, 1));
    // Type 3 is a debug key, made from a publicly known key pair. The bonding confirm below
    // reports success, yet the bond must end as a failure with nothing stored.
    key_notification(kPhone, 3);
    bonding_cfm(kPhone, 0);
    EXPECT_EQ(stored_type(kPhone), -1);
    EXPECT_EQ(last<SC_BOND_CFM_T>(SC_APP_QUEUE, SC_BOND_CFM)->result, 2);

    // Nor does a debug key replace the key of another bonded device.
    store(kStranger, 5);
    key_notification(kStranger, 3);
    ScDbRecord r;
    ASSERT_TRUE(scDbRead(&kStranger, &r));
    EXPECT_EQ(r.key_type, 5);
    EXPECT_EQ(r.link_key[0], 0x5C);
}

TEST_F(ScBond, a_bond_request_before_the_local_version_fails_at_once) {
    // A restart brings the controller back to a state in which its own version has not been read,
    // which the fixture had already taken care of.
    rig.stop();
    rig.start();
    rig.dm_up(0x2C13, {4, 0, 1});  // mode confirmed, version still unknown
    rig.clear();
    request(ScBondReqBuild(SC_APP_QUEUE, &kPhone));
    EXPECT_TRUE(rig.cm_types().empty());
    // The failure is read from HFP_APP_QUEUE, not from the SC_APP_QUEUE named in the request.
    auto *cfm = last<SC_BOND_CFM_T>(HFP_APP_QUEUE, SC_BOND_CFM);
    ASSERT_NE(cfm, nullptr);
    EXPECT_EQ(cfm->result, 2);
    EXPECT_EQ(scData->state, SC_ST_IDLE);
}

// Two bonds are under way: kPhone is running and has reached the user's question, kStranger is
// queued behind it. ScLocalBondReqBuild makes the request that cancels one of them by address.
TEST_F(ScBond, cancel_ends_a_running_bond_with_61_and_answers_a_postponed_one) {
    request(ScBondReqBuild(SC_APP_QUEUE, &kPhone));
    request(ScBondReqBuild(SC_APP_QUEUE, &kStranger));  // waits
    io_request(kPhone);
    io_response(kPhone, 1, 3);
    user_confirmation(kPhone, 1);
    answer_name("Car Phone");
    rig.clear();

    // The queued bond has not reached the controller, so its cancel is answered at once with 61
    // and the queue is empty afterwards.
    request(ScLocalBondReqBuild(SC_APP_QUEUE, &kStranger));
    auto *early = last<SC_BOND_CFM_T>(SC_APP_QUEUE, SC_BOND_CFM);
    ASSERT_NE(early, nullptr);
    EXPECT_EQ(early->result, 61);
    EXPECT_EQ(scPendingCount(scData), 0u);

    // A running bond is cancelled at the controller, the open comparison is refused and the
    // question's timer stopped. The confirm with 61 waits until the controller reports the end of
    // the bonding.
    request(ScLocalBondReqBuild(SC_APP_QUEUE, &kPhone));
    auto *cancel = last<CM_SM_ADDR_U8_REQ_T>(CM_QUEUE, CM_SM_CANCEL_BONDING_REQ);
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->value, 0);
    EXPECT_EQ(rig.cm_types().back(), CM_SM_USER_CONFIRMATION_REQUEST_NEG_RES);
    EXPECT_EQ(scData->ui_timer, 0u);
    // A key that arrives between the cancel and the controller's confirm must not become a bond.
    key_notification(kPhone, 5);
    bonding_cfm(kPhone, 1);
    auto *cfm = last<SC_BOND_CFM_T>(SC_APP_QUEUE, SC_BOND_CFM);
    EXPECT_EQ(cfm->result, 61);
    EXPECT_TRUE(cmnBdAddrEq(&cfm->bd_addr, &kPhone));
    EXPECT_EQ(last<SC_RESULT_ADDR_T>(SD_QUEUE, SC_DEBOND_CFM)->result, 0);
    EXPECT_EQ(stored_type(kPhone), -1);
    expect_idle_and_clean();
}

// Each removal goes in steps: delete the key at the controller, then, on its confirm, drop the
// record and remove the device, and report when that removal is confirmed.
TEST_F(ScBond, debond_one_and_all_remove_the_records_one_confirm_after_another) {
    const BdAddr third{0x333333, 0x33, 0x3333};
    store(kPhone, 5);
    store(kStranger, 4);
    store(third, 0);
    auto delete_cfm = [&](uint8_t status) { rig.dm_up(0x0C49, {status}); };

    request(ScDebondReqBuild(SC_APP_QUEUE, &kPhone));
    auto *del = last<CM_DELETE_STORED_LINK_KEY_REQ_T>(CM_QUEUE, CM_DELETE_STORED_LINK_KEY_REQ);
    ASSERT_NE(del, nullptr);
    EXPECT_TRUE(cmnBdAddrEq(&del->bd_addr, &kPhone));
    EXPECT_EQ(del->flag, 0);
    delete_cfm(0);
    EXPECT_TRUE(cmnBdAddrEq(&last<CM_SM_ADDR_REQ_T>(CM_QUEUE, CM_SM_REMOVE_DEVICE_REQ)->bd_addr, &kPhone));
    EXPECT_EQ(stored_type(kPhone), -1);
    EXPECT_EQ(stored_type(kStranger), 4);
    rig.dm_up(0x2C15, addr_bytes(kPhone) + Bytes{1});
    EXPECT_EQ(last<SC_RESULT_ADDR_T>(SC_APP_QUEUE, SC_DEBOND_CFM)->result, 0);
    EXPECT_EQ(count(SD_QUEUE, SC_DEBOND_CFM), 1u);
    EXPECT_EQ(scData->state, SC_ST_IDLE);
    rig.clear();

    // The zero address stands for all devices and sets the delete flag to 1. Two records are left,
    // so two device removals follow one after the other, but the requester gets a single confirm.
    const BdAddr all{};
    request(ScDebondReqBuild(SC_APP_QUEUE, &all));
    EXPECT_EQ(last<CM_DELETE_STORED_LINK_KEY_REQ_T>(CM_QUEUE, CM_DELETE_STORED_LINK_KEY_REQ)->flag, 1);
    delete_cfm(0);
    for (int i = 0; i < 2; i++) rig.dm_up(0x2C15, addr_bytes(kStranger) + Bytes{1});
    EXPECT_EQ(count(CM_QUEUE, CM_SM_REMOVE_DEVICE_REQ), 2u);
    EXPECT_EQ(stored_type(kStranger), -1);
    EXPECT_EQ(stored_type(third), -1);
    EXPECT_EQ(count(SC_APP_QUEUE, SC_DEBOND_CFM), 1u);
    EXPECT_EQ(scData->state, SC_ST_IDLE);
    rig.clear();

    store(kPhone, 5);
    request(ScDebondReqBuild(SC_APP_QUEUE, &kPhone));
    // When the controller refuses to delete its key, the debond stops there with result 4 and the
    // stored record stays.
    delete_cfm(0x12);
    EXPECT_EQ(last<SC_RESULT_ADDR_T>(SC_APP_QUEUE, SC_DEBOND_CFM)->result, 4);
    EXPECT_EQ(stored_type(kPhone), 5);
    EXPECT_EQ(scData->state, SC_ST_IDLE);
}

// The key file cannot be changed (its partition gone read-only): the phone
// stays bonded, so the debond fails, and debonding all ends at once instead of
// asking to remove the same first record again and again.
TEST_F(ScBond, a_debond_the_key_file_refuses_fails_and_keeps_the_bond) {
    store(kPhone, 5);
    store(kStranger, 4);
    const std::string blocker = rig.root + "/data/kvt/sc_db.db.tmp";
    // A directory with something in it now sits where the temporary file would be written, so that
    // file cannot be created. Unlike file permissions, this also holds when the tests run as root.
    std::filesystem::create_directories(blocker + "/taken");
    const BdAddr all{};
    for (const BdAddr *target : {&kPhone, &all}) {
        SCOPED_TRACE(target == &all ? "all" : "one");
        rig.clear();
        request(ScDebondReqBuild(SC_APP_QUEUE, target));
        rig.dm_up(0x0C49, {0});
        // Limited to three rounds so that an endless series of removals would fail the test
        // instead of hanging it. With the expected behaviour no removal is requested and the body
        // is never entered.
        for (int i = 0; i < 3 && count(CM_QUEUE, CM_SM_REMOVE_DEVICE_REQ) > 0; i++) {
            rig.dm_up(0x2C15, addr_bytes(kPhone) + Bytes{1});
        }
        EXPECT_EQ(count(CM_QUEUE, CM_SM_REMOVE_DEVICE_REQ), 0u);
        ASSERT_EQ(count(SC_APP_QUEUE, SC_DEBOND_CFM), 1u);
        EXPECT_EQ(last<SC_RESULT_ADDR_T>(SC_APP_QUEUE, SC_DEBOND_CFM)->result, 4);
        EXPECT_EQ(count(SD_QUEUE, SC_DEBOND_CFM), 0u) << "the device has not left the key file";
        EXPECT_EQ(stored_type(kPhone), 5);
        EXPECT_EQ(stored_type(kStranger), 4);
        EXPECT_EQ(scData->state, SC_ST_IDLE);
    }
    std::filesystem::remove_all(blocker);
}

TEST_F(ScBond, a_phone_that_lost_its_key_is_reconnected_for_hands_free_3_s_later) {
    store(kPhone, 5);
    // Status 6 on the new link means that the phone no longer has the key. The local record is
    // then useless and is removed at once, before the delayed reconnection.
    acl_opened(kPhone, 6);
    EXPECT_EQ(stored_type(kPhone), -1);
    rig.advance_us(2900000);
    EXPECT_TRUE(rig.hfp_connects.empty());
    rig.advance_us(100000);
    ASSERT_EQ(rig.hfp_connects.size(), 1u);
    EXPECT_EQ(rig.hfp_connects[0].lap, kPhone.lap);
    // The uap takes the low bits and the nap the upper 16: uap 0x56 with nap 0x1234 would make
    // 0x12340056.
    EXPECT_EQ(rig.hfp_connects[0].uap_nap, kPhone.uap | uint32_t(kPhone.nap) << 16);
    EXPECT_EQ(rig.hfp_connects[0].flag, 1);
}

TEST_F(ScBond, rebond_drops_the_old_key_bonds_again_and_tells_the_connection_manager) {
    store(kPhone, 4);
    // Generations past 16 bits come back whole.
    uint32_t generation = 0x10007;
    auto repair = [&]() {
        auto *ind = static_cast<CM_SSP_REPAIR_IND_T *>(sched_zalloc(sizeof(CM_SSP_REPAIR_IND_T)));
        ind->type = CM_SSP_REPAIR_IND;
        ind->bd_addr = kPhone;
        ind->generation = generation;
        rig.post(CM_PRIM, ind);
    };
    // With no question asked first, the old record goes straight away, the device search task is
    // told and a new bonding begins. The connection manager gets its answer when that bonding has
    // ended.
    repair();
    EXPECT_EQ(stored_type(kPhone), -1);
    EXPECT_EQ(count(SD_QUEUE, SC_DEBOND_CFM), 1u);
    EXPECT_EQ(rig.cm_types().back(), CM_SM_SSP_BONDING_REQ);
    io_request(kPhone);
    io_response(kPhone, 1, 3);
    user_confirmation(kPhone, 5);
    answer_name("Car Phone");
    request(ScSspCompareResBuild(1, &kPhone, 0, 1));
    key_notification(kPhone, 5);
    bonding_cfm(kPhone, 0);
    auto *res = last<CM_SM_REPAIR_RES_T>(CM_QUEUE, CM_SM_REPAIR_RES);
    ASSERT_NE(res, nullptr);
    EXPECT_EQ(res->repaired, 1);
    EXPECT_EQ(res->repair_generation, 0x10007u);
    EXPECT_EQ(stored_type(kPhone), 5);
    expect_idle_and_clean();

    // Asked first, and refused.
    request(ScBondableModeReqBuild(1));
    rig.clear();
    generation = 0x20001;
    repair();
    ASSERT_NE(last<SC_REBOND_IND_T>(SC_APP_QUEUE, SC_REBOND_IND), nullptr);
    EXPECT_EQ(stored_type(kPhone), 5);
    request(ScRebondResBuild(0, &kPhone));
    EXPECT_EQ(last<CM_SM_REPAIR_RES_T>(CM_QUEUE, CM_SM_REPAIR_RES)->repaired, 0);
    EXPECT_EQ(last<CM_SM_REPAIR_RES_T>(CM_QUEUE, CM_SM_REPAIR_RES)->repair_generation, 0x20001u);
    EXPECT_EQ(last<SC_BOND_CFM_T>(SC_APP_QUEUE, SC_BOND_IND)->result, 2);
    expect_idle_and_clean();
}

// A phone that abandons pairing, repeats it quickly or answers for another
// address leaves no key, no question and no timer behind.
TEST_F(ScBond, a_misbehaving_phone_leaves_nothing_behind) {
    acl_opened(kPhone, 0);
    // Repeats its PIN request at once: one question, one name read.
    pin_request(kPhone);
    pin_request(kPhone);
    EXPECT_EQ(count(SD_QUEUE, SD_READ_REMOTE_NAME_REQ), 1u);
    answer_name("Old Phone");
    EXPECT_EQ(count(SC_APP_QUEUE, SC_PASSKEY_IND), 1u);
    // Answers for another address change nothing.
    request(ScPasskeyResBuild(1, &kStranger, 0, 1, 4, (const uint8_t *)"1234"));
    request(ScSspCompareResBuild(1, &kPhone, 0, 1));
    EXPECT_EQ(count(CM_QUEUE, CM_SM_PIN_REQUEST_RES), 0u);
    EXPECT_EQ(scData->app_state, APP_RESPOND);
    key_notification(kStranger, 0);
    EXPECT_EQ(stored_type(kStranger), -1);
    // Then nothing: the question times out.
    rig.advance_us(28000000);
    EXPECT_EQ(last<CM_SM_PIN_REQUEST_RES_T>(CM_QUEUE, CM_SM_PIN_REQUEST_RES)->pin_length, 0);
    EXPECT_EQ(last<SC_BOND_CFM_T>(SC_APP_QUEUE, SC_BOND_IND)->result, 2);
    expect_idle_and_clean();
    key_notification(kPhone, 0);
    EXPECT_EQ(stored_type(kPhone), -1);

    // Starts simple pairing and walks away mid-question.
    rig.clear();
    // The link closes while the name is still being read, so no question has reached the user. The
    // pairing must fail at once, without waiting for the name or the 28 s.
    io_request(kPhone);
    io_response(kPhone, 1, 3);
    user_confirmation(kPhone, 42);
    acl_closed(kPhone);
    EXPECT_EQ(last<SC_BOND_CFM_T>(SC_APP_QUEUE, SC_BOND_IND)->result, 2);
    expect_idle_and_clean();
    answer_name("Gone Phone");  // the late name is dropped
    request(ScSspCompareResBuild(1, &kPhone, 0, 1));
    EXPECT_EQ(count(SC_APP_QUEUE, SC_SSP_COMPARE_IND), 0u);
    EXPECT_EQ(count(CM_QUEUE, CM_SM_USER_CONFIRMATION_REQUEST_RES), 0u);
    // The abandoned name read must not stay listed as an answer still awaited.
    EXPECT_EQ(scWaitingCount(scData), 0u);
    EXPECT_EQ(stored_type(kPhone), -1);
}

}  // namespace
