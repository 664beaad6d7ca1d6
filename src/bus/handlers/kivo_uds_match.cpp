// Pairing: the 30-minute time-out of a pairing started by the key, the
// pairing state on "/host", pairing suspended across a backup restore, and
// the delayed online/status checks of field-bus devices after linking.
//
// Timer callbacks run on the timer tick; they only post to the event loop,
// whose thread runs the handlers below.
#include <atomic>
#include <mutex>

#include "ble/kivo_bt_data.h"
#include "bus/handlers/kivo_uds_handle.h"
#include "protocol/miniapp/kivo_miniapp_push.h"
#include "bus/kivo_uds_publish.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devtypes.h"
#include "runtime/kivo_event_loop.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_timer.h"

namespace {

// Held only while the three ids are read or changed. The two type values are atomics instead,
// because the handlers posted by the timers read them without this lock.
std::mutex g_lock;  // guards the timer ids below
// -1 means no timer. After a one-shot fires, a non-negative id may be stale, so
// kivo_timer_get_state is checked before it is reused.
int g_matching_timer = -1;
int g_online_timer = -1;
int g_status_timer = -1;
// The type given by the latest delay request. A second request before the timer fires overwrites
// it, so only the last type is checked.
std::atomic<int> g_online_type{0};
std::atomic<int> g_status_type{0};

// Timer callbacks only post, so the handlers run on the event-loop thread. If the post fails, that
// check is lost with only a warning.
void post(int32_t event) {
  if (kivo_event_loop_send(event, nullptr) != 0) KIVO_LOGW("event %d could not be posted\n", event);
}

void matching_timeout_timer_cb(void*) { post(KIVO_BUS_EVENT_MATCHING_TIMEOUT); }
void online_check_cb(void*) { post(KIVO_BUS_EVENT_ONLINE_SYNC_AGAIN); }
void status_check_cb(void*) { post(KIVO_BUS_EVENT_STATUS_SYNC_AGAIN); }

// Creates the one-shot timer `*id` or restarts it with a new period.
int arm(int* id, const char* name, kivo_timer_cb_t cb, unsigned int ms) {
  // A live timer is only rescheduled, so repeated requests push the deadline back instead of
  // stacking timers. The result is kivo_timer_change's own.
  if (*id >= 0 && kivo_timer_get_state(*id) >= 0) return kivo_timer_change(*id, ms);
  const int t = kivo_timer_create(name, cb, ms, nullptr, 0);
  if (t < 0) {
    KIVO_LOGW("timer %s could not be created: %d\n", name, t);
    return -1;
  }
  *id = t;
  return 0;
}

}  // namespace

void matching_timeout_timer_create() {
  std::lock_guard<std::mutex> g(g_lock);
  KIVO_LOGI("matching_timeout_timer is %d \n\n", g_matching_timer);
  // Starting pairing again while the timer is alive restarts the full 1800000 ms (30 minute)
  // window instead of creating a second timer.
  if (g_matching_timer >= 0 && kivo_timer_get_state(g_matching_timer) >= 0) {
    KIVO_LOGI("matching_timeout_timer  is alive\n\n");
    (void)kivo_timer_change(g_matching_timer, 1800000);
    return;
  }
  (void)arm(&g_matching_timer, "matching_timeout", matching_timeout_timer_cb, 1800000);
  KIVO_LOGI("create matching_timeout_timer is %d\n\n", g_matching_timer);
}

void matching_timeout_timer_delete() {
  std::lock_guard<std::mutex> g(g_lock);
  // The id is set to -1 whatever kivo_timer_delete did, so a later create starts a fresh timer.
  if (g_matching_timer >= 0) (void)kivo_timer_delete(&g_matching_timer);
  g_matching_timer = -1;
}

int matching_timeout_timer_id() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_matching_timer;
}

int evn_host_match_status_sync() {
  // Any non-zero match status, including 3, 4 and 5, is published as "matched".
  return event_host_publish("matching", product_get_match_status() ? "matched" : "unmatch", 0);
}

int matching_timeout_handler() {
  // Status 3 falls back to 0 and every other value to 1; for example 3 becomes 0 and 2 becomes 1.
  product_set_match_status(product_get_match_status() == 3 ? 0 : 1);
  kivo_bt_status_set(BT_TOIDLE);
  (void)event_host_publish("matching", "fail", -1);
  (void)evn_host_match_status_sync();
  matching_timeout_timer_delete();
  // If activation is still at 2 when pairing times out, it is reset to 0 and reported to the mini
  // app as failed (0).
  if (product_get_activation() == 2) {
    (void)product_set_activation(0, 1);
    miniApp_activation_res_push(0);
  }
  return 0;
}

// A non-zero enter suspends pairing: status 3 becomes 4 and status 2 becomes 5. Leaving maps 4
// back to 0 and 5 to 1, so a 3 ends at 0 and a 2 ends at 1. Any other status is left untouched in
// both directions.
void match_change_by_backup_restore(int enter) {
  const uint8_t s = product_get_match_status();
  if (enter) {
    if (s != 3 && s != 2) return;
    product_set_match_status(s == 3 ? 4 : 5);
    (void)event_host_publish("matching", "fail", -1);
  } else {
    if (s != 4 && s != 5) return;
    product_set_match_status(s == 4 ? 0 : 1);
    (void)event_type_1_publish("/key", "key", "matching", 0, nullptr);
  }
}

int sub_dev_online_sync_delay(unsigned int ms, int type) {
  std::lock_guard<std::mutex> g(g_lock);
  // The type is stored before the timer is armed, under the same lock, so the posted handler reads
  // the type of this call or of a later one.
  g_online_type.store(type);
  return arm(&g_online_timer, "t_dev_online_check", online_check_cb, ms);
}

int sub_dev_status_sync_delay(unsigned int ms, int type) {
  std::lock_guard<std::mutex> g(g_lock);
  g_status_type.store(type);
  return arm(&g_status_timer, "t_dev_status_check", status_check_cb, ms);
}

int sub_dev_online_sync_again(void*) {
  const int type = g_online_type.load();
  (void)uds_subdev_status_check_publish(type, "online", "0");
  // After the online check is published for the stored type, a status check of the same type
  // follows 5000 ms later.
  return sub_dev_status_sync_delay(5000, type);
}

int sub_dev_status_sync_again(void*) {
  const int type = g_status_type.load();
  // The combined CAN/485 group fans out into two status checks. The CAN result is dropped and the
  // 485 result is returned.
  if (type == DEV_TYPE_GROUP_CAN_485) {
    (void)uds_subdev_status_check_publish(DEV_TYPE_CAN, "status", "0");
    return uds_subdev_status_check_publish(DEV_TYPE_485, "status", "0");
  }
  // Types above DEV_TYPE_MJGATEWAY get no status check and count as success (0).
  if (type > DEV_TYPE_MJGATEWAY) return 0;
  return uds_subdev_status_check_publish(type, "status", "0");
}
