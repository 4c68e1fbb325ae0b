// Media-link throughput for 1280x720 NV21 frames, through PutYUVFrame to
// the box simulator's media server, next to a plain loopback socket write
// of the same header and bytes to the same kind of reader (ratio).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "BoxServer.h"
#include "ClientContext.h"
#include "IpcTiming.h"

namespace {

using Steady = std::chrono::steady_clock;
// main times kFrames frames through the running client to a MediaServer on the first media port,
// then stops the client and has PlainWrite send the same bytes to a second server on the next
// port. Both clocks stop when the reader has counted the frames, so the two times can be divided.
constexpr int kWidth = 1280, kHeight = 720, kFrames = 200;
// NV21 takes 12 bits a pixel: 1280 * 720 * 3 / 2 = 1382400 bytes a frame.
constexpr int kBytes = kWidth * kHeight * 3 / 2;

double Seconds(Steady::time_point since) { return std::chrono::duration<double>(Steady::now() - since).count(); }

// Gives the seconds taken, or 0 when the connect or a send of frame bytes fails; main prints a
// ratio of 0 in that case.
double PlainWrite(const std::vector<uint8_t>& frame, int port) {
    box_sim::MediaServer reader(port);
    reader.KeepBytesOfFirst(0);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return 0;
    MediaFrameHeader header{0, 21, kWidth, kHeight, kBytes};
    Steady::time_point start = Steady::now();
    for (int i = 0; i < kFrames; i++) {
        send(fd, &header, sizeof header, MSG_NOSIGNAL);
        // send may take only part of a frame, so the rest is offered again from where it stopped.
        for (size_t sent = 0; sent < frame.size();) {
            ssize_t n = send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) return 0;
            sent += static_cast<size_t>(n);
        }
    }
    // The last send returns while bytes are still in socket buffers; waiting for the reader counts
    // their delivery too.
    reader.WaitFrames(kFrames, 60000);
    double s = Seconds(start);
    close(fd);
    return s;
}

}  // namespace

int main() {
    ipc_timing().media_retry_ms = 10;
    box_sim::MediaServer box(g_port_media[0]);
    if (!box.Listening()) {
        std::printf("media port %d taken\n", g_port_media[0]);
        return 1;
    }
    box.KeepBytesOfFirst(0);
    tuvilo_ipc_client_init();
    // Waits about 5 s at the least before giving up. Without a link the run goes on, and the
    // frames that PutYUVFrame refuses are counted as failed.
    for (int i = 0; i < 5000 && !g_TuviloIPCServiceContext.mediaSocket.connected; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::vector<uint8_t> frame(kBytes);
    for (size_t i = 0; i < frame.size(); i++) frame[i] = static_cast<uint8_t>(i * 13);
    Steady::time_point start = Steady::now();
    int failed = 0;
    for (int i = 0; i < kFrames; i++) failed += PutYUVFrame(1, 21, kWidth, kHeight, frame.data(), kBytes, 1) != 0;
    box.WaitFrames(kFrames, 60000);
    double link = Seconds(start);
    // Stopped before the plain run, so that the client's threads take no time from it.
    tuvilo_ipc_client_uninit();
    double plain = PlainWrite(frame, g_port_media[1]);
    double mb = double(kFrames) * kBytes / 1e6;
    std::printf("media link: %d frames of %dx%d NV21 in %.3f s (%.0f MB/s, %.0f frames/s), %d failed\n", kFrames, kWidth,
                kHeight, link, mb / link, kFrames / link, failed);
    std::printf("plain loopback write of the same bytes: %.3f s (%.0f MB/s); ratio %.2f\n", plain, mb / plain,
                plain > 0 ? link / plain : 0.0);
    // Slow results do not fail the run; only a failed put or a frame count other than 200 does.
    return failed == 0 && box.FrameCount() == kFrames ? 0 : 1;
}
