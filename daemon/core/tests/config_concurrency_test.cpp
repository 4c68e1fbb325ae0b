/*
 * Four threads each write five keys of their own while reading one shared key, and all twenty
 * values must still be there afterwards.
 */
#include <thread>
#include <vector>

#include "config_fixture_test.h"

TEST_F(ConfigRoot, concurrent_writers_lose_no_key) {
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < 5; ++i) {
                std::string key = "t" + std::to_string(t) + "k" + std::to_string(i);
                trelk_config_write(1, key.c_str(), key.c_str());
                char buf[16];
                trelk_config_read(1, "t0k0", buf, sizeof buf);
            }
        });
    }
    for (auto& w : writers) w.join();
    // Reloading makes the checks below read what reached the file, not just the table.
    trelk_config_init();
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 5; ++i) {
            std::string key = "t" + std::to_string(t) + "k" + std::to_string(i);
            EXPECT_EQ(read1(key.c_str()), key);
        }
    }
}
