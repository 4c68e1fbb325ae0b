// The pair list on a real configuration file; the pairing application and
// the head unit are recording stand-ins.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_fixture_test.h"
#include "service_api.h"

namespace {

std::vector<BdAddr> g_unpaired;
std::vector<std::string> g_records;  // "index type name addr"

// Devices differ in the first field alone: n = 3 gives 0x100003, with the same 0x22 and 0x1100 for
// the rest.
BdAddr addr_of(int n) { return BdAddr{static_cast<uint32_t>(0x100000 + n), 0x22, 0x1100}; }
std::string text_of(int n) {
    // Twelve characters of address and the terminator.
    char t[13];
    BdAddr a = addr_of(n);
    addr_to_str(t, &a);
    return t;
}

class PairList : public ConfigRoot {
protected:
    void SetUp() override {
        ConfigRoot::SetUp();
        g_unpaired.clear();
        g_records.clear();
        // The list code reaches its state through this pointer. TearDown clears it again, because
        // inst_ dies with the fixture object.
        g_PbapInst = &inst_;
        inst_ = PbapInst{};
    }
    void TearDown() override {
        g_PbapInst = nullptr;
        ConfigRoot::TearDown();
    }
    // The entry and its name buffer live on the stack just for this call, so what entries() reads
    // back later must be the list's own copy. Names are cut at 63 characters.
    void add(int n, const char *name, uint8_t obd = 0) {
        char copy[64];
        snprintf(copy, sizeof copy, "%s", name);
        PairEntry e{0, addr_of(n), copy};
        pbap_addPairList(&e, obd);
    }
    // "name@addr" of every counted entry.
    std::vector<std::string> entries() {
        std::vector<std::string> out;
        for (uint32_t i = 0; i < pbap_getPairListCount(); ++i) {
            char name[PAIR_NAME_OUT_SIZE];
            char addr[PAIR_ADDR_OUT_SIZE];
            // An index without a readable entry is left out, so a hole in the list shows as a
            // result shorter than the count.
            if (get_name_addr_by_index(static_cast<int32_t>(i), name, addr)) out.push_back(std::string(name) + "@" + addr);
        }
        return out;
    }
    std::string last_device() { return read1("lastaddr"); }
    // The configuration file writes the address with colons and the 0x1100 part first: device 0 is
    // "1100:22:100000". text_of() gives the form used in the list instead.
    static std::string stored(int n) {
        char t[24];
        BdAddr a = addr_of(n);
        snprintf(t, sizeof t, "%04X:%02X:%06lX", a.nap, a.uap, static_cast<unsigned long>(a.lap));
        return t;
    }
    PbapInst inst_{};
};

}  // namespace

// Defined outside the unnamed namespace, like the functions below, so that the pair list code
// links against these recorders.
void send_pair_record(int index, int type, const char *name, const char *addr) {
    g_records.push_back(std::to_string(index) + " " + std::to_string(type) + " " + name + " " + addr);
}
extern "C" {
int unpairBt(const BdAddr *addr) {
    // Stores the address by value, as the pointer belongs to the caller.
    g_unpaired.push_back(*addr);
    return 1;
}
int pbap_readRemoteName(const BdAddr *) { return 0; }
uint8_t test_mode_flag = 0;
}

TEST_F(PairList, a_tenth_device_drops_the_oldest_after_unpairing_it) {
    for (int n = 0; n < 9; ++n) add(n, ("Phone" + std::to_string(n)).c_str());
    EXPECT_EQ(pbap_getPairListCount(), 9u);
    add(9, "Phone9");
    std::vector<std::string> want;
    // Phone0 is gone and the others keep their order, with Phone9 at the end.
    for (int n = 1; n <= 9; ++n) want.push_back("Phone" + std::to_string(n) + "@" + text_of(n));
    EXPECT_EQ(entries(), want);
    ASSERT_EQ(g_unpaired.size(), 1u);
    const BdAddr first = addr_of(0);
    EXPECT_TRUE(cmnBdAddrEq(&g_unpaired[0], &first));
}

TEST_F(PairList, a_known_address_is_not_added_again_and_adapters_share_one_entry) {
    add(1, "Pixel");
    add(1, "Pixel renamed");
    // The address decides, not the name: the second add for device 1 leaves the first name in
    // place.
    EXPECT_EQ(entries(), std::vector<std::string>{"Pixel@" + text_of(1)});
    add(2, "scanner", 1);
    add(3, "Pixel 2");
    add(4, "other scanner", 1);
    // Entries added with the flag set are listed as "OBDII" whatever name they came with. Device 4
    // takes over the place of device 2 at index 1 and is not appended after "Pixel 2".
    EXPECT_EQ(entries(), (std::vector<std::string>{"Pixel@" + text_of(1), "OBDII@" + text_of(4),
                                                   "Pixel 2@" + text_of(3)}));
}

TEST_F(PairList, deleting_closes_the_gap_and_moves_the_last_device) {
    for (int n = 0; n < 5; ++n) add(n, ("P" + std::to_string(n)).c_str());
    EXPECT_EQ(pbap_deletePairIndex(2), 1);
    EXPECT_EQ(entries(), (std::vector<std::string>{"P0@" + text_of(0), "P1@" + text_of(1), "P3@" + text_of(3),
                                                   "P4@" + text_of(4)}));
    // After the deletion the stored last device is the entry at index 0.
    EXPECT_EQ(last_device(), stored(0));
    ASSERT_EQ(g_unpaired.size(), 1u);
    const BdAddr third = addr_of(2);
    EXPECT_TRUE(cmnBdAddrEq(&g_unpaired[0], &third));
    // Four entries remain, so 0 to 3 are valid: 4 is the first index past the end, and -1 checks
    // the lower bound.
    for (int32_t bad : {-1, 4, 9}) EXPECT_EQ(pbap_deletePairIndex(bad), 0) << bad;

    EXPECT_EQ(pbap_deleteAllPairList(), 1);
    // One unpaired by the single deletion above plus the four that were left.
    EXPECT_EQ(g_unpaired.size(), 5u);
    EXPECT_EQ(pbap_getPairListCount(), 0u);
    // An empty list is stored as an explicit zero address, so the old device does not linger in
    // the file.
    EXPECT_EQ(last_device(), "0000:00:000000");
}

TEST_F(PairList, deleting_the_only_entry_leaves_the_zero_address) {
    add(7, "Only");
    EXPECT_EQ(pbap_deletePairIndex(0), 1);
    EXPECT_EQ(pbap_getPairListCount(), 0u);
    EXPECT_EQ(last_device(), "0000:00:000000");
}

TEST_F(PairList, the_list_reaches_the_head_unit_numbered_from_one_except_in_test_mode) {
    add(1, "Pixel");
    add(2, "Galaxy");
    pbap_getPairList();
    ASSERT_EQ(g_records.size(), 2u);
    EXPECT_EQ(g_records[0].substr(0, 2), "1 ");
    // Name and address are searched for inside the record, which leaves the type field between
    // index and name open.
    EXPECT_NE(g_records[0].find("Pixel " + text_of(1)), std::string::npos) << g_records[0];
    EXPECT_NE(g_records[1].find("Galaxy " + text_of(2)), std::string::npos) << g_records[1];
    g_records.clear();
    test_mode_flag = 1;
    pbap_getPairList();
    // The flag is a global that outlives this test, so it goes back to 0 before the result is
    // checked.
    test_mode_flag = 0;
    EXPECT_TRUE(g_records.empty());
}
