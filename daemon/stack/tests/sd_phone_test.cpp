// Device search end to end in one process on the driven clock: the device
// search task, the security controller and the connection manager over the
// device manager, HCI and the lower layers, against the simulator's
// controller whose scripted phone stands for the devices around the head
// unit.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "bringup.h"
#include "cm_data.h"
#include "dm_core.h"
#include "hci_fakes.h"
#include "hfp_api.h"
#include "sc_prim.h"
#include "sd_core.h"
#include "sd_prim.h"
#include "sim_phone_wire.h"
#include "spp_api.h"
#include "stack_layers.h"
#include "startup.h"
#include "tasks.h"
#include "test_root.h"

// The hands-free and serial-port sides and the daemon core's state are not
// part of this test (the harness keeps the current address).
uint8_t ack_flag = 0;
uint8_t spp_link_kind = 2;
uint8_t spp_IsConnected(void) { return 0; }
uint8_t disconnect_lastspp(void) { return 0; }
extern "C" uint32_t hfp_GetConnectState(void) { return 0; }
extern "C" uint8_t hfp_connect(uint32_t, uint32_t, uint8_t) { return 1; }
extern "C" uint8_t get_default_security_mode(void) { return 4; }
extern "C" void set_current_addr(uint32_t lap, uint32_t uap_nap) {
    fake_current_addr = BdAddr{lap, static_cast<uint8_t>(uap_nap), static_cast<uint16_t>(uap_nap >> 16)};
}

namespace {

const uint8_t kPhoneAddr[6] = {0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A};

// Nearby device n of the scripted phone: its address differs in the third byte.
BdAddr device(uint32_t n) { return BdAddr{0x123456u ^ (n << 16), 0x78, 0x9ABC}; }
bool is_device(const BdAddr &a, uint32_t n) {
    const BdAddr d = device(n);
    return cmnBdAddrEq(&a, &d);
}

struct Reported {
    uint16_t type;
    BdAddr addr;
    uint32_t cod;
    int rssi;
    std::string name;
    uint32_t status;
    std::vector<uint16_t> services;
};
std::vector<Reported> reported;  // what reached the search's requester, in order
uint16_t g_requester = SCHED_INVALID_QUEUE;

std::string info_name(const uint8_t *info, uint32_t length) {
    char *name = nullptr;
    sd_eir_get_name(info, length, &name);
    std::string s = name != nullptr ? name : "";
    pfree(name);
    return s;
}

// The service classes of an information block, in its order.
std::vector<uint16_t> info_services(const uint8_t *info, uint32_t length) {
    std::vector<uint16_t> out;
    for (uint32_t at = 0; info != nullptr && at + 4 <= length;) {
        const uint32_t len = info[at] | info[at + 1] << 8, tag = info[at + 2] | info[at + 3] << 8;
        if (len < 2 || at + 2 + len > length) break;
        for (uint32_t i = 0; tag == SD_TAG_SERVICES && i + 2 <= len - 2; i += 2)
            out.push_back(static_cast<uint16_t>(info[at + 4 + i] | info[at + 5 + i] << 8));
        at += 2 + len;
    }
    return out;
}

void requester(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(sched_current_task(), &event_class, &payload)) {
        const uint16_t t = static_cast<Primitive *>(payload)->type;
        Reported r{t, {}, 0, 0, "", 0, {}};
        if (t == SD_SEARCH_IND) {
            auto *ind = static_cast<SD_SEARCH_IND_T *>(payload);
            r = {t, ind->bd_addr, ind->class_of_device, ind->rssi, info_name(ind->info, ind->info_length), 0,
                 info_services(ind->info, ind->info_length)};
        } else if (t == SD_READ_REMOTE_NAME_CFM) {
            auto *cfm = static_cast<SD_READ_REMOTE_NAME_CFM_T *>(payload);
            r = {t, cfm->bd_addr, cfm->class_of_device, 0, info_name(cfm->info, cfm->info_length), cfm->status,
                 {}};
        } else if (t == SD_CLOSE_SEARCH_IND) {
            r.status = static_cast<SD_STATUS_IND_T *>(payload)->status;
        }
        reported.push_back(r);
        if (event_class == SD_PRIM) sd_free_prim_buffers(payload);
        pfree(payload);
    }
}

// The applications above the security controller take what they are told.
void application_sink(void **) {
    uint16_t event_class = 0;
    void *payload = nullptr;
    while (sched_fetch(sched_current_task(), &event_class, &payload)) {
        if (event_class == SC_PRIM) ScFreePrimitiveBuffers(payload);
        if (event_class == CM_PRIM) CmFreeUpstreamPrimitive(CM_PRIM, payload);
        pfree(payload);
    }
}

void register_above(Scheduler *s) {
    stack_register_link_layers(s);
    sched_register_task(&BNEP_QUEUE, bnep_deinit, bnep_init, bnep_handler, s, 0);
    sched_register_task(&CM_QUEUE, cmDeinit, cmInit, cmHandler, s, 0);
    sched_register_task(&SC_QUEUE, scDeinit, scInit, scHandler, s, 0);
    sched_register_task(&SD_QUEUE, sd_deinit, sd_init, sd_handler, s, 0);
    sched_register_task(&SC_APP_QUEUE, nullptr, nullptr, application_sink, s, 0);
    sched_register_task(&HFP_APP_QUEUE, nullptr, nullptr, application_sink, s, 0);
    sched_register_task(&g_requester, nullptr, nullptr, requester, s, 0);
}

class SdPhone : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(root_.make("sd_phone"));
        bringup_reset();
        reported.clear();
        h_ = std::make_unique<StackHarness>(false, register_above, true);
        wire_ = std::make_unique<SimPhoneWire>(*h_, kPhoneAddr);
        bt_patch_state = 2;
        for (int i = 0; i < 50 && !(cmData != nullptr && cmData->globalState == idle_s); i++) {
            h_->advance_us(100000);
            settle();
        }
        ASSERT_TRUE(dm_state.dm_ready);
        ASSERT_EQ(cmData->globalState, static_cast<uint32_t>(idle_s));
        ASSERT_EQ(g_sd->state, SD_ST_IDLE);
        fake_link_sent.clear();
    }
    void TearDown() override {
        wire_.reset();
        h_.reset();
        EXPECT_TRUE(root_.leave(HasFailure()));
    }
    // Stack and controller answer each other, the clock standing.
    void settle() {
        for (int round = 0; round < 40; round++) {
            h_->run();
            ASSERT_TRUE(wire_->pump()) << "the controller never went quiet";
        }
    }
    // The clock moves in tenths of a second, the controller answering.
    void pass_ms(uint32_t ms) {
        for (uint32_t t = 0; t < ms; t += 100) {
            h_->advance_us(100000);
            settle();
        }
    }
    void post_sd(void *request) {
        sched_post(SD_QUEUE, SD_PRIM, request);
        settle();
    }
    std::vector<Reported> of_type(uint16_t type) const {
        std::vector<Reported> out;
        for (const Reported &r : reported)
            if (r.type == type) out.push_back(r);
        return out;
    }
    // Remote-name requests the stack sent for a device.
    size_t name_requests(uint32_t n) const {
        const std::vector<uint8_t> want = addr_bytes(device(n));
        size_t count = 0;
        for (const LinkSend &s : fake_link_sent) {
            if (s.opcode() == 0x0419 && s.bytes.size() >= 9 &&
                std::equal(want.begin(), want.end(), s.bytes.begin() + 3))
                count++;
        }
        return count;
    }

    TestRoot root_;
    std::unique_ptr<StackHarness> h_;
    std::unique_ptr<SimPhoneWire> wire_;
};

TEST_F(SdPhone, general_search_reports_names_rssi_and_eir_once_each_and_ends_by_duration) {
    wire_->phone->play(sim::phone_script("inquiry"));
    post_sd(sd_search_req(g_requester, SD_FLAG_REPORT_NAMELESS, 0, 30000, -128, 0, 0, SD_GIAC, 0, 0));
    pass_ms(1000);
    EXPECT_TRUE(wire_->phone->finished()) << wire_->phone->summary();
    EXPECT_TRUE(wire_->phone->problems().empty()) << wire_->phone->summary();

    // Device 1 named itself in its extended response and answered twice;
    // device 2 sent no name and was asked for it, its long answer cut to 40
    // characters; device 3's name structure ran past its response and
    // counts for nothing.
    std::vector<Reported> found = of_type(SD_SEARCH_IND);
    ASSERT_GE(found.size(), 2u);
    EXPECT_TRUE(is_device(found[0].addr, 1));
    EXPECT_EQ(found[0].name, "Sim phone one");
    EXPECT_EQ(found[0].rssi, -40);
    EXPECT_TRUE(is_device(found[1].addr, 2));
    EXPECT_EQ(found[1].name, "Sim phone two with a name far longer tha");
    EXPECT_EQ(found[1].rssi, -50);
    EXPECT_EQ(name_requests(1), 0u);
    EXPECT_EQ(name_requests(2), 1u);

    // Device 3 never answers its name request: after 5 s it is cancelled
    // and the device reported without a name.
    pass_ms(5500);
    found = of_type(SD_SEARCH_IND);
    ASSERT_EQ(found.size(), 3u);
    EXPECT_TRUE(is_device(found[2].addr, 3));
    EXPECT_EQ(found[2].name, "");
    EXPECT_EQ(found[2].rssi, -60);
    EXPECT_EQ(count_sent(0x041A), 1u);
    EXPECT_TRUE(of_type(SD_CLOSE_SEARCH_IND).empty());

    // The search ends at its 30 s with status 1.
    pass_ms(23000);
    EXPECT_TRUE(of_type(SD_CLOSE_SEARCH_IND).empty());
    pass_ms(1000);
    ASSERT_EQ(of_type(SD_CLOSE_SEARCH_IND).size(), 1u);
    EXPECT_EQ(of_type(SD_CLOSE_SEARCH_IND)[0].status, SD_STATUS_DURATION);
    EXPECT_EQ(of_type(SD_SEARCH_IND).size(), 3u);
    EXPECT_EQ(g_sd->state, SD_ST_IDLE);

    // The names found are looked up from the device search's cache.
    const BdAddr second = device(2), never_seen = device(9);
    post_sd(sd_read_remote_name_req(g_requester, &second));
    post_sd(sd_read_remote_name_req(g_requester, &never_seen));
    std::vector<Reported> names = of_type(SD_READ_REMOTE_NAME_CFM);
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0].status, 0u);
    EXPECT_EQ(names[0].name, "Sim phone two with a name far longer tha");
    EXPECT_EQ(names[1].status, SD_STATUS_NOT_FOUND);
}

// A search for audio devices: the phone nearby is filtered out, the car
// kit's extended response gives its name and services; the requester
// cancels and the inquiry stops at the controller.
TEST_F(SdPhone, class_filter_and_eir_services_then_cancel_stops_the_inquiry) {
    const std::vector<uint8_t> car_kit = {10, 0x09, 'C', 'a', 'r', ' ', 'a', 'u', 'd', 'i', 'o',
                                          5,  0x03, 0x0B, 0x11, 0x1E, 0x11};
    const std::vector<uint8_t> phone = {6, 0x09, 'P', 'h', 'o', 'n', 'e'};
    using sim::Step;
    wire_->phone->play({
        {Step::expect, "inquiry", {{"lap", SD_GIAC}}, {}},
        {Step::send, "extended_inquiry_result", {{"device", 5}, {"cod", 0x5A020C}, {"rssi", 0xD0}}, phone},
        {Step::send, "extended_inquiry_result", {{"device", 4}, {"cod", 0x240404}, {"rssi", 0xCA}}, car_kit},
        {Step::expect, "inquiry_cancel", {}, {}},
    });
    post_sd(sd_search_req(g_requester, 0, 0, 30000, -128, 0x000400, 0x001F00, SD_GIAC, 0, 0));
    pass_ms(300);
    std::vector<Reported> found = of_type(SD_SEARCH_IND);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_TRUE(is_device(found[0].addr, 4));
    EXPECT_EQ(found[0].cod, 0x240404u);
    EXPECT_EQ(found[0].rssi, -54);
    EXPECT_EQ(found[0].name, "Car audio");
    EXPECT_EQ(found[0].services, (std::vector<uint16_t>{0x110B, 0x111E}));
    EXPECT_FALSE(wire_->phone->finished());

    post_sd(sd_cancel_search_req(g_requester));
    pass_ms(100);
    EXPECT_TRUE(wire_->phone->finished()) << wire_->phone->summary();
    EXPECT_TRUE(wire_->phone->problems().empty()) << wire_->phone->summary();
    ASSERT_EQ(of_type(SD_CLOSE_SEARCH_IND).size(), 1u);
    EXPECT_EQ(of_type(SD_CLOSE_SEARCH_IND)[0].status, SD_STATUS_CANCELLED);
    EXPECT_EQ(g_sd->state, SD_ST_IDLE);
    pass_ms(1000);
    EXPECT_EQ(count_sent(0x0401), 1u);  // no inquiry after the cancel
}

}  // namespace
