// The software timer table: 50 named slots driven by a 100 ms tick.
//
// A timer's id is its slot index (0-49). Periods are whole ticks: msperiod/100,
// so 150 ms is one tick and anything under 100 ms is refused. Repeating timers
// (flag 1) reload their period when they fire; one-shot timers (any other
// flag) fire once and then stay in TIMER_STOP until restarted or deleted.
//
// The tick runs on its own thread ("kivo_timer_tick"), never in a signal
// handler, because callbacks log, run shell commands, take list locks and send
// queue messages. Ticks are 100 ms steps of kivo_clock time from a fixed
// anchor, so they do not drift and a fake clock drives them: no step is
// skipped, a thread that fell behind runs the missed ticks back to back. The
// thread does not wake for ticks on which nothing fires: it sleeps until the
// next timer is due (at most a second) and counts the ticks in between at
// once; setting a timer wakes it to look again. The 5-second tick-tock line
// is logged at the look that counts its tick rather than waking it.
//
// Callback contract: callbacks run on the tick thread, one after another in
// slot order, outside the table lock, so a callback may create, delete, start
// or stop timers (its own included). A long callback delays later timers.
#pragma once

#include <cstdint>

constexpr int KIVO_TIMER_MAX = 50;
constexpr int KIVO_TIMER_NAME_LEN = 32;  // names are at most 31 characters
constexpr unsigned long KIVO_TIMER_TICK_MS = 100;

enum kivo_timer_state_t : int32_t {
  TIMER_NULL = 0,   // free slot
  TIMER_START = 1,  // running
  TIMER_STOP = 2,   // stopped, slot and name kept
};

typedef void (*kivo_timer_cb_t)(void* ctx);

// Starts the tick thread (first tick 100 ms of clock time later), refreshes
// the log time stamp and starts the 1-second period timer. 0, or -1 when the
// tick is already running or its thread cannot start.
int kivo_timer_init();

// Creates a running timer. Returns the id, -1 (period under one tick, duplicate
// name, full table) or -2 (null name or callback, name of 32 or more characters).
int kivo_timer_create(const char* name, kivo_timer_cb_t cb, unsigned long msperiod, void* ctx, unsigned char flag);
// Running again from a full period. 0 or -1.
int kivo_timer_start(int id);
// Stopped; the next start counts a full period. 0 or -1.
int kivo_timer_stop(int id);
// New period (whole ticks), restarted from it. 0 or -1.
int kivo_timer_change(int id, unsigned long msperiod);
// TIMER_START or TIMER_STOP, -1 for a free slot or a bad id.
int kivo_timer_get_state(int id);
// Frees the slot and sets *id to -1. A bad id or a free slot: -1, *id unchanged.
int kivo_timer_delete(int* id);
// Slots in use.
int kivo_timer_count();

// One tick: every running timer counts down, those reaching zero fire in slot
// order. Called by the tick thread; tests that did not start it call it to
// drive the table deterministically.
void timer_handle_bc();

// Clock ticks (sysconf(_SC_CLK_TCK) per second, usually 100) of the monotonic
// kivo_clock since an arbitrary origin; used for heartbeat ages.
long kivo_get_ticks();

// Test support: false while a timer set or started has not yet been seen by
// the running tick thread. With the fake clock a thread woken but not yet run
// still counts as waiting on the clock, so a test that waits for the waiters
// before it advances the time also waits for this.
bool kivo_timer_tick_settled();

// Test support: stops the tick thread (waiting for it to finish its tick) and
// frees every slot, so the next test starts from an empty table.
void kivo_timer_shutdown();
