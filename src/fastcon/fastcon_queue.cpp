// Command rings, soft timers and the ring scheduler. See fastcon_queue.h.
#include "fastcon/fastcon_queue.h"

#include <condition_variable>
#include <cstring>
#include <new>

#include "fastcon/fastcon_db.h"
#include "fastcon/fastcon_models.h"
#include "fastcon/fastcon_publish.h"
#include "fastcon/fastcon_service.h"
#include "fastcon/fastcon_state.h"
#include "fastcon/link/fastcon_debug.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_stats.h"

// ---- rings ------------------------------------------------------------------

bool fastcon_ring_t::push(const fastcon_msg_t& m, const char* op) {
  // The whole push runs under the ring lock, so the full check, the lazy allocation and the index
  // and count updates are one step for other threads.
  std::lock_guard<std::mutex> g(lock_);
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]%s.save_count num is %d\n", name_, save_count_);
  // A refused message still counts in `drops_`, which the health snapshot reads; nothing is
  // overwritten when the ring is full.
  if (save_count_ >= FASTCON_RING_SIZE) {
    FASTCON_LOG(FA_DBG_ERROR, "[%s]%s is full\n\r", op, name_);
    ++drops_;
    return false;
  }
  // Slots are allocated at the first push after start or after clear(). A failed allocation
  // refuses the message the same way a full ring does.
  if (!msg_) {
    msg_.reset(new (std::nothrow) fastcon_msg_t[FASTCON_RING_SIZE]());
    if (!msg_) {
      FASTCON_LOG(FA_DBG_ERROR, "[%s]%s: no memory for the ring\n\r", op, name_);
      ++drops_;
      return false;
    }
  }
  // The slot is written before `save_index_` moves on. For example, `save_index_` 1023 wraps to 0
  // after this push.
  msg_[save_index_] = m;
  save_index_ = static_cast<uint16_t>((save_index_ + 1) % FASTCON_RING_SIZE);
  ++save_count_;
  // `peak_` only grows; clear() does not reset it or `drops_`.
  if (save_count_ > peak_) peak_ = save_count_;
  return true;
}

uint16_t fastcon_ring_t::peak() const {
  std::lock_guard<std::mutex> g(lock_);
  return peak_;
}

uint64_t fastcon_ring_t::drops() const {
  std::lock_guard<std::mutex> g(lock_);
  return drops_;
}

// `msg_` is set whenever `save_count_` is above 0, so the head slot can be read once the empty
// check passes.
bool fastcon_ring_t::head(fastcon_msg_t* out) const {
  std::lock_guard<std::mutex> g(lock_);
  if (save_count_ == 0) return false;
  *out = msg_[send_index_];
  return true;
}

// `fn` runs while the ring lock is held, so it must not call back into this ring.
bool fastcon_ring_t::with_head(const std::function<void(fastcon_msg_t&)>& fn) {
  std::lock_guard<std::mutex> g(lock_);
  if (save_count_ == 0) return false;
  fn(msg_[send_index_]);
  return true;
}

bool fastcon_ring_t::pop_if_done(fastcon_msg_t* done) {
  std::lock_guard<std::mutex> g(lock_);
  // A head with sends left stays in place. Only an acknowledgement or its last take_send brings
  // `repeat_times` to 0.
  if (save_count_ == 0 || msg_[send_index_].repeat_times != 0) return false;
  if (done != nullptr) *done = msg_[send_index_];
  // The slot is zeroed so the next message written there starts clean.
  msg_[send_index_] = fastcon_msg_t{};
  --save_count_;
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]%s.save_count-- is %d\n", name_, save_count_);
  send_index_ = static_cast<uint16_t>((send_index_ + 1) % FASTCON_RING_SIZE);
  return true;
}

bool fastcon_ring_t::take_send(fastcon_msg_t* out) {
  std::lock_guard<std::mutex> g(lock_);
  // Each call copies the head and uses up one of its sends. A message pushed with `repeat_times` 3
  // is handed out three times, and the next pop_if_done then removes it.
  if (save_count_ == 0 || msg_[send_index_].repeat_times == 0) return false;
  *out = msg_[send_index_];
  --msg_[send_index_].repeat_times;
  return true;
}

uint16_t fastcon_ring_t::count() const {
  std::lock_guard<std::mutex> g(lock_);
  return save_count_;
}

uint16_t fastcon_ring_t::send_index() const {
  std::lock_guard<std::mutex> g(lock_);
  return send_index_;
}

void fastcon_ring_t::clear() {
  std::lock_guard<std::mutex> g(lock_);
  msg_.reset();
  save_count_ = save_index_ = send_index_ = 0;
}

// The four rings are built at the first call and stay for the life of the process, indexed in the
// order of fastcon_ring_id_t.
fastcon_ring_t& fastcon_ring(fastcon_ring_id_t id) {
  static fastcon_ring_t rings[FA_RING_COUNT] = {fastcon_ring_t("fa_queue"), fastcon_ring_t("fa_scene_queue"),
                                                fastcon_ring_t("fa_scene_bind_queue"),
                                                fastcon_ring_t("fa_retry_queue")};
  return rings[id];
}

void fastcon_queues_clear() {
  for (int i = 0; i < FA_RING_COUNT; ++i) fastcon_ring(static_cast<fastcon_ring_id_t>(i)).clear();
}

// ---- wake-ups of the handle thread ------------------------------------------

namespace {
std::mutex g_wake_lock;
std::condition_variable g_wake_cv;
uint64_t g_wake_gen = 0;
}  // namespace

// The counter is bumped under the lock and waiters are woken after it is released, so a waiter
// either sees the new count or is woken by the notify.
void fastcon_queue_notify() {
  {
    std::lock_guard<std::mutex> g(g_wake_lock);
    ++g_wake_gen;
  }
  g_wake_cv.notify_all();
}

uint64_t fastcon_queue_generation() {
  std::lock_guard<std::mutex> g(g_wake_lock);
  return g_wake_gen;
}

// The wait returns as soon as the count differs from `seen` or after `ms`; a change made before
// this call returns at once.
void fastcon_queue_wait(uint64_t seen, int64_t ms) {
  std::unique_lock<std::mutex> l(g_wake_lock);
  (void)kivo_clock_wait_for(g_wake_cv, l, ms, [&] { return g_wake_gen != seen; });
}

// ---- soft timers ---------------------------------------------------------------

namespace {
std::atomic<uint16_t> g_timers[FT_COUNT];

// Each word is decremented with a compare-exchange, so a concurrent start, clear or expire is
// never overwritten with a stale count. Stopped (no run bit) and expired words are left as they
// are. Example: start with 3 gives 0x4003, then 0x4002, then 0x4001, and the third tick reaches
// 0x4000 and stores 0x8000, so `fired` becomes true.
bool tick_range(int from, int to) {
  bool fired = false;
  for (int i = from; i < to; ++i) {
    uint16_t w = g_timers[i].load();
    for (;;) {
      if ((w & FT_RUN) == 0 || (w & FT_FOV) != 0) break;
      uint16_t next = static_cast<uint16_t>(w - 1);
      if (next == FT_RUN) next = FT_FOV;
      if (g_timers[i].compare_exchange_weak(w, next)) {
        fired = fired || next == FT_FOV;
        break;
      }
    }
  }
  return fired;
}
}  // namespace

void fastcon_timer_start(fastcon_timer_id_t id, uint16_t ticks) {
  // A count of 0 would be stored as exactly 0x4000, the value that only a tick should turn into
  // expired. 1 is used instead, so the timer expires on the next tick.
  if (ticks == 0) ticks = 1;
  // The timer that ticks these may be asleep: it counts the seconds gone
  // before this one starts, and ticks on from now.
  fastcon_time_wake();
  g_timers[id].store(static_cast<uint16_t>(FT_RUN + (ticks & 0x3FFF)));
  fastcon_time_wake();
}
void fastcon_timer_clear(fastcon_timer_id_t id) { g_timers[id].store(0); }
void fastcon_timer_expire(fastcon_timer_id_t id) {
  // The forced expiry wakes the handle thread at once instead of waiting for a tick.
  g_timers[id].store(FT_FOV);
  fastcon_queue_notify();
}
uint16_t fastcon_timer_word(fastcon_timer_id_t id) { return g_timers[id].load(); }
bool fastcon_timer_expired(fastcon_timer_id_t id) { return (g_timers[id].load() & FT_FOV) != 0; }
bool fastcon_timers_tick_100ms() { return tick_range(0, FT_100MS_COUNT); }
bool fastcon_timers_100ms_running() {
  for (int i = 0; i < FT_100MS_COUNT; ++i) {
    const uint16_t w = g_timers[i].load();
    if ((w & FT_RUN) != 0 && (w & FT_FOV) == 0) return true;
  }
  return false;
}
bool fastcon_timers_tick_1s() { return tick_range(FT_100MS_COUNT, FT_COUNT); }

void fastcon_timers_reset() {
  // Every word is zeroed first, so only these three timers run after a reset.
  for (auto& t : g_timers) t.store(0);
  fastcon_timer_start(FT_SUBLIST_REFRESH, 5);
  fastcon_timer_start(FT_SUBLIST_SINGLE_REFRESH, 5);
  fastcon_timer_start(FT_OFFLINE_QUERY, 60);
}

// ---- adding -------------------------------------------------------------------

fastcon_msg_t fastcon_msg_make(const char* atcmd, uint8_t repeat) {
  fastcon_msg_t m{};
  // snprintf cuts a keyword too long for `atcmd` and always terminates it.
  snprintf(m.atcmd, sizeof m.atcmd, "%s", atcmd);
  m.repeat_times = repeat;
  return m;
}

// Each copy is pushed on its own, so a ring that fills part way keeps the copies that fit. The
// handle thread is woken even when a push failed.
int fastcon_queue_add(fastcon_ring_id_t id, const fastcon_msg_t& m, int copies, const char* op) {
  int rc = 0;
  for (int i = 0; i < copies; ++i)
    if (!fastcon_ring(id).push(m, op)) rc = -1;
  fastcon_queue_notify();
  return rc;
}

int at_type_msg_add_queue() { return fastcon_queue_add(FA_RING_GENERAL, fastcon_msg_make(AT_TYPE, 1), 1, __func__); }
int at_setinfo_msg_add_queue() {
  return fastcon_queue_add(FA_RING_GENERAL, fastcon_msg_make(AT_SETINFO, 1), 1, __func__);
}
int at_pairstart_msg_add_queue() {
  return fastcon_queue_add(FA_RING_GENERAL, fastcon_msg_make(AT_PAIRSTART, 1), 1, __func__);
}
int at_pairsave_msg_add_queue() {
  return fastcon_queue_add(FA_RING_GENERAL, fastcon_msg_make(AT_PAIRSAVE, 1), 1, __func__);
}
int at_pairstop_msg_add_queue() {
  return fastcon_queue_add(FA_RING_GENERAL, fastcon_msg_make(AT_PAIRSTOP, 1), 1, __func__);
}
int at_monitor_msg_add_queue() {
  return fastcon_queue_add(FA_RING_GENERAL, fastcon_msg_make(AT_MONITOR, 1), 1, __func__);
}

// ---- acknowledgements -----------------------------------------------------------

bool fastcon_queue_end_head(fastcon_ring_id_t id, const char* atcmd) {
  bool matched = false;
  // The keyword is compared at most over the size of `atcmd`. A head with another keyword is left
  // untouched, so a late or stray acknowledgement ends nothing.
  fastcon_ring(id).with_head([&](fastcon_msg_t& m) {
    if (strncmp(m.atcmd, atcmd, sizeof m.atcmd) != 0) return;
    m.repeat_times = 0;
    matched = true;
  });
  return matched;
}

bool fastcon_queue_ack(const char* atcmd) {
  if (!fastcon_queue_end_head(FA_RING_GENERAL, atcmd)) return false;
  // Clearing the pacing timer lifts the hold that fastcon_msg_queue_check keeps while its word is
  // nonzero.
  fastcon_timer_clear(FT_MSG_SEND);
  fastcon_queue_notify();
  return true;
}

// ---- scheduler -------------------------------------------------------------------

namespace {

// The result of a scene message its device never confirmed.
void publish_unconfirmed(fastcon_ring_id_t ring, const fastcon_msg_t& m) {
  // Only the first device with this address gets the result. An unknown address publishes nothing.
  std::vector<host_fastcon_devcie_info_t> recs = fastcon_db_device_by_addr(m.addr);
  if (recs.empty()) return;
  const host_fastcon_devcie_info_t& d = recs[0];
  const bool bind_ring = ring == FA_RING_SCENE_BIND;
  auto bind_result = [&](int r) {
    if (m.scene_bind == 1) fastcon_scene_bind_status_event_send(d, m.scene_reqId, r);
    else fastcon_scene_unbind_status_event_send(d, m.scene_reqId, r);
  };
  // The model chooses the reply. For FA_UNCONFIRMED_SET_SCENE_200, the scene-bind ring reports 500
  // and the scene ring reports 200. Models with no unconfirmed policy publish nothing.
  switch (fastcon_model(d.mid).unconfirmed) {
    case FA_UNCONFIRMED_BIND_500: bind_result(500); break;
    case FA_UNCONFIRMED_BIND_200: bind_result(200); break;
    case FA_UNCONFIRMED_SET_200: fastcon_scene_set_status_event_send(d, m.scene_reqId, 200); break;
    case FA_UNCONFIRMED_SET_SCENE_200:
      fastcon_scene_set_status_event_send(d, m.scene_reqId, bind_ring ? 500 : 200);
      break;
    case FA_UNCONFIRMED_SET_500: fastcon_scene_set_status_event_send(d, m.scene_reqId, 500); break;
  }
}

// Drops a used-up head and sends one frame of the ring. False when the ring
// became empty or nothing was sent.
bool drain_one(fastcon_ring_id_t id, fastcon_timer_id_t pacing, uint16_t ticks, const fastcon_send_fn_t& send) {
  fastcon_ring_t& ring = fastcon_ring(id);
  fastcon_msg_t done{};
  // A message whose sends ran out without a reply still has `scene_set_flag` 0, so its scene
  // result is published here as unconfirmed.
  if (ring.pop_if_done(&done)) {
    // Another ring may send now: the handle thread makes one more pass.
    fastcon_queue_notify();
    if ((id == FA_RING_SCENE_BIND || id == FA_RING_SCENE) && done.scene_set_flag == 0) publish_unconfirmed(id, done);
    if (ring.empty()) {
      // When the retry ring empties, the first scene lock is released with the current second
      // lock. fastcon_scene_lock_send publishes only when both are 0.
      if (id == FA_RING_RETRY) fastcon_scene_lock_send(0, fastcon_state().scene_lock_two.load());
      return false;
    }
  }
  fastcon_msg_t m{};
  if (!ring.take_send(&m)) return false;
  // The pacing timer starts before the frame is written, so this ring waits its ticks even if the
  // write fails.
  fastcon_timer_start(pacing, ticks);
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]AT_CMD : [%s] and send_index : [%d]\n\r", m.atcmd, ring.send_index());
  (void)send(m);
  return true;
}

}  // namespace

bool fastcon_msg_queue_check(const fastcon_send_fn_t& send) {
  // Any nonzero general pacing word, whether still running or expired, holds back all four rings
  // until a consumer writes 0.
  if (fastcon_timer_word(FT_MSG_SEND) != 0) return false;
  // Rings are served in fixed priority: general (200 ms pacing), scene-bind (1 s), scene (1 s),
  // then retry (200 ms). Each lower ring also waits for its own pacing timer.
  if (!fastcon_ring(FA_RING_GENERAL).empty()) return drain_one(FA_RING_GENERAL, FT_MSG_SEND, 2, send);
  if (!fastcon_ring(FA_RING_SCENE_BIND).empty() && fastcon_timer_word(FT_SCENE_BIND_SEND) == 0)
    return drain_one(FA_RING_SCENE_BIND, FT_SCENE_BIND_SEND, 10, send);
  if (!fastcon_ring(FA_RING_SCENE).empty() && fastcon_timer_word(FT_SCENE_SEND) == 0)
    return drain_one(FA_RING_SCENE, FT_SCENE_SEND, 10, send);
  if (!fastcon_ring(FA_RING_RETRY).empty() && fastcon_timer_word(FT_RETRY_SEND) == 0)
    return drain_one(FA_RING_RETRY, FT_RETRY_SEND, 2, send);
  return false;
}

// The four rings in the health snapshot.
namespace {
// Each ring gets its own instantiated functions, so the stat objects can hold plain function
// pointers.
template <fastcon_ring_id_t id>
uint64_t ring_depth() {
  return fastcon_ring(id).count();
}
template <fastcon_ring_id_t id>
uint64_t ring_peak() {
  return fastcon_ring(id).peak();
}
template <fastcon_ring_id_t id>
uint64_t ring_drops() {
  return fastcon_ring(id).drops();
}
#define KIVO_RING_STATS(id, label)                                              \
  kivo_stat g_##label##_depth("radio.rings." #label ".depth", ring_depth<id>);  \
  kivo_stat g_##label##_peak("radio.rings." #label ".high_water", ring_peak<id>); \
  kivo_stat g_##label##_drops("radio.rings." #label ".drops", ring_drops<id>);
KIVO_RING_STATS(FA_RING_GENERAL, general)
KIVO_RING_STATS(FA_RING_SCENE, scene)
KIVO_RING_STATS(FA_RING_SCENE_BIND, scene_bind)
KIVO_RING_STATS(FA_RING_RETRY, retry)
#undef KIVO_RING_STATS
}  // namespace
