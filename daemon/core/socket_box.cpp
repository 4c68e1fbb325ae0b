// Phone-link box socket: its one client is kept for the box data pump.
#include <atomic>

#include "socket_server.h"

namespace {

std::atomic<int> g_qy_socket_fd{-1};

}  // namespace

extern "C" void on_qy_socket_connected(int descriptor) { g_qy_socket_fd = descriptor; }

extern "C" int get_qy_socket_fd(void) { return g_qy_socket_fd.load(); }

extern "C" void qy_socket_client_lost(uint32_t generation) {
    socket_client_drop(&g_qy_server, generation);
    std::lock_guard<std::mutex> guard(g_qy_server.lock);
    g_qy_socket_fd = g_qy_server.client_fd;
}
