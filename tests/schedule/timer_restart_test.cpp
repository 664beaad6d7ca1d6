// The scheduled host restart: when it is armed and due, what it stores and
// publishes, the wait for a running backup, and the reboot through the
// command runner.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "model/identity/kivo_info.h"
#include "runtime/kivo_clock.h"
#include "schedule/kivo_timer_app.h"
#include "support/bus_capture.h"
#include "support/fake_clock.h"
#include "support/recording_runner.h"
#include "support/test_env.h"
#include "support/test_identity.h"
#include "timer_fixture.h"

namespace {

// The defaults are armed: switched on, calibration 2, 14 December at 07:30, repeating every 90
// days. Each case below changes one of these fields from this baseline.
struct restart_settings_t {
  int sw = 1;
  int calibrated = 2;
  int month = 12, day = 14, hour = 7, minute = 30, interval = 90;
};

// A failing ASSERT_EQ here returns only from store, not from the test that called it. The test
// body keeps running on whatever settings were stored before the failure.
void store(const restart_settings_t& s) {
  ASSERT_EQ(product_set_restart_sw(s.sw), 0);
  ASSERT_EQ(product_set_time_calibration(static_cast<uint8_t>(s.calibrated)), 0);
  ASSERT_EQ(product_set_restart_time("month", s.month), 0);
  ASSERT_EQ(product_set_restart_time("day", s.day), 0);
  ASSERT_EQ(product_set_restart_time("hour", s.hour), 0);
  ASSERT_EQ(product_set_restart_time("minutes", s.minute), 0);
  ASSERT_EQ(product_set_restart_interval(s.interval), 0);
}

class TimerRestart : public ::testing::Test {
 protected:
  // Queued publications are drained here, so a later count sees only what this test caused.
  void SetUp() override {
    test_home_identity_setup("127.0.0.1");
    (void)take_bus_publications();
  }
  // The thread is stopped before its hooks and settings are reset, so no restart thread runs on
  // with this test's hooks after the test.
  void TearDown() override {
    server_timer_app_restart_stop();
    timer_app_restart_set_hooks({});
    // Switched off, uncalibrated, 1 January 00:00, so the next test does not start from an armed
    // restart.
    store(restart_settings_t{0, 0, 1, 1, 0, 0, 90});
    (void)take_bus_publications();
  }
};

TEST_F(TimerRestart, ArmedOnlyFromAValidTimeAndDueInItsMinute) {
  // A result of 1 means due, 0 means armed but not due, and -1 means not armed. For example, hour
  // 24 and 30 February are refused as times, while 29 February is accepted even in 2026.
  struct Case {
    const char* what;
    restart_settings_t s;
    // For "the UTC+8 day" case: 00:10 on 14 December at UTC+8 is 16:10 on 13 December in UTC, so
    // only a comparison on the UTC+8 date makes it due.
    const char* now;  // UTC+8
    int due;
  } cases[] = {
      {"its minute", {}, "2026-12-14 07:30:40", 1},
      {"the next minute", {}, "2026-12-14 07:31:00", 0},
      {"another day", {}, "2026-12-15 07:30:00", 0},
      {"the UTC+8 day (UTC is a day behind)", {1, 2, 12, 14, 0, 10, 90}, "2026-12-14 00:10:05", 1},
      {"switched off", {0, 2, 12, 14, 7, 30, 90}, "2026-12-14 07:30:40", -1},
      {"clock not calibrated", {1, 0, 12, 14, 7, 30, 90}, "2026-12-14 07:30:40", -1},
      {"month 13", {1, 2, 13, 14, 7, 30, 90}, "2026-12-14 07:30:40", -1},
      {"30 February", {1, 2, 2, 30, 7, 30, 90}, "2026-02-28 07:30:40", -1},
      {"29 February is a date", {1, 2, 2, 29, 7, 30, 90}, "2026-02-28 07:30:40", 0},
      {"hour 24", {1, 2, 12, 14, 24, 0, 90}, "2026-12-15 00:00:10", -1},
      {"interval 0", {1, 2, 12, 14, 7, 30, 0}, "2026-12-14 07:30:40", -1},
  };
  // Every case stores all seven fields, so no setting carries over from the previous case.
  for (const Case& c : cases) {
    store(c.s);
    EXPECT_EQ(timer_app_restart_due(wall8(c.now)), c.due) << c.what;
  }
}

TEST_F(TimerRestart, StoresTheNextTimeWaitsForABackupAndReboots) {
  store({});
  std::atomic<int> backup_asked{0};
  timer_app_restart_hooks_t h;
  // The first two asks answer 2 and every later ask answers 1. The run keeps asking while it gets
  // 2.
  h.backup_status = [&backup_asked] { return ++backup_asked <= 2 ? 2 : 1; };
  timer_app_restart_set_hooks(h);
  kivo_clock_use_fake(wall8("2026-12-14 07:30:10"));
  {
    // The pump advances the fake clock one second each time the run waits, so the waits between
    // backup asks cost no real time.
    ClockPump pump(1000);
    timer_app_restart_run(kivo_clock_wall());
  }
  // Two answers of 2 and then the 1 that lets the run go on.
  EXPECT_EQ(backup_asked.load(), 3);
  // 14 December plus 90 days: 17 days to the end of December, 31 in January and 28 in February
  // make 76, and 14 more give 14 March.
  EXPECT_EQ(product_get_restart_time_info("month"), 3);
  EXPECT_EQ(product_get_restart_time_info("day"), 14);
  EXPECT_EQ(product_get_restart_time_info("hour"), 7);
  EXPECT_EQ(product_get_restart_time_info("minutes"), 30);
  const auto pubs = take_bus_publications();
  EXPECT_EQ(count_bus_publications(pubs, "/appInsInfo",
                                   R"("restart_timer_info":{"restart_month":3,"restart_day":14,"restart_hour":7,)"
                                   R"("restart_min":30,"restart_interval":90})"),
            1);
  // find returns the first matching index, so reboot > sync means sync ran first. A missing reboot
  // gives -1 and fails the comparison.
  const int sync = test_runner().find("^sync$");
  const int reboot = test_runner().find("^reboot$");
  ASSERT_GE(sync, 0);
  EXPECT_GT(reboot, sync);
  // Stored for 14 March, it is not due again now.
  EXPECT_EQ(timer_app_restart_due(kivo_clock_wall()), 0);
}

TEST_F(TimerRestart, ThreadRebootsInTheStoredMinuteOnce) {
  // Restart at 07:31, repeating every 7 days. The clock starts 70 seconds before that minute.
  store({1, 2, 12, 14, 7, 31, 7});
  timer_app_restart_hooks_t h;
  // Five minutes of run time, so only the clock keeps the thread from rebooting.
  h.run_minutes = [] { return 5; };
  timer_app_restart_set_hooks(h);
  kivo_clock_use_fake(wall8("2026-12-14 07:29:50"));
  ASSERT_EQ(server_timer_app_restart(), 0);
  {
    ClockPump pump(1000);
    // The 20-second bound is real time, while the pump moves the fake clock forward.
    ASSERT_TRUE(wait_until([] { return test_runner().find("^reboot$") >= 0; }, std::chrono::seconds(20)));
  }
  // 07:31 (UTC+8) was reached on the fake clock, and the next restart is a week later.
  EXPECT_GE(kivo_clock_wall(), wall8("2026-12-14 07:31:00"));
  // 14 plus the 7-day interval.
  EXPECT_EQ(product_get_restart_time_info("day"), 21);
  EXPECT_EQ(product_get_restart_time_info("minutes"), 31);
}

TEST_F(TimerRestart, ThreadWaitsForTheFirstMinuteOfRunTime) {
  store({1, 2, 12, 14, 7, 30, 7});
  std::atomic<int> minutes{0};
  timer_app_restart_hooks_t h;
  h.run_minutes = [&minutes] { return minutes.load(); };
  timer_app_restart_set_hooks(h);
  kivo_clock_use_fake(wall8("2026-12-14 07:30:00"));
  ASSERT_EQ(server_timer_app_restart(), 0);
  for (int i = 0; i < 3; ++i) {  // 15 s of its 5-s idle turns: the restart minute, no run time yet
    ASSERT_TRUE(clock_waiters(1));
    kivo_clock_advance_ms(5000);
  }
  ASSERT_TRUE(clock_waiters(1));
  EXPECT_LT(test_runner().find("^reboot$"), 0);
  // With one minute of run time, the next turn the pump allows can reboot, still inside 07:30.
  minutes = 1;
  {
    ClockPump pump(1000);
    ASSERT_TRUE(wait_until([] { return test_runner().find("^reboot$") >= 0; }, std::chrono::seconds(20)));
  }
}

}  // namespace
