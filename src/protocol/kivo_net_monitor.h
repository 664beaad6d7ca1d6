// The network monitor's periodic timers.
//
// The 1-second timer "second_timer" keeps the log time stamp ticking; the
// network monitor adds its other periodic work (heartbeat sweep, scan
// broadcast, connection checks) beside it.
#pragma once

// Creates the repeating 1000 ms timer "second_timer" whose callback refreshes
// the log time stamp. 0, or -1 when the timer cannot be created.
int second_period_timer_start();
