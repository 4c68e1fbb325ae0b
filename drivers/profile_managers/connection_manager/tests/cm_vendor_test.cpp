// The start-up vendor exchange: probes, the revision table and the location
// query, with a scripted relay; vendor answers are checked against their
// length word.
#include <gtest/gtest.h>

#include "cm_rig.h"
#include "cm_vendor.h"

namespace {

// Lays out ten header bytes as five little-endian words, then the payload. The words argument is
// written as given, not computed, so a test can claim a wrong length; for a fitting message it is
// half the total size, as with 8 payload bytes: (10 + 8) / 2 = 9.
Bytes message(uint16_t type, uint16_t words, uint16_t seq, uint16_t var, uint16_t status, Bytes payload) {
    Bytes m = {static_cast<uint8_t>(type),  static_cast<uint8_t>(type >> 8),  static_cast<uint8_t>(words),
               static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(seq), static_cast<uint8_t>(seq >> 8),
               static_cast<uint8_t>(var),   static_cast<uint8_t>(var >> 8),   static_cast<uint8_t>(status),
               static_cast<uint8_t>(status >> 8)};
    m.insert(m.end(), payload.begin(), payload.end());
    return m;
}

// Reads a little-endian word with no bounds check, so callers establish the size first.
uint16_t word(const Bytes &b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

class CmVendor : public ::testing::Test {
protected:
    void TearDown() override {
        // s stays null until a test starts the rig; the revision-table test never does.
        if (s) cm_rig_stop(s);
    }
    // Relay stays silent; the test answers. The DM answers the registration
    // and the version read with revision.
    void start_to_version(uint16_t revision) {
        cm_rig.dm_responder = cm_rig_controller(4, revision);
        s = cm_rig_start();
        cm_rig_relay_answer(10, message(2, 9, 0xFFFF, 0x7003, 0, {0x12, 0}));  // not 0x0011: no probe B
        cm_rig_run(s);
    }
    std::vector<Bytes> relay_sent() {
        std::vector<Bytes> out;
        for (const CmRigMessage *m : cm_rig_at(HCI_RELAY_QUEUE)) out.push_back(m->vendor_bytes());
        return out;
    }
    size_t count_dm(uint16_t type) {
        size_t n = 0;
        for (const CmRigMessage *m : cm_rig_at(DM_QUEUE)) n += m->type == type;
        return n;
    }
    Scheduler *s = nullptr;
};

TEST_F(CmVendor, revision_table_gives_location_values_and_gaps_take_the_page_timeout) {
    struct Row {
        uint16_t revision;
        bool listed;
        uint16_t first, second, third;
    };
    const Row kRows[] = {
        {912, true, 55755, 55743, 53720},  {925, true, 55528, 55516, 53906}, {610, true, 49787, 49775, 48483},
        {964, true, 55758, 55746, 53720},  {1063, true, 55797, 55785, 53720}, {1069, true, 53746, 55747, 53720},
        {1076, true, 53747, 55786, 53720}, {1075, true, 53970, 55517, 53906}, {860, true, 55177, 55165, 7612},
        {913, false, 0, 0, 0},             {971, false, 0, 0, 0},             {1064, false, 0, 0, 0},
        {1077, false, 0, 0, 0},            {0, false, 0, 0, 0},
    };
    for (const Row &r : kRows) {
        SCOPED_TRACE(r.revision);
        uint16_t v[3] = {};
        // ASSERT ends the whole test at the first wrong row, and the trace names its revision.
        // Values are compared for listed rows; for gaps the false return is what counts.
        ASSERT_EQ(cmVendorLocations(r.revision, v), r.listed);
        if (r.listed) {
            EXPECT_EQ(v[0], r.first);
            EXPECT_EQ(v[1], r.second);
            EXPECT_EQ(v[2], r.third);
        }
    }
}

TEST_F(CmVendor, listed_revision_runs_the_location_exchange_then_the_page_timeout) {
    start_to_version(1006);  // 55530, 55518, 53906
    auto sent = relay_sent();
    // Probe A and the first location query. 55530 is 0xD8EA, so its bytes travel as EA D8. The
    // page timeout must wait until the exchange is over.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1], message(0, 9, 0xFF01, 0x1001, 0, {0xEA, 0xD8, 1, 0, 0, 0, 0, 0}));
    EXPECT_EQ(count_dm(0x0C18), 0u);

    cm_rig_relay_answer(10, message(0, 9, 0xFF01, 0x1001, 0, {0, 0, 0, 0, 0, 0, 8, 0}));
    cm_rig_run(s);
    sent = relay_sent();
    ASSERT_EQ(sent.size(), 3u);
    ASSERT_EQ(sent[2].size(), 32u);
    EXPECT_EQ(word(sent[2], 4), 0xFF02);
    EXPECT_EQ(word(sent[2], 10), 55518);
    EXPECT_EQ(word(sent[2], 12), 8);

    Bytes payload(22, 0);
    // Bytes 6 to 21 get the distinct values 0xA6 to 0xB5, so a copy from the wrong offset would
    // show.
    for (size_t i = 6; i < 22; i++) payload[i] = static_cast<uint8_t>(0xA0 + i);
    cm_rig_relay_answer(10, message(0, 16, 0xFF02, 0x1001, 0, payload));
    cm_rig_run(s);
    sent = relay_sent();
    ASSERT_EQ(sent.size(), 4u);
    ASSERT_EQ(sent[3].size(), 32u);
    EXPECT_EQ(word(sent[3], 0), 2);
    EXPECT_EQ(word(sent[3], 4), 0xFF03);
    EXPECT_EQ(word(sent[3], 10), 53906);
    // The 16 data bytes sit at offset 16 of the answer (10 + 6) but at offset 14 of the message
    // sent on, so the copy moves them by two bytes.
    EXPECT_EQ(Bytes(sent[3].begin() + 14, sent[3].begin() + 30), Bytes(payload.begin() + 6, payload.end()));

    cm_rig_relay_answer(10, sent[3]);
    cm_rig_run(s);
    EXPECT_EQ(count_dm(0x0C18), 1u);
    EXPECT_EQ(relay_sent().size(), 4u);
}

TEST_F(CmVendor, echoed_location_query_repeats_at_500ms_a_bounded_number_of_times) {
    cm_rig.relay_echoes = true;
    cm_rig.dm_responder = cm_rig_controller(4, 912);
    s = cm_rig_start();
    auto queries = [&] {
        size_t n = 0;
        // The size test keeps word() away from messages too short to have bytes 4 and 5.
        for (const Bytes &b : relay_sent()) n += b.size() >= 6 && word(b, 4) == 0xFF01;
        return n;
    };
    EXPECT_EQ(queries(), 1u);
    // Times are in microseconds: 490 ms is just short of the first repeat, and 20 ms more passes
    // 500 ms. The ten further periods use up the bounded repeats, after which start-up goes on and
    // no query is sent again.
    cm_rig_advance(s, 490000);
    EXPECT_EQ(queries(), 1u);
    cm_rig_advance(s, 20000);
    EXPECT_EQ(queries(), 2u);
    cm_rig_advance(s, 10u * 500000);
    EXPECT_EQ(queries(), 1u + CM_VENDOR_QUERY_REPEATS);
    EXPECT_EQ(count_dm(0x0C18), 1u);  // start-up went on
    cm_rig_advance(s, 2000000);
    EXPECT_EQ(queries(), 1u + CM_VENDOR_QUERY_REPEATS);
}

TEST_F(CmVendor, answer_shorter_than_its_length_word_is_not_taken) {
    s = cm_rig_start();
    // probe A's answer claiming 10 words in 18 bytes: not a fitting answer,
    // so no probe B and the registration follows
    Bytes a = message(2, 10, 0xFFFF, 0x7003, 0, {0x11, 0, 1, 0, 0, 0, 0x56, 1});
    cm_rig_relay_answer(10, a);
    cm_rig_run(s);
    auto sent = relay_sent();
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(count_dm(0x0000), 1u);
    CmVendorMessage m;
    EXPECT_FALSE(cmVendorParse(a.data(), static_cast<uint32_t>(a.size()), &m));
    // Two more bytes make 20, the 10 words claimed, so parsing succeeds; taking off the ten header
    // bytes leaves 10 of payload.
    a.resize(a.size() + 2);
    EXPECT_TRUE(cmVendorParse(a.data(), static_cast<uint32_t>(a.size()), &m));
    EXPECT_EQ(m.payload_bytes, 10u);
}

TEST_F(CmVendor, answers_after_the_exchange_ended_are_dropped) {
    // Revision 5 brings the page timeout without a location query, so the exchange is over before
    // the late answers come. Had they been taken, the first (0x0011) could start probe B and the
    // second a further query; the unchanged counts rule that out.
    start_to_version(5);
    EXPECT_EQ(count_dm(0x0C18), 1u);
    cm_rig_relay_answer(10, message(2, 9, 0xFFFF, 0x7003, 0, {0x11, 0, 1, 0, 0, 0, 0x56, 1}));
    cm_rig_relay_answer(10, message(0, 9, 0xFF01, 0x1001, 0, {0, 0, 0, 0, 0, 0, 8, 0}));
    cm_rig_run(s);
    EXPECT_EQ(count_dm(0x0000), 1u);
    EXPECT_EQ(count_dm(0x0C18), 1u);
    EXPECT_EQ(relay_sent().size(), 1u);
}

}  // namespace
