// Fake-clock helpers of the tests. See fake_clock.h.
#include "support/fake_clock.h"

#include "runtime/kivo_clock.h"
#include "runtime/kivo_timer.h"

bool clock_waiters(int n, std::chrono::milliseconds timeout) {
  // The tick thread may still count as waiting while a timer just set has
  // woken it: wait until it has taken the change in, and waits again.
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    if (kivo_clock_wait_for_waiters(n, left.count()) && kivo_timer_tick_settled() &&
        kivo_clock_wait_for_waiters(n, 0))
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ClockPump::ClockPump(int64_t step_ms, int waiters)
    : thread_([this, step_ms, waiters] {
        // The short real-time bound of each wait only lets the pump notice
        // that it is to stop.
        while (!stop_.load())
          if (kivo_clock_wait_for_waiters(waiters, 20) && kivo_timer_tick_settled()) kivo_clock_advance_ms(step_ms);
      }) {}

ClockPump::~ClockPump() {
  stop_.store(true);
  thread_.join();
}
