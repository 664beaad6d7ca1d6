// The one clock of the daemon.
//
// Ticks, timers, heartbeats, retries and user timers read time here. Tests
// install a fake clock and advance it, so a 6-second retry or a daily timer is
// tested in milliseconds without depending on the wall clock.
//
// Threads that wait for time must use kivo_clock_sleep_ms() or
// kivo_clock_wait_for(); with the fake clock they wake when a test advances
// time past their deadline.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>

// Monotonic milliseconds (arbitrary origin).
int64_t kivo_clock_mono_ms();
// Wall-clock seconds since the epoch.
time_t kivo_clock_wall();

// Sleeps for `ms` of clock time.
void kivo_clock_sleep_ms(int64_t ms);

// Waits on `cv` (with `lock` held by the caller) until `pred()` is true or `ms`
// of clock time has passed; returns pred(). With the fake clock the wait also
// wakes when time is advanced.
bool kivo_clock_wait_for(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t ms,
                         const std::function<bool()>& pred);

// Test control: switch to a fake clock starting at `wall` seconds (monotonic 0),
// advance it, and switch back to the real clock.
void kivo_clock_use_fake(time_t wall);
void kivo_clock_advance_ms(int64_t ms);
void kivo_clock_use_real();
bool kivo_clock_is_fake();
// Test control: sets the fake wall clock to `wall` seconds (the clock being
// set forward or back) without moving the monotonic clock, so the threads
// waiting on it keep their deadlines.
void kivo_clock_set_wall(time_t wall);

// Test control: waits up to `real_timeout_ms` of real time until at least `n`
// threads wait on the fake clock (in kivo_clock_sleep_ms() or
// kivo_clock_wait_for(), the timer tick thread included) with a deadline the
// clock has not reached yet; returns whether they do. A test calls it before
// kivo_clock_advance_ms() so the advance cannot come before the wait it is
// meant to end. A thread whose deadline an advance passed stops counting until
// it waits again, so the call after an advance also waits for the woken
// thread to finish its turn.
bool kivo_clock_wait_for_waiters(int n, int64_t real_timeout_ms);
// The number of such threads now.
int kivo_clock_waiters();
