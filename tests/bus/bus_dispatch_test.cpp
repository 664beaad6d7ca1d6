// The main bus subscription: topic dispatch by prefix, the opening of
// package envelopes with the key of each sender, the receive thread, the
// pairing time-out, and the whole path from a real local broker.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bus/client/kivo_event_msg.h"
#include "bus/handlers/kivo_uds_handle.h"
#include "bus/kivo_bus_state.h"
#include "bus_fixture.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "mqtt/kivo_mqtt_crypt.h"
#include "mqtt/local_mqtt_event.h"
#include "mqtt_fixture.h"
#include "runtime/kivo_event_loop.h"
#include "runtime/kivo_queue.h"
#include "runtime/kivo_raii.h"
#include "runtime/kivo_timer.h"
#include "support/bus_capture.h"
#include "support/test_env.h"

namespace {

using namespace std::chrono_literals;

// A registered sub-device's 12-hex-digit id and its key. BusOpen and the broker test add it to the
// registry so that envelopes from it open with kDevKey.
const std::string kDev = "a1b2c3d4e5f6";
constexpr const char* kDevKey = "DevKey0123456789";

// An envelope of `payload` under selector `i` sealed with `key`.
std::string envelope(const std::string& cid, const std::string& tcid, int i, const std::string& key,
                     const std::string& payload) {
  // Seals the payload into `pack` with `key`; a failed seal is reported through EXPECT and the
  // envelope is still returned.
  std::string pack;
  EXPECT_TRUE(kivo_mqtt_encrypt(key, payload, &pack));
  return R"({"cid":")" + cid + R"(","tcid":")" + tcid + R"(","uid":0,"t":"pack","i":)" + std::to_string(i) +
         R"(,"pack":")" + pack + "\"}";
}

// event_handle_match gives the first matching row or null. "none" lets EXPECT_STREQ compare a
// missing row.
const char* handler_of(const char* topic) {
  const event_handle_map_s* row = event_handle_match(topic);
  return row ? row->name : "none";
}

// Matching is by plain prefix, not whole levels: "/noticeboard" and "/notice/1" both reach the
// notice row. "scene/sex" matches nothing, so sharing "scene/" is not enough.
TEST(BusDispatch, TopicsReachTheirRowByPrefix) {
  const struct {
    const char* topic;
    const char* handler;
  } rows[] = {
      {"/online", "evnt_handler_cb_envType4"},
      {"/key", "evnt_handler_cb_envType1"},
      {"/check", "evnt_handler_cb_envType1"},
      {"/jsonStatus/h/d", "evnt_handler_cb_jsonStatus"},
      {"/fakeStatus/h/d", "evnt_handler_cb_jsonStatus"},
      {"Timer/setx", "evnt_handler_cb_frames"},
      {"/noticeboard", "evnt_handler_cb_notive"},
      {"/notice/1", "evnt_handler_cb_notive"},
      {"/hb/h/d", "evnt_handler_cb_hb"},
      {"TimerInfo/h", "evnt_handler_cb_timeInfo"},
      {"opGateway/info", "evnt_handler_cb_envType7"},
      {"opGateway/tokens", "evnt_handler_cb_envType1"},
      {"devInfoHttp/h/d", "evnt_handler_cb_envType7"},
      {"delDevInfoHttp/h/d", "evnt_handler_cb_envType7"},
      {"roomInfoHttp/h", "evnt_handler_cb_envType0"},
      {"scene/set", "evnt_handler_cb_sceneSet"},
      {"scene/set/1", "evnt_handler_cb_sceneSet"},
      {"scene/bind/resp", "evnt_handler_cb_BindRsp"},
      {"scene/unbind/resp", "evnt_handler_cb_BindRsp"},
      {"/jsonResponse/d", "evnt_handler_cb_jsonResp"},
      {"udpdev/check", "evnt_handler_cb_udpDevCheck"},
      {"scene/sex", "none"},
      {"unknown/topic", "none"},
  };
  for (const auto& r : rows) EXPECT_STREQ(handler_of(r.topic), r.handler) << r.topic;
  test_log().clear();
  // An unmatched topic returns -1 and logs; a null topic returns -1 as well.
  EXPECT_EQ(event_dispatch_handle("unknown/topic", nullptr), -1);
  EXPECT_TRUE(test_log().contains("topic can't paired"));
  EXPECT_EQ(event_dispatch_handle(nullptr, nullptr), -1);
}

// What the broker delivers for a subscribed filter: the filter's own topic
// with the wildcard taken as one level or as none.
std::vector<std::string> delivered_on(const std::string& filter) {
  // A filter without a trailing "/#" is delivered only on itself. "a/#" is delivered on "a", "a/x"
  // and "a/x/y": the wildcard as no level, one level or two.
  if (filter.size() < 2 || filter.compare(filter.size() - 2, 2, "/#") != 0) return {filter};
  const std::string parent = filter.substr(0, filter.size() - 2);
  return {parent, parent + "/x", parent + "/x/y"};
}

// kivo_bus_main_topics() is built from the rows, so topics[i] corresponds to map[i].
TEST(BusDispatch, EverySubscribedTopicReachesTheRowThatSubscribedIt) {
  bus_identity_setup();
  const std::vector<std::string> topics = kivo_bus_main_topics();
  size_t n = 0;
  const event_handle_map_s* map = event_handle_map_rows(&n);
  ASSERT_EQ(topics.size(), n);  // one subscription per row, made from it
  const std::string home = product_get_mac_str();
  std::set<std::string> seen;
  for (size_t i = 0; i < n; ++i) {
    SCOPED_TRACE(topics[i]);
    EXPECT_TRUE(seen.insert(topics[i]).second) << "subscribed twice";
    // The home MAC is filled in; no placeholder reaches the broker.
    EXPECT_EQ(topics[i].find(KIVO_BUS_FILTER_MAC), std::string::npos);
    // Rows whose filter holds the MAC placeholder must come out with the home MAC in its place.
    if (strstr(map[i].filter, KIVO_BUS_FILTER_MAC)) {
      EXPECT_NE(topics[i].find(home), std::string::npos);
    }
    // Whatever arrives on the filter is handled by this row's handler: no
    // earlier row's prefix takes it to another handler.
    for (const std::string& t : delivered_on(topics[i])) {
      // The first matching row must be row i itself; an earlier row with a shorter prefix would
      // take the topic to its own handler.
      const event_handle_map_s* row = event_handle_match(t.c_str());
      ASSERT_NE(row, nullptr) << t;
      EXPECT_EQ(row->handler, map[i].handler) << t << " went to " << row->name;
    }
  }
}

// Registers one UDP sub-device under the registry lock, with fd -1 as it has no socket. The log is
// cleared afterwards so each test sees only its own lines.
class BusOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_identity_setup();
    product_host_list_reset();
    kivo_subdev_list r{};
    snprintf(r.mac, sizeof r.mac, "%s", kDev.c_str());
    snprintf(r.mid, sizeof r.mid, "%s", "70001");
    snprintf(r.key, sizeof r.key, "%s", kDevKey);
    r.dev_type = DEV_TYPE_UDP;
    r.dev_socket.fd = -1;
    auto lock = product_registry_lock();
    ASSERT_NE(product_add_subdev_to_host(&r), nullptr);
    test_log().clear();
  }
  void TearDown() override { product_host_list_reset(); }
  // The plaintext every envelope carries; seeing it after "pack: " in the log shows the envelope
  // was opened.
  const std::string payload_ = R"({"mac":"m","sub":"","mid":"1","plaintext":{"type":9,"action":0,"detail":{}}})";
};

// Which key opens which sender. The host opens with the random key and home with kHomeKey. The
// registered device opens with kDevKey. An unknown sender on /notice uses the random key, but on a
// status topic the home key. Requests use the key of the tcid. With i 1 the default key is used
// whatever the sender.
TEST_F(BusOpen, EachSenderIsOpenedWithItsKey) {
  const std::string host = product_get_host_mac_str(), home = product_get_mac_str();
  const struct {
    std::string topic, cid, tcid;
    int i;
    std::string key;
  } rows[] = {
      {"/notice", host, "", 0, product_get_random_key()},
      {"/notice", home, "", 0, kHomeKey},
      {"/notice", kDev, "", 0, kDevKey},
      {"/notice", "ffffffffffff", "", 0, product_get_random_key()},
      {"/jsonStatus/x/y", "ffffffffffff", "", 0, kHomeKey},  // unknown sender of a status: home key
      {"/notice", kDev, "", 1, kDefaultKey},
      {"/jsonRequest/h/d", host, kDev, 0, kDevKey},  // requests: the key of the target
      {"/jsonRequest/h/d", host, "nobody", 1, kDefaultKey},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.topic + " cid " + r.cid + " i " + std::to_string(r.i));
    test_log().clear();
    (void)envt_subscribe_data_handle(r.topic.c_str(), envelope(r.cid, r.tcid, r.i, r.key, payload_).c_str());
    EXPECT_TRUE(test_log().contains("pack: " + payload_));
    EXPECT_FALSE(test_log().contains("aes decrypt error"));
  }
}

TEST_F(BusOpen, MalformedEnvelopesAreRefused) {
  const std::string good = envelope(kDev, "", 0, kDevKey, payload_);
  const struct {
    std::string text, log;
  } rows[] = {
      {"not json", "message sub push json is null!"},
      {R"({"cid":"a","pack":"x","i":0})", "cid_json or tcid_json or pack_json or i_json is null!"},
      {R"({"cid":1,"tcid":"","pack":"x","i":0})", "cid_json or tcid_json or pack_json or i_json is null!"},
      {R"({"cid":"a","tcid":"","pack":"x","i":"0"})", "i type is error"},
      {envelope(kDev, "", 0, kHomeKey, payload_), "aes decrypt error"},
      {envelope(kDev, "", 0, kDevKey, "[1,2]"), "payload_json is null!"},
  };
  for (const auto& r : rows) {
    test_log().clear();
    // Each malformed text returns -1 and logs the reason for its own step: parse, missing or
    // mistyped fields, a failed decrypt with the wrong key, then a payload that is not an object.
    EXPECT_EQ(envt_subscribe_data_handle("/notice", r.text.c_str()), -1) << r.text;
    EXPECT_TRUE(test_log().contains(r.log)) << r.text;
  }
  EXPECT_EQ(envt_subscribe_data_handle("/notice", nullptr), -1);
}

TEST_F(BusOpen, ReceiveThreadSplitsPayloadsAndBoundsItsQueue) {
  ASSERT_EQ(kivo_uds_init(), 0);
  // Two envelopes back to back: both dispatched, in order.
  auto bind_result = [](int v) {
    return envelope(kDev, "", 0, kDevKey,
                    R"({"mac":"m","sub":"","mid":"1","plaintext":{"cols":["BindResult"],"dat":[)" + std::to_string(v) +
                        "]}}");
  };
  // Two envelopes in one payload: the receiver splits them. The bind result ends at 6 and 5 is
  // logged before 6, so they run in order.
  local_env_receiver("/key", (bind_result(5) + bind_result(6)).c_str());
  ASSERT_TRUE(wait_until([] { return test_log().contains("json package analytic done!"); }));
  EXPECT_EQ(kivo_bus_bind_result(), 6);
  EXPECT_NE(test_log().text().find("dat\":[5]"), std::string::npos);
  EXPECT_LT(test_log().text().find("dat\":[5]"), test_log().text().find("dat\":[6]"));
  // With the receive thread stopped nothing drains the queue, so the counts below are exact.
  kivo_uds_stop_for_test();
  // Without the thread the queue fills; newer messages are dropped and counted.
  const uint64_t dropped = kivo_bus_rx_dropped();
  // KIVO_BUS_RX_QUEUE_MAX + 3 messages: the queue holds the maximum and the 3 newest are dropped.
  for (size_t i = 0; i < KIVO_BUS_RX_QUEUE_MAX + 3; ++i) local_env_receiver("/notice", "{}");
  EXPECT_EQ(kivo_bus_rx_pending(), KIVO_BUS_RX_QUEUE_MAX);
  EXPECT_EQ(kivo_bus_rx_dropped(), dropped + 3);
  // A message one byte over KIVO_BUS_RX_MESSAGE_MAX is dropped however empty the queue is,
  // bringing drops to 4.
  local_env_receiver("/notice", std::string(KIVO_BUS_RX_MESSAGE_MAX + 1, '{').c_str());
  EXPECT_EQ(kivo_bus_rx_dropped(), dropped + 4);
  // Restarting the thread must drain everything left queued.
  ASSERT_EQ(kivo_uds_init(), 0);
  EXPECT_TRUE(wait_until([] { return kivo_bus_rx_pending() == 0; }));
  kivo_uds_stop_for_test();
}

// ---- pairing time-out -------------------------------------------------------

std::mutex g_ev_lock;
// Events the loop hands to record_event; the lock is needed because the loop's thread pushes while
// the test reads.
std::vector<int> g_events;
int record_event(kivo_event_loop_t e, void*) {
  std::lock_guard<std::mutex> g(g_ev_lock);
  g_events.push_back(e);
  return 0;
}

// By the comment below, 17000 ticks are 28 minutes, so a tick is 100 ms and 30 minutes is 18000
// ticks. After the restart, 17999 ticks bring no event and the 18000th fires it, which shows the
// restart reset the count.
TEST(BusPairing, TimeOutRestartsOnceAndEndsThePairing) {
  bus_identity_setup();
  kivo_timer_shutdown();
  kivo_event_loop_shutdown();
  kivo_queue_reset_all();
  ASSERT_EQ(kivo_event_loop_init(record_event), 0);
  matching_timeout_timer_create();
  const int id = matching_timeout_timer_id();
  ASSERT_GE(id, 0);
  for (int i = 0; i < 17000; ++i) timer_handle_bc();  // 28 of the 30 minutes
  // Creating the timer again reuses the same id and keeps a single timer rather than adding one.
  matching_timeout_timer_create();                    // restarts the same timer
  EXPECT_EQ(matching_timeout_timer_id(), id);
  EXPECT_EQ(kivo_timer_count(), 1);
  for (int i = 0; i < 17999; ++i) timer_handle_bc();
  {
    std::lock_guard<std::mutex> g(g_ev_lock);
    EXPECT_TRUE(g_events.empty());
  }
  timer_handle_bc();
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> g(g_ev_lock);
    return !g_events.empty();
  }));
  EXPECT_EQ(g_events[0], KIVO_BUS_EVENT_MATCHING_TIMEOUT);
  // The handler: status 3 goes back to 0, "/host" matching fail and unmatch.
  (void)taken_publications();
  product_set_match_status(3);
  // The handler moves status 3 to 0, clears the timer id to -1, and publishes "fail" then
  // "unmatch", both sealed with the random key.
  EXPECT_EQ(matching_timeout_handler(), 0);
  EXPECT_EQ(product_get_match_status(), 0);
  EXPECT_EQ(matching_timeout_timer_id(), -1);
  auto msgs = taken_publications();
  ASSERT_EQ(msgs.size(), 2u);
  const std::string rk = product_get_random_key();
  EXPECT_NE(open_pack(msgs[0].payload, rk).find(R"({"cols":["matching"],"dat":["fail"]})"), std::string::npos);
  EXPECT_NE(open_pack(msgs[1].payload, rk).find(R"({"cols":["matching"],"dat":["unmatch"]})"), std::string::npos);
  // Across a backup restore: 2 -> 5 -> 1, with "/key" matching on leaving.
  product_set_match_status(2);
  // Entering a restore moves status 2 to 5; leaving it with 0 gives status 1 and publishes
  // matching on "/key" as the second message.
  match_change_by_backup_restore(1);
  EXPECT_EQ(product_get_match_status(), 5);
  match_change_by_backup_restore(0);
  EXPECT_EQ(product_get_match_status(), 1);
  msgs = taken_publications();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].topic, "/key");
  // Loop, timers and queues are shut down so later tests start from nothing.
  kivo_event_loop_shutdown();
  kivo_timer_shutdown();
  kivo_queue_reset_all();
}

TEST(BusPairing, StatusChecksAfterLinkingComeOnceTheirTimersFire) {
  bus_identity_setup();
  kivo_timer_shutdown();
  kivo_event_loop_shutdown();
  kivo_queue_reset_all();
  {
    std::lock_guard<std::mutex> g(g_ev_lock);
    g_events.clear();
  }
  ASSERT_EQ(kivo_event_loop_init(record_event), 0);
  // 5000 ms is 50 ticks of 100 ms; the second call restarts the same timer, so 50 ticks give
  // exactly one event.
  ASSERT_EQ(sub_dev_online_sync_delay(5000, 1), 0);
  ASSERT_EQ(sub_dev_online_sync_delay(5000, 1), 0);  // restarted, not a second timer
  EXPECT_EQ(kivo_timer_count(), 1);
  for (int i = 0; i < 50; ++i) timer_handle_bc();
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> g(g_ev_lock);
    return g_events.size() == 1;
  }));
  EXPECT_EQ(g_events[0], KIVO_BUS_EVENT_ONLINE_SYNC_AGAIN);
  (void)take_bus_publications();
  // The loop's handler asks the CAN service, then the status check follows 5 s later.
  EXPECT_EQ(sub_dev_online_sync_again(nullptr), 0);
  EXPECT_EQ(count_bus_publications(take_bus_publications(), "can/check", R"("sub":"0","mid")"), 1);
  for (int i = 0; i < 50; ++i) timer_handle_bc();
  ASSERT_TRUE(wait_until([] {
    std::lock_guard<std::mutex> g(g_ev_lock);
    return g_events.size() == 2;
  }));
  EXPECT_EQ(g_events[1], KIVO_BUS_EVENT_STATUS_SYNC_AGAIN);
  EXPECT_EQ(sub_dev_status_sync_again(nullptr), 0);
  auto pubs = take_bus_publications();
  EXPECT_EQ(count_bus_publications(pubs, "can/check", R"({"cols":["status"],"dat":[1]})"), 1);
  // CAN and RS-485 together ask both services.
  ASSERT_EQ(sub_dev_status_sync_delay(5000, DEV_TYPE_GROUP_CAN_485), 0);
  EXPECT_EQ(sub_dev_status_sync_again(nullptr), 0);
  pubs = take_bus_publications();
  EXPECT_EQ(count_bus_publications(pubs, "can/check", R"({"cols":["status"],"dat":[1]})"), 1);
  EXPECT_EQ(count_bus_publications(pubs, "485/check", R"({"cols":["status"],"dat":[1]})"), 1);
  kivo_event_loop_shutdown();
  kivo_timer_shutdown();
  kivo_queue_reset_all();
}

// ---- from a real broker ---------------------------------------------------------

TEST(BusBroker, SubscribedTopicsReachTheirHandlersAcrossABrokerRestart) {
  mqtt_identity_setup();
  TestBroker broker;
  ASSERT_TRUE(broker.start());
  local_mqtt_set_broker_uri(broker.uri().c_str());
  local_mqtt_set_retry_interval(1, 2);
  ASSERT_EQ(local_mqtt_service(), 0);
  // The receive thread and subscription must be running before peers publish, or the messages
  // would not be handled.
  ASSERT_EQ(kivo_uds_init(), 0);
  ASSERT_EQ(kivo_local_mqtt_sub(), 0);
  // A board process asks for the plug-in update answer and a UDP device
  // beats through it; the host answers both on the broker.
  {
    // kDev is registered so its heartbeat is recognised, its RSSI stored and the hbok reply sealed
    // with kDevKey.
    kivo_subdev_list r{};
    snprintf(r.mac, sizeof r.mac, "%s", kDev.c_str());
    snprintf(r.key, sizeof r.key, "%s", kDevKey);
    r.dev_type = DEV_TYPE_UDP;
    r.dev_socket.fd = -1;
    auto lock = product_registry_lock();
    ASSERT_NE(product_add_subdev_to_host(&r), nullptr);
  }
  Peer peer(broker.uri(), "board_process");
  ASSERT_TRUE(peer.subscribe("soUpdateRes", 2));
  ASSERT_TRUE(peer.subscribe("/hbok/#", 2));
  const std::string home = product_get_mac_str();
  const std::string payload = R"({"mac":"m","sub":"","mid":"1","plaintext":{}})";
  // An unknown sender with i 1, so the envelope opens with kDefaultKey.
  const std::string env = envelope("ffffffffffff", "", 1, kDefaultKey, payload);
  const std::string hb = envelope(kDev, "", 1, kDefaultKey, R"({"cid":")" + kDev + R"(","RSSI":-40})");
  ASSERT_TRUE(peer.publish("soUpdate", env, 2));
  ASSERT_TRUE(peer.publish("/hb/" + home + "/" + kDev, hb, 2));
  PeerMsg m;
  ASSERT_TRUE(peer.wait_for("soUpdateRes", 15s, &m));
  // The reply's pack opens with the empty key and its content with KIVO_BUS_FIXED_KEY, and it
  // carries r 200.
  EXPECT_NE(dec(KIVO_BUS_FIXED_KEY, open_pack(m.payload, "")).find(R"("plaintext":{"r":200})"), std::string::npos);
  ASSERT_TRUE(peer.wait_for("/hbok/" + home + "/" + kDev, 15s, &m));
  EXPECT_EQ(dec(kDevKey, open_pack(m.payload, "")), R"({"t":"hbok"})");
  // The heartbeat's RSSI of -40 is stored in the device's record.
  EXPECT_EQ(product_subdev_snapshot(kDev.c_str())->rec.RSSI, -40);
  // After the broker restarts, a new peer subscribes, and the host must reconnect and subscribe
  // again before it can answer.
  broker.stop();
  ASSERT_TRUE(broker.start());
  Peer again(broker.uri(), "board_process_2");
  ASSERT_TRUE(again.subscribe("soUpdateRes", 2));
  // The client reconnects and subscribes again; ask until it answers.
  EXPECT_TRUE(wait_until(
      [&] {
        (void)again.publish("soUpdate", env, 2);
        // Each attempt republishes and waits 1 s, since publishes sent before the client
        // resubscribes get no answer; up to 20 s is allowed.
        return again.wait_for("soUpdateRes", 1s);
      },
      20s));
  product_host_list_reset();
  // The broker's logs are printed only when the test has failed.
  if (::testing::Test::HasFailure()) report_failure_logs({{"local broker", &broker}});
  kivo_uds_stop_for_test();
  local_mqtt_service_stop_for_test();
}

}  // namespace
