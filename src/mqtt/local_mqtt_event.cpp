// The local MQTT service: account and random key from the parameter file,
// the two publish lists and the pool of ten publishing clients.
//
// Pool workers sleep on the lists' condition variable, so a queued message
// is taken at once, and a lost connection interrupts that sleep. Control
// messages always go before status reports. A message whose publication is
// not confirmed goes back to the head of its list; a worker whose connection
// is still being made waits for it. While a worker publishes a message, no
// other takes a message of the same topic, so the messages of one topic
// reach the broker in the order they were queued (a retained topic keeps
// its newest). Each worker pauses 50 ms before a message of the same length
// as its previous one, without holding that message's topic (a burst on one
// topic would otherwise go out at 20 a second), and 1 ms between messages.
#include "mqtt/local_mqtt_event.h"
#include "runtime/kivo_stats.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "model/config/kivo_flash.h"
#include "mqtt/kivo_mqtt_lists.h"
#include "mqtt/kivo_mqtt_local.h"
#include "mqtt/local_mqtt_conn.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_thread.h"

void local_mqtt_sub_service_init();
void local_mqtt_sub_service_stop();

namespace {

constexpr int kPoolSize = 10;

struct local_state_t {
  std::mutex lock;  // guards the strings below
  std::string uri = "tcp://127.0.0.1:1883";
  std::string user = "test";
  std::string psw = "580317";
  std::string host_randomkey;
  int retry_min = 3;
  int retry_max = 60;
  std::atomic<bool> running{false};
  std::atomic<bool> stopping{false};
  // local_event_mqtt_pub_list / local_event_mqtt_pub_status_list, bounded
  // so that a broker that is down cannot take the board's memory.
  kivo_mqtt_pub_queue pub{"local publish", {512, 1024 * 1024}, {512, 1024 * 1024}};
  kivo_mqtt_thread_group threads;
  std::atomic<int> pool_connected{0};
};

local_state_t& st() {
  // Lives for the process; threads may outlive main.
  static local_state_t* s = [] {
    auto* p = new local_state_t;
    p->pub.set_one_publisher_per_topic(true);
    return p;
  }();
  return *s;
}

void load_account() {
  char user[21] = {0};
  char psw[65] = {0};
  std::lock_guard<std::mutex> g(st().lock);
  st().user = get_data_from_config("mqttUser", user, sizeof user, 0) == 0 && user[0] ? user : "test";
  st().psw = get_data_from_config("mqttPsw", psw, sizeof psw, 0) == 0 && psw[0] ? psw : "580317";
}

void load_random_key() {
  char key[17] = {0};
  while (!st().stopping.load()) {
    if (get_data_from_config("randomkey", key, sizeof key, 0) == 0 && key[0]) break;
    kivo_clock_sleep_ms(1000);
  }
  std::lock_guard<std::mutex> g(st().lock);
  st().host_randomkey = key;
}

// One pool worker: connect, then serve the lists until stopped.
void* local_mqtt_all_pub(void* arg) noexcept {
  const int n = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  local_mqtt_conn_t c;
  char id[64];
  snprintf(id, sizeof id, "%s_%d", "LocalPub", n);
  c.clientid = id;
  c.on_lost = [] { st().pub.interrupt(); };
  bool counted = false;
  size_t last_len = static_cast<size_t>(-1);
  bool paced = false;  // has waited 50 ms since its previous message
  auto set_counted = [&](bool on) {
    if (on != counted) st().pool_connected.fetch_add(on ? 1 : -1);
    counted = on;
  };
  while (!st().stopping.load()) {
    if (!c.client) {
      if (local_mqtt_conn_start(&c, 30) != 0) {
        KIVO_LOGW("[LOCAL]:MQTT Connecting callback\n");
        kivo_clock_sleep_ms(1000);
        continue;
      }
    }
    if (!c.connected.load()) {
      set_counted(false);
      if (!local_mqtt_conn_wait(&c, 1000) && local_mqtt_conn_failed(&c)) {
        // The library reported the first connection failed: start it again.
        // A connection still under way (a slow broker) is left to finish.
        local_mqtt_conn_destroy(&c);
        kivo_clock_sleep_ms(1000);
      }
      continue;
    }
    set_counted(true);
    kivo_mqtt_pub_msg_t msg;
    bool is_ctrl = false;
    bool left = false;
    if (!st().pub.pop(&msg, &is_ctrl, KIVO_MQTT_IDLE_WAIT_MS, paced ? SIZE_MAX : last_len, &left)) {
      // The next message is as long as this worker's previous one: it waits
      // 50 ms first, leaving the message (and its topic) to the others.
      if (left) {
        kivo_clock_sleep_ms(50);
        paced = true;
      }
      continue;
    }
    paced = false;
    if (is_ctrl)
      KIVO_LOGI("[%s]publish remaining ctrl node is %zu --> [%s]%s\n", id, st().pub.ctrl_count(), msg.topic.c_str(),
                kivo_mask_payload(msg.payload).c_str());
    else
      KIVO_LOGI("[%s]publish remaining status node is %zu --> [%s]\n", id, st().pub.status_count(), msg.topic.c_str());
    last_len = msg.payload.size();
    bool refused = false;
    if (local_mqtt_event_pub_sync(&c, msg.topic, msg.payload, msg.retain, &refused) != 0) {
      if (refused) {
        // The library will never take it (e.g. a bad topic): dropped, or it
        // would block the list.
        KIVO_LOGW("[%s]publish of [%s] refused, dropped\n", id, msg.topic.c_str());
        st().pub.done(msg.topic);
        continue;
      }
      // Not confirmed: back at the head of its list (the next worker or this
      // one after reconnecting sends it; a broker that did get it may see it
      // twice), then reconnect from scratch.
      KIVO_LOGW("[%s]publish of [%s] failed, queued again\n", id, msg.topic.c_str());
      const std::string topic = msg.topic;
      st().pub.requeue(std::move(msg), is_ctrl);
      st().pub.done(topic);
      set_counted(false);
      local_mqtt_conn_destroy(&c);
    } else {
      st().pub.done(msg.topic);
    }
    kivo_clock_sleep_ms(1);
  }
  set_counted(false);
  local_mqtt_conn_destroy(&c);
  st().threads.leave();
  return nullptr;
}

int localPub_thread_pool() {
  for (int i = 1; i <= kPoolSize; ++i) {
    pthread_t tid;
    st().threads.enter();
    char name[32];
    snprintf(name, sizeof name, "mqtt_publish_%d", i);
    if (kivo_pthread_create_detach(&tid, nullptr, local_mqtt_all_pub, reinterpret_cast<void*>(intptr_t{i}), name) !=
        0) {
      st().threads.leave();
      KIVO_LOGW("%d localPub thread failed\n", i);
    }
  }
  return 0;
}

}  // namespace

// ---- account, used by the connection helper -----------------------------

std::string local_mqtt_account_user() {
  std::lock_guard<std::mutex> g(st().lock);
  return st().user;
}
std::string local_mqtt_account_password() {
  std::lock_guard<std::mutex> g(st().lock);
  return st().psw;
}
void local_mqtt_retry_interval(int* min_s, int* max_s) {
  std::lock_guard<std::mutex> g(st().lock);
  *min_s = st().retry_min;
  *max_s = st().retry_max;
}
bool local_mqtt_stopping() { return st().stopping.load(); }

std::string local_mqtt_host_randomkey() {
  std::lock_guard<std::mutex> g(st().lock);
  return st().host_randomkey;
}

void local_mqtt_set_broker_uri(const char* uri) {
  std::lock_guard<std::mutex> g(st().lock);
  st().uri = uri ? uri : "tcp://127.0.0.1:1883";
}
std::string local_mqtt_broker_uri() {
  std::lock_guard<std::mutex> g(st().lock);
  return st().uri;
}
void local_mqtt_set_retry_interval(int min_s, int max_s) {
  std::lock_guard<std::mutex> g(st().lock);
  st().retry_min = min_s > 0 ? min_s : 1;
  st().retry_max = max_s >= st().retry_min ? max_s : st().retry_min;
}

size_t local_mqtt_pub_ctrl_count() { return st().pub.ctrl_count(); }
size_t local_mqtt_pub_status_count() { return st().pub.status_count(); }
size_t local_mqtt_pub_bytes() { return st().pub.bytes(); }
uint64_t local_mqtt_pub_dropped() { return st().pub.dropped(); }
int local_mqtt_pool_connected() { return st().pool_connected.load(); }
std::vector<kivo_mqtt_pub_msg_t> local_mqtt_pub_take_all_for_test() {
  std::vector<kivo_mqtt_pub_msg_t> out;
  kivo_mqtt_pub_msg_t m;
  bool is_ctrl = false;
  while (st().pub.pop(&m, &is_ctrl, 0)) {
    st().pub.done(m.topic);
    out.push_back(std::move(m));
  }
  return out;
}
void local_mqtt_set_take_hook_for_test(std::function<void(const std::string& topic, bool is_ctrl)> hook) {
  if (!hook) {
    st().pub.set_take_hook(nullptr);
    return;
  }
  st().pub.set_take_hook([hook](const kivo_mqtt_pub_msg_t& m, bool is_ctrl) { hook(m.topic, is_ctrl); });
}

// ---- parameter file ------------------------------------------------------

int get_data_from_config(const char* key, void* value, int len, int type) {
  if (!key || !value || len <= 0) {
    KIVO_LOG_INVALID_ARG("key && value && len > 0");
    return -2;
  }
  // Read through the parameter file's one reader (whole file, under its
  // lock); the rules below are this service's: a member of the wrong type or
  // a text longer than the field is refused, never cut.
  kivo_cjson_ptr item;
  if (kivo_params_read_member(key, &item) != 0) return -1;
  const char* path = kivo_path(KIVO_PATH_PARAM_FILE);
  if (type == 1) {
    if (!cJSON_IsNumber(item.get()) || len < static_cast<int>(sizeof(int))) {
      KIVO_LOGW("%s key is not a number in %s\n", key, path);
      return -1;
    }
    const int v = item->valueint;
    memcpy(value, &v, sizeof v);
    return 0;
  }
  if (!cJSON_IsString(item.get())) {
    KIVO_LOGW("%s key is not a string in %s\n", key, path);
    return -1;
  }
  const size_t n = strlen(item->valuestring);
  if (n >= static_cast<size_t>(len)) {
    KIVO_LOGW("%s key is longer than %d characters in %s\n", key, len - 1, path);
    return -1;
  }
  memcpy(value, item->valuestring, n + 1);
  return 0;
}

// ---- service -------------------------------------------------------------

int local_mqtt_service() {
  if (st().running.exchange(true)) return -1;
  st().stopping.store(false);
  st().pub.resume();
  local_mqtt_sub_service_init();
  load_random_key();
  load_account();
  localPub_thread_pool();
  return 0;
}

void local_mqtt_service_stop_for_test() {
  if (!st().running.load()) {
    st().pub.clear();  // messages queued without the service
    return;
  }
  st().stopping.store(true);
  st().pub.stop();
  local_mqtt_sub_service_stop();
  if (!st().threads.wait_all(20000)) KIVO_LOGW("local mqtt threads did not stop: %d\n", st().threads.running());
  st().pub.clear();
  st().pub.resume();
  st().running.store(false);
  st().stopping.store(false);
}

int mqtt_event_publish(const char* topic, const char* message, size_t len, int retain) {
  if (!topic || !*topic) {
    KIVO_LOGW("topic is null or topic len is too small,sendmessage is %s\n", message ? kivo_mask_payload(message).c_str() : "NULL");
    return -1;
  }
  if (!message) {
    KIVO_LOGW("sendmessage is null\n");
    return -1;
  }
  if (strlen(topic) > KIVO_MQTT_TOPIC_MAX) {
    KIVO_LOGW("topic is longer than %zu characters: %s\n", KIVO_MQTT_TOPIC_MAX, topic);
    return -1;
  }
  kivo_mqtt_pub_msg_t m;
  m.topic = topic;
  m.payload.assign(message, len);
  m.qos = 2;
  m.retain = retain == 1 ? 1 : 0;
  if (strstr(topic, "jsonStatus"))
    (void)st().pub.push_status(std::move(m), false);
  else
    (void)st().pub.push_ctrl(std::move(m));
  return 0;
}

int delete_mqtt_retain(const char* topic) { return mqtt_event_publish(topic, "", 0, 1); }

// The local connections and their publish lists in the health snapshot.
namespace {
kivo_stat g_local_clients("mqtt.local.connected_clients",
                          [] { return static_cast<uint64_t>(local_mqtt_pool_connected()); });
kivo_stat g_local_drops("mqtt.local.drops", [] { return local_mqtt_pub_dropped(); });
kivo_stat g_local_pub_depth("queues.local_publish.depth",
                            [] { return static_cast<uint64_t>(st().pub.ctrl_count() + st().pub.status_count()); });
kivo_stat g_local_pub_high("queues.local_publish.high_water",
                           [] { return static_cast<uint64_t>(st().pub.peak_count()); });
kivo_stat g_local_pub_drops("queues.local_publish.drops", [] { return st().pub.dropped(); });
}  // namespace
