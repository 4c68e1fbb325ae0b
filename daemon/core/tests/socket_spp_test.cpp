// Serial-port bridge: clients bind by address and exchange bytes with links.
#include <unistd.h>

#include <algorithm>

#include "socket_fixture_test.h"
#include "spp_api.h"

namespace {

constexpr const char *kSpp = "/dev/socket/kvt_spp";

// Plays both neighbours of the bridge: a client on its socket, and the serial-port layer below,
// where spp records what the bridge asks for and sends. Tests bind a client, report the link as up
// under a number of their choice, then compare bytes by that number.
class SppBridgeTest : public SocketsTest {
protected:
    FakeSpp &spp = FakeSpp::get();

    // Connects, sends the address and waits until the bridge asked for the link.
    int bind_client(const char *addr_text) {
        // Counted before the address goes out, so an earlier request for the same address does not
        // end the wait. The helper expects a new request, so it does not suit a client that takes
        // over an existing link.
        size_t before = connects_to(addr_text);
        int fd = connect_client(kSpp);
        send_text(fd, addr_text);
        // EXPECT, because ASSERT needs a function returning void; the descriptor is returned even
        // when the wait fails.
        EXPECT_TRUE(spp.wait([&] { return connects_to(addr_text) > before; })) << addr_text;
        return fd;
    }

    size_t connects_to(const char *addr_text) {
        BdAddr addr = test_addr_of(addr_text);
        // A single copy of the list, so that begin and end below belong to the same container.
        auto all = spp.connects();
        return static_cast<size_t>(
            std::count_if(all.begin(), all.end(), [&](const BdAddr &a) { return cmnBdAddrEq(&a, &addr); }));
    }

    void link_up(uint8_t identifier, const char *addr_text) {
        BdAddr addr = test_addr_of(addr_text);
        sokcet_on_spp_connected(identifier, &addr);
    }

    // Compares with everything sent on the link so far, not just the latest piece: after "early"
    // and then "x" the expected text is "earlyx".
    bool sent_is(uint8_t identifier, const std::string &bytes) {
        return spp.wait([&] { return spp.sent(identifier) == bytes; });
    }
};

}  // namespace

TEST_F(SppBridgeTest, handshake_in_pieces_binds_and_carries_data_both_ways) {
    int fd = connect_client(kSpp);
    send_text(fd, "0011");
    // With the four digits before, the first eight characters complete the twelve of the address;
    // "early" is already data and has to be held until link 7 is up.
    send_text(fd, "22AABBCCearly");  // address end and data before the link is up
    ASSERT_TRUE(spp.wait([&] { return connects_to("001122AABBCC") == 1; }));
    EXPECT_EQ(spp_link_kind, 0);  // the link's data now comes to the bridge
    EXPECT_EQ(spp.sent(7), "");
    link_up(7, "001122AABBCC");
    EXPECT_TRUE(sent_is(7, "early"));
    // The explicit length 6 keeps the NUL and the "lo" after it, which a plain C string would
    // lose.
    send_text(fd, std::string("hel\0lo", 6));
    EXPECT_TRUE(sent_is(7, std::string("early") + std::string("hel\0lo", 6)));
    spp_socket_write(7, "world", 5);
    EXPECT_EQ(read_bytes(fd, 5), "world");
    spp_socket_write(9, "lost", 4);  // no client on that link
    EXPECT_TRUE(stays_quiet(fd, 50ms));
    close(fd);
}

TEST_F(SppBridgeTest, closing_client_releases_its_link_while_another_is_served) {
    int a = bind_client("00000000000A");
    int b = bind_client("00000000000B");
    link_up(1, "00000000000A");
    link_up(2, "00000000000B");
    close(a);
    // The list must equal {1} exactly, so a release of link 2 as well would fail here.
    EXPECT_TRUE(spp.wait([&] { return spp.disconnects() == std::vector<uint8_t>{1}; }, 2000ms));
    send_text(b, "still");
    EXPECT_TRUE(sent_is(2, "still"));
    spp_socket_write(2, "here", 4);
    EXPECT_EQ(read_bytes(b, 4), "here");
    EXPECT_EQ(spp.sent(1), "");
    close(b);
}

TEST_F(SppBridgeTest, client_waiting_for_its_link_does_not_stall_the_others) {
    int a = bind_client("00000000000A");
    send_text(a, "a-data");
    int b = bind_client("00000000000B");
    link_up(2, "00000000000B");
    send_text(b, "b-data");
    // Link 1 is still down at this point, so b's bytes can arrive only if the bridge does not
    // block on a.
    EXPECT_TRUE(spp.wait([&] { return spp.sent(2) == "b-data"; }, 500ms));
    EXPECT_EQ(spp.sent(1), "");
    link_up(1, "00000000000A");
    EXPECT_TRUE(sent_is(1, "a-data"));
    close(a);
    close(b);
}

TEST_F(SppBridgeTest, invalid_address_closes_the_client_without_a_link) {
    // Twelve bytes each, so the length is right and only the content is wrong. The minus sign and
    // the space matter because strtol-like parsing of "-2" or " 2" would take them as numbers.
    const std::string bad[] = {"GGGGGGGGGGGG", std::string("0011\0\0AABBCC", 12), "0011-2AABBCC", "0011 2AABBCC"};
    for (const std::string &text : bad) {
        SCOPED_TRACE(text);
        int fd = connect_client(kSpp);
        send_text(fd, text);
        EXPECT_TRUE(sees_eof(fd));
        close(fd);
    }
    EXPECT_TRUE(spp.connects().empty());
}

TEST_F(SppBridgeTest, same_address_again_takes_over_the_link) {
    int first = bind_client("001122AABBCC");
    link_up(4, "001122AABBCC");
    // Not bind_client: the link is already up, no new request follows, and its wait would time
    // out.
    int second = connect_client(kSpp);
    send_text(second, "001122AABBCC");
    // Seeing the first client closed shows that the takeover has happened before the second one
    // sends data.
    EXPECT_TRUE(sees_eof(first));
    send_text(second, "mine");
    EXPECT_TRUE(sent_is(4, "mine"));
    spp_socket_write(4, "back", 4);
    EXPECT_EQ(read_bytes(second, 4), "back");
    EXPECT_EQ(connects_to("001122AABBCC"), 1u);  // the link was already there
    EXPECT_TRUE(spp.disconnects().empty());
    close(first);
    close(second);
}

TEST_F(SppBridgeTest, link_going_down_closes_its_client) {
    int fd = bind_client("001122AABBCC");
    link_up(5, "001122AABBCC");
    socket_on_spp_disconnected(5);
    EXPECT_TRUE(sees_eof(fd));
    // The link is already down, so the bridge must not ask for a disconnect on top.
    EXPECT_TRUE(spp.disconnects().empty());
    socket_on_spp_disconnected(5);  // already gone: logged only
    close(fd);
}

TEST_F(SppBridgeTest, eleventh_client_is_refused_and_a_freed_record_is_reused) {
    std::vector<int> clients;
    clients.push_back(bind_client("00000000000A"));
    link_up(1, "00000000000A");
    // Nine more clients that send no address: a connection takes up one of the ten places before
    // it is bound.
    for (int i = 1; i < 10; ++i) {
        clients.push_back(connect_client(kSpp));
    }
    int eleventh = connect_client(kSpp);
    EXPECT_TRUE(sees_eof(eleventh));
    close(eleventh);
    // The tenth client is still connected, so the refusal hit only the newcomer.
    EXPECT_TRUE(stays_quiet(clients[9], 50ms));

    close(clients[0]);
    // Waits until the bridge has noticed the close; a connection made earlier could still find the
    // ten places taken.
    ASSERT_TRUE(spp.wait([&] { return spp.disconnects() == std::vector<uint8_t>{1}; }));
    int again = bind_client("00000000000C");
    link_up(3, "00000000000C");
    send_text(again, "ok");
    EXPECT_TRUE(sent_is(3, "ok"));
    close(again);
    // Starts at 1 because clients[0] was closed above, and its descriptor number may have been
    // given out again since.
    for (size_t i = 1; i < clients.size(); ++i) {
        close(clients[i]);
    }
}
