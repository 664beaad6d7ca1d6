// The BLE provisioning service's start, and what tests replace in it.
//
// kivo_combo_server starts the receive thread, the 500 ms send timer and
// the 1 s status timer, then the LE host stack on the board's Bluetooth
// UART. The stack's callbacks feed the service: writes to FD03 wake the
// receive thread, which hands whole requests to the request pipeline as
// requests from a BLE connection; replies queued by kivo_bt_data_send are
// notified one per send-timer turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "ble/ble_host.h"

struct request_type;

// Writes waiting for the receive thread; past this a write is refused with
// the ATT error "insufficient resources".
inline constexpr int KIVO_BT_RX_LIST_MAX = 64;
inline constexpr unsigned long KIVO_BT_SEND_PERIOD_MS = 500;
inline constexpr unsigned long KIVO_BT_STATUS_PERIOD_MS = 1000;

// Starts the service. 0; -1 when its timers or thread cannot start. A
// board without a working controller keeps the service running without
// Bluetooth (logged).
int kivo_combo_server();

// The callbacks the service gives the host stack.
ble_host_callbacks_t kivo_combo_callbacks();

// The host stack operations the service calls.
struct kivo_combo_host_t {
  std::function<int(const char* uart_path, const ble_host_callbacks_t& cb)> start;
  std::function<void()> stop;
  std::function<int(const uint8_t* adv, size_t adv_len, const uint8_t* sr, size_t sr_len, bool connectable)> adv_start;
  std::function<int()> adv_stop;
  std::function<int(const uint8_t* data, size_t len)> notify;
  std::function<uint16_t()> mtu;
  std::function<bool(uint8_t out[6])> address;
};

// Test support: replaces the host stack (an empty struct restores it).
void kivo_combo_host_set_for_test(const kivo_combo_host_t& host);
// Test support: captures the requests instead of queueing them (empty
// restores the request queue).
void kivo_combo_request_sink_set_for_test(std::function<int(request_type*)> sink);
// Test support: stops the receive thread and deletes the timers, empties
// both lists and forgets the connection, address and readiness.
void kivo_combo_stop_for_test();
// Removes the stack's key store file: now when the controller is up, else
// when it comes up.
void kivo_bt_keystore_reset_request();
