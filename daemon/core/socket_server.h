#pragma once
// Shared parts of the local-socket servers: the server record, client
// hand-over between threads, and the stop signal every socket thread polls.

#include <pthread.h>
#include <stdint.h>

#include <atomic>
#include <mutex>

#include "local_sockets.h"

struct SocketServer {
    std::atomic<int> server_fd{-1};  // listening descriptor
    // Guarded by lock; the generation changes with every new or closed client
    // so a writer that lost its client cannot close the next one.
    int client_fd = -1;
    uint32_t client_generation = 0;
    std::mutex lock;
    pthread_t thread{};
    bool thread_started = false;
    void (*on_connect)(int descriptor) = nullptr;
    uint8_t single_client = 1;
};

extern SocketServer g_control_server;
extern SocketServer g_data_server;
extern SocketServer g_spp_server;
extern SocketServer g_qy_server;

extern std::atomic<uint8_t> g_sockets_running;

// Read end of a pipe that becomes readable (and stays so) when the sockets stop.
int socket_stop_fd(void);

// A private duplicate of the current client, or -1; close it after use.
int socket_client_acquire(SocketServer *server, uint32_t *generation);
// Closes the client if it is still the one of that generation.
void socket_client_drop(SocketServer *server, uint32_t generation);
// Installs a new client; the previous one is shut down and closed.
void socket_client_replace(SocketServer *server, int descriptor);
// Shuts down and closes the current client, if any.
void socket_client_close(SocketServer *server);
// A client the listener accepted: told to on_connect, then (single-client
// servers) installed in place of the previous one.
void socket_take_client(SocketServer *server, int descriptor);

// Sends all bytes (retrying short sends) without SIGPIPE: length or -1 (errno).
int socket_send_all(int descriptor, const void *bytes, uint32_t length);

// Serial-port bridge pieces used by start and stop.
bool spp_socket_start_thread(void);
void spp_socket_end_thread(void);
