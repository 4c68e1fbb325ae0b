/*
 * Gives each test a fresh scheduler, link and set of fakes, since all of these are globals. A test
 * usually calls make_active() first, then feed() to speak as the controller, send() to speak as
 * the daemon, and take_wire() to parse and empty the output. feed() and send() run the scheduler
 * until idle, so their effects are visible on return. Time passes only when a test advances the
 * driven clock.
 */
#pragma once
// A link on the real scheduler with a driven clock, and a controller that
// speaks through test_frame() and reads the daemon's output from fake_wire.

#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>

#include "link_sched.h"
#include "h5_test_frames.h"

inline std::vector<H5Event> h5_seen_events;

class H5Link : public ::testing::Test {
protected:
    void SetUp() override
    {
        link_sched_reset();
        link_sched_use_real_clock(false);
        // Must come before the memset, which would wipe whatever the previous link still refers
        // to.
        h5_link_deinit(&h5_link);
        memset(&h5_link, 0, sizeof(h5_link));
        fake_wire.clear();
        fake_uart_refuse = false;
        fake_hci_rx.clear();
        fake_hci_rx_hook = nullptr;
        fake_bringup_starts = 0;
        h5_seen_events.clear();
        h5_event_hook = [](H5Event e) { h5_seen_events.push_back(e); };
        register_bg_int(2, UartDrv_TxPump);
        h5_link_init(&h5_link);
        link_sched_run();
    }

    void TearDown() override
    {
        h5_event_hook = nullptr;
        h5_link_deinit(&h5_link);
    }

    static void feed(const std::vector<uint8_t> &bytes)
    {
        uint32_t i = 0;
        while (i < bytes.size()) {
            uint32_t used = h5_rx_putbytes(&h5_link, bytes.data() + i, (uint32_t)bytes.size() - i);
            // Zero bytes taken means no progress, so stop instead of looping forever.
            if (used == 0)
                break;
            i += used;
        }
        link_sched_run();
    }

    static void feed_link_msg(std::vector<uint8_t> msg) { feed(test_frame(false, 0, 0, 15, msg)); }

    void make_active()
    {
        // SYNC response, then CONFIG response: the two answers that carry the link to active
        // without the controller sending its own SYNC or CONFIG.
        feed_link_msg({0x02, 0x7D});
        feed_link_msg({0x04, 0x7B});
        ASSERT_EQ(h5_link.le_state, (uint32_t)H5_LE_ACTIVE);
        fake_wire.clear();
        h5_seen_events.clear();
    }

    static H5_MSG_T *message(const std::vector<uint8_t> &payload)
    {
        auto *msg = static_cast<H5_MSG_T *>(sched_zalloc(sizeof(H5_MSG_T)));
        // The extra byte keeps the request above zero for an empty payload.
        msg->data = static_cast<uint8_t *>(sched_alloc((uint32_t)payload.size() + 1));
        std::copy(payload.begin(), payload.end(), msg->data);
        msg->length = (uint32_t)payload.size();
        return msg;
    }

    static HCI_LINK_TX_T *record(uint8_t channel, bool reliable, std::vector<uint8_t> payload)
    {
        H5_MSG_T *msg = message(payload);
        auto *rec = static_cast<HCI_LINK_TX_T *>(sched_zalloc(sizeof(HCI_LINK_TX_T)));
        rec->msg = msg;
        // Channel in the low bits, 0x10 for reliable: channel 2 sent reliably is 0x12.
        rec->chan_rel = (uint8_t)(channel | (reliable ? 0x10 : 0));
        return rec;
    }

    static void send(uint8_t channel, bool reliable, std::vector<uint8_t> payload)
    {
        h5_queue_tx(record(channel, reliable, std::move(payload)));
        link_sched_run();
    }

    static std::vector<WireFrame> take_wire()
    {
        auto frames = test_parse_wire(fake_wire);
        fake_wire.clear();
        return frames;
    }

    static bool saw(H5Event e)
    {
        return std::find(h5_seen_events.begin(), h5_seen_events.end(), e) != h5_seen_events.end();
    }
};
