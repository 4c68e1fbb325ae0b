// The service records the manager registers, as a phone's search of the
// head unit would see them: written into a capture inside the SDP answer
// and decoded by tshark's SDP dissector.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "hf_rig.h"
#include "sim_run_command.h"

namespace {

constexpr uint8_t kAclHandle = 0x0B;

void put32(Bytes &out, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// A btsnoop file of H4 ACL packets on one link, in the host's view.
struct Capture {
    Bytes file = {'b', 't', 's', 'n', 'o', 'o', 'p', 0, 0, 0, 0, 1, 0, 0, 0x03, 0xEA};
    uint64_t time_us = 0x00E03AB44A676000ull;
    void packet(uint8_t type, const Bytes &p, uint32_t flags) {
        put32(file, static_cast<uint32_t>(p.size() + 1));
        put32(file, static_cast<uint32_t>(p.size() + 1));
        put32(file, flags);
        put32(file, 0);
        put32(file, static_cast<uint32_t>(time_us >> 32));
        put32(file, static_cast<uint32_t>(time_us));
        time_us += 1000;
        file.push_back(type);
        file.insert(file.end(), p.begin(), p.end());
    }
    // The controller's report of the link, so that a decoder knows its handle.
    void event(const Bytes &e) { packet(4, e, 3); }
    void frame(uint16_t cid, const Bytes &payload, bool from_phone) {
        Bytes p = {kAclHandle, 0x20, static_cast<uint8_t>(payload.size() + 4), static_cast<uint8_t>((payload.size() + 4) >> 8),
                   static_cast<uint8_t>(payload.size()), static_cast<uint8_t>(payload.size() >> 8),
                   static_cast<uint8_t>(cid), static_cast<uint8_t>(cid >> 8)};
        p.insert(p.end(), payload.begin(), payload.end());
        packet(2, p, from_phone ? 1 : 0);
    }
    bool write(const std::string &path) const {
        FILE *f = fopen(path.c_str(), "wb");
        if (f == nullptr) return false;
        fwrite(file.data(), 1, file.size(), f);
        return fclose(f) == 0;
    }
};

// The phone opens the SDP channel and searches every public record; the
// head unit answers with the registered attribute lists.
Capture search_answered_with(const std::vector<Bytes> &records) {
    Capture c;
    c.event({0x03, 11, 0x00, kAclHandle, 0x00, 0x56, 0x34, 0x12, 0x78, 0xBC, 0x9A, 0x01, 0x00});
    c.frame(0x0001, {0x02, 1, 4, 0, 0x01, 0x00, 0x40, 0x00}, true);
    c.frame(0x0001, {0x03, 1, 8, 0, 0x41, 0x00, 0x40, 0x00, 0, 0, 0, 0}, false);
    const Bytes request = {0x06, 0x00, 0x01, 0x00, 0x0F, 0x35, 0x03, 0x19, 0x10, 0x02, 0xFF, 0xFF,
                           0x35, 0x05, 0x0A, 0x00, 0x00, 0xFF, 0xFF, 0x00};
    c.frame(0x0041, request, true);
    Bytes lists;
    for (const Bytes &r : records) {
        lists.push_back(0x35);
        lists.push_back(static_cast<uint8_t>(r.size()));
        lists.insert(lists.end(), r.begin(), r.end());
    }
    Bytes all = {0x35, static_cast<uint8_t>(lists.size())};
    all.insert(all.end(), lists.begin(), lists.end());
    const uint16_t count = static_cast<uint16_t>(all.size());
    const uint16_t params = static_cast<uint16_t>(count + 3);
    Bytes answer = {0x07, 0x00, 0x01, static_cast<uint8_t>(params >> 8), static_cast<uint8_t>(params),
                    static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count)};
    answer.insert(answer.end(), all.begin(), all.end());
    answer.push_back(0x00);
    c.frame(0x0040, answer, false);
    return c;
}

TEST(HfRecords, the_registered_records_decode_as_a_hands_free_unit_and_a_headset) {
    Scheduler *s = hf_rig_start();
    hf_rig_ready(s);
    // Three-way calling and remote volume control of the five the record carries.
    hf_rig_post(HF_PRIM, HfActivateExtReqBuild(hf_rig_app(), 0x12 | 0x80, 1));
    hf_rig_run(s);
    hf_rig_record_cfm(s, CM_SDS_REGISTER_CFM, 0, kHfRecord);
    hf_rig_record_cfm(s, CM_SDS_REGISTER_CFM, 0, kHsRecord);
    std::vector<Bytes> records;
    for (const auto &r : hf_rig.records) records.push_back(r.second);
    hf_rig_stop(s);
    ASSERT_EQ(records.size(), 2u);
    const char *tmp = getenv("TEST_TMPDIR");
    const std::string path = std::string(tmp != nullptr ? tmp : "/tmp") + "/hf_records.cap";
    ASSERT_TRUE(search_answered_with(records).write(path));
    // tshark's one-line summary of every attribute, record by record.
    std::vector<std::string> attributes;
    std::string text = sim_run_command("tshark -r " + path + " -V -O btsdp -Y btsdp.pdu==7 2>/dev/null");
    for (size_t at = 0; (at = text.find("Service Attribute: ", at)) != std::string::npos;) {
        at += 19;
        size_t end = text.find('\n', at);
        std::string line = text.substr(at, end - at);
        while (!line.empty() && line.back() == ' ') line.pop_back();
        attributes.push_back(line);
    }
    EXPECT_EQ(attributes, (std::vector<std::string>{
                              "Service Class ID List (0x1), value = Handsfree -> Generic Audio",
                              "Protocol Descriptor List (0x4), value = L2CAP -> RFCOMM:1",
                              "Bluetooth Profile Descriptor List (0x9), value = Handsfree 1.5",
                              "Service Name (0x100), value = Hands-Free unit",
                              "(HFP HS) Supported Features (0x311), value = (Call Waiting or Three Way Calling) "
                              "(Remote Volume Control)",
                              "Service Class ID List (0x1), value = Headset -> Generic Audio",
                              "Protocol Descriptor List (0x4), value = L2CAP -> RFCOMM:2",
                              "Bluetooth Profile Descriptor List (0x9), value = Headset 1.0",
                              "Service Name (0x100), value = Headset",
                              "(HSP) Remote Audio Volume Control (0x302), value = true",
                          }));
    // Nothing beyond the five feature bits a hands-free record may carry.
    EXPECT_EQ(sim_run_command("tshark -r " + path + " -Y btsdp.pdu==7 -T fields -e btsdp.service.hfp.hf.supported_features.reserved"
                  " 2>/dev/null"),
              "0x0000\n");
    EXPECT_EQ(tshark_matching(path, "_ws.malformed || _ws.expert.severity == error"), "");
    remove(path.c_str());
}

}  // namespace
