// The fastcon service: opens the radio module's port, creates the database
// tables and runs the worker threads.
//
//  - the timer "fastcon_time" ticks the soft timers, counts seconds, ages
//    the table of scene ids the host broadcast, publishes queued statuses and
//    starts the daily and minute jobs. It ticks every 100 ms while something
//    counts down at that pace and once a second otherwise;
//  - the handle thread ("fastcon_handle_cb") queues "AT+TYPE" once, then runs
//    the expiry handler, the device-table rebuild and merge, one step of the
//    status cycle and one step of the ring scheduler, and waits for work or
//    the next timer expiry instead of spinning;
//  - the reader thread ("fastcon_recv_cb") cuts incoming bytes into frames and
//    runs their receive operations.
// Without a port the service still runs (bus events are consumed) but nothing
// reaches the radio.
#pragma once

#include <cstdint>

// The service's entry in the daemon's start order: starts it on the board's
// radio port. 0 (without a port the service keeps running without radio).
int fastcon_thread_main_init();

// Opens `tty` (the board's radio port when null) and starts everything. 0, or
// -1 when the port could not be opened (the tables still exist then).
int fastcon_service_start(const char* tty = nullptr);
// Stops the threads and the timer, closes the port (tests).
void fastcon_service_stop();

// One pass of the expiry handler (handle thread; tests drive it directly).
void fastcon_event_timeout_handle();
// One pass of the handle thread's work: expiry handler, rebuild/merge, status
// cycle, ring scheduler. Returns true when a frame was written.
bool fastcon_handle_step();
// True when the handle thread has finished its pass for every wake-up so far
// (tests wait for it before they let time run on).
bool fastcon_handle_idle();
// One tick of the "fastcon_time" timer: 100 ms, or a whole second while
// nothing counts down at 100 ms (tests drive it directly; without the
// service's timer it always counts 100 ms).
void fastcon_time_tick();
// Something began to count down at 100 ms (a 100 ms soft timer started, a
// scene id sent, a status queued): the timer ticks every 100 ms again.
void fastcon_time_wake();
// Whether the timer ticks every 100 ms (tests and diagnostics).
bool fastcon_time_fast();
