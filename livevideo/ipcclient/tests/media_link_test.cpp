// The media link, media events and shared-memory files against the box
// simulator's control and media servers.
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ClientContext.h"
#include "IpcTestSupport.h"
#include "TestLog.h"

using box_sim::ControlServer;
using box_sim::MediaServer;
using ipc_test::Call;
using ipc_test::Eventually;

namespace {

// Frames leave the client in two ways here: PutYUVFrame sends them over the media socket to a
// MediaServer, and the ShareMemoryPut functions write them into a file under the test root, where
// the first byte tells whether the slot is full. Commands from a ControlServer open and end media
// events, whose start and stop reports come back through Java. Tests of event times drive the
// clock by hand, and the NalUnits test calls the splitter without a client.
constexpr int kStart = TUVILO_IPC_CMD_MEDIA_START;
constexpr int kStop = TUVILO_IPC_CMD_MEDIA_STOP;

class MediaLink : public ipc_test::Client {
protected:
    static bool MediaUp() { return g_TuviloIPCServiceContext.mediaSocket.connected != 0; }
    // The media reports Java got: {cmd, index, time}.
    std::vector<std::array<int64_t, 3>> Reports() {
        std::vector<std::array<int64_t, 3>> out;
        for (const Call& c : JavaCallsOf(1)) {
            // Java gets the box's own commands, such as 2, 3 and 4, by the same kind of call; the
            // bound drops them and keeps the start and stop reports.
            if (c[1] >= kStart) out.push_back({c[1], c[2], c[3]});
        }
        return out;
    }
    std::string ShmPath(int index) { return ipc_test::Root() + "/sdcard/.tuvilo_shm_" + std::to_string(index); }
};

std::vector<uint8_t> Pattern(size_t n) {
    std::vector<uint8_t> bytes(n);
    // i * 7 alone repeats every 256 bytes, which would hide a piece lost or moved by a multiple of
    // that. The second term breaks the repeat: byte 0 is 0, while byte 4096 is 0 + 1 = 1.
    for (size_t i = 0; i < n; i++) bytes[i] = static_cast<uint8_t>(i * 7 + i / 4093);
    return bytes;
}

TEST_F(MediaLink, yuv_frame_arrives_whole_with_its_header) {
    MediaServer box(32767);
    ASSERT_TRUE(Eventually(MediaUp));
    std::vector<uint8_t> frame = Pattern(768 * 1280 * 3 / 2);
    EXPECT_EQ(0, PutYUVFrame(3, 21, 768, 1280, frame.data(), static_cast<int>(frame.size()), 0));
    ASSERT_TRUE(box.WaitFrames(1));
    box_sim::MediaFrame got = box.Frames()[0];
    EXPECT_EQ((std::array<int32_t, 5>{3, 21, 768, 1280, 1474560}),
              (std::array<int32_t, 5>{got.dataIndex, got.fmt, got.width, got.height, got.size}));
    EXPECT_TRUE(got.bytes == frame);
}

TEST_F(MediaLink, java_frames_are_checked_against_their_size) {
    MediaServer box(33767);
    ASSERT_TRUE(Eventually(MediaUp));
    jmethodID put = env->GetStaticMethodID(ipc, "PutYUVFrame", "(IIII[BI)I");
    std::vector<uint8_t> frame = Pattern(64 * 32 * 3 / 2);
    struct Row {
        int w, h;
        size_t arrayLength;
        int result;
    };
    // 64x32 needs 64 * 32 * 3 / 2 = 3072 bytes, just what the array holds. One byte less, a width
    // of 0, or 64x33 with its 3168 bytes gives -2.
    const Row rows[] = {
        {64, 32, frame.size(), 0},
        {64, 32, frame.size() - 1, -2},  // one byte short of w*h*3/2
        {0, 32, frame.size(), -2},
        {64, 33, frame.size(), -2},
    };
    for (const Row& row : rows) {
        jbyteArray array = env->NewByteArray(static_cast<jsize>(row.arrayLength));
        ASSERT_FALSE(env->ExceptionCheck());
        env->SetByteArrayRegion(array, 0, static_cast<jsize>(row.arrayLength), reinterpret_cast<jbyte*>(frame.data()));
        EXPECT_EQ(row.result, env->CallStaticIntMethod(ipc, put, 6, 17, row.w, row.h, array,
                                                       static_cast<jint>(row.arrayLength)))
            << row.w << "x" << row.h << " in " << row.arrayLength;
        ASSERT_FALSE(env->ExceptionCheck());
        // Freed in each round, as local references would otherwise pile up until the native code
        // returns to Java.
        env->DeleteLocalRef(array);
    }
    ASSERT_TRUE(box.WaitFrames(1));
    // Of the four rows only the first was accepted, so one frame is all the box may have.
    EXPECT_EQ(1u, box.FrameCount());
    EXPECT_TRUE(box.Frames()[0].bytes == frame);
    EXPECT_EQ(6, box.Frames()[0].dataIndex);
}

TEST_F(MediaLink, frames_without_a_link_are_failures_and_a_lost_link_comes_back) {
    std::vector<uint8_t> frame = Pattern(32 * 32 * 3 / 2);
    const int size = static_cast<int>(frame.size());
    // A valid frame with no link up gives -3; it is not kept for later.
    EXPECT_EQ(-3, PutYUVFrame(1, 0, 32, 32, frame.data(), size, 1));
    // There is no link here either, yet null data gives -2: the arguments are checked before the
    // link.
    EXPECT_EQ(-2, PutYUVFrame(1, 0, 32, 32, nullptr, size, 1));
    MediaServer box(32767);
    ASSERT_TRUE(Eventually(MediaUp));
    ASSERT_EQ(0, PutYUVFrame(1, 0, 32, 32, frame.data(), size, 1));
    ASSERT_TRUE(box.WaitFrames(1));
    box.CloseClient();
    // The first sends after the close may still land in the socket's buffer.
    ASSERT_TRUE(Eventually([&] { return PutYUVFrame(1, 0, 32, 32, frame.data(), size, 1) == -4; }));
    // The send that gave -4 has also marked the link as down.
    EXPECT_FALSE(MediaUp());
    ASSERT_TRUE(box.WaitConnections(2));
    ASSERT_TRUE(Eventually(MediaUp));
    // It is not known how many frames got through around the close, so the count is taken afresh,
    // and index 2 tells the new frame from the earlier ones.
    size_t before = box.FrameCount();
    ASSERT_EQ(0, PutYUVFrame(2, 0, 32, 32, frame.data(), size, 1));
    ASSERT_TRUE(box.WaitFrames(before + 1));
    EXPECT_EQ(2, box.Frames().back().dataIndex);
}

TEST_F(MediaLink, media_server_of_another_user_gets_no_frames) {
    ipc_test::WriteFile(ipc_test::Root() + "/data/property/persist.tuvilo.ipc.server_uid",
                        std::to_string(getuid() + 4321));
    MediaServer box(32767);
    // A second connection means the client has already dropped the first, so the peer check has
    // run by the time the frame is offered.
    ASSERT_TRUE(box.WaitConnections(2));
    std::vector<uint8_t> frame = Pattern(16 * 16 * 3 / 2);
    EXPECT_EQ(-3, PutYUVFrame(1, 0, 16, 16, frame.data(), static_cast<int>(frame.size()), 1));
    EXPECT_FALSE(MediaUp());
    EXPECT_EQ(0u, box.FrameCount());
}

TEST_F(MediaLink, start_live_twice_is_one_event_and_stop_live_reports_the_stop) {
    ControlServer box(42767);
    ASSERT_TRUE(WaitConnected());
    box.SendCommand(3, 5, 0);
    box.SendCommand(3, 5, 0);
    // Three calls are the two commands, which are both passed on, and one start report.
    ASSERT_TRUE(Eventually([&] { return JavaCallsOf(1).size() == 3; }));
    box.SendCommand(4, 5, 0);
    ASSERT_TRUE(Eventually([&] { return Reports().size() == 2; }));
    // A start report carries -1 as its time and a stop report 0. A second start for the repeated
    // command would show up here.
    EXPECT_EQ((std::vector<std::array<int64_t, 3>>{{kStart, 5, -1}, {kStop, 5, 0}}), Reports());
    // The client's own thread works on these lists as well, so even a count is read under their
    // mutex.
    velmora_mx_lock(g_TuviloIPCServiceContext.media.mutex);
    EXPECT_EQ(0, velmora_list_count(g_TuviloIPCServiceContext.media.lists[5]));
    velmora_mx_unlock(g_TuviloIPCServiceContext.media.mutex);
}

TEST_F(MediaLink, keep_alive_holds_the_stream_two_seconds_past_its_time) {
    ipc_test::DrivenClock clock;
    ControlServer box(42767);
    ASSERT_TRUE(WaitConnected());
    // Index 1 is asked for 5 s, so its stop is due 5000 + 2000 = 7000 ms after the start. The
    // clock stands still until Advance is called.
    box.SendCommand(2, 1, 5);
    ASSERT_TRUE(Eventually([&] { return Reports().size() == 1; }));
    clock.Advance(6999);
    // Starts on other lists show that ticks ran at this time: a stop due
    // then would come before the second of them.
    box.SendCommand(2, 2, 100);
    ASSERT_TRUE(Eventually([&] { return Reports().size() == 2; }));
    box.SendCommand(2, 3, 100);
    // With >= a wrong early stop ends the wait at once and is then shown by the comparison, where
    // == could miss it and run into the timeout.
    ASSERT_TRUE(Eventually([&] { return Reports().size() >= 3; }));
    EXPECT_EQ((std::vector<std::array<int64_t, 3>>{{kStart, 1, -1}, {kStart, 2, -1}, {kStart, 3, -1}}), Reports());
    // This makes it 6999 + 1 = 7000 ms, the first moment at which the stop may come. Indices 2 and
    // 3 have 100 s and stay live.
    clock.Advance(1);
    ASSERT_TRUE(Eventually([&] { return Reports().size() == 4; }));
    EXPECT_EQ((std::array<int64_t, 3>{kStop, 1, 0}), Reports().back());
}

TEST_F(MediaLink, indices_sixteen_apart_share_a_list_and_stop_without_live_expires) {
    ipc_test::DrivenClock clock;
    ControlServer box(42767);
    ASSERT_TRUE(WaitConnected());
    // A stop without a live event is an event of its own, for its duration.
    box.SendCommand(4, 3, 2);
    // 19 and 3 leave the same remainder by 16, so this event goes into the list that already holds
    // the one for index 3.
    box.SendCommand(4, 19, 2);
    // Two of the calls are the commands themselves; the third is the stop report of the first
    // event.
    ASSERT_TRUE(Eventually([&] { return JavaCallsOf(1).size() >= 3; }));
    // Exactly the 2 s asked for: a stop event gets no extra two seconds as a keep-alive does.
    clock.Advance(2000);
    ASSERT_TRUE(Eventually([&] { return Reports().size() == 2; }));
    auto reports = Reports();
    EXPECT_EQ(kStop, reports[1][0]);
    EXPECT_EQ(19, reports[1][1]);
}

// The result is the offset at which the first unit ends, counted from the start of the data, so
// bytes ahead of the first start code are included.
struct NalRow {
    std::vector<uint8_t> data;
    int result;
};

TEST(NalUnits, first_unit_ends_at_the_next_start_code) {
    // In the first row the next start code has four bytes and begins at offset 7; its leading zero
    // belongs to the next unit, or the result would be 8. With no second code the unit runs to the
    // end of the data, and with no code at all the result is 0.
    const NalRow rows[] = {
        {{0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3}, 7},
        {{0, 0, 1, 0x65, 9, 9, 9}, 7},
        {{0, 0, 1, 0x65, 9, 0, 0, 1, 0x41, 5}, 5},
        {{9, 9, 0, 0, 1, 0x65, 1, 2, 3}, 9},
        {{1, 2, 3, 4, 5, 6, 7, 8}, 0},
        {{0, 0, 1}, 3},  // a bare start code is a unit of its own
        {{0, 0}, 0},
    };
    for (const NalRow& row : rows) {
        // Exactly sized copies: a read past the end shows under ASan.
        std::unique_ptr<char[]> copy(new char[row.data.size()]);
        memcpy(copy.get(), row.data.data(), row.data.size());
        // Set to -1 so that the checks below show both being written, even where the result is 0.
        int start = -1, end = -1;
        EXPECT_EQ(row.result, find_nal_units(copy.get(), static_cast<int>(row.data.size()), &start, &end))
            << ::testing::PrintToString(row.data);
        EXPECT_EQ(0, start);
        EXPECT_EQ(row.result, end);
    }
    // Null data returns 0 before start is touched, so it keeps its 7.
    int start = 7, end = 7;
    EXPECT_EQ(0, find_nal_units(nullptr, 5, &start, &end));
    EXPECT_EQ(7, start);
}

TEST_F(MediaLink, h264_pieces_keep_their_start_codes_and_a_full_slot_drops_them) {
    // Three units of 7, 6 and 6 bytes; the first two have four-byte start codes and the last a
    // three-byte one.
    const std::vector<uint8_t> stream = {0, 0, 0, 1, 0x67, 0x42, 0x11, 0, 0, 0, 1, 0x68, 0xCE, 0, 0, 1, 0x65, 0x88, 0x84};
    const std::vector<std::vector<uint8_t>> pieces = {
        {0, 0, 0, 1, 0x67, 0x42, 0x11}, {0, 0, 0, 1, 0x68, 0xCE}, {0, 0, 1, 0x65, 0x88, 0x84}};
    const char* data = reinterpret_cast<const char*>(stream.data());
    // The reader never empties the slot: only the first piece is in.
    EXPECT_EQ(-1, ShareMemoryPutH264Frame(4, 100, data, static_cast<int>(stream.size())));
    std::string file = ipc_test::ReadFile(ShmPath(4));
    ASSERT_EQ(static_cast<size_t>(SHM_MEDIA_FILE_SIZE), file.size());
    // The int fields begin at byte 1, after the flag, and so are not aligned; they are copied out
    // and not read through a pointer.
    auto field = [&](int at) {
        int32_t v;
        memcpy(&v, file.data() + at, 4);
        return v;
    };
    EXPECT_EQ(1, file[0]);
    // The fields are index, format, width, height and length. H.264 has 0 for both sizes, and the
    // data starts at 1 + 5 * 4 = 21.
    EXPECT_EQ((std::array<int32_t, 5>{4, 100, 0, 0, 7}), (std::array<int32_t, 5>{field(1), field(5), field(9), field(13), field(17)}));
    EXPECT_EQ(std::string(pieces[0].begin(), pieces[0].end()), file.substr(21, 7));
    // The rest, each time the box has emptied the slot: the next piece,
    // with its own start code, takes it.
    ShmItem* item = get_shm_item_by_name_sufixx(4);
    ASSERT_NE(nullptr, item);
    unsigned char* base = item->file->base;
    int offset = 7;
    for (size_t i = 1; i < pieces.size(); i++) {
        // Plays the box through the client's own mapping: a 0 in the first byte marks the slot as
        // taken out and free for the next piece.
        __atomic_store_n(base, static_cast<unsigned char>(0), __ATOMIC_RELEASE);
        int result = ShareMemoryPutH264Frame(4, 100, data + offset, static_cast<int>(stream.size()) - offset);
        // From offset 7 the second piece goes in and the third meets a full slot, hence -1. From
        // offset 13 only the last piece is left, and the result is 0.
        EXPECT_EQ(i + 1 == pieces.size() ? 0 : -1, result) << i;
        int32_t length;
        memcpy(&length, base + 17, 4);
        EXPECT_EQ(std::string(pieces[i].begin(), pieces[i].end()),
                  std::string(reinterpret_cast<char*>(base) + 21, static_cast<size_t>(length)))
            << i;
        offset += static_cast<int>(pieces[i].size());
    }
}

TEST_F(MediaLink, yuv_into_the_shared_file_follows_the_media_flow) {
    ControlServer box(42767);
    ASSERT_TRUE(WaitConnected());
    std::vector<uint8_t> frame = Pattern(40 * 20 * 3 / 2);
    char* data = reinterpret_cast<char*>(frame.data());
    const int size = static_cast<int>(frame.size());
    // Flow 0: the frame source only, which has no region for the index
    // here: a failure, and no file.
    EXPECT_EQ(-1, ShareMemoryPutYUVFrame(2, 17, 40, 20, data, size, 1));
    EXPECT_FALSE(std::filesystem::exists(ShmPath(2)));
    std::vector<uint8_t> flow(8, 0);
    flow[0] = MEDIA_DATA_FLOW_TO_IPC_SERVER;
    box.SendMessage(TUVILO_IPC_MSG_USE_OWN_SHM, flow);
    // The message is handled on another thread; a put made before the switch would still follow
    // flow 0 and fail.
    ASSERT_TRUE(Eventually([] { return g_TuviloIPCServiceContext.mediaFlow == 1; }));
    EXPECT_EQ(0, ShareMemoryPutYUVFrame(2, 17, 40, 20, data, size, 1));
    std::string file = ipc_test::ReadFile(ShmPath(2));
    // The flag and five ints, then 40 * 20 * 3 / 2 = 1200 bytes: at least 1221. Stops the test
    // before the copies below could read past a short file.
    ASSERT_GE(file.size(), 21u + size);
    int32_t fields[5];
    memcpy(fields, file.data() + 1, sizeof fields);
    EXPECT_EQ(1, file[0]);
    EXPECT_EQ((std::array<int32_t, 5>{2, 17, 40, 20, size}), (std::array<int32_t, 5>{fields[0], fields[1], fields[2], fields[3], fields[4]}));
    EXPECT_EQ(std::string(data, size), file.substr(21, size));
    // The box has not taken it: the next frame is dropped and says so.
    EXPECT_EQ(-1, ShareMemoryPutYUVFrame(2, 17, 40, 20, data, size, 1));
    EXPECT_EQ(-1, ShareMemoryPutYUVFrame(-1, 17, 40, 20, data, size, 1));
    // Stopping the client removes its shared file, so the stop is made here and not left to
    // TearDown.
    tuvilo_ipc_client_uninit();
    EXPECT_FALSE(std::filesystem::exists(ShmPath(2)));
}

}  // namespace
