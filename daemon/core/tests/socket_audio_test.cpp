// Control, data and box sockets as the head-unit application sees them.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "socket_fixture_test.h"

namespace {

constexpr const char *kControl = "/dev/socket/kvt_control";
constexpr const char *kData = "/dev/socket/kvt_data";
constexpr const char *kSpp = "/dev/socket/kvt_spp";
constexpr const char *kQy = "/dev/socket/qy_bt_socket";

bool exists(const std::string &p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0;
}

// Returns 0 for a missing path and for a file that is not a socket, so one comparison with 0666
// checks existence, type and permissions. The mask keeps the set-id and sticky bits, which must be
// clear too.
mode_t socket_mode(const std::string &p) {
    struct stat st;
    if (stat(p.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) {
        return 0;
    }
    return st.st_mode & 07777;
}

}  // namespace

TEST_F(SocketsTest, sink_operations_send_format_lines_byte_for_byte) {
    struct Step {
        const char *what;
        uint8_t muted;
        std::function<int()> call;
        int result;
        std::string line;
    };
    // The steps build on each other, since play repeats the format of the latest open. A line is
    // four letters, three numbers of eight hex digits and a newline, 4 + 24 + 1 = 29 bytes; 44100
    // becomes 0000ac44. Pause and stop return 1 without sending. While muted, open still sends and
    // sets the format but play stays silent, so the last play carries 48000 (0000bb80).
    const Step steps[] = {
        {"open 44100/2/16", 0, [] { return socket_sink_open(44100, 2, 16); }, 29, "open0000ac440000000200000010\n"},
        {"play", 0, [] { return socket_sink_play(); }, 29, "play0000ac440000000200000010\n"},
        {"pause", 0, [] { return socket_sink_pause(); }, 1, ""},
        {"stop", 0, [] { return socket_sink_stop(); }, 1, ""},
        {"muted open", 1, [] { return socket_sink_open(48000, 1, 24); }, 29, "open0000bb800000000100000018\n"},
        {"muted play", 1, [] { return socket_sink_play(); }, 1, ""},
        {"unmuted play", 0, [] { return socket_sink_play(); }, 29, "play0000bb800000000100000018\n"},
    };
    int fd = connect_and_wait(g_control_server, kControl);
    for (const Step &step : steps) {
        SCOPED_TRACE(step.what);
        a2dp_mute_state = step.muted;
        EXPECT_EQ(step.call(), step.result);
        if (step.line.empty()) {
            // A step that sends nothing still has to be watched for a while, or a stray line would
            // be blamed on the next step.
            EXPECT_TRUE(stays_quiet(fd, 50ms));
        } else {
            EXPECT_EQ(read_bytes(fd, step.line.size()), step.line);
        }
    }
    close(fd);
}

TEST_F(SocketsTest, writes_without_client_fail) {
    EXPECT_EQ(trelk_socket_control_write("x", 1), -1);
    EXPECT_EQ(trelk_socket_data_write("x", 1), -1);
    EXPECT_EQ(socket_sink_open(44100, 2, 16), -1);
}

TEST_F(SocketsTest, second_data_client_replaces_the_first) {
    int first = connect_and_wait(g_data_server, kData);
    int second = connect_and_wait(g_data_server, kData);
    // End of file on the first client shows that its connection was really closed, not just left
    // idle beside the new one.
    EXPECT_TRUE(sees_eof(first));
    EXPECT_EQ(trelk_socket_data_write("pcm!", 4), 4);
    EXPECT_EQ(read_bytes(second, 4), "pcm!");
    close(first);
    close(second);
}

TEST_F(SocketsTest, closed_data_client_is_dropped_on_broken_pipe) {
    int fd = connect_and_wait(g_data_server, kData);
    close(fd);
    // The write is what discovers the lost client. It must report -1 and leave the process alive,
    // although writing to a closed socket raises SIGPIPE by default.
    EXPECT_EQ(trelk_socket_data_write("pcm", 3), -1);
    std::lock_guard<std::mutex> guard(g_data_server.lock);
    EXPECT_EQ(g_data_server.client_fd, -1);
}

// Signals land on the writer while the client reads slowly, so the kernel
// returns short sends; every byte must still arrive, in order.
TEST_F(SocketsTest, megabyte_of_pcm_arrives_complete_and_in_order_despite_short_sends) {
    struct sigaction sa = {};
    // The handler does nothing, but it has to exist: SIGUSR1 would otherwise end the test program.
    sa.sa_handler = [](int) {};
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: an interrupted send returns what it sent
    struct sigaction old_sa;
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old_sa), 0);

    std::string pcm(1 << 20, '\0');
    for (size_t i = 0; i < pcm.size(); ++i) {
        // i * 31 alone repeats every 256 bytes. The shifted part adds one for each block of 4096,
        // so byte 0 is 0 and byte 4096 is 1, and lost or swapped blocks change the comparison.
        pcm[i] = static_cast<char>(i * 31 + (i >> 12));
    }
    int fd = connect_and_wait(g_data_server, kData);
    std::atomic<bool> done{false};
    int result = 0;
    std::thread writer([&] {
        result = trelk_socket_data_write(pcm.data(), static_cast<uint32_t>(pcm.size()));
        done = true;
    });
    pthread_t writer_thread = writer.native_handle();
    std::string got;
    while (got.size() < pcm.size()) {
        // Small reads keep the socket buffer full, so the writer spends its time blocked in send,
        // where a signal can cut it short.
        std::string chunk = read_bytes(fd, std::min<size_t>(4096, pcm.size() - got.size()), 2000ms);
        if (chunk.empty()) {
            break;
        }
        got += chunk;
        if (!done) {
            // The thread is not joined yet, so its handle stays valid even if it finishes right
            // after the check of done.
            pthread_kill(writer_thread, SIGUSR1);
        }
    }
    // After the join, result can be read without a lock and no further signal is sent, so the old
    // handler may return.
    writer.join();
    sigaction(SIGUSR1, &old_sa, nullptr);
    EXPECT_EQ(result, static_cast<int>(pcm.size()));
    ASSERT_EQ(got.size(), pcm.size());
    // Compared inside EXPECT_TRUE so that a mismatch does not print two megabyte-long strings.
    EXPECT_TRUE(got == pcm);
    close(fd);
}

TEST_F(SocketsTest, socket_files_are_open_to_every_user) {
    for (const char *p : {kControl, kData, kSpp}) {
        SCOPED_TRACE(p);
        EXPECT_EQ(socket_mode(path(p)), 0666u);
    }
    // The fixture starts in link mode 0, where the box socket is not created; the test for mode 2
    // below expects it.
    EXPECT_FALSE(exists(path(kQy)));
}

TEST_F(SocketsTest, stop_announces_stop_sends_silence_and_removes_files) {
    int control = connect_and_wait(g_control_server, kControl);
    int data = connect_and_wait(g_data_server, kData);
    trelk_socket_stop();
    // What the server sent before closing is still readable afterwards, so the farewell line and
    // the silence are read first and end of file is checked next.
    EXPECT_EQ(read_bytes(control, 5), "stop\n");
    EXPECT_EQ(read_bytes(data, 2048), std::string(2048, '\0'));
    EXPECT_TRUE(sees_eof(control));
    EXPECT_TRUE(sees_eof(data));
    for (const char *p : {kControl, kData, kSpp}) {
        EXPECT_FALSE(exists(path(p))) << p;
    }
    close(control);
    close(data);
    // TearDown stops the sockets again, so they are put back into the running state.
    ASSERT_EQ(trelk_socket_start(), 0);
}

namespace {

// Whether the published descriptor was still open when the next client came in.
std::vector<bool> g_previous_open_when_published;
int g_published = -1;

void record_publish(int descriptor) {
    if (g_published >= 0) {
        // fcntl with F_GETFD fails on a closed descriptor, which makes it a test for openness
        // without side effects. The first client has no predecessor and records nothing.
        g_previous_open_when_published.push_back(fcntl(g_published, F_GETFD) != -1);
    }
    g_published = descriptor;
}

}  // namespace

TEST(SocketHandover, new_client_is_published_before_the_old_one_is_closed) {
    SocketServer server;
    server.on_connect = record_publish;
    server.single_client = 1;
    g_previous_open_when_published.clear();
    g_published = -1;
    int pairs[3][2];
    for (auto &p : pairs) {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, p), 0);
        // The server takes over p[0] and closes it when the next client arrives; p[1] stays with
        // the test.
        socket_take_client(&server, p[0]);
    }
    // Three clients make two handovers, hence two entries.
    EXPECT_EQ(g_previous_open_when_published, (std::vector<bool>{true, true}));
    socket_client_close(&server);
    for (auto &p : pairs) close(p[1]);
}

TEST_F(SocketsTest, box_socket_in_link_mode_2_keeps_its_latest_client) {
    restart_sockets(2);
    EXPECT_EQ(socket_mode(path(kQy)), 0666u);
    EXPECT_EQ(get_qy_socket_fd(), -1);
    // connect_and_wait() watches the server's own client_fd. get_qy_socket_fd() is a separate view
    // of it, so the two are compared by polling until they agree.
    auto box_client_is_current = [] {
        std::lock_guard<std::mutex> guard(g_qy_server.lock);
        return g_qy_server.client_fd >= 0 && get_qy_socket_fd() == g_qy_server.client_fd;
    };
    int first = connect_and_wait(g_qy_server, kQy);
    EXPECT_TRUE(eventually(box_client_is_current));
    int second = connect_and_wait(g_qy_server, kQy);
    EXPECT_TRUE(sees_eof(first));
    EXPECT_TRUE(eventually(box_client_is_current));
    // Leaving mode 2 takes the box server away: its client is closed and the published descriptor
    // returns to -1.
    restart_sockets(0);
    EXPECT_TRUE(sees_eof(second));
    EXPECT_EQ(get_qy_socket_fd(), -1);
    close(first);
    close(second);
}
