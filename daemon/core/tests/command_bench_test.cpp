// Event lines per second through the command pty to a reading client, next
// to raw write() of the same bytes on the same pty.
#include <fcntl.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "command_channel.h"
#include "command_fixture_test.h"
#include "hu_events.h"

namespace {

// Reads everything the daemon side writes until `expect` bytes arrived.
void client(int fd, size_t expect)
{
    char buf[8192];
    size_t got = 0;
    while (got < expect) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n > 0) got += (size_t)n;
        else if (n == 0) break;
    }
}

double run(int master, int slave, int lines, size_t bytes_per_line, void (*emit)(int))
{
    std::thread reader(client, slave, (size_t)lines * bytes_per_line);
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < lines; i++) emit(master);
    reader.join();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return lines / s;
}

int g_master = -1;

void emit_event(int)
{
    send_phone_book_entry("Anna Example", 0, "+49 170 1234567");
}

const std::string kRaw = "\r\nPBAnna Example\xFF+491701234567\r\n";

void emit_raw(int fd)
{
    size_t done = 0;
    while (done < kRaw.size()) {
        ssize_t n = write(fd, kRaw.data() + done, kRaw.size() - done);
        if (n > 0) done += (size_t)n;
        else usleep(50);
    }
}

}  // namespace

int main()
{
    setenv("HEADUNIT_LOG", "/dev/null", 1);
    int master, slave;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 1;
    termios t;
    tcgetattr(slave, &t);
    cfmakeraw(&t);
    tcsetattr(slave, TCSANOW, &t);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    g_master = master;
    reset_neighbours();
    HfState = 3;
    command_set_descriptor(master);
    const int lines = 50000;
    // The machine is shared: both sides run in turns, best of several.
    double event = 0, raw = 0;
    for (int turn = 0; turn < 7; turn++) {
        event = std::max(event, run(master, slave, lines, kRaw.size(), emit_event));
        raw = std::max(raw, run(master, slave, lines, kRaw.size(), emit_raw));
    }
    printf("headunit event lines/s through pty (send_phone_book_entry, logged): %.0f\n", event);
    printf("headunit raw write() lines/s, same bytes, same pty (reference): %.0f\n", raw);
    printf("headunit event/raw ratio: %.3f\n", raw > 0 ? event / raw : 0.0);
    command_set_descriptor(-1);
    close(master);
    close(slave);
    return 0;
}
