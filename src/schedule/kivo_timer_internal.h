// Helpers shared by the files of the user-timer service.
#pragma once

#include <cjson/cJSON.h>

#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <functional>
#include <mutex>
#include <string>

#include "runtime/kivo_thread.h"
#include "schedule/kivo_timer_app.h"

// Seconds UTC+8 wall time is ahead of the system clock.
inline constexpr time_t kTimerUtc8 = 28800;

// Calendar fields of `t` on UTC+8 wall time.
struct tm timer_wall_fields(time_t t);
// "YYYY-MM-DD hh:mm:ss" of `t` on UTC+8 wall time.
std::string timer_wall_text(time_t t);

// Sets the next run of `node` from `now`: its first scheduled minute at or
// after now's minute, other than the minute it last ran in. Logged.
void timer_schedule_from(timer_node_s& node, time_t now, const char* mac);

// Recomputes the next run of `node` from `now` (timer_schedule_from); an
// enabled timer whose scheduled minute ended before `now` is logged as missed.
void timer_reschedule(timer_node_s& node, time_t now, const char* mac);

// After a run in the scheduled minute `ran`: a repeating timer moves to its
// next day, a once-only timer is disabled.
void timer_after_run(timer_node_s& node, time_t ran);

// Calls `fn` for every timer (channel null for plain devices). Caller holds
// the list lock.
void timer_for_each_locked(timer_app_list_t* list,
                           const std::function<void(dev_timer_s&, timer_multi_node_s*, timer_node_s&)>& fn);
// Calls `fn` on timer `tid` of `mac` under the list lock. 0, or -1 when there
// is no such timer.
int timer_with_node(timer_app_list_t* list, const char* mac, char isMultiSwitch, const char* switchName,
                    int32_t tid, const std::function<void(timer_node_s&)>& fn);
// One entry {"mac","timeid","action","mday","hour","min","enable"}.
cJSON* timer_entry_json(const char* mac, const timer_node_s& n);
// The "Timedat" text, with an empty "list" when there are no timers.
std::string timer_app_list_text(timer_app_list_t* list);

// Start, wake-up, pacing and stop of one of the service's threads.
class timer_thread_ctl_t {
 public:
  // Starts `fn` as the detached thread `name` ("%s thread is success!" or
  // "%s thread is fail!"). 0, or -1 when it cannot start or already runs.
  int start(const char* name, void* (*fn)(void*));
  // Waits `ms` of clock time or until woken or stopped. False when stopped:
  // the thread then returns after calling finished().
  bool wait(int64_t ms);
  void wake();
  void finished();
  // Asks the thread to stop and waits until it finished (test support).
  void stop();

 private:
  kivo_thread_control ctl_;
  bool wake_ = false;  // guarded by ctl_.lock
};
