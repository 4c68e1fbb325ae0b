/*
 * Exercises the event tap, the heap copy and free helpers and the UUID list copy. Tap receivers
 * append what they were handed to g_sco_seen before freeing it, so the first test reads that list
 * to tell which receiver ran.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

#include "sco_hook.h"
#include "scheduler.h"
#include "stack_util.h"

namespace {

std::vector<std::vector<uint8_t>> g_sco_seen;

void record_sco(uint8_t *packet) {
    // Byte 2 counts the data after the 3-byte header: a length of 3 records 6 bytes.
    g_sco_seen.emplace_back(packet, packet + 3 + packet[2]);
    pfree(packet);
}

void other_sco(uint8_t *packet) {
    g_sco_seen.push_back({0xFF});
    pfree(packet);
}

TEST(ScoHook, receiver_gets_an_owned_copy_of_header_and_data_until_cleared) {
    g_sco_seen.clear();
    // The trailing 0xEE lies beyond the stated length and must not reach the receiver.
    const uint8_t packet[] = {0x01, 0x00, 0x03, 0xA0, 0xA1, 0xA2, 0xEE};
    hci_clear_event_tap(0);
    EXPECT_EQ(hci_call_event_tap(packet), 0);  // dropped silently
    EXPECT_EQ(hci_set_event_tap(7, record_sco), 1);
    EXPECT_EQ(hci_call_event_tap(packet), 1);
    ASSERT_EQ(g_sco_seen.size(), 1u);
    EXPECT_EQ(g_sco_seen[0], (std::vector<uint8_t>{0x01, 0x00, 0x03, 0xA0, 0xA1, 0xA2}));
    hci_set_event_tap(0, other_sco);  // replaces
    hci_call_event_tap(packet);
    EXPECT_EQ(g_sco_seen.back(), std::vector<uint8_t>{0xFF});
    hci_clear_event_tap(0x0042);
    EXPECT_EQ(hci_call_event_tap(packet), 0);
    EXPECT_EQ(g_sco_seen.size(), 2u);
}

TEST(HeapRoutines, pmemdup_copies_and_pfree_array_nulls_every_entry) {
    const char text[] = "abc";
    // sizeof counts the terminator, 4 bytes here, which the string comparison needs.
    char *copy = static_cast<char *>(pmemdup(text, sizeof text));
    EXPECT_NE(copy, text);
    EXPECT_STREQ(copy, "abc");
    void *array[4] = {copy, nullptr, pmemdup(text, 2), pmemdup(text, 1)};
    pfree_array(array, 3);
    EXPECT_EQ(array[0], nullptr);
    EXPECT_EQ(array[2], nullptr);
    EXPECT_NE(array[3], nullptr);  // past n: untouched
    pfree(array[3]);
}

TEST(HeapRoutines, uuid_list_points_past_the_words_only_when_the_fifth_is_zero) {
    // The zero is word 4, so rest lands 5 * 2 = 10 bytes in, at 0xBEEF.
    uint16_t words[7] = {1, 2, 3, 4, 0, 0xBEEF, 0};
    const auto *src = reinterpret_cast<const uint8_t *>(words);
    SdpUuidList list = {};
    sdp_copy_uuid_list(&list, src);
    EXPECT_EQ(list.words[0], 1);
    EXPECT_EQ(list.words[3], 4);
    EXPECT_EQ(list.rest, src + 10);
    // Reusing the list shows that rest is reset, not left over from the first call.
    words[4] = 9;
    sdp_copy_uuid_list(&list, src);
    EXPECT_EQ(list.words[4], 9);
    EXPECT_EQ(list.rest, nullptr);
}

}  // namespace
