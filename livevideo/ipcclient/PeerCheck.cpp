// The box's IPC server runs as its own user; anything else listening on
// one of the link's ports must get no video and give no commands. The
// server's end of a loopback connection is found in the kernel's socket
// tables, whose uid column is the owner of that socket.
#include <netinet/in.h>
#include <platform/properties.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ClientContext.h"

namespace {

constexpr char kServerUidProperty[] = "persist.tuvilo.ipc.server_uid";

// The kernel's form of an IPv4 endpoint: the address's bytes as one host
// int in hex, then the port.
std::string endpoint_v4(const sockaddr_in& a) {
    char text[32];
    snprintf(text, sizeof text, "%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
    return text;
}

std::string endpoint_v6_mapped(const sockaddr_in& a) {
    char text[64];
    snprintf(text, sizeof text, "0000000000000000FFFF0000%08X:%04X", a.sin_addr.s_addr, ntohs(a.sin_port));
    return text;
}

// uid of the row whose local end is server and remote end client, or -1.
long find_owner(const char* table, const std::string& server, const std::string& client) {
    FILE* f = fopen(table, "r");
    if (f == nullptr) return -1;
    char line[512];
    long uid = -1;
    while (fgets(line, sizeof line, f) != nullptr) {
        char local[64], remote[64];
        unsigned state;
        long owner;
        if (sscanf(line, " %*d: %63s %63s %x %*s %*s %*s %ld", local, remote, &state, &owner) != 4) continue;
        if (server == local && client == remote) {
            uid = owner;
            break;
        }
    }
    fclose(f);
    return uid;
}

}  // namespace

bool ipc_peer_is_box(int fd) {
    sockaddr_in self{}, peer{};
    socklen_t n = sizeof self, m = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &n) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &m) != 0 || self.sin_family != AF_INET) {
        return false;
    }
    long owner = find_owner("/proc/net/tcp", endpoint_v4(peer), endpoint_v4(self));
    if (owner < 0) owner = find_owner("/proc/net/tcp6", endpoint_v6_mapped(peer), endpoint_v6_mapped(self));
    std::string wanted = platform_getprop(kServerUidProperty, std::to_string(getuid()).c_str());
    char* end = nullptr;
    long wantedUid = strtol(wanted.c_str(), &end, 10);
    if (end == wanted.c_str() || *end != '\0') return false;
    if (owner < 0 || owner != wantedUid) {
        print_func_line(6, "peer of port %d is uid %ld, not the box's %ld: refused", ntohs(peer.sin_port), owner,
                        wantedUid);
        return false;
    }
    return true;
}
