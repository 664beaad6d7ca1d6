// The receive path of the main bus subscription: the bounded receive queue
// filled on the MQTT library's thread, the receive thread, the opening of
// package envelopes (key choice by sender and topic) and the subscription of
// the main topic set.
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "bus/handlers/kivo_uds_handle.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "mqtt/local_mqtt_event.h"
#include "runtime/codec/kivo_json_frame.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_thread.h"
#include "runtime/kivo_stats.h"

// The receive queue in the health snapshot: depth, the most held at once, drops.
static kivo_stat g_rx_depth("queues.bus_rx.depth", [] { return static_cast<uint64_t>(kivo_bus_rx_pending()); });
// Raised at each push, so it holds the deepest the queue has been.
static kivo_stat g_rx_high("queues.bus_rx.high_water");
static kivo_stat g_rx_drops("queues.bus_rx.drops", [] { return kivo_bus_rx_dropped(); });

namespace {

// Holds its own copies of topic and payload, so a queued message does not depend on the caller's
// buffers once local_env_receiver returns.
struct rx_msg_t {
  std::string topic;
  std::string payload;
};

// rx() uses lock, cv, stopping, start, stop and leave from kivo_thread_control. dropped is atomic
// so the stats reader can load it without the lock.
struct rx_state_t : kivo_thread_control {
  std::deque<rx_msg_t> local_mqtt_msg_list;  // guarded by lock
  std::atomic<uint64_t> dropped{0};
};

rx_state_t& rx() {
  // Allocated once and never deleted, so no static destructor runs at exit while the thread may
  // still use the lock.
  static rx_state_t* s = new rx_state_t;  // the thread may outlive main
  return *s;
}

// Splits one received payload into its envelopes and handles each in order.
void handle_payload(const rx_msg_t& m) {
  // Works on a copy because the cursor is a char* walked through writable text. One payload may
  // carry several JSON envelopes back to back.
  std::string buf = m.payload;
  char* cursor = buf.data();
  char* obj = nullptr;
  while (get_json_item_iter_str(&cursor, &obj) == 0) {
    // Each extracted envelope is owned here and released at the end of its iteration. A bad
    // envelope only makes envt_subscribe_data_handle return -1, which is ignored, so the loop
    // moves on to the next one.
    kivo_malloc_ptr<char> owned(obj);
    (void)envt_subscribe_data_handle(m.topic.c_str(), owned.get());
    obj = nullptr;
  }
  KIVO_LOGI("json package analytic done!\n");
}

void* envt_rx_data_handler(void*) noexcept {
  // The lock is held at all times except while a message is handled, so local_env_receiver can
  // queue during long handlers. Messages are handled one at a time, in arrival order.
  std::unique_lock<std::mutex> lk(rx().lock);
  while (!rx().stopping) {
    // The wait has a 10000 ms ceiling and rechecks stopping and the queue when it wakes.
    if (rx().local_mqtt_msg_list.empty()) {
      (void)kivo_clock_wait_for(rx().cv, lk, 10000,
                                [] { return rx().stopping || !rx().local_mqtt_msg_list.empty(); });
      continue;
    }
    rx_msg_t m = std::move(rx().local_mqtt_msg_list.front());
    rx().local_mqtt_msg_list.pop_front();
    lk.unlock();
    handle_payload(m);
    lk.lock();
  }
  rx().leave(lk);
  return nullptr;
}

enum class sender_t { host, home_host, sub_device };

const char* string_member(const cJSON* o, const char* name) {
  const cJSON* m = cJSON_GetObjectItemCaseSensitive(o, name);
  return cJSON_IsString(m) ? m->valuestring : nullptr;
}

// The key of a registered sub-device, or "" when none.
std::string device_key(const char* mac) {
  auto snap = product_subdev_snapshot(mac);
  return snap ? std::string(snap->rec.key) : std::string();
}

// i is always 0 or 1, taken from the envelope's "i" flag.
std::string choose_key(const char* topic, const char* cid, const char* tcid, int i) {
  // On "/jsonRequest" topics the key belongs to the target (tcid): its registered key if it has
  // one, otherwise the default key when i is set, otherwise the random key.
  if (strncmp(topic, "/jsonRequest", strlen("/jsonRequest")) == 0) {
    std::string k = device_key(tcid);
    if (!k.empty()) return k;
    return i != 0 ? product_get_default_key() : product_get_random_key();
  }
  // On every other topic, a set i selects the default key before the sender is even looked at.
  if (i != 0) return product_get_default_key();
  sender_t who = sender_t::host;
  std::string sub_key;
  // Senders are checked in this order: the host MAC (random key), product_get_mac_str (home key),
  // then a registered sub-device (its own key). An unknown sender on a "jsonStatus" topic gets the
  // home key if one is held. Anyone else gets the random key.
  if (product_get_host_mac_str() == cid) {
    KIVO_LOGI("from host\n");
  } else if (product_get_mac_str() == cid) {
    KIVO_LOGI("from home host\n");
    who = sender_t::home_host;
  } else if (!(sub_key = device_key(cid)).empty()) {
    who = sender_t::sub_device;
  } else if (strstr(topic, "jsonStatus")) {
    KIVO_LOGI("It's jsonStatus!\n");
    // For example, an unknown cid on a jsonStatus topic while the home key is empty falls to host,
    // which means the random key.
    who = product_get_home_key().empty() ? sender_t::host : sender_t::home_host;
  }
  switch (who) {
    case sender_t::home_host: {
      std::string k = product_get_home_key();
      KIVO_LOGI("use home  host key %s\n", kivo_mask_secret(k).c_str());
      return k;
    }
    case sender_t::sub_device:
      KIVO_LOGI("use others key %s\n", kivo_mask_secret(sub_key).c_str());
      return sub_key;
    default: {
      std::string k = product_get_random_key();
      KIVO_LOGI("use host key %s\n", kivo_mask_secret(k).c_str());
      return k;
    }
  }
}

}  // namespace

// Messages that arrive before the thread starts are only queued, up to KIVO_BUS_RX_QUEUE_MAX.
int kivo_uds_init() { return rx().start(envt_rx_data_handler, nullptr, "envt_rx_data_handler") == 0 ? 0 : -1; }

void kivo_uds_stop_for_test() {
  // The queue is cleared as part of stopping, so pending messages are discarded instead of
  // handled.
  rx().stop({}, [] { rx().local_mqtt_msg_list.clear(); });
}

uint64_t kivo_bus_rx_dropped() { return rx().dropped.load(); }

size_t kivo_bus_rx_pending() {
  std::lock_guard<std::mutex> g(rx().lock);
  return rx().local_mqtt_msg_list.size();
}

// Runs on the MQTT library's thread. It only copies and never parses, so that thread waits no
// longer than the copy and the lock.
void local_env_receiver(const char* topic, const char* evt_data) {
  if (!topic || !evt_data) return;
  // A null topic or null data is ignored without counting a drop. Oversized and queue-full
  // messages both add to dropped.
  const size_t len = strlen(evt_data);
  if (len > KIVO_BUS_RX_MESSAGE_MAX) {
    rx().dropped.fetch_add(1);
    KIVO_LOGW("bus message of %zu bytes on [%s] is over %zu bytes, dropped\n", len, topic, KIVO_BUS_RX_MESSAGE_MAX);
    return;
  }
  {
    std::lock_guard<std::mutex> g(rx().lock);
    // When the queue is full, the new message is dropped and the older ones are kept.
    if (rx().local_mqtt_msg_list.size() >= KIVO_BUS_RX_QUEUE_MAX) {
      // fetch_add returns the previous count, so adding 1 gives the total including this drop.
      const uint64_t n = rx().dropped.fetch_add(1) + 1;
      KIVO_LOGW("bus receive queue is full (%zu), message on [%s] dropped (%llu dropped)\n",
                rx().local_mqtt_msg_list.size(), topic, static_cast<unsigned long long>(n));
      return;
    }
    rx().local_mqtt_msg_list.push_back({topic, std::string(evt_data, len)});
    g_rx_high.raise_to(rx().local_mqtt_msg_list.size());
  }
  // Notified after the lock is released, so the woken thread does not block on it straight away.
  rx().cv.notify_one();
}

int envt_subscribe_data_handle(const char* topic, const char* evt_data) {
  if (!evt_data) {
    KIVO_LOGW("evt_data  is null!\n");
    return -1;
  }
  if (!topic) {
    KIVO_LOGW("topic  is null!\n");
    return -1;
  }
  KIVO_LOGI("evt_data is %s  -->topic: [%s]\n", kivo_mask_payload(evt_data).c_str(), topic);
  kivo_cjson_ptr env(cJSON_Parse(evt_data));
  if (!cJSON_IsObject(env.get())) {
    KIVO_LOGW("message sub push json is null!\n");
    return -1;
  }
  // The outer envelope needs string "cid", "tcid" and "pack" members and a numeric "i". Any gap
  // returns -1 before a key is chosen.
  const char* cid = string_member(env.get(), "cid");
  const char* tcid = string_member(env.get(), "tcid");
  const char* pack = string_member(env.get(), "pack");
  const cJSON* ji = cJSON_GetObjectItemCaseSensitive(env.get(), "i");
  if (!cid || !tcid || !pack || !ji) {
    KIVO_LOGW("cid_json or tcid_json or pack_json or i_json is null!\n");
    return -1;
  }
  if (!cJSON_IsNumber(ji)) {
    KIVO_LOGW(" i type is error!\n");
    return -1;
  }
  // Any non-zero "i", such as 2 or 0.5, is passed as 1.
  const std::string key = choose_key(topic, cid, tcid, ji->valuedouble != 0 ? 1 : 0);
  KIVO_LOGI("topic :[ %s ] ,aes_buf is %s, key is %s\n", topic, pack, kivo_mask_secret(key).c_str());
  std::string plain;
  // A wrong key shows up only as a decrypt failure, and no other key is tried.
  if (!kivo_mqtt_decrypt(key, pack, &plain)) {
    KIVO_LOGW(" aes decrypt error!\n");
    return -1;
  }
  KIVO_LOGI("pack: %s\n", kivo_mask_payload(plain).c_str());
  // The decrypted pack must itself be a JSON object. It is what the handlers receive, and it is
  // freed when this function returns.
  kivo_cjson_ptr payload(cJSON_Parse(plain.c_str()));
  if (!cJSON_IsObject(payload.get())) {
    KIVO_LOGW("payload_json is null!\n");
    return -1;
  }
  // The handler's value is returned unchanged, and only -1 is logged.
  const int rc = event_dispatch_handle(topic, payload.get());
  if (rc == -1) KIVO_LOGW("topic :%s ,handle result is failed\n", topic);
  return rc;
}

int kivo_local_mqtt_sub() {
  const std::vector<std::string> topics = kivo_bus_main_topics();
  std::vector<const char*> list;
  // The c_str pointers stay valid because topics lives until the end of the function.
  for (const std::string& t : topics) list.push_back(t.c_str());
  const int count = static_cast<int>(list.size());
  // All main topics are subscribed in one call under "master_control". Success needs every topic
  // counted; a partial count returns -1.
  const int n = local_sub_topic_3("master_control", list.data(), count, local_env_receiver);
  if (n != count) {
    KIVO_LOGW("kivo_local_mqtt_sub thread failed\n");
    return -1;
  }
  return 0;
}
