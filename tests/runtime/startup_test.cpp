// Start-up pieces: the system-image check, the configuration package, the soft
// watchdog, the host reset and the service table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "daemon/kivo_startup.h"
#include "model/registry/kivo_host_reset.h"
#include "support/fake_clock.h"
#include "support/recording_runner.h"
#include "support/test_env.h"

namespace {

// Wiping the board root removes images, packages and files left by earlier tests.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { wipe_board_root(); }
};

}  // namespace

TEST_F(StartupTest, ImageCheckDoesNothingWithoutNewImage) {
  // With no new image file present, no command runs at all.
  uImage_Verify();
  EXPECT_TRUE(test_runner().commands().empty());
}

TEST_F(StartupTest, IdenticalImageIsDeleted) {
  write_file(kivo_path(KIVO_PATH_UIMAGE_NEW), "kernel");
  // Every md5sum answers the same sum, so the images count as identical. The new one is removed
  // and there is no reboot.
  test_runner().answer("^md5sum ", 0, "0123456789abcdef0123456789abcdef  file\n");
  uImage_Verify();
  EXPECT_TRUE(test_log().contains("uImage is same ,delete it!"));
  EXPECT_GE(test_runner().find("^rm .*/data/hestora/uImage$"), 0);
  EXPECT_EQ(test_runner().find("reboot"), -1);
}

TEST_F(StartupTest, DifferentImageIsInstalledThenBoardReboots) {
  write_file(kivo_path(KIVO_PATH_UIMAGE_NEW), "kernel");
  // One answer covers md5sum of the data/hestora image and another covers any other md5sum, so the
  // two sums differ.
  test_runner().answer("^md5sum .*/data/hestora/uImage", 0, "11111111111111111111111111111111  a\n");
  test_runner().answer("^md5sum ", 0, "22222222222222222222222222222222  b\n");
  kivo_clock_use_fake(1700000000);
  {
    // Let the 30-second countdown run on the fake clock.
    ClockPump pump(1000);
    uImage_Verify();
  }
  // The image must be moved to the boot partition, then flushed with sync, then rebooted, in that
  // order.
  int mv = test_runner().find("^mv .*/data/hestora/uImage .*/run/media/mmcblk1p1/$");
  int sync = test_runner().find("^sync$");
  int reboot = test_runner().find("^reboot$");
  ASSERT_GE(mv, 0);
  EXPECT_LT(mv, sync);
  EXPECT_LT(sync, reboot);
  EXPECT_TRUE(test_log().contains(" 0 seconds  left on the sync done !"));
}

TEST_F(StartupTest, NoImageCheckWhenMd5GivesNothing) {
  write_file(kivo_path(KIVO_PATH_UIMAGE_NEW), "kernel");
  // md5sum exits 1 with no output, so no sums can be compared and no rm, mv or reboot follows.
  test_runner().answer("^md5sum ", 1, "");
  uImage_Verify();
  EXPECT_EQ(test_runner().find("^(rm|mv|reboot)"), -1);
}

TEST_F(StartupTest, ConfigPackageIsUnpackedWithoutShellAndRemoved) {
  // A name that a shell would act on stays one argument.
  std::string pkg = kivo_path_join(KIVO_PATH_DATA_DIR, "/hestora_config_V1;touch x.tar.gz");
  write_file(pkg, "tgz");
  write_file(kivo_path_join(KIVO_PATH_DATA_DIR, "/unrelated.tar.gz"), "x");
  // The fake tar drops a model file into the plug-in directory.
  write_file(kivo_path_join(KIVO_PATH_LIB_DIR, "mid_config.json"), "{}");
  // The package name is passed to tar as one argument. The unrelated archive does not match the
  // config package name and stays on disk.
  ASSERT_EQ(kivo_subdev_config_upgrade_from_package(), 0);
  auto cmds = test_runner().commands();
  ASSERT_FALSE(cmds.empty());
  EXPECT_EQ(cmds[0], "tar -xzvf " + pkg + " -C " + kivo_path(KIVO_PATH_LIB_DIR));
  EXPECT_FALSE(file_exists(pkg));
  EXPECT_TRUE(file_exists(kivo_path_join(KIVO_PATH_DATA_DIR, "/unrelated.tar.gz")));
  EXPECT_TRUE(file_exists(kivo_path(KIVO_PATH_MID_CONFIG)));
}

// Two packages left at start: the newer version (in version order, V10 after
// V9) is installed and the older one goes with it, so the next start cannot
// install it over the newer one.
TEST_F(StartupTest, TwoConfigPackagesInstallTheNewestAndRemoveTheOlder) {
  const std::string older = kivo_path_join(KIVO_PATH_DATA_DIR, "/hestora_config_V9.tar.gz");
  const std::string newer = kivo_path_join(KIVO_PATH_DATA_DIR, "/hestora_config_V10.tar.gz");
  write_file(older, "tgz");
  write_file(newer, "tgz");
  ASSERT_EQ(kivo_subdev_config_upgrade_from_package(), 0);
  // Index 0 means the newer package's tar is the very first command. The older package is deleted
  // without being unpacked.
  EXPECT_EQ(test_runner().find("^tar -xzvf " + newer + " "), 0);
  EXPECT_EQ(test_runner().find("^tar -xzvf " + older + " "), -1);
  EXPECT_FALSE(file_exists(newer));
  EXPECT_FALSE(file_exists(older));
  test_runner().clear();
  // Nothing is left to install, so a second start must run no tar.
  ASSERT_EQ(kivo_subdev_config_upgrade_from_package(), 0);
  EXPECT_EQ(test_runner().find("^tar "), -1) << "a second start installed another package";
}

TEST_F(StartupTest, ConfigPackageFailureKeepsPackage) {
  std::string pkg = kivo_path_join(KIVO_PATH_DATA_DIR, "/hestora_config_V2.tar.gz");
  write_file(pkg, "broken");
  // When tar exits with 2, the call returns -1 and the package stays on disk.
  test_runner().answer("^tar ", 2);
  EXPECT_EQ(kivo_subdev_config_upgrade_from_package(), -1);
  EXPECT_TRUE(file_exists(pkg));
}

TEST_F(StartupTest, NoConfigPackageIsSuccess) {
  // Having no package counts as success; only an informational line is logged.
  EXPECT_EQ(kivo_subdev_config_upgrade_from_package(), 0);
  EXPECT_TRUE(test_log().contains("Haven't devices config files need to upgrade!!!"));
}

TEST_F(StartupTest, WatchdogFeedWritesTheFile) {
  // A null argument is accepted, and the file then holds "1\n".
  kivo_soft_wdt_feed(nullptr);
  EXPECT_EQ(read_file_text(kivo_path(KIVO_PATH_SOFT_WDT)), "1\n");
  EXPECT_TRUE(test_log().contains("feed watchdog"));
}

namespace {
// Records the order in which kivo_host_reset calls the two hooks.
std::vector<std::string> g_reset_steps;
void pre_event() { g_reset_steps.push_back("pre"); }
void post_event() { g_reset_steps.push_back("post"); }
}  // namespace

TEST_F(StartupTest, HostResetRunsStepsInOrder) {
  g_reset_steps.clear();
  write_file(kivo_path(KIVO_PATH_PARAM_FILE), "{\"t\":\"params\"}");
  kivo_clock_use_fake(1700000000);
  {
    ClockPump pump(1000);
    kivo_host_reset(pre_event, post_event, 1, "reset by key");
  }
  ASSERT_EQ(g_reset_steps.size(), 2u);
  EXPECT_EQ(g_reset_steps[0], "pre");
  EXPECT_EQ(g_reset_steps[1], "post");
  // The reason text is written to the system operation log.
  EXPECT_NE(read_file_text(kivo_path(KIVO_PATH_SYSTEM_OPER_LOG)).find("reset by key"), std::string::npos);
  EXPECT_TRUE(test_log().contains("ready to reboot"));
  EXPECT_GE(test_runner().find("^sync$"), 0);
}

TEST_F(StartupTest, KeyResetWaitsSevenSecondsBeforeTheWipeAndBeforeTheReboot) {
  write_file(kivo_path(KIVO_PATH_PARAM_FILE), "{\"t\":\"params\"}");
  kivo_clock_use_fake(1700000000);
  const int64_t start = kivo_clock_mono_ms();
  // The reset runs on its own thread; clock_waiters(1) waits until that thread sleeps on the fake
  // clock.
  std::thread reset([] { kivo_host_reset(host_delete_preHanle, host_delete_postHanle, 1, "reset"); });
  ASSERT_TRUE(clock_waiters(1));
  // Nothing is wiped during the first step.
  EXPECT_LT(test_runner().find("^rm -r .*kivo_params.json$"), 0) << "nothing is wiped during the first step";
  EXPECT_LT(test_runner().find("^sync$"), 0);
  kivo_clock_advance_ms(kKeyResetStepMs);
  ASSERT_TRUE(clock_waiters(1));
  // Wiped after the first step.
  EXPECT_GE(test_runner().find("^rm -r .*kivo_params.json$"), 0) << "wiped after the first step";
  EXPECT_LT(test_runner().find("^sync$"), 0) << "no reboot during the second step";
  {
    ClockPump pump(1000);  // the second step, then the reboot's own settling
    reset.join();
  }
  // The whole reset took at least two steps of fake clock time.
  EXPECT_GE(kivo_clock_mono_ms() - start, 2 * kKeyResetStepMs);
  EXPECT_TRUE(test_log().contains("ready to reboot"));
  EXPECT_GE(test_runner().find("^sync$"), 0);
}

TEST(ServiceTable, StartsInTheFixedServiceOrder) {
  // The services of this build, in their place of the full start order.
  const char* order[] = {"local_mqtt_service",  "server_log_module",      "server_timer_app",
                         "kivo_uds_init",       "server_key",             "server_leds",
                         "bincmd_retry_thread", "kivo_socket_handle",     "device_handle_create",
                         "service_mqtt",        "kivo_so_refresh_server", "kivo_local_mqtt_sub",
                         "net_monitor_server",  "fastcon_thread_main_init", "local_device_monitor_thread",
                         // started by the app service; rows of their own until that is built
                         "server_timer_app_restart", "update_host_jsonstatus_timer_pthread",
                         "record_host_run_time_pthread", "app_info_server",     "false_status_push_thread",
                         // the health snapshot's socket, an addition of this host
                         "kivo_health_server_start", "kivo_combo_server"};
  // The table must be a subsequence of order: each name has to be found at or after the position
  // just past the previous match. With order [A, B, C] and table [A, C], A is found at 0, pos
  // becomes 1, and C is found at 2. A table of [C, A] fails, because the search for A starts at 3.
  size_t count = 0;
  const kivo_service_t* table = kivo_service_table(&count);
  ASSERT_GT(count, 0u);
  size_t pos = 0;
  for (size_t i = 0; i < count; ++i) {
    size_t found = pos;
    while (found < std::size(order) && strcmp(order[found], table[i].name) != 0) ++found;
    ASSERT_LT(found, std::size(order)) << table[i].name << " is out of order or unknown";
    pos = found + 1;
  }
}
