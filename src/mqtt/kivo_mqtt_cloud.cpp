// The cloud connection: service start, connect procedure, library callbacks,
// monitor, connection state, extra subscriptions and disconnect.
#include "mqtt/kivo_mqtt_cloud.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_cloud_state.h"
#include "mqtt/kivo_mqtt_nodelay.h"
#include "mqtt/local_mqtt_event.h"
#include "runtime/kivo_events.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_event_loop.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_thread.h"
#include "runtime/kivo_stats.h"

// Connections to the cloud broker made since start (health snapshot).
static kivo_stat g_cloud_connects("mqtt.cloud.connects");

namespace {

// Holds only 0 or 2, as written by evn_mqtt_connect_publish. kivo_mqtt_connect_state reads it.
std::atomic<int> g_mqtt_connect_state{0};

void set_connect_state(int v) { g_mqtt_connect_state.store(v); }

MQTTAsync current_client() {
  std::lock_guard<std::mutex> g(kivo_mqtt_cloud().client_lock);
  return kivo_mqtt_cloud().client;
}

void reset_flags() {
  auto& s = kivo_mqtt_cloud();
  s.subscribed.store(0);
  s.flag_connect_fail.store(0);
  s.flag_conlost.store(0);
  s.flag_disc.store(0);
}

// Disconnects (when connected, `timeout_ms`) and destroys the client.
void destroy_client(int timeout_ms) {
  auto& s = kivo_mqtt_cloud();
  // Takes sem_mqtt before client_lock, so no send that holds sem_mqtt can be using the client
  // while it is destroyed.
  std::lock_guard<std::mutex> send(s.sem_mqtt);
  std::lock_guard<std::mutex> g(s.client_lock);
  if (!s.client) return;
  if (MQTTAsync_isConnected(s.client)) {
    MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
    d.timeout = timeout_ms;
    (void)MQTTAsync_disconnect(s.client, &d);
    // Polls every 10 ms for at most timeout_ms / 10 rounds. With 3000 ms that is up to 300 checks,
    // about 3 s.
    for (int i = 0; i < timeout_ms / 10 && MQTTAsync_isConnected(s.client); ++i) usleep(10000);
  }
  MQTTAsync_destroy(&s.client);
  s.client = nullptr;
}

void async_connlost(void*, char* cause) {
  auto& s = kivo_mqtt_cloud();
  // A loss while flag_disc is set follows cloud_mqtt_disconnect and changes no state. Any other
  // loss sets flag_conlost, which the monitor waits for to rebuild the connection.
  if (s.flag_disc.load()) {
    KIVO_LOGI("[C_Reconnect]:flag_disc is %d\n", s.flag_disc.load());
  } else {
    s.flag_conlost.store(FAILE_STATE);
    evn_mqtt_connect_publish(0);
    KIVO_LOGW("[C_Reconnect]:Connection lost\n");
    KIVO_LOGW("[C_Reconnect]:cause: %s\n", cause ? cause : "unknown");
    KIVO_LOGW("[C_Reconnect]:Reconnecting\n");
  }
  if (cause) MQTTAsync_free(cause);
  kivo_mqtt_cloud_notify();
}

void subscribe_extra(MQTTAsync client);

// `ctx` is the client handle: mqttAsyn_connect puts it in the connect options, and onConnect
// passes it on in the subscribe options. The extra topics are subscribed on that same client after
// every successful connection.
void onSubscribe(void* ctx, MQTTAsync_successData*) {
  // Subscribed before the state is announced: whoever sees "connected"
  // (kivo_mqtt_connect_state, the 4105 event, "mqtt/connect") finds the
  // connection usable for publishing at once.
  kivo_mqtt_cloud().subscribed.store(SUCCESS_STATE);
  evn_mqtt_connect_publish(1);
  subscribe_extra(static_cast<MQTTAsync>(ctx));
  kivo_mqtt_cloud_notify();
}

void onSubscribeFailure(void*, MQTTAsync_failureData* resp) {
  KIVO_LOGW("[Subscribe]:subscribe failed, rc %d\n", resp ? resp->code : 0);
  evn_mqtt_connect_publish(0);
  kivo_mqtt_cloud().subscribed.store(FAILE_STATE);
  kivo_mqtt_cloud_notify();
}

void onConnect(void* ctx, MQTTAsync_successData* resp) {
  g_cloud_connects.add();
  auto& s = kivo_mqtt_cloud();
  s.flag_connect_fail.store(SUCCESS_STATE);
  if (resp && resp->alt.connect.serverURI) {
    (void)kivo_mqtt_nodelay(resp->alt.connect.serverURI);
    std::lock_guard<std::mutex> g(s.info_lock);
    s.server_uri = resp->alt.connect.serverURI;
  }
  const std::string home = product_get_mac_str();
  // Four fixed topics with QoS 2, 0, 2 and 2. The `names` pointers point into `topics_p`, which
  // lives until subscribeMany returns.
  std::string topics_p[4] = {"request/" + home + "/#", "time", "airManageDevice/" + home, "thirdRoomMap/" + home + "/zaded"};
  char* names[4] = {topics_p[0].data(), topics_p[1].data(), topics_p[2].data(), topics_p[3].data()};
  int qos[4] = {2, 0, 2, 2};
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess = onSubscribe;
  opts.onFailure = onSubscribeFailure;
  opts.context = ctx;
  const int rc = MQTTAsync_subscribeMany(static_cast<MQTTAsync>(ctx), 4, names, qos, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    KIVO_LOGW("[Subscribe]:Failed to start subscribe, return code %d\n", rc);
    // If the subscribe cannot even start, setting `subscribed` to failed ends the connect
    // procedure's 30 s wait at once.
    s.subscribed.store(FAILE_STATE);
  }
  kivo_mqtt_cloud_notify();
}

void onConnectFailure(void*, MQTTAsync_failureData* resp) {
  KIVO_LOGW("[Connect]:connect failed, rc %d\n", resp ? resp->code : 0);
  kivo_mqtt_cloud().flag_connect_fail.store(FAILE_STATE);
  kivo_mqtt_cloud_notify();
}

// Creates the client when there is none and starts the connection.
// 0, -1 create failed, -2 callbacks refused, -3 start refused.
int mqttAsyn_connect(const char* uri, const char* clientid, int) {
  auto& s = kivo_mqtt_cloud();
  std::lock_guard<std::mutex> g(s.client_lock);
  if (!s.client) {
    if (MQTTAsync_create(&s.client, uri, clientid, MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTASYNC_SUCCESS) {
      s.client = nullptr;
      return -1;
    }
    if (MQTTAsync_setCallbacks(s.client, nullptr, async_connlost, async_msgarrvd, nullptr) != MQTTASYNC_SUCCESS) {
      MQTTAsync_destroy(&s.client);
      s.client = nullptr;
      return -2;
    }
  }
  const MQTT_Info_t info = kivo_mqtt_info();
  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.keepAliveInterval = 60;
  // Uses a clean session until first_connect is set by the first successful subscription. Later
  // reconnections keep the broker session.
  opts.cleansession = s.first_connect.load() ? 0 : 1;
  if (opts.cleansession) KIVO_LOGI("program first start, cleansession set true\n");
  opts.maxInflight = 65535;
  opts.connectTimeout = 30;
  // The library does not reconnect on its own. Rebuilding is left to the monitor, which also
  // queries the dispatch server again.
  opts.automaticReconnect = 0;
  opts.username = info.username;
  opts.password = info.password;
  opts.onSuccess = onConnect;
  opts.onFailure = onConnectFailure;
  opts.context = s.client;
  if (MQTTAsync_connect(s.client, &opts) != MQTTASYNC_SUCCESS) {
    MQTTAsync_destroy(&s.client);
    s.client = nullptr;
    return -3;
  }
  return 0;
}

// The connect procedure: until subscribed (or stopped). 0 or -1.
int async_mqtt_connect_procedure() {
  auto& s = kivo_mqtt_cloud();
  std::string home;
  // Waits in 1 s steps until the home MAC string is exactly 16 characters long. It gives up only
  // when the service stops.
  while ((home = product_get_mac_str()).size() != 16) {
    KIVO_LOGI("waiting homeMac\n");
    if (!kivo_mqtt_cloud_sleep(1000)) return -1;
  }
  char clientid[64];
  (void)get_mqtt_client_id(clientid);
  for (;;) {
    // When the client cannot be created or started, it waits 1 s and queries the dispatch server
    // again, which may give a new broker address.
    while (mqttAsyn_connect(kivo_mqtt_info().host, clientid, 1) != 0) {
      if (!kivo_mqtt_cloud_sleep(1000) || get_paras_from_dis() != 0) return -1;
    }
    // `failures` counts attempts on one broker address. A subscribe failure ends the wait with
    // `done` true but `subscribed` at -1, so it counts as a failed attempt like a refused
    // connection. After KIVO_MQTT_CONNECT_FAILURES_BEFORE_DISPATCH (5) attempts 1 s apart, the
    // dispatch server is asked again.
    for (int failures = 1;; ++failures) {
      const bool done = kivo_mqtt_cloud_wait(30000, [&s] {
        return s.subscribed.load() != 0 || s.flag_connect_fail.load() == FAILE_STATE;
      });
      // Checked after the wait because kivo_mqtt_cloud_wait returns false on stop as well as on
      // timeout.
      if (s.stopping.load()) return -1;
      if (done && s.subscribed.load() == SUCCESS_STATE) {
        // first_connect = 1 releases the monitor thread and turns cleansession off for later
        // connections.
        s.first_connect.store(1);
        KIVO_LOGI("[Inital]:MQTT firstly connect successfully!\n");
        kivo_mqtt_cloud_notify();
        return 0;
      }
      destroy_client(3000);
      reset_flags();
      if (!done) break;  // 30 s without success: ask the dispatch server again
      // A broker that refuses every connection may be one the dispatch
      // server no longer names: ask it again rather than retry for ever.
      if (failures >= KIVO_MQTT_CONNECT_FAILURES_BEFORE_DISPATCH) {
        KIVO_LOGW("[Connect]:%d connections to %s failed, asking the dispatch server again\n", failures,
                  kivo_mqtt_info().host);
        break;
      }
      if (!kivo_mqtt_cloud_sleep(1000)) return -1;
      // If the next connection cannot even start, it leaves the inner loop for a new dispatch
      // query.
      if (mqttAsyn_connect(kivo_mqtt_info().host, clientid, 1) != 0) break;
    }
    if (!kivo_mqtt_cloud_sleep(1000) || get_paras_from_dis() != 0) return -1;
  }
}

// Each thread body calls threads.leave() to balance the enter() done in kivo_mqtt_cloud_thread.
// Without it, wait_all in the stop path would wait its full 20 s.
void* async_mqtt_init(void*) noexcept {
  (void)async_mqtt_connect_procedure();
  kivo_mqtt_cloud().threads.leave();
  return nullptr;
}

// Sleeps until the first connection, then watches flag_disc and flag_conlost. On either, it
// destroys the client, clears the flags (flag_disc included), queries the dispatch server and runs
// the connect procedure again. It ends when either of those returns nonzero. While need_sleep is
// set it only sleeps in 60 s steps.
void* async_mqtt_monitor(void*) noexcept {
  auto& s = kivo_mqtt_cloud();
  while (!s.stopping.load() && s.first_connect.load() != 1)
    (void)kivo_mqtt_cloud_wait(1000, [&s] { return s.first_connect.load() == 1; });
  while (!s.stopping.load()) {
    if (s.need_sleep.load()) {
      KIVO_LOGI("[C_Reconnect]:sleeping\n");
      (void)kivo_mqtt_cloud_sleep(60000);
      continue;
    }
    if (s.flag_disc.load() == 1 || s.flag_conlost.load() == FAILE_STATE) {
      if (s.flag_disc.load() == 1)
        KIVO_LOGW("[Monitor]:MQTT actively disconnects\n");
      else
        KIVO_LOGW("[Monitor]:MQTT loses connection and can't reconnect\n");
      destroy_client(3000);
      reset_flags();
      if (get_paras_from_dis() != 0 || async_mqtt_connect_procedure() != 0) break;
      continue;
    }
    (void)kivo_mqtt_cloud_wait(1000, [&s] {
      return s.flag_disc.load() == 1 || s.flag_conlost.load() == FAILE_STATE;
    });
  }
  s.threads.leave();
  return nullptr;
}

// Carries one cloud_sub_topic call's topics to its thread, which takes ownership of it.
struct extra_sub_t {
  std::vector<std::string> topics;
};

// Takes the topics by value, so the char pointers point into this call's own copies. Each topic
// gets QoS 1. No callbacks are set, so only the start of the subscription is logged.
void subscribe_topics(MQTTAsync client, std::vector<std::string> topics) {
  if (!client || topics.empty()) return;
  std::vector<char*> names;
  for (auto& t : topics) names.push_back(t.data());
  std::vector<int> qos(names.size(), 1);
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  const int rc = MQTTAsync_subscribeMany(client, static_cast<int>(names.size()), names.data(), qos.data(), &opts);
  if (rc == MQTTASYNC_SUCCESS)
    KIVO_LOGI("[Subscribe]:API Success to start subscribe!\n");
  else
    KIVO_LOGW("[Subscribe]:API Failed to start subscribe, return code %d\n", rc);
}

// Copies the list under extra_lock and subscribes after releasing it, so no library call runs
// under that lock.
void subscribe_extra(MQTTAsync client) {
  std::vector<std::string> topics;
  {
    std::lock_guard<std::mutex> g(kivo_mqtt_cloud().extra_lock);
    topics = kivo_mqtt_cloud().extra_topics;
  }
  subscribe_topics(client, topics);
}

// Waits until a subscription succeeded and a client exists, then subscribes under client_lock so
// the client cannot be destroyed meanwhile. The same topics are already in extra_topics, so later
// reconnections cover them through onSubscribe.
void* cloud_sub_thread(void* arg) noexcept {
  std::unique_ptr<extra_sub_t> sub(static_cast<extra_sub_t*>(arg));
  auto& s = kivo_mqtt_cloud();
  while (!s.stopping.load() && !(s.subscribed.load() == SUCCESS_STATE && current_client())) {
    KIVO_LOGI("API waiting for connecting\n");
    (void)kivo_mqtt_cloud_wait(3000, [&s] { return s.subscribed.load() == SUCCESS_STATE; });
  }
  if (!s.stopping.load()) {
    std::lock_guard<std::mutex> g(s.client_lock);
    subscribe_topics(s.client, sub->topics);
  }
  s.threads.leave();
  return nullptr;
}

// Joins the "cloud_mqtt" subscriber for at most 30 s.
struct jsonstatus_wait_t {
  // Shared through shared_ptr by the caller and the subscriber thread. Whichever finishes last
  // frees it, so a caller that stops waiting after 30 s leaves nothing dangling.
  std::mutex lock;
  std::condition_variable cv;
  bool done = false;
};

void* kivo_jsonstatus_sub(void* arg) noexcept {
  // The thread gets a heap-allocated shared_ptr, copies it and deletes the holder.
  auto* holder = static_cast<std::shared_ptr<jsonstatus_wait_t>*>(arg);
  std::shared_ptr<jsonstatus_wait_t> w = *holder;
  delete holder;
  const char* topics[] = {"/jsonStatus/#", "/fakeStatus/#"};
  (void)local_sub_topic_3("cloud_mqtt", topics, 2, mqtt_event_callback);
  {
    std::lock_guard<std::mutex> g(w->lock);
    w->done = true;
  }
  w->cv.notify_all();
  return nullptr;
}

void kivo_jsonstatus_sub_thread() {
  auto w = std::make_shared<jsonstatus_wait_t>();
  pthread_t tid;
  if (kivo_pthread_create_detach(&tid, nullptr, kivo_jsonstatus_sub, new std::shared_ptr<jsonstatus_wait_t>(w),
                                 "cloud_mqtt_sub") != 0) {
    KIVO_LOGW("cloud_mqtt subscriber could not start\n");
    return;
  }
  std::unique_lock<std::mutex> lk(w->lock);
  // On timeout the caller returns. The thread keeps its own reference and goes on subscribing.
  if (!w->cv.wait_for(lk, std::chrono::seconds(30), [&] { return w->done; }))
    KIVO_LOGW("cloud_mqtt subscription not acknowledged within 30 s; it goes on in the background\n");
}

}  // namespace

// ---- shared state --------------------------------------------------------

kivo_mqtt_cloud_t& kivo_mqtt_cloud() {
  static kivo_mqtt_cloud_t* s = new kivo_mqtt_cloud_t;  // threads may outlive main
  return *s;
}

// Bumps wake_gen under wait_lock before notifying. A waiter that checks wake_gen under that lock
// therefore either sees the new count or is already waiting when notify_all runs.
void kivo_mqtt_cloud_notify() {
  auto& s = kivo_mqtt_cloud();
  {
    std::lock_guard<std::mutex> g(s.wait_lock);
    s.wake_gen.fetch_add(1);
  }
  s.cv.notify_all();
}

// The condition `pred` may take the client lock, and the MQTT library calls
// kivo_mqtt_cloud_notify() from its own threads while holding its internal
// lock, which the connecting code takes under the client lock. So `pred` is
// never evaluated with wait_lock held: the wait only watches the notification
// count, read before `pred`, so a notification in between is not missed.
bool kivo_mqtt_cloud_wait(int64_t ms, const std::function<bool()>& pred) {
  // Stopping is checked before pred, so the wait returns false on stop even when pred already
  // holds. `seen` is read first, so a notification between pred() and taking the lock changes
  // wake_gen and ends the wait at once.
  auto& s = kivo_mqtt_cloud();
  const int64_t deadline = kivo_clock_mono_ms() + ms;
  for (;;) {
    const uint64_t seen = s.wake_gen.load();
    if (s.stopping.load()) return false;
    if (pred()) return true;
    const int64_t left = deadline - kivo_clock_mono_ms();
    if (left <= 0) return false;
    std::unique_lock<std::mutex> lk(s.wait_lock);
    (void)kivo_clock_wait_for(s.cv, lk, left, [&] { return s.stopping.load() || s.wake_gen.load() != seen; });
  }
}

bool kivo_mqtt_cloud_sleep(int64_t ms) {
  auto& s = kivo_mqtt_cloud();
  std::unique_lock<std::mutex> lk(s.wait_lock);
  (void)kivo_clock_wait_for(s.cv, lk, ms, [&] { return s.stopping.load(); });
  return !s.stopping.load();
}

int kivo_mqtt_cloud_thread(void* (*fn)(void*), void* arg, const char* name) {
  pthread_t tid;
  // enter() comes before the thread is created, so wait_all counts it even before it runs. A
  // failed create calls leave() itself to keep the count balanced.
  kivo_mqtt_cloud().threads.enter();
  if (kivo_pthread_create_detach(&tid, nullptr, fn, arg, name) != 0) {
    kivo_mqtt_cloud().threads.leave();
    return -1;
  }
  return 0;
}

void evn_mqtt_connect_publish(int connected) {
  // Maps 1 to state 2 and any other value to 0. That state goes to g_mqtt_connect_state and the
  // event loop, while the bus message carries `connected` itself.
  const int state = connected == 1 ? 2 : 0;
  set_connect_state(state);
  (void)kivo_event_loop_send(KIVO_EVENT_MQTT_STATE, kivo_event_value_ctx(state));
  kivo_cjson_ptr plain(cJSON_CreateObject());
  cJSON* cols = cJSON_AddArrayToObject(plain.get(), "cols");
  cJSON_AddItemToArray(cols, cJSON_CreateString("connect"));
  cJSON* dat = cJSON_AddArrayToObject(plain.get(), "dat");
  cJSON_AddItemToArray(dat, cJSON_CreateNumber(connected));
  const std::string home = product_get_mac_str();
  // release() takes the JSON object out of the guard as it is handed to local_mqtt_bus_payload.
  const std::string payload = local_mqtt_bus_payload(home.c_str(), "", product_get_mid_str().c_str(), plain.release());
  (void)local_mqtt_pack_publish("mqtt/connect", product_get_host_mac_str().c_str(), home.c_str(), 0, payload.c_str(), 0);
}

// ---- interfaces ----------------------------------------------------------

int get_mqtt_client_id(char* buf) {
  // Returns -2 on a null buffer. With a 12-character host MAC, the id is the home MAC, "-", then
  // the host's characters 7 to 12. A host MAC of six or fewer characters is used whole. snprintf
  // keeps the result within 64 bytes.
  if (!buf) {
    KIVO_LOG_INVALID_ARG("buf");
    return -2;
  }
  const std::string home = product_get_mac_str();
  const std::string host = product_get_host_mac_str();
  const std::string tail = host.size() > 6 ? host.substr(host.size() - 6) : host;
  snprintf(buf, 64, "%s-%s", home.c_str(), tail.c_str());
  return 0;
}

void* MQTT_service_init(void*) noexcept {
  auto& s = kivo_mqtt_cloud();
  // The four worker threads start only after a dispatch query succeeded. If the service stops
  // first, none start.
  if (get_paras_from_dis() == 0) {
    KIVO_LOGI("[Inital]:get the parameters successfully\n");
    struct row {
      void* (*fn)(void*);
      const char* name;
    };
    const row rows[] = {{async_mqtt_init, "async_mqtt_init"},
                        {async_mqtt_monitor, "mqtt_monitor"},
                        {async_mqtt_list_pub, "mqtt_list_pub"},
                        {mqtt_submessage_rx_handler, "mqtt_rx_handler"}};
    for (const row& r : rows)
      if (kivo_mqtt_cloud_thread(r.fn, nullptr, r.name) != 0) KIVO_LOGW("%s thread is fail!\n", r.name);
  }
  s.threads.leave();
  return nullptr;
}

int kivo_mqtt_cloud_start_for_test() {
  auto& s = kivo_mqtt_cloud();
  // exchange makes a second start fail with -1 until stop clears `running`. A failed thread start
  // clears it again.
  if (s.running.exchange(true)) return -1;
  s.stopping.store(false);
  s.pub.resume();
  s.rx.resume();
  if (kivo_mqtt_cloud_thread(MQTT_service_init, nullptr, "MQTT_service_init") != 0) {
    KIVO_LOGW("thread_mqtt thread is fail!\n");
    s.running.store(false);
    return -1;
  }
  KIVO_LOGI("thread_mqtt thread is success!\n");
  return 0;
}

int service_mqtt() {
  (void)kivo_mqtt_cloud_start_for_test();
  kivo_jsonstatus_sub_thread();
  return 0;
}

// The order matters. `stopping` and the list stops come first, then notify wakes every wait so the
// threads can leave. The client is destroyed only after they are gone or 20 s have passed. The
// lists are resumed and `stopping` cleared last, so a new start finds them usable.
void kivo_mqtt_cloud_stop_for_test() {
  auto& s = kivo_mqtt_cloud();
  s.stopping.store(true);
  s.pub.stop();
  s.rx.stop();
  kivo_mqtt_cloud_notify();
  if (!s.threads.wait_all(20000)) KIVO_LOGW("cloud mqtt threads did not stop: %d\n", s.threads.running());
  destroy_client(500);
  reset_flags();
  s.first_connect.store(0);
  s.need_sleep.store(0);
  s.flag_sendloss.store(0);
  s.flag_timeout.store(0);
  s.flag_sendfail.store(0);
  set_connect_state(0);
  s.pub.clear();
  s.rx.clear();
  {
    std::lock_guard<std::mutex> g(s.extra_lock);
    s.extra_topics.clear();
  }
  s.pub.resume();
  s.rx.resume();
  s.stopping.store(false);
  s.running.store(false);
}

// Every topic is checked before any is stored, so a bad entry stores none. Accepted topics are
// appended to extra_topics, duplicates included, so onSubscribe renews them after each
// reconnection. The thread owns `sub` only once it has started; on failure the unique_ptr frees
// it, while the topics stay in extra_topics.
int cloud_sub_topic(const char* const* topics, int n) {
  if (!topics || n <= 0) {
    KIVO_LOG_INVALID_ARG("topics && n > 0");
    return -1;
  }
  auto sub = std::make_unique<extra_sub_t>();
  for (int i = 0; i < n; ++i) {
    if (!topics[i] || !*topics[i]) {
      KIVO_LOG_INVALID_ARG("topics[i]");
      return -1;
    }
    sub->topics.emplace_back(topics[i]);
  }
  {
    std::lock_guard<std::mutex> g(kivo_mqtt_cloud().extra_lock);
    for (const auto& t : sub->topics) kivo_mqtt_cloud().extra_topics.push_back(t);
  }
  if (kivo_mqtt_cloud_thread(cloud_sub_thread, sub.get(), "cloud_sub_topic") != 0) return -1;
  (void)sub.release();
  return 0;
}

void cloud_mqtt_disconnect() {
  // flag_disc is set before the client goes, so the loss callback ignores this disconnect. The
  // monitor then sees flag_disc == 1, clears it and rebuilds the connection through the dispatch
  // server.
  kivo_mqtt_cloud().flag_disc.store(1);
  destroy_client(3000);
  KIVO_LOGI("Cloud MQTT Disconnect completed successfully\n");
}

int kivo_mqtt_connect_state() { return g_mqtt_connect_state.load(); }
int kivo_mqtt_subscribed() { return kivo_mqtt_cloud().subscribed.load(); }
void kivo_mqtt_set_need_sleep(int on) {
  // The notify wakes the monitor's wait so it sees the new value on its next loop.
  kivo_mqtt_cloud().need_sleep.store(on ? 1 : 0);
  kivo_mqtt_cloud_notify();
}
