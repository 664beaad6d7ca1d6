// The scheduled host restart configured by the app: when the UTC+8 wall time
// reaches the stored month, day, hour and minute, the next restart is stored
// (now + the interval in days) and published, a running backup is waited for
// and the board reboots through the command runner.
//
// The restart is armed only from a valid time: the clock calibrated (an
// uncalibrated board may be decades off and would restart at a wrong date
// and store a wrong next time), the stored date a real one and the interval
// at least a day (a shorter one would restart at the same time every year).
#include <mutex>

#include "bus/kivo_uds_publish.h"
#include "model/identity/kivo_info.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_system.h"
#include "schedule/kivo_timer_app.h"
#include "schedule/kivo_timer_internal.h"

namespace {

constexpr int64_t kIdleMs = 5000;         // switch off or no run time yet
constexpr int64_t kCheckMs = 30000;       // waiting for the restart minute
constexpr int64_t kBackupWaitMs = 30000;  // a backup is running
constexpr int32_t kIntervalMaxDays = 3650;

struct restart_state_t {
  std::mutex lock;
  timer_app_restart_hooks_t hooks;
  int64_t started_ms = 0;
  bool invalid_logged = false;
};
restart_state_t& rs() {
  static restart_state_t s;
  return s;
}
timer_thread_ctl_t& ctl() {
  static timer_thread_ctl_t c;
  return c;
}

timer_app_restart_hooks_t hooks() {
  std::lock_guard<std::mutex> g(rs().lock);
  return rs().hooks;
}

int run_minutes() {
  auto h = hooks();
  if (h.run_minutes) return h.run_minutes();
  int64_t started;
  {
    std::lock_guard<std::mutex> g(rs().lock);
    started = rs().started_ms;
  }
  return static_cast<int>((kivo_clock_mono_ms() - started) / 60000);
}

int backup_status() {
  auto h = hooks();
  return h.backup_status ? h.backup_status() : 0;
}

bool settings_valid(int month, int day, int hour, int minute, int32_t interval) {
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month >= 1 && month <= 12 && day >= 1 && day <= kDays[month - 1] && hour >= 0 && hour <= 23 &&
         minute >= 0 && minute <= 59 && interval >= 1 && interval <= kIntervalMaxDays;
}

// Idle 5 s while the switch is off or the host has not run a minute, else
// look once every 30 s (so the restart minute always holds a look).
int64_t restart_step() {
  if (product_get_restart_sw() != 1 || run_minutes() <= 0) return kIdleMs;
  const time_t now = kivo_clock_wall();
  if (timer_app_restart_due(now) == 1) timer_app_restart_run(now);
  return kCheckMs;
}

void* restart_thread(void*) noexcept {
  while (ctl().wait(restart_step())) {
  }
  ctl().finished();
  return nullptr;
}

}  // namespace

void timer_app_restart_set_hooks(const timer_app_restart_hooks_t& h) {
  std::lock_guard<std::mutex> g(rs().lock);
  rs().hooks = h;
}

int timer_app_restart_due(time_t now) {
  if (product_get_restart_sw() != 1) return -1;
  const int month = product_get_restart_time_info("month"), day = product_get_restart_time_info("day"),
            hour = product_get_restart_time_info("hour"), minute = product_get_restart_time_info("minutes");
  const int32_t interval = product_get_restart_interval();
  const bool calibrated = product_get_time_calibration() == 2;
  const bool valid = settings_valid(month, day, hour, minute, interval);
  {
    std::lock_guard<std::mutex> g(rs().lock);
    if (calibrated && valid) {
      rs().invalid_logged = false;
    } else if (!rs().invalid_logged) {
      rs().invalid_logged = true;
      if (!calibrated)
        KIVO_LOGW("the clock is not calibrated: the scheduled restart waits\n");
      else
        KIVO_LOGW("scheduled restart %d-%d %d:%d every %d days is not valid: not armed\n", month, day, hour, minute,
                  interval);
    }
  }
  if (!calibrated || !valid) return -1;
  const struct tm f = timer_wall_fields(now);
  return f.tm_mon + 1 == month && f.tm_mday == day && f.tm_hour == hour && f.tm_min == minute ? 1 : 0;
}

void timer_app_restart_run(time_t now) {
  KIVO_LOGI("host ready to restart and refresh next restart time .......\n");
  const time_t next = now + static_cast<time_t>(product_get_restart_interval()) * 86400;
  const struct tm f = timer_wall_fields(next);
  (void)product_set_restart_time("month", f.tm_mon + 1);
  (void)product_set_restart_time("day", f.tm_mday);
  (void)product_set_restart_time("hour", f.tm_hour);
  (void)product_set_restart_time("minutes", f.tm_min);
  KIVO_LOGI("next restart at %s (UTC+8)\n", timer_wall_text(next).c_str());
  (void)publish_cbackup_restart_event();
  while (backup_status() == 2) {
    KIVO_LOGI("a backup is running: the restart waits\n");
    kivo_clock_sleep_ms(kBackupWaitMs);
  }
  kivo_reboot();
}

int server_timer_app_restart() {
  {
    std::lock_guard<std::mutex> g(rs().lock);
    rs().started_ms = kivo_clock_mono_ms();
  }
  return ctl().start("timer_app_restart", restart_thread);
}

void server_timer_app_restart_stop() { ctl().stop(); }
