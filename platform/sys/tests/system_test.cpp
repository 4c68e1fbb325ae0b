/*
 * Exercises platform_system both with a recorder in place and with the real shell, including a
 * command whose tool is absent.
 */
#include <platform/system.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

TEST(PlatformSystem, recorder_captures_commands_instead_of_running_them) {
  {
    PlatformSystemRecorder rec;
    EXPECT_EQ(platform_system("rwrite /sys/class/sensor_i2c/bt 1"), 0);
    // Affects later calls only; the "rwrite" above already returned the initial 0.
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

TEST(PlatformSystem, command_of_a_tool_this_machine_lacks_is_not_run) {
  char dir[] = "/tmp/systemtestXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string marker = std::string(dir) + "/ran";
  // A shell would go on to the touch even after the first command failed, so the absent marker
  // proves that none was started.
  std::string cmd = "no_such_head_unit_tool 1; touch " + marker;
  EXPECT_EQ(platform_system(cmd.c_str()), 127);
  EXPECT_NE(access(marker.c_str(), F_OK), 0);
  rmdir(dir);
}
