// The host's run-time counter and the cloud backup window: minutes are
// counted until the clock is calibrated; then the start time is known, and
// the backup time of day follows from it (the day after the start's weekday,
// the start's hour modulo 6, the start's minute), so that hosts started at
// different times back up at different times.
#include <time.h>

#include <atomic>
#include <mutex>

#include "bus/kivo_uds_publish.h"
#include "model/identity/kivo_info.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_thread.h"
#include "update/kivo_backup.h"
#include "update/kivo_backup_internal.h"

namespace {

constexpr int64_t kMinuteMs = 60000;
constexpr time_t kUtc8 = 8 * 3600;
constexpr time_t kDay = 24 * 3600;

std::atomic<int> g_minutes{0};           // counted before the calibration
std::atomic<int64_t> g_start{0};         // wall start time once calibrated
std::mutex g_lock;
int g_backup_wday = 0, g_backup_hour = 0, g_backup_min = 0;  // guarded
std::atomic<int64_t> g_last_cloud_time{0};

struct tm utc8(time_t t) {
  struct tm tm{};
  const time_t shifted = t + kUtc8;
  gmtime_r(&shifted, &tm);
  return tm;
}

void* run_time_thread(void*) {
  while (product_get_time_calibration() != 2) {
    kivo_clock_sleep_ms(kMinuteMs);
    ++g_minutes;
  }
  kivo_backup_run_time_calibrated(kivo_clock_wall());
  return nullptr;
}

}  // namespace

void kivo_backup_run_time_calibrated(time_t now) {
  const time_t start = now - static_cast<time_t>(g_minutes.load()) * 60;
  g_start.store(start);
  const struct tm s = utc8(start);
  KIVO_LOGI("host real start time is week%d- hour%d-minutes%d\n", s.tm_wday, s.tm_hour, s.tm_min);
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_backup_wday = (s.tm_wday + 1) % 7;
    g_backup_hour = s.tm_hour % 6;
    g_backup_min = s.tm_min;
    KIVO_LOGI("host real upload time is week: %d,hour: %d,min:%d\n", g_backup_wday, g_backup_hour, g_backup_min);
  }
  refresh_cloud_backup_time(start, 0, 1, 0, 1);
}

int record_host_run_time_pthread() {
  pthread_t t;
  return kivo_pthread_create_detach(&t, nullptr, run_time_thread, nullptr, "record_host_run_time_pthread") == 0 ? 0
                                                                                                               : -1;
}

int kivo_backup_counted_minutes() { return g_minutes.load(); }

time_t kivo_backup_last_cloud_time() { return static_cast<time_t>(g_last_cloud_time.load()); }

void refresh_cloud_backup_time(time_t current_time, int isCycleRefresh, int refreshCloudTimeFlag,
                               int onlyRefreshBackupTime, int retain) {
  time_t window = current_time;
  if (onlyRefreshBackupTime != 1) {
    struct tm tm = utc8(current_time + (isCycleRefresh ? 7 : 1) * kDay);
    {
      std::lock_guard<std::mutex> g(g_lock);
      tm.tm_hour = g_backup_hour;
      tm.tm_min = g_backup_min;
    }
    tm.tm_sec = 30;
    window = timegm(&tm) - kUtc8;
  }
  const struct tm w = utc8(window);
  char text[128];
  snprintf(text, sizeof text, "%d年%d月%d日%d时-%d时", w.tm_year + 1900, w.tm_mon + 1, w.tm_mday, w.tm_hour,
           w.tm_hour + 1);
  (void)product_set_cloud_backup_timer(text);
  if (retain) (void)publish_cbackup_restart_event();
  if (refreshCloudTimeFlag) g_last_cloud_time.store(window);
  backup_host_status(product_get_restore_download(), 0);
  KIVO_LOGI("current cloud time is %ld\n", static_cast<long>(window));
}
