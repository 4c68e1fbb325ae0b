// The client's runtime without a Java VM: lists, mutexes, the socket
// object's results, the configuration switches and the log file.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "IpcTiming.h"
#include "TestLog.h"
#include "tuvilo_ipc_client.h"

namespace {

// Before main, while the process has one thread.
struct Root {
    // Carries the process ID, so that two runs at the same time do not share or delete each
    // other's folder.
    std::string path;
    Root() {
        path = std::filesystem::temp_directory_path() / ("ipc_runtime_test_" + std::to_string(getpid()));
        std::filesystem::create_directories(path + "/sdcard");
        setenv("HEADUNIT_ROOT", path.c_str(), 1);
    }
    ~Root() { std::filesystem::remove_all(path); }
} g_root;

std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(VelmoraList, get_walks_from_the_cursor_or_the_head) {
    velmora_list* list = velmora_list_new();
    int values[4] = {10, 11, 12, 13};
    // The list keeps the addresses and not copies; the values must outlive it, and deleting the
    // list must leave them alone.
    for (int& v : values) ASSERT_EQ(0, velmora_list_add(list, &v));
    // The order asks for entries ahead of the last one read (0, 1, 2), behind it (2 to 1, 3 to 0)
    // and beyond a gap (1 to 3), so a cursor left at the wrong entry would show.
    for (int i : {0, 1, 2, 1, 3, 0}) EXPECT_EQ(&values[i], velmora_list_get(list, i)) << i;
    EXPECT_EQ(nullptr, velmora_list_get(list, 4));
    EXPECT_EQ(nullptr, velmora_list_get(list, -1));
    EXPECT_EQ(2, velmora_list_find(list, &values[2]));
    velmora_list_del(list);
}

TEST(VelmoraList, removing_the_last_moves_the_tail_and_the_only_one_resets) {
    velmora_list* list = velmora_list_new();
    int a = 1, b = 2, c = 3;
    velmora_list_add(list, &a);
    velmora_list_add(list, &b);
    EXPECT_EQ(0, velmora_list_rem(list, 1));
    // The tail must move back to the first entry; if it still pointed at the removed one, the next
    // add would hang its entry on freed or detached memory.
    EXPECT_EQ(&a, list->tail->data);
    velmora_list_add(list, &c);  // appended after the moved tail
    EXPECT_EQ(&c, velmora_list_get(list, 1));
    EXPECT_EQ(0, velmora_list_del_item(list, &a));
    // By now c is the only entry, so this removal has to clear head, tail and cursor together.
    EXPECT_EQ(0, velmora_list_rem(list, 0));
    EXPECT_EQ(nullptr, list->head);
    EXPECT_EQ(nullptr, list->tail);
    EXPECT_EQ(-1, list->cursor_index);
    EXPECT_EQ(-1, velmora_list_rem(list, 0));
    // An emptied list can be used again: the first add sets up head and tail anew.
    EXPECT_EQ(0, velmora_list_add(list, &b));
    EXPECT_EQ(&b, velmora_list_get(list, 0));
    velmora_list_del(list);
}

TEST(VelmoraMutex, owner_holds_twice_and_others_cannot_release) {
    velmora_mx* mx = velmora_mx_new();
    ASSERT_EQ(1, velmora_mx_lock(mx));
    ASSERT_EQ(1, velmora_mx_lock(mx));
    // Two locks need two unlocks; after this one the mutex is still held once.
    velmora_mx_unlock(mx);
    int otherTry = -1, otherUnlock = -1;
    std::thread([&] {
        // The unlock comes before the try-lock on purpose: had it released the owner's hold, the
        // try-lock would succeed and give 1.
        otherUnlock = velmora_mx_unlock(mx);
        otherTry = velmora_mx_try_lock(mx);
    }).join();
    EXPECT_EQ(0, otherUnlock);
    EXPECT_EQ(0, otherTry);
    velmora_mx_unlock(mx);
    std::thread([&] {
        otherTry = velmora_mx_try_lock(mx);
        // Released on the thread that took it, since no other thread can do so.
        velmora_mx_unlock(mx);
    }).join();
    EXPECT_EQ(1, otherTry);
    velmora_mx_del(mx);
}

TEST(VelmoraThread, run_waits_for_the_start_and_delete_joins) {
    velmora_thread* t = velmora_thread_new();
    // Static, because the thread body must be a lambda without captures to become a plain function
    // pointer, and such a lambda cannot use a local of the test.
    static std::atomic<int> ran{0};
    ASSERT_EQ(0, velmora_thread_run(t, [](void*) -> void* {
        ran = 1;
        return nullptr;
    }, nullptr));
    EXPECT_NE(0, velmora_thread_status(t));
    velmora_thread_del(t);
    // Read after velmora_thread_del, which has joined the thread; before that the body might not
    // have run yet.
    EXPECT_EQ(1, ran);
    EXPECT_EQ(1, velmora_thread_run(nullptr, nullptr, nullptr));
}

class KxSocket : public ::testing::Test {
protected:
    void SetUp() override {
        // Keeps the receive that is meant to time out short.
        ipc_timing().receive_wait_ms = 20;
        listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The port in addr is 0, so the system picks a free one, which getsockname reads back
        // below.
        ASSERT_EQ(0, bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr));
        ASSERT_EQ(0, listen(listener, 1));
        socklen_t n = sizeof addr;
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &n);
        port = ntohs(addr.sin_port);
        sk = kx_sk_new(1);
        ASSERT_NE(nullptr, sk);
        // Connect and accept can follow each other on one thread, because the kernel completes the
        // connection for a listening socket before accept is called.
        ASSERT_EQ(0, kx_sk_connect(sk, "127.0.0.1", port));
        peer = accept(listener, nullptr, nullptr);
    }
    void TearDown() override {
        kx_sk_del(sk);
        // Tests that close the peer themselves set it to -1, so that no descriptor is closed
        // twice.
        if (peer >= 0) close(peer);
        close(listener);
    }
    int listener = -1, port = 0, peer = -1;
    kx_sk* sk = nullptr;
};

TEST_F(KxSocket, receive_results_follow_the_peer) {
    char buffer[8];
    int got = -1;
    EXPECT_EQ(KX_SK_TIMEOUT, kx_sk_receive(sk, buffer, 8, 0, &got));
    EXPECT_EQ(0, got);
    // Offset 8 in a buffer of 8 leaves no room for a single byte.
    EXPECT_EQ(KX_SK_BAD_OFFSET, kx_sk_receive(sk, buffer, 8, 8, &got));
    ASSERT_EQ(3, write(peer, "abc", 3));
    // Returns with the 3 bytes that are there, though 6 would fit after offset 2. The count covers
    // the new bytes only, not the offset.
    EXPECT_EQ(KX_SK_OK, kx_sk_receive(sk, buffer, 8, 2, &got));
    EXPECT_EQ(3, got);
    EXPECT_EQ(0, memcmp(buffer + 2, "abc", 3));
    close(peer);
    peer = -1;
    EXPECT_EQ(KX_SK_PEER_GONE, kx_sk_receive(sk, buffer, 8, 0, &got));
}

TEST_F(KxSocket, send_to_a_gone_peer_fails_without_a_signal) {
    close(peer);
    peer = -1;
    std::vector<char> data(1 << 16, 'x');
    int r = 0;
    // The first sends can succeed, as the kernel takes the bytes before it learns that the peer
    // has gone. The loop stops at the first error, or after 100 sends of 64 KiB.
    for (int i = 0; i < 100 && r == 0; i++) r = kx_sk_send(sk, data.data(), static_cast<int>(data.size()));
    EXPECT_EQ(KX_SK_PEER_GONE, r);  // reached only when SIGPIPE did not end the process
}

TEST_F(KxSocket, closed_object_has_no_descriptor) {
    // The object outlives its descriptor: later calls on it answer with KX_SK_NONE or -1, and
    // TearDown still deletes it.
    EXPECT_EQ(-1, kx_sk_close(sk));
    EXPECT_EQ(-1, kx_sk_get_handle(sk));
    EXPECT_EQ(KX_SK_NONE, kx_sk_send(sk, "x", 1));
    int got;
    char b[4];
    EXPECT_EQ(KX_SK_NONE, kx_sk_receive(sk, b, 4, 0, &got));
    EXPECT_EQ(nullptr, kx_sk_new(3));
}

// Declared in this order: the file is read once per process.
TEST(Config, no_file_leaves_the_switches_off) {
    print_func_init(nullptr);
    EXPECT_EQ(0, ipc_client_write_yuv);
    EXPECT_EQ(0, ipc_client_write_h264);
    EXPECT_EQ(0, ipc_server_write_yuv);
}

TEST(Config, tokens_set_the_switches_they_name) {
    // The temporary stream closes the file at the end of the statement, so the text is complete
    // before it is read. Junk is passed over, a name without a value leaves its switch at 0, and
    // the 12 is found even with other text before the name.
    std::ofstream(g_root.path + "/sdcard/tuvilo_ipc.cfg") << "ipc_client_write_yuv=1;junk;ipc_server_write_yuv=;"
                                                             "x ipc_client_write_h264=12";
    print_func_init(nullptr);
    EXPECT_EQ(1, ipc_client_write_yuv);
    EXPECT_EQ(12, ipc_client_write_h264);
    EXPECT_EQ(0, ipc_server_write_yuv);
    // The switches are globals of the process and would stay on for the tests that follow.
    ipc_client_write_yuv = ipc_client_write_h264 = 0;
}

TEST(Logger, file_gets_lines_only_while_it_exists) {
    const std::string file = g_root.path + "/sdcard/tuvilo_ipc_c.log";
    print_func_init("/sdcard/tuvilo_ipc_c.log");
    LogTail log;
    // The logger does not create the file: the line reaches the log but leaves nothing on disk.
    print_func_line(4, "before the file %d", 1);
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_TRUE(log.Has("before the file 1"));
    std::ofstream(file).close();
    print_func_line(4, "into the file %d", 2);
    EXPECT_NE(std::string::npos, Read(file).find("]  into the file 2\n"));
    std::filesystem::remove(file);
    print_func_line(4, "after the file %d", 3);
    EXPECT_FALSE(std::filesystem::exists(file));
    // A link planted in its place is not followed: the file it names stays as it was.
    const std::string victim = g_root.path + "/victim";
    std::ofstream(victim) << "kept";
    std::filesystem::create_symlink(victim, file);
    print_func_line(4, "through a link %d", 4);
    EXPECT_EQ("kept", Read(victim));
    std::filesystem::remove(file);
    // Lines from many threads arrive whole.
    std::ofstream(file).close();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        // t is captured by value, since the loop changes it while the threads run.
        threads.emplace_back([t] {
            for (int i = 0; i < 200; i++) print_func_line(3, "thread %d line %03d end", t, i);
        });
    }
    for (auto& th : threads) th.join();
    std::istringstream lines(Read(file));
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        // Two lines run together would lower the count, and a line cut short would lack its end; 4
        // threads with 200 lines each make 800.
        EXPECT_NE(std::string::npos, line.find(" end")) << line;
        count++;
    }
    EXPECT_EQ(800, count);
}

TEST(Clock, wall_clock_in_milliseconds) {
    int64_t a = GetCurSysTime();
    // This many milliseconds after 1970 falls in September 2020. A clock that counted seconds
    // would give a value about a thousand times smaller.
    EXPECT_GT(a, 1'600'000'000'000LL);
    ipc_timing().clock = [] { return int64_t{42}; };
    EXPECT_EQ(42, GetCurSysTime());
    // Null puts the system clock back; without it the rest of the process would stay at 42.
    ipc_timing().clock = nullptr;
}

}  // namespace
