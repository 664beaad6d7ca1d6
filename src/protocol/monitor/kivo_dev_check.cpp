// The whole-house device check requested over the bus ("checkDevHttp"): all
// lights and panels are switched off, the field-bus and fastcon services are
// asked for the online state of their devices, after a wait everything is
// switched on again, and after a second wait the devices still offline are
// reported as failed.
//
// State: the default scene of the running check (-1 while none runs), the
// request id (64-byte buffer, ids that do not fit become "error"), the
// one-shot timer "t_dev_checking" and its fired flag, and the checking thread
// that turns the flag into a check step outside the timer tick.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "bus/kivo_uds_publish.h"
#include "fastcon/kivo_fastcon.h"
#include "model/registry/kivo_devlist.h"
#include "model/identity/kivo_info.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "runtime/kivo_events.h"
#include "protocol/handlers/kivo_handle_status.h"
#include "protocol/handlers/kivo_handle_util.h"
#include "protocol/monitor/kivo_net_monitor.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_thread.h"
#include "runtime/kivo_timer.h"

namespace {

constexpr int kSceneOn = 1;
constexpr int kSceneOff = 2;
constexpr int kPerDeviceMs = 600;
constexpr int kMinWaitMs = 20000;
constexpr int kMaxWaitMs = 60000;

struct check_state_t {
  std::mutex lock;
  char reqid[64] = {};
  int timer_id = -1;
  int wait_ms = kMinWaitMs;
};

check_state_t& state() {
  static check_state_t s;
  return s;
}

std::atomic<int> g_scene_id_default{-1};
std::atomic<bool> g_timer_fired{false};
std::atomic<bool> g_thread_started{false};

void timer_cb(void*) { g_timer_fired.store(true); }

void* checking_thread(void*) noexcept {
  for (;;) {
    kivo_clock_sleep_ms(1000);
    if (!g_timer_fired.load()) continue;
    (void)dev_checking_handle(nullptr);
    g_timer_fired.store(false);
    kivo_clock_sleep_ms(5000);
  }
  return nullptr;
}

// Creates the timer with half of the wait, or re-arms it. Caller holds the lock.
void arm_timer(check_state_t& s) {
  const unsigned long half = static_cast<unsigned long>(s.wait_ms / 2);
  if (s.timer_id >= 0 && kivo_timer_get_state(s.timer_id) != -1) {
    (void)kivo_timer_change(s.timer_id, half);
    KIVO_LOGI("t_dev_checking start!\n");
    return;
  }
  s.timer_id = kivo_timer_create("t_dev_checking", timer_cb, half, nullptr, 0);
  if (s.timer_id < 0) KIVO_LOGW("t_dev_checking create failed\n");
}

void ask_online_states() {
  uint32_t can = 0, d485 = 0, fastcon = 0;
  {
    auto registry = product_registry_lock();
    const kivo_host_info_t* h = product_get_host_list();
    can = h->canCnt;
    d485 = h->d485Cnt;
    fastcon = h->fastconCnt;
  }
  if (can) (void)uds_subdev_status_check_publish(DEV_TYPE_CAN, "online", "0");
  if (d485) (void)uds_subdev_status_check_publish(DEV_TYPE_485, "online", "0");
  if (fastcon) (void)uds_subdev_status_check_publish(DEV_TYPE_FASTCON, "online", "0");
}

int check_start(const cJSON* root) {
  check_state_t& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  const char* id = kivo_field_str(root, "requestId");
  if (!id || strlen(id) >= sizeof s.reqid) {
    KIVO_LOGW("jreqid is null or type error\n");
    id = "error";
  }
  snprintf(s.reqid, sizeof s.reqid, "%s", id);
  (void)event_failDevHttp_publish(0, s.reqid);
  (void)kivo_fastcon_scene_broadcast(kSceneOff);
  g_scene_id_default.store(kSceneOff);
  ask_online_states();
  bool expected = false;
  if (g_thread_started.compare_exchange_strong(expected, true)) {
    pthread_t tid;
    if (kivo_pthread_create_detach(&tid, nullptr, checking_thread, nullptr, "dev_checking_oper_thread") != 0)
      g_thread_started.store(false);
  }
  const int count = static_cast<int>(product_get_host_subdev_count());
  int wait = count * kPerDeviceMs;
  if (wait < kMinWaitMs) wait = kMinWaitMs;
  if (wait > kMaxWaitMs) wait = kMaxWaitMs;
  s.wait_ms = wait;
  KIVO_LOGI("t_dev_checking_cb delay [%d] ms times\n", wait);
  arm_timer(s);
  return 0;
}

}  // namespace

int kivo_dev_checking_handle(const char* plaintext, kivo_subdev_list_t*) {
  kivo_cjson_ptr root(plaintext ? cJSON_Parse(plaintext) : nullptr);
  const char* t = kivo_field_str(root.get(), "t");
  if (!t) {
    KIVO_LOGW("devChk_json is null!\n\n");
    return -1;
  }
  if (strcmp(t, "DevCheck") != 0) {
    KIVO_LOGW("t value isn't DevCheck\n\n");
    return -1;
  }
  int oper = 0;
  if (!kivo_field_int(root.get(), "oper", &oper)) return 0;
  if (oper == 0) {
    g_scene_id_default.store(-1);
    std::lock_guard<std::mutex> g(state().lock);
    if (state().timer_id >= 0) (void)kivo_timer_stop(state().timer_id);
    KIVO_LOGI("exit the self checking !!!\n\n");
    return 0;
  }
  if (g_scene_id_default.load() != -1) {
    KIVO_LOGI("Device checking now.Repeate enter  ,ignore!!!\n");
    return 0;
  }
  return check_start(root.get());
}

int dev_checking_handle(void*) {
  (void)update_host_mqtt_status(product_get_restore_download(), 0);
  check_state_t& s = state();
  std::lock_guard<std::mutex> g(s.lock);
  const int scene = g_scene_id_default.load();
  if (scene == kSceneOff) {
    KIVO_LOGI("scene  is DEFAULT_SCENE_OFF\n");
    (void)kivo_fastcon_scene_broadcast(kSceneOn);
    arm_timer(s);
    g_scene_id_default.store(kSceneOn);
  } else if (scene == kSceneOn) {
    (void)event_failDevHttp_publish(1, s.reqid);
    g_scene_id_default.store(-1);
    if (kivo_event_loop_send(KIVO_EVENT_CONNECT_UPLOAD, nullptr) != 0)
      KIVO_LOGW("connection-state upload event could not be posted\n");
  }
  return 0;
}

int kivo_dev_check_scene_id() { return g_scene_id_default.load(); }

void kivo_dev_check_reset_for_test() {
  g_scene_id_default.store(-1);
  g_timer_fired.store(false);
  std::lock_guard<std::mutex> g(state().lock);
  if (state().timer_id >= 0) (void)kivo_timer_delete(&state().timer_id);
  state().timer_id = -1;
  memset(state().reqid, 0, sizeof state().reqid);
}

std::string kivo_dev_check_reqid() {
  std::lock_guard<std::mutex> g(state().lock);
  return state().reqid;
}
