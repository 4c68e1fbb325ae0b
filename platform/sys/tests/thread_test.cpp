/*
 * Sets names on a separate thread, leaving the test runner's own name alone, and reads them back
 * through pthread.
 */
#include <platform/thread.h>

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>
#include <thread>

TEST(PlatformThread, names_thread_cut_to_fifteen_characters) {
  std::string got_short, got_long;
  std::thread t([&] {
    char buf[32];
    EXPECT_EQ(platform_set_thread_name("spp_reader"), 0);
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    got_short = buf;
    EXPECT_EQ(platform_set_thread_name("trelk_phonebook_msg_reader"), 0);
    pthread_getname_np(pthread_self(), buf, sizeof buf);
    got_long = buf;
  });
  // The join must come first: the thread writes both strings.
  t.join();
  EXPECT_EQ(got_short, "spp_reader");
  // "trelk_phonebook" is exactly 15 characters; the rest is dropped.
  EXPECT_EQ(got_long, "trelk_phonebook");
  EXPECT_NE(platform_set_thread_name(nullptr), 0);
  platform_start_thread_pool();
}
