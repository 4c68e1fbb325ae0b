// The AVRCP manager between recording stand-ins on a driven clock: records
// and activations, the channel's set-up and close, frames out with both
// fragmentations and their pacing, frames in with reassembly and
// classification, and the bad input it drops.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "avrcp_metadata.h"
#include "avrcp_rig.h"

namespace {

constexpr uint16_t kCid = 0x41;
// Not zero, since a handle of 0 in the manager stands for no record.
constexpr uint32_t kControllerHandle = 0x10003;

// Builds one trace entry in the form avrcp_rig_trace() gives, so that whole sequences can be
// compared as strings. The type is padded to four upper-case hex digits: tag("cm", 0x2A) gives
// "cm:002A".
std::string tag(const char *who, unsigned type) {
    char line[32];
    snprintf(line, sizeof line, "%s:%04X", who, type);
    return line;
}
using Trace = std::vector<std::string>;

// Each test starts its own rig and plays both neighbours of the manager by hand: requests go in
// through post(), and the connection manager's confirms and indications are fed in one at a time.
// Nothing is confirmed unless the test does it, which lets a test look at the log while a step is
// still waiting.
class AvrcpManager : public ::testing::Test {
  protected:
    Scheduler *s = nullptr;
    void SetUp() override { s = avrcp_rig_start(); }
    void TearDown() override { avrcp_rig_stop(s); }

    // Runs the scheduler before returning, so whatever the request causes at once is in the log by
    // the next line.
    void post(void *request) {
        avrcp_rig_post(AVRCP_PRIM, request);
        avrcp_rig_run(s);
    }
    void run() { avrcp_rig_run(s); }
    // Taken before an action and passed to avrcp_rig_trace(), it limits the comparison to what the
    // action caused. The first message after it is avrcp_rig.log[from], and from + 1 skips a
    // message that was already checked.
    size_t mark() const { return avrcp_rig.log.size(); }
    template <typename T>
    const T *last(uint16_t queue, uint16_t type) {
        // Searches the log without regard to any mark, so a message from an earlier step can be
        // found as well. A missing one fails the test and gives null.
        const AvrcpRigMessage *m = avrcp_rig_last(queue, type);
        EXPECT_NE(m, nullptr) << queue << ":" << type;
        return m != nullptr ? m->as<T>() : nullptr;
    }

    void register_controller() {
        // The request is only half of a registration. The confirm that follows supplies the handle
        // and ends it; until then the manager treats the record as outstanding and refuses another
        // one with result 5.
        post(AvrcpRegisterSdpRecordReqBuild(avrcp_rig_app(), AVRCP_SERVICE_CONTROLLER, 0x0103, 2, "AVRCP demo (CT)",
                                            "ZRT"));
        avrcp_rig_record_cfm(CM_SDS_REGISTER_CFM, kControllerHandle, 0);
        run();
    }
    // Controller record registered and activated: an accept is outstanding.
    void ready() {
        // The record has to come first: an activation without one is answered with result 20 and
        // opens no listen.
        register_controller();
        post(AvrcpActivateReqBuild(avrcp_rig_app()));
    }
    // An outgoing channel to peer 1 on kCid.
    void connected(uint16_t mtu = 672) {
        // Since ready() leaves a listen outstanding, the connect request first makes the manager
        // cancel it. Only the confirm of that cancel lets the connect request go out, and the
        // channel confirm then opens connection 0. Leaving out either confirm would leave the
        // manager waiting.
        ready();
        BdAddr peer = avrcp_rig_addr(1);
        post(AvrcpConnectReqBuild(avrcp_rig_app(), &peer));
        avrcp_rig_cancel_accept_cfm(CM_RESULT_SUCCESS);
        run();
        avrcp_rig_channel_cfm(CM_L2CA_CONNECT_CFM, kCid, CM_RESULT_SUCCESS, peer, mtu);
        run();
    }
    // A command the head unit sends on connection 0, so its label waits
    // for an answer.
    void command(uint8_t label, uint8_t ctype, const Bytes &operands) {
        post(AvrcpCommandReqBuild(avrcp_rig_app(), label, AVRCP_PROFILE_ID, ctype, AVRCP_SUBUNIT_PANEL, 0,
                                  static_cast<uint32_t>(operands.size()), operands.data(), 0));
    }
    void peer_sends(const Bytes &packet) {
        // Arrives on kCid, so a test must have opened that channel first, through connected() or
        // an accepted incoming channel.
        avrcp_rig_data_ind(kCid, packet);
        run();
    }
    // Picks out the received frames that went up to the application or the observer, so that a
    // test can ignore the data requests and confirms logged between them. It takes the type range
    // from the first command indication to the last frame confirm and leaves out the channel and
    // activation messages by name. The pointers lead into avrcp_rig.log and hold only as long as
    // its entries stay in place.
    std::vector<const AvrcpRigMessage *> frames_up(size_t from) {
        std::vector<const AvrcpRigMessage *> out;
        for (size_t i = from; i < avrcp_rig.log.size(); i++) {
            uint16_t t = avrcp_rig.log[i].type;
            if (avrcp_rig.log[i].queue != CM_QUEUE && t >= AVRCP_UNIT_INFO_CMD_IND && t != AVRCP_CHANNEL_STATUS_IND &&
                t <= AVRCP_GROUP_NAVIGATION_CFM && t != AVRCP_ACTIVATE_CFM && t != AVRCP_DEACTIVATE_CFM &&
                t != AVRCP_CONNECT_CFM)
                out.push_back(&avrcp_rig.log[i]);
        }
        return out;
    }
};

// A single AVCTP packet: label, C/R, profile 0x110E, code, panel, operands.
Bytes frame(uint8_t label, bool response, uint8_t code, const Bytes &operands) {
    // The label fills the upper four bits, bit 1 marks a response, and the zero bits 2 and 3 mark
    // a packet that is a whole frame. Label 4 as a command gives 0x40, label 3 as a response gives
    // 0x32. The operands begin with the opcode, so a unit info command passes 0x30 as its first
    // operand.
    Bytes b = {static_cast<uint8_t>(label << 4 | (response ? 2 : 0)), 0x11, 0x0E, code, 0x48};
    b.insert(b.end(), operands.begin(), operands.end());
    return b;
}

TEST_F(AvrcpManager, registers_psm_23_then_the_controller_record_and_listens_once_activated) {
    // The start of the rig alone causes this: no request has been posted yet, and the PSM
    // registration is the only message in the log.
    ASSERT_EQ(avrcp_rig_trace(), (Trace{tag("cm", CM_L2CA_REGISTER_REQ)}));
    auto *psm = avrcp_rig.log[0].as<CM_L2CA_REGISTER_REQ_T>();
    EXPECT_EQ(psm->psm, 23);
    ASSERT_EQ(psm->count, 2);
    EXPECT_EQ(psm->options[0], 0x110Eu);
    EXPECT_EQ(psm->options[1], 0x110Cu);

    post(AvrcpActivateReqBuild(avrcp_rig_app()));
    ASSERT_NE(avrcp_rig_last(avrcp_rig_app(), AVRCP_ACTIVATE_CFM), nullptr);
    EXPECT_EQ(avrcp_rig_last(avrcp_rig_app(), AVRCP_ACTIVATE_CFM)->as<AVRCP_RESULT_CFM_T>()->result, 20)
        << "nothing registered yet";

    size_t from = mark();
    post(AvrcpRegisterSdpRecordReqBuild(avrcp_rig_app(), AVRCP_SERVICE_CONTROLLER, 0x0103, 2, "AVRCP demo (CT)", "ZRT"));
    ASSERT_EQ(avrcp_rig_trace(from), (Trace{tag("cm", CM_SDS_REGISTER_REQ)}));
    auto *reg = last<CM_SDS_REGISTER_REQ_T>(CM_QUEUE, CM_SDS_REGISTER_REQ);
    const std::string name = "AVRCP demo (CT)";
    // Each attribute is an ID element (0x09 and two bytes) followed by its value. In the protocol
    // list 0x35 0x10 announces 16 bytes, two inner sequences of 2 + 6 bytes: L2CAP (0x0100) with
    // PSM 0x0017, which is 23, and AVCTP (0x0017) with version 0x0102. The part up to the features
    // takes 8 + 21 + 13 + 6 = 48 bytes; later tests rely on that number. The provider name and
    // then the service name follow, each with a one-byte length.
    Bytes want = {0x09, 0x00, 0x01, 0x35, 0x03, 0x19, 0x11, 0x0E,                                //
                  0x09, 0x00, 0x04, 0x35, 0x10, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00, 0x17,  //
                  0x35, 0x06, 0x19, 0x00, 0x17, 0x09, 0x01, 0x02,                                //
                  0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0E, 0x09, 0x01, 0x03,  //
                  0x09, 0x03, 0x11, 0x09, 0x00, 0x02,                                            //
                  0x09, 0x01, 0x02, 0x25, 0x03, 'Z', 'R', 'T',                                   //
                  0x09, 0x01, 0x00, 0x25, static_cast<uint8_t>(name.size())};
    want.insert(want.end(), name.begin(), name.end());
    EXPECT_EQ(Bytes(reg->record, reg->record + reg->length), want);

    from = mark();
    avrcp_rig_record_cfm(CM_SDS_REGISTER_CFM, kControllerHandle, 0);
    run();
    ASSERT_EQ(avrcp_rig_trace(from), (Trace{tag("app", AVRCP_REGISTER_SDP_RECORD_CFM)}));
    EXPECT_EQ(last<AVRCP_REGISTER_SDP_RECORD_CFM_T>(avrcp_rig_app(), AVRCP_REGISTER_SDP_RECORD_CFM)->service_class, 0x110E);

    from = mark();
    post(AvrcpActivateReqBuild(avrcp_rig_app()));
    // The application hears of the activation before the listen goes out.
    ASSERT_EQ(avrcp_rig_trace(from), (Trace{tag("app", AVRCP_ACTIVATE_CFM), tag("cm", CM_L2CA_CONNECT_ACCEPT_REQ)}));
    EXPECT_EQ(last<AVRCP_RESULT_CFM_T>(avrcp_rig_app(), AVRCP_ACTIVATE_CFM)->result, AVRCP_RESULT_SUCCESS);
    auto *accept = last<CM_L2CA_CONNECT_ACCEPT_REQ_T>(CM_QUEUE, CM_L2CA_CONNECT_ACCEPT_REQ);
    EXPECT_EQ(accept->psm, 23);
    EXPECT_EQ(accept->class_of_device, 0u) << "no target record";
    EXPECT_EQ(accept->mtu, 672);
    EXPECT_EQ(accept->service_id, 0x110E);
    EXPECT_EQ(accept->security_level, avrcp_rig.avrcp->security_in);
}

// Checks the refusals that need no connection manager first, then the retry limit of a
// registration that keeps failing.
TEST_F(AvrcpManager, record_requests_are_checked_and_a_failing_register_is_tried_100_times) {
    struct Case {
        uint16_t service_class, version, features;
        uint8_t result;
    };
    // The first four are refused with 26: an unknown class, a controller with version 0x0104, a
    // controller with features 0x10, and a target of version 0x0100 with features 0x40. Features 0
    // asks for removal, which gives 5 when there is no such record.
    const Case cases[] = {
        {0x1111, 0x0103, 1, 26}, {0x110E, 0x0104, 1, 26}, {0x110E, 0x0103, 0x10, 26},
        {0x110C, 0x0100, 0x40, 26}, {0x110C, 0x0103, 0, 5},  // removing what is not there
    };
    for (const Case &c : cases) {
        size_t from = mark();
        post(AvrcpRegisterSdpRecordReqBuild(avrcp_rig_app(), c.service_class, c.version, c.features, "n", "p"));
        // A single answer to the application and nothing to the connection manager: the request is
        // judged before anything is sent on.
        ASSERT_EQ(avrcp_rig_trace(from), (Trace{tag("app", AVRCP_REGISTER_SDP_RECORD_CFM)})) << c.service_class;
        EXPECT_EQ(last<AVRCP_REGISTER_SDP_RECORD_CFM_T>(avrcp_rig_app(), AVRCP_REGISTER_SDP_RECORD_CFM)->result, c.result) << c.features;
    }

    size_t from = mark();
    // Gets no confirm yet, so the result 5 read below belongs to the controller request that
    // follows it.
    post(AvrcpRegisterSdpRecordReqBuild(avrcp_rig_app(), AVRCP_SERVICE_TARGET, 0x0103, 1, nullptr, nullptr));
    post(AvrcpRegisterSdpRecordReqBuild(avrcp_rig_app(), AVRCP_SERVICE_CONTROLLER, 0x0103, 1, nullptr, nullptr));
    ASSERT_NE(avrcp_rig_last(avrcp_rig_app(), AVRCP_REGISTER_SDP_RECORD_CFM), nullptr);
    EXPECT_EQ(avrcp_rig_last(avrcp_rig_app(), AVRCP_REGISTER_SDP_RECORD_CFM)->as<AVRCP_REGISTER_SDP_RECORD_CFM_T>()->result,
              5)
        << "a second record while the first is outstanding";
    // The first request is already out, and each failure brings one more: 1 + 99 makes 100
    // requests.
    for (int i = 0; i < 99; i++) {
        avrcp_rig_record_cfm(CM_SDS_REGISTER_CFM, 0, 19);
        run();
    }
    EXPECT_EQ(avrcp_rig_at(CM_QUEUE, CM_SDS_REGISTER_REQ).size(), 100u);
    // Five answers from the cases above and one for the refused second record. The target record
    // has none so far, because failures are not reported while attempts remain.
    EXPECT_EQ(avrcp_rig_at(avrcp_rig_app(), AVRCP_REGISTER_SDP_RECORD_CFM).size(), 6u);
    // The hundredth failure ends the retries. Its result 19 is handed to the application with the
    // class of the record that failed.
    avrcp_rig_record_cfm(CM_SDS_REGISTER_CFM, 0, 19);
    run();
    EXPECT_EQ(avrcp_rig_at(CM_QUEUE, CM_SDS_REGISTER_REQ).size(), 100u) << "no 101st attempt";
    auto *cfm = avrcp_rig_last(avrcp_rig_app(), AVRCP_REGISTER_SDP_RECORD_CFM)->as<AVRCP_REGISTER_SDP_RECORD_CFM_T>();
    EXPECT_EQ(cfm->result, 19);
    EXPECT_EQ(cfm->service_class, 0x110C);
    (void)from;
}

// Follows the target record's handle through registration, replacement and removal. A replacement
// is two exchanges with the connection manager, and the second starts only after the first is
// confirmed.
TEST_F(AvrcpManager, a_target_record_listens_as_a_target_and_is_replaced_by_removing_the_old_one_first) {
    post(AvrcpRegisterSdpRecordReqBuild(avrcp_rig_app(), AVRCP_SERVICE_TARGET, 0x0103, 1, nullptr, nullptr));
    avrcp_rig_record_cfm(CM_SDS_REGISTER_CFM, 0x10007, 0);
    run();
    size_t from = mark();
    post(AvrcpActivateReqBuild(avrcp_rig_app()));
    auto *accept = last<CM_L2CA_CONNECT_ACCEPT_REQ_T>(CM_QUEUE, CM_L2CA_CONNECT_ACCEPT_REQ);
    // With a controller record alone this field is 0, as the first test shows; a target record
    // sets it.
    EXPECT_EQ(accept->class_of_device, 0x080000u);
    EXPECT_EQ(accept->service_id, 0x110C);

    // A new target record: the old one goes first, then the new one is registered.
    from = mark();
    post(AvrcpRegisterSdpRecordReqBuild(avrcp_rig_app(), AVRCP_SERVICE_TARGET, 0x0103, 2, nullptr, nullptr));
    // Only the removal is out. The new record waits for its confirm, so the two never stand
    // registered together.
    ASSERT_EQ(avrcp_rig_trace(from), (Trace{tag("cm", CM_SDS_UNREGISTER_REQ)}));
    EXPECT_EQ(last<CM_SDS_UNREGISTER_REQ_T>(CM_QUEUE, CM_SDS_UNREGISTER_REQ)->handle, 0x10007u);
    avrcp_rig_record_cfm(CM_SDS_UNREGISTER_CFM, 0x10007, 0);
    run();
    ASSERT_EQ(avrcp_rig_trace(from + 1), (Trace{tag("cm", CM_SDS_REGISTER_REQ)}));
    auto *reg = last<CM_SDS_REGISTER_REQ_T>(CM_QUEUE, CM_SDS_REGISTER_REQ);
    // Without names the record is just its fixed part, 8 + 21 + 13 + 6 = 48 bytes. The service
    // class therefore sits in bytes 6 and 7, and the features are the last two bytes, 46 and 47.
    ASSERT_EQ(reg->length, 48);
    EXPECT_EQ(reg->record[6] << 8 | reg->record[7], 0x110C);
    EXPECT_EQ(reg->record[46] << 8 | reg->record[47], 2) << "the new features";
    avrcp_rig_record_cfm(CM_SDS_REGISTER_CFM, 0x10008, 0);
    run();
    EXPECT_EQ(avrcp_rig.avrcp->target_handle, 0x10008u);

    // Features 0 removes it.
    from = mark();
    post(AvrcpRegisterSdpRecordReqBuild(avrcp_rig_app(), AVRCP_SERVICE_TARGET, 0x0103, 0, nullptr, nullptr));
    // The same removal as for a replacement, but no registration follows its confirm: the
    // application gets its answer and the handle goes back to 0.
    ASSERT_EQ(avrcp_rig_trace(from), (Trace{tag("cm", CM_SDS_UNREGISTER_REQ)}));
    avrcp_rig_record_cfm(CM_SDS_UNREGISTER_CFM, 0x10008, 0);
    run();
    ASSERT_EQ(avrcp_rig_trace(from + 1), (Trace{tag("app", AVRCP_REGISTER_SDP_RECORD_CFM)}));
    EXPECT_EQ(last<AVRCP_REGISTER_SDP_RECORD_CFM_T>(avrcp_rig_app(), AVRCP_REGISTER_SDP_RECORD_CFM)->result, 0);
    EXPECT_EQ(avrcp_rig.avrcp->target_handle, 0u);
}

// The connect arrives while the record is still being registered, so the manager keeps it and
// sends nothing. Once the record is confirmed and the activation answered, the connect request
// goes out in the place where a listen would otherwise appear; the trace holds no accept request.
TEST_F(AvrcpManager, a_connect_while_busy_waits_and_goes_out_after_the_listen_is_cancelled) {
    BdAddr peer = avrcp_rig_addr(1);
    post(AvrcpRegisterSdpRecordReqBuild(avrcp_rig_app(), AVRCP_SERVICE_CONTROLLER, 0x0103, 2, nullptr, nullptr));
    post(AvrcpConnectReqBuild(avrcp_rig_app(), &peer));
    size_t from = mark();
    avrcp_rig_record_cfm(CM_SDS_REGISTER_CFM, kControllerHandle, 0);
    run();
    post(AvrcpActivateReqBuild(avrcp_rig_app()));
    // The saved connect is taken up after the record's confirm.
    ASSERT_EQ(avrcp_rig_trace(from), (Trace{tag("app", AVRCP_REGISTER_SDP_RECORD_CFM), tag("app", AVRCP_ACTIVATE_CFM),
                                            tag("cm", CM_L2CA_CONNECT_REQ)}));
    auto *req = last<CM_L2CA_CONNECT_REQ_T>(CM_QUEUE, CM_L2CA_CONNECT_REQ);
    EXPECT_EQ(req->local_psm, 23);
    EXPECT_EQ(req->remote_psm, 23);
    EXPECT_EQ(req->mtu, 672);
    EXPECT_EQ(req->security_level, avrcp_rig.avrcp->security_out);
    EXPECT_TRUE(cmnBdAddrEq(&req->bd_addr, &peer));

    from = mark();
    avrcp_rig_channel_cfm(CM_L2CA_CONNECT_CFM, kCid, CM_RESULT_SUCCESS, peer, 600);
    run();
    Trace t = avrcp_rig_trace(from);
    // Only the first three messages are fixed here. The application learns of the channel first,
    // and the search of the peer's records starts after that.
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[0], tag("app", AVRCP_CONNECT_CFM));
    EXPECT_EQ(t[1], tag("cm", CM_L2CA_MODE_CHANGE_REQ));
    EXPECT_EQ(t[2], tag("cm", CM_SDC_RFC_SEARCH_REQ)) << "the peer's records are read";
    auto *cfm = last<AVRCP_CONNECT_CFM_T>(avrcp_rig_app(), AVRCP_CONNECT_CFM);
    EXPECT_EQ(cfm->result, 0);
    EXPECT_EQ(cfm->connection, 0);
    // The size given in the channel confirm, 600, is passed on rather than the 672 the manager
    // asked for.
    EXPECT_EQ(cfm->mtu, 600);
    EXPECT_EQ(last<CM_ID_MODE_T>(CM_QUEUE, CM_L2CA_MODE_CHANGE_REQ)->mode, 2);
}

// Takes one channel through its whole life: the listen gives way to the connect, further connects
// are refused while it is open, and a local disconnect brings the listen back.
TEST_F(AvrcpManager, connect_with_a_listen_outstanding_cancels_it_first_and_a_second_connect_is_refused) {
    ready();
    BdAddr peer = avrcp_rig_addr(1);
    size_t from = mark();
    post(AvrcpConnectReqBuild(avrcp_rig_app(), &peer));
    // The connect request itself is held until the cancel is confirmed; only then does it show up
    // at from + 1.
    ASSERT_EQ(avrcp_rig_trace(from), (Trace{tag("cm", CM_L2CA_CANCEL_CONNECT_ACCEPT_REQ)}));
    avrcp_rig_cancel_accept_cfm(CM_RESULT_SUCCESS);
    run();
    ASSERT_EQ(avrcp_rig_trace(from + 1), (Trace{tag("cm", CM_L2CA_CONNECT_REQ)}));
    avrcp_rig_channel_cfm(CM_L2CA_CONNECT_CFM, kCid, CM_RESULT_SUCCESS, peer);
    run();

    from = mark();
    post(AvrcpConnectReqBuild(avrcp_rig_app(), &peer));
    BdAddr other = avrcp_rig_addr(2);
    post(AvrcpConnectReqBuild(avrcp_rig_app(), &other));
    // Both refusals are decided within the manager: no request for the connection manager appears
    // between them.
    ASSERT_EQ(avrcp_rig_trace(from), (Trace{tag("app", AVRCP_CONNECT_CFM), tag("app", AVRCP_CONNECT_CFM)}))
        << "the first channel is left alone";
    auto refused = avrcp_rig_at(avrcp_rig_app(), AVRCP_CONNECT_CFM);
    ASSERT_GE(refused.size(), 2u);
    // The list also holds the confirm of the successful connect, so the two refusals are counted
    // from its end. The same peer again gives 7, with 255 in place of a connection number; another
    // peer gives 8.
    EXPECT_EQ(refused[refused.size() - 2]->as<AVRCP_CONNECT_CFM_T>()->result, 7);
    EXPECT_EQ(refused[refused.size() - 2]->as<AVRCP_CONNECT_CFM_T>()->connection, 255);
    EXPECT_EQ(refused.back()->as<AVRCP_CONNECT_CFM_T>()->result, 8) << "the single slot is taken";
    EXPECT_NE(avrcp_rig_log_text().find(" CONNECT_ATTEMPT_FAILED"), std::string::npos);

    // A local disconnect: reason 16, and the listen comes back.
    from = mark();
    post(AvrcpDisconnectReqBuild(0));
    ASSERT_EQ(avrcp_rig_trace(from), (Trace{tag("cm", CM_SDC_CANCEL_SEARCH_REQ), tag("cm", CM_L2CA_DISCONNECT_REQ)}))
        << "the running search of the peer's records stops too";
    // The indication carries 0x13, yet the application is told 16, because the disconnect was
    // asked for on this side. When the peer ends the channel, as in the next test, 0x13 is passed
    // on unchanged.
    avrcp_rig_disconnect_ind(kCid, 0x13);
    run();
    ASSERT_EQ(avrcp_rig_trace(from + 2), (Trace{tag("app", AVRCP_DISCONNECT_IND), tag("cm", CM_L2CA_CONNECT_ACCEPT_REQ)}));
    EXPECT_EQ(last<AVRCP_DISCONNECT_IND_T>(avrcp_rig_app(), AVRCP_DISCONNECT_IND)->reason, 16);
}

// An observer queue is registered next to the application. The test shows which messages go to
// which of the two, and where the observer's come in the order.
TEST_F(AvrcpManager, an_incoming_channel_is_announced_and_its_loss_reported_to_the_observer_too) {
    ready();
    auto *observer = static_cast<AVRCP_REGISTER_QUEUE_REQ_T *>(sched_zalloc(sizeof(AVRCP_REGISTER_QUEUE_REQ_T)));
    observer->type = AVRCP_REGISTER_QUEUE_REQ;
    observer->queue = avrcp_rig_observer();
    post(observer);
    post(AvrcpActivateReqBuild(avrcp_rig_app()));
    size_t from = mark();
    avrcp_rig_channel_cfm(CM_L2CA_CONNECT_ACCEPT_CFM, kCid, CM_RESULT_SUCCESS, avrcp_rig_addr(5), 500);
    run();
    Trace t = avrcp_rig_trace(from);
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[0], tag("app", AVRCP_CONNECT_IND));
    EXPECT_EQ(t[1], tag("cm", CM_L2CA_MODE_CHANGE_REQ));
    EXPECT_EQ(t.back(), tag("obs", AVRCP_CHANNEL_STATUS_IND));
    // The count covers the whole log, not just the part since the mark. It therefore also shows
    // that the second activation, posted while a listen was outstanding, added none.
    EXPECT_TRUE(avrcp_rig_at(CM_QUEUE, CM_L2CA_CONNECT_ACCEPT_REQ).size() == 1u) << "no second listen: the slot is full";
    EXPECT_EQ(last<AVRCP_CONNECT_IND_T>(avrcp_rig_app(), AVRCP_CONNECT_IND)->mtu, 500);

    // A unit info command of the phone goes to the observer.
    from = mark();
    peer_sends(frame(4, false, AVRCP_CTYPE_STATUS, {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
    ASSERT_EQ(avrcp_rig_trace(from), (Trace{tag("obs", AVRCP_UNIT_INFO_CMD_IND)}));
    auto *ind = avrcp_rig.log[from].as<AVRCP_FRAME_IND_T>();
    EXPECT_EQ(ind->label, 4);
    EXPECT_EQ(ind->profile, 0x110E);
    // The opcode counts as an operand: 0x30 and the five bytes after it.
    EXPECT_EQ(ind->operand_length, 6);

    from = mark();
    avrcp_rig_disconnect_ind(kCid, 0x13);
    run();
    // The application is told first, then the search still running for the lost peer is stopped
    // and the slot freed by the loss is offered again with a new listen. The observer's status
    // comes last.
    ASSERT_EQ(avrcp_rig_trace(from), (Trace{tag("app", AVRCP_DISCONNECT_IND), tag("cm", CM_SDC_CANCEL_SEARCH_REQ),
                                            tag("cm", CM_L2CA_CONNECT_ACCEPT_REQ), tag("obs", AVRCP_CHANNEL_STATUS_IND)}));
    EXPECT_EQ(last<AVRCP_DISCONNECT_IND_T>(avrcp_rig_app(), AVRCP_DISCONNECT_IND)->reason, 0x13);
    EXPECT_EQ(last<AVRCP_CHANNEL_STATUS_IND_T>(avrcp_rig_observer(), AVRCP_CHANNEL_STATUS_IND)->state, 0);
}

// A frame of 5 + 695 = 700 bytes does not fit the 672-byte MTU. Its first byte is rewritten for
// every packet, so 699 bytes are left to split: the start packet takes 349 behind its two header
// bytes and the end packet 350 behind its one, which makes 351 bytes each.
TEST_F(AvrcpManager, a_700_byte_frame_goes_out_as_two_351_byte_packets_one_data_request_at_a_time) {
    connected();
    Bytes operands(695);
    // Since 7 is odd, the pattern repeats only after 256 bytes, so a slice taken from a slightly
    // wrong offset does not compare equal.
    for (size_t i = 0; i < operands.size(); i++) operands[i] = static_cast<uint8_t>(i * 7);
    size_t from = mark();
    command(6, AVRCP_CTYPE_CONTROL, operands);
    Bytes whole = frame(6, false, AVRCP_CTYPE_CONTROL, operands);
    whole[4] = AVRCP_SUBUNIT_PANEL << 3;
    auto sent = avrcp_rig_sent(from);
    ASSERT_EQ(sent.size(), 1u) << "the second packet waits for the first one's confirm";
    avrcp_rig_data_cfm(kCid);
    run();
    sent = avrcp_rig_sent(from);
    ASSERT_EQ(sent.size(), 2u);
    ASSERT_EQ(sent[0].size(), 351u);
    ASSERT_EQ(sent[1].size(), 351u);
    // The label 6 in the upper bits gives 0x60. The packet type is in bits 2 and 3: a start adds
    // 0x04 and an end adds 0x0C. Only the start carries the packet count.
    EXPECT_EQ(sent[0][0], 0x64) << "label 6, start";
    EXPECT_EQ(sent[0][1], 2) << "two packets";
    EXPECT_EQ(Bytes(sent[0].begin() + 2, sent[0].end()), Bytes(whole.begin() + 1, whole.begin() + 350));
    EXPECT_EQ(sent[1][0], 0x6C) << "label 6, end";
    EXPECT_EQ(Bytes(sent[1].begin() + 1, sent[1].end()), Bytes(whole.begin() + 350, whole.end()));
    avrcp_rig_data_cfm(kCid);
    run();
    // The confirm of the last packet makes the connection ready for the next frame.
    EXPECT_EQ(avrcp_rig.avrcp->connections->ready, 1);
}

// Metadata is split above AVCTP: every fragment is a complete frame that repeats the 13 bytes up
// to the parameter length and carries at most 502 parameter bytes. That gives 13 + 502 = 515,
// three AVCTP bytes and a 512-byte frame. The 1187 bytes here become 502 + 502 + 183, and the last
// packet has 183 + 13 = 196 bytes.
TEST_F(AvrcpManager, a_1200_byte_metadata_answer_becomes_frames_of_515_515_and_196_bytes) {
    connected();
    Bytes operands = {0x00, 0x00, 0x19, 0x58, 0x20, 0x00, 0x04, 0xA3};  // 1187 parameter bytes
    for (int i = 0; i < 1187; i++) operands.push_back(static_cast<uint8_t>(i));
    size_t from = mark();
    post(AvrcpDataResBuild(avrcp_rig_app(), 2, AVRCP_PROFILE_ID, AVRCP_RSP_STABLE, AVRCP_SUBUNIT_PANEL, 0,
                           static_cast<uint32_t>(operands.size()), operands.data(), 0));
    // Each confirm releases the next fragment, so the three must be given before the packets are
    // counted.
    for (int i = 0; i < 3; i++) {
        avrcp_rig_data_cfm(kCid);
        run();
    }
    auto sent = avrcp_rig_sent(from);
    ASSERT_EQ(sent.size(), 3u);
    const size_t sizes[] = {515, 515, 196};
    const uint8_t types[] = {1, 2, 3};
    const uint16_t lengths[] = {502, 502, 183};
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(sent[i].size(), sizes[i]) << i;
        EXPECT_EQ(sent[i][0], 0x22) << "single AVCTP packets, label 2, response";
        EXPECT_EQ(sent[i][9], 0x20);
        // Byte 10 is the packet type, 1 for start, 2 for continue and 3 for end. Bytes 11 and 12
        // hold the parameter length, and the parameters begin at byte 13.
        EXPECT_EQ(sent[i][10], types[i]);
        EXPECT_EQ(sent[i][11] << 8 | sent[i][12], lengths[i]) << "each fragment declares its own bytes";
        EXPECT_EQ(Bytes(sent[i].begin() + 13, sent[i].end()),
                  Bytes(operands.begin() + 8 + static_cast<long>(at), operands.begin() + 8 + static_cast<long>(at) + lengths[i]));
        at += lengths[i];
    }
    // A short metadata frame goes out whole with packet type single.
    from = mark();
    Bytes short_one = {0x00, 0x00, 0x19, 0x58, 0x31, 0x03, 0x00, 0x01, 0x01};
    post(AvrcpDataReqBuild(avrcp_rig_app(), 1, AVRCP_PROFILE_ID, AVRCP_CTYPE_NOTIFY, AVRCP_SUBUNIT_PANEL, 0,
                           static_cast<uint32_t>(short_one.size()), short_one.data(), 0));
    sent = avrcp_rig_sent(from);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].size(), 14u);
    EXPECT_EQ(sent[0][10], 0);

    // 502 parameter bytes still go out whole; one more splits the answer.
    struct Edge {
        uint16_t parameters;
        std::vector<size_t> sizes;
        Bytes types;
    };
    // With 503 bytes the second fragment carries the single byte left over, 13 + 1 = 14 in all.
    // Two fragments are a start and an end with no continue between them, hence types 1 and 3.
    for (const Edge &e : {Edge{502, {515}, {0}}, Edge{503, {515, 14}, {1, 3}}}) {
        Bytes edge = {0x00, 0x00, 0x19, 0x58, 0x20, 0x00, static_cast<uint8_t>(e.parameters >> 8),
                      static_cast<uint8_t>(e.parameters)};
        edge.resize(8u + e.parameters, 0x5A);
        from = mark();
        post(AvrcpDataResBuild(avrcp_rig_app(), 3, AVRCP_PROFILE_ID, AVRCP_RSP_STABLE, AVRCP_SUBUNIT_PANEL, 0,
                               static_cast<uint32_t>(edge.size()), edge.data(), 0));
        // In the first round one confirm answers the short frame above, which was still
        // unconfirmed. Either round needs two at the most, so three are enough for both.
        for (int i = 0; i < 3; i++) {
            avrcp_rig_data_cfm(kCid);
            run();
        }
        sent = avrcp_rig_sent(from);
        ASSERT_EQ(sent.size(), e.sizes.size()) << e.parameters;
        for (size_t i = 0; i < sent.size(); i++) {
            EXPECT_EQ(sent[i].size(), e.sizes[i]) << e.parameters;
            EXPECT_EQ(sent[i][10], e.types[i]) << e.parameters;
        }
    }
}

// Sends frames through the fragmenter and straight back through the reassembler, without the
// manager between them. The result has to equal the input byte for byte, whatever the split.
TEST_F(AvrcpManager, avctp_fragments_fit_the_mtu_and_reassemble_to_the_frame) {
    for (uint16_t mtu : {48, 100, 672}) {
        // The lengths lie around the points where the split changes. At an MTU of 48, a frame of
        // 48 bytes still fits one packet and 49 does not. At 672, a start packet has room for 670
        // bytes, and 1341 less its header byte is exactly twice that. The longest frame at the
        // smallest MTU needs roughly 110 packets, well within the 255 allowed.
        for (uint32_t length : {6u, 47u, 48u, 49u, 200u, 671u, 673u, 700u, 1341u, 2100u, 5000u}) {
            Bytes whole(length);
            for (uint32_t i = 0; i < length; i++) whole[i] = static_cast<uint8_t>(i * 13 + 1);
            // The first byte is the AVCTP header, here label 5, a command in a single packet. The
            // pattern's own value there would be 1, which is no such header. The comparison at the
            // end includes this byte, so reassembly has to restore the single-packet form.
            whole[0] = 0x50;
            uint8_t *packets[255];
            uint16_t lengths[255];
            uint32_t n = avrcpAvctpFragment(whole.data(), length, mtu, packets, lengths, 255);
            ASSERT_GT(n, 0u) << length << "/" << mtu;
            AvrcpReassembly rx{};
            Bytes out;
            for (uint32_t i = 0; i < n; i++) {
                EXPECT_LE(lengths[i], mtu);
                uint16_t got = 0;
                uint8_t owned = 0;
                const uint8_t *f = avrcpAvctpReassemble(&rx, packets[i], lengths[i], &got, &owned);
                // Null means that the frame is not complete yet. A finished frame is copied before
                // anything is freed: when owned is set it is a buffer of its own, which the caller
                // must free, and otherwise the packet has to outlive the copy.
                if (f != nullptr) out.assign(f, f + got);
                if (owned) pfree(const_cast<uint8_t *>(f));
                pfree(packets[i]);
            }
            EXPECT_EQ(out, whole) << length << "/" << mtu;
            avrcpReassemblyDrop(&rx);
        }
    }
}

TEST_F(AvrcpManager, frames_past_255_packets_and_texts_past_255_bytes_are_not_wrapped) {
    Bytes big(20000, 0x30);
    uint8_t *packets[512];
    uint16_t lengths[512];
    // A 48-byte packet carries at most 47 bytes of the frame, so 20000 bytes need more than 420
    // packets. The result is 0 both times: first with arrays of 255 entries, then with 512, where
    // only the one-byte count stands in the way.
    EXPECT_EQ(avrcpAvctpFragment(big.data(), static_cast<uint32_t>(big.size()), 48, packets, lengths, 255), 0u)
        << "435 packets do not fit the one-byte count";
    EXPECT_EQ(avrcpAvctpFragment(big.data(), static_cast<uint32_t>(big.size()), 48, packets, lengths, 512), 0u)
        << "room for 435 packets in the caller's arrays does not widen the count";

    const std::string name(300, 'n');
    post(AvrcpRegisterSdpRecordReqBuild(avrcp_rig_app(), AVRCP_SERVICE_CONTROLLER, 0x0103, 1, name.c_str(), nullptr));
    auto *reg = last<CM_SDS_REGISTER_REQ_T>(CM_QUEUE, CM_SDS_REGISTER_REQ);
    // The 48 fixed bytes are followed directly by the name, as no provider is given: three bytes
    // of ID, two of text header, then 255 characters, 308 in all. The length byte is at 48 + 4. A
    // length of 300 squeezed into one byte would have read 44.
    ASSERT_EQ(reg->length, 48 + 5 + 255);
    EXPECT_EQ(reg->record[48 + 4], 255) << "the name is cut to what its length byte holds";
}

// Sends each frame once as the phone's command and once as its response, and expects the matching
// pair of message types.
TEST_F(AvrcpManager, received_frames_are_classified_by_opcode_and_company) {
    connected();
    struct Case {
        Bytes operands;
        uint16_t type;
    };
    // Opcode 0x00 is metadata only with company 00 19 58, and a vendor command with any other
    // company here. Opcode 0x7C is group navigation when the operation is 0x7E and the same
    // company follows; 0xFE is that operation with the top bit set for the released button. With
    // company 00 12 34, or with operation 0x44, it stays an ordinary pass-through.
    const Case cases[] = {
        {{0x00, 0x00, 0x19, 0x58, 0x10, 0x00, 0x00, 0x01, 0x03}, AVRCP_METADATA_CMD_IND},
        {{0x00, 0x00, 0x12, 0x34, 0x01}, AVRCP_VENDOR_DEPEND_COMMAND_IND},
        {{0x7C, 0x7E, 0x05, 0x00, 0x19, 0x58, 0x00, 0x01}, AVRCP_GROUP_NAVIGATION_CMD_IND},
        {{0x7C, 0xFE, 0x05, 0x00, 0x19, 0x58, 0x00, 0x01}, AVRCP_GROUP_NAVIGATION_CMD_IND},
        {{0x7C, 0x7E, 0x05, 0x00, 0x12, 0x34, 0x00, 0x01}, AVRCP_PASS_THROUGH_CMD_IND},
        {{0x7C, 0x44, 0x00}, AVRCP_PASS_THROUGH_CMD_IND},
        {{0x31, 0x07, 0xFF, 0xFF, 0xFF, 0xFF}, AVRCP_SUBUNIT_INFO_CMD_IND},
        {{0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, AVRCP_UNIT_INFO_CMD_IND},
    };
    for (const Case &c : cases) {
        size_t from = mark();
        peer_sends(frame(3, false, AVRCP_CTYPE_CONTROL, c.operands));
        ASSERT_EQ(avrcp_rig_trace(from), (Trace{tag("app", c.type)})) << c.operands[0] << "/" << c.operands[1];
        // The same frame as a response to a command of the head unit.
        from = mark();
        // Opens label 3 again, because a response is delivered only while its label waits for one.
        // The command also logs a data request, which is why frames_up() is used here and not the
        // trace.
        command(3, AVRCP_CTYPE_CONTROL, c.operands);
        peer_sends(frame(3, true, AVRCP_RSP_ACCEPTED, c.operands));
        auto up = frames_up(from);
        ASSERT_EQ(up.size(), 1u);
        // The confirm types follow in the same order as the command indications, so one fixed
        // distance leads from each command type to its answer.
        EXPECT_EQ(up[0]->type, c.type + (AVRCP_UNIT_INFO_CFM - AVRCP_UNIT_INFO_CMD_IND));
    }
    size_t from = mark();
    peer_sends(frame(3, false, AVRCP_CTYPE_CONTROL, {0x55, 0x00}));
    EXPECT_EQ(frames_up(from).size(), 0u) << "unknown opcode";
}

// One command and four answers, of which two are delivered: the interim one leaves the label
// waiting, and the first CHANGED closes it.
TEST_F(AvrcpManager, an_interim_answer_keeps_its_label_open_until_the_changed_one) {
    connected();
    const Bytes notify = {0x00, 0x00, 0x19, 0x58, 0x31, 0x00, 0x00, 0x05, 0x01, 0, 0, 0, 0};
    command(1, AVRCP_CTYPE_NOTIFY, notify);
    const Bytes answer = {0x00, 0x00, 0x19, 0x58, 0x31, 0x00, 0x00, 0x02, 0x01, 0x01};
    size_t from = mark();
    peer_sends(frame(1, true, AVRCP_RSP_INTERIM, answer));
    peer_sends(frame(1, true, AVRCP_RSP_CHANGED, answer));
    peer_sends(frame(1, true, AVRCP_RSP_CHANGED, answer));
    peer_sends(frame(9, true, AVRCP_RSP_ACCEPTED, {0x7C, 0x44, 0x00}));
    ASSERT_EQ(avrcp_rig_trace(from), (Trace{tag("app", AVRCP_METADATA_CFM), tag("app", AVRCP_METADATA_CFM)}))
        << "a second CHANGED and an answer on a label never used answer nothing";
    EXPECT_NE(avrcp_rig_log_text().find("response to no command"), std::string::npos);
}

// A long answer comes in parts, and between them the head unit asks for more on the same label.
// The start and continue parts must leave the label open, and the requests for more must not open
// it a second time.
TEST_F(AvrcpManager, continuation_requests_belong_to_the_command_they_continue) {
    connected();
    auto ask = [this](uint8_t ctype, const Bytes &operands) {
        post(AvrcpDataReqBuild(avrcp_rig_app(), 5, AVRCP_PROFILE_ID, ctype, AVRCP_SUBUNIT_PANEL, 0,
                               static_cast<uint32_t>(operands.size()), operands.data(), 0));
    };
    // PDU 0x40 asks for the next part; its one parameter, 0x20, names the PDU being continued.
    const Bytes more = {0x00, 0x00, 0x19, 0x58, 0x40, 0x00, 0x00, 0x01, 0x20};
    auto part = [](uint8_t packet_type, const Bytes &parameters) {
        Bytes b = {0x00, 0x00, 0x19, 0x58, 0x20, packet_type, 0x00, static_cast<uint8_t>(parameters.size())};
        b.insert(b.end(), parameters.begin(), parameters.end());
        return frame(5, true, AVRCP_RSP_STABLE, b);
    };
    ask(AVRCP_CTYPE_STATUS, {0x00, 0x00, 0x19, 0x58, 0x20, 0x00, 0x00, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    size_t from = mark();
    peer_sends(part(AVRCP_PACKET_START, {'a', 'b'}));
    ask(AVRCP_CTYPE_CONTROL, more);
    peer_sends(part(AVRCP_PACKET_CONTINUE, {'c', 'd'}));
    ask(AVRCP_CTYPE_CONTROL, more);
    peer_sends(part(AVRCP_PACKET_END, {'e'}));
    // Each part is passed up by itself as it comes in; the manager does not join metadata
    // fragments.
    EXPECT_EQ(frames_up(from).size(), 3u);
    from = mark();
    // If the two requests for more had counted as commands of their own, an answer would still be
    // due and this late end would be delivered.
    peer_sends(part(AVRCP_PACKET_END, {'e'}));
    EXPECT_EQ(frames_up(from).size(), 0u) << "the end packet closed the label";
    EXPECT_NE(avrcp_rig_log_text().find("response to no command"), std::string::npos);
}

TEST_F(AvrcpManager, a_peers_short_fragments_are_reassembled_for_what_they_hold) {
    connected();
    command(7, AVRCP_CTYPE_STATUS, {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    // Start: header, count 3, profile, code, subunit, opcode and 2 operands.
    size_t from = mark();
    // 0x76 is label 7 (0x70) with start (0x04) and response (0x02); 0x7A and 0x7E are the continue
    // and end packets of the same answer. The packets bring 2, 1 and 3 operand bytes, so the
    // length of the finished frame must come from what arrived and not from the size of the start
    // packet.
    peer_sends({0x76, 3, 0x11, 0x0E, 0x0C, 0x48, 0x30, 0x07});
    peer_sends({0x7A, 0x48});
    peer_sends({0x7E, 0xFF, 0xFF, 0xFF});
    ASSERT_EQ(avrcp_rig_trace(from), (Trace{tag("app", AVRCP_UNIT_INFO_CFM)}));
    auto *ind = avrcp_rig.log[from].as<AVRCP_FRAME_IND_T>();
    EXPECT_EQ(ind->label, 7);
    EXPECT_EQ(ind->code, AVRCP_RSP_STABLE);
    EXPECT_EQ(Bytes(ind->operands, ind->operands + ind->operand_length), (Bytes{0x30, 0x07, 0x48, 0xFF, 0xFF, 0xFF}));
}

TEST_F(AvrcpManager, broken_fragment_runs_are_dropped_with_a_log_line_and_the_next_frame_still_arrives) {
    connected();
    // A well-formed command on label 2, the label that nearly all the runs below use. It is sent
    // after each of them, so a fragment state left behind by the run would show.
    const Bytes unit_info = frame(2, false, AVRCP_CTYPE_STATUS, {0x30, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    // Announces 255 packets with a start of 672 bytes. The product, 171360, is more than a 16-bit
    // length can express, so the run is refused at its start and the end packet after it finds
    // nothing to complete.
    Bytes big_start = {0x24, 255, 0x11, 0x0E};
    big_start.resize(672, 0x30);
    struct Case {
        const char *what;  // the log line's words
        std::vector<Bytes> packets;
    };
    // Commands, so that a wrongly completed frame would be delivered.
    std::vector<Case> cases = {
        {"fragment without a start", {{0x28, 1, 2, 3}}},
        {"fragment without a start", {{0x2C, 1, 2, 3}}},
        {"hostile length or count", {{0x24, 1, 0x11, 0x0E, 0x01, 0x48, 0x30}, {0x2C, 0x30}}},
        {"hostile length or count", {{0x24, 0, 0x11, 0x0E, 0x01, 0x48, 0x30}, {0x2C, 0x30}}},
        {"hostile length or count", {{0x24}, {0x2C, 0x30}}},
        {"hostile length or count", {big_start, {0x2C, 0x30}}},
        {"another transaction", {{0x24, 2, 0x11, 0x0E, 0x01, 0x48}, {0x3C, 0x30, 0xFF}}},
        {"end before the announced count", {{0x24, 3, 0x11, 0x0E, 0x01, 0x48}, {0x2C, 0x30, 0xFF}}},
        {"continuation beyond the announced count", {{0x24, 2, 0x11, 0x0E, 0x01, 0x48}, {0x28, 0x30}, {0x2C, 0x30}}},
        {"overflowing its frame", {{0x24, 2, 0x11, 0x0E, 0x01, 0x48}, {0x2C, 0x30, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13}}},
        // Twelve bytes of buffer: an end one byte past it, a continuation
        // that fills it and leaves no room for the end.
        {"overflowing its frame", {{0x24, 2, 0x11, 0x0E, 0x01, 0x48}, {0x2C, 0x30, 1, 2, 3, 4, 5, 6, 7}}},
        {"overflowing its frame",
         {{0x24, 3, 0x11, 0x0E, 0x01, 0x48}, {0x28, 0x30, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {0x2C}}},
        {"response to no command", {frame(12, true, AVRCP_RSP_STABLE, {0x30, 0x07, 0x48, 0xFF, 0xFF, 0xFF})}},
        {"without a known opcode", {{0x20, 0x11, 0x0E, 0x01, 0x48}}},
    };
    // Here the size is not what stops the run: 400 continuations bring 800 bytes, fewer than 255
    // times the 7 bytes of the start packet. The count does: 255 packets are a start, 253
    // continuations and an end, so the 254th continuation is one too many.
    Case endless = {"continuation beyond the announced count", {{0x24, 255, 0x11, 0x0E, 0x01, 0x48, 0x30}}};
    for (int i = 0; i < 400; i++) endless.packets.push_back({0x28, 0xFF, 0xFF});
    endless.packets.push_back({0x2C, 0xFF});
    cases.push_back(endless);
    for (const Case &c : cases) {
        size_t from = mark();
        // The log text grows over all the cases. Searching only what was added since keeps a line
        // of an earlier case from counting for this one.
        const size_t log_before = avrcp_rig_log_text().size();
        for (const Bytes &p : c.packets) peer_sends(p);
        EXPECT_EQ(frames_up(from).size(), 0u) << c.what;
        const std::string text = avrcp_rig_log_text().substr(log_before);
        EXPECT_NE(text.find(c.what), std::string::npos) << c.what;
        EXPECT_NE(text.find("dropped"), std::string::npos) << c.what;
        peer_sends(unit_info);
        // Counted from the mark before the broken run, so the one frame allowed is unit_info
        // itself.
        EXPECT_EQ(frames_up(from).size(), 1u) << c.what << ": the channel goes on";
    }
}

// The peer's target record as the search returns it: each attribute its
// ID element and value element.
TEST_F(AvrcpManager, the_peers_record_is_read_element_by_element) {
    const Bytes protocols = {0x09, 0x00, 0x04, 0x35, 0x10, 0x35, 0x06, 0x19, 0x01, 0x00, 0x09, 0x00,
                             0x17, 0x35, 0x06, 0x19, 0x00, 0x17, 0x09, 0x01, 0x03};
    const Bytes profiles = {0x09, 0x00, 0x09, 0x35, 0x08, 0x35, 0x06, 0x19, 0x11, 0x0E, 0x09, 0x01, 0x06};
    const Bytes features = {0x09, 0x03, 0x11, 0x09, 0x00, 0x41};
    struct Case {
        const char *what;
        Bytes protocols, profiles, provider, service;
        uint16_t avctp_version, version;
        const char *provider_name, *service_name;  // null: none read
    };
    // The first record writes its service name with a two-byte length (0x26). In the second, 0x1A
    // starts a 32-bit UUID, and the 128-bit UUID begins with bytes that look like AVCTP with
    // version 0x0B0B, so only stepping over whole elements finds the true 0x0104. Its provider
    // name has length 0 and is read as an empty text, while the absent service name gives null. In
    // the last, the provider name claims 9 bytes and has 3, and the versions stay 0.
    const Case cases[] = {
        {"a well-formed record", protocols, profiles,
         {0x09, 0x01, 0x02, 0x25, 0x05, 'P', 'h', 'o', 'n', 'e'},
         {0x09, 0x01, 0x00, 0x26, 0x00, 0x03, 'A', 'V', 'R'},
         0x0103, 0x0106, "Phone", "AVR"},
        // The profile as a 32-bit UUID; the version pattern inside a
        // 128-bit UUID of another protocol is not a version.
        {"other element forms",
         {0x09, 0x00, 0x04, 0x35, 0x1D, 0x35, 0x11, 0x1C, 0x19, 0x00, 0x17, 0x09, 0x0B, 0x0B, 0, 0, 0, 0, 0,
          0, 0, 0, 0, 0, 0x35, 0x08, 0x1A, 0x00, 0x00, 0x00, 0x17, 0x09, 0x01, 0x04},
         {0x09, 0x00, 0x09, 0x35, 0x0A, 0x35, 0x08, 0x1A, 0x00, 0x00, 0x11, 0x0E, 0x09, 0x01, 0x05},
         {0x09, 0x01, 0x02, 0x25, 0x00},
         {},
         0x0104, 0x0105, "", nullptr},
        // Texts whose length runs past their attribute, a version cut off.
        {"malformed elements",
         {0x09, 0x00, 0x04, 0x35, 0x05, 0x35, 0x03, 0x19, 0x00, 0x17},
         {0x09, 0x00, 0x09, 0x35, 0x07, 0x35, 0x05, 0x19, 0x11, 0x0E, 0x09, 0x01},
         {0x09, 0x01, 0x02, 0x25, 0x09, 'P', 'h', 'o'},
         {0x09, 0x01, 0x00, 0x26, 0x01, 0x00, 'A'},
         0, 0, nullptr, nullptr},
    };
    for (const Case &c : cases) {
        connected();
        // Opening the channel has already started the search, and the manager is waiting for the
        // result that the test now builds and passes in directly.
        ASSERT_EQ(avrcp_rig.avrcp->connections->search_state, AVRCP_SEARCH_RUNNING) << c.what;
        CmnListNode *results = nullptr;
        ASSERT_TRUE(cmnSdrCreateUuid16SdrData(&results, AVRCP_SERVICE_TARGET));
        ASSERT_TRUE(cmnSdrSetHandle(results, 0, 0x10006));
        const Bytes *attributes[] = {&c.protocols, &c.profiles, &features, &c.provider, &c.service};
        uint16_t n = 0;
        for (const Bytes *a : attributes) {
            // The second case has no service name and skips it. The index n moves on only for
            // attributes really added, so it stays in step with their position in the record. The
            // ID is read from the attribute's own bytes 1 and 2.
            if (a->size() < 3) continue;
            ASSERT_TRUE(cmnSdrAddAttribute(results, 0, static_cast<uint16_t>((*a)[1] << 8 | (*a)[2])));
            ASSERT_TRUE(cmnSdrSetAttributeBytes(results, 0, n++, a->data(), static_cast<uint16_t>(a->size())));
        }
        const size_t from = mark();
        BdAddr peer = avrcp_rig_addr(1);
        avrcpSearchResult(avrcp_rig.avrcp, results, &peer, CMN_SDC_RFC_SUCCESS, 0, 0);
        run();
        ASSERT_EQ(avrcp_rig_trace(from), (Trace{tag("app", AVRCP_REMOTE_FEATURES_IND)})) << c.what;
        auto *ind = last<AVRCP_REMOTE_FEATURES_IND_T>(avrcp_rig_app(), AVRCP_REMOTE_FEATURES_IND);
        // Only a target record was put into the results, so the controller's half stays empty.
        EXPECT_EQ(ind->controller.service_class, 0) << c.what;
        const AVRCP_RECORD_INFO_T &t = ind->target;
        EXPECT_EQ(t.service_class, AVRCP_SERVICE_TARGET) << c.what;
        EXPECT_EQ(t.features, 0x41) << c.what;
        EXPECT_EQ(t.avctp_version, c.avctp_version) << c.what;
        EXPECT_EQ(t.version, c.version) << c.what;
        for (auto [got, want] : {std::pair{t.provider_name, c.provider_name}, {t.service_name, c.service_name}}) {
            if (want == nullptr) {
                EXPECT_EQ(got, nullptr) << c.what;
            } else {
                ASSERT_NE(got, nullptr) << c.what;
                EXPECT_STREQ(got, want) << c.what;
            }
        }
        // connected() needs a rig without a record or a channel, so each case ends by replacing
        // it. Ending with SetUp() also leaves a running rig for the TearDown() that the framework
        // calls after the test.
        TearDown();
        SetUp();
    }
}

// The first half sends a command without any channel, the second takes the listen down again.
TEST_F(AvrcpManager, frames_for_no_channel_are_freed_and_deactivation_waits_for_the_cancelled_listen) {
    ready();
    size_t from = mark();
    command(1, AVRCP_CTYPE_CONTROL, {0x7C, 0x44, 0x00});
    // Neither a data request nor an answer to the application: without a connection the command
    // ends inside the manager.
    EXPECT_EQ(avrcp_rig_trace(from), Trace{});
    auto *deactivate = static_cast<AVRCP_DEACTIVATE_REQ_T *>(sched_zalloc(sizeof(AVRCP_DEACTIVATE_REQ_T)));
    deactivate->type = AVRCP_DEACTIVATE_REQ;
    post(deactivate);
    // No confirm for the application yet: the deactivation is reported only after the connection
    // manager has answered the cancel.
    ASSERT_EQ(avrcp_rig_trace(from), (Trace{tag("cm", CM_L2CA_CANCEL_CONNECT_ACCEPT_REQ)}));
    // The cancel is answered with a failure, as there was no such channel to cancel. For the
    // deactivation the listen is gone either way, and the application still gets result 0.
    avrcp_rig_cancel_accept_cfm(CM_RESULT_NO_SUCH_CHANNEL);
    run();
    ASSERT_EQ(avrcp_rig_trace(from + 1), (Trace{tag("app", AVRCP_DEACTIVATE_CFM)}));
    EXPECT_EQ(last<AVRCP_RESULT_CFM_T>(avrcp_rig_app(), AVRCP_DEACTIVATE_CFM)->result, 0);
}

}  // namespace
