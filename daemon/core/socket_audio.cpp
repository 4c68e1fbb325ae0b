// Control and data sockets: the music stream's format lines and its PCM.
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "trelk_log.h"

#include "socket_server.h"
#include "startup.h"

namespace {

// Format of the latest socket_sink_open, kept because the play line repeats it; zero until the
// first open.
int32_t g_sink_rate = 0;
int32_t g_sink_channels = 0;
int32_t g_sink_bits = 0;

// Sends to the server's current client and returns the send result, or -1 without a client or on
// error. The first format takes the function name, the second also the error text.
int client_write(SocketServer *server, const void *bytes, uint32_t length, const char *function,
                 const char *no_client_format, const char *error_format) {
    uint32_t generation = 0;
    int fd = socket_client_acquire(server, &generation);
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, no_client_format, function);
        return -1;
    }
    int sent = socket_send_all(fd, bytes, length);
    // Saved before close, which may change errno.
    int error = errno;
    close(fd);
    if (sent < 0) {
        // The client is dropped when the peer is gone; other errors keep it for the next write.
        // The generation ties the drop to the client this descriptor came from.
        if (error == EPIPE || error == ECONNRESET) {
            socket_client_drop(server, generation);
        }
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, error_format, function, strerror(error));
        return -1;
    }
    return sent;
}

int send_format_line(const char *verb, const char *log_format) {
    char line[64];
    // Each number takes eight hex digits: open with 44100, 2 and 16 gives
    // open0000ac440000000200000010 and a newline, 29 characters, well within the buffer.
    int n = snprintf(line, sizeof line, "%s%08x%08x%08x\n", verb, static_cast<unsigned>(g_sink_rate),
                     static_cast<unsigned>(g_sink_channels), static_cast<unsigned>(g_sink_bits));
    int result = trelk_socket_control_write(line, static_cast<uint32_t>(n));
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, log_format, line);
    return result;
}

}  // namespace

extern "C" int trelk_socket_control_write(const void *bytes, uint32_t length) {
    return client_write(&g_control_server, bytes, length, "trelk_socket_control_write",
                        "%s error: send control socket fd==-1", "%s error: send control socket error:%s\n");
}

extern "C" int trelk_socket_data_write(const void *bytes, uint32_t length) {
    return client_write(&g_data_server, bytes, length, "trelk_socket_data_write",
                        "%s error: send data socket fd==-1", "%s error: send data socket error:%s\n");
}

extern "C" int socket_sink_open(int32_t rate, int32_t channels, int32_t bits) {
    g_sink_rate = rate;
    g_sink_channels = channels;
    g_sink_bits = bits;
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "SOCKET: rate %d channel %d bit %d", rate, channels, bits);
    return send_format_line("open", "SOCKET: %s");
}

extern "C" int socket_sink_play(void) {
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "SOCKET: is_mute = %d\n", a2dp_mute_state);
    // While muted no play line is sent, yet the caller gets 1 as for a success.
    if (a2dp_mute_state != 0) {
        return 1;
    }
    return send_format_line("play", "SOCKET:  %s");
}

// Pause and stop send nothing to the client; the 1 merely lets the caller carry on.
extern "C" int socket_sink_pause(void) {
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "SOCKET: pause nothing\n");
    return 1;
}

extern "C" int socket_sink_stop(void) {
    __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "SOCKET: stop nothing\n");
    return 1;
}
