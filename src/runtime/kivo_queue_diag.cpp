// Diagnostics of failed queue receives. See kivo_queue_diag.h.
#include "runtime/kivo_queue_diag.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "runtime/kivo_file_tools.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_shell.h"
#include "runtime/kivo_sysenv.h"

namespace {

// Each error number reaches the top, ipcs and error logs at most once per this span; the warning
// lines are logged on every failure.
constexpr int64_t kRecordIntervalMs = 60000;
constexpr int64_t kRetryPauseMs = 1000;
constexpr int kListingTimeoutMs = 10000;

struct DiagState {
  std::mutex lock;
  std::condition_variable wake;
  uint64_t epoch = 0;                   // bumped to end every pause
  std::map<int, int64_t> last_recorded; // error number -> clock ms
};

DiagState& diag() {
  static DiagState d;
  return d;
}

// True when `err` was not recorded during the last minute; marks it recorded.
bool claim_record(int err) {
  DiagState& d = diag();
  std::lock_guard<std::mutex> g(d.lock);
  const int64_t now = kivo_clock_mono_ms();
  auto it = d.last_recorded.find(err);
  // Example: a cause recorded at 10000 ms is skipped at 69999 (gap 59999) and recorded again at
  // 70000, which restamps it; a cause never seen is always recorded.
  if (it != d.last_recorded.end() && now - it->second < kRecordIntervalMs) return false;
  d.last_recorded[err] = now;
  return true;
}

void append_listing(const char* listing, kivo_path_id_t log) {
  char cmd[512];
  // Each listing goes after a date line in the same log; the command results are ignored.
  snprintf(cmd, sizeof cmd, "date >> %s", kivo_path(log));
  (void)kivo_system(cmd, kListingTimeoutMs);
  snprintf(cmd, sizeof cmd, "%s >> %s", listing, kivo_path(log));
  (void)kivo_system(cmd, kListingTimeoutMs);
}

// Waits until `resume_at` on the clock (or an interruption).
void pause_until(int64_t resume_at) {
  DiagState& d = diag();
  std::unique_lock<std::mutex> l(d.lock);
  // The epoch is read under the lock, so an interrupt that bumps it at any point after this ends
  // the wait; a resume time already past returns at once.
  const uint64_t epoch = d.epoch;
  const int64_t left = resume_at - kivo_clock_mono_ms();
  if (left > 0) (void)kivo_clock_wait_for(d.wake, l, left, [&d, epoch] { return d.epoch != epoch; });
}

}  // namespace

void kivo_queue_recv_failed(int id, int err, bool blocking) {
  // The pause counts from the failure, not from the end of the records.
  const int64_t resume_at = kivo_clock_mono_ms() + kRetryPauseMs;
  const bool record = claim_record(err);
  if (record) {
    std::error_code ec;
    std::filesystem::create_directories(kivo_path(KIVO_PATH_LOGS_DIR), ec);
    append_listing("top -b -n 1", KIVO_PATH_TOP_LOG);
    append_listing("ipcs -q", KIVO_PATH_IPCS_LOG);
  }
  char text[128];
  // The GNU strerror_r returns the text, which may point at a static string rather than into
  // `text`.
  const char* reason = strerror_r(err, text, sizeof text);
  KIVO_LOGW("id %d queue recv is fail!\n", id);
  KIVO_LOGW("Error type: %s , code:%d\n\n", reason, err);
  if (record) {
    char line[256];
    int n = snprintf(line, sizeof line, "Error type: %s , code:%d", reason, err);
    // The line is written only when snprintf reports a positive size; strnlen measures it within
    // the buffer, so a cut line is still written.
    if (n > 0) (void)kivo_record_log(kivo_path(KIVO_PATH_ERROR_LOG), line, strnlen(line, sizeof line));
    kivo_system_env_save();
  }
  if (blocking) {
    KIVO_LOGW("kivo_queue_recv failed,maybe the queue is error.\n");
    pause_until(resume_at);
  }
}

void kivo_queue_diag_interrupt() {
  DiagState& d = diag();
  {
    std::lock_guard<std::mutex> g(d.lock);
    // Every waiter in pause_until compares against the epoch it saw, so one bump ends all pauses
    // in progress.
    d.epoch++;
  }
  d.wake.notify_all();
}

void kivo_queue_diag_reset() {
  DiagState& d = diag();
  {
    std::lock_guard<std::mutex> g(d.lock);
    d.last_recorded.clear();
    d.epoch++;
  }
  d.wake.notify_all();
}
