// The network monitor's periodic timers. See kivo_net_monitor.h.
#include "protocol/monitor/kivo_net_monitor.h"

#include <atomic>

#include "runtime/kivo_log.h"
#include "runtime/kivo_timer.h"

namespace {

std::atomic<bool> first_send_hostStatus{false};

// Runs on the timer tick once a second. The network monitor's once-a-second
// work is added here, after the stamp refresh.
void second_period_timer_cb(void*) { kivo_time_refresh(); }

}  // namespace

int second_period_timer_start() {
  int id = kivo_timer_create("second_timer", second_period_timer_cb, 1000, nullptr, 1);
  if (id < 0) {
    KIVO_LOGW("second_timer timer is fail!\n");
    return -1;
  }
  return 0;
}

// The heart-beat sweep and the status reports are not available in this
// build: each call is logged (the reports fail).
void hb_timeout_timer_cb(void*) { KIVO_LOGD("heart-beat sweep is not available\n"); }

int update_host_mqtt_status(int download, int IsAddFiledid) {
  KIVO_LOGW("host status report is not available (download %d, %d)\n", download, IsAddFiledid);
  return -1;
}

int update_homeHost_mqtt_status() {
  KIVO_LOGW("home-host status report is not available\n");
  return -1;
}

void kivo_first_send_hostStatus_set(bool sent) { first_send_hostStatus.store(sent); }
bool kivo_first_send_hostStatus_get() { return first_send_hostStatus.load(); }
