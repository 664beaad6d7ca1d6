// The network monitor's periodic timers.
//
// The 1-second timer "second_timer" keeps the log time stamp ticking; the
// network monitor adds its other periodic work (heartbeat sweep, scan
// broadcast, connection checks) beside it.
#pragma once

// Creates the repeating 1000 ms timer "second_timer" whose callback refreshes
// the log time stamp. 0, or -1 when the timer cannot be created.
int second_period_timer_start();

// Callback of the repeating 46000 ms timer "hb_timeout" (created by the
// request pipeline at start-up): the heart-beat sweep.
void hb_timeout_timer_cb(void* ctx);

// Host status reports over MQTT. 0 or -1.
int update_host_mqtt_status(int download, int IsAddFiledid);
int update_homeHost_mqtt_status();

// Set once the first host status has been sent.
void kivo_first_send_hostStatus_set(bool sent);
bool kivo_first_send_hostStatus_get();
