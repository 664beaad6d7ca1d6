// The user-timer list: next runs on UTC+8 wall time, the limits per device
// and per switch channel, switch names, changing and removing timers, and
// the "Timedat" text.
#include <gtest/gtest.h>

#include <string>

#include "runtime/kivo_clock.h"
#include "runtime/kivo_raii.h"
#include "schedule/kivo_timer_app.h"
#include "support/test_env.h"
#include "timer_fixture.h"

namespace {

TEST(TimerNextRun, OnUtc8WallTimeOverDayAndWeekBoundaries) {
  struct Case {
    int32_t pday, hour, min;
    const char* now;       // UTC+8 wall time
    const char* expected;  // UTC+8 wall time
  } cases[] = {
      // Once only: today while the minute has not passed (the current one counts), else tomorrow.
      {SINGLE, 7, 30, "2026-12-14 07:30:10", "2026-12-14 07:30:00"},
      {SINGLE, 7, 30, "2026-12-14 07:31:00", "2026-12-15 07:30:00"},
      {SINGLE, 7, 59, "2026-12-13 23:59:30", "2026-12-14 07:59:00"},
      // Monday to Friday (62) set on a Saturday runs on Monday; bits 0-4 (31) include Sunday.
      {62, 7, 30, "2026-12-12 06:00:00", "2026-12-14 07:30:00"},
      {WORKDAY, 7, 30, "2026-12-12 06:00:00", "2026-12-13 07:30:00"},
      // The only day of the set is today: later today, or a week later once past.
      {SATURDAY, 9, 0, "2026-12-12 08:00:00", "2026-12-12 09:00:00"},
      {SATURDAY, 7, 30, "2026-12-12 08:00:00", "2026-12-19 07:30:00"},
      // Saturday night to Sunday, the end of the year, a leap day.
      {SUNDAY, 1, 0, "2026-12-19 23:00:00", "2026-12-20 01:00:00"},
      {EVERYDAY, 23, 59, "2026-12-31 23:59:59", "2026-12-31 23:59:00"},
      {EVERYDAY, 0, 0, "2026-12-31 23:59:59", "2027-01-01 00:00:00"},
      {EVERYDAY, 12, 0, "2024-02-28 13:00:00", "2024-02-29 12:00:00"},
      // Monday 00:10 in UTC+8 is still Sunday in UTC: the day is UTC+8's.
      {MONDAY, 0, 0, "2026-12-14 00:00:00", "2026-12-14 00:00:00"},
      {MONDAY, 0, 5, "2026-12-14 00:10:00", "2026-12-21 00:05:00"},
      {SUNDAY, 23, 30, "2026-12-14 00:10:00", "2026-12-20 23:30:00"},
      {MONDAY | FRIDAY, 8, 0, "2026-12-13 23:59:59", "2026-12-14 08:00:00"},
  };
  for (const Case& c : cases) {
    kivo_date_t d;
    d.pday = static_cast<timer_valid_pday_t>(c.pday);
    d.hour = c.hour;
    d.min = c.min;
    EXPECT_EQ(text8(timer_next_run(d, wall8(c.now))), c.expected)
        << "days " << c.pday << " at " << c.hour << ":" << c.min << ", now " << c.now;
  }
}

TEST(TimerNode, CreateRefusesWhatCannotRun) {
  EXPECT_NE(timer_node_create(1, EVERYDAY, 23, 59, 1, kPowOn), nullptr);
  EXPECT_EQ(timer_node_create(1, PDAY_MAX, 7, 30, 1, kPowOn), nullptr);
  EXPECT_EQ(timer_node_create(1, -1, 7, 30, 1, kPowOn), nullptr);
  EXPECT_EQ(timer_node_create(1, SINGLE, 24, 0, 1, kPowOn), nullptr);
  EXPECT_EQ(timer_node_create(1, SINGLE, 7, 60, 1, kPowOn), nullptr);
  EXPECT_EQ(timer_node_create(1, SINGLE, 7, 30, 1, nullptr), nullptr);
  EXPECT_EQ(timer_node_create(1, SINGLE, 7, 30, 1, "5"), nullptr);
  EXPECT_EQ(timer_node_create(1, SINGLE, 7, 30, 1, R"({"opt":["Pow"]})"), nullptr);
}

TEST(TimerNode, SwitchNameIsBoundedAndEndsAtItsElement) {
  EXPECT_EQ(get_timer_node_switch_name(R"({"opt":["Sw2"],"p":[1]})"), "Sw2\"");
  EXPECT_EQ(get_timer_node_switch_name(R"({"opt":["Pow","Sw10","x"],"p":[1,1,1]})"), "Sw10\"");
  EXPECT_EQ(get_timer_node_switch_name(kPowOn), "");
  EXPECT_EQ(get_timer_node_switch_name(R"({"p":[1]})"), "");
  EXPECT_EQ(get_timer_node_switch_name(R"({"opt":"Sw1","p":[1]})"), "");
  // 63 characters with the closing quote fit the name; 64 do not.
  const std::string fits = "Sw" + std::string(60, 'a');
  const std::string too_long = "Sw" + std::string(61, 'a');
  EXPECT_EQ(get_timer_node_switch_name((R"({"opt":[")" + fits + R"("],"p":[1]})").c_str()), fits + "\"");
  EXPECT_EQ(get_timer_node_switch_name((R"({"opt":[")" + too_long + R"("],"p":[1]})").c_str()), "");
}

class TimerList : public TimerTest {};

TEST_F(TimerList, LimitPerDeviceAndPerChannel) {
  kivo_clock_use_fake(wall8("2026-12-14 06:00:00"));
  // A plain device: two timers, then the limit; an existing id first.
  EXPECT_EQ(add(&list_, kCan, 1, EVERYDAY, 7, 30), 0);
  EXPECT_EQ(add(&list_, kCan, 1, EVERYDAY, 8, 30), -2);
  EXPECT_EQ(add(&list_, kCan, 2, EVERYDAY, 8, 30), 0);
  EXPECT_EQ(add(&list_, kCan, 3, EVERYDAY, 9, 30), -3);
  // A central controller: two per channel; an id is the device's, whatever the channel.
  const char* sw1 = R"({"opt":["Sw1"],"p":[1]})";
  const char* sw2 = R"({"opt":["Sw2"],"p":[1]})";
  EXPECT_EQ(add(&list_, kCentral, 1, EVERYDAY, 7, 0, sw1), 0);
  EXPECT_EQ(add(&list_, kCentral, 2, EVERYDAY, 7, 1, sw1), 0);
  EXPECT_EQ(add(&list_, kCentral, 3, EVERYDAY, 7, 2, sw1), -3);
  EXPECT_EQ(add(&list_, kCentral, 3, EVERYDAY, 7, 2, sw2), 0);
  EXPECT_EQ(add(&list_, kCentral, 1, EVERYDAY, 7, 3, sw2), -2);
  EXPECT_EQ(add(&list_, kCentral, 4, EVERYDAY, 7, 3, sw2), 0);
  // No switch name, or one that does not fit: refused.
  EXPECT_EQ(add(&list_, kCentral, 5, EVERYDAY, 7, 4, kPowOn), -1);
  const std::string long_name = R"({"opt":["Sw)" + std::string(70, '9') + R"("],"p":[1]})";
  EXPECT_EQ(add(&list_, kCentral, 5, EVERYDAY, 7, 4, long_name.c_str()), -1);
  // A model without "timers_max" has 5; a model missing from the configuration none.
  for (int id = 1; id <= 5; ++id) EXPECT_EQ(add(&list_, kFastcon, id, EVERYDAY, 6, id), 0) << id;
  EXPECT_EQ(add(&list_, kFastcon, 6, EVERYDAY, 6, 6), -3);
  EXPECT_EQ(add(&list_, kNoModel, 1, EVERYDAY, 6, 6), -1);
  EXPECT_EQ(timer_app_count(&list_), 11);
  // A record of the other kind is refused.
  auto node = timer_node_create(9, EVERYDAY, 7, 0, 1, kPowOn);
  EXPECT_EQ(timer_node_Add(&list_, std::move(node), kCan, 1, 5), -1);
}

TEST_F(TimerList, ModifyAndDelete) {
  kivo_clock_use_fake(wall8("2026-12-14 06:00:00"));
  ASSERT_EQ(add(&list_, kCan, 1, EVERYDAY, 7, 30), 0);
  EXPECT_EQ(text8(node_of(&list_, kCan, 1).date_active_next), "2026-12-14 07:30:00");
  EXPECT_EQ(timer_node_Modify(&list_, kCan, 1, SATURDAY, 9, 0, 0, R"({"opt":["Pow"],"p":[0]})", 0), 0);
  const timer_node_s n = node_of(&list_, kCan, 1);
  EXPECT_EQ(n.date_config.pday, SATURDAY);
  EXPECT_EQ(n.enable, 0);
  EXPECT_EQ(n.cmd, R"({"opt":["Pow"],"p":[0]})");
  EXPECT_EQ(text8(n.date_active_next), "2026-12-19 09:00:00");
  EXPECT_EQ(timer_node_Modify(&list_, kCan, 2, SATURDAY, 9, 0, 1, kPowOn, 0), -1);   // no such timer
  EXPECT_EQ(timer_node_Modify(&list_, kCan, 1, SATURDAY, 25, 0, 1, kPowOn, 0), -1);  // invalid hour
  // A central controller's timer moves to the channel its new action names, when it has room.
  const char* sw1 = R"({"opt":["Sw1"],"p":[1]})";
  const char* sw2 = R"({"opt":["Sw2"],"p":[1]})";
  ASSERT_EQ(add(&list_, kCentral, 1, EVERYDAY, 7, 0, sw1), 0);
  ASSERT_EQ(add(&list_, kCentral, 2, EVERYDAY, 7, 1, sw2), 0);
  ASSERT_EQ(add(&list_, kCentral, 3, EVERYDAY, 7, 2, sw2), 0);
  EXPECT_EQ(timer_node_Modify(&list_, kCentral, 1, EVERYDAY, 7, 0, 1, sw2, 1), -1);  // Sw2 is full
  EXPECT_EQ(timer_node_Modify(&list_, kCentral, 3, EVERYDAY, 7, 2, 1, sw1, 1), 0);
  EXPECT_EQ(add(&list_, kCentral, 4, EVERYDAY, 7, 3, sw2), 0);  // room again on Sw2
  EXPECT_EQ(timer_node_Modify(&list_, kCentral, 3, EVERYDAY, 7, 2, 1, kPowOn, 1), -1);  // no switch name
  // Deleting.
  EXPECT_EQ(timer_app_delete(&list_, kCentral, 1, 1), 0);
  EXPECT_EQ(timer_app_delete(&list_, kCentral, 1, 1), -1);
  EXPECT_EQ(timer_app_delete(&list_, kCan, 1, 1), -1);  // the other kind
  EXPECT_EQ(timer_app_delete(&list_, kCan, 1, 0), 0);
  EXPECT_EQ(timer_app_count(&list_), 3);
  EXPECT_EQ(kivo_timer_app_empty(&list_, kCentral), 3);
  EXPECT_EQ(timer_app_count(&list_), 0);
}

TEST_F(TimerList, TimedatTextListsEveryDeviceAndChannel) {
  kivo_clock_use_fake(wall8("2026-12-14 06:00:00"));
  EXPECT_EQ(timer_app_list_get_Timedat(&list_), "");
  EXPECT_TRUE(test_log().contains("list is empty"));
  ASSERT_EQ(add(&list_, kCan, 7, MONDAY, 7, 30), 0);
  ASSERT_EQ(add(&list_, kCentral, 8, SINGLE, 22, 5, R"({"opt":["Sw3"],"p":[0]})", 0), 0);
  EXPECT_EQ(timer_app_list_get_Timedat(&list_),
            std::string(R"({"t":"Timedat","list":[)") +
                R"({"mac":"a1b2c3d4e501","timeid":7,"action":{"opt":["Pow"],"p":[1]},"mday":2,"hour":7,"min":30,"enable":1},)"
                R"({"mac":"a1b2c3d4e5020001","timeid":8,"action":{"opt":["Sw3"],"p":[0]},"mday":0,"hour":22,"min":5,"enable":0}]})");
}

}  // namespace
