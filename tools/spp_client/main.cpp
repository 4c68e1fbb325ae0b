// A client of the serial-port bridge socket: it names the phone (twelve hex
// digits), waits for the phone's first bytes, answers with a line of its own
// and prints what crossed the socket each way.
//
//   spp_bridge_client SOCKET PHONE_HEX12 REPLY [SECONDS]
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>

namespace {

// Reads the monotonic clock, so setting the system time can't stretch or cut short the deadline
// main builds from it.
double now_s() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec / 1e9;
}

std::string shown(const std::string &bytes) {
    std::string out;
    // The unsigned type matters: a byte such as 0x80 prints as \x80, where a signed char would
    // widen to a negative int and print extra F digits.
    for (unsigned char c : bytes) {
        if (c == '\r') out += "\\r";
        else if (c == '\n') out += "\\n";
        else if (c >= 0x20 && c < 0x7F) out += static_cast<char>(c);
        else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// send may accept only part of the data, so the loop resumes at done until everything is handed
// over. MSG_NOSIGNAL makes a closed peer show up as a false return instead of a SIGPIPE that kills
// the process.
bool send_all(int fd, const std::string &bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 4 || strlen(argv[2]) != 12) {
        fprintf(stderr, "usage: %s SOCKET PHONE_HEX12 REPLY [SECONDS]\n", argv[0]);
        return 2;
    }
    const double seconds = argc > 4 ? atof(argv[4]) : 10.0;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", argv[1]);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        perror("connect");
        return 1;
    }
    // Exactly twelve bytes go out, with no newline or terminator after them.
    if (!send_all(fd, argv[2])) return 1;
    printf("socket: named the phone %s\n", argv[2]);
    fflush(stdout);
    const std::string reply = std::string(argv[3]) + "\n";
    bool replied = false;
    const double end = now_s() + seconds;
    while (now_s() < end) {
        pollfd p = {fd, POLLIN, 0};
        // Waiting in 100 ms slices lets the loop recheck the deadline while the socket is silent.
        if (poll(&p, 1, 100) <= 0) continue;
        char buf[512];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            printf("socket: closed by the daemon\n");
            break;
        }
        printf("socket: from the phone \"%s\"\n", shown(std::string(buf, static_cast<size_t>(n))).c_str());
        if (!replied) {
            // The reply waits for the first bytes received and goes out once; a failed send leaves
            // replied false, so the next chunk triggers another try.
            replied = send_all(fd, reply);
            printf("socket: to the phone \"%s\"\n", shown(reply).c_str());
        }
        fflush(stdout);
    }
    close(fd);
    return replied ? 0 : 1;
}
