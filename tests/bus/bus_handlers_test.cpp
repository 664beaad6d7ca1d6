// Bus event handlers: for each topic family the effect on the registry, the
// publications and the requests handed to the pipeline, and what a malformed
// payload of the family does (nothing, -1).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ble/kivo_bt_data.h"
#include "bus/handlers/kivo_uds_handle.h"
#include "bus/kivo_bus_state.h"
#include "bus_handlers_fixture.h"
#include "fastcon/fastcon_db.h"
#include "fastcon/link/fastcon_debug.h"
#include "model/identity/kivo_info.h"
#include "model/registry/kivo_devlist.h"
#include "model/registry/kivo_linkinglist.h"
#include "platform/kivo_paths.h"
#include "runtime/kivo_clock.h"
#include "runtime/kivo_log.h"
#include "support/fake_clock.h"
#include "support/recording_runner.h"
#include "support/test_devices.h"
#include "support/test_env.h"
#include "update/kivo_host_run_info.h"
#include "update/kivo_restore_record.h"
#include "update/kivo_so_server.h"

namespace {

const std::string kCan = "0000cccc00000001";
const std::string kUdp = "a1b2c3d4e5f6";
const std::string kLight = "0000ffff00000001";

size_t log_lines_with(const std::string& needle) {
  size_t n = 0;
  for (const std::string& line : test_log().lines()) n += line.find(needle) != std::string::npos;
  return n;
}

TEST_F(BusHandlers, MalformedPayloadsOfEveryFamilyAreRefused) {
  const struct {
    const char* topic;
    std::string payload;
  } rows[] = {
      {"/online", R"({"sub":""})"},                                          // no plaintext
      {"/online", bus(R"({"onlineSub":[]})")},                               // no offline list
      {"/online", bus(R"({"onlineSub":[],"offlineSub":"x"})")},              // not an array
      {"/key", bus(R"({"cols":["key"]})")},                                  // no dat
      {"/key", bus(R"({"cols":["key","active"],"dat":["reset"]})")},         // lengths differ
      {"/fastcon/pair", bus(R"({"opt":["pair"]})")},                         // no p
      {"devInfoHttp/x", bus(R"({"t":"devinfo","infolist":["a1b2c3d4e5f6"]})")},  // no second slash
      {"devInfoHttp/h/d", bus(R"({"t":"other","infolist":["a1b2c3d4e5f6"]})")},
      {"devInfoHttp/h/d", bus(R"({"t":"devinfo","infolist":[12]})")},        // MAC not a string
      {"devInfoHttp/h/d", bus(R"({"t":"devinfo","infolist":["a1b2c3d4e5f6aabbccdd"]})")},  // too long
      {"delDevInfoHttp/h/ffffffffffff", bus(R"("gone")")},                   // unknown device
      {"/jsonStatus/h/d", R"({"mac":"a1b2c3d4e5f6"})"},                      // no mid
      {"/jsonRequest/h/d", R"({"sub":"ffffffffffff"})"},                     // unknown device
      {"/jsonResponse/a1b2c3d4e5f", "{}"},                                   // 11-character tail
      {"room/set", R"({"subMac":"ffffffffffff","roomid":1})"},               // unknown device
      {"room/set", R"({"subMac":"a1b2c3d4e5f6","roomid":"1"})"},             // room not a number
      {"scene/set/1", R"({"mac":"x","subMac":"y","type":1,"cmd":"{}"})"},    // no subSceneID
      {"/notice", R"({"type":0,"action":1})"},                               // no detail
      {"roomInfoHttp/h", bus(R"({"t":"roomList"})")},                        // no roomList
      {"roomInfoHttp/h", bus(R"({"t":"other","roomList":[]})")},
      {"store4massage/event/x", bus(R"(["e"])", "child", "ffffffffffff")},   // parent unknown
      {"TimerInfo/h", bus(R"({"t":"Timedat"})")},                            // no list
  };
  for (const auto& r : rows) EXPECT_EQ(dispatch(r.topic, r.payload), -1) << r.topic << " " << r.payload;
  EXPECT_EQ(product_get_host_subdev_count(), 0u);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(take_bus_publications().empty());
}

TEST_F(BusHandlers, OnlineListsMarkDevicesAndTheLinkingList) {
  add(kCan, DEV_TYPE_CAN, "60");
  add(kUdp, DEV_TYPE_UDP);
  ASSERT_GE(product_linkinglist_candev_add(kCan.c_str(), "60"), 0);
  ASSERT_EQ(dispatch("/online", bus(R"({"onlineSub":[")" + kUdp + R"(",7],"offlineSub":[")" + kCan + R"("]})")), 0);
  EXPECT_EQ(product_subdev_snapshot(kUdp.c_str())->rec.online, 1);
  EXPECT_EQ(product_subdev_snapshot(kCan.c_str())->rec.online, 0);
  EXPECT_EQ(product_linkinglist_dev_get(kCan.c_str(), DEV_TYPE_CAN, 0, nullptr), -1);  // taken off the list
  EXPECT_TRUE(test_log().contains("delete success"));
}

TEST_F(BusHandlers, ColumnsRunInOrderWithTheirRules) {
  product_set_active_status(1);
  // Reset, then active: the host forgets its home and reboots (the reboot
  // waits on the clock), and active is set after.
  kivo_clock_use_fake(1000);
  {
    ClockPump pump(1000);
    ASSERT_EQ(dispatch("/key", bus(R"({"cols":["key","active"],"dat":["reset",1]})")), 0);
  }
  EXPECT_TRUE(test_log().contains("the Home Host is ready to reset!"));
  EXPECT_GE(test_runner().find("^reboot$"), 0);
  EXPECT_EQ(product_get_active_status(), 1);
  bus_identity_setup();  // the reset wiped the identity
  // The standby flag only rises, and 2 is ignored.
  const struct {
    int flag, value, expect;
  } standby[] = {{0, 1, 1}, {0, 3, 0}, {1, 3, 3}, {3, 1, 3}, {1, 2, 1}};
  for (const auto& s : standby) {
    kivo_set_standby_flag(s.flag);
    ASSERT_EQ(dispatch("/parameter", bus(R"({"cols":["standby"],"dat":[)" + std::to_string(s.value) + "]}")), 0);
    EXPECT_EQ(kivo_get_standby_flag(), s.expect) << s.flag << " " << s.value;
  }
  // The scene lock needs a standby flag of 2 at least; a wrong type is skipped.
  kivo_bus_scene_lock_set(0);
  ASSERT_EQ(dispatch("/host", bus(R"({"cols":["scenelock"],"dat":[1]})")), 0);
  EXPECT_EQ(kivo_bus_scene_lock(), 0);
  kivo_set_standby_flag(2);
  ASSERT_EQ(dispatch("/host", bus(R"({"cols":["scenelock"],"dat":[1]})")), 0);
  EXPECT_EQ(kivo_bus_scene_lock(), 1);
  ASSERT_EQ(dispatch("/host", bus(R"({"cols":["BindResult","opToken","active"],"dat":[0,{"a":1},"x"]})")), 0);
  EXPECT_EQ(kivo_bus_bind_result(), 0);
  EXPECT_EQ(kivo_bus_op_tokens(), R"({"a":1})");
  EXPECT_EQ(product_get_active_status(), 1);
  // A version check answers on "/checkRes".
  (void)take_bus_publications();
  ASSERT_EQ(dispatch("/check", bus(R"({"cols":["type"],"dat":["updateHid"]})")), 0);
  // No version service is configured in this board root: no version. The
  // query runs off the bus thread; its answer comes once.
  int answers = 0;
  EXPECT_TRUE(wait_until([&] {
    answers += count_bus_publications(take_bus_publications(), "/checkRes", R"({"cols":["updateHid"],"dat":["fail"]})");
    return answers >= 1;
  }));
  EXPECT_TRUE(test_log().contains("no version service configured"));
  EXPECT_EQ(answers, 1);
}

TEST_F(BusHandlers, CloudConnectNoticeSetsTheCloudLinkNotTheInternetFlag) {
  ASSERT_EQ(product_set_net_status(1), 0);
  ASSERT_EQ(dispatch("mqtt/connect", bus(R"({"cols":["connect"],"dat":[1]})")), 0);
  EXPECT_EQ(get_host_net_info(), 1);
  ASSERT_EQ(dispatch("mqtt/connect", bus(R"({"cols":["connect"],"dat":[0]})")), 0);
  EXPECT_EQ(get_host_net_info(), 0);
  EXPECT_EQ(product_get_net_status(), 1) << "the Internet stays reachable while the cloud link is down";
  ASSERT_EQ(product_set_net_status(0), 0);
  ASSERT_EQ(dispatch("mqtt/connect", bus(R"({"cols":["connect"],"dat":[1]})")), 0);
  EXPECT_EQ(product_get_net_status(), 0) << "the monitor announces the recovery itself";
  EXPECT_EQ(get_host_net_info(), 1);
}

// Where no backup or restore can run, the requester hears the failure and a
// pairing in progress is not suspended.
TEST_F(BusHandlers, BackupAndRestoreThatCannotRunReportFailure) {
  product_set_match_status(3);
  ASSERT_EQ(dispatch("/key", bus(R"({"cols":["key"],"dat":["backup"]})")), 0);
  auto pubs = take_bus_publications();
  EXPECT_EQ(count_bus_publications(pubs, "/host", R"({"cols":["backup"],"dat":["fail"]})"), 1);
  EXPECT_EQ(count_bus_publications(pubs, "/host", R"("matching")"), 0);
  EXPECT_EQ(product_get_match_status(), 3) << "the pairing goes on";
  // A cloud command's restore: the host status carries restore-download 3.
  set_restore_touch_flag(2);
  ASSERT_EQ(product_set_restore_download(1), 0);
  ASSERT_EQ(dispatch("/key", bus(R"({"cols":["key"],"dat":["webRestore"]})")), 0);
  pubs = take_bus_publications();
  EXPECT_EQ(count_bus_publications(pubs, "/host", R"({"cols":["restore"],"dat":["fail"]})"), 1);
  EXPECT_EQ(product_get_restore_download(), 3);
  EXPECT_EQ(product_get_match_status(), 3);
  // The mini app's cloud restore request is answered 500 for its file.
  EXPECT_EQ(dispatch("restore/cloud/touch", bus(R"({"fileId":77,"hostMac":"a1b2c3d4e5f6","env":"dev"})")), -1);
  EXPECT_EQ(count_bus_publications(take_bus_publications(), "restore/cloud/result",
                                   R"({"r":500,"fileId":"77","t":"cloudReplaceRes"})"),
            1);
  product_set_match_status(0);
}

TEST_F(BusHandlers, MatchingKeyAndFastconPairing) {
  product_set_match_status(0);
  ASSERT_EQ(dispatch("/key", bus(R"({"cols":["key"],"dat":["matching"]})")), 0);
  EXPECT_EQ(product_get_match_status(), 3);
  EXPECT_EQ(kivo_bt_status_get(), BT_TOADV);
  EXPECT_GE(matching_timeout_timer_id(), 0);
  product_set_match_status(1);
  ASSERT_EQ(dispatch("/key", bus(R"({"cols":["key"],"dat":["matching"]})")), 0);
  EXPECT_EQ(product_get_match_status(), 2);
  EXPECT_GE(test_runner().find("^pidof wpa_supplicant$"), 0);  // the Wi-Fi manager turns the radio off
  EXPECT_TRUE(test_log().contains("WiFi is turned off successfully"));
  // The fastcon service reports the pairing: activation completes.
  ASSERT_EQ(product_set_activation(2, 0), 0);
  (void)take_bus_publications();
  ASSERT_EQ(dispatch("/fastcon/pair", bus(R"({"opt":["x","pair"],"p":[1,"success"]})")), 0);
  EXPECT_EQ(product_get_match_status(), 1);
  EXPECT_EQ(product_get_activation(), 1);
  EXPECT_EQ(matching_timeout_timer_id(), -1);
  // The mini app hears the outcome (none is bound here, so the push is refused).
  EXPECT_TRUE(test_log().contains("activation result (1) could not be pushed to the mini app"));
  EXPECT_EQ(count_bus_publications(take_bus_publications(), "/host", R"({"cols":["matching"],"dat":["success"]})"), 1);
}

TEST_F(BusHandlers, FrontEndRegistersAWiredDevice) {
  (void)so_sub_topics_take();
  const std::string info = R"(["0000cccc00000001","60",-1,1,2,"","1.0","v","Key0000000000001","can ac","{\"opt\":[]}","n",0])";
  ASSERT_EQ(dispatch("devInfoHttp/" + home() + "/" + kCan, bus(R"({"t":"devinfo","newly":1,"infolist":)" + info + "}")),
            0);
  auto snap = product_subdev_snapshot(kCan.c_str());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->rec.dev_type, DEV_TYPE_CAN);
  EXPECT_EQ(snap->rec.f_register, SERVER_REGISTERED);
  EXPECT_GE(snap->rec.macId, 0);
  EXPECT_STREQ(snap->rec.hid, "7390215846032+QMX27C5V1.0.bin");
  EXPECT_EQ(snap->data, R"({"opt":[]})");  // the extension is its cached status
  auto pubs = take_bus_publications();
  EXPECT_EQ(count_bus_publications(pubs, "devInfoHttp/" + home() + "/" + kCan, R"("infolist":["0000cccc00000001")"), 1);
  // The plug-in service subscribes to the model's release list.
  EXPECT_EQ(so_sub_topics_take(), std::vector<std::string>{"firmware/60_481502093317/number"});
  // It has cached status: no checks. Without one, it is asked online and status.
  EXPECT_EQ(count_bus_publications(pubs, "can/check", ""), 0);
  const std::string bare = R"(["0000cccc00000002","60",-1,1,2,"","1.0","v","Key0000000000002","can 2","","n",0])";
  ASSERT_EQ(dispatch("devInfoHttp/" + home() + "/x", bus(R"({"t":"devinfo","infolist":)" + bare + "}")), 0);
  pubs = take_bus_publications();
  EXPECT_EQ(count_bus_publications(pubs, "can/check", R"({"cols":["online"],"dat":[1]})"), 1);
  EXPECT_EQ(count_bus_publications(pubs, "can/check", R"({"cols":["status"],"dat":[1]})"), 1);
}

TEST_F(BusHandlers, MiniAppRegistrationAndSubHostChildren) {
  const std::string info = R"(["a1b2c3d4e5f6","70001",3,3,3,"","1","v","Key0000000000003","ac","","",1])";
  ASSERT_EQ(dispatch("devInfoHttp/" + home() + "/" + kUdp,
                     bus(R"({"t":"devinfo","pairMode":1,"infolist":)" + info + "}")),
            0);
  auto snap = product_subdev_snapshot(kUdp.c_str());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->rec.online, 1);
  EXPECT_EQ(snap->rec.f_register, SERVER_REGISTERED);
  auto pubs = take_bus_publications();
  EXPECT_EQ(count_bus_publications(pubs, "room/set", R"("subMac":"a1b2c3d4e5f6")"), 1);
  // Room 3 is not in the (empty) room list: kept as given, never 0xFFFFFFFF.
  EXPECT_EQ(snap->rec.roomId, 3u);
  EXPECT_EQ(count_bus_publications(pubs, "room/set", R"("roomid":3)"), 1);
  // A virtual device (model with "_") is left alone.
  const std::string virt = R"(["a1b2c3d4e5f9","70001_1",3,3,3,"","1","v","Key0000000000003","v","","",1])";
  ASSERT_EQ(dispatch("devInfoHttp/" + home() + "/x", bus(R"({"t":"devinfo","pairMode":1,"infolist":)" + virt + "}")), 0);
  EXPECT_FALSE(product_subdev_snapshot("a1b2c3d4e5f9"));
  // A registered sub-host publishes its own children.
  add("0000eeee00000001", DEV_TYPE_OPGATEWAY);
  const std::string child = R"(["0000eeee00000101","70001",1,13,0,"","1","v","","lock","","",1])";
  ASSERT_EQ(dispatch("devInfoHttp/0000eeee00000001/x", bus(R"({"t":"devinfo","infolist":)" + child + "}")), 0);
  auto lock = product_registry_lock();
  EXPECT_NE(product_get_subsubdev_form_host("0000eeee00000001", "0000eeee00000101"), nullptr);
}

TEST_F(BusHandlers, DeletionsReleaseOrRemove) {
  add(kUdp, DEV_TYPE_UDP);
  add(kLight, DEV_TYPE_FASTCON, "80001");
  // The light is in the fastcon service's device table under its 12-digit MAC.
  std::filesystem::create_directories(kivo_path(KIVO_PATH_CONF_DIR));
  ASSERT_EQ(fastcon_db_create_all(), 0);
  host_fastcon_devcie_info_t row{};
  row.addr = 5;
  snprintf(row.mac, sizeof row.mac, "%s", kLight.substr(0, 12).c_str());
  snprintf(row.mid, sizeof row.mid, "80001");
  ASSERT_EQ(fastcon_info_sql_table_insert(kivo_path(KIVO_PATH_FASTCON_DB), FA_TABLE, row), 1);
  ASSERT_EQ(dispatch("delDevInfoHttp/" + home() + "/" + kLight, bus(R"("delete")")), 0);
  EXPECT_FALSE(product_subdev_snapshot(kLight.c_str()));
  // The fastcon service forgot it: out of its table, into its deleted devices.
  EXPECT_TRUE(fastcon_db_device_by_mac(row.mac).empty());
  std::vector<host_delete_info_t> del;
  EXPECT_EQ(fastcon_delete_sql_table_select(kivo_path(KIVO_PATH_FASTCON_DELETE_DB), FA_DELETE_TABLE, "DELETEADDR", 5, &del), 1);
  ASSERT_EQ(dispatch("delDevInfoHttp/" + home() + "/" + kUdp, bus(R"("delete")")), 0);
  auto snap = product_subdev_snapshot(kUdp.c_str());
  ASSERT_TRUE(snap);  // released, kept
  EXPECT_EQ(snap->rec.f_register, SERVER_RELEASE);
  EXPECT_EQ(snap->rec.macId, -1);
  EXPECT_STREQ(snap->rec.name, "");
  // The host's own deletion echo is ignored.
  ASSERT_EQ(dispatch("delDevInfoHttp/" + home() + "/" + kUdp, bus(R"({"t":"x"})")), 0);
  // A central controller: a web deletion removes it, a deletion notice releases it.
  const std::string cc1 = "0000dddd00000001", cc2 = "0000dddd00000002";
  add(cc1, DEV_TYPE_CENTCTRL);
  add(cc2, DEV_TYPE_CENTCTRL);
  ASSERT_EQ(dispatch("delDevInfoHttp/" + home() + "/" + cc1, bus(R"("delete")")), 0);
  EXPECT_FALSE(product_subdev_snapshot(cc1.c_str()));
  ASSERT_EQ(dispatch("/notice", R"({"type":0,"action":1,"detail":{"mac":")" + cc2 + R"("}})"), 0);
  snap = product_subdev_snapshot(cc2.c_str());
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->rec.f_register, SERVER_RELEASE);
  // A notice deleting the host itself publishes the reset.
  (void)take_bus_publications();
  ASSERT_EQ(dispatch("/notice", R"({"type":0,"action":1,"detail":{"mac":")" + home() + R"("}})"), 0);
  EXPECT_EQ(count_bus_publications(take_bus_publications(), "/key", R"({"cols":["key"],"dat":["reset"]})"), 1);
}

TEST_F(BusHandlers, StatusReportsLinkUnknownWiredDevicesAndGoToThePipeline) {
  const std::string status = R"({"t":"dat","mac":")" + kCan + R"(","mid":"60","opt":["Pow"],"p":[1]})";
  ASSERT_EQ(dispatch("/jsonStatus/" + home() + "/" + kCan, status), 0);
  EXPECT_EQ(product_linkinglist_dev_get(kCan.c_str(), DEV_TYPE_CAN, 0, nullptr), 0);
  EXPECT_EQ(count_bus_publications(take_bus_publications(), "syncAckHttp/" + kCan, ""), 1);
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].data, status);
  EXPECT_EQ(reqs[0].type, SOCKET_CONNECT_TYPE_NONE);
  EXPECT_EQ(reqs[0].mac, "");  // not registered
  // A UDP model's status stays off the pipeline.
  ASSERT_EQ(dispatch("/jsonStatus/h/x", R"({"mac":"a1b2c3d4e5f6","mid":"70001"})"), 0);
  EXPECT_TRUE(requests().empty());
  // Frames and converted requests carry the registered device.
  add(kUdp, DEV_TYPE_UDP);
  ASSERT_EQ(dispatch("Timer/set/x", bus(R"({"t":"AddTiming"})", kUdp)), 0);
  ASSERT_EQ(dispatch("/jsonRequest/h/d", R"({"t":"cmd","sub":")" + kUdp + R"("})"), 0);
  add(kCan, DEV_TYPE_CAN, "60");
  ASSERT_EQ(dispatch("/jsonRequest/h/d", R"({"t":"cmd","sub":")" + kCan + R"("})"), 0);  // the CAN service takes it
  reqs = requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].data, R"({"t":"AddTiming"})");
  EXPECT_EQ(reqs[0].type, SOCKET_CONNECT_TYPE_UDS);
  EXPECT_EQ(reqs[0].mac, kUdp);
  EXPECT_EQ(reqs[1].mac, kUdp);
}

TEST_F(BusHandlers, RoomsFromTheFrontEndAndRoomChanges) {
  std::string list = "[";
  for (int i = 1; i <= 250; ++i) list += (i > 1 ? "," : "") + (R"({"id":)" + std::to_string(i) + R"(,"sId":)" +
                                                                  std::to_string(i) + R"(,"name":"r)" + std::to_string(i) + "\"}");
  list += R"(,{"id":1,"name":"no sId"}])";
  ASSERT_EQ(dispatch("roomInfoHttp/h", bus(R"({"t":"roomList","roomList":)" + list + "}")), 0);
  {
    auto lock = product_registry_lock();
    const dev_roomlist_t* rooms = product_get_host_list()->roomlist;
    EXPECT_STREQ(rooms[0].name, "r1");
    EXPECT_STREQ(rooms[KIVO_ROOM_MAX - 1].name, "r200");
  }
  // A fastcon light moves: the fastcon service is told (its failures logged),
  // devInfoHttp published.
  fastcon_log_mask_set(FA_DBG_ERROR);
  add(kLight, DEV_TYPE_FASTCON, "80001");
  (void)take_bus_publications();
  EXPECT_EQ(dispatch("room/set", R"({"subMac":")" + kLight + R"(","roomid":4})"), 1);
  EXPECT_EQ(product_subdev_snapshot(kLight.c_str())->rec.roomId, 4u);
  // The fastcon service is told (it has no radio entry for the light here).
  EXPECT_EQ(log_lines_with("[fastcon_room_set_handle]sublist do not have this mac!"), 1u);
  EXPECT_EQ(count_bus_publications(take_bus_publications(), "devInfoHttp/" + home() + "/" + kLight, ""), 1);
  // A notice for the room it is in changes nothing.
  ASSERT_EQ(dispatch("/notice", R"({"type":0,"action":0,"detail":{"detail":{"mac":")" + kLight + R"(","roomId":4}}})"), 0);
  EXPECT_EQ(log_lines_with("[fastcon_room_set_handle]sublist do not have this mac!"), 1u);
  fastcon_log_mask_set(0);
}

TEST_F(BusHandlers, PersistentEventsAreTakenOnce) {
  add("0000eeee00000001", DEV_TYPE_OPGATEWAY);
  kivo_subdev_list_t child = test_subdev_record("0000eeee00000101", DEV_TYPE_OPDEV);
  {
    auto lock = product_registry_lock();
    ASSERT_NE(product_add_subsubdev_to_host(product_get_subdev_form_host("0000eeee00000001"), &child), nullptr);
  }
  const std::string p = bus(R"(["open","close"])", "0000eeee00000101", "0000eeee00000001");
  ASSERT_EQ(dispatch("store4massage/event/0000eeee00000101", p), 0);
  ASSERT_EQ(dispatch("store4massage/event/0000eeee00000101", p), 0);
  auto lock = product_registry_lock();
  const kivo_subdev_list* c = product_get_subsubdev_form_host("0000eeee00000001", "0000eeee00000101");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(product_subsubdev_events(c), (std::vector<std::string>{"open", "close"}));
}

}  // namespace
