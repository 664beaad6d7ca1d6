// The fastcon service threads and timers. See fastcon_service.h.
#include "fastcon/fastcon_service.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include "fastcon/fastcon_at.h"
#include "fastcon/fastcon_bus.h"
#include "fastcon/fastcon_cmd.h"
#include "fastcon/fastcon_db.h"
#include "fastcon/fastcon_poll.h"
#include "fastcon/fastcon_publish.h"
#include "fastcon/fastcon_queue.h"
#include "fastcon/fastcon_state.h"
#include "fastcon/fastcon_sublist.h"
#include "fastcon/link/fastcon_debug.h"
#include "fastcon/link/fastcon_uart.h"
#include "model/identity/kivo_info.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log_level_file.h"
#include "runtime/kivo_timer.h"

namespace {

std::mutex g_svc_lock;
std::thread g_handle;
std::atomic<bool> g_stop{false};
// The wake-up count the handle thread has finished a pass for.
std::atomic<uint64_t> g_handled{0};

// The timer "fastcon_time" ticks every 100 ms only while something counts
// down on it: a running 100 ms soft timer, a sent scene id, a queued status.
// Otherwise it sleeps, from one second boundary, the whole seconds up to the
// next thing due on the 1 s count (a 1 s timer's expiry, the minute's motion
// step, the daily query's second) and counts them at once when it fires, so
// an idle radio does not wake the host every 100 ms, nor every second. Work
// that starts meanwhile (fastcon_time_wake) counts the seconds gone and
// brings the 100 ms ticks back. Guarded by g_time_lock.
std::mutex g_time_lock;
int g_timer_id = -1;
std::atomic<bool> g_time_fast{true};  // 100 ms ticks (else g_sleep_s seconds); changed under the lock
int g_sleep_s = 0;        // seconds the sleeping timer was set for
int g_ticks = 0;          // 100 ms ticks into the current second
int g_seconds = 0;        // seconds into the current minute
int64_t g_second_ms = 0;  // clock time of the last second boundary counted
thread_local bool t_in_tick = false;  // the tick itself starts 1 s timers

constexpr unsigned long kFastMs = 100;
constexpr int kDailyHours[] = {9, 22};

// The handle thread waits at most this long for a wake-up. Everything that
// gives it work wakes it (a queued message, an expired timer, a polling plan
// entered), so the bound is only a safety net and an idle radio does not
// wake it every second.
constexpr int64_t kIdleWaitMs = 60000;

void handle_loop() noexcept {
  (void)at_type_msg_add_queue();
  while (!g_stop.load()) {
    const uint64_t seen = fastcon_queue_generation();
    (void)fastcon_handle_step();
    g_handled.store(seen);
    if (g_stop.load()) break;
    fastcon_queue_wait(seen, kIdleWaitMs);
  }
}

void time_cb(void*) { fastcon_time_tick(); }

// Local time of the log clock (UTC + 8 h).
struct tm local_now() {
  const time_t t = kivo_clock_wall() + 8 * 3600;
  struct tm tmv {};
  gmtime_r(&t, &tmv);
  return tmv;
}

bool expired_clear(fastcon_timer_id_t id) {
  if (!fastcon_timer_expired(id)) return false;
  fastcon_timer_clear(id);
  return true;
}

}  // namespace

void fastcon_event_timeout_handle() {
  (void)expired_clear(FT_MSG_SEND);
  (void)expired_clear(FT_RETRY_SEND);
  (void)expired_clear(FT_CYCLE_QUERY);
  if (expired_clear(FT_SCENE_QUERY)) fastcon_whole_device_query(0);
  (void)expired_clear(FT_QUERY_WAIT);
  (void)expired_clear(FT_SCENE_SEND);
  (void)expired_clear(FT_SCENE_BIND_SEND);
  if (fastcon_timer_expired(FT_OFFLINE_QUERY)) {
    fastcon_offline_device_query();
    fastcon_timer_start(FT_OFFLINE_QUERY, 60);
  }
  if (expired_clear(FT_TIMING_QUERY)) fastcon_whole_device_query(0);
  if (expired_clear(FT_SAPP_NEW_DEVICE)) fastcon_state().sapp_new_device_add.store(0);
  // Ticks each second while lights wait for their status query; with the
  // table empty the timer stops, so an idle service is not woken for it.
  if (fastcon_timer_expired(FT_CTRL_QUERY)) {
    if (fastcon_pending_status_step()) fastcon_timer_start(FT_CTRL_QUERY, 1);
    else fastcon_timer_clear(FT_CTRL_QUERY);
  }
  // The flag timer keeps its expired state; only the panel scene id returns to 0.
  if (fastcon_timer_expired(FT_SCENE_STATUS_FLAG)) fastcon_state().scene_linkpad2_status.store(0);
  if (expired_clear(FT_LONGTIME_SEND)) fastcon_body_sensor_step();
}

bool fastcon_handle_step() {
  fastcon_event_timeout_handle();
  if (expired_clear(FT_SUBLIST_REFRESH)) {
    fastcon_refresh_sublist();
    fastcon_state().device_online_change.store(1);
    fastcon_online_change_check_send();
  }
  if (expired_clear(FT_SUBLIST_SINGLE_REFRESH)) fastcon_single_refresh_sublist();
  fastcon_status_query_cycle_check();
  const int fd = fastcon_uart_fd();
  return fastcon_msg_queue_check([fd](const fastcon_msg_t& m) { return fastcon_at_send(fd, m); });
}

bool fastcon_handle_idle() { return g_handled.load() == fastcon_queue_generation(); }

namespace {

// One second: the 1 s timers, the daily queries (only on the second counted
// last when several are counted at once), the minute's motion step.
bool second_tick(bool daily) {
  const bool fired = fastcon_timers_tick_1s();
  if (daily) {
    const struct tm now = local_now();
    for (int h : kDailyHours)
      if (now.tm_hour == h && now.tm_min == 0 && now.tm_sec == 0) fastcon_timer_start(FT_TIMING_QUERY, 1);
  }
  if (++g_seconds >= 60) {
    g_seconds = 0;
    fastcon_timer_start(FT_LONGTIME_SEND, 1);
  }
  return fired;
}

bool counts_down_at_100ms() {
  return fastcon_timers_100ms_running() || fastcon_sent_scene_any() || fastcon_status_list_count() > 0;
}

// Whole seconds from this boundary to the next thing due on the 1 s count.
int seconds_to_next_due() {
  int n = 60 - g_seconds;
  for (int id = FT_100MS_COUNT; id < FT_COUNT; ++id) {
    const uint16_t w = fastcon_timer_word(static_cast<fastcon_timer_id_t>(id));
    if ((w & FT_RUN) != 0 && (w & FT_FOV) == 0) n = std::min(n, static_cast<int>(w - FT_RUN));
  }
  const struct tm now = local_now();
  const int in_day = now.tm_hour * 3600 + now.tm_min * 60 + now.tm_sec;
  for (int h : kDailyHours) {
    const int to = (h * 3600 - in_day + 86400) % 86400;
    if (to > 0) n = std::min(n, to);
  }
  return std::max(n, 1);
}

// On a second boundary: 100 ms ticks while something counts at that pace,
// else sleep to the next thing due.
void plan_next_locked() {
  g_second_ms = kivo_clock_mono_ms();
  if (g_timer_id < 0) return;
  if (counts_down_at_100ms()) {
    if (!g_time_fast.load() && kivo_timer_change(g_timer_id, kFastMs) == 0) g_time_fast.store(true);
    return;
  }
  const int n = seconds_to_next_due();
  if ((g_time_fast.load() || n != g_sleep_s) && kivo_timer_change(g_timer_id, kFastMs * 10 * n) == 0) {
    g_time_fast.store(false);
    g_sleep_s = n;
  }
  // A countdown that began while this was decided saw the fast flag and did
  // not wake the timer: look once more now that the flag is down.
  if (!g_time_fast.load() && counts_down_at_100ms() && kivo_timer_change(g_timer_id, kFastMs) == 0)
    g_time_fast.store(true);
}

}  // namespace

void fastcon_time_tick() {
  std::lock_guard<std::mutex> g(g_time_lock);
  t_in_tick = true;
  bool fired = false;
  if (g_time_fast.load()) {
    fired = fastcon_timers_tick_100ms();
    fastcon_sent_scene_tick();
    (void)fastcon_status_list_publish_one();
    if (++g_ticks >= 10) g_ticks = 0;
    if (g_ticks == 0) fired = second_tick(true) || fired;
  } else {
    for (int i = 1; i <= g_sleep_s; ++i) fired = second_tick(i == g_sleep_s) || fired;
  }
  if (g_ticks == 0) plan_next_locked();
  t_in_tick = false;
  if (fired) fastcon_queue_notify();
}

void fastcon_time_wake() {
  if (g_time_fast.load() || t_in_tick) return;  // the common case, without the lock
  std::lock_guard<std::mutex> g(g_time_lock);
  if (g_time_fast.load() || g_timer_id < 0) return;
  // Count the whole seconds gone while sleeping, then 100 ms ticks again from
  // where this second stands.
  const int64_t gone_ms = std::max<int64_t>(0, kivo_clock_mono_ms() - g_second_ms);
  const int secs = static_cast<int>(std::min<int64_t>(gone_ms / 1000, g_sleep_s));
  bool fired = false;
  t_in_tick = true;
  for (int i = 1; i <= secs; ++i) fired = second_tick(i == g_sleep_s) || fired;
  t_in_tick = false;
  g_second_ms += static_cast<int64_t>(secs) * 1000;
  if (kivo_timer_change(g_timer_id, kFastMs) == 0) {
    const int64_t ticks = (gone_ms - static_cast<int64_t>(secs) * 1000) / static_cast<int64_t>(kFastMs);
    g_ticks = static_cast<int>(std::min<int64_t>(ticks, 9));
    g_time_fast.store(true);
  }
  if (fired) fastcon_queue_notify();
}

bool fastcon_time_fast() { return g_time_fast.load(); }

int fastcon_thread_main_init() {
  // With the radio up, the fastcon log mask follows its level file.
  if (fastcon_service_start(nullptr) == 0) (void)fastcon_log_thread_create();
  if (fastcon_bus_start() != 0) FASTCON_LOG(FA_DBG_ERROR, "[%s]fastcon_main create failed\n\r", "fastcon_thread_main_init");
  return 0;
}

int fastcon_service_start(const char* tty) {
  std::lock_guard<std::mutex> g(g_svc_lock);
  if (g_handle.joinable()) return -1;
  fastcon_log_mask_set(FA_DBG_DEFAULT);
  fastcon_state().set_macs(product_get_host_mac_str(), product_get_mac_str());
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]get host mac : %s\n\r", fastcon_state().host_mac().c_str());
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]get home mac : %s\n\r", fastcon_state().home_mac().c_str());
  (void)fastcon_db_create_all();
  fastcon_timers_reset();
  const int fd = uart_open(tty != nullptr ? tty : kivo_path(KIVO_PATH_TTY_FASTCON), 38400, 8, 1, 'N');
  if (fd < 0) {
    FASTCON_LOG(FA_DBG_ERROR, "[%s]open %s failed\n\r", "fastcon_main", kivo_path_board(KIVO_PATH_TTY_FASTCON));
    return -1;
  }
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]open /dev/ttyO2 success!\n\n\r");
  fastcon_uart_fd_set(fd);
  {
    std::lock_guard<std::mutex> t(g_time_lock);
    g_ticks = g_seconds = g_sleep_s = 0;
    g_time_fast.store(true);
    g_second_ms = kivo_clock_mono_ms();
    g_timer_id = kivo_timer_create("fastcon_time", time_cb, kFastMs, nullptr, 1);
  }
  g_stop.store(false);
  g_handle = std::thread(handle_loop);
  pthread_setname_np(g_handle.native_handle(), "fastcon_handle");
  (void)fastcon_reader_start(fd);
  return 0;
}

void fastcon_service_stop() {
  std::lock_guard<std::mutex> g(g_svc_lock);
  int id;
  {
    std::lock_guard<std::mutex> t(g_time_lock);
    id = g_timer_id;
    g_timer_id = -1;
    g_time_fast.store(true);
  }
  if (id >= 0) (void)kivo_timer_delete(&id);
  if (g_handle.joinable()) {
    g_stop.store(true);
    fastcon_queue_notify();
    g_handle.join();
  }
  fastcon_reader_stop();
  const int fd = fastcon_uart_fd();
  if (fd > 0) close(fd);
  fastcon_uart_fd_set(-1);
}
