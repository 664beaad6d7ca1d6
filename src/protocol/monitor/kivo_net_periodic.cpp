// The network jobs driven by the timer tick: the 1-second time stamp, the
// periodic scan broadcast, the heart-beat sweep and the debounced
// connection-status upload. See kivo_net_monitor.h.
//
// These run on the tick thread: they only change `online` flags (under the
// registry lock, which is held for the walk alone) and post events or queue a
// request; the uploads themselves run on the event-loop and request threads.
#include <mutex>

#include "model/registry/kivo_devlist.h"
#include "protocol/monitor/kivo_net_periodic.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "runtime/kivo_events.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_timer.h"

namespace {

// A heart-beat older than this many clock ticks takes a device offline.
constexpr long kHbTimeoutTicks = 9001;
// Requests that may postpone one connection-status upload.
constexpr int kUploadPostponeMax = 20;
constexpr unsigned long kUploadDelayMs = 2000;

void second_period_timer_cb(void*) { kivo_time_refresh(); }

void scan_period_timer_cb(void*) {
  if (kivo_event_loop_send(KIVO_EVENT_SCAN, nullptr) != 0) KIVO_LOGW("scan broadcast post failed\n");
}

bool hb_swept_type(dev_type_t type) {
  return type == DEV_TYPE_UDP || type == DEV_TYPE_PWRGATEWAY || type == DEV_TYPE_WIFI || type == DEV_TYPE_GATEWAY ||
         type == DEV_TYPE_CENTCTRL;
}

struct UploadDebounce {
  std::mutex lock;
  int timer = -1;      // "connect_upload_delay", created by the first request
  int delay_times = 0; // requests since the last upload
};

UploadDebounce& debounce() {
  static UploadDebounce d;
  return d;
}

void connect_upload_send() {
  if (kivo_send_udpdev_connect(nullptr, nullptr) != 0) KIVO_LOGW("connection status upload failed\n");
}

void connect_upload_delay_cb(void*) {
  {
    std::lock_guard<std::mutex> g(debounce().lock);
    debounce().delay_times = 0;
  }
  connect_upload_send();
}

}  // namespace

int second_period_timer_start() {
  if (kivo_timer_create("second_timer", second_period_timer_cb, 1000, nullptr, 1) < 0) {
    KIVO_LOGW("second_timer timer is fail!\n");
    return -1;
  }
  return 0;
}

int scan_period_timer_start() {
  const int id = kivo_timer_create("scan_timeout", scan_period_timer_cb, 50000, nullptr, 1);
  if (id < 0) {
    KIVO_LOGW("scan_timeout timer is fail!\n");
    return -1;
  }
  KIVO_LOGI("scan_timeout timer is success, id : %d\n", id);
  return 0;
}

void hb_timeout_timer_cb(void*) {
  const long now = kivo_get_ticks();
  KIVO_LOGI("currticks -> %ld\n", now);
  bool changed = false;
  product_subdev_for_each([now, &changed](kivo_subdev_list* dev) {
    if (!hb_swept_type(dev->dev_type) || dev->hb_ticks == static_cast<unsigned long>(-1)) return true;
    const long age = now - static_cast<long>(dev->hb_ticks);
    if (age < kHbTimeoutTicks) {
      if (!dev->online) {
        dev->online = 1;
        changed = true;
      }
    } else if (dev->online) {
      KIVO_LOGW("dev '%s' is hb timeout, set off-line!\n", dev->mac);
      dev->online = 0;
      changed = true;
    }
    return true;
  });
  if (changed && kivo_event_loop_send(KIVO_EVENT_CONNECT_UPLOAD, nullptr) != 0)
    KIVO_LOGW("connect upload post failed\n");
}

int kivo_connect_upload_delay() {
  UploadDebounce& d = debounce();
  bool send_now = false;
  {
    std::lock_guard<std::mutex> g(d.lock);
    if (d.timer < 0) {
      d.timer = kivo_timer_create("connect_upload_delay", connect_upload_delay_cb, kUploadDelayMs, nullptr, 0);
      if (d.timer < 0) {
        KIVO_LOGW("connect_upload_delay timer is fail!\n");
        d.timer = -1;
        return 0;
      }
      d.delay_times = 1;
      return 0;
    }
    if (kivo_timer_get_state(d.timer) == TIMER_START) {
      if (++d.delay_times >= kUploadPostponeMax) {
        KIVO_LOGI("connection status upload postponed %d times, sent now\n", d.delay_times);
        d.delay_times = 0;
        send_now = true;
      }
    } else {
      d.delay_times = 1;
    }
    if (kivo_timer_start(d.timer) != 0) KIVO_LOGW("connect_upload_delay timer restart failed\n");
  }
  if (send_now) connect_upload_send();
  return 0;
}

void kivo_connect_upload_reset_for_test() {
  std::lock_guard<std::mutex> g(debounce().lock);
  debounce().timer = -1;
  debounce().delay_times = 0;
}
