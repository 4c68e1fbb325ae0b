// Phone-link box socket: its one client is kept for the box data pump.
#include <atomic>

#include "socket_server.h"

namespace {

std::atomic<int> g_qy_socket_fd{-1};

}  // namespace

extern "C" void on_qy_socket_connected(int descriptor) { g_qy_socket_fd = descriptor; }

extern "C" int get_qy_socket_fd(void) { return g_qy_socket_fd.load(); }
