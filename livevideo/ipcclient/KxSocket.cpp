// The control link's socket object: TCP or UDP over IPv4, each wait bounded.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "IpcTiming.h"
#include "tuvilo_ipc_client.h"

namespace {

// Used for a new object and again by kx_sk_connect after a close. On failure sk->fd keeps its old
// value.
int make_descriptor(kx_sk* sk) {
    bool stream = (sk->flags & KX_SK_FLAG_STREAM) != 0;
    int type = stream ? SOCK_STREAM : SOCK_DGRAM;
    if (sk->flags & KX_SK_FLAG_NEW_NONBLOCK) type |= SOCK_NONBLOCK;
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Linger on with 0 seconds makes close drop unsent data and reset a TCP connection, so no
    // TIME_WAIT state remains on this side.
    struct linger linger {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &linger, sizeof linger);
    sk->fd = fd;
    return fd;
}

// The port and address are stored in network byte order already, so they are copied without
// conversion.
sockaddr_in stored_address(const kx_sk* sk) {
    sockaddr_in addr{};
    addr.sin_family = sk->address.family;
    addr.sin_port = sk->address.port;
    addr.sin_addr.s_addr = sk->address.addr;
    return addr;
}

// 1 ready, 0 timed out or not ready, -1 failed (errno set).
int wait_for(int fd, short events, int ms) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, ms);
    if (n < 0) return -1;
    if (n == 0) return 0;
    // A hung-up or failed socket is ready too: the call that follows says why.
    return (p.revents & (events | POLLHUP | POLLERR)) ? 1 : (p.revents & POLLNVAL ? (errno = EBADF, -1) : 0);
}

}  // namespace

extern "C" {

// Type 1 gives TCP and type 2 UDP; any other value gives null. The caller releases the object with
// kx_sk_del.
kx_sk* kx_sk_new(int type) {
    if (type != 1 && type != 2) return nullptr;
    auto* sk = static_cast<kx_sk*>(calloc(1, sizeof(kx_sk)));
    if (sk == nullptr) return nullptr;
    sk->fd = -1;
    if (type == 1) sk->flags = KX_SK_FLAG_STREAM;
    if (make_descriptor(sk) < 0) {
        free(sk);
        return nullptr;
    }
    return sk;
}

// The host must be a dotted IPv4 address, as inet_addr resolves no names. After a failure the
// descriptor stays open, and the caller closes it to start afresh.
int kx_sk_connect(kx_sk* sk, const char* host, int port) {
    if (sk == nullptr || host == nullptr) return KX_SK_NONE;
    if (sk->fd < 0 && make_descriptor(sk) < 0) return KX_SK_CONNECT_FAILED;
    sk->address.family = AF_INET;
    sk->address.port = htons(static_cast<uint16_t>(port));
    sk->address.addr = inet_addr(host);
    sk->address_length = sizeof(sockaddr_in);
    // For UDP nothing is connected; the address is only stored for later sends.
    if (!(sk->flags & KX_SK_FLAG_STREAM)) return KX_SK_OK;
    sockaddr_in addr = stored_address(sk);
    // EISCONN counts as success, so a second call on a connected socket returns KX_SK_OK.
    if (connect(sk->fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 || errno == EISCONN) return KX_SK_OK;
    if (errno == EINPROGRESS || errno == EAGAIN || errno == EWOULDBLOCK) return KX_SK_WOULD_BLOCK;
    return KX_SK_CONNECT_FAILED;
}

// The bounded wait covers only the start of the send. KX_SK_OK means that all len bytes were
// handed to the system, not that the peer has read them.
int kx_sk_send(kx_sk* sk, const void* data, int len) {
    if (sk == nullptr || sk->fd < 0) return KX_SK_NONE;
    int ready = wait_for(sk->fd, POLLOUT, ipc_timing().send_wait_ms.load());
    if (ready == 0) return KX_SK_TIMEOUT;
    if (ready < 0) {
        print_func_line(6, "kx_sk_send %s", strerror(errno));
        return (errno == EAGAIN || errno == EWOULDBLOCK) ? KX_SK_WOULD_BLOCK : KX_SK_ERROR;
    }
    // With nothing to send, the call merely tells whether the socket is writable.
    if (len <= 0 || data == nullptr) return KX_SK_OK;
    const char* p = static_cast<const char*>(data);
    int left = len;
    sockaddr_in addr = stored_address(sk);
    while (left > 0) {
        // A box that went away must not end the process with SIGPIPE.
        ssize_t n = (sk->flags & KX_SK_FLAG_DATAGRAM_ADDR)
                        ? sendto(sk->fd, p, left, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), sizeof addr)
                        : send(sk->fd, p, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return KX_SK_WOULD_BLOCK;
            if (errno == ENOTCONN || errno == ECONNRESET || errno == EPIPE) return KX_SK_PEER_GONE;
            return KX_SK_ERROR;
        }
        p += n;
        left -= static_cast<int>(n);
    }
    return KX_SK_OK;
}

// Here size is the end of the buffer counted from its start: size 8 with offset 3 reads at most 5
// bytes to buffer + 3. Fewer may arrive, so callers loop on *received, which is 0 on failure.
int kx_sk_receive(kx_sk* sk, void* buffer, int size, int offset, int* received) {
    if (received != nullptr) *received = 0;
    if (sk == nullptr || sk->fd < 0 || buffer == nullptr) return KX_SK_NONE;
    if (offset < 0 || offset >= size) return KX_SK_BAD_OFFSET;
    int ready = wait_for(sk->fd, POLLIN, ipc_timing().receive_wait_ms.load());
    if (ready == 0) return KX_SK_TIMEOUT;
    if (ready < 0) {
        // An interrupted wait is treated like a timeout, which recv_data simply tries again.
        if (errno == EINTR) return KX_SK_TIMEOUT;
        if (errno == EBADF) return KX_SK_PEER_GONE;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return KX_SK_WOULD_BLOCK;
        return KX_SK_ERROR;
    }
    char* at = static_cast<char*>(buffer) + offset;
    ssize_t n;
    if (sk->flags & KX_SK_FLAG_DATAGRAM_ADDR) {
        sockaddr_in from{};
        socklen_t fromLength = sizeof from;
        n = recvfrom(sk->fd, at, size - offset, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    } else {
        n = recv(sk->fd, at, size - offset, 0);
    }
    // On a stream 0 bytes mean that the peer closed its side. An empty datagram is valid and
    // returns KX_SK_OK with *received at 0.
    if (n == 0 && (sk->flags & KX_SK_FLAG_STREAM)) return KX_SK_PEER_GONE;
    if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) return KX_SK_WOULD_BLOCK;
        if (errno == EMSGSIZE) return KX_SK_MSGSIZE;
        if (errno == ECONNABORTED || errno == ECONNRESET || errno == ENOTCONN || errno == EBADF) return KX_SK_PEER_GONE;
        return KX_SK_ERROR;
    }
    if (received != nullptr) *received = static_cast<int>(n);
    return KX_SK_OK;
}

// Resetting fd to -1 makes a second close do nothing and lets kx_sk_connect know that it needs a
// new descriptor. The result is -1 in every case, so it says nothing about success.
int kx_sk_close(kx_sk* sk) {
    if (sk != nullptr && sk->fd >= 0) {
        close(sk->fd);
        sk->fd = -1;
    }
    return -1;
}

// Releases the descriptor but not the object's memory, which kx_sk_del frees. The multicast group
// is left first, since that needs the descriptor still open.
void kx_sk_free(kx_sk* sk) {
    if (sk == nullptr) return;
    if ((sk->flags & KX_SK_FLAG_MULTICAST) && sk->fd >= 0) {
        ip_mreq group{};
        group.imr_multiaddr.s_addr = sk->group_addr;
        group.imr_interface.s_addr = htonl(INADDR_ANY);
        setsockopt(sk->fd, IPPROTO_IP, IP_DROP_MEMBERSHIP, &group, sizeof group);
        sk->flags &= ~KX_SK_FLAG_MULTICAST;
    }
    kx_sk_close(sk);
}

void kx_sk_del(kx_sk* sk) {
    if (sk == nullptr) return;
    kx_sk_free(sk);
    free(sk);
}

int kx_sk_set_block_mode(kx_sk* sk, int on) {
    if (sk == nullptr || sk->fd < 0) return KX_SK_NONE;
    if (on) {
        sk->flags |= KX_SK_FLAG_NONBLOCK;
    } else {
        sk->flags &= ~KX_SK_FLAG_NONBLOCK;
    }
    int fl = fcntl(sk->fd, F_GETFL);
    if (fl < 0 || fcntl(sk->fd, F_SETFL, fl | O_NONBLOCK) < 0) return KX_SK_MODE_FAILED;
    return KX_SK_OK;
}

// A which of 0 selects the receive buffer, any other value the send buffer.
int kx_sk_set_buffer_size(kx_sk* sk, int which, int size) {
    if (sk == nullptr || sk->fd < 0) return -1;
    int option = which == 0 ? SO_RCVBUF : SO_SNDBUF;
    return setsockopt(sk->fd, SOL_SOCKET, option, &size, sizeof size) == 0 ? 0 : -1;
}

// The descriptor still belongs to the object, which closes it in kx_sk_close.
int kx_sk_get_handle(kx_sk* sk) { return sk != nullptr ? sk->fd : -1; }

}  // extern "C"
