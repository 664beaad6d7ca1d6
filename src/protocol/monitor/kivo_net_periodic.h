// The host's periodic network timers: "second_timer" (the log time stamp),
// "scan_timeout" (the scan broadcast every 50 s), the heart-beat sweep run by
// "hb_timeout", and the debounced connection-status upload
// "connect_upload_delay".
#pragma once

// Creates the repeating 1000 ms timer "second_timer" whose callback refreshes
// the log time stamp. 0, or -1 when the timer cannot be created.
int second_period_timer_start();
// Creates the repeating 50000 ms timer "scan_timeout" whose callback posts the
// scan broadcast event. 0 or -1.
int scan_period_timer_start();

// Callback of the repeating 46000 ms timer "hb_timeout": network-attached
// devices (UDP, power gateway, Wi-Fi, gateway, central controller) whose last
// heart-beat (`hb_ticks`, not -1) is 9001 clock ticks old or more go offline,
// younger ones online; any change posts the connection-status upload.
void hb_timeout_timer_cb(void* ctx);

// Asks for a connection-status upload: 2 s after the last request, or at
// once on the 20th request in a row that postponed it. 0.
int kivo_connect_upload_delay();


// Test support: the upload debounce back to its start (the timer table is
// emptied separately).
void kivo_connect_upload_reset_for_test();
