// The LE host stack's run loop: the controller on a UART (H4), its bring-up,
// the flow controls of HCI, one LE connection at a time with L2CAP, the LE
// signalling and Security Manager answers and the ATT server over the fixed
// GATT database.
//
// Everything runs on one thread, "Bluetooth": an epoll loop over the UART,
// an eventfd that wakes it for requests from other threads (advertising,
// notifications, disconnection) and a timer descriptor that retries a lost
// controller. The controller is brought up with: Reset, Set Event Mask, LE
// Set Event Mask, Read BD_ADDR, Read Local Version Information, Read Local
// Name, the vendor static-address read (an "unknown command" answer to it or
// to the three reads before it is tolerated), LE Read Buffer Size (Read Buffer Size when the LE buffers are
// shared) and, when the controller has a static address, LE Set Random
// Address. A hardware error, or a command left unanswered for
// BLE_HOST_COMMAND_TIMEOUT_MS, starts the bring-up again (the connection is
// lost and the advertising last asked for is set up again).
//
// The UART path may also name a Unix stream socket (a controller emulator's
// H4 socket), which is connected instead of opened as a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

inline constexpr int BLE_HOST_COMMAND_TIMEOUT_MS = 3000;
inline constexpr int BLE_HOST_REOPEN_MS = 1000;
// ACL packets waiting for controller buffers, beyond which new ones are
// dropped (a stalled controller must not grow the host without bound).
inline constexpr size_t BLE_HOST_ACL_QUEUE_MAX = 256;

struct ble_host_callbacks_t {
  std::function<void()> ready;  // controller up, address known
  std::function<void(uint16_t conn)> connected;
  std::function<void(uint16_t conn, uint8_t reason)> disconnected;
  // ATT writes (FD03, FD04 CCC); 0 or ATT error
  std::function<uint8_t(uint16_t handle, const uint8_t* data, size_t len)> write;
  // dynamic values (FD05, FD06)
  std::function<void(uint16_t handle, std::vector<uint8_t>* value)> read;
};

// The callbacks run on the Bluetooth thread and must not block.
// Opens the UART, starts the Bluetooth thread: 0, or -1 (already started,
// the path cannot be opened, the thread cannot be made).
int ble_host_start(const char* uart_path, const ble_host_callbacks_t& cb);
// Resets the controller (ending a connection and advertising), stops the
// thread and closes the UART. Harmless when not started.
void ble_host_stop();
// Thread-safe. Sets the advertising parameters (30 ms, all channels,
// undirected; connectable or scannable only), data and scan response and
// enables advertising. 0 queued, -1 not started or a length over 31.
int ble_host_adv_start(const uint8_t* adv, size_t adv_len, const uint8_t* scan_rsp, size_t sr_len, bool connectable);
int ble_host_adv_stop();
// FD04 notification: 0 queued; -1 not connected, notifications off or
// longer than MTU-3.
int ble_host_notify(const uint8_t* data, size_t len);
// The ATT_MTU in force (23 when not connected).
uint16_t ble_host_mtu();
// Ends the connection: 0 asked, -1 no connection.
int ble_host_disconnect();
// The controller's address in display order (most significant byte first):
// false until the controller is up.
bool ble_host_address(uint8_t out[6]);
