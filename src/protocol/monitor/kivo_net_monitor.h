// The host's periodic network jobs.
//
// - The network monitor thread ("net_monitor_thread"), once a second while
//   the host is matched into a home and not in factory mode: keeps the Wi-Fi
//   link up, probes Internet reachability, keeps the net status, announces a
//   loss and the recovery on the bus ("net" host event) and asks for a time
//   calibration once a day.
// - Timers: "second_timer" (the log time stamp), "scan_timeout" (the scan
//   broadcast every 50 s), the heart-beat sweep run by "hb_timeout", and the
//   debounced connection-status upload "connect_upload_delay".
// - The host and home-host status reports to the cloud (over the bus's status
//   relay), and the thread that republishes the host status when its run
//   information changed.
// - The Wi-Fi connection confirmation that answers the phone over BLE after
//   provisioning.
//
// Every command (probes, DHCP client) goes through the command runner with a
// short time-out, never under the registry lock.
#pragma once

#include <cstdint>

// ---- timers -----------------------------------------------------------------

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

// ---- host status reports ----------------------------------------------------

// Posts the event that refreshes the run information and sends the host and
// home-host status. 0 or -1.
int kivo_host_status_upload_mqtt();
// Host status report {"opt":[...],"p":[...]} published as the status of the
// host (its MAC, the home key). `download` is reported as "restore_download";
// with IsAddFiledid the restore file id is added. The publish result (-1 when
// the report cannot be built).
int update_host_mqtt_status(int download, int IsAddFiledid);
// The home-host status report (the home MAC, identity fields only).
int update_homeHost_mqtt_status();
// Starts the thread that republishes the host status every 30 s when its run
// information changed (once the first status was sent). 0 or -1.
int update_host_jsonstatus_timer_pthread();

// Set once the first host status has been sent.
void kivo_first_send_hostStatus_set(bool sent);
bool kivo_first_send_hostStatus_get();

// ---- network monitor --------------------------------------------------------

// Starts "net_monitor_thread". 0, or -1 when the thread cannot start or runs.
int net_monitor_server();

// The monitor's state between cycles (owned by its thread).
struct net_monitor_state_t {
  uint32_t cycles = 0;        // active cycles since the last time calibration
  uint32_t wifi_failures = 0; // consecutive cycles without a Wi-Fi connection
  int probe = 0;              // last probe result: 1 the Internet answered
  bool loss_announced = false;
};

// One cycle of the monitor (the thread runs one a second).
void net_monitor_cycle(net_monitor_state_t* st);

// Whether the host is in factory mode; installed by the daemon's wiring table.
void kivo_net_monitor_set_factory_query(int (*query)());

// Restarts the DHCP client on eth0 (isEth non-zero) or wlan0.
void exe_udhcpc_restart(unsigned char isEth);
// 1 when the Ethernet carrier is up (or cannot be read), 0 when it is down.
int net_eth_connect_status();

// ---- Wi-Fi confirmation -----------------------------------------------------

// Starts "kivo_wifi_connect_confirm_task" unless one runs: polls the Wi-Fi
// state once a second for up to 60 s and answers "bleinfo" over BLE with the
// outcome, then switches Wi-Fi off when the Ethernet carrier is up. 0, or -1
// when the thread cannot start.
int kivo_wifi_connect_confirm();
bool kivo_wifi_connect_confirm_running();

// Test support: the net-loss counter, the factory query and the upload
// debounce back to their start (the timer table is emptied separately).
void kivo_net_monitor_reset_for_test();
void kivo_connect_upload_reset_for_test();
