// The media link: raw frames to the box over a second TCP connection, one
// whole frame per hold of the media mutex.
#include <fcntl.h>
#include <platform/root_path.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <mutex>

#include "ClientContext.h"
#include "IpcTiming.h"

extern "C" const int g_port_media[10] = {32767, 33767, 34767, 35767, 36767, 37767, 38767, 39767, 21267, 22767};

namespace {

TuviloIPCServiceContext& ctx = g_TuviloIPCServiceContext;
MediaSocketBlock& media = g_TuviloIPCServiceContext.mediaSocket;

constexpr char kServerHost[] = "127.0.0.1";
constexpr int kMediaPiece = 1024;
// A box that stops reading must not hold the senders for ever.
constexpr int kMediaSendTimeoutMs = 2000;

// Goes through the ports once and returns true with s connected, or false when none fits or stop
// is set. The caller repeats the round after a pause.
bool connect_media(synce_socket* s) {
    for (int port : g_port_media) {
        if (media.stop) return false;
        print_func_line(3, "MediaSocketThreadFun 尝试连接端口:%d", port);
        // The owner of the other end is checked before a byte is sent, so a foreign listener on
        // one port just moves the search to the next.
        if (synce_socket_connect(s, kServerHost, port) && ipc_peer_is_box(s->fd)) {
            // 2000 ms becomes 2 s and 0 us. A send that times out makes send_media_data fail, and
            // the link is dropped.
            timeval timeout{kMediaSendTimeoutMs / 1000, (kMediaSendTimeoutMs % 1000) * 1000};
            setsockopt(s->fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
            return true;
        }
        // The same socket object serves the next port, so this attempt is closed first.
        synce_socket_close(s);
        mysleep(5);
    }
    return false;
}

void* MediaSocketThreadFun(void*) {
    print_func_line(3, "MediaSocketThreadFun begin");
    synce_socket* s = synce_socket_new();
    if (s == nullptr) {
        print_func_line(6, "MediaSocketThreadFun synce_socket_new failed");
        return nullptr;
    }
    velmora_mx_lock(media.mutex);
    // Published before it is connected, so that senders can tell a missing socket from one that is
    // merely down.
    media.socket = s;
    velmora_mx_unlock(media.mutex);
    while (!media.stop) {
        // While the link is up the thread only polls this flag, and it learns of a broken link
        // when a sender clears it.
        if (media.connected) {
            pause_unless_stopped(media.stop, ipc_timing().media_idle_ms.load());
            continue;
        }
        // The senders hold the mutex only while connected, so the socket is
        // this thread's while the link is down.
        if (connect_media(s)) {
            print_func_line(3, "MediaSocketThreadFun connect media socket ok");
            velmora_mx_lock(media.mutex);
            // From here on the socket belongs to the senders.
            media.connected = 1;
            velmora_mx_unlock(media.mutex);
        }
        pause_unless_stopped(media.stop, ipc_timing().media_retry_ms.load());
    }
    velmora_mx_lock(media.mutex);
    media.connected = 0;
    // Taken away under the mutex before the free: a frame being sent is finished first, and later
    // senders find null and return -3.
    media.socket = nullptr;
    velmora_mx_unlock(media.mutex);
    synce_socket_free(s);
    print_func_line(3, "MediaSocketThreadFun end");
    return nullptr;
}

// Separate from the media mutex, since the shared-memory path in ShmFiles.cpp writes dumps too.
std::mutex g_dumpLock;

}  // namespace

int create_media_socket_thread() {
    print_func_line(3, "CreateMediaSocketThread begin");
    // The mutex must exist before the thread, which locks it straight away. A second call finds
    // mutex and thread in place and makes no others.
    if (media.mutex == nullptr && (media.mutex = velmora_mx_new()) == nullptr) {
        print_func_line(6, "CreateMediaSocketThread velmora_mx_new failed");
        return 0;
    }
    media.stop = 0;
    if (media.thread == nullptr) {
        media.thread = velmora_thread_new();
        if (media.thread == nullptr || velmora_thread_run(media.thread, MediaSocketThreadFun, nullptr) != 0) {
            velmora_thread_del(media.thread);
            media.thread = nullptr;
            return 0;
        }
    }
    print_func_line(3, "CreateMediaSocketThread end");
    return 1;
}

void delete_media_socket_thread() {
    print_func_line(3, "DeleteMediaSocketThread begin");
    // Stop has to be set before velmora_thread_del, which joins the thread and would otherwise
    // wait without end. The mutex goes last because the thread locks it on its way out.
    media.stop = 1;
    velmora_thread_del(media.thread);
    media.thread = nullptr;
    velmora_mx_del(media.mutex);
    media.mutex = nullptr;
    print_func_line(3, "DeleteMediaSocketThread end");
}

// Returns length when everything was sent, -1 on a failed send and 0 for unusable arguments. A
// short send is continued from where it stopped: 2500 bytes go as 1024, 1024 and 452 if each piece
// is taken whole.
int send_media_data(int socket, const void* data, int length) {
    if (socket < 0 || data == nullptr || length <= 0) return 0;
    const char* p = static_cast<const char*>(data);
    int sent = 0;
    while (sent < length) {
        int piece = length - sent < kMediaPiece ? length - sent : kMediaPiece;
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE could end the
        // process.
        ssize_t n = send(socket, p + sent, piece, MSG_NOSIGNAL);
        if (n <= 0) return -1;
        sent += static_cast<int>(n);
    }
    return length;
}

void write_debug_dump(int DataIndex, const void* data, int length) {
    if (ipc_client_write_yuv <= 0 || data == nullptr || length <= 0) return;
    std::lock_guard<std::mutex> guard(g_dumpLock);
    // The first frame opens the file and gives it its number; later frames are appended to it
    // while it stays open.
    if (ctx.dumpFile == nullptr) {
        char name[256];
        snprintf(name, sizeof name, "%s_%d.yuv", "/sdcard/tuviloipc_client_put_frame", DataIndex);
        ctx.dumpFile = open_external_file(root_path(name), O_WRONLY | O_CREAT | O_TRUNC, "wb");
        if (ctx.dumpFile == nullptr) return;
    }
    fwrite(data, 1, static_cast<size_t>(length), ctx.dumpFile);
    fflush(ctx.dumpFile);
}

// Returns 0 when sent, -1 before init, -2 for bad arguments, -3 without a link and -4 when sending
// failed.
extern "C" int PutYUVFrame(int DataIndex, int fmt, int w, int h, void* data, int datasize, int is_send_to_server) {
    if (!ctx.inited) {
        print_func_line(6, "LocalSocketPutYUVFrame context not init");
        return -1;
    }
    if (data == nullptr || w <= 0 || h <= 0 || datasize <= 0) {
        print_func_line(6, "LocalSocketPutYUVFrame param error");
        return -2;
    }
    print_func_line(3,
                    "LocalSocketPutYUVFrame   DataIndex:%d, fmt:%d, w:%d, h:%d, nativedata:%p, datasize:%d, "
                    "is_send_to_server:%d",
                    DataIndex, fmt, w, h, data, datasize, is_send_to_server);
    // Held over header and data together, so that frames of two senders cannot mix on the stream.
    velmora_mx_lock(media.mutex);
    int result = 0;
    if (media.socket == nullptr) {
        print_func_line(5, "LocalSocketPutYUVFrame media socket not create");
        result = -3;
    } else if (!media.connected) {
        print_func_line(5, "LocalSocketPutYUVFrame media socket not connect");
        result = -3;
    } else {
        print_func_line(3, "LocalSocketPutYUVFrame  send one video frame");
        MediaFrameHeader header{DataIndex, fmt, w, h, datasize};
        int fd = synce_socket_get_descriptor(media.socket);
        // A frame cut short leaves the box's reader out of step: the link
        // goes down with it, whichever part failed.
        if (send_media_data(fd, &header, sizeof header) < 0 || send_media_data(fd, data, datasize) < 0) {
            synce_socket_close(media.socket);
            media.connected = 0;
            print_func_line(6, "LocalSocketPutYUVFrame send media data failed,close socket");
            result = -4;
        }
    }
    velmora_mx_unlock(media.mutex);
    // Written after the unlock, so slow storage does not hold up other senders.
    if (result == 0) write_debug_dump(DataIndex, data, datasize);
    return result;
}
