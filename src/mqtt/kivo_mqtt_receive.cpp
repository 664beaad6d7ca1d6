// Cloud receiving: the library's message callback queues what it accepts
// (payloads up to 1984 characters); the receive thread routes each message by
// the first word its topic contains: requests into the request pipeline (and
// the home host's own onto the local bus), time into the clock, air
// management and room maps onto the local bus.
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_cloud_state.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "mqtt/local_mqtt_event.h"
#include "protocol/pipeline/kivo_request.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "runtime/kivo_pacer.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_secret_log.h"
#include "runtime/kivo_stats.h"

// Messages received from the cloud broker since start (health snapshot).
static kivo_stat g_cloud_in("mqtt.cloud.messages_in");

namespace {

std::string print(const cJSON* o) {
  kivo_cjson_text t(cJSON_PrintUnformatted(o));
  return t ? std::string(t.get()) : std::string();
}

// The third topic level; empty when absent. False when it is not a MAC text.
bool target_of(const std::string& topic, std::string* target) {
  const size_t a = topic.find('/');
  const size_t b = a == std::string::npos ? a : topic.find('/', a + 1);
  target->clear();
  if (b == std::string::npos) return true;
  const size_t c = topic.find('/', b + 1);
  *target = topic.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
  if (target->size() > 16) return false;
  for (char ch : *target)
    if (!isalnum(static_cast<unsigned char>(ch))) return false;
  return true;
}

void route_request(const std::string& topic, const char* payload) {
  kivo_cjson_ptr msg(cJSON_Parse(payload));
  if (!cJSON_IsObject(msg.get())) {
    KIVO_LOGW("cjson_msg is NULL\n");
    return;
  }
  const std::string home = product_get_mac_str();
  if (topic == "request/" + home || topic == "request/" + home + "/" + home) {
    cJSON_DeleteItemFromObjectCaseSensitive(msg.get(), "cid");
    cJSON_AddStringToObject(msg.get(), "cid", home.c_str());
    const std::string text = print(msg.get());
    (void)mqtt_event_publish(("/jsonRequest/" + home).c_str(), text.c_str(), text.size(), 0);
  }
  if (!cJSON_GetObjectItemCaseSensitive(msg.get(), "pack")) {
    KIVO_LOGW("pack is null\n");
    return;
  }
  std::string target;
  if (!target_of(topic, &target)) {
    KIVO_LOGW("target of %s is not a MAC, dropped\n", topic.c_str());
    return;
  }
  if (target.empty()) KIVO_LOGI("the target isn't sub machine,sub mac is empty\n");
  dev_socket_t sock{};
  sock.fd = -1;
  sock.type = SOCKET_CONNECT_TYPE_MQTT;
  request_type_t req{};
  req.data_type = DATA_TYPE_NEED_PARSE;
  req.data = const_cast<char*>(payload);
  req.size = static_cast<uint32_t>(strlen(payload));
  req.sockinfo = &sock;
  if (!target.empty()) {
    req.ctx = strdup(target.c_str());
    req.ctx_kind = REQUEST_CTX_TARGET_MAC;
  }
  KIVO_LOGI("mqtt ctrl: %s --> %s,topic is %s\n", kivo_mask_payload(payload).c_str(), target.c_str(), topic.c_str());
  if (kivo_request_queue_send(&req) != 0) {
    KIVO_LOGW("mqtt request could not be queued\n");
    free(req.ctx);
  }
}

void route_time(const char* payload) {
  kivo_cjson_ptr msg(cJSON_Parse(payload));
  const cJSON* t = cJSON_IsObject(msg.get()) ? cJSON_GetObjectItemCaseSensitive(msg.get(), "time") : nullptr;
  if (!cJSON_IsString(t)) {
    KIVO_LOGW("time message without a time text: %s\n", kivo_mask_payload(payload).c_str());
    return;
  }
  (void)product_systime_calibrate(0, t->valuestring);
}

void route_room_map(const char* payload) {
  kivo_cjson_ptr msg(cJSON_Parse(payload));
  const cJSON* pack = cJSON_IsObject(msg.get()) ? cJSON_GetObjectItemCaseSensitive(msg.get(), "pack") : nullptr;
  std::string plain;
  if (!cJSON_IsString(pack) || !kivo_mqtt_decrypt(product_get_home_key(), pack->valuestring, &plain)) {
    KIVO_LOGW("thirdRoomMap pack is not readable\n");
    return;
  }
  cJSON* body = cJSON_Parse(plain.c_str());
  if (!body) {
    KIVO_LOGW("thirdRoomMap pack is not JSON\n");
    return;
  }
  const std::string home = product_get_mac_str();
  const std::string bus = local_mqtt_bus_payload(home.c_str(), "", product_get_mid_str().c_str(), body);
  (void)local_mqtt_pack_publish("roomMap/zaded", product_get_host_mac_str().c_str(), "", 0, bus.c_str(), 0);
}

}  // namespace

void mqtt_submessage_route(const char* topic_c, const char* payload) {
  if (!topic_c || !payload) return;
  const std::string topic = topic_c;
  if (topic.find("request") != std::string::npos)
    route_request(topic, payload);
  else if (topic.find("time") != std::string::npos)
    route_time(payload);
  else if (topic.find("airManageDevice") != std::string::npos)
    (void)local_mqtt_pack_publish("/AirEvent", product_get_host_mac_str().c_str(), "", 0, payload, 0);
  else if (topic.find("thirdRoomMap") != std::string::npos)
    route_room_map(payload);
  else
    KIVO_LOGW("no subscript topic is %s\n", topic.c_str());
}

int kivo_mqtt_rx_inject(const char* topic, const char* payload, size_t len) {
  if (!topic) return -1;
  if (strstr(topic, "firmware")) (void)mqtt_event_publish(topic, payload ? payload : "", payload ? len : 0, 0);
  if (!payload || len == 0) {
    KIVO_LOGW("cloud message on %s is empty, dropped\n", topic);
    return -1;
  }
  if (len > KIVO_MQTT_RX_PAYLOAD_MAX) {
    KIVO_LOGW("message->payloadlen > sizeof(rx_msg.payload):%d\n", static_cast<int>(len));
    KIVO_LOGW("payload is too long --> %s\n", topic);
    return -1;
  }
  if (strlen(topic) > KIVO_MQTT_TOPIC_MAX) {
    KIVO_LOGW("topic is too long --> %s\n", topic);
    return -1;
  }
  kivo_mqtt_rx_msg_t m;
  m.topic = topic;
  m.payload.assign(payload, strnlen(payload, len));
  kivo_mqtt_cloud().rx.push_tail(std::move(m));
  return 0;
}

int async_msgarrvd(void*, char* topicName, int topicLen, MQTTAsync_message* message) {
  g_cloud_in.add();
  const std::string topic =
      topicLen > 0 ? std::string(topicName, static_cast<size_t>(topicLen)) : std::string(topicName);
  const size_t len = message->payloadlen > 0 ? static_cast<size_t>(message->payloadlen) : 0;
  KIVO_LOGI("cloud recv message payload: %s --> %s\n",
            kivo_mask_payload({static_cast<const char*>(message->payload), len > 512 ? 512 : len}).c_str(), topic.c_str());
  (void)kivo_mqtt_rx_inject(topic.c_str(), static_cast<const char*>(message->payload), len);
  MQTTAsync_freeMessage(&message);
  MQTTAsync_free(topicName);
  return 1;
}

// A receive thread routes at most one message per this many milliseconds.
constexpr int64_t KIVO_MQTT_RX_INTERVAL_MS = 10;

// Routes at most one message per 10 ms. The pause is taken between messages,
// before routing the next one, so a request that arrives after a quiet gap is
// routed at once and only a burst is spread out.
void* mqtt_submessage_rx_handler(void*) noexcept {
  auto& s = kivo_mqtt_cloud();
  kivo_pacer pace(KIVO_MQTT_RX_INTERVAL_MS);
  while (!s.stopping.load()) {
    kivo_mqtt_rx_msg_t m;
    if (!s.rx.pop(&m, KIVO_MQTT_IDLE_WAIT_MS)) continue;
    pace.wait_turn();
    mqtt_submessage_route(m.topic.c_str(), m.payload.c_str());
  }
  s.threads.leave();
  return nullptr;
}
