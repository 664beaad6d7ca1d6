// The 50-slot timer table and its tick thread. See kivo_timer.h.
//
// Every slot field is read and written under one table lock; the lock is never
// held while a callback runs, so callbacks may use the timer API freely.
#include "runtime/kivo_timer.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_thread.h"

namespace {

struct kivo_timer_info_t {
  char name[KIVO_TIMER_NAME_LEN];
  unsigned long fov;     // ticks left until the timer fires
  unsigned long period;  // reload value in ticks
  uint8_t flag;          // 1 = repeating
  kivo_timer_state_t state;
  kivo_timer_cb_t cb;
  void* ctx;
};

struct kivo_timer_list_t {
  uint8_t num;
  kivo_timer_info_t list[KIVO_TIMER_MAX];
};

std::mutex g_table_lock;
kivo_timer_list_t timer_list{};  // guarded by g_table_lock
int g_tick_count = 0;            // guarded by g_table_lock
// While the tick thread runs: the clock time of the last tick it applied.
// The thread sleeps until the next timer is due instead of waking every tick,
// so ticks that passed since the anchor are applied when it wakes; a timer
// set meanwhile is credited with them so it still counts from its own start.
bool g_anchored = false;     // guarded by g_table_lock
int64_t g_anchor_ms = 0;     // guarded by g_table_lock
bool g_anchor_fake = false;  // the anchor's clock; guarded by g_table_lock

// The tick thread's control block.
struct TickThread : kivo_thread_control {
  bool changed = false;  // a timer was set: the next due tick may be sooner (guarded by lock)
};

TickThread& tick_thread() {
  static TickThread t;
  return t;
}

// True for an id of a slot in use. Called with the table lock held.
bool slot_in_use(int id) { return id >= 0 && id < KIVO_TIMER_MAX && timer_list.list[id].state != TIMER_NULL; }

// msperiod in whole ticks (0 when under one tick).
unsigned long period_ticks(unsigned long msperiod) { return msperiod / KIVO_TIMER_TICK_MS; }

// Counts `k` ticks down on slot `i`; returns the callback to run when it fired.
bool count_down(int i, unsigned long k, kivo_timer_cb_t* cb, void** ctx) {
  std::lock_guard<std::mutex> g(g_table_lock);
  kivo_timer_info_t& s = timer_list.list[i];
  if (s.state != TIMER_START) return false;
  s.fov = s.fov > k ? s.fov - k : 0;
  if (s.fov != 0) return false;
  if (s.flag == 1)
    s.fov = s.period;
  else
    s.state = TIMER_STOP;
  *cb = s.cb;
  *ctx = s.ctx;
  return true;
}

// Reads both the mode and the time so a clock switched between the two reads
// is never mistaken for a jump of time.
bool read_clock(bool* fake, int64_t* now) {
  bool before = kivo_clock_is_fake();
  *now = kivo_clock_mono_ms();
  *fake = kivo_clock_is_fake();
  return before == *fake;
}

constexpr int kTockTicks = 51;  // the tick-tock line comes every 51st tick
// The tick thread looks at least this often (so a switch of clock is seen).
constexpr unsigned long kLookTicks = 10;

// Ticks from now until a running timer fires, at most kLookTicks; at least 1.
// The tick-tock line does not wake the thread by itself: it is logged at the
// look that counts its 51st tick. Called with the table lock held.
unsigned long ticks_to_next_event() {
  unsigned long k = kLookTicks;
  for (const auto& s : timer_list.list)
    if (s.state == TIMER_START && s.fov < k) k = s.fov;
  return k > 0 ? k : 1;
}

// Ticks that passed since the anchor and are not applied yet. Called with the
// table lock held.
unsigned long pending_ticks(int64_t now) {
  // A clock switched since the anchor was taken (tests) is not comparable
  // with it; the tick thread re-anchors as soon as it sees the switch.
  if (!g_anchored || now < g_anchor_ms || kivo_clock_is_fake() != g_anchor_fake) return 0;
  const int64_t n = (now - g_anchor_ms) / static_cast<int64_t>(KIVO_TIMER_TICK_MS);
  return n < (1 << 20) ? static_cast<unsigned long>(n) : 0;
}

// A slot's count-down for `ticks` from now. Called with the table lock held.
unsigned long fov_from_now(unsigned long ticks) { return ticks + pending_ticks(kivo_clock_mono_ms()); }

void notify_tick_thread() {
  TickThread& t = tick_thread();
  {
    std::lock_guard<std::mutex> g(t.lock);
    t.changed = true;
  }
  t.cv.notify_all();
}

// `k` ticks at once (k never passes a due timer): every running timer counts
// down, those reaching zero fire in slot order outside the table lock.
void run_ticks(unsigned long k) {
  bool tock = false;
  {
    std::lock_guard<std::mutex> g(g_table_lock);
    g_tick_count += static_cast<int>(k);
    if (g_tick_count >= kTockTicks) {
      g_tick_count -= kTockTicks;
      tock = true;
    }
  }
  if (tock) KIVO_LOGI("this's tick tock at 5 seconds\n");
  for (int i = 0; i < KIVO_TIMER_MAX; i++) {
    kivo_timer_cb_t cb = nullptr;
    void* ctx = nullptr;
    if (count_down(i, k, &cb, &ctx)) cb(ctx);
  }
}

// Applies the ticks that passed up to `now`, stepping from one due timer to
// the next so a repeating timer fires once per period even when the thread
// fell behind. Called with the tick thread's lock held (released around the
// callbacks).
void catch_up(std::unique_lock<std::mutex>& l, int64_t now) {
  for (;;) {
    unsigned long k = 0;
    {
      std::lock_guard<std::mutex> g(g_table_lock);
      const unsigned long due = pending_ticks(now);
      if (due == 0) return;
      k = std::min(due, ticks_to_next_event());
      g_anchor_ms += static_cast<int64_t>(k * KIVO_TIMER_TICK_MS);
    }
    l.unlock();
    run_ticks(k);
    l.lock();
  }
}

void* timer_tick_task(void*) noexcept {
  TickThread& t = tick_thread();
  std::unique_lock<std::mutex> l(t.lock);
  const int64_t tick = static_cast<int64_t>(KIVO_TIMER_TICK_MS);
  while (!t.stopping) {
    bool fake = false;
    int64_t now = 0;
    if (!read_clock(&fake, &now)) continue;
    int64_t deadline = 0;
    {
      std::lock_guard<std::mutex> g(g_table_lock);
      if (fake != g_anchor_fake || now < g_anchor_ms - tick) {
        // The clock was replaced (a test switched it): count from now on.
        g_anchor_ms = now;
        g_anchor_fake = fake;
      }
    }
    catch_up(l, now);
    if (t.stopping) break;
    {
      // At most a second between looks, so a switch of clock (tests) is seen.
      std::lock_guard<std::mutex> g(g_table_lock);
      deadline = g_anchor_ms + static_cast<int64_t>(ticks_to_next_event()) * tick;
    }
    t.changed = false;
    if (now < deadline)
      (void)kivo_clock_wait_for(t.cv, l, deadline - now, [&t] { return t.stopping || t.changed; });
  }
  {
    std::lock_guard<std::mutex> g(g_table_lock);
    g_anchored = false;
  }
  t.leave(l);
  return nullptr;
}

}  // namespace

int kivo_timer_init() {
  TickThread& t = tick_thread();
  {
    std::lock_guard<std::mutex> g(t.lock);
    if (t.alive) {
      KIVO_LOGW("timer tick is already running\n");
      return -1;
    }
    t.changed = false;
  }
  {
    std::lock_guard<std::mutex> g(g_table_lock);
    g_anchor_fake = kivo_clock_is_fake();
    g_anchor_ms = kivo_clock_mono_ms();
    g_anchored = true;
  }
  if (t.start(timer_tick_task, nullptr, "kivo_timer_tick") != 0) {
    std::lock_guard<std::mutex> g(g_table_lock);
    g_anchored = false;
    return -1;
  }
  kivo_time_refresh();
  return 0;
}

bool kivo_timer_tick_settled() {
  TickThread& t = tick_thread();
  std::lock_guard<std::mutex> g(t.lock);
  return !t.alive || !t.changed;
}

int kivo_timer_create(const char* name, kivo_timer_cb_t cb, unsigned long msperiod, void* ctx, unsigned char flag) {
  if (!name || strnlen(name, KIVO_TIMER_NAME_LEN) >= static_cast<size_t>(KIVO_TIMER_NAME_LEN)) {
    KIVO_LOG_INVALID_ARG("name");
    return -2;
  }
  if (!cb) {
    KIVO_LOG_INVALID_ARG("cb");
    return -2;
  }
  unsigned long ticks = period_ticks(msperiod);
  if (ticks == 0) {
    KIVO_LOGW("%ld msperiod is too small!\n", static_cast<long>(msperiod));
    return -1;
  }
  int free_slot = -1;
  {
    std::lock_guard<std::mutex> g(g_table_lock);
    bool duplicate = false;
    for (int i = 0; i < KIVO_TIMER_MAX && !duplicate; i++) {
      const kivo_timer_info_t& s = timer_list.list[i];
      if (s.state == TIMER_NULL) {
        if (free_slot < 0) free_slot = i;
      } else if (strcmp(s.name, name) == 0) {
        duplicate = true;
      }
    }
    if (!duplicate && free_slot >= 0) {
      kivo_timer_info_t& s = timer_list.list[free_slot];
      memset(&s, 0, sizeof s);
      memcpy(s.name, name, strlen(name) + 1);
      s.fov = fov_from_now(ticks);
      s.period = ticks;
      s.flag = flag;
      s.cb = cb;
      s.ctx = ctx;
      s.state = TIMER_START;  // live only once fully filled
      timer_list.num++;
    }
    if (duplicate) free_slot = -2;
  }
  if (free_slot >= 0) {
    notify_tick_thread();
    return free_slot;
  }
  if (free_slot == -2)
    KIVO_LOGW("timer %s is already exist!\n", name);
  else
    KIVO_LOGW("timer list is full!\n");
  return -1;
}

int kivo_timer_start(int id) {
  bool started = false;
  {
    std::lock_guard<std::mutex> g(g_table_lock);
    if (slot_in_use(id)) {
      kivo_timer_info_t& s = timer_list.list[id];
      s.fov = fov_from_now(s.period);
      s.state = TIMER_START;
      started = true;
    }
  }
  if (started) notify_tick_thread();
  if (!started) {
    KIVO_LOGW("id %d timer is not exist!\n", id);
    return -1;
  }
  KIVO_LOGI("\n");
  return 0;
}

int kivo_timer_stop(int id) {
  {
    std::lock_guard<std::mutex> g(g_table_lock);
    if (slot_in_use(id)) {
      kivo_timer_info_t& s = timer_list.list[id];
      s.fov = s.period;
      s.state = TIMER_STOP;
      return 0;
    }
  }
  KIVO_LOGW("id %d timer is not exist!\n", id);
  return -1;
}

int kivo_timer_change(int id, unsigned long msperiod) {
  unsigned long ticks = period_ticks(msperiod);
  if (ticks == 0) {
    KIVO_LOGW("%ld msperiod is too small!\n", static_cast<long>(msperiod));
    return -1;
  }
  bool changed = false;
  {
    std::lock_guard<std::mutex> g(g_table_lock);
    if (slot_in_use(id)) {
      kivo_timer_info_t& s = timer_list.list[id];
      s.period = ticks;
      s.fov = fov_from_now(ticks);
      s.state = TIMER_START;
      changed = true;
    }
  }
  if (changed) {
    notify_tick_thread();
    return 0;
  }
  KIVO_LOGW("id %d timer is not exist!\n", id);
  return -1;
}

int kivo_timer_get_state(int id) {
  {
    std::lock_guard<std::mutex> g(g_table_lock);
    if (slot_in_use(id)) return timer_list.list[id].state;
  }
  KIVO_LOGW("id %d timer is not exist!\n", id);
  return -1;
}

int kivo_timer_delete(int* id) {
  if (!id) {
    KIVO_LOG_INVALID_ARG("id");
    return -2;
  }
  const int which = *id;
  {
    std::lock_guard<std::mutex> g(g_table_lock);
    if (slot_in_use(which)) {
      memset(&timer_list.list[which], 0, sizeof timer_list.list[which]);
      timer_list.num--;
      *id = -1;
      return 0;
    }
  }
  KIVO_LOGW("id %d timer is not exist!\n", which);
  return -1;
}

int kivo_timer_count() {
  std::lock_guard<std::mutex> g(g_table_lock);
  return timer_list.num;
}

void timer_handle_bc() { run_ticks(1); }

long kivo_get_ticks() {
  static const long hz = [] {
    long v = sysconf(_SC_CLK_TCK);
    return v > 0 ? v : 100L;
  }();
  return static_cast<long>(kivo_clock_mono_ms() * hz / 1000);
}

void kivo_timer_shutdown() {
  tick_thread().stop();
  std::lock_guard<std::mutex> g(g_table_lock);
  timer_list = kivo_timer_list_t{};
  g_tick_count = 0;
}
