// BLE provisioning handlers, the lists of wired devices ("subBDev",
// "subDev") with their start indexes, switch bindings and scene requests,
// status refresh and activation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/bus_capture.h"
#include "handle_fixture.h"
#include "model/registry/kivo_linkinglist.h"
#include "protocol/handlers/kivo_handle_bind.h"
#include "protocol/handlers/kivo_handle_ble.h"
#include "protocol/handlers/kivo_handle_hooks.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_shell.h"
#include "support/fake_clock.h"
#include "support/fake_supplicant.h"
#include "support/test_env.h"
#include "wifi/kivo_wifi_manager.h"
#include "runtime/kivo_seam_calls.h"

namespace {

// Parses text into an owning kivo_cjson_ptr; when passed with .get(), the tree lives until the end
// of the full expression that uses it.
kivo_cjson_ptr cJSON_Parse_ptr(const char* text) { return kivo_cjson_ptr(cJSON_Parse(text)); }

// Handler tests that reset the linking lists and scene handlers, record seam calls, and save the
// home MAC, key and id so that TearDown can restore them.
class Provision : public HandleTest {
 protected:
  void SetUp() override {
    HandleTest::SetUp();
    ASSERT_EQ(product_linkinglists_init(), 0);
    // Publications left over from earlier set-up are drained next, so the bus counts in a test
    // start from zero.
    kivo_scene_handlers_reset_for_test();
    (void)take_bus_publications();
    kivo_seam_recording_set(true);
    kivo_seam_calls_clear();
    // Saved before the test changes them; TearDown writes them back, then clears the network key
    // and the active status.
    saved_mac = product_get_mac_str();
    saved_key = product_get_home_key();
    saved_id = product_get_homeId();
  }
  void TearDown() override {
    // Recording stops before the scene handlers are reset and the identity is restored.
    kivo_seam_recording_set(false);
    kivo_scene_handlers_reset_for_test();
    (void)product_set_mac_str(saved_mac.c_str());
    (void)product_set_home_key(saved_key.c_str());
    (void)product_set_homeId(saved_id);
    (void)product_set_Gnetkey("");
    (void)product_set_active_status(0);
    HandleTest::TearDown();
  }
  // Wired devices 0000abcd000000NN with models 7000NN on the linking lists.
  static void wired(int n) {
    for (int i = 0; i < n; ++i) {
      char mac[32], mid[16];
      snprintf(mac, sizeof mac, "0000abcd%08d", i);
      snprintf(mid, sizeof mid, "70%04d", i);
      ASSERT_GE(product_linkinglist_candev_add(mac, mid), 0);
    }
  }
  // Calls the handler as if the host record had sent the text.
  HandlerResult ble(request_func_t fn, const std::string& text) { return call(fn, text, &p->host); }

  std::string saved_mac, saved_key;
  int32_t saved_id = 0;
};

TEST_F(Provision, HomeBindStoresTheHomeOrRefusesIt) {
  // With homeMac and homeKey empty, the test expects a fixed MAC and the random key to be stored.
  HandlerResult r = ble(request_homeBind_handle, R"({"t":"homeBind","homeId":42,"homeMac":"","homeKey":""})");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(product_get_mac_str(), "02C3D50400000042");
  EXPECT_EQ(product_get_home_key(), product_get_random_key());
  EXPECT_EQ(product_get_homeId(), 42);
  EXPECT_NE(r.reply.find(R"("t":"homeBindOk","homeMac":"02C3D50400000042")"), std::string::npos);
  // Each case is refused: an id too large, negative or given as a string, a wrong "t", an
  // 18-character MAC, or a missing homeMac.
  struct Case {
    const char* text;
    int rc;
  } cases[] = {
      {R"({"t":"homeBind","homeId":100000000,"homeMac":"","homeKey":""})", -1},
      {R"({"t":"homeBind","homeId":-1,"homeMac":"","homeKey":""})", -1},
      {R"({"t":"homeBind","homeId":"7","homeMac":"","homeKey":""})", -1},
      {R"({"t":"homeBinds","homeId":7,"homeMac":"","homeKey":""})", -1},
      {R"({"t":"homeBind","homeId":7,"homeMac":"0000aaaa0000bbbb00","homeKey":"k"})", -1},
      {R"({"t":"homeBind","homeId":7,"homeKey":"k"})", -1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ble(request_homeBind_handle, c.text).rc, c.rc) << c.text;
    EXPECT_EQ(product_get_mac_str(), "02C3D50400000042") << c.text;  // nothing stored
  }
  // A full bind stores the given MAC and key, the domain and the active flag.
  r = ble(request_homeBind_handle,
          R"({"t":"homeBind","homeId":9,"homeMac":"0000aaaa0000bbbb","homeKey":"HomeKey012345678","domain":"d.example","isActive":1})");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(product_get_mac_str(), "0000aaaa0000bbbb");
  EXPECT_EQ(product_get_home_key(), "HomeKey012345678");
  EXPECT_EQ(product_get_APIDomain(), "d.example");
  EXPECT_EQ(product_get_active_status(), 1);
}

TEST_F(Provision, BindAndNetworkKey) {
  wired(3);
  // The bind reply packs the random key, the count of wired devices (3) and the host MAC, and goes
  // out under the default key.
  HandlerResult r = ble(request_bind_handle, R"({"t":"bind"})");
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.key, AES_KEY_TYPE_DEFAULT);
  EXPECT_EQ(r.reply, bt_send_blekey_make(product_get_random_key().c_str(), 3, product_get_host_mac_str().c_str()));
  // A missing or mistyped member: no answer, nothing stored.
  r = ble(request_GnetDev_handle, R"({"t":"GnetDev","GnetID":"5","GnetKey":"abcdefgh","BleinfoSend":1,"ssid":"s","psw":"p","host":"h"})");
  // A string GnetID still returns 0, but nothing is answered and the refusal is only logged.
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(r.reply.empty());
  EXPECT_TRUE(test_log().contains("package is invalid!"));
  // The Wi-Fi manager joins the network (its supplicant played, its waits on
  // the fake clock).
  auto sup = std::make_shared<FakeSupplicant>();
  // The fake supplicant takes the place of the command runner; previous is put back after the
  // join.
  auto previous = kivo_runner_install(sup);
  kivo_wifi_reset_for_test();
  // The Wi-Fi manager's waits run on this fake clock.
  kivo_clock_use_fake(1700000000);
  {
    // Advances the fake clock while in scope; the scope ends before the runner is put back.
    ClockPump pump(100);
    r = ble(request_GnetDev_handle,
            R"({"t":"GnetDev","GnetID":5,"GnetKey":"abcdefgh","BleinfoSend":1,"ssid":"home","psw":"secret-passphrase","host":"dis.example"})");
    // The Wi-Fi manager joins on its own thread, with the supplicant played
    // and the clock pumped until it is done.
    EXPECT_TRUE(wait_until([] { return !kivo_wifi_join_busy(); }, std::chrono::seconds(20)));
  }
  // Restored before the asserts, so a failed ASSERT does not leave the fake runner installed.
  kivo_runner_install(previous);
  ASSERT_EQ(r.rc, 0);
  // The network key is stored on both the product and the host record.
  EXPECT_EQ(product_get_Gnetkey(), "abcdefgh");
  EXPECT_STREQ(product_get_host_list()->Gnetkey, "abcdefgh");
  EXPECT_EQ(product_get_GnetID(), 5u);
  EXPECT_EQ(product_get_ssid(), "home");
  EXPECT_EQ(product_get_dis_port(), 1812);
  EXPECT_NE(r.reply.find(R"("t":"GnetOK","GNetID":5)"), std::string::npos);
  // Exactly one network is written to the supplicant.
  ASSERT_EQ(sup->networks().size(), 1u);
  EXPECT_EQ(sup->networks().begin()->second.fields["ssid"], "686f6d65");  // "home" in hex
  EXPECT_EQ(ble(request_bleCheck_handle, R"({"t":"bleCheck"})").rc, 0);
}

TEST_F(Provision, WiredDeviceListsFromTheirStartIndex) {
  wired(4);
  // Device 1 is also added as a CAN device: "subBDev" still lists it, but "subDev" leaves it out.
  add("0000abcd00000001", DEV_TYPE_CAN);  // bound: not listed by "subDev"
  // For each start index: the expected "subBDev" list, the MACs "subDev" lists, and the "i" its
  // reply carries.
  struct Case {
    const char* index;
    const char* ble_list;
    const char* sub_macs;  // MACs of "subDev"'s list, joined by ','
    int next;
  } cases[] = {
      {"0", "0000abcd00000000|700000#0000abcd00000001|700001#0000abcd00000002|700002#0000abcd00000003|700003",
       "0000abcd00000000,0000abcd00000002,0000abcd00000003,", 3},
      {"2", "0000abcd00000002|700002#0000abcd00000003|700003", "0000abcd00000003,", 3},
      {"-1", "", "", 3},
      {"4", "", "", 3},
      {"3000000000", "", "", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.index);
    // The index is spliced in unquoted, so "-1" and "3000000000" arrive as JSON numbers; indexes
    // out of range give empty lists.
    HandlerResult r = ble(request_subBDev_handle, std::string(R"({"t":"subBDev","i":)") + c.index + "}");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.reply, bt_send_subBList_make(0, c.ble_list));
    r = call(request_handle_subDev,
             std::string(R"({"t":"subDev","mac":"0000abcd00000001","cid":"x","i":)") + c.index + "}", &p->host);
    ASSERT_EQ(r.rc, 0);
    kivo_cjson_ptr reply = parse(r);
    // "c" and "i" stay 3 whatever the start index.
    EXPECT_EQ(member(reply.get(), "c"), "3");
    EXPECT_EQ(member(reply.get(), "i"), std::to_string(c.next));
    std::string macs;
    const cJSON* d = nullptr;
    // Each "mac" member is cut to the 16 characters after its first one, which the test compares
    // with the wired MACs.
    cJSON_ArrayForEach(d, cJSON_GetObjectItem(reply.get(), "list")) macs += member(d, "mac").substr(1, 16) + ",";
    EXPECT_EQ(macs, c.sub_macs);
  }
  // Without "mac", "subDev" is refused.
  EXPECT_EQ(call(request_handle_subDev, R"({"t":"subDev","i":0})", &p->host).rc, -1);
  // With no "i", "subBDev" starts at 0; a string "i" gives an empty list.
  EXPECT_EQ(ble(request_subBDev_handle, R"({"t":"subBDev"})").reply, bt_send_subBList_make(0, cases[0].ble_list));
  EXPECT_EQ(ble(request_subBDev_handle, R"({"t":"subBDev","i":"2"})").reply, bt_send_subBList_make(0, ""));
}

TEST_F(Provision, SubDevListsThirtyTwoAtATime) {
  wired(40);
  // Forty devices come in pages of 32: index 0 gives 32 entries and "i" 32, and index 32 gives the
  // last 8 and "i" 40.
  HandlerResult r = call(request_handle_subDev, R"({"t":"subDev","mac":"m","cid":"x","i":0})", &p->host);
  kivo_cjson_ptr reply = parse(r);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(reply.get(), "list")), 32);
  EXPECT_EQ(member(reply.get(), "i"), "32");
  r = call(request_handle_subDev, R"({"t":"subDev","mac":"m","cid":"x","i":32})", &p->host);
  reply = parse(r);
  EXPECT_EQ(cJSON_GetArraySize(cJSON_GetObjectItem(reply.get(), "list")), 8);
  EXPECT_EQ(member(reply.get(), "i"), "40");
}

TEST_F(Provision, SwitchBindPushSkipsElementsWithoutASwitch) {
  kivo_subdev_list_t* app = add("0000abcd00000077", DEV_TYPE_UDP);
  // Four elements: "a" valid, "b" without subMac, "c" with a numeric subMac, and "d" an unbind.
  // Only "a" and "d" are published and answered, each with 200, and "c" is logged as badly
  // formatted.
  const char* push =
      R"({"t":"switchBindPush","type":"bind","requestId":"R1","isWaitReq":0,"config":[)"
      R"({"type":"bind","subMac":"0000abcd00000001","reqId":"a"},{"type":"bind","reqId":"b"},)"
      R"({"type":"bind","subMac":7,"reqId":"c"},{"type":"unbind","subMac":"0000abcd00000002","reqId":"d"}]})";
  HandlerResult r = call(request_handle_switchBindPush, push, app);
  ASSERT_EQ(r.rc, 0);
  // With isWaitReq 0, the result goes out on the bus as switchBindRes, not as a reply.
  EXPECT_TRUE(r.reply.empty());
  const auto pubs = take_bus_publications();
  EXPECT_EQ(count_bus_publications(pubs, "scene/bind/0000abcd00000001", R"("reqId":"a")"), 1);
  EXPECT_EQ(count_bus_publications(pubs, "scene/unbind/0000abcd00000002", R"("reqId":"d")"), 1);
  EXPECT_EQ(count_bus_publications(pubs, "switchBindRes", R"("bindRes":[{"reqId":"a","r":200},{"reqId":"d","r":200}])"),
            1);
  EXPECT_TRUE(test_log().contains("subMac valuestring of switchbindpush is failed format"));
  // An element without "type" ends the push.
  EXPECT_EQ(call(request_handle_switchBindPush,
                 R"({"type":"bind","requestId":"R2","isWaitReq":0,"config":[{"subMac":"0000abcd00000001"}]})", app)
                .rc,
            -1);
}

TEST_F(Provision, SwitchBindAnswersAreCollectedUntilTheLastRequest) {
  kivo_subdev_list_t* app = add("0000abcd00000077", DEV_TYPE_UDP);
  // With isWaitReq 1, the result is held until every reqId has an answer.
  const char* push =
      R"({"type":"bind","requestId":"R9","isWaitReq":1,"config":[)"
      R"({"type":"bind","subMac":"0000abcd00000001","reqId":"a"},{"type":"bind","subMac":"0000abcd00000002","reqId":"b"}]})";
  ASSERT_EQ(call(request_handle_switchBindPush, push, app).rc, 0);
  EXPECT_EQ(call(request_handle_switchBindPush, push, app).rc, -1);  // the same request while waiting
  (void)take_bus_publications();
  kivo_cjson_ptr a(cJSON_Parse(R"({"plaintext":{"reqId":"a","r":200}})"));
  kivo_cjson_ptr b(cJSON_Parse(R"({"plaintext":{"reqId":"b","r":500}})"));
  // After "a" alone nothing is published; "b", answered through the unbind handler, completes the
  // set, and the result lists both in request order with their own r.
  EXPECT_EQ(magic_bind_resp_payload_handle(a.get()), 0);
  EXPECT_EQ(take_bus_publications().size(), 0u);
  EXPECT_EQ(magic_unbind_resp_payload_handle(b.get()), 0);
  EXPECT_EQ(count_bus_publications(take_bus_publications(), "switchBindRes",
                                   R"("requestId":"R9","bindRes":[{"reqId":"a","r":200},{"reqId":"b","r":500}])"),
            1);
  // An answer without a reqId is refused.
  kivo_cjson_ptr bad(cJSON_Parse(R"({"plaintext":{"r":200}})"));
  EXPECT_EQ(magic_bind_resp_payload_handle(bad.get()), -1);
}

TEST_F(Provision, ScenePushGoesToTheSceneServiceOnlyFromTheMiniApp) {
  kivo_subdev_list_t* udp = add("0000abcd00000077", DEV_TYPE_UDP);
  // From a UDP device the push returns 0 but starts no scene subscription.
  EXPECT_EQ(call(request_handle_sceneSinglepush, R"({"scene":{},"oper":0,"type":1,"requestId":"q"})", udp).rc, 0);
  EXPECT_TRUE(scene_subscriptions_started().empty());
  kivo_subdev_list_t* mini = test_subdev_add("miniApp", DEV_TYPE_MINIPRO);
  // From the mini app it replies 200 and starts the "create" subscription.
  HandlerResult r =
      call(request_handle_sceneSinglepush, R"({"scene":{"n":1},"oper":0,"type":1,"requestId":"q1"})", mini);
  ASSERT_EQ(r.rc, 0);
  EXPECT_EQ(r.reply, R"({"t":"sceneSinglepushRes","res":200})");
  EXPECT_EQ(scene_subscriptions_started(), std::vector<std::string>{"create"});
  // Refused: oper 2, type 3, or no "scene" member.
  struct Bad {
    const char* text;
  } bad[] = {{R"({"scene":{},"oper":2,"type":1,"requestId":"q"})"},
             {R"({"scene":{},"oper":0,"type":3,"requestId":"q"})"},
             {R"({"oper":0,"type":1,"requestId":"q"})"}};
  for (const Bad& b : bad) EXPECT_EQ(call(request_handle_sceneSinglepush, b.text, mini).rc, -1) << b.text;
}

TEST_F(Provision, SceneServiceAnswersReachTheMiniApp) {
  kivo_subdev_list_t* mini = test_subdev_add("miniApp", DEV_TYPE_MINIPRO);
  ASSERT_EQ(call(request_handle_sceneSinglepush, R"({"scene":{},"oper":0,"type":1,"requestId":"q1"})", mini).rc, 0);
  // Builds the service envelope: the MAC and the plain answer, encrypted with the default key and
  // placed under "pack".
  auto answer = [](const std::string& mac, const std::string& plain) {
    const std::string inner = R"({"mac":")" + mac + R"(","plaintext":)" + plain + "}";
    return R"({"i":1,"pack":")" + encrypt(product_get_default_key(), inner) + "\"}";
  };
  const std::string home = product_get_mac_str();
  // The answer to the waiting request q1 lands in the mini app's data, together with its sceneid
  // and fastconId.
  EXPECT_EQ(scene_create_resp(answer(home, R"({"reqId":"q1","r":200,"sceneId":77,"fastconId":5})").c_str()), 0);
  EXPECT_STREQ(mini->data,
               R"({"t":"sceneSingleSetRes","oper":0,"sceneid":77,"res":200,"fastconId":5,"requestId":"q1"})");
  // Another request's answer, or a failure: the mini app hears 500.
  EXPECT_EQ(scene_create_resp(answer(home, R"({"reqId":"q0","r":200,"sceneId":78})").c_str()), -1);
  // The 500 answer still names the waiting request, q1, with sceneid and fastconId at -1.
  EXPECT_STREQ(mini->data,
               R"({"t":"sceneSingleSetRes","oper":0,"sceneid":-1,"res":500,"fastconId":-1,"requestId":"q1"})");
  // A delete answer is reported with oper 1.
  EXPECT_EQ(scene_delete_resp(answer(home, R"({"reqId":"q1","r":200,"sceneId":77})").c_str()), 0);
  EXPECT_STREQ(mini->data,
               R"({"t":"sceneSingleSetRes","oper":1,"sceneid":77,"res":200,"fastconId":-1,"requestId":"q1"})");
  // Answers for another host, or that do not open, are dropped.
  const std::string before = mini->data;
  // The MAC inside the envelope must be the home MAC; another one returns -1.
  EXPECT_EQ(scene_create_resp(answer("0000aaaa0000ffff", R"({"reqId":"q1","r":200})").c_str()), -1);
  EXPECT_EQ(scene_create_resp(R"({"i":1,"pack":"not base64"})"), -1);
  EXPECT_EQ(scene_create_resp(nullptr), -1);
  // None of the three dropped answers changed the mini app's data.
  EXPECT_EQ(before, mini->data);
}

TEST_F(Provision, SceneCheckAnswersReachTheMiniApp) {
  kivo_subdev_list_t* mini = test_subdev_add("miniApp", DEV_TYPE_MINIPRO);
  // The first check starts the answer subscription.
  ASSERT_EQ(call(request_handle_checkSceneExe, R"({"t":"CheckSceneExe","reqId":"c1","sceneId":12})", mini).rc, 0);
  // The seam record shows exactly one subscription start.
  EXPECT_EQ(seam_calls("start_subscribe_scene_check_rsp").size(), 1u);
  auto answer = [](const std::string& plain) {
    const std::string inner = R"({"mac":")" + product_get_mac_str() + R"(","plaintext":)" + plain + "}";
    return R"({"i":1,"pack":")" + encrypt(product_get_default_key(), inner) + "\"}";
  };
  // The answer reaches the mini app as CheckSceneExeRes with the same members.
  ASSERT_EQ(scene_check_handle(answer(R"({"reqId":"c1","sceneId":12,"canExe":1})").c_str()), 0);
  EXPECT_STREQ(mini->data, R"({"t":"CheckSceneExeRes","reqId":"c1","sceneId":12,"canExe":1})");
  // A member missing, or an answer that does not open: nothing for the mini app.
  EXPECT_EQ(scene_check_handle(answer(R"({"reqId":"c2","sceneId":13})").c_str()), -1);
  // The answer without canExe is refused and logged.
  EXPECT_TRUE(test_log().contains("reqId_json or sceneid or canExe is null!!"));
  EXPECT_EQ(scene_check_handle(R"({"i":1,"pack":"not base64"})"), -1);
  EXPECT_EQ(scene_check_handle(nullptr), -1);
  // The data still holds the first answer.
  EXPECT_STREQ(mini->data, R"({"t":"CheckSceneExeRes","reqId":"c1","sceneId":12,"canExe":1})");
}

TEST_F(Provision, WebFrontEndSyncPublishesTheDevicesOfAType) {
  add("0000abcd00000001", DEV_TYPE_UDP);
  add("0000abcd00000002", DEV_TYPE_UDP);
  add("0000abcd00000003", DEV_TYPE_CAN);
  (void)take_bus_publications();
  // Type 3 publishes devinfo for each UDP device on its syncAckHttp topic and nothing for the CAN
  // device, and it keeps DEV_TYPE_UDP as the synced type.
  ASSERT_EQ(kivo_syncPersistent_handle(cJSON_Parse_ptr(R"({"oper":1,"type":3})").get()), 0);
  auto pubs = take_bus_publications();
  EXPECT_EQ(count_bus_publications(pubs, "syncAckHttp/0000abcd00000001", R"("t":"devinfo")"), 1);
  EXPECT_EQ(count_bus_publications(pubs, "syncAckHttp/0000abcd00000002", R"("t":"devinfo")"), 1);
  EXPECT_EQ(count_bus_publications(pubs, "syncAckHttp/0000abcd00000003", ""), 0);
  EXPECT_EQ(product_get_host_list()->t_syncPersistent, DEV_TYPE_UDP);
  // Type 12 asks the gateway service with "sub":"0".
  ASSERT_EQ(kivo_syncPersistent_handle(cJSON_Parse_ptr(R"({"oper":1,"type":12})").get()), 0);
  EXPECT_EQ(count_bus_publications(take_bus_publications(), "opGateway/check", R"("sub":"0")"), 1);
  // oper 0 sets the synced type to 15, as the test expects.
  ASSERT_EQ(kivo_syncPersistent_handle(cJSON_Parse_ptr(R"({"oper":0})").get()), 0);
  EXPECT_EQ(product_get_host_list()->t_syncPersistent, 15);
  // oper 3 and a string type are refused.
  EXPECT_EQ(kivo_syncPersistent_handle(cJSON_Parse_ptr(R"({"oper":3,"type":3})").get()), -1);
  EXPECT_EQ(kivo_syncPersistent_handle(cJSON_Parse_ptr(R"({"oper":1,"type":"3"})").get()), -1);
  EXPECT_TRUE(test_log().contains("value error!"));
}

TEST_F(Provision, ChecksubAsksTheBusForStatus) {
  add("0000abcd00000001", DEV_TYPE_CAN);
  // The host status upload of the bus handlers, above the handlers, only counted here.
  int uploads = 0;
  // The hook only counts its calls.
  kivo_handle_hooks_t hooks;
  hooks.host_status_upload = [&uploads] { return ++uploads, 0; };
  kivo_handle_set_hooks(hooks);
  // A "mac" request publishes fastcon and can checks, nothing on the 485 topic, and one host
  // status upload.
  ASSERT_EQ(call(request_handle_checksub, R"({"t":"checksub","mac":"x"})", &p->host).rc, 0);
  auto pubs = take_bus_publications();
  EXPECT_EQ(count_bus_publications(pubs, "fastcon/check", "online"), 1);
  EXPECT_EQ(count_bus_publications(pubs, "can/check", "status"), 1);
  // Every device of the type is "sub" "0": the radio service ignores any other word.
  EXPECT_EQ(count_bus_publications(pubs, "fastcon/check", R"("sub":"0")"), 2);
  EXPECT_EQ(count_bus_publications(pubs, "can/check", R"("sub":"0")"), 2);
  EXPECT_EQ(count_bus_publications(pubs, "485/check", "status"), 0);
  EXPECT_EQ(uploads, 1);
  // The hooks are cleared while uploads is still alive, since the hook holds a reference to it.
  kivo_handle_set_hooks({});
  // With "sub", both can/check publications name that device.
  ASSERT_EQ(call(request_handle_checksub, R"({"t":"checksub","sub":"0000abcd00000001"})", &p->host).rc, 0);
  pubs = take_bus_publications();
  EXPECT_EQ(count_bus_publications(pubs, "can/check", "0000abcd00000001"), 2);
  // With neither "mac" nor "sub", the request is refused.
  EXPECT_EQ(call(request_handle_checksub, R"({"t":"checksub"})", &p->host).rc, -1);
  // The sync of type-12 gateways asks their service about every device too.
  kivo_subdev_list_t* mini = test_subdev_add("miniApp", DEV_TYPE_MINIPRO);
  // Sent through the handler from the mini app, the type-12 sync asks the gateway service in the
  // same way.
  ASSERT_EQ(call(request_handle_syncPersistent, R"({"t":"syncPersistent","oper":1,"type":12})", mini).rc, 0);
  pubs = take_bus_publications();
  EXPECT_EQ(count_bus_publications(pubs, "opGateway/check", R"("sub":"0")"), 1);
}

TEST_F(Provision, ActivationOnlyWithANetworkKeyAndNotActive) {
  kivo_subdev_list_t* mini = test_subdev_add("miniApp", DEV_TYPE_MINIPRO);
  EXPECT_EQ(call(request_handle_activation, R"({"t":"activation"})", mini).rc, -1);  // no network key
  ASSERT_EQ(product_set_Gnetkey("abcdefgh"), 0);
  // A wrong "t" is refused even when a key is set.
  EXPECT_EQ(call(request_handle_activation, R"({"t":"activationX"})", mini).rc, -1);
  // The answer goes into mini->data instead of the reply, and activation becomes 2.
  HandlerResult r = call(request_handle_activation, R"({"t":"activation"})", mini);
  EXPECT_EQ(r.rc, 0);
  EXPECT_TRUE(r.reply.empty());  // answered through the repetition channel
  EXPECT_STREQ(mini->data, R"({"t":"activationRes","Gnetkey":"abcdefgh"})");
  EXPECT_EQ(product_get_activation(), 2);
  (void)take_bus_publications();
  // Called with null, it still publishes the network key on activationResHttp.
  EXPECT_EQ(kivo_activation_handle(nullptr), 0);
  EXPECT_EQ(count_bus_publications(take_bus_publications(), "activationResHttp", "abcdefgh"), 1);
  // Once the status is active, a request is refused.
  ASSERT_EQ(product_set_active_status(1), 0);
  EXPECT_EQ(call(request_handle_activation, R"({"t":"activation"})", mini).rc, -1);
  (void)product_set_activation(0, 0);
}

}  // namespace
