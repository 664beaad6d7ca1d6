// The plug-in release service. See kivo_so_server.h.
#include "update/kivo_so_server.h"

#include <cjson/cJSON.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_cloud.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "mqtt/local_mqtt_event.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_thread.h"
#include "update/kivo_so_notice.h"
#include "update/kivo_so_update.h"

namespace {

// Pause between subscriber passes: a model registered just after a pass waits up to five seconds
// before its topics reach the brokers.
constexpr int64_t kSubscribePassMs = 5000;
// Bound on undelivered messages; once 64 are waiting, so_mqtt_receive drops the new one instead of
// blocking the broker client's callback.
constexpr size_t kMaxQueued = 64;        // messages waiting for the receiver
// Cap per model; a number past it is logged and dropped, and a repeated number never counts toward
// it.
constexpr size_t kMaxNumbers = 256;      // release numbers kept per model
// Largest encrypted payload that decrypt accepts; the receiver copies at most one byte more, so an
// oversized payload still arrives oversized and is refused by size.
constexpr size_t kMaxPayload = 16 * 1024;
// Upper bound on a listed release number, checked while the value is still a double so the later
// cast to long stays in range.
constexpr long kMaxReleaseNumber = 1000000000L;

// One registered model. The two flags tell the subscriber pass whether the node has anything new,
// and numbers and subscribed always grow together, so index i of one matches index i of the other.
struct SubNode {
  explicit SubNode(std::string m) : mid(std::move(m)) {}
  std::string mid;
  bool list_wait = true;          // the release-list topic still to subscribe
  bool numbers_wait = false;      // some numbers still to subscribe
  std::vector<long> numbers;
  std::vector<bool> subscribed;   // parallel to numbers
};

struct Message {
  std::string topic;
  std::string payload;
};

// sub_lock guards subs between registration and the subscriber pass; rx_lock guards rx and pairs
// with rx_cv; started lets kivo_so_refresh_server succeed once.
struct ServerState {
  std::mutex sub_lock;
  std::vector<SubNode> subs;
  std::mutex rx_lock;
  std::condition_variable rx_cv;
  std::deque<Message> rx;
  std::atomic<bool> started{false};
};

// Never destroyed: its threads run until the process ends (a condition
// variable destroyed at exit under a waiting thread would block the exit).
ServerState& ss() {
  // A function-local static is initialised once, even when the first calls race.
  static ServerState* s = new ServerState;
  return *s;
}

// For mid "ab12" this gives "firmware/ab12_481502093317/number"; release_topic with n 7 ends in
// "/7" instead.
std::string list_topic(const std::string& mid) { return "firmware/" + mid + "_" + SO_PRODUCT_CODE + "/number"; }
std::string release_topic(const std::string& mid, long n) {
  return "firmware/" + mid + "_" + SO_PRODUCT_CODE + "/" + std::to_string(n);
}

// "firmware/<mid>_<code>/<last>" → its three parts. False when not of that form.
bool parse_topic(const std::string& topic, std::string* mid, std::string* code, std::string* last) {
  // Example: "firmware/ab12_481502093317/7" gives mid "ab12", code "481502093317" and last "7";
  // mid ends at the first underscore after the prefix.
  const std::string prefix = "firmware/";
  if (topic.compare(0, prefix.size(), prefix) != 0) return false;
  const size_t us = topic.find('_', prefix.size());
  // With no underscore, slash stays npos, so a missing underscore and a missing slash are both
  // caught by the one check below.
  const size_t slash = us == std::string::npos ? us : topic.find('/', us + 1);
  if (slash == std::string::npos) return false;
  *mid = topic.substr(prefix.size(), us - prefix.size());
  *code = topic.substr(us + 1, slash - us - 1);
  *last = topic.substr(slash + 1);
  // The last part must be a single segment; code is only required to be non-empty, not compared
  // with SO_PRODUCT_CODE.
  return so_mid_valid(mid->c_str()) && !code->empty() && !last->empty() && last->find('/') == std::string::npos;
}

bool decrypt(const std::string& payload, std::string* plain) {
  // The size is checked first, so an oversized payload never reaches decryption.
  return payload.size() <= kMaxPayload && kivo_mqtt_decrypt(product_get_default_key(), payload, plain);
}

void* so_mqtt_sub_handler(void*) noexcept {
  for (;;) {
    // The sleep comes before the first pass too, so the host model registered by the refresh task
    // is picked up at the first pass.
    kivo_clock_sleep_ms(kSubscribePassMs);
    const std::vector<std::string> topics = so_sub_topics_take();
    if (topics.empty()) continue;
    std::vector<const char*> ptrs;
    for (const auto& t : topics) ptrs.push_back(t.c_str());
    (void)local_sub_topic_3("so_server", ptrs.data(), static_cast<int>(ptrs.size()), so_mqtt_receive);
    const int ret = cloud_sub_topic(ptrs.data(), static_cast<int>(ptrs.size()));
    if (ret != 0) KIVO_LOGW("cloud mqtt sub failed,ret = %d\n", ret);
  }
  return nullptr;
}

void* envt_so_rx_data_handler(void*) noexcept {
  ServerState& s = ss();
  for (;;) {
    Message m;
    {
      std::unique_lock<std::mutex> g(s.rx_lock);
      // The predicate covers spurious wakeups; the message is moved out and the lock dropped
      // before handling, so so_mqtt_receive is not held up during a download.
      s.rx_cv.wait(g, [&] { return !s.rx.empty(); });
      m = std::move(s.rx.front());
      s.rx.pop_front();
    }
    // Dispatch by substring: list topics end in "number", and everything else goes to the notice
    // handler, which checks the topic's form itself.
    if (m.topic.find("number") != std::string::npos)
      (void)so_release_list_handle(m.topic, m.payload);
    else
      (void)mqtt_so_verInfo_handle(m.topic, m.payload);
  }
  return nullptr;
}

void* kivo_so_refresh_task(void*) noexcept {
  (void)so_mqtt_sub_list_add(product_get_mid_str().c_str(), {});
  pthread_t th;
  if (kivo_pthread_create_detach(&th, nullptr, envt_so_rx_data_handler, nullptr, "envt_so_rx_data_handler") != 0)
    KIVO_LOGW("envt_so_rx_data_handler start failed\n");
  return nullptr;
}

}  // namespace

int so_mqtt_sub_list_add(const char* mid, const std::vector<long>& numbers) {
  if (!so_mid_valid(mid)) {
    KIVO_LOGW("so model id illegal, not subscribed\n");
    return -1;
  }
  ServerState& s = ss();
  std::lock_guard<std::mutex> g(s.sub_lock);
  // Linear search keeps one node per model id.
  auto it = std::find_if(s.subs.begin(), s.subs.end(), [&](const SubNode& n) { return n.mid == mid; });
  if (it == s.subs.end()) {
    // emplace_back may reallocate, which is why it is reassigned to the new last node.
    s.subs.emplace_back(mid);
    it = s.subs.end() - 1;
  }
  // Example: numbers {3, 5, 3} on a node holding {5} add 3 once; the second 3 is then found and
  // skipped.
  for (long n : numbers) {
    if (std::find(it->numbers.begin(), it->numbers.end(), n) != it->numbers.end()) continue;
    if (it->numbers.size() >= kMaxNumbers) {
      KIVO_LOGW("model %s has %zu release numbers, %ld dropped\n", mid, it->numbers.size(), n);
      continue;
    }
    it->numbers.push_back(n);
    it->subscribed.push_back(false);
    // Set only when a number is actually added, so a repeated list of known numbers gives the next
    // pass no work.
    it->numbers_wait = true;
  }
  return 0;
}

std::vector<std::string> so_sub_topics_take() {
  std::vector<std::string> topics;
  ServerState& s = ss();
  std::lock_guard<std::mutex> g(s.sub_lock);
  for (SubNode& n : s.subs) {
    // Each model's list topic is taken once, at the first pass after registration.
    if (n.list_wait) {
      topics.push_back(list_topic(n.mid));
      KIVO_LOGI("will subscribe topic %s , insert to list\n", topics.back().c_str());
      n.list_wait = false;
    }
    if (!n.numbers_wait) continue;
    for (size_t i = 0; i < n.numbers.size(); ++i) {
      if (n.subscribed[i]) continue;
      topics.push_back(release_topic(n.mid, n.numbers[i]));
      KIVO_LOGI("will subscribe topic %s , insert to list\n", topics.back().c_str());
      n.subscribed[i] = true;
    }
    // Cleared only after the loop, since every pending number of this node was taken above.
    n.numbers_wait = false;
  }
  return topics;
}

void so_mqtt_receive(const char* topic, const char* payload) {
  if (!topic || !payload) return;
  ServerState& s = ss();
  {
    std::lock_guard<std::mutex> g(s.rx_lock);
    // The fullness check and the push share one lock, so the queue never exceeds 64.
    if (s.rx.size() >= kMaxQueued) {
      KIVO_LOGW("so message list full, %s dropped\n", topic);
      return;
    }
    // At most kMaxPayload + 1 bytes of the payload are copied: 16385 for a longer one, which
    // decrypt then refuses.
    s.rx.push_back(Message{topic, std::string(payload, strnlen(payload, kMaxPayload + 1))});
  }
  // Notified after the lock is released, so the woken receiver can take the lock at once.
  s.rx_cv.notify_one();
}

int so_release_list_handle(const std::string& topic, const std::string& payload) {
  std::string mid, code, last, plain;
  if (!parse_topic(topic, &mid, &code, &last)) {
    KIVO_LOGW("mid code  number extracted failed! topic : %s\n", topic.c_str());
    return -1;
  }
  if (!decrypt(payload, &plain)) {
    KIVO_LOGW("decrypt failed!\n");
    return -1;
  }
  kivo_cjson_ptr list(cJSON_ParseWithLength(plain.data(), plain.size()));
  if (!cJSON_IsArray(list.get())) {
    KIVO_LOGW("cJSON_Parse failed or type isn't array!\n");
    return -1;
  }
  std::vector<long> numbers;
  const cJSON* e = nullptr;
  cJSON_ArrayForEach(e, list.get()) {
    // Release numbers become topics: whole, non-negative and bounded only.
    if (!cJSON_IsNumber(e) || e->valuedouble < 0 || e->valuedouble > kMaxReleaseNumber ||
        e->valuedouble != static_cast<double>(static_cast<long>(e->valuedouble))) {
      KIVO_LOGW("release number of %s ignored: not a whole number\n", mid.c_str());
      continue;
    }
    numbers.push_back(static_cast<long>(e->valuedouble));
  }
  // Registers the topic's model with the accepted numbers; an empty or all-rejected list still
  // registers the model.
  return so_mqtt_sub_list_add(mid.c_str(), numbers);
}

int mqtt_so_verInfo_handle(const std::string& topic, const std::string& payload) {
  std::string mid, code, last, plain;
  // At most nine digits, so std::stol below can neither throw nor overflow: "999999999" is the
  // largest accepted value.
  if (!parse_topic(topic, &mid, &code, &last) || last.size() > 9 ||
      last.find_first_not_of("0123456789") != std::string::npos) {
    KIVO_LOGW("mid code  number extracted failed! topic : %s\n", topic.c_str());
    return -1;
  }
  if (!decrypt(payload, &plain)) {
    KIVO_LOGW("decrypt failed!\n");
    return -1;
  }
  so_notice_t notice;
  if (so_notice_parse(plain, &notice) != 0) return -1;
  // The model id inside the decrypted notice must match the one in the topic.
  if (notice.mid != mid) {
    KIVO_LOGW("so notice for %s arrived on the topic of %s, dropped\n", notice.mid.c_str(), mid.c_str());
    return -1;
  }
  const long number = std::stol(last);
  // The product's MAC and hardware version feed the target lists of a targeted release.
  const so_decision_t d = so_notice_decide(notice, number, product_get_mac_str(), product_get_hidver());
  if (!d.update) return 0;
  // The download and install run on the receiver thread, so the next queued message waits until
  // this one finishes.
  return soFile_update_task(mid.c_str(), d.ver_now.c_str(), notice.version.c_str(), notice.url.c_str(),
                            d.special_new.c_str());
}

int kivo_so_refresh_server() {
  // exchange returns the previous value: the first call sees false and goes on; any later call
  // returns -1.
  if (ss().started.exchange(true)) return -1;
  pthread_t th;
  // Both threads are detached; the refresh task in turn starts the receiver.
  if (kivo_pthread_create_detach(&th, nullptr, kivo_so_refresh_task, nullptr, "kivo_so_refresh_task") != 0 ||
      kivo_pthread_create_detach(&th, nullptr, so_mqtt_sub_handler, nullptr, "so_mqtt_sub_handler") != 0) {
    KIVO_LOGW("so refresh server start failed\n");
    return -1;
  }
  return 0;
}
