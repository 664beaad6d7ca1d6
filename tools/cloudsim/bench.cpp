// cloudsim bench: the round trip of a cloud request through the host.
//
// Plays the cloud app on the cloud broker: publishes one request on
// "request/<home>" (an envelope sealed with the home key), waits for the
// host's reply on "response/<home>", and repeats, one request at a time.
// Prints the latency distribution (p50, p99, max) of the answered requests.
#include <MQTTAsync.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/kivo_mqtt_crypt.h"
#include "mqtt/kivo_mqtt_nodelay.h"

namespace {

struct bench_state_t {
  std::mutex mu;
  std::condition_variable cv;
  int replies = 0;
};

int on_msg(void* ctx, char* topic, int, MQTTAsync_message* m) {
  auto* s = static_cast<bench_state_t*>(ctx);
  const bool retained = m->retained != 0;
  MQTTAsync_freeMessage(&m);
  MQTTAsync_free(topic);
  if (!retained) {
    std::lock_guard<std::mutex> g(s->mu);
    ++s->replies;
    s->cv.notify_all();
  }
  return 1;
}

bool wait_token(MQTTAsync c, MQTTAsync_token t) { return MQTTAsync_waitForCompletion(c, t, 5000) == MQTTASYNC_SUCCESS; }

}  // namespace

// cloudsim bench BROKER_HOST:PORT HOME_MAC HOME_KEY COUNT [GAP_MS [QOS]]:
// each request is sent GAP_MS after the previous reply (0: at once) with QoS
// QOS (1). 0 when every request was answered.
int cloudsim_bench(const std::string& broker, const std::string& home, const std::string& key, int count,
                   int gap_ms, int qos) {
  bench_state_t st;
  MQTTAsync c = nullptr;
  const std::string uri = "tcp://" + broker;
  if (MQTTAsync_create(&c, uri.c_str(), "cloudsim-bench", MQTTCLIENT_PERSISTENCE_NONE, nullptr) != MQTTASYNC_SUCCESS)
    return 1;
  MQTTAsync_setCallbacks(c, &st, nullptr, on_msg, nullptr);
  MQTTAsync_connectOptions o = MQTTAsync_connectOptions_initializer;
  o.cleansession = 1;
  if (MQTTAsync_connect(c, &o) == MQTTASYNC_SUCCESS)
    for (int i = 0; i < 500 && !MQTTAsync_isConnected(c); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Like the host, the app side sends each packet at once.
  (void)kivo_mqtt_nodelay(uri.c_str());
  MQTTAsync_responseOptions r = MQTTAsync_responseOptions_initializer;
  const std::string rsp = "response/" + home;
  if (!MQTTAsync_isConnected(c) || MQTTAsync_subscribe(c, rsp.c_str(), 1, &r) != MQTTASYNC_SUCCESS ||
      !wait_token(c, r.token)) {
    printf("bench: cannot connect or subscribe on %s\n", uri.c_str());
    MQTTAsync_destroy(&c);
    return 1;
  }
  std::string pack;
  (void)kivo_mqtt_encrypt(key, "{\"t\":\"status\",\"mac\":\"" + home + "\",\"cols\":[\"mid\",\"ver\"]}", &pack);
  const std::string topic = "request/" + home;
  std::vector<double> ms;
  int lost = 0;
  for (int i = 0; i < count; ++i) {
    if (i > 0 && gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
    const std::string env = "{\"t\":\"pack\",\"i\":0,\"cid\":\"cloudApp\",\"tcid\":\"" + home +
                            "\",\"msgId\":" + std::to_string(i + 1) + ",\"pack\":\"" + pack + "\"}";
    int before;
    {
      std::lock_guard<std::mutex> g(st.mu);
      before = st.replies;
    }
    MQTTAsync_message m = MQTTAsync_message_initializer;
    m.payload = const_cast<char*>(env.data());
    m.payloadlen = static_cast<int>(env.size());
    m.qos = qos;
    MQTTAsync_responseOptions pr = MQTTAsync_responseOptions_initializer;
    const auto t0 = std::chrono::steady_clock::now();
    if (MQTTAsync_sendMessage(c, topic.c_str(), &m, &pr) != MQTTASYNC_SUCCESS) {
      ++lost;
      continue;
    }
    std::unique_lock<std::mutex> lk(st.mu);
    if (st.cv.wait_for(lk, std::chrono::seconds(5), [&] { return st.replies > before; })) {
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    } else {
      ++lost;
    }
  }
  MQTTAsync_disconnectOptions d = MQTTAsync_disconnectOptions_initializer;
  d.timeout = 500;
  (void)MQTTAsync_disconnect(c, &d);
  MQTTAsync_destroy(&c);
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(p * ms.size()))]; };
  printf("bench: %d requests (QoS %d, %d ms apart), %zu answered, %d lost; request->response ms: p50 %.2f p99 %.2f max %.2f\n",
         count, qos, gap_ms, ms.size(), lost, pct(0.50), pct(0.99), ms.empty() ? 0.0 : ms.back());
  return lost == 0 ? 0 : 1;
}
