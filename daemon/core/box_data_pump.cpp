// Box data pump (link mode 2): raw SPP data between the box's socket client
// and the most recent SPP link.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "trelk_log.h"

#include "box_channel.h"
#include "command_channel.h"
#include "socket_server.h"
#include "spp_api.h"

namespace {

// Bounds each round of the pump, so a cleared running flag is noticed after about 100 ms whether
// or not a client is connected.
constexpr int kIdlePollMs = 100;

}  // namespace

extern "C" void *qy_serial_socket_reader(void *) {
    uint8_t buf[BOX_PUMP_READ_MAX];
    while (g_command_reader_running && g_box_threads_running) {
        uint32_t generation = 0;
        // The descriptor belongs to this round only and is closed below on every path. The
        // generation stays with it, so a loss is reported for the client that was actually read.
        int fd = socket_client_acquire(&g_qy_server, &generation);
        if (fd < 0) {
            usleep(kIdlePollMs * 1000);
            continue;
        }
        pollfd pfd = {fd, POLLIN, 0};
        // -2 stands for a timeout or a failed poll. It differs from read's 0 and -1, so neither
        // branch below runs and the next round simply tries again.
        ssize_t n = poll(&pfd, 1, kIdlePollMs) > 0 ? read(fd, buf, sizeof buf) : -2;
        close(fd);
        if (n > 0) {
            send_lastspp_data(static_cast<uint32_t>(n), buf);
            __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s qylink5 send %d count", "qy_serial_socket_reader",
                                static_cast<int>(n));
        } else if (n == 0 || (n == -1 && errno != EAGAIN && errno != EINTR)) {
            // End of file: the box is gone, and its descriptor with it.
            qy_socket_client_lost(generation);
            __android_log_print(ANDROID_LOG_INFO, TRELK_TAG, "%s qylink5 box closed", "qy_serial_socket_reader");
        }
    }
    return nullptr;
}

extern "C" void send_qy50carplay_data(const void *bytes, uint32_t count) {
    uint32_t generation = 0;
    int fd = socket_client_acquire(&g_qy_server, &generation);
    if (fd < 0) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: virtual serial port open failed!\n",
                            "send_qy50carplay_data");
        return;
    }
    __android_log_print(ANDROID_LOG_DEBUG, TRELK_TAG, "%s qylink5 read %d count", "send_qy50carplay_data",
                        static_cast<int>(count));
    // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, and MSG_DONTWAIT
    // keeps a full socket from blocking the caller. A short send is logged like a failed one.
    ssize_t sent = send(fd, bytes, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent != static_cast<ssize_t>(count)) {
        __android_log_print(ANDROID_LOG_ERROR, TRELK_TAG, "%s error: ------fd[%d] Error writing to the file.-------",
                            "send_qy50carplay_data", fd);
    }
    close(fd);
}
