// The BLE data channel to the phone.
//
// The BLE provisioning service is not part of this build yet:
// kivo_bt_data_send logs that the service is not available and fails (-1);
// the Bluetooth status is only kept and logged.
#pragma once

#include <cstddef>
#include <cstdint>

// Queues a reply for the phone (chunked when long). 0 queued, -1 refused.
int kivo_bt_data_send(const char* data, size_t len);

// Bluetooth status: what the provisioning service is doing or asked to do.
enum bt_status_t : int32_t {
  BT_DISABLE = 0,
  BT_TOIDLE = 1,  // stop advertising requested
  BT_IDLE = 2,
  BT_TOADV = 3,  // start advertising requested
  BT_ADV = 4,
  BT_CONNECTED = 5,
  BT_DISCONNECT = 6,
  BT_TOTEST = 7,  // start test-mode advertising requested
};
// Sets the status (logged "----------------bluetooth change to <name>").
void kivo_bt_status_set(bt_status_t status);
bt_status_t kivo_bt_status_get();
