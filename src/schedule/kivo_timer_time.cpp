// Next runs of user timers on UTC+8 wall time. See kivo_timer_app.h.
#include <cstdio>

#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "schedule/kivo_timer_app.h"
#include "schedule/kivo_timer_internal.h"

namespace {

constexpr int64_t kDay = 86400;

// Rounds the quotient toward negative infinity, where C++ division truncates toward zero. For
// example, floor_div(-1, 60) is 0 - 1 = -1, because the remainder is nonzero and the signs differ.
// Without this, wall times before the epoch would land in the wrong minute or day.
int64_t floor_div(int64_t a, int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

}  // namespace

// Adding kTimerUtc8 before gmtime_r makes the UTC fields read as UTC+8 wall time, whatever the
// process time zone is.
struct tm timer_wall_fields(time_t t) {
  const time_t wall = t + kTimerUtc8;
  struct tm f {};
  gmtime_r(&wall, &f);
  return f;
}

std::string timer_wall_text(time_t t) {
  const struct tm f = timer_wall_fields(t);
  char buf[80];  // room for any int fields
  snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour,
           f.tm_min, f.tm_sec);
  return buf;
}

// Works in UTC+8 seconds. It tries the configured hour:minute on today and the next seven days,
// and returns the first one not before the start of the current minute whose weekday is allowed.
// For example, at wall 10:30:45 a 10:30 timer gets today's 10:30, since minute is 10:30:00. Eight
// days cover a weekly timer whose time today has already passed.
time_t timer_next_run(const kivo_date_t& date, time_t from) {
  const int64_t wall = static_cast<int64_t>(from) + kTimerUtc8;
  const int64_t minute = floor_div(wall, 60) * 60;  // the current minute is not past
  const int64_t day = floor_div(wall, kDay);
  const int64_t at = static_cast<int64_t>(date.hour) * 3600 + static_cast<int64_t>(date.min) * 60;
  for (int64_t offset = 0; offset <= 7; ++offset) {
    const int64_t candidate = (day + offset) * kDay + at;
    if (candidate < minute) continue;
    // Day 0 gives (0 + 4) % 7 = 4, so bit 0 of pday is Sunday. The added 7 keeps days before the
    // epoch non-negative.
    const int64_t weekday = (((day + offset) + 4) % 7 + 7) % 7;  // 1970-01-01 was a Thursday
    if (date.pday != SINGLE && !(date.pday & (1 << weekday))) continue;
    return static_cast<time_t>(candidate - kTimerUtc8);
  }
  return static_cast<time_t>((day + 7) * kDay + at - kTimerUtc8);  // an empty day set (not created)
}

void timer_schedule_from(timer_node_s& node, time_t now, const char* mac) {
  time_t next = timer_next_run(node.date_config, now);
  // If the computed run equals the last run recorded in date_actived, that minute has already
  // fired, so the search restarts one minute later.
  if (node.date_actived != 0 && next == node.date_actived) next = timer_next_run(node.date_config, next + 60);
  node.date_active_next = next;
  const struct tm f = timer_wall_fields(next);
  KIVO_LOGI("%s timer %d will execute at %4d-%2d-%2d %2d:%2d:%2d,Weenk %d\n", mac, node.timer_id,
            f.tm_year + 1900, f.tm_mon + 1, f.tm_mday, f.tm_hour, f.tm_min, f.tm_sec, f.tm_wday);
}

void timer_reschedule(timer_node_s& node, time_t now, const char* mac) {
  // Warns only for an enabled timer whose planned run lies a full minute or more behind now, as
  // after a forward clock jump. It then reschedules either way.
  if (node.enable && node.date_active_next + 60 <= now)
    KIVO_LOGW("%s timer %d missed its run at %s (UTC+8): the clock is now %s\n", mac, node.timer_id,
              timer_wall_text(node.date_active_next).c_str(), timer_wall_text(now).c_str());
  timer_schedule_from(node, now, mac);
}

int timer_execute_time_set(timer_app_list_t* list, const char* mac, char isMultiSwitch, const char* switchName,
                           int32_t tid) {
  // The wall clock is read once, before timer_with_node runs the callback.
  const time_t now = kivo_clock_wall();
  return timer_with_node(list, mac, isMultiSwitch, switchName, tid,
                         [&](timer_node_s& n) { timer_schedule_from(n, now, mac); });
}

// A SINGLE timer is disabled after running. A repeating one searches from ran + 60, so the minute
// it just ran in is never chosen again.
void timer_after_run(timer_node_s& node, time_t ran) {
  node.date_actived = ran;
  if (node.date_config.pday == SINGLE)
    node.enable = 0;
  else
    node.date_active_next = timer_next_run(node.date_config, ran + 60);
}

int timer_executed_time_update(timer_app_list_t* list, const char* mac, char isMultiSwitch,
                               const char* switchName, int32_t tid, time_t ran) {
  return timer_with_node(list, mac, isMultiSwitch, switchName, tid,
                         [ran](timer_node_s& n) { timer_after_run(n, ran); });
}

void timer_execute_time_refresh_all(timer_app_list_t* list) {
  if (!list) return;
  const time_t now = kivo_clock_wall();
  {
    auto lock = timer_app_list_lock(list);
    KIVO_LOGI("the clock is now %s (UTC+8): every timer's next run is recomputed\n", timer_wall_text(now).c_str());
    // Every node is rescheduled under the list lock against the same `now`. last_check is set
    // before the lock drops, and the timer app is woken only after the lock is released.
    timer_for_each_locked(list, [now](dev_timer_s& d, timer_multi_node_s*, timer_node_s& n) {
      timer_reschedule(n, now, d.mac);
    });
    list->last_check = now;
  }
  timer_app_wake();
}
