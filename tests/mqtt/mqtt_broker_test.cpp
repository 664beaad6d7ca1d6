// The MQTT clients against real brokers of the test: the local pool and
// subscriptions, the cloud connection with its dispatch query, a request
// answered through the pipeline, and broker restarts.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "daemon/kivo_startup.h"
#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_cloud.h"
#include "mqtt/kivo_mqtt_local.h"
#include "mqtt/local_mqtt_event.h"
#include "daemon/kivo_startup.h"
#include "mqtt_fixture.h"
#include "protocol/handlers/kivo_handle_table.h"
#include "protocol/pipeline/kivo_pipeline.h"
#include "runtime/kivo_event_loop.h"
#include "runtime/kivo_queue.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_timer.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;
const std::string home = kHome;

std::mutex g_lock;
std::vector<std::string> g_seen_a, g_seen_b, g_targets;

void cb_a(const char* topic, const char* payload) {
  std::lock_guard<std::mutex> g(g_lock);
  g_seen_a.push_back(std::string(topic) + "=" + payload);
}
void cb_b(const char* topic, const char* payload) {
  std::lock_guard<std::mutex> g(g_lock);
  g_seen_b.push_back(std::string(topic) + "=" + payload);
}
size_t seen_a() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_seen_a.size();
}

int h_cmd(cJSON*, request_data_t* d, kivo_subdev_list_t* dev) {
  {
    std::lock_guard<std::mutex> g(g_lock);
    g_targets.push_back(dev ? dev->mac : "<null>");
  }
  const std::string text = "{\"t\":\"cmdRes\"}";
  memcpy(d->rsp_data, text.c_str(), text.size() + 1);
  d->rsp_size = text.size();
  d->rsp_key = AES_KEY_TYPE_RANDOM;
  return 0;
}
// The broker's command-line clients, run argv-style: they connect and
// subscribe at once, where a client of the MQTT library waits for the
// library's next poll round (up to a second) at each step.
std::string run_cli(std::vector<std::string> args) {
  int fds[2];
  if (pipe(fds) != 0) return "<pipe failed>";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t r; rc == 0 && (r = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(r));
  close(fds[0]);
  int status = 0;
  if (rc == 0) waitpid(pid, &status, 0);
  return rc == 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? out : "<" + args[0] + " failed>" + out;
}
// The first message on `topic` (a retained one arrives on subscribing).
std::string cli_sub_one(const std::string& port, const std::string& topic) {
  return run_cli({"mosquitto_sub", "-h", "127.0.0.1", "-p", port, "-t", topic, "-q", "2", "-C", "1", "-W", "5"});
}
int cli_pub_retained(const std::string& port, const std::string& topic, const std::string& payload) {
  return run_cli({"mosquitto_pub", "-h", "127.0.0.1", "-p", port, "-t", topic, "-m", payload, "-q", "2", "-r"}).empty()
             ? 0
             : -1;
}

const request_handle_t kHandles[] = {{"cmd", 2, h_cmd}, {nullptr, 0, nullptr}};

class MqttBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    mqtt_identity_setup();
    ASSERT_TRUE(local_.start());
    ASSERT_TRUE(cloud_.start());
    local_mqtt_set_broker_uri(local_.uri().c_str());
    local_mqtt_set_retry_interval(1, 2);
    {
      std::lock_guard<std::mutex> g(g_lock);
      g_seen_a.clear();
      g_seen_b.clear();
      g_targets.clear();
    }
  }
  void TearDown() override {
    local_mqtt_set_take_hook_for_test(nullptr);
    if (HasFailure()) {
      report_failure_logs({{"local broker", &local_}, {"cloud broker", &cloud_}});
    }
    kivo_mqtt_cloud_stop_for_test();
    local_mqtt_service_stop_for_test();
    kivo_request_task_stop_for_test();
    kivo_event_loop_shutdown();
    kivo_timer_shutdown();
    kivo_queue_reset_all();
    kivo_pipeline_set_handles(kivo_handles_built());
  }
  void start_cloud(DisServer& dis) {
    ASSERT_EQ(product_set_dis_server_info("127.0.0.1", static_cast<uint16_t>(dis.port())), 0);
    ASSERT_EQ(kivo_mqtt_cloud_start_for_test(), 0);
    ASSERT_TRUE(wait_until([] { return kivo_mqtt_connect_state() == 2; }, 15s));
  }
  TestBroker local_, cloud_;
};

TEST_F(MqttBroker, LocalPoolPublishesAndClearsRetained) {
  Peer peer(local_.uri(), "peer-local");
  ASSERT_TRUE(peer.subscribe("#", 2));
  ASSERT_EQ(local_mqtt_service(), 0);
  ASSERT_TRUE(wait_until([] { return local_mqtt_pool_connected() == 10; }, 10s));
  ASSERT_EQ(mqtt_event_publish("devinfo/x", "hello", 5, 1), 0);
  PeerMsg m;
  ASSERT_TRUE(peer.wait_for("devinfo/x", 5s, &m));
  EXPECT_EQ(m.payload, "hello");
  ASSERT_EQ(delete_mqtt_retain("devinfo/x"), 0);
  // The broker forwards the empty retained message once it dropped the kept
  // one; then a new subscriber sees no retained message any more.
  ASSERT_TRUE(wait_until(
      [&] {
        for (const auto& r : peer.messages())
          if (r.topic == "devinfo/x" && r.payload.empty()) return true;
        return false;
      },
      5s));
  Peer late(local_.uri(), "peer-late");
  ASSERT_TRUE(late.subscribe("devinfo/x", 2));
  EXPECT_FALSE(late.wait_for("devinfo/x", 500ms));
}

TEST_F(MqttBroker, LocalControlGoesBeforeStatus) {
  // Messages queued before the pool connects are all delivered once it does,
  // and every control message is taken before any status report. Ten
  // workers publish in parallel over ten connections, so the order in which
  // the peer receives them shows nothing about the order the lists were
  // served in: the test records the order in which the workers TAKE
  // messages (seen by the list under its lock) and asserts that.
  auto taken = std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  local_mqtt_set_take_hook_for_test([taken](const std::string& topic, bool) {
    std::lock_guard<std::mutex> g(taken->first);
    taken->second.push_back(topic);
  });
  for (int i = 0; i < 5; ++i) ASSERT_EQ(mqtt_event_publish("/jsonStatus/a", std::to_string(i).c_str(), 1, 0), 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(mqtt_event_publish("/host", std::to_string(i).c_str(), 1, 0), 0);
  EXPECT_EQ(local_mqtt_pub_status_count(), 5u);
  EXPECT_EQ(local_mqtt_pub_ctrl_count(), 5u);
  Peer peer(local_.uri(), "peer-order");
  ASSERT_TRUE(peer.subscribe("#", 2));
  ASSERT_EQ(local_mqtt_service(), 0);
  auto describe = [&] {
    std::string d = "peer received:";
    for (const auto& m : peer.messages()) d += " [" + m.topic + "]" + m.payload;
    std::lock_guard<std::mutex> g(taken->first);
    d += "\ntaken:";
    for (const auto& t : taken->second) d += " " + t;
    d += "\npool connected: " + std::to_string(local_mqtt_pool_connected()) +
         ", left in lists: " + std::to_string(local_mqtt_pub_ctrl_count()) + " control, " +
         std::to_string(local_mqtt_pub_status_count()) + " status";
    return d;
  };
  ASSERT_TRUE(wait_until([&] { return peer.messages().size() >= 10; }, 20s)) << describe();
  // A short quiet window: a message sent twice would show within it.
  EXPECT_FALSE(wait_until([&] { return peer.messages().size() > 10; }, 200ms)) << describe();
  std::vector<std::string> host, status;
  for (const auto& m : peer.messages()) (m.topic == "/host" ? host : status).push_back(m.topic + "=" + m.payload);
  std::sort(host.begin(), host.end());
  std::sort(status.begin(), status.end());
  EXPECT_EQ(host, (std::vector<std::string>{"/host=0", "/host=1", "/host=2", "/host=3", "/host=4"})) << describe();
  EXPECT_EQ(status, (std::vector<std::string>{"/jsonStatus/a=0", "/jsonStatus/a=1", "/jsonStatus/a=2",
                                              "/jsonStatus/a=3", "/jsonStatus/a=4"}))
      << describe();
  {
    std::lock_guard<std::mutex> g(taken->first);
    const std::vector<std::string> order = {"/host", "/host", "/host", "/host", "/host", "/jsonStatus/a",
                                            "/jsonStatus/a", "/jsonStatus/a", "/jsonStatus/a", "/jsonStatus/a"};
    EXPECT_EQ(taken->second, order);
  }
  EXPECT_EQ(local_mqtt_pub_ctrl_count() + local_mqtt_pub_status_count(), 0u);
}

TEST_F(MqttBroker, PublicationsOfOneTopicKeepTheirOrderAndTheLastRetainedWins) {
  // Ten workers over ten connections: messages of one topic must still reach
  // the broker in the order they were queued, or an older retained list
  // (a timer already deleted) is what a new subscriber gets.
  Peer peer(local_.uri(), "peer-one-topic");
  ASSERT_TRUE(peer.subscribe("TimerInfo/#", 2));
  ASSERT_EQ(local_mqtt_service(), 0);
  ASSERT_TRUE(wait_until([] { return local_mqtt_pool_connected() == 10; }, 10s));
  constexpr int kCount = 40;
  std::vector<std::string> sent;
  for (int i = 0; i < kCount; ++i) {
    // Alternating lengths: no worker pauses before a payload as long as its last.
    sent.push_back((i % 2 ? "{\"list\":[1,2]," : "{\"list\":[],") + std::string("\"n\":") + std::to_string(i) + "}");
    ASSERT_EQ(mqtt_event_publish("TimerInfo/h", sent.back().c_str(), sent.back().size(), 1), 0);
    // Another topic between them may go out in parallel.
    ASSERT_EQ(mqtt_event_publish("TimerBroadcast/h", std::to_string(i).c_str(), std::to_string(i).size(), 0), 0);
  }
  auto got = [&] {
    std::vector<std::string> out;
    for (const auto& m : peer.messages())
      if (m.topic == "TimerInfo/h") out.push_back(m.payload);
    return out;
  };
  ASSERT_TRUE(wait_until([&] { return got().size() >= kCount; }, 30s)) << got().size();
  EXPECT_EQ(got(), sent);
  EXPECT_EQ(cli_sub_one(std::to_string(local_.port()), "TimerInfo/h"), sent.back() + "\n");
}

TEST_F(MqttBroker, PerTopicAndFixedListSubscriptions) {
  ASSERT_EQ(local_mqtt_service(), 0);
  ASSERT_EQ(mqtt_local_event_subscribe("demo_1", "scene/#", cb_a), 0);
  ASSERT_EQ(mqtt_local_event_subscribe("demo_1", "scene/create/resp", cb_b), 0);
  ASSERT_EQ(mqtt_local_event_subscribe("demo_1", "scene/create/resp", cb_a), 0);
  EXPECT_TRUE(test_log().contains("resubscribe!!!, only insert client sub handle list"));
  const char* fixed[] = {"/host", "/key"};
  ASSERT_EQ(local_sub_topic_3("leds_server", fixed, 2, cb_b), 2);
  Peer peer(local_.uri(), "peer-pub");
  ASSERT_TRUE(peer.publish("scene/create/resp", "1", 2));
  ASSERT_TRUE(peer.publish("scene/create/resp/more", "2", 2));
  ASSERT_TRUE(peer.publish("/key", "3", 2));
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> g(g_lock);
    return g_seen_a.size() >= 3 && g_seen_b.size() >= 2;
  }, 5s));
  // A short quiet window: a callback run twice would show within it.
  EXPECT_FALSE(wait_until([] {
    std::lock_guard<std::mutex> g(g_lock);
    return g_seen_a.size() > 3 || g_seen_b.size() > 2;
  }, 200ms));
  std::lock_guard<std::mutex> g(g_lock);
  // "scene/#" sees both, the exact entry only its own topic (with two callbacks).
  std::sort(g_seen_a.begin(), g_seen_a.end());
  EXPECT_EQ(g_seen_a, (std::vector<std::string>{"scene/create/resp/more=2", "scene/create/resp=1", "scene/create/resp=1"}));
  std::sort(g_seen_b.begin(), g_seen_b.end());
  EXPECT_EQ(g_seen_b, (std::vector<std::string>{"/key=3", "scene/create/resp=1"}));
}

TEST_F(MqttBroker, CloudConnectsAndAnswersRequests) {
  ASSERT_EQ(local_mqtt_service(), 0);
  Peer bus(local_.uri(), "peer-bus");
  ASSERT_TRUE(bus.subscribe("#", 2));
  ASSERT_EQ(kivo_request_service_start(), 0);
  kivo_pipeline_set_handles(kHandles);
  DisServer dis(cloud_.port());
  start_cloud(dis);
  EXPECT_EQ(kivo_mqtt_subscribed(), 1);
  // The connection state and the broker name went out on the local bus.
  PeerMsg m;
  ASSERT_TRUE(bus.wait_for("mqtt/connect", 5s, &m));
  kivo_cjson_ptr env(cJSON_Parse(m.payload.c_str()));
  ASSERT_TRUE(env);
  EXPECT_STREQ(cJSON_GetObjectItem(env.get(), "cid")->valuestring, kHostMac);
  EXPECT_STREQ(cJSON_GetObjectItem(env.get(), "tcid")->valuestring, kHome);
  EXPECT_EQ(dec(kRandomKey, cJSON_GetObjectItem(env.get(), "pack")->valuestring),
            "{\"mac\":\"" + home + "\",\"sub\":\"\",\"mid\":\"70503\",\"plaintext\":{\"cols\":[\"connect\"],\"dat\":[1]}}");
  ASSERT_TRUE(bus.wait_for("/parameter", 5s));

  Peer cloud(cloud_.uri(), "peer-cloud");
  ASSERT_TRUE(cloud.subscribe("response/#", 1));
  const std::string req = "{\"t\":\"pack\",\"i\":0,\"cid\":\"app\",\"tcid\":\"\",\"pack\":\"" + enc(kHomeKey, "{\"t\":\"cmd\"}") + "\"}";
  ASSERT_TRUE(cloud.publish("request/" + home + "/" + kHostMac, req, 1));
  ASSERT_TRUE(cloud.wait_for("response/" + home + "/" + kHostMac, 5s, &m));
  {
    std::lock_guard<std::mutex> g(g_lock);
    ASSERT_EQ(g_targets.size(), 1u);
    EXPECT_EQ(g_targets[0], kHostMac);
  }
  // A request to the home host itself also goes on the local bus.
  ASSERT_TRUE(cloud.publish("request/" + home, req, 1));
  ASSERT_TRUE(cloud.wait_for("response/" + home, 5s));
  ASSERT_TRUE(bus.wait_for("/jsonRequest/" + home, 5s, &m));
  EXPECT_NE(m.payload.find("\"cid\":\"" + home + "\""), std::string::npos);
  // A payload of 1985 characters never reaches the pipeline.
  const size_t before = g_targets.size();
  ASSERT_TRUE(cloud.publish("request/" + home, std::string(1985, ' '), 1));
  EXPECT_TRUE(wait_until([] { return test_log().contains("payload is too long"); }, 5s));
  std::lock_guard<std::mutex> g(g_lock);
  EXPECT_EQ(g_targets.size(), before);
  EXPECT_EQ(g_targets.size(), 2u);
}

// The cloud broker's password named by the dispatch server and the keys of a
// request round trip are logged masked only.
TEST_F(MqttBroker, CloudConnectLogsNoPasswordOrKey) {
  ASSERT_EQ(kivo_request_service_start(), 0);
  kivo_pipeline_set_handles(kHandles);
  const std::string password = "Broker-Psw-9876";
  DisServer dis(cloud_.port());
  dis.set_raw_answer(dis_answer("127.0.0.1", std::to_string(cloud_.port()), "cloud-user-1", password));
  start_cloud(dis);
  Peer cloud(cloud_.uri(), "peer-cloud");
  ASSERT_TRUE(cloud.subscribe("response/#", 1));
  const std::string inner = R"({"t":"cmd","key":"CmdKey0123456789"})";
  const std::string req = "{\"t\":\"pack\",\"i\":0,\"cid\":\"app\",\"tcid\":\"\",\"pack\":\"" + enc(kHomeKey, inner) + "\"}";
  ASSERT_TRUE(cloud.publish("request/" + home + "/" + kHostMac, req, 1));
  ASSERT_TRUE(cloud.wait_for("response/" + home + "/" + kHostMac, 5s));
  const std::string log = test_log().text();
  EXPECT_NE(log.find("username: cloud-user-1, password: Br***"), std::string::npos) << log;
  EXPECT_NE(log.find(R"("key":"Cm***")"), std::string::npos) << log;
  for (const std::string& s : {password, std::string("CmdKey01"), std::string(kHomeKey), std::string(kRandomKey)})
    EXPECT_EQ(log.find(s), std::string::npos) << s << " is in the log";
}

// 3000 messages flood the cloud connection faster than the receive thread
// routes them (10 ms each): the receive list keeps a bounded number, so a
// request sent after the flood is answered within seconds.
TEST_F(MqttBroker, CloudRequestAfterAFloodIsAnsweredWithinSeconds) {
  ASSERT_EQ(local_mqtt_service(), 0);
  ASSERT_EQ(kivo_request_service_start(), 0);
  kivo_pipeline_set_handles(kHandles);
  DisServer dis(cloud_.port());
  start_cloud(dis);
  Peer cloud(cloud_.uri(), "peer-cloud");
  ASSERT_TRUE(cloud.subscribe("response/#", 1));

  // The flood: requests without a "pack", dropped by the router after its pause.
  std::string lines;
  for (int i = 0; i < 3000; ++i) lines += "{\"t\":\"flood\",\"n\":" + std::to_string(i) + "}\n";
  const std::string cmd = "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(cloud_.port()) +
                          " -q 1 -i flood -t request/" + home + "/0000aaaa00000001 -l";
  FILE* pub = popen(cmd.c_str(), "w");
  ASSERT_NE(pub, nullptr);
  fwrite(lines.data(), 1, lines.size(), pub);
  ASSERT_EQ(pclose(pub), 0);
  ASSERT_TRUE(wait_until([] { return kivo_mqtt_rx_count() > 0 || kivo_mqtt_dropped_count() > 0; }));

  const auto t0 = std::chrono::steady_clock::now();
  const std::string req =
      "{\"t\":\"pack\",\"i\":0,\"cid\":\"app\",\"tcid\":\"\",\"pack\":\"" + enc(kHomeKey, "{\"t\":\"cmd\"}") + "\"}";
  ASSERT_TRUE(cloud.publish("request/" + home + "/" + kHostMac, req, 1));
  ASSERT_TRUE(cloud.wait_for("response/" + home + "/" + kHostMac, 60s));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_LT(waited.count(), 5000) << "the request waited " << waited.count() << " ms behind the flood";
  EXPECT_GT(kivo_mqtt_dropped_count(), 0u);
  EXPECT_TRUE(test_log().contains("[cloud receive] receive list full"));
}

// Both brokers die and come back 20 times: the host reconnects,
// resubscribes and delivers what was queued meanwhile, without growing its
// threads or descriptors.
TEST_F(MqttBroker, BrokerRestartsReconnectWithoutLeaks) {
  // No growing back-off between the library's reconnection attempts: each
  // cycle restarts the brokers once (about 4 s). Threads and descriptors are
  // counted after the second cycle; six more cycles make a leak of one per
  // reconnection exceed the slack allowed at the end.
  local_mqtt_set_retry_interval(1, 1);
  ASSERT_EQ(local_mqtt_service(), 0);
  DisServer dis(cloud_.port());
  start_cloud(dis);
  ASSERT_EQ(mqtt_local_event_subscribe("demo_1", "scene/#", cb_a), 0);
  ASSERT_TRUE(wait_until([] { return local_mqtt_pool_connected() == 10; }, 10s));
  const std::string lport = std::to_string(local_.port()), cport = std::to_string(cloud_.port());
  int threads0 = 0, fds0 = 0;
  for (int cycle = 0; cycle < 8; ++cycle) {
    SCOPED_TRACE(cycle);
    local_.stop();
    cloud_.stop();
    ASSERT_TRUE(wait_until([] { return local_mqtt_pool_connected() == 0 && kivo_mqtt_connect_state() == 0; }, 10s));
    const std::string n = std::to_string(cycle);
    // Retained, so the peers below see them whenever they subscribe.
    ASSERT_EQ(mqtt_event_publish("/host", n.c_str(), n.size(), 1), 0);
    ASSERT_EQ(mqtt_publish_api(("response/" + home).c_str(), 1, 1, n.c_str(), n.size()), 0);
    ASSERT_TRUE(local_.start());
    ASSERT_TRUE(cloud_.start());
    ASSERT_TRUE(wait_until([] { return kivo_mqtt_connect_state() == 2 && local_mqtt_pool_connected() == 10; }, 15s));
    ASSERT_TRUE(wait_until([] { return kivo_mqtt_ctrl_count() == 0 && local_mqtt_pub_ctrl_count() == 0; }, 5s));
    // What was queued while the brokers were down is delivered.
    EXPECT_EQ(cli_sub_one(lport, "/host"), n + "\n");
    EXPECT_EQ(cli_sub_one(cport, "response/" + home), n + "\n");
    const size_t a = seen_a();
    // Retained: the per-topic client reconnects on the library's own retry
    // timer, possibly after this publication; it must get it once it has
    // subscribed again.
    ASSERT_EQ(cli_pub_retained(lport, "scene/x", n), 0);
    ASSERT_TRUE(wait_until([&] { return seen_a() > a; }, 10s)) << "per-topic subscription lost";
    if (cycle == 1) {
      threads0 = count_threads();
      fds0 = count_fds();
    }
  }
  // Threads and descriptors of the last reconnection may take a moment to end.
  wait_until([&] { return count_threads() <= threads0 + 2 && count_fds() <= fds0 + 4; }, 5s);
  EXPECT_LE(count_threads(), threads0 + 2);
  EXPECT_LE(count_fds(), fds0 + 4);
}

}  // namespace
