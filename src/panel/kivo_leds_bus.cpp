// The LED's bus listener and start, and the panel's hooks. See kivo_leds.h
// and kivo_panel_hooks.h.
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include "model/identity/kivo_info.h"
#include "mqtt/local_mqtt_event.h"
#include "panel/kivo_leds.h"
#include "panel/kivo_panel_hooks.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_thread.h"

#define LED_LOG(fmt, ...) panel_log_write(LOGLEVEL_LED, __func__, __LINE__, fmt, ##__VA_ARGS__)

namespace {

// The hook table is copied in and out whole under g_hook_lock, so callers use a consistent copy
// without holding the lock.
std::mutex g_hook_lock;
kivo_panel_hooks_t g_hooks;

// How long start-up waits at most for the listener's subscription.
constexpr int64_t kSubscribeWaitMs = 3000;

std::mutex g_sub_lock;
std::condition_variable g_sub_cv;
bool g_subscribed = false;

// Runs on its own detached thread. g_subscribed becomes true only when both topics are subscribed;
// on a partial result, waiters run until their timeout.
void* leds_server_sub(void*) noexcept {
  static const char* const kTopics[] = {"/key", "/host"};
  const int n = local_sub_topic_3("leds_server", kTopics, 2, event_mqtt_callback);
  std::lock_guard<std::mutex> g(g_sub_lock);
  // Set and notified under g_sub_lock, so leds_subscription_wait cannot miss it between its check
  // and its wait.
  g_subscribed = n == 2;
  g_sub_cv.notify_all();
  return nullptr;
}

void key_event(const std::string& column, const std::string& value) {
  if (column != "key") return;
  if (value == "reset") {
    LED_LOG("handle reset event!!\n\n");
    (void)led_events_queue_add(LED_SYS, HOST_RESETING);
  } else if (value == "matching") {
    // The pairing key is ignored while the factory-mode hook reports nonzero.
    if (panel_factory_mode() == 0) (void)led_events_queue_add(LED_SYS, HOST_PAIRING);
  } else if (value == "backup") {
    (void)led_events_queue_resolve(LED_SYS, HOST_BACKUP_COMFIRM);
    (void)led_events_queue_add(LED_SYS, HOST_BACKUPING);
  } else if (value == "sdRestore" || value == "webRestore") {
    (void)led_events_queue_resolve(LED_SYS, HOST_RESTORE_COMFIRM);
    (void)led_events_queue_add(LED_SYS, HOST_RESTORING);
  } else if (value == "readyRestore") {
    (void)led_events_queue_add(LED_SYS, HOST_RESTORE_COMFIRM);
  } else if (value == "readyBackup") {
    (void)led_events_queue_add(LED_SYS, HOST_BACKUP_COMFIRM);
  }
}

void host_event(const std::string& column, const std::string& value) {
  if (column == "host") {
    // Any other value resolves the abnormal state, including the empty string that a non-text
    // value becomes.
    if (value == "fault")
      (void)led_events_queue_add(LED_SYS, HOST_ABNORMAL_SYSTEM);
    else
      (void)led_events_queue_resolve(LED_SYS, HOST_ABNORMAL_SYSTEM);
  } else if (column == "matching") {
    if (value == "matched" || value == "success")
      (void)led_events_queue_resolve(LED_SYS, HOST_PAIRING);
    else if (value == "unmatch")
      (void)led_events_queue_add(LED_SYS, HOST_UNPAIR);
  } else if (column == "backup") {
    if (value == "success")
      (void)led_events_queue_add(LED_SYS, HOST_BACKUP_SUCCESS);
    else if (value == "fail")
      (void)led_events_queue_add(LED_SYS, HOST_BACKUP_FAIL);
    else if (value == "interrupt")
      (void)led_events_queue_resolve(LED_SYS, HOST_BACKUP_FAIL);
  } else if (column == "restore") {
    // Every restore value, even an unknown one, clears the control lock first, so the outcome's
    // pattern can show.
    led_ctrl_unlock();
    if (value == "success")
      (void)led_events_queue_add(LED_SYS, HOST_RESTORE_SUCCESS);
    else if (value == "fail")
      (void)led_events_queue_add(LED_SYS, HOST_RESTORE_FAIL);
    else if (value == "interrupt")
      (void)led_events_queue_resolve(LED_SYS, HOST_RESTORE_FAIL);
  } else if (column == "reset") {
    if (value == "done") (void)led_events_queue_add(LED_SYS, HOST_POWEROFF);
  } else if (column == "net" || column == "cannet" || column == "485net") {
    LED_LOG("%s: %s\n", column.c_str(), value.c_str());
  }
}

}  // namespace

void kivo_panel_set_hooks(kivo_panel_hooks_t hooks) {
  std::lock_guard<std::mutex> g(g_hook_lock);
  g_hooks = hooks;
}

kivo_panel_hooks_t kivo_panel_hooks() {
  std::lock_guard<std::mutex> g(g_hook_lock);
  return g_hooks;
}

int panel_factory_mode() {
  const kivo_panel_hooks_t h = kivo_panel_hooks();
  // Without a hook, the panel counts as out of factory mode.
  return h.factory_mode ? h.factory_mode() : 0;
}

int panel_test_node_state() {
  const kivo_panel_hooks_t h = kivo_panel_hooks();
  return h.test_node_state ? h.test_node_state() : 0;
}

void event_mqtt_callback(const char* topic, const char* payload) {
  if (!topic || !payload) return;
  const bool is_key = strcmp(topic, "/key") == 0;
  const bool is_host = strcmp(topic, "/host") == 0;
  if (!is_key && !is_host) {
    LED_LOG("topic unpaired!\n\n");
    return;
  }
  // The payload is unpacked with the product random key. A failed unpack leaves plain empty, and
  // the checks below reject the event.
  kivo_cjson_ptr plain(local_mqtt_get_pack_str(payload, product_get_random_key().c_str(), 1));
  const cJSON* cols = plain ? cJSON_GetObjectItemCaseSensitive(plain.get(), "cols") : nullptr;
  const cJSON* dat = plain ? cJSON_GetObjectItemCaseSensitive(plain.get(), "dat") : nullptr;
  if (!cJSON_IsArray(cols) || !cJSON_IsArray(dat) || cJSON_GetArraySize(cols) < 1 || cJSON_GetArraySize(dat) < 1) {
    LED_LOG("%s event without cols and dat\n", topic);
    return;
  }
  const cJSON* col = cJSON_GetArrayItem(cols, 0);
  const cJSON* val = cJSON_GetArrayItem(dat, 0);
  // Only the first column and the first value of the package are used.
  if (!cJSON_IsString(col)) return;
  // Only text values select a state ("net" and the like are logged only).
  const std::string value = cJSON_IsString(val) ? val->valuestring : "";
  if (is_key)
    key_event(col->valuestring, value);
  else
    host_event(col->valuestring, value);
}

int server_leds() {
  const int rc = leds_init();
  pthread_t tid;
  // The subscriber starts even if leds_init failed. The call fails only when its thread cannot
  // start; otherwise it returns init's result.
  if (kivo_pthread_create_detach(&tid, nullptr, leds_server_sub, nullptr, "leds_server") != 0) return -1;
  return rc;
}

bool leds_subscription_wait() {
  std::unique_lock<std::mutex> lk(g_sub_lock);
  // The predicate also covers a subscription that completed before this call; on timeout, start-up
  // goes on without it.
  if (g_sub_cv.wait_for(lk, std::chrono::milliseconds(kSubscribeWaitMs), [] { return g_subscribed; })) return true;
  KIVO_LOGW("the LED's bus subscription is not in place yet, start-up goes on\n");
  return false;
}
