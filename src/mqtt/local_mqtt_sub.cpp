// The two subscription services of the local broker.
//
// Fixed list (local_sub_topic_3): one client per client id, created under
// local_mqtt_sub_lock; its callback runs on the library's thread.
//
// Per topic (mqtt_local_event_subscribe): one client per client id with a
// topic -> callbacks map and a worker thread. Received messages go to one
// list (status reports at the tail, everything else at the head); the receive
// thread matches each against the map of the client that received it and
// hands (callback, topic, payload) to that client's worker. Every thread
// sleeps on a condition variable while it has nothing to do.
#include <pthread.h>

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "mqtt/kivo_mqtt_lists.h"
#include "mqtt/local_mqtt_conn.h"
#include "mqtt/local_mqtt_event.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_thread.h"

namespace {

// One callback call queued for a client's worker, holding its own copies of topic and payload.
struct work_item_t {
  local_mqtt_cb_t cb;
  std::string topic;
  std::string payload;
};

// A per-topic client (`mqtt_client` record).
struct topic_client_t {
  local_mqtt_conn_t conn;
  std::mutex map_lock;
  // Maps each topic filter to its callbacks in insertion order; a filter appears once, and a
  // repeated subscription only appends a callback.
  std::vector<std::pair<std::string, std::vector<local_mqtt_cb_t>>> map_table;
  std::mutex work_lock;
  std::condition_variable work_cv;
  // Calls waiting for this client's worker; the receive thread appends them and sub_handle_service
  // takes them from the front.
  std::deque<work_item_t> sub_data_list;
  std::mutex sub_lock;  // one subscription request at a time per client
};

// A fixed-list client (`local_event_handle` record).
struct fixed_client_t {
  local_mqtt_conn_t conn;
  // Called from on_message on the library's thread; set before the connection starts.
  local_mqtt_cb_t callback = nullptr;
};

struct sub_state_t {
  // Held only for lookups, insertions and the swap at stop, never while connecting or running
  // callbacks.
  std::mutex list_lock;  // guards both client lists
  std::vector<std::shared_ptr<topic_client_t>> local_client_list;
  std::vector<std::shared_ptr<fixed_client_t>> local_event_sub_list_3;
  std::mutex local_mqtt_sub_lock;     // serialises fixed-list connection set-up
  kivo_mqtt_rx_queue local_event_mqtt_sub_list{"local receive", {256, 512 * 1024}};
  kivo_mqtt_thread_group threads;
  std::atomic<bool> stopping{false};
};

// Allocated once and never freed, so detached threads can still reach it after shutdown.
sub_state_t& ss() {
  static sub_state_t* s = new sub_state_t;
  return *s;
}

// Returns a shared owner, so the client stays valid for the caller even after
// local_mqtt_sub_service_stop empties the list.
std::shared_ptr<topic_client_t> find_topic_client(const std::string& id) {
  std::lock_guard<std::mutex> g(ss().list_lock);
  for (auto& c : ss().local_client_list)
    if (c->conn.clientid == id) return c;
  return nullptr;
}

// Receive thread: offers each message to the map of the client that got it.
void* sub_event_handle(void*) noexcept {
  while (!ss().stopping.load()) {
    kivo_mqtt_rx_msg_t m;
    // pop waits at most KIVO_MQTT_IDLE_WAIT_MS, so the stop flag is rechecked even when nothing
    // arrives.
    if (!ss().local_event_mqtt_sub_list.pop(&m, KIVO_MQTT_IDLE_WAIT_MS)) continue;
    // A message whose client is no longer listed, or whose topic matches no filter, is dropped.
    auto c = find_topic_client(m.clientid);
    if (c) {
      std::vector<local_mqtt_cb_t> cbs;
      {
        std::lock_guard<std::mutex> g(c->map_lock);
        // Callbacks are copied out under map_lock and queued after it is released; a message
        // matching several filters is queued once per callback.
        for (const auto& [entry, list] : c->map_table)
          if (kivo_mqtt_topic_match(entry, m.topic)) cbs.insert(cbs.end(), list.begin(), list.end());
      }
      if (!cbs.empty()) {
        {
          std::lock_guard<std::mutex> g(c->work_lock);
          for (auto cb : cbs) c->sub_data_list.push_back({cb, m.topic, m.payload});
        }
        c->work_cv.notify_one();
      }
    }
    // The 10 ms pause after every message caps this single thread at about 100 messages a second
    // across all clients.
    kivo_clock_sleep_ms(10);
  }
  ss().threads.leave();
  return nullptr;
}

struct worker_arg_t {
  std::shared_ptr<topic_client_t> c;
};

// Worker of one per-topic client: runs the callbacks in order.
void* sub_handle_service(void* arg) noexcept {
  // The worker copies its shared owner out of the heap argument and frees the argument, keeping
  // the client alive while it runs.
  std::shared_ptr<topic_client_t> c = static_cast<worker_arg_t*>(arg)->c;
  delete static_cast<worker_arg_t*>(arg);
  while (!ss().stopping.load()) {
    work_item_t w;
    {
      std::unique_lock<std::mutex> lk(c->work_lock);
      // Wakes on a new item, on stop, or after the idle wait; a time-out or an empty list loops
      // back to the stop check.
      if (!kivo_clock_wait_for(c->work_cv, lk, KIVO_MQTT_IDLE_WAIT_MS,
                               [&] { return !c->sub_data_list.empty() || ss().stopping.load(); }) ||
          c->sub_data_list.empty())
        continue;
      w = std::move(c->sub_data_list.front());
      c->sub_data_list.pop_front();
    }
    // The callback runs with work_lock released, so the receive thread can keep queueing; calls of
    // one client run one at a time, in queue order.
    w.cb(w.topic.c_str(), w.payload.c_str());
    kivo_clock_sleep_ms(1);
  }
  ss().threads.leave();
  return nullptr;
}

// The thread is counted before it starts, so wait_all cannot miss it, and the count is undone when
// creation fails.
bool start_thread(void* (*fn)(void*), void* arg, const char* name) {
  pthread_t tid;
  ss().threads.enter();
  if (kivo_pthread_create_detach(&tid, nullptr, fn, arg, name) != 0) {
    ss().threads.leave();
    return false;
  }
  return true;
}

// The client is built outside list_lock and the list is checked again under it; when two callers
// race on one id, the later returns the listed client and its own copy is discarded before any
// worker starts.
std::shared_ptr<topic_client_t> find_or_create_topic_client(const std::string& id) {
  std::shared_ptr<topic_client_t> c = find_topic_client(id);
  if (c) return c;
  c = std::make_shared<topic_client_t>();
  c->conn.clientid = id;
  // Status reports go to the tail and everything else to the head, so other messages overtake
  // waiting status reports.
  c->conn.on_message = [](local_mqtt_conn_t* conn, const char* topic, const char* payload) {
    kivo_mqtt_rx_msg_t m{topic, payload, conn->clientid};
    if (strstr(topic, "jsonStatus"))
      ss().local_event_mqtt_sub_list.push_tail(std::move(m));
    else
      ss().local_event_mqtt_sub_list.push_head(std::move(m));
  };
  {
    std::lock_guard<std::mutex> g(ss().list_lock);
    for (auto& k : ss().local_client_list)
      if (k->conn.clientid == id) return k;
    ss().local_client_list.push_back(c);
  }
  // The worker gets its own shared owner; when it cannot start, only a warning is logged.
  if (!start_thread(sub_handle_service, new worker_arg_t{c}, "sub_handle_service"))
    KIVO_LOGW("sub_handle_service of %s could not start\n", id.c_str());
  return c;
}

// Adds (topic, cb) and subscribes the topic when the client did not have it.
// 0 once acknowledged; -1 when stopped first.
int mqtt_local_event_subscribe_service(const std::string& id, const std::string& topic, local_mqtt_cb_t cb) {
  std::shared_ptr<topic_client_t> c = find_or_create_topic_client(id);
  // sub_lock makes subscriptions of one client run one after another, so two new topics never
  // drive its connection at the same time.
  std::lock_guard<std::mutex> sub(c->sub_lock);
  {
    std::lock_guard<std::mutex> g(c->map_lock);
    for (auto& [entry, list] : c->map_table) {
      // A topic already in the map only gains another callback: nothing is sent to the broker and
      // 0 is returned at once.
      if (entry == topic) {
        list.push_back(cb);
        KIVO_LOGI("%s resubscribe!!!, only insert client sub handle list -->[%s]\n", topic.c_str(), id.c_str());
        return 0;
      }
    }
    // The filter is entered before the broker acknowledges it, and it stays when the loop below
    // ends through stopping.
    c->map_table.push_back({topic, {cb}});
  }
  while (!ss().stopping.load()) {
    // A client is started when there is none, waited for up to 1 s, and destroyed only when the
    // library reports its first connection failed; a subscription that is refused or unanswered
    // within 5 s is tried again after 100 ms.
    if (!c->conn.client && local_mqtt_conn_start(&c->conn, 30) != 0) {
      kivo_clock_sleep_ms(1000);
      continue;
    }
    if (!local_mqtt_conn_wait(&c->conn, 1000)) {
      if (local_mqtt_conn_failed(&c->conn)) {  // the library does not retry a failed first connection
        local_mqtt_conn_destroy(&c->conn);
        kivo_clock_sleep_ms(1000);
      }
      continue;
    }
    // Only the new topic is requested; earlier ones are kept in the connection's list and resent
    // after a reconnection.
    if (local_mqtt_conn_subscribe(&c->conn, {topic}, 5000) == 1) {
      KIVO_LOGI("topic is subscribed --> %s\n", topic.c_str());
      return 0;
    }
    kivo_clock_sleep_ms(100);
  }
  return -1;
}

// A subscription handed to its own thread; the caller waits a bounded time.
struct pending_sub_t {
  std::string id, topic;
  local_mqtt_cb_t cb;
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
  // Stays 1 (still pending) until the thread finishes; the shared record lets the caller stop
  // waiting while the thread keeps it alive.
  int rc = 1;
};

void* subscribe_thread(void* arg) noexcept {
  // The argument is a heap copy of the shared owner, freed at once; the record lives until both
  // sides have released it.
  auto* holder = static_cast<std::shared_ptr<pending_sub_t>*>(arg);
  std::shared_ptr<pending_sub_t> p = *holder;
  delete holder;
  const int rc = mqtt_local_event_subscribe_service(p->id, p->topic, p->cb);
  {
    std::lock_guard<std::mutex> g(p->lock);
    p->done = true;
    p->rc = rc;
  }
  p->cv.notify_all();
  ss().threads.leave();
  return nullptr;
}

std::shared_ptr<fixed_client_t> fixed_client_connect(const std::string& id, local_mqtt_cb_t cb) {
  // local_mqtt_sub_lock is held through the whole connection loop, so set-ups of other fixed-list
  // clients wait for it; a second call with the same id then returns the listed client.
  std::lock_guard<std::mutex> setup(ss().local_mqtt_sub_lock);
  {
    std::lock_guard<std::mutex> g(ss().list_lock);
    for (auto& k : ss().local_event_sub_list_3)
      if (k->conn.clientid == id) return k;
  }
  auto c = std::make_shared<fixed_client_t>();
  c->conn.clientid = id;
  c->callback = cb;
  // A plain pointer is captured because the lambda is stored inside the object it points to; a
  // shared owner there would keep the object alive through itself.
  fixed_client_t* raw = c.get();
  c->conn.on_message = [raw](local_mqtt_conn_t*, const char* topic, const char* payload) {
    KIVO_LOGI("[%s] message payload: %s --> %s\n", raw->conn.clientid.c_str(), kivo_mask_payload(payload).c_str(), topic);
    raw->callback(topic, payload);
  };
  {
    std::lock_guard<std::mutex> g(ss().list_lock);
    ss().local_event_sub_list_3.push_back(c);
  }
  KIVO_LOGI("clientid is inserted  ---> [%s]\n", id.c_str());
  while (!ss().stopping.load()) {
    // Uses a 5 s connect time-out and 3 s pauses; the loop ends only when connected or when the
    // service stops, and in both cases `c` is returned.
    if (!c->conn.client && local_mqtt_conn_start(&c->conn, 5) != 0) {
      kivo_clock_sleep_ms(3000);
      continue;
    }
    if (local_mqtt_conn_wait(&c->conn, 5000)) break;
    KIVO_LOGI("local client is connecting......\n");
    if (local_mqtt_conn_failed(&c->conn)) {
      local_mqtt_conn_destroy(&c->conn);
      kivo_clock_sleep_ms(3000);
    }
  }
  KIVO_LOGI("clientid have been connected --> %s\n", id.c_str());
  return c;
}

}  // namespace

// Clears messages left from a previous run before the receive thread starts.
void local_mqtt_sub_service_init() {
  ss().stopping.store(false);
  ss().local_event_mqtt_sub_list.resume();
  ss().local_event_mqtt_sub_list.clear();
  if (!start_thread(sub_event_handle, nullptr, "sub_event_handle")) KIVO_LOGW("sub_event_handle could not start\n");
}

void local_mqtt_sub_service_stop() {
  // Setting the flag and stopping the list first lets blocked pops and waits return; swapping the
  // lists out under the lock keeps new lookups from finding a client.
  ss().stopping.store(true);
  ss().local_event_mqtt_sub_list.stop();
  std::vector<std::shared_ptr<topic_client_t>> topic_clients;
  std::vector<std::shared_ptr<fixed_client_t>> fixed_clients;
  {
    std::lock_guard<std::mutex> g(ss().list_lock);
    topic_clients.swap(ss().local_client_list);
    fixed_clients.swap(ss().local_event_sub_list_3);
  }
  // Waking each connection and work condition variable lets their waiting threads see the stop
  // flag without sitting out their time-outs.
  for (auto& c : topic_clients) {
    c->conn.cv.notify_all();
    c->work_cv.notify_all();
  }
  for (auto& c : fixed_clients) c->conn.cv.notify_all();
  if (!ss().threads.wait_all(20000)) KIVO_LOGW("local subscriber threads did not stop: %d\n", ss().threads.running());
  // Clients are destroyed only after waiting up to 20 s for the threads to leave.
  for (auto& c : topic_clients) local_mqtt_conn_destroy(&c->conn);
  for (auto& c : fixed_clients) local_mqtt_conn_destroy(&c->conn);
  ss().local_event_mqtt_sub_list.clear();
}

int local_sub_topic_3(const char* clientid, const char* const* topics, int n, local_mqtt_cb_t cb) {
  if (!clientid || !cb) {
    KIVO_LOGW("clientid or callback is null\n");
    return -1;
  }
  if (!topics || n <= 0) {
    KIVO_LOG_INVALID_ARG("topics && n > 0");
    return -1;
  }
  std::vector<std::string> list;
  // Every topic is checked before anything connects: one null or empty entry refuses the whole
  // list.
  for (int i = 0; i < n; ++i) {
    if (!topics[i] || !*topics[i]) {
      KIVO_LOG_INVALID_ARG("topics[i]");
      return -1;
    }
    list.emplace_back(topics[i]);
  }
  std::shared_ptr<fixed_client_t> c = fixed_client_connect(clientid, cb);
  while (!ss().stopping.load()) {
    // All topics go in one request, retried every 500 ms until acknowledged; -1 comes only when
    // the service stops.
    const int rc = local_mqtt_conn_subscribe(&c->conn, list, 5000);
    if (rc == 1) {
      KIVO_LOGI("clientid [%s] sub %d successfully --> :\n", clientid, n);
      for (const auto& t : list) KIVO_LOGI("%s\n", t.c_str());
      return n;
    }
    kivo_clock_sleep_ms(500);
  }
  return -1;
}

int mqtt_local_event_subscribe(const char* clientid, const char* topic, local_mqtt_cb_t cb) {
  if (!clientid || !*clientid || !topic || !*topic || !cb) {
    KIVO_LOG_INVALID_ARG("clientid && topic && cb");
    return -1;
  }
  auto p = std::make_shared<pending_sub_t>();
  p->id = clientid;
  p->topic = topic;
  p->cb = cb;
  if (!start_thread(subscribe_thread, new std::shared_ptr<pending_sub_t>(p), "mqtt_local_sub")) {
    KIVO_LOGW("subscription thread of %s could not start\n", clientid);
    return -1;
  }
  std::unique_lock<std::mutex> lk(p->lock);
  // After 30 s the caller gets 1 while the thread goes on; the shared record stays valid for that
  // thread.
  if (!p->cv.wait_for(lk, std::chrono::seconds(30), [&] { return p->done; })) {
    KIVO_LOGW("subscription of %s to %s not acknowledged within 30 s; it goes on in the background\n", clientid,
              topic);
    return 1;
  }
  // 0 once acknowledged, or -1 when the service stopped first.
  return p->rc;
}
