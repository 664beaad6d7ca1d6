// The message lists shared by the cloud and local MQTT clients.
//
// kivo_mqtt_pub_queue holds two lists under one lock: control messages and
// status reports. A taker always drains the control list first and sleeps on
// a condition variable while both are empty, so a queued message wakes it at
// once instead of after a polling pause. Status reports can be kept to one
// per topic (a newer report replaces the pending one) and bounded.
//
// kivo_mqtt_rx_queue is a plain FIFO of received (topic, payload) pairs with
// the same wake-on-arrival wait; messages may be put at the head to be served
// first.
//
// Both carry owned std::string copies; nothing points into the caller's data.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

// Longest topic a list node keeps. A longer topic is refused, never cut: a
// cut topic would deliver the message somewhere else.
constexpr size_t KIVO_MQTT_TOPIC_MAX = 64;

// One message waiting to be published.
struct kivo_mqtt_pub_msg_t {
  std::string topic;
  std::string payload;
  int qos = 0;
  int retain = 0;
};

// How long an idle MQTT thread waits on its list before looking round.
// Arrivals, a stop and (publishing pool) a lost connection end the wait at
// once, so this only bounds the cost of a notification that never came.
constexpr int64_t KIVO_MQTT_IDLE_WAIT_MS = 10000;

class kivo_mqtt_pub_queue {
 public:
  // Appends to the control list.
  void push_ctrl(kivo_mqtt_pub_msg_t msg);
  // Appends to the status list. With `one_per_topic`, a pending status of the
  // same topic is removed first. When the status list already holds `cap` or
  // more messages its newest is dropped first (returns true when it was).
  bool push_status(kivo_mqtt_pub_msg_t msg, bool one_per_topic, size_t cap);
  // Puts a message that could not be sent back at the head of the list it
  // was taken from, so it goes out next and in its place.
  void requeue(kivo_mqtt_pub_msg_t msg, bool is_ctrl);
  // Takes the next message, control first. Waits up to `wait_ms` of clock
  // time while both lists are empty (0: no wait). False when nothing came or
  // stop() was called.
  bool pop(kivo_mqtt_pub_msg_t* out, bool* is_ctrl, int64_t wait_ms);
  size_t ctrl_count() const;
  size_t status_count() const;
  std::vector<kivo_mqtt_pub_msg_t> ctrl_snapshot() const;
  std::vector<kivo_mqtt_pub_msg_t> status_snapshot() const;
  void clear();
  // Makes the pop calls waiting now return false at once (no message), so
  // their threads look at their connection again.
  void interrupt();
  // Wakes every waiter; pop returns false until resume().
  void stop();
  void resume();
  // Test support: `hook` sees every message pop takes, under the list lock,
  // so in exactly the order of taking (null: none).
  using take_hook_t = std::function<void(const kivo_mqtt_pub_msg_t&, bool is_ctrl)>;
  void set_take_hook(take_hook_t hook);

 private:
  mutable std::mutex lock_;
  std::condition_variable cv_;
  take_hook_t take_hook_;
  std::deque<kivo_mqtt_pub_msg_t> ctrl_;
  std::deque<kivo_mqtt_pub_msg_t> status_;
  bool stopped_ = false;
  uint64_t interrupts_ = 0;
};

// One received message.
struct kivo_mqtt_rx_msg_t {
  std::string topic;
  std::string payload;
  std::string clientid;  // the client that received it (local subscribers)
};

class kivo_mqtt_rx_queue {
 public:
  void push_tail(kivo_mqtt_rx_msg_t msg);
  void push_head(kivo_mqtt_rx_msg_t msg);
  bool pop(kivo_mqtt_rx_msg_t* out, int64_t wait_ms);
  size_t count() const;
  void clear();
  void stop();
  void resume();

 private:
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::deque<kivo_mqtt_rx_msg_t> q_;
  bool stopped_ = false;
};

// A set of threads a service started, so a test can stop them and wait until
// every one has returned.
class kivo_mqtt_thread_group {
 public:
  void enter();  // called by the starter before the thread is created
  void leave();  // called by the thread as it returns
  // Waits up to `ms` (real time) until no thread is left. True when none is.
  bool wait_all(int64_t ms);
  int running() const { return running_.load(); }

 private:
  std::atomic<int> running_{0};
  std::mutex lock_;
  std::condition_variable cv_;
};

// True when `topic` matches a subscription entry: an entry with "#" matches
// every topic beginning with the text before the "#"; any other entry only
// the same topic.
bool kivo_mqtt_topic_match(const std::string& entry, const std::string& topic);
