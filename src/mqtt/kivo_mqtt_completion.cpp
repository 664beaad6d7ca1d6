// Send completion waiters. See kivo_mqtt_completion.h.
#include "mqtt/kivo_mqtt_completion.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <unordered_map>

namespace {

enum class outcome_t { pending, ok, failed };

struct waiters_t {
  std::mutex lock;
  std::condition_variable cv;
  uint64_t next = 0;
  std::unordered_map<uint64_t, outcome_t> table;
};

waiters_t& waiters() {
  static waiters_t w;
  return w;
}

}  // namespace

// Pre-incrementing makes the first id 1, so id 0 is never handed out; kivo_mqtt_completion_done
// relies on this when it ignores a null context.
uint64_t kivo_mqtt_completion_begin() {
  auto& w = waiters();
  std::lock_guard<std::mutex> g(w.lock);
  const uint64_t id = ++w.next;
  w.table.emplace(id, outcome_t::pending);
  return id;
}

// The id itself travels as the pointer value and nothing is allocated, so a callback that arrives
// late has no memory to reach, only a number to look up.
void* kivo_mqtt_completion_context(uint64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

void kivo_mqtt_completion_done(void* context, bool ok) {
  const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context));
  if (id == 0) return;
  auto& w = waiters();
  {
    std::lock_guard<std::mutex> g(w.lock);
    auto it = w.table.find(id);
    // The entry is already gone when the waiter timed out or was cancelled, so a late outcome is
    // dropped here.
    if (it == w.table.end()) return;
    it->second = ok ? outcome_t::ok : outcome_t::failed;
  }
  // The notification goes to every waiter after the lock is released; each waiter's predicate
  // checks only its own entry.
  w.cv.notify_all();
}

int kivo_mqtt_completion_wait(uint64_t id, int64_t timeout_ms) {
  auto& w = waiters();
  std::unique_lock<std::mutex> lk(w.lock);
  auto it = w.table.find(id);
  // An id that was never begun, or was already waited for or cancelled, reports failure.
  if (it == w.table.end()) return MQTTASYNC_FAILURE;
  // A network deadline on the system's steady clock, not a timer of the
  // daemon: the broker answers in real time whatever clock tests use.
  (void)w.cv.wait_for(lk, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms),
                      [&] { return w.table.at(id) != outcome_t::pending; });
  // After a timeout the entry may still be pending; it is erased in every case, so a later
  // callback finds nothing. A negative timeout_ms waits 0 ms: an outcome not yet recorded gives
  // MQTTASYNC_OPERATION_INCOMPLETE.
  const outcome_t o = w.table.at(id);
  w.table.erase(id);
  if (o == outcome_t::ok) return MQTTASYNC_SUCCESS;
  return o == outcome_t::failed ? MQTTASYNC_FAILURE : MQTTASYNC_OPERATION_INCOMPLETE;
}

void kivo_mqtt_completion_cancel(uint64_t id) {
  auto& w = waiters();
  std::lock_guard<std::mutex> g(w.lock);
  w.table.erase(id);
}

void kivo_mqtt_completion_on_success(void* context, MQTTAsync_successData*) {
  kivo_mqtt_completion_done(context, true);
}

void kivo_mqtt_completion_on_failure(void* context, MQTTAsync_failureData*) {
  kivo_mqtt_completion_done(context, false);
}
