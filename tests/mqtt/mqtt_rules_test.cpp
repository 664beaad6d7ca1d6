// Queueing, receiving, dispatch-answer and relay rules of the MQTT clients,
// without a broker.
#include <gtest/gtest.h>

#include <thread>

#include "model/registry/kivo_devlist.h"
#include "model/identity/kivo_info.h"
#include "mqtt/kivo_mqtt_cloud.h"
#include "mqtt/kivo_mqtt_cloud_state.h"
#include "mqtt/kivo_mqtt_lists.h"
#include "mqtt/kivo_mqtt_local.h"
#include "mqtt/local_mqtt_event.h"
#include "mqtt_fixture.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_raii.h"
#include "support/fake_clock.h"
#include "support/test_devices.h"
#include "support/test_env.h"

namespace {

class MqttRules : public ::testing::Test {
 protected:
  void SetUp() override {
    mqtt_identity_setup();
    kivo_mqtt_cloud_stop_for_test();
    local_mqtt_service_stop_for_test();
  }
  void TearDown() override {
    kivo_mqtt_cloud_stop_for_test();
    product_host_list_reset();
  }
};

const std::string home = kHome;

int count_lines(const std::string& needle) {
  int n = 0;
  for (const auto& l : test_log().lines()) n += l.find(needle) != std::string::npos ? 1 : 0;
  return n;
}

TEST_F(MqttRules, StatusQueueKeepsOnePerTopicAndOwnStatusIsControl) {
  const std::string dev = "jsonStatus/" + home + "/0000aaaa00000001";
  ASSERT_EQ(mqtt_publish_api(dev.c_str(), 2, 1, "first", 5), 0);
  ASSERT_EQ(mqtt_publish_api(("jsonStatus/" + home + "/0000aaaa00000002").c_str(), 2, 1, "other", 5), 0);
  ASSERT_EQ(mqtt_publish_api(dev.c_str(), 2, 1, "second", 6), 0);
  ASSERT_EQ(mqtt_publish_api(("jsonStatus/" + home).c_str(), 2, 1, "own", 3), 0);
  ASSERT_EQ(mqtt_publish_api(("response/" + home).c_str(), 7, 3, "ans", 3), 0);
  EXPECT_EQ(kivo_mqtt_queue_dump(false), "jsonStatus/" + home + "/0000aaaa00000002=other\n" + dev + "=second\n");
  EXPECT_EQ(kivo_mqtt_queue_dump(true), "jsonStatus/" + home + "=own\nresponse/" + home + "=ans\n");
  // Refusals.
  EXPECT_EQ(mqtt_publish_api(nullptr, 0, 0, "x", 1), -1);
  EXPECT_EQ(mqtt_publish_api("t", 0, 0, nullptr, 1), -1);
  EXPECT_EQ(mqtt_publish_api("t", 0, 0, "x", 0), -1);
  EXPECT_EQ(mqtt_publish_api(std::string(65, 't').c_str(), 0, 0, "x", 1), -1);
  EXPECT_EQ(kivo_mqtt_ctrl_count(), 2u);
}

TEST_F(MqttRules, PubQueueServesControlFirstAndBoundsStatus) {
  kivo_mqtt_pub_queue q("test", KIVO_MQTT_UNBOUNDED, {3, SIZE_MAX});
  for (int i = 0; i < 5; ++i) (void)q.push_status({"s" + std::to_string(i), "p", 0, 0}, false);
  EXPECT_EQ(q.status_count(), 3u) << "newest dropped at the cap";
  q.push_ctrl({"c", "p", 0, 0});
  kivo_mqtt_pub_msg_t m;
  bool ctrl = false;
  ASSERT_TRUE(q.pop(&m, &ctrl, 0));
  EXPECT_TRUE(ctrl);
  EXPECT_EQ(m.topic, "c");
  ASSERT_TRUE(q.pop(&m, &ctrl, 0));
  EXPECT_FALSE(ctrl);
  EXPECT_EQ(m.topic, "s0");
  // A waiting taker is woken by the arrival, not by its time-out: the fake
  // clock never reaches the time-out, and the message comes once it waits.
  kivo_clock_use_fake(1700000000);
  kivo_mqtt_pub_queue w;
  const auto t0 = std::chrono::steady_clock::now();
  std::thread producer([&] {
    EXPECT_TRUE(clock_waiters(1));
    w.push_ctrl({"late", "p", 0, 0});
  });
  ASSERT_TRUE(w.pop(&m, &ctrl, 10000));
  producer.join();
  EXPECT_EQ(m.topic, "late");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

// A full list makes room by its rules, counts and reports every drop, and
// refuses a message larger than the whole bound.
TEST_F(MqttRules, FullListsDropByTheirRules) {
  auto topics = [](const std::vector<kivo_mqtt_pub_msg_t>& v) {
    std::string out;
    for (const auto& m : v) out += m.topic + (m.payload.empty() ? "" : "=" + m.payload) + " ";
    return out;
  };
  // Control: the oldest goes first; the bound counts messages and bytes.
  kivo_mqtt_pub_queue q("test", {3, 36}, {4, 1000});
  for (int i = 0; i < 5; ++i) EXPECT_EQ(q.push_ctrl({"c" + std::to_string(i), "", 0, 0}), i < 3 ? 0u : 1u);
  EXPECT_EQ(topics(q.ctrl_snapshot()), "c2 c3 c4 ");
  EXPECT_EQ(q.push_ctrl({"big", std::string(30, 'x'), 0, 0}), 2u) << "three messages, then 33 + 2 + 2 bytes over 36";
  EXPECT_EQ(topics(q.ctrl_snapshot()), "c4 big=" + std::string(30, 'x') + " ");
  EXPECT_EQ(q.push_ctrl({"huge", std::string(50, 'x'), 0, 0}), 1u);
  EXPECT_EQ(q.ctrl_count(), 2u) << "a message larger than the bound is refused, the list kept";
  EXPECT_TRUE(test_log().contains("[test] control list full, dropped the oldest message, topic c0"));

  // Status: a report made stale by a newer one of its topic goes first ...
  for (const char* t : {"a", "b", "a", "c"}) EXPECT_EQ(q.push_status({t, "", 0, 0}, false), 0u);
  EXPECT_EQ(q.push_status({"d", "", 0, 0}, false), 1u);
  EXPECT_EQ(topics(q.status_snapshot()), "b a c d ");
  EXPECT_EQ(q.push_status({"b", "2", 0, 0}, false), 1u) << "the new report's own topic makes the old one stale";
  EXPECT_EQ(topics(q.status_snapshot()), "a c d b=2 ");
  // ... and with none stale, the newest queued report is skipped.
  EXPECT_EQ(q.push_status({"e", "", 0, 0}, false), 1u);
  EXPECT_EQ(topics(q.status_snapshot()), "a c d e ");
  EXPECT_EQ(q.dropped(), 8u);
  const size_t held = q.bytes();
  EXPECT_EQ(held, 2u + 33u + 4u);

  // Receive list: the oldest goes first (for a head push, the one served last).
  kivo_mqtt_rx_queue rx("rx", {3, 100});
  for (int i = 0; i < 4; ++i) (void)rx.push_tail({"r" + std::to_string(i), "p", ""});
  EXPECT_EQ(rx.push_head({"first", "p", ""}), 1u);
  std::string order;
  kivo_mqtt_rx_msg_t m;
  while (rx.pop(&m, 0)) order += m.topic + " ";
  EXPECT_EQ(order, "first r1 r2 ");
  EXPECT_EQ(rx.dropped(), 2u);
  EXPECT_EQ(rx.bytes(), 0u);
}

// Messages for the local broker pile up while it is down: the publish lists
// stay within their bounds (the service need not run to queue).
TEST_F(MqttRules, LocalPublishListsAreBoundedWhileTheBrokerIsDown) {
  const std::string payload(1000, 'p');
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(mqtt_event_publish(("devinfo/" + std::to_string(i)).c_str(), payload.c_str(), payload.size(), 0), 0);
    ASSERT_EQ(mqtt_event_publish(("/jsonStatus/" + std::to_string(i % 700)).c_str(), payload.c_str(),
                                 payload.size(), 0), 0);
  }
  EXPECT_LE(local_mqtt_pub_ctrl_count(), 512u);
  EXPECT_LE(local_mqtt_pub_status_count(), 512u);
  EXPECT_LE(local_mqtt_pub_bytes(), 2u * 1024 * 1024);
  EXPECT_GE(local_mqtt_pub_dropped(), 2u * 3000 - 2 * 512);
  EXPECT_TRUE(test_log().contains("[local publish] control list full"));
  EXPECT_TRUE(test_log().contains("[local publish] status"));
}

// A flood on the cloud receive list: it keeps at most 256 messages, so what
// comes after the flood is routed within seconds, and the newest is kept.
TEST_F(MqttRules, CloudReceiveListIsBounded) {
  const std::string topic = "request/" + home + "/0000aaaa00000001";
  const uint64_t dropped0 = kivo_mqtt_dropped_count();
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(kivo_mqtt_rx_inject(topic.c_str(), "{\"t\":\"x\"}", 9), 0);
  ASSERT_EQ(kivo_mqtt_rx_inject(topic.c_str(), "{\"t\":\"last\"}", 12), 0);
  EXPECT_LE(kivo_mqtt_rx_count(), 256u);
  EXPECT_EQ(kivo_mqtt_dropped_count() - dropped0, 5001u - kivo_mqtt_rx_count());
  EXPECT_TRUE(test_log().contains("[cloud receive] receive list full, dropped the oldest message"));
}

TEST_F(MqttRules, ReceivedPayloadLimit) {
  const std::string topic = "request/" + home;
  EXPECT_EQ(kivo_mqtt_rx_inject(topic.c_str(), std::string(1984, 'a').c_str(), 1984), 0);
  EXPECT_EQ(kivo_mqtt_rx_inject(topic.c_str(), std::string(1985, 'a').c_str(), 1985), -1);
  EXPECT_TRUE(test_log().contains("payload is too long"));
  EXPECT_EQ(kivo_mqtt_rx_inject(topic.c_str(), "", 0), -1);
  static_assert(sizeof(mqtt_sub_msg_t::payload) == 1985);
}

TEST_F(MqttRules, TopicMatching) {
  struct Case {
    const char* entry;
    const char* topic;
    bool match;
  } cases[] = {
      {"scene/create/resp", "scene/create/resp", true},
      {"scene/create/resp", "scene/create/resp/x", false},
      {"scene/create/resp", "scene/create", false},
      {"/jsonStatus/#", "/jsonStatus/abc/def", true},
      {"/jsonStatus/#", "/jsonStatus/", true},
      {"/jsonStatus/#", "/jsonStatusX", false},
      {"#", "anything", true},
  };
  for (const auto& c : cases) EXPECT_EQ(kivo_mqtt_topic_match(c.entry, c.topic), c.match) << c.entry << " " << c.topic;
}

TEST_F(MqttRules, DispatchAnswerIsCheckedAndBounded) {
  struct Case {
    const char* what;
    std::string answer;
    int rc;
  } cases[] = {
      {"good", dis_answer("broker.example", "65535", "user", "psw"), 0},
      {"port as number", "{\"pack\":\"" + enc(kDefaultKey, "{\"mqttInfo\":{\"host\":\"h\",\"port\":1884,\"username\":\"u\",\"password\":\"p\"}}") + "\"}", 0},
      {"host too long", dis_answer(std::string(30, 'h'), "1884", "u", "p"), -1},
      {"user too long", dis_answer("h", "1884", std::string(30, 'u'), "p"), -1},
      {"password too long", dis_answer("h", "1884", "u", std::string(30, 'p')), -1},
      {"longest fields", dis_answer(std::string(29, 'h'), "1884", std::string(29, 'u'), std::string(29, 'p')), 0},
      {"port out of range", dis_answer("h", "65536", "u", "p"), -1},
      {"port not decimal", dis_answer("h", "18a4", "u", "p"), -1},
      {"port too long", dis_answer("h", "001884", "u", "p"), -1},
      {"host a number", "{\"pack\":\"" + enc(kDefaultKey, "{\"mqttInfo\":{\"host\":5,\"port\":\"1\",\"username\":\"u\",\"password\":\"p\"}}") + "\"}", -1},
      {"wrong key", "{\"pack\":\"" + enc(kHomeKey, "{\"mqttInfo\":{}}") + "\"}", -1},
      {"not json", "garbage", -1},
      {"pack not a string", "{\"pack\":1}", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MQTT_Info_t info{};
    std::string host, nlu;
    int nlu_port = 0;
    EXPECT_EQ(kivo_mqtt_dis_parse(c.answer.c_str(), kDefaultKey, &info, &host, &nlu, &nlu_port), c.rc);
    if (c.rc == 0) {
      EXPECT_LT(strlen(info.port), sizeof info.port);
      EXPECT_FALSE(host.empty());
    }
  }
  MQTT_Info_t info{};
  std::string host, nlu;
  int nlu_port = 0;
  ASSERT_EQ(kivo_mqtt_dis_parse(dis_answer("broker.example", "65535", "user", "psw").c_str(), kDefaultKey, &info,
                                &host, &nlu, &nlu_port),
            0);
  EXPECT_STREQ(info.port, "65535");
  EXPECT_EQ(host, "broker.example");
  EXPECT_EQ(nlu, "127.0.0.1");
  EXPECT_EQ(nlu_port, 9999);
}

// Failed dispatch attempts wait 3 x n s, and 60 s from the 20th on.
TEST_F(MqttRules, DispatchRetriesWaitOnTheClock) {
  DisServer dis(1);
  dis.set_raw_answer("garbage");
  ASSERT_EQ(product_set_dis_server_info("127.0.0.1", static_cast<uint16_t>(dis.port())), 0);
  kivo_clock_use_fake(1700000000);
  std::atomic<int> rc{99};
  std::thread t([&] { rc = get_paras_from_dis(); });
  auto wait_queries = [&](int n) {
    return wait_until([&] { return dis.queries() >= n; }, std::chrono::seconds(5));
  };
  ASSERT_TRUE(wait_queries(1));
  for (int n = 1; n <= 21; ++n) {
    const int64_t wait = n >= 20 ? 60000 : 3000LL * n;
    EXPECT_EQ(kivo_mqtt_dis_retry_wait_ms(n), wait);
    ASSERT_TRUE(clock_waiters(1)) << "attempt " << n << " is not followed by a wait";
    kivo_clock_advance_ms(wait - 100);
    // Still waiting, or (wrongly) woken, queried and waiting again.
    ASSERT_TRUE(clock_waiters(1));
    EXPECT_EQ(dis.queries(), n) << "attempt " << n + 1 << " came before its wait";
    kivo_clock_advance_ms(100);
    ASSERT_TRUE(wait_queries(n + 1)) << "attempt " << n + 1;
  }
  EXPECT_NE(dis.last_request().find("{\"t\":\"dis\",\"mac\":\"" + home + "\",\"needMqtt\":1,\"nlu\":1}\n"),
            std::string::npos);
  dis.set_raw_answer(dis_answer("127.0.0.1", "1884", "u", "p"));
  ASSERT_TRUE(clock_waiters(1));
  kivo_clock_advance_ms(60000);
  t.join();
  EXPECT_EQ(rc.load(), 0);
  EXPECT_STREQ(kivo_mqtt_info().host, "tcp://127.0.0.1:1884");
  kivo_clock_use_real();
}

// A broker address that refuses every connection: after a bounded number of
// failed connects, 1 s apart, the host asks the dispatch server again. (Real
// clock: the refusals come from the MQTT library's own thread, and the
// 30-second wait for each must not run out meanwhile.)
TEST_F(MqttRules, BrokerThatNeverAcceptsSendsTheHostBackToTheDispatchServer) {
  DisServer dis(1);  // names 127.0.0.1:1, where nothing listens
  ASSERT_EQ(product_set_dis_server_info("127.0.0.1", static_cast<uint16_t>(dis.port())), 0);
  ASSERT_EQ(kivo_mqtt_cloud_start_for_test(), 0);
  const char* failed = "[Connect]:connect failed";
  ASSERT_TRUE(wait_until([&] { return dis.queries() >= 2; }, std::chrono::seconds(60)))
      << count_lines(failed) << " failed connects";
  EXPECT_EQ(count_lines(failed), KIVO_MQTT_CONNECT_FAILURES_BEFORE_DISPATCH);
  EXPECT_TRUE(test_log().contains("connections to tcp://127.0.0.1:1 failed, asking the dispatch server again"));
}

TEST_F(MqttRules, LocalPublishRules) {
  EXPECT_EQ(mqtt_event_publish("", "x", 1, 0), -1);
  EXPECT_EQ(mqtt_event_publish(nullptr, "x", 1, 0), -1);
  EXPECT_EQ(mqtt_event_publish("t", nullptr, 1, 0), -1);
  EXPECT_TRUE(test_log().contains("topic is null or topic len is too small"));
  const size_t ctrl0 = local_mqtt_pub_ctrl_count(), status0 = local_mqtt_pub_status_count();
  EXPECT_EQ(mqtt_event_publish("/jsonStatus/a/b", "s", 1, 0), 0);
  EXPECT_EQ(delete_mqtt_retain("devinfo/x"), 0);
  EXPECT_EQ(local_mqtt_pub_status_count(), status0 + 1);
  EXPECT_EQ(local_mqtt_pub_ctrl_count(), ctrl0 + 1);
}

TEST_F(MqttRules, ParameterFileReads) {
  char buf[17] = {0};
  ASSERT_EQ(get_data_from_config("randomkey", buf, sizeof buf, 0), 0);
  EXPECT_STREQ(buf, kRandomKey);
  char small[8] = {0};
  EXPECT_EQ(get_data_from_config("randomkey", small, sizeof small, 0), -1) << "too long for the field";
  EXPECT_EQ(get_data_from_config("no-such-key", buf, sizeof buf, 0), -1);
  EXPECT_TRUE(test_log().contains("no-such-key key is not exist in"));
  int n = 0;
  EXPECT_EQ(get_data_from_config("randomkey", &n, sizeof n, 1), -1) << "a string is not a number";
}

// A file written by a restore or another writer may be larger than the
// daemon's own saves: it is read whole, and a damaged one is never quoted
// (it holds the broker password and the keys).
TEST_F(MqttRules, ParameterFileIsReadWholeWhateverItsSize) {
  const std::string psw = "Broker-Psw-0042";
  kivo_cjson_ptr doc(cJSON_CreateObject());
  cJSON_AddStringToObject(doc.get(), "t", "params");
  for (int i = 0; i < 40; ++i)
    cJSON_AddStringToObject(doc.get(), ("note" + std::to_string(i)).c_str(), std::string(40, 'n').c_str());
  cJSON_AddStringToObject(doc.get(), "randomkey", kRandomKey);
  cJSON_AddStringToObject(doc.get(), "mqttUser", "board-user");
  cJSON_AddStringToObject(doc.get(), "mqttPsw", psw.c_str());
  kivo_cjson_text text(cJSON_Print(doc.get()));
  const std::string body = text.get();
  ASSERT_GT(body.size(), 2269u);
  write_file(kivo_path(KIVO_PATH_PARAM_FILE), body);
  char key[17] = {0};
  char user[21] = {0};
  char pass[65] = {0};
  EXPECT_EQ(get_data_from_config("randomkey", key, sizeof key, 0), 0);
  EXPECT_STREQ(key, kRandomKey);
  EXPECT_EQ(get_data_from_config("mqttUser", user, sizeof user, 0), 0);
  EXPECT_STREQ(user, "board-user");
  EXPECT_EQ(get_data_from_config("mqttPsw", pass, sizeof pass, 0), 0);
  EXPECT_EQ(pass, psw);

  write_file(kivo_path(KIVO_PATH_PARAM_FILE), body.substr(0, body.size() - 40));
  test_log().clear();
  EXPECT_EQ(get_data_from_config("mqttPsw", pass, sizeof pass, 0), -1);
  EXPECT_FALSE(test_log().contains(psw)) << test_log().text();
  EXPECT_FALSE(test_log().contains(kRandomKey));
}

TEST_F(MqttRules, PackStrOpensEnvelopes) {
  const std::string payload = "{\"mac\":\"m\",\"sub\":\"\",\"mid\":\"1\",\"plaintext\":{\"cols\":[\"a\"],\"dat\":[1]}}";
  const std::string env = "{\"cid\":\"c\",\"tcid\":\"\",\"uid\":0,\"t\":\"pack\",\"i\":0,\"pack\":\"" +
                          enc(kHomeKey, payload) + "\"}";
  kivo_cjson_ptr whole(local_mqtt_get_pack_str(env.c_str(), kHomeKey, 0));
  ASSERT_TRUE(whole);
  EXPECT_TRUE(cJSON_GetObjectItem(whole.get(), "plaintext"));
  kivo_cjson_ptr plain(local_mqtt_get_pack_str(env.c_str(), kHomeKey, 1));
  ASSERT_TRUE(plain);
  kivo_cjson_text t(cJSON_PrintUnformatted(plain.get()));
  EXPECT_STREQ(t.get(), "{\"cols\":[\"a\"],\"dat\":[1]}");
  EXPECT_EQ(local_mqtt_get_pack_str(env.c_str(), kDefaultKey, 0), nullptr);
  EXPECT_EQ(local_mqtt_get_pack_str(env.c_str(), nullptr, 0), nullptr);
  EXPECT_EQ(local_mqtt_get_pack_str("{\"pack\":3}", kHomeKey, 0), nullptr);
}

TEST_F(MqttRules, StatusRelayRewritesUnderTheHomeKey) {
  const char* dev = "0000aaaa00000001";
  kivo_subdev_list_t r = test_subdev_record(dev, DEV_TYPE_CAN);
  test_set_text(r.key, "DevKey0123456789");
  ASSERT_NE(test_subdev_add(r), nullptr);
  const std::string body = "{\"t\":\"dat\",\"mid\":\"70001\",\"opt\":[\"Pow\"],\"p\":[1]}";
  const std::string env = std::string("{\"cid\":\"") + dev + "\",\"tcid\":\"\",\"uid\":0,\"t\":\"pack\",\"i\":0,\"pack\":\"" +
                          enc("DevKey0123456789", body) + "\"}";
  mqtt_event_callback((std::string("/jsonStatus/") + home + "/" + dev).c_str(), env.c_str());
  const std::string dump = kivo_mqtt_queue_dump(false);
  const std::string prefix = "jsonStatus/" + home + "/" + dev + "=";
  ASSERT_EQ(dump.rfind(prefix, 0), 0u) << dump;
  kivo_cjson_ptr out(cJSON_Parse(dump.substr(prefix.size()).c_str()));
  ASSERT_TRUE(out);
  EXPECT_STREQ(cJSON_GetObjectItem(out.get(), "cid")->valuestring, kHome);
  EXPECT_EQ(cJSON_GetObjectItem(out.get(), "i")->valueint, 0);
  EXPECT_EQ(dec(kHomeKey, cJSON_GetObjectItem(out.get(), "pack")->valuestring), "{\"t\":\"dat\",\"cols\":[\"Pow\"],\"dat\":[1]}");
  // Unknown devices and UDP devices are dropped; a host status goes to control.
  mqtt_event_callback((std::string("/jsonStatus/") + home + "/ffff00000000ffff").c_str(), env.c_str());
  EXPECT_TRUE(test_log().contains("ffff00000000ffff dev is not exist or dev_type is udp"));
  const std::string host_env = std::string("{\"cid\":\"") + kHome + "\",\"i\":0,\"pack\":\"" + enc(kHomeKey, body) + "\"}";
  mqtt_event_callback((std::string("/jsonStatus/") + home).c_str(), host_env.c_str());
  EXPECT_NE(kivo_mqtt_queue_dump(true).find("jsonStatus/" + home + "="), std::string::npos);
  mqtt_event_callback("/jsonStatus/x", "{\"cid\":1}");
  EXPECT_TRUE(test_log().contains("jcid is NULL"));
}

TEST_F(MqttRules, RoutingTable) {
  // "request" wins over "time"; requests need a pack; unknown topics are logged.
  mqtt_submessage_route(("request/" + home + "/time").c_str(), "{\"t\":\"x\"}");
  EXPECT_TRUE(test_log().contains("pack is null"));
  mqtt_submessage_route("other", "{}");
  EXPECT_TRUE(test_log().contains("no subscript topic is other"));
  mqtt_submessage_route(("request/" + home + "/bad$mac").c_str(), "{\"pack\":\"x\"}");
  EXPECT_TRUE(test_log().contains("is not a MAC"));
  mqtt_submessage_route("time", "{\"time\":5}");
  EXPECT_TRUE(test_log().contains("time message without a time text"));
}

}  // namespace

// The receive thread spaces routed messages 10 ms apart, counted from the
// previous one: a message after a quiet gap is routed at once, a burst is
// still spread out. Messages on an unknown topic are routed to the log line
// that names them.
TEST_F(MqttRules, ReceiveThreadPacesBetweenMessagesNotAfterEach) {
  kivo_clock_use_fake(1700000000);
  auto routed = [](const std::string& topic) { return count_lines("no subscript topic is " + topic); };
  ASSERT_EQ(kivo_mqtt_cloud_thread(mqtt_submessage_rx_handler, nullptr, "mqtt_rx_handler"), 0);
  ASSERT_TRUE(clock_waiters(1)) << "the thread waits on its list";
  // Isolated: routed without the clock moving.
  ASSERT_EQ(kivo_mqtt_rx_inject("quiet/a", "{}", 2), 0);
  EXPECT_TRUE(wait_until([&] { return routed("quiet/a") == 1; }));
  // A burst of three, 5 ms after "a": the first waits the 5 ms left of a's
  // interval, the others 10 ms each.
  ASSERT_TRUE(clock_waiters(1));
  kivo_clock_advance_ms(5);
  for (const char* t : {"burst/1", "burst/2", "burst/3"}) ASSERT_EQ(kivo_mqtt_rx_inject(t, "{}", 2), 0);
  const struct {
    const char* topic;
    int64_t wait_ms;
  } steps[] = {{"burst/1", 5}, {"burst/2", 10}, {"burst/3", 10}};
  for (const auto& step : steps) {
    ASSERT_TRUE(clock_waiters(1));
    kivo_clock_advance_ms(step.wait_ms - 1);
    EXPECT_EQ(routed(step.topic), 0) << step.topic << " still waits its turn";
    kivo_clock_advance_ms(1);
    EXPECT_TRUE(wait_until([&] { return routed(step.topic) == 1; })) << step.topic;
  }
  // After a quiet gap of the interval, again at once.
  ASSERT_TRUE(clock_waiters(1));
  kivo_clock_advance_ms(10);
  ASSERT_EQ(kivo_mqtt_rx_inject("quiet/b", "{}", 2), 0);
  EXPECT_TRUE(wait_until([&] { return routed("quiet/b") == 1; }));
  kivo_mqtt_cloud_stop_for_test();
  kivo_clock_use_real();
}
