// Upload of every online device's status over MQTT, started when the cloud
// MQTT connection comes up: one detached thread walks the registry (a copy of
// each entry at a time, never a pointer kept across the pause) and posts the
// jsonStatus-over-MQTT event for each online device, 100 ms apart.
#include <atomic>
#include <cstdlib>
#include <string>

#include "model/registry/kivo_devlist.h"
#include "model/identity/kivo_info.h"
#include "protocol/monitor/kivo_status_upload.h"
#include "runtime/kivo_events.h"
#include "protocol/handlers/kivo_handle_status.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_thread.h"

namespace {

std::atomic<bool> g_running{false};

void* upload_all(void*) noexcept {
  const std::string home = product_get_mac_str();
  for (uint32_t index = 0;; ++index) {
    std::optional<kivo_subdev_snapshot_t> snap = product_subdev_snapshot_at(index);
    if (!snap) break;
    const kivo_subdev_list_t& e = snap->rec;
    if (!e.online || e.dev_type == DEV_TYPE_MINIPRO || e.dev_type == DEV_TYPE_NONE) continue;
    if (!home.empty() && home == e.mac) {
      KIVO_LOGW("index %u,type:%d;why the subList have host info %s??????\n", index, e.dev_type, e.mac);
      continue;
    }
    void* ctx = kivo_event_mac_ctx(e.mac);
    if (ctx && kivo_event_loop_send(KIVO_EVENT_JSON_STATUS_MQTT, ctx) != 0) {
      KIVO_LOGW("jsonStatus_mqtt event of %s could not be posted\n", e.mac);
      free(ctx);
    }
    kivo_clock_sleep_ms(100);
  }
  g_running.store(false);
  return nullptr;
}

}  // namespace

int mqtt_upload_all_devices_status_thread() {
  bool expected = false;
  if (!g_running.compare_exchange_strong(expected, true)) {
    KIVO_LOGW("the tid is exiting!!!return\n");
    return -1;
  }
  pthread_t tid;
  if (kivo_pthread_create_detach(&tid, nullptr, upload_all, nullptr, "mqtt_upload_all_devices_status") != 0) {
    g_running.store(false);
    return -1;
  }
  return 0;
}

bool kivo_status_upload_running() { return g_running.load(); }
