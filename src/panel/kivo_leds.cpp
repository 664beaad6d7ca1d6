// The status LED: queues, scheduler, patterns and engine. See kivo_leds.h.
#include "panel/kivo_leds.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "panel/kivo_key.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_fd.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_thread.h"

#define LED_LOG(fmt, ...) panel_log_write(LOGLEVEL_LED, __func__, __LINE__, fmt, ##__VA_ARGS__)

namespace {

// Event type -> priority (0 highest).
constexpr int8_t kStatePriority[HOST_MAX] = {
    0, 0, 0, 0, 0,           // power off, system start, starting, started, resetting
    1,                       // pairing
    2, 2, 2, 2,              // restore / backup confirm, restoring, backing up
    3,                       // unpaired
    2, 2, 2, 2,              // restore / backup success and failure
    3, 3, 3, 3,              // abnormal system, net, CAN, RS-485
    6,                       // normal
    1, 1,                    // factory enter, factory mode
    2, 2,                    // restore / backup exit
    4, 4,                    // CAN / RS-485 unpaired
    5, 5, 5, 5, 5,           // CAN / RS-485 / net normal, CAN / RS-485 idle
};

// One slot per event type; add keeps each type at most once in its queue, because a repeat is
// moved to the front rather than added again.
constexpr int kQueueSlots = HOST_MAX;
// How long the engine sleeps when nothing is due: it wakes for changes.
constexpr int64_t kIdleWaitMs = 3600 * 1000;

// A fixed-size queue for one priority. Entries 0..event_counts-1 are live, the front is always
// index 0, and slots past the count are reset to HOST_EMPTY items.
struct led_even_queue_t {
  int event_counts = 0;
  std::array<status_event_item_t, kQueueSlots> queue{};
};

// All seven priority queues sit under one mutex. shown_priority lets the scheduler block the
// previous front when a higher queue takes over.
struct led_events_t {
  std::array<led_even_queue_t, KIVO_LED_PRIORITIES> priority_queue{};
  std::mutex lock;
  int shown_priority = -1;  // the queue whose front event the LED shows
};

// One LED. Guarded by the engine's lock (g_engine.lock) except `fp`, which
// only the engine thread and start/stop use.
struct led_class_t {
  led_state_t state = LED_OFF;
  led_ctrl_t control = LED_CLOSE;
  // Ticks of the phase now running, 0 for a steady pattern; phase_ms turns 0 into one tick.
  int period = 0;      // ticks of the current phase
  int on_period = 0;   // ticks
  int off_period = 0;  // ticks
  // Monotonic start of the current phase, which advance_locked compares with now.
  int64_t phase_start_ms = 0;
  // Decremented only as an off phase ends; reaching 0 ends the counted blink.
  int blink_times = 0;  // flashes left
  // Completion callback of a counted blink. advance_locked hands it out once and clears it.
  void (*cb)() = nullptr;
  kivo_fd_t fp;
  char path[64] = {};
  int pending_write = -1;  // the value the engine writes next, -1 none
  // Lets the engine's wait notice a pattern set while it sleeps, so it recomputes its deadline
  // instead of keeping the old one.
  uint64_t generation = 0;  // changes with every new pattern
};

led_events_t g_events;
led_class_t leds_class[LED_COUNT];
kivo_thread_control g_engine;        // its lock serialises the engine and pattern changes
// Set by every queue change. The engine clears it with exchange before a pass, so a change made
// during a pass triggers another one.
std::atomic<bool> g_sched_dirty{false};
bool g_engine_waiting = false;  // guarded by g_engine.lock
// While true, apply_pattern leaves the LED alone for every state except HOST_FACTORY_MODE.
std::atomic<bool> f_led_ctrl_lock{false};
// Armed at start and consumed by the first HOST_UNPAIR that comes to show.
std::atomic<bool> auto_enter_pairing_flag{true};
std::mutex g_observer_lock;
// Copied out under g_observer_lock and called only after that lock is released.
std::function<void(int)> g_write_observer;

// Callers hold g_events.lock. Every slot goes back to an empty item and no queue counts as shown.
void init_queues_locked() {
  for (auto& q : g_events.priority_queue) {
    q.event_counts = 0;
    for (auto& item : q.queue) item = status_event_item_t{};
  }
  g_events.shown_priority = -1;
}

// Asks the engine to run the scheduler.
void wake_scheduler() {
  // The flag is set before the lock is taken and the notify is sent under it. The engine therefore
  // either sees the flag in its wait predicate or is already waiting and gets the notify.
  g_sched_dirty.store(true);
  std::lock_guard<std::mutex> g(g_engine.lock);
  g_engine.cv.notify_all();
}

// Linear search of the live entries only; -1 when the type is absent.
int find_locked(const led_even_queue_t& q, led_host_state_t type) {
  for (int i = 0; i < q.event_counts; ++i)
    if (q.queue[i].type == type) return i;
  return -1;
}

// Shifts later entries forward one place so the front stays at index 0, then clears the freed last
// slot; requires 0 <= i < event_counts.
void remove_at_locked(led_even_queue_t& q, int i) {
  for (int j = i; j + 1 < q.event_counts; ++j) q.queue[j] = q.queue[j + 1];
  q.queue[q.event_counts - 1] = status_event_item_t{};
  --q.event_counts;
}

// Looks the type up in the queue of its own priority, so callers need not know where it lives.
// False for an invalid or absent type.
bool rm_locked(led_host_state_t type) {
  const int p = led_state_priority(type);
  if (p < 0) return false;
  led_even_queue_t& q = g_events.priority_queue[p];
  const int i = find_locked(q, type);
  if (i < 0) return false;
  remove_at_locked(q, i);
  LED_LOG("remove success,type %d  counts %d\n", type, q.event_counts);
  return true;
}

bool check_led(int led) {
  if (led >= 0 && led < LED_COUNT) return true;
  LED_LOG("led index %d, illegal\n", led);
  return false;
}

// ---- pattern ------------------------------------------------------------------

// Sets a new pattern on LED 0; the caller holds g_engine.lock.
void set_pattern_locked(led_ctrl_t control, int on, int off, int times, void (*cb)()) {
  // Only LED_SYS is driven, whatever index the public calls were given.
  led_class_t& led = leds_class[LED_SYS];
  led.control = control;
  led.on_period = on;
  led.off_period = off;
  led.blink_times = times;
  led.cb = cb;
  // A new pattern restarts its phase clock, so a blink always begins with a full on phase.
  led.phase_start_ms = kivo_clock_mono_ms();
  if (control == LED_CLOSE) {
    led.state = LED_OFF;
    led.period = 0;
    led.pending_write = 0;
  } else {
    led.state = LED_ON;
    // Steady on has no phase to time; a blink starts with its on period.
    led.period = control == LED_OPEN ? 0 : on;
    led.pending_write = 1;
  }
  ++led.generation;
  // Wakes the engine so it writes pending_write and times the new phase at once.
  g_engine.cv.notify_all();
}

// Converts ticks to milliseconds with a minimum of one tick. For example, 100 ticks give 1000 ms,
// and 0 gives 10 ms, so an off period of 0 still lasts one tick.
int64_t phase_ms(int ticks) { return static_cast<int64_t>(ticks > 0 ? ticks : 1) * KIVO_LED_TICK_MS; }

// Advances a blink to `now`: at most one phase change per call. Returns the
// time of the next change (0 when none is due) and, when a counted blink
// ends, its callback in `done`. The caller holds g_engine.lock.
int64_t advance_locked(int64_t now, void (**done)()) {
  led_class_t& led = leds_class[LED_SYS];
  // Open and close are steady patterns and have no phase changes to time.
  if (led.control != LED_BLINK_LOOP && led.control != LED_BLINK_TIMES) return 0;
  const int64_t end = led.phase_start_ms + phase_ms(led.period);
  if (now < end) return end;
  if (led.state == LED_ON) {
    led.state = LED_OFF;
    led.period = led.off_period;
    led.pending_write = 0;
  } else {
    // With a count of 5, the fifth off phase ends with the count at 0. The LED is already off by
    // then, so no write is queued, and the callback is returned for the engine to run.
    if (led.control == LED_BLINK_TIMES && --led.blink_times <= 0) {
      led.control = LED_CLOSE;
      led.period = led.on_period = led.off_period = 0;
      *done = led.cb;
      led.cb = nullptr;
      return 0;
    }
    led.state = LED_ON;
    led.period = led.on_period;
    led.pending_write = 1;
  }
  // A late engine starts the new phase now rather than cutting it short.
  led.phase_start_ms = now - end < phase_ms(led.period) ? end : now;
  // Example with 1000 ms phases and end at 1000: an engine at 1050 starts the new phase at 1000
  // and returns 2000. An engine at 2500 is a whole phase late, so it starts the phase at 2500 and
  // returns 3500.
  return led.phase_start_ms + phase_ms(led.period);
}

// Writes `value` to the brightness file, outside every lock.
void write_led(int value) {
  led_class_t& led = leds_class[LED_SYS];
  // A file that failed to open at init is only logged; the observer is still told the value.
  if (!led.fp.valid()) {
    LED_LOG("%s is -1!\n", led.path);
  } else {
    const char c = value ? '1' : '0';
    ssize_t n;
    // pwrite at offset 0 rewrites the single character every time, and is retried while a signal
    // interrupts it.
    do {
      n = pwrite(led.fp.get(), &c, 1, 0);
    } while (n < 0 && errno == EINTR);
    if (n != 1) {
      if (value)
        LED_LOG("open failed,%d led\n", LED_SYS);
      else
        LED_LOG("close failed,%d led\n", LED_SYS);
    }
  }
  // Copying the observer under its lock lets a test replace it while a write is still calling the
  // old copy.
  std::function<void(int)> observer;
  {
    std::lock_guard<std::mutex> g(g_observer_lock);
    observer = g_write_observer;
  }
  if (observer) observer(value);
}

// ---- scheduler ------------------------------------------------------------------

void started_flash_done() { (void)led_events_queue_resolve(LED_SYS, HOST_STARTED); }

// Ends the counted factory entry flash by resolving it and posting the lasting factory-mode state.
// Both go through the queues, so the scheduler picks what shows.
void factory_flashes_done() {
  (void)led_events_queue_resolve(LED_SYS, HOST_FACTORY_ENTER);
  (void)led_events_queue_add(LED_SYS, HOST_FACTORY_MODE);
}

// The pattern of an event type, applied when its event comes to show.
void apply_pattern(led_host_state_t type) {
  if (type == HOST_FACTORY_MODE) {
    // Factory mode hands the LED back from whoever locked it.
    f_led_ctrl_lock.store(false);
    // No pattern is set here, so the LED keeps the one last set.
    return;
  }
  // While control is locked, the event still becomes HANDLE_NOW in its queue, but the LED is not
  // touched.
  if (f_led_ctrl_lock.load()) return;
  switch (type) {
    case HOST_POWEROFF:
    case HOST_SYS_START:
      leds_close_all();
      break;
    // 10 ticks each way: 100 ms on and 100 ms off, endless.
    case HOST_STARTING:
    case HOST_RESETING:
      (void)led_set_blink(LED_SYS, 10, 10, -1, nullptr);
      break;
    // One 3 s flash, a one-tick off phase, then started_flash_done resolves HOST_STARTED.
    case HOST_STARTED:
      (void)led_set_blink(LED_SYS, 300, 0, 1, started_flash_done);
      break;
    // 1 s on and 1 s off, endless.
    case HOST_PAIRING:
      (void)led_set_blink(LED_SYS, 100, 100, -1, nullptr);
      break;
    // Otherwise 1 s on and 5 s off. exchange lets only the first unpaired event to show take the
    // other branch, until leds_stop_for_test rearms the flag.
    case HOST_UNPAIR:
      // An unpaired host first enters pairing by itself, once.
      if (auto_enter_pairing_flag.exchange(false))
        (void)enter_pair_net_state();
      else
        (void)led_set_blink(LED_SYS, 100, 500, -1, nullptr);
      break;
    case HOST_ABNORMAL_SYSTEM:
    case HOST_NORMAL:
      (void)led_open(LED_SYS);
      break;
    // Five flashes of 500 ms on and 500 ms off, about 5 s, after which factory_flashes_done runs.
    case HOST_FACTORY_ENTER:
      (void)led_set_blink(LED_SYS, 50, 50, 5, factory_flashes_done);
      break;
    default:
      break;  // the other states only hold their place in the queues
  }
}

// One pass of the scheduler: the front event of the highest-priority queue
// that holds events comes to show; a done front event is removed first.
void led_events_queue_handler() {
  // Only the chosen type leaves the locked block; its pattern is applied with no queue lock held.
  led_host_state_t apply = HOST_EMPTY;
  {
    std::lock_guard<std::mutex> g(g_events.lock);
    for (;;) {
      int p = 0;
      while (p < KIVO_LED_PRIORITIES && g_events.priority_queue[p].event_counts == 0) ++p;
      if (p == KIVO_LED_PRIORITIES) break;  // nothing queued: the LED keeps its pattern
      const int shown = g_events.shown_priority;
      // A higher queue taking over blocks the old front, so once the higher queue empties, that
      // front's pattern is applied again.
      if (shown >= 0 && p < shown) {
        status_event_item_t& prev = g_events.priority_queue[shown].queue[0];
        if (g_events.priority_queue[shown].event_counts > 0 && prev.status == HANDLE_NOW) prev.status = HANDLE_BLOCK;
      }
      g_events.shown_priority = p;
      led_even_queue_t& q = g_events.priority_queue[p];
      status_event_item_t& front = q.queue[0];
      // A done front is removed and the search restarts, because this queue may now be empty or a
      // lower one may win.
      if (front.status == HANDLE_DONE) {
        remove_at_locked(q, 0);
        continue;
      }
      // A front already HANDLE_NOW is left alone, so a pass caused by an unrelated change does not
      // restart its pattern.
      if (front.status == HANDLE_WAIT || front.status == HANDLE_BLOCK) {
        front.status = HANDLE_NOW;
        apply = front.type;
      }
      break;
    }
  }
  if (apply != HOST_EMPTY) {
    LED_LOG("led event %d shows\n", apply);
    apply_pattern(apply);
  }
}

// ---- engine -----------------------------------------------------------------------

void* leds_handler(void*) noexcept {
  // The engine holds g_engine.lock at all times except while it runs the scheduler, writes the
  // file or runs a callback; the wait releases it while sleeping.
  std::unique_lock<std::mutex> lk(g_engine.lock);
  led_class_t& led = leds_class[LED_SYS];
  while (!g_engine.stopping) {
    // The scheduler runs unlocked because apply_pattern sets patterns through calls that take
    // g_engine.lock themselves. The non-recursive mutex would block if the engine still held it.
    if (g_sched_dirty.exchange(false)) {
      lk.unlock();
      led_events_queue_handler();
      lk.lock();
      continue;
    }
    void (*done)() = nullptr;
    const int64_t now = kivo_clock_mono_ms();
    const int64_t next = advance_locked(now, &done);
    // The callback can post or resolve events, and wake_scheduler then takes g_engine.lock. So the
    // write and the callback both run after the lock is released, and the loop rechecks state
    // afterwards.
    if (led.pending_write >= 0 || done) {
      const int value = led.pending_write;
      led.pending_write = -1;
      lk.unlock();
      if (value >= 0) write_led(value);
      if (done) done();
      lk.lock();
      continue;
    }
    const uint64_t gen = led.generation;
    // Sleeps until the next phase change, at least 1 ms, or for kIdleWaitMs when no blink runs.
    // The predicate ends the sleep early for a stop, a queue change, a pending write or a new
    // pattern.
    const int64_t wait = next > 0 ? std::max<int64_t>(next - now, 1) : kIdleWaitMs;
    // Read under the same lock by leds_idle_for_test.
    g_engine_waiting = true;
    (void)kivo_clock_wait_for(g_engine.cv, lk, wait, [&] {
      return g_engine.stopping || g_sched_dirty.load() || led.pending_write >= 0 || led.generation != gen;
    });
    g_engine_waiting = false;
  }
  g_engine.leave(lk);
  return nullptr;
}

}  // namespace

int led_state_priority(led_host_state_t type) {
  // Guards the table index; the queue functions use the -1 to reject unknown types.
  if (type < 0 || type >= HOST_MAX) return -1;
  return kStatePriority[type];
}

int leds_init() {
  led_class_t& led = leds_class[LED_SYS];
  {
    std::lock_guard<std::mutex> g(g_engine.lock);
    // A second init while the engine runs fails without touching the file or the queues.
    if (g_engine.alive) return -1;
    snprintf(led.path, sizeof led.path, "%s", kivo_path(KIVO_PATH_LED_BRIGHTNESS));
    // A failed open does not fail init: the engine still runs, and each write is only logged.
    led.fp.reset(open(led.path, O_RDWR | O_CLOEXEC));
    if (led.fp.valid())
      LED_LOG("led_fp = %d\n\n", led.fp.get());
    else
      LED_LOG("leds driver file [%s] open failed\n\n", led.path);
    led.control = LED_CLOSE;
    led.state = LED_OFF;
    led.pending_write = -1;
    led.cb = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(g_events.lock);
    init_queues_locked();
  }
  // The thread starts before HOST_STARTING is posted, so the engine picks that event up through
  // the dirty flag.
  if (g_engine.start(leds_handler, nullptr, "leds_handler") != 0) return -1;
  host_led_starting_api();
  return 0;
}

// ---- APIs ---------------------------------------------------------------------------

void host_led_starting_api() { (void)led_events_queue_add(LED_SYS, HOST_STARTING); }
void host_led_started_api() {
  (void)led_events_queue_resolve(LED_SYS, HOST_STARTING);
  (void)led_events_queue_add(LED_SYS, HOST_NORMAL);
}
void host_led_reset_api() { (void)led_events_queue_add(LED_SYS, HOST_RESETING); }
void host_led_factory_enter_api() { (void)led_events_queue_add(LED_SYS, HOST_FACTORY_ENTER); }
// Resolving both the entry and the lasting mode covers an exit at either stage. A type that is not
// queued just returns -1, which is ignored here.
void host_led_factory_exit_api() {
  (void)led_events_queue_resolve(LED_SYS, HOST_FACTORY_ENTER);
  (void)led_events_queue_resolve(LED_SYS, HOST_FACTORY_MODE);
}
void host_backup_fail_interrupt_api() { (void)led_events_queue_resolve(LED_SYS, HOST_BACKUP_FAIL); }
void host_restore_fail_interrupt_api() { (void)led_events_queue_resolve(LED_SYS, HOST_RESTORE_FAIL); }

int led_events_queue_add(int led, led_host_state_t type) {
  if (!check_led(led)) return -2;
  if (type < 0 || type >= HOST_MAX) {
    LED_LOG("type %d is illegal\n", type);
    return -1;
  }
  {
    std::lock_guard<std::mutex> g(g_events.lock);
    const int p = led_state_priority(type);
    led_even_queue_t& q = g_events.priority_queue[p];
    // Types 0..3 share priority 0 and clear that whole queue, including a queued HOST_RESETING, so
    // the newest of them becomes the only entry.
    if (type <= HOST_STARTED) {
      // Power and start states replace everything of their priority.
      for (auto& item : q.queue) item = status_event_item_t{};
      q.queue[0] = {type, HANDLE_WAIT};
      q.event_counts = 1;
    } else {
      static constexpr led_host_state_t kPairing[] = {HOST_UNPAIR, HOST_PAIRING};
      static constexpr led_host_state_t kRestore[] = {HOST_RESTORING, HOST_RESTORE_SUCCESS, HOST_RESTORE_FAIL,
                                                      HOST_RESTORE_COMFIRM, HOST_RESTORE_EXIT};
      static constexpr led_host_state_t kBackup[] = {HOST_BACKUPING, HOST_BACKUP_SUCCESS, HOST_BACKUP_FAIL,
                                                     HOST_BACKUP_COMFIRM, HOST_BACKUP_EXIT};
      auto drop = [](const auto& list) {
        for (led_host_state_t t : list) (void)rm_locked(t);
      };
      // Related states are removed from whatever queue each lives in. For example, posting
      // HOST_PAIRING (priority 1) takes out a queued HOST_UNPAIR (priority 3), so only the latest
      // state of a family stays.
      if (type == HOST_PAIRING || type == HOST_UNPAIR) drop(kPairing);
      if (type == HOST_RESTORING || type == HOST_RESTORE_SUCCESS || type == HOST_RESTORE_FAIL) drop(kRestore);
      if (type == HOST_BACKUPING || type == HOST_BACKUP_SUCCESS || type == HOST_BACKUP_FAIL) drop(kBackup);
      // The event shown so far steps back behind the new front.
      if (q.event_counts > 0 && q.queue[0].type != type && q.queue[0].status == HANDLE_NOW)
        q.queue[0].status = HANDLE_BLOCK;
      // A repeat is taken out and reinserted at the front as HANDLE_WAIT, so its pattern is
      // applied afresh if its queue wins.
      const int i = find_locked(q, type);
      if (i >= 0) {
        remove_at_locked(q, i);
        LED_LOG("repeat event %d type , at index %d\n", type, i);
      } else if (q.event_counts >= kQueueSlots) {
        LED_LOG("queue of priority %d is full, event %d dropped\n", p, type);
        return -1;
      } else {
        LED_LOG("new led event %d type , at index %d,led_index:%d,priority:%d\n", type, 0, led, p);
      }
      // The new event goes to index 0 and earlier ones shift back, so within a priority the latest
      // post shows.
      for (int j = q.event_counts; j > 0; --j) q.queue[j] = q.queue[j - 1];
      q.queue[0] = {type, HANDLE_WAIT};
      ++q.event_counts;
    }
  }
  // The scheduler is woken only after the queue lock is released.
  wake_scheduler();
  return 0;
}

int led_events_queue_resolve(int led, led_host_state_t type) {
  if (!check_led(led)) return -2;
  {
    std::lock_guard<std::mutex> g(g_events.lock);
    const int p = led_state_priority(type);
    // The type is not range-checked here, so an unknown priority is treated as not queued.
    const int i = p < 0 ? -1 : find_locked(g_events.priority_queue[p], type);
    if (i < 0) {
      LED_LOG("event %d is unexist\n", type);
      return -1;
    }
    // The entry is only marked done and keeps its slot. The scheduler removes it only once it is
    // the front of the queue it picks.
    g_events.priority_queue[p].queue[i].status = HANDLE_DONE;
    LED_LOG("event %d is done\n", type);
  }
  wake_scheduler();
  return 0;
}

int led_events_queue_rm(int led, led_host_state_t type) {
  if (!check_led(led)) return -2;
  {
    std::lock_guard<std::mutex> g(g_events.lock);
    // Unlike resolve, the entry goes at once; the scheduler is still woken to pick a new front.
    if (!rm_locked(type)) {
      LED_LOG("type %d isn't  exist\n", type);
      return -1;
    }
  }
  wake_scheduler();
  return 0;
}

bool led_events_queue_has(int led, led_host_state_t type) {
  if (!check_led(led)) return false;
  std::lock_guard<std::mutex> g(g_events.lock);
  const int p = led_state_priority(type);
  if (p < 0) return false;
  const int i = find_locked(g_events.priority_queue[p], type);
  // A resolved entry still sitting in its queue counts as absent.
  return i >= 0 && g_events.priority_queue[p].queue[i].status != HANDLE_DONE;
}

void led_ctrl_lock() { f_led_ctrl_lock.store(true); }
void led_ctrl_unlock() { f_led_ctrl_lock.store(false); }
int is_led_ctrl_lock() { return f_led_ctrl_lock.load() ? 1 : 0; }

int led_set_blink(int index, int on_period, int off_period, int blink_times, void (*cb)()) {
  if (index != LED_SYS) {
    LED_LOG("[kivo_leds]led_set_blink:have no this led!index is %d \n\n", index);
    return -1;
  }
  // Zero periods pass the check and last one tick each through phase_ms.
  if (blink_times == 0 || blink_times < -1 || on_period < 0 || off_period < 0) {
    LED_LOG("[kivo_leds]led_set_blink: blink_times %d is illegal\n", blink_times);
    return -1;
  }
  std::lock_guard<std::mutex> g(g_engine.lock);
  // A count of -1 selects an endless loop; any positive count selects a counted blink.
  set_pattern_locked(blink_times == -1 ? LED_BLINK_LOOP : LED_BLINK_TIMES, on_period, off_period, blink_times, cb);
  return 0;
}

int led_open(int index) {
  if (!check_led(index)) return -1;
  std::lock_guard<std::mutex> g(g_engine.lock);
  set_pattern_locked(LED_OPEN, 0, 0, 0, nullptr);
  return 0;
}

int led_close(int index) {
  if (!check_led(index)) return -1;
  std::lock_guard<std::mutex> g(g_engine.lock);
  set_pattern_locked(LED_CLOSE, 0, 0, 0, nullptr);
  return 0;
}

void leds_open_all() {
  for (int i = 0; i < LED_COUNT; ++i) (void)led_open(i);
}
void leds_close_all() {
  for (int i = 0; i < LED_COUNT; ++i) (void)led_close(i);
}

// ---- test support ---------------------------------------------------------------------

std::vector<status_event_item_t> led_queue_snapshot(int priority) {
  std::vector<status_event_item_t> out;
  // An out-of-range priority gives an empty vector; otherwise only the live entries are copied.
  if (priority < 0 || priority >= KIVO_LED_PRIORITIES) return out;
  std::lock_guard<std::mutex> g(g_events.lock);
  const led_even_queue_t& q = g_events.priority_queue[priority];
  out.assign(q.queue.begin(), q.queue.begin() + q.event_counts);
  return out;
}

led_ctrl_t led_control_get() {
  std::lock_guard<std::mutex> g(g_engine.lock);
  return leds_class[LED_SYS].control;
}

bool leds_idle_for_test() {
  std::lock_guard<std::mutex> g(g_engine.lock);
  // True only while the engine sleeps with no scheduler pass and no write left, so a test can wait
  // for it before checking the LED.
  return g_engine_waiting && !g_sched_dirty.load() && leds_class[LED_SYS].pending_write < 0;
}

void leds_set_write_observer_for_test(std::function<void(int)> observer) {
  std::lock_guard<std::mutex> g(g_observer_lock);
  g_write_observer = std::move(observer);
}

void leds_stop_for_test() {
  // The thread is stopped first, so nothing advances or writes while the pattern and the file are
  // reset.
  g_engine.stop();
  {
    std::lock_guard<std::mutex> g(g_engine.lock);
    leds_class[LED_SYS].fp.reset();
    leds_class[LED_SYS].control = LED_CLOSE;
    leds_class[LED_SYS].pending_write = -1;
    leds_class[LED_SYS].cb = nullptr;
  }
  {
    std::lock_guard<std::mutex> g(g_events.lock);
    init_queues_locked();
  }
  g_sched_dirty.store(false);
  f_led_ctrl_lock.store(false);
  // Rearms the one-time automatic pairing, so a fresh leds_init behaves like a first start.
  auto_enter_pairing_flag.store(true);
}
