// The message lists shared by the cloud and local MQTT clients.
//
// kivo_mqtt_pub_queue holds two lists under one lock: control messages and
// status reports. A taker always drains the control list first and sleeps on
// a condition variable while both are empty, so a queued message wakes it at
// once instead of after a polling pause. Status reports can be kept to one
// per topic (a newer report replaces the pending one).
//
// kivo_mqtt_rx_queue is a plain FIFO of received (topic, payload) pairs with
// the same wake-on-arrival wait; messages may be put at the head to be served
// first.
//
// Every list is bounded in messages and in bytes (topic + payload), so a
// flood or a broker that is down cannot take the board's memory. A full list
// makes room by these rules, each drop counted and reported (a warning at the
// first drop, then at most every 10 s with the count so far):
//  - status reports: the oldest report whose topic has a newer one pending
//    goes first; when there is none, the newest queued report is skipped;
//  - control messages and received messages: the oldest goes first (the
//    message a head push would serve last, for a head push);
//  - a message larger than the whole bound is refused.
// When a list that held much has drained, the freed heap is handed back to
// the system.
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

// Bound of one list.
struct kivo_mqtt_list_limits_t {
  size_t count = SIZE_MAX;  // messages
  size_t bytes = SIZE_MAX;  // topic + payload bytes of all of them
};
inline constexpr kivo_mqtt_list_limits_t KIVO_MQTT_UNBOUNDED{};

// Counts the messages a list dropped and reports them: a warning at the
// first drop, then at most once every 10 s of clock time, with the total.
class kivo_mqtt_drop_counter {
 public:
  // Counts one drop; when it is time to, logs "[list] what topic (N dropped
  // so far)".
  void note(const char* list, const char* what, const std::string& topic);
  uint64_t total() const { return total_.load(); }
  // The next drop is reported at once (a cleared list starts afresh).
  void rearm();

 private:
  std::atomic<uint64_t> total_{0};
  std::mutex lock_;
  int64_t last_logged_ms_ = -1;
};

class kivo_mqtt_pub_queue {
 public:
  kivo_mqtt_pub_queue() = default;  // unbounded
  kivo_mqtt_pub_queue(const char* name, kivo_mqtt_list_limits_t ctrl, kivo_mqtt_list_limits_t status)
      : name_(name), ctrl_limits_(ctrl), status_limits_(status) {}
  // Appends to the control list; a full list drops its oldest messages.
  // Returns the number of messages dropped (the new one included when it
  // alone is over the bound).
  size_t push_ctrl(kivo_mqtt_pub_msg_t msg);
  // Appends to the status list. With `one_per_topic`, a pending status of the
  // same topic is replaced (not counted as a drop). A full list drops by the
  // status rule above. Returns the number of messages dropped.
  size_t push_status(kivo_mqtt_pub_msg_t msg, bool one_per_topic);
  // Puts a message that could not be sent back at the head of the list it
  // was taken from, so it goes out next and in its place.
  void requeue(kivo_mqtt_pub_msg_t msg, bool is_ctrl);
  // Takes the next message, control first. Waits up to `wait_ms` of clock
  // time while both lists are empty (0: no wait). False when nothing came or
  // stop() was called.
  // With one publisher per topic (set_one_publisher_per_topic), it takes the
  // first message whose topic no other worker holds and holds that topic
  // until done(topic); control messages still go first (while any is
  // pending, no status report is taken).
  // With `leave_len`, a message to be taken whose payload is that long stays
  // in its place: pop returns false and sets *left. A worker that paces
  // itself before such a message so waits without holding its topic, and
  // another worker may send it meanwhile.
  bool pop(kivo_mqtt_pub_msg_t* out, bool* is_ctrl, int64_t wait_ms, size_t leave_len = SIZE_MAX,
           bool* left = nullptr);
  // Gives back the topic of a message pop took (after its publication, or
  // after requeue), so the next message of that topic can be taken.
  void done(const std::string& topic);
  // Several workers share the queue over connections of their own: two
  // messages of one topic must not race each other to the broker, or an
  // older retained message may win. Set before the workers start.
  void set_one_publisher_per_topic(bool on);
  size_t ctrl_count() const;
  size_t status_count() const;
  // Bytes (topic + payload) held by both lists.
  size_t bytes() const;
  // Messages dropped since the start because a list was full.
  uint64_t dropped() const { return ctrl_drops_.total() + status_drops_.total(); }
  // The most messages both lists held at once since the start.
  size_t peak_count() const;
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
  // Index of the first message of `q` that may be taken now (q.size(): none).
  // Caller holds lock_.
  size_t first_free(const std::deque<kivo_mqtt_pub_msg_t>& q) const;
  // The list pop takes from and the index in it, or null. Caller holds lock_.
  std::deque<kivo_mqtt_pub_msg_t>* next_list(size_t* index);
  // Makes room for `incoming` in the status list. Caller holds lock_.
  size_t make_status_room(const kivo_mqtt_pub_msg_t& incoming, bool one_per_topic, bool* refused);

  const char* name_ = "mqtt";
  kivo_mqtt_list_limits_t ctrl_limits_{};
  kivo_mqtt_list_limits_t status_limits_{};
  mutable std::mutex lock_;
  std::condition_variable cv_;
  take_hook_t take_hook_;
  std::deque<kivo_mqtt_pub_msg_t> ctrl_;
  std::deque<kivo_mqtt_pub_msg_t> status_;
  size_t ctrl_bytes_ = 0;
  size_t status_bytes_ = 0;
  size_t high_water_ = 0;  // most bytes held since the heap was last handed back
  size_t peak_count_ = 0;  // most messages held at once since the start
  kivo_mqtt_drop_counter ctrl_drops_;
  kivo_mqtt_drop_counter status_drops_;
  bool stopped_ = false;
  uint64_t interrupts_ = 0;
  bool one_per_topic_ = false;
  std::vector<std::string> held_;  // topics being published (one per worker at most)
};

// One received message.
struct kivo_mqtt_rx_msg_t {
  std::string topic;
  std::string payload;
  std::string clientid;  // the client that received it (local subscribers)
};

class kivo_mqtt_rx_queue {
 public:
  kivo_mqtt_rx_queue() = default;  // unbounded
  kivo_mqtt_rx_queue(const char* name, kivo_mqtt_list_limits_t limits) : name_(name), limits_(limits) {}
  // Both return the number of messages dropped to make room.
  size_t push_tail(kivo_mqtt_rx_msg_t msg);
  size_t push_head(kivo_mqtt_rx_msg_t msg);
  bool pop(kivo_mqtt_rx_msg_t* out, int64_t wait_ms);
  size_t count() const;
  size_t bytes() const;
  uint64_t dropped() const { return drops_.total(); }
  // The most messages held at once since the start.
  size_t peak_count() const;
  void clear();
  void stop();
  void resume();

 private:
  // Makes room for `incoming`, dropping from the front (tail pushes) or the
  // back (head pushes). Caller holds lock_.
  size_t make_room(const kivo_mqtt_rx_msg_t& incoming, bool at_head, bool* refused);
  size_t push(kivo_mqtt_rx_msg_t msg, bool at_head);

  const char* name_ = "mqtt receive";
  kivo_mqtt_list_limits_t limits_{};
  mutable std::mutex lock_;
  std::condition_variable cv_;
  std::deque<kivo_mqtt_rx_msg_t> q_;
  size_t bytes_ = 0;
  size_t high_water_ = 0;
  size_t peak_count_ = 0;
  kivo_mqtt_drop_counter drops_;
  bool stopped_ = false;
};

// Hands freed heap back to the system when a list that held more than this
// many bytes has drained.
constexpr size_t KIVO_MQTT_TRIM_AFTER_BYTES = 256 * 1024;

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
