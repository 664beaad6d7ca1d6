// The timer thread: a check every 20 s (and at once after a change) runs the
// due timers through the control router and announces runs and changes on the
// bus through the event loop. See kivo_timer_app.h for when a timer runs.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "model/registry/kivo_devlist.h"
#include "protocol/control/kivo_ctrl_route.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_events.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_thread.h"
#include "schedule/kivo_timer_app.h"
#include "schedule/kivo_timer_internal.h"

namespace {

// The pause between two checks; timer_app_wake ends a pause early, so a timer that was just added
// or changed is checked without waiting up to 20 s.
constexpr int64_t kCheckPeriodMs = 20000;
constexpr size_t kFastconChannelMacLen = 14;
constexpr size_t kMacLen = 12;

// The notifier in force (null: the event loop).
std::mutex g_notify_lock;
// Guarded by g_notify_lock. While it is empty, timer_app_notify hands notices to the event loop.
timer_app_notify_t g_notifier;

// A function-local static, so the control object is built on first use by whichever thread calls
// first.
timer_thread_ctl_t& ctl() {
  static timer_thread_ctl_t c;
  return c;
}

// What a check took out of the list to do after releasing its lock.
struct due_action_t {
  // The fields are copies, so the action can run after the list lock is released and the node may
  // change meanwhile.
  std::string mac;
  int32_t tid;
  std::string action;
};

// The "UpdateTiming" notice of a timer's current values.
std::string update_notice(const char* mac, const timer_node_s& n) {
  // The fields from timer_entry_json are detached and re-added in kOrder, so the notice has "t"
  // first and then the fields in that order; "action" moves over as its parsed object.
  kivo_cjson_ptr o(cJSON_CreateObject());
  cJSON_AddStringToObject(o.get(), "t", "UpdateTiming");
  kivo_cjson_ptr e(timer_entry_json(mac, n));
  static const char* const kOrder[] = {"mac", "timeid", "mday", "hour", "min", "enable", "action"};
  for (const char* name : kOrder)
    cJSON_AddItemToObject(o.get(), name, cJSON_DetachItemFromObjectCaseSensitive(e.get(), name));
  kivo_cjson_text text(cJSON_PrintUnformatted(o.get()));
  if (!text) kivo_progress_exit("malloc failed!!!");
  return text.get();
}

// Runs one action on its device: {"t":"cmd","opt","p","mac","sub","mid"} routed
// by the device's kind. 0 or -1.
int timer_node_operate(const char* mac, const std::string& action) {
  // The stored action is parsed again at run time. Text that does not parse is logged masked and
  // gives -1.
  kivo_cjson_ptr a(cJSON_Parse(action.c_str()));
  if (!a) {
    KIVO_LOGW("json_cmd is NULL,cmd:%s\n", kivo_mask_payload(action).c_str());
    return -1;
  }
  // The device must still be in the registry; if it is not, the action is dropped, although
  // timer_app_check has already moved the timer on.
  const auto dev = product_subdev_snapshot(mac);
  if (!dev) {
    KIVO_LOGW("[%s]haven't this device in devilist\n", mac);
    return -1;
  }
  std::string target = mac;
  // A 14-character fastcon MAC is cut to its first 12 characters for "mac" and "sub". Routing
  // below still uses the full `mac`.
  if (dev->rec.dev_type == DEV_TYPE_FASTCON && target.size() == kFastconChannelMacLen) target.resize(kMacLen);
  kivo_cjson_ptr cmd(cJSON_CreateObject());
  cJSON_AddStringToObject(cmd.get(), "t", "cmd");
  // Deep copies (recurse 1), so `cmd` owns its items and `a` is freed on its own.
  cJSON_AddItemToObject(cmd.get(), "opt",
                        cJSON_Duplicate(cJSON_GetObjectItemCaseSensitive(a.get(), "opt"), 1));
  cJSON_AddItemToObject(cmd.get(), "p", cJSON_Duplicate(cJSON_GetObjectItemCaseSensitive(a.get(), "p"), 1));
  cJSON_AddStringToObject(cmd.get(), "mac", target.c_str());
  cJSON_AddStringToObject(cmd.get(), "sub", target.c_str());
  cJSON_AddStringToObject(cmd.get(), "mid", dev->rec.mid);
  kivo_cjson_text text(cJSON_PrintUnformatted(cmd.get()));
  if (!text) kivo_progress_exit("malloc failed!!!");
  KIVO_LOGI("==================== timer ====================\n");
  KIVO_LOGI("operate command:%s\n", kivo_mask_payload(text.get()).c_str());
  KIVO_LOGI("===============================================\n");
  // The router's result is returned unchanged; timer_app_check counts only a 0 as routed.
  return kivo_ctrl_route_mac(mac, text.get());
}

// Checks once at start, then after each pause. When wait() reports a stop, finished() lets the
// stopping thread return.
void* timer_thread(void*) noexcept {
  KIVO_LOGI("timer list checks every %lld ms\n", static_cast<long long>(kCheckPeriodMs));
  do {
    (void)timer_app_check(&timer_app_list, kivo_clock_wall());
  } while (ctl().wait(kCheckPeriodMs));
  ctl().finished();
  return nullptr;
}

}  // namespace

// Any later notice goes to `fn`; an empty function sends notices to the event loop again.
void timer_app_set_notifier(timer_app_notify_t fn) {
  std::lock_guard<std::mutex> g(g_notify_lock);
  g_notifier = std::move(fn);
}

void timer_app_notify(int event, const std::string& text) {
  // The notifier is copied under the lock and called outside it, so a notifier that itself calls
  // timer_app_set_notifier does not deadlock.
  timer_app_notify_t fn;
  {
    std::lock_guard<std::mutex> g(g_notify_lock);
    fn = g_notifier;
  }
  if (fn) {
    fn(event, text);
    return;
  }
  // The event loop receives a heap copy. When posting fails, ownership stays here and the copy is
  // freed.
  char* ctx = strdup(text.c_str());
  if (!ctx) kivo_progress_exit("malloc failed!!!");
  if (kivo_event_loop_send(event, ctx) != 0) {
    free(ctx);
    KIVO_LOGW("timer event %d could not be posted\n", event);
  }
}

void timer_app_notify_list(timer_app_list_t* list) {
  timer_app_notify(KIVO_EVENT_TIMER_INFO, timer_app_list_text(list));
}

// Works in three phases: under the list lock it finds due timers and advances them; after the lock
// is released it routes their actions; then it sends the notices. Returns how many actions routed
// with 0.
int timer_app_check(timer_app_list_t* list, time_t now) {
  if (!list) return 0;
  std::vector<due_action_t> due;
  std::vector<std::string> notices;
  bool changed = false;
  {
    auto lock = timer_app_list_lock(list);
    // A zero last_check marks the first check. Example: a daily 09:45 timer checked at 10:00 next
    // runs tomorrow; if the clock goes back to 09:30, recomputing gives today 09:45.
    if (list->last_check != 0 && now < list->last_check) {
      KIVO_LOGW("the clock went back from %s to %s (UTC+8): next runs recomputed\n",
                timer_wall_text(list->last_check).c_str(), timer_wall_text(now).c_str());
      timer_for_each_locked(list, [now](dev_timer_s& d, timer_multi_node_s*, timer_node_s& n) {
        timer_reschedule(n, now, d.mac);
      });
    }
    list->last_check = now;
    timer_for_each_locked(list, [&](dev_timer_s& d, timer_multi_node_s*, timer_node_s& n) {
      if (!n.enable || now < n.date_active_next) return;
      changed = true;
      // A timer runs only within 60 s of its scheduled minute. With a next run of 08:00:00 and now
      // 08:01:10, it is rescheduled and not run. Both branches still publish the list.
      if (now >= n.date_active_next + 60) {
        timer_reschedule(n, now, d.mac);
        return;
      }
      due.push_back({d.mac, n.timer_id, n.cmd});
      timer_after_run(n, n.date_active_next);
      // timer_after_run disables a once-only timer; its UpdateTiming notice is built now, while
      // the lock still holds the node.
      if (!n.enable) {
        notices.push_back(update_notice(d.mac, n));
        KIVO_LOGI("%s timer %d ran once and is disabled\n", d.mac, n.timer_id);
      }
    });
  }
  int routed = 0;
  for (const due_action_t& a : due) {
    KIVO_LOGI("%s timer %d is due\n", a.mac.c_str(), a.tid);
    if (timer_node_operate(a.mac.c_str(), a.action) == 0) ++routed;
  }
  for (const std::string& n : notices) timer_app_notify(KIVO_EVENT_TIMER_BROADCAST, n);
  if (changed) timer_app_notify_list(list);
  return routed;
}

void timer_app_wake() { ctl().wake(); }

int server_timer_app() { return ctl().start("kivo_timer_app", timer_thread); }

void server_timer_app_stop() { ctl().stop(); }

// wake_ is cleared before the thread starts, so a wake left from an earlier run cannot cut the
// first pause short.
int timer_thread_ctl_t::start(const char* name, void* (*fn)(void*)) {
  {
    std::lock_guard<std::mutex> g(ctl_.lock);
    if (ctl_.alive) {
      KIVO_LOGW("%s thread is already running\n", name);
      return -1;
    }
    wake_ = false;
  }
  if (ctl_.start(fn, nullptr, name) != 0) {
    KIVO_LOGW("%s thread is fail!\n", name);
    return -1;
  }
  KIVO_LOGI("%s thread is success!\n", name);
  return 0;
}

// Returns on a timeout or on a wake. Clearing wake_ means one wake ends only one pause.
bool timer_thread_ctl_t::wait(int64_t ms) {
  std::unique_lock<std::mutex> l(ctl_.lock);
  (void)kivo_clock_wait_for(ctl_.cv, l, ms, [this] { return wake_ || ctl_.stopping; });
  wake_ = false;
  return !ctl_.stopping;
}

void timer_thread_ctl_t::wake() {
  std::lock_guard<std::mutex> g(ctl_.lock);
  wake_ = true;
  // notify_all reaches the waiter whichever wait it is in.
  ctl_.cv.notify_all();
}

void timer_thread_ctl_t::finished() {
  std::unique_lock<std::mutex> l(ctl_.lock);
  ctl_.leave(l);
}

void timer_thread_ctl_t::stop() { ctl_.stop(); }
