// The media link's plain descriptor wrapper.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tuvilo_ipc_client.h"

extern "C" {

// Zeroed memory would leave fd at 0, which is a valid descriptor, so it is set to -1 to mark the
// wrapper closed. Returns null when the allocation fails; the caller releases the result with
// synce_socket_free.
synce_socket* synce_socket_new(void) {
    auto* s = static_cast<synce_socket*>(calloc(1, sizeof(synce_socket)));
    if (s != nullptr) s->fd = -1;
    return s;
}

// Returns 1 only when a descriptor was really closed. Null or an already closed wrapper gives 0,
// so a repeated call does nothing.
int synce_socket_close(synce_socket* s) {
    if (s == nullptr) {
        print_func_line(6, "socket is null");
        return 0;
    }
    if (s->fd < 0) return 0;
    close(s->fd);
    // Without this reset, a later close or free would act on a number the kernel may have handed
    // to another file by then.
    s->fd = -1;
    return 1;
}

void synce_socket_free(synce_socket* s) {
    if (s == nullptr) return;
    synce_socket_close(s);
    free(s);
}

int synce_socket_get_descriptor(synce_socket* s) { return s != nullptr ? s->fd : -1; }

// Drops any earlier connection first, so a failed call leaves the wrapper closed. The host must be
// dotted IPv4 text, because inet_pton does not resolve names.
int synce_socket_connect(synce_socket* s, const char* host, int port) {
    if (s == nullptr || host == nullptr) return 0;
    synce_socket_close(s);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    if (s->fd >= 0) {
        print_func_line(6, "already have a socket file descriptor");
        close(fd);
        return 0;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // inet_pton gives 0 for malformed text and 1 for success, hence the test against 1; connect is
    // not tried with a bad address.
    if (inet_pton(AF_INET, host, &addr.sin_addr) != 1 ||
        connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return 0;
    }
    s->fd = fd;
    return 1;
}

int synce_socket_listen(synce_socket* s, const char* host, int port) {
    if (s == nullptr) {
        print_func_line(6, "synce_socket_listen socket is null");
        return 0;
    }
    if (host == nullptr) {
        print_func_line(6, "synce_socket_listen host is null");
        return 0;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        print_func_line(6, "synce_socket_listen create socket failed");
        return 0;
    }
    int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, host, &addr.sin_addr);
    // SO_REUSEADDR has to be set before bind to let a restarted listener take a port whose old
    // connections are still in TIME_WAIT. The chain stops at the first failure, so the errno
    // logged belongs to that call.
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1024) != 0) {
        print_func_line(6, "synce_socket_listen failed %d %s", errno, strerror(errno));
        close(fd);
        return 0;
    }
    s->fd = fd;
    return 1;
}

// Blocks without a time limit until a client arrives. The listening wrapper stays open, and the
// caller owns the new one returned.
synce_socket* synce_socket_accept(synce_socket* s, void* address) {
    if (s == nullptr || s->fd < 0) return nullptr;
    for (;;) {
        pollfd p{s->fd, POLLIN, 0};
        int n = poll(&p, 1, -1);
        // A positive result also covers POLLERR and POLLHUP; accept4 below then reports the error.
        // An interrupted poll goes round again.
        if (n > 0) break;
        if (n < 0 && errno != EINTR) {
            print_func_line(6, "synce_socket_accept poll %d %s", errno, strerror(errno));
            return nullptr;
        }
    }
    sockaddr_in peer{};
    socklen_t length = sizeof peer;
    int fd = accept4(s->fd, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
    if (fd < 0) {
        print_func_line(6, "synce_socket_accept accept %d %s", errno, strerror(errno));
        return nullptr;
    }
    // The caller's buffer must have room for a whole sockaddr_in, 16 bytes.
    if (address != nullptr) memcpy(address, &peer, sizeof peer);
    synce_socket* client = synce_socket_new();
    if (client == nullptr) {
        print_func_line(6, "failed to create new socket");
        // No wrapper owns the accepted descriptor yet, so it would leak if it were not closed
        // here.
        close(fd);
        return nullptr;
    }
    client->fd = fd;
    print_func_line(3, "accepted connection with file descriptor %i", fd);
    return client;
}

int synce_socket_write(synce_socket* s, const void* data, int len) {
    if (s == nullptr || s->fd < 0) {
        print_func_line(6, "Invalid file descriptor");
        return 0;
    }
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a SIGPIPE, which
    // would by default end the process.
    ssize_t n = send(s->fd, data, len, MSG_NOSIGNAL);
    return n == len ? 1 : 0;
}

// Loops until exactly size bytes have arrived, since a stream may deliver them in pieces: for size
// 20, reads of 8 and then 12 give 1. A size of 0 succeeds without reading.
int synce_socket_read(synce_socket* s, void* buffer, int size) {
    if (s == nullptr || s->fd < 0) {
        print_func_line(6, "Invalid file descriptor");
        return 0;
    }
    char* p = static_cast<char*>(buffer);
    int got = 0;
    while (got < size) {
        ssize_t n = read(s->fd, p + got, size - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            print_func_line(6, "synce_socket_read %d %s", errno, n == 0 ? "closed" : strerror(errno));
            if (n < 0 && errno == ECONNRESET) synce_socket_close(s);
            return 0;
        }
        got += static_cast<int>(n);
    }
    return 1;
}

int synce_socket_available(synce_socket* s, int* count) {
    if (s == nullptr || count == nullptr) return 0;
    // FIONREAD stores the number of bytes that can be read without blocking. A closed wrapper
    // passes -1, which ioctl rejects, so the result is 0.
    if (ioctl(s->fd, FIONREAD, count) != 0) {
        print_func_line(6, "synce_socket_available %d %s", errno, strerror(errno));
        return 0;
    }
    return 1;
}

}  // extern "C"
