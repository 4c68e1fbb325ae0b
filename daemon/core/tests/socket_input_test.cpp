// Whatever clients send, the socket servers go on serving.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <random>

#include "socket_fixture_test.h"

namespace {

constexpr const char *kPaths[] = {"/dev/socket/kvt_control", "/dev/socket/kvt_data", "/dev/socket/kvt_spp",
                                  "/dev/socket/qy_bt_socket"};

std::string random_bytes(std::mt19937 &rng, size_t count) {
    std::string out(count, '\0');
    for (char &c : out) {
        c = static_cast<char>(rng() & 0xFF);
    }
    return out;
}

}  // namespace

TEST_F(SocketsTest, random_bytes_nul_bytes_and_half_addresses_never_stop_the_servers) {
    restart_sockets(2);
    std::mt19937 rng(1234);
    std::vector<int> kept;
    for (int round = 0; round < 120; ++round) {
        const char *p = kPaths[rng() % 4];
        int fd = connect_client(p);
        ASSERT_GE(fd, 0);
        std::string junk;
        switch (round % 4) {
        case 0: junk = random_bytes(rng, 1 + rng() % 300); break;
        case 1: junk = std::string(1 + rng() % 40, '\0'); break;
        case 2: junk = std::string("001122AAB").substr(0, 1 + rng() % 9); break;  // half an address
        default: junk = "open\nplay" + random_bytes(rng, rng() % 8); break;
        }
        send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
        if (rng() % 3 == 0 && kept.size() < 6) {
            kept.push_back(fd);  // left open, half spoken
        } else {
            close(fd);
        }
    }

    // Junk clients may still wait in the listen queues and replace a fresh
    // client once more; the check is repeated with a new client until it lands.
    auto served = [](SocketServer &server, const char *p, const std::function<int()> &write,
                     const std::string &expect) {
        for (int attempt = 0; attempt < 20; ++attempt) {
            int fd = connect_and_wait(server, p);
            bool ok = write() == static_cast<int>(expect.size()) && read_bytes(fd, expect.size(), 200ms) == expect;
            close(fd);
            if (ok) return true;
        }
        return false;
    };
    EXPECT_TRUE(served(g_control_server, kPaths[0], [] { return socket_sink_open(8000, 1, 16); },
                       "open00001f400000000100000010\n"));
    EXPECT_TRUE(served(g_data_server, kPaths[1], [] { return trelk_socket_data_write("pcm", 3); }, "pcm"));

    // Clients that closed mid-address free their records; the bridge may still
    // be reaping them, so a refused attempt (closed at once, the send fails
    // with EPIPE) is tried again.
    BdAddr addr = test_addr_of("A1B2C3D4E5F6");
    auto asked_for_link = [&] {
        for (const BdAddr &a : FakeSpp::get().connects()) {
            if (cmnBdAddrEq(&a, &addr)) return true;
        }
        return false;
    };
    int spp = -1;
    for (int attempt = 0; attempt < 20 && !asked_for_link(); ++attempt) {
        if (spp >= 0) close(spp);
        spp = connect_client(kPaths[2]);
        ASSERT_GE(spp, 0);
        const std::string text = "A1B2C3D4E5F6";
        if (send(spp, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size())) {
            FakeSpp::get().wait(asked_for_link, 200ms);
        } else {
            poll(nullptr, 0, 100);  // let the bridge reap before the next try
        }
    }
    ASSERT_TRUE(asked_for_link());
    sokcet_on_spp_connected(8, &addr);
    send_text(spp, "alive");
    EXPECT_TRUE(FakeSpp::get().wait([] { return FakeSpp::get().sent(8) == "alive"; }));

    for (int fd : kept) {
        close(fd);
    }
    close(spp);
}

TEST_F(SocketsTest, binary_data_from_a_bound_client_arrives_intact_and_in_order) {
    std::mt19937 rng(99);
    std::string payload = random_bytes(rng, 64 * 1024);
    int fd = connect_client("/dev/socket/kvt_spp");
    send_text(fd, "001122AABBCC");
    BdAddr addr = test_addr_of("001122AABBCC");
    ASSERT_TRUE(FakeSpp::get().wait([] { return !FakeSpp::get().connects().empty(); }));
    sokcet_on_spp_connected(2, &addr);
    for (size_t off = 0; off < payload.size(); off += 1000) {
        send_text(fd, payload.substr(off, 1000));
    }
    EXPECT_TRUE(FakeSpp::get().wait([&] { return FakeSpp::get().sent(2).size() >= payload.size(); }, 5000ms));
    EXPECT_TRUE(FakeSpp::get().sent(2) == payload);
    close(fd);
}
