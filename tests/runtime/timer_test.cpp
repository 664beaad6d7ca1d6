// Timer table: periods in ticks, one-shot and repeating semantics, table
// limits, callbacks that use the timer API, and the tick thread driven by the
// fake clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "protocol/monitor/kivo_net_periodic.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_timer.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace {

std::atomic<int> g_fired{0};
void count_cb(void*) { g_fired++; }

void counter_cb(void* ctx) { static_cast<std::atomic<int>*>(ctx)->fetch_add(1); }

void ticks(int n) {
  for (int i = 0; i < n; i++) timer_handle_bc();
}

class Timer : public ::testing::Test {
 protected:
  void SetUp() override {
    kivo_timer_shutdown();
    g_fired = 0;
  }
  void TearDown() override { kivo_timer_shutdown(); }
};

}  // namespace

TEST_F(Timer, RepeatingTimerOfOneSecondFiresEveryTenTicks) {
  int id = kivo_timer_create("repeat", count_cb, 1000, nullptr, 1);
  ASSERT_EQ(id, 0);
  ticks(9);
  EXPECT_EQ(g_fired.load(), 0);
  ticks(1);
  EXPECT_EQ(g_fired.load(), 1);
  ticks(20);
  EXPECT_EQ(g_fired.load(), 3);
  EXPECT_EQ(kivo_timer_get_state(id), TIMER_START);
}

TEST_F(Timer, OneShotFiresOnceThenReportsStoppedUntilRestarted) {
  int id = kivo_timer_create("once", count_cb, 300, nullptr, 0);
  ASSERT_GE(id, 0);
  ticks(3);
  EXPECT_EQ(g_fired.load(), 1);
  EXPECT_EQ(kivo_timer_get_state(id), 2);
  ticks(30);
  EXPECT_EQ(g_fired.load(), 1);
  EXPECT_EQ(kivo_timer_start(id), 0);
  ticks(2);
  EXPECT_EQ(g_fired.load(), 1);
  ticks(1);
  EXPECT_EQ(g_fired.load(), 2);
}

TEST_F(Timer, PeriodIsWholeTicksAndUnderOneTickIsRefused) {
  struct Case {
    unsigned long ms;
    int ticks;  // 0: refused
  } cases[] = {{99, 0}, {0, 0}, {100, 1}, {150, 1}, {199, 1}, {250, 2}, {1000, 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ms);
    kivo_timer_shutdown();
    test_log().clear();
    g_fired = 0;
    int id = kivo_timer_create("p", count_cb, c.ms, nullptr, 1);
    if (c.ticks == 0) {
      EXPECT_EQ(id, -1);
      EXPECT_TRUE(test_log().contains("[W][kivo_timer_create]"));
      EXPECT_TRUE(test_log().contains(std::to_string(c.ms) + " msperiod is too small!\n"));
      EXPECT_EQ(kivo_timer_count(), 0);
      continue;
    }
    ASSERT_GE(id, 0);
    ticks(c.ticks - 1);
    EXPECT_EQ(g_fired.load(), 0);
    ticks(1);
    EXPECT_EQ(g_fired.load(), 1);
  }
}

TEST_F(Timer, TableHoldsFiftyAndNamesStayUniqueWhileStopped) {
  std::vector<int> ids;
  for (int i = 0; i < KIVO_TIMER_MAX; i++) {
    int id = kivo_timer_create(("t" + std::to_string(i)).c_str(), count_cb, 1000, nullptr, 1);
    ASSERT_EQ(id, i);
    ids.push_back(id);
  }
  EXPECT_EQ(kivo_timer_create("t50", count_cb, 1000, nullptr, 1), -1);
  EXPECT_TRUE(test_log().contains("timer list is full!\n"));
  EXPECT_EQ(kivo_timer_count(), KIVO_TIMER_MAX);

  // Free slot 7, stop slot 3: the name of the stopped timer is still taken,
  // and a new timer takes the first free slot.
  int seven = 7;
  ASSERT_EQ(kivo_timer_delete(&seven), 0);
  EXPECT_EQ(seven, -1);
  ASSERT_EQ(kivo_timer_stop(3), 0);
  EXPECT_EQ(kivo_timer_get_state(3), TIMER_STOP);
  EXPECT_EQ(kivo_timer_create("t3", count_cb, 1000, nullptr, 1), -1);
  EXPECT_TRUE(test_log().contains("timer t3 is already exist!\n"));
  EXPECT_EQ(kivo_timer_create("fresh", count_cb, 1000, nullptr, 1), 7);
}

TEST_F(Timer, BadIdsAndFreeSlotsAreRefusedAndLeaveTheIdAlone) {
  for (int bad : {-1, 5, 50, 1000}) {
    SCOPED_TRACE(bad);
    test_log().clear();
    int id = bad;
    EXPECT_EQ(kivo_timer_delete(&id), -1);
    EXPECT_EQ(id, bad);
    EXPECT_EQ(kivo_timer_start(bad), -1);
    EXPECT_EQ(kivo_timer_stop(bad), -1);
    EXPECT_EQ(kivo_timer_change(bad, 500), -1);
    EXPECT_EQ(kivo_timer_get_state(bad), -1);
    EXPECT_TRUE(test_log().contains("id " + std::to_string(bad) + " timer is not exist!\n"));
  }
  int id = kivo_timer_create("x", count_cb, 500, nullptr, 1);
  int copy = id;
  ASSERT_EQ(kivo_timer_delete(&copy), 0);
  EXPECT_EQ(kivo_timer_delete(&id), -1);  // deleted twice
  EXPECT_EQ(kivo_timer_count(), 0);
  EXPECT_EQ(kivo_timer_create(nullptr, count_cb, 500, nullptr, 1), -2);
  EXPECT_EQ(kivo_timer_create(std::string(32, 'n').c_str(), count_cb, 500, nullptr, 1), -2);
  EXPECT_EQ(kivo_timer_create("nocb", nullptr, 500, nullptr, 1), -2);
}

TEST_F(Timer, StopStartAndChangeRestartFromAFullPeriod) {
  int id = kivo_timer_create("s", count_cb, 500, nullptr, 1);
  ticks(3);
  ASSERT_EQ(kivo_timer_stop(id), 0);
  ticks(20);
  EXPECT_EQ(g_fired.load(), 0);
  ASSERT_EQ(kivo_timer_start(id), 0);
  EXPECT_TRUE(test_log().contains("[I][kivo_timer_start]"));
  ticks(4);
  EXPECT_EQ(g_fired.load(), 0);
  ticks(1);
  EXPECT_EQ(g_fired.load(), 1);

  ticks(2);
  ASSERT_EQ(kivo_timer_change(id, 200), 0);
  ticks(1);
  EXPECT_EQ(g_fired.load(), 1);
  ticks(1);
  EXPECT_EQ(g_fired.load(), 2);
  EXPECT_EQ(kivo_timer_change(id, 50), -1);
  EXPECT_TRUE(test_log().contains("50 msperiod is too small!\n"));
  ticks(2);
  EXPECT_EQ(g_fired.load(), 3);  // the refused change kept the 2-tick period

  ASSERT_EQ(kivo_timer_stop(id), 0);
  ASSERT_EQ(kivo_timer_change(id, 300), 0);  // change also restarts
  EXPECT_EQ(kivo_timer_get_state(id), TIMER_START);
}

TEST_F(Timer, TickTockIsLoggedOnceEveryFiftyOneTicks) {
  ticks(50);
  EXPECT_FALSE(test_log().contains("this's tick tock at 5 seconds\n"));
  ticks(1);
  EXPECT_TRUE(test_log().contains("this's tick tock at 5 seconds\n"));
  test_log().clear();
  ticks(50);
  EXPECT_FALSE(test_log().contains("tick tock"));
  ticks(1);
  EXPECT_TRUE(test_log().contains("tick tock"));
}

namespace {

int g_self_id = -1;
int g_child_id = -1;
int g_victim_id = -1;

// Deletes itself, creates a child timer and stops a timer in a later slot.
void reentrant_cb(void*) {
  g_fired++;
  (void)kivo_timer_delete(&g_self_id);
  g_child_id = kivo_timer_create("child", count_cb, 100, nullptr, 0);
  (void)kivo_timer_stop(g_victim_id);
}

}  // namespace

TEST_F(Timer, CallbackMayCreateDeleteAndStopTimersWithoutDeadlock) {
  g_self_id = kivo_timer_create("self", reentrant_cb, 100, nullptr, 1);
  g_victim_id = kivo_timer_create("victim", count_cb, 100, nullptr, 1);
  ASSERT_EQ(g_self_id, 0);
  ASSERT_EQ(g_victim_id, 1);

  std::atomic<bool> done{false};
  std::thread t([&] {
    timer_handle_bc();
    done = true;
  });
  bool finished = wait_until([&] { return done.load(); });
  if (!finished) {
    t.detach();
    FAIL() << "tick deadlocked in a callback that uses the timer API";
  }
  t.join();
  // The self-deleting callback ran once; the victim in a later slot was
  // stopped before its turn in the same tick, so it did not fire.
  EXPECT_EQ(g_fired.load(), 1);
  EXPECT_EQ(g_self_id, -1);
  EXPECT_EQ(g_child_id, 0);  // took the freed slot 0
  EXPECT_EQ(kivo_timer_get_state(g_victim_id), TIMER_STOP);
  timer_handle_bc();
  EXPECT_EQ(g_fired.load(), 2);  // the child one-shot fired on the next tick
  EXPECT_EQ(kivo_timer_get_state(g_child_id), TIMER_STOP);
}

TEST_F(Timer, TickThreadFollowsTheFakeClock) {
  setenv("TZ", "UTC", 1);
  tzset();
  kivo_clock_use_fake(1741309502);  // 2025-03-07 01:05:02 UTC, 09:05:02 on the board
  ASSERT_EQ(kivo_timer_init(), 0);
  EXPECT_EQ(kivo_timer_init(), -1);  // already running
  EXPECT_EQ(kivo_timer_count(), 0);   // the daemon adds the 1-second timer
  ASSERT_EQ(second_period_timer_start(), 0);
  char stamp[64];
  kivo_time_stamp(stamp, sizeof stamp);
  EXPECT_STREQ(stamp, "[2025- 3- 7  9: 5: 2]");
  EXPECT_EQ(kivo_timer_count(), 1);  // the 1-second period timer

  std::atomic<int> fired{0};
  int id = kivo_timer_create("probe", counter_cb, 1000, &fired, 1);
  ASSERT_GE(id, 0);
  kivo_clock_advance_ms(1000);
  ASSERT_TRUE(wait_until([&] { return fired.load() == 1; }));
  // The 1-second timer refreshed the stamp in the same tick.
  ASSERT_TRUE(wait_until([&] {
    kivo_time_stamp(stamp, sizeof stamp);
    return std::string(stamp) == "[2025- 3- 7  9: 5: 3]";
  }));
  kivo_clock_advance_ms(900);
  kivo_clock_advance_ms(100);
  ASSERT_TRUE(wait_until([&] { return fired.load() == 2; }));
  // A long step of clock time is ticked through whole: 5 s = 5 more firings.
  kivo_clock_advance_ms(5000);
  ASSERT_TRUE(wait_until([&] { return fired.load() == 7; }));
  kivo_timer_shutdown();
  EXPECT_EQ(fired.load(), 7);
  EXPECT_EQ(kivo_timer_count(), 0);
}

TEST_F(Timer, TimerSetWhileTheTickThreadSleepsCountsFromItsOwnStart) {
  kivo_clock_use_fake(1000);
  ASSERT_EQ(kivo_timer_init(), 0);
  // Only the 1-second timer runs: the thread sleeps until it is due.
  ASSERT_TRUE(clock_waiters(1));
  kivo_clock_advance_ms(350);
  ASSERT_TRUE(clock_waiters(1));
  std::atomic<int> fired{0};
  ASSERT_GE(kivo_timer_create("late", counter_cb, 300, &fired, 0), 0);
  // Set between the 3rd and 4th tick: it fires on the 6th, as if every tick
  // had been counted, neither earlier nor when the thread would have woken.
  ASSERT_TRUE(clock_waiters(1));
  kivo_clock_advance_ms(200);
  ASSERT_TRUE(clock_waiters(1));  // the thread applied the ticks up to 550 ms
  EXPECT_EQ(fired.load(), 0);
  kivo_clock_advance_ms(50);
  EXPECT_TRUE(wait_until([&] { return fired.load() == 1; }));
  ASSERT_TRUE(clock_waiters(1));
  kivo_clock_advance_ms(2000);
  ASSERT_TRUE(clock_waiters(1));  // and those up to 2600 ms
  EXPECT_EQ(fired.load(), 1);  // one-shot
  kivo_timer_shutdown();
}

TEST_F(Timer, GetTicksCountsClockTicksOfTheClockModule) {
  kivo_clock_use_fake(1000);
  const long hz = sysconf(_SC_CLK_TCK);
  long t0 = kivo_get_ticks();
  kivo_clock_advance_ms(1000);
  EXPECT_EQ(kivo_get_ticks() - t0, hz);
  kivo_clock_advance_ms(90000);
  EXPECT_EQ(kivo_get_ticks() - t0, 91 * hz);
}

TEST_F(Timer, ApiIsSafeFromManyThreadsWhileTheTickRuns) {
  kivo_clock_use_fake(1000);
  ASSERT_EQ(kivo_timer_init(), 0);
  std::atomic<int> fired{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; w++) {
    workers.emplace_back([w, &fired] {
      for (int i = 0; i < 200; i++) {
        std::string name = "w" + std::to_string(w) + "_" + std::to_string(i % 5);
        int id = kivo_timer_create(name.c_str(), counter_cb, 100, &fired, 1);
        if (id < 0) continue;
        (void)kivo_timer_stop(id);
        (void)kivo_timer_start(id);
        (void)kivo_timer_change(id, 200);
        (void)kivo_timer_get_state(id);
        (void)kivo_timer_delete(&id);
      }
    });
  }
  for (int i = 0; i < 200; i++) kivo_clock_advance_ms(100);
  for (auto& t : workers) t.join();
  EXPECT_EQ(kivo_timer_count(), 0);  // every timer the workers made is gone
  kivo_timer_shutdown();
}
