// Fake-clock helpers of the tests. See fake_clock.h.
#include "support/fake_clock.h"

#include "runtime/kivo_clock.h"

bool clock_waiters(int n, std::chrono::milliseconds timeout) {
  return kivo_clock_wait_for_waiters(n, timeout.count());
}

ClockPump::ClockPump(int64_t step_ms, int waiters)
    : thread_([this, step_ms, waiters] {
        // The short real-time bound of each wait only lets the pump notice
        // that it is to stop.
        while (!stop_.load())
          if (kivo_clock_wait_for_waiters(waiters, 20)) kivo_clock_advance_ms(step_ms);
      }) {}

ClockPump::~ClockPump() {
  stop_.store(true);
  thread_.join();
}
