/*
 * Runs the client against a real AF_UNIX server socket that the same thread opens in a fresh
 * temporary directory. One client object goes from zeroed through created and connected to
 * destroyed, and the expected codes depend on the state left by the calls before, so the order of
 * the steps matters.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "tuvilo_ipc_utils.h"

TEST(LocalSocketClient, connects_sends_reads_and_refuses_bad_states_and_names) {
    char tmpl[] = "/tmp/localsock_XXXXXX";
    std::string dir = mkdtemp(tmpl), path = dir + "/server";
    int server = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(0, bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)));
    ASSERT_EQ(0, listen(server, 1));

    LocalSocketClient c{};
    EXPECT_EQ(-4, connect_to_local_socket_server(&c, path.c_str()));  // not created
    ASSERT_EQ(0, init_local_socket_tcp_client(&c));
    EXPECT_EQ(CLIENT_STATUS_CREATED, c.status);
    EXPECT_EQ(0, init_local_socket_tcp_client(&c));  // already: a warning only
    EXPECT_EQ(-2, connect_to_local_socket_server(&c, ""));
    // On Linux sun_path holds 108 bytes, so a name of 108 characters leaves no room for its
    // terminating zero.
    EXPECT_EQ(-2, connect_to_local_socket_server(&c, std::string(108, 'a').c_str()));
    EXPECT_EQ(-3, connect_to_local_socket_server(&c, (dir + "/none").c_str()));
    // The kernel completes the connection into the listen backlog, so this returns before accept
    // runs and one thread can play both ends.
    ASSERT_EQ(0, connect_to_local_socket_server(&c, path.c_str()));
    EXPECT_EQ(0, connect_to_local_socket_server(&c, path.c_str()));
    int peer = accept(server, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    EXPECT_EQ(0, send_message_to_server(&c, "hello", 5));
    char buf[8] = {};
    EXPECT_EQ(5, read(peer, buf, sizeof(buf)));
    EXPECT_EQ(2, write(peer, "ok", 2));
    EXPECT_EQ(2, read_message_from_server(&c, buf, sizeof(buf)));
    close(peer);
    // The peer gone: the error number, and no SIGPIPE.
    int e = 0;
    // Stops at the first non-zero result, so e keeps that error number for the check below.
    for (int i = 0; i < 3 && e == 0; ++i) e = send_message_to_server(&c, "x", 1);
    EXPECT_EQ(EPIPE, e);
    EXPECT_EQ(0, uninit_local_socket_tcp_client(&c));
    EXPECT_EQ(-1, c.fd);
    EXPECT_EQ(CLIENT_STATUS_DESTROY, c.status);
    EXPECT_EQ(-1, init_local_socket_tcp_client(nullptr));
    EXPECT_EQ(-1, send_message_to_server(nullptr, "x", 1));
    EXPECT_EQ(-1, read_message_from_server(nullptr, buf, 1));
    close(server);
    // Closing a bound socket leaves its file behind, and rmdir removes only an empty directory, so
    // the file goes first.
    unlink(path.c_str());
    rmdir(dir.c_str());
}
