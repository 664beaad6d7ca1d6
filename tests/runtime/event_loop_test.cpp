// Event loop: initialisation results, strict posting order with the 50 ms
// pause between events, failure logging, and the single pending delayed post.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "runtime/kivo_clock.h"
#include "runtime/kivo_event_loop.h"
#include "runtime/kivo_queue.h"
#include "runtime/kivo_timer.h"
#include "support/fake_clock.h"
#include "support/test_env.h"

namespace {

struct Seen {
  kivo_event_loop_t event;
  void* ctx;
  int64_t at_ms;
};

std::mutex g_seen_lock;
std::vector<Seen> g_seen;
std::atomic<int> g_result{0};

int record_cb(kivo_event_loop_t event, void* ctx) {
  std::lock_guard<std::mutex> g(g_seen_lock);
  g_seen.push_back({event, ctx, kivo_clock_mono_ms()});
  return g_result.load();
}

size_t seen_count() {
  std::lock_guard<std::mutex> g(g_seen_lock);
  return g_seen.size();
}

std::vector<Seen> seen() {
  std::lock_guard<std::mutex> g(g_seen_lock);
  return g_seen;
}

class EventLoop : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
  static void reset() {
    kivo_event_loop_shutdown();
    kivo_timer_shutdown();
    kivo_queue_reset_all();
    std::lock_guard<std::mutex> g(g_seen_lock);
    g_seen.clear();
    g_result = 0;
  }
};

}  // namespace

TEST_F(EventLoop, InitOnceWithACallback) {
  EXPECT_EQ(kivo_event_loop_send(4097, nullptr), -1);
  EXPECT_TRUE(test_log().contains("<-1> The event loop isn't initialized\n"));
  EXPECT_EQ(kivo_event_loop_delay_send(4097, nullptr, 500), -1);

  EXPECT_EQ(kivo_event_loop_init(nullptr), -2);
  EXPECT_TRUE(test_log().contains("[E][kivo_event_loop_init]"));
  EXPECT_TRUE(test_log().contains("<KIVO_ERR_INVALID_ARG> !(cb)\n"));

  ASSERT_EQ(kivo_event_loop_init(record_cb), 0);
  EXPECT_TRUE(test_log().contains("create kivo_event_loop_task thread success"));
  EXPECT_EQ(kivo_event_loop_init(record_cb), -1);
  EXPECT_TRUE(test_log().contains("The event loop has been initialized\n"));
}

TEST_F(EventLoop, EventsRunInPostingOrderFiftyMillisecondsApart) {
  kivo_clock_use_fake(1000);
  ASSERT_EQ(kivo_event_loop_init(record_cb), 0);
  int a = 1, b = 2, c = 3;
  ASSERT_EQ(kivo_event_loop_send(4101, &a), 0);
  ASSERT_EQ(kivo_event_loop_send(4102, &b), 0);
  ASSERT_EQ(kivo_event_loop_send(4103, &c), 0);
  ASSERT_TRUE(wait_until([] { return seen_count() == 1; }));
  // The next event waits for 50 ms of clock time.
  ASSERT_TRUE(clock_waiters(1));
  kivo_clock_advance_ms(49);
  kivo_clock_advance_ms(1);
  ASSERT_TRUE(wait_until([] { return seen_count() == 2; }));
  ASSERT_TRUE(clock_waiters(1));
  kivo_clock_advance_ms(50);
  ASSERT_TRUE(wait_until([] { return seen_count() == 3; }));
  auto s = seen();
  EXPECT_EQ(s[0].event, 4101);
  EXPECT_EQ(s[1].event, 4102);
  EXPECT_EQ(s[2].event, 4103);
  EXPECT_EQ(s[0].ctx, &a);
  EXPECT_EQ(s[2].ctx, &c);
  // Handled at clock 0, 50 and 100: none ran before its 50 ms pause ended.
  EXPECT_EQ(s[0].at_ms, 0);
  EXPECT_EQ(s[1].at_ms, 50);
  EXPECT_EQ(s[2].at_ms, 100);
}

TEST_F(EventLoop, FailedEventIsLoggedAndTheLoopGoesOn) {
  g_result = -1;
  ASSERT_EQ(kivo_event_loop_init(record_cb), 0);
  ASSERT_EQ(kivo_event_loop_send(4110, nullptr), 0);
  ASSERT_EQ(kivo_event_loop_send(4111, nullptr), 0);
  ASSERT_TRUE(wait_until([] { return seen_count() == 2; }));
  ASSERT_TRUE(wait_until([] { return test_log().contains("Event handling failed\n"); }));
}

TEST_F(EventLoop, OnlyOneDelayedEventMayBePending) {
  ASSERT_EQ(kivo_event_loop_init(record_cb), 0);
  int first = 1, second = 2;
  ASSERT_EQ(kivo_event_loop_delay_send(4116, &first, 300), 0);
  EXPECT_TRUE(test_log().contains("event_loop_delay timer is success, id : 0\n"));
  EXPECT_EQ(kivo_event_loop_delay_send(4117, &second, 300), -1);
  EXPECT_TRUE(test_log().contains("timer event_loop_delay is already exist!\n"));
  EXPECT_TRUE(test_log().contains("event_loop_delay timer is fail!\n"));

  timer_handle_bc();
  timer_handle_bc();
  EXPECT_EQ(seen_count(), 0u);  // not before 3 ticks
  timer_handle_bc();
  ASSERT_TRUE(wait_until([] { return seen_count() == 1; }));
  EXPECT_EQ(seen()[0].event, 4116);
  EXPECT_EQ(seen()[0].ctx, &first);
  EXPECT_EQ(kivo_timer_count(), 0);  // the fired delay timer freed its slot and name

  ASSERT_EQ(kivo_event_loop_delay_send(4117, &second, 100), 0);
  timer_handle_bc();
  ASSERT_TRUE(wait_until([] { return seen_count() == 2; }));
  EXPECT_EQ(seen()[1].event, 4117);

  // Zero delay posts at once; under one tick is refused like any timer.
  ASSERT_EQ(kivo_event_loop_delay_send(4118, nullptr, 0), 0);
  ASSERT_TRUE(wait_until([] { return seen_count() == 3; }));
  EXPECT_EQ(kivo_event_loop_delay_send(4119, nullptr, 99), -1);
  EXPECT_EQ(kivo_timer_count(), 0);
}

TEST_F(EventLoop, DelayedEventIsDeliveredByTheTickThreadOnTheFakeClock) {
  kivo_clock_use_fake(1000);
  ASSERT_EQ(kivo_timer_init(), 0);
  ASSERT_EQ(kivo_event_loop_init(record_cb), 0);
  ASSERT_EQ(kivo_event_loop_delay_send(4120, nullptr, 2000), 0);
  // A probe one tick shorter shows when the tick thread has reached 1.9 s.
  std::atomic<int> probe{0};
  ASSERT_GE(kivo_timer_create("probe", [](void* p) { static_cast<std::atomic<int>*>(p)->fetch_add(1); }, 1900,
                              &probe, 0),
            0);
  kivo_clock_advance_ms(1900);
  ASSERT_TRUE(wait_until([&] { return probe.load() == 1; }));
  EXPECT_EQ(seen_count(), 0u);
  kivo_clock_advance_ms(100);
  ASSERT_TRUE(wait_until([] { return seen_count() == 1; }));
  auto s = seen();
  EXPECT_EQ(s[0].event, 4120);
  EXPECT_EQ(s[0].at_ms, 2000);
  // The stopped probe remains; the delay timer is gone.
  ASSERT_TRUE(wait_until([] { return kivo_timer_count() == 1; }));
}

// A stop hands the events still queued and the delayed one not yet due to
// the callback at once (their contexts are released by their handlers), and
// nothing reaches the callback twice or after the stop.
TEST_F(EventLoop, ShutdownHandsQueuedAndDelayedEventsToTheCallback) {
  kivo_clock_use_fake(1000);
  ASSERT_EQ(kivo_event_loop_init(record_cb), 0);
  int a = 1, b = 2, c = 3, d = 4;
  ASSERT_EQ(kivo_event_loop_send(4118, &a), 0);
  ASSERT_TRUE(wait_until([] { return seen_count() == 1; }));
  ASSERT_TRUE(clock_waiters(1));  // pacing: the next two stay queued
  ASSERT_EQ(kivo_event_loop_send(4119, &b), 0);
  ASSERT_EQ(kivo_event_loop_send(4120, &c), 0);
  ASSERT_EQ(kivo_event_loop_delay_send(4121, &d, 500), 0);
  kivo_event_loop_shutdown();
  EXPECT_EQ(kivo_timer_count(), 0);
  auto s = seen();
  ASSERT_EQ(s.size(), 4u);
  EXPECT_EQ(s[1].ctx, &b);
  EXPECT_EQ(s[2].ctx, &c);
  EXPECT_EQ(s[3].event, 4121);
  EXPECT_EQ(s[3].ctx, &d);
  EXPECT_EQ(kivo_event_loop_send(4122, &a), -1);  // posts after the stop fail
  for (int i = 0; i < 10; i++) timer_handle_bc();
  EXPECT_EQ(seen_count(), 4u);
  ASSERT_EQ(kivo_event_loop_init(record_cb), 0);  // may start again
  ASSERT_EQ(kivo_event_loop_delay_send(4123, nullptr, 500), 0);
}
