// Message lists of the MQTT clients. See kivo_mqtt_lists.h.
#include "mqtt/kivo_mqtt_lists.h"

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <unordered_set>

#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"

namespace {

constexpr int64_t kDropLogIntervalMs = 10000;

template <typename M>
size_t size_of(const M& m) {
  // Only topic and payload count towards the byte bound; qos, retain and clientid do not.
  return m.topic.size() + m.payload.size();
}

bool over(const kivo_mqtt_list_limits_t& l, size_t count, size_t bytes, size_t add) {
  // A message fits only if both bounds still hold with it added. For example, a byte bound of 100
  // with 80 bytes held and 30 to add gives 110, which is over.
  return count + 1 > l.count || bytes + add > l.bytes;
}

// Hands the heap's free pages back to the system once lists that held much
// have drained. Caller holds no list lock.
void give_back_memory(bool due) {
  // This runs after the list lock is released (see pop), so a trim does not stall pushers.
  if (due) (void)malloc_trim(0);
}

}  // namespace

void kivo_mqtt_drop_counter::note(const char* list, const char* what, const std::string& topic) {
  // The total counts every drop, including those whose log line is throttled below.
  const uint64_t total = total_.fetch_add(1) + 1;
  const int64_t now = kivo_clock_mono_ms();
  {
    std::lock_guard<std::mutex> g(lock_);
    // -1 means nothing has been logged yet, so the first drop logs at once; a clock reading
    // earlier than the last log also logs and restarts the interval.
    if (last_logged_ms_ >= 0 && now >= last_logged_ms_ && now - last_logged_ms_ < kDropLogIntervalMs) return;
    last_logged_ms_ = now;
  }
  KIVO_LOGW("[%s] %s %s (%llu dropped so far)\n", list, what, topic.c_str(), static_cast<unsigned long long>(total));
}

void kivo_mqtt_drop_counter::rearm() {
  std::lock_guard<std::mutex> g(lock_);
  last_logged_ms_ = -1;
}

size_t kivo_mqtt_pub_queue::push_ctrl(kivo_mqtt_pub_msg_t msg) {
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    const size_t add = size_of(msg);
    // A message larger than the whole byte bound could never fit, so it is refused without
    // evicting anything and counts as one drop.
    if (add > ctrl_limits_.bytes) {
      ctrl_drops_.note(name_, "control message larger than the whole list refused, topic",
                       msg.topic);
      return 1;
    }
    // Since add fits the byte bound, emptying the list always makes room, so this loop ends. With
    // a count bound of 2 and 2 queued, one message is dropped.
    while (!ctrl_.empty() && over(ctrl_limits_, ctrl_.size(), ctrl_bytes_, add)) {
      ctrl_drops_.note(name_, "control list full, dropped the oldest message, topic", ctrl_.front().topic);
      ctrl_bytes_ -= size_of(ctrl_.front());
      ctrl_.pop_front();
      ++dropped;
    }
    ctrl_bytes_ += add;
    ctrl_.push_back(std::move(msg));
    // high_water_ tracks both lists together, because pop trims only once both are empty.
    high_water_ = std::max(high_water_, ctrl_bytes_ + status_bytes_);
    peak_count_ = std::max(peak_count_, ctrl_.size() + status_.size());
  }
  cv_.notify_one();
  return dropped;
}

size_t kivo_mqtt_pub_queue::make_status_room(const kivo_mqtt_pub_msg_t& incoming, bool one_per_topic,
                                             bool* refused) {
  // Same-topic replacement has already happened in push_status, so only real evictions are counted
  // here.
  const size_t add = size_of(incoming);
  *refused = add > status_limits_.bytes;
  if (*refused) {
    status_drops_.note(name_, "status larger than the whole list refused, topic", incoming.topic);
    return 1;
  }
  size_t dropped = 0;
  while (!status_.empty() && over(status_limits_, status_.size(), status_bytes_, add)) {
    // The oldest report that a newer one of its topic makes stale goes first
    // (with one report per topic there is none).
    auto victim = status_.end();
    // The scan runs from newest to oldest, and newer holds the topics seen later plus the incoming
    // one. The last match is therefore the oldest stale report: with [A1,B1,A2] and incoming C, A1
    // is chosen.
    if (!one_per_topic) {
      std::unordered_set<std::string> newer{incoming.topic};
      for (auto it = status_.end(); it != status_.begin();) {
        --it;
        if (newer.count(it->topic)) victim = it;
        newer.insert(it->topic);
      }
    }
    if (victim != status_.end()) {
      status_drops_.note(name_, "status list full, dropped an older status of", victim->topic);
    } else {
      // When no report is stale, the newest queued report is dropped; the incoming one is still
      // appended.
      victim = std::prev(status_.end());
      status_drops_.note(name_, "status queue size more than its bound,last one is skipped, topic",
                         victim->topic);
    }
    status_bytes_ -= size_of(*victim);
    status_.erase(victim);
    ++dropped;
  }
  return dropped;
}

size_t kivo_mqtt_pub_queue::push_status(kivo_mqtt_pub_msg_t msg, bool one_per_topic) {
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    // Pending reports of the same topic are removed before making room and are not counted as
    // drops.
    if (one_per_topic) {
      for (auto it = status_.begin(); it != status_.end();) {
        if (it->topic == msg.topic) {
          status_bytes_ -= size_of(*it);
          it = status_.erase(it);
        } else {
          ++it;
        }
      }
    }
    bool refused = false;
    dropped = make_status_room(msg, one_per_topic, &refused);
    if (refused) return dropped;
    status_bytes_ += size_of(msg);
    status_.push_back(std::move(msg));
    high_water_ = std::max(high_water_, ctrl_bytes_ + status_bytes_);
    peak_count_ = std::max(peak_count_, ctrl_.size() + status_.size());
  }
  cv_.notify_one();
  return dropped;
}

void kivo_mqtt_pub_queue::set_take_hook(take_hook_t hook) {
  std::lock_guard<std::mutex> g(lock_);
  take_hook_ = std::move(hook);
}

void kivo_mqtt_pub_queue::requeue(kivo_mqtt_pub_msg_t msg, bool is_ctrl) {
  {
    // The bound is not checked, so the list may stand above its limits until the next push. The
    // topic stays in held_ until the caller calls done().
    std::lock_guard<std::mutex> g(lock_);
    // It held its place before it was taken; the bound is applied again by
    // the next push.
    (is_ctrl ? ctrl_bytes_ : status_bytes_) += size_of(msg);
    (is_ctrl ? ctrl_ : status_).push_front(std::move(msg));
  }
  cv_.notify_one();
}

void kivo_mqtt_pub_queue::interrupt() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // A counter rather than a flag: each pop compares against the value it saw on entry, so only
    // the pops waiting now are released.
    ++interrupts_;
  }
  cv_.notify_all();
}

size_t kivo_mqtt_pub_queue::first_free(const std::deque<kivo_mqtt_pub_msg_t>& q) const {
  // Without per-topic holding, or with nothing held, the head is always free.
  if (!one_per_topic_ || held_.empty()) return 0;
  for (size_t i = 0; i < q.size(); ++i)
    if (std::find(held_.begin(), held_.end(), q[i].topic) == held_.end()) return i;
  return q.size();
}

std::deque<kivo_mqtt_pub_msg_t>* kivo_mqtt_pub_queue::next_list(size_t* index) {
  // The control list is chosen whenever it is non-empty, even if every one of its topics is held;
  // then nothing is returned and no status report is taken.
  std::deque<kivo_mqtt_pub_msg_t>* from = !ctrl_.empty() ? &ctrl_ : (!status_.empty() ? &status_ : nullptr);
  if (!from) return nullptr;
  *index = first_free(*from);
  return *index < from->size() ? from : nullptr;
}

void kivo_mqtt_pub_queue::set_one_publisher_per_topic(bool on) {
  std::lock_guard<std::mutex> g(lock_);
  one_per_topic_ = on;
}

void kivo_mqtt_pub_queue::done(const std::string& topic) {
  {
    std::lock_guard<std::mutex> g(lock_);
    auto it = std::find(held_.begin(), held_.end(), topic);
    // An unknown topic is ignored. Each pop adds one entry and each done removes one.
    if (it == held_.end()) return;
    held_.erase(it);
  }
  // Every waiter is woken because each may be blocked on a different held topic.
  cv_.notify_all();
}

bool kivo_mqtt_pub_queue::pop(kivo_mqtt_pub_msg_t* out, bool* is_ctrl, int64_t wait_ms, size_t leave_len,
                              bool* left) {
  if (left) *left = false;
  bool trim = false;
  {
    std::unique_lock<std::mutex> lk(lock_);
    // seen is taken before waiting, so an interrupt() that comes while this pop waits ends the
    // wait.
    const uint64_t seen = interrupts_;
    size_t at = 0;
    auto ready = [this, seen, &at] { return stopped_ || next_list(&at) != nullptr || interrupts_ != seen; };
    // The wait happens only when nothing is takeable and wait_ms > 0; on wake or time-out the
    // state is checked again below.
    if (!ready() && wait_ms > 0) (void)kivo_clock_wait_for(cv_, lk, wait_ms, ready);
    if (stopped_) return false;
    std::deque<kivo_mqtt_pub_msg_t>* from = next_list(&at);
    // Nothing takeable (a time-out, an interrupt, or every topic held) returns false.
    if (!from) return false;
    if (is_ctrl) *is_ctrl = from == &ctrl_;
    auto it = from->begin() + static_cast<std::ptrdiff_t>(at);
    // The default leave_len of SIZE_MAX never equals a real payload length. A left message keeps
    // its place, and its topic is not held.
    if (it->payload.size() == leave_len) {
      if (left) *left = true;
      return false;
    }
    // The hook sees the message before it is moved out.
    if (take_hook_) take_hook_(*it, from == &ctrl_);
    (from == &ctrl_ ? ctrl_bytes_ : status_bytes_) -= size_of(*it);
    *out = std::move(*it);
    from->erase(it);
    if (one_per_topic_) held_.push_back(out->topic);
    // A trim happens only when both lists are empty and their peak since the last drain passed 256
    // KiB; a peak of 300000 bytes trims, 200000 does not, and either way the peak restarts at 0.
    if (ctrl_.empty() && status_.empty()) {
      trim = high_water_ > KIVO_MQTT_TRIM_AFTER_BYTES;
      high_water_ = 0;
      if (trim) {  // the deques keep their blocks otherwise
        ctrl_.shrink_to_fit();
        status_.shrink_to_fit();
      }
    }
  }
  give_back_memory(trim);
  return true;
}

size_t kivo_mqtt_pub_queue::ctrl_count() const {
  std::lock_guard<std::mutex> g(lock_);
  return ctrl_.size();
}

size_t kivo_mqtt_pub_queue::status_count() const {
  std::lock_guard<std::mutex> g(lock_);
  return status_.size();
}

size_t kivo_mqtt_pub_queue::bytes() const {
  std::lock_guard<std::mutex> g(lock_);
  return ctrl_bytes_ + status_bytes_;
}

size_t kivo_mqtt_pub_queue::peak_count() const {
  std::lock_guard<std::mutex> g(lock_);
  return peak_count_;
}

std::vector<kivo_mqtt_pub_msg_t> kivo_mqtt_pub_queue::ctrl_snapshot() const {
  std::lock_guard<std::mutex> g(lock_);
  return {ctrl_.begin(), ctrl_.end()};
}

std::vector<kivo_mqtt_pub_msg_t> kivo_mqtt_pub_queue::status_snapshot() const {
  std::lock_guard<std::mutex> g(lock_);
  return {status_.begin(), status_.end()};
}

// held_, peak_count_, stopped_ and the drop totals are kept; only the throttles are rearmed, so
// the next drop logs at once.
void kivo_mqtt_pub_queue::clear() {
  std::lock_guard<std::mutex> g(lock_);
  ctrl_.clear();
  status_.clear();
  ctrl_bytes_ = status_bytes_ = high_water_ = 0;
  ctrl_drops_.rearm();
  status_drops_.rearm();
}

void kivo_mqtt_pub_queue::stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // Stopping is sticky: every pop returns false until resume().
    stopped_ = true;
  }
  cv_.notify_all();
}

void kivo_mqtt_pub_queue::resume() {
  std::lock_guard<std::mutex> g(lock_);
  stopped_ = false;
}

size_t kivo_mqtt_rx_queue::make_room(const kivo_mqtt_rx_msg_t& incoming, bool at_head, bool* refused) {
  const size_t add = size_of(incoming);
  *refused = add > limits_.bytes;
  if (*refused) {
    drops_.note(name_, "message larger than the whole list refused, topic", incoming.topic);
    return 1;
  }
  size_t dropped = 0;
  while (!q_.empty() && over(limits_, q_.size(), bytes_, add)) {
    // A head push evicts from the back (messages served last); a tail push evicts from the front
    // (the oldest).
    auto victim = at_head ? std::prev(q_.end()) : q_.begin();
    drops_.note(name_, "receive list full, dropped the oldest message, topic", victim->topic);
    bytes_ -= size_of(*victim);
    q_.erase(victim);
    ++dropped;
  }
  return dropped;
}

size_t kivo_mqtt_rx_queue::push(kivo_mqtt_rx_msg_t msg, bool at_head) {
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    bool refused = false;
    dropped = make_room(msg, at_head, &refused);
    if (refused) return dropped;
    bytes_ += size_of(msg);
    if (at_head)
      q_.push_front(std::move(msg));
    else
      q_.push_back(std::move(msg));
    high_water_ = std::max(high_water_, bytes_);
    peak_count_ = std::max(peak_count_, q_.size());
  }
  cv_.notify_one();
  return dropped;
}

size_t kivo_mqtt_rx_queue::push_tail(kivo_mqtt_rx_msg_t msg) { return push(std::move(msg), false); }

size_t kivo_mqtt_rx_queue::push_head(kivo_mqtt_rx_msg_t msg) { return push(std::move(msg), true); }

bool kivo_mqtt_rx_queue::pop(kivo_mqtt_rx_msg_t* out, int64_t wait_ms) {
  bool trim = false;
  {
    std::unique_lock<std::mutex> lk(lock_);
    auto ready = [this] { return stopped_ || !q_.empty(); };
    if (!ready() && wait_ms > 0) (void)kivo_clock_wait_for(cv_, lk, wait_ms, ready);
    // A stopped queue returns false even with messages queued; they stay until resume or clear.
    if (stopped_ || q_.empty()) return false;
    bytes_ -= size_of(q_.front());
    *out = std::move(q_.front());
    q_.pop_front();
    if (q_.empty()) {
      trim = high_water_ > KIVO_MQTT_TRIM_AFTER_BYTES;
      high_water_ = 0;
      if (trim) q_.shrink_to_fit();
    }
  }
  give_back_memory(trim);
  return true;
}

size_t kivo_mqtt_rx_queue::count() const {
  std::lock_guard<std::mutex> g(lock_);
  return q_.size();
}

size_t kivo_mqtt_rx_queue::bytes() const {
  std::lock_guard<std::mutex> g(lock_);
  return bytes_;
}

size_t kivo_mqtt_rx_queue::peak_count() const {
  std::lock_guard<std::mutex> g(lock_);
  return peak_count_;
}

void kivo_mqtt_rx_queue::clear() {
  std::lock_guard<std::mutex> g(lock_);
  q_.clear();
  bytes_ = high_water_ = 0;
  drops_.rearm();
}

void kivo_mqtt_rx_queue::stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void kivo_mqtt_rx_queue::resume() {
  std::lock_guard<std::mutex> g(lock_);
  stopped_ = false;
}

// The count rises before the thread exists, so wait_all cannot see zero while a thread is still
// being started.
void kivo_mqtt_thread_group::enter() { running_.fetch_add(1); }

void kivo_mqtt_thread_group::leave() {
  {
    std::lock_guard<std::mutex> g(lock_);
    // The decrement is made under the lock so a waiter cannot check the count and then miss this
    // notification before it sleeps.
    running_.fetch_sub(1);
  }
  cv_.notify_all();
}

bool kivo_mqtt_thread_group::wait_all(int64_t ms) {
  std::unique_lock<std::mutex> lk(lock_);
  return cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return running_.load() == 0; });
}

bool kivo_mqtt_topic_match(const std::string& entry, const std::string& topic) {
  const size_t hash = entry.find('#');
  if (hash == std::string::npos) return entry == topic;
  // Only the text before "#" must match, and anything after it in the entry is ignored. The entry
  // "dev/#" matches "dev/" and "dev/x/y" but not "dev", and "#" alone matches every topic.
  return topic.compare(0, hash, entry, 0, hash) == 0 && topic.size() >= hash;
}
