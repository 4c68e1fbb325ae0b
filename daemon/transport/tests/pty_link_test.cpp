// The UART driver and the link against the controller simulator on a real
// pty: short real waits, since the kernel's pty sits in between.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "bringup.h"
#include "btsnoop.h"
#include "link_sched.h"
#include "sim_controller.h"
#include "startup.h"
#include "uart_drv.h"

namespace {

using Clock = std::chrono::steady_clock;

std::string run_command(const std::string &cmd)
{
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

std::string read_file(const std::string &path)
{
    std::ifstream f(path);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class PtyLink : public ::testing::Test {
protected:
    void SetUp() override
    {
        char tmpl[] = "/tmp/pty_link_XXXXXX";
        root_ = mkdtemp(tmpl);
        setenv("HEADUNIT_ROOT", root_.c_str(), 1);
        setenv("HEADUNIT_LOG", (root_ + "/trelk.log").c_str(), 1);
        link_ = root_ + "/ttyBT";
        link_sched_reset();
        link_sched_use_real_clock(true);
        memset(&h5_link, 0, sizeof(h5_link));
        fake_hci_rx.clear();
        fake_hci_rx_hook = nullptr;
        fake_bringup_starts = 0;
        static const bool shared_state_mapped = trelk_map_shared_state();
        ASSERT_TRUE(shared_state_mapped);
        set_btdebug(0);
        bt_patch_state = 0;
        sim_ = std::make_unique<sim::ControllerSim>();
        sim_started_by_s_ = sim::sim_now_s();
        ASSERT_TRUE(sim_->open(link_));
        start_sim();
    }

    void TearDown() override
    {
        UartDrv_LinkStop();
        btsnoop_close();
        stop_sim();
        sim_.reset();
        fake_hci_rx_hook = nullptr;
        run_command("rm -rf " + root_);
        unsetenv("HEADUNIT_LOG");
        unsetenv("HEADUNIT_ROOT");
    }

    void start_sim()
    {
        sim_run_ = true;
        sim_thread_ = std::thread([this] {
            while (sim_run_)
                sim_->poll_once(2);
        });
    }

    void stop_sim()
    {
        sim_run_ = false;
        if (sim_thread_.joinable())
            sim_thread_.join();
    }

    // Runs the scheduler's side until pred holds or the time is up.
    static bool pump_until(const std::function<bool()> &pred, int max_ms = 3000)
    {
        auto end = Clock::now() + std::chrono::milliseconds(max_ms);
        while (Clock::now() < end) {
            link_sched_run();
            if (pred())
                return true;
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        link_sched_run();
        return pred();
    }

    static void pump_for(int ms)
    {
        pump_until([] { return false; }, ms);
    }

    void bring_link_up()
    {
        ASSERT_TRUE(UartDrv_LinkStart(115200, link_.c_str()));
        ASSERT_TRUE(pump_until([&] { return h5_link.le_state == H5_LE_ACTIVE && sim_->active(); }));
    }

    // What HCI does for a command: capture, then queue reliably on channel 1.
    static void send_command(std::vector<uint8_t> packet)
    {
        save_snoop(1, packet.data(), (uint32_t)packet.size(), SNOOP_DIR_TO_CONTROLLER);
        auto *msg = static_cast<H5_MSG_T *>(sched_zalloc(sizeof(H5_MSG_T)));
        msg->data = static_cast<uint8_t *>(sched_alloc((uint32_t)packet.size()));
        memcpy(msg->data, packet.data(), packet.size());
        msg->length = (uint32_t)packet.size();
        auto *rec = static_cast<HCI_LINK_TX_T *>(sched_zalloc(sizeof(HCI_LINK_TX_T)));
        rec->msg = msg;
        rec->chan_rel = 0x10 | 1;
        h5_queue_tx(rec);
    }

    std::vector<sim::LogEntry> host_frames(uint8_t type) const
    {
        std::vector<sim::LogEntry> out;
        for (const auto &e : sim_->log())
            if (e.from_host && e.packet.type == type)
                out.push_back(e);
        return out;
    }

    std::string root_, link_;
    std::unique_ptr<sim::ControllerSim> sim_;
    std::thread sim_thread_;
    std::atomic<bool> sim_run_{false};
    // Taken just after the simulator's own start: a log time added to it is
    // never earlier than the moment the frame was really read.
    double sim_started_by_s_ = 0;
};

TEST_F(PtyLink, establishes_link_and_port_speed_follows_the_driver)
{
    bring_link_up();
    EXPECT_EQ(fake_bringup_starts, 1);
    EXPECT_EQ(sim_->port_speed(), 115200u);
    change_baudrate(500000);
    EXPECT_EQ(UartDrv_CurrentBaud(), 500000u);
    EXPECT_EQ(sim_->port_speed(), 500000u);
    // Still talking after the change.
    send_command({0x01, 0x10, 0x00});
    EXPECT_TRUE(pump_until([&] { return host_frames(1).size() == 1 && sim_->unacked() == 0; }));
}

TEST_F(PtyLink, resends_same_sequence_after_250ms_when_acks_are_withheld)
{
    bring_link_up();
    sim::Faults f;
    f.withhold_acks = true;
    sim_->set_faults(f);
    double queued_s = sim::sim_now_s();
    send_command({0x03, 0x0C, 0x00});
    ASSERT_TRUE(pump_until([&] { return host_frames(1).size() >= 2; }, 2000));
    auto frames = host_frames(1);
    EXPECT_EQ(frames[0].packet.seq, frames[1].packet.seq);
    EXPECT_EQ(frames[0].packet.payload, frames[1].packet.payload);
    // The simulator may read the first frame late on a loaded machine, so the
    // early bound counts from the moment the command was queued: the resend
    // cannot be read before its timer ran out.
    EXPECT_GE(sim_started_by_s_ + frames[1].time_s - queued_s, 0.2499);
    EXPECT_LT(frames[1].time_s - frames[0].time_s, 2.0);
}

TEST_F(PtyLink, fifth_reliable_packet_waits_until_the_window_opens)
{
    bring_link_up();
    sim::Faults f;
    f.withhold_acks = true;
    sim_->set_faults(f);
    for (uint8_t i = 0; i < 5; i++)
        send_command({0x01, 0x10, i});
    ASSERT_TRUE(pump_until([&] { return host_frames(1).size() >= 4; }));
    pump_for(100);
    auto first = host_frames(1);
    ASSERT_EQ(first.size(), 4u);
    for (uint8_t i = 0; i < 4; i++)
        EXPECT_EQ(first[i].packet.seq, i);
    // Acks flow again: the next resend is acknowledged and the fifth follows.
    sim_->set_faults(sim::Faults{});
    ASSERT_TRUE(pump_until([&] {
        for (const auto &e : host_frames(1))
            if (e.packet.seq == 4 && e.packet.payload == std::vector<uint8_t>{0x01, 0x10, 4})
                return true;
        return false;
    }));
}

TEST_F(PtyLink, restart_sends_reset_at_operating_speed_then_sync_at_115200)
{
    UartDrv_sendhci_reset(500000, link_.c_str());
    ASSERT_TRUE(UartDrv_LinkStart(115200, link_.c_str()));
    ASSERT_TRUE(pump_until([&] { return h5_link.le_state == H5_LE_ACTIVE; }));
    std::vector<sim::LogEntry> host;
    for (const auto &e : sim_->log())
        if (e.from_host)
            host.push_back(e);
    ASSERT_GE(host.size(), 2u);
    EXPECT_EQ(host[0].packet.type, 1);
    EXPECT_TRUE(host[0].packet.reliable);
    EXPECT_EQ(host[0].packet.seq, 7);
    EXPECT_EQ(host[0].packet.payload, (std::vector<uint8_t>{0x03, 0x0C, 0x00}));
    EXPECT_EQ(host[0].speed, 500000u);
    EXPECT_EQ(host[1].packet.type, 15);
    EXPECT_EQ(host[1].packet.payload, (std::vector<uint8_t>{0x01, 0x7E}));
    EXPECT_EQ(host[1].speed, 115200u);
}

TEST_F(PtyLink, capture_opens_in_tshark_and_matches_the_simulator_record)
{
    ASSERT_EQ(mkdir((root_ + "/data").c_str(), 0755), 0);
    run_command("mkdir -p " + root_ + "/data/media/0/trelkdebug");
    set_btdebug(1);
    ASSERT_TRUE(sim_->open_btsnoop(root_ + "/sim.cap"));
    // The controller answers every command with Command Complete; the PIN
    // reply's answer carries the address.
    sim_->set_handler([](sim::ControllerSim &s, const sim::Packet &p) {
        if (p.type != 1 || p.payload.size() < 3)
            return;
        std::vector<uint8_t> cc = {0x0E, 0x04, 0x01, p.payload[0], p.payload[1], 0x00};
        if (p.payload[0] == 0x0D && p.payload.size() >= 9) {
            cc.insert(cc.end(), p.payload.begin() + 3, p.payload.begin() + 9);
            cc[1] = 10;
        }
        s.send_reliable(4, cc);
    });
    fake_hci_rx_hook = [](HCI_RX_RECORD_T *r, uint32_t channel) {
        if (channel == 4)
            save_snoop(4, r->data, r->length, SNOOP_DIR_FROM_CONTROLLER);
    };
    bring_link_up();
    bt_patch_state = 2;
    for (uint8_t i = 0; i < 6; i++)
        send_command({0x03, 0x0C, 0x00});
    send_command({0x0D, 0x04, 0x17, 1, 2, 3, 4, 5, 6, 4, '1', '2', '3', '4', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    ASSERT_TRUE(pump_until([] { return fake_hci_rx.size() == 7; }));
    btsnoop_close();

    std::string cap = root_ + "/data/media/0/trelkdebug/btsnoop_hci.cap";
    struct stat st;
    ASSERT_EQ(stat(cap.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string daemon_view = run_command("tshark -r " + cap + " 2>&1");
    std::string sim_view = run_command("tshark -r " + root_ + "/sim.cap 2>&1");
    EXPECT_EQ(daemon_view.find("Malformed"), std::string::npos) << daemon_view;
    EXPECT_EQ(sim_view.find("Malformed"), std::string::npos) << sim_view;
    unsigned records = 0;
    for (size_t at = daemon_view.find("HCI_"); at != std::string::npos; at = daemon_view.find("HCI_", at + 1))
        records++;
    EXPECT_EQ(records, 14u);
    EXPECT_EQ(records, sim_->snoop_records());
    // The PIN travels to the controller but is masked in the capture.
    EXPECT_NE(host_frames(1).back().packet.payload[10], 0);
    std::string bytes = read_file(cap);
    EXPECT_EQ(bytes.find("1234"), std::string::npos);
}

TEST_F(PtyLink, link_recovers_from_a_noisy_controller_and_a_controller_restart)
{
    bring_link_up();
    sim::Faults f;
    f.corrupt_crc_every = 5;
    f.corrupt_escape_every = 7;
    f.out_of_sequence_every = 6;
    sim_->set_faults(f);
    for (uint8_t i = 0; i < 12; i++)
        sim_->send_reliable(4, {0x0E, 0x01, i});
    ASSERT_TRUE(pump_until([] { return fake_hci_rx.size() >= 12; }, 15000));
    for (uint8_t i = 0; i < 12; i++)
        EXPECT_EQ(fake_hci_rx[i].payload, (std::vector<uint8_t>{0x0E, 0x01, i})) << "in order, once each";
    std::set<std::string> faults_sent;
    for (const auto &e : sim_->log())
        if (!e.from_host)
            faults_sent.insert(e.verdict);
    EXPECT_TRUE(faults_sent.count("corrupt-crc") && faults_sent.count("corrupt-escape"));

    sim_->set_faults(sim::Faults{});
    sim_->restart();
    ASSERT_TRUE(pump_until([&] { return fake_bringup_starts == 2 && sim_->active(); }));
    fake_hci_rx.clear();
    sim_->send_reliable(4, {0x0E, 0x02});
    send_command({0x01, 0x10, 0x00});
    EXPECT_TRUE(pump_until([&] { return fake_hci_rx.size() == 1 && sim_->unacked() == 0; }));
}

// The daemon stops for half a second in the middle of traffic both ways (its
// reader and its scheduler held, as on a loaded machine): what the controller
// sends meanwhile overruns the host's UART buffer and is lost from the middle
// of a frame on, and some of the host's frames are lost on the way in. The
// link gets everything across by its own window and retransmission, without
// establishing itself again.
TEST_F(PtyLink, link_recovers_by_retransmission_after_a_half_second_stall_of_the_daemon)
{
    sim_->set_handler([](sim::ControllerSim &s, const sim::Packet &p) {
        if (p.type == 1 && p.payload.size() >= 3)
            s.send_reliable(4, {0x0E, 0x04, 0x01, p.payload[0], p.payload[1], p.payload[2]});
    });
    bring_link_up();
    change_baudrate(3000000);
    sim_->set_line_pacing(true);
    sim::Faults f;
    f.host_buffer_bytes = 4096;
    f.lose_host_frame_every = 9;
    sim_->set_faults(f);
    constexpr uint8_t kPackets = 24;
    for (uint8_t i = 0; i < kPackets; i++) {
        std::vector<uint8_t> command(1000, 0xDB);  // escapes double it on the line
        command[0] = 0x01;
        command[1] = 0x10;
        command[2] = i;
        send_command(command);
        // An event the controller sends on its own, so its window is full too.
        std::vector<uint8_t> event(1000, 0xC0);
        event[0] = 0x0F;
        event.back() = i;
        sim_->send_reliable(4, event);
    }
    ASSERT_TRUE(pump_until([] { return fake_hci_rx.size() >= 8; }, 10000));
    {
        std::lock_guard<std::mutex> stalled(uart_drv.rx_mutex);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ASSERT_TRUE(pump_until([&] { return fake_hci_rx.size() >= 2u * kPackets && sim_->unacked() == 0; }, 30000))
        << fake_hci_rx.size() << " of " << 2 * kPackets << " packets, " << sim_->unacked() << " unacknowledged";
    std::vector<uint8_t> answers, events, in_order;
    for (const auto &r : fake_hci_rx)
        (r.payload[0] == 0x0E ? answers : events).push_back(r.payload.back());
    for (uint8_t i = 0; i < kPackets; i++)
        in_order.push_back(i);
    EXPECT_EQ(answers, in_order) << "each command answered once, in order";
    EXPECT_EQ(events, in_order) << "each event once, in order";
    EXPECT_EQ(fake_bringup_starts, 1) << "no new link establishment";
    std::set<std::string> verdicts;
    for (const auto &e : sim_->log())
        verdicts.insert(e.verdict);
    EXPECT_TRUE(verdicts.count("overrun") && verdicts.count("lost")) << "frames were lost both ways";
}

// A dead port leaves nothing to wait for: the child ends at once through the
// fatal path and the supervisor starts a fresh one.
TEST_F(PtyLink, vanished_device_ends_the_child_at_once)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            unsetenv("HEADUNIT_LOG");  // the parent reads what the child says
            bring_link_up();
            stop_sim();
            sim_.reset();  // closes both ends of the pty: reads now fail at once
            pump_for(1200);
        },
        ::testing::ExitedWithCode(0), "readerThread error: read(.|\n)*readerThread ExitProcess");
}

}  // namespace
