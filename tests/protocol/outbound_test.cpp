// The outbound builders through the pipeline with the built table: what each
// sends (or does not), under which key and on which topic, and the device-list
// synchronisation watchdog.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "pipeline_fixture.h"
#include "protocol/control/kivo_bincmd_retry.h"
#include "protocol/handlers/kivo_handle_status.h"
#include "protocol/miniapp/kivo_syncdev.h"
#include "protocol/outbound/kivo_outbound.h"
#include "runtime/kivo_timer.h"

namespace {

// Runs the outbound builders through the pipeline with the built send-handle table. Outbound state
// such as counters and prepared lists is cleared before each test.
class Outbound : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    kivo_pipeline_set_send_handles(kivo_send_handles_built());
    kivo_outbound_reset_for_test();
  }
  void TearDown() override {
    syncDev_watchdog_reset_for_test();
    kivo_timer_shutdown();
    PipelineTest::TearDown();
  }
  // Runs builder `name` about device `mac` (null: no device) over `type`.
  int send(const char* name, connect_type_t type, const char* mac = nullptr) {
    if (!mac) return run(name, type, nullptr, REQUEST_CTX_NONE, DATA_TYPE_ONLY_SEND);
    return run(name, type, strdup(mac), REQUEST_CTX_DEVICE_MAC, DATA_TYPE_ONLY_SEND);
  }
  // Stores status text under the registry lock, which the store expects to be held.
  static void set_status(kivo_subdev_list_t* dev, const std::string& text) {
    auto registry = product_registry_lock();
    ASSERT_EQ(kivo_subdev_status_store(dev, text.c_str(), text.size()), 0);
  }
  // miniprocurCnt is the list position reached and miniproCnt the total; the sync builders and the
  // watchdog read both.
  static void set_counts(uint32_t cur, uint32_t total) {
    auto registry = product_registry_lock();
    product_get_host_list()->miniprocurCnt = cur;
    product_get_host_list()->miniproCnt = total;
  }
  // The key type ("i") and decrypted inner text of the only written envelope.
  std::pair<int, std::string> only(const std::string& key) {
    auto w = written();
    if (w.size() != 1) return {-1, "<" + std::to_string(w.size()) + " written>"};
    kivo_cjson_ptr o(cJSON_Parse(w[0].data.c_str()));
    const cJSON* i = cJSON_GetObjectItem(o.get(), "i");
    return {cJSON_IsNumber(i) ? i->valueint : -1, inner_of(w[0].data, key)};
  }
};

TEST_F(Outbound, FirstScanAsksEveryRangeThenNone) {
  ASSERT_EQ(send("scan", SOCKET_CONNECT_TYPE_BROADCAST), 0);
  // The first scan asks every range (allRange 1) under key type 1 with the default key; later
  // scans ask none.
  EXPECT_EQ(only(kDefaultKey), std::make_pair(1, std::string(R"({"t":"scan","allRange":1})")));
  EXPECT_EQ(written()[0].sock.type, SOCKET_CONNECT_TYPE_BROADCAST);
  clear_captures();
  ASSERT_EQ(send("SCAN", SOCKET_CONNECT_TYPE_BROADCAST), 0);  // names match case-insensitively
  EXPECT_EQ(only(kDefaultKey), std::make_pair(1, std::string(R"({"t":"scan","allRange":0})")));
}

// The stored text picks the key: the scan text goes out as type 1 under the default key, and the
// device command as type 0 under the device key.
TEST_F(Outbound, BinCmdKeyFollowsItsText) {
  kivo_subdev_list_t* dev = add_dev(kDev);
  ASSERT_NE(dev, nullptr);
  // Returns -1 and logs when nothing has been stored in binCmd.
  EXPECT_EQ(send("binCmd", SOCKET_CONNECT_TYPE_UDP, kDev), -1);  // nothing in binCmd yet
  EXPECT_TRUE(test_log().contains("dev_list->binCmd is NULL!"));
  struct Case {
    const char* cmd;
    int i;
    const char* key;
  } cases[] = {{R"({"t":"scan","allRange":1})", 1, kDefaultKey}, {R"({"t":"cmd","opt":["Pow"],"p":[1]})", 0, kDevKey}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmd);
    clear_captures();
    {
      auto registry = product_registry_lock();
      ASSERT_EQ(kivo_subdev_binCmd_store(product_get_subdev_form_host(kDev), c.cmd), 0);
    }
    ASSERT_EQ(send("binCmd", SOCKET_CONNECT_TYPE_UDP, kDev), 0);
    EXPECT_EQ(only(c.key), std::make_pair(c.i, std::string(c.cmd)));
  }
}

// At 3 of 10, syncDone returns 0 but sends nothing. At 10 of 10 it sends sum 10 for the home id,
// while syncDev reports the current position, here 4.
TEST_F(Outbound, SyncDoneWaitsForTheWholeList) {
  set_counts(3, 10);
  EXPECT_EQ(send("syncDone", SOCKET_CONNECT_TYPE_UDP), 0);
  EXPECT_TRUE(written().empty());
  kivo_subdev_list_t* mini = add_dev("miniApp", DEV_TYPE_MINIPRO);
  ASSERT_NE(mini, nullptr);
  set_counts(10, 10);
  ASSERT_EQ(send("syncDone", SOCKET_CONNECT_TYPE_UDP, "miniApp"), 0);
  EXPECT_EQ(only(kDevKey).second, std::string(R"({"t":"syncDone","mac":")") + kHome + R"(","sum":10})");
  clear_captures();
  set_counts(4, 10);
  ASSERT_EQ(send("syncDev", SOCKET_CONNECT_TYPE_UDP, "miniApp"), 0);
  EXPECT_EQ(only(kDevKey).second, std::string(R"({"t":"syncDev","cid":")") + kHome + R"(","i":4})");
}

// Each of these builders returns -1 for any device other than the mini app. For the mini app it
// sends that device's stored status text unchanged.
TEST_F(Outbound, MiniAppAnswersGoOnlyToTheMiniApp) {
  kivo_subdev_list_t* mini = add_dev("miniApp", DEV_TYPE_MINIPRO);
  kivo_subdev_list_t* other = add_dev(kDev, DEV_TYPE_UDP);
  ASSERT_TRUE(mini && other);
  EXPECT_EQ(send("miniAppRes", SOCKET_CONNECT_TYPE_UDP, "miniApp"), -1);  // no page yet
  EXPECT_TRUE(written().empty());
  set_status(mini, R"({"t":"DevOnlinePush","online":[],"offline":[],"sum":0,"i":0})");
  set_status(other, R"({"t":"dat"})");
  for (const char* name : {"miniAppRes", "sceneSingleSetRes", "soLoadState"}) {
    SCOPED_TRACE(name);
    clear_captures();
    EXPECT_EQ(send(name, SOCKET_CONNECT_TYPE_UDP, kDev), -1);
    EXPECT_TRUE(written().empty());
    ASSERT_EQ(send(name, SOCKET_CONNECT_TYPE_UDP, "miniApp"), 0);
    EXPECT_EQ(only(kDevKey), std::make_pair(0, std::string(R"({"t":"DevOnlinePush","online":[],"offline":[],"sum":0,"i":0})")));
  }
}

// Sent without encryption; the i value counts the sends, starting at 0.
TEST_F(Outbound, MulticastTestIsPlainAndCounts) {
  ASSERT_EQ(send("mulcastTst", SOCKET_CONNECT_TYPE_BROADCAST), 0);
  ASSERT_EQ(send("mulcastTst", SOCKET_CONNECT_TYPE_BROADCAST), 0);
  auto w = written();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].data, R"({"t":"mulcastTst","i":0})");
  EXPECT_EQ(w[1].data, R"({"t":"mulcastTst","i":1})");
}

// opt/p is renamed to cols/dat, a nested jsonStatus is unwrapped, and "t":"dat" plus the mac are
// appended. A bare dat, non-JSON text or a missing status returns -1 and sends nothing.
TEST_F(Outbound, JsonStatusMqttPairsAndTopics) {
  struct Case {
    const char* mac;
    dev_type_t type;
    const char* status;
    int rc;
    const char* inner;  // expected text (null: nothing sent)
  } cases[] = {
      {kDev, DEV_TYPE_WIFI, R"({"t":"dat","cols":["Pow"],"dat":[1]})", 0,
       R"({"cols":["Pow"],"dat":[1],"t":"dat","mac":"0000aaaa00000001"})"},
      {kDev, DEV_TYPE_WIFI, R"({"t":"dat","opt":["Mod"],"p":[2]})", 0,
       R"({"cols":["Mod"],"dat":[2],"t":"dat","mac":"0000aaaa00000001"})"},
      {kDev, DEV_TYPE_WIFI, R"({"t":"jsonStatus","jsonStatus":{"cols":["T"],"dat":[26]}})", 0,
       R"({"cols":["T"],"dat":[26],"t":"dat","mac":"0000aaaa00000001"})"},
      {kDev, DEV_TYPE_WIFI, R"({"t":"dat"})", -1, nullptr},
      {kDev, DEV_TYPE_WIFI, "not json", -1, nullptr},
      {"0000bbbb000001", DEV_TYPE_FASTCON, R"({"cols":["Sw1","Sw2"],"dat":[1,0]})", 0,
       R"({"cols":["Sw2"],"dat":[0],"t":"dat","mac":"0000bbbb000001"})"},
      {"0000bbbb000007", DEV_TYPE_FASTCON, R"({"cols":["Sw1","Sw2"],"dat":[1,0]})", -1, nullptr},
      {kDev, DEV_TYPE_WIFI, nullptr, -1, nullptr},  // no status yet
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mac) + " " + (c.status ? c.status : "(no status)"));
    // Each case starts from an empty host list, so only its own device exists.
    product_host_list_reset();
    clear_captures();
    kivo_subdev_list_t* dev = add_dev(c.mac, c.type);
    ASSERT_NE(dev, nullptr);
    if (c.status) set_status(dev, c.status);
    EXPECT_EQ(send("jsonStatus_mqtt", SOCKET_CONNECT_TYPE_MQTT, c.mac), c.rc);
    if (!c.inner) {
      EXPECT_TRUE(written().empty());
      continue;
    }
    EXPECT_EQ(only(kDevKey).second, c.inner);
    // The topic keeps the first 12 characters of a FASTCON mac and 16 of any other.
    std::string mac12 = std::string(c.mac).substr(0, c.type == DEV_TYPE_FASTCON ? 12 : 16);
    EXPECT_EQ(std::string(written()[0].sock.topic), std::string("jsonStatus/") + kHome + "/" + mac12);
  }
}

// A list must be prepared first. It is sent once, and a second send returns -1 because the
// prepared list was used up.
TEST_F(Outbound, UpDevListSendsAPreparedListOnce) {
  ASSERT_NE(add_dev(kDev), nullptr);
  EXPECT_EQ(send("upDevList", SOCKET_CONNECT_TYPE_UDP, kDev), -1);
  ASSERT_EQ(kivo_outbound_prepare_upDevList(R"({"t":"upDevList","list":[]})"), 0);
  ASSERT_EQ(send("upDevList", SOCKET_CONNECT_TYPE_UDP, kDev), 0);
  EXPECT_EQ(only(kDevKey).second, R"({"t":"upDevList","list":[]})");
  EXPECT_EQ(send("upDevList", SOCKET_CONNECT_TYPE_UDP, kDev), -1);
}

// Context 0 reports wificon -1 and starts no timer. Context 2 reports 1 and starts a timer that,
// after 30 ticks (3 s), turns match status 2 into 1 and removes itself. Both answers are encrypted
// with the random key.
TEST_F(Outbound, BleinfoTellsTheWifiResultAndCompletesThePairing) {
  (void)product_set_match_status(2);
  ASSERT_EQ(run("bleinfo", SOCKET_CONNECT_TYPE_BLE, kivo_bleinfo_ctx(0), REQUEST_CTX_BUILDER, DATA_TYPE_ONLY_SEND), 0);
  const std::string random_key = product_get_random_key();
  kivo_cjson_ptr info(cJSON_Parse(only(random_key).second.c_str()));
  ASSERT_TRUE(info);
  EXPECT_EQ(cJSON_GetObjectItem(info.get(), "wificon")->valueint, -1);
  EXPECT_STREQ(cJSON_GetObjectItem(info.get(), "mac")->valuestring, kHostMac);
  EXPECT_EQ(kivo_timer_count(), 0);
  clear_captures();
  ASSERT_EQ(run("bleinfo", SOCKET_CONNECT_TYPE_BLE, kivo_bleinfo_ctx(2), REQUEST_CTX_BUILDER, DATA_TYPE_ONLY_SEND), 0);
  info.reset(cJSON_Parse(only(random_key).second.c_str()));
  ASSERT_TRUE(info);
  EXPECT_EQ(cJSON_GetObjectItem(info.get(), "wificon")->valueint, 1);
  for (int i = 0; i < 29; ++i) timer_handle_bc();
  EXPECT_EQ(product_get_match_status(), 2);
  timer_handle_bc();  // 3 s: the pairing is complete and the timer gone
  EXPECT_EQ(product_get_match_status(), 1);
  EXPECT_EQ(kivo_timer_count(), 0);
  EXPECT_TRUE(test_log().contains("bluetooth change to BT_TOIDLE"));
}

TEST_F(Outbound, SyncDevWatchdogAsksSixTimesWithoutProgressThenStops) {
  set_counts(3, 10);
  // While the position stays at 3, each 10 ticks brings one request. After the sixth, the watchdog
  // stops, with position -1 and repeat 0.
  ASSERT_EQ(syncDev_send_ack_check("miniApp"), 0);
  auto asks = [] {
    int n = 0;
    for (const std::string& l : test_log().lines()) n += l.find("send syncDev packet.") != std::string::npos;
    return n;
  };
  for (int tick = 1; tick <= 6; ++tick) {
    for (int i = 0; i < 10; ++i) timer_handle_bc();
    EXPECT_EQ(asks(), tick);
  }
  for (int i = 0; i < 30; ++i) timer_handle_bc();
  EXPECT_EQ(asks(), 6);
  EXPECT_EQ(syncDev_watchdog_position(), -1);
  EXPECT_EQ(syncDev_watchdog_repeat(), 0);

  // Progress resets the count; a complete list stops the watchdog.
  test_log().clear();
  // Thirty ticks without progress give repeat 2. Moving to 5 resets repeat to 0 and records
  // position 5 with one more request, 4 since the log was cleared. At 10 of 10 no request is sent
  // and the watchdog stops.
  ASSERT_EQ(syncDev_send_ack_check("miniApp"), 0);
  for (int i = 0; i < 30; ++i) timer_handle_bc();
  EXPECT_EQ(syncDev_watchdog_repeat(), 2);
  set_counts(5, 10);
  for (int i = 0; i < 10; ++i) timer_handle_bc();
  EXPECT_EQ(syncDev_watchdog_repeat(), 0);
  EXPECT_EQ(syncDev_watchdog_position(), 5);
  set_counts(10, 10);
  for (int i = 0; i < 10; ++i) timer_handle_bc();
  EXPECT_EQ(asks(), 4);
  EXPECT_EQ(syncDev_watchdog_position(), -1);
}

}  // namespace
