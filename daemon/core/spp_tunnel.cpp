// Byte scrambler of the SPP data the box exchanges through command lines.
#include <stdlib.h>
#include <string.h>

#include "box_channel.h"

namespace {

// Byte positions inside a payload; the box uses the same four.
constexpr uint8_t kTunnelKey[4] = {7, 2, 11, 4};
constexpr uint8_t kTunnelKeyReversed[4] = {kTunnelKey[3], kTunnelKey[2], kTunnelKey[1], kTunnelKey[0]};

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

extern "C" int spp_tunnel_scramble(const uint8_t key[4], const uint8_t *in, uint8_t *out, uint32_t length) {
    if (key == nullptr || in == nullptr || out == nullptr) return -1;
    if (in != out) memmove(out, in, length);
    // Each step XORs every byte but the one at p with it, which leaves that
    // byte as it was: the same step again undoes it.
    for (int k = 0; k < 4; k++) {
        uint32_t p = key[k];
        if (p >= length) continue;
        uint8_t x = out[p];
        for (uint32_t i = 0; i < length; i++) {
            if (i != p) out[i] ^= x;
        }
    }
    return 0;
}

extern "C" int spp_tunnel_encode(const uint8_t *bytes, char *hex_out, int32_t length) {
    if (bytes == nullptr || hex_out == nullptr || length < 0) return -1;
    uint8_t *copy = static_cast<uint8_t *>(malloc(length > 0 ? static_cast<size_t>(length) : 1));
    if (copy == nullptr) return -1;
    spp_tunnel_scramble(kTunnelKey, bytes, copy, static_cast<uint32_t>(length));
    static const char kHex[] = "0123456789ABCDEF";
    for (int32_t i = 0; i < length; i++) {
        hex_out[2 * i] = kHex[copy[i] >> 4];
        hex_out[2 * i + 1] = kHex[copy[i] & 0x0F];
    }
    hex_out[2 * length] = '\0';
    free(copy);
    return 2 * length;
}

extern "C" int spp_tunnel_decode(const char *hex, uint8_t *out, int32_t capacity) {
    if (hex == nullptr || out == nullptr || capacity < 0) return -1;
    size_t len = strlen(hex);
    size_t count = (len + 1) / 2;
    if (count > static_cast<size_t>(capacity)) return -1;
    for (size_t i = 0; i < count; i++) {
        int high = hex_digit(hex[2 * i]);
        // A trailing odd digit is a byte of its own value.
        int low = 2 * i + 1 < len ? hex_digit(hex[2 * i + 1]) : -2;
        if (high < 0 || low == -1) return -1;
        out[i] = static_cast<uint8_t>(low == -2 ? high : high << 4 | low);
    }
    spp_tunnel_scramble(kTunnelKeyReversed, out, out, static_cast<uint32_t>(count));
    return static_cast<int>(count);
}
