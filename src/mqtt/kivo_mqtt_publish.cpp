// Cloud publishing: the queueing rules of mqtt_publish_api and the publish
// thread that sends the control list first, then status reports.
//
// The thread sleeps on the lists' condition variable while both are empty
// and on the connection state while not subscribed, so a message queued on a
// live connection is sent at once; 1 ms separates consecutive messages.
// Failures are counted; too many condemn the connection (flag_disc) and the
// monitor rebuilds it. A message that never reached the library (the
// connection went down meanwhile) goes back to the head of its list.
#include <algorithm>
#include <cstring>

#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_completion.h"
#include "mqtt/kivo_mqtt_cloud_state.h"
#include "mqtt/kivo_mqtt_nodelay.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_stats.h"

// Messages the cloud broker acknowledged since start (health snapshot).
static kivo_stat g_cloud_out("mqtt.cloud.messages_out");

namespace {

void onSend(void* context, MQTTAsync_successData* resp) {
  auto& s = kivo_mqtt_cloud();
  if (resp && resp->alt.pub.destinationName)
    KIVO_LOGD("[Publish]:sent %s --> %s\n", kivo_mask_payload({static_cast<const char*>(resp->alt.pub.message.payload),
                                 static_cast<size_t>(std::max(resp->alt.pub.message.payloadlen, 0))})
                  .c_str(),
              resp->alt.pub.destinationName);
  s.flag_sendloss.store(0);
  s.flag_timeout.store(0);
  s.flag_sendfail.store(0);
  // The broker's PUBACK has just arrived: acknowledge it now, so a broker
  // that keeps Nagle's algorithm does not hold the next request for it.
  std::string uri;
  {
    std::lock_guard<std::mutex> g(s.info_lock);
    uri = s.server_uri;
  }
  if (!uri.empty()) (void)kivo_mqtt_quickack(uri.c_str());
  kivo_mqtt_completion_done(context, true);
}

void onSendFailure(void* context, MQTTAsync_failureData* resp) {
  auto& s = kivo_mqtt_cloud();
  KIVO_LOGW("[Publish]:send failed, code %d, %s\n", resp ? resp->code : 0,
            resp && resp->message ? resp->message : "");
  if (s.flag_sendfail.fetch_add(1) + 1 > 10) {
    KIVO_LOGW("[Publish]:MQTT send failure size is more than 10\n");
    s.flag_disc.store(1);
    kivo_mqtt_cloud_notify();
  }
  kivo_mqtt_completion_done(context, false);
}

// True while the connection can carry a publication: subscribed, and not
// lost, failed or condemned (the monitor has yet to destroy such a client).
bool connection_usable() {
  auto& s = kivo_mqtt_cloud();
  return s.subscribed.load() == SUCCESS_STATE && s.flag_connect_fail.load() == SUCCESS_STATE &&
         s.flag_conlost.load() != FAILE_STATE && s.flag_disc.load() == 0;
}

// Sends one message under sem_mqtt. 0 sent; -1 handed to the library but not
// confirmed in time, or refused for itself; -2 not handed over because there
// was no usable connection.
int async_mqtt_publish(const std::string& topic, const std::string& payload, int qos, int retain) {
  auto& s = kivo_mqtt_cloud();
  std::lock_guard<std::mutex> send(s.sem_mqtt);
  MQTTAsync client = nullptr;
  {
    std::lock_guard<std::mutex> g(s.client_lock);
    client = s.client;
  }
  if (!client || s.flag_connect_fail.load() != SUCCESS_STATE || s.flag_conlost.load() == FAILE_STATE ||
      s.flag_disc.load() != 0) {
    KIVO_LOGW("async_client is NULL\n");
    return -2;
  }
  MQTTAsync_message msg = MQTTAsync_message_initializer;
  msg.payload = const_cast<char*>(payload.data());
  msg.payloadlen = static_cast<int>(payload.size());
  msg.qos = qos;
  msg.retained = retain;
  MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
  opts.onSuccess = onSend;
  opts.onFailure = onSendFailure;
  const uint64_t waiter = kivo_mqtt_completion_begin();
  opts.context = kivo_mqtt_completion_context(waiter);
  int rc = MQTTAsync_sendMessage(client, topic.c_str(), &msg, &opts);
  if (rc != MQTTASYNC_SUCCESS) {
    kivo_mqtt_completion_cancel(waiter);
    KIVO_LOGW("[Publish]:Failed to sendMessage, return code %d\n", rc);
    if (s.flag_sendloss.fetch_add(1) + 1 > 10) s.flag_disc.store(1);
    kivo_mqtt_cloud_notify();
    // Only a lost connection is worth another try; a message the library
    // refuses for itself (a bad topic) would block the list for ever.
    return rc == MQTTASYNC_DISCONNECTED ? -2 : -1;
  }
  rc = kivo_mqtt_completion_wait(waiter, 3000);
  if (rc == MQTTASYNC_FAILURE) return -1;  // reported and counted by onSendFailure
  if (rc != MQTTASYNC_SUCCESS) {
    KIVO_LOGW("[Publish]:MQTTAsync_waitForCompletion  Time's Out,%d\n", rc);
    if (s.flag_timeout.fetch_add(1) + 1 > 9) s.flag_disc.store(1);
    kivo_mqtt_cloud_notify();
    return -1;
  }
  g_cloud_out.add();
  return 0;
}

bool client_ready() {
  auto& s = kivo_mqtt_cloud();
  std::lock_guard<std::mutex> g(s.client_lock);
  return s.client != nullptr && connection_usable();
}

std::string dump(const std::vector<kivo_mqtt_pub_msg_t>& v) {
  std::string out;
  for (const auto& m : v) out += m.topic + "=" + m.payload + "\n";
  return out;
}

}  // namespace

int mqtt_publish_api(const char* topic, int qos, int retain, const char* payload, size_t plen) {
  if (!topic || !payload || plen == 0) {
    KIVO_LOGW("mqtt_publish_api: topic or payload is null\n");
    return -1;
  }
  if (strlen(topic) > KIVO_MQTT_TOPIC_MAX) {
    KIVO_LOGW("topic is longer than %zu characters: %s\n", KIVO_MQTT_TOPIC_MAX, topic);
    return -1;
  }
  kivo_mqtt_pub_msg_t m;
  m.topic = topic;
  m.payload.assign(payload, plen);
  m.qos = qos > 2 ? 2 : (qos < 0 ? 0 : qos);
  m.retain = retain == 1 ? 1 : 0;
  const std::string own = "jsonStatus/" + product_get_mac_str();
  const bool own_prefix = m.topic.size() <= own.size() && own.compare(0, m.topic.size(), m.topic) == 0;
  // A full list makes room by its rules and reports what it dropped.
  if (m.topic.find("jsonStatus") != std::string::npos && !own_prefix)
    (void)kivo_mqtt_cloud().pub.push_status(std::move(m), true);
  else
    (void)kivo_mqtt_cloud().pub.push_ctrl(std::move(m));
  return 0;
}

void* async_mqtt_list_pub(void*) noexcept {
  auto& s = kivo_mqtt_cloud();
  while (!s.stopping.load()) {
    if (!client_ready()) {
      (void)kivo_mqtt_cloud_wait(1000, [] { return client_ready(); });
      continue;
    }
    kivo_mqtt_pub_msg_t m;
    bool is_ctrl = false;
    if (!s.pub.pop(&m, &is_ctrl, KIVO_MQTT_IDLE_WAIT_MS)) continue;
    if (is_ctrl)
      KIVO_LOGI("[Publish]MQTT ctrl publish node number is %zu\n", s.pub.ctrl_count());
    else
      KIVO_LOGI("[Publish]MQTT status publish node number is %zu\n", s.pub.status_count());
    if (!s.need_sleep.load() && async_mqtt_publish(m.topic, m.payload, m.qos, m.retain) == -2) {
      // It never left: the connection went down between the check and the
      // send. Back at the head of its list for the rebuilt connection.
      s.pub.requeue(std::move(m), is_ctrl);
      (void)kivo_mqtt_cloud_wait(1000, [] { return client_ready(); });
    }
    kivo_clock_sleep_ms(1);
  }
  s.threads.leave();
  return nullptr;
}

size_t kivo_mqtt_ctrl_count() { return kivo_mqtt_cloud().pub.ctrl_count(); }
size_t kivo_mqtt_status_count() { return kivo_mqtt_cloud().pub.status_count(); }
size_t kivo_mqtt_rx_count() { return kivo_mqtt_cloud().rx.count(); }
uint64_t kivo_mqtt_dropped_count() { return kivo_mqtt_cloud().pub.dropped() + kivo_mqtt_cloud().rx.dropped(); }
std::string kivo_mqtt_queue_dump(bool ctrl) {
  return dump(ctrl ? kivo_mqtt_cloud().pub.ctrl_snapshot() : kivo_mqtt_cloud().pub.status_snapshot());
}

// The cloud connection and its lists in the health snapshot.
namespace {
kivo_stat g_cloud_state("mqtt.cloud.state", [] { return static_cast<uint64_t>(kivo_mqtt_connect_state()); });
kivo_stat g_cloud_drops("mqtt.cloud.drops", [] { return kivo_mqtt_dropped_count(); });
kivo_stat g_cloud_pub_depth("queues.cloud_publish.depth", [] {
  return static_cast<uint64_t>(kivo_mqtt_cloud().pub.ctrl_count() + kivo_mqtt_cloud().pub.status_count());
});
kivo_stat g_cloud_pub_high("queues.cloud_publish.high_water",
                           [] { return static_cast<uint64_t>(kivo_mqtt_cloud().pub.peak_count()); });
kivo_stat g_cloud_pub_drops("queues.cloud_publish.drops", [] { return kivo_mqtt_cloud().pub.dropped(); });
kivo_stat g_cloud_rx_depth("queues.cloud_receive.depth",
                           [] { return static_cast<uint64_t>(kivo_mqtt_cloud().rx.count()); });
kivo_stat g_cloud_rx_high("queues.cloud_receive.high_water",
                          [] { return static_cast<uint64_t>(kivo_mqtt_cloud().rx.peak_count()); });
kivo_stat g_cloud_rx_drops("queues.cloud_receive.drops", [] { return kivo_mqtt_cloud().rx.dropped(); });
}  // namespace
