// Abstract local sockets of the frame source and descriptor passing.
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "qmt_share_memory.h"

namespace {

// Gives each data index a fixed abstract socket name and carries a file descriptor across that
// socket. Producer and consumer build the same address through abstract_address, one to bind and
// listen, the other to connect. After the accept, qmt_send_fd and qmt_recv_fd form a pair: one
// attaches the descriptor to a single byte, the other takes it out of the control data.
constexpr const char* kSocketBase = "qmtvideo_3p_datasourcev1";

// The name in the abstract namespace: a zero byte, then the name; the length
// counts the family, the zero byte and the name.
socklen_t abstract_address(int index, sockaddr_un* addr) {
    // Zeroing also supplies the leading zero byte that marks an abstract name.
    memset(addr, 0, sizeof(*addr));
    addr->sun_family = AF_UNIX;
    char name[64];
    int n = snprintf(name, sizeof(name), "%s_%d", kSocketBase, index);
    memcpy(addr->sun_path + 1, name, static_cast<size_t>(n));
    // Each byte within the length belongs to an abstract name, so a trailing zero must not be
    // counted. Index 3 gives 26 characters, hence 2 + 1 + 26 = 29.
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

}  // namespace

extern "C" int CheckDatasourceIndex(int index) { return index >= 0 && index < QMT_DATASOURCE_COUNT ? 0 : -1; }

extern "C" void qmtlognative(const char*, ...) {}

extern "C" int qmtunixsocketbind(int index) {
    if (CheckDatasourceIndex(index) != 0) return -100;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -101;
    sockaddr_un addr;
    socklen_t len = abstract_address(index, &addr);
    // No file is left behind: the name is free again once the socket is closed. While it is open,
    // a second bind of the index gets -102.
    if (bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(s);
        return -102;
    }
    if (listen(s, 5) != 0) {
        close(s);
        return -103;
    }
    return s;
}

extern "C" int qmtunixsocketconnect(int index) {
    if (CheckDatasourceIndex(index) != 0) return -100;
    int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) return -2;
    sockaddr_un addr;
    socklen_t len = abstract_address(index, &addr);
    // Succeeds as soon as the listener queues the connection, so success does not yet mean that
    // the consumer has been accepted.
    if (connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        close(s);
        return -3;
    }
    return s;
}

extern "C" int qmtunixsocketaccept(int socket) { return accept4(socket, nullptr, nullptr, SOCK_CLOEXEC); }

extern "C" int qmtunixsocketclose(int socket) { return close(socket); }

// May send fewer bytes than asked. MSG_NOSIGNAL turns a vanished peer into an error instead of a
// SIGPIPE that could end the process.
extern "C" int qmtunixsocketsend(int socket, const void* data, int len) {
    if (len < 0) return -1;
    return static_cast<int>(send(socket, data, static_cast<size_t>(len), MSG_NOSIGNAL));
}

// A result of 0 for a positive len means the peer has closed.
extern "C" int qmtunixsocketrecv(int socket, void* data, int len) {
    if (len < 0) return -1;
    return static_cast<int>(recv(socket, data, static_cast<size_t>(len), 0));
}

extern "C" int qmt_send_fd(int socket, int fd) {
    char byte = '!';
    // A stream socket needs at least one byte of ordinary data to carry control data.
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    memset(control, 0, sizeof(control));
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    // The kernel gives the receiver its own descriptor for the same open file; the sender still
    // owns and closes this one.
    memcpy(CMSG_DATA(c), &fd, sizeof(int));
    ssize_t n;
    do {
        n = sendmsg(socket, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n >= 1 ? 0 : -1;
}

// On success the caller owns *fd and must close it; on failure *fd is left untouched.
extern "C" int qmt_recv_fd(int socket, int* fd) {
    if (fd == nullptr) return -1;
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n;
    do {
        n = recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
    } while (n < 0 && errno == EINTR);
    // 0 means the peer closed without sending, which is how the server turns away a refused uid.
    if (n < 1) return -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
            memcpy(fd, CMSG_DATA(c), sizeof(int));
            return 0;
        }
    }
    return -1;
}
