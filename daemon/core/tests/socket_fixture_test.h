#pragma once
// Socket servers under a temporary root, a recording serial-port application
// and plain AF_UNIX clients.

#include <gtest/gtest.h>

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cmn.h"
#include "socket_server.h"
#include "startup.h"

using namespace std::chrono_literals;

extern uint32_t g_test_link_mode;

// What the bridge asked of the serial-port application.
class FakeSpp {
public:
    static FakeSpp &get();
    void reset();
    std::vector<BdAddr> connects() const;
    std::vector<uint8_t> disconnects() const;
    std::string sent(uint8_t identifier) const;  // bytes sent on that link, in order
    // Waits until pred holds (checked under the lock); false on time-out.
    bool wait(const std::function<bool()> &pred, std::chrono::milliseconds limit = 2000ms);

    // Called by the stand-ins.
    void on_connect(const BdAddr &addr);
    void on_disconnect(uint8_t identifier);
    void on_send(uint8_t identifier, const uint8_t *bytes, uint32_t length);

private:
    mutable std::mutex mutex_;
    std::condition_variable cond_;
    std::vector<BdAddr> connects_;
    std::vector<uint8_t> disconnects_;
    std::map<uint8_t, std::string> sent_;
};

BdAddr test_addr_of(const char *text);

class SocketsTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    static std::string path(const char *fixed);  // under the test root
    static int connect_client(const char *fixed_path);
    // Connects and waits until a single-client server has taken this client.
    static int connect_and_wait(SocketServer &server, const char *fixed_path);
    static void send_text(int fd, const std::string &text);
    // Reads until count bytes arrived or the time is up.
    static std::string read_bytes(int fd, size_t count, std::chrono::milliseconds limit = 2000ms);
    // True when the peer closed (EOF) within the limit.
    static bool sees_eof(int fd, std::chrono::milliseconds limit = 2000ms);
    // True when nothing at all arrives within the limit.
    static bool stays_quiet(int fd, std::chrono::milliseconds limit);

    // Polls cond every few milliseconds until it holds or the time is up.
    static bool eventually(const std::function<bool()> &cond, std::chrono::milliseconds limit = 2000ms);

    void restart_sockets(uint32_t link_mode);
};
