#pragma once
// Local stream sockets under "/dev/socket" for the head-unit side: stream
// format lines, music PCM, the serial-port bridge and the phone-link box.

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BdAddr BdAddr;
typedef struct SocketServer SocketServer;

// 0, or -1 when a socket or its thread could not be set up (all stopped again).
int trelk_socket_start(void);
int trelk_socket_stop(void);

// Bound local stream socket at path (mode 0666), or -1.
int create_socket(const char *path);
void *socket_listener(void *server);  // SocketServer *

// Bytes sent (all of them), or -1 without client or on a send error.
int trelk_socket_control_write(const void *bytes, uint32_t length);
int trelk_socket_data_write(const void *bytes, uint32_t length);

// Audio sink of the A2DP side: 1, or the result of the control write.
int socket_sink_open(int32_t rate, int32_t channels, int32_t bits);
int socket_sink_play(void);
int socket_sink_pause(void);
int socket_sink_stop(void);

// Serial-port bridge on "/dev/socket/kvt_spp".
void spp_socket_init(void);
void *spp_socket_thread(void *arg);
void on_spp_socket_connected(int descriptor);
// Called by the serial-port application as its links come and go.
void sokcet_on_spp_connected(uint8_t identifier, const BdAddr *peer);
void socket_on_spp_disconnected(uint8_t identifier);
void spp_socket_write(uint8_t identifier, const void *bytes, uint32_t length);

// Phone-link box client of "/dev/socket/qy_bt_socket" (link mode 2), -1 none.
void on_qy_socket_connected(int descriptor);
int get_qy_socket_fd(void);
// The box's client of that generation hung up: it is closed and forgotten.
void qy_socket_client_lost(uint32_t generation);

void handle_pipe(int signal);

#ifdef __cplusplus
}
#endif
