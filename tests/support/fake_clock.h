// Driving the fake clock from a test without racing the threads it wakes.
//
// A test never sleeps before it advances the clock: it waits until the
// threads it drives wait on the clock (kivo_clock_wait_for_waiters), or lets a
// ClockPump advance the clock each time they do.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

// Waits (in real time, bounded) until at least `n` threads wait on the fake
// clock with a deadline still ahead of it.
bool clock_waiters(int n, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Advances the fake clock by `step_ms` each time at least `waiters` threads
// wait on it, from its own thread, until it is destroyed. For code under test
// that sleeps an unknown number of times before the event the test awaits.
class ClockPump {
 public:
  explicit ClockPump(int64_t step_ms, int waiters = 1);
  ~ClockPump();
  ClockPump(const ClockPump&) = delete;
  ClockPump& operator=(const ClockPump&) = delete;

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};
