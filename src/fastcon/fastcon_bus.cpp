// Fastcon subscriptions, event list, main thread and dispatch. See fastcon_bus.h.
#include "fastcon/fastcon_bus.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "fastcon/fastcon_bus_handlers.h"
#include "fastcon/fastcon_db.h"
#include "fastcon/link/fastcon_debug.h"
#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "mqtt/local_mqtt_event.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"

namespace {

// The topic table: one row per (topic, handler); the subscription list is
// made from the rows' filters, each once. Matching rule, every match: every
// row whose prefix begins the event's topic runs, in table order, so an
// event under "scene/set/#" runs the delete step and then the set step. A
// row's prefix is its filter without a trailing "/#" ("/jsonRequest" with
// or without a following "/").
const fastcon_event_handle_map_t kMap[] = {
    {"/jsonRequest/#", fastcon_ctrl_handle},
    {"deletedev8app/#", fastcon_device_delete_handle},
    {"/key", fastcon_key_handle},
    {"/host", fastcon_status_handle},
    {"scene/set/#", fastcon_scene_delete_handle},
    {"scene/set/#", fastcon_scene_set_handle},
    {"scene/deleteb/#", fastcon_scene_deleteb_handle},
    {"scene/bind/#", fastcon_scene_bind_handle},
    {"scene/unbind/#", fastcon_scene_unbind_handle},
    {"scene/broadcast", fastcon_scene_ctrl_handle},
    {"/parameter", fastcon_scene_lock_handle},
    {"/scene/lock2", fastcon_scene2_lock_handle},
    {"fastcon/check", fastcon_query_device_handle},
    {"device/bind", fastcon_device_bind_handle},
};

// One waiting bus event, holding its own copies of the topic and payload so it stays valid after
// fastcon_env_receiver has returned.
struct event_t {
  std::string topic;
  std::string payload;
};

// Guards g_list and is also held while fastcon_bus_stop sets g_stop, so main_loop's wait cannot
// check the flag and then miss the notify.
std::mutex g_list_lock;
std::condition_variable g_list_cv;
std::deque<event_t> g_list;
std::atomic<bool> g_stop{false};
// Joinable only between fastcon_bus_start and the join in fastcon_bus_stop; fastcon_bus_start uses
// this to refuse a second start.
std::thread g_main;
std::thread g_sub;

// Bound on events waiting for the main thread; more are dropped with a line.
constexpr size_t kListMax = 1024;

// Takes one event at a time under the lock and runs it with the lock released, so
// fastcon_env_receiver can keep appending while handlers work; events run in the order they were
// appended.
void main_loop() noexcept {
  for (;;) {
    event_t ev;
    {
      std::unique_lock<std::mutex> l(g_list_lock);
      g_list_cv.wait(l, [] { return g_stop.load() || !g_list.empty(); });
      // Stop wins over waiting events: the thread returns without running any of them.
      if (g_stop.load()) return;
      ev = std::move(g_list.front());
      g_list.pop_front();
    }
    fastcon_event_process(ev.topic.c_str(), ev.payload.c_str());
  }
}

// Subscribes as client "fastcon_123" to every filter of fastcon_sub_topics, with
// fastcon_env_receiver as the callback.
void sub_loop() noexcept {
  char client[32];
  snprintf(client, sizeof client, "%s_%s", "fastcon", "123");
  // The vector holds pointers to kMap's string literals, which last for the whole program.
  const std::vector<const char*> topics = fastcon_sub_topics();
  (void)local_sub_topic_3(client, topics.data(), static_cast<int>(topics.size()), fastcon_env_receiver);
}

// Example: filter "scene/set/#" gives the 9-byte prefix "scene/set", so topic "scene/set/12"
// matches and "scene/bind/12" does not; a filter without "/#", such as "/key", is compared over
// its whole length, so "/keyx" matches too.
bool topic_matches(const char* filter, const char* topic) {
  size_t n = strlen(filter);
  if (n >= 2 && strcmp(filter + n - 2, "/#") == 0) n -= 2;
  return strncmp(filter, topic, n) == 0;
}

// The caller owns the result and must cJSON_Delete it. It is null with no log line for a response
// (numeric "r"), and null with a line when the envelope is not an object, "pack" is not a string
// shorter than FASTCON_PART_MAX, decryption fails or the decrypted text is not an object;
// `request` only picks the wording.
cJSON* open_pack(const char* event, const std::string& key, const char* op, bool request) {
  kivo_cjson_ptr env(cJSON_Parse(event));
  if (!cJSON_IsObject(env.get())) {
    FASTCON_LOG(FA_DBG_JSON, "[FA_CJSON][%s]cJSON_Parse error!\n\r", op);
    return nullptr;
  }
  if (cJSON_IsNumber(cJSON_GetObjectItemCaseSensitive(env.get(), "r"))) return nullptr;
  const cJSON* pack = cJSON_GetObjectItemCaseSensitive(env.get(), "pack");
  if (!cJSON_IsString(pack) || strlen(pack->valuestring) >= FASTCON_PART_MAX) {
    FASTCON_LOG(FA_DBG_JSON, request ? "[FA_CJSON][%s]get [pack] request string error!\n\r"
                                     : "[FA_CJSON][%s]get [pack] string error!\n\r",
                op);
    return nullptr;
  }
  std::string plain;
  cJSON* out = nullptr;
  if (kivo_mqtt_decrypt(key, pack->valuestring, &plain)) out = cJSON_Parse(plain.c_str());
  if (!cJSON_IsObject(out)) {
    cJSON_Delete(out);
    FASTCON_LOG(FA_DBG_JSON, request ? "[FA_CJSON][%s]cjson request parse [pack] error!\n\r"
                                     : "[FA_CJSON][%s]cjson parse [pack] error!\n\r",
                op);
    return nullptr;
  }
  // The decrypted text is logged through kivo_mask_payload, not as it stands.
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON][%s]%s \n\r", op, kivo_mask_payload(plain).c_str());
  return out;
}

}  // namespace

// `count` may be null when only the table is wanted.
const fastcon_event_handle_map_t* fastcon_event_handle_map(size_t* count) {
  if (count != nullptr) *count = sizeof kMap / sizeof kMap[0];
  return kMap;
}

// Each row's filter is compared with those already listed; the two "scene/set/#" rows give one
// filter, so the fourteen rows yield thirteen filters in first-seen order.
std::vector<const char*> fastcon_sub_topics() {
  std::vector<const char*> topics;
  for (const fastcon_event_handle_map_t& row : kMap) {
    bool listed = false;
    for (const char* t : topics) listed = listed || strcmp(t, row.topic) == 0;
    if (!listed) topics.push_back(row.topic);
  }
  return topics;
}

void fastcon_env_receiver(const char* topic, const char* payload) {
  if (topic == nullptr || payload == nullptr) return;
  // strnlen reads at most FASTCON_EVENT_MAX bytes; a payload of 102400 bytes or more is dropped
  // before any copy is made.
  if (strnlen(payload, FASTCON_EVENT_MAX) >= FASTCON_EVENT_MAX) {
    FASTCON_LOG(FA_DBG_ERROR, "[%s]event on %s too long, dropped\n\r", "fastcon_env_receiver", topic);
    return;
  }
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]fastcon_env_receiver:%s --> [%s]\n\r", topic, kivo_mask_payload(payload).c_str());
  {
    std::lock_guard<std::mutex> g(g_list_lock);
    // At 1024 waiting events the new one is dropped, not an old one, so waiting events keep their
    // order.
    if (g_list.size() >= kListMax) {
      FASTCON_LOG(FA_DBG_ERROR, "[%s]event list full, %s dropped\n\r", "fastcon_env_receiver", topic);
      return;
    }
    g_list.push_back({topic, payload});
  }
  // Notified after the lock is released, so main_loop does not wake only to block on it.
  g_list_cv.notify_one();
}

void fastcon_event_process(const char* topic, const char* payload) {
  std::vector<std::string> items;
  // A false split drops the whole event; a payload without a complete object splits into nothing
  // and runs no handler.
  if (!fastcon_event_parts(payload, &items)) return;
  for (const std::string& item : items) fastcon_event_dispatch_handle(topic, item.c_str());
  FASTCON_LOG(FA_DBG_LOG, "[FASTCON]fastcon json package analytic done!\n\r");
}

void fastcon_event_dispatch_handle(const char* topic, const char* event) {
  if (topic == nullptr) {
    FASTCON_LOG(FA_DBG_LOG, "[FASTCON]fastcon topic is null!\n\r");
    return;
  }
  // Every matching row runs with the same item; `any` only decides the "can't paired" line.
  bool any = false;
  for (const fastcon_event_handle_map_t& row : kMap) {
    if (!topic_matches(row.topic, topic)) continue;
    any = true;
    row.handle(topic, event);
  }
  if (!any) FASTCON_LOG(FA_DBG_LOG, "[FASTCON]fastcon topic can't paired\n\r");
}

// Example: `x{"a":{"b":1}} {"c":2}{"d"` gives the two parts `{"a":{"b":1}}` and `{"c":2}`; text
// outside objects is skipped, and the unfinished `{"d"` ends the scan with the earlier parts kept
// and true returned.
bool fastcon_event_parts(const char* event, std::vector<std::string>* parts) {
  parts->clear();
  if (event == nullptr) return false;
  const size_t len = strnlen(event, FASTCON_EVENT_MAX);
  if (len >= FASTCON_EVENT_MAX) {
    FASTCON_LOG(FA_DBG_ERROR, "[%s]event of %zu bytes or more refused\n\r", "fastcon_event_parts", len);
    return false;
  }
  size_t i = 0;
  while (i < len) {
    const char* open = static_cast<const char*>(memchr(event + i, '{', len - i));
    if (open == nullptr) break;
    const size_t start = static_cast<size_t>(open - event);
    // Depth starts at zero and the first byte read is the '{' found, so the loop stops at the
    // brace that closes that object.
    int depth = 0;
    size_t end = start;
    for (; end < len; ++end) {
      if (event[end] == '{') ++depth;
      else if (event[end] == '}' && --depth == 0) break;
    }
    if (end >= len) break;  // an unfinished object: ignored
    const size_t n = end - start + 1;
    // Either bound discards the parts already collected, so a refused event runs none of its
    // parts.
    if (n >= FASTCON_PART_MAX || parts->size() >= FASTCON_PARTS_MAX) {
      FASTCON_LOG(FA_DBG_ERROR, "[%s]part of %zu bytes or part %zu over the bounds, event refused\n\r",
                  "fastcon_event_parts", n, parts->size() + 1);
      parts->clear();
      return false;
    }
    parts->emplace_back(event + start, n);
    // Scanning resumes after the closing brace, so nested objects are never split out on their
    // own.
    i = end + 1;
  }
  return true;
}

cJSON* fastcon_event_pack_get(const char* event) {
  return open_pack(event, product_get_random_key(), "fastcon_event_pack_get", false);
}

// The envelope is parsed here for "tcid" and again inside open_pack. The first 12 characters of
// "tcid" must name a device of the table, else null is returned with no log line.
cJSON* fastcon_request_event_pack_get(const char* event) {
  kivo_cjson_ptr env(cJSON_Parse(event));
  const cJSON* tcid = cJSON_IsObject(env.get()) ? cJSON_GetObjectItemCaseSensitive(env.get(), "tcid") : nullptr;
  if (!cJSON_IsString(tcid) || strlen(tcid->valuestring) < 12) return nullptr;
  const std::string mac(tcid->valuestring, 12);
  if (fastcon_db_device_by_mac(mac.c_str()).empty()) return nullptr;
  return open_pack(event, product_get_home_key(), "fastcon_request_event_pack_get", true);
}

// Returns -1 while a main thread is running; the main thread is started before the subscriber.
int fastcon_bus_start() {
  if (g_main.joinable()) return -1;
  g_stop.store(false);
  g_main = std::thread(main_loop);
  pthread_setname_np(g_main.native_handle(), "fastcon_main");
  g_sub = std::thread(sub_loop);
  pthread_setname_np(g_sub.native_handle(), "fastcon_sub_func");
  return 0;
}

// Sets the flag and empties the list under the lock, wakes the main thread and joins both threads;
// the join of g_sub returns only once sub_loop has returned.
void fastcon_bus_stop() {
  {
    std::lock_guard<std::mutex> g(g_list_lock);
    g_stop.store(true);
    g_list.clear();
  }
  g_list_cv.notify_all();
  if (g_main.joinable()) g_main.join();
  if (g_sub.joinable()) g_sub.join();
}
