// Keeping a fixed rate of turns (one per interval) on the one clock.
#pragma once

#include <cstdint>

// At most one turn per `interval_ms` of clock time, kept by spacing turns,
// not by pausing after each: a turn that comes after a quiet gap of at least
// the interval goes at once; one that comes sooner waits for the rest of the
// interval, counted from the start of the previous turn. One thread takes the
// turns.
class kivo_pacer {
 public:
  explicit kivo_pacer(int64_t interval_ms) : interval_ms_(interval_ms) {}
  // Waits until this turn may start and marks its start.
  void wait_turn();

 private:
  int64_t interval_ms_;
  bool started_ = false;
  int64_t last_ms_ = 0;
};
