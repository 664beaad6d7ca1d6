/*
 * Each turn waits until one interval after the previous turn's start; the first turn never waits.
 */
#include "runtime/kivo_pacer.h"

#include "runtime/kivo_clock.h"

void kivo_pacer::wait_turn() {
  if (started_) {
    const int64_t due = last_ms_ + interval_ms_;
    const int64_t now = kivo_clock_mono_ms();
    if (now < due) kivo_clock_sleep_ms(due - now);
  }
  started_ = true;
  last_ms_ = kivo_clock_mono_ms();
}
