// The phone-link box channel as the event builders' tests see it: lines and
// data are recorded, the scrambler only reverses.
#include <string.h>

#include "box_channel.h"
#include "command_fixture_test.h"

extern "C" {
void *spp_reader(void *) { return nullptr; }
void *qy_serial_socket_reader(void *) { return nullptr; }
void send_carplay_ind(const char *text)
{
    std::lock_guard<std::mutex> g(g_seen.lock);
    g_seen.p_lines.emplace_back(text);
}
void send_qy50carplay_data(const void *bytes, uint32_t count)
{
    std::lock_guard<std::mutex> g(g_seen.lock);
    g_seen.box_data.emplace_back((const char *)bytes, count);
}
// Stand-in scrambler: reverses the text, enough to see it was applied.
int spp_tunnel_encode(const uint8_t *bytes, char *hex_out, int32_t length)
{
    for (int32_t i = 0; i < length; i++) hex_out[i] = (char)bytes[length - 1 - i];
    return length;
}
}
