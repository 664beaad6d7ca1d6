// Message lists of the MQTT clients. See kivo_mqtt_lists.h.
#include "mqtt/kivo_mqtt_lists.h"

#include <chrono>

#include "runtime/kivo_clock.h"

void kivo_mqtt_pub_queue::push_ctrl(kivo_mqtt_pub_msg_t msg) {
  {
    std::lock_guard<std::mutex> g(lock_);
    ctrl_.push_back(std::move(msg));
  }
  cv_.notify_one();
}

bool kivo_mqtt_pub_queue::push_status(kivo_mqtt_pub_msg_t msg, bool one_per_topic, size_t cap) {
  bool dropped = false;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (status_.size() >= cap && !status_.empty()) {
      status_.pop_back();
      dropped = true;
    }
    if (one_per_topic) {
      for (auto it = status_.begin(); it != status_.end();) {
        if (it->topic == msg.topic)
          it = status_.erase(it);
        else
          ++it;
      }
    }
    status_.push_back(std::move(msg));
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
    std::lock_guard<std::mutex> g(lock_);
    (is_ctrl ? ctrl_ : status_).push_front(std::move(msg));
  }
  cv_.notify_one();
}

void kivo_mqtt_pub_queue::interrupt() {
  {
    std::lock_guard<std::mutex> g(lock_);
    ++interrupts_;
  }
  cv_.notify_all();
}

bool kivo_mqtt_pub_queue::pop(kivo_mqtt_pub_msg_t* out, bool* is_ctrl, int64_t wait_ms) {
  std::unique_lock<std::mutex> lk(lock_);
  const uint64_t seen = interrupts_;
  auto ready = [this, seen] { return stopped_ || !ctrl_.empty() || !status_.empty() || interrupts_ != seen; };
  if (!ready() && wait_ms > 0) (void)kivo_clock_wait_for(cv_, lk, wait_ms, ready);
  if (stopped_) return false;
  std::deque<kivo_mqtt_pub_msg_t>* from = !ctrl_.empty() ? &ctrl_ : (!status_.empty() ? &status_ : nullptr);
  if (!from) return false;
  if (is_ctrl) *is_ctrl = from == &ctrl_;
  if (take_hook_) take_hook_(from->front(), from == &ctrl_);
  *out = std::move(from->front());
  from->pop_front();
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

std::vector<kivo_mqtt_pub_msg_t> kivo_mqtt_pub_queue::ctrl_snapshot() const {
  std::lock_guard<std::mutex> g(lock_);
  return {ctrl_.begin(), ctrl_.end()};
}

std::vector<kivo_mqtt_pub_msg_t> kivo_mqtt_pub_queue::status_snapshot() const {
  std::lock_guard<std::mutex> g(lock_);
  return {status_.begin(), status_.end()};
}

void kivo_mqtt_pub_queue::clear() {
  std::lock_guard<std::mutex> g(lock_);
  ctrl_.clear();
  status_.clear();
}

void kivo_mqtt_pub_queue::stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void kivo_mqtt_pub_queue::resume() {
  std::lock_guard<std::mutex> g(lock_);
  stopped_ = false;
}

void kivo_mqtt_rx_queue::push_tail(kivo_mqtt_rx_msg_t msg) {
  {
    std::lock_guard<std::mutex> g(lock_);
    q_.push_back(std::move(msg));
  }
  cv_.notify_one();
}

void kivo_mqtt_rx_queue::push_head(kivo_mqtt_rx_msg_t msg) {
  {
    std::lock_guard<std::mutex> g(lock_);
    q_.push_front(std::move(msg));
  }
  cv_.notify_one();
}

bool kivo_mqtt_rx_queue::pop(kivo_mqtt_rx_msg_t* out, int64_t wait_ms) {
  std::unique_lock<std::mutex> lk(lock_);
  auto ready = [this] { return stopped_ || !q_.empty(); };
  if (!ready() && wait_ms > 0) (void)kivo_clock_wait_for(cv_, lk, wait_ms, ready);
  if (stopped_ || q_.empty()) return false;
  *out = std::move(q_.front());
  q_.pop_front();
  return true;
}

size_t kivo_mqtt_rx_queue::count() const {
  std::lock_guard<std::mutex> g(lock_);
  return q_.size();
}

void kivo_mqtt_rx_queue::clear() {
  std::lock_guard<std::mutex> g(lock_);
  q_.clear();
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

void kivo_mqtt_thread_group::enter() { running_.fetch_add(1); }

void kivo_mqtt_thread_group::leave() {
  {
    std::lock_guard<std::mutex> g(lock_);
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
  return topic.compare(0, hash, entry, 0, hash) == 0 && topic.size() >= hash;
}
