// Client of a local stream socket with a file-system name.
#include <android/log.h>
#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "tuvilo_ipc_utils.h"

// Connects to a Unix-domain stream socket by its path and moves raw bytes over it. The status sets
// the order: init opens the descriptor, connect needs a created one, and uninit closes it and
// allows a new init. Sending and reading go by the descriptor alone. A stream keeps no message
// boundaries, so framing is up to the callers.
#define LOG_TAG "TUVILO_IPC_CLIENT"
#define LOGE(...) __android_log_print(ANDROID_LOG_ERROR, LOG_TAG, __VA_ARGS__)
#define LOGW(...) __android_log_print(ANDROID_LOG_WARN, LOG_TAG, __VA_ARGS__)

extern "C" int init_local_socket_tcp_client(LocalSocketClient* client) {
    if (client == nullptr) {
        LOGE("client is NULL");
        return -1;
    }
    // The status must be CLIENT_STATUS_DESTROY before the first init; otherwise the call returns 0
    // and opens nothing.
    if (client->status != CLIENT_STATUS_DESTROY) {
        LOGW("LocalSocketClient status(%d) not CLIENT_STATUS_DESTROYed", client->status);
        return 0;
    }
    client->fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client->fd < 0) {
        LOGE("Socket init failed");
        return -1;
    }
    client->status = CLIENT_STATUS_CREATED;
    return 0;
}

extern "C" int connect_to_local_socket_server(LocalSocketClient* client, const char* name) {
    if (client == nullptr) {
        LOGE("client is NULL");
        return -1;
    }
    if (client->status == CLIENT_STATUS_CONNECTED) return 0;
    if (client->status != CLIENT_STATUS_CREATED) return -4;
    sockaddr_un addr{};
    // Strictly shorter than the array, which leaves room for the terminator that strcpy writes.
    if (name == nullptr || name[0] == '\0' || strlen(name) >= sizeof(addr.sun_path)) {
        LOGE("open_local_connection socket_name is empty");
        return -2;
    }
    addr.sun_family = AF_UNIX;
    strcpy(addr.sun_path, name);
    // After a failure the status stays created, so a later call tries again on the same
    // descriptor.
    if (connect(client->fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
        int e = errno;
        LOGE("fd:%d, Connection error:%d, %s", client->fd, e, strerror(e));
        return -3;
    }
    client->status = CLIENT_STATUS_CONNECTED;
    return 0;
}

extern "C" int send_message_to_server(LocalSocketClient* client, const void* data, int len) {
    if (client == nullptr) {
        LOGE("ipc_read_message server is null");
        return -1;
    }
    if (data == nullptr || len < 0) return -1;
    const char* p = static_cast<const char*>(data);
    int sent = 0;
    while (sent < len) {
        // A stream socket may take only part of the data, hence the loop. MSG_NOSIGNAL turns a
        // vanished peer into EPIPE instead of a SIGPIPE that would end the process.
        ssize_t n = send(client->fd, p + sent, static_cast<size_t>(len - sent), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            int e = n < 0 ? errno : EPIPE;
            LOGE("write data to local socket fd(%d) failed, errno:%d, %s", client->fd, e, strerror(e));
            // A positive errno, unlike the -1 for bad arguments.
            return e;
        }
        sent += static_cast<int>(n);
    }
    return 0;
}

extern "C" int read_message_from_server(LocalSocketClient* client, void* buffer, int size) {
    if (client == nullptr) {
        LOGE("read_message_from_server server is null");
        return -1;
    }
    if (buffer == nullptr || size < 0) return -1;
    // One read only: it may give fewer bytes than asked, 0 at the end of the stream and -1 on an
    // error.
    return static_cast<int>(read(client->fd, buffer, static_cast<size_t>(size)));
}

extern "C" int uninit_local_socket_tcp_client(LocalSocketClient* client) {
    if (client == nullptr) {
        LOGE("client is NULL");
        return -1;
    }
    if (client->fd >= 0) {
        // Wakes a thread that is blocked reading this socket, which close alone does not do.
        shutdown(client->fd, SHUT_RDWR);
        close(client->fd);
    }
    // A second call then closes nothing, even if the system has reused the number.
    client->fd = -1;
    client->status = CLIENT_STATUS_DESTROY;
    return 0;
}
