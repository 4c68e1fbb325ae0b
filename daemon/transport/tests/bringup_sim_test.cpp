// The whole stack start against the controller simulator on a real pty: the
// transport, bring-up, HCI and the device manager's controller set-up.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "bringup.h"
#include "btsnoop.h"
#include "config.h"
#include "dm_acl.h"
#include "dm_core.h"
#include "dm_lib.h"
#include "h5_link.h"
#include "hci_responder.h"
#include "sim_run_command.h"
#include "scripted_phone.h"
#include "tasks.h"
#include "uart_drv.h"

namespace {

using Clock = std::chrono::steady_clock;

// Least significant byte first, the order HCI uses for addresses, so this phone is
// 9A:BC:78:12:34:56.
const uint8_t kPhoneAddr[6] = {0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A};

// Takes the place of the stack's user. It empties the task's queue and frees each payload without
// looking at the event class, so messages to the registered user neither pile up nor leak during a
// test.
void user_handler(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(sched_current_task(), &event_class, &payload)) {
        dm_free_up_prim(payload);
    }
}

// Passed to sched_init_with_tasks in SetUp. CM_QUEUE gets user_handler because SetUp later names
// that queue in dm_register as the device manager's user.
void register_tasks(Scheduler *s) {
    sched_register_task(&DM_QUEUE, dm_deinit, dm_init, dm_handler, s, 0);
    sched_register_task(&DM_HCI_UP_QUEUE, dm_hci_up_deinit, nullptr, dm_hci_up_handler, s, 0);
    sched_register_task(&DM_ACL_QUEUE, dm_acl_deinit, nullptr, dm_acl_handler, s, 0);
    sched_register_task(&CM_QUEUE, nullptr, nullptr, user_handler, s, 0);
}

// One simulated controller and what the stack must make of it: the chip type bring-up settles on,
// the number of download fragments, and the index byte of the final fragment, whose top bit marks
// the end of the download.
struct Variant {
    const char *profile;
    uint32_t chip_type;
    unsigned fragments;
    int last_index;
};

// Two threads work in each test. sim_thread_ plays the controller and the phone, while the test
// thread runs the scheduler inside pump_until, so the stack only makes progress on its queues
// while a test is pumping.
class BringupSim : public ::testing::TestWithParam<Variant> {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/bringup_sim_XXXXXX";
        root_ = mkdtemp(tmpl);
        // The root has to be set before the config write and the link start, so that the test
        // works in its own directory tree.
        setenv("HEADUNIT_ROOT", root_.c_str(), 1);
        setenv("HEADUNIT_LOG", (root_ + "/trelk.log").c_str(), 1);
        sim_run_command("mkdir -p " + root_ + "/data/kvt " + root_ + BTSNOOP_DIR);
        link_ = root_ + "/ttyBT";
        bringup_reset();
        // The simulator checks the blob against the address it was given.
        trelk_config_write(CONFIG_SECTION_CONFIGURE, CONFIG_LOCAL_ADDR_KEY, "112233445566");
        // dm_state is a global that outlives a test. A dm_ready left over from the previous one
        // would end the first pump_until before bring-up had done anything.
        dm_state = DmState{SCHED_INVALID_QUEUE, 1, nullptr, nullptr, nullptr, 2, 0, false, false, false,
                           false, 0, 0, 0, 0, false, false, false, false, 0xCCF8};
        sim::HciProfile profile;
        ASSERT_TRUE(sim::hci_profile(GetParam().profile, &profile));
        sim_ = std::make_unique<sim::ControllerSim>();
        ASSERT_TRUE(sim_->open(link_));
        ASSERT_TRUE(sim_->open_btsnoop(root_ + "/sim.cap"));
        responder_ = std::make_unique<sim::HciResponder>(profile, TRELK_PATCH_DIR, 500000, "112233445566");
        responder_->attach(*sim_);
        sim_run_ = true;
        sim::PhoneConfig phone;
        memcpy(phone.addr, kPhoneAddr, sizeof kPhoneAddr);
        // The phone gets the same ACL packet count as the controller profile it talks through.
        phone.acl_packets = profile.acl_packets;
        phone_ = std::make_unique<sim::ScriptedPhone>(phone);
        responder_->set_peer(phone_.get());
        // sim_run_ is set to true above, before the thread exists; its initial false would end
        // this loop at once. Clearing it in TearDown is what lets the join return.
        sim_thread_ = std::thread([this] {
            while (sim_run_) {
                sim_->poll_once(2);
                responder_->poll_peer();
            }
        });
        sched_ = sched_init_with_tasks(0, register_tasks);
        sched_step(sched_);
        dm_register(CM_QUEUE);
    }

    // The link stops first and the simulator thread is joined before the objects it polls are
    // destroyed. responder_ goes before phone_ and sim_ because it was handed pointers or
    // references to both. The joinable check covers a SetUp that gave up before starting the
    // thread.
    void TearDown() override {
        UartDrv_LinkStop();
        btsnoop_close();
        sim_run_ = false;
        if (sim_thread_.joinable()) sim_thread_.join();
        deinit_sched(sched_);
        free_sched(sched_);
        responder_.reset();
        phone_.reset();
        sim_.reset();
        bringup_reset();
        sim_run_command("rm -rf " + root_);
    }

    // Alternates between running the scheduler until it is idle and a 300 microsecond sleep that
    // gives the simulator thread time to answer. The limit is real time, since the pty and the
    // simulator run on the real clock. The final check catches a condition that came true during
    // the last sleep.
    bool pump_until(const std::function<bool()> &done, int max_ms) {
        auto end = Clock::now() + std::chrono::milliseconds(max_ms);
        while (Clock::now() < end) {
            sched_run_until_idle(sched_, 1000);
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        return done();
    }

    // The link opens at 115200 and g_ulbaudRate holds the speed bring-up must move to. It has to
    // equal the 500000 given to the responder in SetUp, which the blob speed and final speed
    // checks rely on.
    void start_link() {
        ASSERT_TRUE(UartDrv_LinkStart(115200, link_.c_str()));
        g_ulbaudRate = 500000;
    }

    // stderr is merged into the output so that a complaint by tshark itself, which starts with its
    // name, fails the test too. Empty output also fails, since the two searches would pass on a
    // capture without packets.
    void expect_clean_capture(const std::string &path) {
        std::string out = sim_run_command("tshark -r " + path + " 2>&1");
        EXPECT_NE(out, "") << path;
        EXPECT_EQ(out.find("Malformed"), std::string::npos) << out;
        EXPECT_EQ(out.find("tshark:"), std::string::npos) << out;
    }

    // downloads counts completed downloads since the test began, so it is 2 after a controller
    // restart. The host set-up list must still hold a single run of five commands in this exact
    // order.
    void expect_setup_and_download(unsigned downloads) {
        const Variant &v = GetParam();
        EXPECT_EQ(responder_->downloads_completed(), downloads);
        EXPECT_EQ(responder_->fragments(), v.fragments);
        EXPECT_EQ(responder_->last_index_byte(), v.last_index);
        EXPECT_TRUE(responder_->download_ok());
        EXPECT_TRUE(responder_->blob_addr_ok());
        EXPECT_TRUE(responder_->blob_speed_ok());
        EXPECT_EQ(responder_->speed_after_change(), 500000u);
        EXPECT_EQ(responder_->host_setup(), (std::vector<uint16_t>{0x0C5B, 0x1005, 0x0C33, 0x1003, 0x0C01}));
        for (const auto &c : responder_->commands()) {
            if (c.opcode == 0x0C33) {
                // Host Buffer Size, low bytes first: ACL length 0x03FD = 1021, SCO length 60, then
                // 100 ACL and 16 SCO packets.
                EXPECT_EQ(c.params, (std::vector<uint8_t>{0xFD, 0x03, 60, 100, 0, 16, 0}));
            }
        }
        EXPECT_TRUE(responder_->problems().empty()) << responder_->summary();
    }

    std::string root_, link_;
    std::unique_ptr<sim::ControllerSim> sim_;
    std::unique_ptr<sim::HciResponder> responder_;
    std::unique_ptr<sim::ScriptedPhone> phone_;
    std::thread sim_thread_;
    std::atomic<bool> sim_run_{false};
    Scheduler *sched_ = nullptr;
};

TEST_P(BringupSim, brings_the_controller_up_and_sets_it_up_at_the_operating_speed) {
    start_link();
    ASSERT_TRUE(pump_until([] { return dm_state.dm_ready && dm_state.dm_bt_version_req == 0; }, 8000))
        << responder_->summary();
    // Being ready does not mean that the wire is quiet. Waiting for the fifth set-up command and
    // for no unacknowledged packets keeps the link stop below from cutting off the exchange.
    ASSERT_TRUE(pump_until([&] { return responder_->host_setup().size() >= 5 && sim_->unacked() == 0; }, 2000));
    EXPECT_EQ(bt_chip_type, GetParam().chip_type);
    EXPECT_EQ(bt_patch_state, 2u);
    expect_setup_and_download(1);
    UartDrv_LinkStop();
    // Closed before tshark reads it, so that the file is complete.
    btsnoop_close();
    expect_clean_capture(root_ + "/sim.cap");
    expect_clean_capture(root_ + BTSNOOP_DIR + "/btsnoop_hci.cap");
}

// The controller refuses the download command twice. The fragment count and last index must equal
// those of an undisturbed run, so a resend repeats the same index instead of moving on. The faults
// are set before start_link, when no command can have arrived yet.
TEST_P(BringupSim, refused_fragments_are_resent_and_the_download_still_matches) {
    sim::HciFaultPlan plan;
    plan.error_opcode = 0xFC20;
    plan.error_count = 2;
    responder_->set_faults(plan);
    start_link();
    ASSERT_TRUE(pump_until([] { return dm_state.dm_ready; }, 8000)) << responder_->summary();
    ASSERT_TRUE(pump_until([&] { return responder_->host_setup().size() >= 5; }, 2000));
    expect_setup_and_download(1);
}

TEST_P(BringupSim, controller_restart_brings_it_up_and_sets_it_up_again) {
    start_link();
    ASSERT_TRUE(pump_until([] { return dm_state.dm_ready; }, 8000)) << responder_->summary();
    ASSERT_TRUE(pump_until([&] { return responder_->host_setup().size() >= 5; }, 2000));
    responder_->reset_download();
    sim_->restart();
    // The second download is awaited first, because dm_ready and the host set-up list may still
    // hold the results of the first run and would satisfy the next wait too early. reset_download
    // comes before the restart so that the new download is checked from its first fragment.
    ASSERT_TRUE(pump_until([&] { return responder_->downloads_completed() == 2; }, 10000)) << responder_->summary();
    ASSERT_TRUE(pump_until([&] { return responder_->host_setup().size() >= 5 && dm_state.dm_ready; }, 4000))
        << responder_->summary();
    expect_setup_and_download(2);
}

TEST_P(BringupSim, phone_pages_the_head_unit_over_the_link_and_both_captures_decode) {
    start_link();
    ASSERT_TRUE(pump_until([&] { return dm_state.dm_ready && responder_->host_setup().size() >= 5; }, 8000))
        << responder_->summary();
    sim::Script script = sim::phone_script("incoming");
    // The stock script only brings the connection in. A two-byte frame on channel 0x0040, the
    // first dynamic L2CAP channel, gives the captures data to find, and the disconnection lets the
    // wait below see the ACL record go away.
    script.push_back({sim::Step::send, "frame", {{"cid", 0x0040}}, {'h', 'i'}});
    script.push_back({sim::Step::send, "disconnection", {{"reason", 0x13}}, {}});
    responder_->play_peer(script);
    ASSERT_TRUE(pump_until([&] { return responder_->peer_finished() && dm_acl_record_count() == 0; }, 4000))
        << responder_->peer_summary();
    EXPECT_EQ(responder_->peer_summary().find("problem"), std::string::npos) << responder_->peer_summary();
    EXPECT_TRUE(responder_->problems().empty()) << responder_->summary();
    ASSERT_TRUE(pump_until([&] { return sim_->unacked() == 0; }, 2000));
    UartDrv_LinkStop();
    btsnoop_close();
    // Both ends recorded the same traffic, so the phone's frame and the host's Accept Connection
    // Request (0x0409) must show up in each capture.
    for (const std::string &cap : {root_ + "/sim.cap", root_ + BTSNOOP_DIR + "/btsnoop_hci.cap"}) {
        expect_clean_capture(cap);
        std::string frames = tshark_matching(cap, "btl2cap.cid == 0x0040");
        EXPECT_NE(frames, "") << cap;
        std::string accept = tshark_matching(cap, "bthci_cmd.opcode == 0x0409");
        EXPECT_NE(accept, "") << cap;
    }
}

// Index bytes run 0 to 127 and then 1 to 127 again. With 159 fragments the last has position 158,
// giving (158 - 128) % 127 + 1 = 31; with 120 it is simply 119.
INSTANTIATE_TEST_SUITE_P(Variants, BringupSim,
                         ::testing::Values(Variant{"a", 0x8761A, 159, 0x80 | 31}, Variant{"b", 0x8761B, 120, 0x80 | 119}),
                         [](const auto &info) { return std::string("variant_") + info.param.profile; });

}  // namespace
