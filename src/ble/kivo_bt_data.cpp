// Placeholder of the BLE data channel: the service is not available in this
// build, so every reply is refused with a warning.
#include "ble/kivo_bt_data.h"

#include "runtime/kivo_log.h"

int kivo_bt_data_send(const char*, size_t len) {
  KIVO_LOGW("BLE data service is not available (%zu bytes dropped)\n", len);
  return -1;
}
