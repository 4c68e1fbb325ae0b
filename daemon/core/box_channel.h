#pragma once
// Phone-link box channel: the command line on the second pty, the box's data
// socket pump, and the byte scrambler of SPP data tunnelled through lines.

#include <stdint.h>

#include <atomic>

#define BOX_READ_MAX 330
#define BOX_PUMP_READ_MAX 250

#ifdef __cplusplus
extern "C" {
#endif

void *spp_reader(void *arg);
void *qy_serial_socket_reader(void *arg);
// One line to the second pty: CR LF, text, CR LF. Any thread.
void send_carplay_ind(const char *text);
// SPP data from the phone to the box socket's client (link mode 2).
void send_qy50carplay_data(const void *bytes, uint32_t count);

// Scrambles length bytes (in and out may be the same) with the four key
// positions in order; 0, or -1 for a null key, input or output.
int spp_tunnel_scramble(const uint8_t key[4], const uint8_t *in, uint8_t *out, uint32_t length);
// Scrambled bytes as upper-case hex (2 * length characters and a NUL);
// returns the characters written, -1 for bad arguments.
int spp_tunnel_encode(const uint8_t *bytes, char *hex_out, int32_t length);
// Hex text back to bytes, unscrambled; the byte count, or -1 when the text
// is not hex or does not fit capacity.
int spp_tunnel_decode(const char *hex, uint8_t *out, int32_t capacity);

#ifdef __cplusplus
}
#endif

// Handles one line of the second pty as the reader does.
void on_at_carplay_command(const char *line);
// Test seams: the second pty's descriptor, and a stop for the reader and the
// pump (they leave within 100 ms).
void box_set_descriptor(int descriptor);
extern std::atomic<uint8_t> g_box_threads_running;
