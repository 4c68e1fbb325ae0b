#include <platform/system.h>

#include <gtest/gtest.h>

TEST(PlatformSystem, recorder_captures_commands_instead_of_running_them) {
  {
    PlatformSystemRecorder rec;
    EXPECT_EQ(platform_system("rwrite /sys/class/sensor_i2c/bt 1"), 0);
    rec.set_result(3);
    EXPECT_EQ(platform_system("sync"), 3);
    EXPECT_EQ(rec.commands(), (std::vector<std::string>{"rwrite /sys/class/sensor_i2c/bt 1", "sync"}));
    rec.clear();
    EXPECT_TRUE(rec.commands().empty());
  }
  // Recorder gone: commands run for real again.
  EXPECT_EQ(platform_system("exit 7"), 7);
}

TEST(PlatformSystem, runs_shell_and_reports_exit_status) {
  EXPECT_EQ(platform_system("true"), 0);
  EXPECT_EQ(platform_system("false"), 1);
  EXPECT_EQ(platform_system(nullptr), -1);
}
