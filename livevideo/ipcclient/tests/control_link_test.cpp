// The control link against the box simulator: port scan, handshake,
// reconnects, data indices, commands up to Java, message expiry and a
// hostile box.
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "ClientContext.h"
#include "IpcTestSupport.h"
#include "TestLog.h"

using box_sim::ControlServer;
using ipc_test::Call;
using ipc_test::Eventually;

namespace {

// Each test here plays the box itself, mostly with a ControlServer on one of the scanned ports,
// and the fixture's client finds it by its own scan. The link runs beside the test, so a test
// waits on the box's counters or with Eventually before it compares the calls recorded for Java
// and for the native callbacks. LogTail is built ahead of the step whose lines it has to catch.
// Some checks read g_TuviloIPCServiceContext, the state the client shares with its threads.
class ControlLink : public ipc_test::Client {};

std::vector<uint8_t> Bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST_F(ControlLink, server_on_second_port_comes_up_once_with_both_reports) {
    // Nothing listens on 42767, so the scan has to move on to this port by itself.
    ControlServer box(43767);
    ASSERT_TRUE(box.Listening());
    ASSERT_TRUE(WaitConnected());
    // A round trip after the report: any second report would be in by now.
    box.SetDataIndex("com.velko.avm360_AVM", 7);
    EXPECT_EQ(7, getDataIndexByUniqueID("com.velko.avm360_AVM"));
    EXPECT_EQ(1, ConnReports(1));
    EXPECT_EQ(0, ConnReports(0));
    // The single entry is kind 0 with connected 1: the native callback got one report, as Java
    // did.
    EXPECT_EQ((std::vector<Call>{{0, 1, 0, 0}}), NativeCalls());
    EXPECT_EQ(1, box.Handshakes());
}

TEST_F(ControlLink, server_close_reports_down_once_then_reconnects) {
    ControlServer box(42767);
    ASSERT_TRUE(WaitConnected());
    box.CloseClient();
    // The count includes the handshake made before the close, so 2 means one reconnect.
    ASSERT_TRUE(box.WaitHandshakes(2));
    // The box counts a handshake before the report has reached Java, so the list is read only
    // after the second report is in.
    ASSERT_TRUE(Eventually([&] { return ConnReports(1) == 2; }));
    std::vector<Call> reports = JavaCallsOf(0);
    EXPECT_EQ((std::vector<Call>{{0, 1, 0, 0}, {0, 0, 0, 0}, {0, 1, 0, 0}}), reports);
    EXPECT_EQ(reports, NativeCalls());
}

// Rows: what the box on the first port does with the handshake.
TEST_F(ControlLink, refused_handshake_starts_over_from_the_first_port) {
    struct Row {
        ControlServer::Handshake answer;
        const char* log;
    };
    const Row rows[] = {
        {ControlServer::Handshake::kWrongCode, "say_hello recv TUVILO_IPC_MSG_HANDSHAKE_RSP"},
        {ControlServer::Handshake::kSilence, "say_hello recv MSG_CONNECT_HANDSHAKE_RSP 失败"},
    };
    // Both servers are locals of the loop body, so the ports are free again for the next row.
    for (const Row& row : rows) {
        LogTail log;
        ControlServer first(42767);
        first.SetHandshake(row.answer);
        // The client must have met the first box before the second one opens; otherwise the scan
        // could reach the second port while the first was still closed.
        ASSERT_TRUE(first.WaitConnections(1));
        ControlServer second(43767);
        // Four connections to the first port mean three new starts after a refusal. Had a refusal
        // sent the scan on to the next port, the second box would have counted a connection by
        // then.
        ASSERT_TRUE(first.WaitConnections(4));
        EXPECT_EQ(0, second.Connections());
        EXPECT_EQ(0, ConnReports(1));
        EXPECT_TRUE(log.Has(row.log));
    }
}

TEST_F(ControlLink, server_of_another_user_gets_no_handshake) {
    // The simulator runs in this process, so its sockets belong to getuid(); the property names a
    // different user as the one the box must have.
    ipc_test::WriteFile(ipc_test::Root() + "/data/property/persist.tuvilo.ipc.server_uid",
                        std::to_string(getuid() + 4321));
    LogTail log;
    ControlServer box(42767);
    // An empty message list proves nothing before the client has looked at the peer. The two log
    // lines hold the checks below back until that has happened.
    ASSERT_TRUE(Eventually([&] { return log.Has("not the box's"); }));
    ASSERT_TRUE(Eventually([&] { return log.Has("connect_to_server iTryTime:1"); }));
    EXPECT_TRUE(box.Messages().empty());
    EXPECT_EQ(0, box.Handshakes());
    EXPECT_EQ(0, ConnReports(1));
}

TEST_F(ControlLink, data_index_answers_fill_sixteen_entries_and_the_seventeenth_is_lost) {
    ControlServer box(42767);
    // IDs are numbered from 100 in the order they are asked for, so stream_0 gets 100 and
    // stream_15 gets 115.
    box.AutoNumber(100);
    ASSERT_TRUE(WaitConnected());
    for (int i = 0; i < 16; i++) {
        EXPECT_EQ(100 + i, getDataIndexByUniqueID(("stream_" + std::to_string(i)).c_str())) << i;
    }
    // The box's next number would be 116, but the sixteen entries are taken and the caller gets
    // -1.
    EXPECT_EQ(-1, getDataIndexByUniqueID("stream_16"));
    // The entries stay: an earlier ID is answered from the table.
    EXPECT_EQ(103, tuvilo_ipc_client_get_dataindex_by_uniqueid("stream_3"));
}

TEST_F(ControlLink, data_index_through_java) {
    ControlServer box(42767);
    box.SetDataIndex("com.velko.avm360_AVM", 5);
    ASSERT_TRUE(WaitConnected());
    jmethodID get = env->GetStaticMethodID(ipc, "getDataIndexByUniqueID", "(Ljava/lang/String;)I");
    jstring id = env->NewStringUTF("com.velko.avm360_AVM");
    jstring empty = env->NewStringUTF("");
    ASSERT_FALSE(env->ExceptionCheck());
    // An empty or null ID is answered with -1 and must not leave a Java exception behind.
    const std::pair<jstring, int> rows[] = {{id, 5}, {empty, -1}, {nullptr, -1}};
    for (const auto& [text, index] : rows) {
        EXPECT_EQ(index, env->CallStaticIntMethod(ipc, get, text));
        // Checked after each call, because most JNI functions may not be called while an exception
        // is pending.
        ASSERT_FALSE(env->ExceptionCheck());
    }
    env->DeleteLocalRef(id);
    env->DeleteLocalRef(empty);
}

TEST_F(ControlLink, answers_without_an_ended_id_or_with_a_negative_index_are_not_stored) {
    ControlServer box(42767);
    ASSERT_TRUE(WaitConnected());
    LogTail log;
    // All 512 bytes are 'x', so there is no zero at which the ID could end.
    box.SendDataIndexAnswer(std::vector<uint8_t>(512, 'x'), 3);
    box.SendDataIndexAnswer(Bytes("negative"), -4);
    // The good answer goes last on the same connection. Once its 9 comes back, the two before it
    // have been handled, and the log and the table can be checked without a further wait.
    box.SendDataIndexAnswer(Bytes("good"), 9);
    EXPECT_EQ(9, getDataIndexByUniqueID("good"));
    EXPECT_TRUE(log.Has("without an ended uniqueID refused"));
    EXPECT_TRUE(log.Has("negative DataIndex -4 refused"));
    // An index of -1 marks a free entry; neither the 3 nor the -4 may be found in the table.
    for (const DataIndexEntry& e : g_TuviloIPCServiceContext.dataIndex) {
        EXPECT_TRUE(e.DataIndex == -1 || e.DataIndex == 9);
    }
}

TEST_F(ControlLink, server_commands_reach_the_callback_and_java) {
    ControlServer box(42767);
    ASSERT_TRUE(WaitConnected());
    box.SendMessage(7, {});  // no payload: consumed, no callback
    box.SendCommand(9, -2, 5);  // negative index: refused
    // Sent after the two that give no call, so when this one reaches Java the others have already
    // been passed over.
    box.SendCommand(1, 2, 10);
    // The media start report of the new event may come in between.
    auto commands = [](std::vector<Call> calls) {
        std::vector<Call> out;
        for (const Call& c : calls) {
            // Kind 1 covers the box's own commands and the client's media reports alike; the bound
            // on the command number leaves the media reports out.
            if (c[0] == 1 && c[1] < 0x2000) out.push_back(c);
        }
        return out;
    };
    ASSERT_TRUE(Eventually([&] { return !commands(JavaCalls()).empty(); }));
    box.SendCommand(2, 3, 4);
    ASSERT_TRUE(Eventually([&] { return commands(JavaCalls()).size() == 2; }));
    EXPECT_EQ((std::vector<Call>{{1, 1, 2, 10}, {1, 2, 3, 4}}), commands(JavaCalls()));
    EXPECT_EQ(commands(JavaCalls()), commands(NativeCalls()));
}

TEST_F(ControlLink, queued_messages_expire_after_19999_ms) {
    ipc_test::DrivenClock clock;
    struct Row {
        int msg;
        int64_t age;
        bool sent;
    };
    const Row rows[] = {{0x3001, 19999, true}, {0x3002, 20000, false}};
    // Queued while no box listens; each row's message gets its age.
    ASSERT_EQ(0, tuvilo_ipc_send_msg(rows[1].msg, 1, 2, 3, "old"));
    clock.Advance(1);
    ASSERT_EQ(0, tuvilo_ipc_send_msg(rows[0].msg, 4, 5, 6, "young"));
    // The clock starts at 1000000, where "old" is queued; "young" follows at 1000001. The time is
    // now 1020000, which makes their ages 20000 and 19999 ms, one on each side of the limit.
    clock.Advance(19999);
    LogTail log;
    // Opened only after the ages are set, since a box listening earlier would have been sent both
    // messages while they were fresh.
    ControlServer box(42767);
    ASSERT_TRUE(box.WaitMessages(1));
    ASSERT_TRUE(Eventually([&] { return log.Has("write_msg_to_remote timeout msg!lost it"); }));
    // A later message that arrives as number two shows that the expired one was dropped and not
    // merely delayed.
    tuvilo_ipc_send_msg(0x3003, 0, 0, 0, nullptr);
    ASSERT_TRUE(box.WaitMessages(2));
    std::vector<box_sim::UserMessage> got = box.Messages();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(rows[0].msg, got[0].code);
    ASSERT_EQ(544u, got[0].payload.size());
    IpcUserMsg m;
    memcpy(&m, got[0].payload.data(), sizeof m);
    EXPECT_EQ(4, m.submsg);
    EXPECT_EQ(5, m.param1);
    EXPECT_EQ(6, m.param2);
    EXPECT_STREQ("young", m.string);
    EXPECT_EQ(0x3003, got[1].code);
}

TEST_F(ControlLink, queue_is_bounded_while_disconnected) {
    // The bound of 5000 ends the loop even if the queue never refuses. With no box listening,
    // nothing leaves the queue by being sent.
    int queued = 0;
    while (queued < 5000 && tuvilo_ipc_send_msg(0x3000, 0, 0, 0, "x") == 0) queued++;
    EXPECT_EQ(kMaxQueuedMessages, queued);
}

// Rows: bytes a hostile box sends once the link is up.
TEST_F(ControlLink, oversize_payload_is_refused_and_the_link_starts_again) {
    ControlServer box(42767);
    ASSERT_TRUE(WaitConnected());
    LogTail log;
    std::vector<uint8_t> oversize(8);
    // The header is the code and then the payload length. 545 is one more than the 544 bytes of a
    // full IpcUserMsg payload.
    int32_t header[2] = {0x3000, 545};
    memcpy(oversize.data(), header, sizeof header);
    // Growing the vector keeps the header in its first 8 bytes. All 545 payload bytes are really
    // sent, so the refusal comes from the length and not from missing data.
    oversize.resize(8 + 545, 0xAB);
    box.SendRaw(oversize);
    ASSERT_TRUE(box.WaitHandshakes(2));
    EXPECT_TRUE(log.Has("refused code:0x3000 length:545"));
    EXPECT_EQ(1, ConnReports(0));
    EXPECT_TRUE(JavaCallsOf(1).empty());
}

TEST_F(ControlLink, stop_returns_while_the_box_is_silent_mid_message) {
    ControlServer box(42767);
    ASSERT_TRUE(WaitConnected());
    box.SendRaw({0x05, 0x10, 0, 0});  // half a header, then silence
    ipc_timing().receive_wait_ms = 1100;
    // The stop runs on its own thread so that the wait for it can have a limit. A future from
    // std::async also waits in its destructor, so the stop is over before TearDown runs.
    auto stopped = std::async(std::launch::async, [] { tuvilo_ipc_client_uninit(); });
    EXPECT_EQ(std::future_status::ready, stopped.wait_for(std::chrono::seconds(60)));
    EXPECT_EQ(0, g_TuviloIPCServiceContext.inited);
}

TEST_F(ControlLink, version_and_java_entry_points) {
    jmethodID version = env->GetStaticMethodID(ipc, "getVersion", "()Ljava/lang/String;");
    auto text = static_cast<jstring>(env->CallStaticObjectMethod(ipc, version));
    ASSERT_FALSE(env->ExceptionCheck());
    const char* chars = env->GetStringUTFChars(text, nullptr);
    EXPECT_STREQ("1.1.1.0", chars);
    env->ReleaseStringUTFChars(text, chars);
    env->DeleteLocalRef(text);
    // The Java uninit answers 1 but leaves the client running: inited stays 1, and the sendMsg
    // below still gets through.
    EXPECT_EQ(1, env->CallStaticIntMethod(ipc, env->GetStaticMethodID(ipc, "uninit", "()I")));
    ASSERT_FALSE(env->ExceptionCheck());
    EXPECT_EQ(1, g_TuviloIPCServiceContext.inited);
    jmethodID send = env->GetStaticMethodID(ipc, "sendMsg", "(IIJJLjava/lang/String;)I");
    // Java gets 1 for a queued message where tuvilo_ipc_send_msg gives 0. The jlong braces matter
    // because variadic arguments are not converted to the 64-bit type the signature asks for.
    EXPECT_EQ(1, env->CallStaticIntMethod(ipc, send, 0x3005, 1, jlong{2}, jlong{3}, nullptr));
    ASSERT_FALSE(env->ExceptionCheck());
    ControlServer box(42767);
    ASSERT_TRUE(box.WaitMessages(1));
    EXPECT_EQ(0x3005, box.Messages()[0].code);
}

}  // namespace
