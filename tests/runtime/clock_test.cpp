// The fake clock's count of waiting threads: what a test waits for before it
// advances the clock.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "runtime/kivo_clock.h"
#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;

TEST(FakeClockWaiters, SleepersCountUntilTheClockPassesTheirDeadline) {
  kivo_clock_use_fake(1000);
  EXPECT_FALSE(kivo_clock_wait_for_waiters(1, 20)) << "nobody waits yet";
  std::atomic<int> woke{0};
  std::thread a([&woke] {
    kivo_clock_sleep_ms(1000);
    woke++;
  });
  std::thread b([&woke] {
    kivo_clock_sleep_ms(3000);
    woke++;
  });
  EXPECT_TRUE(clock_waiters(2));
  kivo_clock_advance_ms(999);
  EXPECT_EQ(kivo_clock_waiters(), 2);
  // The advance that passes a deadline takes its sleeper out of the count at
  // once, before the sleeper has even woken.
  kivo_clock_advance_ms(1);
  EXPECT_EQ(kivo_clock_waiters(), 1);
  a.join();
  EXPECT_EQ(woke.load(), 1);
  EXPECT_FALSE(kivo_clock_wait_for_waiters(2, 20));
  kivo_clock_advance_ms(2000);
  b.join();
  EXPECT_EQ(woke.load(), 2);
  EXPECT_EQ(kivo_clock_waiters(), 0);
}

TEST(FakeClockWaiters, ConditionWaitsCountUntilWokenOrTimedOut) {
  kivo_clock_use_fake(1000);
  std::mutex m;
  std::condition_variable cv;
  bool ready = false;
  std::atomic<int> results{0};
  auto waiter = [&] {
    std::unique_lock<std::mutex> l(m);
    if (kivo_clock_wait_for(cv, l, 500, [&] { return ready; })) results += 10;
    else results += 1;
  };
  // Woken by its event: out of the count once it returned.
  std::thread t1(waiter);
  EXPECT_TRUE(clock_waiters(1));
  {
    std::lock_guard<std::mutex> g(m);
    ready = true;
  }
  cv.notify_all();
  t1.join();
  EXPECT_EQ(results.load(), 10);
  EXPECT_EQ(kivo_clock_waiters(), 0);
  // Timed out by the clock.
  ready = false;
  std::thread t2(waiter);
  EXPECT_TRUE(clock_waiters(1));
  kivo_clock_advance_ms(500);
  t2.join();
  EXPECT_EQ(results.load(), 11);
  // A wait whose predicate already holds never counts.
  ready = true;
  std::unique_lock<std::mutex> l(m);
  EXPECT_TRUE(kivo_clock_wait_for(cv, l, 500, [&] { return ready; }));
  EXPECT_EQ(kivo_clock_waiters(), 0);
}

TEST(FakeClockWaiters, PumpAdvancesAsOftenAsTheSleeperWaits) {
  kivo_clock_use_fake(1000);
  {
    ClockPump pump(100);
    for (int i = 0; i < 30; ++i) kivo_clock_sleep_ms(250);
  }
  // Every sleep of 250 ms took three steps of 100 ms.
  EXPECT_EQ(kivo_clock_mono_ms(), 30 * 300);
}

TEST(FakeClockWaiters, RealClockWaitsDoNotCount) {
  std::thread t([] { kivo_clock_sleep_ms(100); });
  EXPECT_FALSE(kivo_clock_wait_for_waiters(1, 50));
  t.join();
}

}  // namespace
