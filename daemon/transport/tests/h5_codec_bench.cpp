// Three-wire encode and decode throughput against the UART line rate: the
// share of one core needed to keep the line full in each direction.

#include <stdio.h>
#include <string.h>

#include <chrono>

#include "link_sched.h"
#include "h5_test_frames.h"

namespace {

// Used for both directions, so the encode and decode figures compare the same amount of payload.
constexpr uint32_t payload_len = 1021;  // a full ACL packet
constexpr int frames_per_round = 2000;

double seconds_since(std::chrono::steady_clock::time_point t0)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Sets the active state by hand, since no controller answers SYNC and CONFIG here. The final run
// and clear keep start-up output out of the measured bytes.
void make_link_active()
{
    link_sched_reset();
    memset(&h5_link, 0, sizeof(h5_link));
    register_bg_int(2, UartDrv_TxPump);
    h5_link_init(&h5_link);
    h5_link.link_flags &= (uint16_t)~H5_FLAG_CHOKE;
    h5_link.link_flags &= (uint16_t)~H5_FLAG_LINK_MSGS;
    h5_link.le_state = H5_LE_ACTIVE;
    link_sched_run();
    fake_wire.clear();
}

std::vector<uint8_t> payload()
{
    std::vector<uint8_t> p(payload_len);
    uint32_t x = 1;
    for (uint8_t &b : p) {
        // The fixed seed gives the same bytes on each run; the top byte is used because the low
        // bits of such a generator repeat quickly.
        x = x * 1664525u + 1013904223u;
        b = (uint8_t)(x >> 24);  // includes C0 and DB now and then, as real data does
    }
    return p;
}

double encode_bytes_per_s()
{
    make_link_active();
    std::vector<uint8_t> data = payload();
    // One round carries 2000 * 1021 = 2042000 payload bytes, so 4 MiB leaves room for framing and
    // escapes without regrowing the vector while the clock runs.
    fake_wire.reserve(4 << 20);
    double total = 0, secs = 0;
    for (int round = 0; round < 20; round++) {
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i < frames_per_round; i++) {
            auto *msg = static_cast<H5_MSG_T *>(sched_zalloc(sizeof(H5_MSG_T)));
            msg->data = static_cast<uint8_t *>(sched_alloc(payload_len));
            memcpy(msg->data, data.data(), payload_len);
            msg->length = payload_len;
            // Sent unreliable, as nobody acknowledges and the window would fill after four frames.
            // The pump must follow each message, because a newer unreliable one replaces one still
            // waiting.
            h5_sendmsg(&h5_link, msg, H5_CHAN_ACL, 0);
            h5_tx_pump(&h5_link);
        }
        secs += seconds_since(t0);
        total += (double)frames_per_round * payload_len;
        fake_wire.clear();
    }
    return total / secs;
}

double decode_bytes_per_s()
{
    make_link_active();
    // An unreliable frame is not checked for sequence, so the same bytes can be decoded over and
    // over.
    std::vector<uint8_t> frame = test_frame(false, 0, 0, 2, payload());
    std::vector<uint8_t> stream;
    for (int i = 0; i < frames_per_round; i++)
        stream.insert(stream.end(), frame.begin(), frame.end());
    double total = 0, secs = 0;
    for (int round = 0; round < 20; round++) {
        fake_hci_rx.clear();
        fake_hci_rx.reserve(frames_per_round);
        auto t0 = std::chrono::steady_clock::now();
        uint32_t at = 0;
        // Advances by what the decoder says it consumed, which may be less than the chunk offered.
        while (at < stream.size())
            at += h5_rx_putbytes(&h5_link, stream.data() + at, std::min<uint32_t>(2038, (uint32_t)stream.size() - at));
        secs += seconds_since(t0);
        total += (double)frames_per_round * payload_len;
        if (fake_hci_rx.size() != (size_t)frames_per_round) {
            fprintf(stderr, "decode lost frames: %zu\n", fake_hci_rx.size());
            return 0;
        }
    }
    return total / secs;
}

}  // namespace

int main()
{
    // 8E1: 11 bits on the line per byte.
    const struct { const char *name; double bytes_per_s; } lines[] = {
        {"500000 baud 8E1", 500000.0 / 11.0},
        {"3000000 baud 8E1", 3000000.0 / 11.0},
    };
    // Both measurements run while this array is initialised, before anything is printed.
    const struct { const char *name; double rate; } codecs[] = {
        {"encode", encode_bytes_per_s()},
        {"decode", decode_bytes_per_s()},
    };
    for (const auto &c : codecs) {
        printf("h5 %s: %.1f MB/s payload\n", c.name, c.rate / 1e6);
        // At 3000000 baud the line carries 272727 bytes per second, so a codec rate of 100 MB/s
        // would print as 0.273%.
        for (const auto &l : lines)
            printf("h5 %s share of one core at %s (%.1f kB/s): %.3f%% (line/codec = %.5f)\n", c.name, l.name,
                   l.bytes_per_s / 1e3, 100.0 * l.bytes_per_s / c.rate, l.bytes_per_s / c.rate);
    }
    return 0;
}
