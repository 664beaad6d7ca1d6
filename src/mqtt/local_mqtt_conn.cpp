// Local broker connections. See local_mqtt_conn.h.
#include "mqtt/local_mqtt_conn.h"

#include <cstring>

#include "mqtt/kivo_mqtt_completion.h"
#include "mqtt/kivo_mqtt_nodelay.h"
#include "mqtt/local_mqtt_event.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_stats.h"

// Local broker traffic since start, all clients together (health snapshot).
static kivo_stat g_local_connects("mqtt.local.connects");
// Counted in every client's on_msg, before the message is handed on.
static kivo_stat g_local_in("mqtt.local.messages_in");
static kivo_stat g_local_out("mqtt.local.messages_out");

std::string local_mqtt_account_user();
std::string local_mqtt_account_password();
// local_mqtt_conn_start reads these on every call, so a changed account or retry range takes
// effect at the next start.
void local_mqtt_retry_interval(int* min_s, int* max_s);

namespace {

// Setting flag_local_conlost keeps local_mqtt_conn_failed false while automatic reconnection runs,
// and the notify wakes any local_mqtt_conn_wait so it can re-check its condition.
void on_conn_lost(void* ctx, char* cause) {
  auto* c = static_cast<local_mqtt_conn_t*>(ctx);
  c->flag_local_conlost.store(1);
  c->connected.store(false);
  KIVO_LOGW("[%s]Local mqtt connection lost......\n", c->clientid.c_str());
  if (cause) MQTTAsync_free(cause);
  c->cv.notify_all();
  if (c->on_lost) c->on_lost();
}

// Topic and payload are copied before the library's buffers are freed, so on_message receives its
// own strings; a topicLen of 0 means the topic is NUL-terminated.
int on_msg(void* ctx, char* topicName, int topicLen, MQTTAsync_message* m) {
  g_local_in.add();
  auto* c = static_cast<local_mqtt_conn_t*>(ctx);
  std::string topic = topicLen > 0 ? std::string(topicName, static_cast<size_t>(topicLen)) : std::string(topicName);
  std::string payload(static_cast<const char*>(m->payload), m->payloadlen > 0 ? static_cast<size_t>(m->payloadlen) : 0);
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topicName);
  if (c->on_message) c->on_message(c, topic.c_str(), payload.c_str());
  return 1;
}

// Topics are copied under the lock so the library call runs without holding it. There are no
// response callbacks: the result is only logged, and sub_state is left untouched.
void resubscribe(local_mqtt_conn_t* c) {
  std::vector<std::string> topics;
  {
    std::lock_guard<std::mutex> g(c->lock);
    topics = c->topics;
  }
  if (topics.empty() || !c->client) return;
  std::vector<char*> names;
  std::vector<int> qos(topics.size(), 2);
  for (auto& t : topics) names.push_back(t.data());
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  const int rc = MQTTAsync_subscribeMany(c->client, static_cast<int>(names.size()), names.data(), qos.data(), &opts);
  KIVO_LOGI("[LOCAL]:%s subscribes %zu topics again after reconnection, rc %d\n", c->clientid.c_str(),
            topics.size(), rc);
}

// Registered through MQTTAsync_setConnected, so this runs after the first connection and after
// every automatic reconnection. Each time, it clears the failure flags, sets TCP_NODELAY on the
// broker sockets and subscribes again to the remembered topics.
void on_connected(void* ctx, char*) {
  g_local_connects.add();
  auto* c = static_cast<local_mqtt_conn_t*>(ctx);
  c->flag_connect_local_fail.store(0);
  c->flag_local_conlost.store(0);
  c->connecting.store(false);
  c->connected.store(true);
  (void)kivo_mqtt_nodelay(local_mqtt_broker_uri().c_str());
  KIVO_LOGI("[LOCAL]:MQTT's local connection was successful-->%s\n", c->clientid.c_str());
  resubscribe(c);
  c->cv.notify_all();
}

// connected is left as it was; with connecting false and the fail flag set, local_mqtt_conn_failed
// turns true unless a loss is being recovered.
void on_connect_failure(void* ctx, MQTTAsync_failureData*) {
  auto* c = static_cast<local_mqtt_conn_t*>(ctx);
  c->flag_connect_local_fail.store(1);
  c->connecting.store(false);
  KIVO_LOGW("[LOCAL]:%s connection failed\n", c->clientid.c_str());
  c->cv.notify_all();
}

// sub_state is 0 when idle, 1 while a subscription is pending, 2 when it succeeded and -1 when it
// failed.
void on_sub_ok(void* ctx, MQTTAsync_successData*) {
  auto* c = static_cast<local_mqtt_conn_t*>(ctx);
  c->sub_state.store(2);
  c->cv.notify_all();
}

void on_sub_fail(void* ctx, MQTTAsync_failureData*) {
  auto* c = static_cast<local_mqtt_conn_t*>(ctx);
  c->sub_state.store(-1);
  c->flag_subscribe_fail.store(1);
  c->cv.notify_all();
}

}  // namespace

// An existing client is reused and only connected again. Returns -1 if creation fails, -2 if the
// callbacks cannot be set and -3 if connect is refused; on -2 and -3 the client is destroyed.
int local_mqtt_conn_start(local_mqtt_conn_t* c, int timeout_s) {
  if (!c->client) {
    const std::string uri = local_mqtt_broker_uri();
    if (MQTTAsync_create(&c->client, uri.c_str(), c->clientid.c_str(), MQTTCLIENT_PERSISTENCE_NONE, nullptr) !=
        MQTTASYNC_SUCCESS) {
      c->client = nullptr;
      return -1;
    }
    if (MQTTAsync_setCallbacks(c->client, c, on_conn_lost, on_msg, nullptr) != MQTTASYNC_SUCCESS ||
        MQTTAsync_setConnected(c->client, c, on_connected) != MQTTASYNC_SUCCESS) {
      MQTTAsync_destroy(&c->client);
      c->client = nullptr;
      return -2;
    }
  }
  const std::string user = local_mqtt_account_user();
  const std::string psw = local_mqtt_account_password();
  // Used when local_mqtt_retry_interval leaves these values unchanged.
  int min_s = 3, max_s = 60;
  local_mqtt_retry_interval(&min_s, &max_s);
  MQTTAsync_connectOptions opts = MQTTAsync_connectOptions_initializer;
  opts.keepAliveInterval = 60;
  opts.cleansession = 0;
  opts.maxInflight = 65535;
  opts.username = user.c_str();
  opts.password = psw.c_str();
  opts.automaticReconnect = 1;
  opts.minRetryInterval = min_s;
  opts.maxRetryInterval = max_s;
  opts.connectTimeout = timeout_s;
  opts.onFailure = on_connect_failure;
  opts.context = c;
  // Set before connecting, so the client counts as failed until on_connected clears the flag.
  c->flag_connect_local_fail.store(1);
  c->connecting.store(true);
  if (MQTTAsync_connect(c->client, &opts) != MQTTASYNC_SUCCESS) {
    c->connecting.store(false);
    MQTTAsync_destroy(&c->client);
    c->client = nullptr;
    return -3;
  }
  return 0;
}

// True only when connected. A timeout, a failed connection or a stop all give false.
bool local_mqtt_conn_wait(local_mqtt_conn_t* c, int64_t ms) {
  std::unique_lock<std::mutex> lk(c->lock);
  return kivo_clock_wait_for(c->cv, lk, ms,
                             [c] { return c->connected.load() || local_mqtt_conn_failed(c) || local_mqtt_stopping(); }) &&
         c->connected.load();
}

// Example: after a loss, flag_local_conlost is 1, so this stays false while the library
// reconnects; a first connect that on_connect_failure rejected gives true.
bool local_mqtt_conn_failed(const local_mqtt_conn_t* c) {
  return c->client && !c->connected.load() && !c->connecting.load() && c->flag_connect_local_fail.load() &&
         !c->flag_local_conlost.load();
}

// Returns 1 when subscribed, -1 when refused, 0 on a timeout or stop, and -2 when there is no
// client, the list is empty or the request was not accepted. Only successful topics are remembered
// for resubscribe.
int local_mqtt_conn_subscribe(local_mqtt_conn_t* c, const std::vector<std::string>& topics, int64_t ms) {
  if (!c->client || topics.empty()) return -2;
  // The library takes char* names, so they point into a local copy rather than into the caller's
  // strings.
  std::vector<std::string> copy = topics;
  std::vector<char*> names;
  std::vector<int> qos(copy.size(), 2);
  for (auto& t : copy) names.push_back(t.data());
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess = on_sub_ok;
  opts.onFailure = on_sub_fail;
  opts.context = c;
  c->sub_state.store(1);
  const int rc = MQTTAsync_subscribeMany(c->client, static_cast<int>(names.size()), names.data(), qos.data(), &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    c->sub_state.store(0);
    KIVO_LOGW("[LOCAL]:Failed to start local subscribe, return code %d\n", rc);
    return -2;
  }
  std::unique_lock<std::mutex> lk(c->lock);
  (void)kivo_clock_wait_for(c->cv, lk, ms, [c] { return c->sub_state.load() != 1 || local_mqtt_stopping(); });
  const int st = c->sub_state.load();
  if (st == 2) {
    // Still under lk, so this cannot race the copy made in resubscribe; duplicates are skipped.
    for (const auto& t : topics) {
      bool have = false;
      for (const auto& k : c->topics) have = have || k == t;
      if (!have) c->topics.push_back(t);
    }
    c->flag_subscribe_fail.store(0);
    return 1;
  }
  return st == -1 ? -1 : 0;
}

// Returns the library's code. *refused becomes true only when the send is rejected for a reason
// other than disconnection, which tells the caller that retrying will not help.
int local_mqtt_event_pub_sync(local_mqtt_conn_t* c, const std::string& topic, const std::string& payload,
                              int retain, bool* refused) {
  if (refused) *refused = false;
  if (!c->client) return -1;
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = const_cast<char*>(payload.data());
  msg.payloadlen = static_cast<int>(payload.size());
  msg.qos = 2;
  msg.retained = retain == 1 ? 1 : 0;
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  const uint64_t waiter = kivo_mqtt_completion_begin();
  opts.context = kivo_mqtt_completion_context(waiter);
  opts.onSuccess = kivo_mqtt_completion_on_success;
  opts.onFailure = kivo_mqtt_completion_on_failure;
  int rc = MQTTAsync_sendMessage(c->client, topic.c_str(), &msg, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    kivo_mqtt_completion_cancel(waiter);
    KIVO_LOGW("MQTTAsync_sendMessage failed,rc : %d\n", rc);
    if (refused) *refused = rc != MQTTASYNC_DISCONNECTED;
    return rc;
  }
  rc = kivo_mqtt_completion_wait(waiter, 3000);
  if (rc != MQTTASYNC_SUCCESS) {
    KIVO_LOGW("MQTTAsync_waitForCompletion failed,rc :%d\n", rc);
  } else {
    g_local_out.add();
  }
  return rc;
}

void local_mqtt_conn_destroy(local_mqtt_conn_t* c) {
  if (!c->client) return;
  if (MQTTAsync_isConnected(c->client)) {
    MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
    d.timeout = 1000;
    (void)MQTTAsync_disconnect(c->client, &d);
    // Polls for up to 100 × 10 ms, about 1 s, matching the disconnect timeout, before the client
    // is destroyed.
    for (int i = 0; i < 100 && MQTTAsync_isConnected(c->client); ++i) kivo_clock_sleep_ms(10);
  }
  MQTTAsync_destroy(&c->client);
  c->client = nullptr;
  c->connecting.store(false);
  c->connected.store(false);
}
