// Running user timers: due actions reach the control router once per
// scheduled minute, once-only timers are disabled and reported, the clock
// being set forward or back, the timer thread on the fake clock, and the list
// restored from the bus after a restart.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus/handlers/kivo_uds_handlers.h"
#include "model/registry/kivo_devlist.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_events.h"
#include "runtime/kivo_raii.h"
#include "schedule/kivo_timer_app.h"
#include "support/fake_clock.h"
#include "support/test_devices.h"
#include "support/test_env.h"
#include "timer_fixture.h"

namespace {

class TimerCheck : public TimerTest {
 protected:
  // Checks `list_` at each UTC+8 time; the number of actions routed at each.
  std::vector<int> checks(std::initializer_list<const char*> times) {
    std::vector<int> routed;
    for (const char* t : times) routed.push_back(timer_app_check(&list_, wall8(t)));
    return routed;
  }
};

TEST_F(TimerCheck, DueActionReachesTheDeviceOncePerScheduledMinute) {
  kivo_clock_use_fake(wall8("2026-12-14 07:00:00"));
  ASSERT_EQ(add(&list_, kCan, 1, EVERYDAY, 7, 30), 0);
  (void)notices();
  EXPECT_EQ(checks({"2026-12-14 07:29:50", "2026-12-14 07:30:00", "2026-12-14 07:30:20", "2026-12-14 07:30:59"}),
            (std::vector<int>{0, 1, 0, 0}));
  const auto cmds = commands_to(kCan);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], R"({"t":"cmd","opt":["Pow"],"p":[1],"mac":"a1b2c3d4e501","sub":"a1b2c3d4e501","mid":"70001"})");
  EXPECT_EQ(text8(node_of(&list_, kCan, 1).date_active_next), "2026-12-15 07:30:00");
  EXPECT_EQ(node_of(&list_, kCan, 1).enable, 1);
  // The run is announced with the whole list; the next day it runs again.
  const auto n = notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].first, KIVO_EVENT_TIMER_INFO);
  EXPECT_NE(n[0].second.find(R"("timeid":1)"), std::string::npos);
  EXPECT_EQ(checks({"2026-12-15 07:30:40"}), (std::vector<int>{1}));
}

TEST_F(TimerCheck, OnceOnlyTimerIsDisabledAfterItsRunAndReported) {
  kivo_clock_use_fake(wall8("2026-12-14 07:30:10"));
  ASSERT_EQ(add(&list_, kCan, 4, SINGLE, 7, 30), 0);
  (void)notices();
  EXPECT_EQ(checks({"2026-12-14 07:30:10", "2026-12-14 07:30:30", "2026-12-15 07:30:10"}),
            (std::vector<int>{1, 0, 0}));
  EXPECT_EQ(node_of(&list_, kCan, 4).enable, 0);
  const auto n = notices();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(n[0].first, KIVO_EVENT_TIMER_BROADCAST);
  EXPECT_EQ(n[0].second, R"({"t":"UpdateTiming","mac":"a1b2c3d4e501","timeid":4,"mday":0,"hour":7,"min":30,)"
                         R"("enable":0,"action":{"opt":["Pow"],"p":[1]}})");
  EXPECT_EQ(n[1].first, KIVO_EVENT_TIMER_INFO);
  EXPECT_NE(n[1].second.find(R"("enable":0)"), std::string::npos);
  // Added at 07:31, the same timer waits for the next day.
  ASSERT_EQ(timer_app_delete(&list_, kCan, 4, 0), 0);
  kivo_clock_set_wall(wall8("2026-12-14 07:31:00"));
  ASSERT_EQ(add(&list_, kCan, 4, SINGLE, 7, 30), 0);
  EXPECT_EQ(checks({"2026-12-14 07:31:10", "2026-12-15 07:30:00"}), (std::vector<int>{0, 1}));
}

TEST_F(TimerCheck, ActionsOfChannelsAndFastconChannels) {
  kivo_clock_use_fake(wall8("2026-12-14 07:00:00"));
  ASSERT_EQ(add(&list_, kCentral, 1, EVERYDAY, 7, 30, R"({"opt":["Sw2"],"p":[0]})"), 0);
  ASSERT_EQ(add(&list_, kFastcon, 2, EVERYDAY, 7, 30), 0);
  EXPECT_EQ(checks({"2026-12-14 07:30:00"}), (std::vector<int>{2}));
  EXPECT_EQ(commands_to(kCentral), (std::vector<std::string>{
      R"({"t":"cmd","opt":["Sw2"],"p":[0],"mac":"a1b2c3d4e5020001","sub":"a1b2c3d4e5020001","mid":"70503"})"}));
  // A fastcon channel's command names the device by its first 12 characters.
  EXPECT_EQ(commands_to(kFastcon), (std::vector<std::string>{
      R"({"t":"cmd","opt":["Pow"],"p":[1],"mac":"a1b2c3d4e503","sub":"a1b2c3d4e503","mid":"80001"})"}));
}

TEST_F(TimerCheck, ClockSetForwardOrBack) {
  struct Case {
    const char* what;
    int32_t pday, hour, min;
    const char* added;                     // UTC+8 time the timer is added
    std::vector<const char*> times;        // UTC+8 times of the checks, in order
    std::vector<int> routed;               // actions routed at each
    bool missed_logged;
  } cases[] = {
      {"set back within the minute after the run: not again", EVERYDAY, 7, 30, "2026-12-14 07:00:00",
       {"2026-12-14 07:30:05", "2026-12-14 07:29:40", "2026-12-14 07:30:10", "2026-12-14 07:30:30"},
       {1, 0, 0, 0}, false},
      {"set back an hour after the run: not again that day", EVERYDAY, 9, 0, "2026-12-14 08:00:00",
       {"2026-12-14 09:00:10", "2026-12-14 08:00:00", "2026-12-14 09:00:10", "2026-12-15 09:00:00"},
       {1, 0, 0, 1}, false},
      {"set back before a time not run today: runs", EVERYDAY, 9, 30, "2026-12-14 10:00:00",
       {"2026-12-14 10:00:00", "2026-12-14 08:00:00", "2026-12-14 09:30:05"}, {0, 0, 1}, false},
      {"set forward into the minute: runs", EVERYDAY, 7, 30, "2026-12-14 07:00:00",
       {"2026-12-14 07:10:00", "2026-12-14 07:30:45", "2026-12-14 07:31:05"}, {0, 1, 0}, false},
      {"set forward over the minute: logged, runs the next day", EVERYDAY, 7, 30, "2026-12-14 07:00:00",
       {"2026-12-14 07:29:50", "2026-12-14 07:31:10", "2026-12-14 07:31:30", "2026-12-15 07:30:10"},
       {0, 0, 0, 1}, true},
      {"once only, set forward over the minute: logged, kept for the next day", SINGLE, 7, 30,
       "2026-12-14 07:00:00", {"2026-12-14 07:29:50", "2026-12-14 09:00:00", "2026-12-15 07:30:00"}, {0, 0, 1},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    clear(&list_);
    test_log().clear();
    kivo_clock_use_fake(wall8(c.added));
    ASSERT_EQ(add(&list_, kCan, 1, c.pday, c.hour, c.min), 0);
    std::vector<int> routed;
    for (const char* t : c.times) routed.push_back(timer_app_check(&list_, wall8(t)));
    EXPECT_EQ(routed, c.routed);
    EXPECT_EQ(test_log().contains("missed its run"), c.missed_logged);
    (void)commands_to(kCan);
  }
}

TEST_F(TimerCheck, CalibrationRecomputesEveryTimer) {
  // Added while the board's clock was far behind: scheduled on that clock's day.
  kivo_clock_use_fake(wall8("2020-01-01 08:00:00"));
  ASSERT_EQ(add(&list_, kCan, 1, SINGLE, 7, 30), 0);
  ASSERT_EQ(add(&list_, kCan, 2, EVERYDAY, 21, 0), 0);
  EXPECT_EQ(timer_app_check(&list_, kivo_clock_wall()), 0);
  // The clock is calibrated to 07:30:20 on another day.
  kivo_clock_set_wall(wall8("2026-12-14 07:30:20"));
  timer_execute_time_refresh_all(&list_);
  EXPECT_EQ(text8(node_of(&list_, kCan, 1).date_active_next), "2026-12-14 07:30:00");
  EXPECT_EQ(text8(node_of(&list_, kCan, 2).date_active_next), "2026-12-14 21:00:00");
  EXPECT_EQ(timer_app_check(&list_, kivo_clock_wall()), 1);
  EXPECT_EQ(timer_app_check(&list_, kivo_clock_wall() + 20), 0);
  EXPECT_EQ(commands_to(kCan).size(), 1u);
}

timer_app_list_t* g_locked_list = nullptr;
int g_lock_free = -1;
int host_cmd_trying_the_list_lock(const char*) {
  g_lock_free = g_locked_list->oper_lock.try_lock() ? 1 : 0;
  if (g_lock_free) g_locked_list->oper_lock.unlock();
  return 0;
}

TEST_F(TimerCheck, RouterIsCalledWithTheListUnlocked) {
  kivo_clock_use_fake(wall8("2026-12-14 07:00:00"));
  const char* host_dev = "a1b2c3d4e5ff";
  ASSERT_NE(test_subdev_add(host_dev, DEV_TYPE_HOST), nullptr);
  ASSERT_EQ(add(&list_, host_dev, 1, EVERYDAY, 7, 30), 0);
  g_locked_list = &list_;
  g_lock_free = -1;
  kivo_ctrl_route_set_host_hook(host_cmd_trying_the_list_lock);
  EXPECT_EQ(timer_app_check(&list_, wall8("2026-12-14 07:30:00")), 1);
  kivo_ctrl_route_set_host_hook(nullptr);
  EXPECT_EQ(g_lock_free, 1);
}

TEST_F(TimerCheck, DeviceGoneSinceTheTimerWasAdded) {
  kivo_clock_use_fake(wall8("2026-12-14 07:00:00"));
  ASSERT_EQ(add(&list_, kCan, 1, EVERYDAY, 7, 30), 0);
  ASSERT_EQ(product_delete_subdev_form_host(kCan), 0);
  EXPECT_EQ(timer_app_check(&list_, wall8("2026-12-14 07:30:00")), 0);
  EXPECT_TRUE(test_log().contains("haven't this device in devilist"));
  EXPECT_EQ(text8(node_of(&list_, kCan, 1).date_active_next), "2026-12-15 07:30:00");
}

class TimerThread : public TimerTest {
 protected:
  void TearDown() override {
    server_timer_app_stop();
    TimerTest::TearDown();
  }
};

TEST_F(TimerThread, DueTimerReachesTheRouterExactlyOnce) {
  kivo_clock_use_fake(wall8("2026-12-14 07:29:45"));
  ASSERT_EQ(server_timer_app(), 0);
  ASSERT_TRUE(clock_waiters(1));
  ASSERT_EQ(add(&timer_app_list, kCan, 1, EVERYDAY, 7, 30), 0);
  // The check made at once after the change finds nothing due yet.
  ASSERT_TRUE(clock_waiters(1));
  EXPECT_TRUE(commands_to(kCan).empty());
  // Checks at 07:30:05, 07:30:25 and 07:30:45: one run.
  std::vector<std::string> cmds;
  for (int i = 0; i < 3; ++i) {
    kivo_clock_advance_ms(20000);
    ASSERT_TRUE(clock_waiters(1));
    for (auto& c : commands_to(kCan)) cmds.push_back(c);
  }
  EXPECT_EQ(cmds.size(), 1u);
  // The clock set back 30 s: the minute that ran does not run again.
  kivo_clock_set_wall(wall8("2026-12-14 07:30:15"));
  kivo_clock_advance_ms(20000);
  ASSERT_TRUE(clock_waiters(1));
  EXPECT_TRUE(commands_to(kCan).empty());
}

TEST_F(TimerThread, TimerForTheCurrentMinuteRunsAtOnce) {
  kivo_clock_use_fake(wall8("2026-12-14 07:30:10"));
  ASSERT_EQ(server_timer_app(), 0);
  ASSERT_TRUE(clock_waiters(1));
  ASSERT_EQ(add(&timer_app_list, kCan, 1, SINGLE, 7, 30), 0);
  ASSERT_TRUE(wait_until([] { return !notices().empty(); }));
  ASSERT_TRUE(clock_waiters(1));
  EXPECT_EQ(commands_to(kCan).size(), 1u);
  EXPECT_EQ(node_of(&timer_app_list, kCan, 1).enable, 0);
}

// The bus handlers and the user timers: the retained "TimerInfo" restores the
// list after a restart, and a removed device's timers go.
class TimerRestore : public TimerTest {
 protected:
  static int deliver(const std::string& plaintext) {
    const std::string payload = R"({"mac":"m","sub":"","mid":"70503","plaintext":)" + plaintext + "}";
    kivo_cjson_ptr j(cJSON_Parse(payload.c_str()));
    return evnt_handler_cb_timeInfo("TimerInfo/h", j.get());
  }
};

TEST_F(TimerRestore, ListComesBackFromTheBusAfterARestart) {
  kivo_clock_use_fake(wall8("2026-12-14 07:00:00"));
  ASSERT_EQ(add(&timer_app_list, kCan, 1, EVERYDAY, 7, 30), 0);
  ASSERT_EQ(add(&timer_app_list, kCentral, 2, SATURDAY, 8, 0, R"({"opt":["Sw1"],"p":[0]})", 0), 0);
  timer_app_notify_list(&timer_app_list);
  const auto published = notices();
  ASSERT_EQ(published.size(), 1u);
  const std::string before = timer_app_list_get_Timedat(&timer_app_list);

  clear(&timer_app_list);  // the restart
  // Entries of unknown devices and incomplete entries are left out.
  std::string text = published[0].second;
  text.insert(text.size() - 2,
              R"(,{"mac":"ffffffffffff","timeid":3,"action":{"opt":["Pow"],"p":[1]},"mday":1,"hour":1,"min":1,"enable":1})"
              R"(,{"mac":"a1b2c3d4e501","timeid":4,"action":"Pow","mday":1,"hour":1,"min":1,"enable":1})");
  EXPECT_EQ(deliver(text), 2);
  EXPECT_EQ(timer_app_list_get_Timedat(&timer_app_list), before);
  // A second message while timers are held changes nothing.
  EXPECT_EQ(deliver(R"({"t":"Timedat","list":[]})"), 0);
  EXPECT_EQ(timer_app_count(&timer_app_list), 2);
  // The restored timer runs.
  EXPECT_EQ(timer_app_check(&timer_app_list, wall8("2026-12-14 07:30:00")), 1);
  EXPECT_EQ(commands_to(kCan).size(), 1u);
  // The device removed on the bus: its timers go and the list is republished.
  (void)notices();
  const std::string gone = std::string(R"({"type":0,"action":1,"detail":{"mac":")") + kCan + R"("}})";
  kivo_cjson_ptr notice(cJSON_Parse(gone.c_str()));
  ASSERT_EQ(evnt_handler_cb_notive("/notice", notice.get()), 0);
  EXPECT_EQ(timer_app_count(&timer_app_list), 1);
  const auto after = notices();
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].second.find(kCan), std::string::npos);
}

}  // namespace
