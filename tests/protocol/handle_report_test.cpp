// Heartbeats, acknowledgements, connection lists, broker credentials and the
// request ids of the mini app.
#include <gtest/gtest.h>

#include <string>

#include "handle_fixture.h"
#include "protocol/control/kivo_bincmd_retry.h"

namespace {

// One mac for each device kind used below. kMini is the mini-app device that sends updownFlag.
constexpr const char* kUdp = "0000bbbb00000002";
constexpr const char* kCan = "0000cccc00000003";
constexpr const char* k485 = "0000dddd00000004";
constexpr const char* kMini = "0000eeee00000005";

using ReportHandle = HandleTest;

// A heartbeat from a released UDP device gets no reply and returns -1. A reset command is queued
// for the device and its RSSI is left unchanged. Once the device is registered again, the same
// heartbeat gets hbok under the default key and updates RSSI and hb_ticks.
TEST_F(ReportHandle, HeartbeatOfAReleasedUdpDeviceGetsAResetInsteadOfHbok) {
  bincmd_retry_list_init(kivo_bincmd_retry_list());
  kivo_subdev_list_t* dev = add(kUdp, DEV_TYPE_UDP, SERVER_RELEASE);
  const std::string hb = R"({"t":"hb","cid":")" + std::string(kUdp) + R"(","RSSI":-51})";
  HandlerResult r = call(request_handle_hb, hb, dev);
  EXPECT_EQ(r.rc, -1);
  EXPECT_TRUE(r.reply.empty());
  EXPECT_NE(bincmd_retry_queue_info(kUdp).in_hand.find(R"("t":"reset")"), std::string::npos);
  EXPECT_TRUE(test_log().contains("do not responese the hbok!"));
  EXPECT_EQ(dev->RSSI, 0);

  // The queue is emptied so that the command in hand checked below is the one this heartbeat
  // queues, not the earlier reset.
  bincmd_retry_list_init(kivo_bincmd_retry_list());
  dev->f_register = SERVER_REGISTERED;
  r = call(request_handle_hb, hb, dev);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.reply, R"({"t":"hbok"})");
  EXPECT_EQ(r.key, AES_KEY_TYPE_DEFAULT);
  EXPECT_EQ(dev->RSSI, -51);
  EXPECT_NE(dev->hb_ticks, 0u);
  // No raw status yet: the device is asked for it.
  EXPECT_NE(bincmd_retry_queue_info(kUdp).in_hand.find(R"("t":"statusCheck")"), std::string::npos);
  bincmd_retry_list_init(kivo_bincmd_retry_list());
}

// How a "res" marks the command in hand depends on the device kind. For UDP, code 3 marks it
// failed and no code marks it done. A central controller ignores the code. WiFi marks it done. For
// CAN the command stays idle.
TEST_F(ReportHandle, ResMarksThePendingCommandByKindAndCode) {
  struct Case {
    dev_type_t type;
    const char* packet;
    bincmd_res_t flag;  // of the command in hand afterwards
  } cases[] = {
      {DEV_TYPE_UDP, R"({"t":"res","r":200,"code":3})", FLAG_RES_FAILURE},
      {DEV_TYPE_UDP, R"({"t":"res","r":200})", FLAG_RES_SUCCESS},
      {DEV_TYPE_CENTCTRL, R"({"t":"res","r":200,"code":3})", FLAG_RES_SUCCESS},
      {DEV_TYPE_WIFI, R"({"t":"res","r":200})", FLAG_RES_SUCCESS},
      {DEV_TYPE_CAN, R"({"t":"res","r":200})", FLAG_RES_IDLE},
  };
  // The sender is stubbed to return 0, so bincmd_retry_walk can send the command without a
  // network.
  bincmd_retry_set_sender_for_test([](const std::string&) { return 0; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.packet);
    // Each case clears the registry and the retry list, so that `add` creates a fresh device of
    // the case's kind and the queue holds only this case's command.
    product_host_list_reset();
    bincmd_retry_list_init(kivo_bincmd_retry_list());
    kivo_subdev_list_t* dev = add(kUdp, c.type);
    ASSERT_EQ(bincmd_cmd_node_insert(kivo_bincmd_retry_list(), kUdp, R"({"t":"x"})"), 0);
    bincmd_retry_walk(kivo_bincmd_retry_list());  // sent once: now waiting for the answer
    HandlerResult r = call(request_handle_res, c.packet, dev);
    EXPECT_EQ(r.rc, 0);
    EXPECT_TRUE(r.reply.empty());
    EXPECT_EQ(bincmd_retry_queue_info(kUdp).flag, c.flag);
  }
  bincmd_retry_set_sender_for_test(nullptr);
  bincmd_retry_list_init(kivo_bincmd_retry_list());
}

// The reply lists the requested online device, then the host's own mac last. The requested offline
// device is listed and logged as offline. The non-string element 5 is dropped, and the UDP device
// that was not asked about is not listed. The request comes through the pipeline's scratch entry,
// not a registry device.
TEST_F(ReportHandle, ConnectListsTheHostLast) {
  add(kCan, DEV_TYPE_CAN, SERVER_REGISTERED, 0);
  add(k485, DEV_TYPE_485, SERVER_REGISTERED, 1);
  add(kUdp, DEV_TYPE_UDP, SERVER_REGISTERED, 1);  // not listed
  const std::string req = std::string(R"({"t":"connect","onlineSub":[")") + kCan + R"("],"offlineSub":[")" + k485 +
                          R"(",5]})";
  HandlerResult r = call(request_handle_connect, req, &p->scratch);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.key, AES_KEY_TYPE_DEFAULT);
  EXPECT_EQ(r.reply, std::string(R"({"t":"connect","online":1,"mac":")") + kHome + R"(","onlineSub":[")" + kCan +
                         R"(",")" + kHostMac + R"("],"offlineSub":[")" + k485 + R"("]})");
  EXPECT_TRUE(test_log().contains(std::string("'") + k485 + "' is offline!"));
}

// An unregistered device gets 404 with an empty loginInfo. For a registered device, the unknown
// name "what" gives 406 and stops the answer there, so only mqttUser is returned and mqttPsw is
// not. A macId of 0 is assigned a value of 1 or more before it is reported as GnetID.
TEST_F(ReportHandle, LoginInfoAnswersByRegistrationAndStopsAtAnUnknownName) {
  kivo_subdev_list_t* dev = add(kUdp, DEV_TYPE_UDP, SERVER_UNREGISTER);
  HandlerResult r = call(request_handle_getLoginInfo, R"({"t":"getLoginInfo","loginInfo":["mqttUser"]})", dev);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.reply, R"({"t":"loginInfoRes","r":404,"loginInfo":{}})");
  EXPECT_TRUE(test_log().contains("dev_list is not register "));

  dev->f_register = SERVER_REGISTERED;
  r = call(request_handle_getLoginInfo, R"({"t":"getLoginInfo","loginInfo":["mqttUser","what","mqttPsw"]})", dev);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.reply, R"({"t":"loginInfoRes","r":406,"loginInfo":{"mqttUser":")" + product_get_mqttuser() + "\"}}");
  EXPECT_TRUE(test_log().contains("option invalid"));

  dev->macId = 0;
  r = call(request_handle_getLoginInfo, R"({"t":"getLoginInfo","loginInfo":["mqttPort","GnetID"]})", dev);
  kivo_cjson_ptr o = parse(r);
  EXPECT_EQ(member(o.get(), "r"), "200");
  EXPECT_GE(dev->macId, 1);
  EXPECT_EQ(member(o.get(), "loginInfo"), R"({"mqttPort":1883,"GnetID":)" + std::to_string(dev->macId) + "}");
}

TEST_F(ReportHandle, UpdownRequestIdsAreBoundedAndDuplicatesIgnored) {
  kivo_subdev_list_t* mini = add(kMini, DEV_TYPE_MINIPRO);
  add(kUdp, DEV_TYPE_UDP);
  // The config element {"x":1} has no "sub". It is logged and skipped, and the valid element is
  // still answered.
  const std::string config = std::string(R"(,"config":[{"sub":")") + kUdp + R"(","reqId":"a1"},{"x":1}]})";
  HandlerResult r = call(request_handle_updown, R"({"t":"updownFlag","requestId":"r-1")" + config, mini);
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(r.reply.empty());  // the answer goes through the mini-app channel
  EXPECT_TRUE(test_log().contains("updown sub is null"));
  // The answer waits in the mini app's page buffer for the repetition channel.
  ASSERT_NE(mini->data, nullptr);
  EXPECT_NE(std::string(mini->data).find(std::string(R"("r":[{"mac":")") + kUdp), std::string::npos);
  test_log().clear();
  // Repeating requestId "r-1" is refused as a duplicate.
  EXPECT_EQ(call(request_handle_updown, R"({"t":"updownFlag","requestId":"r-1")" + config, mini).rc, -1);
  EXPECT_TRUE(test_log().contains("updown info  reqid is same"));

  // 49 characters fit the 50-byte buffer and are compared whole; 50 are refused.
  const std::string id49(49, 'i');
  // The first 49-character id is accepted. Repeating it is refused as a duplicate. A 50-character
  // id is refused with the log line for a missing id.
  EXPECT_EQ(call(request_handle_updown, R"({"t":"updownFlag","requestId":")" + id49 + "\"" + config, mini).rc, 0);
  EXPECT_EQ(call(request_handle_updown, R"({"t":"updownFlag","requestId":")" + id49 + "\"" + config, mini).rc, -1);
  test_log().clear();
  EXPECT_EQ(call(request_handle_updown, R"({"t":"updownFlag","requestId":")" + id49 + "j\"" + config, mini).rc, -1);
  EXPECT_TRUE(test_log().contains("updown flag reqid is NULL"));
}

TEST_F(ReportHandle, ConfigStatusWritesAndReadsTheStore) {
  kivo_subdev_list_t* dev = add(kUdp, DEV_TYPE_UDP);
  // Reading before any write answers with empty data and logs that the file is missing. After a
  // write of a JSON string, the same read returns that string.
  HandlerResult r = call(request_handle_configStatus, R"({"t":"configStatus","oper":"r"})", dev);
  EXPECT_EQ(r.reply, R"({"t":"configStatusAck","data":""})");
  EXPECT_TRUE(test_log().contains("the file is not existent!"));
  r = call(request_handle_configStatus, R"({"t":"configStatus","oper":"w","data":"{\"a\":1}"})", dev);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(r.reply, R"({"t":"configStatusAck"})");
  r = call(request_handle_configStatus, R"({"t":"configStatus","oper":"r"})", dev);
  EXPECT_EQ(r.reply, R"({"t":"configStatusAck","data":"{\"a\":1}"})");
}

TEST_F(ReportHandle, UtmAnswersTheSystemTime) {
  HandlerResult r = call(request_handle_Utm, R"({"t":"Utm"})", add(kUdp, DEV_TYPE_UDP));
  kivo_cjson_ptr o = parse(r);
  EXPECT_EQ(member(o.get(), "t"), "\"resUtm\"");
  // member keeps the quotes, so 19 characters of time plus two quotes give 21.
  EXPECT_EQ(member(o.get(), "time").size(), 21u);  // "YYYY-MM-DD hh:mm:ss"
}

// Every handler: a missing, mistyped or oversize member gets its one log line
// and no reply.
struct Malformed {
  // One row: a trace label, the handler, the packet, the device kind registered as the sender, and
  // the log substring expected.
  const char* label;
  request_func_t fn;
  std::string packet;
  dev_type_t type;
  const char* logged;
};

TEST_F(ReportHandle, MalformedMembersGetTheirLogLineAndNoReply) {
  const std::string udp = kUdp;
  // Each row breaks one rule of its handler. Examples: a non-string or missing member, r other
  // than 200, a child mac longer than 15 characters, an upgrade mac that is not the host's, and
  // URLs that are refused because of their scheme, a space, or their length.
  const Malformed cases[] = {
      {"status none", request_handle_status, R"({"t":"status","mac":5})", DEV_TYPE_UDP,
       "pack packet have not 't' key!"},
      {"binStatus mac", request_handle_binStatus, R"({"t":"binStatus","mac":1})", DEV_TYPE_UDP, "lack mac key!"},
      {"binStatus other mac", request_handle_binStatus, R"({"t":"binStatus","mac":"x"})", DEV_TYPE_UDP,
       "status packet mac is err!"},
      {"dat type", request_handle_dat, R"({"t":"dat"})", DEV_TYPE_NONE, "illegal deveice type :0"},
      {"connect off", request_handle_connect, R"({"t":"connect","offlineSub":{},"onlineSub":[]})", DEV_TYPE_UDP,
       "have not 'joffline' key"},
      {"connect on", request_handle_connect, R"({"t":"connect","offlineSub":[],"onlineSub":"x"})", DEV_TYPE_UDP,
       "have not 'jonline' key"},
      {"hb cid", request_handle_hb, R"({"t":"hb","cid":7})", DEV_TYPE_UDP, "pack packet have not 't' key!"},
      {"hb other", request_handle_hb, R"({"t":"hb","cid":"0000000000000000"})", DEV_TYPE_UDP,
       "hb packet cid is err!"},
      {"ret r", request_handle_ret, R"({"t":"ret","r":"200"})", DEV_TYPE_UDP, "ret packet have not 'r' key!"},
      {"ret 500", request_handle_ret, R"({"t":"ret","r":500})", DEV_TYPE_UDP, "ret packet r is not 200, r-> 500"},
      {"res r", request_handle_res, R"({"t":"res"})", DEV_TYPE_UDP, "res packet have not 'r' key!"},
      {"res 404", request_handle_res, R"({"t":"res","r":404})", DEV_TYPE_UDP, "res packet r is not 200, r-> 404"},
      {"binSub outer", request_handle_binSubStatus, R"({"t":"binSubStatus","mac":")" + udp + R"("})",
       DEV_TYPE_GATEWAY, "t_json or mac_json or status_json is NULL!"},
      {"binSub outer type", request_handle_binSubStatus,
       R"({"t":"binSubStatus","mac":")" + udp + R"(","binSubStatus":"x"})", DEV_TYPE_GATEWAY,
       "t_json or mac_json or status_json type illegal!"},
      {"binSub unknown gw", request_handle_binSubStatus,
       R"({"t":"binSubStatus","mac":"0000000000000000","binSubStatus":{}})", DEV_TYPE_GATEWAY,
       "haven't 0000000000000000 sub device!"},
      {"binSub inner", request_handle_binSubStatus,
       R"({"t":"binSubStatus","mac":")" + udp + R"(","binSubStatus":{"t":"binStatus","mac":"c","mid":"1"}})",
       DEV_TYPE_GATEWAY, "json_t or json_mac or json_mid or json_status is NULL!"},
      {"binSub inner type", request_handle_binSubStatus,
       R"({"t":"binSubStatus","mac":")" + udp +
           R"(","binSubStatus":{"t":"binStatus","mac":"c","mid":1,"binStatus":"AA"}})",
       DEV_TYPE_GATEWAY, "json_t or json_mac or json_mid or  json_status type illegal!"},
      {"binSub inner t", request_handle_binSubStatus,
       R"({"t":"binSubStatus","mac":")" + udp +
           R"(","binSubStatus":{"t":"x","mac":"c","mid":"1","binStatus":"AA"}})",
       DEV_TYPE_GATEWAY, "type isn't binStatus package!"},
      {"binSub long child", request_handle_binSubStatus,
       R"({"t":"binSubStatus","mac":")" + udp +
           R"(","binSubStatus":{"t":"binStatus","mac":"0123456789abcdefg","mid":"1","binStatus":"AA"}})",
       DEV_TYPE_GATEWAY, "json_mac valuestring length bigger than 15!"},
      {"binSubEvent outer", request_handle_binSubEvent, R"({"t":"binSubEvent","mac":")" + udp + R"("})",
       DEV_TYPE_GATEWAY, "t_json or mac_json or event_json is NULL!"},
      {"binSubEvent child", request_handle_binSubEvent,
       R"({"t":"binSubEvent","mac":")" + udp +
           R"(","binSubEvent":{"t":"e","mac":"c1","mid":"1","binEvent":"AA"}})",
       DEV_TYPE_GATEWAY, "the sub-subdevice dose not exist!"},
      {"config oper", request_handle_configStatus, R"({"t":"configStatus"})", DEV_TYPE_UDP, "oper_json is NULL"},
      {"config oper type", request_handle_configStatus, R"({"t":"configStatus","oper":1})", DEV_TYPE_UDP,
       "oper_json value type  is error"},
      {"config data", request_handle_configStatus, R"({"t":"configStatus","oper":"w","data":{}})", DEV_TYPE_UDP,
       "data_json is NULL"},
      {"config oper value", request_handle_configStatus, R"({"t":"configStatus","oper":"x"})", DEV_TYPE_UDP,
       "oper_json value is error,x"},
      {"485", request_handle_485Configure, R"({"t":"485Configure"})", DEV_TYPE_MINIPRO, "t_json or cfg_json is NULL!"},
      {"upgrade url", request_handle_upgrade, R"({"t":"upgrade","mac":")" + std::string(kHome) + R"(","url":5})",
       DEV_TYPE_UDP, "t_json or mac_json or url_json is null!"},
      {"upgrade t", request_handle_upgrade,
       R"({"t":"upgradeX","mac":")" + std::string(kHome) + R"(","url":"http://x/y.bin"})", DEV_TYPE_UDP,
       "this isn't upgrade!"},
      {"upgrade mac", request_handle_upgrade, R"({"t":"upgrade","mac":")" + udp + R"(","url":"http://x/y.bin"})",
       DEV_TYPE_UDP, "the target host isn't this machine"},
      {"upgrade short", request_handle_upgrade, R"({"t":"upgrade","mac":")" + std::string(kHome) + R"(","url":"http://"})",
       DEV_TYPE_UDP, "url is error!"},
      {"upgrade file url", request_handle_upgrade,
       R"({"t":"upgrade","mac":")" + std::string(kHome) + R"(","url":"file:///etc/passwd"})", DEV_TYPE_UDP,
       "url is error!"},
      {"upgrade ftp url", request_handle_upgrade,
       R"({"t":"upgrade","mac":")" + std::string(kHome) + R"(","url":"ftp://x/y.bin"})", DEV_TYPE_UDP,
       "url is error!"},
      {"upgrade url with a space", request_handle_upgrade,
       R"({"t":"upgrade","mac":")" + std::string(kHome) + R"(","url":"http://x/y z.bin"})", DEV_TYPE_UDP,
       "url is error!"},
      {"upgrade long", request_handle_upgrade,
       R"({"t":"upgrade","mac":")" + std::string(kHome) + R"(","url":"http://)" + std::string(250, 'u') + "\"}",
       DEV_TYPE_UDP, "url is error!"},
      {"checkScene", request_handle_checkSceneExe, R"({"t":"CheckSceneExe","reqId":{}})", DEV_TYPE_MINIPRO,
       "json_reqid or json_sceneid is null"},
      {"updown reqid", request_handle_updown, R"({"t":"updownFlag","requestId":3})", DEV_TYPE_MINIPRO,
       "updown flag reqid is NULL"},
      {"updown config", request_handle_updown, R"({"t":"updownFlag","requestId":"q","config":{}})",
       DEV_TYPE_MINIPRO, "config parameter is null or empty"},
      {"login missing", request_handle_getLoginInfo, R"({"t":"getLoginInfo"})", DEV_TYPE_UDP, "json_login is NULL"},
      {"login type", request_handle_getLoginInfo, R"({"t":"getLoginInfo","loginInfo":"mqttUser"})", DEV_TYPE_UDP,
       "getLoginInfo type isn't cjson_array"},
  };
  for (const Malformed& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh registry and log for each row, so that each expected line must come from this row's
    // call.
    product_host_list_reset();
    test_log().clear();
    // For DEV_TYPE_NONE the device is added as UDP and then retyped, so the "dat" handler sees a
    // device of type 0.
    kivo_subdev_list_t* dev = add(kUdp, c.type == DEV_TYPE_NONE ? DEV_TYPE_UDP : c.type);
    if (c.type == DEV_TYPE_NONE) dev->dev_type = DEV_TYPE_NONE;
    HandlerResult r = call(c.fn, c.packet, dev);
    EXPECT_EQ(r.rc, -1);
    EXPECT_TRUE(r.reply.empty());
    EXPECT_TRUE(test_log().contains(c.logged)) << test_log().text();
  }
}

}  // namespace
