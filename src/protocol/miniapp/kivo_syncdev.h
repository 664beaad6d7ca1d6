// The device-list synchronisation watchdog: while the mini app pushes the
// home's device list in chunks, a 1 s timer checks that the count of received
// entries moves; when it stalls the host asks again with "syncDev" (so the
// mini app resends from the expected position), six times at most.
#pragma once

// Starts the watchdog (first call: creates the repeating 1000 ms timer
// "t_syncdevlist_timeout"; later calls restart it). `mac` names the mini
// app's registry entry ("miniApp"). 0 or -1.
int syncDev_send_ack_check(const char* mac);

// One tick of the watchdog (the timer's callback).
void syncDev_watchdog_tick();

// Test support: deletes the timer and resets the counters.
void syncDev_watchdog_reset_for_test();
// The watchdog's repeat counter and remembered position (-1: none).
int syncDev_watchdog_repeat();
long syncDev_watchdog_position();
