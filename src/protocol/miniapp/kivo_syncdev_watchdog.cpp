// The device-list synchronisation watchdog. See kivo_syncdev.h.
//
// Counters are shared by the pipeline thread (which starts the watchdog) and
// the timer thread (the ticks): they are atomics, and the timer id is set
// under a mutex.
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "model/registry/kivo_devlist.h"
#include "protocol/miniapp/kivo_syncdev.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_timer.h"

namespace {

constexpr int kMaxRepeat = 4;

std::mutex g_lock;
int g_timer = -1;          // guarded by g_lock
std::string g_target;      // guarded by g_lock: the mini app's MAC
std::atomic<int> g_repeat{0};
std::atomic<long> g_position{-1};

void tick_cb(void*) { syncDev_watchdog_tick(); }

void stop_locked() {
  if (g_timer >= 0) (void)kivo_timer_stop(g_timer);
  g_repeat.store(0);
  g_position.store(-1);
}

}  // namespace

int syncDev_send_ack_check(const char* mac) {
  if (!mac) {
    KIVO_LOG_INVALID_ARG("mac");
    return -2;
  }
  std::lock_guard<std::mutex> g(g_lock);
  g_target = mac;
  if (g_timer < 0) {
    g_timer = kivo_timer_create("t_syncdevlist_timeout", tick_cb, 1000, nullptr, 1);
    if (g_timer < 0) {
      KIVO_LOGW("t_syncdevlist_timeout timer is fail!\n");
      return -1;
    }
    return 0;
  }
  return kivo_timer_start(g_timer);
}

void syncDev_watchdog_tick() {
  uint32_t cur, total;
  {
    auto registry = product_registry_lock();
    cur = product_get_host_list()->miniprocurCnt;
    total = product_get_host_list()->miniproCnt;
  }
  std::string target;
  {
    std::lock_guard<std::mutex> g(g_lock);
    if (cur >= total || g_repeat.load() > kMaxRepeat) {
      stop_locked();
      return;
    }
    if (static_cast<long>(cur) == g_position.load()) {
      g_repeat.fetch_add(1);
    } else {
      g_repeat.store(0);
      g_position.store(static_cast<long>(cur));
    }
    target = g_target;
    if (g_timer >= 0) (void)kivo_timer_start(g_timer);
  }
  KIVO_LOGI("send syncDev packet.\n");
  if (kivo_send_packet_dev("syncDev", SOCKET_CONNECT_TYPE_UDP, target.c_str()) != 0)
    KIVO_LOGW("syncDev request enqueue failed\n");
}

void syncDev_watchdog_reset_for_test() {
  std::lock_guard<std::mutex> g(g_lock);
  if (g_timer >= 0) (void)kivo_timer_delete(&g_timer);
  g_timer = -1;
  g_repeat.store(0);
  g_position.store(-1);
  g_target.clear();
}

int syncDev_watchdog_repeat() { return g_repeat.load(); }
long syncDev_watchdog_position() { return g_position.load(); }
