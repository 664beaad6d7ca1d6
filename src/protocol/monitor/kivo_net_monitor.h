// The network monitor.
//
// - The network monitor thread ("net_monitor_thread"), once a second while
//   the host is matched into a home and not in factory mode: keeps the Wi-Fi
//   link up, probes Internet reachability, keeps the net status, announces a
//   loss and the recovery on the bus ("net" host event) and asks for a time
//   calibration once a day.
//
// The periodic timers are in kivo_net_periodic.h, the host status reports in
// kivo_host_status.h, the Wi-Fi confirmation in kivo_wifi_confirm.h.
//
// Every command (probes, DHCP client) goes through the command runner with a
// short time-out, never under the registry lock.
#pragma once

#include <cstdint>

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

// Test support: the net-loss counter and the factory query back to their
// start.
void kivo_net_monitor_reset_for_test();
