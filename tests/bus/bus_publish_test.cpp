// Bus publications: for each wrapper the topic, the retain flag, the envelope
// ("cid", "tcid", "i") and the opened body, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "bus/client/kivo_event_msg.h"
#include "bus/kivo_uds_publish.h"
#include "bus_fixture.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "runtime/kivo_raii.h"
#include "support/test_env.h"

namespace {

// kDev and kDev2 differ only in their last hex digit; kDev2 is removed from the registry in
// RegistryListsOnlineSubAndDeviceCheck between collecting and flushing room sets.
const std::string kDev = "a1b2c3d4e5f6";
const std::string kDev2 = "a1b2c3d4e5f7";
// Device key given to every added device; the /jsonRequest publication opens with it, and it
// appears verbatim inside the devinfo infolist.
constexpr const char* kDevKey = "DevKey0123456789";

// Fills a zeroed record (snprintf truncates each text to its array) and registers it; callers hold
// product_registry_lock and treat the returned pointer as the registered entry, asserting it is
// non-null.
kivo_subdev_list* add_dev(const std::string& mac, dev_type_t type, uint8_t online) {
  kivo_subdev_list r{};
  snprintf(r.mac, sizeof r.mac, "%s", mac.c_str());
  snprintf(r.mid, sizeof r.mid, "%s", "70001");
  snprintf(r.key, sizeof r.key, "%s", kDevKey);
  snprintf(r.name, sizeof r.name, "%s", "ac");
  snprintf(r.hid, sizeof r.hid, "%s", "hid1");
  r.dev_type = type;
  // macId 7 and roomId 3 reappear as the 7,3 in the devinfo infolist, and roomId 3 as "roomid":3
  // in room/set bodies.
  r.macId = 7;
  r.roomId = 3;
  r.online = online;
  r.f_register = SERVER_REGISTERED;
  r.dev_socket.fd = -1;
  return product_add_subdev_to_host(&r);
}

// One expected publication: topic, retain flag, envelope fields and the exact body text once
// opened with key.
struct expect_t {
  std::string topic;
  int retain;
  std::string cid, tcid;
  // In the rows below, i is 0 when the body opens with the random key, 1 with KIVO_BUS_FIXED_KEY
  // and 2 with the device key.
  int i;
  std::string key;  // to open the pack ("" = as it is)
  std::string body;
};

class BusPublish : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_identity_setup();
    // Starting from an empty registry and with earlier publications taken and dropped, check sees
    // only what the call under test published.
    product_host_list_reset();
    (void)taken_publications();
    // host_ is the cid of every envelope; home_ builds topics and the "mac" of device payloads;
    // rnd_ opens most packs.
    host_ = product_get_host_mac_str();
    home_ = product_get_mac_str();
    mid_ = product_get_mid_str();
    rnd_ = product_get_random_key();
  }
  void TearDown() override {
    product_host_list_reset();
    (void)taken_publications();
  }
  // The payload text of the host's own publications.
  std::string host_payload(const std::string& plaintext, const std::string& sub = "") {
    // plaintext is inserted raw, so it must already be JSON text; host_payload("{}") gives
    // {"mac":"<host_>","sub":"","mid":"<mid_>","plaintext":{}}.
    return R"({"mac":")" + host_ + R"(","sub":")" + sub + R"(","mid":")" + mid_ + R"(","plaintext":)" + plaintext + "}";
  }
  // Needs rc 0 and exactly one publication taken since the last take; the ASSERT ends the check
  // otherwise, so the envelope is read only from a single message.
  void check(int rc, const expect_t& e) {
    EXPECT_EQ(rc, 0);
    auto msgs = taken_publications();
    ASSERT_EQ(msgs.size(), 1u) << e.topic;
    EXPECT_EQ(msgs[0].topic, e.topic);
    EXPECT_EQ(msgs[0].retain, e.retain) << e.topic;
    kivo_cjson_ptr env(cJSON_Parse(msgs[0].payload.c_str()));
    ASSERT_TRUE(env) << msgs[0].payload;
    EXPECT_STREQ(cJSON_GetObjectItem(env.get(), "cid")->valuestring, e.cid.c_str()) << e.topic;
    EXPECT_STREQ(cJSON_GetObjectItem(env.get(), "tcid")->valuestring, e.tcid.c_str()) << e.topic;
    EXPECT_EQ(cJSON_GetObjectItem(env.get(), "i")->valueint, e.i) << e.topic;
    // Compares the opened body byte for byte, so key order and spacing in expected bodies matter.
    EXPECT_EQ(open_pack(msgs[0].payload, e.key), e.body) << e.topic;
  }
  std::string host_, home_, mid_, rnd_;
};

TEST_F(BusPublish, ColumnsPublications) {
  // Local copy of host_, the expected cid of every row.
  const std::string h = host_;
  struct row_t {
    std::function<int()> call;
    expect_t e;
  } rows[] = {
      {[] { return event_host_publish("matching", "fail", -1); },
       {"/host", 0, h, "", 0, rnd_, host_payload(R"({"cols":["matching"],"dat":["fail"]})")}},
      {[] { return event_host_publish("matching", nullptr, 2); },
       {"/host", 0, h, "", 0, rnd_, host_payload(R"({"cols":["matching"],"dat":[2]})")}},
      {[] { return event_host_reset_publish(); },
       {"/key", 0, h, "", 0, rnd_, host_payload(R"({"cols":["key"],"dat":["reset"]})")}},
      {[] { return event_parameter_publish("standby", nullptr, 2); },
       {"/parameter", 0, h, "", 0, rnd_, host_payload(R"({"cols":["standby"],"dat":[2]})")}},
      {[] { return event_type_1_publish("/subDevList", R"(["a","b"])", R"([1,"z"])", 0, "s1"); },
       {"/subDevList", 0, h, "s1", 0, rnd_, host_payload(R"({"cols":["a","b"],"dat":[1,"z"]})", "s1")}},
      {[] { return uds_subdev_status_check_publish(1, "online", "0"); },
       {"can/check", 0, h, "0", 0, rnd_, host_payload(R"({"cols":["online"],"dat":[1]})", "0")}},
      {[] { return uds_subdev_status_check_publish(2, "status", "m"); },
       {"485/check", 0, h, "m", 0, rnd_, host_payload(R"({"cols":["status"],"dat":[1]})", "m")}},
      {[] { return uds_subdev_status_check_publish(14, "status", "m"); },
       {"485/check", 0, h, "m", 0, rnd_, host_payload(R"({"cols":["status"],"dat":[1]})", "m")}},
      {[] { return uds_subdev_status_check_publish(4, "online", "0"); },
       {"fastcon/check", 0, h, "0", 0, rnd_, host_payload(R"({"cols":["online"],"dat":[1]})", "0")}},
      {[] { return uds_subdev_status_check_publish(12, "online", "0"); },
       {"opGateway/check", 0, h, "0", 0, rnd_, host_payload(R"({"cols":["online"],"dat":[1]})", "0")}},
      {[] { return uds_subdev_status_check_publish(13, "online", "0"); },
       {"opDevices/check", 0, h, "0", 0, rnd_, host_payload(R"({"cols":["online"],"dat":[1]})", "0")}},
      {[] { return event_soUpdateRes_publish(200); },
       {"soUpdateRes", 0, h, "", 1, KIVO_BUS_FIXED_KEY, host_payload(R"({"r":200})")}},
      {[] { return cloud_backup_result(0, "f1"); },
       {"restore/cloud/result", 0, h, "", 0, rnd_, host_payload(R"({"r":0,"fileId":"f1","t":"cloudReplaceRes"})")}},
      {[] { return event_activationResHttp_send("GK", 200); },
       {"activationResHttp", 0, h, "", 0, rnd_,
        host_payload(R"({"t":"activationResHttp","GnetKey":"GK","r":200})")}},
      {[] { return event_activationResHttp_send(nullptr, -1); },
       {"activationResHttp", 0, h, "", 0, rnd_, host_payload("{}")}},
      {[] { return event_roomListInfo_publish(R"([{"id":1,"sId":2,"name":"k"}])"); },
       {"roominfo/" + home_, 1, h, "", 0, rnd_,
        host_payload(R"({"t":"roomList","roomList":[{"id":1,"sId":2,"name":"k"}]})")}},
      {[] { return event_roomInfoHttp_publish("[]"); },
       {"roomInfoHttp/" + home_, 1, h, "", 0, rnd_, host_payload(R"({"t":"roomList","roomList":[]})")}},
      {[] { return event_type_0_publish("scene/checkExe", nullptr, nullptr, R"({"a":1})", 0); },
       {"scene/checkExe", 0, h, "", 0, rnd_, host_payload(R"({"a":1})")}},
      {[] { return publish_groupCtrl_event(R"({"g":1})"); },
       {"/GroupCtrl", 0, h, "", 0, rnd_, host_payload(R"({"g":1})")}},
  };
  // Each row must publish exactly once. The rows show the status-check type mapping: 1 to
  // can/check, 2 and 14 to 485/check, 4 to fastcon/check, 12 to opGateway/check, 13 to
  // opDevices/check, always with dat [1]. Only the room-list rows are retained, and only
  // soUpdateRes uses i 1 with the fixed key.
  for (auto& r : rows) {
    SCOPED_TRACE(r.e.topic);
    check(r.call(), r.e);
  }
}

TEST_F(BusPublish, RefusedOrSilentCalls) {
  test_log().clear();
  // A values text that is not an array, with no sub, is refused and logged.
  EXPECT_EQ(event_type_1_publish("/host", R"(["matching"])", "fail", 0, nullptr), -1);
  EXPECT_TRUE(test_log().contains("parameter type illegal"));
  // A body that is not JSON is refused, and so is a null topic on the next line.
  EXPECT_EQ(event_type_0_publish("/x", nullptr, nullptr, "not json", 0), -1);
  EXPECT_EQ(event_type_0_publish(nullptr, nullptr, nullptr, "{}", 0), -1);
  // Type 51 maps to none of the topics above: it returns 0 yet publishes nothing.
  EXPECT_EQ(uds_subdev_status_check_publish(51, "status", "0"), 0);
  // For the timer broadcast the argument is JSON text rather than a device; text that does not
  // parse is refused.
  EXPECT_EQ(even_dev_ctrl_publish(const_cast<char*>("not json"), UDS_TYPE_TIMER_BROACSAST), -1);
  // One emptiness check covers every call above, including the one that returned 0.
  EXPECT_TRUE(taken_publications().empty());
}

TEST_F(BusPublish, DeviceInformationAndRelays) {
  {
    // The registry is changed under the lock, and the block releases it before
    // product_subdev_snapshot runs.
    auto lock = product_registry_lock();
    kivo_subdev_list* d = add_dev(kDev, DEV_TYPE_UDP, 1);
    ASSERT_NE(d, nullptr);
    // Only PVGenedPwt (55) survives into the calculationstatus body; "x"/"y" show that unknown
    // columns still pass into both status bodies.
    const std::string status = R"({"opt":["Pow","PVGenedPwt","x"],"p":[1,55,"y"]})";
    ASSERT_EQ(kivo_subdev_set_data(d, status.c_str(), status.size()), 0);
    // binCmd holds the command text that UDS_TYPE_CTRL sends as it is; binCmd_size records the
    // 64-byte buffer.
    d->binCmd = static_cast<char*>(calloc(1, 64));
    d->binCmd_size = 64;
    snprintf(d->binCmd, 64, "%s", R"({"t":"cmd","opt":["Pow"],"p":[0]})");
  }
  auto snap = product_subdev_snapshot(kDev.c_str());
  ASSERT_TRUE(snap);
  // Expected infolist: add_dev's fields in order, mac, mid, macId 7, roomId 3, then hid1, the key
  // and the name ac.
  const std::string info = R"(["a1b2c3d4e5f6","70001",7,3,3,"hid1","","","DevKey0123456789","ac","","",1])";
  // Held to the end of the test while d is used by each publisher.
  auto lock = product_registry_lock();
  kivo_subdev_list* d = product_get_subdev_form_host(kDev.c_str());
  // Retained, tcid is the device MAC, and newly 1 comes from the second argument; the "mac" is
  // home_ and the "mid" is the device's, not the host's.
  check(event_sub_devinfo_publish(d, 1),
        {"devinfo/" + home_ + "/" + kDev, 1, host_, kDev, 1, KIVO_BUS_FIXED_KEY,
         R"({"mac":")" + home_ + R"(","sub":"a1b2c3d4e5f6","mid":"70001","plaintext":{"t":"devinfo","newly":1,"infolist":)" +
             info + "}}"});
  // The Http variant: newly 0 from the argument, i 0 and the random key.
  check(event_pub_http_devinfo_publish(d, 0),
        {"devInfoHttp/" + home_ + "/" + kDev, 1, host_, kDev, 0, rnd_,
         R"({"mac":")" + home_ + R"(","sub":"a1b2c3d4e5f6","mid":"70001","plaintext":{"t":"devinfo","newly":0,"infolist":)" +
             info + "}}"});
  // opt/p are renamed cols/dat, with r 200, t dat and the device's mid and MAC added; there is no
  // host wrapper.
  check(even_dev_ctrl_publish(d, UDS_TYPE_STATUS),
        {"/jsonStatus/" + home_ + "/" + kDev, 0, host_, kDev, 0, rnd_,
         R"({"cols":["Pow","PVGenedPwt","x"],"dat":[1,55,"y"],"r":200,"t":"dat","mid":"70001","mac":"a1b2c3d4e5f6"})"});
  check(even_dev_ctrl_publish(d, UDS_TYPE_CTRL),
        {"/jsonRequest/" + home_ + "/" + kDev, 0, host_, kDev, 2, kDevKey, R"({"t":"cmd","opt":["Pow"],"p":[0]})"});
  // Topic without home_, body wrapped with sub and plaintext, keeping only the one column.
  check(even_dev_ctrl_publish(d, UDS_TYPE_CALCULATIONSTATUS),
        {"calculationstatus/" + kDev, 0, host_, kDev, 0, rnd_,
         R"({"mac":")" + home_ + R"(","sub":"a1b2c3d4e5f6","mid":"70001","plaintext":{"t":"dat","cols":["PVGenedPwt"],"dat":[55]}})"});
  // Same topic as UDS_TYPE_STATUS, but the body holds only t, cols and dat.
  check(even_dev_ctrl_publish(d, UDS_TYPE_STATUS_MQTT),
        {"/jsonStatus/" + home_ + "/" + kDev, 0, host_, kDev, 0, rnd_,
         R"({"t":"dat","cols":["Pow","PVGenedPwt","x"],"dat":[1,55,"y"]})"});
  check(event_room_set_publish("70001", kDev.c_str(), 3),
        {"room/set", 0, host_, kDev, 0, rnd_,
         R"({"mac":")" + home_ + R"(","subMac":"a1b2c3d4e5f6","mid":"70001","roomid":3})"});
  // Retained per-home topic; sub is empty and mid is the host's.
  check(even_dev_ctrl_publish(const_cast<char*>(R"({"timer":1})"), UDS_TYPE_TIMERINFO),
        {"TimerInfo/" + home_, 1, host_, "", 0, rnd_,
         R"({"mac":")" + home_ + R"(","sub":"","mid":")" + mid_ + R"(","plaintext":{"timer":1}})"});
  // A scene answer for a command that carried no request id: logged, no made-up id.
  test_log().clear();
  // With no request id the answer carries r 500 and an empty tcid.
  check(event_scene_rsp_publish(d, 1), {"scene/resp", 0, host_, "", 0, rnd_, host_payload(R"({"r":500})")});
  EXPECT_TRUE(test_log().contains("Haven't reqId"));
}

TEST_F(BusPublish, RegistryListsOnlineSubAndDeviceCheck) {
  {
    auto lock = product_registry_lock();
    ASSERT_NE(add_dev(kDev, DEV_TYPE_UDP, 1), nullptr);
    ASSERT_NE(add_dev(kDev2, DEV_TYPE_CAN, 1), nullptr);
    // Registered offline, so it lands in the offline and failDev lists.
    ASSERT_NE(add_dev("a1b2c3d4e5f8", DEV_TYPE_485, 0), nullptr);
  }
  // Only online MACs, joined with '|' into one JSON string.
  check(event_host_onlinesub_publish(),
        {"/onlineSub", 0, host_, "", 0, rnd_, host_payload(R"("a1b2c3d4e5f6|a1b2c3d4e5f7")")});
  // Mode 0 reports both the online and the offline lists; mode 1 on the next call reports only the
  // failures as failDev.
  check(event_failDevHttp_publish(0, "r1"),
        {"checkDevAckHttp", 0, host_, "", 0, rnd_,
         host_payload(R"({"t":"CheckRes","online":["a1b2c3d4e5f6","a1b2c3d4e5f7"],"offline":["a1b2c3d4e5f8"],"requestId":"r1"})")});
  check(event_failDevHttp_publish(1, "r2"),
        {"checkDevAckHttp", 0, host_, "", 0, rnd_,
         host_payload(R"({"t":"CheckRes","failDev":["a1b2c3d4e5f8"],"requestId":"r2"})")});
  // Collected room sets go out once, for devices still registered.
  EXPECT_EQ(event_room_set_delay_publish(kDev.c_str(), 0), 0);
  EXPECT_EQ(event_room_set_delay_publish(kDev2.c_str(), 0), 0);
  EXPECT_TRUE(taken_publications().empty());
  ASSERT_EQ(product_delete_subdev_form_host(kDev2.c_str()), 0);
  // The null MAC with flag 1 flushes; kDev2 is gone by now, so a single room/set remains.
  EXPECT_EQ(event_room_set_delay_publish(nullptr, 1), 0);
  auto msgs = taken_publications();
  ASSERT_EQ(msgs.size(), 1u);
  // Only the body is checked here, opened with the random key.
  EXPECT_EQ(open_pack(msgs[0].payload, rnd_),
            R"({"mac":")" + home_ + R"(","subMac":"a1b2c3d4e5f6","mid":"70001","roomid":3})");
}

}  // namespace
