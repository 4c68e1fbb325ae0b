// The local-socket servers: creation, one accept thread each, start and stop.
#include "socket_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include "trelk_log.h"
#include <platform/root_path.h>
#include <platform/thread.h>

#include "config_settings.h"

namespace {

// Creates the Unix stream sockets and runs a listener thread for each opened server, which polls
// its socket together with the shared stop pipe. An accepted client goes to the server's
// on_connect handler, is kept as its single client, or both. Replacing or dropping that client
// happens under the server's lock and raises a generation number, so a late user of an old client
// can't close its successor. Stopping wakes and joins the threads before it closes the descriptors
// they poll.
constexpr mode_t kSocketMode = 0666;  // the head-unit application runs as another user
constexpr int kListenBacklog = 10;

constexpr const char *kControlPath = "/dev/socket/kvt_control";
constexpr const char *kDataPath = "/dev/socket/kvt_data";
constexpr const char *kSppPath = "/dev/socket/kvt_spp";
constexpr const char *kOldSerialPath = "/dev/socket/kvt_serial";
constexpr const char *kQyPath = "/dev/socket/qy_bt_socket";

// Holds -1 while no pipe is open, which poll() ignores. The listeners only poll this end and never
// read it, so a single byte stays visible to all of them.
std::atomic<int> g_stop_pipe_read{-1};
int g_stop_pipe_write = -1;

// The caller must have stored server_fd already, because the new thread reads it once at its
// start. thread_started is set only on success, so join_listener never joins a thread that does
// not exist.
bool start_listener(SocketServer *server, const char *thread_error_format) {
    int rc = pthread_create(&server->thread, nullptr, socket_listener, server);
    if (rc != 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, thread_error_format, "trelk_socket_start", strerror(rc));
        return false;
    }
    server->thread_started = true;
    return true;
}

// If the thread can't be started, the socket stays in server_fd and trelk_socket_stop closes it.
bool open_server(SocketServer *server, const char *fixed_path, const char *create_error,
                 const char *thread_error_format) {
    int fd = create_socket(root_path(fixed_path).c_str());
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, create_error, "trelk_socket_start");
        return false;
    }
    server->server_fd = fd;
    return start_listener(server, thread_error_format);
}

// Call it only after the stop byte is written: a listener otherwise waits in poll() without a time
// limit and the join would not return.
void join_listener(SocketServer *server) {
    if (server->thread_started) {
        pthread_join(server->thread, nullptr);
        server->thread_started = false;
    }
}

void close_listener(SocketServer *server) {
    // The exchange takes the descriptor out in one step, so a repeated call finds -1 and closes
    // nothing twice.
    int fd = server->server_fd.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
}

void remove_socket_file(const char *fixed_path) { unlink(root_path(fixed_path).c_str()); }

}  // namespace

SocketServer g_control_server;
SocketServer g_data_server;
SocketServer g_spp_server;
SocketServer g_qy_server;
std::atomic<uint8_t> g_sockets_running{0};

int socket_stop_fd(void) { return g_stop_pipe_read.load(); }

// Returns a duplicate that the caller must close, or -1. The duplicate keeps its number valid even
// if the client is replaced meanwhile. The generation belongs to this client and is what
// socket_client_drop needs later.
int socket_client_acquire(SocketServer *server, uint32_t *generation) {
    std::lock_guard<std::mutex> guard(server->lock);
    if (server->client_fd < 0) {
        return -1;
    }
    *generation = server->client_generation;
    return fcntl(server->client_fd, F_DUPFD_CLOEXEC, 0);
}

// Closes the client only if it is still the one the caller acquired. For example, a writer
// acquired generation 4 and a new client made it 5: a drop for 4 then changes nothing, and the new
// client stays connected.
void socket_client_drop(SocketServer *server, uint32_t generation) {
    int fd = -1;
    {
        std::lock_guard<std::mutex> guard(server->lock);
        if (server->client_generation == generation) {
            fd = server->client_fd;
            server->client_fd = -1;
            ++server->client_generation;
        }
    }
    if (fd >= 0) {
        close(fd);
    }
}

// Takes ownership of descriptor; -1 leaves the server without a client. The swap is done under the
// lock, the closing after it, so other users of the lock don't wait for the system calls.
void socket_client_replace(SocketServer *server, int descriptor) {
    int old_fd;
    {
        std::lock_guard<std::mutex> guard(server->lock);
        old_fd = server->client_fd;
        server->client_fd = descriptor;
        ++server->client_generation;
    }
    if (old_fd >= 0) {
        // Shut down first: a writer still sending on a duplicate gets EPIPE at once.
        shutdown(old_fd, SHUT_RDWR);
        close(old_fd);
    }
}

void socket_client_close(SocketServer *server) { socket_client_replace(server, -1); }

// With single_client 0 the descriptor is not kept here, so the on_connect handler is the only one
// to receive it.
void socket_take_client(SocketServer *server, int descriptor) {
    // Published before the old client is closed: whoever reads the published
    // descriptor never gets one that was closed (and may be reused already).
    if (server->on_connect != nullptr) {
        server->on_connect(descriptor);
    }
    if (server->single_client != 0) {
        socket_client_replace(server, descriptor);
    }
}

// Returns length only when everything was sent; after -1 a part may already have gone out. If
// send() takes 600 of 1000 bytes, the next round starts at byte 600 with 400 left. MSG_NOSIGNAL
// turns a closed peer into an EPIPE error instead of a SIGPIPE that would end the process.
int socket_send_all(int descriptor, const void *bytes, uint32_t length) {
    const char *p = static_cast<const char *>(bytes);
    uint32_t left = length;
    while (left > 0) {
        ssize_t n = send(descriptor, p, left, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                pollfd pfd = {descriptor, POLLOUT, 0};
                // Waits until the socket has room again. The shutdown in socket_client_replace
                // also ends this wait, and the next send() then fails.
                poll(&pfd, 1, -1);
                continue;
            }
            return -1;
        }
        p += n;
        left -= static_cast<uint32_t>(n);
    }
    return static_cast<int>(length);
}

// The socket is only bound here; socket_listener calls listen(), so clients can't connect before
// its thread runs.
extern "C" int create_socket(const char *path) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: Failed to open socket '%s': %s\n",
                            "create_socket", path, strerror(errno));
        return -1;
    }
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    // The path must fit with its closing NUL, so a length equal to the array size is already too
    // long.
    if (strlen(path) >= sizeof addr.sun_path) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: Failed to bind socket '%s': %s\n",
                            "create_socket", path, strerror(ENAMETOOLONG));
        close(fd);
        return -1;
    }
    memcpy(addr.sun_path, path, strlen(path) + 1);
    // A socket file left by an earlier run would make bind() fail with EADDRINUSE. ENOENT just
    // means there was none.
    if (unlink(path) != 0 && errno != ENOENT) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: Failed to unlink old socket '%s': %s\n",
                            "create_socket", path, strerror(errno));
        close(fd);
        return -1;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: Failed to bind socket '%s': %s\n",
                            "create_socket", path, strerror(errno));
        unlink(path);
        close(fd);
        return -1;
    }
    // The process umask can take bits away from the mode bind() gives the file, so it is set
    // explicitly. A failure is logged and the socket is still used.
    if (chmod(path, kSocketMode) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: chmod socket '%s': %s\n", "create_socket",
                            path, strerror(errno));
    }
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s Created socket '%s' with mode '%o'\n", "create_socket",
                        path, static_cast<unsigned>(kSocketMode));
    return fd;
}

constexpr int kAcceptRetryMs = 100;

extern "C" void *socket_listener(void *arg) {
    auto *server = static_cast<SocketServer *>(arg);
    platform_set_thread_name("socket_listener");
    int listen_fd = server->server_fd.load();
    if (listen(listen_fd, kListenBacklog) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: socket server,listen error:%s\n",
                            "socket_listener", strerror(errno));
        return nullptr;
    }
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s  tid=%d", "socket_listener",
                        static_cast<int>(syscall(SYS_gettid)));
    while (g_sockets_running.load() != 0) {
        pollfd fds[2] = {{listen_fd, POLLIN, 0}, {socket_stop_fd(), POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            continue;  // EINTR
        }
        // Tested before the listening socket, so a stop wins over a client that is waiting at the
        // same moment.
        if (fds[1].revents != 0) {
            break;
        }
        if ((fds[0].revents & POLLIN) == 0) {
            continue;
        }
        int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            int err = errno;
            __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: socket server,accept error:%s\n",
                                "socket_listener", strerror(err));
            // Out of descriptors or memory: the pending client stays queued and
            // poll() would report it at once again, so rest before the retry.
            if (err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS) {
                // Resting on the stop pipe instead of sleeping lets a stop end the pause at once.
                // The byte is not read, so the main poll() sees it again and leaves the loop.
                pollfd stop = {socket_stop_fd(), POLLIN, 0};
                poll(&stop, 1, kAcceptRetryMs);
            }
            continue;
        }
        socket_take_client(server, fd);
    }
    return nullptr;
}

extern "C" int trelk_socket_start(void) {
    // Must be set before any listener starts, since its loop ends as soon as it reads 0.
    g_sockets_running = 1;
    int stop_pipe[2];
    if (pipe2(stop_pipe, O_CLOEXEC) != 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: stop pipe:%s\n", "trelk_socket_start",
                            strerror(errno));
        g_sockets_running = 0;
        return -1;
    }
    g_stop_pipe_read = stop_pipe[0];
    g_stop_pipe_write = stop_pipe[1];

    // The client rules are fixed before the threads exist, because socket_take_client reads them
    // without a lock.
    g_control_server.single_client = 1;
    g_control_server.on_connect = nullptr;
    g_data_server.single_client = 1;
    g_data_server.on_connect = nullptr;
    g_spp_server.single_client = 0;
    g_spp_server.on_connect = on_spp_socket_connected;
    g_qy_server.single_client = 1;
    g_qy_server.on_connect = on_qy_socket_connected;

    bool ok = open_server(&g_control_server, kControlPath, "%s error: create control_socket error\n",
                          "%s error: create control_socket thread error:%s\n") &&
              open_server(&g_data_server, kDataPath, "%s error: create data_socket error\n",
                          "%s error: create control_socket thread error:%s\n");
    if (ok) {
        // The bridge records are ready before the first client can be accepted.
        int fd = create_socket(root_path(kSppPath).c_str());
        if (fd < 0) {
            __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: create spp_socket error\n",
                                "trelk_socket_start");
            ok = false;
        } else {
            // Stored before the next steps, so a failure in them leaves the socket where
            // trelk_socket_stop finds and closes it.
            g_spp_server.server_fd = fd;
            spp_socket_init();
            ok = spp_socket_start_thread() &&
                 start_listener(&g_spp_server, "%s error: create spp_socket thread error:%s\n");
        }
    }
    if (ok && trelk_read_link_mode() == 2) {
        ok = open_server(&g_qy_server, kQyPath, "%s error: create serial_socket error\n",
                         "%s error: create serial_socket thread error:%s\n");
    }
    if (!ok) {
        // Works after a partial start too: servers without a thread are not joined, and
        // descriptors still at -1 are not closed.
        trelk_socket_stop();
        return -1;
    }
    return 0;
}

extern "C" int trelk_socket_stop(void) {
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s ", "trelk_socket_stop");
    // Wake every socket thread and wait for it, so no descriptor is closed
    // under a thread still polling it.
    if (g_stop_pipe_write >= 0) {
        char byte = 0;
        // Repeats only when a signal interrupted the write.
        while (write(g_stop_pipe_write, &byte, 1) < 0 && errno == EINTR) {
        }
    }
    join_listener(&g_control_server);
    join_listener(&g_data_server);
    join_listener(&g_spp_server);
    join_listener(&g_qy_server);
    spp_socket_end_thread();

    static const char kStop[] = "stop\n";
    // The listeners have ended, so no new client can take the place of the one that gets this last
    // line. The length leaves out the NUL, which gives 5 bytes.
    trelk_socket_control_write(kStop, sizeof kStop - 1);
    socket_client_close(&g_control_server);
    close_listener(&g_control_server);
    remove_socket_file(kControlPath);

    static const char kSilence[2048] = {};
    // Has to come before the data client is closed, as there would be no one left to send the zero
    // bytes to.
    trelk_socket_data_write(kSilence, sizeof kSilence);
    socket_client_close(&g_data_server);
    close_listener(&g_data_server);
    remove_socket_file(kDataPath);

    close_listener(&g_spp_server);
    remove_socket_file(kSppPath);
    remove_socket_file(kOldSerialPath);

    if (trelk_read_link_mode() == 2) {
        int qy_listen = g_qy_server.server_fd.load();
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s qy_server.server_fd shutdown", "trelk_socket_stop");
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s qy_server.server_fd start(%d)", "trelk_socket_stop",
                            qy_listen);
        if (qy_listen >= 0) {
            shutdown(qy_listen, SHUT_RDWR);
        }
        close_listener(&g_qy_server);
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s qy_server.server_fd start(%d)", "trelk_socket_stop",
                            g_qy_server.server_fd.load());
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s qy_socket_fd start(%d)", "trelk_socket_stop",
                            get_qy_socket_fd());
        // Withdraws the published descriptor before the client is closed, the same order as in
        // socket_take_client.
        on_qy_socket_connected(-1);
        socket_client_close(&g_qy_server);
        __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s qy_socket_fd Over(%d)", "trelk_socket_stop",
                            get_qy_socket_fd());
    }

    g_sockets_running = 0;
    // The pipe is closed only after the joins, because the listeners poll it. The exchange makes
    // socket_stop_fd() return -1 before the number is freed for reuse.
    int stop_read = g_stop_pipe_read.exchange(-1);
    if (stop_read >= 0) {
        close(stop_read);
    }
    if (g_stop_pipe_write >= 0) {
        close(g_stop_pipe_write);
        g_stop_pipe_write = -1;
    }
    return 0;
}
