// The network monitor's periodic timers. See kivo_net_monitor.h.
#include "protocol/kivo_net_monitor.h"

#include "runtime/kivo_log.h"
#include "runtime/kivo_timer.h"

namespace {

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
