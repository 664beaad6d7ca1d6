// The LE host stack as the provisioning service sees it: start and stop of
// the Bluetooth thread over the controller's UART, advertising, FD04
// notifications, the MTU in force and the controller's address. The ATT
// server inside answers the phone from the fixed database; writes and the
// dynamic values come to the service through the callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct ble_host_callbacks_t {
  std::function<void()> ready;                                   // controller up, address known
  std::function<void(uint16_t conn)> connected;
  std::function<void(uint16_t conn, uint8_t reason)> disconnected;
  std::function<uint8_t(uint16_t handle, const uint8_t* data, size_t len)> write;  // ATT writes (FD03, FD04 CCC); 0 or ATT error
  std::function<void(uint16_t handle, std::vector<uint8_t>* value)> read;           // dynamic values (FD05, FD06)
};
// callbacks run on the Bluetooth thread and must not block (copy, wake your thread, return)
int ble_host_start(const char* uart_path, const ble_host_callbacks_t& cb);  // starts the Bluetooth thread; 0/-1
void ble_host_stop();
int ble_host_adv_start(const uint8_t* adv, size_t adv_len, const uint8_t* scan_rsp, size_t sr_len, bool connectable);  // thread-safe
int ble_host_adv_stop();
int ble_host_notify(const uint8_t* data, size_t len);   // FD04 notification; -1 not connected / notifications off / longer than MTU-3
uint16_t ble_host_mtu();                                // ATT_MTU in force (23 when not connected)
int ble_host_disconnect();
bool ble_host_address(uint8_t out[6]);                  // the controller's address once ready
