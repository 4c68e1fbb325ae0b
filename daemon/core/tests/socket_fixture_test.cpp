/*
 * Runs the socket servers inside the test program under a temporary root and plays both of their
 * neighbours: the serial-port application and the clients. SetUp fixes the root, clears the
 * recorder and sets the globals before starting the servers, because their threads may read these
 * from then on. Calls from the socket layer enter through the C functions and end in one shared
 * FakeSpp, whose mutex separates the recording threads from the test that reads the results. The
 * client helpers work against deadlines, so a server that does not answer gives a failed check and
 * not a hanging test.
 */
#include "socket_fixture_test.h"

#include <errno.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "config_text_codec.h"
#include "spp_api.h"

// Handed out by trelk_read_link_mode(), so a change has to be made before trelk_socket_start();
// restart_sockets() keeps that order.
uint32_t g_test_link_mode = 0;

// Stand-ins for the neighbours of the socket layer.
extern "C" {
uint8_t a2dp_mute_state = 0;
uint8_t spp_link_kind = 2;
uint32_t trelk_read_link_mode(void) { return g_test_link_mode; }
uint8_t connect_spp(const BdAddr *address) {
    FakeSpp::get().on_connect(*address);
    return 1;
}
uint8_t disconnect_spp(uint8_t instance) {
    FakeSpp::get().on_disconnect(instance);
    return 1;
}
// Length comes before the bytes here but after them in on_send().
void send_spp_data(uint8_t instance, uint32_t length, const uint8_t *bytes) {
    FakeSpp::get().on_send(instance, bytes, length);
}
}

FakeSpp &FakeSpp::get() {
    // Built on first use, which C++ makes thread-safe, so a socket thread may be the first to ask
    // for it.
    static FakeSpp fake;
    return fake;
}

void FakeSpp::reset() {
    std::lock_guard<std::mutex> guard(mutex_);
    connects_.clear();
    disconnects_.clear();
    sent_.clear();
}

// Returns a copy, so the test can look through it while socket threads go on recording.
std::vector<BdAddr> FakeSpp::connects() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return connects_;
}

std::vector<uint8_t> FakeSpp::disconnects() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return disconnects_;
}

std::string FakeSpp::sent(uint8_t identifier) const {
    std::lock_guard<std::mutex> guard(mutex_);
    // find() does not insert, unlike operator[]; a link that sent nothing gives an empty string.
    auto it = sent_.find(identifier);
    return it == sent_.end() ? std::string() : it->second;
}

bool FakeSpp::wait(const std::function<bool()> &pred, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // pred reads through the getters, which take the lock themselves.
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // A notification that comes between the check of pred and this wait is missed. The 20 ms
        // limit makes sure pred is looked at again soon anyway.
        cond_.wait_for(lock, 20ms);
    }
    return true;
}

void FakeSpp::on_connect(const BdAddr &addr) {
    std::lock_guard<std::mutex> guard(mutex_);
    connects_.push_back(addr);
    cond_.notify_all();
}

void FakeSpp::on_disconnect(uint8_t identifier) {
    std::lock_guard<std::mutex> guard(mutex_);
    disconnects_.push_back(identifier);
    cond_.notify_all();
}

void FakeSpp::on_send(uint8_t identifier, const uint8_t *bytes, uint32_t length) {
    std::lock_guard<std::mutex> guard(mutex_);
    // Pieces sent on one link are joined, so tests see the byte stream but not how it was divided
    // into calls.
    sent_[identifier].append(reinterpret_cast<const char *>(bytes), length);
    cond_.notify_all();
}

BdAddr test_addr_of(const char *text) {
    BdAddr addr = {};
    str_to_addr(&addr, text);
    return addr;
}

namespace {

// Removed when the program ends; every test has stopped its sockets by then.
struct TestRoot {
    std::string dir;
    ~TestRoot() { std::filesystem::remove_all(dir); }
};

// One root for the whole program: the environment is set before any socket
// thread runs.
const std::string &test_root() {
    static const TestRoot root = [] {
        char tmpl[] = "/tmp/trelk-sockets-XXXXXX";
        std::string dir = mkdtemp(tmpl);
        std::filesystem::create_directories(dir + "/dev/socket");
        setenv("HEADUNIT_ROOT", dir.c_str(), 1);
        // The temporary is built directly in the static object. If it were copied instead, its
        // destructor would already delete the directory here.
        return TestRoot{dir};
    }();
    return root.dir;
}

}  // namespace

void SocketsTest::SetUp() {
    // Called for its side effect: HEADUNIT_ROOT must be set before the servers choose their paths.
    test_root();
    FakeSpp::get().reset();
    a2dp_mute_state = 0;
    spp_link_kind = 2;
    g_test_link_mode = 0;
    ASSERT_EQ(trelk_socket_start(), 0);
}

void SocketsTest::TearDown() {
    trelk_socket_stop();
    g_test_link_mode = 0;
}

void SocketsTest::restart_sockets(uint32_t link_mode) {
    // The mode changes between stop and start, so the old servers shut down under their own mode
    // and the new ones come up with the new one.
    trelk_socket_stop();
    g_test_link_mode = link_mode;
    ASSERT_EQ(trelk_socket_start(), 0);
}

std::string SocketsTest::path(const char *fixed) { return test_root() + fixed; }

int SocketsTest::connect_client(const char *fixed_path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::string p = path(fixed_path);
    // One byte more than the length copies the terminator too.
    memcpy(addr.sun_path, p.c_str(), p.size() + 1);
    // The listener thread may not be listening yet right after start.
    auto deadline = std::chrono::steady_clock::now() + 2s;
    int rc;
    while ((rc = connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr)) != 0 && errno == ECONNREFUSED &&
           std::chrono::steady_clock::now() < deadline) {
        // poll without descriptors is simply a sleep of 2 ms.
        poll(nullptr, 0, 2);
    }
    if (rc != 0) {
        ADD_FAILURE() << "connect " << p << ": " << strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

int SocketsTest::connect_and_wait(SocketServer &server, const char *fixed_path) {
    uint32_t before;
    {
        std::lock_guard<std::mutex> guard(server.lock);
        // Must be read before connecting: the server could take the client so quickly that a later
        // reading would already include it, and the loop would wait for a change that is over.
        before = server.client_generation;
    }
    int fd = connect_client(fixed_path);
    auto deadline = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> guard(server.lock);
            // client_fd alone is not enough, since it may still belong to an earlier client. The
            // changed generation proves that a new one was taken.
            if (server.client_generation != before && server.client_fd >= 0) {
                return fd;
            }
        }
        poll(nullptr, 0, 2);
    }
    ADD_FAILURE() << "server did not take the client on " << fixed_path;
    // The descriptor is returned even after the failure, so the caller can still close it.
    return fd;
}

void SocketsTest::send_text(int fd, const std::string &text) {
    ASSERT_EQ(send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// The limit covers the whole read, not each piece. On time-out or end of file the result is
// shorter than count, and the caller's comparison reports it.
std::string SocketsTest::read_bytes(int fd, size_t count, std::chrono::milliseconds limit) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[65536];
    while (out.size() < count) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            break;
        }
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            // Time-out or interruption by a signal: the deadline check at the top decides whether
            // to go on.
            continue;
        }
        // Asks for no more than is still missing, so bytes beyond count stay in the socket for the
        // next call.
        ssize_t n = recv(fd, buf, std::min(sizeof buf, count - out.size()), 0);
        if (n <= 0) {
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

bool SocketsTest::sees_eof(int fd, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            return false;
        }
        pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
            continue;
        }
        // Data that arrives before the end is thrown away. MSG_DONTWAIT keeps recv from blocking
        // past the deadline if there is nothing to read after all.
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // A Unix socket closed with unread data in it can report a reset to its peer, which means
        // closed just as well.
        if (n == 0 || (n < 0 && errno == ECONNRESET)) {
            return true;
        }
    }
}

bool SocketsTest::stays_quiet(int fd, std::chrono::milliseconds limit) {
    pollfd pfd = {fd, POLLIN, 0};
    // Zero means the time ran out without an event. A hang-up also wakes poll, so a closed
    // connection does not count as quiet.
    return poll(&pfd, 1, static_cast<int>(limit.count())) == 0;
}

bool SocketsTest::eventually(const std::function<bool()> &cond, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    // The condition is tested before the clock, so it gets at least one look, and one more after
    // the last sleep.
    while (!cond()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        poll(nullptr, 0, 2);
    }
    return true;
}
