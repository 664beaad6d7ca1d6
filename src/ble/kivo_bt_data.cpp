// Placeholder of the BLE data channel: the service is not available in this
// build, so every reply is refused with a warning.
#include "ble/kivo_bt_data.h"

#include <atomic>

#include "runtime/kivo_log.h"
#include "runtime/kivo_seam_calls.h"

namespace {
std::atomic<bt_status_t> g_status{BT_DISABLE};
}  // namespace

int kivo_bt_data_send(const char* data, size_t len) {
  kivo_seam_record(__func__, "%.*s", data ? static_cast<int>(len) : 0, data ? data : "");
  KIVO_LOGW("BLE data service is not available (%zu bytes dropped)\n", len);
  return -1;
}

void kivo_bt_status_set(bt_status_t status) {
  static constexpr const char* k_names[] = {"BT_DISABLE", "BT_TOIDLE",   "BT_IDLE",       "BT_TOADV",
                                            "BT_ADV",     "BT_CONNECTED", "BT_DISCONNECT", "BT_TOTEST"};
  const int i = static_cast<int>(status);
  KIVO_LOGI("----------------bluetooth change to %s\n", i >= 0 && i < 8 ? k_names[i] : "?");
  g_status.store(status);
}

bt_status_t kivo_bt_status_get() { return g_status.load(); }
