// The bus-health monitor: every 10 s it works out the state of the CAN and
// RS-485 buses from the registry and the linking lists and publishes changes
// on the bus ("cannet" / "485net" host events).
//
// States: "unpair" when a linking-list device has no registry entry, "idle"
// when the bus has no registered device, "normal" while fewer devices are
// offline than registered, "fault" when all are offline. A fault is published
// only when two consecutive rounds computed it.
#pragma once

enum kivo_bus_state_t {
  KIVO_BUS_IDLE = 0,
  KIVO_BUS_NORMAL = 1,
  KIVO_BUS_UNPAIR = 2,
  KIVO_BUS_FAULT = 3,
};

enum kivo_bus_id_t {
  KIVO_BUS_CAN = 0,
  KIVO_BUS_485 = 1,
};

// Starts the monitor thread "local_device_monitor" (once): both buses start
// "idle" and are published, then a round runs every 10 s of clock time.
// 0, or -1 when the thread cannot start or already runs.
int local_device_monitor_thread();
// One round of the monitor (the thread's body calls it every 10 s).
void local_device_monitor_round();
// The last published state of a bus.
kivo_bus_state_t local_device_monitor_state(kivo_bus_id_t bus);
const char* kivo_bus_state_name(kivo_bus_state_t state);
// Test support: both buses back to "idle", no fault pending.
void local_device_monitor_reset_for_test();
